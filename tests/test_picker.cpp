// Matte picker: layout rules, and the window's keys and outcomes.
#include "picker.h"
#include "matte.h"

#include "diag.h"
#include "handle.h"
#include "support.h"
#include "window.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

// Seven captures of one size, the count of names in kNames, so a row's expected width can be
// worked out from a single aspect ratio.
std::vector<std::pair<std::uint32_t, std::uint32_t>> seven(std::uint32_t w, std::uint32_t h) {
    return std::vector<std::pair<std::uint32_t, std::uint32_t>>(7, {w, h});
}

}  // namespace

// Tiles, margins, the label band, the hint's place and the fonts at 96 and 144 DPI, from
// the one scale every window uses.
TEST(PickerLayout, SizesAt96And144Dpi) {
    // At 96 DPI the second tile starts at 16 + 168 + 12 = 196 and the width is 7 * 168 + 6 * 12 +
    // 2 * 16 = 1280. At 144 DPI each length is 1.5 times that, so the width reaches 1920. Centring
    // would then put the picker at x = 0, and the side margin of 8 * 1.5 = 12 wins. Its y is 1040
    // - 351 - 42 = 647.
    struct Case {
        UINT dpi;
        PickerTileRect first;
        int second_x, width, height, band;
        RECT hint;
        int label_font, hint_font;
        POINT at;  // on a 1920 x 1040 work area
    } cases[] = {
        {96, {16, 16, 168, 168}, 196, 1280, 234, 22, {0, 276, 400, 296}, 14, 12, {320, 778}},
        {144, {24, 24, 252, 252}, 294, 1920, 351, 33, {0, 264, 400, 294}, 21, 18, {12, 647}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        const float scale = dpi_scale(c.dpi);
        const PickerLayout l = picker_layout(seven(100, 100), 3840, 2100, scale);
        ASSERT_EQ(l.tiles.size(), 7u);
        EXPECT_EQ(l.tiles[0], c.first);
        EXPECT_EQ(l.tiles[1].x, c.second_x);
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        const PickerTileRect& t = l.tiles[0];
        // The label band belongs to its tile: its last pixel row still hits tile 0, and the row
        // after it hits nothing.
        EXPECT_EQ(picker_tile_at(l.tiles, t.x, t.y + t.h + c.band - 1, scale), 0);
        EXPECT_EQ(picker_tile_at(l.tiles, t.x, t.y + t.h + c.band, scale), -1);
        const RECT hint = picker_hint_line_rect(400, 300, 0, 1, scale);
        EXPECT_TRUE(EqualRect(&hint, &c.hint));
        EXPECT_EQ(picker_label_font_height(scale), c.label_font);
        EXPECT_EQ(picker_hint_font_height(scale), c.hint_font);
        const POINT at = picker_position(l.width, l.height, RECT{0, 0, 1920, 1040}, scale);
        EXPECT_EQ(at.x, c.at.x);
        EXPECT_EQ(at.y, c.at.y);
    }
}

TEST(PickerLayout, OrdinaryCapturesMakeOneRow) {
    PickerLayout l = picker_layout(seven(2000, 1000), 1920, 1040);
    ASSERT_EQ(l.tiles.size(), 7u);
    // a = 2, S = 14: th = trunc(max(1920 - 84 - 44, 80) / 14) = 128.
    EXPECT_EQ(l.tiles[0], (PickerTileRect{16, 16, 256, 128}));
    for (std::size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(l.tiles[i].y, 16);
        EXPECT_EQ(l.tiles[i].x, l.tiles[i - 1].x + l.tiles[i - 1].w + 12);
    }
    // The last tile starts at 16 + 6 * (256 + 12) = 1624 and ends at 1880, so the width is 1896,
    // just under the limit of 1904.
    EXPECT_EQ(l.width, std::min(1920 - 16, l.tiles[6].x + 256 + 16));
    EXPECT_EQ(l.height, 16 + 128 + 50);
}

// Square captures on a wide work area would get (3840 - 84 - 44) / 7 = 530 pixels of height by the
// row formula, so here the cap of 168 decides the size.
TEST(PickerLayout, TilesNeverTallerThan168) {
    PickerLayout l = picker_layout(seven(100, 100), 3840, 2100);
    EXPECT_EQ(l.tiles[0].h, 168);
    EXPECT_EQ(l.tiles[0].w, 168);
}

TEST(PickerLayout, VeryWideCapturesMakeACentredColumn) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes(7, {4000, 400});
    sizes[3] = {2000, 400};  // average a = (6*10 + 5) / 7 > 3
    PickerLayout l = picker_layout(sizes, 1920, 1040);
    // h0 = (1040 - 84 - 76) / 7 = 125; th = min(trunc(1864 / 10), 125 - 22) = 103.
    ASSERT_EQ(l.tiles.size(), 7u);
    EXPECT_EQ(l.tiles[0], (PickerTileRect{16, 16, 1030, 103}));
    // From one tile to the next in a column there is the tile's height plus 34: the label band of
    // 22 and the gap of 12.
    EXPECT_EQ(l.tiles[1].y, 16 + 103 + 34);
    // The narrower capture shares the height of 103, so its width is 103 * 5 = 515. It is centred
    // in the 1030 wide column, at 16 + 257 = 273.
    EXPECT_EQ(l.tiles[3].w, 515);
    EXPECT_EQ(l.tiles[3].x, 16 + (1030 - 515) / 2);
}

