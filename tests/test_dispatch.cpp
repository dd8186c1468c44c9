// The dispatcher's routing over scripted steps (delays, countdowns, the order of
// events); and end to end: PrintScreen into a running resident, a region dragged in
// the overlay, the picker answered, and the one-shot --once modes. Uses the capture
// stand-in.
#include "dispatch.h"
#include "matte.h"
#include "text.h"

#include "compose.h"
#include "config.h"
#include "history.h"
#include "resident_harness.h"
#include "stderr_capture.h"
#include "support.h"
#include "telemetry.h"
#include "tray.h"
#include "tweak.h"

#include "../tools/fixtures/fixture_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

// ---- The routing, over scripted steps ----

// What the scripted steps give, and everything that happened, in order: the steps
// the dispatcher ran and the events it sent.
struct Script {
    // Taken from the front, one for each time the overlay opens. When the queue is empty the
    // overlay counts as cancelled, so a test need not script the last round.
    std::deque<Result<OverlayOutcome>> overlays;
    // Has no such fallback: a test queues one answer for each countdown it expects, true for one
    // that ran to its end and false for a cancelled one.
    std::deque<Result<bool>> countdowns;
    Result<RgbaImage> scroll = RgbaImage(3, 2);
    std::string scroll_ended_early;  // what the scrolling capture says of an early end
    bool scroll_saved_at_session_end = false;  // the session's end saved what it stitched
    Status record;
    Status flow;
    std::vector<std::string> trace;
};
// The steps and the event sink are plain functions with no argument for test data, so they reach
// the running test's Script through this pointer. The fixture sets it before it installs them and
// clears it after it has removed them.
Script* g_script = nullptr;

std::string to_text(bool b) { return b ? "true" : "false"; }

// Notes the call before it picks the answer, so a step that fails is in the trace too. The
// arguments are written out because the tests check what the dispatcher carries from round to
// round: after_delay turns true and delay follows the last choice.
Result<OverlayOutcome> scripted_overlay(bool after_delay, std::uint32_t delay) {
    g_script->trace.push_back("overlay after_delay=" + to_text(after_delay) + " delay=" + std::to_string(delay));
    if (g_script->overlays.empty()) return OverlayOutcome{OverlayResult::Cancelled{}, nullptr};
    auto next = std::move(g_script->overlays.front());
    g_script->overlays.pop_front();
    return next;
}
Result<bool> scripted_countdown(std::uint32_t secs) {
    // What config.json holds while the countdown runs.
    clear_config_cache_for_testing();
    // Reading the delay back at this moment is what proves the order: a dispatcher that stored a
    // new delay of 10 after its countdown would leave "countdown 10 stored=5" here.
    g_script->trace.push_back("countdown " + std::to_string(secs) + " stored=" +
                              std::to_string(load_config().capture_delay_secs));
    auto next = std::move(g_script->countdowns.front());
    g_script->countdowns.pop_front();
    return next;
}
Result<ScrollCapture> scripted_scroll(const ScrollTarget& target) {
    g_script->trace.push_back(std::string("scroll ") + (target.is_window() ? "window" : "region"));
    if (!g_script->scroll) return fail(g_script->scroll.error());
    return ScrollCapture{*g_script->scroll, g_script->scroll_ended_early, g_script->scroll_saved_at_session_end};
}
Status scripted_record(const RecordingTarget& target, RecordingOptions options) {
    const bool window = std::holds_alternative<RecordingTarget::Window>(target.target);
    g_script->trace.push_back(std::string("record ") + (window ? "window" : "region") + " gif=" + to_text(options.gif));
    return g_script->record;
}
// Writes down which alternative came in, whether a preset was given and, for an image, the notice
// that goes with it, as in "flow image notice=the page scrolls sideways, not down". The monitor is
// left out of the trace.
Status scripted_flow(CaptureInput input, HMONITOR, std::optional<std::size_t> preset) {
    std::string what = std::holds_alternative<CaptureInput::Image>(input.value)    ? "image"
                       : std::holds_alternative<CaptureInput::Window>(input.value) ? "window"
                                                                                    : "live window";
    const auto* image = std::get_if<CaptureInput::Image>(&input.value);
    const std::string notice = image && !image->notice.empty() ? " notice=" + image->notice : "";
    g_script->trace.push_back("flow " + what + (preset ? " preset" : "") + notice);
    return g_script->flow;
}
// Keeps the event's name and its "operation" property and drops the others, so the expected traces
// stay short: a failed overlay reads "event quillcast_failure overlay". An event without that
// property is just its name.
void record_event(const std::string& name, const EventProperties& props) {
    std::string line = "event " + name;
    for (const auto& [k, v] : props)
        if (k == "operation") line += " " + v.get<std::string>();
    g_script->trace.push_back(line);
}

const CaptureDispatchSteps kScripted{scripted_overlay, scripted_countdown, scripted_scroll, scripted_record,
                                     scripted_flow};

