#include "completion.h"

#include "com.h"
#include "diag.h"
#include "text.h"

#include <algorithm>
#include <exception>
#include <list>
#include <thread>

namespace qc {

namespace job_detail {

struct Entry {
    std::string name, group;
    AtExit at_exit = AtExit::Wait;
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

std::shared_ptr<Entry> enter(const JobOptions& options) {
    auto e = std::make_shared<Entry>();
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

bool spawn(std::move_only_function<void()> body) noexcept {
    try {
        std::thread(std::move(body)).detach();  // the registry, not the handle, tracks its end
        return true;
    } catch (...) {
        return false;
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

Error start_error(const std::string& name) { return make_error("could not start a thread").context("start " + name); }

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
    // A time point a year or more away overflows the clock: wait without one.
    if (limit >= std::chrono::hours(24 * 365)) {
        r.changed.wait(lock, none_left);
        return true;
    }
    return r.changed.wait_for(lock, limit, none_left);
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
    (void)r.changed.wait_for(lock, limit, [&] {
        return std::none_of(r.running.begin(), r.running.end(), [](const auto& e) { return e->at_exit == AtExit::Wait; });
    });
    bool unload = true;
    std::string left;
    for (const auto& e : r.running) {
        if (e->at_exit == AtExit::Leave) continue;
        unload = false;
        left += (left.empty() ? "" : ", ") + e->name;
    }
    lock.unlock();
    if (!left.empty()) diag_log("exit: still running: " + left);
    return unload;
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
