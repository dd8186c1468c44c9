// Scrolling capture: pill geometry and anchors as plain functions, the whole loop over
// scripted pages (limits, unstitchable content, blocked anchors, memory running out),
// and whole sessions over the scroll page fixture with the capture stand-in and real
// wheel and key input.
#include "scroll.h"

#include "capture.h"
#include "config.h"
#include "diag.h"
#include "dispatch.h"
#include "handle.h"
#include "history.h"
#include "matte.h"
#include "output.h"
#include "overlay.h"
#include "png.h"
#include "resident_harness.h"
#include "scroll_page.h"
#include "stderr_capture.h"
#include "support.h"
#include "text.h"
#include "window.h"

#include "../tools/fixtures/variable_rows.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <limits>
#include <algorithm>
#include <thread>

namespace qc {
namespace {

using namespace std::chrono_literals;

// ---- Plain computation ----

TEST(ScrollPill, ScaleAndLayout) {
    ScrollPillState a = scroll_pill_layout(1.0);
    EXPECT_EQ(a.width, 300);
    EXPECT_EQ(a.height, 58);
    EXPECT_EQ(a.inset, 16);
    EXPECT_EQ(a.stop_button.left, 202);
    EXPECT_EQ(a.stop_button.bottom, 34);
    ScrollPillState b = scroll_pill_layout(1.5);  // a 150 % monitor
    EXPECT_EQ(b.width, 450);
    EXPECT_EQ(b.height, 87);
    EXPECT_EQ(b.stop_button.left, 303);
    EXPECT_EQ(b.stop_button.top, 12);
    EXPECT_EQ(b.stop_button.right, 426);
    EXPECT_EQ(b.stop_button.bottom, 51);
    ScrollPillState c = scroll_pill_layout(1.25);
    EXPECT_EQ(c.height, 72);  // 72.5 truncated
}

TEST(ScrollPill, Position) {
    const RECT work{0, 0, 1920, 1040};
    struct Case {
        int anchor_y;
        POINT want;
    } cases[] = {
        {500, {810, 40}},   // anchor below the top place
        {39, {810, 40}},
        {40, {810, 942}},   // anchor inside the top place: bottom place
        {97, {810, 942}},
        {98, {810, 40}},
    };
    for (const Case& c : cases) {
        POINT p = scroll_pill_position(work, 300, 58, 1.0, c.anchor_y);
        EXPECT_EQ(p.x, c.want.x) << c.anchor_y;
        EXPECT_EQ(p.y, c.want.y) << c.anchor_y;
    }
    // A work area so short that both places cover the anchor: stays at the top.
    POINT p = scroll_pill_position(RECT{100, 0, 500, 120}, 300, 58, 1.0, 50);
    EXPECT_EQ(p.x, 150);
    EXPECT_EQ(p.y, 40);
    // Scaled margin on a monitor with a negative origin.
    p = scroll_pill_position(RECT{-1600, -200, 0, 1000}, 450, 87, 1.5, 0);
    EXPECT_EQ(p.x, -1600 + (1600 - 450) / 2);
    EXPECT_EQ(p.y, -200 + 60);
}

// Input from this process reaches a window only at or below its own integrity; a process that
// cannot even be opened for its level runs above it.
TEST(ScrollIntegrity, InputIsDroppedOnlyForAProcessAboveThisOne) {
    constexpr DWORD LOW = SECURITY_MANDATORY_LOW_RID, MEDIUM = SECURITY_MANDATORY_MEDIUM_RID,
                    HIGH = SECURITY_MANDATORY_HIGH_RID, SYSTEM = SECURITY_MANDATORY_SYSTEM_RID;
    struct Case {
        std::optional<DWORD> ours, theirs;
        bool denied, dropped;
    };
    const Case cases[] = {
        {MEDIUM, MEDIUM, false, false},     // an ordinary program beside this one
        {MEDIUM, LOW, false, false},        // a sandboxed one
        {MEDIUM, HIGH, false, true},        // "Run as administrator"
        {MEDIUM, SYSTEM, false, true},      // a service's window
        {HIGH, HIGH, false, false},         // both elevated
        {HIGH, MEDIUM, false, false},
        {MEDIUM, std::nullopt, true, true}, // its process keeps even its level from us
        {MEDIUM, std::nullopt, false, false},
        {std::nullopt, HIGH, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ours " << c.ours.value_or(0) << ", theirs " << c.theirs.value_or(0)
                                          << (c.denied ? ", open denied" : ""));
        EXPECT_EQ(input_dropped_by_integrity(c.ours, c.theirs, c.denied), c.dropped);
    }
    // This process's own window, and none at all, take input.
    HWND own = CreateWindowExW(0, L"STATIC", L"qc integrity", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(own);
    EXPECT_FALSE(window_of_higher_integrity(own));
    EXPECT_FALSE(window_of_higher_integrity(nullptr));
    DestroyWindow(own);
}

TEST(ScrollGeometry, RegionInsideMonitor) {
    const RECT mon{0, 0, 1920, 1080};
    EXPECT_TRUE(scroll_region_inside(RECT{0, 0, 1920, 1080}, mon));
    EXPECT_TRUE(scroll_region_inside(RECT{10, 10, 20, 20}, mon));
    EXPECT_FALSE(scroll_region_inside(RECT{-1, 10, 20, 20}, mon));
    EXPECT_FALSE(scroll_region_inside(RECT{1900, 10, 1921, 20}, mon));
    EXPECT_FALSE(scroll_region_inside(RECT{10, 1000, 20, 1081}, mon));
    EXPECT_TRUE(scroll_region_inside(RECT{-1900, -10, -1000, 5}, RECT{-1920, -100, 0, 980}));
}

TEST(ScrollGeometry, ClampAnchor) {
    const RECT r{100, 200, 300, 400};
    struct Case {
        POINT in, out;
    } cases[] = {{{150, 250}, {150, 250}}, {{0, 0}, {100, 200}}, {{300, 400}, {299, 399}}, {{999, 250}, {299, 250}}};
    for (const Case& c : cases) {
        POINT p = clamp_scroll_anchor(c.in, r);
        EXPECT_EQ(p.x, c.out.x);
        EXPECT_EQ(p.y, c.out.y);
    }
    POINT z = clamp_scroll_anchor(POINT{5, 5}, RECT{});  // failed GetWindowRect
    EXPECT_EQ(z.x, 0);
    EXPECT_EQ(z.y, 0);
}

TEST(ScrollGeometry, RegionCrop) {
    struct Case {
        RECT region, monitor;
        std::uint32_t w, h;
        RECT want;
    } cases[] = {
        {{100, 50, 400, 250}, {0, 0, 1920, 1080}, 1920, 1080, {100, 50, 400, 250}},
        {{-1820, 50, -1520, 250}, {-1920, 0, 0, 1080}, 1920, 1080, {100, 50, 400, 250}},
        {{1800, 1000, 2000, 1200}, {0, 0, 1920, 1080}, 1920, 1080, {1800, 1000, 1920, 1080}},  // capped
        {{100, 100, 100, 100}, {0, 0, 1920, 1080}, 1920, 1080, {100, 100, 101, 101}},        // at least 1
        {{5000, 5000, 5100, 5100}, {0, 0, 1920, 1080}, 1920, 1080, {1919, 1079, 1920, 1080}}, // kept inside
        {{-50, -50, 100, 100}, {0, 0, 1920, 1080}, 1920, 1080, {0, 0, 150, 150}},
    };
    for (const Case& c : cases) {
        RECT r = scroll_region_crop(c.region, c.monitor, c.w, c.h);
        EXPECT_EQ(r.left, c.want.left);
        EXPECT_EQ(r.top, c.want.top);
        EXPECT_EQ(r.right, c.want.right);
        EXPECT_EQ(r.bottom, c.want.bottom);
    }
}

TEST(ScrollGeometry, SidePoint) {
    struct Case {
        RECT window;
        int ref_x, y;
        POINT want;
    } cases[] = {
        {{0, 0, 800, 600}, 400, 300, {25, 300}},       // margin 25; both 375 away: the left one
        {{0, 0, 1600, 600}, 100, 300, {1550, 300}},    // margin 50, right is farther
        {{0, 0, 4000, 600}, 3900, 300, {64, 300}},     // margin capped at 64
        {{0, 0, 100, 600}, 90, 300, {24, 300}},        // margin at least 24
        {{100, 100, 300, 300}, 120, 900, {276, 299}},  // y clamped into the window
    };
    for (const Case& c : cases) {
        POINT p = scroll_side_point(c.window, c.ref_x, c.y);
        EXPECT_EQ(p.x, c.want.x) << c.window.right;
        EXPECT_EQ(p.y, c.want.y) << c.window.right;
    }
}

TEST(ScrollGeometry, ScrolledViewInAFrame) {
    struct Case {
        RECT view, frame;
        std::uint32_t width, height;
        std::optional<ScrollViewArea> want;
    };
    const Case cases[] = {
        {{107, 165, 1102, 862}, {100, 120, 1126, 889}, 1026, 769, ScrollViewArea{7, 45, 1002, 742}},
        // A frame of another size shows another part of the screen.
        {{107, 165, 1102, 862}, {100, 120, 1126, 889}, 1026, 770, std::nullopt},
        // Cut to the frame (a region across the view's middle).
        {{107, 165, 1102, 862}, {300, 200, 700, 600}, 400, 400, ScrollViewArea{0, 0, 400, 400}},
        {{107, 165, 1102, 862}, {300, 700, 700, 1000}, 400, 300, ScrollViewArea{0, 0, 400, 162}},
        // Too little of the view inside the frame.
        {{107, 165, 1102, 862}, {300, 800, 700, 1000}, 400, 200, std::nullopt},
        {{107, 165, 1102, 862}, {1090, 120, 1200, 889}, 110, 769, std::nullopt},
        {{107, 165, 1102, 862}, {2000, 120, 2400, 889}, 400, 769, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = scroll_view_in_frame(c.view, c.frame, c.width, c.height);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.frame.left << "," << c.frame.top << " " << c.height;
        if (!got) continue;
        EXPECT_EQ(got->in_frame, *c.want) << c.frame.left << "," << c.frame.top;
        EXPECT_EQ(got->on_screen.left - c.frame.left, LONG(c.want->left));
        EXPECT_EQ(got->on_screen.bottom - c.frame.top, LONG(c.want->bottom));
    }
}

TEST(ScrollSteps, ShortProvenStepsAreWidened) {
    struct Case {
        int notches;
        std::uint32_t shift, band;
        int want;
    };
    const Case cases[] = {
        {3, 42, 697, 16},    // a line of 14 rows a notch: about a third of the view is 16 lines
        {3, 126, 697, 5},    // three lines a notch: 15 lines
        {3, 140, 697, 3},    // a fifth of the view or more stays
        {1, 14, 697, 16},    // one line a notch
        {3, 3, 6000, 40},    // at most 40 notches
        {3, 600, 697, 3},    // a long step stays
        {3, 0, 697, 3},      // nothing moved
        {0, 14, 697, 0},     // no notches (line-scroll messages)
    };
    for (const Case& c : cases)
        EXPECT_EQ(scroll_widened_notches(c.notches, c.shift, c.band), c.want) << c.notches << " " << c.shift << " " << c.band;
}

TEST(ScrollSteps, ShortPartialDeltasAreWidenedBelowANotch) {
    struct Case {
        int delta;
        std::uint32_t shift, band;
        int want;
    };
    const Case cases[] = {
        {15, 75, 600, 40},   // a view a notch: an eighth of one is 75 rows; a third of the view is 40
        {40, 200, 600, 40},  // a third of the view stays
        {15, 5, 600, 119},   // a slow wheel stays below the notch that moved too far
        {40, 0, 600, 40},    // nothing moved
        {120, 10, 600, 120}, // a whole notch is not a part of one
    };
    for (const Case& c : cases)
        EXPECT_EQ(scroll_widened_partial_delta(c.delta, c.shift, c.band), c.want) << c.delta << " " << c.shift;
}

TEST(ScrollSteps, PositionAtTheEnd) {
    struct Case {
        ScrollPosition p;
        bool want;
    };
    const Case cases[] = {
        {{369, 31, 0, 399, 600, 19, 0}, true},   // the last 31 lines in view
        {{368, 31, 0, 399, 600, 19, -8}, true},  // scrolled by pixels: the first line partly above, the last in view
        {{368, 31, 0, 399, 600, 19, 0}, false},  // the last line below the view's foot
        {{360, 40, 0, 399, 600}, true},          // no line height: the bar's range
        {{359, 40, 0, 399, 600}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(scroll_position_at_end(c.p), c.want) << c.p.pos << " " << c.p.first_px;
}

TEST(ScrollSteps, ScrollBarShiftRange) {
    struct Case {
        ScrollPosition before, after;
        double rows_per_unit;
        bool whole_units;
        std::optional<ScrollShiftRange> want;
    };
    const Case cases[] = {
        // The window's own line height: exactly 15 lines of 14 rows, whatever was learnt.
        {{9, 48, 0, 706, 680, 14, 2}, {24, 48, 0, 706, 680, 14, 2}, 13.93, false, ScrollShiftRange{210, 210}},
        {{9, 48, 0, 706, 680, 14}, {24, 48, 0, 706, 680, 14}, 0, false, ScrollShiftRange{210, 210}},
        // Scrolled by pixels: the first line stood 5 rows above the view, then 3 below its top.
        {{9, 48, 0, 706, 680, 19, -5}, {17, 48, 0, 706, 680, 19, 3}, 0, false, ScrollShiftRange{144, 144}},
        {{9, 48, 0, 706, 680, 19, 0}, {17, 48, 0, 706, 680, 19, -8}, 0, false, ScrollShiftRange{160, 160}},
        // Learnt rows a unit that the steps showed whole: give or take one.
        {{9, 48, 0, 706, 680}, {24, 48, 0, 706, 680}, 14.0, true, ScrollShiftRange{209, 211}},
        // Units of another size each side: what was learnt, else the page's.
        {{9, 48, 0, 706, 680, 14}, {24, 48, 0, 706, 680, 15}, 0, false, ScrollShiftRange{206, 215}},
        // A bar in pixels, read to the row: the page's, or give or take one once learnt.
        {{0, 600, 0, 6799, 600}, {200, 600, 0, 6799, 600}, 0, false, ScrollShiftRange{197, 202}},
        {{200, 600, 0, 6799, 600}, {400, 600, 0, 6799, 600}, 1.0, false, ScrollShiftRange{199, 201}},
        // A bar in lines of 17 rows (35 in a view of 600) over a view that moved 200 rows: 11
        // lines read, the move up to a line more or less. Learnt rows a unit that the steps did not
        // show whole (200 / 11) change nothing while the page says its units.
        {{0, 35, 0, 399, 600}, {11, 35, 0, 399, 600}, 0, false, ScrollShiftRange{164, 208}},
        {{11, 35, 0, 399, 600}, {23, 35, 0, 399, 600}, 200.0 / 11, false, ScrollShiftRange{181, 225}},
        {{9, 48, 0, 706, 680}, {24, 48, 0, 706, 680}, 14.0, false, ScrollShiftRange{192, 229}},
        // Without a page: the learnt rows of two units more or less.
        {{0, 0, 0, 399, 600}, {11, 0, 0, 399, 600}, 17.0, false, ScrollShiftRange{152, 222}},
        {{0, 0, 0, 399, 600}, {11, 0, 0, 399, 600}, 0, false, std::nullopt},
        // Not forward.
        {{24, 48, 0, 706, 680, 14}, {24, 48, 0, 706, 680, 14}, 14.0, false, std::nullopt},
        {{24, 48, 0, 706, 680, 14}, {9, 48, 0, 706, 680, 14}, 14.0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = scroll_bar_shift_range(c.before, c.after, c.rows_per_unit, c.whole_units);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.before.pos << " " << c.after.pos;
        if (!got) continue;
        EXPECT_EQ(got->lo, c.want->lo) << c.before.pos << " " << c.after.pos << " " << c.rows_per_unit;
        EXPECT_EQ(got->hi, c.want->hi) << c.before.pos << " " << c.after.pos << " " << c.rows_per_unit;
    }
}

TEST(ScrollGeometry, StatusText) {
    EXPECT_EQ(scroll_status_text(1234), L"Scrolling\u2026  1234 px");
}

// ---- The loop over scripted pages ----

// A page of distinct rows seen through a view, optionally between a fixed header and
// footer and with a browser-like scrollbar (a track with a thumb that follows the
// offset) in the rightmost 16 columns. Each wheel step moves the page `step` rows
// towards its end when the pointer is where the page takes the wheel. Time passes
// only in the pauses, so a run of hundreds of steps takes no real waiting.
class ScriptedPage final : public ScrollFrameSource {
public:
    ScriptedPage(std::uint32_t width, std::uint32_t view, std::uint32_t rows, std::uint32_t step,
                 std::uint32_t header = 0, std::uint32_t footer = 0, bool scrollbar = false)
        : view_{test::make_page(width, rows), view, header, footer, scrollbar}, step_(step) {}

    Result<RgbaImage> capture() override {
        take_late_presses();
        if (torn && torn_now_ && now_ - moved_at_ < std::chrono::milliseconds(torn->ms)) {
            // Caught while it paints: the top rows at the new place, the rest still short of it.
            RgbaImage part = view_.frame(offset_);
            const RgbaImage old = view_.frame(offset_ - std::min(offset_, torn->lag));
            for (std::uint32_t y = std::min(torn->rows, part.height); y < part.height; ++y)
                std::memcpy(part.row(y), old.row(y), part.stride());
            return part;
        }
        if (jitter_after && wheels.size() > *jitter_after) {
            // The view drawn a little differently after every wheel step (colours that vary
            // by a few levels): near every shifted row, exactly at none.
            RgbaImage part = view_.frame(offset_);
            for (std::uint32_t i = 0; i < part.pixels.size(); ++i)
                if (i % 4 != 3)
                    part.pixels[i] = std::uint8_t(std::clamp<int>(
                        part.pixels[i] + int(test::hash32(i + 131 * std::uint32_t(wheels.size())) % 7) - 3, 0, 255));
            return part;
        }
        if (garbled_) {
            // Content that changed everywhere but matches no shift of the previous view.
            RgbaImage noise(view_.page.width, view_.view_height);
            for (std::uint32_t i = 0; i < noise.pixels.size(); ++i)
                noise.pixels[i] = std::uint8_t(test::hash32(i + 7 * std::uint32_t(wheels.size())));
            return noise;
        }
        if (unpainted_captures > 0 && wheels.empty()) {
            // A window still painting: the lower half of its view not drawn yet.
            --unpainted_captures;
            RgbaImage part = view_.frame(offset_);
            for (std::uint32_t y = part.height / 2; y < part.height; ++y) std::memset(part.row(y), 0xFF, part.stride());
            return part;
        }
        if (blot_at && wheels.size() == *blot_at) {
            // Something drawn over the view after that wheel message, until the next one.
            RgbaImage part = view_.frame(offset_);
            for (std::uint32_t y = part.height / 8; y < part.height * 7 / 8; ++y)
                for (std::uint32_t x = 0; x < part.width; ++x) test::set_px(part, x, y, test::hash32(x * 977 + y) & 0xFFFFFF);
            return part;
        }
        if (frozen_picture) return view_.frame(0);
        if (black_picture) return test::filled(view_.page.width, view_.view_height, 0);
        if (sideways_picture) {
            // The page's top, moved to the left as far as the page went down.
            RgbaImage part = view_.frame(0);
            const std::uint32_t by = offset_ % part.width;
            std::vector<std::uint8_t> row(part.stride());
            for (std::uint32_t y = 0; y < part.height; ++y) {
                std::memcpy(row.data(), part.row(y), row.size());
                for (std::uint32_t x = 0; x < part.width; ++x)
                    std::memcpy(part.at(x, y), row.data() + std::size_t((x + by) % part.width) * 4, 4);
            }
            return part;
        }
        if (lagging_ > 0) {
            --lagging_;
            return view_.frame(std::max(offset_before_, offset_ - std::min(offset_, paint_lag_rows)));
        }
        RgbaImage part = view_.frame(offset_);
        if (spinner) {
            // Drawn anew at every look, in place, whatever the page's offset.
            ++spins_;
            for (LONG y = spinner->top; y < spinner->bottom; ++y)
                for (LONG x = spinner->left; x < spinner->right; ++x)
                    test::set_px(part, std::uint32_t(x), std::uint32_t(y),
                                 (x - spinner->left + y - spinner->top + LONG(spins_) * 3) % 12 < 6 ? 0x3060C0 : 0xFFFFFF);
        }
        if (header_names_offset)
            for (std::uint32_t y = 2; y < std::min(view_.header, 10u); ++y)
                for (std::uint32_t x = 0; x < 16; ++x) test::set_px(part, x, y, test::hash32(offset_ * 31 + x) & 0xFFFFFF);
        if (caret_shown_)
            for (std::uint32_t y = 20; y < 28; ++y) std::memset(part.at(10, y), 0, 4);
        return part;
    }
    Status wheel(POINT at, int delta) override {
        if (wheel_refused) return fail(*wheel_refused);
        wheels.push_back(at);
        lagging_ = paint_lag_captures;
        offset_before_ = offset_;
        if (garble_after && wheels.size() > *garble_after) garbled_ = true;
        if (caret_at && caret_at->x == at.x && caret_at->y == at.y) caret_shown_ = !caret_shown_;
        if (stop_after && wheels.size() > *stop_after) {
            // The pill's Ctrl+Shift+S, as the user would press it.
            if (auto pill = find_window_by_class("quillcast_scrollpill", GetCurrentProcessId()))
                PostMessageW(*pill, WM_HOTKEY, SCROLL_PILL_HOTKEY_ID, 0);
        }
        if (session_end_after && wheels.size() > *session_end_after) {
            // Windows ends the session: its message reaches the pill while the run goes on.
            if (auto pill = find_window_by_class("quillcast_scrollpill", GetCurrentProcessId()))
                SendMessageW(*pill, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        }
        if (wheel_up_goes_down && delta > 0) {
            move(*wheel_up_goes_down);
            return {};
        }
        if ((takes_wheel && !takes_wheel(at)) || wheel_still) return {};
        if (per_message) {
            move(delta < 0 ? std::int64_t(step_) : -std::int64_t(step_));
            return {};
        }
        if (notch_only) {
            // A third of `step` for each whole notch; the rest is kept towards the next one.
            const std::int64_t turned = -std::int64_t(delta) + notch_rest_;
            notch_rest_ = turned % 120;
            move(turned / 120 * step_ / 3);
            return {};
        }
        // `step` rows for three notches, a notch's part of it for less.
        const std::int64_t turned = std::int64_t(-delta) * step_ + wheel_rest_;
        wheel_rest_ = turned % 360;
        std::int64_t rows = turned / 360 + std::exchange(kept_rows_, 0);
        if (kept_back && wheels.size() == kept_back->at && rows > 0) {
            kept_rows_ = std::min<std::int64_t>(rows, kept_back->rows);
            rows -= kept_rows_;
        }
        move(rows);
        return {};
    }
    bool scroll_lines(POINT at, int lines) override {
        if (!line_rows || lost_input()) return false;
        if (takes_wheel && !takes_wheel(at)) return true;
        move(std::int64_t(lines) * *line_rows);
        return true;
    }
    bool press_keys(POINT, int presses) override {
        if (!key_rows || lost_input()) return false;
        take_late_presses();
        if (late_keys && presses > 0 && ++key_steps_ >= late_keys->from_step) {
            // The rest of the presses wait behind the ones still queued.
            const int now = std::min(presses, late_keys->at_once);
            if (late_presses_ == 0) late_at_ = now_ + std::chrono::milliseconds(late_keys->ms);
            late_presses_ += presses - now;
            presses = now;
        }
        move(std::int64_t(presses) * *key_rows);
        return true;
    }
    std::optional<RECT> window_rect() override { return rect; }
    void pause(int ms) override { now_ += std::chrono::milliseconds(ms); }
    Clock::time_point now() override { return now_; }
    // The page's scroll bar, when it has one: `bar_unit` rows a unit, its position read
    // `bar_factor` times too far (a bar that does not follow the view).
    std::optional<ScrollPosition> position(POINT) override {
        if (across) {
            // Down it stays at its top; across it stands as far as the page went, or still.
            ScrollPosition p{0, int(view_.content_rows()), 0, int(view_.page.height) - 1, int(view_.content_rows()), 1, 0};
            p.across = *across ? int(offset_) : 0;
            return p;
        }
        if (!bar_unit) return std::nullopt;
        const std::uint32_t u = *bar_unit;
        const int page = int(view_.content_rows() / u);
        // Its last position shows the page's end, as a list's or an edit control's does.
        return ScrollPosition{int(double(offset_) * bar_factor) / int(u), page, 0,
                              int(view_.max_offset() / u) + page - 1, int(view_.content_rows()),
                              bar_rows_known ? int(u) : 0};
    }
    std::vector<POINT> other_anchors() override { return anchors; }
    std::optional<ScrolledView> scrolled_view(POINT, std::uint32_t, std::uint32_t) override { return view; }

    // The page made of its first `period` rows over and over.
    // From row `from` on, the page repeats its rows [from, from + period).
    void page_rows_repeat(std::uint32_t period, std::uint32_t from = 0) {
        for (std::uint32_t y = from + period; y < view_.page.height; ++y)
            std::memcpy(view_.page.row(y), view_.page.row(from + (y - from) % period), view_.page.stride());
    }
    // Rows [y0, y1) of the page white in columns [x0, x1).
    void page_fill(std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) test::set_px(view_.page, x, y, 0xFFFFFF);
    }
    // Lines that look alike, `pitch` rows apart: from column 32 on every line is drawn the
    // same; columns 16-31 (a number's last digits) differ on every row; columns 0-15 (its
    // first digits) change every ten lines.
    void page_lookalike(std::uint32_t pitch) {
        RgbaImage& pg = view_.page;
        for (std::uint32_t y = 0; y < pg.height; ++y) {
            const std::uint32_t line = y / pitch, r = y % pitch;
            for (std::uint32_t x = 0; x < pg.width; ++x) {
                const bool blank = r < 3 || r > 13;
                const std::uint32_t key = x < 16 ? 1000003 * (line / 10 + 1) + r * 37 + x / 4
                                          : x < 32 ? 7919 * (line + 1) + r * 37 + x / 4
                                                   : r * 37 + x / 4;
                test::set_px(pg, x, y, blank ? 0xFFFFFF : test::hash32(key) & 0xFFFFFF);
            }
        }
    }
    // Lines of text TEXT_LINE_PITCH rows apart, sparse black ink in rows 4-11 of each on white.
    void page_text() {
        view_.page = test::make_text_page(view_.page.width, view_.page.height / test::TEXT_LINE_PITCH);
    }
    // Numbered lines whose marks repeat, `pitch` rows apart: columns 0-31 (a number) differ on
    // every line; from column 32 on the marks repeat every `period` lines, as runs of marks that
    // read a number's digits look alike from line to line.
    void page_numbered_marks(std::uint32_t pitch, std::uint32_t period) {
        RgbaImage& pg = view_.page;
        for (std::uint32_t y = 0; y < pg.height; ++y) {
            const std::uint32_t line = y / pitch, r = y % pitch;
            for (std::uint32_t x = 0; x < pg.width; ++x) {
                const bool blank = r < 3 || r > 13;
                const std::uint32_t key =
                    x < 32 ? 7919 * (line + 1) + r * 37 + x / 4 : 104729 * (line % period + 1) + r * 37 + x / 4;
                test::set_px(pg, x, y, blank ? 0xFFFFFF : test::hash32(key) & 0xFFFFFF);
            }
        }
    }
    // An icon at the start of every line, `pitch` rows apart, in columns [0, width): drawn
    // edge to edge, never the page's white, each line's its own.
    void page_icons(std::uint32_t pitch, std::uint32_t width) {
        RgbaImage& pg = view_.page;
        for (std::uint32_t y = 0; y < pg.height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                test::set_px(pg, x, y, test::hash32(104729 * (y / pitch + 1) + (y % pitch) * 37 + x) & 0x7F7F7F);
    }
    [[nodiscard]] std::uint32_t max_offset() const { return view_.max_offset(); }
    [[nodiscard]] RgbaImage frame(std::uint32_t offset) const { return view_.frame(offset); }
    // The whole page with the header and the footer once: what a run to the end stitches.
    [[nodiscard]] RgbaImage whole() const { return view_.expected(); }
    // The page's first `rows` rows, as a run without header or footer that reached them stitches them.
    [[nodiscard]] RgbaImage prefix(std::uint32_t rows) const { return test::rows_of(view_.page, 0, rows); }

    std::vector<POINT> wheels;
    std::function<bool(POINT)> takes_wheel;      // none: every wheel step moves the page
    bool wheel_still = false;                    // the wheel moves nothing, wherever it turns
    // The wheel turned towards the top moves the page this many rows towards its end (an edit
    // control set to a screen a notch, which takes the wheel in its own odd ways).
    std::optional<std::uint32_t> wheel_up_goes_down;
    std::optional<std::size_t> garble_after;     // the views turn to noise after this many steps
    std::optional<std::size_t> blot_at;          // noise over the view after this wheel message, until the next
    std::optional<std::size_t> jitter_after;     // the views vary by a few levels after this many steps
    std::optional<std::size_t> stop_after;       // the user stops the run after this many steps
    std::optional<std::size_t> session_end_after;  // the session ends (for good) after this many steps
    std::optional<std::string> wheel_refused;    // the system takes no wheel input (an elevated window)
    std::optional<RECT> rect;                    // the window's rectangle (window targets)
    std::optional<std::uint32_t> bar_unit;       // the page has a scroll bar of this many rows a unit
    double bar_factor = 1.0;
    std::vector<POINT> anchors;                  // where else the wheel may reach the page
    std::optional<POINT> caret_at;               // the wheel there shows or hides a caret, moving nothing
    std::optional<ScrolledView> view;            // the part of the frames that the scrolling window shows
    bool frozen_picture = false;                 // the captures show the page's top wherever it is
    bool black_picture = false;                  // the captures are all black wherever the page is
    bool sideways_picture = false;               // the picture moves to the left as the page goes down
    bool bar_rows_known = false;                 // the scroll bar says its unit's rows, as an edit control does
    // The page says where it stands down and across (a list view): down never moved, across
    // as far as the page went (true) or never (false).
    std::optional<bool> across;
    bool header_names_offset = false;            // the header's left 16 columns show the offset, as a title may
    std::optional<RECT> spinner;                 // a spot of the view, in its coordinates, that turns at every look
    [[nodiscard]] std::uint32_t offset() const { return offset_; }
    bool per_message = false;                    // each wheel message moves `step` rows, whatever its delta
    std::optional<std::uint32_t> line_rows;      // the page takes line-scroll messages of this many rows
    std::optional<std::uint32_t> key_rows;       // the Down key moves the page this many rows
    bool notch_only = false;                     // the wheel moves the page by whole notches only
    // Line messages and keys reach the page this many times, then no more (a window that
    // went away from under the pointer, or from the front).
    std::optional<std::size_t> lines_and_keys_taken;
    // What a notch-only page keeps of the deltas turned, towards its next notch.
    [[nodiscard]] std::int64_t notch_rest() const { return notch_rest_; }
    // A busy page: its scroll bar is at the new position while the next captures still show
    // the view this many rows short of it.
    std::uint32_t paint_lag_captures = 0, paint_lag_rows = 0;
    std::uint32_t unpainted_captures = 0;  // the first captures show the view half painted
    // A window that paints late: for `ms` of pauses after the move that brings the view to
    // `at`, the view shows its top `rows` rows there and the rest `lag` rows short of it.
    struct Torn {
        std::uint32_t at = 0;
        int ms = 0;
        std::uint32_t rows = 0, lag = 0;
    };
    std::optional<Torn> torn;
    // A busy window that takes its presses late: from its `from_step`th step of presses on,
    // `at_once` of a step's presses move the page at once and the rest `ms` of pauses later.
    struct LateKeys {
        std::size_t from_step = 0;
        int at_once = 0;
        int ms = 0;
    };
    std::optional<LateKeys> late_keys;
    // A window that takes part of a step late: at its `at`th wheel message (from 1) the page
    // moves `rows` short, and moves them with the next message's own move.
    struct KeptBack {
        std::size_t at = 0;
        std::uint32_t rows = 0;
    };
    std::optional<KeptBack> kept_back;

private:
    void take_late_presses() {
        if (late_presses_ == 0 || now_ < late_at_) return;
        move(std::int64_t(late_presses_) * *key_rows);
        late_presses_ = 0;
    }
    bool lost_input() { return lines_and_keys_taken && taken_++ >= *lines_and_keys_taken; }
    void move(std::int64_t rows) {
        moved_at_ = now_;
        offset_ = std::uint32_t(std::clamp<std::int64_t>(std::int64_t(offset_) + rows, 0, max_offset()));
        torn_now_ = torn && offset_ == torn->at;
    }
    test::PageView view_;
    std::uint32_t step_;
    std::uint32_t offset_ = 0;
    std::int64_t wheel_rest_ = 0;
    std::int64_t notch_rest_ = 0;
    std::size_t taken_ = 0;
    std::uint32_t lagging_ = 0, offset_before_ = 0;
    bool torn_now_ = false;
    Clock::time_point moved_at_{};
    std::size_t key_steps_ = 0;
    int late_presses_ = 0;
    Clock::time_point late_at_{};
    bool garbled_ = false;
    bool caret_shown_ = false;
    std::uint32_t spins_ = 0;
    std::int64_t kept_rows_ = 0;
    Clock::time_point now_{};
};

// A window only for the target's handle (its monitor and its class); the views come
// from the script.
struct TargetWindow {
    explicit TargetWindow(const wchar_t* cls = L"STATIC") {
        if (std::wstring_view(cls) != L"STATIC") {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = cls;
            RegisterClassW(&wc);
        }
        hwnd = CreateWindowExW(0, cls, L"qc scripted scroll", WS_POPUP, 100, 100, 400, 600, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }
    ~TargetWindow() { DestroyWindow(hwnd); }
    HWND hwnd = nullptr;
};

// The run's summary line: how many steps it appended.
int steps_in(const std::string& out) {
    const std::size_t at = out.find("scroll capture: ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 16);
}

class ScriptedScrollTest : public ::testing::Test {
protected:
    void SetUp() override { SetCursorPos(20, 20); }
    void TearDown() override {
        POINT p{};
        GetCursorPos(&p);
        EXPECT_EQ(p.x, 20);
        EXPECT_EQ(p.y, 20);
        EXPECT_FALSE(find_window_by_class("quillcast_scrollpill", GetCurrentProcessId()));
    }
    [[nodiscard]] static ScrollTarget region_target() {
        HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
        return ScrollTarget{ScrollTarget::Region{mon, POINT{30, 100}, RECT{0, 0, 64, 200}}};
    }
};

TEST_F(ScriptedScrollTest, TheSafetyLimitsEndTheRunKeepingWhatWasStitched) {
    struct Case {
        std::uint32_t view, rows, step;
        std::size_t wheels;
        std::uint32_t height;
        const char* why;
    };
    const Case cases[] = {
        // 60 rows a step from a 200-row view: 400 steps reach 24,200 rows, below the row limit.
        {200, 30000, 60, 400, 200 + 400 * 60, "it reached its 400-step safety limit before the page ended"},
        // 400 rows a step from a 1000-row view: the 98th step takes the image to 40,200 rows.
        {1000, 50000, 400, 98, 1000 + 98 * 400, "it reached its 40000-pixel safety limit before the page ended"},
    };
    for (const Case& c : cases) {
        ScriptedPage page(64, c.view, c.rows, c.step);
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text();
        const std::string why = fill("scrolling capture ended early after {} steps at {} px: ", c.wheels, c.height) + c.why;
        EXPECT_EQ(got->ended_early, why);
        EXPECT_NE(out.find("scroll: " + why), std::string::npos) << c.why;
        EXPECT_EQ(page.wheels.size(), c.wheels);
        EXPECT_TRUE(got->image == page.prefix(c.height)) << c.why;
    }
}

// A limit reached on a list whose icons fill every row edge to edge (no row of one colour
// across the page) keeps whole lines only: the cut is the gap under the last whole line beside
// the icons, said in words. Lines 17 rows apart, rows 3 to 13 inked, icons in columns 0-7.
TEST_F(ScriptedScrollTest, ALimitOnRowsFilledEdgeToEdgeKeepsWholeLinesOnly) {
    struct Case {
        const char* name;
        ScrollRunOptions options;
        std::uint32_t steps, kept;
        const char* why;
    };
    const Case cases[] = {
        // 4 steps of 50 reach 400 rows, in line 24's ink (rows 391 to 407, inked from 394).
        {"rows", ScrollRunOptions{.max_rows = 400}, 4, 394, "it reached its 400-pixel safety limit before the page ended"},
        // 3 steps reach 350 rows, in line 21's ink (rows 340 to 356, inked from 343).
        {"steps", ScrollRunOptions{.max_steps = 3}, 3, 343, "it reached its 3-step safety limit before the page ended"},
    };
    for (const Case& c : cases) {
        ScriptedPage page(64, 200, 5000, 50);
        page.page_lookalike(17);
        page.page_icons(17, 8);
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page, c.options);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << c.name << got.error().text();
        EXPECT_EQ(got->ended_early, fill("scrolling capture ended early after {} steps at {} px: ", c.steps, c.kept) + c.why)
            << c.name << out;
        EXPECT_NE(out.find(fill("scroll: the last {} rows hold a line cut at the view's foot; left out\n",
                                200 + 50 * c.steps - c.kept)),
                  std::string::npos)
            << c.name << out;
        EXPECT_TRUE(got->image == page.prefix(c.kept)) << c.name << " " << got->image.height << out;
    }
}

// A wheel that moves the page little a notch: once a step's move is proven, the steps are
// widened and the page is taken whole in fewer steps.
TEST_F(ScriptedScrollTest, ShortStepsAreWidenedOnceProven) {
    ScriptedPage page(320, 600, 4000, 30);
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == page.prefix(4000)) << out;
    EXPECT_NE(out.find("scroll: short steps; now 20 notches a step"), std::string::npos) << out;
    // 30 rows a step would take 114 steps; 200 rows a step take 18 after the first.
    EXPECT_LE(page.wheels.size(), 21u) << out;
}

// The position moves but the picture does not: an early end in words, not the page's end,
// and the page scrolled back to where it was.
TEST_F(ScriptedScrollTest, APositionThatMovesWithoutThePictureEndsEarlyAndScrollsBack) {
    ScriptedPage page(64, 200, 1000, 60);
    page.bar_unit = 20;
    page.frozen_picture = true;
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ended_early, "scrolling capture ended early after 0 steps at 200 px: its scroll position moved "
                                "from 0 to 3 but its picture did not") << out;
    EXPECT_EQ(page.offset(), 0u) << out;
    EXPECT_TRUE(got->image == page.frame(0));
}

TEST_F(ScriptedScrollTest, PageEndGivesTheWholePage) {
    ScriptedPage page(64, 200, 1000, 60);
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == page.prefix(1000));
    // 13 steps of 60 rows and a last one of 20; the next moves nothing and ends the run.
    EXPECT_NE(out.find("scroll capture: 14 steps, 64x1000"), std::string::npos) << out;
}

// Wheel input the system refuses (a window of an elevated program) ends the run early with
// that reason, not as a page that ended.
TEST_F(ScriptedScrollTest, AWheelTheSystemRefusesEndsTheRunWithThatReasonNotAsThePagesEnd) {
    ScriptedPage page(64, 200, 1000, 60);
    page.wheel_refused = std::string(SCROLL_ELEVATED_ERROR);
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NE(got->ended_early.find("cannot scroll a window of an elevated program"), std::string::npos)
        << got->ended_early;
    EXPECT_TRUE(got->image == page.frame(0));
    EXPECT_NE(out.find("(ended early)"), std::string::npos) << out;
}

TEST_F(ScriptedScrollTest, AnEarlyEndIsToldAndLoggedWithItsReason) {
    // A page whose paragraph repeats every 48 rows, moved 100 rows a step: 4, 52 and 100
    // rows match the first step as well, and no step before it tells which.
    ScriptedPage page(64, 200, 1000, 100);
    page.page_rows_repeat(48);
    if (auto path = diag_log_path()) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    const std::string why =
        "scrolling capture ended early after 0 steps at 200 px: the view moved by an amount that 3 shifts match "
        "equally (4, 52, 100 rows) and the last step does not tell which";
    EXPECT_EQ(got->ended_early, why);
    EXPECT_TRUE(got->image == page.frame(0));
    EXPECT_NE(out.find("scroll: " + why), std::string::npos) << out;
    EXPECT_NE(out.find("scroll capture: 0 steps, 64x200 (ended early)"), std::string::npos) << out;
    const auto path = diag_log_path();
    ASSERT_TRUE(path);
    EXPECT_NE(read_file(*path).value_or("").find(why), std::string::npos);
}

// Where no position can be read, a tie between shifts is no proof even when one of them is
// the last step's move: a page that turns into one paragraph repeated every 48 rows is taken
// while its steps show how far they went, and ends early in words once they no longer do.
TEST_F(ScriptedScrollTest, ATieThatTheLastStepWouldBreakIsNoProofWithoutAPosition) {
    ScriptedPage page(64, 200, 1000, 100);
    page.page_rows_repeat(48, 300);
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << out;
    EXPECT_EQ(got->ended_early, "scrolling capture ended early after 3 steps at 500 px: the view moved, but the rows "
                                "that match are blank or look alike and do not show how far")
        << out;
    EXPECT_TRUE(got->image == page.prefix(500)) << out;
}

// Numbered lines whose marks repeat every seven lines, on a page whose wheel moves a whole view
// a notch, in proportion to the delta: a step of three views matches the marks at one shift
// while the numbers, which tell the lines apart, follow none. That is no proof of the move:
// the step is undone and taken again smaller, and the page is taken whole. Where nothing
// smaller than a view moves it, the run ends at the first view and says why.
TEST_F(ScriptedScrollTest, AMoveThatTheLinesNumbersDoNotFollowIsNoProof) {
    {
        ScriptedPage page(64, 200, 1200, 600);
        page.page_numbered_marks(16, 7);
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text() << out;
        EXPECT_EQ(got->ended_early, "") << out;
        EXPECT_NE(out.find("scroll: steps too far to match; now a wheel delta of 40 a step"), std::string::npos) << out;
        EXPECT_TRUE(got->image == page.whole()) << got->image.height << out;
    }
    {
        ScriptedPage page(64, 200, 1200, 600);
        page.page_numbered_marks(16, 7);
        page.notch_only = true;  // a view a notch, nothing for less
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text() << out;
        // The first view, up to the gap above line 13, which its foot cuts (rows 195-199 inked).
        EXPECT_EQ(got->ended_early.rfind("scrolling capture ended early after 0 steps at 195 px: the view moved, but ", 0),
                  0u)
            << got->ended_early << out;
        EXPECT_NE(got->ended_early.find("% of what changed follows no move that the rest of it shows"), std::string::npos)
            << out;
        EXPECT_NE(out.find("scroll: the last 5 rows hold a line cut at the view's foot; left out\n"), std::string::npos)
            << out;
        EXPECT_TRUE(got->image == page.prefix(195)) << out;
        EXPECT_EQ(page.offset(), 0u) << out;  // sent back to the view the picture holds
    }
}

// A title that names the position changes in place at every step, beside the columns that
// move (the page has a blank margin under it): it is no part of what moved, and the page's
// every row is proven and taken without a readable position.
// A run over a page under a title `header` rows tall that names its offset, through `target`:
// below the title (the first view's), the page once.
void expect_whole_page_below_title(ScriptedPage& page, std::uint32_t header, const ScrollTarget& target) {
    page.header_names_offset = true;
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(target, page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << out;
    EXPECT_EQ(got->ended_early, "") << out;
    const RgbaImage want = page.whole();
    ASSERT_EQ(got->image.height, want.height) << out;
    for (std::uint32_t y = header; y < want.height; ++y)
        ASSERT_EQ(0, std::memcmp(got->image.row(y), want.row(y), want.stride())) << "row " << y << out;
}

TEST_F(ScriptedScrollTest, ATitleThatNamesThePositionIsNoPartOfTheMoveItProves) {
    constexpr std::uint32_t HEADER = 12;
    ScriptedPage page(64, 200, 1000, 60, HEADER);
    page.page_fill(0, 1000, 0, 16);
    expect_whole_page_below_title(page, HEADER, region_target());
}

// The same title over columns that move below it (no margin under it): its rows stayed where
// the title's text did not change and follow the move nowhere, so they are a bar's, and the
// page is still proven and taken whole.
TEST_F(ScriptedScrollTest, ATitleThatNamesThePositionOverMovingColumnsIsNoPartOfTheMove) {
    constexpr std::uint32_t HEADER = 12;
    ScriptedPage page(64, 200, 1000, 60, HEADER);
    expect_whole_page_below_title(page, HEADER, region_target());
}

TEST_F(ScriptedScrollTest, ContentThatMovesButMatchesNoShiftEndsEarlyKeepingWhatWasStitched) {
    // A region has no other anchor; in a window the step is sent back before another anchor is
    // tried, and noise never shows the last view taken again: no anchor is tried from a view
    // the picture does not hold.
    for (const bool window : {false, true}) {
        ScriptedPage page(64, 200, 5000, 60);
        page.garble_after = 3;
        TargetWindow w;
        page.rect = RECT{100, 100, 500, 700};
        ScrollTarget target = window ? ScrollTarget{ScrollTarget::Window{w.hwnd, POINT{300, 400}}} : region_target();
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(target, page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << window << got.error().text() << out;
        EXPECT_EQ(got->ended_early,
                  "scrolling capture ended early after 3 steps at 380 px: content moved but Quillcast could not stitch "
                  "it reliably");
        // The three steps before the page turned to noise, and nothing of it.
        EXPECT_TRUE(got->image == page.prefix(380)) << window;
        EXPECT_EQ(out.find("retrying"), std::string::npos) << out;
    }
}

// A refused step that moved the view (something drawn over it for a moment, as a pill blinking
// over it) is sent back before the step is tried at another anchor: the retry starts from the
// last view taken, matches one step, and the page is taken whole. Left in place, the retry
// would move the view two steps from it, farther than a step can be matched across.
TEST_F(ScriptedScrollTest, ARefusedStepIsSentBackBeforeItIsTriedAtAnotherAnchor) {
    ScriptedPage page(64, 200, 1200, 600);
    TargetWindow w;
    page.rect = RECT{100, 100, 500, 700};
    page.blot_at = 8;
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(ScrollTarget{ScrollTarget::Window{w.hwnd, POINT{300, 400}}}, page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << out;
    EXPECT_EQ(got->ended_early, "") << out;
    EXPECT_NE(out.find("scroll: anchor blocked; retrying at 300,400"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: main page recovered"), std::string::npos) << out;
    EXPECT_TRUE(got->image == page.whole()) << got->image.height << out;
}

// An early end keeps the proven page up to its last whole line: lines 16 rows apart (rows 3
// to 13 of each inked) under views that cut a line at their foot; the bars below the view are
// the last accepted view's, never the refused one's (noise, here).
TEST_F(ScriptedScrollTest, AnEarlyEndKeepsWholeLinesAndTheLastAcceptedViewsBars) {
    struct Case {
        const char* name;
        std::uint32_t width, view, step, header, footer;
        bool scrolled_view;
        std::uint32_t kept;  // rows of the page kept: up to a gap under a whole line
    };
    const Case cases[] = {
        // 200 + 3 * 60 = 380 rows cut line 24 (rows 368-383) in its ink: kept up to its gap, row 370.
        {"region", 64, 200, 60, 0, 0, false, 371},
        // Fixed bars told by the pixels: 530 + 3 * 120 = 890 rows cut line 56 (880-895).
        {"bars", 320, 600, 120, 40, 30, false, 883},
        // The window's own scrolled view between a title and a status bar.
        {"view", 320, 600, 120, 40, 30, true, 883},
    };
    for (const Case& c : cases) {
        ScriptedPage page(c.width, c.view, 5000, c.step, c.header, c.footer, c.scrolled_view);
        page.page_lookalike(16);
        page.garble_after = 3;
        TargetWindow window;
        ScrollTarget target = region_target();
        if (c.scrolled_view) {
            page.rect = RECT{100, 100, 420, 700};
            page.view = ScrolledView{ScrollViewArea{0, c.header, c.width - 16, c.view - c.footer},
                                     RECT{100, 100 + LONG(c.header), 100 + LONG(c.width) - 16,
                                          100 + LONG(c.view - c.footer)}};
            target = ScrollTarget{ScrollTarget::Window{window.hwnd, POINT{260, 400}}};
        }
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(target, page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << c.name << got.error().text() << out;
        const std::uint32_t height = c.header + c.kept + c.footer;
        EXPECT_EQ(got->ended_early, fill("scrolling capture ended early after 3 steps at {} px: content moved but "
                                         "Quillcast could not stitch it reliably",
                                         height))
            << c.name << out;
        ASSERT_EQ(got->image.height, height) << c.name << out;
        // The refused step undone: the window shows the last view the picture holds.
        EXPECT_EQ(page.offset(), 3 * c.step) << c.name << out;
        const RgbaImage want = page.whole(), last = page.frame(3 * c.step);
        const std::uint32_t x1 = c.width - (c.scrolled_view ? 16 : 0);
        for (std::uint32_t y = 0; y < c.header + c.kept; ++y)
            ASSERT_EQ(0, std::memcmp(got->image.row(y), want.row(y), std::size_t(x1) * 4)) << c.name << " row " << y;
        for (std::uint32_t y = 0; y < c.footer; ++y)
            ASSERT_EQ(0, std::memcmp(got->image.row(c.header + c.kept + y), last.row(c.view - c.footer + y),
                                     last.stride()))
                << c.name << " footer row " << y;
    }
}

// A fresh folder that captures are saved to, with the program's data reset: where the end of
// the session saves what a run had stitched.
fs::path saves_folder_for_session_end(const std::string& name) {
    test::reset_app_data();
    clear_config_cache_for_testing();
    const fs::path saves = test::fresh_temp_dir(name);
    EXPECT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(saves); }));
    return saves;
}

// An early end before the first step keeps the first view up to its last whole line. Dense
// lines 16 rows apart, rows 3 to 13 of each inked in many colours, through a region: a view whose
// foot cuts a line leaves it out and says so, one whose foot is in the gap under a line keeps
// every row. A window taken whole, whose foot may be its own bars: lines of sparse text on white
// (rows 4 to 11 of every 16 inked, each row somewhere) lose the line cut at the foot, above a band of the window's
// own under them (a status bar), which is kept; where no colour is the page's ground (the dense
// lines), nothing tells a cut line from a status bar, and the view is kept whole, without words.
// The same holds where the session ends at the first step: what is saved.
TEST_F(ScriptedScrollTest, AnEarlyEndAtTheFirstViewLeavesOutTheLineCutAtItsFoot) {
    struct Case {
        const char* name;
        bool text, window;
        std::uint32_t view, footer, kept;  // the page's rows in view, the band under them, rows kept of them
        bool session_end = false;
    };
    const Case cases[] = {
        // 200 rows end in line 13's ink (rows 195-199): kept up to row 195.
        {"region", false, false, 200, 0, 195},
        // 207 rows end in the gap under line 13 (rows 206-207 blank): nothing cut.
        {"gap", false, false, 207, 0, 207},
        {"window of dense lines", false, true, 200, 0, 200},
        {"window of dense lines over a status bar", false, true, 200, 30, 200},
        // 200 rows end in line 13's ink (rows 196-199): kept up to row 196, and the band.
        {"window of text", true, true, 200, 0, 196},
        {"window of text over a status bar", true, true, 200, 30, 196},
        // 208 rows end in the gap under line 13: nothing cut.
        {"window of text ending in a gap over a status bar", true, true, 208, 30, 208},
        {"window of text at the session's end", true, true, 200, 30, 196, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t tall = c.view + c.footer, width = c.text ? 320 : 64;
        ScriptedPage page(width, tall, 5000, 60, 0, c.footer);
        if (c.text) page.page_text();
        else page.page_lookalike(16);
        page.garble_after = 0;
        if (c.session_end) page.session_end_after = 0;
        TargetWindow w;
        page.rect = RECT{100, 100, 100 + LONG(width), 100 + LONG(tall)};
        const ScrollTarget target =
            c.window ? ScrollTarget{ScrollTarget::Window{w.hwnd, POINT{130, 160}}} : region_target();
        const fs::path saves = c.session_end ? saves_folder_for_session_end("scroll-first-view-end") : fs::path();
        ScopeExit clean([&] {
            if (c.session_end) test::reset_app_data();
        });
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(target, page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text() << out;
        // The view's rows above the cut, then the band under the view.
        const RgbaImage first = page.frame(0);
        RgbaImage want(first.width, c.kept + c.footer);
        std::memcpy(want.pixels.data(), first.pixels.data(), std::size_t(c.kept) * first.stride());
        std::memcpy(want.row(c.kept), first.row(c.view), std::size_t(c.footer) * first.stride());
        RgbaImage image;
        if (c.session_end) {
            EXPECT_TRUE(got->saved_at_session_end) << out;
            const auto files = test::files_with_extension(saves, L".png");
            ASSERT_EQ(files.size(), 1u) << out;
            auto saved = load_png_file(files[0]);
            ASSERT_TRUE(saved) << saved.error().text();
            image = std::move(*saved);
            const std::string log = read_file(*diag_log_path()).value_or("");
            EXPECT_NE(log.find(fill("scrolling capture ended early after 0 steps at {} px: the session ended", want.height)),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(got->ended_early, fill("scrolling capture ended early after 0 steps at {} px: content moved but "
                                             "Quillcast could not stitch it reliably",
                                             want.height))
                << out;
            image = std::move(got->image);
        }
        EXPECT_TRUE(image == want) << image.height << out;
        const std::size_t said = out.find("scroll: the last ");
        if (c.kept < c.view) {
            EXPECT_NE(out.find(fill("scroll: the last {} rows hold a line cut at the view's foot; left out\n",
                                    c.view - c.kept)),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(said, std::string::npos) << out;
        }
        if (!c.session_end) {
            EXPECT_EQ(page.offset(), 0u) << out;
        }
    }
}

// A spinner fixed in the view, turning on its own at every look, away from the columns that
// follow the move (a blank margin beside the text, or among the lines' own columns): the
// page is still taken whole, the spinner where each view showed it.
TEST_F(ScriptedScrollTest, AFixedSpinnerInTheViewDoesNotEndTheRun) {
    struct Case {
        const char* name;
        RECT spinner;
        bool lookalike;
    };
    const Case cases[] = {
        {"margin", RECT{272, 280, 296, 304}, false},
        {"margin_lookalike", RECT{272, 280, 296, 304}, true},
        {"among_lines", RECT{120, 280, 144, 304}, true},
        {"wide_margin", RECT{244, 280, 300, 330}, true},
        {"wide_among_lines", RECT{100, 280, 156, 330}, true},
    };
    for (const Case& c : cases) {
        ScriptedPage page(320, 600, 2400, 120);
        if (c.lookalike) page.page_lookalike(16);
        page.page_fill(0, 2400, 240, 320);
        page.spinner = c.spinner;
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << c.name << got.error().text() << out;
        EXPECT_EQ(got->ended_early, "") << c.name << out;
        const RgbaImage want = page.whole();
        ASSERT_EQ(got->image.height, want.height) << c.name << out;
        // The first view shows the spinner over the page; every row below it is the page's.
        for (std::uint32_t y = 0; y < want.height; ++y)
            for (std::uint32_t x = 0; x < 240; ++x) {
                const bool spot = LONG(x) >= c.spinner.left && LONG(x) < c.spinner.right && LONG(y) >= c.spinner.top &&
                                  LONG(y) < c.spinner.bottom;
                if (spot) continue;
                ASSERT_EQ(0, std::memcmp(got->image.at(x, y), want.at(x, y), 4)) << c.name << " " << x << "," << y;
            }
        EXPECT_EQ(steps_in(out), 15) << c.name << out;
    }
}

// Where no position can be read, a near match is no proof: the run ends early in words,
// keeping exactly what was stitched.
TEST_F(ScriptedScrollTest, AMoveThatMatchesNearlyButNotExactlyEndsEarlyWithoutAPosition) {
    ScriptedPage page(64, 200, 5000, 60);
    page.jitter_after = 3;
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << out;
    EXPECT_EQ(got->ended_early, "scrolling capture ended early after 3 steps at 380 px: the view moved, but no move "
                                "matches it exactly and its scroll position cannot be read")
        << out;
    EXPECT_TRUE(got->image == page.prefix(380)) << out;
}

TEST_F(ScriptedScrollTest, AFailureIsLoggedInTheWordsOnStandardError) {
    if (auto path = diag_log_path()) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
    ScriptedPage page(64, 60, 1000, 20);  // shorter than a scroll can start from
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_FALSE(got);
    const std::string line = "scrolling capture failed: target too short to scroll-capture";
    EXPECT_NE(out.find("scroll: " + line), std::string::npos) << out;
    const auto path = diag_log_path();
    ASSERT_TRUE(path);
    EXPECT_NE(read_file(*path).value_or("").find(line), std::string::npos);
}

// A page whose paragraph repeats every 48 rows, moved 100 rows a step: 4, 52 and 100 rows
// match each step equally. The scroll bar says which, in rows or in units of 4 rows.
TEST_F(ScriptedScrollTest, TheScrollBarSettlesShiftsThatMatchEqually) {
    for (const std::uint32_t unit : {1u, 4u}) {
        ScriptedPage page(64, 200, 1000, 100);
        page.page_rows_repeat(48);
        page.bar_unit = unit;
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->ended_early, "") << unit;
        EXPECT_TRUE(got->image == page.prefix(1000)) << unit << out;
    }
}

// A page still painting when it is looked at: a window just brought to the front whose
// view is half drawn when the run starts, and a busy page that sets its scroll bar before it
// paints the move. The run waits for the picture instead of ending early or stitching the
// half-drawn view.
TEST_F(ScriptedScrollTest, APictureStillBeingPaintedIsLookedAtAgain) {
    struct Case {
        const char* name;
        std::uint32_t unpainted_first, lagging_steps;
    };
    for (const Case c : {Case{"first view half painted", 1, 0}, Case{"bar ahead of the picture", 0, 2}}) {
        ScriptedPage page(64, 200, 1000, 60);
        page.bar_unit = 1;
        page.unpainted_captures = c.unpainted_first;
        page.paint_lag_captures = c.lagging_steps;
        page.paint_lag_rows = 17;
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->ended_early, "") << c.name << "\n" << out;
        EXPECT_TRUE(got->image == page.prefix(1000)) << c.name << "\n" << out;
    }
}

// A run over a region as tall as the page's view, and what it wrote to standard error.
Result<ScrollCapture> run_in_view_region(ScriptedPage& page, std::uint32_t view, std::string& out) {
    HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    const ScrollTarget target{ScrollTarget::Region{mon, POINT{30, 60}, RECT{0, 0, 64, LONG(view)}}};
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(target, page);
    out = cap.finish();
    return got;
}

// Steps the view cannot be matched across, or that the scroll bar contradicts, end the run
// before anything of them is appended, when no smaller step can be taken.
TEST_F(ScriptedScrollTest, AnUncertainStepEndsTheRunBeforeItIsAppended) {
    struct Case {
        const char* name;
        std::uint32_t view, step;
        std::optional<std::uint32_t> unit;
        double factor;
        const char* why;
    };
    const Case cases[] = {
        {"a view and a half a message", 200, 300, 1u, 1.0,
         "the view moved 296 rows or more in one step, farther than a step can be matched"},
        {"one step tall", 135, 153, 17u, 1.0, "the view moved 133 rows or more in one step, farther than a step can be matched"},
        {"one step tall, no bar", 135, 153, std::nullopt, 1.0, "content moved but Quillcast could not stitch it reliably"},
        {"bar disagrees", 200, 60, 1u, 1.5, "the view matched a move of 60 rows but its scroll bar moved 87 to 92 rows"},
    };
    for (const Case& c : cases) {
        ScriptedPage page(64, c.view, 5000, c.step);
        page.per_message = true;  // a smaller wheel delta goes as far, and no line messages are taken
        page.bar_unit = c.unit;
        page.bar_factor = c.factor;
        std::string out;
        auto got = run_in_view_region(page, c.view, out);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->ended_early, fill("scrolling capture ended early after 0 steps at {} px: ", c.view) + c.why)
            << c.name;
        EXPECT_TRUE(got->image == page.frame(0)) << c.name;
    }
}

// Wheel settings that move the view farther than a view overlaps: the run goes back and
// takes smaller steps, and keeps taking them.
TEST_F(ScriptedScrollTest, StepsTooFarToMatchAreTakenAgainSmaller) {
    struct Case {
        const char* name;
        std::uint32_t view, step;
        bool per_message, notch_only;
        std::optional<std::uint32_t> lines, unit, keys;
        const char* line;
        const char* widened = nullptr;  // the line that says the proven short steps were widened
    };
    const Case cases[] = {
        {"a whole view a notch", 200, 600, false, true, 16u, std::nullopt, std::nullopt,
         "scroll: steps too far to match; now 4 lines a step"},
        {"a page a message", 200, 200, true, false, 16u, std::nullopt, std::nullopt,
         "scroll: steps too far to match; now 4 lines a step"},
        {"a page a message, scroll bar", 200, 200, true, false, 16u, 16u, std::nullopt,
         "scroll: steps too far to match; now 4 lines a step"},
        {"region one step tall", 135, 153, false, false, std::nullopt, std::nullopt, std::nullopt,
         "scroll: steps too far to match; now one notch a step"},
        // A wheel that moves the view in proportion to its delta: a third of a notch moves a
        // third of the view.
        {"a whole view a notch, in proportion", 200, 600, false, false, std::nullopt, std::nullopt, std::nullopt,
         "scroll: steps too far to match; now a wheel delta of 40 a step"},
        // 312 rows a notch: a third of one still goes farther than half a view (104 rows), an
        // eighth moves 39; proven, that step is widened to 65 rows.
        {"three views a notch, in proportion", 200, 936, false, false, std::nullopt, std::nullopt, std::nullopt,
         "scroll: steps too far to match; now a wheel delta of 15 a step",
         "scroll: short steps; now a wheel delta of 25 a step"},
        // Whole notches only and no line messages: the Down key moves it.
        {"a whole view a notch, the Down key", 200, 600, false, true, std::nullopt, std::nullopt, 16u,
         "scroll: steps too far to match; now 4 presses of Down a step"},
    };
    for (const Case& c : cases) {
        // A scroll bar of 16 rows a unit ends at a whole unit.
        ScriptedPage page(64, c.view, 2008, c.step);
        page.per_message = c.per_message;
        page.notch_only = c.notch_only;
        page.line_rows = c.lines;
        page.bar_unit = c.unit;
        page.key_rows = c.keys;
        std::string out;
        auto got = run_in_view_region(page, c.view, out);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->ended_early, "") << c.name << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << out;
        if (c.widened) {
            EXPECT_NE(out.find(c.widened), std::string::npos) << c.name << out;
        }
        EXPECT_TRUE(got->image == page.prefix(2008)) << c.name << " " << got->image.height << out;
        // The parts of a notch that moved nothing were taken back: none is left to add to a
        // later step.
        EXPECT_EQ(page.notch_rest(), 0) << c.name;
    }
}

// A step is widened by the rate that two proven steps in a row sent the same way showed,
// never by one step that moved less than it sent: one whose move a window took partly in the
// next step (widened on it, the next step would go farther than a step can be matched across),
// or the last, cut short by the page's end.
TEST_F(ScriptedScrollTest, AShortStepIsWidenedOnlyByARateTwoStepsShow) {
    struct Case {
        const char* name;
        std::uint32_t rows, step;
        std::optional<ScriptedPage::KeptBack> kept_back;
        const char* widened;  // the line that says the steps were widened; none when they were not
    };
    const Case cases[] = {
        // 180 rows a step; the fifth moves 110 and the sixth 250.
        {"part of a step kept back", 4000, 180, ScriptedPage::KeptBack{5, 70}, nullptr},
        // 200 rows a step over a page whose last step moves 50.
        {"cut short by the page's end", 2050, 200, std::nullopt, nullptr},
        // 30 rows a step, the second 15 and the third 45: widened once two steps in a row moved 30.
        {"short steps, one kept back", 4000, 30, ScriptedPage::KeptBack{2, 15}, "scroll: short steps; now 20 notches a step"},
    };
    for (const Case& c : cases) {
        ScriptedPage page(64, 600, c.rows, c.step);
        page.kept_back = c.kept_back;
        std::string out;
        auto got = run_in_view_region(page, 600, out);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(got->ended_early, "") << c.name << out;
        EXPECT_TRUE(got->image == page.prefix(c.rows)) << c.name << " " << got->image.height << out;
        if (c.widened) {
            EXPECT_NE(out.find(std::string(c.widened) + "\n"), std::string::npos) << c.name << out;
            EXPECT_EQ(out.find("short steps"), out.rfind("short steps")) << c.name << out;
        } else {
            EXPECT_EQ(out.find("short steps"), std::string::npos) << c.name << out;
        }
    }
}

// A view whose picture never reached the screen (all black) while its position moved at every
// step is no capture: the run fails, in words, rather than save a picture of nothing.
TEST_F(ScriptedScrollTest, StepsOverAViewOfOneColourAreAFailureNotACapture) {
    ScriptedPage page(64, 200, 1008, 60);
    page.black_picture = true;
    page.bar_unit = 16u;
    page.bar_rows_known = true;
    std::string out;
    auto got = run_in_view_region(page, 200, out);
    ASSERT_FALSE(got) << out;
    EXPECT_NE(got.error().text().find("showed nothing but one colour: the window's picture did not reach the screen"),
              std::string::npos)
        << got.error().text();
    EXPECT_NE(out.find("scroll: scrolling capture failed: the "), std::string::npos) << out;
}

// A picture that moved to the left is a page that scrolls sideways only where no vertical
// position says the view went down.
TEST_F(ScriptedScrollTest, APageScrollsSidewaysOnlyWhenItsVerticalPositionDidNotMove) {
    for (const bool bar : {false, true}) {
        ScriptedPage page(128, 200, 1008, 24);
        page.sideways_picture = true;
        if (bar) {
            page.bar_unit = 8u;
            page.bar_rows_known = true;
        }
        std::string out;
        auto got = run_in_view_region(page, 200, out);
        ASSERT_TRUE(got) << got.error().text();
        const bool sideways = got->ended_early.find("the page scrolls sideways, not down") != std::string::npos;
        EXPECT_EQ(sideways, !bar) << got->ended_early << "\n" << out;
        EXPECT_NE(got->ended_early, "") << out;
    }
}

// Where the page says how far it stands across as well as down, the position alone tells a page
// that scrolls sideways: one whose position moved across and not down, whatever its picture
// shows, and never one whose position moved neither way.
TEST_F(ScriptedScrollTest, APositionAcrossTellsAPageThatScrollsSideways) {
    struct Case {
        bool moves_across;
        bool sideways_picture;
        bool says_sideways;
    };
    for (const Case c : {Case{true, true, true}, Case{true, false, true}, Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "across " << c.moves_across << ", picture " << c.sideways_picture);
        ScriptedPage page(128, 200, 1008, 24);
        page.across = c.moves_across;
        page.sideways_picture = c.sideways_picture;
        page.garble_after = c.sideways_picture ? std::nullopt : std::optional<std::size_t>(0);
        std::string out;
        auto got = run_in_view_region(page, 200, out);
        ASSERT_TRUE(got) << got.error().text();
        const bool sideways = got->ended_early.find("the page scrolls sideways, not down") != std::string::npos;
        EXPECT_EQ(sideways, c.says_sideways) << got->ended_early << "\n" << out;
        EXPECT_NE(got->ended_early, "") << out;
        EXPECT_EQ(steps_in(out), 0) << out;
        // Moved sideways at any size: no smaller steps are tried for it; the one step is sent
        // back, so the page shows the view kept.
        if (c.says_sideways) {
            EXPECT_EQ(page.wheels.size(), 2u) << out;
        }
    }
}

// A wheel that does not move the view (set to a screen a notch, which the window ignores) while
// the view's position says the page goes on: the other inputs are tried before the run ends and
// the first that moves the view is kept; when none does, the early end says what was tried.
TEST_F(ScriptedScrollTest, AViewTheWheelDoesNotMoveIsTriedWithTheOtherInputs) {
    {
        ScriptedPage page(64, 200, 2008, 60);
        page.wheel_still = true;
        page.line_rows = 16u;
        page.bar_unit = 16u;
        std::string out;
        auto got = run_in_view_region(page, 200, out);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->ended_early, "") << out;
        EXPECT_NE(out.find("scroll: the step did not move the view; now 4 lines a step"), std::string::npos) << out;
        EXPECT_TRUE(got->image == page.prefix(2008)) << got->image.height << out;
    }
    {
        // The same where the wheel towards the top moves the page on, a caret blinks and another
        // anchor shows a still view too: nothing is taken back of a step that moved nothing.
        ScriptedPage page(64, 200, 2008, 60);
        page.wheel_still = true;
        page.wheel_up_goes_down = 3u;
        page.caret_at = POINT{30, 100};  // and a caret blinks at each wheel step at the first anchor
        page.line_rows = 16u;
        page.bar_unit = 16u;
        page.anchors = {POINT{40, 150}};
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->ended_early, "") << out;
        EXPECT_NE(out.find("scroll: anchor blocked; retrying at 40,150"), std::string::npos) << out;
        EXPECT_NE(out.find("scroll: the step did not move the view; now "), std::string::npos) << out;
        EXPECT_TRUE(got->image == page.prefix(2008)) << got->image.height << out;
    }
    {
        ScriptedPage page(64, 200, 2008, 60);
        page.wheel_still = true;
        page.bar_unit = 16u;
        std::string out;
        auto got = run_in_view_region(page, 200, out);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->ended_early,
                  "scrolling capture ended early after 0 steps at 200 px: the view did not move although its scroll "
                  "bar is not at its end; one notch, line-scroll messages, a wheel delta of 40 and a wheel delta of 15 "
                  "did not move it either")
            << out;
        EXPECT_TRUE(got->image == page.frame(0)) << out;
    }
}

// A window that takes or paints its Down presses late (a busy one on a loaded machine), on a
// page that a whole view a notch moves, so that 11 presses a step are taken. The view is looked
// at again, until it is whole, before the step is taken as it stands:
// - caught while it paints, its view torn for a while: on a page of look-alike lines, the lower
//   rows some lines short of the move, where the look-alike text matches exactly and only the
//   numbers do not; or the strip the step exposed still the old pixels where they were (a window
//   that scrolled its pixels and paints that strip late), which no match can prove wrong;
// - holding still with presses still queued: a step that moved fewer rows than its presses move
//   waits for the rest, which would otherwise land in the next step with its own, farther than a
//   step can be matched across.
TEST_F(ScriptedScrollTest, AViewCaughtBeforeTheWindowTookTheWholeStepIsLookedAtAgain) {
    constexpr std::uint32_t PITCH = 17, ROWS = 200 * PITCH, VIEW = 600, STEP = 11 * PITCH;
    // The k-th step of eleven presses (the first press moved a line), caught for `ms`.
    const auto torn = [&](std::uint32_t k, int ms, std::uint32_t rows, std::uint32_t lag) {
        return ScriptedPage::Torn{.at = PITCH + k * STEP, .ms = ms, .rows = rows, .lag = lag};
    };
    struct Case {
        const char* name;
        bool lookalike;
        std::optional<ScriptedPage::Torn> torn;
        std::optional<ScriptedPage::LateKeys> late_keys;
    };
    const Case cases[] = {
        {"look-alike lines, the lower half three lines short", true, torn(5, 250, 300, 3 * PITCH), {}},
        {"look-alike lines, the lower half a line short", true, torn(3, 700, 300, PITCH), {}},
        {"look-alike lines, the exposed strip unpainted", true, torn(1, 250, VIEW - STEP, STEP), {}},
        {"distinct rows, the exposed strip half painted", false, torn(3, 700, VIEW - STEP + 90, STEP), {}},
        {"distinct rows, the strip's last rows unpainted", false, torn(6, 400, VIEW - 40, STEP), {}},
        // From the fourth step of presses on, five come at once and the rest 400 ms later.
        {"late presses", false, {}, ScriptedPage::LateKeys{.from_step = 4, .at_once = 5, .ms = 400}},
    };
    for (const Case& c : cases) {
        ScriptedPage page(160, VIEW, ROWS, 1800);
        if (c.lookalike) page.page_lookalike(PITCH);
        page.notch_only = true;
        page.key_rows = PITCH;
        page.torn = c.torn;
        page.late_keys = c.late_keys;
        std::string out;
        auto got = run_in_view_region(page, VIEW, out);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text() << out;
        EXPECT_NE(out.find("scroll: steps too far to match; now 11 presses of Down a step"), std::string::npos)
            << c.name << out;
        EXPECT_EQ(got->ended_early, "") << c.name << out;
        EXPECT_TRUE(got->image == page.prefix(ROWS)) << c.name << " " << got->image.height << out;
    }
}

// Line messages or keys that stop reaching the window: no end of the page, but an early end
// that says so, keeping what was stitched.
TEST_F(ScriptedScrollTest, AStepThatNothingTakesEndsEarlyNotAsThePagesEnd) {
    struct Case {
        bool keys;
        const char* why;
    };
    for (const Case c : {Case{false, "no window there takes line-scroll messages"},
                         Case{true, "the Down key cannot reach the window, which is not in front"}}) {
        // A notch moves a whole view: one line, then 4 lines (64 rows) a step are taken, until
        // the fifth message or key.
        ScriptedPage page(64, 200, 2008, 600);
        page.notch_only = true;
        (c.keys ? page.key_rows : page.line_rows) = 16u;
        page.lines_and_keys_taken = 4;
        std::string out;
        auto got = run_in_view_region(page, 200, out);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->ended_early, std::string("scrolling capture ended early after 4 steps at 408 px: ") + c.why) << out;
        EXPECT_TRUE(got->image == page.prefix(408)) << got->image.height << out;
    }
}

// Where no position can be read, a page that stops moving at one anchor (a pane that opened
// under it) goes on where a second anchor moves it; it has ended when neither moves it.
TEST_F(ScriptedScrollTest, APageThatStopsAtOneAnchorHasEndedOnlyWhenASecondDoesNotMoveIt) {
    ScriptedPage page(64, 200, 1000, 60);
    page.anchors = {POINT{40, 150}};
    page.takes_wheel = [&page](POINT p) { return p.x != 30 || page.wheels.size() <= 5; };
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ended_early, "") << out;
    EXPECT_TRUE(got->image == page.prefix(1000)) << got->image.height << "\n" << out;
    EXPECT_NE(out.find("scroll: anchor blocked; retrying at 40,150"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: main page recovered"), std::string::npos) << out;
    // The end: nothing moved at the second anchor, then at the first.
    ASSERT_GE(page.wheels.size(), 2u);
    EXPECT_EQ(page.wheels[page.wheels.size() - 2].x, 40);
    EXPECT_EQ(page.wheels.back().x, 30);
}

// The wheel reaches the page only at one point; the run starts elsewhere (a title bar, a
// pane's edge) and finds the page's own scrolled window before taking the page as ended.
TEST_F(ScriptedScrollTest, AFirstStepThatMovesNothingTriesTheOtherAnchors) {
    struct Case {
        std::vector<POINT> anchors;
        bool bar;
        const char* why;  // empty: the whole page
        std::optional<POINT> caret;  // a caret blinks when the wheel is there
    };
    // Where the anchors do not help, the other inputs are tried at the first one.
    const char* still = "the view did not move although its scroll bar is not at its end; one notch, line-scroll "
                        "messages, a wheel delta of 40 and a wheel delta of 15 did not move it either";
    const Case cases[] = {
        {{POINT{40, 150}, POINT{50, 120}}, true, ""},
        {{POINT{50, 120}}, false, ""},
        {{}, true, still},
        {{POINT{40, 150}}, true, still},
        {{POINT{40, 150}}, true, still, POINT{40, 150}},
        {{}, true, still, POINT{30, 100}},
    };
    for (const Case& c : cases) {
        ScriptedPage page(64, 200, 1000, 60);
        page.takes_wheel = [](POINT p) { return p.x == 50 && p.y == 120; };
        page.anchors = c.anchors;
        page.caret_at = c.caret;
        if (c.bar) page.bar_unit = 1;
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(region_target(), page);
        const std::string out = cap.finish();
        ASSERT_TRUE(got) << got.error().text();
        if (*c.why) {
            EXPECT_EQ(got->ended_early, std::string("scrolling capture ended early after 0 steps at 200 px: ") + c.why);
            EXPECT_TRUE(got->image == page.frame(0));
            continue;
        }
        EXPECT_EQ(got->ended_early, "") << out;
        EXPECT_NE(out.find("scroll: page anchored at 50,120"), std::string::npos) << out;
        EXPECT_TRUE(got->image == page.prefix(1000)) << out;
        for (std::size_t i = c.anchors.size() + 1; i < page.wheels.size(); ++i)
            EXPECT_EQ(page.wheels[i].x, 50) << i;
    }
}

TEST_F(ScriptedScrollTest, BlockedAnchorIsRetriedAtTheStartAndRecovers) {
    // Only the middle of the window scrolls; the run moves to a side after its first
    // step, finds it blocked, and goes back to where the user pointed.
    ScriptedPage page(64, 200, 1000, 60);
    page.rect = RECT{100, 100, 500, 700};
    page.takes_wheel = [](POINT p) { return p.x == 300; };
    TargetWindow w;
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(ScrollTarget{ScrollTarget::Window{w.hwnd, POINT{300, 400}}}, page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == page.prefix(1000));
    EXPECT_NE(out.find("scroll: main page anchored at 124,400"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: anchor blocked; retrying at 300,400"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: main page recovered"), std::string::npos) << out;
    ASSERT_GE(page.wheels.size(), 3u);
    EXPECT_EQ(page.wheels[1].x, 124);
    EXPECT_EQ(page.wheels[2].x, 300);
}

TEST_F(ScriptedScrollTest, MemoryRunningOutEndsTheRunAsAStopKeepingWhatWasStitched) {
    // Room for 300 + 2 x 200 rows: the ninth step's 60 rows no longer fit.
    ScriptedPage page(64, 200, 5000, 60);
    ScrollRunOptions options;
    options.stitch_room_rows = 300;
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(region_target(), page, options);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == page.prefix(680));
    EXPECT_NE(out.find("scroll: not enough memory to grow the stitched image to 740 rows; keeping what was stitched"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("scroll capture: 8 steps, 64x680"), std::string::npos) << out;
    EXPECT_EQ(page.wheels.size(), 9u);
}

struct PageCase {
    const char* name;
    std::uint32_t rows, header, footer, step;
    int steps;  // appended steps
};

class ScriptedPageRun : public ScriptedScrollTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ScriptedPageRun, StitchesTheWholePageWithItsBarsOnce) {
    const PageCase& c = GetParam();
    ScriptedPage page(320, 600, c.rows, c.step, c.header, c.footer);
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(steps_in(out), c.steps) << out;
    if (c.header || c.footer) {
        EXPECT_NE(out.find(fill("scroll: chrome \u2014 {}px top, {}px bottom", c.header, c.footer)), std::string::npos)
            << out;
    }
    EXPECT_EQ(got->height, c.header + c.rows + c.footer);
    EXPECT_TRUE(*got == page.whole());
}

INSTANTIATE_TEST_SUITE_P(Pages, ScriptedPageRun,
                         // Steps of the page's step until the view's last rows are in, but for
                         // header_only: a step of 90 of 600 rows, less than a fifth of the view, is
                         // widened once two steps have moved 90 to 6 notches (180 rows), 972 rows in 6
                         // more steps.
                         ::testing::Values(PageCase{"plain", 2000, 0, 0, 120, 12}, PageCase{"bars", 2000, 40, 30, 120, 13},
                                           PageCase{"header_only", 1700, 52, 0, 90, 8},
                                           PageCase{"footer_only", 1900, 0, 44, 150, 9},
                                           PageCase{"last_step_small", 530 + 120 * 5 + 7, 40, 30, 120, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run over a browser's window (the class that has the scrollbar strip), with what
// it wrote to standard error.
Result<RgbaImage> run_in_browser(ScriptedPage& page, std::string* out = nullptr) {
    page.rect = RECT{100, 100, 420, 700};
    TargetWindow browser(L"Chrome_WidgetWin_1");
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(ScrollTarget{ScrollTarget::Window{browser.hwnd, POINT{260, 400}}}, page);
    std::string text = cap.finish();
    if (out) *out = std::move(text);
    return got;
}

// A browser's bar is found from the steps like any page's own; where the page shows none (a bar
// drawn only while the page moves), the browser's 16 columns are taken all the same. Either way
// the real strip shows over the first view's upper half and the last view's lower half only.
TEST_F(ScriptedScrollTest, BrowserWindowKeepsItsRealScrollbarAtStartAndFinishOnly) {
    for (const bool drawn : {true, false}) {
        SCOPED_TRACE(drawn ? "the bar drawn" : "no bar drawn");
        ScriptedPage page(320, 600, 2400, 120, 40, 30, drawn);
        std::string out;
        auto got = run_in_browser(page, &out);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_NE(out.find("scroll: kept browser scrollbar at start and finish"), std::string::npos) << out;
        EXPECT_EQ(out.find("scroll: the 16 columns at the right do not scroll") != std::string::npos, drawn) << out;
        const RgbaImage want = page.whole();
        ASSERT_EQ(got->height, want.height);
        const RgbaImage first = page.frame(0), last = page.frame(page.max_offset());
        // Between, each column of the strip takes its most frequent colour in the first view.
        const std::vector<std::uint32_t> between = scrollbar_strip_row(first, ScrollChrome{40, 30}, 16);
        const std::uint32_t half = (600 - 40 - 30) / 2;
        for (std::uint32_t y = 0; y < want.height; ++y) {
            for (std::uint32_t x = 0; x < want.width; ++x) {
                const std::uint8_t* exp = nullptr;
                if (x < want.width - 16) exp = want.at(x, y);
                else if (y < 40 + half) exp = first.at(x, y);  // the header and the first view's upper half
                else if (y >= want.height - (half + 30)) exp = last.at(x, y - (want.height - last.height));
                else exp = reinterpret_cast<const std::uint8_t*>(&between[x - (want.width - 16)]);
                ASSERT_EQ(0, std::memcmp(got->at(x, y), exp, 4)) << x << "," << y;
            }
        }
        if (drawn) {
            // The thumb gone between: the track alone.
            EXPECT_EQ(std::memcmp(got->at(want.width - 2, 40 + half), "\xE0\xE0\xE0", 3), 0);
        }
    }
}

// A window whose scrolled view is known: only the view is stitched; the bars above and
// below it show once, and its scroll bar beside it keeps its arrows' ends at the top and the
// foot with its track between, whatever the pixels would suggest.
TEST_F(ScriptedScrollTest, AKnownScrolledViewIsStitchedAloneWithItsSurroundingsOnce) {
    ScriptedPage page(320, 600, 2400, 120, 40, 30, true);
    page.rect = RECT{100, 100, 420, 700};
    page.view = ScrolledView{ScrollViewArea{0, 40, 304, 570}, RECT{100, 140, 404, 670}};
    TargetWindow window;
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(ScrollTarget{ScrollTarget::Window{window.hwnd, POINT{260, 400}}}, page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ended_early, "") << out;
    EXPECT_NE(out.find("scroll: scrolled view 0,40 304x530"), std::string::npos) << out;
    EXPECT_EQ(out.find("scroll: chrome"), std::string::npos) << out;
    const RgbaImage want = page.whole();
    ASSERT_EQ(got->image.width, want.width);
    ASSERT_EQ(got->image.height, want.height);
    const RgbaImage first = page.frame(0), last = page.frame(page.max_offset());
    for (std::uint32_t y = 0; y < want.height; ++y) {
        ASSERT_EQ(0, std::memcmp(got->image.row(y), want.row(y), 304 * 4)) << "row " << y;
        for (std::uint32_t x = 304; x < 320; ++x) {
            std::uint8_t track[4] = {0xE0, 0xE0, std::uint8_t(0xE0 + (x & 1)), 255};
            const std::uint8_t* exp = track;
            if (y < 40 + 265) exp = first.at(x, y);
            else if (y >= want.height - 30 - 265) exp = last.at(x, y - (want.height - last.height));
            ASSERT_EQ(0, std::memcmp(got->image.at(x, y), exp, 4)) << x << "," << y;
        }
    }
    // The wheel stays over the view: its anchor near a side is the view's.
    for (const POINT& p : page.wheels) EXPECT_TRUE(p.x >= 100 && p.x < 404 && p.y >= 140 && p.y < 670) << p.x << "," << p.y;
}

TEST_F(ScriptedScrollTest, StoppedRunKeepsTheStitchedRowsAndTheFooter) {
    ScriptedPage page(320, 600, 3000, 120, 40, 30);
    page.stop_after = 4;
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(region_target(), page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NE(out.find("scroll capture: 4 steps, 320x1080 (stopped by the user)"), std::string::npos) << out;
    ASSERT_EQ(got->height, 600u + 4 * 120);
    // Header and four steps of content from the page, then the last frame's footer.
    const RgbaImage want = page.whole();
    EXPECT_EQ(0, std::memcmp(got->pixels.data(), want.pixels.data(), std::size_t(570 + 480) * want.stride()));
    EXPECT_EQ(0, std::memcmp(got->row(1050), page.frame(0).row(570), std::size_t(30) * want.stride()));
}

// The end of the session during a run: what was stitched until then is saved at once as a
// capture of its own (in History), the log gives the early end's words and the file, and the
// run ends as a stop.
// A stop by the user, like every end that is not the page's own, keeps whole lines only: the
// line the last view cut at its foot is left out, and the words say so.
TEST_F(ScriptedScrollTest, AStopKeepsWholeLinesOnly) {
    ScriptedPage page(64, 200, 3400, 50);
    page.page_lookalike(17);  // lines 17 rows apart, rows 3 to 13 of each inked
    page.bar_unit = 1u;
    page.stop_after = 4;
    std::string out;
    auto got = run_in_view_region(page, 200, out);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NE(out.find("scroll capture: 4 steps, 64x394 (stopped by the user)"), std::string::npos) << out;
    // 400 rows stitched end in line 24's ink (rows 391 to 407, inked from 394): left out.
    EXPECT_NE(out.find("scroll: the last 6 rows hold a line cut at the view's foot; left out\n"), std::string::npos) << out;
    EXPECT_TRUE(got->image == page.prefix(394)) << got->image.height << out;
}

TEST_F(ScriptedScrollTest, TheEndOfTheSessionKeepsWhatWasStitched) {
    const fs::path saves = saves_folder_for_session_end("scroll-session-end");
    ScopeExit clean([] { test::reset_app_data(); });
    ScriptedPage page(320, 600, 3000, 120, 40, 30);
    page.session_end_after = 4;
    auto got = run_scroll_capture_with(region_target(), page);
    ASSERT_TRUE(got) << got.error().text();
    const auto files = test::files_with_extension(saves, L".png");
    ASSERT_EQ(files.size(), 1u);
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved) << saved.error().text();
    // The header and four steps of the page, as far as the stitch had come.
    const RgbaImage want = page.whole();
    ASSERT_GE(saved->height, 570u + 4 * 120);
    EXPECT_EQ(saved->width, 320u);
    EXPECT_EQ(0, std::memcmp(saved->pixels.data(), want.pixels.data(), std::size_t(570 + 4 * 120) * want.stride()));
    const std::string log = read_file(*diag_log_path()).value_or("");
    EXPECT_NE(log.find(fill("scrolling capture ended early after 4 steps at {} px: the session ended", saved->height)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("session end: what the scrolling capture stitched was saved to " + path_utf8(files[0])),
              std::string::npos)
        << log;
    auto index = read_history_index(*history_file_path());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1u);
    EXPECT_EQ(index->entries[0].path, files[0]);
    // The run ends there, as a stop.
    EXPECT_EQ(page.wheels.size(), 5u);
}

// The end of the session when the captures folder refuses the write: what was stitched goes
// where the editor's tabs go then (the program's own folder, in History, told at the next
// start), once; the run hands nothing more on to be saved, and the console says the session
// ended.
TEST_F(ScriptedScrollTest, TheEndOfTheSessionKeepsTheStitchOnceWhereTheCapturesFolderRefusesIt) {
    const fs::path saves = saves_folder_for_session_end("scroll-session-end-refused");
    ScopeExit clean([] { test::reset_app_data(); });
    (void)take_captures_kept_at_session_end();
    const std::optional<fs::path> kept_dir = kept_captures_dir();
    ASSERT_TRUE(kept_dir);
    std::error_code ec;
    fs::remove_all(*kept_dir, ec);
    ASSERT_TRUE(test::set_folder_refuses_writes(saves, true));
    ScopeExit writable([&] { (void)test::set_folder_refuses_writes(saves, false); });
    ScriptedPage page(320, 600, 3000, 120, 40, 30);
    page.session_end_after = 4;
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted_with(region_target(), page, {});
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->saved_at_session_end);
    EXPECT_EQ(got->image.height, 0u);
    EXPECT_NE(out.find("scroll capture: 4 steps (the session ended)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(stopped by the user)"), std::string::npos) << out;
    EXPECT_TRUE(test::files_with_extension(saves, L".png").empty());
    const auto kept = test::files_with_extension(*kept_dir, L".png");
    ASSERT_EQ(kept.size(), 1u);
    const std::string log = read_file(*diag_log_path()).value_or("");
    EXPECT_NE(log.find("session end: the scrolling capture could not be saved in the captures folder; it was kept in " +
                       path_utf8(*kept_dir) + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("session end: what the scrolling capture stitched was saved to " + path_utf8(kept[0])),
              std::string::npos)
        << log;
    auto index = read_history_index(*history_file_path());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1u);
    EXPECT_EQ(index->entries[0].path, kept[0]);
    // The next start tells of it.
    EXPECT_EQ(take_captures_kept_at_session_end(), kept);
    fs::remove_all(*kept_dir, ec);
}

// The session ends during a run over a view cut to whole lines, whose client area goes on 10
// rows under them (part of the next line): the picture saved leaves those rows out, as every
// end other than the page's does, in the ground's colour beside the last view's scroll bar and
// above its frame, and says so.
TEST_F(ScriptedScrollTest, TheEndOfTheSessionLeavesOutTheRowsUnderAViewOfWholeLines) {
    const fs::path saves = saves_folder_for_session_end("scroll-session-end-cut");
    ScopeExit clean([] { test::reset_app_data(); });
    ScriptedPage page(320, 600, 2400, 120, 40, 30, true);
    page.rect = RECT{100, 100, 420, 700};
    ScrolledView view{ScrollViewArea{0, 40, 304, 560}, RECT{100, 140, 404, 660}};
    view.cut_rows = 10;
    page.view = view;
    page.session_end_after = 4;
    TargetWindow window;
    test::StderrCapture cap;
    auto got = run_scroll_capture_with(ScrollTarget{ScrollTarget::Window{window.hwnd, POINT{260, 400}}}, page);
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    const std::vector<std::string> lines = test::text_lines(out);
    EXPECT_NE(std::ranges::find(lines, "scroll: the last 10 rows hold a line cut at the view's foot; left out"), lines.end())
        << out;
    const auto files = test::files_with_extension(saves, L".png");
    ASSERT_EQ(files.size(), 1u);
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved) << saved.error().text();
    // Above the view's first frame, 520 view rows and four steps of 120, then the 40 rows under it.
    ASSERT_EQ(saved->height, 40u + 520 + 4 * 120 + 40) << out;
    const RgbaImage want = page.whole(), last = page.frame(4 * 120);
    for (std::uint32_t y = 0; y < 1040; ++y) ASSERT_EQ(0, std::memcmp(saved->row(y), want.row(y), 304 * 4)) << "row " << y;
    for (std::uint32_t y = 1040; y < saved->height; ++y) {
        const std::uint32_t from = y < 1050 ? 304 : 0;  // under the whole lines: the last frame beside them only
        ASSERT_EQ(0, std::memcmp(saved->at(from, y), last.at(from, y - 1040 + 560), (320 - from) * 4)) << "row " << y;
        for (std::uint32_t x = 0; x < 304 && y < 1050; ++x)
            ASSERT_EQ(0, std::memcmp(saved->at(x, y), saved->at(0, 1040), 4)) << x << "," << y;
    }
}

TEST_F(ScriptedScrollTest, PageThatFitsTheViewGivesTheFirstFrame) {
    ScriptedPage page(320, 600, 530, 120, 40, 30, true);
    auto got = run_in_browser(page);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == page.frame(0));
}

// ---- Sessions over the fixture page ----

constexpr int PAGE_X = 200, PAGE_Y = 200, PAGE_W = 480, PAGE_H = 600;
constexpr int HEADER = 40, FOOTER = 30, NOTCH = 40;

fs::path fixture_exe() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return fs::path(exe).parent_path() / L"scroll_page.exe";
}

UniqueHandle start_program(const fs::path& exe, const std::wstring& args) {
    std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return {};
    }
    CloseHandle(pi.hThread);
    return UniqueHandle(pi.hProcess);
}

enum class Frame { None, Titled };

std::wstring page_args(const std::string& title, int rows, Frame frame = Frame::None, int height = PAGE_H) {
    return to_wide(std::string(frame == Frame::Titled ? "--titled 1 " : "") + "--title " + title + " --x " +
                   std::to_string(PAGE_X) + " --y " + std::to_string(PAGE_Y) + " --width " + std::to_string(PAGE_W) +
                   " --height " + std::to_string(height) + " --rows " + std::to_string(rows) + " --header " +
                   std::to_string(HEADER) + " --footer " + std::to_string(FOOTER) + " --notch " +
                   std::to_string(NOTCH));
}

// The page as the fixture draws it whole: header once, every row, footer once.
RgbaImage dump_page(int rows) {
    const fs::path out = test::fresh_temp_dir("scroll-page") / "page.bin";
    UniqueHandle p = start_program(fixture_exe(), page_args("dump", rows) + L" --dump \"" + out.wstring() + L"\"");
    EXPECT_EQ(test::wait_process(p.get(), 20s), 0);
    auto bytes = read_file(out);
    if (!bytes || bytes->size() < 12 || bytes->compare(0, 4, "QCPG") != 0) {
        ADD_FAILURE() << "no page dump";
        return {};
    }
    std::uint32_t dims[2];
    std::memcpy(dims, bytes->data() + 4, 8);
    RgbaImage img(dims[0], dims[1]);
    if (bytes->size() != 12 + img.pixels.size()) {
        ADD_FAILURE() << "short page dump";
        return {};
    }
    std::memcpy(img.pixels.data(), bytes->data() + 12, img.pixels.size());
    return img;
}

RgbaImage expected_page(int rows) {
    static std::map<int, RgbaImage> cache;  // the stop tests share one page
    auto it = cache.find(rows);
    if (it == cache.end()) it = cache.emplace(rows, dump_page(rows)).first;
    return it->second;
}

int page_offset(HWND page) {
    wchar_t title[256] = {};
    GetWindowTextW(page, title, 256);
    const wchar_t* at = std::wcsstr(title, L"offset=");
    return at ? _wtoi(at + 7) : -1;
}

// The visible top-level window titled `title` once it shows (within 20 s), or null.
HWND wait_for_shown_window(const std::string& title) {
    HWND hwnd = nullptr;
    EXPECT_TRUE(test::wait_until([&] {
        auto w = find_window_by_title(title);
        if (w) hwnd = *w;
        return w.has_value() && IsWindowVisible(hwnd);
    }, 20s)) << "no window " << title;
    return hwnd;
}

// A run on `target` with the scroll log on; `out` gets what the run wrote.
Result<ScrollCapture> run_logged(const ScrollTarget& target, std::string& out,
                                 const std::optional<ScrollRunOptions>& options = std::nullopt) {
    SetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", L"1");
    test::StderrCapture cap;
    auto got = options ? run_scroll_capture_noted(target, *options) : run_scroll_capture_noted(target);
    out = cap.finish();
    SetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", nullptr);
    return got;
}

// The fixture window, shown and foreground, for one test.
struct PageWindow {
    UniqueHandle process;
    HWND hwnd = nullptr;

    explicit PageWindow(const std::string& title, int rows, Frame frame = Frame::None, int height = PAGE_H) {
        process = start_program(fixture_exe(), page_args(title, rows, frame, height));
        hwnd = wait_for_shown_window(title + " offset=0");
        if (hwnd) SetForegroundWindow(hwnd);
    }
    ~PageWindow() {
        if (process) {
            TerminateProcess(process.get(), 0);
            test::wait_process(process.get(), 10s);
        }
    }
    [[nodiscard]] ScrollTarget window_target() const {
        return ScrollTarget{ScrollTarget::Window{hwnd, POINT{PAGE_X + PAGE_W / 2, PAGE_Y + PAGE_H / 2}}};
    }
};

// Whether one whole line of the output (CR LF or LF ended) is exactly `line`.
bool has_line(const std::string& out, const std::string& line) {
    const std::vector<std::string> lines = test::text_lines(out);
    return std::ranges::find(lines, line) != lines.end();
}

// Header, the first `content` rows of the page and the footer, as a stopped run gives them.
bool is_page_prefix(const RgbaImage& got, const RgbaImage& page) {
    if (got.width != page.width || got.height < HEADER + FOOTER || got.height > page.height) return false;
    const std::size_t top = std::size_t(got.height - FOOTER) * got.stride();
    if (std::memcmp(got.pixels.data(), page.pixels.data(), top) != 0) return false;
    return std::memcmp(got.pixels.data() + top, page.row(page.height - FOOTER), std::size_t(FOOTER) * got.stride()) == 0;
}

class ScrollSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        select_capture_standin(true);
        // Away from every page. On a display that has just started (more slowly on a loaded
        // machine), Wine neither places the pointer nor reads where it is: it reads 0,0 and later,
        // on its own, the display's own place. So the set-up waits until the pointer is where it
        // was put: from then on a reading is the truth a run must leave unchanged.
        // Wine places it only for the process whose window is in front: a small one of ours is
        // shown under the place while it is put there.
        const HWND front = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"qc pointer", WS_POPUP | WS_VISIBLE, 0, 0, 40,
                                           40, nullptr, nullptr, nullptr, nullptr);
        if (front) SetForegroundWindow(front);
        SetCursorPos(20, 20);
        const bool placed = test::wait_until(
            [] {
                POINT p{};
                if (GetCursorPos(&p) && p.x == 20 && p.y == 20) return true;
                SetCursorPos(20, 20);
                return false;
            },
            std::chrono::seconds(40));
        if (front) DestroyWindow(front);
        ASSERT_TRUE(placed) << "the display never let the pointer be placed";
        ASSERT_TRUE(GetCursorPos(&pointer_before_));
    }
    void TearDown() override { select_capture_standin(false); }
    void expect_pointer_back() const {
        POINT p{};
        GetCursorPos(&p);
        EXPECT_EQ(p.x, pointer_before_.x);
        EXPECT_EQ(p.y, pointer_before_.y);
    }
    POINT pointer_before_{};
};

