// The welcome window: the consent default per region, the layout, painting, every way
// it closes with what it stores, and under Wine the region taken from LC_ALL of a
// separate `--welcome` process and the resident's first start.
#include "welcome.h"

#include "config.h"
#include "diag.h"
#include "mainloop.h"
#include "resident_harness.h"
#include "settings.h"
#include "pixels.h"
#include "support.h"
#include "telemetry.h"
#include "text_fits.h"
#include "text.h"
#include "tray.h"
#include "window.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

// A region name is trimmed and compared without regard to case, then must be exactly two ASCII
// letters. Anything else, such as the numeric region 419, an empty name or letters like U with an
// umlaut, leaves the box unticked, as does a region on the list. An unknown region therefore never
// counts as consent.
TEST(WelcomeConsentDefault, TickedOnlyForTwoLetterRegionsOutsideTheList) {
    struct Case {
        const wchar_t* name;
        bool ticked;
    } cases[] = {
        {L"US", true},  {L"us", true},  {L" jp ", true}, {L"Br", true},   {L"DE", false}, {L"de", false},
        {L"FR", false}, {L"gb", false}, {L"ch", false},  {L"NO", false},  {L"IS", false}, {L"LI", false},
        {L"AT", false}, {L"se", false}, {L"419", false}, {L"", false},    {L"  ", false}, {L"USA", false},
        {L"U", false},  {L"U1", false}, {L"\u00dc\u00dc", false},          {L"\u00dcS", false},
    };
    for (const auto& c : cases) EXPECT_EQ(consent_default_for_region_name(c.name), c.ticked) << to_utf8(c.name);
    // Pins the length of the list, so that adding or dropping a region also needs a deliberate
    // change here.
    EXPECT_EQ(CONSENT_OFF_REGIONS.size(), 32u);
}

TEST(WelcomeLayout, RectanglesAndClientSizeAtTwoScales) {
    WelcomeState s;
    layout_welcome(s, 1.0f, scaled_px(640, 1.0f), scaled_px(476, 1.0f));
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 476);
    const RECT primary{318, 412, 606, 456}, settings{206, 412, 306, 456}, consent{34, 360, 606, 392};
    EXPECT_TRUE(EqualRect(&s.primary, &primary));
    EXPECT_TRUE(EqualRect(&s.settings, &settings));
    EXPECT_TRUE(EqualRect(&s.consent, &consent));
    // The same state is laid out a second time, as happens after a DPI change, and must take on
    // the new scale completely. Each edge is the one at scale 1 times 1.5: 318 becomes 477 and 456
    // becomes 684.
    layout_welcome(s, 1.5f, scaled_px(640, 1.5f), scaled_px(476, 1.5f));
    EXPECT_EQ(s.width, 960);
    EXPECT_EQ(s.height, 714);
    const RECT primary15{477, 618, 909, 684};
    EXPECT_TRUE(EqualRect(&s.primary, &primary15));
    EXPECT_TRUE(s.headline_font);
}

// The hover codes are 1 for the primary button, 2 for settings, 3 for the consent row and 0 for
// nothing. Right and bottom edges are exclusive: x = 605 is still on the primary button and x =
// 606 is not. The point at x = 306 lies in the gap between the buttons, which runs from 306 to
// 318.
TEST(WelcomeLayout, HoverTargetsAndTheHiddenConsentRow) {
    WelcomeState s;
    layout_welcome(s, 1.0f, 640, 476);
    s.consent_shown = true;
    struct Case {
        POINT p;
        int want;
    } cases[] = {{{318, 412}, 1}, {{605, 455}, 1}, {{606, 430}, 0}, {{306, 430}, 0}, {{206, 412}, 2},
                 {{34, 360}, 3},  {{605, 391}, 3}, {{300, 392}, 0}, {{10, 10}, 0}};
    for (const auto& c : cases) EXPECT_EQ(welcome_hover_at(s, c.p), c.want) << c.p.x << "," << c.p.y;
    // The row keeps its rectangle when it is hidden, so the hit test has to look at consent_shown
    // as well.
    s.consent_shown = false;
    EXPECT_EQ(welcome_hover_at(s, POINT{34, 360}), 0);
}