// The lower limit of 120 x 80 keeps a picker with one tiny capture usable, and the upper limit
// leaves 16 pixels of the work area free in each direction. Tiles shrunk to fit still keep a
// height of at least 1.
TEST(PickerLayout, ClientSizeLimits) {
    PickerLayout tiny = picker_layout({{1, 1}}, 1920, 1040);
    EXPECT_GE(tiny.width, 120);
    EXPECT_GE(tiny.height, 80);
    PickerLayout small_work = picker_layout(seven(1600, 1000), 300, 200);
    EXPECT_LE(small_work.width, 300 - 16);
    EXPECT_LE(small_work.height, 200 - 16);
    for (const auto& t : small_work.tiles) EXPECT_GE(t.h, 1);
    // With no captures the result is the two margins of 16 alone; the 120 x 80 minimum does not
    // apply.
    PickerLayout none = picker_layout({}, 1920, 1040);
    EXPECT_EQ(none.width, 32);
    EXPECT_EQ(none.height, 32);
    PickerLayout degenerate = picker_layout({{0, 0}, {5, 0}}, 1920, 1040);
    EXPECT_EQ(degenerate.tiles[0].w, degenerate.tiles[0].h);  // width 0 counts as aspect 1
}

TEST(PickerLayout, PositionAndHitTest) {
    RECT work{0, 0, 1920, 1040};
    // Centred across, (1920 - 1000) / 2 = 460, with 28 pixels left free below.
    POINT p = picker_position(1000, 226, work);
    EXPECT_EQ(p.x, 460);
    EXPECT_EQ(p.y, 1040 - 226 - 28);
    RECT narrow{100, 50, 400, 200};
    // The picker is wider and taller than this work area, so centring would give 100 - 350 = -250
    // and the bottom rule 200 - 226 - 28 = -54. Both are held at the area's own corner plus 8,
    // which keeps the first tile on the screen.
    POINT q = picker_position(1000, 226, narrow);
    EXPECT_EQ(q.x, 108);
    EXPECT_EQ(q.y, 58);
    // Edges are half open. The first tile covers x from 16 to 115, and with its label band of 22
    // it covers y from 16 to 87, so x = 116 and y = 88 are the first misses.
    std::vector<PickerTileRect> tiles{{16, 16, 100, 50}, {128, 16, 100, 50}};
    EXPECT_EQ(picker_tile_at(tiles, 16, 16), 0);
    EXPECT_EQ(picker_tile_at(tiles, 115, 87), 0);   // inside the label band
    EXPECT_EQ(picker_tile_at(tiles, 116, 20), -1);  // the gap
    EXPECT_EQ(picker_tile_at(tiles, 128, 88), -1);  // below the label band
    EXPECT_EQ(picker_tile_label(0, {"Adaptive"}), L"1  Adaptive");
    // An index past the end of the names gives the number and its two spaces with no name.
    EXPECT_EQ(picker_tile_label(8, {"Adaptive"}), L"9  ");
}

TEST(PickerLayout, HintBreaksBetweenItsPartsWhereThePickerIsNarrow) {
    // A fixed 6 pixels a character makes the line breaks independent of the fonts installed on the
    // machine.
    const auto measure = [](std::wstring_view text) { return static_cast<int>(text.size()) * 6; };
    const std::wstring hint = picker_hint(MATTE_STYLE_COUNT);
    // A width exactly equal to the text's still counts as fitting, so the hint stays on one line.
    EXPECT_EQ(picker_hint_lines(hint, measure, static_cast<int>(hint.size()) * 6), std::vector<std::wstring>{hint});
    // Puts the separator back at each line break. Getting the original hint back shows that lines
    // break at separators and lose nothing else there.
    const auto joined = [](const std::vector<std::wstring>& lines) {
        std::wstring all;
        for (const auto& l : lines) all += (all.empty() ? L"" : PICKER_HINT_SEPARATOR) + l;
        return all;
    };
    for (int width : {394, 250, 120}) {
        const auto lines = picker_hint_lines(hint, measure, width);
        EXPECT_GE(lines.size(), 2u) << width;
        EXPECT_EQ(joined(lines), hint) << width;  // every word, in order
        // A line holding a separator has at least two parts and could have been broken further, so
        // it must fit. A single part may be wider than the picker, as nothing is left to break it
        // at.
        for (const auto& l : lines)
            if (l.find(PICKER_HINT_SEPARATOR) != std::wstring::npos) {
                EXPECT_LE(measure(l), width) << width;
            }
    }
    // Narrower than any part: one part a line.
    EXPECT_EQ(picker_hint_lines(hint, measure, 1).size(), 7u);
    // One line sits where it always did; more lines stack upwards from there.
    const RECT one = picker_hint_line_rect(400, 300, 0, 1);
    // The one-element array gives the literal rectangle an address for EqualRect; the temporary
    // lives until the end of this statement.
    EXPECT_TRUE(EqualRect(&one, std::array<RECT, 1>{RECT{0, 276, 400, 296}}.data()));
    // With two lines the last one takes the place of a single line, and the first sits one step
    // above it.
    const RECT first = picker_hint_line_rect(400, 300, 0, 2), last = picker_hint_line_rect(400, 300, 1, 2);
    EXPECT_EQ(first.top, 276 - PICKER_HINT_LINE_STEP);
    EXPECT_EQ(first.bottom, 296 - PICKER_HINT_LINE_STEP);
    EXPECT_TRUE(EqualRect(&last, &one));
}

