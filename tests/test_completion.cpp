// Parked share results: delivery by id, generations, destroyed owners.
#include "completion.h"

#include "share.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <functional>

#include <stdexcept>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

using namespace qc;
using namespace qc::test;

namespace {

// The WM_APP_SHARE_DONE ids each owner window received, in order. Recorded by the
// window itself: a message arriving while the waiting loop dispatches is kept too.
std::map<HWND, std::vector<std::uint64_t>> g_received;

LRESULT CALLBACK owner_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_APP_SHARE_DONE) {
        g_received[hwnd].push_back(static_cast<std::uint64_t>(lparam));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

HWND make_window() {
    static bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = owner_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"qc_test_owner";
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
    HWND w = CreateWindowExW(0, L"qc_test_owner", L"owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    g_received.erase(w);
    return w;
}

// Waits for `count` WM_APP_SHARE_DONE ids of `hwnd` and takes them.
std::vector<std::uint64_t> wait_share_messages(HWND hwnd, std::size_t count) {
    wait_until([&] { return g_received[hwnd].size() >= count; });
    return std::exchange(g_received[hwnd], {});
}

std::expected<std::string, Error> echo_upload(const fs::path& path) {
    if (path.filename() == L"bad.png") return std::unexpected(make_error("upload refused"));
    return "https://share.example/" + path_utf8(path.filename());
}

}  // namespace

TEST(SplitMix, MatchesReferenceOutput) {
    // First outputs of SplitMix64 seeded with 0 (state advanced once before the mix).
    EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitmix64(0x9E3779B97F4A7C15ull), 0x6E789E6AA1B965F4ull);
}

TEST(Completion, TwoJobsOfOneWindowAreBothDeliveredByTheirIds) {
    set_share_uploader_for_testing(echo_upload);
    HWND w = make_window();
    std::uint64_t a = start_share_job(w, L"C:\\x\\a.png");
    std::uint64_t b = start_share_job(w, L"C:\\x\\bad.png");
    EXPECT_LT(a, b);
    // First both workers end (each parks and posts before it counts as finished): a worker
    // that a busy machine starts late is slow, not lost. Only then is delivery judged.
    ASSERT_TRUE(wait_without_pumping([&] { return share_uploads_running() == 0; },
                                     std::chrono::seconds(60)));
    auto ids = wait_share_messages(w, 2);
    ASSERT_EQ(ids.size(), 2u) << "results still parked: " << completion_parked_count();
    std::set<std::uint64_t> jobs;
    for (auto id : ids) {
        EXPECT_GE(id, 2u);
        EXPECT_LT(id, 1ull << 63);
        auto r = completion_take_result(id, w);
        ASSERT_TRUE(r);
        jobs.insert(r->job_id);
        if (r->job_id == a) {
            ASSERT_TRUE(r->link);
            EXPECT_EQ(*r->link, "https://share.example/a.png");
        } else {
            ASSERT_FALSE(r->link);
            EXPECT_EQ(r->link.error().text(), "upload refused");
        }
        EXPECT_FALSE(completion_take_result(id, w)) << "taken twice";
    }
    EXPECT_EQ(jobs, (std::set<std::uint64_t>{a, b}));
    completion_forget_owner(w);
    DestroyWindow(w);
    set_share_uploader_for_testing(nullptr);
}

TEST(Completion, ResultForAForgottenOwnerIsDroppedAndNotGivenToAReusedHandle) {
    HWND w = make_window();
    ShareJob job{L"C:\\x\\late.png", w, 0, 77};
    // The window is destroyed (forgotten) while the upload runs.
    completion_forget_owner(w);
    EXPECT_FALSE(park_share_result(job, "https://late"));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, w, WM_APP_SHARE_DONE, WM_APP_SHARE_DONE, PM_REMOVE));
    // A result parked under the old generation cannot be taken under the new one.
    ShareJob current{L"C:\\x\\now.png", w, 1, 78};
    EXPECT_TRUE(park_share_result(current, "https://now"));
    auto ids = wait_share_messages(w, 1);
    ASSERT_EQ(ids.size(), 1u);
    completion_forget_owner(w);  // generation 2: a new window with this handle
    EXPECT_FALSE(completion_take_result(ids[0], w));
    DestroyWindow(w);
}