TEST(WelcomePaint, ButtonsAndTheConsentBox) {
    WelcomeState s;
    layout_welcome(s, 1.0f, 640, 476);
    s.palette = DARK_PALETTE;
    const Palette& p = s.palette;
    // All the paints below go to this one canvas, so each of them must also cover what the one
    // before it drew.
    DibCanvas canvas(640, 476);
    // Inside the consent box (34..52 x 366..384) and the two buttons, away from their text.
    const POINT box{37, 375}, primary{322, 434}, settings{210, 434};

    s.consent_shown = true;
    s.consent_checked = true;
    paint_welcome(canvas.dc(), s);
    EXPECT_EQ(canvas.at(box.x, box.y), p.accent);
    EXPECT_EQ(canvas.at(primary.x, primary.y), p.accent);
    EXPECT_EQ(canvas.at(settings.x, settings.y), p.surface);
    EXPECT_EQ(canvas.at(5, 5), p.window_bg);
    EXPECT_EQ(canvas.at(320, 300), p.window_bg);  // the band below the step cards stays empty

    s.consent_checked = false;
    s.hover = 1;  // the primary button does not change when hovered
    paint_welcome(canvas.dc(), s);
    EXPECT_EQ(canvas.at(box.x, box.y), p.raised_bg);
    EXPECT_EQ(canvas.at(primary.x, primary.y), p.accent);
    s.hover = 2;
    paint_welcome(canvas.dc(), s);
    EXPECT_EQ(canvas.at(settings.x, settings.y), p.hover);

    s.consent_shown = false;
    paint_welcome(canvas.dc(), s);
    // The box was drawn here by the earlier paints; window_bg shows that the background is filled
    // again and the hidden row is left out.
    EXPECT_EQ(canvas.at(box.x, box.y), p.window_bg);
}

// Every text of the window fits its box in the window's own fonts, at 100 % and 150 %.
TEST(WelcomePaint, EveryTextFitsItsBox) {
    for (const float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        WelcomeState s;
        layout_welcome(s, scale, scaled_px(640, scale), scaled_px(476, scale));
        s.consent_shown = true;
        s.consent_checked = true;
        const std::vector<WelcomeText> texts = welcome_texts(s);
        // The exact count keeps the loop below from passing on a short or empty list. Adding a
        // text to the window means changing this number.
        EXPECT_EQ(texts.size(), 17u);
        for (const WelcomeText& t : texts) EXPECT_TRUE(text_fits(t.font, t.text, t.format, t.box));
    }
}

// ---- The window in this process ----

Config on_disk() {
    auto r = read_config_file();
    return r && *r ? **r : Config{};
}

// Runs the window on the test's own thread. Messages are sent with SendMessageW, which returns
// once the window procedure has handled them, so results can be checked on the next line without a
// message loop. The window handle, the outcome, the consent flag and the config cache are
// process-wide, so each test starts and ends by resetting them.
class WelcomeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
        WELCOME_OUTCOME.store(0);
        TELEMETRY_CONSENT.store(0);
    }
    // The windows go first, so that anything stored while they are destroyed is cleared by the
    // resets that follow.
    void TearDown() override {
        if (HWND w = WELCOME_HWND.load()) DestroyWindow(w);
        if (HWND w = SETTINGS_HWND.load()) DestroyWindow(w);
        TELEMETRY_CONSENT.store(0);
        WELCOME_OUTCOME.store(0);
        reset_app_data();
        clear_config_cache_for_testing();
    }
    // `mark` is passed on as the first-run mark: true sets `onboarded` in the config, false leaves
    // it alone. The EXPECT checks do not stop the calling test, so callers assert the handle
    // before they use it.
    HWND open(bool mark = false) {
        auto r = open_welcome_window(mark);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        HWND w = WELCOME_HWND.load();
        EXPECT_TRUE(w && IsWindow(w));
        return w;
    }
    // Refers to the state attached to the live window. Once a click or key has closed the window,
    // tests look at the globals and the config file instead.
    WelcomeState& state(HWND w) { return *window_state<WelcomeState>(w); }
    // Sends only the button release, at the centre of `r`; the window acts on that without a press
    // before it.
    void click(HWND w, const RECT& r) {
        SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    }
    // Sets the box to `ticked` with clicks on the consent row.
    void tick(HWND w, bool ticked) {
        // A click toggles the box, and its first state depends on the region of the machine
        // running the test. Clicking only when the state differs gives the same result everywhere.
        if (state(w).consent_checked != ticked) click(w, state(w).consent);
        EXPECT_EQ(state(w).consent_checked, ticked);
    }
};

