// The video editor's input in a real window under Wine: presses, moves, releases, keys
// and typed text sent at the layout's own coordinates, and the row buttons.
#include "recdone.h"

#include "completion.h"
#include "recording_delete.h"
#include "share.h"
#include "clipboard_holder.h"
#include "support.h"
#include "video_clip.h"
#include "video_results.h"
#include "window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qc {
namespace {

using namespace std::chrono_literals;
// Times in the editor state count 100 ns units, so the 3 s clip spans 30'000'000 and half a second
// is 5'000'000.
constexpr std::int64_t kSecond = 10'000'000;

// The casts through 16 bits keep negative coordinates intact: -5 is packed as 0xFFFB and reads
// back as -5 when the word is taken as signed.
LPARAM at(int x, int y) { return MAKELPARAM(std::uint16_t(std::int16_t(x)), std::uint16_t(std::int16_t(y))); }
POINT centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// Each test opens the real editor on a fresh clip, drives it with window messages and then reads
// the state behind the window directly. If a fatal assertion in SetUp fails, GoogleTest skips the
// test body but still runs TearDown, so TearDown has to cope with a null window.
struct Input : ::testing::Test {
    test::MessageBoxRecorder boxes{IDNO};
    void SetUp() override {
        select_media_standin(true);
        start_media_foundation();
        dir = test::fresh_temp_dir("recdone-input");
        clip = dir / L"clip.mp4";
        // 90 frames over 3 s make 30 frames a second; the frame count and duration put into the
        // FinishedRecording below have to agree with this.
        test::write_numbered_clip(clip, 160, 90, 90);  // 3 s
        FinishedRecording r;
        r.path = clip;
        r.frames = 90;
        r.duration_secs = 3;
        // Read here, after construction, so a derived fixture has to set the flag in its
        // constructor.
        if (with_gif) {
            r.gif_path = dir / L"clip.gif";
            test::write_text(*r.gif_path, "GIF89a");
        }
        auto opened = open_video_editor(r);
        ASSERT_TRUE(opened) << opened.error().text();
        // The search is limited to this process, so an editor window of another process is not
        // picked up.
        hwnd = find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId())).value_or(nullptr);
        ASSERT_NE(hwnd, nullptr);
        s = recdone_state_of(hwnd);
        ASSERT_NE(s, nullptr);
        // The filmstrip may still be empty when the open call returns; the test body starts once
        // it holds something.
        ASSERT_TRUE(test::wait_until([&] { return !s->filmstrip.empty(); }, 60s));
    }
    void TearDown() override {
        // Some tests leave Ctrl down in the thread's keyboard state. Clearing all 256 entries
        // keeps it from turning a later test's plain keys into shortcuts.
        BYTE keys[256] = {};
        SetKeyboardState(keys);
        // DestroyWindow sends WM_DESTROY and not WM_CLOSE. The IsWindow check covers tests that
        // have already closed the editor themselves.
        if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
        // Waits after the window is gone and before the media selection is cleared, so that no
        // worker runs on into the next test.
        EXPECT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
        clear_media_standin_selection();
    }

    // SendMessageW returns after the window procedure has handled the message, so a test can check
    // the state on the very next line.
    void press(POINT p) { SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at(p.x, p.y)); }
    void move(POINT p) { SendMessageW(hwnd, WM_MOUSEMOVE, MK_LBUTTON, at(p.x, p.y)); }
    void release(POINT p) { SendMessageW(hwnd, WM_LBUTTONUP, 0, at(p.x, p.y)); }
    void click(POINT p) {
        press(p);
        release(p);
    }
    // Sent straight to the window, the key does not pass through TranslateMessage, so no WM_CHAR
    // follows it. Text has to go through type().
    void key(WPARAM vk) { SendMessageW(hwnd, WM_KEYDOWN, vk, 0); }
    // Sends one WM_CHAR for each UTF-16 unit, so a character beyond U+FFFF arrives as two
    // messages.
    void type(std::u16string_view text) {
        for (char16_t c : text) SendMessageW(hwnd, WM_CHAR, c, 0);
    }
    // A point of the full frame on the video rectangle.
    POINT on_video(float fx, float fy) {
        // The result is dereferenced unchecked, so the preview must have a rectangle at the time
        // of the call. The conversion to LONG drops the fraction of a pixel, which is one reason
        // the tests compare positions within 0.01.
        const RECT v = *recdone_preview_rect(*s);
        return {v.left + LONG(fx * float(v.right - v.left)), v.top + LONG(fy * float(v.bottom - v.top))};
    }
    // The offset dy chooses what is hit at a given time: 40 pixels down reaches the trim handle,
    // while 5 pixels down lies in the speed band with the sections and their edges.
    POINT on_timeline(std::int64_t t, int dy = 40) {
        return {recdone_timeline_x(*s, t), s->layout.timeline_rect.top + dy};
    }

    bool with_gif = false;
    fs::path dir, clip;
    HWND hwnd = nullptr;
    // Points at the state behind the window; tests that close the editor do not read it
    // afterwards.
    VideoEditorState* s = nullptr;
};

