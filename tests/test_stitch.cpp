// Shift estimate, acceptance, sticky bars, the browser strip and the stitched bytes
// (whole runs of the scroll loop over scripted pages are in test_scroll).
#include "stitch.h"

#include "scroll_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace qc {
namespace {

using namespace test;

// Views of a page 400 x 300 that a window with no scroll bar of its own shows at `offset`:
// a strip of `bar` columns at the right (inside an edge of `edge` columns of one grey) drawn by
// the page itself, a light track and a dark thumb that moves along it as the page moves, with
// arrow boxes at its ends when `arrows`; a panel of `pane` columns at the left that stays
// put, entries of ink down its whole height; and with `caret`, a caret two columns wide in a
// white margin at the left, shown at offset 0 only; with `title`, a title bar of 20 rows that
// names the offset in its text over a white margin of 60 columns at the left.
struct SideStripPage {
    std::uint32_t bar = 0, edge = 0, pane = 0;
    bool arrows = false, caret = false, title = false;
    bool shade = false;  // the track shaded from top to foot, no colour repeating down it
    std::uint32_t width = 400, height = 300, rows = 600;
};
constexpr std::uint32_t TRACK = 0xE0E0E0, THUMB = 0x909090, ARROW_BOX = 0xC0C0C0, PANE_GROUND = 0xECECEC;
constexpr std::uint32_t THUMB_ROWS = 60, ARROW_ROWS = 16;
// The panel's pixel at (x, y) of the view: the same at every offset.
std::uint32_t pane_px(std::uint32_t x, std::uint32_t y) {
    const bool ink = x >= 8 && y % 20 >= 6 && y % 20 < 14 && test::hash32(x / 3 + (y / 20) * 97) % 3 != 0;
    return ink ? 0x141414 : PANE_GROUND;
}
std::uint32_t shaded_track(std::uint32_t y, std::uint32_t height) {
    const std::uint32_t v = 160 + 90 * y / (height - 1);
    return v << 16 | v << 8 | 0xFF;
}
RgbaImage side_strip_view(const SideStripPage& p, std::uint32_t offset) {
    const RgbaImage page = test::make_page(p.width, p.rows);
    RgbaImage img = test::rows_of(page, offset, p.height);
    const std::uint32_t arrow = p.arrows ? ARROW_ROWS : 0, track = p.height - 2 * arrow;
    const std::uint32_t thumb = arrow + offset * (track - THUMB_ROWS) / (p.rows - p.height);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.pane; ++x) test::set_px(img, x, y, pane_px(x, y));
        if (p.title)
            for (std::uint32_t x = 0; x < p.width; ++x) {
                const bool text = x >= 8 && x < 200 && y >= 5 && y < 15 &&
                                  test::hash32(x / 2 * 7 + y + (x >= 170 ? offset : 0)) % 3 == 0;
                if (y < 20) test::set_px(img, x, y, text ? 0xFFFFFF : 0x2050A0);
                else if (x < 60) test::set_px(img, x, y, 0xFFFFFF);
            }
        if (p.caret)
            for (std::uint32_t x = 0; x < 20; ++x)
                test::set_px(img, x, y, offset == 0 && (x == 6 || x == 7) && y >= 100 && y < 114 ? 0 : 0xFFFFFF);
        const bool box = p.arrows && (y < ARROW_ROWS || y >= p.height - ARROW_ROWS);
        for (std::uint32_t x = p.width - p.edge - p.bar; x < p.width - p.edge; ++x) {
            const bool glyph = x % 16 >= 6 && x % 16 < 10 && y % 16 >= 6 && y % 16 < 10;
            const bool on_thumb = y >= thumb && y < thumb + THUMB_ROWS;
            test::set_px(img, x, y, box ? (glyph ? 0 : ARROW_BOX) : on_thumb ? THUMB : p.shade ? shaded_track(y, p.height) : TRACK);
        }
        for (std::uint32_t x = p.width - p.edge; x < p.width; ++x) test::set_px(img, x, y, 0x808080);
    }
    return img;
}

TEST(SideStrip, ColumnsThatDoNotFollowTheMoveAtEitherEdge) {
    struct Case {
        const char* name;
        SideStripPage page;
        std::uint32_t right, left;
    };
    const Case cases[] = {
        {"a bar of 16", {.bar = 16}, 16, 0},
        {"a bar of 16 with arrow boxes", {.bar = 16, .arrows = true}, 16, 0},
        {"a bar of 16 inside a frame's edge of 4", {.bar = 16, .edge = 4}, 20, 0},
        {"none", {}, 0, 0},
        {"an edge alone, which tells nothing", {.edge = 6}, 0, 0},
        {"too narrow to be a bar", {.bar = 3}, 0, 0},
        {"wider than a bar: never more than a bar", {.bar = 40}, SCROLL_SIDE_STRIP_MAX, 0},
        {"a panel of 120 at the left", {.pane = 120}, 0, 120},
        {"a panel beside the page and a bar", {.bar = 16, .pane = 120, .arrows = true}, 16, 120},
        {"a panel wider than half the view: half of it", {.pane = 260}, 0, 200},
        {"a caret in a white margin", {.caret = true}, 0, 0},
        {"a title that names the offset over a margin, and a bar", {.bar = 16, .title = true}, 16, 0},
    };
    for (const Case& c : cases) {
        const RgbaImage previous = side_strip_view(c.page, 0), next = side_strip_view(c.page, 30);
        EXPECT_EQ(scroll_fixed_side_strip(previous, next, 30, 0, 300, ScrollSide::Right), c.right) << c.name;
        EXPECT_EQ(scroll_fixed_side_strip(previous, next, 30, 0, 300, ScrollSide::Left), c.left) << c.name;
    }
    // Rows at the top that stayed put over every column (a header the pixels did not tell): the
    // page's columns below it moved, so they are no strip on either side.
    RgbaImage previous = side_strip_view({}, 0), next = side_strip_view({}, 30);
    for (std::uint32_t y = 0; y < 12; ++y) std::memcpy(next.row(y), previous.row(y), next.stride());
    EXPECT_EQ(scroll_fixed_side_strip(previous, next, 30, 0, 300, ScrollSide::Right), 0u) << "a header";
    EXPECT_EQ(scroll_fixed_side_strip(previous, next, 30, 0, 300, ScrollSide::Left), 0u) << "a header";
}

// Rows of `img` in columns [x0, x1) that are each one colour, `rgb`.
bool plain_rows(const RgbaImage& img, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
                std::uint32_t rgb) {
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
            const std::uint8_t* p = img.at(x, y);
            if (p[0] != std::uint8_t(rgb >> 16) || p[1] != std::uint8_t(rgb >> 8) || p[2] != std::uint8_t(rgb)) return false;
        }
    return true;
}

// Runs of rows whose middle column of the bar shows `rgb`.
int runs_of(const RgbaImage& img, std::uint32_t x, std::uint32_t rgb) {
    int runs = 0;
    bool in = false;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const bool on = plain_rows(img, x, x + 1, y, y + 1, rgb);
        runs += on && !in;
        in = on;
    }
    return runs;
}