OverlayOutcome outcome(OverlayResult r) { return OverlayOutcome{std::move(r), nullptr}; }

// Runs the dispatcher with its steps replaced by the scripted ones. A test fills script_, calls
// the dispatcher and compares script_.trace with the exact list it expects, so a missing, an extra
// or a misplaced step fails the comparison.
class DispatcherRouting : public testing::Test {
protected:
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
        g_script = &script_;
        set_capture_dispatch_steps_for_testing(&kScripted);
        set_event_sink_for_testing(record_event);
        TELEMETRY_CONSENT.store(1);  // events reach the sink; config.json has no consent, so none is sent
    }
    // The order matters: consent is withdrawn first, then the pending events are finished while
    // the sink and script_ are still in place, and after that both are taken away. Clearing
    // g_script earlier would let a late event write through a null pointer.
    void TearDown() override {
        TELEMETRY_CONSENT.store(0);
        // The events of this test are handled before the next one changes config.json.
        EXPECT_TRUE(finish_usage_events(60s));
        set_event_sink_for_testing(nullptr);
        set_capture_dispatch_steps_for_testing(nullptr);
        g_script = nullptr;
        reset_app_data();
    }
    Script script_;
};

}  // namespace

// The script is left empty, so the overlay answers Cancelled, which the dispatcher counts as
// success. Comparing the whole trace also shows that no event was sent.
TEST_F(DispatcherRouting, EscPrintsCancelledAndSendsNothing) {
    StderrCapture err;
    ASSERT_TRUE(run_capture_dispatcher(false));
    EXPECT_NE(err.finish().find("cancelled\n"), std::string::npos);
    EXPECT_EQ(script_.trace, (std::vector<std::string>{"overlay after_delay=false delay=5"}));
}

TEST_F(DispatcherRouting, TheStoredDelayIsCountedDownWithoutWritingTheConfiguration) {
    // The same number as the stored delay, so there is nothing to save; the "stored=5" in the
    // trace comes from the defaults, as there is no config.json before or after.
    script_.overlays.push_back(outcome(OverlayResult::Delay{5}));
    script_.countdowns.push_back(false);  // cancelled: nothing is captured
    ASSERT_TRUE(run_capture_dispatcher(false));
    EXPECT_EQ(script_.trace, (std::vector<std::string>{"overlay after_delay=false delay=5", "countdown 5 stored=5"}));
    EXPECT_FALSE(is_file(*config_file_path()));
}

// Two rounds: 10 is stored and counted down to the end, so the overlay reopens with
// after_delay=true and is given 10; then 3 is stored and its countdown is cancelled, which ends
// the run without a third overlay.
TEST_F(DispatcherRouting, ANewDelayIsStoredBeforeItsCountdownAndTheOverlayReopensAfterIt) {
    script_.overlays.push_back(outcome(OverlayResult::Delay{10}));
    script_.countdowns.push_back(true);
    script_.overlays.push_back(outcome(OverlayResult::Delay{3}));
    script_.countdowns.push_back(false);
    ASSERT_TRUE(run_capture_dispatcher(false));
    EXPECT_EQ(script_.trace, (std::vector<std::string>{"overlay after_delay=false delay=5", "countdown 10 stored=10",
                                                       "overlay after_delay=true delay=10", "countdown 3 stored=3"}));
    clear_config_cache_for_testing();
    EXPECT_EQ(load_config().capture_delay_secs, 3u);  // a cancelled countdown keeps the new delay
}

