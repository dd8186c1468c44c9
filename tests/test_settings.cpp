// The Settings window: layout at four scales, what each control shows, the shortcut
// keys, the diagnostics report, and the window under Wine: opening, every control's
// click against config.json, failures, the prompt, the folder picker, the Startup
// shortcut, the clipboard report, hover, DPI and theme changes.
#include "settings.h"

#include "config.h"
#include "diag.h"
#include "hotkeys.h"
#include "mainloop.h"
#include "number_prompt.h"
#include "resident_harness.h"
#include "registry.h"
#include "settings_actions.h"
#include "standin/capture_standin.h"
#include "json.h"
#include "stderr_capture.h"
#include "pixels.h"
#include "clipboard_holder.h"
#include "support.h"
#include "telemetry.h"
#include "text.h"
#include "tray.h"
#include "window.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ranges>
#include <thread>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

using K = SettingsActionKind;

// RECT has no equality operator, so the DPI tests compare windows and controls through this; all
// four edges have to match.
bool same_rect(const RECT& a, const RECT& b) { return EqualRect(&a, &b) != FALSE; }
// Prints the edges in the order left, top, right, bottom, so a failure message can be checked by
// hand against the layout numbers; it does not print width and height.
std::string describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Returns a pointer into the vector passed in, so it is good only while that vector lives and is
// not rebuilt. Callers also subtract controls.data() from it to get the control's index, which is
// the number that hover and the hit test use. The first match wins, and nullptr means that no
// control carries the action.
const SettingsControl* find_control(const std::vector<SettingsControl>& controls, const SettingsAction& a) {
    for (const auto& c : controls)
        if (c.action == a) return &c;
    return nullptr;
}

// The keys whose values differ between two configurations.
std::vector<std::string> changed_keys(const Config& a, const Config& b) {
    // The comparison runs on the serialized form, so it sees what config.json would hold. Two
    // values that are written alike count as equal here.
    auto ja = json_parse(serialize_config(a)), jb = json_parse(serialize_config(b));
    EXPECT_TRUE(ja && jb);
    std::vector<std::string> out;
    // An empty answer looks the same as "nothing changed" to a caller, so the failed parse has
    // already been recorded as a test failure above.
    if (!ja || !jb) return out;
    // The keys tried are those config_keys() lists. A setting that is serialized but absent from
    // that list would change without being reported.
    for (std::string_view key : config_keys())
        if ((*ja)[std::string(key)] != (*jb)[std::string(key)]) out.emplace_back(key);
    return out;
}

// The kind is printed as its number because an enumerator carries no name at run time. The chip
// for 1600 gives "kind N (1600,)", and the audio chip "off" gives "kind N (0,off)".
std::string action_name(const SettingsAction& a) {
    return "kind " + std::to_string(static_cast<std::uint32_t>(a.kind)) + " (" + std::to_string(a.value) + "," +
           std::string(a.text) + ")";
}

// ---- The rows ----

TEST(SettingsRows, EveryKindHasARowAndEveryRowItsPieces) {
    // Walks the kinds by casting each number below SETTINGS_ACTION_KINDS, which relies on the
    // enumerators being numbered from 0 without gaps. A kind added without a row fails here by its
    // number, before any window is opened.
    for (std::uint32_t k = 0; k < SETTINGS_ACTION_KINDS; ++k)
        EXPECT_NE(settings_row_of(static_cast<K>(k)), nullptr) << "action kind " << k << " has no row in SETTINGS_ROWS";
    const std::vector<std::string_view> keys = config_keys();
    for (const SettingsRow& row : SETTINGS_ROWS) {
        // The first action is read for headings too, although their count is 0: count says how
        // many entries of the array are in use, so for a heading this part of the message means
        // nothing.
        const std::string where = "row with label " + std::to_string(static_cast<int>(row.label)) + ", first action " +
                                  action_name(row.actions[0]);
        if (!row.key.empty()) {
            EXPECT_NE(std::ranges::find(keys, row.key), keys.end()) << where << ": " << row.key << " is no config key";
        }
        // Ties the shape of a row to the number of its actions. A Folder row has two, the change
        // first and "Open" second; EachControlChangesItsRowsKeyOnly relies on that order when it
        // takes actions[1] for the one that saves nothing.
        switch (row.shape) {
            case SettingsRowShape::Heading: EXPECT_EQ(row.count, 0) << where; break;
            case SettingsRowShape::Folder: EXPECT_EQ(row.count, 2) << where; break;
            case SettingsRowShape::Toggle:
                EXPECT_EQ(row.count, 1) << where;
                EXPECT_FALSE(row.text.empty()) << where << ": a toggle needs its label";
                break;
            case SettingsRowShape::Chips:
                EXPECT_GE(row.count, 1) << where;
                EXPECT_GT(row.width, 0) << where;
                // The pitch is the distance between the left edges of neighbouring chips, so a
                // pitch below the width makes them overlap. A row with a single chip has no
                // neighbour, so its pitch is not checked.
                if (row.count > 1) {
                    EXPECT_GE(row.pitch, row.width) << where << ": its chips would overlap";
                }
                break;
        }
        EXPECT_LE(row.count, row.actions.size()) << where;
        // A row that writes a field through flag or number has to name the key it writes, since
        // the click test judges by the key which change in config.json is allowed. The two checks
        // below then tie flag to toggles and number to chips.
        if (row.flag || row.number) {
            EXPECT_FALSE(row.key.empty()) << where << ": a row that changes a field names its key";
        }
        if (row.flag) {
            EXPECT_EQ(row.shape, SettingsRowShape::Toggle) << where;
        }
        if (row.number) {
            EXPECT_EQ(row.shape, SettingsRowShape::Chips) << where;
        }
    }
}

// ---- Layout ----

constexpr float SCALES[] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f};

// Everything that is drawn, with what it is for the failure message.
std::vector<std::pair<RECT, std::string>> drawn_parts(const SettingsLayout& l, float scale, int width) {
    // Collects the rectangles the overlap test compares. Labels count with the rectangle of their
    // text, not with their own rect, and the footer is worked out by hand because the layout's two
    // lists have no entry for it.
    std::vector<std::pair<RECT, std::string>> parts;
    for (const SettingsControl& c : l.controls) parts.emplace_back(c.rect, "control " + action_name(c.action));
    for (const SettingsLabel& x : l.labels)
        parts.emplace_back(settings_label_text_rect(x, scale), "label " + std::to_string(static_cast<int>(x.kind)));
    // At scale 1 the footer runs from 34 to 10 pixels above the end of the content, between
    // margins of 24: with a width of 500 its sides are 24 and 476. These lengths have to follow
    // the painting code if the footer is moved there.
    const int m = scaled_px(24, scale);
    parts.emplace_back(RECT{m, l.content_height - scaled_px(34, scale), width - m, l.content_height - scaled_px(10, scale)},
                       "footer");
    return parts;
}

// Checks each pair of drawn parts once, at five scales. Because lengths are rounded separately at
// each scale, two parts that just clear each other at 1.0 can meet at 1.25 or 1.75, which is why
// the fractional scales are in the list.
TEST(SettingsLayout, NothingOverlapsAndEverythingLiesInsideAtEveryScale) {
    for (float scale : SCALES) {
        const int width = settings_client_width(scale);
        // The client width is 500 design pixels, so the five scales give 500, 625, 750, 875 and
        // 1000.
        EXPECT_EQ(width, scaled_px(500, scale));
        const SettingsLayout l = layout_settings(scale, width);
        const auto parts = drawn_parts(l, scale, width);
        const int m = scaled_px(24, scale);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const RECT& r = parts[i].first;
            // The strict comparisons reject empty rectangles. Without them a part of no size would
            // pass the overlap check below, because an empty rectangle intersects nothing.
            EXPECT_TRUE(r.left >= m && r.right <= width - m && r.top >= 0 && r.bottom <= l.content_height &&
                        r.left < r.right && r.top < r.bottom)
                << scale << ": " << parts[i].second << " at " << describe(r);
            for (std::size_t j = i + 1; j < parts.size(); ++j) {
                // IntersectRect reports no intersection for rectangles that merely share an edge,
                // so parts may touch but may not overlap by even one pixel.
                RECT both{};
                EXPECT_FALSE(IntersectRect(&both, &r, &parts[j].first))
                    << scale << ": " << parts[i].second << " " << describe(r) << " overlaps " << parts[j].second << " "
                    << describe(parts[j].first);
            }
        }
    }
}

// The index of a control in this list is its identity elsewhere: the hit test returns it and the
// window's hover field stores it. The order therefore has to follow SETTINGS_ROWS, and within a
// row the order of its actions.
TEST(SettingsLayout, ControlsFollowTheRowsInReadingOrderAndAreHitHalfOpen) {
    for (float scale : SCALES) {
        const SettingsLayout l = layout_settings(scale, settings_client_width(scale));
        std::vector<SettingsAction> rows_order;
        for (const SettingsRow& row : SETTINGS_ROWS)
            for (std::size_t i = 0; i < row.count; ++i) rows_order.push_back(row.actions[i]);
        // Fatal, because the loop below indexes both lists with the same number and would run past
        // the shorter one.
        ASSERT_EQ(l.controls.size(), rows_order.size()) << scale;
        for (std::size_t i = 0; i < l.controls.size(); ++i) {
            const RECT& r = l.controls[i].rect;
            EXPECT_TRUE(l.controls[i].action == rows_order[i]) << scale << ": control " << i;
            if (i > 0) {
                const RECT& before = l.controls[i - 1].rect;
                // The next one lies to the right on the same row, or on a row below.
                EXPECT_TRUE((r.top == before.top && r.left >= before.right) || r.top >= before.bottom)
                    << scale << ": control " << i << " at " << describe(r) << " after " << describe(before);
            }
            const int at = static_cast<int>(i);
            // The left and top edges belong to a control and the right and bottom edges do not.
            // The last two checks ask for "not this control" instead of -1, since a neighbour may
            // begin exactly at that edge.
            EXPECT_EQ(settings_hit_test(l.controls, {r.left, r.top}), at) << scale << " " << i;
            EXPECT_EQ(settings_hit_test(l.controls, {r.right - 1, r.bottom - 1}), at) << scale << " " << i;
            EXPECT_NE(settings_hit_test(l.controls, {r.right, r.top}), at) << scale << " " << i;
            EXPECT_NE(settings_hit_test(l.controls, {r.left, r.bottom}), at) << scale << " " << i;
        }
        // The corner lies in the margin of 24 design pixels, where no control can be, so the
        // answer is -1.
        EXPECT_EQ(settings_hit_test(l.controls, {0, 0}), -1);
    }
}

TEST(SettingsLayout, LengthsAreTruncatedOneByOne) {
    // At 1.25 the size chips' gap of 2 design pixels is 2 and their height of 30 is 37: one
    // length of 32 would have been 40.
    const SettingsLayout l = layout_settings(1.25f, settings_client_width(1.25f));
    // The heading is looked up by its kind instead of by position, so rows added above it do not
    // disturb this test.
    auto heading = std::ranges::find_if(l.labels, [](const SettingsLabel& x) {
        return x.kind == SettingsLabelKind::ScreenshotSizeHeading;
    });
    ASSERT_NE(heading, l.labels.end());
    const RECT chip = find_control(l.controls, {K::SetOutputMaxEdge, 1600})->rect;
    // 2 x 1.25 is 2.5 and 30 x 1.25 is 37.5; cut off one by one they give 2 and 37, so the chip
    // ends 39 below the heading.
    EXPECT_EQ(chip.top - heading->rect.bottom, 2);
    EXPECT_EQ(chip.bottom - heading->rect.bottom, 39);
}

// ---- Fitting the work area ----

TEST(SettingsFit, TheWindowFitsTheWorkAreaAndEveryControlCanBeScrolledInto) {
    // Pairs of scale and work area, some with plenty of room and some without. The last one, 300
    // pixels high, is smaller than any ordinary screen and checks that the controls can still be
    // reached when almost nothing fits.
    struct Case {
        float scale;
        int work_height;  // a monitor's height less its taskbar
    } cases[] = {
        {1.0f, 1080 - 40}, {1.25f, 1080 - 50}, {1.5f, 1080 - 72}, {1.0f, 768 - 40}, {1.25f, 768 - 50},
        {1.5f, 1440 - 72}, {2.0f, 2160 - 96}, {2.0f, 1200 - 96}, {1.0f, 300},
    };
    for (const auto& c : cases) {
        const int width = settings_client_width(c.scale);
        const SettingsLayout l = layout_settings(c.scale, width);
        const SettingsWindowFit fit = fit_settings_window(width, l.content_height, c.scale, c.work_height);
        // The size the window would have with the whole layout shown, frame included. It is the
        // yardstick for all that follows: scrolling is expected exactly when this height exceeds
        // the work area.
        const SIZE whole = outer_window_size(width, l.content_height, SETTINGS_WINDOW_STYLE, SETTINGS_WINDOW_EX_STYLE, c.scale);
        const std::string at = std::to_string(c.scale) + " in " + std::to_string(c.work_height);
        EXPECT_EQ(fit.scrolls, whole.cy > c.work_height) << at;
        // The 300-pixel case is left out of this limit; for it the test asks just that the rest
        // holds, above all that each control can be scrolled into view.
        if (c.work_height >= 400) {
            EXPECT_LE(fit.outer.cy, c.work_height) << at;
        }
        EXPECT_LE(fit.client_height, l.content_height) << at;
        if (!fit.scrolls) {
            EXPECT_EQ(fit.client_height, l.content_height) << at;
            EXPECT_EQ(fit.outer.cy, whole.cy) << at;
            EXPECT_EQ(fit.outer.cx, whole.cx) << at;
            continue;
        }
        // A vertical scroll bar takes width and no height, so the frame's share of the height must
        // stay what it was. The width has to grow instead, or the bar would cover part of a layout
        // made for the full client width.
        EXPECT_EQ(fit.outer.cy - fit.client_height, whole.cy - l.content_height) << at << ": the frame is the same";
        EXPECT_GT(fit.outer.cx, whole.cx) << at << ": room for the scroll bar";
        // Scrolling to a control's top shows it whole; the bottom position shows the footer.
        for (const SettingsControl& ctl : l.controls) {
            // A control near the end cannot be brought to the top, because the position stops at
            // content less client. With 3000 of content and 1000 of client, a control at 2500 is
            // seen from position 2000 and appears 500 below the top of the view.
            const int pos = settings_clamp_scroll(ctl.rect.top, l.content_height, fit.client_height);
            EXPECT_TRUE(ctl.rect.top >= pos && ctl.rect.bottom <= pos + fit.client_height)
                << at << ": " << action_name(ctl.action) << " " << describe(ctl.rect) << " from " << pos;
        }
        // Starts from 0 to show that the Bottom step does not depend on the present position: it
        // lands where the end of the view and the end of the content meet.
        const int bottom = settings_scroll_step(0, SettingsScrollStep::Bottom, l.content_height, fit.client_height, c.scale);
        EXPECT_EQ(bottom + fit.client_height, l.content_height) << at;
    }
}