TEST_F(ScrollSessionTest, WindowPageStitchesToTheWholePage) {
    const int rows = 32;  // 768 content rows, 530 in view: 2 steps
    RgbaImage want = expected_page(rows);
    PageWindow page("qc-scroll-whole", rows);
    ASSERT_TRUE(page.hwnd);
    test::StderrCapture cap;
    auto got = run_scroll_capture(page.window_target());
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NE(out.find("scroll: wheel anchor 440,500"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: chrome \u2014 40px top, 30px bottom"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "scroll capture: 2 steps, 480x" + std::to_string(want.height))) << out;
    EXPECT_EQ(got->width, want.width);
    EXPECT_EQ(got->height, want.height);
    EXPECT_TRUE(*got == want);
    EXPECT_EQ(page_offset(page.hwnd), rows * 24 - (PAGE_H - HEADER - FOOTER));
    expect_pointer_back();
    EXPECT_FALSE(find_window_by_class("quillcast_scrollpill", GetCurrentProcessId()));
}

TEST_F(ScrollSessionTest, PageThatDoesNotMoveGivesTheFirstFrame) {
    const int rows = 20;  // 480 rows fit the 530-row view
    RgbaImage want = expected_page(rows);
    PageWindow page("qc-scroll-still", rows);
    ASSERT_TRUE(page.hwnd);
    SetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", L"");
    test::StderrCapture cap;
    auto got = run_scroll_capture(page.window_target());
    const std::string out = cap.finish();
    SetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", nullptr);
    ASSERT_TRUE(got) << got.error().text();
    // An empty value still asks for the per-step line; nothing moved, so the idle value is 0.
    EXPECT_NE(out.find("step 0: shift="), std::string::npos) << out;
    EXPECT_NE(out.find(" idle=0.00 view=0..600"), std::string::npos) << out;
    EXPECT_TRUE(has_line(out, "scroll capture: 0 steps, 480x600")) << out;
    ASSERT_EQ(got->height, std::uint32_t(PAGE_H));
    EXPECT_EQ(0, std::memcmp(got->pixels.data(), want.pixels.data(), std::size_t(HEADER + rows * 24) * got->stride()));
    expect_pointer_back();
}

// A scrolling capture in a process of its own, as the program runs one: the window whose
// title holds args[0]; "image WxH" or "error TEXT", then what the run printed, go to args[1].
QC_TEST_CHILD(scroll_window) {
    if (args.size() < 2) return 2;
    select_capture_standin(true);
    const auto window = find_window_by_title(args[0]);
    if (!window) return 3;
    RECT r{};
    GetWindowRect(*window, &r);
    test::StderrCapture cap;
    const POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    auto got = run_scroll_capture(ScrollTarget{ScrollTarget::Window{*window, centre}});
    const std::string out = cap.finish();
    const std::string report = got ? "image " + std::to_string(got->width) + "x" + std::to_string(got->height)
                                   : "error " + got.error().text();
    return write_file(fs::path(args[1]), report + "\n" + out) ? 0 : 4;
}

// A window with a title bar that does not scroll gives its first frame: the pill that
// shows over it takes no activation, so the title bar looks the same in every frame.
TEST_F(ScrollSessionTest, TitledWindowThatDoesNotMoveGivesTheFirstFrame) {
    // The page fits its view: nothing moves, and the title bar is a good part of the window.
    const int rows = 7, height = HEADER + rows * 24 + FOOTER;
    PageWindow page("qc-scroll-titled", rows, Frame::Titled, height);
    ASSERT_TRUE(page.hwnd);
    ASSERT_TRUE(test::wait_until([&] { return GetForegroundWindow() == page.hwnd; }, 10s));
    RECT r{};
    GetWindowRect(page.hwnd, &r);
    const std::string size = std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
    const fs::path report = test::fresh_temp_dir("scroll-titled") / "report.txt";
    ASSERT_EQ(test::run_child("scroll_window", {"qc-scroll-titled offset=0", path_utf8(report)}), 0);
    const std::string out = read_file(report).value_or("");
    EXPECT_EQ(out.substr(0, out.find('\n')), "image " + size) << out;
    EXPECT_TRUE(has_line(out, "scroll capture: 0 steps, " + size)) << out;
    EXPECT_EQ(out.find("changed a little"), std::string::npos) << out;
    EXPECT_EQ(GetForegroundWindow(), page.hwnd);
    expect_pointer_back();
}

enum class StopBy { Esc, StopButton, Hotkey };

class ScrollStopTest : public ScrollSessionTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(ScrollStopTest, StopKeepsWhatWasStitched) {
    const int rows = 200;
    RgbaImage want = expected_page(rows);
    PageWindow page("qc-scroll-stop", rows);
    ASSERT_TRUE(page.hwnd);
    const StopBy how = GetParam();
    std::atomic<bool> done{false}, sent{false};
    std::wstring hint_seen;
    std::thread stopper([&] {
        // Once a few steps have gone by, stop the run the chosen way.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < deadline && page_offset(page.hwnd) < 240)
            std::this_thread::sleep_for(10ms);
        if (done) return;
        auto pill = find_window_by_class("quillcast_scrollpill", GetCurrentProcessId());
        if (how == StopBy::Esc) {
            test::press_chord({VK_CONTROL, VK_MENU, 'K'});  // the program's own shortcut: ignored meanwhile
            test::press_chord({VK_ESCAPE});
        }
        else if (how == StopBy::Hotkey) test::press_chord({VK_CONTROL, VK_SHIFT, 'S'});
        else if (pill) {
            auto* st = window_state<ScrollPillState>(*pill);
            if (st) hint_seen = st->hint;
            const RECT b = st ? st->stop_button : RECT{};
            PostMessageW(*pill, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((b.left + b.right) / 2, (b.top + b.bottom) / 2));
        }
        sent = true;
    });
    // With the shortcut held by someone else, the hint says so and the button still stops.
    const bool take_hotkey = how == StopBy::StopButton;
    const bool app_shortcut = how == StopBy::Esc;
    if (app_shortcut) {
        ASSERT_TRUE(RegisterHotKey(nullptr, 78, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'K'));
    }
    if (take_hotkey) {
        ASSERT_TRUE(RegisterHotKey(nullptr, 77, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'S'));
    }
    test::StderrCapture cap;
    auto got = run_scroll_capture(page.window_target());
    const std::string out = cap.finish();
    done = true;
    stopper.join();
    EXPECT_NE(out.find(" (stopped by the user)"), std::string::npos) << out;
    if (take_hotkey) UnregisterHotKey(nullptr, 77);
    if (app_shortcut) {
        UnregisterHotKey(nullptr, 78);
        MSG msg{};
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) << "a global shortcut got through";
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(got) << got.error().text();
    // Stopped after at least the first step and well before the end (the page is 4800 rows),
    // its last row whole: the one the last view cut at its foot is left out.
    constexpr std::uint32_t ROW = 24;  // the fixture's row height
    EXPECT_LT(got->height, want.height);
    EXPECT_GE(got->height, std::uint32_t(PAGE_H + 120 - ROW)) << out;
    EXPECT_EQ((got->height - HEADER - FOOTER) % ROW, 0u) << out;
    EXPECT_TRUE(is_page_prefix(*got, want));
    if (take_hotkey) {
        EXPECT_EQ(hint_seen, L"Esc or the Stop button to stop");
        EXPECT_NE(out.find("scroll: Ctrl+Shift+S is already taken; Esc and Stop still work"), std::string::npos) << out;
    }
    expect_pointer_back();
}

INSTANTIATE_TEST_SUITE_P(Ways, ScrollStopTest, ::testing::Values(StopBy::Esc, StopBy::StopButton, StopBy::Hotkey),
                         [](const auto& info) {
                             return std::string(info.param == StopBy::Esc        ? "Esc"
                                                : info.param == StopBy::Hotkey ? "Hotkey"
                                                                               : "StopButton");
                         });

TEST_F(ScrollSessionTest, ResizedWindowEndsEarlyKeepingWhatWasStitched) {
    const RgbaImage want = expected_page(200);
    PageWindow page("qc-scroll-resize", 200);
    ASSERT_TRUE(page.hwnd);
    std::atomic<bool> done{false};
    std::thread resizer([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < deadline && page_offset(page.hwnd) < 240)
            std::this_thread::sleep_for(10ms);
        if (!done) SetWindowPos(page.hwnd, nullptr, 0, 0, PAGE_W - 40, PAGE_H, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
    auto got = run_scroll_capture_noted(page.window_target());
    done = true;
    resizer.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->ended_early.starts_with("scrolling capture ended early after ")) << got->ended_early;
    EXPECT_TRUE(got->ended_early.ends_with(" px: the scrolling target changed size during capture")) << got->ended_early;
    // What was stitched before the window changed, its footer once.
    EXPECT_GT(got->image.height, std::uint32_t(PAGE_H));
    EXPECT_TRUE(is_page_prefix(got->image, want));
    expect_pointer_back();
    EXPECT_FALSE(find_window_by_class("quillcast_scrollpill", GetCurrentProcessId()));
}

TEST_F(ScrollSessionTest, ShortRegionIsRefused) {
    HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    auto got = run_scroll_capture(ScrollTarget{ScrollTarget::Region{mon, POINT{400, 330}, RECT{300, 300, 600, 360}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "target too short to scroll-capture");
    expect_pointer_back();
}

TEST_F(ScrollSessionTest, RegionAcrossMonitorsIsRefusedBeforeAnythingMoves) {
    HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO mi{sizeof(mi)};
    ASSERT_TRUE(GetMonitorInfoW(mon, &mi));
    const RECT across{mi.rcMonitor.right - 100, 100, mi.rcMonitor.right + 100, 500};
    auto got = run_scroll_capture(ScrollTarget{ScrollTarget::Region{mon, POINT{mi.rcMonitor.right - 50, 200}, across}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "Scrolling capture regions must stay on one monitor. Select the scrollable area on a single display.");
    expect_pointer_back();
}

TEST_F(ScrollSessionTest, QuitDuringTheRunIsPostedAgain) {
    PageWindow page("qc-scroll-quit", 200);
    ASSERT_TRUE(page.hwnd);
    // The quit is waiting before the run starts; the run ends on it and hands it back.
    PostQuitMessage(7);
    auto got = run_scroll_capture(page.window_target());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->height, std::uint32_t(PAGE_H));
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
    expect_pointer_back();
}

// ---- A corpus of pages, each stitched whole and checked line by line ----

constexpr int TEXT_PITCH = 17;    // the fixture's text line pitch
constexpr int FIXTURE_BAR = 16;   // its scroll bar's width

struct CorpusPage {
    const char* name;
    const char* text;  // the fixture's --text kind
    int lines;
    int header = 0, footer = 0, pane = 0;
    bool scrollbar = true;
    bool region = false;    // through the region road instead of the window road
    bool sideways = false;  // the wheel moves the page sideways
    int height = PAGE_H;
    int notch = 3 * TEXT_PITCH;  // pixels a wheel notch moves the page
    bool per_message = false;    // the page moves `notch` pixels a wheel message, whatever its delta
    const char* smaller = nullptr;  // the line the run writes when it takes smaller steps
    bool custom = false;         // a real scroll bar no other process reads; WM_VSCROLL ignored
    bool fine_wheel = false;     // the wheel moves the page in proportion to its delta
    bool keys = false;           // the Down key moves the page a line
    bool ends_early = false;     // no smaller step moves: an early end in words, keeping lines 1..k
    const char* never_said = nullptr;  // a line the run must not write
    bool titled = false;         // a title bar (naming the page's offset) and a frame around the page
};

std::wstring corpus_args(const CorpusPage& c, const std::string& title, POINT at = {PAGE_X, PAGE_Y}) {
    std::string a = "--title " + title + " --x " + std::to_string(at.x) + " --y " + std::to_string(at.y) +
                    " --width " + std::to_string(PAGE_W) + " --height " + std::to_string(c.height) + " --rows " +
                    std::to_string(c.lines) + " --header " + std::to_string(c.header) + " --footer " +
                    std::to_string(c.footer) + " --notch " + std::to_string(c.notch) + " --text " + c.text +
                    " --scrollbar " + (c.scrollbar ? "1" : "0") + " --pane " + std::to_string(c.pane) +
                    " --sideways " + (c.sideways ? "1" : "0") + " --per-message " + (c.per_message ? "1" : "0") +
                    " --custom " + (c.custom ? "1" : "0") + " --fine-wheel " + (c.fine_wheel ? "1" : "0") +
                    " --keys " + (c.keys ? "1" : "0") + (c.titled ? " --titled 1" : "");
    return to_wide(a);
}

// `more`: further options of the fixture, as the window gets them.
RgbaImage dump_corpus_page(const CorpusPage& c, const std::wstring& more = L"") {
    const fs::path out = test::fresh_temp_dir("scroll-corpus") / "page.bin";
    UniqueHandle p = start_program(fixture_exe(), corpus_args(c, "dump") + more + L" --dump \"" + out.wstring() + L"\"");
    EXPECT_EQ(test::wait_process(p.get(), 20s), 0);
    auto bytes = read_file(out);
    if (!bytes || bytes->size() < 12 || bytes->compare(0, 4, "QCPG") != 0) return {};
    std::uint32_t dims[2];
    std::memcpy(dims, bytes->data() + 4, 8);
    RgbaImage img(dims[0], dims[1]);
    if (bytes->size() != 12 + img.pixels.size()) return {};
    std::memcpy(img.pixels.data(), bytes->data() + 12, img.pixels.size());
    return img;
}

// Which of the page's text lines differ from the page in the stitched image, compared
// line by line in the columns that scroll: each line must be there once, in order, one
// pitch below the one before. "height" when the image is not the page's height.
// Columns of the page's scroll bar at its right edge: the system's for a custom page.
std::uint32_t corpus_bar(const CorpusPage& c) {
    return c.custom ? std::uint32_t(GetSystemMetrics(SM_CXVSCROLL)) : c.scrollbar ? FIXTURE_BAR : 0;
}

std::string wrong_lines(const RgbaImage& got, const RgbaImage& page, const CorpusPage& c) {
    if (got.width != page.width) return "width " + std::to_string(got.width);
    if (got.height != page.height)
        return "height " + std::to_string(got.height) + " instead of " + std::to_string(page.height);
    const std::uint32_t x0 = std::uint32_t(c.pane), x1 = page.width - corpus_bar(c);
    const auto same_rows = [&](std::uint32_t y0, std::uint32_t y1) {
        for (std::uint32_t y = y0; y < y1; ++y)
            if (std::memcmp(got.at(x0, y), page.at(x0, y), std::size_t(x1 - x0) * 4) != 0) return false;
        return true;
    };
    std::string wrong;
    int count = 0;
    if (!same_rows(0, std::uint32_t(c.header))) wrong += "header ";
    const std::uint32_t body = page.height - c.header - c.footer;
    for (std::uint32_t line = 0; line * TEXT_PITCH < body; ++line) {
        const std::uint32_t y0 = c.header + line * TEXT_PITCH;
        if (!same_rows(y0, std::min(y0 + TEXT_PITCH, c.header + body)) && ++count <= 12)
            wrong += std::to_string(line + 1) + " ";
    }
    if (!same_rows(page.height - c.footer, page.height)) wrong += "footer";
    if (count > 12) wrong += "(" + std::to_string(count) + " lines in all)";
    return wrong;
}

// Whether a run that ended early kept exactly the page's top: every row the same as the
// page's, in the columns that scroll, and at least the first view less a line its foot cut.
// Empty when it did.
std::string wrong_kept_part(const RgbaImage& got, const RgbaImage& page, const CorpusPage& c) {
    if (got.width != page.width) return "width " + std::to_string(got.width);
    if (got.height + TEXT_PITCH < std::uint32_t(c.height) || got.height > page.height)
        return "height " + std::to_string(got.height) + " of " + std::to_string(page.height);
    const std::uint32_t x0 = std::uint32_t(c.pane), x1 = page.width - corpus_bar(c);
    for (std::uint32_t y = 0; y < got.height; ++y)
        if (std::memcmp(got.at(x0, y), page.at(x0, y), std::size_t(x1 - x0) * 4) != 0)
            return "row " + std::to_string(y) + " (line " + std::to_string(y / TEXT_PITCH + 1) + ")";
    return "";
}

class ScrollCorpusTest : public ScrollSessionTest, public ::testing::WithParamInterface<CorpusPage> {};

TEST_P(ScrollCorpusTest, StitchesEveryLineOnceInOrder) {
    const CorpusPage& c = GetParam();
    const RgbaImage want = dump_corpus_page(c);
    ASSERT_FALSE(want.empty()) << "no page dump";
    const std::string title = std::string("qc-corpus-") + c.name;
    UniqueHandle process = start_program(fixture_exe(), corpus_args(c, title));
    const HWND hwnd = wait_for_shown_window(title + " offset=0");
    ASSERT_TRUE(hwnd);
    SetForegroundWindow(hwnd);
    const POINT centre{PAGE_X + PAGE_W / 2, PAGE_Y + c.height / 2};
    HMONITOR mon = MonitorFromPoint(centre, MONITOR_DEFAULTTOPRIMARY);
    const ScrollTarget target =
        c.region ? ScrollTarget{ScrollTarget::Region{mon, centre, RECT{PAGE_X, PAGE_Y, PAGE_X + PAGE_W, PAGE_Y + c.height}}}
                 : ScrollTarget{ScrollTarget::Window{hwnd, centre}};
    SetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", L"1");
    test::StderrCapture cap;
    auto got = run_scroll_capture(target);
    const std::string out = cap.finish();
    SetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", nullptr);
    const int offset_after = page_offset(hwnd);
    // A titled window's picture holds its title bar and frame once around the page: the page is
    // its client area's columns, between the rows above and below it.
    RECT outer{}, client{};
    POINT origin{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    ClientToScreen(hwnd, &origin);
    TerminateProcess(process.get(), 0);
    test::wait_process(process.get(), 10s);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    std::uint32_t frame_rows = 0;  // the title bar's and the frame's, above and below the page
    if (c.titled) {
        const std::uint32_t above = std::uint32_t(origin.y - outer.top), below = std::uint32_t(outer.bottom - origin.y - client.bottom);
        ASSERT_GT(got->height, above + below) << out;
        frame_rows = above + below;
        *got = crop_scroll_view(*got, ScrollViewArea{std::uint32_t(origin.x - outer.left), above,
                                                     std::uint32_t(origin.x - outer.left + PAGE_W), got->height - below});
    }
    if (c.never_said) {
        EXPECT_EQ(out.find(c.never_said), std::string::npos) << out;
    }
    if (c.sideways) {
        // The first frame up to its last whole line (less than a line cut at its foot, said in
        // words), and why the run went no further.
        unsigned cut = 0;
        if (const std::size_t at_cut = out.find("scroll: the last "); at_cut != std::string::npos) {
            EXPECT_EQ(std::sscanf(out.c_str() + at_cut, "scroll: the last %u rows hold a line cut", &cut), 1) << out;
        }
        EXPECT_LT(cut, unsigned(TEXT_PITCH)) << out;
        const int kept = c.height - int(cut);
        EXPECT_NE(out.find("scroll: scrolling capture ended early after 0 steps at " + std::to_string(kept + frame_rows) +
                           " px: the page scrolls sideways, not down"),
                  std::string::npos)
            << out;
        ASSERT_EQ(got->height, std::uint32_t(kept));
        const std::uint32_t x1 = got->width - FIXTURE_BAR;
        ASSERT_GE(want.height, std::uint32_t(kept));
        for (std::uint32_t y = 0; y < std::uint32_t(kept - c.footer); ++y)
            ASSERT_EQ(0, std::memcmp(got->row(y), want.row(y), std::size_t(x1) * 4)) << "row " << y;
        // The footer under the page's rows, whole, once.
        for (int y = 0; y < c.footer; ++y)
            ASSERT_EQ(0, std::memcmp(got->row(std::uint32_t(kept - c.footer + y)), want.row(want.height - c.footer + y),
                                     std::size_t(x1) * 4))
                << "footer row " << y;
        if (c.footer > 0) {
            // The foot of the page's rows cuts a line here: the picture ends in the gap above it,
            // and what is left out is that line's, down to the foot.
            const int page_rows = c.height - c.footer, end = kept - c.footer;
            const auto inked = [&](int y) {
                for (std::uint32_t x = 0; x < x1; ++x)
                    if (std::memcmp(want.at(x, std::uint32_t(y)), want.at(0, 0), 4) != 0) return true;
                return false;
            };
            ASSERT_TRUE(inked(page_rows - 1) && inked(page_rows)) << "the foot cuts no line";
            EXPECT_FALSE(inked(end - 1)) << "the picture ends in row " << end - 1 << ", inked\n" << out;
            for (int y = end; y < page_rows; ++y) EXPECT_TRUE(inked(y)) << "a blank row left out: " << y;
        }
    } else if (c.ends_early) {
        // Nothing smaller than a view moves this page: what was stitched, exactly, and why.
        const std::string says = "scroll: scrolling capture ended early after ";
        const std::size_t at = out.find(says);
        ASSERT_NE(at, std::string::npos) << out;
        unsigned steps = 0, px = 0;
        ASSERT_EQ(std::sscanf(out.c_str() + at + says.size(), "%u steps at %u px: ", &steps, &px), 2) << out;
        EXPECT_EQ(px, got->height) << out;
        EXPECT_EQ(wrong_kept_part(*got, want, c), "") << out;
        // The page scrolled back to the last view the picture holds (a line cut at its foot aside).
        unsigned cut = 0;
        const std::string cut_says = "scroll: the last ";
        if (const std::size_t at_cut = out.find(cut_says); at_cut != std::string::npos)
            (void)std::sscanf(out.c_str() + at_cut + cut_says.size(), "%u", &cut);
        EXPECT_EQ(offset_after, int(got->height + cut) - c.height) << out;
    } else {
        EXPECT_EQ(out.find("ended early"), std::string::npos) << out;
        EXPECT_EQ(wrong_lines(*got, want, c), "") << out;
        if (c.smaller) {
            EXPECT_TRUE(has_line(out, c.smaller)) << out;
        }
    }
    expect_pointer_back();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ScrollCorpusTest,
    ::testing::Values(CorpusPage{.name = "numbered", .text = "numbered", .lines = 120},
                      CorpusPage{.name = "numbered_region", .text = "numbered", .lines = 60, .region = true},
                      CorpusPage{.name = "indented", .text = "indent", .lines = 120},
                      CorpusPage{.name = "blank_bands", .text = "blank", .lines = 14},
                      CorpusPage{.name = "wrapped", .text = "wrap", .lines = 120},
                      CorpusPage{.name = "beside_panes", .text = "numbered", .lines = 100, .header = 24, .pane = 140},
                      CorpusPage{.name = "fixed_bars", .text = "indent", .lines = 120, .header = 40, .footer = 30},
                      CorpusPage{.name = "under_two_screens", .text = "numbered", .lines = 45},
                      CorpusPage{.name = "sideways", .text = "indent", .lines = 40, .sideways = true},
                      // Above a footer of its own, whose rows are kept under the page's, and
                      // in a window whose frame's edge has a light row among its dark ones.
                      CorpusPage{.name = "sideways_footer", .text = "indent", .lines = 40, .footer = 30,
                                 .sideways = true},
                      CorpusPage{.name = "sideways_footer_titled", .text = "indent", .lines = 40, .footer = 30,
                                 .sideways = true, .titled = true},
                      // Wheel settings that move a whole view a notch, or a page a wheel message.
                      CorpusPage{.name = "whole_view_per_notch", .text = "numbered", .lines = 120, .notch = PAGE_H,
                                 .smaller = "scroll: steps too far to match; now 11 lines a step"},
                      CorpusPage{.name = "page_per_message", .text = "numbered", .lines = 120,
                                 .notch = PAGE_H - TEXT_PITCH, .per_message = true,
                                 .smaller = "scroll: steps too far to match; now 11 lines a step"},
                      // A custom-drawn page whose lines differ only by their numbers and whose
                      // position no other process reads: a wheel notch moves a whole view, and a
                      // part of a notch moves that part of it, or the Down key moves a line, or
                      // nothing smaller moves it; or a notch moves three lines.
                      CorpusPage{.name = "lookalike_view_per_notch", .text = "lookalike", .lines = 400,
                                 .notch = PAGE_H, .smaller = "scroll: steps too far to match; now a wheel delta of 40 a step",
                                 .custom = true, .fine_wheel = true},
                      // The same page drawing its own scroll bar, no WS_VSCROLL: a step of three
                      // views matches the marks at a shift the numbers do not follow.
                      CorpusPage{.name = "lookalike_view_per_notch_own_bar", .text = "lookalike", .lines = 400,
                                 .notch = PAGE_H, .smaller = "scroll: steps too far to match; now a wheel delta of 40 a step",
                                 .fine_wheel = true},
                      CorpusPage{.name = "lookalike_view_per_notch_down_key", .text = "lookalike", .lines = 400,
                                 .notch = PAGE_H, .smaller = "scroll: steps too far to match; now 11 presses of Down a step",
                                 .custom = true, .keys = true},
                      CorpusPage{.name = "lookalike_view_per_notch_nothing_smaller", .text = "lookalike",
                                 .lines = 400, .notch = PAGE_H, .custom = true, .ends_early = true},
                      CorpusPage{.name = "lookalike_three_lines_per_notch", .text = "lookalike", .lines = 400,
                                 .custom = true},
                      // Two views a notch, in proportion: an eighth of a notch moves 150 rows, and
                      // the last step, cut short by the page's end, is no rate to widen the steps by.
                      CorpusPage{.name = "lookalike_two_views_per_notch", .text = "lookalike", .lines = 400,
                                 .notch = 2 * PAGE_H,
                                 .smaller = "scroll: steps too far to match; now a wheel delta of 15 a step",
                                 .custom = true, .fine_wheel = true, .never_said = "scroll: short steps"},
                      // The same page in a window with a title bar that names the page's offset.
                      CorpusPage{.name = "lookalike_view_per_notch_titled", .text = "lookalike", .lines = 400,
                                 .notch = PAGE_H, .smaller = "scroll: steps too far to match; now a wheel delta of 40 a step",
                                 .custom = true, .fine_wheel = true, .titled = true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run over the corpus page `c` with the fixture's further options `more`, on a window of
// its own: the page's dump, the run's answer, what it wrote, and where the page stood after it.
struct CorpusRun {
    RgbaImage want;
    Result<ScrollCapture> got = fail("not run");
    std::string out;
    int offset = -1;
    std::optional<RgbaImage> last;  // the window's picture after the run
    RECT client{};                  // its client area in that picture
};

CorpusRun run_over_corpus_page(const CorpusPage& c, const std::wstring& more) {
    CorpusRun run;
    run.want = dump_corpus_page(c, more);
    if (run.want.empty()) {
        ADD_FAILURE() << "no page dump";
        return run;
    }
    const std::string title = std::string("qc-corpus-") + c.name;
    UniqueHandle process = start_program(fixture_exe(), corpus_args(c, title) + more);
    const HWND hwnd = wait_for_shown_window(title + " offset=0");
    if (!hwnd) {
        TerminateProcess(process.get(), 0);
        return run;
    }
    SetForegroundWindow(hwnd);
    test::StderrCapture cap;
    run.got = run_scroll_capture_noted(ScrollTarget{ScrollTarget::Window{hwnd, POINT{PAGE_X + PAGE_W / 2, PAGE_Y + c.height / 2}}});
    run.out = cap.finish();
    run.offset = page_offset(hwnd);
    if (auto last = capture_window(hwnd)) run.last = std::move(*last);
    RECT outer{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &run.client);
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&run.client), 2);
    OffsetRect(&run.client, -outer.left, -outer.top);
    TerminateProcess(process.get(), 0);
    test::wait_process(process.get(), 10s);
    return run;
}

// An early end on look-alike lines: from line 60 on the page's lines all read the same, and
// no move over them alone shows how far it went (a custom-drawn page whose position no other
// process reads; a notch, the smallest step that moves it, shows no more). The picture keeps
// exactly the page's rows up to the last step taken, ending at the gap under a whole line,
// with the status bar below them once; the page is scrolled back to that view; the words say
// why. The view's foot cuts a line (535 rows of 17-row lines), so each view ends torn.
TEST_F(ScrollSessionTest, AnEarlyEndOnLookAlikeLinesKeepsTheProvenPageToAWholeLine) {
    const CorpusPage c{.name = "alike_from_60", .text = "lookalike", .lines = 200, .header = HEADER,
                       .footer = FOOTER, .scrollbar = false, .height = 605, .custom = true};
    const CorpusRun run = run_over_corpus_page(c, L" --alike-from 60");
    const RgbaImage& want = run.want;
    const auto& got = run.got;
    const std::string& out = run.out;
    const int offset = run.offset;
    ASSERT_FALSE(want.empty());
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    const RgbaImage& image = got->image;

    unsigned steps = 0, px = 0;
    ASSERT_EQ(std::sscanf(got->ended_early.c_str(), "scrolling capture ended early after %u steps at %u px: ", &steps, &px), 2)
        << out;
    EXPECT_GE(steps, 1u) << out;
    EXPECT_EQ(px, image.height) << out;
    EXPECT_TRUE(got->ended_early.ends_with(": the view moved, but the rows that match are blank or look alike and do "
                                           "not show how far"))
        << out;
    EXPECT_TRUE(has_line(out, "scroll: " + got->ended_early)) << out;

    ASSERT_EQ(image.width, want.width);
    ASSERT_GT(image.height, std::uint32_t(c.height)) << out;
    const std::uint32_t kept = image.height - HEADER - FOOTER;  // the page's rows kept
    const std::uint32_t body = want.height - HEADER - FOOTER;
    ASSERT_LT(kept, body) << out;
    const std::uint32_t x1 = want.width - corpus_bar(c);
    for (std::uint32_t y = 0; y < HEADER + kept; ++y)
        ASSERT_EQ(0, std::memcmp(image.row(y), want.row(y), std::size_t(x1) * 4)) << "row " << y << "\n" << out;
    for (std::uint32_t y = 0; y < FOOTER; ++y)
        ASSERT_EQ(0, std::memcmp(image.row(HEADER + kept + y), want.row(want.height - FOOTER + y), std::size_t(x1) * 4))
            << "status bar row " << y << "\n" << out;
    // No torn line: the line the picture ends in is kept whole, or none of its ink is.
    const auto blank = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t y = HEADER + from; y < HEADER + to; ++y)
            for (std::uint32_t x = 0; x < x1; ++x)
                if (std::memcmp(want.at(x, y), want.at(0, HEADER), 3) != 0) return false;
        return true;
    };
    const std::uint32_t line_top = kept / TEXT_PITCH * TEXT_PITCH;
    EXPECT_TRUE(blank(line_top, kept) || blank(kept, std::min(line_top + TEXT_PITCH, body)))
        << "line " << line_top / TEXT_PITCH + 1 << " torn at row " << kept << "\n" << out;
    // Up to the last step taken: the page stands at that view, whose foot is less than a line
    // below the picture's.
    const int view_rows = c.height - HEADER - FOOTER;
    EXPECT_GE(offset + view_rows, int(kept)) << out;
    EXPECT_LT(offset + view_rows - int(kept), TEXT_PITCH) << offset << "\n" << out;
    expect_pointer_back();
}

// A custom-drawn page (its position unread) that leaves the rows a scroll reveals blank for
// 300 ms while the rows that were in view move at once: each step is looked at again until
// its new rows are drawn, and every line is taken once.
TEST_F(ScrollSessionTest, ACustomPageThatDrawsItsNewRowsLateGivesEveryLineOnce) {
    const CorpusPage c{.name = "late_rows", .text = "numbered", .lines = 120, .scrollbar = false, .custom = true};
    const CorpusRun run = run_over_corpus_page(c, L" --late-rows-ms 300");
    ASSERT_FALSE(run.want.empty());
    ASSERT_TRUE(run.got) << run.got.error().text() << "\n" << run.out;
    EXPECT_EQ(run.got->ended_early, "") << run.out;
    EXPECT_EQ(wrong_lines(run.got->image, run.want, c), "") << run.out;
    expect_pointer_back();
}

// A spinner fixed in the view of a custom-drawn page (a 32 x 32 spot in the middle of the
// view's rows, right of the text, drawn anew every 90 ms; the page's position unread): the
// run takes every line once, to the page's end. The spot shows once, where the first view
// showed it; the rows each step adds lie below it, so below and above that its columns are
// the page's own, white.
TEST_F(ScrollSessionTest, AFixedSpinnerInACustomPageDoesNotEndTheRun) {
    const CorpusPage c{.name = "spinner", .text = "numbered", .lines = 150, .scrollbar = false, .custom = true};
    const CorpusRun run = run_over_corpus_page(c, L" --spinner 1");
    const RgbaImage& want = run.want;
    const auto& got = run.got;
    const std::string& out = run.out;
    ASSERT_FALSE(want.empty());
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_EQ(got->ended_early, "") << out;
    // The spot's place, as the fixture draws it.
    const std::uint32_t bar = corpus_bar(c);
    const std::uint32_t spot_x = PAGE_W - bar - 40 - 32, spot_y = std::uint32_t(c.height) / 2 - 16;
    RgbaImage lines = got->image;
    ASSERT_EQ(lines.width, want.width);
    bool spot_shown = false;
    for (std::uint32_t y = 0; y < lines.height; ++y)
        for (std::uint32_t x = spot_x; x < spot_x + 32; ++x) {
            const bool white = std::memcmp(lines.at(x, y), "\xff\xff\xff", 3) == 0;
            if (y >= spot_y && y < spot_y + 32) spot_shown |= !white;
            else ASSERT_TRUE(white) << "the spot at " << x << "," << y << "\n" << out;
        }
    EXPECT_TRUE(spot_shown) << out;
    // The lines, read beside the spot: its columns are the page's for the comparison.
    for (std::uint32_t y = spot_y; y < std::min(spot_y + 32, lines.height); ++y)
        std::memcpy(lines.at(spot_x, y), want.at(spot_x, y), 32 * 4);
    EXPECT_EQ(wrong_lines(lines, want, c), "") << out;
    expect_pointer_back();
}

// The source a run has on Windows over a custom-drawn page with a real scroll bar: the page on
// the screen, the real pointer and wheel, and where its bar stands, which Windows lets another
// process read and Wine does not (the page answers with its own GetScrollInfo). Its window is
// then the scrolled view, whose view moves whole.
class PositionReadPageSource final : public ScrollFrameSource {
public:
    PositionReadPageSource(const ScrollTarget& target, HWND page) : target_(target), page_(page) {}
    Result<RgbaImage> capture() override { return capture_scroll_target(target_); }
    Status wheel(POINT at, int delta) override {
        SetCursorPos(at.x, at.y);
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dwFlags = MOUSEEVENTF_WHEEL;
        in.mi.mouseData = DWORD(delta);
        if (SendInput(1, &in, sizeof(INPUT)) != 1) return fail_last("turn the mouse wheel");
        return {};
    }
    bool scroll_lines(POINT, int lines) override {
        for (int i = 0; i < std::abs(lines); ++i)
            if (!PostMessageW(page_, WM_VSCROLL, lines > 0 ? SB_LINEDOWN : SB_LINEUP, 0)) return false;
        return true;
    }
    std::optional<RECT> window_rect() override {
        RECT r{};
        if (!GetWindowRect(page_, &r)) return std::nullopt;
        return r;
    }
    void pause(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    Clock::time_point now() override { return Clock::now(); }
    std::optional<ScrollPosition> position(POINT at) override {
        if (GetAncestor(WindowFromPoint(at), GA_ROOT) != page_) return std::nullopt;
        // nPos, nPage and nMax, as the page's process reads them.
        constexpr UINT QC_SCROLL_WHERE = WM_APP + 8;
        int bar[3] = {};
        for (int i = 0; i < 3; ++i) {
            DWORD_PTR r = 0;
            if (!SendMessageTimeoutW(page_, QC_SCROLL_WHERE, WPARAM(i), 0, SMTO_ABORTIFHUNG, 1000, &r) ||
                LRESULT(r) < 0)
                return std::nullopt;
            bar[i] = int(r);
        }
        const int view = int(client_on_screen().bottom - client_on_screen().top);
        return ScrollPosition{bar[0], bar[1], 0, bar[2], view, 0};
    }
    std::vector<POINT> other_anchors() override {
        const RECT c = client_on_screen();
        return {POINT{(c.left + c.right) / 2, (c.top + c.bottom) / 2}};
    }
    std::optional<ScrolledView> scrolled_view(POINT, std::uint32_t width, std::uint32_t height) override {
        const std::optional<RECT> frame = window_rect();
        if (!frame) return std::nullopt;
        return scroll_view_in_frame(client_on_screen(), *frame, width, height);
    }

private:
    RECT client_on_screen() const {
        RECT c{};
        GetClientRect(page_, &c);
        MapWindowPoints(page_, nullptr, reinterpret_cast<POINT*>(&c), 2);
        return c;
    }
    const ScrollTarget& target_;
    HWND page_;
};

// The custom page of look-alike lines whose wheel moves a whole view a notch, in proportion to
// its delta, and which ignores line-scroll messages, with its position read as on Windows: its
// bar in pixels (400 lines), or in lines while the wheel moves it by pixels (200 lines; its
// position the line at the view's top, so a step of 200 rows reads 11 or 12 lines). The move
// is taken where the position and an exact match agree, never at a look-alike shift a line
// short that a range too narrow for the position's unit held, and every line is there once.
TEST_F(ScrollSessionTest, ALookAlikePageWhosePositionIsReadIsTakenAtTheMoveItNames) {
    for (const bool bar_lines : {false, true}) {
        SCOPED_TRACE(bar_lines ? "a bar in lines" : "a bar in pixels");
        const CorpusPage c{.name = bar_lines ? "alike_read_in_lines" : "alike_read_in_pixels", .text = "lookalike",
                           .lines = bar_lines ? 200 : 400, .notch = PAGE_H, .custom = true, .fine_wheel = true};
        const std::wstring more = bar_lines ? L" --bar-lines 1" : L"";
        const RgbaImage want = dump_corpus_page(c, more);
        ASSERT_FALSE(want.empty()) << "no page dump";
        const std::string title = std::string("qc-corpus-") + c.name;
        UniqueHandle process = start_program(fixture_exe(), corpus_args(c, title) + more);
        const HWND hwnd = wait_for_shown_window(title + " offset=0");
        ASSERT_TRUE(hwnd);
        SetForegroundWindow(hwnd);
        const ScrollTarget target{ScrollTarget::Window{hwnd, POINT{PAGE_X + PAGE_W / 2, PAGE_Y + c.height / 2}}};
        PositionReadPageSource source(target, hwnd);
        test::StderrCapture cap;
        auto got = run_scroll_capture_noted_with(target, source);
        const std::string out = cap.finish();
        TerminateProcess(process.get(), 0);
        test::wait_process(process.get(), 10s);
        ASSERT_TRUE(got) << got.error().text() << "\n" << out;
        EXPECT_EQ(got->ended_early, "") << out;
        EXPECT_EQ(wrong_lines(got->image, want, c), "") << out;
        EXPECT_TRUE(has_line(out, "scroll: steps too far to match; now a wheel delta of 40 a step")) << out;
        EXPECT_EQ(out.find("scroll: short steps"), std::string::npos) << out;
        expect_pointer_back();
    }
}

// ---- Wine's notepad: plain text, what users scroll ----

// Notepad's settings changed for one test, each put back as it was afterwards.
class NotepadSettings {
public:
    // Notepad's own key by default; another of the user's (the desktop's wheel setting).
    explicit NotepadSettings(const wchar_t* subkey = L"Software\\Microsoft\\Notepad") {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS) {
            ADD_FAILURE() << "the settings key cannot be opened";
            return;
        }
        key_.reset(key);
    }
    ~NotepadSettings() {
        if (!key_) return;
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->bytes) RegSetValueExW(key_.get(), it->name, 0, it->type, it->bytes->data(), DWORD(it->bytes->size()));
            else RegDeleteValueW(key_.get(), it->name);
        }
    }
    NotepadSettings(const NotepadSettings&) = delete;
    NotepadSettings& operator=(const NotepadSettings&) = delete;

    void set(const wchar_t* name, DWORD value) {
        put(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    void set(const wchar_t* name, const wchar_t* text) {
        put(name, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD((std::wcslen(text) + 1) * sizeof(wchar_t)));
    }

private:
    struct Saved {
        const wchar_t* name;
        DWORD type = 0;
        std::optional<std::vector<BYTE>> bytes;
    };
    void put(const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
        if (!key_) return;
        Saved v{name};
        DWORD old_size = 0;
        if (RegQueryValueExW(key_.get(), name, nullptr, &v.type, nullptr, &old_size) == ERROR_SUCCESS) {
            std::vector<BYTE> bytes(old_size);
            if (RegQueryValueExW(key_.get(), name, nullptr, &v.type, bytes.data(), &old_size) == ERROR_SUCCESS)
                v.bytes = std::move(bytes);
        }
        saved_.push_back(std::move(v));
        EXPECT_EQ(RegSetValueExW(key_.get(), name, 0, type, data, size), ERROR_SUCCESS) << "notepad setting";
    }
    UniqueKey key_;
    std::vector<Saved> saved_;
};

// Notepad's "wrap long lines" choice for one test, put back afterwards.
struct NotepadWrap {
    explicit NotepadWrap(DWORD wrap) { settings.set(L"fWrap", wrap); }
    NotepadSettings settings;
};

std::string numbered_lines(int lines, const std::string& tail) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + " of the list" + tail + "\r\n";
    return text;
}

// Notepad on a file of `lines` numbered lines, each "line N of the list" and then
// `tail`, with its top-left corner at `at` and sized to `size` when given (otherwise
// its own default size), and in front.
struct NotepadWindow {
    UniqueHandle process;
    HWND hwnd = nullptr;
    HWND edit = nullptr;

    NotepadWindow(const std::string& name, int lines, const std::string& tail, POINT at, std::optional<SIZE> size)
        : NotepadWindow(name, numbered_lines(lines, tail), at, size) {}
    NotepadWindow(const std::string& name, const std::string& text, POINT at, std::optional<SIZE> size) {
        const fs::path file = test::fresh_temp_dir("scroll-notepad") / (name + ".txt");
        test::write_text(file, text);
        process = start_program(L"notepad.exe", L"\"" + file.wstring() + L"\"");
        hwnd = wait_for_shown_window(name + ".txt");
        if (!hwnd) return;
        SetWindowPos(hwnd, nullptr, at.x, at.y, size ? size->cx : 0, size ? size->cy : 0,
                     SWP_NOZORDER | (size ? 0 : SWP_NOSIZE));
        // Notepad lays its edit area out for the new size when it gets to it: a message
        // sent after the move returns once it has, so the run never starts from the old layout.
        DWORD_PTR ignored = 0;
        EXPECT_TRUE(SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 10'000, &ignored));
        edit = FindWindowExW(hwnd, nullptr, L"Edit", nullptr);
        SetForegroundWindow(hwnd);
        EXPECT_TRUE(test::wait_until([&] { return GetForegroundWindow() == hwnd; }, 10s));
    }
    ~NotepadWindow() {
        if (process) {
            TerminateProcess(process.get(), 0);
            test::wait_process(process.get(), 10s);
        }
    }
    NotepadWindow(const NotepadWindow&) = delete;
    NotepadWindow& operator=(const NotepadWindow&) = delete;

    [[nodiscard]] ScrollTarget window_target() const {
        RECT r{};
        GetWindowRect(hwnd, &r);
        return ScrollTarget{ScrollTarget::Window{hwnd, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}}};
    }
};

// The edit area's columns [left, right) in a capture of its window, the rows above it
// and the rows below it.
struct EditArea {
    std::uint32_t left, right, top, below;
};
EditArea edit_area_of(HWND window, HWND edit) {
    RECT w{}, client{};
    GetWindowRect(window, &w);
    GetClientRect(edit, &client);
    MapWindowPoints(edit, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return {std::uint32_t(client.left - w.left), std::uint32_t(client.right - w.left), std::uint32_t(client.top - w.top),
            std::uint32_t(w.bottom - client.bottom)};
}

// Where each text line of a stitched notepad page begins: the first row of each run of
// ink in the column of the edit area that holds the most ink, the stem of the "l" that
// every line starts with (the caret beside it shows in one line only).
std::vector<std::uint32_t> notepad_line_starts(const RgbaImage& got, HWND window, HWND edit) {
    const auto [left, right, top, below] = edit_area_of(window, edit);
    if (got.height <= top + below || right > got.width || left >= right) return {};
    const std::uint32_t bottom = got.height - below;
    // Text on white, smoothed: any pixel clearly darker than the paper is ink.
    const auto ink = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = got.at(x, y);
        return p[0] + p[1] + p[2] < 3 * 200;
    };
    std::uint32_t stem = left, most = 0;
    for (std::uint32_t x = left; x < std::min(right, left + 40); ++x) {
        std::uint32_t n = 0;
        for (std::uint32_t y = top; y < bottom; ++y) n += ink(x, y) ? 1 : 0;
        if (n > most) most = n, stem = x;
    }
    std::vector<std::uint32_t> starts;
    bool inside = false;
    for (std::uint32_t y = top; y < bottom; ++y) {
        const bool row_ink = ink(stem, y);
        if (row_ink && !inside) starts.push_back(y);
        inside = row_ink;
    }
    return starts;
}

struct NotepadCase {
    const char* name;
    std::string tail;
    DWORD wrap;
    std::optional<SIZE> size;
};

class NotepadScrollTest : public ScrollSessionTest, public ::testing::WithParamInterface<NotepadCase> {};

// Lines that differ only in their numbers change little of the view when they move, short
// ones even less, and the scroll bar's thumb beside them does not move with them: every
// step must still be matched, at the right whole number of lines.
TEST_P(NotepadScrollTest, StitchesAllFiveHundredLines) {
    const NotepadCase& c = GetParam();
    NotepadWrap wrap(c.wrap);
    // Below the scroll pill's place at the top of the screen.
    NotepadWindow pad(c.name, 500, c.tail, POINT{0, 120}, c.size);
    ASSERT_TRUE(pad.hwnd);
    ASSERT_TRUE(pad.edit);
    test::StderrCapture cap;
    auto got = run_scroll_capture(pad.window_target());
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    const auto starts = notepad_line_starts(*got, pad.hwnd, pad.edit);
    EXPECT_EQ(starts.size(), 500u) << out;
    ASSERT_GE(starts.size(), 2u) << out;
    // One line pitch all the way down: no line is missing, repeated or cut.
    const std::uint32_t pitch = starts[1] - starts[0];
    std::size_t off_pitch = 0;
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i] - starts[i - 1] != pitch) ++off_pitch;
    EXPECT_EQ(off_pitch, 0u) << "pitch " << pitch << "\n" << out;
    expect_pointer_back();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NotepadScrollTest,
    ::testing::Values(NotepadCase{"short-lines", "", 1, SIZE{500, 735}},
                      NotepadCase{"long-lines",
                                  ", and then the same words again and again until the line runs past the right "
                                  "edge of the window at its default size, as long lines of a log or a listing do",
                                  0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name) == "short-lines" ? "Short" : "Long"; });

// The text lines of a stitched notepad page, top to bottom: where each begins and what
// it shows (a hash of its rows across the edit area), from the runs of rows with ink.
struct TextLine {
    std::uint32_t top;
    std::uint32_t hash;
};
std::vector<TextLine> notepad_text_lines(const RgbaImage& got, HWND window, HWND edit) {
    const auto [left, right, top, below] = edit_area_of(window, edit);
    std::vector<TextLine> lines;
    if (got.height <= top + below || right > got.width || left >= right) return lines;
    const auto ink_row = [&](std::uint32_t y) {
        for (std::uint32_t x = left + 1; x + 1 < right; ++x) {
            const std::uint8_t* p = got.at(x, y);
            if (p[0] + p[1] + p[2] < 3 * 200) return true;
        }
        return false;
    };
    for (std::uint32_t y = top; y < got.height - below;) {
        if (!ink_row(y)) {
            ++y;
            continue;
        }
        std::uint32_t end = y;
        std::uint32_t h = 2166136261U;
        while (end < got.height - below && ink_row(end)) {
            for (std::uint32_t x = left + 1; x + 1 < right; ++x) h = (h ^ (got.at(x, end)[0] >> 7)) * 16777619U;
            ++end;
        }
        lines.push_back({y, h});
        y = end;
    }
    return lines;
}

// `count` text lines, none repeated, each a whole number of line pitches below the
// second. The first line holds the caret, which reaches higher than its text: the pitch
// is counted from the second line on.
void expect_every_line_once_at_one_pitch(const std::vector<TextLine>& lines, std::size_t count, const std::string& out) {
    EXPECT_EQ(lines.size(), count) << out;
    ASSERT_GE(lines.size(), 3u) << out;
    std::uint32_t pitch = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 2; i < lines.size(); ++i) pitch = std::min(pitch, lines[i].top - lines[i - 1].top);
    std::size_t off_pitch = 0, repeated = 0;
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i >= 2 && (lines[i].top - lines[1].top) % pitch != 0) ++off_pitch;
        if (!seen.insert(lines[i].hash).second) ++repeated;
    }
    EXPECT_EQ(off_pitch, 0u) << "pitch " << pitch << "\n" << out;
    EXPECT_EQ(repeated, 0u) << out;
}