// Each case scripts one path and gives the whole trace and the result expected. A failure adds one
// failure event whose last word names the step: overlay, delay, scroll, record, or capture for
// what goes wrong in the flow.
TEST_F(DispatcherRouting, FailuresAreReportedOnceUnderTheirStep) {
    struct Case {
        const char* name;
        std::function<void(Script&)> arrange;
        std::vector<std::string> trace;
        bool ok;
    };
    HWND some_window = GetDesktopWindow();
    const Case cases[] = {
        {"overlay fails", [](Script& s) { s.overlays.push_back(fail("no monitors found")); },
         {"overlay after_delay=false delay=5", "event quillcast_failure overlay"}, false},
        {"countdown fails",
         [](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::Delay{3}));
             s.countdowns.push_back(fail("no pill"));
         },
         {"overlay after_delay=false delay=5", "countdown 3 stored=3", "event quillcast_failure delay"}, false},
        {"window captured", [&](Script& s) { s.overlays.push_back(outcome(OverlayResult::Window{RgbaImage(2, 2), some_window})); },
         {"overlay after_delay=false delay=5", "flow window"}, true},
        {"image fails in the flow",
         [](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::Image{RgbaImage(2, 2)}));
             s.flow = fail("disk full");
         },
         {"overlay after_delay=false delay=5", "flow image", "event quillcast_failure capture"}, false},
        {"scroll then flow",
         [&](Script& s) { s.overlays.push_back(outcome(OverlayResult::ScrollWindow{some_window, POINT{1, 1}})); },
         {"overlay after_delay=false delay=5", "scroll window", "event quillcast_scroll_capture", "flow image"}, true},
        {"scroll that ended early hands its reason to the flow",
         [&](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::ScrollWindow{some_window, POINT{1, 1}}));
             s.scroll_ended_early = "the page scrolls sideways, not down";
         },
         {"overlay after_delay=false delay=5", "scroll window", "event quillcast_scroll_capture",
          "flow image notice=the page scrolls sideways, not down"},
         true},
        {"scroll then a failing flow",
         [&](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::ScrollRegion{RECT{0, 0, 9, 9}, nullptr, POINT{1, 1}}));
             // The image came from a scroll, yet the failure goes under capture: the scroll itself
             // had succeeded, so its own event is already in the trace.
             s.flow = fail("disk full");
         },
         {"overlay after_delay=false delay=5", "scroll region", "event quillcast_scroll_capture", "flow image",
          "event quillcast_failure capture"},
         false},
        {"scroll saved by the session's end: nothing more is saved",
         [&](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::ScrollRegion{RECT{0, 0, 9, 9}, nullptr, POINT{1, 1}}));
             // The flow must not run, since it would save the same picture a second time; the run
             // still counts as a success.
             s.scroll_saved_at_session_end = true;
         },
         {"overlay after_delay=false delay=5", "scroll region", "event quillcast_scroll_capture"},
         true},
        {"scroll fails",
         [&](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::ScrollWindow{some_window, POINT{1, 1}}));
             s.scroll = fail("target too short to scroll-capture");
         },
         {"overlay after_delay=false delay=5", "scroll window", "event quillcast_failure scroll"}, false},
        {"recording",
         [&](Script& s) { s.overlays.push_back(outcome(OverlayResult::RecordWindow{some_window, POINT{1, 1}})); },
         {"overlay after_delay=false delay=5", "record window gif=false", "event quillcast_record_completed"}, true},
        {"recording fails",
         [&](Script& s) {
             s.overlays.push_back(outcome(OverlayResult::RecordRegion{RECT{0, 0, 9, 9}, nullptr}));
             s.record = fail("Recording regions must stay on one monitor.");
         },
         {"overlay after_delay=false delay=5", "record region gif=false", "event quillcast_failure record"}, false},
    };
    for (const Case& c : cases) {
        reset_app_data();  // each case starts from the stored delay of 5
        clear_config_cache_for_testing();
        // Assigned in place: script_ keeps its address, so g_script stays valid, and the previous
        // case's trace and unused answers are gone.
        script_ = Script{};
        c.arrange(script_);
        Status r = run_capture_dispatcher(false);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(script_.trace, c.trace) << c.name;
    }
}

TEST_F(DispatcherRouting, RecordingTakesTheGifSettingAndTheAppWindowGoesStraightToTheFlow) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_gif = true; }));
    script_.overlays.push_back(outcome(OverlayResult::RecordWindow{GetDesktopWindow(), POINT{1, 1}}));
    ASSERT_TRUE(run_capture_dispatcher(false));
    EXPECT_EQ(script_.trace.at(1), "record window gif=true");

    // With a window given directly there is no overlay in the trace, and the flow gets it as the
    // live window kind, not as a picture already taken. The failing flow shows that this way in
    // reports its failure as well.
    script_ = Script{};
    script_.flow = fail("capture failed");
    EXPECT_FALSE(capture_app_window(GetDesktopWindow()));
    EXPECT_EQ(script_.trace, (std::vector<std::string>{"flow live window", "event quillcast_failure capture"}));
}

namespace {

const std::wstring kFixtureTitle = L"qc dispatch fixture";

std::vector<fs::path> pngs_in(const fs::path& dir) { return files_with_extension(dir, L".png"); }

// Runs the real program in processes of its own and drives it with simulated keys and mouse. What
// the tests see of it is its console output, its windows, the clipboard, the PNG files in dir_,
// the history index and the diagnostics log. Settings reach it through config.json and the
// environment, so both are prepared before a process starts.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        end_residents();
        reset_app_data();
        clear_config_cache_for_testing();
        dir_ = fresh_temp_dir("e2e-captures");
        ASSERT_TRUE(update_config([&](Config& c) {
            c.save_dir = path_utf8(dir_);
            c.onboarded = true;
        }));
        SetEnvironmentVariableA("QUILLCAST_CAPTURE_STANDIN", "1");
        // Child processes inherit the environment, so this has to be gone before one is started;
        // TearDown sets it again for the tests that follow.
        SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, nullptr);
        // At 200,150 with a size of 400x300 the window reaches to 600,450, so the regions the
        // tests drag, such as 250,200 to 450,350, lie inside it.
        fixture_ = fixture::start_fixture_window(kFixtureTitle, L"--pos 200,150 --size 400x300");
        ASSERT_TRUE(fixture_.hwnd);
    }
    // The one PNG in the captures folder, as the history index holds it (an empty
    // entry, with a failure noted, when that is not so).
    Entry only_screenshot() {
        auto files = pngs_in(dir_);
        auto history_path = history_file_path();
        auto log = history_path ? read_history_index(*history_path) : Result<Log>(Log{});
        // One file and one entry are not enough: the entry also has to name that very file. The
        // checks run left to right, so entries[0] is not touched before the size is known to be 1.
        if (files.size() != 1 || !log || log->entries.size() != 1 || log->entries[0].path != files[0]) {
            ADD_FAILURE() << files.size() << " files, " << (log ? log->entries.size() : 0) << " history entries";
            return {};
        }
        return log->entries[0];
    }
    void TearDown() override {
        SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, "1");
        fixture_.stop();
        end_residents();
        reset_app_data();
    }
    fs::path dir_;
    fixture::FixtureWindowProcess fixture_;
};