// The strips found at the first step are painted over every appended row and show once at the
// end, as the window showed them: a bar's up arrow and thumb from the first view's upper half,
// its thumb and down arrow from the last view's lower half, and the panel's upper half at the
// top and its lower half at the foot. The page's own columns are the page, every row once.
TEST(SideStrip, StripsShowOnceAtStartAndFinish) {
    const SideStripPage p{.bar = 16, .pane = 120, .arrows = true, .rows = 300 + 5 * 30};
    const RgbaImage page = test::make_page(p.width, p.rows);
    ScrollStitch stitch(side_strip_view(p, 0));
    stitch.analyse_first_step(side_strip_view(p, 0), side_strip_view(p, 30), 30);
    const auto found = stitch.find_side_strips(side_strip_view(p, 0), side_strip_view(p, 30), 30, side_strip_view(p, 0));
    EXPECT_EQ(found.right, 16u);
    EXPECT_EQ(found.left, 120u);
    EXPECT_FALSE(found.right_known);
    for (std::uint32_t offset = 30; offset <= 150; offset += 30) ASSERT_TRUE(stitch.append_step(side_strip_view(p, offset), 30));
    // Before the end, every appended row carries the strips' colours, nothing of the frames'.
    EXPECT_TRUE(plain_rows(stitch.image(), 384, 400, 300, 450, TRACK));
    EXPECT_TRUE(plain_rows(stitch.image(), 0, 8, 300, 450, PANE_GROUND));
    stitch.restore_strip(side_strip_view(p, 150));
    const RgbaImage& img = stitch.image();
    ASSERT_EQ(img.height, 450u);
    for (std::uint32_t y = 0; y < img.height; ++y)
        ASSERT_EQ(0, std::memcmp(img.at(120, y), page.at(120, y), (384 - 120) * 4)) << "the page's row " << y;
    // The bar: each arrow once, the thumb where the first and the last view had it, track between.
    EXPECT_EQ(runs_of(img, 387, ARROW_BOX), 2) << "the arrows' boxes";
    EXPECT_EQ(runs_of(img, 392, 0x000000), 2) << "the arrows' glyphs";
    EXPECT_TRUE(plain_rows(img, 387, 388, 0, 16, ARROW_BOX)) << "the up arrow at the top";
    EXPECT_TRUE(plain_rows(img, 387, 388, 434, 450, ARROW_BOX)) << "the down arrow at the foot";
    EXPECT_EQ(runs_of(img, 387, THUMB), 2);
    EXPECT_TRUE(plain_rows(img, 387, 388, 16, 76, THUMB)) << "the first view's thumb";
    EXPECT_TRUE(plain_rows(img, 387, 388, 150 + 224, 150 + 284, THUMB)) << "the last view's thumb";
    EXPECT_TRUE(plain_rows(img, 384, 400, 76, 374, TRACK));
    // The panel: its upper half at the top, its lower half at the foot, its ground between.
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < 120; ++x) {
            const std::uint32_t want = y < 150 ? pane_px(x, y) : y >= 300 ? pane_px(x, y - 150) : PANE_GROUND;
            ASSERT_TRUE(plain_rows(img, x, x + 1, y, y + 1, want)) << x << "," << y;
        }
}

// A bar whose track is shaded from top to foot: between the first screenful's upper half and the
// last one's lower half it shows the track as both views show it at the middle, where they meet,
// never the thumb's colour.
TEST(SideStrip, AShadedTrackShowsAsSeenBetweenTheEnds) {
    const SideStripPage p{.bar = 16, .arrows = true, .shade = true, .rows = 300 + 5 * 30};
    ScrollStitch stitch(side_strip_view(p, 0));
    stitch.analyse_first_step(side_strip_view(p, 0), side_strip_view(p, 30), 30);
    const auto found = stitch.find_side_strips(side_strip_view(p, 0), side_strip_view(p, 30), 30, side_strip_view(p, 0));
    ASSERT_EQ(found.right, 16u);
    for (std::uint32_t offset = 30; offset <= 150; offset += 30) ASSERT_TRUE(stitch.append_step(side_strip_view(p, offset), 30));
    stitch.restore_strip(side_strip_view(p, 150));
    const RgbaImage& img = stitch.image();
    ASSERT_EQ(img.height, 450u);
    EXPECT_EQ(runs_of(img, 392, THUMB), 2);
    EXPECT_EQ(runs_of(img, 387, ARROW_BOX), 2);
    for (std::uint32_t y = 150; y < 300; ++y)
        ASSERT_TRUE(plain_rows(img, 384, 400, y, y + 1, shaded_track(150, 300))) << "the track at the middle, row " << y;
}

// A thumb drawn over a page of text lines that run to the window's edge, with no track of its
// own: the page's pixels beside and under it stay in every row it covered in neither the first
// view nor the last, where it shows once each.
TEST(SideStrip, AThumbDrawnOverThePageLeavesThePage) {
    constexpr std::uint32_t W = 400, H = 300, LINES = 29, STEP = 32, THUMB_X = 392;
    RgbaImage page = test::make_text_page(W, LINES);
    for (std::uint32_t line = 0; line < LINES; ++line)
        for (std::uint32_t x = 376; x < W; ++x)
            if ((x + line) % 3 != 0)
                for (std::uint32_t r = 5; r < 10; ++r) test::set_px(page, x, line * 16 + r, 0);
    const std::uint32_t max_offset = page.height - H;
    const auto thumb_top = [&](std::uint32_t offset) { return offset * (H - THUMB_ROWS) / max_offset; };
    const auto view = [&](std::uint32_t offset) {
        RgbaImage v = test::rows_of(page, offset, H);
        for (std::uint32_t y = thumb_top(offset); y < thumb_top(offset) + THUMB_ROWS; ++y)
            for (std::uint32_t x = THUMB_X; x < THUMB_X + 6; ++x) test::set_px(v, x, y, THUMB);
        return v;
    };
    ScrollStitch stitch(view(0));
    const auto found = stitch.find_side_strips(view(0), view(STEP), STEP, view(0));
    ASSERT_GE(found.right, 8u);
    std::uint32_t offset = 0;
    for (; offset + STEP <= max_offset; offset += STEP) ASSERT_TRUE(stitch.append_step(view(offset + STEP), STEP));
    stitch.restore_strip(view(offset));
    const RgbaImage& img = stitch.image();
    ASSERT_EQ(img.height, offset + H);
    EXPECT_EQ(runs_of(img, THUMB_X + 2, THUMB), 2);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        if (y < THUMB_ROWS || y >= offset + thumb_top(offset)) continue;  // the first and the last view's thumb
        ASSERT_EQ(0, std::memcmp(img.at(0, y), page.at(0, y), img.stride())) << "the page's row " << y;
    }
}

// A browser's bar is a strip like any other: found from the step where the step shows it (its
// own width), and taken at the browser's known width only where the step shows nothing there.
TEST(SideStrip, AKnownBarIsTakenOnlyWhereTheStepShowsNone) {
    const SideStripPage bar{.bar = 20};
    ScrollStitch shown(side_strip_view(bar, 0));
    shown.analyse_first_step(side_strip_view(bar, 0), side_strip_view(bar, 30), 30);
    auto found = shown.find_side_strips(side_strip_view(bar, 0), side_strip_view(bar, 30), 30, side_strip_view(bar, 0), 16);
    EXPECT_EQ(found.right, 20u);
    EXPECT_FALSE(found.right_known);
    EXPECT_EQ(shown.strip().size(), 20u);
    ScrollStitch hidden(side_strip_view({}, 0));
    hidden.analyse_first_step(side_strip_view({}, 0), side_strip_view({}, 30), 30);
    found = hidden.find_side_strips(side_strip_view({}, 0), side_strip_view({}, 30), 30, side_strip_view({}, 0), 16);
    EXPECT_EQ(found.right, 16u);
    EXPECT_TRUE(found.right_known);
    EXPECT_EQ(hidden.strip().size(), 16u);
    ScrollStitch neither(side_strip_view({}, 0));
    found = neither.find_side_strips(side_strip_view({}, 0), side_strip_view({}, 30), 30, side_strip_view({}, 0));
    EXPECT_EQ(found.right, 0u);
    EXPECT_FALSE(neither.has_strip());
}

TEST(RowDifference, Cases) {
    EXPECT_EQ(scroll_row_difference(RgbaImage(0, 3), RgbaImage(0, 3), 1), 0.0f);
    RgbaImage a = filled(50, 4, 0x0A141E), b = filled(50, 4, 0x0D1424);
    EXPECT_FLOAT_EQ(scroll_row_difference(a, a, 2), 0.0f);
    EXPECT_FLOAT_EQ(scroll_row_difference(a, b, 2), 3.0f);  // (3 + 0 + 6) / 3
    // Alpha is ignored.
    RgbaImage c = a;
    for (std::uint32_t x = 0; x < c.width; ++x) c.at(x, 1)[3] = 0;
    EXPECT_FLOAT_EQ(scroll_row_difference(a, c, 1), 0.0f);
    // 200 wide samples every second column: odd columns never count.
    RgbaImage d = filled(200, 2, 0), e = filled(200, 2, 0);
    for (std::uint32_t x = 1; x < 200; x += 2) set_px(e, x, 0, 0xFFFFFF);
    EXPECT_FLOAT_EQ(scroll_row_difference(d, e, 0), 0.0f);
    set_px(e, 0, 0, 0xFFFFFF);  // one of 100 samples at 255
    EXPECT_FLOAT_EQ(scroll_row_difference(d, e, 0), 2.55f);
}

TEST(FindScrollOffset, IdenticalFramesAreIdle) {
    RgbaImage f = make_page(320, 600);
    ScrollShiftEstimate e = find_scroll_offset(f, f, 600, 0, 600);
    EXPECT_EQ(e.idle, 0.0f);
    EXPECT_FALSE(accept_scroll_step(e, false, 0));
}

