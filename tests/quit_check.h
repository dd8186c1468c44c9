// `--quit` run by a test against a window that holds work it will not drop.
#pragma once

#include "mainloop.h"
#include "resident_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qc::test {

// `--quit` giving each window 2 s to close, while `who` ("the image editor") holds work it
// will not drop: whether `--quit` said it waits for it, then that it is busy, with exit code 1.
inline ::testing::AssertionResult quit_finds_busy(std::string_view who) {
    SetEnvironmentVariableW(CLOSE_LIMIT_ENV, L"2");
    const RunResult quit = run_quillcast({"--quit"}, std::chrono::seconds(120));
    SetEnvironmentVariableW(CLOSE_LIMIT_ENV, nullptr);
    const std::string waiting =
        "waiting up to 2 s for " + std::string(who) + " to close; it may be asking about unsaved work\n";
    const std::string busy =
        "Error: " + std::string(who) + " is still busy; finish or cancel the current operation and try again\n";
    if (quit.code != 1 || quit.output.find(waiting) == std::string::npos || quit.output.find(busy) == std::string::npos)
        return ::testing::AssertionFailure() << "exit code " << quit.code << ", output:\n" << quit.output;
    return ::testing::AssertionSuccess();
}

}  // namespace qc::test