struct NotepadPage {
    const char* name;
    std::string text;
    int text_lines;  // lines with ink, each different from every other
};

class NotepadCorpusTest : public ScrollSessionTest, public ::testing::WithParamInterface<NotepadPage> {};

// Every text line once, each a whole number of line pitches below the first.
TEST_P(NotepadCorpusTest, StitchesEveryLineOnceAtOnePitch) {
    const NotepadPage& c = GetParam();
    NotepadWrap wrap(0);
    NotepadWindow pad(c.name, c.text, POINT{0, 120}, std::nullopt);
    ASSERT_TRUE(pad.hwnd);
    ASSERT_TRUE(pad.edit);
    test::StderrCapture cap;
    auto got = run_scroll_capture(pad.window_target());
    const std::string out = cap.finish();
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_EQ(out.find("ended early"), std::string::npos) << out;
    expect_every_line_once_at_one_pitch(notepad_text_lines(*got, pad.hwnd, pad.edit), std::size_t(c.text_lines), out);
    expect_pointer_back();
}

std::string indented_lines(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += std::string(std::size_t((i - 1) % 9), '\t') + "x" + std::to_string(100 + i) + "\r\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(Pages, NotepadCorpusTest,
                         ::testing::Values(NotepadPage{"numbered-300", numbered_lines(300, ""), 300},
                                           NotepadPage{"indented-200", indented_lines(200), 200}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// ---- Notepad at any font size and anchor: each line tells its own number ----

// A line that shows its number: "L", then bit b of the number as "W" (1) or "." (0) in
// the character cell 1 + b, then the number in words' place.
std::string bits_line(int n) {
    std::string line = "L";
    for (int b = 0; b < 11; ++b) line += ((n >> b) & 1) ? 'W' : '.';
    return line + " line " + std::to_string(n);
}
std::string bits_page(int lines, const std::vector<int>& blanks_after = {}) {
    std::string text;
    for (int i = 1; i <= lines; ++i) {
        text += bits_line(i) + "\r\n";
        if (std::size_t(i - 1) < blanks_after.size()) for (int k = 0; k < blanks_after[std::size_t(i - 1)]; ++k) text += "\r\n";
    }
    return text;
}

// Where notepad's text lies in a capture whose top-left corner is `origin` on the screen:
// the first character cell's left edge, a cell's width, the line pitch, and the rows of
// the capture that belong to the edit area (`top` down to `height - below`). Read while
// the text is at its top and not scrolled sideways.
struct PadText {
    int x0 = 0, cell = 0, pitch = 0;
    std::uint32_t top = 0, below = 0;
};
PadText pad_text(HWND edit, POINT origin, RECT capture) {
    PadText t;
    const auto pos = [&](LRESULT index) {
        const LRESULT r = SendMessageW(edit, EM_POSFROMCHAR, WPARAM(index), 0);
        return POINT{short(LOWORD(r)), short(HIWORD(r))};
    };
    const POINT a = pos(0), b = pos(1), c = pos(SendMessageW(edit, EM_LINEINDEX, 1, 0));
    POINT screen = a;
    ClientToScreen(edit, &screen);
    t.x0 = screen.x - origin.x;
    t.cell = b.x - a.x;
    t.pitch = c.y - a.y;
    RECT client{};
    GetClientRect(edit, &client);
    MapWindowPoints(edit, nullptr, reinterpret_cast<POINT*>(&client), 2);
    t.top = std::uint32_t(std::max<LONG>(0, client.top - capture.top));
    t.below = std::uint32_t(std::max<LONG>(0, capture.bottom - client.bottom));
    return t;
}

// The numbers of the text lines of a stitched notepad page, top to bottom, each with the
// row where its ink begins; 0 for a line that shows no number.
struct NumberedLine {
    std::uint32_t top;
    int number;
};
std::vector<NumberedLine> numbered_lines_of(const RgbaImage& got, const PadText& t) {
    std::vector<NumberedLine> out;
    if (t.cell <= 0 || got.height <= t.top + t.below) return out;
    const std::uint32_t x_lo = std::uint32_t(std::max(0, t.x0 + t.cell));
    const std::uint32_t x_hi = std::min<std::uint32_t>(got.width, std::uint32_t(std::max(0, t.x0 + 12 * t.cell)));
    const auto ink = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = got.at(x, y);
        return p[0] + p[1] + p[2] < 3 * 160;
    };
    const auto ink_row = [&](std::uint32_t y) {
        for (std::uint32_t x = x_lo; x < x_hi; ++x)
            if (ink(x, y)) return true;
        return false;
    };
    const std::uint32_t bottom = got.height - t.below;
    for (std::uint32_t y = t.top; y < bottom;) {
        if (!ink_row(y)) {
            ++y;
            continue;
        }
        std::uint32_t end = y;
        while (end < bottom && ink_row(end)) ++end;
        int counts[11] = {};
        int most = 0;
        for (int b = 0; b < 11; ++b) {
            const int c0 = std::max(0, t.x0 + (1 + b) * t.cell), c1 = std::max(0, t.x0 + (2 + b) * t.cell);
            for (std::uint32_t yy = y; yy < end; ++yy)
                for (std::uint32_t x = std::uint32_t(c0); x < std::min<std::uint32_t>(got.width, std::uint32_t(c1)); ++x)
                    counts[b] += ink(x, yy) ? 1 : 0;
            most = std::max(most, counts[b]);
        }
        int n = 0;
        for (int b = 0; b < 11; ++b)
            if (2 * counts[b] > most) n |= 1 << b;
        out.push_back({y, n});
        y = end;
    }
    return out;
}

// Every line once, in order, each where the page puts it: lines 1..count when the run
// took the page whole, or 1..k (k >= 1) when it ended early, none lost or repeated.
void expect_numbered_page(const std::vector<NumberedLine>& lines, int count, const std::vector<int>& blanks_after,
                          int pitch, bool ended_early, const std::string& out) {
    ASSERT_FALSE(lines.empty()) << out;
    std::string wrong;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].number != int(i) + 1) {
            wrong += "line " + std::to_string(i + 1) + " reads " + std::to_string(lines[i].number) + "; ";
            break;
        }
        if (i == 0) continue;
        const int gap = 1 + (i - 1 < blanks_after.size() ? blanks_after[i - 1] : 0);
        if (int(lines[i].top - lines[i - 1].top) != gap * pitch) {
            wrong += "line " + std::to_string(i + 1) + " at " + std::to_string(lines[i].top - lines[i - 1].top) +
                     " rows below the last, not " + std::to_string(gap * pitch) + "; ";
            break;
        }
    }
    EXPECT_EQ(wrong, "") << out;
    if (!ended_early) {
        EXPECT_EQ(int(lines.size()), count) << out;
    }
}