// Checks the scroll arithmetic without a window. Each result has to stay between 0 and content
// less client, whatever the step or the wheel asks for.
TEST(SettingsFit, ScrollStepsAndTheWheelStayInRange) {
    const int content = 3000, client = 1000, last = content - client;
    const float scale = 2.0f;
    // At scale 2 a line is 40 pixels and a page 960, one line less than the view, so a line of
    // context stays visible after paging. The last position is 2000.
    const int line = scaled_px(20, scale), page = client - line;
    using St = SettingsScrollStep;
    // The cases at the ends show the limits: a page down from 1900 would reach 2860 and stops at
    // 2000, and a page up from 300 would reach -660 and stops at 0. Away from the ends the step is
    // plain, such as 300 + 960 = 1260.
    struct Case {
        int from;
        St step;
        int want;
    } cases[] = {
        {0, St::LineDown, line},  {0, St::LineUp, 0},          {100, St::LineUp, 100 - line},
        {0, St::PageDown, page},  {300, St::PageDown, 300 + page}, {1900, St::PageDown, last},
        {300, St::PageUp, 0},     {200, St::Top, 0},           {0, St::Bottom, last},
        {last, St::LineDown, last},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settings_scroll_step(c.from, c.step, content, client, scale), c.want)
            << c.from << " step " << static_cast<int>(c.step);
    // A negative delta means the wheel was turned towards the user and moves down the content. One
    // notch is WHEEL_DELTA, 120, and with 3 lines per notch it moves 3 x 40 = 120 pixels.
    EXPECT_EQ(settings_wheel_scroll(0, -WHEEL_DELTA, 3, content, client, scale), 3 * line);
    EXPECT_EQ(settings_wheel_scroll(3 * line, WHEEL_DELTA, 3, content, client, scale), 0);
    // Half a notch moves 60 pixels. Counting whole notches first would round it to nothing, and a
    // wheel or touchpad that sends small deltas would not scroll at all.
    EXPECT_EQ(settings_wheel_scroll(0, -WHEEL_DELTA / 2, 3, content, client, scale), 3 * line / 2) << "a fine wheel";
    // -30000 is 250 notches, or 30000 pixels at 120 each, far past the end; the result has to stop
    // at 2000.
    EXPECT_EQ(settings_wheel_scroll(0, -30000, 3, content, client, scale), last);
    EXPECT_EQ(settings_wheel_scroll(0, WHEEL_DELTA, 3, content, client, scale), 0);
    // A content that fits does not scroll at all.
    EXPECT_EQ(settings_scroll_step(0, St::Bottom, 600, 676, 1.0f), 0);
    // Here the content is 76 pixels shorter than the view, so content less client is negative. The
    // position still has to be 0; a negative one would push the layout down from the top.
    EXPECT_EQ(settings_clamp_scroll(-5, 600, 676), 0);
}

// ---- What each control shows ----

TEST(SettingsView, ChipsTogglesAndHeadingsFollowTheConfig) {
    // The values are chosen so that several match no chip directly, to pin down what is shown
    // then: 2000 is no preset, 7 seconds and 45 frames fall back to another chip, and the audio
    // name differs from the chip's in its case.
    Config c;
    c.output_max_edge = 2000;
    // Seven seconds is expected to light the 5s chip and leave 3s dark, so the row still shows a
    // choice when config.json was edited by hand.
    c.capture_delay_secs = 7;
    c.record_fps = 45;
    // Chips compare the text exactly: "System" with a capital lights neither "system" nor "off".
    c.record_audio = "System";
    c.capture_hotkey = "none";
    c.export_scale = 2;
    struct Case {
        SettingsAction action;
        bool toggle;
        const char* text;
        bool on;
    } cases[] = {
        {{K::SetOutputMaxEdge, 0}, false, "Original", false},
        {{K::SetOutputMaxEdge, 1600}, false, "Email", false},
        {{K::SetOutputMaxEdge, 1200}, false, "Compact", false},
        {{K::CustomOutputSize}, false, "2000px", true},
        {{K::SetCaptureDelay, 5}, false, "5s", true},
        {{K::SetCaptureDelay, 3}, false, "3s", false},
        {{K::SetRecordFps, 30}, false, "Standard 30", true},
        {{K::SetRecordFps, 60}, false, "Smooth 60", false},
        {{K::SetRecordAudio, 0, "system"}, false, "System", false},
        {{K::SetRecordAudio, 0, "off"}, false, "Off", false},
        {{K::RecordShortcut}, false, "None", false},
        {{K::SetExportScale, 2}, false, "2x", true},
        {{K::SetExportScale, 3}, false, "3x", false},
        {{K::ToggleTelemetry}, true, "Send anonymous usage stats", false},  // undecided is drawn off
        {{K::TogglePrintScreen}, true, "Capture the PrtScn key", true},
        {{K::ToggleAutostart}, true, "Start with Windows", true},
        {{K::ChangeSaveFolder}, false, "Change\u2026", false},
        {{K::OpenVideoFolder}, false, "Open", false},
        {{K::CopyDiagnostics}, false, "Copy diagnostics", false},
    };
    for (const auto& k : cases) {
        // The last two arguments are what the config cannot tell: whether a shortcut is being
        // recorded, and whether the Startup shortcut exists. "Start with Windows" is on in these
        // cases because of the final true, not because of a config field.
        const SettingsControlView v = settings_control_view(k.action, c, false, true);
        EXPECT_EQ(v.toggle, k.toggle) << k.text;
        EXPECT_EQ(v.text, k.text);
        EXPECT_EQ(v.on, k.on) << k.text;
    }
    EXPECT_EQ(settings_label_text(SettingsLabelKind::ScreenshotSizeHeading, c),
              "SCREENSHOT SIZE  (2000 px maximum edge)");

    // With the defaults the largest edge is 0, which stands for the original size. That value has
    // a chip of its own, so "Custom" is neither lit nor given a number.
    Config d;  // defaults
    EXPECT_EQ(settings_label_text(SettingsLabelKind::ScreenshotSizeHeading, d), "SCREENSHOT SIZE  (Original pixels)");
    EXPECT_TRUE(settings_control_view({K::SetOutputMaxEdge, 0}, d, false, false).on);
    EXPECT_EQ(settings_control_view({K::CustomOutputSize}, d, false, false).text, "Custom");
    EXPECT_FALSE(settings_control_view({K::CustomOutputSize}, d, false, false).on);
    EXPECT_EQ(settings_control_view({K::RecordShortcut}, d, false, false).text, "Ctrl+Alt+S");
    // While recording, the button shows the invitation to press a key instead of the stored chord,
    // and is lit. The config is the same as in the line before; just the recording argument
    // differs.
    EXPECT_EQ(settings_control_view({K::RecordShortcut}, d, true, false).text, "Press a key\u2026");
    EXPECT_TRUE(settings_control_view({K::RecordShortcut}, d, true, false).on);
    EXPECT_TRUE(settings_control_view({K::SetRecordAudio, 0, "off"}, d, false, false).on);
    d.capture_hotkey = "Ctrl+Q+W";  // unreadable: the default shortcut is shown
    EXPECT_EQ(settings_control_view({K::RecordShortcut}, d, false, false).text, "Ctrl+Alt+S");
    d.telemetry = true;
    EXPECT_TRUE(settings_control_view({K::ToggleTelemetry}, d, false, false).on);
    d.record_fps = 60;
    EXPECT_TRUE(settings_control_view({K::SetRecordFps, 60}, d, false, false).on);

    EXPECT_EQ(settings_label_text(SettingsLabelKind::VideoFolderHeading, d), "VIDEO FOLDER  (recordings)");
    EXPECT_EQ(settings_label_text(SettingsLabelKind::RenderQualityHeading, d),
              "RENDER QUALITY  (2x recommended for sharing)");
    d.save_dir = "D:\\Shots";
    EXPECT_EQ(settings_label_text(SettingsLabelKind::SavePath, d), "D:\\Shots");
}

TEST(SettingsView, PrintScreenStatus) {
    // The first argument is whether the key is wanted, the second whether it is held. Not wanted
    // wins over held, so the row says "Off" even if the key is still held for a moment.
    EXPECT_EQ(prtscn_status_view(false, true).text, "Off");
    EXPECT_EQ(prtscn_status_view(true, true).text, "Active");
    EXPECT_TRUE(prtscn_status_view(true, true).accent);
    // Wanted but not held is the state in between, shown without the accent colour so that it
    // cannot be taken for "Active".
    EXPECT_EQ(prtscn_status_view(true, false).text, "Reconnecting\u2026");
    EXPECT_FALSE(prtscn_status_view(true, false).accent);
}

TEST(SettingsShortcutKeys, OnlyChordsWithAModifierAndAUsableKey) {
    using Kind = ShortcutKeyOutcome::Kind;
    // Ignore leaves the recording waiting, Save ends it with the chord's text, and Cancel ends it
    // without a change. Escape cancels with or without a modifier, so no chord with Escape can be
    // recorded.
    struct Case {
        UINT vk;
        std::uint32_t mods;
        Kind kind;
        const char* text;
    } cases[] = {
        {VK_CONTROL, MOD_CONTROL, Kind::Ignore, ""},
        {VK_SHIFT, MOD_SHIFT, Kind::Ignore, ""},
        {VK_MENU, MOD_ALT, Kind::Ignore, ""},
        {VK_LWIN, MOD_WIN, Kind::Ignore, ""},
        {'K', 0, Kind::Ignore, ""},
        {'K', MOD_CONTROL | MOD_SHIFT, Kind::Save, "Ctrl+Shift+K"},
        {VK_NUMPAD0, MOD_CONTROL, Kind::Ignore, ""},
        {VK_NUMPAD1, MOD_CONTROL, Kind::Ignore, ""},  // shares its code with 'a'
        {VK_NUMPAD9, MOD_CONTROL, Kind::Ignore, ""},
        {VK_OEM_PLUS, MOD_CONTROL, Kind::Ignore, ""},
        {VK_ESCAPE, 0, Kind::Cancel, ""},
        {VK_ESCAPE, MOD_CONTROL, Kind::Cancel, ""},
        {VK_F4, MOD_ALT, Kind::Save, "Alt+F4"},
        {VK_F24, MOD_WIN | MOD_CONTROL, Kind::Save, "Ctrl+Win+F24"},
        {'7', MOD_ALT | MOD_SHIFT, Kind::Save, "Alt+Shift+7"},
        {VK_SPACE, MOD_CONTROL, Kind::Ignore, ""},
    };
    for (const auto& c : cases) {
        // The modifiers are written in a fixed order whatever the order in the mask: MOD_WIN |
        // MOD_CONTROL with F24 gives "Ctrl+Win+F24".
        const ShortcutKeyOutcome o = settings_shortcut_key(c.vk, c.mods);
        EXPECT_EQ(o.kind, c.kind) << c.vk << " " << c.mods;
        EXPECT_EQ(o.text, c.text) << c.vk << " " << c.mods;
    }
}

// ---- The diagnostics report ----

TEST(SettingsFolderPicker, APickerThatCannotBeShownIsAFailureNotACancel) {
    // A thread without COM: the picker cannot even be made.
    Result<std::optional<std::string>> picked = std::optional<std::string>{};
    // COM is initialized per thread, so a new thread that does not call CoInitializeEx is enough
    // to make the picker fail. The variable starts as the answer for a cancel, a success without a
    // folder, which is the outcome a failure must not be mistaken for. The join comes before it is
    // read.
    std::thread([&] { picked = pick_folder(nullptr); }).join();
    ASSERT_FALSE(picked);
    // The front of the chain is the outermost step, the one a user would read first; the code
    // underneath keeps the HRESULT that COM gave.
    EXPECT_EQ(picked.error().chain.front(), "create the folder picker");
    EXPECT_EQ(picked.error().source, ErrorSource::HResult);
    EXPECT_EQ(picked.error().code, std::uint32_t(CO_E_NOTINITIALIZED));
}