TEST_F(Input, TrimHandleStopsThreeTenthsBeforeTheEnd) {
    press(on_timeline(0));
    EXPECT_EQ(s->drag, std::optional<EditorDrag>(EditorDrag::TrimHandle));
    // The pointer ends 30 pixels beyond the strip, so the stop comes from the minimum range and
    // not from the pointer: with the end at 30'000'000 the start halts at 27'000'000.
    move({s->layout.timeline_rect.right + 30, s->layout.timeline_rect.top + 40});
    release({s->layout.timeline_rect.right + 30, s->layout.timeline_rect.top + 40});
    EXPECT_EQ(s->trim_start, s->trim_end - 3'000'000);
    EXPECT_EQ(s->playhead, s->trim_start);  // held inside the range
    EXPECT_FALSE(s->drag);
    // Trimming records no undo snapshot, unlike the section, crop and item edits in the tests
    // below.
    EXPECT_TRUE(s->undo_stack.empty());
}

TEST_F(Input, SpeedSectionsAreInsertedStretchedAndKeptApart) {
    click(centre(s->layout.add_speed_button));
    EXPECT_TRUE(s->add_speed_mode);
    EXPECT_EQ(s->status, std::optional<std::string>("drag across the timeline to speed up that section"));
    // The press alone inserts the section, at 8x and 0.3 s long: about 5'000'000 to 8'000'000. The
    // same press then goes on as a drag of its end.
    press(on_timeline(kSecond / 2));
    ASSERT_EQ(s->sections.size(), 1u);
    EXPECT_EQ(s->sections[0].speed, 8u);
    EXPECT_EQ(s->sections[0].end - s->sections[0].start, 3'000'000);
    // On a strip 712 pixels wide one pixel is about 42'000 units of the 3 s clip, so the tolerance
    // allows for about two pixels.
    EXPECT_NEAR(double(s->sections[0].start), double(kSecond / 2), 100'000.0);
    EXPECT_EQ(s->status, std::optional<std::string>("sped sections are muted during export"));
    EXPECT_FALSE(s->add_speed_mode);
    EXPECT_EQ(s->undo_stack.size(), 1u);
    move(on_timeline(kSecond));
    release(on_timeline(kSecond));
    EXPECT_NEAR(double(s->sections[0].end), double(kSecond), 100'000.0);

    // A second section after a 0.29 s gap does not fit: the status says so and undo is as it was.
    s->sections.push_back({s->sections[0].end + 2'900'000, 2 * kSecond, 2});
    // With a section selected, the speed row shows the chips and "Remove" in place of "+ Speed",
    // so the selection has to go before that button can be clicked.
    s->selected_section.reset();
    click(centre(s->layout.add_speed_button));
    // Presses 0.1 s into the gap. The gap is 2'900'000 long, just short of the 3'000'000 a new
    // section takes.
    press(on_timeline(s->sections[0].end + 1'000'000));
    EXPECT_EQ(s->sections.size(), 2u);
    EXPECT_EQ(s->status, std::optional<std::string>("there is no room for another speed section here"));
    // Still the one snapshot of the first insertion: neither stretching that section nor the
    // refused press added another, and the section pushed in by hand bypassed undo.
    EXPECT_EQ(s->undo_stack.size(), 1u);
    release(on_timeline(s->sections[0].end + 1'000'000));
    EXPECT_TRUE(s->add_speed_mode);  // another place may have room
    click(centre(s->layout.add_speed_button));
    EXPECT_FALSE(s->add_speed_mode);

    // The first section's end edge, dragged into the second, stops at its start.
    click(on_timeline(s->sections[0].start + 1'000'000, 5));  // in the speed band: selects it
    ASSERT_EQ(s->selected_section, std::optional<std::size_t>(0));
    press(on_timeline(s->sections[0].end, 5));
    EXPECT_EQ(s->drag, std::optional<EditorDrag>(EditorDrag::SectionEdge));
    // The pointer goes to 2.5 s, past the whole second section, which ends at 2 s. The edge must
    // still stop at that section's start and not jump over it.
    move(on_timeline(2 * kSecond + kSecond / 2, 5));
    release(on_timeline(2 * kSecond + kSecond / 2, 5));
    EXPECT_EQ(s->sections[0].end, s->sections[1].start);
    EXPECT_EQ(s->undo_stack.size(), 2u);
    // The speed chips of the selected section.
    click(centre(s->layout.speed_chips[3].rect));
    // The chips stand for 2, 4, 8 and 16, so index 3 gives 16.
    EXPECT_EQ(s->sections[0].speed, 16u);
    click(centre(s->layout.remove_section_button));
    EXPECT_EQ(s->sections.size(), 1u);
    // The selection is an index into the sections, so it has to be cleared when its section is
    // removed.
    EXPECT_FALSE(s->selected_section);
}

TEST_F(Input, CropCornersSwapWhenDraggedAcross) {
    click(centre(s->layout.crop_button));
    ASSERT_TRUE(s->crop_mode);
    press(on_video(0.6f, 0.6f));  // a new rectangle
    EXPECT_EQ(s->crop_drag, std::optional<std::uint8_t>(0));
    move(on_video(0.8f, 0.8f));
    release(on_video(0.8f, 0.8f));
    EXPECT_NEAR(s->pending_crop.x, 0.6f, 0.01f);
    EXPECT_NEAR(s->pending_crop.w, 0.2f, 0.01f);
    const RECT v = *recdone_preview_rect(*s);
    // Rounds to the nearest pixel where on_video would truncate, to press as near as possible to
    // the corner at 0.8.
    press({LONG(v.left + std::lround(0.8 * (v.right - v.left))), LONG(v.top + std::lround(0.8 * (v.bottom - v.top)))});
    ASSERT_EQ(s->crop_drag, std::optional<std::uint8_t>(2));
    EXPECT_EQ(s->crop_drag_handle, 2);
    move(on_video(0.5f, 0.5f));  // across the fixed corner
    // The corner at 0.6, 0.6 stays fixed. Dragging the lower right corner (2) above and left of it
    // makes the dragged corner the upper left one (0), so the rectangle becomes 0.5 to 0.6 with a
    // positive width of 0.1.
    EXPECT_EQ(s->crop_drag_handle, 0);
    EXPECT_NEAR(s->pending_crop.x, 0.5f, 0.01f);
    EXPECT_NEAR(s->pending_crop.w, 0.1f, 0.01f);
    release(on_video(0.5f, 0.5f));
    // Enter copies the pending rectangle to the crop, leaves the mode and records one snapshot for
    // all the dragging before it.
    key(VK_RETURN);
    EXPECT_FALSE(s->crop_mode);
    EXPECT_NEAR(s->crop.x, 0.5f, 0.01f);
    EXPECT_EQ(s->undo_stack.size(), 1u);
    // Backspace in crop mode resets the pending rectangle and stays; Esc discards it.
    click(centre(s->layout.crop_button));
    key(VK_BACK);
    EXPECT_TRUE(s->crop_mode);
    // A default CropRect stands for the full frame.
    EXPECT_EQ(s->pending_crop, (CropRect{}));
    key('A');  // letters do nothing in crop mode
    EXPECT_FALSE(s->tool);
    key(VK_ESCAPE);
    EXPECT_FALSE(s->crop_mode);
    EXPECT_NEAR(s->crop.x, 0.5f, 0.01f);
}

TEST_F(Input, AnArrowClickWithoutAMoveAddsNoItem) {
    key('A');
    EXPECT_TRUE(s->panel_open);
    EXPECT_EQ(s->tool, std::optional<OverlayTool>(OverlayTool::Arrow));
    click(on_video(0.5f, 0.5f));
    EXPECT_TRUE(s->items.empty());
    EXPECT_EQ(s->undo_stack.size(), 1u);  // its snapshot stays
    // A drag draws one, and the tool stays for the next.
    press(on_video(0.2f, 0.2f));
    move(on_video(0.5f, 0.4f));
    release(on_video(0.5f, 0.4f));
    ASSERT_EQ(s->items.size(), 1u);
    EXPECT_EQ(s->items[0].shape.kind(), OverlayShapeKind::Arrow);
    EXPECT_EQ(s->tool, std::optional<OverlayTool>(OverlayTool::Arrow));
    // A drawing drag ignores points off the video.
    press(on_video(0.6f, 0.6f));
    move(on_video(0.7f, 0.6f));
    move({5, 5});
    release({5, 5});
    ASSERT_EQ(s->items.size(), 2u);
    // The end stays at 0.7, the last point that lay on the video; the move and the release at 5, 5
    // count for nothing.
    EXPECT_NEAR(std::get<OverlayShape::Arrow>(s->items[1].shape.geometry).end.x, 0.7f, 0.01f);
    // Pressing A again chooses no tool; the panel stays open.
    key('A');
    EXPECT_FALSE(s->tool);
    EXPECT_TRUE(s->panel_open);
}

TEST_F(Input, TypingACaptionAndClickingCommitsIt) {
    key('T');
    click(on_video(0.3f, 0.3f));
    ASSERT_EQ(s->caption_typing.mode, CaptionTyping::Mode::New);
    type(u"h\u00e9llo");
    SendMessageW(hwnd, WM_CHAR, 8, 0);
    // The caption is kept as UTF-8, where the accented letter takes the two bytes C3 A9. The
    // backspace (8) took off the final "o".
    EXPECT_EQ(s->caption_typing.text, "h\xC3\xA9ll");
    key('A');  // a letter key while typing chooses no tool
    EXPECT_EQ(s->tool, std::optional<OverlayTool>(OverlayTool::Text));
    // One click does two things: it commits the open caption at its first anchor and begins a new
    // one where it lands.
    click(on_video(0.7f, 0.7f));
    ASSERT_EQ(s->items.size(), 1u);
    EXPECT_EQ(std::get<OverlayShape::Text>(s->items[0].shape.geometry).text, "h\xC3\xA9ll");
    EXPECT_NEAR(std::get<OverlayShape::Text>(s->items[0].shape.geometry).anchor.x, 0.3f, 0.01f);
    EXPECT_EQ(s->items[0].colour, 3u);  // Text chose white
    // A sender passes UNICODE_NOCHAR to ask whether the window takes WM_UNICHAR; the answer 1
    // means yes.
    EXPECT_EQ(SendMessageW(hwnd, WM_UNICHAR, UNICODE_NOCHAR, 0), 1);
    // Retyping it: a double click on it.
    key(VK_ESCAPE);  // the new typing the click began
    key(VK_ESCAPE);  // the tool
    // Slightly right of and below the anchor at 0.3, 0.3, so that the point falls on the drawn
    // text.
    const POINT on_caption = on_video(0.31f, 0.305f);
    SendMessageW(hwnd, WM_LBUTTONDBLCLK, MK_LBUTTON, at(on_caption.x, on_caption.y));
    ASSERT_EQ(s->caption_typing.mode, CaptionTyping::Mode::Editing);
    EXPECT_EQ(s->caption_typing.text, "h\xC3\xA9ll");
    type(u"!");
    // Enter (13) commits the edit into the same item, so the count below stays at one.
    SendMessageW(hwnd, WM_CHAR, 13, 0);
    EXPECT_EQ(std::get<OverlayShape::Text>(s->items[0].shape.geometry).text, "h\xC3\xA9ll!");
    EXPECT_EQ(s->items.size(), 1u);
}

TEST_F(Input, AnEmojiTypedAsTwoHalvesJoinsAndALoneHalfIsRefused) {
    key('T');
    click(on_video(0.3f, 0.3f));
    ASSERT_EQ(s->caption_typing.mode, CaptionTyping::Mode::New);
    type(u"a\U0001F600b");  // the emoji arrives as two WM_CHAR halves
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \x80 escape.
    EXPECT_EQ(s->caption_typing.text, "a\xF0\x9F\x98\x80" "b");
    SendMessageW(hwnd, WM_CHAR, 0xDE00, 0);  // a low half alone
    // The high half cannot be judged until the next unit arrives. When that is "c", the half is
    // dropped and the "c" is kept.
    SendMessageW(hwnd, WM_CHAR, 0xD83D, 0);  // a high half followed by no low half
    type(u"c");
    EXPECT_EQ(s->caption_typing.text, "a\xF0\x9F\x98\x80" "bc");
    SendMessageW(hwnd, WM_CHAR, 8, 0);
    SendMessageW(hwnd, WM_CHAR, 8, 0);
    // The three backspaces remove "c", "b" and then all four bytes of the emoji; taking one byte
    // at a time would leave broken UTF-8.
    SendMessageW(hwnd, WM_CHAR, 8, 0);  // the whole emoji
    EXPECT_EQ(s->caption_typing.text, "a");
}

TEST_F(Input, RightClickOpensTheItemsPropertiesAndChipsChangeThem) {
    OverlayItem box = recdone_new_item(*s, OverlayShape{OverlayShape::Box{{0.2f, 0.2f}, {0.6f, 0.6f}}});
    box.colour = 2;
    box.size = 1.35f;
    s->items.push_back(box);
    // A point on the box's left side, halfway between its top at 0.2 and its bottom at 0.6.
    const POINT edge = on_video(0.2f, 0.4f);
    SendMessageW(hwnd, WM_RBUTTONDOWN, MK_RBUTTON, at(edge.x, edge.y));
    EXPECT_EQ(s->selected_item, std::optional<std::size_t>(0));
    EXPECT_TRUE(s->panel_open);
    EXPECT_EQ(s->colour_index, 2u);
    // The right click loads the item's own values into the panel: size 1.35 matches the third size
    // chip.
    EXPECT_EQ(s->size_index, 2u);
    click(centre(s->layout.colour_swatches[0].rect));
    EXPECT_EQ(s->items[0].colour, 0u);
    click(centre(s->layout.size_chips[0].rect));
    EXPECT_FLOAT_EQ(s->items[0].size, 0.82f);
    s->playhead = kSecond;
    click(centre(s->layout.timing_chips[1].rect));
    EXPECT_EQ(s->items[0].start, kSecond);
    // One snapshot each for colour, size and timing. The box itself was pushed in by hand and left
    // none.
    EXPECT_EQ(s->undo_stack.size(), 3u);
    // Ctrl+Z takes the last change back.
    BYTE keys[256] = {};
    // The high bit marks a key as down. WM_KEYDOWN carries no modifier state, so Ctrl has to be
    // set in the thread's keyboard state.
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    key('Z');
    EXPECT_EQ(s->items[0].start, 0);
    EXPECT_FLOAT_EQ(s->items[0].size, 0.82f);
    EXPECT_EQ(s->undo_stack.size(), 2u);
    // Dragging it moves it, with one snapshot for the whole drag.
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
    press(edge);
    EXPECT_EQ(s->drag, std::optional<EditorDrag>(EditorDrag::MoveItem));
    move(on_video(0.3f, 0.4f));
    move(on_video(0.35f, 0.4f));
    release(on_video(0.35f, 0.4f));
    EXPECT_NEAR(std::get<OverlayShape::Box>(s->items[0].shape.geometry).a.x, 0.35f, 0.01f);
    // Undo had left two snapshots; the drag adds one, although it took two moves.
    EXPECT_EQ(s->undo_stack.size(), 3u);
}

TEST_F(Input, FortyOneStepsKeepFortyUndoSnapshots) {
    click(centre(s->layout.add_button));
    ASSERT_TRUE(s->panel_open);
    // Looks the chip up by its tool, so the test does not depend on the order of the chips.
    const auto chip = std::ranges::find(s->layout.tool_chips, OverlayTool::Step, &ToolChip::tool);
    ASSERT_NE(chip, s->layout.tool_chips.end());
    click(centre(chip->rect));
    ASSERT_EQ(s->tool, std::optional<OverlayTool>(OverlayTool::Step));
    // The tool stays active after each click, and the steps run from 0.1 to 0.1 + 40 x 0.02 = 0.9,
    // all on the video.
    for (int i = 0; i < 41; ++i) click(on_video(0.1f + 0.02f * float(i), 0.5f));
    ASSERT_EQ(s->items.size(), 41u);
    EXPECT_EQ(std::get<OverlayShape::Step>(s->items.back().shape.geometry).number, 41u);
    EXPECT_EQ(s->undo_stack.size(), 40u);
    BYTE keys[256] = {};
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    // Forty undos use up the stack and end at the snapshot that held one step; the forty-first
    // finds it empty and changes nothing.
    for (int i = 0; i < 41; ++i) key('Z');
    // The snapshot before the first step was pushed out, so the first step stays.
    ASSERT_EQ(s->items.size(), 1u);
    EXPECT_EQ(std::get<OverlayShape::Step>(s->items[0].shape.geometry).number, 1u);
    EXPECT_TRUE(s->undo_stack.empty());
}

TEST_F(Input, EscWalksBackModeByModeAndEndsInTheCloseProtocol) {
    key(VK_SPACE);
    ASSERT_TRUE(s->playing);
    key(VK_ESCAPE);
    EXPECT_FALSE(s->playing);
    EXPECT_EQ(s->status, std::optional<std::string>("paused"));
    key('T');
    click(on_video(0.5f, 0.5f));
    ASSERT_TRUE(s->caption_typing.active());
    // Esc peels off one layer at a time: this one drops the caption and leaves the Text tool
    // chosen.
    key(VK_ESCAPE);
    EXPECT_FALSE(s->caption_typing.active());
    EXPECT_EQ(s->tool, std::optional<OverlayTool>(OverlayTool::Text));
    click(centre(s->layout.add_speed_button));  // leaves the tool, closes the panel
    ASSERT_TRUE(s->add_speed_mode);
    key(VK_ESCAPE);
    EXPECT_FALSE(s->add_speed_mode);
    EXPECT_FALSE(s->status);
    key('R');
    key(VK_ESCAPE);
    EXPECT_FALSE(s->tool);
    EXPECT_FALSE(s->panel_open);
    // Pushed in by hand, the shape gives Esc a selection to clear and later counts as an edit that
    // was not exported.
    s->items.push_back(recdone_new_item(*s, OverlayShape{OverlayShape::Mark{{0.1f, 0.1f}, {0.3f, 0.3f}}}));
    s->selected_item = 0;
    key(VK_ESCAPE);
    EXPECT_FALSE(s->selected_item);
    // Nothing left: the window closes as the close box closes it, so a running export is asked about.
    s->exporting = true;
    // Both fields are set by hand and no export runs, so both have to be cleared again before the
    // question about unexported edits can come up.
    s->export_job = 11;
    boxes.answer(IDNO);
    key(VK_ESCAPE);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"An export is still running.\n\nCancel it and close the editor after cleanup finishes?");
    EXPECT_TRUE(IsWindow(hwnd));
    s->exporting = false;
    s->export_job.reset();
    // The shape added above was never exported: the close asks, and No keeps the editor.
    key(VK_ESCAPE);
    ASSERT_EQ(boxes.count(), 2u);
    EXPECT_EQ(boxes.at(1).text, L"The video edits were not exported.\n\nClose the video editor and lose them?");
    EXPECT_TRUE(IsWindow(hwnd));
    boxes.answer(IDYES);
    key(VK_ESCAPE);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(boxes.count(), 3u);
}

TEST_F(Input, KeysMoveThePlayheadWithinTheTrim) {
    s->trim_start = kSecond / 2;
    s->trim_end = 2 * kSecond;
    key(VK_HOME);
    EXPECT_EQ(s->playhead, kSecond / 2);
    key(VK_LEFT);
    EXPECT_EQ(s->playhead, kSecond / 2);
    key(VK_RIGHT);
    // An arrow key moves the playhead by half a second, here from 0.5 s to 1 s; the trim range
    // holds it at either end.
    EXPECT_EQ(s->playhead, kSecond);
    key(VK_RIGHT);
    key(VK_RIGHT);
    EXPECT_EQ(s->playhead, 2 * kSecond);
    EXPECT_FALSE(s->playing);
    key(VK_END);
    EXPECT_EQ(s->playhead, 2 * kSecond);
    const std::uint64_t requests = s->scrub_request_id;
    key(VK_LEFT);
    EXPECT_EQ(s->playhead, kSecond + kSecond / 2);
    // The step back from 2 s to 1.5 s asks for exactly one new preview frame.
    EXPECT_EQ(s->scrub_request_id, requests + 1);
}

TEST_F(Input, ACopyOfTheOriginalThatFailsSaysWhyAndIsLogged) {
    // While the holder has the clipboard, the editor's copy cannot get it and has to take its
    // failure path.
    test::ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());
    click(centre(s->layout.buttons[3].rect));  // Copy
    holder.release();
    const std::string prefix = "could not copy original to the clipboard: ";
    ASSERT_TRUE(s->status);
    EXPECT_TRUE(s->status->starts_with(prefix)) << *s->status;
    // Something must follow the prefix: the reason for the failure.
    EXPECT_GT(s->status->size(), prefix.size());
    EXPECT_NE(test::log_text().find("video clipboard copy failed: "), std::string::npos);
}

