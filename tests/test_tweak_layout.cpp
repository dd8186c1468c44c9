// The editor's side panel and tab strip: positions at several scales and sizes, the
// shrink rule, and which controls a click can reach in each editor state.
#include "tweak.h"

#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>

using namespace qc;

namespace {

// Expected edges in RECT order. Right and bottom are one past the last pixel, so a width is r - l:
// 510 to 576 is 66 wide.
struct R {
    LONG l, t, r, b;
};

::testing::AssertionResult same_rect(const RECT& got, const R& want) {
    // All four edges must match exactly, so a single pixel of rounding drift fails. Returning an
    // AssertionResult instead of a bool lets the failure text show both rectangles.
    if (got.left == want.l && got.top == want.t && got.right == want.r && got.bottom == want.b)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << got.left << ", " << got.top << ", " << got.right << ", "
                                         << got.bottom << ") != (" << want.l << ", " << want.t << ", " << want.r
                                         << ", " << want.b << ")";
}

// Compares item count, item rectangles, item kinds and the preview pane. Item index, action,
// caption sliders, toggles and tab strip are not compared, so a test that depends on those has to
// check them itself.
bool same_layout(const PanelLayout& a, const PanelLayout& b) {
    // Must come before the loop, which indexes b.items by the length of a.items.
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!EqualRect(&a.items[i].rect, &b.items[i].rect) || a.items[i].kind != b.items[i].kind) return false;
    return EqualRect(&a.preview_pane, &b.preview_pane) != FALSE;
}

struct ItemAt {
    std::size_t index;
    R rect;
};

// One row of the table: the inputs s, w and h, then what the layout must give for them. Rows at
// 1.5 and 2.0 are plain multiples of the matching 1.0 rows, but 1.25 rows are not: the pane top is
// 54 there, although 44 * 1.25 is 55. New 1.25 rows therefore can't be made by scaling an old one.
struct LayoutCase {
    float s;
    std::int32_t w, h;
    // The attempt the shrink rule should settle on: tile columns, and t from 0 (roomy) to 1
    // (tightest). At scale 1.0 the pane ends 38 px above the window bottom for t = 0 (1000 - 962),
    // 34 px for t = 0.5 (766 - 732) and 30 px for t = 1 (620 - 590).
    std::uint32_t columns;
    float t;
    // Only chosen items are pinned, mostly the first or last of a group. Presets and entry overlap
    // on purpose: in the first row items 33 and 37 both start at (510, 464), and the editor state
    // decides which of them takes the click.
    std::vector<ItemAt> items;
    // The caption controls take the same space as the output controls: in the first row
    // caption_slider and item 33 both have their top at 464.
    R pane, caption_slider, shadow_chip;
};

