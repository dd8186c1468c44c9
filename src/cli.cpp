/*
 * Runs the one-shot command-line modes. run_mode looks args[0] up in the MODES table and hands the
 * row's function the whole argument vector, so a mode's own arguments start at index 1. Modes
 * report through a Status, which exit_code_of turns into the process's exit code. Those that open
 * a window keep a message loop running on the calling thread, because the window works only while
 * its messages are dispatched. The video editors' workers are ended before their modes return, and
 * --once waits for background saves after its windows are gone.
 */
#include "cli.h"

#include "capture.h"
#include "capture_flow.h"
#include "capture_diag.h"
#include "completion.h"
#include "console.h"
#include "delay_pill.h"
#include "dev_switches.h"
#include "dispatch.h"
#include "diag.h"
#include "history_window.h"
#include "hotkeys.h"
#include "icon.h"
#include "mainloop.h"
#include "ocr.h"
#include "pin.h"
#include "partial.h"
#include "png.h"
#include "record.h"
#include "recdone.h"
#include "scroll.h"
#include "matte.h"
#include "mode_args.h"
#include "settings.h"
#include "text.h"
#include "tweak.h"
#include "video_decode.h"
#include "video_results.h"
#include "video_modes.h"
#include "welcome.h"
#include "window.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace qc {
namespace {

// Runs this thread's messages while `window` holds an existing window.
void pump_while_window(const std::atomic<HWND>& window) {
    MSG msg;
    // The condition is tested again after each dispatched message, so a window destroyed while
    // handling one ends the loop. A null handle ends it at once, which is why the callers open
    // their window first.
    while (window.load() && IsWindow(window.load())) {
        // GetMessageW returns 0 for WM_QUIT and -1 on an error. Testing for <= 0 covers both; a
        // plain truth test would take -1 for a message and dispatch whatever msg holds.
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void pump_while_pins_open() {
    MSG msg;
    // The list of pins is read anew before each message, so pins opened or closed while the loop
    // runs are counted, and with none open the function returns immediately.
    while (!open_pins().empty()) {
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The setting is read before it is changed, since afterwards the two messages could not be told
// apart. An empty optional differs from 0, so a setting that cannot be read counts as bound.
Status run_take_printscreen() {
    // A setting that is off already (the user's own 0, or an earlier take) binds nothing to undo.
    const bool was_bound = read_snipping_tool_prtscn() != std::optional<std::uint32_t>(0);
    // A failure is reported with exit code 1: a script must be able to tell that
    // PrintScreen was not taken.
    QC_CHECK(unbind_snipping_tool_prtscn());
    write_stderr_line(was_bound ? "PrtScn unbound from Snipping Tool. Quillcast will grab it while running. Undo: "
                                  "quillcast --restore-printscreen"
                                : "PrtScn was not bound to Snipping Tool (that setting is off already); nothing was "
                                  "changed. Quillcast will grab it while running.");
    return {};
}

// The message is picked by reading the setting back at the end, not by which of the two calls did
// the work, so it reports what is in force now.
Status run_restore_printscreen() {
    // The user's own value when the program switched it, else the binding this command names.
    if (!QC_TRY(give_back_snipping_tool_prtscn())) QC_CHECK(set_snipping_tool_prtscn(true));
    // A user's own 0 comes back as it was: Snipping Tool then does not take the key.
    if (read_snipping_tool_prtscn() == std::optional<std::uint32_t>(0))
        write_stderr_line("PrtScn given back to your own setting: Snipping Tool stays off.");
    else
        write_stderr_line("PrtScn re-bound to Snipping Tool.");
    return {};
}

// A failure is reported once, by main's "Error: " line.
Status run_quit() { return quit_running_instance(); }

Status run_welcome() {
    QC_CHECK(open_welcome_window(false));
    pump_while_window(WELCOME_HWND);
    return {};
}

Status run_settings() {
    QC_CHECK(open_settings_window());
    pump_while_window(SETTINGS_HWND);
    return {};
}

Status run_history() {
    QC_CHECK(open_history_window());
    pump_while_window(HISTORY_WINDOW);
    return {};
}

// The default "assets" is relative to the current directory. The error is written here and also
// returned, so the caller still sees the failure.
Status run_icon(const std::vector<std::string>& args) {
    fs::path outdir = path_from_utf8(arg_at(args, 1).value_or("assets"));
    auto r = write_app_icon_assets(outdir);
    if (!r) write_error_line(r.error());
    return r;
}

// Both answers, current and update available, are a success. Only a check that could not be made
// gives an error.
Status run_update_test() {
    auto offer = QC_TRY(check_for_update());
    if (!offer) write_stderr_line("update check: current (" QUILLCAST_VERSION ")");
    else write_stderr_line(server_text(fill("update available: {} -> {}", offer->version, offer->download_url)));
    return {};
}

// With a URL in args[1] the offer is built from it under the version text "probe" and
// check_for_update is not called, so the result is then never empty. Without one, an empty
// optional means that there is no offer.
Result<std::optional<UpdateOffer>> offer_from_args(const std::vector<std::string>& args) {
    if (auto url = arg_at(args, 1)) return std::optional<UpdateOffer>(UpdateOffer{"probe", *url});
    return check_for_update();
}

// Goes through the same steps as the install mode up to the staged file, then stops without
// launching it. Having no offer is a success here, whereas run_update_install_now makes it an
// error.
Status run_update_stage_test(const std::vector<std::string>& args) {
    auto offer = QC_TRY(offer_from_args(args));
    if (!offer) {
        write_stderr_line("already current at " QUILLCAST_VERSION);
        return {};
    }
    write_stderr_line(server_text(fill("staging {} from {}", offer->version, offer->download_url)));
    fs::path staged = QC_TRY(stage_update_verbose(offer->download_url, offer->version));
    write_stderr_line(fill("verified hash + signature: {} ({} bytes)", path_utf8(staged), file_size_or_zero(staged)));
    write_stderr_line("not installing (probe only)");
    return {};
}

Status run_update_install_now(const std::vector<std::string>& args) {
    auto maybe = QC_TRY(offer_from_args(args));
    UpdateOffer offer = QC_TRY(require_newer_version(maybe));
    write_stderr_line(server_text(fill("staging {} from {}", offer.version, offer.download_url)));
    fs::path staged = QC_TRY(stage_update(offer.download_url, offer.version));
    write_stderr_line(fill("verified: {}", path_utf8(staged)));
    // Reached only when staging succeeded, because QC_TRY returns from the function on the first
    // error.
    QC_CHECK(launch_staged_installer(staged));
    write_stderr_line("installer started silently");
    return {};
}

Status run_duration_test(const std::vector<std::string>& args) {
    const fs::path path = QC_TRY(require_media_file(arg_at(args, 1), "--duration-test <mp4>"));
    const std::string file = path_utf8(path);
    // A damaged file can hold the reader for ever: the answer comes within a time limit.
    auto duration = std::make_shared<std::int64_t>(0);
    // The lambda holds the shared result and the path by value, so both stay alive if the work is
    // still running when the limit expires and this function has returned. The result is read only
    // after QC_CHECK has passed.
    QC_CHECK(run_with_time_limit(
        [duration, path]() -> Status {
            *duration = QC_TRY(decode_first_frame(path, 320, 180)).duration;
            return {};
        },
        playability_check_limit(), "reading " + file));
    // The value is printed raw in units of 100 ns, so a clip of 2.5 seconds gives 25000000.
    write_stderr_line(fill("duration_100ns: {}", *duration));
    return {};
}

// Rounds once to whole hundredths and takes the text from that integer. For -0.05 that is -5,
// printed as "-", "0", "." and the padded "05". The sign comes from the rounded value too, so
// -0.001 gives "0.00" and not "-0.00".
std::string two_decimals(double v) {
    const long long hundredths = std::llround(v * 100.0);
    const std::string cents = std::to_string(std::llabs(hundredths) % 100);
    return (hundredths < 0 ? "-" : "") + std::to_string(std::llabs(hundredths) / 100) + "." +
           (cents.size() < 2 ? "0" + cents : cents);
}

// The process must not end under the editors' decoders or exports (Wine's media reader
// crashes the exit when a thread still holds one); past the bound it ends anyway.
void end_video_editors_before_exit() {
    if (!recdone_end_editors_before_exit(std::chrono::seconds(30)))
        diag_log("exit: video editor workers still running");
}

// Opens the editor on a file as a finished recording would, and runs messages until
// WM_QUIT or until no editor window of this thread is left.
Status run_review_test(const std::vector<std::string>& args) {
    const fs::path file = QC_TRY(require_media_file(arg_at(args, 1), "--review-test <mp4>"));
    FinishedRecording recording;
    recording.path = file;
    QC_CHECK(recdone_check_source_size(file));
    {
        start_media_foundation();
        // The reader belongs to this inner block, so it is gone before the editor is opened on the
        // same file.
        const VideoReader probe = QC_TRY(open_video_reader(file, ReaderStreams::VideoOnly));
        // A negative duration is raised to 0 here, because the next line converts it to an
        // unsigned type, where it would become a huge number.
        const std::int64_t duration = std::max<std::int64_t>(QC_TRY(video_duration(probe)), 0);
        // Whole seconds, rounded down but at least 1: 25,000,000 units give 2, and 4,000,000 give
        // 1 instead of 0. The frame count below uses the unrounded duration.
        recording.duration_secs = std::max<std::uint64_t>(std::uint64_t(duration) / 10'000'000, 1);
        recording.frames = clip_frame_count(duration, probe.frame_rate);
    }
    QC_CHECK(open_video_editor(recording));
    MSG msg;
    while (find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId()))) {
        // Leaves the loop with break and not return, so the editors' workers are still ended below
        // after WM_QUIT.
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    end_video_editors_before_exit();
    return {};
}

Status run_playback_test(const std::vector<std::string>& args) {
    const fs::path file = QC_TRY(require_media_file(arg_at(args, 1), "--playback-test <mp4>"));
    const FrameImage paused = QC_TRY(decode_frame_at(file, 0, 960, 540));
    // The clock starts after the still frame is decoded, so the elapsed time covers the playback
    // alone.
    const auto t0 = std::chrono::steady_clock::now();
    PlaybackCounters counters;
    QC_CHECK(trim_playback_preview(file, CancelToken(), counters));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Stays empty when the playback set no size; a default FrameSize is then printed instead.
    const FrameSize shown = counters.first_size.value_or(FrameSize{});
    // Positions are in units of 100 ns, hence the division by 1e7: a last position of 15,000,000
    // is shown as 1.50 seconds.
    write_stderr_line(fill("paused: {}x{} \u00b7 playback: {}x{} \u00b7 {} frames through {}s in {}s", paused.width,
                           paused.height, shown.width, shown.height, counters.frames,
                           two_decimals(double(counters.last_position) / 1e7), two_decimals(elapsed)));
    return {};
}

// Several files a run: a process start costs more under Wine than a verdict.
Status run_verify_signature_test(const std::vector<std::string>& args) {
    (void)QC_TRY(require_argument(arg_at(args, 1), "--verify-signature-test needs a file path"));
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& file = args[i];
        // A rejected file does not end the loop or change the result. The mode returns success
        // once every file has its line, so a script has to read ACCEPT or REJECT and not the exit
        // code.
        auto verdict = verify_installer_signature(path_from_utf8(file));
        if (verdict) write_stderr_line(fill("ACCEPT {}", file));
        else write_stderr_line(fill("REJECT {}: {}", file, verdict.error().text()));
    }
    return {};
}

// Adds half a tenth and cuts off the rest, which rounds correctly only for values that are not
// negative, such as elapsed times. For 2.96 the sum is 30.1, cut to 30 and printed as "3.0".
std::string one_decimal(double v) {
    long long tenths = static_cast<long long>(v * 10.0 + 0.5);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

Status run_overlay_bench_mode(const std::vector<std::string>& args) {
    std::string which = arg_at(args, 1).value_or("batched");
    // An unknown word is refused, because the call below would otherwise run the sequential
    // variant for anything but "batched".
    if (which != "batched" && which != "sequential") return fail(fill("unknown overlay benchmark mode {}", which));
    auto r = run_overlay_bench(which == "batched");
    if (!r) write_error_line(r.error());
    return r;
}

Status run_spike_dpi(const std::vector<std::string>& args) {
    std::string title = QC_TRY(require_argument(arg_at(args, 1), "--spike-dpi needs a window title substring"));
    HWND window = QC_TRY(require_window_match(find_window_by_title(title), title));
    return spike_dpi(window, title);
}

Status run_scroll_test(const std::vector<std::string>& args) {
    std::string title = QC_TRY(require_argument(arg_at(args, 1), "--scroll-test <title>"));
    HWND window = QC_TRY(require_window_match(find_window_by_title(title), title));
    RgbaImage image = QC_TRY(run_scroll_capture(window_center(window)));
    fs::path out = fs::current_path() / L"quillcast-scroll.png";
    QC_CHECK(write_file(out, QC_TRY(encode_png(image))));
    write_stderr_line(fill("saved {}x{} -> {}", image.width, image.height, path_utf8(out)));
    return {};
}

Status run_delay_test(const std::vector<std::string>& args) {
    std::uint64_t requested = 5;
    if (auto text = arg_at(args, 1)) {
        // Text that is not a number leaves the default of 5 in place and is not an error.
        if (auto v = parse_u64_arg(*text)) requested = *v;
    }
    // Limits the value before narrowing it. A bare cast would wrap, turning 4294967299 into 3,
    // which is one of the accepted delays.
    std::uint32_t secs = static_cast<std::uint32_t>(std::min<std::uint64_t>(requested, UINT32_MAX));
    // Computed for the report only; the countdown is given secs itself. A request for 7 is
    // reported as requested=7s effective=5s.
    std::uint32_t effective = (secs == 3 || secs == 5 || secs == 10) ? secs : 5;
    auto started = std::chrono::steady_clock::now();
    bool completed = QC_TRY(run_delay_countdown(secs));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    write_stderr_line(fill("delay: requested={}s effective={}s elapsed={}s {}", requested, effective,
                           one_decimal(elapsed), completed ? "completed" : "cancelled"));
    return {};
}

// Runs this thread's messages for `how_long`, or while `keep_going` holds, sleeping
// `idle` whenever none are waiting.
template <class KeepGoing>
void pump_for(std::chrono::milliseconds how_long, DWORD idle, KeepGoing keep_going) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    MSG msg;
    while (std::chrono::steady_clock::now() < until && keep_going()) {
        // PeekMessageW returns at once when the queue is empty, where GetMessageW would block and
        // could hold the loop past its deadline.
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // PeekMessageW hands out WM_QUIT like any other message and does not signal it by its
            // return value, so it has to be recognised here.
            if (msg.message == WM_QUIT) return;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        } else {
            Sleep(idle);
        }
    }
}

// --record-test [seconds]: 640 x 480 of the primary monitor with the GIF.
Status run_record_test(const std::vector<std::string>& args) {
    const std::uint64_t seconds = parse_seconds_arg(arg_at(args, 1).value_or(""));
    // Not stopped by its token: nothing asks it to, and the end of the process cuts it.
    (void)start_job({.name = "recording close timer", .at_exit = AtExit::Leave}, [seconds](const CancelToken&) -> Status {
        recui_close_timer(seconds);
        return {};
    });
    // The primary monitor's top left corner is the origin of the virtual screen, so the point (0,
    // 0) finds that monitor.
    const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    QC_CHECK(run_recording(RecordingTarget{RecordingTarget::Region{primary, 0, 0, 640, 480}}, {.gif = true}));
    // The condition is always true, so this runs for the full five seconds unless WM_QUIT arrives.
    pump_for(std::chrono::seconds(5), 20, [] { return true; });
    end_video_editors_before_exit();
    return {};
}

// --record-window-test <title> [seconds]: the window without a GIF, then the video
// editor's life (up to 600 s).
Status run_record_window_test(const std::vector<std::string>& args) {
    const std::string title = QC_TRY(require_argument(arg_at(args, 1), "--record-window-test <title> [seconds]"));
    const HWND window = QC_TRY(require_window_match(find_window_by_title(title), title));
    std::uint64_t seconds = 6;
    if (auto text = arg_at(args, 2)) {
        if (auto v = parse_u64_arg(*text)) seconds = *v;
    }
    // Not stopped by its token: nothing asks it to, and the end of the process cuts it.
    (void)start_job({.name = "recording close timer", .at_exit = AtExit::Leave}, [seconds](const CancelToken&) -> Status {
        recui_close_timer(seconds);
        return {};
    });
    QC_CHECK(run_recording(RecordingTarget{RecordingTarget::Window{window}}, {.gif = false}));
    const auto pid = std::uint32_t(GetCurrentProcessId());
    // The condition is tested before the first message, so if the recording left no editor window
    // the wait ends immediately.
    pump_for(std::chrono::seconds(600), 15,
             [pid] { return find_window_by_class(RECDONE_WINDOW_CLASS, pid).has_value(); });
    end_video_editors_before_exit();
    return {};
}

// What the flags of --once ask for. An empty preset means that --pick was not given; a set one
// holds an index already looked up from the user's number.
struct OnceArgs {
    HWND target = nullptr;
    std::optional<std::size_t> preset;
    bool overlay = false;
    bool tweak = false;
};

Result<OnceArgs> parse_once_args(const std::vector<std::string>& args) {
    OnceArgs once;
    // The window in front is the default target, and --window replaces it.
    once.target = GetForegroundWindow();
    // Flags that take a value advance i themselves, so the value is not read as a flag. In "--once
    // --window Notepad --tweak", i goes from 1 to 2 for the title and the loop continues at 3.
    // When a flag is repeated, the last one wins.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--window") {
            std::string title = QC_TRY(require_argument(arg_at(args, ++i), "--window needs a title substring"));
            once.target = QC_TRY(require_window_match(find_window_by_title(title), title));
        } else if (a == "--pick") {
            std::string text = QC_TRY(require_argument(arg_at(args, ++i), "--pick needs a number"));
            auto number = parse_u64_arg(text);
            if (!number) return std::unexpected(err_pick_needs_number(text));
            // Checked here, before anything is captured.
            once.preset = QC_TRY(matte_index_of_number(*number));
        } else if (a == "--overlay") {
            once.overlay = true;
        } else if (a == "--tweak") {
            once.tweak = true;
        } else {
            return fail(fill("unknown flag {}", a));
        }
    }
    return once;
}