TEST(DiagnosticsReport, HeaderLinesInOrder) {
    DiagnosticsFacts f;
    f.os = "Windows 11 Pro 23H2 build 22631.3007";
    f.want_prtscn = true;
    f.prtscn_owned = false;
    f.downs = 12;
    f.ups = 11;
    f.lost_keyup_saves = 1;
    // The report must say "custom" for this folder and not print it, because the path holds a user
    // name. The video folder is left unset so that "default" is covered as well.
    f.config.save_dir = "C:\\Users\\Alice\\Shots";
    f.config.record_audio = "mic";
    f.config.record_fps = 45;
    f.config.record_gif = true;
    f.config.export_scale = 2;
    // The log part is taken as it is and ends the report, with no line break added after it.
    // Hiding paths and cutting to sixty lines are done earlier, by diagnostics_log_part.
    f.log_part = "a\r\nb";
    EXPECT_EQ(format_diagnostics_report(f),
              "Quillcast diagnostics\r\n"
              "Version: 0.20.0\r\n"
              "OS: Windows 11 Pro 23H2 build 22631.3007\r\n"
              "PrtScn preferred: true\r\n"
              "PrtScn owned: false\r\n"
              "PrtScn hook: 12 down / 11 up seen, 1 presses saved from a lost key-up\r\n"
              "Capture folder: custom\r\n"
              "Video folder: default\r\n"
              "Recording audio: mic\r\n"
              "Recording frame rate: 30 FPS (raw 45)\r\n"
              "Recording GIF: true\r\n"
              "Export scale: 2x\r\n"
              "\r\n"
              "Recent lifecycle events:\r\n"
              "a\r\nb");
    EXPECT_EQ(recording_rate_text(60), "60 FPS");
    EXPECT_EQ(recording_rate_text(30), "30 FPS");
    // A stored rate without a label of its own is reported as 30 FPS, with the raw number beside
    // it, so a report shows both what recording is said to use and what the file holds.
    EXPECT_EQ(recording_rate_text(0), "30 FPS (raw 0)");
    EXPECT_EQ(recording_rate_text(120), "30 FPS (raw 120)");
}

std::string numbered_lines(int from, int to, const char* eol) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + eol;
    return out;
}

TEST(DiagnosticsReport, LastSixtyLogLinesWithPathsHidden) {
    // A log that does not exist is reported as "none", while one that exists and is empty gives an
    // empty text, so the two can be told apart in a report.
    EXPECT_EQ(diagnostics_log_part(std::nullopt), "none");
    EXPECT_EQ(diagnostics_log_part(std::string()), "");
    EXPECT_EQ(diagnostics_log_part(std::string("only\n")), "only");
    EXPECT_EQ(diagnostics_log_part(std::string("a\r\nb\nc")), "a\r\nb\r\nc");  // a last line without LF counts
    EXPECT_EQ(diagnostics_log_part(std::string("a\n\nb\n")), "a\r\n\r\nb");
    std::string ten = numbered_lines(1, 10, "\n");
    EXPECT_EQ(diagnostics_log_part(ten), numbered_lines(1, 9, "\r\n") + "line 10");
    std::string hundred = numbered_lines(1, 100, "\r\n");
    // Of 100 lines the last sixty stay, 41 to 100. The input's line ends, LF or CRLF, come out as
    // CRLF.
    EXPECT_EQ(diagnostics_log_part(hundred), numbered_lines(41, 99, "\r\n") + "line 100");
    EXPECT_EQ(diagnostics_log_part(std::string(
                  "2024-05-01T10:00:00+02:00 capture saved C:\\Users\\Alice\\Pictures\\Quillcast\\a.png\n"
                  "2024-05-01T10:00:01+02:00 share failed: \\\\server\\share\\Alice\\b.mp4: denied\n")),
              "2024-05-01T10:00:00+02:00 capture saved <path>\r\n"
              "2024-05-01T10:00:01+02:00 share failed: <path>: denied");
    // A whole path, spaces and punctuation included: it runs to the end of its element of the
    // logged error chain, to the end of the line, or to its closing quote.
    struct Case {
        const char* line;
        const char* shown;
    };
    // Where a hidden path ends decides most cases. Commas, semicolons, spaces and brackets do not
    // end it; a colon followed by a space does, and so does the closing quote for a quoted path.
    // An apostrophe inside a name such as O'Brien must not count as that quote. Without quotes a
    // closing bracket is swallowed with the path, so "(/home/alice/x.png)" becomes "(<path>".
    const Case cases[] = {
        {"t recording failed: publish finalized recording; recovery file kept at "
         "C:\\Users\\John Smith\\Pictures\\My Secret Project plan.png: Access is denied.",
         "t recording failed: publish finalized recording; recovery file kept at <path>: Access is denied."},
        {"t history entry of a missing file kept: write C:\\Users\\alice\\Desktop\\a,b.png: denied",
         "t history entry of a missing file kept: write <path>: denied"},
        {"t saved C:\\Users\\John Smith\\Pictures\\My Secret Project plan.png",
         "t saved <path>"},
        {"t create folder \\\\nas\\John Smith\\a; b (c) d: no such folder", "t create folder <path>: no such folder"},
        {"t open \"C:\\a b\\c, d: e.png\" now", "t open \"<path>\" now"},
        {"t no path: C: drive, https://x/y and a\\b", "t no path: C: drive, https://x/y and a\\b"},
        {"t opened \\Device\\HarddiskVolume3\\Users\\jane\\x.png: denied", "t opened <path>: denied"},
        {"t saved \\Users\\jane\\My Pictures\\a.png", "t saved <path>"},
        {"t open 'C:\\Users\\O'Brien\\x.png' now", "t open '<path>' now"},
        {"t open \"C:\\Users\\O'Brien\\x.png\" now", "t open \"<path>\" now"},
        {"t badxC:\\Users\\jane\\a.png: gone", "t badx<path>: gone"},
        {"t 2C:\\Users\\jane\\a.png", "t 2<path>"},
        {"t escape \\n in a message and 1\\2", "t escape \\n in a message and 1\\2"},
        // Every form a path takes: forward-slash network paths, file: URLs (encoded or not), drive
        // paths with forward slashes (glued to a word too), rooted and home-relative paths.
        {"t share failed: //fileserver/alice/shot.png: denied", "t share failed: <path>: denied"},
        {"t saved Users\\alice\\Pictures\\x.png", "t saved <path>"},
        {"t open file:///C:%5CUsers%5Calice%5Cx.png: gone", "t open <path>: gone"},
        {"t open FILE://fileserver/alice/x.png", "t open <path>"},
        {"t badxC:/Users/alice/x.png: gone", "t badx<path>: gone"},
        {"t saved C:/Users/alice/x.png", "t saved <path>"},
        {"t saved \\alice-secret.png", "t saved <path>"},
        {"t saved /home/alice/x.png: done", "t saved <path>: done"},
        {"t (/home/alice/x.png)", "t (<path>"},
        {"t saved ~/x.png: done", "t saved <path>: done"},
        {"t saved ~\\Pictures\\x.png", "t saved <path>"},
        {"t about ~ 3 files, x~/y", "t about ~ 3 files, x~/y"},
        // Ordinary text and web addresses stay.
        {"t update from https://dl.example/a/b/setup.exe?x=1 failed", "t update from https://dl.example/a/b/setup.exe?x=1 failed"},
        {"t share: HTTPS://localhost/s/Ab12Cd34 copied, http://x//y too", "t share: HTTPS://localhost/s/Ab12Cd34 copied, http://x//y too"},
        {"t started setup /VERYSILENT /NORESTART at 30/60 fps and/or w/o sound", "t started setup /VERYSILENT /NORESTART at 30/60 fps and/or w/o sound"},
        {"t read file: access denied; users: 2", "t read file: access denied; users: 2"},
        {"t typed \\u202e here", "t typed \\u202e here"},
    };
    // The line feed makes each case a complete log line; it does not come back in the result,
    // because the last line's end is dropped.
    for (const auto& c : cases) EXPECT_EQ(diagnostics_log_part(std::string(c.line) + "\n"), c.shown) << c.line;
}

TEST(DiagnosticsReport, WindowsVersionTextAndUbr) {
    EXPECT_EQ(windows_version_text("Windows 11 Pro", "23H2", "22631", 3007), "Windows 11 Pro 23H2 build 22631.3007");
    // A missing display version leaves its place empty, hence the two spaces before "build".
    EXPECT_EQ(windows_version_text("Windows 10 Pro", "", "19045", 0), "Windows 10 Pro  build 19045.0");
    // The bytes BF 0B, low byte first, are 0x0BBF: 11 x 256 + 191 = 3007. The big-endian type
    // holds the same number the other way round. A value of another type, or a DWORD with too few
    // bytes, counts as 0 instead of being read in part.
    struct Case {
        std::optional<RegistryValue> value;
        std::uint32_t want;
    } cases[] = {
        {RegistryValue{{0xBF, 0x0B, 0, 0}, REG_DWORD}, 3007},
        {RegistryValue{{0, 0, 0x0B, 0xBF}, REG_DWORD_BIG_ENDIAN}, 3007},
        {RegistryValue{{0xBF, 0x0B, 0, 0, 0, 0, 0, 0}, REG_QWORD}, 0},
        {RegistryValue{{0xBF, 0x0B, 0}, REG_DWORD}, 0},
        {RegistryValue{{'3', 0, 0, 0}, REG_SZ}, 0},
        {std::nullopt, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(registry_ubr(c.value), c.want);
}

// The version values in this prefix's HKLM, set for one test and put back.
struct CurrentVersionKey {
    // Stays open for the whole life of the object, since the destructor still writes through it.
    // The test has to check it first: opening this key for writing needs rights the process may
    // not have.
    UniqueKey key;
    // An empty optional records that the value did not exist, so that the destructor removes it
    // instead of leaving an invented one behind.
    std::vector<std::pair<std::wstring, std::optional<RegistryValue>>> saved;
    CurrentVersionKey() {
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ | KEY_SET_VALUE, key.put());
        for (const wchar_t* name : {L"ProductName", L"DisplayVersion", L"CurrentBuild", L"UBR"}) {
            auto v = reg_query_value(key.get(), to_utf8(name));
            saved.emplace_back(name, v ? std::optional<RegistryValue>(*v) : std::nullopt);
        }
    }
    // Runs on a failed ASSERT too, so one broken test does not leave a false Windows version for
    // the tests after it. Values are put back with their own type and raw bytes, not converted
    // through text.
    ~CurrentVersionKey() {
        for (const auto& [name, v] : saved) {
            if (v) RegSetValueExW(key.get(), name.c_str(), 0, v->type, v->bytes.data(), DWORD(v->bytes.size()));
            else RegDeleteValueW(key.get(), name.c_str());
        }
    }
    // The size passed is in bytes and includes the terminating zero, as REG_SZ asks: "22631" takes
    // (5 + 1) x 2 = 12 bytes.
    void set_text(const wchar_t* name, const wchar_t* text) {
        RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       DWORD((wcslen(text) + 1) * sizeof(wchar_t)));
    }
    // The type and the bytes are given separately so that a test can store the big-endian form or
    // any other layout, which a plain number argument could not express.
    void set_dword(const wchar_t* name, DWORD type, std::vector<std::uint8_t> bytes) {
        RegSetValueExW(key.get(), name, 0, type, bytes.data(), DWORD(bytes.size()));
    }
};

TEST(DiagnosticsReport, WindowsVersionFromTheRegistry) {
    CurrentVersionKey reg;
    ASSERT_TRUE(reg.key);
    reg.set_text(L"ProductName", L"Windows 11 Pro");
    reg.set_text(L"DisplayVersion", L"23H2");
    reg.set_text(L"CurrentBuild", L"22631");
    reg.set_dword(L"UBR", REG_DWORD, {0xBF, 0x0B, 0, 0});
    EXPECT_EQ(read_windows_version_text(), "Windows 11 Pro 23H2 build 22631.3007");
    RegDeleteValueW(reg.key.get(), L"DisplayVersion");
    // The byte order of the type matters here: read as big-endian the bytes 0, 0, 0, 5 are 5, read
    // the other way they would be 83886080.
    reg.set_dword(L"UBR", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 5});
    EXPECT_EQ(read_windows_version_text(), "Windows 11 Pro  build 22631.5");
    RegDeleteValueW(reg.key.get(), L"ProductName");
    RegDeleteValueW(reg.key.get(), L"UBR");
    // With the product name gone the text falls back to "Windows", and with UBR gone the last
    // number is 0; the display version was removed earlier, which leaves the double space.
    EXPECT_EQ(read_windows_version_text(), "Windows  build 22631.0");
}

// ---- Painting ----

