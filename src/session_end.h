// The end of a one-shot process (a command-line mode) from outside: the end of the session, an
// installer's close, the console it was started from being closed, Ctrl+C or Ctrl+Break.
// Each time the process's windows keep their work first, as at the end of the session, and the
// process then ends (the resident's tray window does the same for the resident).
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace qc {

// Installs both ends for this process: on this (the UI) thread, the process ends after the
// outermost of its windows' WM_ENDSESSION (TRUE) handlers has returned; and a console control
// handler. For command-line modes only: the resident ends through its tray window.
void end_one_shot_process_from_outside();

// Follows this (the UI) thread's WM_ENDSESSION handlers, for end_after_session_end_messages.
void watch_session_end_messages();
// Runs `end` (which ends the process) now, or, when called from a WM_ENDSESSION handler that
// runs inside another one of this thread (which waits, and so lets sent messages in), once the
// outermost has returned: that one's work is not cut short.
void end_after_session_end_messages(std::move_only_function<void()> end);

// The console control handler as Windows calls it (on a thread of its own). Lets the
// process's windows keep their work, says so on the console, and ends the process with
// STATUS_CONTROL_C_EXIT; FALSE for events it leaves to the next handler.
BOOL WINAPI console_control_handler(DWORD event);

// The end of the session began for this process (the first call counts): what is left of the
// time Windows gives counts from there.
void note_session_end_began() noexcept;
// A new end of the session is asked: the next note_session_end_began counts again (an end
// that was called off, or that a process lived through, leaves no time behind).
void forget_session_end_began() noexcept;
// What is left of the time Windows gives a process at the end of the session before it ends
// it (WaitToKillAppTimeout, 5 s unless the user set it), less a margin, counted from
// note_session_end_began: what saves in flight get. Never less than 1.5 s nor more than 20 s.
[[nodiscard]] std::chrono::milliseconds session_end_time_left();

// What the console line calls the event: "Ctrl+C", "Ctrl+Break", "The console was closed".
[[nodiscard]] std::string_view console_event_name(DWORD event) noexcept;

}  // namespace qc