namespace {

// Opaque 160 x 100 images, told apart by their first channel: 30 * i gives 0, 30, 60 and so on.
// The value still fits a byte for nine images (30 * 8 = 240).
std::vector<RgbaImage> previews(std::size_t n) {
    std::vector<RgbaImage> out;
    for (std::size_t i = 0; i < n; ++i) {
        RgbaImage img(160, 100);
        for (std::size_t p = 0; p < img.pixels.size(); p += 4) {
            img.pixels[p] = static_cast<std::uint8_t>(30 * i);
            img.pixels[p + 3] = 255;
        }
        out.push_back(std::move(img));
    }
    return out;
}

// The order matters: a name's position is the tile index that the outcomes report, so "Deep" is
// index 1 and is chosen with the key 2.
const std::vector<std::string> kNames = {"Adaptive", "Deep", "Aurora", "Slate", "Paper", "Pop", "None"};

// WM_KEYDOWN's flags for a key held down since an earlier message: a repeat.
constexpr LPARAM REPEAT = (LPARAM(1) << 30) | 1;

// Sends keys to the picker window once it exists, from another thread; a key marked held() comes
// as a repeat.
constexpr UINT HELD = 0x10000;
// Virtual-key codes lie below 0x100, so the mark in bit 16 cannot collide with one. press_keys
// strips it again before sending.
constexpr UINT held(UINT key) { return key | HELD; }
// SendMessageW returns after the picker's thread has handled the key, so the next key and the read
// of `selected` see its finished effect. Start this before run_picker, which blocks the calling
// thread, and join it before reading `selections`: the thread writes straight into the caller's
// vector.
std::thread press_keys(std::vector<UINT> keys, std::vector<int>* selections = nullptr) {
    return std::thread([keys = std::move(keys), selections] {
        HWND w = poll_for_window(L"quillcast_picker");
        if (!w) return;
        for (UINT k : keys) {
            SendMessageW(w, WM_KEYDOWN, k & ~HELD, (k & HELD) ? REPEAT : 0);
            // The key that ends the picker also destroys its window, so no selection is recorded
            // for it and the state is not looked up through a dead handle.
            if (selections && IsWindow(w)) {
                auto* st = window_state<PickerState>(w);
                selections->push_back(st ? st->selected : -1);
            }
        }
    });
}

// Blocks until the picker has an outcome, so whatever drives it must already be running on another
// thread. `initial` counts from zero: with 1, the picker opens on the second tile.
Result<PickerOutcome> run_picker(std::uint64_t initial, std::size_t tiles = 7) {
    return run_matte_picker(previews(tiles), kNames, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), initial);
}

}  // namespace

TEST(PickerWindow, EnterChoosesTheRememberedMatteClampedToTheLastTile) {
    std::vector<int> seen;
    auto keys = press_keys({VK_RIGHT, VK_RETURN}, &seen);
    auto r = run_picker(9);
    keys.join();
    ASSERT_TRUE(r) << r.error().text();
    auto* c = std::get_if<PickerOutcome::Choose>(&r->value);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, 0u);  // 9 -> tile 7 (index 6), Right wraps to the first
    // `seen` holds the selection after each key that left the window open, so its first entry is
    // the one after Right: wrapped from 6 to 0.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], 0);
}

TEST(PickerWindow, LeftOnTheFirstTileSelectsTheLast) {
    // Starting from tile 0, Left wraps round to index 6. T then ends the picker and reports the
    // selected tile, which makes the wrap visible in the outcome.
    auto keys = press_keys({VK_LEFT, 'T'});
    auto r = run_picker(0);
    keys.join();
    ASSERT_TRUE(r);
    auto* t = std::get_if<PickerOutcome::Tweak>(&r->value);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->index, 6u);
}

// `variant` is the position of the expected alternative in PickerOutcome's variant, so reordering
// those alternatives changes the numbers in the table below. `index` is compared for Choose and
// Share; in the other rows it is a filler 0.
struct KeyCase {
    std::vector<UINT> keys;
    std::size_t variant;
    std::size_t index;
};

TEST(PickerWindow, KeysGiveTheirOutcomes) {
    const KeyCase cases[] = {
        {{'8', '3'}, 1, 2},        // 8 does nothing with seven tiles; 3 chooses the third
        {{VK_ESCAPE}, 0, 0},       // Cancel
        {{'S'}, 3, 1},             // Share with the selected (initial 1)
        {{'P'}, 4, 0},             // Pin
        {{'C'}, 5, 0},             // CopyText
        // A held key acts once: its repeats (a picker back after a failed share takes them) do
        // nothing, arrows aside.
        {{held('S'), held('T'), held('P'), held(VK_RETURN), held('2'), held(VK_ESCAPE), 'C'}, 5, 0},
        {{held(VK_RIGHT), held(VK_RIGHT), 'S'}, 3, 3},
    };
    // Each case opens a new picker on tile 1. In the last row two repeated Rights therefore go
    // from 1 to 2 to 3 before S shares tile 3. In the row before it, a repeat that acted would end
    // the picker with an outcome other than that of the final C.
    for (const auto& c : cases) {
        auto keys = press_keys(c.keys);
        auto r = run_picker(1);
        keys.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->value.index(), c.variant);
        if (auto* ch = std::get_if<PickerOutcome::Choose>(&r->value)) {
            EXPECT_EQ(ch->index, c.index);
        }
        if (auto* sh = std::get_if<PickerOutcome::Share>(&r->value)) {
            EXPECT_EQ(sh->index, c.index);
        }
    }
}

namespace {
// Counts overlay runs, so a test can tell a resnip that was handled from one that was ignored. The
// tests set it to 0 before their driver thread starts and read it after run_picker has returned.
int g_overlay_runs = 0;
Result<OverlayOutcome> cancelled_overlay(bool, std::uint32_t) {
    ++g_overlay_runs;
    return OverlayOutcome{OverlayResult{OverlayResult::Cancelled{}}, nullptr};
}
// The odd size of 3 x 2 lets the test recognise this very image in the outcome.
Result<OverlayOutcome> image_overlay(bool, std::uint32_t) {
    ++g_overlay_runs;
    return OverlayOutcome{OverlayResult{OverlayResult::Image{RgbaImage(3, 2)}}, nullptr};
}
}  // namespace