struct PaintState {
    // The state that paint_settings reads, built by hand without a window, so that painting can be
    // checked on a bitmap. The client height and the scroll position keep their initial values,
    // since the canvas is as tall as the content.
    SettingsWindowState s;
    PaintState() {
        s.scale = 1.0f;
        s.client_width = settings_client_width(1.0f);
        SettingsLayout l = layout_settings(1.0f, s.client_width);
        s.controls = l.controls;
        s.labels = l.labels;
        s.content_height = l.content_height;
        // A negative height asks for that character height in pixels rather than the cell height.
        // The palette below is fixed as well, so the colours do not follow the theme of the
        // machine that runs the test.
        s.regular_font.reset(CreateFontW(-15, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI"));
        s.small_font.reset(CreateFontW(-12, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, L"Segoe UI"));
        s.palette = DARK_PALETTE;
    }
    // A point inside a control near its left edge, away from any text.
    POINT probe(const SettingsAction& a, int dx = 3) const {
        // Three pixels in clears the border, and half the height avoids the rounded corners a
        // control may have. The action must be one the layout contains, because the lookup is not
        // checked here.
        const RECT r = find_control(s.controls, a)->rect;
        return POINT{r.left + dx, (r.top + r.bottom) / 2};
    }
};

TEST(SettingsPaint, SelectedChipsAndCheckedTogglesAreFilledWithTheAccent) {
    PaintState ps;
    ps.s.config.export_scale = 2;
    ps.s.config.auto_update = true;
    // Leaves the question of usage statistics undecided, which has to be painted like a toggle
    // that is off; the probe of that toggle below expects the surface colour.
    ps.s.config.telemetry.reset();
    DibCanvas canvas(ps.s.client_width, ps.s.content_height);
    paint_settings(canvas.dc(), ps.s, false);
    const Palette& p = ps.s.palette;
    EXPECT_EQ(canvas.at(2, 2), p.window_bg);
    EXPECT_EQ(canvas.at(250, ps.s.content_height - 6), p.window_bg);  // below the footer text
    POINT two = ps.probe({K::SetExportScale, 2}), one = ps.probe({K::SetExportScale, 1});
    EXPECT_EQ(canvas.at(two.x, two.y), p.accent);
    EXPECT_EQ(canvas.at(one.x, one.y), p.surface);
    POINT update = ps.probe({K::ToggleAutoUpdate}, 2), usage = ps.probe({K::ToggleTelemetry}, 2);
    EXPECT_EQ(canvas.at(update.x, update.y), p.accent);
    EXPECT_EQ(canvas.at(usage.x, usage.y), p.surface);
    // The toggle box is 18 pixels wide: past it and its 10-pixel gap nothing is filled.
    EXPECT_EQ(canvas.at(update.x + 19, update.y - 12), p.window_bg);
    // Hovering changes no fill.
    ps.s.hover = static_cast<int>(find_control(ps.s.controls, {K::SetExportScale, 1}) - ps.s.controls.data());
    // Paints over the first picture on the same canvas. The chip for 1 is now hovered but not
    // chosen, so its fill has to stay the surface colour, and accent remains the mark of a choice.
    paint_settings(canvas.dc(), ps.s, false);
    EXPECT_EQ(canvas.at(one.x, one.y), p.surface);
}

// ---- The window under Wine ----

Config on_disk() {
    // Reads the file itself and not the cached copy, so the tests see what a click really wrote. A
    // missing file counts as the defaults. A read error is recorded as a failure, and the defaults
    // are returned so that the caller can go on.
    auto r = read_config_file();
    if (!r) ADD_FAILURE() << r.error().text();
    return r && *r ? **r : Config{};
}

// Gives each test an empty application folder and an empty config cache, and records message boxes
// and shell calls instead of letting them block the test. The usual path is open(), then click(),
// which runs the handler to its end, then on_disk() for the file and state() for what the window
// now shows.
class SettingsWindow : public ::testing::Test {
protected:
    MessageBoxRecorder boxes;
    ShellRecorder shell;
    void SetUp() override {
        // The folder picker and other shell objects need COM on the thread that uses them, in a
        // single-threaded apartment because they show windows.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        reset_app_data();
        // The cache outlives a single test, so clearing the folder alone would still let the
        // previous test's settings through.
        clear_config_cache_for_testing();
    }
    void TearDown() override {
        // The window goes first, while the settings and key state it may consult are still in
        // place. Hotkeys registered with a null window belong to the thread and survive the
        // window, so they are released separately, and the process-wide flags are set back by
        // hand.
        if (HWND w = SETTINGS_HWND.load()) DestroyWindow(w);
        UnregisterHotKey(nullptr, HOTKEY_ID_ACTIVE_WINDOW);
        REGISTERED_CAPTURE_SHORTCUT.store(0);
        stop_prtscn_takeover();
        TELEMETRY_CONSENT.store(0);
        WANT_PRTSCN.store(0);
        reset_app_data();
        clear_config_cache_for_testing();
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result; callers check the
    // handle themselves before going on.
    HWND open() {
        EXPECT_TRUE(open_settings_window());
        HWND w = SETTINGS_HWND.load();
        EXPECT_TRUE(w && IsWindow(w));
        return w;
    }
    // Hands out the window's live state, not a copy, so a reference kept by a test shows later
    // changes. It is invalid once the window is destroyed.
    SettingsWindowState& state(HWND w) {
        SettingsWindowState* s = settings_window_state(w);
        EXPECT_NE(s, nullptr);
        return *s;
    }
    // A click (release) at the centre of the control with this action.
    void click(HWND w, const SettingsAction& a) {
        // The rectangle is in layout coordinates and the scroll position is not subtracted, so
        // this works for a window scrolled to the top. The message goes straight to the window, so
        // a control below the visible part can be clicked as well.
        const SettingsControl* c = find_control(state(w).controls, a);
        ASSERT_NE(c, nullptr);
        const int x = (c->rect.left + c->rect.right) / 2, y = (c->rect.top + c->rect.bottom) / 2;
        // Sent, not posted: the handler, with its write to config.json and any nested dialog loop,
        // has finished when this returns.
        SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    }
};

TEST_F(SettingsWindow, OpensWithTheLayoutsClientSizeAndFocusesTheOpenOne) {
    StderrCapture err;
    HWND w = open();
    ASSERT_TRUE(w);
    RECT rc{};
    GetClientRect(w, &rc);
    // The whole layout where the work area holds it, else the work area's height with a scroll bar.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
    const int width = settings_client_width(1.0f);
    // The expected size comes from the same fitting function that TheWindowFitsTheWorkArea checks,
    // fed with this monitor's real work area, so the test passes on small and large screens alike.
    const SettingsWindowFit fit = fit_settings_window(width, layout_settings(1.0f, width).content_height, 1.0f,
                                                      mi.rcWork.bottom - mi.rcWork.top);
    EXPECT_EQ(rc.right, width);
    EXPECT_EQ(rc.bottom, fit.client_height);
    EXPECT_EQ((GetWindowLongPtrW(w, GWL_STYLE) & WS_VSCROLL) != 0, fit.scrolls);
    wchar_t title[64] = {};
    GetWindowTextW(w, title, 64);
    EXPECT_STREQ(title, L"Quillcast settings");
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_TRUE(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_TRUE(IsWindowVisible(w));

    // A second call has to find the open window and bring it forward. The handle must stay the
    // same, and the two log lines tell the two outcomes apart.
    EXPECT_TRUE(open_settings_window());
    EXPECT_EQ(SETTINGS_HWND.load(), w);
    const std::string text = err.finish();
    EXPECT_NE(text.find("settings: opened\n"), std::string::npos) << text;
    EXPECT_NE(text.find("settings: focused existing window\n"), std::string::npos) << text;
    int windows = 0;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND h, LPARAM l) {
            // The callback is a plain function pointer and cannot capture, so the counter travels
            // through the LPARAM.
            if (is_window_of_class(h, SETTINGS_WINDOW_CLASS)) ++*reinterpret_cast<int*>(l);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    EXPECT_EQ(windows, 1);

    // Closing destroys it and clears the slot; a new one opens afterwards.
    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(SETTINGS_HWND.load(), nullptr);
    EXPECT_TRUE(open());
}

// Clicks the controls one after another in a single window, comparing config.json before and after
// each click. A click may change its row's key and no other; a toggle has to change it, while a
// chip that is already chosen may leave the file as it was.
TEST_F(SettingsWindow, EachControlChangesItsRowsKeyOnly) {
    Config start = default_config();
    // Starts the statistics off so that the click turns them on. Turning them off would also clear
    // the id, a second key, and this test allows one; that direction has a test of its own.
    start.telemetry = false;
    start.telemetry_id = std::string("kept-id");
    start.capture_prtscn = false;
    ASSERT_TRUE(write_config_file(start));
    clear_config_cache_for_testing();
    HWND w = open();
    ASSERT_TRUE(w);
    // These ask first (a folder picker, the size prompt, a key chord) or change something
    // other than config.json (the Startup folder, the clipboard); each has its own test.
    const K asks_or_outside[] = {K::ChangeSaveFolder, K::ChangeVideoFolder, K::CustomOutputSize,
                                 K::RecordShortcut,   K::ToggleAutostart,   K::CopyDiagnostics};
    std::vector<const SettingsRow*> changed_rows, clicked_rows;
    // A copy, so the loop does not walk a list inside the window's state while the clicks act on
    // that window.
    const std::vector<SettingsControl> controls = state(w).controls;
    for (const SettingsControl& control : controls) {
        if (std::ranges::find(asks_or_outside, control.action.kind) != std::end(asks_or_outside)) continue;
        const SettingsRow* row = settings_row_of(control.action.kind);
        ASSERT_NE(row, nullptr);
        // What is left of a folder row after the skip above is its "Open", which saves nothing, so
        // folder rows are not asked to have changed their key.
        if (row->shape != SettingsRowShape::Folder) clicked_rows.push_back(row);
        const std::string name = action_name(control.action);
        const Config before = on_disk();
        const bool was_on = settings_control_view(control.action, before, false, false).on;
        click(w, control.action);
        const Config after = on_disk();
        EXPECT_TRUE(state(w).config == after) << name << ": the window shows the written record";
        const std::vector<std::string> changed = changed_keys(before, after);
        // One chip of a row may be the value already stored and so change nothing. The row is
        // noted as soon as any of its controls changes the file, and the loop at the end asks for
        // that once per row.
        if (!changed.empty()) changed_rows.push_back(row);
        const SettingsControlView view = settings_control_view(control.action, after, false, false);
        // A folder row's "Open" only shows the folder its row sets.
        const bool opens = row->shape == SettingsRowShape::Folder && control.action == row->actions[1];
        if (row->key.empty() || opens) {
            EXPECT_TRUE(changed.empty()) << name << " changed " << changed.front();
            continue;
        }
        for (const std::string& key : changed) EXPECT_EQ(key, row->key) << name << " changed another key";
        if (view.toggle) {
            EXPECT_EQ(changed.size(), 1u) << name << " did not change " << row->key;
            EXPECT_NE(view.on, was_on) << name << ": the toggle shows the change";
        } else {
            // Holds for a chip that was already chosen too: whatever the file held before, the
            // chip just clicked is the one shown as on.
            EXPECT_TRUE(view.on) << name << ": the chip clicked shows as chosen";
        }
    }
    for (const SettingsRow* row : clicked_rows) {
        if (!row->key.empty()) {
            EXPECT_NE(std::ranges::find(changed_rows, row), changed_rows.end())
                << "no control of the row for " << row->key << " changed it";
        }
    }
    EXPECT_TRUE(boxes.empty());
    // A click outside every control does nothing.
    const Config now = on_disk();
    // The point (5, 5) lies in the margin, so the hit test finds no control and the file must stay
    // as it is.
    SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    EXPECT_TRUE(on_disk() == now);
}

TEST_F(SettingsWindow, UsageStatisticsOnFromUndecidedThenOffClearsTheId) {
    HWND w = open();
    ASSERT_TRUE(w);
    // The fresh config holds no answer yet, neither yes nor no. Undecided is drawn as off, so the
    // first click has to store true, and the process-wide consent flag has to follow at once.
    click(w, {K::ToggleTelemetry});
    EXPECT_EQ(on_disk().telemetry, std::optional<bool>(true));
    EXPECT_EQ(TELEMETRY_CONSENT.load(), 1);
    // The id that the telemetry sender made meanwhile.
    ASSERT_TRUE(update_config([](Config& c) { c.telemetry_id = "abc-123"; }));
    click(w, {K::ToggleTelemetry});
    const Config now = on_disk();
    EXPECT_EQ(now.telemetry, std::optional<bool>(false));
    // Switching off removes the id and does not just stop its use; switching on again later would
    // therefore not continue the old one.
    EXPECT_EQ(now.telemetry_id, std::nullopt);
    EXPECT_EQ(TELEMETRY_CONSENT.load(), 0);
}

TEST_F(SettingsWindow, AnotherProcessesChangeIsKeptWhenAToggleFlipsWhatTheWindowShowed) {
    HWND w = open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(update_config([](Config& c) {
        c.record_audio = "mic";
        c.record_gif = true;  // the window still shows false
    }));
    // A toggle writes the opposite of what the window showed: shown false, so true is stored,
    // although the file already held true. Flipping the file's value would have given false, the
    // reverse of what the user asked for. The audio choice survives because the change is applied
    // to the file as it is now, not to the window's older copy.
    click(w, {K::ToggleRecordGif});
    const Config now = on_disk();
    EXPECT_EQ(now.record_audio, "mic");
    EXPECT_TRUE(now.record_gif);  // the opposite of what the window showed
}

// config.json held open without write sharing: Wine, like Windows, then refuses to
// replace it (a read-only attribute alone does not stop Wine's MoveFileExW).
struct HeldConfig {
    // The handle alone is the obstacle, and it closes with the scope. Reading stays shared, so a
    // click can still load the settings and fails at the replacing step. The file has to exist
    // beforehand, since it is opened and not created.
    UniqueFile file;
    HeldConfig() {
        file.reset(CreateFileW(config_file_path()->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr));
    }
};

TEST_F(SettingsWindow, AConfigThatCannotBeWrittenShowsTheBoxAndKeepsTheOldState) {
    ASSERT_TRUE(write_config_file(Config{}));
    const std::string before = read_text(*config_file_path());
    HWND w = open();
    ASSERT_TRUE(w);
    {
        HeldConfig held;
        ASSERT_TRUE(held.file);
        // Two clicks of different kinds, a toggle and a chip, each have to report their own
        // failure, hence two boxes.
        click(w, {K::ToggleRecordGif});
        click(w, {K::SetCaptureDelay, 10});
    }
    ASSERT_EQ(boxes.count(), 2u);
    const std::string text = to_utf8(boxes.at(0).text);
    EXPECT_TRUE(text.starts_with("Quillcast could not save that setting. Your existing settings were left unchanged.\n\n"))
        << text;
    EXPECT_NE(text.find("replace state file"), std::string::npos) << text;
    EXPECT_EQ(boxes.at(0).owner, w);
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast");
    EXPECT_EQ(boxes.at(0).flags & MB_ICONERROR, UINT(MB_ICONERROR));
    // After a failed write the window, the file and the cached settings all have to agree on the
    // old values; the delay is back at its default of 5 and not the 10 that was clicked.
    EXPECT_FALSE(state(w).config.record_gif);
    EXPECT_EQ(state(w).config.capture_delay_secs, 5u);
    EXPECT_FALSE(settings_control_view({K::ToggleRecordGif}, state(w).config, false, false).on);
    EXPECT_EQ(read_text(*config_file_path()), before);
    EXPECT_EQ(cached_config()->record_gif, false);
    // Once the file is free again the same click goes through.
    click(w, {K::ToggleRecordGif});
    EXPECT_TRUE(on_disk().record_gif);
}

TEST_F(SettingsWindow, AnUnreadableConfigIsLoggedAndShown) {
    HWND w = open();
    ASSERT_TRUE(w);
    // Broken after the window opened, so the one box expected below comes from the click and not
    // from the opening. The cache is cleared to make the click meet the file as it now is.
    write_text(*config_file_path(), "{ not json");
    clear_config_cache_for_testing();
    click(w, {K::ToggleAutoUpdate});
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_TRUE(to_utf8(boxes.at(0).text).starts_with(std::string(SETTING_NOT_SAVED_TEXT)));
    // The toggle was on by default and stays on, and the broken text is left untouched: replacing
    // it with fresh settings would destroy whatever the user could still repair.
    EXPECT_TRUE(state(w).config.auto_update);
    EXPECT_EQ(read_text(*config_file_path()), "{ not json");
    bool logged = false;
    for (const auto& line : read_text(*diag_log_path()) | std::views::split('\n'))
        logged |= std::string_view(line).find("config update failed because existing state could not be loaded: ") !=
                  std::string_view::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SettingsWindow, AConfigThatCannotBeReadIsNamedOnOpeningAndNeverOverwritten) {
    const fs::path file = *config_file_path();
    const std::string mistyped = "{\n  \"save_dir\": null,\n  \"last_style\": \"3\"\n}";
    write_text(file, mistyped);
    // Column 17 is where the wrong value begins: two spaces, twelve characters for the quoted
    // name, a colon and a space come before it on the third line.
    const std::string where = "invalid type: string \"3\", expected u64 at line 3 column 17";
    HWND w = open();
    ASSERT_TRUE(w);
    // On opening: the file with its folder, why, and what is shown instead.
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(to_utf8(boxes.at(0).text),
              "Quillcast could not read its settings file config.json in " + path_utf8(file.parent_path()) + ": " + where +
                  ".\n\nSettings shows the values in force instead: safe stand-ins (PrintScreen is left to Windows, no "
                  "capture shortcut, no automatic updates). Your file is left as it is; changes cannot be saved until it "
                  "can be read.");
    EXPECT_EQ(boxes.at(0).owner, w);
    // With nothing read before there is nothing to fall back on but the fail-safe values, so the
    // window shows those and not the ordinary defaults.
    EXPECT_EQ(state(w).config, failsafe_config());
    // A change is refused with the file and the line named, and the file stays the user's.
    click(w, {K::ToggleRecordGif});
    ASSERT_EQ(boxes.count(), 2u);
    EXPECT_EQ(to_utf8(boxes.at(1).text), std::string(SETTING_NOT_SAVED_TEXT) + "\n\nparse config file " + path_utf8(file) +
                                              ": " + where);
    EXPECT_EQ(read_text(file), mistyped);

    // With settings read before, those stand in and the box says so.
    DestroyWindow(w);
    boxes.clear();
    write_text(file, "{\"record_fps\": 60}");
    // This successful read is the one remembered. When the file then turns into a byte that is no
    // valid JSON, the window opens with 60 frames from here instead of the fail-safe values.
    EXPECT_EQ(load_config().record_fps, 60u);
    write_text(file, "\xFF");
    w = open();
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_NE(to_utf8(boxes.at(0).text).find("Settings shows the values in force instead: the settings it read last."),
              std::string::npos)
        << to_utf8(boxes.at(0).text);
    EXPECT_EQ(state(w).config.record_fps, 60u);
}

TEST_F(SettingsWindow, ARecordedShortcutIsSavedAndFiresWithoutARestart) {
    HWND w = open();
    ASSERT_TRUE(w);
    // The chords below are injected as real keyboard input and go to whichever window has the
    // focus, so the test may not start before this one has it. The request is repeated because the
    // system may refuse or delay it.
    ASSERT_TRUE(wait_until([&] {
        SetForegroundWindow(w);
        return GetForegroundWindow() == w && GetFocus() == w;
    }, 10s));
    click(w, {K::RecordShortcut});
    EXPECT_TRUE(state(w).recording_shortcut);
    press_chord({VK_CONTROL});  // a lone modifier keeps it waiting
    press_chord({'K'});         // so does a key without a modifier
    // The next chord starts from a clean keyboard. If Ctrl were still down from the first press,
    // the test could not tell which press supplied the modifier.
    ASSERT_TRUE(wait_until([&] { return !(GetAsyncKeyState(VK_CONTROL) & 0x8000); }, 5s));
    EXPECT_TRUE(state(w).recording_shortcut);
    press_chord({VK_CONTROL, VK_SHIFT, 'K'});
    ASSERT_TRUE(wait_until([&] { return !state(w).recording_shortcut; }, 10s));
    EXPECT_EQ(on_disk().capture_hotkey, "Ctrl+Shift+K");
    EXPECT_EQ(CAPTURE_SHORTCUT_CONFLICT.load(), 0);
    EXPECT_EQ(settings_control_view({K::RecordShortcut}, state(w).config, false, false).text, "Ctrl+Shift+K");
    // The new chord is registered for this thread at once.
    press_chord({VK_CONTROL, VK_SHIFT, 'K'});
    // The hotkey arrives as a message to this thread, which shows that saving registered the new
    // chord and not just wrote it down.
    EXPECT_TRUE(wait_for_thread_hotkey(HOTKEY_ID_ACTIVE_WINDOW));
}

// Settings of another process than the running resident (this test beside a real resident):
// the rows show the resident's keys from the start, a recorded shortcut and the PrintScreen
// toggle take effect in the resident without a restart, and this process holds no key itself.
TEST_F(SettingsWindow, ChangesSavedBesideARunningResidentTakeEffectInIt) {
    end_residents();
    ASSERT_TRUE(update_config([](Config& c) {
        // Marks the first run as done and the statistics question as answered, so the resident
        // starts without asking anything that would hold it up.
        c.onboarded = true;
        c.telemetry = false;
        c.capture_hotkey = "Ctrl+Alt+F9";
    }));
    // The waits below search the log for lines, so lines from an earlier resident have to go
    // before the new one starts.
    clear_log();
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    // Runs on a failed ASSERT as well. It asks the resident to quit first and then kills it, so
    // that no resident keeps the keys the next tests need.
    ScopeExit ended([&] {
        (void)run_quillcast({"--quit"});
        resident.kill();
    });
    ASSERT_TRUE(wait_for_log("resident ready"));
    ASSERT_EQ(count_log("prtscn acquired at startup"), 1u) << log_text();
    // Free for nobody but the resident: the old chord is its own.
    EXPECT_FALSE(RegisterHotKey(nullptr, 77, MOD_CONTROL | MOD_ALT, VK_F9));
    REGISTERED_CAPTURE_SHORTCUT.store(0);  // nothing registered by this process

    HWND w = open();
    ASSERT_TRUE(w);
    // The PrintScreen row tells the resident's hold at once, not "Reconnecting…".
    ASSERT_TRUE(state(w).resident_keys);
    // Works out the row's text from the window's state as the status view is meant to be fed: the
    // key counts as held if the resident's answer has the PrintScreen bit, and as not held when
    // there is no answer.
    auto shown_status = [&] {
        const SettingsWindowState& s = state(w);
        const bool held = s.resident_keys && (*s.resident_keys & RESIDENT_PRTSCN_HELD) != 0;
        return prtscn_status_view(s.config.capture_prtscn, held).text;
    };
    EXPECT_EQ(shown_status(), "Active");

    // A shortcut recorded here: the resident lets the old chord go and holds the new one.
    ASSERT_TRUE(wait_until([&] {
        SetForegroundWindow(w);
        return GetForegroundWindow() == w && GetFocus() == w;
    }, 10s));
    click(w, {K::RecordShortcut});
    press_chord({VK_CONTROL, VK_MENU, 'E'});
    ASSERT_TRUE(wait_until([&] { return !state(w).recording_shortcut; }, 10s));
    EXPECT_EQ(on_disk().capture_hotkey, "Ctrl+Alt+E");
    ASSERT_TRUE(wait_for_log("settings saved by another process applied: capture shortcut Ctrl+Alt+E, PrintScreen held"))
        << log_text();
    EXPECT_FALSE(RegisterHotKey(nullptr, 78, MOD_CONTROL | MOD_ALT, 'E')) << "the resident does not hold the new chord";
    EXPECT_TRUE(RegisterHotKey(nullptr, 79, MOD_CONTROL | MOD_ALT, VK_F9)) << "the resident still holds the old chord";
    // The probe succeeded and so took the chord for this thread; it has to be given back.
    UnregisterHotKey(nullptr, 79);
    EXPECT_EQ(REGISTERED_CAPTURE_SHORTCUT.load(), 0u);

    // PrintScreen off here: the resident lets it go; on again: it takes it back. This process
    // never hooks it.
    click(w, {K::TogglePrintScreen});
    EXPECT_FALSE(on_disk().capture_prtscn);
    ASSERT_TRUE(wait_until([&] { return count_log("settings saved by another process applied") == 2; }, 10s));
    // The file is written when the click returns, but the resident acts on it later and its new
    // key state comes back on its own, so both need a wait.
    EXPECT_TRUE(wait_until([&] { return state(w).resident_keys && !(*state(w).resident_keys & RESIDENT_PRTSCN_HELD); },
                           10s));
    EXPECT_EQ(shown_status(), "Off");
    click(w, {K::TogglePrintScreen});
    EXPECT_TRUE(on_disk().capture_prtscn);
    EXPECT_TRUE(wait_until([&] { return state(w).resident_keys && (*state(w).resident_keys & RESIDENT_PRTSCN_HELD); },
                           10s));
    EXPECT_EQ(shown_status(), "Active");
    EXPECT_EQ(PRTSCN_HOOK.load(), nullptr);
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 0);
    // Twice: once for the recorded shortcut and once when PrintScreen was switched on again. The
    // change in between logged the same opening words but not "PrintScreen held".
    EXPECT_EQ(count_log("settings saved by another process applied: capture shortcut Ctrl+Alt+E, PrintScreen held"), 2u)
        << log_text();
}

namespace {

// next_while_recording gets nothing but the MSG to fill, so the window, the deadline and the
// counter reach it through these globals. The test has to set all three before it starts the loop.
HWND g_recording_window = nullptr;
std::chrono::steady_clock::time_point g_loop_deadline;
int g_hotkeys_seen = 0;

// The resident's message source for the main loop: ends the loop once the window stops
// recording a shortcut (or the time is up).
BOOL next_while_recording(MSG* m) {
    // Follows the contract of GetMessageW: 1 with a message, 0 to end the loop. The end is checked
    // before each message is fetched, so the loop stops right after the message that completed the
    // recording. A window that is gone ends it too.
    for (;;) {
        SettingsWindowState* s = settings_window_state(g_recording_window);
        if (!s || !s->recording_shortcut || std::chrono::steady_clock::now() >= g_loop_deadline) return 0;
        // The null window lets messages to the thread through as well, and a hotkey registered
        // without a window arrives that way.
        if (PeekMessageW(m, nullptr, 0, 0, PM_REMOVE)) {
            if (m->message == WM_HOTKEY) ++g_hotkeys_seen;
            return 1;
        }
        // Waits at most 10 ms at a time, so the deadline is looked at again even when no input
        // comes.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// Counts the entries of one folder without going into subfolders. A folder that does not exist
// gives 0, which is what the test needs before a first capture was saved.
std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

}  // namespace

TEST_F(SettingsWindow, TheShortcutInUseIsRecordedAndNotActedOnWhileRecording) {
    ASSERT_TRUE(update_config([](Config& c) { c.capture_hotkey = "Ctrl+Alt+S"; }));
    clear_config_cache_for_testing();
    // Registers the chord for this thread as the resident would. From then on the system turns the
    // key press into a hotkey message, and the window does not see it as an ordinary key.
    reregister_capture_shortcut();
    ASSERT_EQ(CAPTURE_SHORTCUT_CONFLICT.load(), 0);
    const fs::path captures = captures_dir(load_config());
    const std::size_t captures_before = files_in(captures);
    HWND w = open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_until([&] {
        SetForegroundWindow(w);
        return GetForegroundWindow() == w && GetFocus() == w;
    }, 10s));
    click(w, {K::RecordShortcut});
    ASSERT_TRUE(state(w).recording_shortcut);
    g_recording_window = w;
    g_hotkeys_seen = 0;
    g_loop_deadline = std::chrono::steady_clock::now() + 15s;
    press_chord({VK_CONTROL, VK_MENU, 'S'});
    TrayShared shared;
    // Runs the real main loop, since it is the loop that has to hand the hotkey to the recording
    // window instead of starting a capture.
    ASSERT_TRUE(run_main_loop(nullptr, shared, next_while_recording));
    EXPECT_GE(g_hotkeys_seen, 1) << "the registered chord did not arrive as the hotkey";
    EXPECT_FALSE(state(w).recording_shortcut) << "the chord in use was not recorded";
    EXPECT_EQ(on_disk().capture_hotkey, "Ctrl+Alt+S");
    EXPECT_TRUE(boxes.empty());
    // Comparing the number of files before and after shows that no capture was saved on the side.
    EXPECT_EQ(files_in(captures), captures_before) << "the hotkey captured while Settings was recording";
    // Recording over, the chord is the capture shortcut again.
    EXPECT_EQ(CAPTURE_SHORTCUT_CONFLICT.load(), 0);
}

TEST_F(SettingsWindow, RecordingEndsOnEscapeAndOnLosingTheFocus) {
    HWND w = open();
    ASSERT_TRUE(w);
    click(w, {K::RecordShortcut});
    ASSERT_TRUE(state(w).recording_shortcut);
    // Zero means the window handled the key. Escape ends the recording and nothing more, so the
    // window is still there in the check below.
    EXPECT_EQ(SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0), 0);
    EXPECT_FALSE(state(w).recording_shortcut);
    EXPECT_TRUE(IsWindow(w));  // Esc never closes the window
    click(w, {K::RecordShortcut});
    click(w, {K::RecordShortcut});  // a second click keeps it waiting
    EXPECT_TRUE(state(w).recording_shortcut);
    // Sent directly, so the test needs no second window to take the focus. A window left waiting
    // for a key after the user has moved on would otherwise record a chord meant for something
    // else.
    SendMessageW(w, WM_KILLFOCUS, 0, 0);
    EXPECT_FALSE(state(w).recording_shortcut);
    EXPECT_EQ(on_disk().capture_hotkey, "Ctrl+Alt+S");
}

// Probes whether PrintScreen can be registered, and gives it back at once so the probe does not
// become the holder. It answers false when this very thread holds the key too, which the tests
// below rely on.
bool hotkey_two_free() {
    if (!RegisterHotKey(nullptr, HOTKEY_ID_PRTSCN, MOD_NOREPEAT, VK_SNAPSHOT)) return false;
    UnregisterHotKey(nullptr, HOTKEY_ID_PRTSCN);
    return true;
}

void forget_kept_prtscn_setting();

TEST_F(SettingsWindow, ThePrintScreenToggleReleasesAndTakesTheKey) {
    reset_prtscn_state_for_testing();
    forget_kept_prtscn_setting();
    // The user had Snipping Tool's binding off before the program ever ran.
    ASSERT_TRUE(set_snipping_tool_prtscn(false));
    HWND w = open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(state(w).config.capture_prtscn);
    // Puts the process in the state of a resident that holds the key through its hook, so that the
    // first click has something to release.
    ASSERT_TRUE(start_prtscn_hook());
    WANT_PRTSCN.store(1);

    click(w, {K::TogglePrintScreen});
    EXPECT_FALSE(on_disk().capture_prtscn);
    EXPECT_EQ(WANT_PRTSCN.load(), 0);
    // Both ways of holding the key have to be clear: no hook installed and no hotkey registered.
    // The probe after them confirms it from the system's side.
    EXPECT_EQ(PRTSCN_HOOK.load(), nullptr);
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 0);
    EXPECT_TRUE(hotkey_two_free());
    // The hook never switched the Windows setting: the user's own 0 stays.
    EXPECT_EQ(read_snipping_tool_prtscn(), std::optional<std::uint32_t>(0));

    click(w, {K::TogglePrintScreen});
    EXPECT_TRUE(on_disk().capture_prtscn);
    EXPECT_EQ(WANT_PRTSCN.load(), 1);
    EXPECT_NE(PRTSCN_HOOK.load(), nullptr);
    EXPECT_EQ(prtscn_status_view(true, PRTSCN_HOOK.load() != nullptr).text, "Active");
    // A real key press shows the key works after being taken back; the flags alone would not prove
    // that presses arrive.
    press_chord({VK_SNAPSHOT});
    EXPECT_TRUE(wait_for_thread_hotkey(HOTKEY_ID_PRTSCN));
}

// Removes the note of what the user's Windows setting was before the program changed it. A note
// left by an earlier test would be taken for this user's choice. A missing key or value is fine,
// so the results are not checked.
void forget_kept_prtscn_setting() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, PRTSCN_BEFORE_KEY.data(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), PRTSCN_BEFORE_VALUE.data());
}