struct PadCase {
    const char* name;
    const wchar_t* face = nullptr;  // none: notepad's own font
    DWORD tenths = 0;
    int lines = 120;
    std::optional<SIZE> size;
    bool blank_bands = false;
    enum Anchor { Centre, TitleBar, LeftEdge, OneStepRegion, UpperRegion } anchor = Centre;
    bool may_end_early = false;  // only part of the page can be taken
    const char* says = nullptr;  // a line the run must write
    DWORD wrap = 0;              // notepad wraps long lines (no horizontal scroll bar)
    bool chrome_once = false;    // with the status bar: it and the scroll bar's arrow show once
    UINT wheel_lines = 0;        // lines a wheel notch scrolls; 0: as the prefix has it
    // The desktop's WheelScrollLines text, written to the registry before notepad starts.
    const wchar_t* wheel_setting = nullptr;
};

// The system's lines a wheel notch for one test, put back afterwards.
class WheelLines {
public:
    explicit WheelLines(UINT lines) {
        if (lines == 0 || !SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &saved_, 0)) return;
        set_ = SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, lines, nullptr, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
        EXPECT_TRUE(set_) << "wheel lines";
    }
    ~WheelLines() {
        if (set_) SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, saved_, nullptr, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE);
    }
    WheelLines(const WheelLines&) = delete;
    WheelLines& operator=(const WheelLines&) = delete;

