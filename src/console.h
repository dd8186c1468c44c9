// The text a process writes to its inherited standard error.
#pragma once

#include "error.h"

#include <string_view>

namespace qc {

// One line (a line feed is added) on the inherited standard error; nothing when there is none.
void write_stderr_line(std::string_view line);
// "error: " and the chain.
void write_error_line(const Error& error);

}  // namespace qc