// The takeover shown off, Snipping Tool holding the key, nothing of the user's kept and no hook
// to be had.
void takeover_off_without_a_hook() {
    forget_kept_prtscn_setting();
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    ASSERT_TRUE(update_config([](Config& c) { c.capture_prtscn = false; }));
    // The config was changed behind the window's back; without the refresh it would still show the
    // toggle on, and the next click would turn it off instead of on.
    refresh_settings_window();
    // Stays in force until the caller sets it back to false, which each test using this helper has
    // to do, or later tests would run without a hook.
    set_prtscn_hook_disabled_for_testing(true);
}

TEST_F(SettingsWindow, WithoutAHookTheToggleFallsBackToTheHotkey) {
    HWND w = open();
    ASSERT_TRUE(w);
    // An ASSERT in a helper leaves just the helper. This wrapper stops the test too, so it does
    // not go on from a half-made state.
    ASSERT_NO_FATAL_FAILURE(takeover_off_without_a_hook());
    click(w, {K::TogglePrintScreen});
    set_prtscn_hook_disabled_for_testing(false);
    EXPECT_TRUE(on_disk().capture_prtscn);
    EXPECT_EQ(PRTSCN_HOOK.load(), nullptr);
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 1);
    // The probe fails although it runs on the same thread: the click registered the hotkey, and
    // the key cannot be registered twice.
    EXPECT_FALSE(hotkey_two_free());
    // The hotkey was free: the Windows setting is not touched and nothing is asked.
    EXPECT_EQ(read_snipping_tool_prtscn(), std::optional<std::uint32_t>(1));
    EXPECT_TRUE(boxes.empty());
}