// PrintScreen, then a region dragged in the overlay: the picker is open (in *picker)
// and the capture's background save has put a new file in `dir`.
void snip_region(const fs::path& dir, POINT from, POINT to, HWND* picker) {
    const std::size_t files_before = pngs_in(dir).size();
    ASSERT_TRUE(tap_key(VK_SNAPSHOT));
    HWND overlay = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_overlay", &overlay));
    // Two moves, so that at least one really changes the position even when the pointer already
    // stands at the start of the region.
    ASSERT_TRUE(move_pointer(from.x + 3, from.y + 3));
    ASSERT_TRUE(move_pointer(from.x, from.y));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTDOWN));
    ASSERT_TRUE(move_pointer(to.x, to.y));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTUP));
    ASSERT_TRUE(wait_visible(L"quillcast_picker", picker));
    // The save runs beside the picker, so an open picker does not mean the file is there. Callers
    // count the files right after this and need it on disk.
    ASSERT_TRUE(wait_until([&] { return pngs_in(dir).size() > files_before; }, 30s));
}

// Answers the open picker with `key` and waits for it to go.
void answer_picker(HWND picker, WORD key) {
    // A simulated key goes to the window that has the focus, so the picker is brought to the front
    // first.
    SetForegroundWindow(picker);
    ASSERT_TRUE(tap_key(key));
    ASSERT_TRUE(wait_until([] { return FindWindowW(L"quillcast_picker", nullptr) == nullptr; }, 30s));
}

// Drags a region in the open overlay and answers the picker with `key` (after `before_answer`
// has looked at the picker).
void snip_region_and_answer(const fs::path& dir, POINT from, POINT to, WORD key,
                            const std::function<void(HWND picker)>& before_answer = {}) {
    HWND picker = nullptr;
    // A failed ASSERT in a helper leaves just that helper. Without this wrapper a failed snip
    // would go on here with a null picker.
    ASSERT_NO_FATAL_FAILURE(snip_region(dir, from, to, &picker));
    if (before_answer) before_answer(picker);
    ASSERT_NO_FATAL_FAILURE(answer_picker(picker, key));
}

// Closes the open overlay with Esc.
void escape_overlay() {
    HWND overlay = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_overlay", &overlay));
    SetForegroundWindow(overlay);
    ASSERT_TRUE(tap_key(VK_ESCAPE));
    ASSERT_TRUE(wait_until([] { return FindWindowW(L"quillcast_overlay", nullptr) == nullptr; }, 30s));
}

// The editor's painted tab strip shows `count` tabs, the last one active.
bool editor_shows_tabs(HWND editor, std::size_t count) {
    RECT client{};
    GetClientRect(editor, &client);
    const auto tabs = tweak_tab_strip_rects(RECT{0, 0, client.right, 34}, count, 1.0f);
    HDC screen = GetDC(nullptr);
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        const bool active = i + 1 == count;
        POINT p{tabs[i].tab.left + 4, (tabs[i].tab.top + tabs[i].tab.bottom) / 2};
        ClientToScreen(editor, &p);
        ok = GetPixel(screen, p.x, p.y) == (active ? DARK_PALETTE.raised_bg : DARK_PALETTE.window_bg) &&
             GetPixel(screen, p.x - 4, p.y) == (active ? DARK_PALETTE.accent : DARK_PALETTE.border);
    }
    // 12 pixels past the last tab, at the middle of the 34 pixel strip, the bare background has to
    // show; one tab too many would cover this point.
    POINT after{tabs.back().tab.right + 12, 17};
    ClientToScreen(editor, &after);
    ok = ok && GetPixel(screen, after.x, after.y) == DARK_PALETTE.window_bg;
    ReleaseDC(nullptr, screen);
    return ok;
}

}  // namespace