// Worked out from the design lengths (G and F of the layout rules) for seven mattes.
// Item indices: tiles 0-6, padding 7, aspect 8-13, crop 14, tools 15-23, swatches
// 24-27, undo 28, sizes 29-31, clear 32, output cells 33-36, entry 37, done 38,
// cancel 39, select text 40, copy 41, save 42, share 43.
const LayoutCase LAYOUTS[] = {
    {1.0f, 760, 620, 3, 1.0f,
     {{0, {510, 64, 576, 92}}, {6, {585, 124, 651, 152}}, {7, {510, 172, 726, 194}}, {13, {658, 244, 724, 272}}, {14, {510, 274, 726, 302}}, {23, {658, 382, 724, 410}}, {27, {612, 416, 638, 442}}, {28, {658, 416, 726, 442}}, {31, {602, 444, 642, 470}}, {32, {658, 444, 726, 470}}, {33, {510, 464, 614, 492}}, {36, {622, 498, 726, 526}}, {37, {510, 464, 726, 498}}, {39, {622, 504, 726, 532}}, {40, {510, 540, 726, 570}}, {41, {510, 578, 574, 608}}, {43, {654, 578, 718, 608}}},
     {20, 44, 494, 590}, {574, 464, 726, 490}, {510, 498, 614, 526}},
    {1.0f, 1600, 1000, 2, 0.0f,
     {{0, {1350, 66, 1454, 96}}, {6, {1406, 180, 1510, 210}}, {7, {1350, 248, 1566, 270}}, {13, {1498, 338, 1564, 368}}, {14, {1350, 386, 1566, 416}}, {23, {1498, 526, 1564, 556}}, {27, {1452, 572, 1478, 598}}, {28, {1498, 572, 1566, 598}}, {31, {1442, 606, 1482, 632}}, {32, {1498, 606, 1566, 632}}, {33, {1350, 836, 1454, 864}}, {36, {1462, 870, 1566, 898}}, {37, {1350, 836, 1566, 870}}, {39, {1462, 876, 1566, 904}}, {40, {1350, 912, 1566, 942}}, {41, {1350, 950, 1414, 980}}, {43, {1494, 950, 1558, 980}}},
     {20, 44, 1334, 962}, {1414, 836, 1566, 862}, {1350, 870, 1454, 898}},
    {1.0f, 1600, 766, 2, 0.5f,
     {{0, {1350, 65, 1454, 94}}, {6, {1406, 167, 1510, 196}}, {7, {1350, 225, 1566, 247}}, {13, {1498, 306, 1564, 335}}, {14, {1350, 345, 1566, 374}}, {23, {1498, 469, 1564, 498}}, {27, {1452, 509, 1478, 535}}, {28, {1498, 509, 1566, 535}}, {31, {1442, 540, 1482, 566}}, {32, {1498, 540, 1566, 566}}, {33, {1350, 606, 1454, 634}}, {36, {1462, 640, 1566, 668}}, {37, {1350, 606, 1566, 640}}, {39, {1462, 646, 1566, 674}}, {40, {1350, 682, 1566, 712}}, {41, {1350, 720, 1414, 750}}, {43, {1494, 720, 1558, 750}}},
     {20, 44, 1334, 732}, {1414, 606, 1566, 632}, {1350, 640, 1454, 668}},
    {1.25f, 950, 775, 3, 1.0f,
     {{0, {638, 79, 720, 114}}, {6, {732, 153, 814, 188}}, {7, {638, 212, 908, 239}}, {13, {822, 301, 904, 336}}, {14, {638, 338, 908, 373}}, {23, {822, 471, 904, 506}}, {27, {764, 513, 796, 545}}, {28, {823, 513, 908, 545}}, {31, {752, 548, 802, 580}}, {32, {823, 548, 908, 580}}, {33, {638, 581, 768, 616}}, {36, {778, 623, 908, 658}}, {37, {638, 581, 908, 623}}, {39, {778, 631, 908, 666}}, {40, {638, 676, 908, 713}}, {41, {638, 723, 718, 760}}, {43, {818, 723, 898, 760}}},
     {25, 54, 618, 738}, {718, 581, 908, 613}, {638, 623, 768, 658}},
    {1.25f, 2000, 1250, 2, 0.0f,
     {{0, {1688, 81, 1818, 118}}, {6, {1758, 222, 1888, 259}}, {7, {1688, 306, 1958, 333}}, {13, {1872, 418, 1954, 455}}, {14, {1688, 477, 1958, 514}}, {23, {1872, 650, 1954, 687}}, {27, {1814, 707, 1846, 739}}, {28, {1873, 707, 1958, 739}}, {31, {1802, 749, 1852, 781}}, {32, {1873, 749, 1958, 781}}, {33, {1688, 1046, 1818, 1081}}, {36, {1828, 1088, 1958, 1123}}, {37, {1688, 1046, 1958, 1088}}, {39, {1828, 1096, 1958, 1131}}, {40, {1688, 1141, 1958, 1178}}, {41, {1688, 1188, 1768, 1225}}, {43, {1868, 1188, 1948, 1225}}},
     {25, 54, 1668, 1203}, {1768, 1046, 1958, 1078}, {1688, 1088, 1818, 1123}},
    {1.5f, 1140, 930, 3, 1.0f,
     {{0, {765, 96, 864, 138}}, {6, {877, 186, 976, 228}}, {7, {765, 258, 1089, 291}}, {13, {987, 366, 1086, 408}}, {14, {765, 411, 1089, 453}}, {23, {987, 573, 1086, 615}}, {27, {918, 624, 957, 663}}, {28, {987, 624, 1089, 663}}, {31, {903, 666, 963, 705}}, {32, {987, 666, 1089, 705}}, {33, {765, 696, 921, 738}}, {36, {933, 747, 1089, 789}}, {37, {765, 696, 1089, 747}}, {39, {933, 756, 1089, 798}}, {40, {765, 810, 1089, 855}}, {41, {765, 867, 861, 912}}, {43, {981, 867, 1077, 912}}},
     {30, 66, 741, 885}, {861, 696, 1089, 735}, {765, 747, 921, 789}},
    {1.5f, 2400, 1500, 2, 0.0f,
     {{0, {2025, 99, 2181, 144}}, {6, {2109, 270, 2265, 315}}, {7, {2025, 372, 2349, 405}}, {13, {2247, 507, 2346, 552}}, {14, {2025, 579, 2349, 624}}, {23, {2247, 789, 2346, 834}}, {27, {2178, 858, 2217, 897}}, {28, {2247, 858, 2349, 897}}, {31, {2163, 909, 2223, 948}}, {32, {2247, 909, 2349, 948}}, {33, {2025, 1254, 2181, 1296}}, {36, {2193, 1305, 2349, 1347}}, {37, {2025, 1254, 2349, 1305}}, {39, {2193, 1314, 2349, 1356}}, {40, {2025, 1368, 2349, 1413}}, {41, {2025, 1425, 2121, 1470}}, {43, {2241, 1425, 2337, 1470}}},
     {30, 66, 2001, 1443}, {2121, 1254, 2349, 1293}, {2025, 1305, 2181, 1347}},
    {2.0f, 1520, 1240, 3, 1.0f,
     {{0, {1020, 128, 1152, 184}}, {6, {1170, 248, 1302, 304}}, {7, {1020, 344, 1452, 388}}, {13, {1316, 488, 1448, 544}}, {14, {1020, 548, 1452, 604}}, {23, {1316, 764, 1448, 820}}, {27, {1224, 832, 1276, 884}}, {28, {1316, 832, 1452, 884}}, {31, {1204, 888, 1284, 940}}, {32, {1316, 888, 1452, 940}}, {33, {1020, 928, 1228, 984}}, {36, {1244, 996, 1452, 1052}}, {37, {1020, 928, 1452, 996}}, {39, {1244, 1008, 1452, 1064}}, {40, {1020, 1080, 1452, 1140}}, {41, {1020, 1156, 1148, 1216}}, {43, {1308, 1156, 1436, 1216}}},
     {40, 88, 988, 1180}, {1148, 928, 1452, 980}, {1020, 996, 1228, 1052}},
    {2.0f, 3200, 2000, 2, 0.0f,
     {{0, {2700, 132, 2908, 192}}, {6, {2812, 360, 3020, 420}}, {7, {2700, 496, 3132, 540}}, {13, {2996, 676, 3128, 736}}, {14, {2700, 772, 3132, 832}}, {23, {2996, 1052, 3128, 1112}}, {27, {2904, 1144, 2956, 1196}}, {28, {2996, 1144, 3132, 1196}}, {31, {2884, 1212, 2964, 1264}}, {32, {2996, 1212, 3132, 1264}}, {33, {2700, 1672, 2908, 1728}}, {36, {2924, 1740, 3132, 1796}}, {37, {2700, 1672, 3132, 1740}}, {39, {2924, 1752, 3132, 1808}}, {40, {2700, 1824, 3132, 1884}}, {41, {2700, 1900, 2828, 1960}}, {43, {2988, 1900, 3116, 1960}}},
     {40, 88, 2668, 1924}, {2828, 1672, 3132, 1724}, {2700, 1740, 2908, 1796}},
};