TEST_F(WelcomeWindow, OpensWithItsTitleAndSizeAndAsksWhileUndecided) {
    HWND w = open();
    ASSERT_TRUE(w);
    wchar_t title[64] = {};
    GetWindowTextW(w, title, 64);
    EXPECT_STREQ(title, L"Welcome to Quillcast");
    EXPECT_EQ(window_class_name(w), "quillcast_welcome");
    RECT rc{};
    GetClientRect(w, &rc);
    EXPECT_EQ(rc.right, 640);
    EXPECT_EQ(rc.bottom, 476);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(state(w).consent_shown);
    // Compared with the function rather than a fixed value, since the region differs between
    // machines.
    EXPECT_EQ(state(w).consent_checked, consent_default_for_region());
    EXPECT_FALSE(on_disk().onboarded);  // --welcome leaves it alone
}

TEST_F(WelcomeWindow, ThePrimaryButtonStoresTheLastTickAndAsksForACapture) {
    HWND w = open();
    ASSERT_TRUE(w);
    tick(w, true);
    // Two more clicks untick the box and tick it again; only the state at the moment of closing is
    // stored.
    click(w, state(w).consent);
    click(w, state(w).consent);
    ASSERT_TRUE(state(w).consent_checked);
    click(w, state(w).primary);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(WELCOME_HWND.load(), nullptr);
    // Outcome 1 asks the main loop for a capture, 2 asks for Settings, and 0 means the window
    // closed without a request.
    EXPECT_EQ(WELCOME_OUTCOME.load(), 1);
    EXPECT_EQ(on_disk().telemetry, std::optional<bool>(true));
    EXPECT_EQ(TELEMETRY_CONSENT.load(), 1);
}

TEST_F(WelcomeWindow, TheSettingsButtonStoresAnUntickedBoxAndAsksForSettings) {
    HWND w = open();
    ASSERT_TRUE(w);
    tick(w, false);
    click(w, state(w).settings);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(WELCOME_OUTCOME.load(), 2);
    // A refusal is stored as an explicit false. That differs from an absent value, which means
    // undecided and would make the window ask again.
    EXPECT_EQ(on_disk().telemetry, std::optional<bool>(false));
    EXPECT_EQ(TELEMETRY_CONSENT.load(), 0);
    // The main loop's answer to that outcome opens Settings.
    EXPECT_TRUE(handle_welcome_outcome(WELCOME_OUTCOME.exchange(0)));
    EXPECT_TRUE(is_window_of_class(SETTINGS_HWND.load(), SETTINGS_WINDOW_CLASS));
}

TEST_F(WelcomeWindow, EnterStoresAndAsksForACaptureEscAndTheCloseBoxStoreNothing) {
    HWND w = open();
    ASSERT_TRUE(w);
    tick(w, true);
    SendMessageW(w, WM_KEYDOWN, 'A', 0);  // other keys do nothing
    EXPECT_TRUE(IsWindow(w));
    SendMessageW(w, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(WELCOME_OUTCOME.load(), 1);
    EXPECT_EQ(on_disk().telemetry, std::optional<bool>(true));

    reset_app_data();
    clear_config_cache_for_testing();
    // Puts a config file on disk first, so that there is text to compare before and after each way
    // of closing.
    ASSERT_TRUE(write_config_file(Config{}));
    struct Case {
        const char* name;
        UINT msg;
        WPARAM wp;
    } cases[] = {{"escape", WM_KEYDOWN, VK_ESCAPE}, {"close box", WM_CLOSE, 0}};
    for (const auto& c : cases) {
        const std::string before = read_text(*config_file_path());
        w = open();
        ASSERT_TRUE(w);
        // The ticked box gives the window something to store, so an unchanged file means that
        // closing this way discarded it.
        tick(w, true);
        SendMessageW(w, c.msg, c.wp, 0);
        EXPECT_FALSE(IsWindow(w)) << c.name;
        // The Enter part above left 1 here and this test does not store 0 itself, so the check
        // also needs that old outcome to be gone.
        EXPECT_EQ(WELCOME_OUTCOME.load(), 0) << c.name;
        EXPECT_EQ(read_text(*config_file_path()), before) << c.name;
    }
}

TEST_F(WelcomeWindow, ADecidedConsentHidesTheRowAndIsNeverTouched) {
    // A stored false is a decision just as true is: any value hides the row.
    ASSERT_TRUE(update_config([](Config& c) { c.telemetry = false; }));
    const std::string before = read_text(*config_file_path());
    HWND w = open();
    ASSERT_TRUE(w);
    EXPECT_FALSE(state(w).consent_shown);
    const bool checked = state(w).consent_checked;
    // The hidden row still has its rectangle, so this click and the move below land where the row
    // would be, and both must be ignored.
    click(w, state(w).consent);
    EXPECT_EQ(state(w).consent_checked, checked);
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(state(w).consent.left + 2, state(w).consent.top + 2));
    EXPECT_EQ(state(w).hover, 0);
    click(w, state(w).primary);
    EXPECT_EQ(WELCOME_OUTCOME.load(), 1);
    // The whole file text is compared, so even a rewrite that kept the same consent but changed
    // other bytes would show.
    EXPECT_EQ(read_text(*config_file_path()), before);
}