private:
    UINT saved_ = 3;
    bool set_ = false;
};

// How many runs of the colour `rgb` (three bytes) column `x` of `img` holds, top to bottom.
int colour_runs(const RgbaImage& img, std::uint32_t x, const char* rgb) {
    int n = 0;
    bool in = false;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const bool on = std::memcmp(img.at(x, y), rgb, 3) == 0;
        n += on && !in ? 1 : 0;
        in = on;
    }
    return n;
}

// How many times the block `part` of `frame` (same columns) shows in `got`, rows exactly equal.
int times_shown(const RgbaImage& got, const RgbaImage& frame, RECT part) {
    if (part.left < 0 || part.top < 0 || part.right > LONG(std::min(got.width, frame.width)) ||
        part.bottom > LONG(frame.height) || part.right <= part.left || part.bottom <= part.top)
        return -1;
    const std::uint32_t rows = std::uint32_t(part.bottom - part.top);
    const std::size_t bytes = std::size_t(part.right - part.left) * 4;
    const auto same = [&](std::uint32_t y, std::uint32_t r) {
        return std::memcmp(got.at(std::uint32_t(part.left), y + r),
                           frame.at(std::uint32_t(part.left), std::uint32_t(part.top) + r), bytes) == 0;
    };
    int n = 0;
    for (std::uint32_t y = 0; y + rows <= got.height; ++y) {
        std::uint32_t r = 0;
        while (r < rows && same(y, r)) ++r;
        n += r == rows ? 1 : 0;
    }
    return n;
}