// Builds an editor state by hand, with one tab and no window, so that hit tests run on a real
// panel layout.
TweakState state_with_layout(std::size_t mattes = 7) {
    TweakState s;
    TweakTab tab;
    tab.capture = RgbaImage(40, 30);
    tab.mattes = build_matte_styles(tab.capture);
    // Sets the number of tiles in the panel whatever number of styles was built. Seven gives the
    // 44 items that the table's indices assume.
    tab.mattes.resize(mattes);
    s.tabs.push_back(std::move(tab));
    s.client_width = 1600;
    s.client_height = 1000;
    // Has to follow the tab and the client size, since the state is the only input the layout
    // gets.
    tweak_relayout(s);
    return s;
}

// Finds a control by kind and by its index within that kind, so tests don't depend on positions
// that shift with the matte count.
std::size_t index_of(const TweakState& s, PanelKind kind, std::uint64_t index = 0) {
    for (std::size_t i = 0; i < s.panel_items.size(); ++i)
        if (s.panel_items[i].panel_kind() == kind && s.panel_items[i].index == index) return i;
    // Not found. Passed on to centre_of, this value makes at() throw, so a missing control fails
    // the test instead of reading past the list.
    return SIZE_MAX;
}

POINT centre_of(const TweakState& s, std::size_t item) {
    const RECT& r = s.panel_items.at(item).rect;
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

}  // namespace

