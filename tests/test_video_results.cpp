// The video editor's result lists with real windows: delivery by id from worker
// threads, destroyed and reused windows, posts that cannot be made.
#include "video_results.h"

#include "support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

HWND make_window(const wchar_t* cls) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    RegisterClassW(&wc);  // an earlier registration is fine
    return CreateWindowExW(0, cls, L"editor", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}
HWND make_editor() { return make_window(L"quillcast_recdone"); }

// The lParams of `message` that reached `window`, waiting for `count` of them.
std::vector<LPARAM> wait_messages(HWND window, UINT message, std::size_t count) {
    std::vector<LPARAM> ids;
    wait_until([&] {
        MSG msg;
        while (PeekMessageW(&msg, window, message, message, PM_REMOVE)) ids.push_back(msg.lParam);
        return ids.size() >= count;
    }, std::chrono::seconds(10));
    return ids;
}

// A post is in the queue once PostMessageW has returned: no wait is needed to see none came.
bool no_message(HWND window, UINT message) {
    MSG msg;
    return !PeekMessageW(&msg, window, message, message, PM_REMOVE);
}

// Runs `fn` on a worker thread and gives its result.
template <class Fn>
auto on_worker(Fn fn) {
    decltype(fn()) result{};
    std::thread t([&] { result = fn(); });
    t.join();
    return result;
}

FrameImage frame_of(std::uint8_t v) { return FrameImage{std::vector<std::uint8_t>(16, v), 2, 2}; }

}  // namespace

TEST(VideoResults, WorkersResultsReachTheirWindowByTheirIds) {
    HWND editor = make_editor();
    ASSERT_TRUE(editor);
    const std::uint64_t gen = recdone_window_generation(editor);
    const std::uint64_t strip_gen = filmstrip_window_generation(editor);
    const std::uint64_t scrub_gen = scrub_window_generation(editor);

    EXPECT_TRUE(on_worker([&] { return park_export_result({L"C:\\v\\a.mp4", std::nullopt, 7, 0, editor, gen}); }));
    EXPECT_TRUE(on_worker([&] { return park_export_result({L"C:\\v\\b.mp4", make_error("encoder failed"), 8, 0, editor, gen}); }));
    EXPECT_TRUE(on_worker([&] {
        return park_filmstrip_result({{frame_of(1), frame_of(2)}, {frame_of(3)}, 20'000'000, 0, editor, strip_gen});
    }));
    EXPECT_TRUE(on_worker([&] { return park_scrub_frame({std::vector<std::uint8_t>(16, 9), 42, 2, 2, 0, editor, scrub_gen}); }));

    const auto exports = wait_messages(editor, WM_APP_EXPORT_DONE, 2);
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_NE(exports[0], exports[1]);
    // Taken in reverse order: each id names its own entry.
    auto second = take_export_result(exports[1], editor);
    auto first = take_export_result(exports[0], editor);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->export_id, 7u);
    EXPECT_FALSE(first->error);
    EXPECT_EQ(second->export_id, 8u);
    ASSERT_TRUE(second->error);
    EXPECT_EQ(second->error->text(), "encoder failed");
    EXPECT_EQ(second->output, fs::path(L"C:\\v\\b.mp4"));
    EXPECT_FALSE(take_export_result(exports[0], editor));  // taken once only

    const auto strips = wait_messages(editor, WM_APP_FILMSTRIP_READY, 1);
    ASSERT_EQ(strips.size(), 1u);
    EXPECT_FALSE(take_filmstrip_result(strips[0], make_editor()));  // not another window's
    auto strip = take_filmstrip_result(strips[0], editor);
    ASSERT_TRUE(strip);
    ASSERT_EQ(strip->filmstrip.size(), 2u);
    EXPECT_EQ(strip->filmstrip[1].bytes[0], 2);
    ASSERT_EQ(strip->scrub_cache.size(), 1u);
    EXPECT_EQ(strip->duration, 20'000'000);

    const auto scrubs = wait_messages(editor, WM_APP_SCRUB_FRAME, 1);
    ASSERT_EQ(scrubs.size(), 1u);
    auto scrub = take_scrub_frame(scrubs[0], editor);
    ASSERT_TRUE(scrub);
    EXPECT_EQ(scrub->request_id, 42u);
    EXPECT_EQ(scrub->width, 2u);
    EXPECT_EQ(EXPORT_RESULTS.size() + FILMSTRIP_RESULTS.size() + SCRUB_FRAMES.size(), 0u);
    recdone_forget_window(editor);
    DestroyWindow(editor);
}

TEST(VideoResults, DestroyedWindowsAndReusedHandlesGetNothing) {
    HWND editor = make_editor();
    ASSERT_TRUE(editor);
    const std::uint64_t gen = recdone_window_generation(editor);
    // A result parked and posted, then the window goes before taking it.
    ASSERT_TRUE(on_worker([&] { return park_export_result({L"C:\\v\\late.mp4", std::nullopt, 1, 0, editor, gen}); }));
    const auto ids = wait_messages(editor, WM_APP_EXPORT_DONE, 1);
    ASSERT_EQ(ids.size(), 1u);
    recdone_forget_window(editor);
    EXPECT_EQ(EXPORT_RESULTS.size(), 0u);  // purged at destruction
    EXPECT_EQ(recdone_window_generation(editor), gen + 1);
    EXPECT_EQ(filmstrip_window_generation(editor), gen + 1);

    // Later results of jobs started before: refused at parking, nothing posted.
    EXPECT_FALSE(on_worker([&] { return park_export_result({L"C:\\v\\later.mp4", std::nullopt, 2, 0, editor, gen}); }));
    EXPECT_FALSE(on_worker([&] { return park_scrub_frame({{}, 5, 0, 0, 0, editor, gen}); }));
    EXPECT_EQ(EXPORT_RESULTS.size() + SCRUB_FRAMES.size(), 0u);
    EXPECT_TRUE(no_message(editor, WM_APP_SCRUB_FRAME));
    EXPECT_TRUE(no_message(editor, WM_APP_EXPORT_DONE));

    // The same handle as a new editor window (the system may reuse it): an old
    // generation's result never reaches it, a new one does.
    ASSERT_TRUE(on_worker([&] { return park_export_result({L"C:\\v\\new.mp4", std::nullopt, 3, 0, editor, gen + 1}); }));
    const auto fresh = wait_messages(editor, WM_APP_EXPORT_DONE, 1);
    ASSERT_EQ(fresh.size(), 1u);
    auto taken = take_export_result(fresh[0], editor);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->export_id, 3u);
    DestroyWindow(editor);
}

TEST(VideoResults, APostThatCannotBeMadeLeavesNoEntry) {
    // Not an editor window: nothing is posted and nothing stays parked.
    HWND other = make_window(L"qc_test_not_an_editor");
    ASSERT_TRUE(other);
    EXPECT_FALSE(on_worker([&] { return park_filmstrip_result({{frame_of(1)}, {}, 1, 0, other, 0}); }));
    EXPECT_EQ(FILMSTRIP_RESULTS.size(), 0u);
    EXPECT_TRUE(no_message(other, WM_APP_FILMSTRIP_READY));
    DestroyWindow(other);

    // An editor window destroyed without being forgotten (between the job's start and its post).
    HWND gone = make_editor();
    const std::uint64_t gen = scrub_window_generation(gone);
    DestroyWindow(gone);
    EXPECT_FALSE(on_worker([&] { return park_scrub_frame({std::vector<std::uint8_t>(4), 1, 1, 1, 0, gone, gen}); }));
    EXPECT_EQ(SCRUB_FRAMES.size(), 0u);
}