TEST(PickerWindow, ResnipWithCancelledOverlayKeepsThePickerOpen) {
    // The overlay function is global to the process, so each test that replaces it sets it back to
    // nullptr after the picker has ended; otherwise later tests would run this one.
    set_picker_overlay_for_testing(cancelled_overlay);
    g_overlay_runs = 0;
    std::thread driver([] {
        HWND w = poll_for_window(L"quillcast_picker");
        // The send returns when the resnip has been dealt with, overlay included. The key 2 after
        // it can therefore give Choose only if the picker outlived the cancelled overlay.
        SendMessageW(w, WM_PICKER_RESNIP, 0, 0);
        SendMessageW(w, WM_KEYDOWN, '2', 0);
    });
    auto r = run_picker(0);
    driver.join();
    set_picker_overlay_for_testing(nullptr);
    EXPECT_EQ(g_overlay_runs, 1);
    ASSERT_TRUE(r);
    auto* c = std::get_if<PickerOutcome::Choose>(&r->value);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, 1u);
}

TEST(PickerWindow, HotkeyBecomesAResnipWithTheNewCapture) {
    set_picker_overlay_for_testing(image_overlay);
    g_overlay_runs = 0;
    // Taken here because inside the lambda the same call would give the driver's own thread.
    DWORD main_thread = GetCurrentThreadId();
    std::thread driver([main_thread] {
        // Waiting for the window also makes sure that the picker's thread has a message queue,
        // without which PostThreadMessageW fails. The message carries no window handle, so
        // DispatchMessageW would not bring it to a window procedure: the picker's loop has to
        // notice it itself.
        if (!poll_for_window(L"quillcast_picker")) return;
        // A thread-level hotkey message, as the capture shortcut or PrintScreen arrive.
        PostThreadMessageW(main_thread, WM_HOTKEY, 2, 0);
    });
    auto r = run_picker(0);
    driver.join();
    set_picker_overlay_for_testing(nullptr);
    ASSERT_TRUE(r);
    auto* again = std::get_if<PickerOutcome::Resnip>(&r->value);
    ASSERT_TRUE(again);
    EXPECT_EQ(g_overlay_runs, 1);
    // A width of 3 shows that the overlay's own result travelled out through the Resnip outcome.
    auto* img = again->outcome.result.get_if<OverlayResult::Image>();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->image.width, 3u);
}

namespace {
PickerState* state_of_picker(HWND w) { return window_state<PickerState>(w); }
}  // namespace

// The test shifts the picker's `created` time rather than sleeping: set to now, the focus loss
// comes early, and moved back by a second it comes late. The sends keep the two threads in step,
// and the driver leaves `st` alone after the second one, which ends the picker.
TEST(PickerWindow, LosingTheFocusCancelsOnlyAfterHalfASecond) {
    bool open_after_early_loss = false;
    std::thread driver([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        PickerState* st = w ? state_of_picker(w) : nullptr;
        if (!st) return;
        // Just shown: a click in another program leaves the picker open...
        st->created = std::chrono::steady_clock::now();
        SendMessageW(w, WM_ACTIVATE, WA_INACTIVE, 0);
        // IsWindow comes first, so that `st` is not read if the picker has wrongly closed.
        open_after_early_loss = IsWindow(w) && !st->outcome;
        // ...and once half a second has gone by, the same cancels it.
        st->created -= std::chrono::seconds(1);
        SendMessageW(w, WM_ACTIVATE, WA_INACTIVE, 0);
    });
    auto r = run_picker(0);
    driver.join();
    EXPECT_TRUE(open_after_early_loss);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<PickerOutcome::Cancel>(r->value));
}

TEST(PickerWindow, PointerHoverSelectsAndAClickOnATileChoosesIt) {
    int hovered = -1;
    bool open_after_click_beside = false;
    std::thread driver([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        PickerState* st = w ? state_of_picker(w) : nullptr;
        if (!st) return;
        RECT wr{};
        GetWindowRect(w, &wr);
        // Tiles are in client coordinates. Adding the window's corner gives screen coordinates as
        // long as the picker has no frame, so that its window and client areas start at the same
        // point.
        auto centre = [&](std::size_t i) {
            const PickerTile& t = st->tiles[i];
            return POINT{wr.left + t.x + t.w / 2, wr.top + t.y + t.h / 2};
        };
        const POINT c3 = centre(3);
        // Two moves, the first 3 pixels off, so that the pointer really changes place even if it
        // already stood on the target.
        move_pointer(c3.x + 3, c3.y + 3);
        move_pointer(c3.x, c3.y);
        // Real pointer input reaches the picker some time after it is made, so the selection is
        // polled. On a timeout `hovered` keeps the wrong value and the check after the join fails.
        wait_until([&] { return st->selected == 3; }, std::chrono::seconds(10));
        hovered = st->selected;
        // A click on the hint line, beside every tile, chooses nothing.
        move_pointer(wr.left + 20, wr.bottom - 10);
        // x = 20 lies in the first tile's column, so it is the height alone, below the label band,
        // that makes this click miss.
        mouse_button_at(wr.left + 20, wr.bottom - 10, MOUSEEVENTF_LEFTDOWN);
        mouse_button_at(wr.left + 20, wr.bottom - 10, MOUSEEVENTF_LEFTUP);
        open_after_click_beside = IsWindow(w) && !st->outcome;
        const POINT c5 = centre(5);
        move_pointer(c5.x, c5.y);
        mouse_button_at(c5.x, c5.y, MOUSEEVENTF_LEFTDOWN);
        mouse_button_at(c5.x, c5.y, MOUSEEVENTF_LEFTUP);
        // A click that never arrives must fail the test, not leave the picker waiting forever.
        if (!wait_until([&] { return !IsWindow(w); }, std::chrono::seconds(20))) PostMessageW(w, WM_CLOSE, 0, 0);
    });
    auto r = run_picker(0);
    driver.join();
    EXPECT_EQ(hovered, 3);
    EXPECT_TRUE(open_after_click_beside);
    ASSERT_TRUE(r);
    auto* c = std::get_if<PickerOutcome::Choose>(&r->value);
    ASSERT_TRUE(c) << "outcome " << r->value.index();
    EXPECT_EQ(c->index, 5u);
}