// Lets layout_tweak_panel choose columns and t itself, then compares its result both with the
// forced attempt named in the table and with the pinned rectangles. The first check shows a wrong
// choice, the second a wrong position within the right choice.
TEST(TweakLayout, PositionsAtEachScaleAtTheSmallestAndALargeSize) {
    for (const LayoutCase& c : LAYOUTS) {
        SCOPED_TRACE(testing::Message() << "s=" << c.s << " " << c.w << "x" << c.h);
        const PanelLayout l = layout_tweak_panel(c.s, c.w, c.h, 7);
        // 37 fixed controls plus 7 tiles. It is an ASSERT because the code below indexes items up
        // to 43 unchecked; a failure here also ends the test for the remaining rows.
        ASSERT_EQ(l.items.size(), 44u);
        // The shrink rule chose this attempt.
        EXPECT_TRUE(same_layout(l, tweak_panel_metrics(c.s, c.w, c.h, 7, c.columns, c.t)));
        for (const ItemAt& it : c.items) EXPECT_TRUE(same_rect(l.items[it.index].rect, it.rect)) << "item " << it.index;
        EXPECT_TRUE(same_rect(l.preview_pane, c.pane));
        EXPECT_TRUE(same_rect(l.caption_size_slider, c.caption_slider));
        EXPECT_TRUE(same_rect(l.backdrop_toggles[0].rect, c.shadow_chip));
        EXPECT_EQ(l.backdrop_toggles[0].value, 0);
        EXPECT_EQ(l.backdrop_toggles[1].value, 1);
        EXPECT_TRUE(same_rect(l.tab_strip, {0, 0, c.w, tweak_g(34, c.s)}));
        // The padding slider is held twice, as an item and as its own rectangle, and the two must
        // agree. Index 7 is right only because seven tiles come before it.
        EXPECT_TRUE(EqualRect(&l.padding_slider, &l.items[7].rect));
    }
}

// Walks the items against a list of runs that add up to 44. Both the order of the kinds and the
// length of each run are fixed by this.
TEST(TweakLayout, ItemsComeInTheirFixedOrderWithTheirActions) {
    const PanelLayout l = layout_tweak_panel(1.0f, 1600, 1000, 7);
    std::vector<std::pair<PanelKind, int>> runs = {
        {PanelKind::MatteTile, 7},   {PanelKind::PaddingSlider, 1}, {PanelKind::AspectButton, 6},
        {PanelKind::CropButton, 1},  {PanelKind::ToolButton, 9},    {PanelKind::ColourSwatch, 4},
        {PanelKind::UndoButton, 1},  {PanelKind::SizeButton, 3},    {PanelKind::ClearButton, 1},
        {PanelKind::SizePreset, 3},  {PanelKind::CustomSize, 1},    {PanelKind::SizeEntry, 1},
        {PanelKind::SizeDone, 1},    {PanelKind::SizeCancel, 1},    {PanelKind::SelectTextButton, 1},
        {PanelKind::CopyButton, 1},  {PanelKind::SaveButton, 1},    {PanelKind::ShareButton, 1},
    };
    // Runs on across all the groups, while k restarts in each. Item 23 is thus reached with k = 8
    // in the tool run, which starts at item 15.
    std::size_t i = 0;
    for (auto [kind, count] : runs)
        for (int k = 0; k < count; ++k, ++i) {
            // Stops before reading past a list that is too short; the comparison after the loop
            // catches one that is too long.
            ASSERT_LT(i, l.items.size());
            EXPECT_EQ(l.items[i].panel_kind(), kind) << i;
            // Kinds whose index must count up from 0 within their run. Size presets also repeat a
            // kind but are left out here, because their actions are checked after the loop.
            const bool grouped = kind == PanelKind::MatteTile || kind == PanelKind::AspectButton ||
                                 kind == PanelKind::ToolButton || kind == PanelKind::ColourSwatch ||
                                 kind == PanelKind::SizeButton;
            if (grouped) {
                EXPECT_EQ(l.items[i].index, std::uint64_t(k)) << i;
            }
        }
    EXPECT_EQ(i, l.items.size());
    // The output presets issue their long edge: natural size, 1600, 1200.
    EXPECT_EQ(l.items[33].action(), (TweakAction{2, 0, 0}));
    EXPECT_EQ(l.items[34].action(), (TweakAction{2, 1600, 0}));
    EXPECT_EQ(l.items[35].action(), (TweakAction{2, 1200, 0}));
}