TEST_F(EndToEnd, PrintScreenRegionAndEnterSaveOnePngIndexedAndCopied) {
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));

    // A region of 200 x 150 inside the fixture window; the background save has the
    // remembered matte on disk before the answer.
    snip_region_and_answer(dir_, {250, 200}, {450, 350}, VK_RETURN);
    // The output of another process arrives late, so wait for the line that ends the capture
    // before reading the rest. The words in brackets say that Enter took over the background save,
    // which is why one PNG is expected and not two.
    ASSERT_TRUE(wait_until([&] { return resident.output().find("done [Adaptive] (auto-copy reused): ") != std::string::npos; }, 30s))
        << resident.output();

    std::string out = resident.output();
    EXPECT_NE(out.find("capturing: region 200x150"), std::string::npos) << out;
    // Without the developer's timing switch no timing line reaches the user.
    EXPECT_EQ(out.find("timing: "), std::string::npos) << out;
    EXPECT_NE(out.find("auto-copy [Adaptive]: "), std::string::npos);
    const Entry entry = only_screenshot();
    EXPECT_NE(path_utf8(entry.path.filename()).find("-adaptive.png"), std::string::npos);
    EXPECT_EQ(entry.style, "Adaptive");
    EXPECT_EQ(entry.width, matte_geometry(200, 150, ComposeParams{}).width);

    // While this process has the clipboard open no other can change it, so both formats are seen
    // on the same content: the picture itself and a file list.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_HDROP));
    CloseClipboard();

    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(30s), 0);
}

// The texts of an open message box captioned "Quillcast", or none.
std::optional<std::wstring> quillcast_box_text() {
    HWND box = FindWindowW(L"#32770", L"Quillcast");
    if (!box) return std::nullopt;
    std::wstring text;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t part[2048] = {};
        GetWindowTextW(c, part, 2047);
        text += part;
        text += L"\n";
    }
    return text;
}

// Windows N without the Media Feature Pack: the program starts, screenshots are saved, and a
// recording says what it needs.
TEST_F(EndToEnd, WithoutMediaFoundationScreenshotsWorkAndRecordingSaysWhatItNeeds) {
    // An empty value after the = switches the named DLLs off in Wine, so mfplat and mfreadwrite
    // cannot be loaded. Started this way there is no Proc to wait on, which is why the end of the
    // test looks for the tray window to disappear.
    ASSERT_TRUE(start_quillcast_from_unix({L"WINEDLLOVERRIDES=mscoree,mshtml=;mfplat,mfreadwrite="}, {}));
    ASSERT_TRUE(wait_for_log("resident ready", 1, 60s));
    snip_region_and_answer(dir_, {250, 200}, {450, 350}, VK_RETURN);
    EXPECT_EQ(only_screenshot().style, "Adaptive");

    // A region recorded from the overlay (V: record).
    ASSERT_TRUE(tap_key(VK_SNAPSHOT));
    HWND overlay = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_overlay", &overlay));
    SetForegroundWindow(overlay);
    ASSERT_TRUE(tap_key('V'));
    ASSERT_TRUE(move_pointer(253, 203));
    ASSERT_TRUE(move_pointer(250, 200));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTDOWN));
    ASSERT_TRUE(move_pointer(450, 350));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTUP));
    std::optional<std::wstring> said;
    const std::wstring words = L"recording needs the Media Feature Pack, which this Windows does not have: install it "
                               L"under Settings > Apps > Optional features, then start Quillcast again";
    // The box exists before its text is set (Wine fills it in while it initialises): the wait is
    // for the words.
    EXPECT_TRUE(wait_until([&] {
        said = quillcast_box_text();
        return said && said->find(words) != std::wstring::npos;
    }, 60s)) << (said ? to_utf8(*said) : "no box");
    // The same message a click on OK sends; posted, so the test does not wait for the other
    // process to handle it.
    PostMessageW(FindWindowW(L"#32770", L"Quillcast"), WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(pngs_in(dir_).size() == 1u);

    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_TRUE(wait_until([] { return !find_tray_window(); }, 30s));
}