TEST_F(WelcomeWindow, AChoiceMadeInSettingsMeanwhileIsKept) {
    HWND w = open();
    ASSERT_TRUE(w);
    tick(w, true);
    // Consent was undecided when the window opened and is decided behind its back. The window has
    // to look at the stored value again when it saves, or its ticked box would overwrite the newer
    // refusal.
    ASSERT_TRUE(update_config([](Config& c) { c.telemetry = false; }));
    click(w, state(w).primary);
    EXPECT_EQ(on_disk().telemetry, std::optional<bool>(false));
    EXPECT_EQ(TELEMETRY_CONSENT.load(), 0);
}

TEST_F(WelcomeWindow, OpeningAgainFocusesTheSameWindowAndMarksNothing) {
    HWND w = open(true);
    ASSERT_TRUE(w);
    EXPECT_TRUE(on_disk().onboarded);  // marked when it opened on the first run
    // Set back to false so that a second marking would be visible below. The tick and the outcome
    // 2 serve the same purpose: a window built anew or a reset outcome would lose them.
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = false; }));
    tick(w, true);
    WELCOME_OUTCOME.store(2);
    ASSERT_TRUE(open_welcome_window(true));
    EXPECT_EQ(WELCOME_HWND.load(), w);
    EXPECT_TRUE(state(w).consent_checked);
    EXPECT_EQ(WELCOME_OUTCOME.load(), 2);
    EXPECT_FALSE(on_disk().onboarded);
}

TEST_F(WelcomeWindow, HoverFollowsThePointerAndClearsWhenItLeaves) {
    HWND w = open();
    ASSERT_TRUE(w);
    // Left and top edges belong to a rectangle, so its corner pixel already counts as a hit.
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(state(w).settings.left, state(w).settings.top));
    EXPECT_EQ(state(w).hover, 2);
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(state(w).consent.left, state(w).consent.top));
    EXPECT_EQ(state(w).hover, 3);
    SendMessageW(w, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(state(w).hover, 0);
    // Windows ends mouse tracking when it reports the leave. The flag must drop with it, or the
    // next move would not ask for tracking again and the hover colour could stay on.
    EXPECT_FALSE(state(w).tracking_mouse);
}

TEST_F(WelcomeWindow, ADpiChangeLaysOutAgainAndTakesTheSuggestedRectangle) {
    HWND w = open();
    ASSERT_TRUE(w);
    RECT suggested{30, 20, 1010, 790};
    // 144 DPI is 1.5 times the standard 96. The client layout follows from that scale, while the
    // outer window takes the suggested rectangle as it is.
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(state(w).scale, 1.5f);
    EXPECT_EQ(state(w).width, 960);
    EXPECT_EQ(state(w).height, 714);
    EXPECT_EQ(state(w).primary.left, 477);
    RECT wr{};
    GetWindowRect(w, &wr);
    EXPECT_TRUE(EqualRect(&wr, &suggested));
}

TEST_F(WelcomeWindow, AConsentThatCannotBeSavedIsLoggedAndLeavesTheFlag) {
    // The file exists but does not parse. Saving must fail rather than replace it with defaults,
    // which would lose whatever the user had in it.
    write_text(*config_file_path(), "{ broken");
    clear_config_cache_for_testing();
    TELEMETRY_CONSENT.store(0);
    // The first argument is the tick and the second tells whether the row was shown. The failure
    // is logged twice, by the config update and by the consent code, and the flag stays 0 because
    // nothing was stored.
    save_welcome_consent(true, true);
    EXPECT_EQ(TELEMETRY_CONSENT.load(), 0);
    EXPECT_EQ(read_text(*config_file_path()), "{ broken");
    EXPECT_EQ(count_log("config update failed because existing state could not be loaded: "), 1u);
    EXPECT_EQ(count_log("telemetry consent could not be saved: "), 1u);
    save_welcome_consent(true, false);  // not shown: nothing at all
    EXPECT_EQ(count_log("telemetry consent could not be saved: "), 1u);
}