Status run_tweak_tabs_test(const std::vector<std::string>& args) {
    if (args.size() < 2) return fail("--tweak-tabs-test needs one or more window title substrings");
    for (std::size_t i = 1; i < args.size(); ++i) {
        HWND window = QC_TRY(require_window_match(find_window_by_title(args[i]), args[i]));
        RgbaImage capture = QC_TRY(with_context(capture_window(window), "capture failed"));
        // The styles are built from the capture before it is moved into the editor below; after
        // the move it must not be read.
        std::vector<MatteStyle> styles = build_matte_styles(capture);
        std::string title = window_title(window);
        write_stderr_line(fill("tab: {}", title));
        QC_CHECK(open_in_editor(std::move(capture), std::move(styles), 0,
                                MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), std::move(title)));
    }
    // Runs once, after the loop has opened all the captures, and serves them together.
    pump_until_editor_closed();
    return {};
}

Status run_once_steps(const std::vector<std::string>& args) {
    OnceArgs once = QC_TRY(parse_once_args(args));
    Status result;
    // --overlay comes first: the target, --pick and --tweak have no effect when it is given.
    if (once.overlay) {
        result = run_capture_dispatcher(false);
    } else {
        HMONITOR monitor = MonitorFromWindow(once.target, MONITOR_DEFAULTTOPRIMARY);
        if (once.tweak) {
            // This path opens the editor directly on the capture with style index 0, so a number
            // given with --pick is not used.
            RgbaImage capture = QC_TRY(with_context(capture_window(once.target), "capture failed"));
            std::vector<MatteStyle> styles = build_matte_styles(capture);
            QC_CHECK(open_in_editor(std::move(capture), std::move(styles), 0, monitor, window_title(once.target)));
            pump_until_editor_closed();
            return {};
        }
        result = run_capture_flow(CaptureInput{CaptureInput::LiveWindow{once.target}}, monitor, once.preset);
    }
    // The error is written now but returned only at the end, so a failed capture still goes
    // through the waits below.
    if (!result) write_error_line(result.error());
    // An editor or a pin chosen in the picker is this mode's window: it runs until the
    // window is gone, and the process never ends under a background save.
    pump_until_editor_closed();
    pump_while_pins_open();
    wait_for_background_saves();
    return result;
}