// Takes one capture with a working index and one after the index has been replaced by a folder,
// then compares the two: the picker's height, the closing line and the number of files.
TEST_F(EndToEnd, ACaptureThatCannotBeIndexedSaysSoInThePickerAndWhenItEnds) {
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    // The picker of a capture that is indexed, for its size.
    int indexed_height = 0;
    snip_region_and_answer(dir_, {250, 200}, {450, 350}, VK_RETURN, [&](HWND picker) {
        RECT client{};
        GetClientRect(picker, &client);
        indexed_height = client.bottom;
    });
    ASSERT_TRUE(wait_until([&] { return resident.output().find("done [Adaptive] (auto-copy reused): ") != std::string::npos; }, 30s))
        << resident.output();

    const fs::path index = *history_file_path();
    ASSERT_TRUE(fs::remove(index));
    // A folder at the index's path makes reading it fail with a text the test can predict,
    // whatever rights the user has.
    fs::create_directories(index);
    snip_region_and_answer(dir_, {250, 200}, {450, 350}, VK_RETURN, [&](HWND picker) {
        // The picker grows by the lines that say so.
        EXPECT_TRUE(wait_until([&] {
            RECT client{};
            GetClientRect(picker, &client);
            return client.bottom > indexed_height;
        }, 30s));
    });
    const std::string why = " but not added to History: read history index " + path_utf8(index) + ": it is a folder, not a file";
    // The leading line break matters: the auto-copy line holds "saved as " too, but in its middle,
    // and must not be taken for the closing line.
    ASSERT_TRUE(wait_until([&] { return resident.output().find("\nsaved as ") != std::string::npos; }, 30s))
        << resident.output();
    const std::string out = resident.output();
    const std::size_t at = out.find("\nsaved as ") + 1;
    std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.ends_with('\r')) line.pop_back();
    EXPECT_TRUE(line.ends_with(why)) << line;
    EXPECT_NE(out.find("auto-copy [Adaptive]: saved as "), std::string::npos) << out;
    // Only the first capture, which was indexed, said "done".
    EXPECT_EQ(out.find("done [Adaptive]"), out.rfind("done [Adaptive]")) << out;
    EXPECT_EQ(pngs_in(dir_).size(), 2u);

    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(30s), 0);
}

TEST_F(EndToEnd, EditorChoiceOpensTheCaptureAsATabAndASecondCaptureAddsOne) {
    // Set before the start, because the child takes its environment then; editor_shows_tabs
    // compares with the dark palette.
    SetEnvironmentVariableA("QUILLCAST_THEME", "dark");
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));

    snip_region_and_answer(dir_, {250, 200}, {450, 350}, 'T');
    HWND editor = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_tweak", &editor)) << resident.output();
    EXPECT_TRUE(wait_until([&] { return editor_shows_tabs(editor, 1); }, 20s));
    // The background file stays until the tab saves its own result.
    EXPECT_EQ(pngs_in(dir_).size(), 1u);

    // 400 - 260 by 300 - 210 gives the 140x90 expected in the output, which tells the second
    // capture from the 200x150 of the first.
    snip_region_and_answer(dir_, {260, 210}, {400, 300}, 'T');
    EXPECT_EQ(FindWindowW(L"quillcast_tweak", nullptr), editor);  // still the one window
    EXPECT_TRUE(wait_until([&] { return editor_shows_tabs(editor, 2); }, 20s));
    EXPECT_EQ(pngs_in(dir_).size(), 2u);
    std::string out = resident.output();
    EXPECT_NE(out.find("capturing: region 200x150"), std::string::npos) << out;
    EXPECT_NE(out.find("capturing: region 140x90"), std::string::npos) << out;

    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(30s), 0);
    EXPECT_FALSE(IsWindow(editor));
    // Closed unsaved: both captures are still on disk.
    EXPECT_EQ(pngs_in(dir_).size(), 2u);
    SetEnvironmentVariableA("QUILLCAST_THEME", nullptr);
}

// A quit that reaches the resident while its picker is open, or while the overlay runs
// from inside the picker's loop (PrintScreen pressed again), ends the resident at once,
// and the capture saved meanwhile stays. The quit comes as a bare WM_QUIT, as the tray's
// Quit and as the tray window's WM_CLOSE.
TEST_F(EndToEnd, AQuitWhileThePickerOrItsOverlayIsOpenEndsTheResidentAndKeepsTheCapture) {
    enum class Way { Quit, TrayQuit, TrayClose };
    struct Case {
        const char* name;
        Way way;
        bool overlay_from_picker;
    };
    const Case cases[] = {{"WM_QUIT, picker", Way::Quit, false},
                          {"WM_QUIT, overlay from the picker", Way::Quit, true},
                          {"tray Quit, picker", Way::TrayQuit, false},
                          {"tray Quit, overlay from the picker", Way::TrayQuit, true},
                          {"tray WM_CLOSE, picker", Way::TrayClose, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& f : pngs_in(dir_)) fs::remove(f);
        Proc resident;
        ASSERT_TRUE(resident.start(quillcast_exe(), {}));
        ASSERT_TRUE(wait_for_log("resident ready", count_log("resident ready") + 1));
        const HWND tray = FindWindowW(L"quillcast_tray", nullptr);
        ASSERT_TRUE(tray);
        HWND picker = nullptr;
        ASSERT_NO_FATAL_FAILURE(snip_region(dir_, {250, 200}, {450, 350}, &picker));
        if (c.overlay_from_picker) {
            SetForegroundWindow(picker);
            ASSERT_TRUE(tap_key(VK_SNAPSHOT));
            ASSERT_TRUE(wait_until([] { return FindWindowW(L"quillcast_overlay", nullptr) != nullptr; }, 30s));
        }
        // WM_QUIT belongs to a thread and not to a window, so it is posted to the thread that owns
        // the tray window.
        const DWORD main_thread = GetWindowThreadProcessId(tray, nullptr);
        const bool posted = c.way == Way::Quit       ? PostThreadMessageW(main_thread, WM_QUIT, 0, 0)
                            : c.way == Way::TrayQuit ? PostMessageW(tray, WM_APP_TRAY_COMMAND, 10, 0)
                                                     : PostMessageW(tray, WM_CLOSE, 0, 0);
        ASSERT_TRUE(posted);
        EXPECT_EQ(resident.wait(5s), 0) << resident.output();
        EXPECT_FALSE(resident.running());
        EXPECT_FALSE(FindWindowW(L"quillcast_picker", nullptr));
        EXPECT_FALSE(FindWindowW(L"quillcast_overlay", nullptr));
        EXPECT_EQ(pngs_in(dir_).size(), 1u);
        EXPECT_NE(resident.output().find("cancelled (auto-copy stands): "), std::string::npos) << resident.output();
        // A case with a failed expectation above still goes on to the next one, which must not
        // meet this resident running.
        resident.kill();
    }
}