// Heights are picked on both sides of a switch. Two columns hold untouched down to 836, and 835
// needs t = 0.1, which lasts down to 817. At 696 two columns are at their tightest, so 695 moves
// to three columns, where t = 0.8 is enough because seven tiles take three rows instead of four.
// At 400 the tightest three-column attempt is used.
TEST(TweakLayout, ShrinkRuleTightensTwoColumnsBeforeThreeAndFallsBackWhenNothingFits) {
    struct Step {
        std::int32_t h;
        std::uint32_t columns;
        float t;
    };
    // At 1600 wide with seven mattes: each step of t frees a little height.
    const Step steps[] = {{836, 2, 0.0f}, {835, 2, 0.1f}, {817, 2, 0.1f}, {816, 2, 0.2f}, {696, 2, 1.0f},
                          {695, 3, 0.8f}, {669, 3, 0.9f}, {668, 3, 1.0f}, {400, 3, 1.0f}};
    for (const Step& st : steps) {
        const PanelLayout l = layout_tweak_panel(1.0f, 1600, st.h, 7);
        // t is not compared directly, only the rectangles it leads to, so a tiny float difference
        // in t matters only if it changes a rounded pixel.
        EXPECT_TRUE(same_layout(l, tweak_panel_metrics(1.0f, 1600, st.h, 7, st.columns, st.t))) << st.h;
    }
}

TEST(TweakLayout, ShortLastRowsAreCentredAndNoMattesLeaveNoRow) {
    // One tile in two columns: centred, off = (216 - 104) / 2.
    PanelLayout one = layout_tweak_panel(1.0f, 1600, 1000, 1);
    EXPECT_TRUE(same_rect(one.items[0].rect, {1406, 66, 1510, 96}));
    // At t = 0 each tile row adds 38 px, and the slider's top is 96 + 38 * rows: 134 for one row,
    // 248 for the four rows of seven tiles, 96 for none.
    EXPECT_TRUE(same_rect(one.padding_slider, {1350, 134, 1566, 156}));
    // Five tiles: the fifth alone in its row, centred.
    PanelLayout five = layout_tweak_panel(1.0f, 1600, 1000, 5);
    // Third row, so its top is 66 + 2 * 38 = 142, with the same left offset of 56 as a single
    // tile.
    EXPECT_TRUE(same_rect(five.items[4].rect, {1406, 142, 1510, 172}));
    // Seven in three columns: 3, 3, 1; the last centred in the 216 px column.
    PanelLayout three = tweak_panel_metrics(1.0f, 1600, 1000, 7, 3, 0.0f);
    // Columns are forced here, since at this height the shrink rule would pick two. The lone tile
    // is offset by 75.
    EXPECT_EQ(three.items[6].rect.left - 1350, (216 - 66) / 2);
    // Full rows are not centred: the middle tile sits one 66 px tile and one 8 px gap from the
    // left edge, at 74 rather than 75. Three tiles take 214 px and leave the spare 2 px on the
    // right.
    EXPECT_EQ(three.items[4].rect.left - 1350, 74);
    // No mattes: no tiles, the padding slider follows the first-row gap.
    PanelLayout none = layout_tweak_panel(1.0f, 1600, 1000, 0);
    // Without tiles every later index moves down by seven, so the padding slider becomes item 0.
    EXPECT_EQ(none.items.size(), 37u);
    EXPECT_EQ(none.items[0].panel_kind(), PanelKind::PaddingSlider);
    EXPECT_TRUE(same_rect(none.padding_slider, {1350, 96, 1566, 118}));
}