TEST(FindScrollOffset, ShortBandSkipsTheSearch) {
    RgbaImage page = make_page(320, 400);
    RgbaImage a = rows_of(page, 0, 200), b = rows_of(page, 10, 200);
    for (auto [top, bottom] : {std::pair{0u, 60u}, std::pair{100u, 150u}, std::pair{50u, 50u}}) {
        ScrollShiftEstimate e = find_scroll_offset(a, b, 200, top, bottom);
        EXPECT_EQ(e.shift, 0u);
        EXPECT_EQ(e.max_shift, 0u);
        EXPECT_EQ(e.score, std::numeric_limits<float>::max());
        EXPECT_FALSE(accept_scroll_step(e, false, 0));
    }
    EXPECT_EQ(find_scroll_offset(a, b, 200, 50, 50).idle, 0.0f);
    EXPECT_GT(find_scroll_offset(a, b, 200, 0, 60).idle, 2.5f);
}

TEST(FindScrollOffset, SizeMismatchSkipsTheSearch) {
    RgbaImage page = make_page(320, 800);
    ScrollShiftEstimate e = find_scroll_offset(rows_of(page, 0, 300), rows_of(page, 10, 299), 300, 0, 299);
    EXPECT_EQ(e.max_shift, 0u);
    EXPECT_EQ(e.shift, 0u);
}

TEST(FindScrollOffset, TemplateAndLimitOf1000Rows) {
    RgbaImage page = make_page(128, 2200);
    RgbaImage a = rows_of(page, 0, 1000), b = rows_of(page, 100, 1000);
    // Template at row 166, 160 rows: the search may reach 1000 - 327 rows, then half the size limit.
    EXPECT_EQ(find_scroll_offset(a, b, 1000, 0, 1000).max_shift, 500u);
    EXPECT_EQ(find_scroll_offset(a, b, 2000, 0, 1000).max_shift, 673u);
    EXPECT_EQ(find_scroll_offset(a, b, 2000, 0, 1000).shift, 100u);
    // A band of 80 rows uses a 24-row template: t0 = 13, e = 38.
    EXPECT_EQ(find_scroll_offset(a, b, 1000, 0, 80).max_shift, 42u);
}

TEST(FindScrollOffset, FindsTheShift) {
    RgbaImage page = make_page(333, 1500);
    for (std::uint32_t u : {1u, 3u, 4u, 37u, 120u, 249u}) {
        RgbaImage a = rows_of(page, 200, 600), b = rows_of(page, 200 + u, 600);
        ScrollShiftEstimate e = find_scroll_offset(a, b, 600, 0, 600);
        EXPECT_EQ(e.shift, u);
        EXPECT_EQ(e.score, 0.0f);
        EXPECT_GT(e.idle, 2.5f);
        EXPECT_EQ(e.max_shift, 300u);
        // A page that moved 3 rows or fewer is never accepted.
        EXPECT_EQ(accept_scroll_step(e, false, 0), u >= 4) << u;
    }
}

TEST(FindScrollOffset, ShiftAtTheLimitIsRejected) {
    RgbaImage page = make_page(200, 2000);
    RgbaImage a = rows_of(page, 0, 600), b = rows_of(page, 300, 600);
    ScrollShiftEstimate e = find_scroll_offset(a, b, 600, 0, 600);
    EXPECT_EQ(e.max_shift, 300u);
    EXPECT_EQ(e.shift, 300u);
    EXPECT_FALSE(accept_scroll_step(e, false, 0));
}

// ---- Plain text: little ink, lines that differ only in their numbers ----

TEST(FindScrollOffset, AMoveOfLookAlikeLinesIsFoundAndTaken) {
    const RgbaImage page = make_text_page(480, 80);
    const RgbaImage before = rows_of(page, 0, 320);
    const std::uint32_t move = 9 * TEXT_LINE_PITCH;
    const RgbaImage after = rows_of(page, move, 320);
    const ScrollShiftEstimate e = find_scroll_offset(before, after, 320, 0, 320);
    // The view changes by less than the fixed threshold, and whole-line shifts other than
    // the true one match it everywhere but in the numbers.
    EXPECT_LT(e.idle, SCROLL_IDLE_THRESHOLD);
    EXPECT_EQ(e.shift, move);
    EXPECT_EQ(e.score, 0.0f);
    EXPECT_TRUE(accept_scroll_step(e, false, 0)) << e.idle << " " << e.still_score;
    EXPECT_TRUE(accept_scroll_step(e, true, move));
}

TEST(FindScrollOffset, LinesAlikeInTheSampledColumnsAreToldApartByTheRest) {
    // Lines 1 to 15 differ only in the low bits, which the sampled columns skip: every
    // whole-line shift matches there, and only a look at every column finds the move.
    const RgbaImage page = make_text_page(480, 20);
    const std::uint32_t move = 2 * TEXT_LINE_PITCH;
    const ScrollShiftEstimate e = find_scroll_offset(rows_of(page, 0, 240), rows_of(page, move, 240), 240, 0, 240);
    EXPECT_EQ(e.shift, move);
}

TEST(FindScrollOffset, AMoveOfLookAlikeLinesBesideAScrollbarThumbIsTaken) {
    // The thumb keeps to the track while the text moves: its columns match neither
    // staying nor the move, and weigh as much as the few changed numbers of a narrow
    // window's sparse text. The move is still the text's.
    const PageView view{make_text_page(480, 500), 320, 0, 0, true};
    const std::uint32_t move = 9 * TEXT_LINE_PITCH;
    for (std::uint32_t line : {0u, 9u, 27u, 36u, 45u}) {  // the thumb across the template's rows
        const std::uint32_t offset = line * TEXT_LINE_PITCH;
        const ScrollShiftEstimate e = find_scroll_offset(view.frame(offset), view.frame(offset + move), 320, 0, 320);
        EXPECT_EQ(e.shift, move) << offset;
        EXPECT_TRUE(accept_scroll_step(e, true, move))
            << offset << ": idle " << e.idle << " score " << e.score << " unshifted " << e.still_score
            << " explained " << e.explained_change;
    }
}

TEST(FindScrollOffset, AStillTextPageWithABlinkingCaretIsNoMove) {
    const RgbaImage page = make_text_page(480, 40);
    const RgbaImage before = rows_of(page, 0, 320);
    RgbaImage after = before;
    for (std::uint32_t y = 100; y < 114; ++y) set_px(after, 245, y, 0);  // in sampled columns, inside the template
    const ScrollShiftEstimate e = find_scroll_offset(before, after, 320, 0, 320);
    EXPECT_GT(e.still_score, 0.0f);
    EXPECT_FALSE(accept_scroll_step(e, false, 0));
    EXPECT_FALSE(accept_scroll_step(e, true, 144));
}

// ---- Exact matching: one shift, ties, blank views ----

// A page that repeats every `period` rows (the same paragraph over and over).
RgbaImage periodic_page(std::uint32_t w, std::uint32_t h, std::uint32_t period) {
    const RgbaImage one = make_page(w, period, 5);
    RgbaImage page(w, h);
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(page.row(y), one.row(y % period), page.stride());
    return page;
}

// A blank view with a scroll bar thumb 40 rows tall at `thumb` in its rightmost 16 columns.
RgbaImage blank_view(std::uint32_t thumb) {
    RgbaImage view = filled(320, 400, 0xFFFFFF);
    for (std::uint32_t y = thumb; y < thumb + 40; ++y)
        for (std::uint32_t x = 304; x < 320; ++x) set_px(view, x, y, 0x909090);
    return view;
}