TEST(Completion, FailedPostRemovesTheEntry) {
    HWND w = make_window();
    DestroyWindow(w);
    ParkedResults<ShareJobResult> reg;
    ShareJobResult r;
    r.owner = w;
    EXPECT_FALSE(reg.park_and_post(r, WM_APP_SHARE_DONE));
    EXPECT_EQ(reg.size(), 0u);
}

TEST(Completion, ForgettingAWindowThatNeverSharedRecordsGenerationOne) {
    ParkedResults<ShareJobResult> reg;
    HWND fake = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(reg.generation(fake), 0u);
    reg.forget_owner(fake);
    EXPECT_EQ(reg.generation(fake), 1u);
    reg.forget_owner(fake);
    EXPECT_EQ(reg.generation(fake), 2u);
}

// ---- Background jobs ----

TEST(Jobs, HandBackTheirTypedResultAndAreCountedUntilTheyEnd) {
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(gate);
    auto job = start_job({.name = "test sum", .group = "test group"}, [gate](const CancelToken&) -> Result<int> {
        WaitForSingleObject(gate, 30'000);
        return 42;
    });
    EXPECT_EQ(running_jobs("test group"), 1u);
    EXPECT_FALSE(job.done());
    EXPECT_FALSE(wait_for_jobs("test group", std::chrono::milliseconds(1)));
    SetEvent(gate);
    auto r = job.take();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(running_jobs("test group"), 0u) << "counted out before its result is handed over";
    EXPECT_FALSE(job.valid());
    CloseHandle(gate);
}

TEST(Jobs, CancellationIsAnErrorCategoryNotAText) {
    auto job = start_job({.name = "test cancel"}, [](const CancelToken& token) -> Status {
        while (!token.cancelled()) Sleep(1);  // the job's own loop polls its token
        return fail_cancelled("stopped as asked");
    });
    job.cancel();
    auto r = job.take();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, ErrorCategory::Cancelled);
}

TEST(Jobs, AFailureNobodyTakesIsLoggedWithItsChainAndACancellationIsNot) {
    const std::string marker = "unclaimed-" + std::to_string(GetTickCount64());
    {
        auto job = start_job({.name = "test upload", .group = "test unclaimed"}, [&](const CancelToken&) -> Status {
            return fail(make_error("the disk is full").context("write " + marker));
        });
        (void)job.wait_for(std::chrono::seconds(30));
    }  // let go with its failure untaken
    (void)start_job({.name = "test left", .group = "test unclaimed"}, [&](const CancelToken&) -> Status {
        return fail(make_error("refused").context("send " + marker));
    });
    (void)start_job({.name = "test stopped", .group = "test unclaimed"}, [&](const CancelToken&) -> Status {
        return fail_cancelled("cancel " + marker);
    });
    ASSERT_TRUE(wait_for_jobs("test unclaimed", std::chrono::seconds(30)));
    const std::string log = test::log_text();
    EXPECT_NE(log.find("test upload failed: write " + marker + ": the disk is full"), std::string::npos) << log;
    EXPECT_NE(log.find("test left failed: send " + marker + ": refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("cancel " + marker), std::string::npos) << "a cancellation is not a failure";
}

TEST(Jobs, ATakenFailureIsTheTakersToReport) {
    const std::string marker = "claimed-" + std::to_string(GetTickCount64());
    auto job = start_job({.name = "test claimed"}, [&](const CancelToken&) -> Status { return fail(marker); });
    auto r = job.take();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), marker);
    EXPECT_EQ(test::log_text().find(marker), std::string::npos);
}

