/*
 * Carries out a single capture as the command-line flags describe it. The flags are parsed
 * completely before anything is captured, so a bad one stops the run with no side effect. Control
 * then takes one of three ways: the overlay dispatcher, the editor on a captured window, or the
 * ordinary capture flow with an optional preset.
 */
#include "once.h"

#include "capture.h"
#include "capture_flow.h"
#include "cli.h"
#include "dispatch.h"
#include "matte.h"
#include "tweak.h"
#include "window.h"

#include <algorithm>

namespace qc {
namespace {

struct OnceFlags {
    HWND target = nullptr;
    std::optional<std::size_t> preset;
    bool overlay = false;
    bool tweak = false;
};

Result<OnceFlags> parse_once_flags(const std::vector<std::string>& args) {
    OnceFlags f;
    // The foreground window is the target unless --window names another.
    f.target = GetForegroundWindow();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--window") {
            if (i + 1 >= args.size()) return fail("--window needs a title substring");
            const std::string& text = args[++i];
            f.target = QC_TRY(require_window_match(find_window_by_title(text), text));
        } else if (a == "--pick") {
            if (i + 1 >= args.size()) return fail("--pick needs a number");
            auto n = parse_u64_arg(args[++i]);
            if (!n) return fail(err_pick_needs_number(std::move(n.error())));
            // The number counts from 1 and the preset from 0: 3 becomes 2, and both 0 and 1 become
            // 0, so the subtraction cannot wrap.
            f.preset = static_cast<std::size_t>(std::max<std::uint64_t>(*n, 1) - 1);
        } else if (a == "--overlay") {
            f.overlay = true;
        } else if (a == "--tweak") {
            f.tweak = true;
        } else {
            return fail(fill("unknown flag {}", a));
        }
    }
    return f;
}

}  // namespace

Status run_once_mode(const std::vector<std::string>& args) {
    OnceFlags flags = QC_TRY(parse_once_flags(args));
    Status result;
    // The overlay comes first: given with --tweak, --window or --pick, it runs and their values go
    // unused.
    if (flags.overlay) {
        result = run_capture_dispatcher(false);
    } else {
        // There may be no foreground window; the primary monitor is then the answer for a null
        // handle.
        HMONITOR monitor = MonitorFromWindow(flags.target, MONITOR_DEFAULTTOPRIMARY);
        if (flags.tweak) {
            auto capture = capture_window(flags.target);
            if (!capture) return fail(std::move(capture.error()).context("capture failed"));
            auto styles = build_matte_styles(*capture);
            // The editor runs its own loop until closed once it exists; here it reports that it is missing.
            return open_in_editor(*capture, styles, 0, monitor, window_title(flags.target));
        }
        result = run_capture_flow({CaptureInput::LiveWindow{flags.target}}, monitor, flags.preset);
    }
    if (!result) write_error_line(result.error());
    return result;
}

}  // namespace qc