TEST(TweakLayout, TabStrip) {
    struct Case {
        float s;
        RECT strip;
        std::size_t tabs;
        std::size_t which;
        R tab, close;
    };
    // Two tabs don't stretch to fill the strip: each is 186 wide with a 4 px gap, so the second
    // starts at 8 + 186 + 4 = 198. Nine tabs in 400 px stop shrinking at 60, which puts the last
    // at 8 + 8 * 64 = 520, beyond the window edge.
    const Case cases[] = {
        {1.0f, {0, 0, 1600, 34}, 2, 0, {8, 4, 194, 32}, {172, 9, 188, 27}},
        {1.0f, {0, 0, 1600, 34}, 2, 1, {198, 4, 384, 32}, {362, 9, 378, 27}},
        // Nine tabs in a narrow window keep the smallest width and run off the right.
        {1.0f, {0, 0, 400, 34}, 9, 8, {520, 4, 580, 32}, {558, 9, 574, 27}},
        {1.5f, {0, 0, 1000, 51}, 3, 0, {12, 6, 291, 48}, {258, 13, 282, 41}},
    };
    for (const Case& c : cases) {
        const auto rects = tweak_tab_strip_rects(c.strip, c.tabs, c.s);
        ASSERT_EQ(rects.size(), c.tabs);
        EXPECT_TRUE(same_rect(rects[c.which].tab, c.tab)) << c.tabs << " tabs, tab " << c.which;
        EXPECT_TRUE(same_rect(rects[c.which].close, c.close));
    }
    const auto rects = tweak_tab_strip_rects(RECT{0, 0, 1600, 34}, 2, 1.0f);
    // The exact top left corner of the second tab, so the left and top edges count as inside.
    auto hit = tweak_tab_strip_hit(rects, 198, 4);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->index, 1u);
    EXPECT_FALSE(tweak_tab_strip_hit(rects, 194, 10));  // right edges are outside
    // y = 32 is the tab's bottom edge, which is outside just like the right edge.
    EXPECT_FALSE(tweak_tab_strip_hit(rects, 100, 32));
    EXPECT_TRUE(tweak_tab_strip_rects(RECT{0, 0, 1600, 34}, 0, 1.0f).empty());
}

// Presets and entry are both in the item list all the time. Setting typed_size switches which of
// them is enabled, and no new layout is needed in between, so the points taken earlier stay valid.
TEST(TweakLayout, TypingASizeSwapsThePresetsForTheEntry) {
    TweakState s = state_with_layout();
    const POINT preset = centre_of(s, index_of(s, PanelKind::SizePreset));
    EXPECT_EQ(tweak_find_panel_control(s, preset.x, preset.y), index_of(s, PanelKind::SizePreset));
    // Having a value is what opens the entry; the number need not be complete.
    s.typed_size = "12";
    for (PanelKind k : {PanelKind::SizePreset, PanelKind::CustomSize}) EXPECT_FALSE(tweak_panel_control_enabled(s, k));
    for (PanelKind k : {PanelKind::SizeEntry, PanelKind::SizeDone, PanelKind::SizeCancel})
        EXPECT_TRUE(tweak_panel_control_enabled(s, k));
    // The entry lies over the first preset: the click now finds the entry.
    EXPECT_EQ(tweak_find_panel_control(s, preset.x, preset.y), index_of(s, PanelKind::SizeEntry));
    // A point on the Done button counts as part of the size entry. The function gets only the
    // items, not the state, so it can't tell whether the entry is showing.
    const POINT done = centre_of(s, index_of(s, PanelKind::SizeDone));
    EXPECT_TRUE(tweak_point_in_size_entry(s.panel_items, done.x, done.y));
    const POINT copy = centre_of(s, index_of(s, PanelKind::CopyButton));
    EXPECT_FALSE(tweak_point_in_size_entry(s.panel_items, copy.x, copy.y));
}

