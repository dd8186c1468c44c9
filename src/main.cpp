// Process entry: prepares the process, then runs the resident or a one-shot mode.
#include "cli.h"
#include "completion.h"
#include "console.h"
#include "diag.h"
#include "partial.h"
#include "resident.h"
#include "session_end.h"
#include "telemetry.h"
#include "theme.h"
#include "window.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>

int main() {
    // Every library loaded from here on comes from System32, never from the program's folder
    // or the current one.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (const auto checked = qc::run_playability_check_if_asked(qc::command_line_arguments())) return *checked;
    const std::optional<std::string> dpi_note = qc::apply_per_monitor_dpi_awareness();
    qc::apply_app_theme_mode();
    qc::diag_log("app start version=" QUILLCAST_VERSION);
    if (dpi_note) qc::diag_log(*dpi_note);
    qc::install_fault_hook();

    std::vector<std::string> args = qc::command_line_arguments();
    if (!args.empty()) {
        qc::attach_parent_console();
        qc::end_one_shot_process_from_outside();
    }
    // The resident's slot is let go only as the process ends: a new start must not take it
    // while this process still recovers, saves or exports.
    qc::UniqueHandle slot;
    qc::Status result = args.empty() ? qc::run_resident(&slot) : qc::run_mode(args);
    if (!result) qc::write_stderr_line("Error: " + qc::error_report(result.error()));
    // Events of the last moments go out, and none is mid-send while the process ends.
    (void)qc::finish_usage_events(std::chrono::seconds(2));
    // Background work that writes files (a save, a recovery, an export) ends before the
    // process does; the rest is asked to stop. Under a job still running (a reader stuck for
    // good on a damaged file, a hook thread) the process ends without unloading anything.
    return qc::end_of_process(qc::exit_code_of(result), qc::PLAYABILITY_CHECK_LIMIT + std::chrono::seconds(10));
}