TEST(Jobs, AnExceptionInTheBodyIsTheJobsFailureNotTheProcesssEnd) {
    auto thrown = start_job({.name = "test throw"}, [](const CancelToken&) -> Result<int> {
        throw std::runtime_error("index out of range");
    });
    auto r = thrown.take();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected exception: index out of range");
    auto odd = start_job({.name = "test throw int", .com = true}, [](const CancelToken&) -> Status { throw 7; });
    auto o = odd.take();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), "unexpected exception");
}

TEST(Jobs, AJobThatEndsWithoutSuccessReportsItsFailureOnce) {
    struct Case {
        const char* name;
        std::function<Status()> body;
        const char* reported;  // null: nothing is reported
    };
    const Case cases[] = {
        {"test report throw", []() -> Status { throw std::runtime_error("boom"); }, "unexpected exception: boom"},
        {"test report error", []() -> Status { return fail("no link"); }, "no link"},
        {"test report success", []() -> Status { return {}; }, nullptr},
    };
    for (const Case& c : cases) {
        std::mutex m;
        std::vector<std::string> reports;
        auto job = start_job({.name = c.name, .report_failure = [&](const Error& e) {
                                  std::lock_guard lock(m);
                                  reports.push_back(e.text());
                              }},
                             [&](const CancelToken&) { return c.body(); });
        (void)job.take();  // the report comes before the job's end
        std::lock_guard lock(m);
        if (!c.reported) {
            EXPECT_TRUE(reports.empty()) << c.name;
        } else {
            ASSERT_EQ(reports.size(), 1u) << c.name;
            EXPECT_EQ(reports[0], c.reported);
        }
    }
}

TEST(Jobs, AnEmptyHandleAnswersEveryMethodWithoutAJob) {
    Job<int> none;
    EXPECT_FALSE(none.valid());
    EXPECT_TRUE(none.done());
    EXPECT_FALSE(none.start_failed());
    EXPECT_TRUE(none.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(none.token().cancelled());
    none.cancel();
    none.token().cancel();  // a token of its own: cancelling it reaches no job
    EXPECT_FALSE(none.token().cancelled());
    EXPECT_FALSE(none.take());
    none.release();
}

TEST(Jobs, TheEndOfTheProcessWaitsForJobsThatMustFinishAndNamesTheOnesLeft) {
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(gate);
    auto body = [gate](const CancelToken&) -> Status {
        WaitForSingleObject(gate, 30'000);
        return {};
    };
    {
        auto left = start_job({.name = "test timer", .at_exit = AtExit::Leave}, body);
        EXPECT_TRUE(finish_jobs_at_exit(std::chrono::milliseconds(1))) << "a job that may be cut does not hold the end";
        auto stuck = start_job({.name = "test stuck reader", .at_exit = AtExit::Cut}, body);
        EXPECT_FALSE(finish_jobs_at_exit(std::chrono::milliseconds(1)));
        EXPECT_NE(test::log_text().find("exit: still running: test stuck reader"), std::string::npos);
        SetEvent(gate);
        EXPECT_TRUE(left.take());
        EXPECT_TRUE(stuck.take());
    }
    ResetEvent(gate);
    static std::atomic<bool> saved{false};
    auto saving = start_job({.name = "test save", .at_exit = AtExit::Wait}, [gate](const CancelToken&) -> Status {
        WaitForSingleObject(gate, 30'000);
        saved.store(true);
        return {};
    });
    // The end waits for it: released from another thread, its body has run to its end when
    // the wait returns (its result may be set a moment later).
    std::thread release([gate] { SetEvent(gate); });
    EXPECT_TRUE(finish_jobs_at_exit(std::chrono::seconds(30)));
    EXPECT_TRUE(saved.load());
    EXPECT_TRUE(saving.take());
    release.join();
    CloseHandle(gate);
}