// Without the hook and with the hotkey taken, the toggle switches the Windows setting only after
// the question, and turning it off puts back what the user had.
TEST_F(SettingsWindow, TurningTheTakeoverOnAsksBeforeItSwitchesTheWindowsSetting) {
    HWND w = open();
    ASSERT_TRUE(w);
    ASSERT_NO_FATAL_FAILURE(takeover_off_without_a_hook());
    // Another holder of PrintScreen.
    ASSERT_TRUE(RegisterHotKey(nullptr, 9, MOD_NOREPEAT, VK_SNAPSHOT));
    ScopeExit restore([] {
        UnregisterHotKey(nullptr, 9);
        set_prtscn_hook_disabled_for_testing(false);
        forget_kept_prtscn_setting();
    });

    // Answering No still saves the wish to take the key over, but leaves the Windows setting at 1.
    // The second click then turns the takeover off and asks nothing, which is why the count below
    // reaches 2 and not 3.
    boxes.answer(IDNO);
    click(w, {K::TogglePrintScreen});
    EXPECT_TRUE(on_disk().capture_prtscn);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast \u2014 take over PrintScreen?");
    EXPECT_EQ(read_snipping_tool_prtscn(), std::optional<std::uint32_t>(1));
    click(w, {K::TogglePrintScreen});
    EXPECT_EQ(read_snipping_tool_prtscn(), std::optional<std::uint32_t>(1));

    boxes.answer(IDYES);
    click(w, {K::TogglePrintScreen});
    EXPECT_EQ(boxes.count(), 2u);
    EXPECT_EQ(read_snipping_tool_prtscn(), std::optional<std::uint32_t>(0));
    click(w, {K::TogglePrintScreen});
    EXPECT_FALSE(on_disk().capture_prtscn);
    // Back at 1, the value from before the takeover. ThePrintScreenToggleReleasesAndTakesTheKey
    // has the counterpart, where the user's own 0 is left alone.
    EXPECT_EQ(read_snipping_tool_prtscn(), std::optional<std::uint32_t>(1));
}

TEST_F(SettingsWindow, AFailedPrintScreenSaveKeepsTheKeyAsItWas) {
    HWND w = open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_config_file(Config{}));
    // PrintScreen is held through hotkey 2 (no hook), as the window shows.
    set_prtscn_hook_disabled_for_testing(true);
    // Registered by hand, with the two flags below set to match, to give the click a key it could
    // wrongly release.
    ASSERT_TRUE(RegisterHotKey(nullptr, HOTKEY_ID_PRTSCN, MOD_NOREPEAT, VK_SNAPSHOT));
    PRTSCN_HOTKEY_HELD.store(1);
    WANT_PRTSCN.store(1);
    {
        HeldConfig held;
        ASSERT_TRUE(held.file);
        click(w, {K::TogglePrintScreen});
    }
    set_prtscn_hook_disabled_for_testing(false);
    EXPECT_EQ(boxes.count(), 1u);
    EXPECT_TRUE(state(w).config.capture_prtscn);
    // The key, the wish for it and the config have to stay together. Were the key released
    // although the save failed, the window would show it as taken over while nothing held it.
    EXPECT_EQ(WANT_PRTSCN.load(), 1);
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 1);
    EXPECT_FALSE(hotkey_two_free());
}

// Acts on the output-size prompt from another thread while the click's nested loop runs here.
struct PromptDriver {
    // A second thread is needed because click() does not return until the prompt is closed: the
    // prompt runs its own message loop on the test's thread.
    std::thread thread;
    // Atomic because the driver's thread writes them and the test's thread reads them. found tells
    // a prompt that was acted on from one that did not appear within the time limit.
    std::atomic<bool> owner_was_disabled{false};
    std::atomic<bool> found{false};
    PromptDriver(HWND owner, std::function<void(HWND prompt, HWND edit)> act) {
        thread = std::thread([this, owner, act] {
            HWND prompt = nullptr, edit = nullptr;
            // Waits without handling messages, since the windows it looks for belong to the test's
            // thread, which is busy in the prompt's loop.
            wait_without_pumping([&] {
                prompt = FindWindowW(OUTPUT_SIZE_PROMPT_CLASS, nullptr);
                edit = prompt ? FindWindowExW(prompt, nullptr, L"EDIT", nullptr) : nullptr;
                return edit && IsWindowVisible(prompt);
            }, 20s);
            if (!edit) return;
            found = true;
            // Read before act() closes the prompt, while it is still open: a modal prompt has to
            // keep its owner disabled during that time.
            owner_was_disabled = !IsWindowEnabled(owner);
            act(prompt, edit);
        });
    }
    void finish() {
        // The check lets a test call finish() to read the results and the destructor call it
        // again; joining a thread twice would throw. The thread uses this object, so it must have
        // ended before the object goes.
        if (thread.joinable()) thread.join();
    }
    ~PromptDriver() { finish(); }
};

TEST_F(SettingsWindow, ACustomSizeComesFromThePromptAndCancellingStoresNothing) {
    HWND w = open();
    ASSERT_TRUE(w);
    {
        PromptDriver driver(w, [](HWND, HWND edit) {
            SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"2000"));
            // Posted, so that the key passes through the prompt's message loop like a typed one.
            // Sent, it would go straight to the edit field and the loop would not see it.
            PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
        });
        click(w, {K::CustomOutputSize});
        driver.finish();
        EXPECT_TRUE(driver.found);
        EXPECT_TRUE(driver.owner_was_disabled);
    }
    EXPECT_EQ(on_disk().output_max_edge, 2000u);
    EXPECT_TRUE(IsWindowEnabled(w));
    EXPECT_EQ(settings_control_view({K::CustomOutputSize}, state(w).config, false, false).text, "2000px");
    EXPECT_EQ(settings_label_text(SettingsLabelKind::ScreenshotSizeHeading, state(w).config),
              "SCREENSHOT SIZE  (2000 px maximum edge)");

    struct Case {
        const char* name;
        std::function<void(HWND, HWND)> act;
    } cancels[] = {
        {"escape", [](HWND, HWND edit) {
             // A valid number is typed before cancelling, so that a prompt which stored its text
             // anyway would show up as a changed file.
             SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"3000"));
             PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 1);
         }},
        {"close box", [](HWND prompt, HWND edit) {
             SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"3000"));
             PostMessageW(prompt, WM_CLOSE, 0, 0);
         }},
    };
    for (const auto& c : cancels) {
        const std::string before = read_text(*config_file_path());
        {
            PromptDriver driver(w, c.act);
            click(w, {K::CustomOutputSize});
            driver.finish();
            EXPECT_TRUE(driver.found) << c.name;  // else nothing was cancelled at all
            EXPECT_TRUE(driver.owner_was_disabled) << c.name;
        }
        // Compares the whole text of the file, so a write that happened to leave the size alone is
        // noticed as well.
        EXPECT_EQ(read_text(*config_file_path()), before) << c.name;
        EXPECT_TRUE(IsWindowEnabled(w)) << c.name;
    }
}

// Picks `folder` in the system folder picker once it shows, or cancels it.
struct FolderDialogDriver {
    // Needed for the same reason as PromptDriver's thread: the picker keeps the test's thread busy
    // until it is closed.
    std::thread thread;
    explicit FolderDialogDriver(std::optional<fs::path> folder) {
        thread = std::thread([folder] {
            HWND dialog = nullptr, edit = nullptr;
            wait_without_pumping([&] {
                // "#32770" is the window class of system dialogs. The title is matched too, and it
                // is the English one, so a system in another language would not be found.
                dialog = FindWindowW(L"#32770", L"Select Folder");
                edit = dialog ? GetDlgItem(dialog, 1152) : nullptr;  // the file name field
                return edit && IsWindowVisible(dialog);
            }, 20s);
            if (!edit) return;
            // No folder given means cancel; otherwise the path goes into the name field and OK is
            // pressed.
            if (!folder) {
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                return;
            }
            SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder->c_str()));
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        });
    }
    // The end of the driver's block waits for the thread here, so each block in the test has
    // finished with its dialog before the next click.
    ~FolderDialogDriver() { thread.join(); }
};