// The blank lines after each numbered line: the first few 3 so the first step has lines
// to match, then 0 to 40.
std::vector<int> blank_runs(int lines) {
    std::vector<int> runs;
    for (int i = 1; i <= lines; ++i) runs.push_back(i <= 4 ? 3 : int(test::hash32(std::uint32_t(i) * 40503U + 7) % 41));
    return runs;
}

class NotepadPageTest : public ScrollSessionTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(NotepadPageTest, EveryLineOnceOrAnEarlyEndThatLosesNone) {
    const PadCase& c = GetParam();
    NotepadSettings settings;
    settings.set(L"fWrap", c.wrap);
    if (c.chrome_once) settings.set(L"fStatusBar", DWORD(1));
    const WheelLines wheel(c.wheel_lines);
    NotepadSettings desktop(L"Control Panel\\Desktop");
    if (c.wheel_setting) desktop.set(L"WheelScrollLines", c.wheel_setting);
    if (c.face) {
        // The size in tenths of a point.
        settings.set(L"iPointSize", c.tenths);
        settings.set(L"lfFaceName", c.face);
    }
    const std::vector<int> blanks = c.blank_bands ? blank_runs(c.lines) : std::vector<int>{};
    NotepadWindow pad(c.name, bits_page(c.lines, blanks), POINT{0, 120}, c.size);
    ASSERT_TRUE(pad.hwnd);
    ASSERT_TRUE(pad.edit);
    RECT w{}, edit{};
    GetWindowRect(pad.hwnd, &w);
    GetClientRect(pad.edit, &edit);
    MapWindowPoints(pad.edit, nullptr, reinterpret_cast<POINT*>(&edit), 2);
    HMONITOR mon = MonitorFromWindow(pad.hwnd, MONITOR_DEFAULTTOPRIMARY);
    ScrollTarget target = pad.window_target();
    RECT capture = w;
    switch (c.anchor) {
    case PadCase::Centre:
        break;
    case PadCase::TitleBar:
        // A window capture clicked on its title bar.
        target = ScrollTarget{ScrollTarget::Window{pad.hwnd, POINT{(w.left + w.right) / 2, w.top + 8}}};
        break;
    case PadCase::LeftEdge:
        // A region dragged from the window's left edge, which does not scroll.
        target = ScrollTarget{ScrollTarget::Region{mon, POINT{w.left + 1, (w.top + w.bottom) / 2}, w}};
        break;
    case PadCase::OneStepRegion: {
        // A region of the edit area about one wheel step (nine lines) tall.
        const int pitch = pad_text(pad.edit, POINT{0, 0}, w).pitch;
        ASSERT_GT(pitch, 0);
        capture = RECT{edit.left, edit.top, std::min<LONG>(edit.right, edit.left + 500), edit.top + 9 * pitch};
        target = ScrollTarget{ScrollTarget::Region{mon, POINT{capture.left + 200, capture.top + 20}, capture}};
        break;
    }
    case PadCase::UpperRegion:
        // A region of the edit area's upper part: the view's last lines lie below it.
        capture = RECT{edit.left, edit.top, std::min<LONG>(edit.right, edit.left + 500), edit.top + 400};
        ASSERT_LT(capture.bottom + 100, edit.bottom);
        target = ScrollTarget{ScrollTarget::Region{mon, POINT{capture.left + 200, capture.top + 200}, capture}};
        break;
    }
    const PadText text = pad_text(pad.edit, POINT{capture.left, capture.top}, capture);
    ASSERT_GT(text.cell, 0);
    ASSERT_GT(text.pitch, 0);
    std::string out;
    auto got = run_logged(target, out);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    const bool early = !got->ended_early.empty();
    if (!c.may_end_early) {
        EXPECT_FALSE(early) << got->ended_early << "\n" << out;
    }
    const auto lines = numbered_lines_of(got->image, text);
    expect_numbered_page(lines, c.lines, blanks, text.pitch, early || c.may_end_early, out);
    if (c.may_end_early) {
        EXPECT_GT(lines.size(), 18u) << "no more than two views' lines\n" << out;
    }
    if (c.says) {
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    if (c.chrome_once) {
        // What lies outside the edit area shows once: the scroll bar's down arrow at the
        // foot of the page, the status bar below it.
        auto last = capture_window(pad.hwnd);
        ASSERT_TRUE(last) << last.error().text();
        const HWND status = FindWindowExW(pad.hwnd, nullptr, L"msctls_statusbar32", nullptr);
        ASSERT_TRUE(status && IsWindowVisible(status)) << "notepad shows no status bar";
        RECT bar{};
        GetWindowRect(status, &bar);
        OffsetRect(&bar, -w.left, -w.top);
        EXPECT_EQ(times_shown(got->image, *last, bar), 1) << out;
        const int arrow = GetSystemMetrics(SM_CYVSCROLL);
        const RECT down{edit.right - w.left, edit.bottom - arrow - w.top, edit.right + GetSystemMetrics(SM_CXVSCROLL) - w.left,
                        edit.bottom - w.top};
        EXPECT_EQ(times_shown(got->image, *last, down), 1) << out;
    }
    expect_pointer_back();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NotepadPageTest,
    ::testing::Values(PadCase{.name = "pt28", .face = L"DejaVu Sans Mono", .tenths = 280, .lines = 300,
                              .size = SIZE{1400, 900}},
                      PadCase{.name = "pt36", .face = L"DejaVu Sans Mono", .tenths = 360, .lines = 250,
                              .size = SIZE{1400, 900}},
                      PadCase{.name = "blank_bands", .lines = 12, .blank_bands = true},
                      // Bands of up to 40 blank lines, the status bar and both scroll bars around them.
                      PadCase{.name = "blank_bands_status_bar", .lines = 40, .blank_bands = true, .chrome_once = true},
                      PadCase{.name = "word_wrap", .lines = 200, .wrap = 1, .chrome_once = true},
                      PadCase{.name = "upper_region", .lines = 400, .anchor = PadCase::UpperRegion,
                              .says = "rows of the view below the region"},
                      // A wheel of one line a notch: the steps are widened once a move is proven.
                      PadCase{.name = "one_line_a_notch", .lines = 400, .says = "scroll: short steps; now 16 notches a step",
                              .wheel_lines = 1},
                      PadCase{.name = "three_lines_a_notch", .lines = 400, .says = "scroll: short steps; now 5 notches a step",
                              .wheel_lines = 3},
                      // A screen at a time a notch, which notepad's wheel takes as hundreds of lines
                      // a notch and pages of them for a part of one: line messages take the page.
                      PadCase{.name = "screen_a_notch", .lines = 400, .says = "scroll: steps too far to match; now 16 lines a step",
                              .wheel_lines = WHEEL_PAGESCROLL},
                      // The same set in the registry before notepad starts: its edit control then
                      // ignores the wheel, and line messages take the page.
                      PadCase{.name = "screen_a_notch_at_start", .lines = 400,
                              .says = "scroll: the step did not move the view; now ", .wheel_setting = L"-1"},
                      PadCase{.name = "title_bar", .anchor = PadCase::TitleBar, .says = "scroll: page anchored at "},
                      PadCase{.name = "left_edge", .anchor = PadCase::LeftEdge, .says = "scroll: page anchored at "},
                      // Only the edit area's first lines are in the region: the run ends where the
                      // edit control's scroll does, with the lines that passed through the region.
                      PadCase{.name = "one_step_region", .lines = 70, .anchor = PadCase::OneStepRegion,
                              .may_end_early = true, .says = "scroll: steps too far to match; now one notch a step"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixture program ended on every way out of a test, so that no later test finds its window.
struct EndsProcess {
    HANDLE process;
    ~EndsProcess() {
        if (process && TerminateProcess(process, 0)) test::wait_process(process, 10s);
    }
};

// The fixture at 200,200, 480x600, with `options`, brought to the front once its window shows
// and its child control of class `cls` is found; the process ends with the page.
struct ControlPage {
    UniqueHandle process;
    EndsProcess ender;
    HWND hwnd = nullptr;
    HWND control = nullptr;  // null when the window or its control never showed

    ControlPage(const std::string& title, const std::string& options, const wchar_t* cls)
        : process(start_program(fixture_exe(),
                                to_wide("--title " + title + " --x 200 --y 200 --width 480 --height 600 " + options))),
          ender{process.get()},
          hwnd(wait_for_shown_window(title + " offset=0")),
          control(hwnd ? FindWindowExW(hwnd, nullptr, cls, nullptr) : nullptr) {
        if (control) SetForegroundWindow(hwnd);
    }
};

// The window's picture once it has held still a while (a window just shown or scrolled may
// not be on the screen yet as it draws itself); the last one seen when it never did.
std::optional<RgbaImage> picture_held_still(HWND hwnd) {
    std::optional<RgbaImage> shown;
    auto still_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::wait_until([&] {
        auto now = capture_window(hwnd);
        if (!now) return false;
        const bool same = shown && shown->pixels.size() == now->pixels.size() &&
                          std::memcmp(shown->pixels.data(), now->pixels.data(), now->pixels.size()) == 0;
        if (!same) still_since = std::chrono::steady_clock::now();
        shown = std::move(*now);
        return std::chrono::steady_clock::now() - still_since >= 300ms;
    })) << "the window's picture never held still";
    return shown;
}

// The items' character cell, from the fixture's font (Courier New, `font_px` tall) in this
// process: its width, and how far the "L" that starts each item lies inside it.
struct ItemCell {
    int width = 0, l_offset = 0;
};
ItemCell item_cell(int font_px) {
    HFONT font = CreateFontW(-font_px, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, NONANTIALIASED_QUALITY,
                             FIXED_PITCH, L"Courier New");
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE w{};
    GetTextExtentPoint32W(dc, L"W", 1, &w);
    ABC abc{};
    if (!GetCharABCWidthsW(dc, L'L', L'L', &abc)) abc.abcA = 0;
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(font);
    return ItemCell{int(w.cx), int(abc.abcA)};
}

// The first column of [x0, x1) with a dark pixel (ink) in rows [y0, y1); -1 when none has.
int first_ink_column(const RgbaImage& img, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t x = x0; x < std::min(x1, img.width); ++x)
        for (std::uint32_t y = y0; y < std::min(y1, img.height); ++y)
            if (const std::uint8_t* p = img.at(x, y); p[0] + p[1] + p[2] < 3 * 160) return int(x);
    return -1;
}

// Where a list lies in its window's picture: its client area, and a list view's column header
// (the rows above the items; empty where there is none).
struct ListPlace {
    RECT client{}, header{};
};
ListPlace list_place(HWND hwnd, HWND list) {
    ListPlace p;
    RECT r{};
    GetWindowRect(hwnd, &r);
    GetClientRect(list, &p.client);
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&p.client), 2);
    OffsetRect(&p.client, -r.left, -r.top);
    const HWND header_window = FindWindowExW(list, nullptr, WC_HEADERW, nullptr);
    if (header_window && IsWindowVisible(header_window)) {
        GetWindowRect(header_window, &p.header);
        OffsetRect(&p.header, -r.left, -r.top);
        IntersectRect(&p.header, &p.header, &p.client);
    }
    return p;
}

