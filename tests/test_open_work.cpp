// The process's one list of unfinished work: entries per window and kind, the reason Windows
// is told while a window holds work the end of the session would lose, and the answer to
// WM_QUERYENDSESSION.
#include "open_work.h"

#include "resident_harness.h"
#include "support.h"
#include "window.h"

#include <gtest/gtest.h>

using namespace qc;

namespace {

std::vector<std::pair<HWND, std::optional<std::string>>> g_reasons;
void record_reason(HWND hwnd, const std::string* reason) {
    g_reasons.emplace_back(hwnd, reason ? std::optional(*reason) : std::nullopt);
}

struct OpenWorkTest : ::testing::Test {
    HWND a = reinterpret_cast<HWND>(0x1010);
    HWND b = reinterpret_cast<HWND>(0x2020);
    void SetUp() override {
        g_reasons.clear();
        set_session_block_sink_for_testing(record_reason);
    }
    void TearDown() override {
        forget_open_work(a);
        forget_open_work(b);
        set_session_block_sink_for_testing(nullptr);
    }
};

TEST_F(OpenWorkTest, WindowsTellWhyOnlyWhenTheirReasonChanges) {
    note_open_work(a, WorkKind::ScrollCapture, "a scrolling capture in progress");
    EXPECT_TRUE(g_reasons.empty()) << "a capture in progress keeps no session";
    note_open_work(a, WorkKind::EditorEdits, "1 screenshot editor tab with unsaved edits");
    note_open_work(a, WorkKind::EditorEdits, "2 screenshot editor tabs with unsaved edits");  // same reason
    note_open_work(b, WorkKind::VideoEdits, "video edits that were not exported");
    note_open_work(a, WorkKind::VideoEdits, "video edits that were not exported");
    clear_open_work(a, WorkKind::EditorEdits);
    clear_open_work(a, WorkKind::EditorEdits);  // already gone
    forget_open_work(a);
    using R = std::optional<std::string>;
    const std::vector<std::pair<HWND, R>> want = {
        {a, R("Unsaved screenshot edits")},
        {b, R("Video edits not exported yet")},
        {a, R("Unsaved screenshot edits; Video edits not exported yet")},
        {a, R("Video edits not exported yet")},
        {a, std::nullopt},
    };
    EXPECT_EQ(g_reasons, want);
    ASSERT_EQ(open_work().size(), 1u);
    EXPECT_EQ(open_work()[0].owner, b);
}

TEST_F(OpenWorkTest, TheListNamesEachEntryOnce) {
    EXPECT_EQ(open_work_list({}), "");
    note_open_work(a, WorkKind::EditorEdits, "1 screenshot editor tab with unsaved edits");
    EXPECT_EQ(open_work_list(open_work_of(a)), "1 screenshot editor tab with unsaved edits");
    note_open_work(a, WorkKind::Export, "a running video export");
    note_open_work(a, WorkKind::VideoEdits, "video edits that were not exported");
    EXPECT_EQ(open_work_list(open_work_of(a)),
              "1 screenshot editor tab with unsaved edits, a running video export and video edits that were not "
              "exported");
    EXPECT_TRUE(open_work_of(b).empty());
}

// Answered from the list alone: at once, and only work the end would lose refuses it.
TEST_F(OpenWorkTest, TheQueryIsRefusedOnlyForWorkTheEndWouldLose) {
    test::clear_log();
    EXPECT_EQ(answer_session_end_query(a, ENDSESSION_LOGOFF), TRUE);
    note_open_work(a, WorkKind::Export, "a running video export");
    note_open_work(a, WorkKind::ScrollCapture, "a scrolling capture in progress");
    EXPECT_EQ(answer_session_end_query(a, ENDSESSION_LOGOFF), TRUE);
    note_open_work(a, WorkKind::EditorEdits, "1 screenshot editor tab with unsaved edits");
    EXPECT_EQ(answer_session_end_query(a, ENDSESSION_CLOSEAPP), FALSE);
    EXPECT_EQ(answer_session_end_query(b, ENDSESSION_CLOSEAPP), TRUE);
    EXPECT_EQ(test::count_log("session end (an installer or update needs the program closed) refused: 1 screenshot "
                              "editor tab with unsaved edits would be lost"),
              1u)
        << test::log_text();
}

// One end of the session told twice (by Windows and by the tray, in either order) is kept once
// per window; each window counts for itself, a window gone forgets it, and the next end's
// question starts anew.
TEST_F(OpenWorkTest, AWindowKeepsItsWorkOncePerEndOfTheSession) {
    auto make = [] {
        return CreateWindowExW(0, L"STATIC", L"end", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    };
    HWND one = make(), two = make();
    ASSERT_TRUE(one && two);
    ScopeExit gone([&] {
        DestroyWindow(one);
        DestroyWindow(two);
    });
    EXPECT_TRUE(first_session_end(one));
    EXPECT_FALSE(first_session_end(one));
    EXPECT_TRUE(first_session_end(two));
    forget_open_work(one);
    EXPECT_TRUE(first_session_end(one));
    // A later end is asked first, and is kept again.
    EXPECT_FALSE(first_session_end(two));
    EXPECT_EQ(answer_session_end_query(two, ENDSESSION_CLOSEAPP), TRUE);
    EXPECT_TRUE(first_session_end(two));
    EXPECT_FALSE(first_session_end(two));
    forget_open_work(one);
    forget_open_work(two);
}

}  // namespace
