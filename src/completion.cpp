#include "completion.h"

#include "com.h"
#include "diag.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <list>
#include <thread>

namespace qc {

namespace job_detail {

struct Entry {
    std::string name, group;
    AtExit at_exit = AtExit::Wait;
    CancelToken token;  // the end of the process asks the jobs it does not wait for to stop
};

namespace {

// The one registry of running background jobs.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<Entry>> running;
};

Registry& jobs() {
    static auto* r = new Registry();  // lives for the process: jobs may end after main returns
    return *r;
}

bool in_group(const Entry& e, std::string_view group) { return group.empty() || e.group == group; }

}  // namespace

std::shared_ptr<Entry> enter(const JobOptions& options, const CancelToken& token) {
    auto e = std::make_shared<Entry>();
    e->token = token;
    e->name = options.name;
    e->group = options.group.empty() ? options.name : options.group;
    e->at_exit = options.at_exit;
    Registry& r = jobs();
    std::lock_guard lock(r.mutex);
    r.running.push_back(e);
    return e;
}

void leave(const std::shared_ptr<Entry>& entry) noexcept {
    Registry& r = jobs();
    std::lock_guard lock(r.mutex);
    r.running.remove(entry);
    r.changed.notify_all();
}

namespace {

std::mutex start_for_testing_lock;
JobStartForTesting start_for_testing;

DWORD WINAPI job_thread(void* param) {
    std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(param));
    (*body)();
    return 0;
}

}  // namespace

// The system's own thread call: a thread it has made runs. (A detached std::thread's start
// was seen lost under load, a few in a thousand, with no error to anyone.) The registry, not
// the thread's handle, tracks its end.
DWORD spawn(const std::string& name, std::move_only_function<void()> body) noexcept {
    try {
        {
            std::lock_guard lock(start_for_testing_lock);
            if (start_for_testing) {
                if (const DWORD failed = start_for_testing(name, body); failed != 0) return failed;
                if (!body) return 0;  // the test keeps it: a start that is lost
            }
        }
        auto kept = std::make_unique<std::move_only_function<void()>>(std::move(body));
        const HANDLE thread = CreateThread(nullptr, 0, job_thread, kept.get(), 0, nullptr);
        if (!thread) {
            const DWORD code = GetLastError();
            return code != 0 ? code : ERROR_NOT_ENOUGH_MEMORY;
        }
        (void)kept.release();  // the thread owns it now
        CloseHandle(thread);
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void run_in_apartment(bool com, const std::function<void()>& body) {
    if (!com) return body();
    ComScope apartment;
    body();
}

void log_unclaimed(const std::string& name, const Error& error) noexcept {
    if (error.category == ErrorCategory::Cancelled) return;  // asked to stop: nothing failed
    diag_log_failure(name + " failed", error);
}

Error start_error(const std::string& name, DWORD code) {
    return win32_error(code, "could not start a thread").context("start " + name);
}

Error overdue_error(const std::string& name, std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    const std::string span = ms % 1000 == 0 ? fill("{} s", ms / 1000) : fill("{} ms", ms);
    return make_error(fill("{} did not end within {}", name.empty() ? std::string("a background job") : name, span));
}

std::chrono::milliseconds bounded(std::chrono::milliseconds limit) noexcept {
    // A time point a year or more away overflows the clocks' arithmetic.
    return std::clamp(limit, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 364)));
}

Error exception_error() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return make_error(std::string("unexpected exception: ") + e.what());
    } catch (...) {
        return make_error("unexpected exception");
    }
}

void report(const std::function<void(const Error&)>& reporter, const Error& error) noexcept {
    try {
        reporter(error);
    } catch (...) {
        diag_log_failure("a job's failure could not be reported", exception_error());
    }
}

}  // namespace job_detail

void set_job_start_for_testing(JobStartForTesting start) {
    std::lock_guard lock(job_detail::start_for_testing_lock);
    job_detail::start_for_testing = std::move(start);
}

std::size_t running_jobs(std::string_view group) {
    auto& r = job_detail::jobs();
    std::lock_guard lock(r.mutex);
    return static_cast<std::size_t>(
        std::count_if(r.running.begin(), r.running.end(), [&](const auto& e) { return job_detail::in_group(*e, group); }));
}

bool wait_for_jobs(std::string_view group, std::chrono::milliseconds limit) {
    auto& r = job_detail::jobs();
    std::unique_lock lock(r.mutex);
    auto none_left = [&] {
        return std::none_of(r.running.begin(), r.running.end(), [&](const auto& e) { return job_detail::in_group(*e, group); });
    };
    return r.changed.wait_for(lock, job_detail::bounded(limit), none_left);
}

bool finish_jobs_at_exit(std::chrono::milliseconds limit) {
    auto& r = job_detail::jobs();
    std::unique_lock lock(r.mutex);
    // Named with the process id: `--quit` says what a resident that is slow to end still does.
    std::string waited;
    for (const auto& e : r.running)
        if (e->at_exit == AtExit::Wait) waited += (waited.empty() ? "" : ", ") + e->name;
    if (!waited.empty()) {
        lock.unlock();
        diag_log(fill("{}{}: {}", EXIT_WAITS_FOR_LOG, GetCurrentProcessId(), waited));
        lock.lock();
    }
    for (const auto& e : r.running)
        if (e->at_exit != AtExit::Wait) e->token.cancel();
    (void)r.changed.wait_for(lock, job_detail::bounded(limit), [&] {
        return std::none_of(r.running.begin(), r.running.end(), [](const auto& e) { return e->at_exit == AtExit::Wait; });
    });
    // Those asked to stop have had that time too; a moment more for one that was just asked.
    (void)r.changed.wait_for(lock, EXIT_STOP_WAIT, [&] { return r.running.empty(); });
    const bool none_left = r.running.empty();
    std::string left;
    for (const auto& e : r.running) left += (left.empty() ? "" : ", ") + e->name;
    lock.unlock();
    if (!none_left) diag_log("exit: still running: " + left);
    return none_left;
}

int end_of_process(int code, std::chrono::milliseconds limit) {
    if (finish_jobs_at_exit(limit)) return code;
    // Its static objects stay: a job that still runs may use them.
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    return code;
}

namespace {

ParkedResults<ShareJobResult>& registry() {
    static auto* r = new ParkedResults<ShareJobResult>();  // COMPLETION_REGISTRY: lives for the process
    return *r;
}

}  // namespace

bool park_share_result(const ShareJob& job, Result<std::string> link) {
    ShareJobResult r;
    r.link = std::move(link);
    r.job_id = job.job_id;
    r.owner = job.owner;
    r.owner_generation = job.owner_generation;
    return registry().park_and_post(std::move(r), WM_APP_SHARE_DONE);
}

std::uint64_t completion_owner_generation(HWND owner) { return registry().generation(owner); }

std::optional<ShareJobResult> completion_take_result(std::uint64_t result_id, HWND owner) {
    return registry().take(result_id, owner);
}

void completion_forget_owner(HWND owner) { registry().forget_owner(owner); }

std::size_t completion_parked_count() { return registry().size(); }

}  // namespace qc
