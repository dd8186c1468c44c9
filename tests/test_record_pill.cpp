// The recording pill's texts against their boxes, in the pill's own fonts.
#include "record_pill.h"

#include "clock.h"
#include "recording_shared.h"
#include "text_fits.h"
#include "window.h"

#include <gtest/gtest.h>

using namespace qc;
using namespace qc::test;

// The clock (up to 100 minutes), Stop and the shortcut are never cut, at 96 and 144 DPI.
TEST(RecordingPillTexts, EveryTextFitsItsBox) {
    for (const float scale : {1.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        RecordingPillState s;
        recording_pill_apply_scale(s, scale);
        ASSERT_TRUE(s.font && s.bold_font);
        for (const std::uint64_t seconds : {std::uint64_t(0), std::uint64_t(3599), std::uint64_t(6000)}) {
            const std::vector<RecordingPillText> texts = recording_pill_texts(s, seconds);
            ASSERT_EQ(texts.size(), 3u);
            EXPECT_EQ(texts[2].text, "Ctrl+Shift+R");
            for (const RecordingPillText& t : texts) EXPECT_TRUE(text_fits(t.font, t.text, t.format, t.box));
            // Side by side, inside the pill.
            EXPECT_LE(texts[0].box.right, texts[1].box.left);
            EXPECT_LE(texts[1].box.right, texts[2].box.left);
            EXPECT_LE(texts[2].box.right, s.width);
        }
    }
}

// Every length of the pill comes from the one DPI scale.
TEST(RecordingPillSize, SizesAt96And144Dpi) {
    struct Case {
        UINT dpi;
        int width, height;
        RECT button;
        POINT at;  // on a 1920 x 1040 work area
    } cases[] = {
        {96, 260, 40, {100, 7, 154, 33}, {830, 976}},
        {144, 390, 60, {150, 10, 231, 49}, {765, 944}},
    };
    for (const Case& c : cases) {
        RecordingPillState s;
        recording_pill_apply_scale(s, dpi_scale(c.dpi));
        EXPECT_EQ(s.width, c.width) << c.dpi;
        EXPECT_EQ(s.height, c.height) << c.dpi;
        EXPECT_TRUE(EqualRect(&s.button, &c.button)) << c.dpi;
        const POINT at = recording_pill_position(RECT{0, 0, 1920, 1040}, s.scale);
        EXPECT_EQ(at.x, c.at.x) << c.dpi;
        EXPECT_EQ(at.y, c.at.y) << c.dpi;
    }
}

// On a 144-DPI display the pill a recording shows is half as large again.
TEST(RecordingPillWindow, Dpi144ThePillIsOneAndAHalfTimesItsSize) {
    auto shared = std::make_shared<RecordingShared>(real_clock().now());
    const HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    auto pill = RecordingPill::create(shared, RecordingTarget{RecordingTarget::Region{primary, 0, 0, 200, 100}});
    ASSERT_TRUE(pill) << pill.error().text();
    RECT r{};
    ASSERT_TRUE(GetWindowRect((*pill)->hwnd(), &r));
    EXPECT_EQ(r.right - r.left, 390);
    EXPECT_EQ(r.bottom - r.top, 60);
}