// A tray Capture that comes while the picker is open is served once the picker has gone;
// after it (Esc), a capture after the delay (the whole screen with F, Esc in the picker),
// PrintScreen still opens the overlay.
TEST_F(EndToEnd, TrayCaptureEscAndADelayedCaptureLeavePrintScreenWorking) {
    // The shortest delay: what is tested is that a capture after one still leaves PrintScreen working.
    ASSERT_TRUE(update_config([](Config& c) { c.capture_delay_secs = 1; }));
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    const HWND tray = FindWindowW(L"quillcast_tray", nullptr);
    ASSERT_TRUE(tray);

    HWND picker = nullptr;
    ASSERT_NO_FATAL_FAILURE(snip_region(dir_, {250, 200}, {450, 350}, &picker));
    // Comes while the picker is still waiting for its answer. Served at once, it would put an
    // overlay over the picker; it has to wait until Esc has closed the picker, and escape_overlay
    // then finds the overlay it opens.
    ASSERT_TRUE(PostMessageW(tray, WM_APP_TRAY_COMMAND, 0, 0));
    // Still one picker, no overlay over it.
    EXPECT_TRUE(IsWindow(picker));
    EXPECT_FALSE(FindWindowW(L"quillcast_overlay", nullptr));
    ASSERT_NO_FATAL_FAILURE(answer_picker(picker, VK_ESCAPE));
    ASSERT_NO_FATAL_FAILURE(escape_overlay());

    ASSERT_TRUE(PostMessageW(tray, WM_APP_TRAY_COMMAND, 2, 0));
    HWND overlay = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_overlay", &overlay, 60s)) << resident.output();
    SetForegroundWindow(overlay);
    ASSERT_TRUE(tap_key('F'));
    ASSERT_TRUE(wait_visible(L"quillcast_picker", &picker)) << resident.output();
    // The region's file, which Esc in the picker left in place, and the whole screen's.
    ASSERT_TRUE(wait_until([&] { return pngs_in(dir_).size() == 2; }, 30s));
    // A whole monitor is said to be one.
    EXPECT_TRUE(wait_until([&] { return resident.output().find("capturing: screen ") != std::string::npos; }, 10s))
        << resident.output();
    ASSERT_NO_FATAL_FAILURE(answer_picker(picker, VK_ESCAPE));

    ASSERT_TRUE(tap_key(VK_SNAPSHOT));
    ASSERT_NO_FATAL_FAILURE(escape_overlay());
    EXPECT_EQ(pngs_in(dir_).size(), 2u);

    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(30s), 0);
}