TEST(MatchScrollMove, Table) {
    const RgbaImage page = make_page(320, 2000);
    const RgbaImage repeat = periodic_page(320, 2000, 48);
    PageView bars{make_page(320, 2000, 3), 400, 40, 30, true};
    RgbaImage noise(320, 400);
    for (std::uint32_t i = 0; i < noise.pixels.size(); ++i) noise.pixels[i] = std::uint8_t(hash32(i));
    struct Case {
        const char* name;
        RgbaImage previous, next;
        std::optional<std::uint32_t> expected;
        ScrollMoveKind kind;
        std::uint32_t shift;
    };
    const Case cases[] = {
        {"one shift", rows_of(page, 100, 400), rows_of(page, 237, 400), std::nullopt, ScrollMoveKind::Moved, 137},
        {"one shift, another expected", rows_of(page, 100, 400), rows_of(page, 237, 400), 120u, ScrollMoveKind::Moved, 137},
        {"a small move", rows_of(page, 100, 400), rows_of(page, 101, 400), std::nullopt, ScrollMoveKind::Moved, 1},
        {"bars and a thumb", bars.frame(300), bars.frame(420), std::nullopt, ScrollMoveKind::Moved, 120},
        {"nothing moved", rows_of(page, 100, 400), rows_of(page, 100, 400), std::nullopt, ScrollMoveKind::Still, 0},
        // 100 rows match as well as 52 and 148: the last step's move decides, or nothing does.
        {"repeats, expected", rows_of(repeat, 0, 400), rows_of(repeat, 100, 400), 100u, ScrollMoveKind::Moved, 100},
        {"repeats, none expected", rows_of(repeat, 0, 400), rows_of(repeat, 100, 400), std::nullopt,
         ScrollMoveKind::Ambiguous, 0},
        {"repeats, another expected", rows_of(repeat, 0, 400), rows_of(repeat, 100, 400), 90u,
         ScrollMoveKind::Ambiguous, 0},
        {"blank, thumb moved", blank_view(100), blank_view(112), 150u, ScrollMoveKind::Blind, 0},
        {"noise", rows_of(page, 100, 400), noise, std::nullopt, ScrollMoveKind::Unexplained, 0},
    };
    for (const Case& c : cases) {
        const ScrollMove m = match_scroll_move(c.previous, c.next, 0, c.previous.height, c.expected);
        EXPECT_EQ(int(m.kind), int(c.kind)) << c.name;
        EXPECT_EQ(m.shift, c.shift) << c.name;
        if (c.kind == ScrollMoveKind::Ambiguous) {
            EXPECT_NE(std::find(m.ties.begin(), m.ties.end(), 52u), m.ties.end()) << c.name;
            EXPECT_NE(std::find(m.ties.begin(), m.ties.end(), 100u), m.ties.end()) << c.name;
        }
    }
}

// ---- Proof by pixels alone, where no scroll position can be read ----

// A white view of 400 rows with a line of `rows` rows, each its own grey, from row `at`.
RgbaImage thin_line_view(std::uint32_t at, std::uint32_t rows) {
    RgbaImage view = filled(320, 400, 0xFFFFFF);
    for (std::uint32_t y = at; y < at + rows && y < 400; ++y)
        for (std::uint32_t x = 10; x < 200; x += 3) set_px(view, x, y, 0x101010 * (y - at + 1));
    return view;
}

TEST(ProveScrollOverlap, Table) {
    const RgbaImage page = make_page(320, 2000);
    const RgbaImage repeat = periodic_page(320, 2000, 48);
    RgbaImage touched = rows_of(page, 237, 400);
    set_px(touched, 100, 50, 0x123456);  // one pixel of the overlap differs
    RgbaImage noise(320, 400);
    for (std::uint32_t i = 0; i < noise.pixels.size(); ++i) noise.pixels[i] = std::uint8_t(hash32(i));
    struct Case {
        const char* name;
        RgbaImage previous, next;
        ScrollProofKind kind;
        std::uint32_t shift;
    };
    const Case cases[] = {
        {"exact, unique, on inked rows", rows_of(page, 100, 400), rows_of(page, 237, 400), ScrollProofKind::Proven, 137},
        {"a small move", rows_of(page, 100, 400), rows_of(page, 101, 400), ScrollProofKind::Proven, 1},
        {"nothing moved", rows_of(page, 100, 400), rows_of(page, 100, 400), ScrollProofKind::Still, 0},
        // 100 rows match as well as 52 and 148: rows that repeat tell nothing.
        {"a tie between shifts", rows_of(repeat, 0, 400), rows_of(repeat, 100, 400), ScrollProofKind::Alike, 0},
        // The line scrolled out and a new one came in: every shift that matches rests on white.
        {"blank rows only", thin_line_view(20, 10), thin_line_view(380, 10), ScrollProofKind::Alike, 0},
        // One shift matches, on a line two rows tall: too little to tell it from chance.
        {"too few inked rows", thin_line_view(300, 2), thin_line_view(200, 2), ScrollProofKind::Weak, 0},
        {"near but not exact", rows_of(page, 100, 400), touched, ScrollProofKind::Weak, 0},
        {"noise", rows_of(page, 100, 400), noise, ScrollProofKind::Weak, 0},
    };
    for (const Case& c : cases) {
        const ScrollOverlapProof p =
            prove_scroll_overlap(scroll_proof_rows(c.previous, 0, 400), scroll_proof_rows(c.next, 0, 400), 200);
        EXPECT_EQ(int(p.kind), int(c.kind)) << c.name;
        EXPECT_EQ(p.shift, c.shift) << c.name;
    }
    // Only the band's rows are read: a band that leaves out the changed row proves the move.
    const ScrollOverlapProof band =
        prove_scroll_overlap(scroll_proof_rows(rows_of(page, 100, 400), 60, 400), scroll_proof_rows(touched, 60, 400), 170);
    EXPECT_EQ(int(band.kind), int(ScrollProofKind::Proven));
    EXPECT_EQ(band.shift, 137u);
}

// Views 64 columns wide (four blocks) of a page moved 30 rows, between a bar of 8 rows at
// the top and one at the bottom. The page's left block is a blank margin, so blocks 1 to 3
// are those that move; a bar "names the position" when its left block changes with it.
TEST(ScrollRowsBetweenFixed, Table) {
    const RgbaImage page = make_page(64, 600);
    constexpr std::uint32_t H = 200, BAR = 8, SHIFT = 30;
    const std::vector<std::uint32_t> moving{1, 2, 3};
    enum Bar { None, Fixed, NamesPosition, ChangesEverywhere };
    const auto view = [&](std::uint32_t offset, Bar top, Bar bottom, bool margin_blank) {
        RgbaImage v = rows_of(page, offset, H);
        if (margin_blank)
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::uint32_t x = 0; x < 16; ++x) set_px(v, x, y, 0xFFFFFF);
        const auto paint = [&](Bar bar, std::uint32_t y0) {
            if (bar == None) return;
            for (std::uint32_t y = y0; y < y0 + BAR; ++y)
                for (std::uint32_t x = 0; x < 64; ++x) {
                    const bool named = x < (bar == ChangesEverywhere ? 64u : 16u) && bar != Fixed;
                    set_px(v, x, y, 0x203040 + y + (x % 7) * 0x010101 + (named ? offset * 0x10 : 0));
                }
        };
        paint(top, 0);
        paint(bottom, H - BAR);
        return v;
    };
    struct Case {
        const char* name;
        Bar top, bottom;
        std::uint32_t from, to;
    };
    const Case cases[] = {
        {"no bars", None, None, 0, H},
        {"bars that name the position, beside the moving blocks", NamesPosition, NamesPosition, BAR, H - BAR},
        {"bars that stayed whole", Fixed, Fixed, BAR, H - BAR},
        {"a title at the top only", NamesPosition, None, BAR, H},
        // Changed on the moving blocks too: not a bar that stayed there, so not left out.
        {"bars that changed everywhere", ChangesEverywhere, ChangesEverywhere, 0, H},
    };
    for (const Case& c : cases) {
        const auto got = scroll_rows_between_fixed(view(100, c.top, c.bottom, true), view(100 + SHIFT, c.top, c.bottom, true),
                                                   0, H, SHIFT, moving);
        EXPECT_EQ(got.first, c.from) << c.name;
        EXPECT_EQ(got.second, c.to) << c.name;
    }
    // Rows that stayed and that the move explains as well (a blank stretch) tell nothing
    // either way and are kept: only what the move does not explain is a bar.
    RgbaImage blank_page = page;
    for (std::uint32_t y = 100; y < 100 + SHIFT + 20; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) set_px(blank_page, x, y, 0xFFFFFF);
    const auto blank_top = scroll_rows_between_fixed(rows_of(blank_page, 100, H), rows_of(blank_page, 100 + SHIFT, H), 0, H,
                                                     SHIFT, moving);
    EXPECT_EQ(blank_top.first, 0u);
    EXPECT_EQ(blank_top.second, H);
    // The range given is narrowed, never widened.
    const auto inside = scroll_rows_between_fixed(view(100, Fixed, Fixed, true), view(100 + SHIFT, Fixed, Fixed, true), 20,
                                                  150, SHIFT, moving);
    EXPECT_EQ(inside.first, 20u);
    EXPECT_EQ(inside.second, 150u);
}

