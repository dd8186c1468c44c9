// Parked share results: delivery by id, generations, destroyed owners.
#include "completion.h"

#include "share.h"
#include "text.h"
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
        // A job not waited for is asked to stop; once it has, the process may unload.
        auto timer = start_job({.name = "test timer", .at_exit = AtExit::Leave}, [](const CancelToken& token) -> Status {
            while (!token.cancelled()) Sleep(1);
            return fail_cancelled("stopped");
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(finish_jobs_at_exit(std::chrono::seconds(30)));
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "not held to the limit";
        EXPECT_FALSE(timer.take(std::chrono::milliseconds(0)));
        // One that goes on (a reader stuck in a file, a thread that heeds no token) keeps what
        // it uses: the process must end without unloading, and the log names it.
        auto left = start_job({.name = "test hook thread", .at_exit = AtExit::Leave}, body);
        auto stuck = start_job({.name = "test stuck reader", .at_exit = AtExit::Cut}, body);
        EXPECT_FALSE(finish_jobs_at_exit(std::chrono::milliseconds(1)));
        const std::string log = test::log_text();
        EXPECT_TRUE(log.find("exit: still running: test hook thread, test stuck reader") != std::string::npos ||
                    log.find("exit: still running: test stuck reader, test hook thread") != std::string::npos)
            << log;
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

// ---- Thread starts that fail or are lost ----

namespace {

// Decides the starts of jobs named `name` for as long as it lives: `failure` (a system error)
// refuses them; 0 keeps their bodies, as a start the system lost would, until run_kept().
class JobStartFault {
public:
    JobStartFault(std::string name, DWORD failure) {
        set_job_start_for_testing([this, name = std::move(name), failure](const std::string& job,
                                                                         std::move_only_function<void()>& body) -> DWORD {
            if (job != name) return 0;
            if (failure != 0) return failure;
            std::lock_guard lock(mutex_);
            kept_.push_back(std::move(body));
            return 0;
        });
    }
    JobStartFault(const JobStartFault&) = delete;
    JobStartFault& operator=(const JobStartFault&) = delete;
    ~JobStartFault() {
        set_job_start_for_testing(nullptr);
        run_kept();  // nothing is left counted as running for the tests after this one
    }
    // Runs the kept bodies on this thread, as a start that comes late.
    void run_kept() {
        std::vector<std::move_only_function<void()>> bodies;
        {
            std::lock_guard lock(mutex_);
            bodies.swap(kept_);
        }
        for (auto& body : bodies) body();
    }

private:
    std::mutex mutex_;
    std::vector<std::move_only_function<void()>> kept_;
};

}  // namespace

TEST(Jobs, AThreadThatCannotStartIsTheJobsFailureWhichItsOwnerHears) {
    JobStartFault refused("test refused", ERROR_NOT_ENOUGH_MEMORY);
    std::vector<std::string> reports;
    auto job = start_job({.name = "test refused", .group = "test starts",
                          .report_failure = [&](const Error& e) { reports.push_back(e.text()); }},
                         [](const CancelToken&) -> Result<int> { return 1; });
    EXPECT_TRUE(job.start_failed());
    EXPECT_TRUE(job.done());
    EXPECT_EQ(running_jobs("test starts"), 0u);
    ASSERT_EQ(reports.size(), 1u) << "heard at once, on the starting thread";
    EXPECT_TRUE(reports[0].starts_with("start test refused: could not start a thread: ")) << reports[0];
    auto r = job.take(std::chrono::milliseconds(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), reports[0]);
}

TEST(Jobs, ATakerOfAJobWhoseThreadNeverRunsHearsWhatItWaitedFor) {
    JobStartFault lost("test lost", 0);
    const std::string marker = "late-" + std::to_string(GetTickCount64());
    auto job = start_job({.name = "test lost", .group = "test starts"},
                         [marker](const CancelToken&) -> Status { return fail(marker); });
    EXPECT_FALSE(job.start_failed()) << "nothing tells a lost start from a slow one";
    EXPECT_FALSE(job.wait_for(std::chrono::milliseconds(50)));
    const auto began = std::chrono::steady_clock::now();
    auto r = job.take(std::chrono::milliseconds(300));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(290));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "test lost did not end within 300 ms");
    EXPECT_FALSE(job.valid());
    EXPECT_EQ(running_jobs("test starts"), 1u) << "still counted: the end of the process names it";
    // When it does run, its failure is nobody's any more: it is logged, and it is counted out.
    lost.run_kept();
    EXPECT_EQ(running_jobs("test starts"), 0u);
    EXPECT_NE(test::log_text().find("test lost failed: " + marker), std::string::npos);
    // Whole seconds are said as such.
    JobStartFault slow("test slow", 0);
    auto later = start_job({.name = "test slow", .group = "test starts"}, [](const CancelToken&) -> Status { return {}; });
    auto s = later.take(std::chrono::seconds(1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "test slow did not end within 1 s");
}

TEST(Jobs, EveryJobOfABurstStartsAndEnds) {
    // Starts made by the system's own call: none is lost, however many start at once.
    constexpr int count = 120;
    std::atomic<int> ran{0};
    std::vector<Job<int>> jobs;
    for (int i = 0; i < count; ++i)
        jobs.push_back(start_job({.name = "test burst", .group = "test burst"}, [i, &ran](const CancelToken&) -> Result<int> {
            ran.fetch_add(1);
            return i;
        }));
    for (int i = 0; i < count; ++i) {
        auto r = jobs[std::size_t(i)].take(std::chrono::seconds(60));
        ASSERT_TRUE(r) << i << ": " << r.error().text();
        EXPECT_EQ(*r, i);
    }
    EXPECT_EQ(ran.load(), count);
    EXPECT_EQ(running_jobs("test burst"), 0u);
}

// ---- The end of the process under jobs ----

namespace {

// Stands for what a job uses and the end of the process destroys (an engine's factories, a
// media library's scope): gone, it says so for a moment.
struct UsedUntilExit {
    std::atomic<bool> alive{true};
    ~UsedUntilExit() {
        alive.store(false);
        Sleep(100);
    }
};
UsedUntilExit used_until_exit;

}  // namespace

// Ends as the program does, under a job that uses `used_until_exit` and heeds its token
// (args[0] "heeds") or never stops ("ignores"). A job that sees it gone ends the process with 13.
QC_TEST_CHILD(exit_under_job) {
    if (args.size() != 1) return 97;
    const bool heeds = args[0] == "heeds";
    std::atomic<bool> running{false};
    (void)start_job({.name = "test user of a static", .at_exit = AtExit::Leave}, [heeds, &running](const CancelToken& token) -> Status {
        running.store(true);
        for (;;) {
            if (!used_until_exit.alive.load()) TerminateProcess(GetCurrentProcess(), 13);
            if (heeds && token.cancelled()) return {};
            Sleep(1);
        }
    });
    if (!wait_without_pumping([&] { return running.load(); }, std::chrono::seconds(30))) return 96;
    return end_of_process(0, std::chrono::seconds(5));
}

TEST(Jobs, TheProcessEndsAfterItsJobsOrWithoutDestroyingWhatTheyStillUse) {
    for (const char* how : {"heeds", "ignores"}) EXPECT_EQ(run_child("exit_under_job", {how}), 0) << how;
}

// ---- Probes of the test runner's verdict (tests/winerun_check.sh runs them under tools/winerun) ----

// Ends with status 0 before any result is written, as code under test that ends the
// process mid-run would: the runner must fail it.
QC_TEST_CHILD(end_early) { ExitProcess(0); }

// Writes `args[0]` as its result, then ends with status `args[1]`, or with "signal" writes
// the file `args[2]` and waits to be killed by a signal, as Wine's end of a process sometimes is.
QC_TEST_CHILD(result_then_end) {
    if (args.size() < 2) return 97;
    wchar_t file[MAX_PATH] = L"";
    const DWORD n = GetEnvironmentVariableW(L"QC_EXIT_CODE_FILE", file, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || !write_file(file, args[0])) return 96;
    if (args[1] != "signal") TerminateProcess(GetCurrentProcess(), UINT(std::stoul(args[1])));
    if (args.size() != 3 || !write_file(to_wide(args[2]), "ready")) return 95;
    Sleep(60'000);
    return 94;
}