// Whatever stopped the capture is in the diagnostics log too, not only on the console.
Status run_once(const std::vector<std::string>& args) {
    Status result = run_once_steps(args);
    if (!result) diag_log_failure("--once failed", result.error());
    return result;
}

using ModeArgs = std::vector<std::string>;

// One row per first argument the program takes: its name, what runs it, and its usage text. A mode
// that is named here runs; one that is not is an unknown argument, and the usage error lists the
// rows that have a usage text, in this order ("{}" stands for the matte numbers).
struct Mode {
    std::string_view name;
    // A plain function pointer, so rows can hold only functions and lambdas without captures.
    // Modes that take no arguments are wrapped in such a lambda to fit the signature.
    Status (*run)(const ModeArgs& args);
    // Left empty, it keeps the row out of the usage error while the mode can still be run.
    std::string_view usage = {};
};

// The user's commands (as the README gives them) have a usage text; the developer switches
// (docs/engineering.md) are taken all the same and not listed.
constexpr Mode MODES[] = {
    {"--once", run_once, "--once [--window <title-substring>] [--pick <{}>] [--overlay] [--tweak]"},
    {"--settings", [](const ModeArgs&) { return run_settings(); }, "--settings"},
    {"--history", [](const ModeArgs&) { return run_history(); }, "--history"},
    {"--welcome", [](const ModeArgs&) { return run_welcome(); }, "--welcome"},
    {"--take-printscreen", [](const ModeArgs&) { return run_take_printscreen(); }, "--take-printscreen"},
    {"--restore-printscreen", [](const ModeArgs&) { return run_restore_printscreen(); }, "--restore-printscreen"},
    {"--quit", [](const ModeArgs&) { return run_quit(); }, "--quit"},
    {"--bench", run_bench_switch},
    {"--overlay-bench", run_overlay_bench_mode},
    {"--record-window-test", run_record_window_test},
    {"--review-test", run_review_test},
    {"--video-edit-test", run_video_edit_test},
    {"--video-speed-test", run_video_speed_test},
    {"--duration-test", run_duration_test},
    {"--delay-test", run_delay_test},
    {"--icon", run_icon},
    {"--spike-dpi", run_spike_dpi},
    {"--scroll-test", run_scroll_test},
    {"--assets", run_assets_switch},
    {"--annotate-demo", run_annotate_demo_switch},
    {"--ocr", run_ocr_switch},
    {"--ocr-words", run_ocr_words_switch},
    {"--update-test", [](const ModeArgs&) { return run_update_test(); }},
    {"--update-stage-test", run_update_stage_test},
    {"--update-install-now", run_update_install_now},
    {"--verify-signature-test", run_verify_signature_test},
    {"--tweak-tabs-test", run_tweak_tabs_test},
    {"--preview-bench", [](const ModeArgs& args) { return run_preview_bench(arg_at(args, 1)); }},
    {"--record-test", run_record_test},
    {"--playback-test", run_playback_test},
    {"--trim-test", run_trim_test},
};