TEST_F(Input, CopyAndShareActOnTheOriginal) {
    click(centre(s->layout.buttons[3].rect));  // Copy
    EXPECT_EQ(s->status, std::optional<std::string>("original copied to clipboard"));
    // Replaces the upload, so the test needs no network. It is taken out again at the end so that
    // later tests do not inherit it.
    set_share_uploader_for_testing([](const fs::path&) -> std::expected<std::string, Error> {
        return std::string("https://share.example/v");
    });
    click(centre(s->layout.buttons[4].rect));  // Share
    // Still true when the click returns: the upload finishes later, which leaves time for the
    // second press.
    EXPECT_TRUE(s->sharing);
    click(centre(s->layout.buttons[4].rect));  // a second press does nothing while sharing
    ASSERT_TRUE(test::wait_until([&] { return !s->sharing; }));
    EXPECT_EQ(s->status, std::optional<std::string>("link copied to clipboard"));
    set_share_uploader_for_testing(nullptr);
}

struct DeleteInput : Input {
    DeleteInput() { with_gif = true; }
};

TEST_F(DeleteInput, DeleteRollsBackWhileTheMp4IsHeldAndRemovesBothOtherwise) {
    // Copied now, because the path lives in the editor's state and is needed after the window has
    // closed.
    const fs::path gif = *s->gif_path;
    // The handle shares reading and writing but not deletion, so deleting the mp4 fails with a
    // sharing violation for as long as it is open.
    UniqueFile held(CreateFileW(clip.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    boxes.answer(IDYES);
    click(centre(s->layout.buttons[5].rect));
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"Delete clip.mp4 and clip.gif?\n\nThis permanently removes the recording files and cannot be undone.");
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(s->status, std::optional<std::string>("could not delete recording \u00b7 original kept \u00b7 clip.mp4: " +
                                                    win32_error(ERROR_SHARING_VIOLATION, "").innermost()));
    EXPECT_TRUE(fs::exists(clip));
    // The gif must survive too: a failure on either file leaves the recording whole.
    EXPECT_TRUE(fs::exists(gif));
    held.reset();

    // No keeps everything; during an export Delete only says to wait.
    boxes.answer(IDNO);
    click(centre(s->layout.buttons[5].rect));
    EXPECT_TRUE(fs::exists(clip));
    s->exporting = true;
    click(centre(s->layout.buttons[5].rect));
    // Two boxes so far, the Yes and the No. The press during the export asked nothing and only set
    // the status.
    EXPECT_EQ(boxes.count(), 2u);
    EXPECT_EQ(s->status, std::optional<std::string>("finish the current export before deleting"));
    s->exporting = false;

    boxes.answer(IDYES);
    click(centre(s->layout.buttons[5].rect));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(gif));
    // A file still open in a reader is deleted once the reader lets go: the window's decoder ends with it.
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
    // Nothing at all may remain in the folder, so a file left behind under another name fails the
    // test as well.
    for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left: " << path_utf8(e.path().filename());
}

}  // namespace
}  // namespace qc