TEST(TweakLayout, CaptionPanelHidesOutputAndSizeControls) {
    TweakState s = state_with_layout();
    EXPECT_FALSE(tweak_caption_panel_active(s));
    s.tool_active = true;
    s.tool = TOOL_TEXT;
    EXPECT_TRUE(tweak_caption_panel_active(s));
    // Indexed by the numeric value of PanelKind, not by panel order. Reordering the enum shifts
    // the meaning of these flags, and a new kind needs an entry here and a higher loop bound.
    const bool want[18] = {true, true, false, false, false, false, false, true, true,
                           true, true, false, true,  true,  false, true,  true, true};
    for (std::uint32_t k = 0; k < 18; ++k)
        EXPECT_EQ(tweak_panel_control_enabled(s, PanelKind(k)), want[k]) << "kind " << k;
    const POINT small = centre_of(s, index_of(s, PanelKind::SizeButton, 0));
    // A disabled control is skipped by the search, although its rectangle is still in the layout.
    EXPECT_FALSE(tweak_find_panel_control(s, small.x, small.y));
    // Typing a size does not bring the entry back while the caption panel shows.
    s.typed_size = "5";
    EXPECT_FALSE(tweak_panel_control_enabled(s, PanelKind::SizeEntry));

    // A selected caption opens the panel too; a selected box does not.
    s.typed_size.reset();
    // The tool itself stays TOOL_TEXT, so the false result for the selected box below also shows
    // that the tool counts only while tool_active is set.
    s.tool_active = false;
    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(Annotation{Annotation::Box{{1, 1}, {5, 5}}});
    tab.annotations.push_back(Annotation{Annotation::Text{"hi", {2, 2}}});
    tab.has_selection = true;
    tab.selected_index = 0;
    EXPECT_FALSE(tweak_caption_panel_active(s));
    tab.selected_index = 1;
    EXPECT_TRUE(tweak_caption_panel_active(s));
    // The tab holds two annotations, so the index has to be range checked before the kind of the
    // selected one is read.
    tab.selected_index = 7;  // past the list
    EXPECT_FALSE(tweak_caption_panel_active(s));
    tab.has_selection = false;
    // Typing opens the panel by itself: nothing is selected and the stored index is still out of
    // range.
    tab.caption_typing = true;
    EXPECT_TRUE(tweak_caption_panel_active(s));
}

// The reverse lookup must undo the table for each tool, which also requires that no two tools
// share a kind.
TEST(TweakLayout, ToolAndSizeIndicesRoundTripThroughTheKindTable) {
    for (std::uint64_t tool = 0; tool < TWEAK_TOOL_COUNT; ++tool)
        EXPECT_EQ(tweak_tool_for_kind(TWEAK_TOOL_KINDS[tool]), tool);
    // The round trip would still pass if table entries were swapped, so a few named constants are
    // tied to their entries here.
    EXPECT_EQ(TWEAK_TOOL_KINDS[TOOL_PEN], AnnotationKind::Pen);
    EXPECT_EQ(TWEAK_TOOL_KINDS[TOOL_STEP], AnnotationKind::Step);
    EXPECT_STREQ(TWEAK_TOOL_NAMES[TOOL_BLUR], "Blur");
}

// Measures the label text with the real font at each scale, because text width doesn't grow in
// exact step with the scale. The state has no tabs, so the layout must also work with none open.
TEST(TweakLayout, SliderLabelsEndBeforeTheKnobAndHoldTheirDefaultText) {
    for (float scale : {1.0f, 1.25f, 1.5f, 2.0f}) {
        SCOPED_TRACE(scale);
        TweakState s;
        s.dpi_scale = scale;
        s.client_width = std::uint32_t(1600 * scale);
        s.client_height = std::uint32_t(1000 * scale);
        // Needs dpi_scale to be set first, and must run before label_font is selected below.
        tweak_create_fonts(s);
        tweak_relayout(s);
        // A memory device context is enough for measuring text, so no window is needed.
        HDC dc = CreateCompatibleDC(nullptr);
        HGDIOBJ old = SelectObject(dc, s.label_font.get());
        struct Slider {
            RECT rect;
            const wchar_t* text;
        };
        for (const Slider& sl : {Slider{s.caption_size_slider, L"Size 42"}, Slider{s.backdrop_slider, L"Box 68%"}}) {
            // The knob radius rounds halves away from zero, so at 1.25 it is 7.5 and becomes 8.
            // The strict comparison keeps the label's right edge at least one pixel clear of the
            // knob.
            const RECT label = tweak_slider_label_rect(sl.rect, scale);
            // The knob at the slider's start reaches its radius to the left.
            EXPECT_LT(label.right, sl.rect.left - std::lround(6.0f * scale));
            SIZE text{};
            GetTextExtentPoint32W(dc, sl.text, int(std::wcslen(sl.text)), &text);
            EXPECT_LE(text.cx, label.right - label.left) << to_utf8(sl.text);
        }
        // The old font goes back first, since a GDI font must not be deleted while it is selected
        // into a device context, and the state that holds label_font ends with this pass of the
        // loop.
        SelectObject(dc, old);
        DeleteDC(dc);
    }
}