TEST_F(SettingsWindow, FolderRowsPickAFolderAndOpenTheConfiguredOne) {
    const fs::path shots = fresh_temp_dir("settings-shots");
    const fs::path videos = fresh_temp_dir("settings-videos");
    HWND w = open();
    ASSERT_TRUE(w);
    {
        FolderDialogDriver driver(shots);
        click(w, {K::ChangeSaveFolder});
    }
    EXPECT_EQ(on_disk().save_dir, std::optional<std::string>(path_utf8(shots)));
    {
        FolderDialogDriver driver(videos);
        click(w, {K::ChangeVideoFolder});
    }
    Config now = on_disk();
    EXPECT_EQ(now.video_dir, std::optional<std::string>(path_utf8(videos)));
    // Checked again after the second pick: the two folder rows must not write to each other's key.
    EXPECT_EQ(now.save_dir, std::optional<std::string>(path_utf8(shots)));
    {
        FolderDialogDriver driver(std::nullopt);  // cancelled: nothing changes
        click(w, {K::ChangeSaveFolder});
    }
    EXPECT_TRUE(on_disk() == now);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(settings_label_text(SettingsLabelKind::SavePath, state(w).config), path_utf8(shots));

    click(w, {K::OpenSaveFolder});
    click(w, {K::OpenVideoFolder});
    ASSERT_EQ(shell.count(), 2u);
    // Compared as paths and not as text, as the shell call is recorded with the file name it was
    // given.
    EXPECT_EQ(fs::path(shell.at(0).file), shots);
    EXPECT_EQ(fs::path(shell.at(1).file), videos);
}

TEST_F(SettingsWindow, TheStartupShortcutFollowsTheToggleAndALockedOneShowsTheRemoveBox) {
    // The Startup shortcut lives outside the folder that SetUp clears, so it has to be removed by
    // hand to start from off.
    ASSERT_TRUE(set_autostart(false));
    HWND w = open();
    ASSERT_TRUE(w);
    click(w, {K::ToggleAutostart});
    EXPECT_TRUE(autostart_enabled());
    EXPECT_TRUE(boxes.empty());
    {
        // Open without delete sharing: the shortcut cannot be removed.
        UniqueFile lock(CreateFileW(autostart_shortcut_path()->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(lock);
        click(w, {K::ToggleAutostart});
    }
    EXPECT_TRUE(autostart_enabled());
    ASSERT_EQ(boxes.count(), 1u);
    const std::string text = to_utf8(boxes.at(0).text);
    EXPECT_TRUE(text.starts_with("Quillcast could not remove the Start with Windows shortcut. The checkbox still "
                                 "matches the shortcut on disk.\n\nCheck that the Startup shortcut is not locked or "
                                 "read-only.\n\nremove the autostart shortcut: "))
        << text;
    // The log has the failure with its reason.
    EXPECT_NE(log_text().find("autostart shortcut remove failed: remove the autostart shortcut: "), std::string::npos)
        << log_text();
    EXPECT_EQ(boxes.at(0).owner, w);
    EXPECT_TRUE(settings_control_view({K::ToggleAutostart}, state(w).config, false, autostart_enabled()).on);
    // The failed click left the toggle on, matching the shortcut still on disk. With the lock gone
    // the same click now removes it and adds no second box.
    click(w, {K::ToggleAutostart});
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(boxes.count(), 1u);
}

std::string clipboard_text() {
    std::string out;
    // An empty text stands for a clipboard that could not be opened as well as for one without
    // text. The memory belongs to the clipboard, so it is locked for reading and unlocked, and not
    // freed.
    if (!OpenClipboard(nullptr)) return out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = to_utf8(p);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

TEST_F(SettingsWindow, CopyDiagnosticsPutsTheReportWithSixtyRedactedLinesOnTheClipboard) {
    ASSERT_TRUE(update_config([](Config& c) {
        c.record_fps = 45;
        c.video_dir = "E:\\Clips";
    }));
    HWND w = open();
    ASSERT_TRUE(w);
    std::string log;
    for (int i = 1; i <= 100; ++i)
        log += "2024-05-01T10:00:00+02:00 saved C:\\Users\\Alice\\Pictures\\Quillcast\\shot-" + std::to_string(i) +
               ".png\r\n";
    // Written after the window opened, so that it replaces the lines logged by the opening and the
    // sixty lines in the report come from here.
    write_text(*diag_log_path(), log);
    click(w, {K::CopyDiagnostics});

    const std::string report = clipboard_text();
    std::vector<std::string> lines;
    for (const auto& part : report | std::views::split(std::string_view("\r\n"))) lines.emplace_back(std::string_view(part));
    // Fourteen lines stand before the log: the title, eleven facts, an empty line and the heading
    // of the events. Of the 100 log lines written, the last 60 follow.
    ASSERT_EQ(lines.size(), 14u + 60u) << report;
    EXPECT_EQ(lines[0], "Quillcast diagnostics");
    EXPECT_EQ(lines[1], "Version: 0.20.0");
    EXPECT_EQ(lines[2], "OS: " + read_windows_version_text());
    EXPECT_EQ(lines[6], "Capture folder: default");
    EXPECT_EQ(lines[7], "Video folder: custom");
    EXPECT_EQ(lines[9], "Recording frame rate: 30 FPS (raw 45)");
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(lines[13], "Recent lifecycle events:");
    EXPECT_EQ(lines[14], "2024-05-01T10:00:00+02:00 saved <path>");
    // The last line is one of the prepared ones, so the report was put together before the copy
    // itself was logged; the final check finds that entry in the file.
    EXPECT_EQ(lines.back(), "2024-05-01T10:00:00+02:00 saved <path>");
    EXPECT_EQ(report.find("Alice"), std::string::npos);
    EXPECT_EQ(report.find("E:\\"), std::string::npos);

    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"Copied a privacy-safe support report.");
    EXPECT_EQ(boxes.at(0).owner, nullptr);
    EXPECT_EQ(boxes.at(0).flags & MB_ICONINFORMATION, UINT(MB_ICONINFORMATION));
    EXPECT_TRUE(read_text(*diag_log_path()).find(" diagnostics copied") != std::string::npos);
}

TEST_F(SettingsWindow, CopyDiagnosticsWithoutALogEndsInNone) {
    HWND w = open();
    ASSERT_TRUE(w);
    std::error_code ec;
    // Deleted after opening, since the program logs during its work and may have made the file by
    // then. An error is ignored: a log that is already missing serves the test just as well.
    fs::remove(*diag_log_path(), ec);
    click(w, {K::CopyDiagnostics});
    const std::string report = clipboard_text();
    EXPECT_TRUE(report.ends_with("Recent lifecycle events:\r\nnone")) << report;
}

TEST_F(SettingsWindow, AClipboardThatStaysBusyShowsTheCopyError) {
    HWND w = open();
    ASSERT_TRUE(w);
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());
    StderrCapture err;
    click(w, {K::CopyDiagnostics});
    // Released before the checks, so that a failure does not leave the clipboard blocked for other
    // tests.
    holder.release();
    const std::string text = err.finish();
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_TRUE(to_utf8(boxes.at(0).text).starts_with("Could not copy diagnostics:\n\ncopy diagnostics: "))
        << to_utf8(boxes.at(0).text);
    EXPECT_EQ(boxes.at(0).flags & MB_ICONERROR, UINT(MB_ICONERROR));
    EXPECT_NE(text.find("diagnostics copy failed: copy diagnostics: "), std::string::npos) << text;
}

TEST_F(SettingsWindow, HoverFollowsThePointerAndStaysWhenItLeaves) {
    HWND w = open();
    ASSERT_TRUE(w);
    const SettingsControl* chip = find_control(state(w).controls, {K::SetExportScale, 2});
    // The distance from the start of the list is the control's index, the form in which the window
    // stores the hovered control.
    const int index = static_cast<int>(chip - state(w).controls.data());
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(chip->rect.left, chip->rect.top));
    EXPECT_EQ(state(w).hover, index);
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
    EXPECT_EQ(state(w).hover, -1);
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(chip->rect.left + 1, chip->rect.top + 1));
    SendMessageW(w, WM_MOUSELEAVE, 0, 0);
    // Leaving the window does not clear the hover; it changes with the next move inside. The move
    // to (2, 2) above shows that a move onto the empty margin does clear it.
    EXPECT_EQ(state(w).hover, index);
}

namespace {
// The rectangle Windows suggests with WM_DPICHANGED: at `corner`, of the size the window
// answered in WM_GETDPISCALEDSIZE for that DPI.
RECT suggested_for(HWND w, UINT dpi, POINT corner) {
    SIZE told{};
    // TRUE tells the system that the window supplied its own size. Without it the system would
    // suggest one scaled in proportion, which need not match a layout whose lengths are cut off
    // one by one.
    EXPECT_EQ(SendMessageW(w, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&told)), TRUE);
    return RECT{corner.x, corner.y, corner.x + told.cx, corner.y + told.cy};
}
}  // namespace

TEST_F(SettingsWindow, ADpiChangeLaysOutAgainOnTheSuggestedRectangle) {
    HWND w = open();
    ASSERT_TRUE(w);
    // Set to a real index so the reset to -1 below can be seen: after a new layout the old index
    // may no longer fit the pointer's place.
    state(w).hover = 3;
    RECT suggested = suggested_for(w, 144, POINT{40, 30});
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    // 144 DPI is 1.5 times the base of 96, so the new state is compared with a layout made
    // separately at 1.5.
    const int width = settings_client_width(1.5f);
    const SettingsLayout l = layout_settings(1.5f, width);
    EXPECT_EQ(state(w).scale, 1.5f);
    EXPECT_EQ(state(w).client_width, width);
    EXPECT_EQ(state(w).content_height, l.content_height);
    EXPECT_EQ(state(w).hover, -1);
    EXPECT_TRUE(same_rect(find_control(state(w).controls, {K::CopyDiagnostics})->rect, l.controls.back().rect));
    RECT wr{};
    GetWindowRect(w, &wr);
    EXPECT_TRUE(same_rect(wr, suggested)) << wr.left << "," << wr.top << "," << wr.right << "," << wr.bottom;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
    const SIZE outer = fit_settings_window(width, l.content_height, 1.5f, mi.rcWork.bottom - mi.rcWork.top).outer;
    EXPECT_EQ(wr.right - wr.left, outer.cx);
    EXPECT_EQ(wr.bottom - wr.top, outer.cy);
}

// The window goes where Windows suggests, whatever monitor's work area lies under it: the
// size it told in advance is the size it gets, so a drag across monitors does not bounce.
TEST_F(SettingsWindow, ADpiChangeTakesTheSuggestedRectangleAsItIs) {
    HWND w = open();
    ASSERT_TRUE(w);
    // The second corner starts left of the primary monitor. A handler that moved the window back
    // into the work area, or worked out its size again for the monitor below it, would fail here.
    for (const POINT corner : {POINT{60, 400}, POINT{-200, 700}}) {
        RECT suggested = suggested_for(w, 144, corner);
        SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        RECT wr{};
        GetWindowRect(w, &wr);
        EXPECT_TRUE(same_rect(wr, suggested)) << wr.left << "," << wr.top << "," << wr.right << "," << wr.bottom;
    }
}