TEST(PickerWindow, QuitMeantForTheOuterLoopEndsThePickerAndIsPostedAgain) {
    const DWORD main_thread = GetCurrentThreadId();
    std::thread driver([main_thread] {
        if (poll_for_window(L"quillcast_picker")) PostThreadMessageW(main_thread, WM_QUIT, 42, 0);
    });
    auto r = run_picker(0);
    driver.join();
    // The queue is emptied of the quit before the assertions, because one left behind by a failed
    // assertion would end the message loop of a later test.
    MSG msg{};
    const bool quit_waiting = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<PickerOutcome::Cancel>(r->value));
    EXPECT_FALSE(FindWindowW(L"quillcast_picker", nullptr));
    ASSERT_TRUE(quit_waiting);
    // The exit code has to survive being taken and posted again, or the outer loop would end with
    // the wrong one.
    EXPECT_EQ(msg.wParam, 42u);
}

namespace {
// An overlay during which the picker is closed (as a focus loss closes it) and whose own
// loop, like a menu's, ends on WM_QUIT and takes it from the queue.
Result<OverlayOutcome> overlay_closing_the_picker(bool, std::uint32_t) {
    const HWND picker = FindWindowW(L"quillcast_picker", nullptr);
    PostMessageW(picker, WM_CLOSE, 0, 0);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, and both end this loop. Otherwise it
    // runs until the posted WM_CLOSE has destroyed the picker.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
        // Once the picker is gone the rest of the queue is drained, a WM_QUIT included. The
        // picker's loop thus gets no message to tell it to stop and has to see for itself that its
        // window is gone.
        if (IsWindow(picker)) continue;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        break;
    }
    return OverlayOutcome{};
}
}  // namespace

// The picker closed while a loop inside its own runs: its loop ends as soon as that one
// returns, whatever that loop did with the queue.
TEST(PickerWindow, ClosedInsideANestedLoopItEndsWhenThatLoopReturns) {
    set_picker_overlay_for_testing(overlay_closing_the_picker);
    const DWORD main_thread = GetCurrentThreadId();
    // Atomic because the driver polls it while the main thread sets it.
    std::atomic<bool> returned{false};
    std::thread driver([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        // Posted, not sent: a send would hold the driver until the nested loop had returned, and
        // it could not then time the wait below.
        PostMessageW(w, WM_PICKER_RESNIP, 0, 0);
        // A loop still waiting after 20 s is woken with a quit, so that the test can fail.
        if (!wait_without_pumping([&] { return returned.load(); }, std::chrono::seconds(20)))
            PostThreadMessageW(main_thread, WM_QUIT, 99, 0);
    });
    auto r = run_picker(0);
    returned = true;
    driver.join();
    set_picker_overlay_for_testing(nullptr);
    MSG msg{};
    // No quit may remain: neither the driver's 99, which means that the picker hung, nor one from
    // the picker, which would end a loop that has nothing to do with it.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << msg.wParam;
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<PickerOutcome::Cancel>(r->value));
    EXPECT_FALSE(FindWindowW(L"quillcast_picker", nullptr));
}

TEST(PickerWindow, CloseFromOutsideCancels) {
    std::thread closer([] {
        HWND w = poll_for_window(L"quillcast_picker");
        PostMessageW(w, WM_CLOSE, 0, 0);
    });
    auto r = run_picker(0);
    closer.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<PickerOutcome::Cancel>(r->value));
}