// A list with its own scroll bar (the fixture's `option`, a child of class `cls` whose item
// height `item_height` asks, or whose position says it), its items numbered as notepad's lines
// above: every item once, one item height apart, its position read by message, and only the
// list stitched: a column header above its rows and the scroll bar's down arrow show once.
void expect_every_item_once(const char* option, const wchar_t* cls, UINT item_height, int items = 150,
                            int font_px = 13, std::string* run_output = nullptr) {
    const int ITEMS = items;
    const std::string title = "qc-scroll-list";
    const ControlPage shown(title, std::string(option) + " --rows " + std::to_string(ITEMS), cls);
    const HWND hwnd = shown.hwnd, list = shown.control;
    ASSERT_TRUE(list);
    // A rich edit control, which stands at a pixel: its lines' pitch is read off the picture.
    const auto position_pitch = [&] { return scroll_position_of(list) ? 1 : 0; };
    // A list view's row height: how much taller the rows of two items are than of one.
    const auto report_pitch = [&] {
        const auto tall = [&](int n) {
            return int(HIWORD(SendMessageW(list, LVM_APPROXIMATEVIEWRECT, WPARAM(n), MAKELPARAM(-1, -1))));
        };
        return tall(2) - tall(1);
    };
    const bool report = std::wstring_view(cls) == WC_LISTVIEWW;
    // A control that has just started may be too busy to answer at once.
    int item = 0;
    test::wait_until([&] {
        item = item_height ? int(SendMessageW(list, item_height, 0, 0)) : report ? report_pitch() : position_pitch();
        return item > 0;
    });
    ASSERT_GT(item, 0);
    const ItemCell cell = item_cell(font_px);
    const ListPlace place = list_place(hwnd, list);
    const RECT &client = place.client, &header = place.header;
    const std::uint32_t items_top = std::uint32_t(std::max<LONG>(0, header.bottom));
    // A window just shown may not be on the screen yet as it draws itself (the last test's
    // list may still show there): it is drawn anew, and the run starts once its picture has
    // held still a while.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    (void)picture_held_still(hwnd);
    std::string out;
    auto got = run_logged(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}}, out);
    if (run_output) *run_output = out;
    auto last = capture_window(hwnd);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(got->ended_early, "") << out;
    // The left edge of the "L" stems: the first column with ink below the header.
    const RgbaImage& img = got->image;
    const int left = first_ink_column(img, 0, img.width, items_top, img.height);
    ASSERT_GE(left, 0);
    PadText text{left - cell.l_offset, cell.width, item, items_top};
    const std::vector<NumberedLine> lines = numbered_lines_of(img, text);
    if (!item_height && !report && lines.size() > 1) item = int(lines[1].top - lines[0].top);
    expect_numbered_page(lines, ITEMS, {}, item, false, out);
    // The list's position was read and used, and the list alone was stitched.
    EXPECT_NE(out.find(" rows a unit)"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: scrolled view "), std::string::npos) << out;
    if (header.bottom > header.top) {
        EXPECT_EQ(times_shown(img, *last, header), 1) << "the column header\n" << out;
    }
    const RECT down{client.right, client.bottom - GetSystemMetrics(SM_CYVSCROLL),
                    client.right + GetSystemMetrics(SM_CXVSCROLL), client.bottom};
    EXPECT_EQ(times_shown(img, *last, down), 1) << "the scroll bar's down arrow\n" << out;
}

// A list box with its own scroll bar.
TEST_F(ScrollSessionTest, AListWithAScrollBarGivesEveryItemOnce) {
    expect_every_item_once("--list 1", L"ListBox", LB_GETITEMHEIGHT);
    expect_pointer_back();
}

// The down arrow of the vertical scroll bar beside a client area (in a window's picture).
RECT down_arrow_beside(const RECT& client) {
    return RECT{client.right, client.bottom - GetSystemMetrics(SM_CYVSCROLL), client.right + GetSystemMetrics(SM_CXVSCROLL),
                client.bottom};
}

// An owner-drawn list box of rows 16, 24 and 40 pixels tall (LBS_OWNERDRAWVARIABLE), whose
// position is not read: the list box is the scrolled view all the same, found by its scroll
// bar, so every row shows once and the bar's down arrow once.
TEST_F(ScrollSessionTest, AnOwnerDrawnListOfVariableRowsGivesEveryRowOnceAndItsArrowOnce) {
    constexpr int ROWS = 400;
    const std::string title = "qc-scroll-variable";
    const ControlPage shown(title, "--list 1 --variable 1 --rows " + std::to_string(ROWS), L"ListBox");
    const HWND hwnd = shown.hwnd, list = shown.control;
    ASSERT_TRUE(list);
    (void)picture_held_still(hwnd);
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}});
    const std::string out = cap.finish();
    auto last = capture_window(hwnd);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(got->ended_early, "") << out;
    EXPECT_NE(out.find("scroll: scrolled view "), std::string::npos) << out;
    RECT outer{}, client{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(list, &client);
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&client), 2);
    OffsetRect(&client, -outer.left, -outer.top);
    // The list's rows, read back row by row in its columns: the whole list, in order, once.
    const RgbaImage& img = got->image;
    int page = 0;
    for (int i = 0; i < ROWS; ++i) page += fixture::variable_row_height(i);
    ASSERT_GE(int(img.height), page + int(client.top)) << out;
    int item = 0, item_top = 0, wrong = 0;
    for (int y = 0; y < page && wrong < 5; ++y) {
        while (y >= item_top + fixture::variable_row_height(item)) item_top += fixture::variable_row_height(item++);
        for (int x = 0; x < client.right - client.left; ++x) {
            const std::uint8_t* p = img.at(std::uint32_t(client.left + x), std::uint32_t(client.top + y));
            const std::uint32_t want = fixture::variable_row_pixel(item, x, y - item_top);
            if (p[0] != (want >> 16 & 0xFF) || p[1] != (want >> 8 & 0xFF) || p[2] != (want & 0xFF)) {
                ADD_FAILURE() << "row " << y << " (item " << item + 1 << ") differs at column " << x << "\n" << out;
                ++wrong;
                break;
            }
        }
    }
    EXPECT_EQ(times_shown(img, *last, down_arrow_beside(client)), 1) << "the scroll bar's down arrow\n" << out;
    expect_pointer_back();
}

// A custom-drawn page with a standard scroll bar of its own (WS_VSCROLL, SetScrollInfo, three
// lines a notch), read from another process, with and without a sticky header inside its client
// area: every line once, the header once, and the bar's down arrow once.
TEST_F(ScrollSessionTest, ACustomPageWithItsOwnScrollBarShowsItsArrowOnce) {
    for (const int header : {0, 40}) {
        SCOPED_TRACE(header);
        const CorpusPage c{.name = "custom_bar", .text = "lookalike", .lines = 300, .header = header, .scrollbar = false,
                           .custom = true};
        const CorpusRun run = run_over_corpus_page(c, L"");
        ASSERT_FALSE(run.want.empty());
        ASSERT_TRUE(run.got) << run.got.error().text() << "\n" << run.out;
        ASSERT_TRUE(run.last);
        EXPECT_EQ(run.got->ended_early, "") << run.out;
        EXPECT_EQ(wrong_lines(run.got->image, run.want, c), "") << run.out;
        EXPECT_EQ(times_shown(run.got->image, *run.last, down_arrow_beside(run.client)), 1) << run.out;
    }
    expect_pointer_back();
}

// The same page without a scroll bar of its own, drawing a 16-pixel bar at its right edge (a
// grey track and a dark thumb): the strip is found from the steps and its thumb shows in the
// first and the last screenful only, not pasted in at every step.
TEST_F(ScrollSessionTest, APageThatDrawsItsOwnScrollBarShowsItsThumbOnlyAtStartAndEnd) {
    const CorpusPage c{.name = "self_drawn_bar", .text = "lookalike", .lines = 300, .scrollbar = true};
    const CorpusRun run = run_over_corpus_page(c, L"");
    ASSERT_FALSE(run.want.empty());
    ASSERT_TRUE(run.got) << run.got.error().text() << "\n" << run.out;
    EXPECT_EQ(run.got->ended_early, "") << run.out;
    EXPECT_EQ(wrong_lines(run.got->image, run.want, c), "") << run.out;
    // Runs of the thumb's colour down the middle of the bar.
    const RgbaImage& img = run.got->image;
    const std::uint32_t x = img.width - FIXTURE_BAR / 2;
    int thumbs = 0;
    bool in_thumb = false;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const bool thumb = std::memcmp(img.at(x, y), "\x90\x90\x90", 3) == 0;
        thumbs += thumb && !in_thumb ? 1 : 0;
        in_thumb = thumb;
    }
    EXPECT_LE(thumbs, 2) << run.out;
    EXPECT_NE(run.out.find("scroll: the 16 columns at the right do not scroll"), std::string::npos) << run.out;
    expect_pointer_back();
}

// The rows of `img` whose columns [x0, x1) are not all of the colour `ground`, in order: what a
// panel beside the page shows.
std::vector<std::string> inked_rows(const RgbaImage& img, std::uint32_t x0, std::uint32_t x1, std::uint8_t ground) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        std::string row;
        bool ink = false;
        for (std::uint32_t x = x0; x < x1; ++x) {
            const std::uint8_t* p = img.at(x, y);
            row.append(reinterpret_cast<const char*>(p), 3);
            ink = ink || p[0] != ground || p[1] != ground || p[2] != ground;
        }
        if (ink) rows.push_back(std::move(row));
    }
    return rows;
}

// Pages that draw a scroll bar of their own at the right (a grey track, arrow boxes, a dark
// thumb) and keep a panel at the left that does not scroll (a tree down its whole height), with
// no scroll bar the system knows of: every line once; the bar's arrows once each and its thumb
// only where the first and the last view had it; the panel's entries once each, in order; and
// between the first screenful and the last, nothing of either but its ground.
TEST_F(ScrollSessionTest, APageThatDrawsItsOwnScrollBarAndPanelShowsTheirPartsOnce) {
    constexpr int PANE = 140;
    struct Case {
        CorpusPage page;
        const wchar_t* more;
    };
    const Case cases[] = {
        // A custom-drawn page of 300 look-alike lines, three a notch, its bar 16 columns wide.
        {{.name = "own_bar_arrows", .text = "lookalike", .lines = 300}, L" --arrows 1"},
        {{.name = "own_bar_and_panel", .text = "numbered", .lines = 120, .pane = PANE}, L" --arrows 1 --pane-entries 30"},
        {{.name = "panel_alone", .text = "indent", .lines = 120, .pane = PANE, .scrollbar = false}, L" --pane-entries 30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page.name);
        const CorpusRun run = run_over_corpus_page(c.page, c.more);
        ASSERT_FALSE(run.want.empty());
        ASSERT_TRUE(run.got) << run.got.error().text() << "\n" << run.out;
        ASSERT_TRUE(run.last);
        const RgbaImage& img = run.got->image;
        const RgbaImage& window = *run.last;
        EXPECT_EQ(run.got->ended_early, "") << run.out;
        EXPECT_EQ(wrong_lines(img, run.want, c.page), "") << run.out;
        ASSERT_GT(img.height, std::uint32_t(2 * PAGE_H)) << run.out;
        if (c.page.scrollbar) {
            const LONG x0 = PAGE_W - FIXTURE_BAR;
            EXPECT_EQ(times_shown(img, window, RECT{x0, 0, PAGE_W, FIXTURE_BAR}), 1) << "the up arrow\n" << run.out;
            EXPECT_EQ(times_shown(img, window, RECT{x0, PAGE_H - FIXTURE_BAR, PAGE_W, PAGE_H}), 1)
                << "the down arrow\n" << run.out;
            // Runs of a colour down one column of the bar: no part of an arrow box or of the thumb
            // shows anywhere else.
            const auto runs = [&](std::uint32_t x, const char* rgb) { return colour_runs(img, x, rgb); };
            EXPECT_EQ(runs(PAGE_W - 2, "\xC0\xC0\xC0"), 2) << "the arrow boxes\n" << run.out;
            EXPECT_EQ(runs(PAGE_W - 8, "\x40\x40\x40"), 2) << "the arrows\n" << run.out;
            EXPECT_LE(runs(PAGE_W - 2, "\x90\x90\x90"), 2) << "the thumb\n" << run.out;
            for (std::uint32_t y = PAGE_H; y < img.height - PAGE_H; ++y)
                for (std::uint32_t x = x0; x < PAGE_W; ++x)
                    ASSERT_EQ(std::memcmp(img.at(x, y), "\xE0\xE0\xE0", 3), 0) << "the bar at " << x << "," << y << "\n"
                                                                                << run.out;
        }
        if (c.page.pane) {
            // The panel does not change: the window's own, read top to bottom, once.
            const std::vector<std::string> want = inked_rows(window, 0, PANE, 236), got = inked_rows(img, 0, PANE, 236);
            EXPECT_EQ(got.size(), want.size()) << run.out;
            EXPECT_TRUE(got == want) << "the panel's entries\n" << run.out;
            EXPECT_TRUE(inked_rows(crop_scroll_view(img, ScrollViewArea{0, PAGE_H, PANE, img.height - PAGE_H}), 0, PANE, 236)
                            .empty())
                << run.out;
            EXPECT_NE(run.out.find(" columns at the left do not scroll"), std::string::npos) << run.out;
        }
    }
    expect_pointer_back();
}

// A page that draws its own bar (no scroll bar the system knows of) whose track is shaded from
// top to foot, no colour of it repeating down the track, with a green thumb and magenta arrow
// boxes: every line once; between the first screenful and the last the bar shows its track as
// seen, never the thumb's or the arrows' colours; the thumb and each arrow box show once at
// either end.
TEST_F(ScrollSessionTest, APageThatDrawsItsOwnScrollBarShadedShowsItsTrackBetweenItsEnds) {
    const CorpusPage c{.name = "own_bar_shaded", .text = "lookalike", .lines = 300};
    const CorpusRun run = run_over_corpus_page(c, L" --arrows 1 --bar-shade 1");
    ASSERT_FALSE(run.want.empty());
    ASSERT_TRUE(run.got) << run.got.error().text() << "\n" << run.out;
    const RgbaImage& img = run.got->image;
    EXPECT_EQ(run.got->ended_early, "") << run.out;
    EXPECT_EQ(wrong_lines(img, run.want, c), "") << run.out;
    ASSERT_GT(img.height, std::uint32_t(2 * PAGE_H)) << run.out;
    const auto runs = [&](std::uint32_t x, const char* rgb) { return colour_runs(img, x, rgb); };
    EXPECT_EQ(runs(PAGE_W - 8, "\x00\xA0\x00"), 2) << "the thumb\n" << run.out;
    EXPECT_EQ(runs(PAGE_W - 1, "\xFF\x00\xFF"), 2) << "the arrow boxes\n" << run.out;
    for (std::uint32_t y = PAGE_H; y < img.height - PAGE_H; ++y)
        for (std::uint32_t x = PAGE_W - FIXTURE_BAR; x < PAGE_W; ++x) {
            const std::uint8_t* p = img.at(x, y);
            ASSERT_TRUE(p[0] == p[1] && p[0] >= 160 && p[0] <= 250 && p[2] == 255)
                << "not the track at " << x << "," << y << ": " << int(p[0]) << "," << int(p[1]) << "," << int(p[2])
                << "\n" << run.out;
        }
    expect_pointer_back();
}

// A thumb 6 columns wide drawn over the page's right edge (no track, no strip of its own) over
// lines that run past the window: the page's pixels beside and under it are the page's in every
// row the thumb does not cover in the first or the last view, which it shows once each.
TEST_F(ScrollSessionTest, AThumbDrawnOverThePageLeavesThePageBesideAndUnderIt) {
    const CorpusPage c{.name = "overlay_thumb", .text = "long", .lines = 150, .scrollbar = false};
    const CorpusRun run = run_over_corpus_page(c, L" --overlay-bar 1");
    ASSERT_FALSE(run.want.empty());
    ASSERT_TRUE(run.got) << run.got.error().text() << "\n" << run.out;
    const RgbaImage& img = run.got->image;
    EXPECT_EQ(run.got->ended_early, "") << run.out;
    ASSERT_EQ(img.height, run.want.height) << run.out;
    // Rows where the picture differs from the page in the thumb's columns and beside them.
    std::vector<std::uint32_t> differ;
    for (std::uint32_t y = 0; y < img.height; ++y)
        if (std::memcmp(img.at(0, y), run.want.at(0, y), img.stride()) != 0) differ.push_back(y);
    // The thumb: 40 rows at the top of the first view and at the foot of the last, nowhere else.
    std::uint32_t at_top = 0, at_foot = 0;
    std::vector<std::uint32_t> elsewhere;
    for (const std::uint32_t y : differ) {
        if (y < 40) ++at_top;
        else if (y + 40 >= img.height) ++at_foot;
        else elsewhere.push_back(y);
    }
    EXPECT_EQ(at_top, 40u) << run.out;
    EXPECT_EQ(at_foot, 40u) << run.out;
    EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " rows, the first " << elsewhere.front() << "\n" << run.out;
    expect_pointer_back();
}

// Two list boxes side by side, each with its own scroll bar: the one under the pointer is taken,
// every item once; the other, which does not scroll with it, shows whole and once, as the first
// view showed it, and nothing of it below.
TEST_F(ScrollSessionTest, AListBesideAnotherShowsTheOtherWholeOnce) {
    constexpr int ITEMS = 150;
    const std::string title = "qc-scroll-two-lists";
    UniqueHandle process = start_program(
        fixture_exe(), to_wide("--title " + title + " --x 200 --y 200 --width 480 --height 600 --list 1 --two-panes 1"
                               " --rows " + std::to_string(ITEMS)));
    const EndsProcess ender{process.get()};
    const HWND hwnd = wait_for_shown_window(title + " offset=0");
    ASSERT_TRUE(hwnd);
    const HWND list = ChildWindowFromPoint(hwnd, POINT{240, 300}), other = ChildWindowFromPoint(hwnd, POINT{40, 300});
    ASSERT_TRUE(list && other && list != hwnd && other != hwnd && list != other);
    SetForegroundWindow(hwnd);
    int item = 0;
    test::wait_until([&] { return (item = int(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0))) > 0; });
    ASSERT_GT(item, 0);
    const ListPlace place = list_place(hwnd, list), beside = list_place(hwnd, other);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    const std::optional<RgbaImage> first = picture_held_still(hwnd);
    ASSERT_TRUE(first);
    std::string out;
    auto got = run_logged(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}}, out);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_EQ(got->ended_early, "") << out;
    const RgbaImage& img = got->image;
    const ItemCell cell = item_cell(13);
    const int left = first_ink_column(img, std::uint32_t(place.client.left), img.width, 0, img.height);
    ASSERT_GE(left, 0);
    expect_numbered_page(numbered_lines_of(img, PadText{left - cell.l_offset, cell.width, item, 0}), ITEMS, {}, item,
                         false, out);
    // The other list with its scroll bar, once, from the first view; under it no ink at all.
    const LONG other_right = place.client.left;
    EXPECT_EQ(times_shown(img, *first, RECT{0, 0, other_right, LONG(first->height)}), 1) << out;
    EXPECT_EQ(first_ink_column(img, 0, std::uint32_t(beside.client.right), first->height, img.height), -1) << out;
    expect_pointer_back();
}

// A rich edit control of 400 different lines, read by message: its line height from where it
// draws two lines, asked across processes in the form it takes.
TEST_F(ScrollSessionTest, ARichEditGivesEveryLineOnce) {
    expect_every_item_once("--rich 1", L"RichEdit20W", 0, 400, 16);
    expect_pointer_back();
}

// A rich edit document whose lines are of 10 to 36 points (headings among text, some wrapped):
// read by its scroll position in pixels, the whole document is taken, every row of it once, and
// never as a page that scrolls sideways.
TEST_F(ScrollSessionTest, ARichEditOfMixedLineHeightsIsTakenWhole) {
    const std::string title = "qc-scroll-sizes";
    const ControlPage shown(title, "--rich 1 --sizes 1 --rows 120", L"RichEdit20W");
    const HWND hwnd = shown.hwnd, rich = shown.control;
    ASSERT_TRUE(rich);
    ASSERT_TRUE(test::wait_until([&] { return scroll_position_of(rich).has_value(); }));
    ASSERT_EQ(scroll_position_of(rich)->pos, 0);
    std::string out;
    auto got = run_logged(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}}, out);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_EQ(got->ended_early, "") << out;
    EXPECT_EQ(out.find("sideways"), std::string::npos) << out;
    // At the document's end: the picture is the first view and every pixel the view went down.
    const std::optional<ScrollPosition> end = scroll_position_of(rich);
    ASSERT_TRUE(end);
    EXPECT_GT(end->pos, 2000) << out;
    EXPECT_EQ(int(got->image.height), 600 + end->pos) << out;
    expect_pointer_back();
}

// With the wheel set to a screen at a time, Wine's rich edit control does not move on the wheel
// at all while its position reads short of its end: the other inputs take the page, every line once.
TEST_F(ScrollSessionTest, AWheelSetToAScreenAtATimeStillTakesEveryLine) {
    const WheelLines wheel(WHEEL_PAGESCROLL);
    std::string out;
    expect_every_item_once("--rich 1", L"RichEdit20W", 0, 400, 16, &out);
    if (HasFatalFailure()) return;
    EXPECT_NE(out.find("scroll: the step did not move the view; now "), std::string::npos) << out;
    expect_pointer_back();
}

// A tree view, read by message as a list box is.
TEST_F(ScrollSessionTest, ATreeViewGivesEveryItemOnce) {
    expect_every_item_once("--tree 1", WC_TREEVIEWW, TVM_GETITEMHEIGHT);
    expect_pointer_back();
}

// A list view in report mode, read by message in its own process: the list is the scrolled
// view, its column header and scroll bar are taken once, with or without grid lines and rows
// of alternating colours.
TEST_F(ScrollSessionTest, AReportListViewGivesEveryRowOnceAndItsHeaderOnce) {
    for (const char* look : {"", " --grid 1 --stripes 1"}) {
        SCOPED_TRACE(look);
        expect_every_item_once((std::string("--listview report") + look).c_str(), WC_LISTVIEWW, 0, 600);
        if (HasFatalFailure()) return;
    }
    expect_pointer_back();
}

// Blocks of one committed page that begin an allocation of their own in a process: what
// VirtualAllocEx of a small record leaves there.
int small_private_blocks(HANDLE process) {
    int n = 0;
    MEMORY_BASIC_INFORMATION mbi{};
    for (std::uintptr_t at = 0x10000; at < 0x7FFF'FFFF'0000ULL &&
                                      VirtualQueryEx(process, reinterpret_cast<void*>(at), &mbi, sizeof mbi) == sizeof mbi &&
                                      mbi.RegionSize > 0;
         at = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize)
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE && mbi.AllocationBase == mbi.BaseAddress &&
            mbi.RegionSize <= 4096 && mbi.Protect == PAGE_READWRITE)
            ++n;
    return n;
}

// A list view that answers the messages carrying a record in its own memory too late, asked
// where it stands again and again: the program leaves one block in its process at most, and
// frees it once the late answer is in.
TEST_F(ScrollSessionTest, AControlThatAnswersLateHoldsOneBlockInItsProcess) {
    const std::string title = "qc-scroll-late";
    UniqueHandle process = start_program(
        fixture_exe(),
        to_wide("--title " + title + " --x 200 --y 200 --width 480 --height 600 --listview report --rows 200 --late-ms 400"));
    const EndsProcess ender{process.get()};
    const HWND hwnd = wait_for_shown_window(title + " offset=0");
    ASSERT_TRUE(hwnd);
    const HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_TRUE(list);
    const int before = small_private_blocks(process.get());
    ASSERT_GT(before, -1);
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(scroll_position_of(list)) << i;  // every answer too late
    EXPECT_LE(small_private_blocks(process.get()) - before, 1);
    // Once the last late answer is in, its block goes too.
    EXPECT_TRUE(test::wait_until([] { return release_late_remote_blocks() == 0; }, 10s));
    EXPECT_LE(small_private_blocks(process.get()) - before, 0);
}

// The block a late control keeps is freed through a handle to its own process, opened when it
// was asked and held until then: when that process ends first, the held handle keeps its id its
// own (an id is given to another program once nothing holds its process), and once the block is
// let go nothing holds it any more.
TEST_F(ScrollSessionTest, ALateBlockIsHeldWithAHandleToItsOwnProcessUntilFreed) {
    const std::string title = "qc-scroll-late-ended";
    UniqueHandle process = start_program(
        fixture_exe(),
        to_wide("--title " + title + " --x 200 --y 200 --width 480 --height 600 --listview report --rows 200 --late-ms 400"));
    std::optional<EndsProcess> ender;
    ender.emplace(process.get());
    const HWND hwnd = wait_for_shown_window(title + " offset=0");
    ASSERT_TRUE(hwnd);
    const HWND list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_TRUE(list);
    ASSERT_EQ(release_late_remote_blocks(), 0u);
    const DWORD pid = GetProcessId(process.get());
    EXPECT_FALSE(scroll_position_of(list));  // too late: its block stays
    // The control's process ends before its late answer is taken in, and the test lets it go.
    ender.reset();
    process.reset();
    const auto id_held = [pid] { return bool(UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid))); };
    EXPECT_TRUE(id_held());
    // Still so a while later: an ended process nothing holds is let go at once.
    EXPECT_FALSE(test::wait_until([&] { return !id_held(); }, 3s)) << "the id was let go while its block was held";
    EXPECT_TRUE(test::wait_until([] { return release_late_remote_blocks() == 0; }, 10s));
    EXPECT_TRUE(test::wait_until([&] { return !id_held(); }, 10s));
}

