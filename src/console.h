// The text a process writes to its inherited standard error.
#pragma once

#include "error.h"

#include <string_view>

namespace qc {

// A command-line mode started from cmd.exe or PowerShell writes to that console: the program
// is a windowed one and gets none of its own. Standard handles the parent passed on (a pipe, a
// file) stay as they are; nothing happens without a parent console.
void attach_parent_console();
// One line (a line feed is added) on the inherited standard error; nothing when there is none.
void write_stderr_line(std::string_view line);
// "error: " and the chain.
void write_error_line(const Error& error);
// What an end from outside (the session's, an installer's close, the console's) did with the
// user's work: in the log, and on the console a command-line mode was started from.
void say_at_session_end(std::string_view line);

}  // namespace qc