namespace {
// What an open picker shows under its tiles, read from another thread; the picker is then closed.
struct PickerShown {
    std::vector<std::wstring> lines;
    std::vector<int> widths;  // of each line in the hint font
    // All in client pixels. `labels_bottom` is the lowest edge of a label band, and the hint's
    // lines have to stay below it.
    int client_width = 0, client_height = 0, labels_bottom = 0, tiles_left = 0, tiles_right = 0;
};
// The reader copies what it needs out of the picker's state and posts Escape last, since that
// state may be gone as soon as the key is handled. If the window or its state is not found, the
// fields stay empty or zero.
PickerShown show_picker(const std::vector<RgbaImage>& previews) {
    PickerShown shown;
    std::thread reader([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        PickerState* st = w ? state_of_picker(w) : nullptr;
        if (!st) return;
        shown.lines = st->hint_lines;
        shown.client_width = st->width;
        shown.client_height = st->height;
        // 22 is the height of the label band at 96 DPI.
        for (const auto& t : st->tiles) shown.labels_bottom = std::max(shown.labels_bottom, t.y + t.h + 22);
        if (!st->tiles.empty()) {
            shown.tiles_left = st->tiles.front().x;
            shown.tiles_right = st->tiles.back().x + st->tiles.back().w;
        }
        // A screen device context with the picker's own hint font selected measures the lines as
        // they will be drawn. The old font is selected back before the release, and the font
        // itself stays the picker's. `widths` matches `lines` index for index.
        HDC dc = GetDC(nullptr);
        HGDIOBJ old = SelectObject(dc, st->hint_font.get());
        for (const auto& l : shown.lines) {
            SIZE size{};
            GetTextExtentPoint32W(dc, l.c_str(), static_cast<int>(l.size()), &size);
            shown.widths.push_back(size.cx);
        }
        SelectObject(dc, old);
        ReleaseDC(nullptr, dc);
        PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_matte_picker(previews, kNames, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), 0);
    reader.join();
    EXPECT_TRUE(r) << r.error().text();
    return shown;
}
}  // namespace

TEST(PickerWindow, AColumnOfWideCapturesShowsEveryWordOfTheHint) {
    // Seven 1920 x 540 captures: a column about 410 pixels wide, narrower than the hint.
    std::vector<RgbaImage> wide(7, RgbaImage(1920, 540));
    const PickerShown shown = show_picker(wide);
    const auto& lines = shown.lines;
    // 1920 / 540 is about 3.6, above the aspect of 3 where a row turns into a column. A client
    // width between 300 and 520 confirms that the column was built.
    EXPECT_GT(shown.client_width, 300);
    EXPECT_LT(shown.client_width, 520);
    ASSERT_GE(lines.size(), 2u);
    std::wstring all;
    for (const auto& l : lines) all += (all.empty() ? L"" : PICKER_HINT_SEPARATOR) + l;
    EXPECT_EQ(all, picker_hint(wide.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(shown.widths[i], shown.client_width - 16) << "line " << i << " is cut";
        // The lines stack upwards from the bottom, so the first is the one that could run into the
        // last label. The check allows its rectangle to overlap the label band by 2 pixels.
        const RECT at = picker_hint_line_rect(shown.client_width, shown.client_height, i, lines.size());
        EXPECT_GE(at.top + 2, shown.labels_bottom) << "line " << i << " covers the last label";
        EXPECT_LE(at.bottom, shown.client_height);
    }
}

TEST(PickerWindow, AVeryTallCaptureWidensThePickerSoEveryHintLineIsWhole) {
    // Previews of a capture 50 times taller than wide: tiles a few pixels wide, a row
    // narrower than the hint's first part.
    std::vector<RgbaImage> tall(7, RgbaImage(20, 1000));
    const PickerShown shown = show_picker(tall);
    // Without this an empty list would pass the width loop below, having nothing to compare.
    ASSERT_FALSE(shown.lines.empty());
    std::wstring all;
    for (const auto& l : shown.lines) all += (all.empty() ? L"" : PICKER_HINT_SEPARATOR) + l;
    EXPECT_EQ(all, picker_hint(tall.size()));
    for (std::size_t i = 0; i < shown.lines.size(); ++i)
        EXPECT_LE(shown.widths[i], shown.client_width - 16)
            << "line " << i << " is cut in a picker " << shown.client_width << " wide";
    // The tiles sit in the middle of the wider picker.
    EXPECT_LE(std::abs(shown.tiles_left - (shown.client_width - shown.tiles_right)), 1)
        << shown.tiles_left << " " << shown.tiles_right;
}

TEST(PickerWindow, ATallCaptureKeepsEveryLabelWholeAndANoticeShowsAboveTheHint) {
    // Previews of a 1158 x 4986 scrolling capture: tiles far narrower than "1  Adaptive".
    std::vector<RgbaImage> tall(7, RgbaImage(111, 480));
    const std::wstring notice =
        L"\u26A0 scrolling capture ended early after 3 steps at 1059 px: the page scrolls sideways, not down";
    std::vector<std::wstring> labels, lines;
    std::vector<int> label_widths, tile_widths, line_widths;
    int client_width = 0;
    std::thread reader([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        PickerState* st = w ? state_of_picker(w) : nullptr;
        if (!st) return;
        HDC dc = GetDC(nullptr);
        // Measures in a given font and puts the previous one back each time, so labels and hint
        // lines can share one device context.
        const auto width_of = [&](HFONT font, const std::wstring& text) {
            HGDIOBJ old = SelectObject(dc, font);
            SIZE size{};
            GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
            SelectObject(dc, old);
            return static_cast<int>(size.cx);
        };
        for (const auto& t : st->tiles) {
            labels.push_back(t.label);
            label_widths.push_back(width_of(st->label_font.get(), t.label));
            tile_widths.push_back(t.w);
        }
        lines = st->hint_lines;
        for (const auto& l : lines) line_widths.push_back(width_of(st->hint_font.get(), l));
        client_width = st->width;
        ReleaseDC(nullptr, dc);
        PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_matte_picker(tall, kNames, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), 0, notice);
    reader.join();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(labels.size(), 7u);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_LE(label_widths[i], tile_widths[i]) << "label " << i << " is cut";
        // The name may be dropped where it does not fit, but the number has to stay, as it is the
        // key that chooses the tile.
        EXPECT_TRUE(labels[i].starts_with(std::to_wstring(i + 1))) << i;
    }
    // The notice's words, whole, on the lines above the hint's.
    std::wstring shown;
    std::size_t i = 0;
    // A notice breaks at spaces, unlike the hint, so its lines are joined with one. The loop stops
    // when the whole notice is gathered, which leaves `i` at the first line of the hint.
    for (; i < lines.size() && shown.size() < notice.size(); ++i) shown += (shown.empty() ? L"" : L" ") + lines[i];
    EXPECT_EQ(shown, notice);
    ASSERT_LT(i, lines.size());
    // That line may be the whole hint or just its first parts, hence the comparison by prefix.
    EXPECT_TRUE(picker_hint(tall.size()).starts_with(lines[i]));
    for (std::size_t k = 0; k < i; ++k) EXPECT_LE(line_widths[k], client_width - 16) << "notice line " << k << " is cut";
}

TEST(PickerWindow, ANoticeThatComesLaterGoesAboveTheHintAndThePickerGrowsByItsLines) {
    // What a background save that could not index the capture has to say, once it is known.
    const std::wstring late = L"\u26A0 saved as C:\\Shots\\quillcast-20260101-000000000-adaptive.png but not added to "
                              L"History: read history index C:\\AppData\\quillcast\\history.json: it is a folder, "
                              L"not a file";
    // Holds the notice back until the starting height has been read. Otherwise the picker might
    // already have grown by then, and the reader would wait in vain for a change.
    std::atomic<bool> measured{false};
    std::atomic<int> asked_after{0};
    int before = 0, after = 0;
    std::vector<std::wstring> lines;
    std::thread reader([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        if (!w) return;
        RECT client{};
        GetClientRect(w, &client);
        before = client.bottom;
        measured = true;
        const bool grew = wait_until([&] {
            RECT now{};
            GetClientRect(w, &now);
            return now.bottom > before;
        }, std::chrono::seconds(10));
        if (grew) {
            RECT now{};
            GetClientRect(w, &now);
            after = now.bottom;
            if (PickerState* st = state_of_picker(w)) lines = st->hint_lines;
        }
        PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    // An empty optional means that there is nothing to say yet, and the picker asks again later.
    // Calls are counted from the first one that gets the text, so a final count of 1 shows that
    // the picker stopped asking.
    auto late_notice = [&]() -> std::optional<std::wstring> {
        if (!measured) return std::nullopt;
        ++asked_after;
        return late;
    };
    auto r = run_matte_picker(previews(7), kNames, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), 0, {}, late_notice);
    reader.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(std::holds_alternative<PickerOutcome::Cancel>(r->value));
    EXPECT_GT(after, before);
    // Its words, whole, on the lines above the hint's; asked no more once shown.
    std::wstring shown;
    std::size_t i = 0;
    for (; i < lines.size() && shown.size() < late.size(); ++i) shown += (shown.empty() ? L"" : L" ") + lines[i];
    EXPECT_EQ(shown, late);
    ASSERT_LT(i, lines.size());
    EXPECT_TRUE(picker_hint(7).starts_with(lines[i]));
    EXPECT_EQ(asked_after.load(), 1);
}

// ---- Taking the foreground ----

// The system refuses `refusals` requests before it grants one; until then the window
// that was in front stays there.
struct RefusingForeground {
    // Static, because ForegroundCalls takes these functions without an object to carry their
    // state. Each case sets all four again before its run.
    static inline int refusals = 0;
    static inline int calls = 0;
    static inline bool granted = false;
    static inline HWND other = nullptr;
    static BOOL set(HWND hwnd) {
        ++calls;
        if (refusals > 0) {
            --refusals;
            return FALSE;
        }
        granted = true;
        return SetForegroundWindow(hwnd);
    }
    // Until a request is granted, this names the other window whatever the real foreground is, so
    // take_foreground sees its attempt fail.
    static HWND get() { return granted ? GetForegroundWindow() : other; }
};

TEST(TakeForeground, TriesAgainWhenTheSystemKeepsAnotherWindowInFront) {
    // The window in front belongs to another thread, as another program's would.
    std::atomic<HWND> other_window{nullptr};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        other_window = CreateWindowExW(0, L"STATIC", L"qc other", WS_POPUP | WS_VISIBLE, 10, 10, 50, 50, nullptr,
                                       nullptr, GetModuleHandleW(nullptr), nullptr);
        MSG msg;
        // The thread keeps answering messages, because activating a window of another thread sends
        // it some and could otherwise stall. The wait of 20 ms bounds how long `done` goes
        // unnoticed.
        while (!done) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
        // A window can be destroyed only by the thread that created it, so this is done here and
        // not in the test's body.
        DestroyWindow(other_window);
    });
    EXPECT_TRUE(test::wait_until([&] { return other_window.load() != nullptr; }, std::chrono::seconds(10)));
    HWND other = other_window;
    HWND mine = CreateWindowExW(0, L"STATIC", L"qc mine", WS_POPUP | WS_VISIBLE, 80, 10, 50, 50, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    // Handled by hand instead of with ASSERT: returning while `owner` is still joinable would
    // terminate the whole test program.
    if (!other || !mine) {
        ADD_FAILURE() << "no windows to test with";
        done = true;
        owner.join();
        return;
    }
    // Three tries in all: the plain request, the one with the input attached, the one
    // after the Alt release.
    struct Case {
        // With 2 refusals the first two tries fail and the third is granted, so the window is
        // taken after exactly 3 calls. With 3 refusals no try is left and take_foreground has to
        // return false.
        int refusals;
        bool taken;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}};
    const ForegroundCalls calls{RefusingForeground::set, RefusingForeground::get};
    set_foreground_calls_for_testing(&calls);
    for (const Case& c : cases) {
        // The real call puts the other window in front again, so that no case profits from the
        // foreground won in the one before.
        SetForegroundWindow(other);
        RefusingForeground::refusals = c.refusals;
        RefusingForeground::calls = 0;
        RefusingForeground::granted = false;
        RefusingForeground::other = other;
        EXPECT_EQ(take_foreground(mine), c.taken) << c.refusals;
        EXPECT_LE(RefusingForeground::calls, 3) << c.refusals;
        if (c.taken) {
            EXPECT_EQ(GetForegroundWindow(), mine) << c.refusals;
        }
    }
    set_foreground_calls_for_testing(nullptr);
    DestroyWindow(mine);
    done = true;
    owner.join();
}

TEST(PickerWindow, TakesTheKeyboardOrSaysItCouldNot) {
    // A system that keeps another window in front however it is asked.
    struct Refuse {
        static BOOL set(HWND) { return FALSE; }
        static HWND get() { return GetDesktopWindow(); }
    };
    const ForegroundCalls refusing{Refuse::set, Refuse::get};
    for (const bool refused : {false, true}) {
        // The log is deleted before each run, so the message looked for below cannot come from an
        // earlier run or test.
        if (auto path = diag_log_path()) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
        if (refused) set_foreground_calls_for_testing(&refusing);
        HWND in_front = nullptr;
        std::thread closer([&] {
            HWND w = poll_for_window(L"quillcast_picker");
            // In the refusing run this may use up its 2 seconds; the result is not asserted here,
            // and `in_front` is checked for the ordinary run alone.
            test::wait_until([&] { return GetForegroundWindow() == w; }, std::chrono::seconds(2));
            in_front = GetForegroundWindow() == w ? w : nullptr;
            PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
        });
        auto r = run_picker(0);
        closer.join();
        set_foreground_calls_for_testing(nullptr);
        ASSERT_TRUE(r);
        const auto path = diag_log_path();
        ASSERT_TRUE(path);
        // A log that cannot be read counts as empty, which is the expected state when nothing was
        // refused.
        const bool logged = read_file(*path).value_or("").find(
                                "the matte picker could not take the keyboard from the window in front") != std::string::npos;
        EXPECT_EQ(logged, refused);
        if (!refused) {
            EXPECT_TRUE(in_front) << "the picker is not the foreground window";
        }
    }
}

// Just shown, the picker loses the foreground to a window the user did not choose (no
// click, no Alt): it takes the keyboard back, and a key pressed then reaches it.
TEST(PickerWindow, TakesTheKeyboardBackWhenHandedOnJustAfterOpening) {
    bool back_in_front = false;
    std::thread driver([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        PickerState* st = w ? state_of_picker(w) : nullptr;
        if (!st) return;
        // Another window, on a thread that answers its messages while it waits.
        const HWND other = CreateWindowExW(0, L"STATIC", L"qc picker other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 600, 150,
                                           300, 200, nullptr, nullptr, nullptr, nullptr);
        // Runs on the driver thread, which created the window and is therefore the one allowed to
        // destroy it, on whichever path the lambda ends.
        ScopeExit close([&] { DestroyWindow(other); });
        test::wait_until([&] { return GetForegroundWindow() == w; }, std::chrono::seconds(10));
        // The half second after opening lasts through the test, however slow the machine.
        st->created = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        SetForegroundWindow(other);
        back_in_front = test::wait_until([&] { return GetForegroundWindow() == w; }, std::chrono::seconds(10));
        // Real keyboard input, which goes to whichever window has the keyboard and is not
        // addressed to the picker. Choose with index 1 therefore proves that the focus came back.
        test::tap_key('2');
        // If the key went elsewhere, Escape ends the picker, so the test fails on the outcome
        // instead of hanging.
        if (!test::wait_until([&] { return !IsWindow(w); }, std::chrono::seconds(10))) PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_picker(0);
    driver.join();
    EXPECT_TRUE(back_in_front);
    ASSERT_TRUE(r);
    const auto* chosen = std::get_if<PickerOutcome::Choose>(&r->value);
    ASSERT_TRUE(chosen) << "the key did not reach the picker";
    EXPECT_EQ(chosen->index, 1u);
}

TEST(PickerLabels, FitOrKeepTheirNumber) {
    const auto measure = [](std::wstring_view text) { return static_cast<int>(text.size()) * 7; };
    EXPECT_EQ(picker_fitting_label(measure, 0, kNames, 200), L"1  Adaptive");
    // "1  Adaptive" has 11 characters, so it measures 77 and just fits; one pixel less leaves the
    // number alone.
    EXPECT_EQ(picker_fitting_label(measure, 0, kNames, 77), L"1  Adaptive");
    EXPECT_EQ(picker_fitting_label(measure, 0, kNames, 76), L"1");
    EXPECT_EQ(picker_fitting_label(measure, 6, kNames, 20), L"7");
    EXPECT_TRUE(picker_notice_lines(measure, L"", 100).empty());
    // "aa bb" measures 5 * 7 = 35, exactly the limit, and adding " cc" would make it 56, so the
    // next line starts there.
    EXPECT_EQ(picker_notice_lines(measure, L"aa bb cc dd", 35), (std::vector<std::wstring>{L"aa bb", L"cc dd"}));
}

// --- on the two-monitor display (ctest's test_picker_two_monitors) ---

TEST(TwoMonitorsPicker, OpensOnTheCapturesMonitorWhereverThePointerIs) {
    auto monitors = two_monitors();
    ASSERT_TRUE(monitors.has_value()) << "not the two-monitor display: run under tools/winerun --two-monitors";
    // The pointer is parked on the first monitor, so a picker that followed it would open in the
    // wrong place and fail the checks below.
    ASSERT_TRUE(move_pointer(400, 400));  // on the first monitor
    RECT seen{};
    std::thread reader([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        if (!w) return;
        GetWindowRect(w, &seen);
        PostMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_matte_picker(previews(7), kNames, monitors->second, 0);
    reader.join();
    ASSERT_TRUE(r) << r.error().text();
    // The expected place is worked out from the size the window really had and the second
    // monitor's work area, so the check does not depend on how large the picker came out.
    const POINT want = picker_position(seen.right - seen.left, seen.bottom - seen.top, monitors->second_work);
    EXPECT_EQ(seen.left, want.x);
    EXPECT_EQ(seen.top, want.y);
    EXPECT_GE(seen.left, 1920);
    EXPECT_LE(seen.bottom, monitors->second_work.bottom);
}
