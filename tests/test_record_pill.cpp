// The recording pill's texts against their boxes, in the pill's own fonts.
#include "record_pill.h"

#include "text_fits.h"

#include <gtest/gtest.h>

using namespace qc;
using namespace qc::test;

// The clock (up to 100 minutes), Stop and the shortcut are never cut.
TEST(RecordingPillTexts, EveryTextFitsItsBox) {
    RecordingPillState s;
    create_recording_pill_fonts(s);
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