// Compares whole names, so "--ocr" does not match "--ocr-words". The pointer refers to the
// constant table and stays valid for the life of the process; null means that there is no such
// mode.
const Mode* find_mode(std::string_view name) {
    auto it = std::ranges::find(MODES, name, &Mode::name);
    return it == std::end(MODES) ? nullptr : &*it;
}

}  // namespace

// Returns at once when no editor is open, so it can be called after a step that may or may not
// have opened one.
void pump_until_editor_closed() {
    MSG msg;
    while (EDITOR_WINDOW.load() && IsWindow(EDITOR_WINDOW.load())) {
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The first entry of the chain is the message and the rest are causes, numbered from 0. A chain of
// "a", "b", "c" gives "a", a blank line, "Caused by:", then "0: b" and "1: c" on indented lines.
std::string error_report(const Error& error) {
    if (error.chain.empty()) return "(no message)";
    std::string out = error.chain.front();
    if (error.chain.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < error.chain.size(); ++i) out += fill("\n    {}: {}", i - 1, error.chain[i]);
    }
    return out;
}

int exit_code_of(const Status& result) noexcept {
    if (result) return 0;
    return result.error().category == ErrorCategory::SavedNotCopied ? EXIT_SAVED_NOT_COPIED : 1;
}

std::vector<std::string> command_line_arguments() {
    int argc = 0;
    // The strings live in one block that LocalMem owns, so each is copied into a UTF-8 string
    // before the function returns. If the split fails, the list is empty, just as when no
    // arguments were given.
    const LocalMem<LPWSTR> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    std::vector<std::string> args;
    if (!argv) return args;
    for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv.get()[i]));
    return args;
}