// The blocks that follow a move exactly: one that a scroll bar's thumb crosses is not among them.
TEST(ScrollBlocksMovedExactly, AThumbSpoilsItsBlockOnly) {
    const RgbaImage page = make_page(64, 600);
    RgbaImage previous = rows_of(page, 100, 200), next = rows_of(page, 130, 200);
    for (std::uint32_t y = 0; y < 200; ++y)
        for (std::uint32_t x = 56; x < 64; ++x) {
            set_px(previous, x, y, y >= 20 && y < 60 ? 0x909090 : 0xE0E0E0);
            set_px(next, x, y, y >= 30 && y < 70 ? 0x909090 : 0xE0E0E0);
        }
    EXPECT_EQ(scroll_blocks_moved_exactly(previous, next, 0, 200, 30, {0, 1, 2, 3}), (std::vector<std::uint32_t>{0, 1, 2}));
    // At a shift the page did not move by, none.
    EXPECT_TRUE(scroll_blocks_moved_exactly(previous, next, 0, 200, 29, {0, 1, 2, 3}).empty());
}

// Views 64 columns wide (four blocks) of a page moved 30 rows. A column the match left out
// is torn when it follows the move at the top and then stops; one that never followed it (a
// thumb, a pane that changed) or that follows it all the way is not.
TEST(ScrollMoveTorn, AColumnThatFollowsTheMoveAndThenStops) {
    const RgbaImage page = make_page(64, 600);
    constexpr std::uint32_t H = 200, SHIFT = 30;
    const RgbaImage previous = rows_of(page, 100, H), whole = rows_of(page, 100 + SHIFT, H);
    // Block 0 of rows [from, H) replaced by the page's rows `lag` rows short, or by `rgb`.
    const auto with_block0 = [&](std::uint32_t from, std::uint32_t lag, std::optional<std::uint32_t> rgb) {
        RgbaImage v = whole;
        for (std::uint32_t y = from; y < H; ++y)
            for (std::uint32_t x = 0; x < 16; ++x) {
                if (rgb) set_px(v, x, y, *rgb + (y % 3));
                else std::memcpy(v.at(x, y), page.at(x, 100 + SHIFT + y - lag), 4);
            }
        return v;
    };
    ScrollMove move;
    move.kind = ScrollMoveKind::Moved;
    move.shift = SHIFT;
    move.ignored = 100;
    move.moving_blocks = {1, 2, 3};
    move.from = 0;
    move.to = H;
    struct Case {
        const char* name;
        RgbaImage next;
        bool torn;
    };
    const Case cases[] = {
        {"lower rows short of the move", with_block0(80, 10, std::nullopt), true},
        {"the whole column moved", whole, false},
        {"a pane that changed in place", with_block0(0, 0, 0x405060), false},
        {"short of the move from the top", with_block0(0, 10, std::nullopt), false},
    };
    for (const Case& c : cases) EXPECT_EQ(scroll_move_torn(previous, c.next, move), c.torn) << c.name;
    // A thumb in block 3 beside blocks that moved: its track is one colour, the thumb moved down.
    RgbaImage thumb_prev = previous, thumb_next = whole;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 48; x < 64; ++x) {
            set_px(thumb_prev, x, y, y >= 20 && y < 60 ? 0x909090 : 0xE0E0E0);
            set_px(thumb_next, x, y, y >= 30 && y < 70 ? 0x909090 : 0xE0E0E0);
        }
    move.moving_blocks = {0, 1, 2};
    EXPECT_FALSE(scroll_move_torn(thumb_prev, thumb_next, move));
}

// The rows a move of 30 brought in at the bottom, still the previous view's where they were:
// all of them, or the lower ones of a strip half painted; a blank stretch that moved in is
// the same at both places and tells nothing.
TEST(ScrollNewRowsUnmoved, TheStripAMoveExposedStillTheOldPixels) {
    RgbaImage page = make_page(64, 600);
    constexpr std::uint32_t H = 200, SHIFT = 30;
    const std::vector<std::uint32_t> blocks{0, 1, 2, 3};
    const auto unpainted = [&](std::uint32_t from, const RgbaImage& previous, RgbaImage next) {
        for (std::uint32_t y = from; y < H; ++y) std::memcpy(next.row(y), previous.row(y), next.stride());
        return next;
    };
    const RgbaImage previous = rows_of(page, 100, H), whole = rows_of(page, 100 + SHIFT, H);
    EXPECT_FALSE(scroll_new_rows_unmoved(previous, whole, 0, H, SHIFT, blocks));
    EXPECT_TRUE(scroll_new_rows_unmoved(previous, unpainted(H - SHIFT, previous, whole), 0, H, SHIFT, blocks));
    EXPECT_TRUE(scroll_new_rows_unmoved(previous, unpainted(H - 10, previous, whole), 0, H, SHIFT, blocks));
    // Below the band (a footer) nothing is looked at.
    EXPECT_FALSE(scroll_new_rows_unmoved(previous, unpainted(H - 10, previous, whole), 0, H - 10, SHIFT, blocks));
    for (std::uint32_t y = 100 + H - SHIFT - 10; y < 100 + H + SHIFT; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) set_px(page, x, y, 0xFFFFFF);
    EXPECT_FALSE(scroll_new_rows_unmoved(rows_of(page, 100, H), rows_of(page, 100 + SHIFT, H), 0, H, SHIFT, blocks));
}

TEST(MatchScrollMove, SidewaysMoveIsToldFromADownwardOne) {
    const RgbaImage wide = make_page(640, 400);
    RgbaImage before(320, 400), after(320, 400);
    for (std::uint32_t y = 0; y < 400; ++y) {
        std::memcpy(before.row(y), wide.at(0, y), before.stride());
        std::memcpy(after.row(y), wide.at(96, y), after.stride());
    }
    EXPECT_NE(int(match_scroll_move(before, after, 0, 400, std::nullopt).kind), int(ScrollMoveKind::Moved));
    EXPECT_TRUE(scroll_moved_sideways(before, after, 0, 400));
    EXPECT_TRUE(scroll_moved_sideways(after, before, 0, 400));
    const RgbaImage page = make_page(320, 1000);
    EXPECT_FALSE(scroll_moved_sideways(rows_of(page, 0, 400), rows_of(page, 90, 400), 0, 400));
}

// Block by block, the way the move's counts are defined: whether block column s of line l
// of `a` equals that of line m of `b`, over the RGB bytes.
bool same_block(const RgbaImage& a, std::uint32_t l, const RgbaImage& b, std::uint32_t m, std::uint32_t s) {
    const std::uint32_t end = std::min(a.width, (s + 1) * SCROLL_MATCH_BLOCK);
    for (std::uint32_t x = s * SCROLL_MATCH_BLOCK; x < end; ++x)
        if (std::memcmp(a.at(x, l), b.at(x, m), 3) != 0) return false;
    return true;
}