TEST_F(SettingsWindow, ALayoutTallerThanTheScreenScrollsAndClicksWhereItIsShown) {
    HWND w = open();
    ASSERT_TRUE(w);
    // At 200 % the content is taller than this 1080-pixel screen.
    RECT suggested = suggested_for(w, 192, POINT{0, 0});
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
    // A reference to the live state, so the checks after each message below read the new scroll
    // position and sizes without asking again.
    SettingsWindowState& s = state(w);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
    RECT wr{}, rc{};
    GetWindowRect(w, &wr);
    GetClientRect(w, &rc);
    // The rest of the test makes sense only if the content does not fit, so it stops here on a
    // screen that is tall enough.
    ASSERT_GT(s.content_height, mi.rcWork.bottom - mi.rcWork.top);
    EXPECT_LE(wr.bottom - wr.top, mi.rcWork.bottom - mi.rcWork.top);
    EXPECT_TRUE(GetWindowLongPtrW(w, GWL_STYLE) & WS_VSCROLL);
    // Wine keeps the frame and the scroll bar of 96 DPI where Windows asks for those of the
    // new DPI, so the client area may come out larger than asked: the state follows it.
    EXPECT_GE(rc.right, s.client_width) << "the scroll bar takes no width from the layout";
    EXPECT_EQ(rc.bottom, s.client_height);
    EXPECT_LT(s.client_height, s.content_height);

    // End shows the bottom; the scroll bar says so.
    SendMessageW(w, WM_KEYDOWN, VK_END, 0);
    const int last = s.content_height - s.client_height;
    EXPECT_EQ(s.scroll, last);
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(w, SB_VERT, &si));
    EXPECT_EQ(si.nPos, last);
    EXPECT_EQ(si.nPage, static_cast<UINT>(s.client_height));
    // The range of a scroll bar includes its last value, hence the 1. The highest position it then
    // allows is nMax - nPage + 1, which is the content less the client height, the same as last.
    EXPECT_EQ(si.nMax, s.content_height - 1);

    // A click lands on what is shown under it: the last toggle, now near the bottom.
    const SettingsControl* usage = find_control(s.controls, {K::ToggleTelemetry});
    // Turns the layout's coordinate into the window's by taking off the scroll position. Had the
    // handler not added it again, the click would land on whatever lies higher up in the layout.
    const int y = (usage->rect.top + usage->rect.bottom) / 2 - s.scroll;
    ASSERT_GT(y, 0);
    SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(usage->rect.left + 40, y));
    EXPECT_EQ(on_disk().telemetry, std::optional<bool>(true));
    // What is painted there is that toggle, now checked, with the window's background in the margin.
    InvalidateRect(w, nullptr, FALSE);
    UpdateWindow(w);
    HDC screen = GetDC(nullptr);
    // Three pixels in from the left of the toggle is inside its box, as in the painting test. The
    // second point is in the margin, to show that the background was painted too.
    POINT box{usage->rect.left + 3, y}, top{2, 2};
    ClientToScreen(w, &box);
    ClientToScreen(w, &top);
    // The pixels are read from the screen, which may follow the window's painting with a delay, so
    // the test waits for the colours instead of reading them once.
    EXPECT_TRUE(wait_until([&] {
        return GetPixel(screen, box.x, box.y) == s.palette.accent && GetPixel(screen, top.x, top.y) == s.palette.window_bg;
    }, 10s)) << std::hex << GetPixel(screen, box.x, box.y) << " " << GetPixel(screen, top.x, top.y);
    ReleaseDC(nullptr, screen);

    // A wheel turn up, the scroll bar's page up, and Home go back towards the top.
    SendMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    EXPECT_LT(s.scroll, last);
    SendMessageW(w, WM_VSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
    // One notch up moved three lines, less than a page, so a page down from there is cut off at
    // the last position again.
    EXPECT_EQ(s.scroll, last);
    SendMessageW(w, WM_KEYDOWN, VK_HOME, 0);
    EXPECT_EQ(s.scroll, 0);
    const SettingsControl* scale3 = find_control(s.controls, {K::SetExportScale, 3});
    // With the scroll position at 0, layout and window coordinates are the same, so the rectangle
    // can be used as it is.
    SendMessageW(w, WM_LBUTTONUP, 0,
                 MAKELPARAM((scale3->rect.left + scale3->rect.right) / 2, (scale3->rect.top + scale3->rect.bottom) / 2));
    EXPECT_EQ(on_disk().export_scale, 3u);

    // Back at 96 DPI the window is as tall as it was on opening: with the whole layout
    // shown, no bar and the top in view.
    SendMessageW(w, WM_KEYDOWN, VK_END, 0);
    suggested = suggested_for(w, 96, POINT{0, 0});
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
    const SettingsWindowFit at96 =
        fit_settings_window(s.client_width, s.content_height, 1.0f, mi.rcWork.bottom - mi.rcWork.top);
    GetClientRect(w, &rc);
    EXPECT_EQ((GetWindowLongPtrW(w, GWL_STYLE) & WS_VSCROLL) != 0, at96.scrolls);
    EXPECT_EQ(rc.right, s.client_width);
    EXPECT_EQ(rc.bottom, at96.client_height);
    EXPECT_EQ(s.client_height, at96.client_height);
    if (!at96.scrolls) {
        // The window was scrolled to its end before the change. With the whole layout visible that
        // old position has to be dropped, or the top would be out of view with no bar to bring it
        // back.
        EXPECT_EQ(s.scroll, 0);
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SettingsWindow, Dpi144OpensAtOneAndAHalfInsideTheWorkArea) {
    HWND w = open();
    ASSERT_TRUE(w);
    SettingsWindowState& s = state(w);
    // The test does not set the DPI itself, so it needs an environment already at 144. The opening
    // test above expects scale 1, so the two cannot pass in the same environment.
    EXPECT_EQ(s.scale, 1.5f);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
    const int width = settings_client_width(1.5f);
    const SettingsWindowFit fit =
        fit_settings_window(width, layout_settings(1.5f, width).content_height, 1.5f, mi.rcWork.bottom - mi.rcWork.top);
    RECT wr{}, rc{};
    GetWindowRect(w, &wr);
    GetClientRect(w, &rc);
    EXPECT_TRUE(wr.left >= mi.rcWork.left && wr.top >= mi.rcWork.top && wr.right <= mi.rcWork.right &&
                wr.bottom <= mi.rcWork.bottom)
        << describe(wr) << " in " << describe(mi.rcWork);
    EXPECT_EQ(rc.right, width);
    EXPECT_EQ(rc.bottom, fit.client_height);
    EXPECT_EQ(s.client_height, fit.client_height);
}

TEST_F(SettingsWindow, AThemeChangeTakesTheNewPalette) {
    HWND w = open();
    ASSERT_TRUE(w);
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"light");
    // The change is announced once without a name and once as "ImmersiveColorSet", and both have
    // to make the window read the theme again. The environment variable decides the theme here,
    // and it is removed at the end so later tests see the system's.
    SendMessageW(w, WM_SETTINGCHANGE, 0, 0);
    EXPECT_TRUE(state(w).palette == LIGHT_PALETTE);
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"dark");
    SendMessageW(w, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    EXPECT_TRUE(state(w).palette == DARK_PALETTE);
    SetEnvironmentVariableW(L"QUILLCAST_THEME", nullptr);
}

TEST_F(SettingsWindow, RefreshReloadsTheConfig) {
    HWND w = open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(update_config([](Config& c) { c.capture_prtscn = false; }));
    // The write alone does not reach the open window; it shows the old value until it is asked to
    // refresh.
    EXPECT_TRUE(state(w).config.capture_prtscn);
    refresh_settings_window();
    EXPECT_FALSE(state(w).config.capture_prtscn);
    DestroyWindow(w);
    refresh_settings_window();  // nothing open: nothing happens
    EXPECT_EQ(SETTINGS_HWND.load(), nullptr);
}

// ---- In the resident ----

// A resident past its first run, with its Settings window open.
struct ResidentWithSettings {
    // Runs the real program in a process of its own, so the tests reach it through window
    // messages, its output and its exit code. They cannot look into its state as the fixture above
    // does.
    Proc resident;
    HWND tray = nullptr;
    HWND settings = nullptr;
    ResidentWithSettings() {
        end_residents();
        reset_app_data();
        clear_config_cache_for_testing();
        EXPECT_TRUE(update_config([](Config& c) {
            c.onboarded = true;
            c.telemetry = false;
        }));
        clear_log();
        // A constructor cannot use ASSERT, so it records the failure and leaves the handles null.
        // Each test therefore starts by checking settings.
        if (!resident.start(quillcast_exe(), {}) || !wait_for_log("resident ready")) {
            ADD_FAILURE() << "the resident did not start";
            return;
        }
        tray = find_tray_window().value_or(nullptr);
        PostMessageW(tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::OpenSettings), 0);
        wait_until([&] {
            // Searched by class and process id, so a Settings window of another process is not
            // taken for this one. If none appears in time the handle stays null.
            settings = find_window_by_class(SETTINGS_WINDOW_CLASS, resident.pid()).value_or(nullptr);
            return settings != nullptr;
        }, 20s);
    }
    ~ResidentWithSettings() {
        // Killed before the folder is cleared, or the resident could write its files again
        // afterwards.
        resident.kill();
        reset_app_data();
        clear_config_cache_for_testing();
    }
    // Clicks "Custom" and waits for the prompt it opens.
    HWND open_prompt() {
        // The other process's controls cannot be read from here, so the layout is worked out again
        // at scale 1. It gives the same places only if the resident's window is at 96 DPI too.
        const SettingsLayout l = layout_settings(1.0f, settings_client_width(1.0f));
        const RECT r = find_control(l.controls, {K::CustomOutputSize})->rect;
        // Posted, because the click opens the prompt in a nested loop: a sent message would not
        // return until the prompt was closed.
        PostMessageW(settings, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
        HWND prompt = nullptr;
        wait_until([&] {
            prompt = find_window_by_class("QuillcastOutputSizePrompt", resident.pid()).value_or(nullptr);
            return prompt && IsWindowVisible(prompt);
        }, 20s);
        return prompt;
    }
};

TEST(SettingsInTheResident, OpeningAgainFocusesTheOneWindow) {
    ResidentWithSettings r;
    ASSERT_TRUE(r.settings);
    PostMessageW(r.tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::OpenSettings), 0);
    EXPECT_TRUE(wait_until([&] { return r.resident.output().find("settings: focused existing window\n") != std::string::npos; },
                           20s))
        << r.resident.output();
    int windows = 0;
    // Goes through the top-level windows of this class one after another, since the log line alone
    // would not rule out a second window.
    for (HWND w = FindWindowW(SETTINGS_WINDOW_CLASS_W, nullptr); w; w = FindWindowExW(nullptr, w, SETTINGS_WINDOW_CLASS_W, nullptr))
        ++windows;
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(r.resident.wait(), 0);
}

// The resident's own message box, read off the screen: painted, and its text drawn dark
// on a light face (not a black rectangle whose text only the accessibility tree knows).
TEST(SettingsInTheResident, TheUnreadableConfigBoxIsPaintedWithItsText) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    // Cut off in the middle, so it cannot be parsed, and Settings has to open with its message box
    // about the unreadable file.
    write_text(*config_file_path(), "{ \"save_dir\": ");
    clear_log();
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ScopeExit ended([&] {
        resident.kill();
        reset_app_data();
        clear_config_cache_for_testing();
    });
    ASSERT_TRUE(wait_for_log("resident ready")) << resident.output();
    const HWND tray = find_tray_window().value_or(nullptr);
    ASSERT_TRUE(tray);
    PostMessageW(tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::OpenSettings), 0);
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] {
        box = find_window_by_class("#32770", resident.pid()).value_or(nullptr);
        return box && IsWindowVisible(box);
    }, 20s)) << resident.output();
    const HWND text = GetDlgItem(box, 0xFFFF);  // a message box's text
    ASSERT_TRUE(text);
    ASSERT_NE(window_title(text).find("could not read its settings file config.json"), std::string::npos);
    RECT box_rect{}, text_rect{};
    ASSERT_TRUE(GetWindowRect(box, &box_rect));
    ASSERT_TRUE(GetWindowRect(text, &text_rect));
    // Dark and light are counted separately, and pixels in between go to neither, so the two need
    // not add up to all.
    struct Counts {
        std::size_t dark = 0, light = 0, all = 0;
    };
    const auto count = [](RECT r) {
        Counts c;
        auto px = grab_screen_bgra(r);
        // A failed grab leaves all counts at 0, which the condition below turns down, so the wait
        // tries again.
        if (!px) return c;
        for (std::size_t i = 0; i + 3 < px->size(); i += 4) {
            // Four bytes per pixel, blue, green and red first; the plain average of the three is
            // enough to tell black text from a light face.
            const int lum = ((*px)[i] + (*px)[i + 1] + (*px)[i + 2]) / 3;
            c.dark += lum < 80;
            c.light += lum > 170;
            ++c.all;
        }
        return c;
    };
    // Painting is asynchronous: wait, bounded, for a light face and dark text in the text's area.
    Counts in_text, whole;
    const bool painted = wait_until([&] {
        in_text = count(text_rect);
        whole = count(box_rect);
        // Asks for more than half of the box to be light, and in the text's area for more than one
        // dark pixel in a hundred besides a light majority. An all-black box fails the first part,
        // and an empty light box fails the part about dark pixels.
        return whole.all > 0 && whole.light * 2 > whole.all && in_text.dark * 100 > in_text.all &&
               in_text.light * 2 > in_text.all;
    }, 10s);
    EXPECT_TRUE(painted) << "box: " << whole.light << " light and " << whole.dark << " dark of " << whole.all
                         << "; text: " << in_text.light << " light and " << in_text.dark << " dark of " << in_text.all;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    // The box has to be gone before the quit is asked for, so that the clean exit below is not
    // tested against an open message box.
    EXPECT_TRUE(wait_until([&] { return !IsWindow(box); }, 10s));
    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(20s), 0) << resident.output();
}

TEST(SettingsInTheResident, AQuitWhileThePromptIsOpenEndsTheResident) {
    ResidentWithSettings r;
    ASSERT_TRUE(r.settings);
    HWND prompt = r.open_prompt();
    ASSERT_TRUE(prompt) << r.resident.output();
    // Shows that the prompt is modal at this moment, which is the situation the test is about.
    EXPECT_FALSE(IsWindowEnabled(r.settings));
    // The tray window's close ends the main loop with a quit message, which reaches the prompt's loop first.
    PostMessageW(r.tray, WM_CLOSE, 0, 0);
    // The prompt's loop has to pass the quit on to the main loop. If it swallowed it, the prompt
    // would close, the resident would run on and this wait would end without the exit code.
    EXPECT_EQ(r.resident.wait(20s), 0) << r.resident.output();
    EXPECT_FALSE(r.resident.running());
}

TEST(SettingsInTheResident, QuitFromAnotherProcessWhileThePromptIsOpen) {
    ResidentWithSettings r;
    ASSERT_TRUE(r.settings);
    ASSERT_TRUE(r.open_prompt());
    auto quit = run_quillcast({"--quit"});
    EXPECT_EQ(quit.code, 0) << quit.output;
    EXPECT_EQ(r.resident.wait(20s), 0) << r.resident.output();
    // The resident is another process, so this one drops its cached settings and reads what is
    // really in the file. The size is still 0: a prompt cut short by the quit must not store
    // anything.
    clear_config_cache_for_testing();
    EXPECT_EQ(load_config().output_max_edge, 0u);
}

}  // namespace