// The fixture's list view in icon, small-icon or list mode (`options`), shown and drawn: its
// window, the list, and the list's client area in the window's picture.
class ListViewPage {
public:
    ListViewPage(const std::string& options, int items) {
        const std::string title = "qc-scroll-listview";
        process_ = start_program(fixture_exe(), to_wide("--title " + title + " --x 200 --y 200 --width 480 --height 600 "
                                                        "--listview " + options + " --rows " + std::to_string(items)));
        hwnd = wait_for_shown_window(title + " offset=0");
        if (!hwnd) return;
        list = FindWindowExW(hwnd, nullptr, WC_LISTVIEWW, nullptr);
        RECT r{};
        GetWindowRect(hwnd, &r);
        GetClientRect(list, &client);
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&client), 2);
        OffsetRect(&client, -r.left, -r.top);
        SetForegroundWindow(hwnd);
    }
    ~ListViewPage() {
        if (process_ && TerminateProcess(process_.get(), 0)) test::wait_process(process_.get(), 10s);
    }
    ListViewPage(const ListViewPage&) = delete;
    ListViewPage& operator=(const ListViewPage&) = delete;

    // Where the list's own scroll bars stand, asked of the fixture, which reads them in its
    // process: down (pixels in the icon modes) and across (columns in list mode).
    [[nodiscard]] std::pair<int, int> where() const {
        const LRESULT r = SendMessageW(hwnd, WM_APP + 7, 0, 0);
        return {int(LOWORD(r)), int(HIWORD(r))};
    }
    // A scrolling capture of the window, with a line for every step; what it wrote goes to `out`.
    [[nodiscard]] Result<ScrollCapture> run(std::string& out) const {
        return run_logged(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}}, out);
    }
    [[nodiscard]] ScrollViewArea view() const {
        return ScrollViewArea{std::uint32_t(client.left), std::uint32_t(client.top), std::uint32_t(client.right),
                              std::uint32_t(client.bottom)};
    }
    // The list's whole page as the list itself shows it: scrolled from its top to its end with
    // LVM_SCROLL, three quarters of a view at a time, its client area taken at each place
    // where its own scroll bar says it stands.
    [[nodiscard]] RgbaImage page() const {
        const int h = int(client.bottom - client.top);
        SendMessageW(list, LVM_SCROLL, 0, -1000000);
        std::vector<std::pair<int, RgbaImage>> views;
        for (int n = 0; n < 100; ++n) {
            UpdateWindow(list);
            const std::optional<RgbaImage> shown = picture_held_still(hwnd);
            if (!shown) return {};
            const int at = where().first;
            if (!views.empty() && at <= views.back().first) break;
            views.emplace_back(at, crop_scroll_view(*shown, view()));
            SendMessageW(list, LVM_SCROLL, 0, h * 3 / 4);
        }
        if (views.empty() || views.front().first != 0) return {};
        RgbaImage out(view().width(), std::uint32_t(h + views.back().first));
        for (const auto& [at, v] : views)
            std::memcpy(out.row(std::uint32_t(at)), v.pixels.data(), v.pixels.size());
        return out;
    }

    HWND hwnd = nullptr, list = nullptr;
    RECT client{};  // in the window's picture

private:
    UniqueHandle process_;
};

// The rows of `page` that the view's columns of `got` do not show exactly, from the view's top on.
std::string wrong_page_rows(const RgbaImage& got, const RgbaImage& page, const ScrollViewArea& view,
                            std::uint32_t frame_height) {
    const std::uint64_t want = std::uint64_t(view.top) + page.height + (frame_height - view.bottom);
    if (got.height != want || got.width < view.right)
        return "the picture is " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", not " +
               std::to_string(want) + " rows tall";
    std::uint32_t wrong = 0, first = 0;
    for (std::uint32_t r = 0; r < page.height; ++r)
        if (std::memcmp(got.at(view.left, view.top + r), page.row(r), page.stride()) != 0 && wrong++ == 0) first = r;
    if (wrong == 0) return "";
    return std::to_string(wrong) + " of " + std::to_string(page.height) + " rows differ, the first at page row " +
           std::to_string(first);
}

// A list view whose items stand in a grid (icon and small-icon modes): read by message in its
// own process, where it stands to the pixel. The list is the scrolled view and its page is
// taken whole, every row exactly once, as the list itself shows it scrolled; its scroll bar's
// down arrow shows once, and no look-alike rows leave a move in doubt.
void expect_listview_page_whole(const std::string& options, int items) {
    ListViewPage p(options, items);
    ASSERT_TRUE(p.hwnd);
    ASSERT_TRUE(p.list);
    ASSERT_TRUE(picture_held_still(p.hwnd));
    std::string out;
    auto got = p.run(out);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_EQ(got->ended_early, "") << out;
    EXPECT_NE(out.find("scroll: scrolled view "), std::string::npos) << out;
    EXPECT_NE(out.find(" rows a unit)"), std::string::npos) << out;
    EXPECT_EQ(out.find("match equally"), std::string::npos) << out;
    const std::optional<RgbaImage> last = picture_held_still(p.hwnd);
    ASSERT_TRUE(last);
    const RECT down{p.client.right, p.client.bottom - GetSystemMetrics(SM_CYVSCROLL),
                    p.client.right + GetSystemMetrics(SM_CXVSCROLL), p.client.bottom};
    EXPECT_EQ(times_shown(got->image, *last, down), 1) << "the scroll bar's down arrow\n" << out;
    const RgbaImage page = p.page();
    ASSERT_GT(page.height, p.view().height()) << "the list's page was not taken";
    EXPECT_EQ(wrong_page_rows(got->image, page, p.view(), last->height), "") << out;
}

TEST_F(ScrollSessionTest, AnIconListViewGivesItsWholePageOnce) {
    // A grid of look-alike icons; one of labels alone, whose rows look so alike that several
    // moves match them; and one of small icons.
    struct Look {
        const char* options;
        int items;
    };
    for (const Look look : {Look{"icon --images 1", 90}, Look{"icon", 150}, Look{"smallicon --images 1", 150}}) {
        SCOPED_TRACE(look.options);
        expect_listview_page_whole(look.options, look.items);
        if (HasFatalFailure()) return;
    }
    expect_pointer_back();
}

// A list view in list mode scrolls sideways only: the run ends at its first step saying so,
// because the list's position moved across and not down, and keeps the first view alone.
TEST_F(ScrollSessionTest, AListModeListViewEndsSayingItScrollsSideways) {
    ListViewPage p("list --images 1", 150);
    ASSERT_TRUE(p.hwnd);
    ASSERT_TRUE(p.list);
    const std::optional<RgbaImage> first = picture_held_still(p.hwnd);
    ASSERT_TRUE(first);
    std::string out;
    auto got = p.run(out);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_NE(got->ended_early.find("the page scrolls sideways, not down"), std::string::npos) << out;
    EXPECT_NE(got->ended_early.find("after 0 steps"), std::string::npos) << out;
    EXPECT_EQ(out.find("match equally"), std::string::npos) << out;
    EXPECT_NE(out.find("scroll: scrolled view "), std::string::npos) << out;
    ASSERT_EQ(got->image.width, first->width);
    ASSERT_EQ(got->image.height, first->height) << out;
    EXPECT_EQ(std::memcmp(got->image.pixels.data(), first->pixels.data(), first->pixels.size()), 0)
        << "more than the first view\n" << out;
    expect_pointer_back();
}

// A list of the fixture (`options`, a child of class `cls`) whose run ends at a safety limit
// (`limits`), read back line by line: its words name the limit (`says`), every item shows once
// from the first, in order and in its place, the last one whole with nothing of the next item
// (which the view cut at its foot) under it down to the list's foot, the run says what it left
// out, and the scroll bar's foot and the frame under the view are the last view's.
void expect_limit_end_keeps_whole_items(const std::string& options, const wchar_t* cls, const ScrollRunOptions& limits,
                                        const std::string& says) {
    const std::string title = "qc-scroll-limit";
    const ControlPage shown(title, options, cls);
    const HWND hwnd = shown.hwnd, list = shown.control;
    ASSERT_TRUE(list);
    const bool report = std::wstring_view(cls) == WC_LISTVIEWW;
    const bool edit = std::wstring_view(cls) == L"Edit";
    // The item height: a list box says it; a list view's rows are how much taller two items are
    // than one; an edit control's lines how far below the first the second begins.
    int pitch = 0;
    test::wait_until([&] {
        if (edit) {
            const LRESULT second = SendMessageW(list, EM_POSFROMCHAR, WPARAM(SendMessageW(list, EM_LINEINDEX, 1, 0)), 0);
            const LRESULT first = SendMessageW(list, EM_POSFROMCHAR, 0, 0);
            pitch = short(HIWORD(second)) - short(HIWORD(first));
        } else if (report) {
            const auto tall = [&](int n) {
                return int(HIWORD(SendMessageW(list, LVM_APPROXIMATEVIEWRECT, WPARAM(n), MAKELPARAM(-1, -1))));
            };
            pitch = tall(2) - tall(1);
        } else {
            pitch = int(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
        }
        return pitch > 0;
    });
    ASSERT_GT(pitch, 0);
    const ItemCell cell = item_cell(13);
    const ListPlace place = list_place(hwnd, list);
    const RECT &client = place.client, &header = place.header;
    const std::uint32_t items_top = std::uint32_t(std::max<LONG>(client.top, header.bottom));
    // Where the labels begin (after a list view's check box and icon).
    const LONG label = report ? LONG(SendMessageW(hwnd, WM_APP + 9, 0, 0)) : 0;
    ASSERT_GE(label, 0);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    const std::optional<RgbaImage> first = picture_held_still(hwnd);
    ASSERT_TRUE(first);
    std::string out;
    auto got = run_logged(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}}, out, limits);
    const std::optional<RgbaImage> last = picture_held_still(hwnd);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    ASSERT_TRUE(last);
    EXPECT_NE(got->ended_early.find(says), std::string::npos) << out;
    // The stitched view, as the run found it.
    unsigned vl = 0, vt = 0, vw = 0, vh = 0;
    const std::size_t at = out.find("scroll: scrolled view ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "scroll: scrolled view %u,%u %ux%u", &vl, &vt, &vw, &vh), 4) << out;
    const RgbaImage& img = got->image;
    const std::uint32_t below = last->height - (vt + vh);
    ASSERT_GT(img.height, vt + vh) << out;
    const std::uint32_t page_end = img.height - below;
    // The "L" stems begin each label: the first column with ink past the labels' left edge.
    const int left = first_ink_column(*first, std::uint32_t(client.left + label), std::uint32_t(client.right), items_top,
                                      std::uint32_t(client.bottom));
    ASSERT_GE(left, 0);
    const PadText text{left - cell.l_offset, cell.width, pitch, items_top, img.height - page_end};
    const std::vector<NumberedLine> lines = numbered_lines_of(img, text);
    ASSERT_FALSE(lines.empty()) << out;
    // Every item once, in order, each in its place (the numbers count to 2047 and wrap).
    std::string wrong;
    for (std::size_t i = 0; i < lines.size() && wrong.empty(); ++i) {
        // A line of dots alone (2048) reads as every bit set.
        const int want = int((i + 1) % 2048), read = lines[i].number == 2047 && want == 0 ? 0 : lines[i].number;
        if (read != want) wrong = "item " + std::to_string(i + 1) + " reads " + std::to_string(lines[i].number);
        else if ((lines[i].top - items_top) / std::uint32_t(pitch) != i)
            wrong = "item " + std::to_string(i + 1) + " at row " + std::to_string(lines[i].top) + ", in the place of item " +
                    std::to_string((lines[i].top - items_top) / std::uint32_t(pitch) + 1);
    }
    EXPECT_EQ(wrong, "") << out;
    const int items = int(lines.size());
    // The last item whole, and nothing of the next one under it, down to the list's foot: the
    // rows there, in the view's columns, are each of one colour.
    const std::uint32_t last_item = items_top + std::uint32_t(items - 1) * std::uint32_t(pitch);
    EXPECT_LE(last_item + std::uint32_t(pitch), page_end) << "the last item is cut\n" << out;
    const std::uint32_t foot = page_end + std::uint32_t(std::max<LONG>(0, client.bottom - LONG(vt + vh)));
    for (std::uint32_t y = last_item + std::uint32_t(pitch); y < foot && y < img.height; ++y)
        for (std::uint32_t x = vl; x < vl + vw; ++x)
            if (std::memcmp(img.at(x, y), img.at(vl, y), 3) != 0) {
                ADD_FAILURE() << "row " << y << ", under the last whole item, holds part of an item at column " << x << "\n"
                              << out;
                y = img.height;
                break;
            }
    // A line the list's foot cut under its whole lines is left out, and the run says so.
    if (client.bottom > LONG(vt + vh)) {
        unsigned rows = 0;
        const std::size_t said = out.find("scroll: the last ");
        ASSERT_NE(said, std::string::npos) << "no \"left out\" line\n" << out;
        const char* words = "scroll: the last %u rows hold a line cut at the view's foot; left out%n";
        int end = 0;
        EXPECT_EQ(std::sscanf(out.c_str() + said, words, &rows, &end), 1) << out;
        EXPECT_GT(end, 0) << out;
        EXPECT_GE(rows, unsigned(client.bottom - LONG(vt + vh))) << out;
    }
    // The rows under the view beside it (the scroll bar's foot, the frame) are the last view's.
    for (std::uint32_t y = 0; y < below; ++y) {
        const std::uint32_t x0 = vl + vw;
        if (x0 < img.width && std::memcmp(img.at(x0, page_end + y), last->at(x0, vt + vh + y), (img.width - x0) * 4) != 0) {
            ADD_FAILURE() << "row " << y << " under the view is not the last view's\n" << out;
            break;
        }
    }
}

// An owner-data list view of 5,000 rows with check boxes and icons, whose foot cuts a row
// under its whole rows: a run that reaches its step or its pixel limit keeps whole rows only,
// says it left the cut row out, and shows the frame under the list once.
TEST_F(ScrollSessionTest, AnOwnerDataListViewWithCheckBoxesEndsAtALimitOnWholeRows) {
    const std::string page = "--listview report --ownerdata 1 --checkboxes 1 --images 1 --rows 5000 --height 610";
    expect_limit_end_keeps_whole_items(page, WC_LISTVIEWW, ScrollRunOptions{.max_steps = 3},
                                       "it reached its 3-step safety limit");
    if (HasFatalFailure()) return;
    expect_limit_end_keeps_whole_items(page, WC_LISTVIEWW, ScrollRunOptions{.max_rows = 1200},
                                       "it reached its 1200-pixel safety limit");
    expect_pointer_back();
}

// A read-only edit control of 10,000 lines, whose foot cuts a line: a run that reaches its size
// limit keeps whole lines only and says it left the cut one out.
TEST_F(ScrollSessionTest, LongEditControlEndsAtItsSizeLimitOnWholeLines) {
    expect_limit_end_keeps_whole_items("--edit 1 --rows 10000 --height 610", L"Edit", ScrollRunOptions{.max_rows = 1200},
                                       "it reached its 1200-pixel safety limit");
    expect_pointer_back();
}

// The number that item rows [y0, y1) of `img` show at a label whose "L" stem is in column
// `stem` (as numbered_lines_of reads it): bit b where the cell b + 1 after the "L" holds a "W".
int item_number_at(const RgbaImage& img, int stem, const ItemCell& cell, std::uint32_t y0, std::uint32_t y1) {
    const int x0 = stem - cell.l_offset;
    int counts[11] = {}, most = 0;
    for (int b = 0; b < 11; ++b) {
        const int c0 = std::max(0, x0 + (1 + b) * cell.width), c1 = std::max(0, x0 + (2 + b) * cell.width);
        for (std::uint32_t y = y0; y < std::min(y1, img.height); ++y)
            for (int x = c0; x < std::min(c1, int(img.width)); ++x)
                if (const std::uint8_t* p = img.at(std::uint32_t(x), y); p[0] + p[1] + p[2] < 3 * 160) ++counts[b];
        most = std::max(most, counts[b]);
    }
    int n = 0;
    for (int b = 0; b < 11; ++b)
        if (most > 0 && 2 * counts[b] > most) n |= 1 << b;
    return n;
}

// A tree of `items` nodes with check boxes and icons, every eighth node a root whose seven
// children follow it, all expanded: the tree is taken whole, every node once, in order, one
// item height apart, each read at its own label (a child's lies an indent right of a root's).
TEST_F(ScrollSessionTest, ExpandedTreeWithCheckBoxesAndIconsIsTakenWhole) {
    constexpr int ITEMS = 96;
    const std::string title = "qc-scroll-tree";
    const ControlPage shown(title, "--tree 1 --children 7 --checkboxes 1 --images 1 --rows " + std::to_string(ITEMS),
                            WC_TREEVIEWW);
    const HWND hwnd = shown.hwnd, tree = shown.control;
    ASSERT_TRUE(tree);
    int pitch = 0;
    test::wait_until([&] { return (pitch = int(SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0))) > 0; });
    ASSERT_GT(pitch, 0);
    const LRESULT labels = SendMessageW(hwnd, WM_APP + 9, 0, 0);
    const int root_label = LOWORD(labels), child_label = HIWORD(labels);
    ASSERT_GT(child_label, root_label);
    const ItemCell cell = item_cell(13);
    const ListPlace place = list_place(hwnd, tree);
    const RECT& client = place.client;
    const std::uint32_t items_top = std::uint32_t(client.top);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    (void)picture_held_still(hwnd);
    std::string out;
    auto got = run_logged(ScrollTarget{ScrollTarget::Window{hwnd, POINT{440, 500}}}, out);
    ASSERT_TRUE(got) << got.error().text() << "\n" << out;
    EXPECT_EQ(got->ended_early, "") << out;
    const RgbaImage& img = got->image;
    // The "L" stems of a root's and of a child's label, in the first view's first two rows.
    const auto stem = [&](int label, std::uint32_t row) {
        const std::uint32_t x = std::uint32_t(client.left + label);
        return first_ink_column(img, x, x + std::uint32_t(2 * cell.width), items_top + row * std::uint32_t(pitch),
                                items_top + (row + 1) * std::uint32_t(pitch));
    };
    const int root_stem = stem(root_label, 0), child_stem = stem(child_label, 1);
    ASSERT_GE(root_stem, 0) << out;
    ASSERT_GE(child_stem, 0) << out;
    // The page ends under the last node, and each node's row reads its number.
    ASSERT_GE(img.height, items_top + std::uint32_t(ITEMS * pitch)) << out;
    std::string wrong;
    for (int i = 1; i <= ITEMS && wrong.empty(); ++i) {
        const std::uint32_t y0 = items_top + std::uint32_t((i - 1) * pitch);
        const int read = item_number_at(img, (i - 1) % 8 == 0 ? root_stem : child_stem, cell, y0, y0 + std::uint32_t(pitch));
        if (read != i) wrong = "node " + std::to_string(i) + " reads " + std::to_string(read);
    }
    EXPECT_EQ(wrong, "") << out;
    // Nothing under the last node: no label's ink down to the picture's foot.
    const std::uint32_t end = items_top + std::uint32_t(ITEMS * pitch);
    EXPECT_EQ(first_ink_column(img, std::uint32_t(client.left + root_label), std::uint32_t(client.right) - 24, end, img.height),
              -1)
        << "a node under the last one\n" << out;
    EXPECT_NE(out.find(" rows a unit)"), std::string::npos) << out;
    expect_pointer_back();
}

// A list box that grows by a row every 200 ms, whose foot cuts a row: the step limit keeps whole
// rows only, with no part of the next row above the frame.
TEST_F(ScrollSessionTest, AGrowingListBoxEndsAtItsStepLimitOnWholeRows) {
    expect_limit_end_keeps_whole_items("--list 1 --rows 400 --grow-ms 200 --height 610", L"ListBox",
                                       ScrollRunOptions{.max_steps = 4}, "it reached its 4-step safety limit");
    expect_pointer_back();
}

// --- on the two-monitor display (ctest's test_scroll_two_monitors) ---

class TwoMonitorsScroll : public ScrollSessionTest {
protected:
    void SetUp() override {
        ScrollSessionTest::SetUp();
        auto m = test::two_monitors();
        ASSERT_TRUE(m.has_value()) << "not the two-monitor display: run under tools/winerun --two-monitors";
        monitors_ = *m;
    }
    test::TwoMonitors monitors_;
};

TEST_F(TwoMonitorsScroll, ARegionAcrossTheTwoMonitorsIsRefusedBeforeAnythingMoves) {
    // As the overlay hands it on: the monitor of the region's top-left corner.
    const std::string refused =
        "Scrolling capture regions must stay on one monitor. Select the scrollable area on a single display.";
    auto got = run_scroll_capture(ScrollTarget{ScrollTarget::Region{monitors_.first, POINT{1850, 400}, RECT{1800, 200, 2100, 700}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), refused);
    expect_pointer_back();
    // Inside the second monitor but reaching into the strip below it that no monitor covers.
    got = run_scroll_capture(ScrollTarget{ScrollTarget::Region{monitors_.second, POINT{2500, 900}, RECT{2400, 800, 2700, 1060}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), refused);
    expect_pointer_back();
    EXPECT_FALSE(find_window_by_class("quillcast_scrollpill", GetCurrentProcessId()));
}


// A page on the second monitor, picked through the overlay: the same picture as the
// same page captured directly (whose every line the corpus above checks).
TEST_F(TwoMonitorsScroll, AWindowPickedThroughTheOverlayStitchesAsWhenCapturedDirectly) {
    const CorpusPage c{.name = "second", .text = "numbered", .lines = 90, .footer = 30, .height = 700};
    const auto start = [&](const std::string& title) {
        return start_program(fixture_exe(), corpus_args(c, title, POINT{2000, 120}) + L" --titled 1");
    };
    const auto window_of = [&](const std::string& title) {
        const HWND hwnd = wait_for_shown_window(title + " offset=0");
        if (hwnd) SetForegroundWindow(hwnd);
        return hwnd;
    };
    RgbaImage direct;
    {
        UniqueHandle p = start("qc-second-direct");
        HWND hwnd = window_of("qc-second-direct");
        ASSERT_TRUE(hwnd);
        RECT r{};
        GetWindowRect(hwnd, &r);
        auto got = run_scroll_capture(ScrollTarget{ScrollTarget::Window{hwnd, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}}});
        TerminateProcess(p.get(), 0);
        test::wait_process(p.get(), 10s);
        ASSERT_TRUE(got) << got.error().text();
        direct = std::move(*got);
    }
    UniqueHandle p = start("qc-second-overlay");
    HWND hwnd = window_of("qc-second-overlay");
    ASSERT_TRUE(hwnd);
    RECT r{};
    GetWindowRect(hwnd, &r);
    POINT client{0, 0};
    ClientToScreen(hwnd, &client);
    const std::uint32_t below_title = std::uint32_t(client.y - r.top);
    const POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    std::thread driver([&] {
        HWND overlay = nullptr;
        test::wait_without_pumping([&] {
            overlay = OVERLAY_HWND.load();
            return overlay && IsWindowVisible(overlay);
        }, 10s);
        DWORD_PTR ignored = 0;
        if (!overlay || !SendMessageTimeoutW(overlay, WM_NULL, 0, 0, SMTO_NORMAL, 10'000, &ignored)) return;
        test::send_key('S', false);
        test::send_key('S', true);
        test::wait_without_pumping([&] {
            auto* st = window_state<OverlayState>(overlay);
            return st && st->scroll_mode;
        }, 10s);
        test::move_pointer(centre.x + 3, centre.y + 3);
        test::move_pointer(centre.x, centre.y);
        test::mouse_button_at(centre.x, centre.y, MOUSEEVENTF_LEFTDOWN);
        test::mouse_button_at(centre.x, centre.y, MOUSEEVENTF_LEFTUP);
    });
    auto picked = run_overlay(false, 0);
    driver.join();
    ASSERT_TRUE(picked) << picked.error().text();
    auto* w = picked->result.get_if<OverlayResult::ScrollWindow>();
    ASSERT_TRUE(w);
    test::StderrCapture cap;
    auto got = run_scroll_capture_noted(ScrollTarget{ScrollTarget::Window{w->hwnd, w->anchor}});
    const std::string out = cap.finish();
    TerminateProcess(p.get(), 0);
    test::wait_process(p.get(), 10s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ended_early, "") << out;
    ASSERT_EQ(got->image.width, direct.width) << out;
    ASSERT_EQ(got->image.height, direct.height) << out;
    // Below the title bar (which names each window) the two pictures are the same rows:
    // the page's every line once, its fixed footer and the frame.
    ASSERT_LT(below_title, direct.height);
    std::uint32_t differing = 0;
    for (std::uint32_t y = below_title; y < direct.height; ++y)
        if (std::memcmp(got->image.row(y), direct.row(y), direct.stride()) != 0) ++differing;
    EXPECT_EQ(differing, 0u) << out;
}

// As the user does it: Wine's notepad on the second monitor, PrintScreen in the resident,
// S, a click on the window; the saved capture (no matte) has every line once at one pitch.
TEST_F(TwoMonitorsScroll, NotepadPickedThroughTheOverlayInTheResidentStitchesEveryLineOnce) {
    test::end_residents();
    test::reset_app_data();
    clear_config_cache_for_testing();
    const fs::path dir = test::fresh_temp_dir("scroll-resident-second");
    ASSERT_TRUE(update_config([&](Config& c) {
        c.save_dir = path_utf8(dir);
        c.onboarded = true;
        c.last_style = MATTE_NONE_INDEX;
    }));
    SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, nullptr);
    ScopeExit restore([] {
        SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, "1");
        test::end_residents();
        test::reset_app_data();
    });
    NotepadWrap wrap(1);
    NotepadWindow pad("qc-second-notepad", 200, "", POINT{2000, 80}, SIZE{1100, 900});
    ASSERT_TRUE(pad.hwnd);
    ASSERT_TRUE(pad.edit);

    test::Proc resident;
    ASSERT_TRUE(resident.start(test::quillcast_exe(), {}));
    ASSERT_TRUE(test::wait_for_log("resident ready"));
    ASSERT_TRUE(test::tap_key(VK_SNAPSHOT));
    HWND overlay = nullptr;
    ASSERT_TRUE(test::wait_visible(L"quillcast_overlay", &overlay));
    ASSERT_TRUE(test::tap_key('S'));
    const POINT click{2300, 505};
    ASSERT_TRUE(test::move_pointer(click.x + 3, click.y + 3));
    ASSERT_TRUE(test::move_pointer(click.x, click.y));
    ASSERT_TRUE(test::mouse_button_at(click.x, click.y, MOUSEEVENTF_LEFTDOWN));
    ASSERT_TRUE(test::mouse_button_at(click.x, click.y, MOUSEEVENTF_LEFTUP));
    ASSERT_TRUE(test::wait_until([&] { return !test::files_with_extension(dir, L".png").empty(); }, 120s))
        << resident.output();
    ASSERT_TRUE(test::wait_until([&] { return resident.output().find("auto-copy [None]: ") != std::string::npos; }, 30s))
        << resident.output();
    ASSERT_EQ(test::run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(30s), 0);
    const std::string out = resident.output();

    const auto files = test::files_with_extension(dir, L".png");
    ASSERT_EQ(files.size(), 1u);
    auto got = load_png_file(files[0]);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->width, 1100u) << out;
    EXPECT_EQ(out.find("ended early"), std::string::npos) << out;
    expect_every_line_once_at_one_pitch(notepad_text_lines(*got, pad.hwnd, pad.edit), 200, out);
}

}  // namespace

}  // namespace qc