// The counts of a whole band (whose first and last rows changed), every block against
// every block: the changed blocks, what the best shift leaves, and the shifts within a
// block or two of it.
ScrollMove count_every_block(const RgbaImage& previous, const RgbaImage& next) {
    const std::uint32_t lines = next.height, blocks = (next.width + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    const std::uint32_t max_shift = lines / 2;
    std::vector<std::vector<std::uint32_t>> still(blocks, std::vector<std::uint32_t>(lines + 1, 0));
    std::vector<std::vector<std::uint32_t>> moved(blocks, std::vector<std::uint32_t>(max_shift + 1, 0));
    ScrollMove m;
    for (std::uint32_t s = 0; s < blocks; ++s) {
        for (std::uint32_t l = 0; l < lines; ++l) still[s][l + 1] = still[s][l] + !same_block(next, l, previous, l, s);
        m.changed += still[s][lines];
        for (std::uint32_t u = 1; u <= max_shift; ++u)
            for (std::uint32_t l = 0; l + u < lines; ++l) moved[s][u] += !same_block(next, l, previous, l + u, s);
    }
    std::vector<bool> follows(blocks, false);
    for (std::uint32_t s = 0; s < blocks; ++s)
        for (std::uint32_t u = 1; u <= max_shift; ++u)
            if (still[s][lines - u] && 4 * moved[s][u] <= still[s][lines - u]) follows[s] = true;
    std::vector<std::uint64_t> cost(max_shift + 1, 0), base(max_shift + 1, 0);
    for (std::uint32_t u = 1; u <= max_shift; ++u)
        for (std::uint32_t s = 0; s < blocks; ++s)
            if (follows[s]) {
                cost[u] += std::min(moved[s][u], still[s][lines - u]);
                base[u] += still[s][lines - u];
            }
    const auto left = [&](std::uint32_t u) { return base[u] ? double(cost[u]) / double(base[u]) : 1.0; };
    std::uint32_t best = 0;
    for (std::uint32_t u = 1; u <= max_shift; ++u)
        if (best == 0 || left(u) < left(best)) best = u;
    m.unexplained = cost[best];
    for (std::uint32_t u = 1; u <= max_shift; ++u)
        if (base[u] && left(u) <= left(best) + std::max(0.005, 2.0 / double(base[u]))) m.ties.push_back(u);
    return m;
}

// The match groups equal blocks by value and counts a value that fills much of a column
// a word of lines at a time; whatever the page, its counts are those of block by block.
TEST(MatchScrollMove, CountsAsEveryBlockComparedWithEveryOther) {
    const RgbaImage text = make_text_page(333, 80);
    const RgbaImage page = make_page(250, 1600, 7);
    const RgbaImage repeat = periodic_page(200, 1600, 37);
    PageView bars{make_text_page(300, 80), 500, 0, 0, true};
    struct Case {
        const char* name;
        RgbaImage previous, next;
    };
    const Case cases[] = {
        {"text, whole lines", rows_of(text, 37, 420), rows_of(text, 37 + 9 * TEXT_LINE_PITCH, 420)},
        {"text, part of a line", rows_of(text, 5, 700), rows_of(text, 5 + 41, 700)},
        {"text, tall view", rows_of(text, 6, 1100), rows_of(text, 9, 1100)},
        {"text beside a thumb", bars.frame(5), bars.frame(5 + 15 * TEXT_LINE_PITCH)},
        {"every row its own", rows_of(page, 100, 600), rows_of(page, 311, 600)},
        {"a move of half the view", rows_of(page, 100, 600), rows_of(page, 400, 600)},
        {"rows that repeat", rows_of(repeat, 0, 500), rows_of(repeat, 90, 500)},
        {"text into rows of their own", rows_of(text, 0, 400), make_page(333, 400, 9)},
    };
    for (const Case& c : cases) {
        ASSERT_NE(std::memcmp(c.previous.row(0), c.next.row(0), c.next.stride()), 0) << c.name;
        ASSERT_NE(std::memcmp(c.previous.row(c.next.height - 1), c.next.row(c.next.height - 1), c.next.stride()), 0)
            << c.name;
        const ScrollMove want = count_every_block(c.previous, c.next);
        const ScrollMove got = match_scroll_move(c.previous, c.next, 0, c.next.height, std::nullopt);
        EXPECT_EQ(got.changed, want.changed) << c.name;
        EXPECT_EQ(got.unexplained, want.unexplained) << c.name;
        EXPECT_EQ(got.ties, want.ties) << c.name;
    }
}

TEST(ScrollChrome, FixedBarsAboveAndBelowLookAlikeLines) {
    // Text rows change by little in place, less than the fixed threshold: they are not bars.
    // Rows alike in every line (the blank ones, the first word row) cannot be told from
    // the bars and count with them; the moving rows begin with the first numbers.
    const RgbaImage page = make_text_page(480, 80);
    PageView view{page, 360, 24, 20};
    const ScrollChrome c = detect_scroll_chrome(view.frame(0), view.frame(9 * TEXT_LINE_PITCH), 9 * TEXT_LINE_PITCH);
    EXPECT_EQ(c, (ScrollChrome{24 + 5, 20 + 3}));
}

TEST(AcceptScrollStep, Table) {
    struct Case {
        ScrollShiftEstimate e;
        bool before;
        std::uint32_t s0;
        bool accepted;
    };
    const Case cases[] = {
        {{40.0f, 120, 0.0f, 300}, false, 0, true},
        {{2.49f, 120, 0.0f, 300}, false, 0, false},   // barely changed, and nothing changed unshifted
        {{2.49f, 120, 0.0f, 300, 0.24f, 0.24f}, false, 0, false},  // below the faint change
        {{0.3f, 120, 0.5f, 300, 0.25f, 0.125f}, false, 0, true},   // faint, and the shift explains half of it
        {{0.3f, 120, 0.0f, 300, 0.25f, 0.12f}, true, 120, false},  // faint, but the shift leaves too much
        {{2.5f, 120, 1.0f, 300}, false, 0, true},     // idle at the threshold, score below half
        {{40.0f, 3, 0.0f, 300}, false, 0, false},     // too small a move
        {{40.0f, 4, 0.0f, 300}, false, 0, true},
        {{60.0f, 120, 26.0f, 300}, false, 0, true},   // score at its cap
        {{60.0f, 120, 26.5f, 300}, false, 0, false},
        {{40.0f, 300, 0.0f, 300}, false, 0, false},   // at the search limit
        {{10.0f, 110, 10.0f, 300}, false, 0, false},  // score not below half idle, no history
        {{10.0f, 110, 10.0f, 300}, true, 120, true},  // 8 x 10 <= 120
        {{10.0f, 100, 10.0f, 300}, true, 120, false}, // 8 x 20 > 120
        {{10.0f, 135, 10.0f, 300}, true, 120, true},  // 8 x 15 <= 120
        {{10.0f, 110, 12.0f, 300}, true, 120, false}, // score must be below 12
    };
    for (const Case& c : cases)
        EXPECT_EQ(accept_scroll_step(c.e, c.before, c.s0), c.accepted)
            << c.e.idle << " " << c.e.shift << " " << c.e.score << " " << c.s0;
}

TEST(ScrollChrome, DetectsFixedBars) {
    PageView v{make_page(320, 3000), 600, 40, 30};
    EXPECT_EQ(detect_scroll_chrome(v.frame(0), v.frame(120), 120), (ScrollChrome{40, 30}));
    PageView none{make_page(320, 3000), 600, 0, 0};
    EXPECT_EQ(detect_scroll_chrome(none.frame(0), none.frame(120), 120), (ScrollChrome{0, 0}));
    // A "header" of a quarter of the view is not believed.
    PageView tall{make_page(320, 3000), 600, 150, 30};
    EXPECT_EQ(detect_scroll_chrome(tall.frame(0), tall.frame(120), 120), (ScrollChrome{0, 30}));
    // Frames alike everywhere give no bars at all.
    RgbaImage f = v.frame(0);
    EXPECT_EQ(detect_scroll_chrome(f, f, 0), (ScrollChrome{0, 0}));
}

TEST(ScrollbarStrip, MostFrequentColourPerColumn) {
    RgbaImage first = filled(40, 100, 0x112233);
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 24; x < 40; ++x) set_px(first, x, y, y < 10 || y >= 95 ? 0x000001 : (y < 30 ? 0x777777 : 0xDDDDD0 + x));
    auto strip = scrollbar_strip_row(first, ScrollChrome{10, 5}, 16);
    ASSERT_EQ(strip.size(), 16u);
    for (std::uint32_t i = 0; i < 16; ++i) {
        std::uint32_t want;
        std::memcpy(&want, first.at(24 + i, 50), 4);
        EXPECT_EQ(strip[i], want) << i;
    }
    // Narrower than the strip: every column; header reaching the footer: the header row alone.
    EXPECT_EQ(scrollbar_strip_row(filled(5, 20, 1), {}, 16).size(), 5u);
    auto one_row = scrollbar_strip_row(first, ScrollChrome{97, 5}, 16);
    std::uint32_t row97;
    std::memcpy(&row97, first.at(24, 97), 4);
    EXPECT_EQ(one_row[0], row97);
    EXPECT_TRUE(scrollbar_strip_row(first, {}, 0).empty());
}

TEST(ScrollbarStrip, PaintsRightmostColumns) {
    RgbaImage img = filled(6, 3, 0);
    std::vector<std::uint32_t> strip = {1, 2, 3, 4, 5, 6, 7, 8};
    paint_scrollbar_strip(img, strip);  // wider than the image: the first 6 values
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 6; ++x) {
            std::uint32_t v;
            std::memcpy(&v, img.at(x, y), 4);
            EXPECT_EQ(v, x + 1);
        }
    RgbaImage wide = filled(10, 2, 0);
    paint_scrollbar_strip(wide, std::vector<std::uint32_t>{9, 9});
    std::uint32_t v;
    std::memcpy(&v, wide.at(7, 1), 4);
    EXPECT_EQ(v, 0xFF000000u);
    std::memcpy(&v, wide.at(8, 1), 4);
    EXPECT_EQ(v, 9u);
}