// The title is matched as a part and without regard to case: "DISPATCH FIXTURE" finds "qc dispatch
// fixture". With --pick no picker has to be answered.
TEST_F(EndToEnd, OnceWithPickAndWindowSavesOnThatMatte) {
    auto r = run_quillcast({"--once", "--pick", "3", "--window", "DISPATCH FIXTURE"}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("capturing: qc dispatch fixture"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("done [Aurora]: "), std::string::npos) << r.output;
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-aurora.png"), std::string::npos);
    // --pick counts from 1 and last_style from 0, so 3 is stored as 2.
    EXPECT_EQ(load_config().last_style, 2u);
}

TEST_F(EndToEnd, OnceWhoseCaptureCannotBeIndexedSaysSoInsteadOfDone) {
    const fs::path index = *history_file_path();
    // The folder is there before the program runs, so reading the index fails for its one capture.
    // The picture itself is saved, which is why the exit code is still 0.
    fs::create_directories(index);
    auto r = run_quillcast({"--once", "--pick", "3", "--window", "DISPATCH FIXTURE"}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    const std::string said = "saved as " + path_utf8(files[0]) + " but not added to History: read history index " +
                             path_utf8(index) + ": it is a folder, not a file";
    EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("done ["), std::string::npos) << r.output;
    EXPECT_NE(log_text().find(said), std::string::npos);
    EXPECT_TRUE(fs::is_directory(index));
}

TEST_F(EndToEnd, AOnceThatFailsIsInTheDiagnosticsLog) {
    auto r = run_quillcast({"--once", "--window", "qc no window has this title"}, 60s);
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(log_text().find("--once failed: "), std::string::npos) << log_text();
}

// No --pick is given, so the picker opens and P pins the capture. The process must neither end
// once the picture is saved nor stay after the pin is closed.
TEST_F(EndToEnd, OnceWithPinRunsUntilThePinClosesAndKeepsTheBackgroundSave) {
    Proc once;
    ASSERT_TRUE(once.start(quillcast_exe(), {"--once", "--window", "qc dispatch fixture"}));
    HWND picker = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_picker", &picker)) << once.output();
    SetForegroundWindow(picker);
    ASSERT_TRUE(tap_key('P'));
    HWND pin = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_pin", &pin)) << once.output();
    // The pin is the mode's window: the process stays while it is shown, and the
    // background save (file and clipboard) stands.
    ASSERT_TRUE(wait_until([&] { return once.output().find("auto-copy [Adaptive]: ") != std::string::npos; }, 30s))
        << once.output();
    EXPECT_TRUE(once.running());
    EXPECT_TRUE(IsWindow(pin));
    EXPECT_EQ(only_screenshot().style, "Adaptive");

    PostMessageW(pin, WM_CLOSE, 0, 0);
    EXPECT_EQ(once.wait(30s), 0) << once.output();
    EXPECT_EQ(pngs_in(dir_).size(), 1u);
}

TEST_F(EndToEnd, OnceWithEditorRunsUntilTheEditorCloses) {
    Proc once;
    ASSERT_TRUE(once.start(quillcast_exe(), {"--once", "--window", "qc dispatch fixture"}));
    HWND picker = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_picker", &picker)) << once.output();
    SetForegroundWindow(picker);
    ASSERT_TRUE(tap_key('T'));
    HWND editor = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_tweak", &editor)) << once.output();
    // The editor is the mode's window: the process lasts while it is open.
    ASSERT_TRUE(wait_until([&] { return !pngs_in(dir_).empty(); }, 30s)) << once.output();
    // Checked after the PNG exists, which shows that the finished save is not what ends the
    // process.
    EXPECT_TRUE(once.running()) << once.output();
    EXPECT_TRUE(IsWindow(editor));

    PostMessageW(editor, WM_CLOSE, 0, 0);
    EXPECT_EQ(once.wait(30s), 0) << once.output();
    EXPECT_FALSE(IsWindow(editor));
}

struct OnceError {
    std::vector<std::string> args;
    std::string message;
};

// Goes through wrong values on both sides of the range 1 to MATTE_STYLE_COUNT, a value that is no
// number, missing values, a title that matches nothing and an unknown flag. Each must end with
// code 1, say its message once and capture nothing.
TEST_F(EndToEnd, OnceArgumentErrors) {
    const OnceError cases[] = {
        {{"--once", "--window", "qc dispatch fixture", "--pick", std::to_string(MATTE_STYLE_COUNT + 1)},
         "Error: matte must be 1-" + std::to_string(MATTE_STYLE_COUNT)},
        {{"--once", "--window", "qc dispatch fixture", "--pick", "0"}, "Error: matte must be 1-" + std::to_string(MATTE_STYLE_COUNT)},
        {{"--once", "--pick", "x"}, "Error: --pick needs a number, not \"x\" (a matte number 1-" + std::to_string(MATTE_STYLE_COUNT) + ")"},
        {{"--once", "--pick"}, "Error: --pick needs a number"},
        {{"--once", "--window"}, "Error: --window needs a title substring"},
        {{"--once", "--window", "no such window 4711"}, "Error: no visible window matching no such window 4711"},
        {{"--once", "--bogus"}, "Error: unknown flag --bogus"},
    };
    for (const auto& c : cases) {
        auto r = run_quillcast(c.args, 60s);
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // Said once, and before anything is captured.
        const std::string said = c.message.substr(c.message.find(' ') + 1);
        // The text is searched without its "Error: ", so a repeat under another prefix is found
        // too. First and last occurrence are the same place when it is there once.
        EXPECT_EQ(r.output.find(said), r.output.rfind(said)) << r.output;
        EXPECT_EQ(r.output.find("capturing:"), std::string::npos) << r.output;
    }
    // Checked once after the loop, as dir_ is not emptied between the cases: a file from any of
    // them fails it.
    EXPECT_TRUE(pngs_in(dir_).empty());
}