std::string usage_error_text(std::string_view argument) {
    std::string out = fill("unknown argument {}; usage: quillcast [", argument);
    bool first = true;
    for (const Mode& mode : MODES) {
        if (mode.usage.empty()) continue;
        // std::exchange returns the old flag and clears it, so the separator goes before every
        // listed row but the first, however many hidden rows come earlier.
        if (!std::exchange(first, false)) out += " | ";
        // Only the --once text has a placeholder, which receives the range of matte numbers; the
        // other texts take the same call.
        out += fill(mode.usage, matte_pick_range());
    }
    out += "]";
    return out;
}

// Uses the same lookup as run_mode, so an argument accepted here cannot end in the usage error
// there.
bool is_known_mode(std::string_view argument) { return find_mode(argument) != nullptr; }

Status run_mode(const std::vector<std::string>& args) {
    // at() throws on an empty vector, so the caller has to check that there is a first argument.
    const Mode* mode = find_mode(args.at(0));
    if (!mode) return fail(usage_error_text(args.at(0)));
    return mode->run(args);
}

// Turns an empty offer into an error, so that an install with nothing to install ends with a
// failure.
Result<UpdateOffer> require_newer_version(const std::optional<UpdateOffer>& offer) {
    if (!offer) return fail("no newer version published");
    return *offer;
}

}  // namespace qc