TEST_F(WelcomeWindow, AFirstRunMarkThatCannotBeSavedIsLogged) {
    write_text(*config_file_path(), "{ broken");
    clear_config_cache_for_testing();
    // Failing to save the mark is not a reason to keep the window from opening; it is only logged,
    // and the broken file stays as it was.
    HWND w = open(true);
    ASSERT_TRUE(w);  // the window opens all the same
    EXPECT_EQ(read_text(*config_file_path()), "{ broken");
    EXPECT_EQ(count_log("mark the first run done failed: "), 1u);
}

// ---- Separate processes ----

// Starts `quillcast.exe --welcome` with LC_ALL set for that process alone. Wine reads
// the user's region from the Unix locale when a process starts, so the process is
// started from the Unix side through env(1).
bool start_welcome_with_locale(const char* locale) {
    return start_quillcast_from_unix({L"LC_ALL=" + to_wide(locale)}, {"--welcome"});
}

// The window belongs to another process here, so its state cannot be read. The test finds the
// window by class, presses its primary button and reads the starting tick from the config file
// that process wrote.
TEST(WelcomeRegion, TheBoxStartsTickedForTheUsAndUntickedForGermany) {
    struct Case {
        const char* locale;
        bool ticked;
    } cases[] = {{"en_US.UTF-8", true}, {"de_DE.UTF-8", false}};
    for (const auto& c : cases) {
        reset_app_data();
        clear_config_cache_for_testing();
        ASSERT_TRUE(start_welcome_with_locale(c.locale));
        HWND w = poll_for_window(WELCOME_WINDOW_CLASS_W, 60s);
        ASSERT_TRUE(w) << c.locale;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        // Opened before the click: the handle keeps the process object available, so its exit code
        // can still be read after it has ended.
        UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        ASSERT_TRUE(process);
        // The primary button stores the box as it started.
        PostMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(462, 434));
        EXPECT_EQ(wait_process(process.get(), 30s), 0) << c.locale;
        // The other process wrote the file, so anything this process has cached about it is out of
        // date.
        clear_config_cache_for_testing();
        EXPECT_EQ(on_disk().telemetry, std::optional<bool>(c.ticked)) << c.locale;
        EXPECT_FALSE(on_disk().onboarded) << c.locale;
    }
    reset_app_data();
}

TEST(WelcomeResident, TheFirstStartShowsItMarksOnboardedAndItsButtonStartsACapture) {
    // A resident left running, or old log lines, could satisfy the waits below in place of the
    // process started here.
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    clear_log();
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    HWND w = nullptr;
    ASSERT_TRUE(wait_until([&] { return (w = FindWindowW(WELCOME_WINDOW_CLASS_W, nullptr)) != nullptr; }, 20s));
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    EXPECT_EQ(owner, resident.pid());
    // The resident writes the file at its own pace, so it is read again until the mark appears.
    EXPECT_TRUE(wait_until([] { return on_disk().onboarded; }, 10s));  // at opening, before any choice
    EXPECT_EQ(count_log("welcome window failed"), 0u);

    // Counted before the click, so that the wait below is for one more run than there was already.
    std::size_t dispatched = count_log("capture dispatcher run after_delay=false");
    // (462, 434) is the centre of the primary button at scale 1: (318 + 606) / 2 and (412 + 456) /
    // 2.
    PostMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(462, 434));
    EXPECT_TRUE(wait_for_log("capture dispatcher run after_delay=false", dispatched + 1)) << [] {
        std::string all;
        for (const auto& l : log_messages()) all += l + "\n";
        return all;
    }() << resident.output();
    EXPECT_TRUE(wait_until([&] { return !IsWindow(w); }, 10s));
    // Only the presence of a choice is checked, since its value is the default for the machine's
    // region.
    EXPECT_TRUE(on_disk().telemetry.has_value());

    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(), 0);

    // The next start shows no welcome window.
    Proc again;
    // The log still holds the first start's line, so the second start is recognised by the count
    // going up by one.
    std::size_t ready = count_log("resident ready");
    ASSERT_TRUE(again.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready", ready + 1));
    EXPECT_EQ(FindWindowW(WELCOME_WINDOW_CLASS_W, nullptr), nullptr);
    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(again.wait(), 0);
    reset_app_data();
}

}  // namespace