// A page as tall as the scrolling capture's row limit, 256 pixels wide: the image grows
// in the room reserved at the start, never moves and never holds much more memory
// than its rows, all the way past the limit.
TEST(StitchGrowth, TallRunGrowsInPlaceWithoutDoubling) {
    const std::uint32_t w = 256, h = 400, shift = 330;
    const RgbaImage page = make_page(w, 47000, 11);
    ScrollStitch st(rows_of(page, 0, h), SCROLL_STITCH_STOP_HEIGHT);
    const std::uint8_t* base = st.image().pixels.data();
    const std::size_t reserved = st.image().pixels.reserved_bytes();
    ASSERT_GE(reserved, std::size_t(SCROLL_STITCH_STOP_HEIGHT + h) * w * 4);
    std::uint32_t offset = 0;
    while (st.height() < SCROLL_STITCH_STOP_HEIGHT) {
        offset += shift;
        ASSERT_TRUE(st.append_step(rows_of(page, offset, h), shift));
        ASSERT_EQ(st.image().pixels.data(), base) << "the image moved at " << st.height() << " rows";
        const std::size_t used = st.image().pixels.size();
        ASSERT_EQ(used, std::size_t(st.height()) * w * 4);
        // At most one commit step (4 MiB) beyond the rows themselves.
        ASSERT_LE(st.image().pixels.committed_bytes(), used + (std::size_t(4) << 20)) << st.height() << " rows";
    }
    EXPECT_GE(st.height(), SCROLL_STITCH_STOP_HEIGHT);
    EXPECT_EQ(st.image().pixels.reserved_bytes(), reserved);
    const RgbaImage image = st.take_image();
    EXPECT_EQ(0, std::memcmp(image.pixels.data(), page.pixels.data(), image.pixels.size()));
}

// An append that cannot get its memory is an error, not the end of the process, and
// the image keeps every row stitched before it. A small stop height leaves room for
// only a few steps past it, as a machine out of memory would.
TEST(StitchGrowth, AppendWithoutMemoryFailsAndKeepsTheImage) {
    const std::uint32_t w = 64, h = 100, shift = 90;
    const RgbaImage page = make_page(w, 2000, 12);
    ScrollStitch st(rows_of(page, 0, h), 150);
    std::uint32_t offset = 0, good_rows = 0;
    Status appended;
    for (int step = 0; step < 20 && appended; ++step) {
        good_rows = st.height();
        offset += shift;
        appended = st.append_step(rows_of(page, offset, h), shift);
    }
    ASSERT_FALSE(appended) << "the reserved room never ran out";
    EXPECT_NE(appended.error().text().find("not enough memory to grow the stitched image"), std::string::npos)
        << appended.error().text();
    EXPECT_EQ(st.height(), good_rows);
    const RgbaImage image = st.take_image();
    ASSERT_EQ(image.pixels.size(), std::size_t(good_rows) * w * 4);
    EXPECT_EQ(0, std::memcmp(image.pixels.data(), page.pixels.data(), image.pixels.size()));
}

// A frame 12 x 10 whose view is columns 3..9 and rows 2..8: chrome above, below and
// beside it, each pixel telling where it came from; the stitched view is 6 x 14 rows.
TEST(ComposeScrolledView, ChromeOnceAroundTheStitchedView) {
    const ScrollViewArea view{3, 2, 9, 8};
    const auto frame = [](std::uint32_t tag) {
        RgbaImage f(12, 10);
        for (std::uint32_t y = 0; y < f.height; ++y)
            for (std::uint32_t x = 0; x < f.width; ++x) test::set_px(f, x, y, tag + y * 16 + x);
        // Column 10 (a scroll bar's track) is one colour over the view but for an arrow.
        for (std::uint32_t y = 2; y < 8; ++y) test::set_px(f, 10, y, y == 7 ? 0xABCDEF : 0x777777);
        return f;
    };
    const RgbaImage first = frame(0x100000), last = frame(0x200000);
    const RgbaImage stitched = test::make_page(view.width(), 14, 5);
    auto got = compose_scrolled_view(first, last, view, stitched);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->width, 12u);
    ASSERT_EQ(got->height, 2u + 14 + 2);
    const auto px = [](const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
        std::uint32_t v;
        std::memcpy(&v, img.at(x, y), 4);
        return v;
    };
    for (std::uint32_t y = 0; y < got->height; ++y)
        for (std::uint32_t x = 0; x < got->width; ++x) {
            std::uint32_t want = 0;
            if (y < 2) want = px(first, x, y);                                   // above the view: the first frame
            else if (y >= 16) want = px(last, x, y - 16 + 8);                    // below it: the last frame
            else if (x >= 3 && x < 9) want = px(stitched, x - 3, y - 2);         // the view: the stitched page
            else if (y - 2 < 3) want = px(first, x, y);                          // beside its first half view
            else if (y - 2 >= 14 - 3) want = px(last, x, y - 2 - (14 - 6) + 2);  // beside its last half view
            else if (x == 10) want = px(first, 10, 2);                           // the track, without the arrow
            else want = px(first, x, 2);  // the smallest among equally frequent colours: the first row's
            ASSERT_EQ(px(*got, x, y), want) << x << "," << y;
        }
}

// The rows under the view that hold part of a line its foot cut: in the view's columns they
// take the colour most of the stitched page's last view shows; beside the view (the bar's
// arrow, the frame) and below them they stay the last frame's.
TEST(ComposeScrolledView, APartOfALineUnderTheViewTakesThePagesGround) {
    const ScrollViewArea view{3, 2, 9, 8};
    const RgbaImage first = test::make_page(12, 10, 1), last = test::make_page(12, 10, 2);
    RgbaImage stitched = test::filled(view.width(), 14, 0xFFFFFF);
    for (std::uint32_t y = 9; y < 12; ++y) test::set_px(stitched, 2, y, 0x000000);  // a line's ink
    for (const std::uint32_t cut : {1u, 5u}) {
        SCOPED_TRACE(cut);
        auto got = compose_scrolled_view(first, last, view, stitched, cut);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(got->height, 2u + 14 + 2);
        const std::uint32_t blank = std::min(cut, 2u);  // never past the frame's foot
        for (std::uint32_t y = 16; y < 18; ++y)
            for (std::uint32_t x = 0; x < 12; ++x) {
                const bool ground = y - 16 < blank && x >= 3 && x < 9;
                const std::uint8_t* want = ground ? stitched.at(0, 0) : last.at(x, y - 16 + 8);
                EXPECT_EQ(std::memcmp(got->at(x, y), want, 4), 0) << x << "," << y;
            }
    }
}

// A side wider than a bar and a frame holds a pane beside the view that does not scroll with it:
// the pane shows whole, once, as the first frame shows it, and under it its ground (a column of
// nearly one colour all down, as a frame's edge, keeps its colour).
TEST(ComposeScrolledView, APaneBesideTheViewShowsWholeOnce) {
    const ScrollViewArea view{100, 2, 160, 42};
    RgbaImage first = test::filled(170, 50, 0xFFFFFF);
    for (std::uint32_t y = 0; y < first.height; ++y) {
        test::set_px(first, 0, y, 0x404040);  // a frame's edge
        for (std::uint32_t x = 10; x < 90; ++x)
            if (y % 10 < 7 && (x + y) % 3 == 0) test::set_px(first, x, y, 0x000000);  // the pane's lines
    }
    RgbaImage last = first;
    for (std::uint32_t y = 0; y < last.height; ++y) test::set_px(last, 165, y, 0x123456);  // beside it at the right
    const RgbaImage stitched = test::make_page(view.width(), 120, 3);
    auto got = compose_scrolled_view(first, last, view, stitched);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->height, 2u + 120 + 8);
    for (std::uint32_t y = 2; y < 2 + 120; ++y)
        for (std::uint32_t x = 0; x < view.left; ++x) {
            const std::uint8_t* want = y < 42 ? first.at(x, y) : x == 0 ? first.at(0, 0) : first.at(95, 5);
            ASSERT_EQ(std::memcmp(got->at(x, y), want, 3), 0) << x << "," << y;
        }
}

TEST(ComposeScrolledView, AViewThatDoesNotFitIsRefused) {
    const RgbaImage f = test::filled(12, 10, 0xFFFFFF);
    EXPECT_FALSE(compose_scrolled_view(f, f, ScrollViewArea{3, 2, 9, 11}, test::filled(6, 20, 0)));
    EXPECT_FALSE(compose_scrolled_view(f, f, ScrollViewArea{3, 2, 9, 8}, test::filled(5, 20, 0)));
    EXPECT_FALSE(compose_scrolled_view(f, test::filled(12, 9, 0), ScrollViewArea{3, 2, 9, 8}, test::filled(6, 20, 0)));
}

// A page cut at a whole line: the gap under the last whole line among the last rows, in the
// columns that scroll.
TEST(WholeLineHeight, Cases) {
    // 40 rows: white, with ink in rows 10-17 and 30-39 (a line cut at the foot) over columns
    // 4-11, and a bar beside them in columns 12-15 that is never one colour with the rest
    // (icons or check boxes drawn edge to edge).
    RgbaImage img = test::filled(16, 40, 0xFFFFFF);
    for (std::uint32_t y = 0; y < 40; ++y) {
        for (std::uint32_t x = 12; x < 16; ++x) test::set_px(img, x, y, 0x808080);
        if ((y >= 10 && y < 18) || y >= 30)
            for (std::uint32_t x = 4; x < 12; x += 2) test::set_px(img, x, y, 0);
    }
    struct Case {
        std::uint32_t x0, x1, floor, most, want;
    };
    const Case cases[] = {
        {0, 12, 0, 40, 30},   // up to and with row 29, the gap under the line of rows 10-17
        {4, 12, 20, 40, 30},  // the floor lies above the gap
        {0, 12, 30, 40, 40},  // not into the rows above the floor: kept whole
        {0, 12, 0, 10, 40},   // no gap among the last 10 rows: kept whole
        {0, 16, 0, 40, 30},   // the bar never shows the ground: the gap is looked for beside it
        {10, 16, 0, 40, 40},  // mostly the bar: every column counts, and no row is one colour
        {0, 4, 0, 40, 40},    // a margin without ink: its last row is a gap already
        {8, 8, 0, 40, 40},    // no columns
    };
    for (const Case& c : cases)
        EXPECT_EQ(scroll_whole_line_height(img, c.x0, c.x1, c.floor, c.most), c.want)
            << c.x0 << ".." << c.x1 << " floor " << c.floor << " most " << c.most;
    // Passing over the sides only: the bar at the right still is, a column inside the page that
    // never shows the ground (a texture) is not, and no row is one colour across it.
    EXPECT_EQ(scroll_whole_line_height(img, 0, 16, 0, 40, true), 30u);
    RgbaImage textured = img;
    for (std::uint32_t y = 0; y < 40; ++y) test::set_px(textured, 2, y, 0xC0C0C0);
    EXPECT_EQ(scroll_whole_line_height(textured, 0, 16, 0, 40), 30u);
    EXPECT_EQ(scroll_whole_line_height(textured, 0, 16, 0, 40, true), 40u);
}

// Where a window's frame stops showing its page at the foot: a band of rows that shows little of
// the page's ground (a status bar, a frame) is told from a line of text cut there, and nothing
// is told where no colour is the page's ground.
TEST(PageFoot, Cases) {
    // 60 x 90: white, with sparse ink in rows 4-11 of every 16 (lines of text), a line cut at
    // the foot (rows 84-89 inked), a grey bar in the 6 columns at the right.
    const auto text_page = [] {
        RgbaImage img = test::filled(60, 90, 0xFFFFFF);
        for (std::uint32_t y = 0; y < 90; ++y) {
            for (std::uint32_t x = 54; x < 60; ++x) test::set_px(img, x, y, 0xC8C8C8);
            if (y % 16 >= 4 && y % 16 < 12)
                for (std::uint32_t x = 2; x < 50; x += 3) test::set_px(img, x, y, 0);
        }
        return img;
    };
    const auto band = [](RgbaImage img, std::uint32_t from, std::uint32_t to, bool sparse_text) {
        for (std::uint32_t y = from; y < to; ++y)
            for (std::uint32_t x = 0; x < img.width; ++x)
                test::set_px(img, x, y, sparse_text && x % 4 == 0 ? 0 : 0xF0F0F0 - (x % 3) * 0x010101);
        return img;
    };
    RgbaImage coloured = test::make_page(60, 90);
    struct Case {
        const char* name;
        RgbaImage image;
        std::uint32_t most;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        // The text's ink never covers half a row: the foot is the page's.
        {"text cut at the foot", text_page(), 30, 90u},
        // A status bar of 20 rows under the page, a frame's edge of 2 rows.
        {"status bar", band(text_page(), 70, 90, false), 30, 70u},
        {"status bar with its words", band(text_page(), 70, 90, true), 30, 70u},
        {"frame edge", band(text_page(), 88, 90, false), 30, 88u},
        // A frame's light edge among its dark rows, under a status bar: one band. Three rows of
        // the page's ground over the frame end the band there.
        {"frame with a light edge", band(band(text_page(), 70, 86, false), 87, 90, false), 30, 70u},
        {"page rows over the frame", band(band(text_page(), 70, 85, false), 88, 90, false), 30, 88u},
        // A band taller than the rows looked at: nothing tells where the page ends.
        {"band over the rows looked at", band(text_page(), 70, 90, false), 15, std::nullopt},
        // Rows of many colours: no ground to tell a band by.
        {"coloured rows", coloured, 30, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(scroll_page_foot(c.image, c.most), c.want) << c.name;
}

// A spot that changes on its own over a page that held still, told from a page that moved
// and from a blank view whose only change is beside it.
TEST(ChangeInSpot, Cases) {
    const RgbaImage page = test::make_page(128, 200);
    const RgbaImage blank = test::filled(128, 200, 0xFFFFFF);
    const auto with_spot = [](RgbaImage img, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
        for (std::uint32_t y = y0; y < y0 + h; ++y)
            for (std::uint32_t x = x0; x < x0 + w; ++x) test::set_px(img, x, y, 0x3060C0);
        return img;
    };
    const RgbaImage moved = test::rows_of(test::make_page(128, 300), 40, 200);
    struct Case {
        const char* name;
        const RgbaImage &before, after;
        std::uint32_t x0, x1;
        bool want;
    };
    const Case cases[] = {
        {"nothing differs", page, page, 0, 128, false},
        {"a spot over a still page", page, with_spot(page, 100, 80, 20, 20), 0, 96, true},
        {"a spot as large as allowed", page, with_spot(page, 10, 10, 64, 64), 0, 128, true},
        {"a spot too tall", page, with_spot(page, 100, 10, 20, 65), 0, 96, false},
        {"a page that moved", test::rows_of(test::make_page(128, 300), 0, 200), moved, 0, 128, false},
        {"a blank view beside the spot", blank, with_spot(blank, 100, 80, 16, 40), 0, 96, false},
    };
    for (const Case& c : cases) EXPECT_EQ(scroll_change_in_spot(c.before, c.after, 0, 200, c.x0, c.x1), c.want) << c.name;
}

TEST(MismatchInSpot, Cases) {
    // A page moved 50 rows, with a spinner fixed at rows 100-140 of both views, in block 2.
    const RgbaImage page = test::make_page(64, 400);
    const auto spun = [](RgbaImage img, std::uint32_t colour, std::uint32_t h) {
        for (std::uint32_t y = 100; y < 100 + h; ++y)
            for (std::uint32_t x = 36; x < 60; ++x) test::set_px(img, x, y, colour);
        return img;
    };
    const RgbaImage before = spun(test::rows_of(page, 0, 300), 0x3060C0, 40);
    const RgbaImage after = spun(test::rows_of(page, 50, 300), 0xC06030, 40);
    EXPECT_TRUE(scroll_mismatch_in_spot(before, after, 0, 300, 50, {2, 3}));
    EXPECT_TRUE(scroll_mismatch_in_spot(test::rows_of(page, 0, 300), test::rows_of(page, 50, 300), 0, 300, 50, {2}));
    // Where it was and where it is lie 50 rows apart, not another distance.
    EXPECT_FALSE(scroll_mismatch_in_spot(before, after, 0, 300, 49, {2, 3}));
    // A spot taller than a spot may be.
    EXPECT_FALSE(scroll_mismatch_in_spot(spun(test::rows_of(page, 0, 300), 0x3060C0, 70),
                                         spun(test::rows_of(page, 50, 300), 0xC06030, 70), 0, 300, 50, {2, 3}));
}

}  // namespace
}  // namespace qc
