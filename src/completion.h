// Background work and its results: every background job runs through one job type and
// is counted in one registry that the process waits for at exit; a worker parks a result
// for a window and posts it an id, and the window takes it on its own thread. Destroying
// a window bumps its generation, so late results never reach it or a new window that
// reuses the handle.
#pragma once

#include "files.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qc {

// ---- Background jobs ----

// A request to stop, shared by a job and whoever may ask it to stop. Copies share one flag.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    // Joins a flag that already exists (a window's flag that stops all its decoders).
    explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag)
        : flag_(flag ? std::move(flag) : std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const noexcept { flag_->store(true); }
    [[nodiscard]] bool cancelled() const noexcept { return flag_->load(); }
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& flag() const noexcept { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What the end of the process does about a job still running. Whatever the kind, the
// process unloads (runs its static destructors) only once no job runs: one still running
// then keeps every object it may use, and the process ends without unloading anything.
enum class AtExit : std::uint8_t {
    Wait,   // waited for (a file being written, a recovery): the process ends after it
    Cut,    // not waited for (a reader that may be stuck for good in a damaged file)
    Leave,  // not waited for but asked to stop, and given a moment (a timer, a hook thread)
};

struct JobOptions {
    std::string name;        // names the job in log lines: "share upload"
    std::string group;       // jobs counted together ("editor worker"); the name when empty
    bool com = false;        // runs in the multithreaded COM apartment
    AtExit at_exit = AtExit::Wait;
    // For a job whose window waits for its answer: told the failure when the job ends
    // without success (the body threw or returned an error, or no thread could start), so
    // the window always hears. A body that has given its window the answer returns success.
    std::function<void(const Error&)> report_failure;
};

// How long take() waits for a job's end unless told otherwise: longer than any job's end
// takes once its owner has asked it to stop or has waited for its work.
inline constexpr std::chrono::milliseconds JOB_TAKE_LIMIT = std::chrono::minutes(2);

// Test seam: decides each job thread's start in place of the system. It gets the job's name
// and body and returns 0 to start it as usual, having left the body alone, or having moved it
// out (a start that is lost: the body runs when the test says, or never); anything else is
// the system error of a start that failed. None: every start is the system's.
using JobStartForTesting = std::function<DWORD(const std::string& name, std::move_only_function<void()>& body)>;
void set_job_start_for_testing(JobStartForTesting start);

namespace job_detail {
// One running job in the registry.
struct Entry;
[[nodiscard]] std::shared_ptr<Entry> enter(const JobOptions& options, const CancelToken& token);
void leave(const std::shared_ptr<Entry>& entry) noexcept;
// Runs `body` on a new thread of the system's own making (a thread the system has made runs);
// 0, or the system error when no thread could be started.
[[nodiscard]] DWORD spawn(const std::string& name, std::move_only_function<void()> body) noexcept;
void run_in_apartment(bool com, const std::function<void()>& body);
void log_unclaimed(const std::string& name, const Error& error) noexcept;
[[nodiscard]] Error start_error(const std::string& name, DWORD code);
// "<name> did not end within <limit>".
[[nodiscard]] Error overdue_error(const std::string& name, std::chrono::milliseconds limit);
// A wait of `limit`, cut to what the clocks can add without overflowing.
[[nodiscard]] std::chrono::milliseconds bounded(std::chrono::milliseconds limit) noexcept;
// The exception being handled, as an error ("unexpected exception: <what>").
[[nodiscard]] Error exception_error() noexcept;
// Calls a job's failure report; one that throws is logged, never let out of the job.
void report(const std::function<void(const Error&)>& report, const Error& error) noexcept;
}  // namespace job_detail

// The caller's side of one job: its cancel token and its typed result. A handle
// let go of (or destroyed) before the result is taken leaves the job running; a
// failure of it that nobody takes is logged with its chain when the job ends.
template <class T>
class Job {
public:
    Job() = default;
    Job(Job&&) noexcept = default;
    Job& operator=(Job&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { release(); }

    [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }
    // A copy shares the job's flag; an empty handle gives a token of its own that nothing watches.
    [[nodiscard]] CancelToken token() const { return state_ ? state_->token : CancelToken(); }
    void cancel() const noexcept {
        if (state_) state_->token.cancel();
    }
    // No thread could be started: the job has ended with that failure (take() gives it).
    [[nodiscard]] bool start_failed() const noexcept { return state_ && state_->start_failed; }
    [[nodiscard]] bool done() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }
    // True once the job has ended; false after `limit`.
    bool wait_for(std::chrono::milliseconds limit) const {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex);
        return state_->ended.wait_for(lock, job_detail::bounded(limit), [&] { return state_->result.has_value(); });
    }
    // Waits up to `limit` for the end and hands over the result; the handle is then empty.
    // Past the limit the job is left to itself (a failure it ends with later is logged) and
    // the result says what was waited for: "<name> did not end within <limit>".
    [[nodiscard]] Result<T> take(std::chrono::milliseconds limit = JOB_TAKE_LIMIT) {
        if (!state_) return std::unexpected(make_error("no job"));
        std::unique_lock lock(state_->mutex);
        if (!state_->ended.wait_for(lock, job_detail::bounded(limit), [&] { return state_->result.has_value(); })) {
            lock.unlock();
            Error overdue = job_detail::overdue_error(state_->name, limit);
            release();
            return std::unexpected(std::move(overdue));
        }
        Result<T> r = std::move(*state_->result);
        state_->claimed = true;
        lock.unlock();
        state_.reset();
        return r;
    }
    // Leaves the job to itself: its result is nobody's, and a failure is logged.
    void release() noexcept {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->released = true;
        if (state_->result && !state_->claimed && !*state_->result) {
            state_->claimed = true;
            Error e = state_->result->error();
            lock.unlock();
            job_detail::log_unclaimed(state_->name, e);
        }
        state_.reset();
    }

    struct State {
        std::string name;
        CancelToken token;
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result<T>> result;
        bool released = false, claimed = false;
        bool start_failed = false;  // set before the handle is handed out, never changed
    };
    explicit Job(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Starts `fn(token)` as a background job on a thread of its own; `fn` returns a
// Result<T> (a Status for no value), and returns a Cancelled error when it stops
// because it was asked to. When no thread can be started the job has already
// ended with that failure (start_failed()).
template <class Fn>
auto start_job(JobOptions options, Fn fn, CancelToken token = {})
    -> Job<typename std::invoke_result_t<Fn&, const CancelToken&>::value_type> {
    using R = std::invoke_result_t<Fn&, const CancelToken&>;
    using T = typename R::value_type;
    using State = typename Job<T>::State;
    auto state = std::make_shared<State>();
    state->name = options.name;
    state->token = std::move(token);
    auto entry = job_detail::enter(options, state->token);
    const bool com = options.com;
    auto finish = [state, entry, report = std::move(options.report_failure)](Result<T> r) {
        if (!r && report) job_detail::report(report, r.error());
        {
            // A failure that nobody can take any more is logged before the job is counted out:
            // whoever waits for the job's end also waits for its line.
            std::unique_lock lock(state->mutex);
            if (state->released && !r && !state->claimed) {
                state->claimed = true;
                const Error e = r.error();
                lock.unlock();
                job_detail::log_unclaimed(state->name, e);
            }
        }
        job_detail::leave(entry);  // counted out before the result is set: whoever takes it sees it ended
        std::unique_lock lock(state->mutex);
        const bool log_it = state->released && !r && !state->claimed;
        if (log_it) state->claimed = true;
        std::optional<Error> unclaimed;
        if (log_it) unclaimed = r.error();
        state->result.emplace(std::move(r));
        state->ended.notify_all();
        lock.unlock();
        if (unclaimed) job_detail::log_unclaimed(state->name, *unclaimed);
    };
    const std::string name = options.name;
    const DWORD start_failure = job_detail::spawn(name, [state, finish, com, fn = std::move(fn)]() mutable {
        std::optional<Result<T>> r;
        job_detail::run_in_apartment(com, [&] {
            // An exception must not end the process from a background thread: it is the job's failure.
            try {
                r.emplace(fn(state->token));
            } catch (...) {
                r.emplace(std::unexpected(job_detail::exception_error()));
            }
        });
        finish(std::move(*r));
    });
    if (start_failure != 0) {
        state->start_failed = true;
        finish(std::unexpected(job_detail::start_error(name, start_failure)));
    }
    return Job<T>(std::move(state));
}

// Jobs of the group (every job when empty) that have started and not yet ended.
[[nodiscard]] std::size_t running_jobs(std::string_view group = {});
// True once no job of the group (every job when empty) runs; false after `limit`.
bool wait_for_jobs(std::string_view group, std::chrono::milliseconds limit);
// At the end of the process: asks the jobs that are not waited for to stop, waits up to
// `limit` for the jobs that must end first and a moment (EXIT_STOP_WAIT) for the others, and
// logs the names of any job still running after it. False when the process must end
// without unloading anything (a job is still running).
[[nodiscard]] bool finish_jobs_at_exit(std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds EXIT_STOP_WAIT = std::chrono::milliseconds(300);
// The process's end with `code`, after finish_jobs_at_exit(limit): returns `code` for main
// to return when nothing runs any more, else ends the process here without unloading.
[[nodiscard]] int end_of_process(int code, std::chrono::milliseconds limit);
// The start of the log line that names the jobs the process waits for at its end:
// "exit waits for pid=<id>: <names>".
inline constexpr std::string_view EXIT_WAITS_FOR_LOG = "exit waits for pid=";

inline constexpr UINT WM_APP_SHARE_DONE = WM_APP + 10;

// SplitMix64 output for state c (increment, then the finalising mix).
[[nodiscard]] constexpr std::uint64_t splitmix64(std::uint64_t c) noexcept {
    std::uint64_t z = c + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The one parked-result pattern: a mutex-guarded list of entries and per-window
// generations. Entry must have fields `result_id` (u64), `owner` (HWND) and
// `owner_generation` (u64).
template <class Entry>
class ParkedResults {
public:
    // The owner's current generation (0 for a handle never forgotten).
    [[nodiscard]] std::uint64_t generation(HWND owner) {
        std::lock_guard lock(mutex_);
        return generation_locked(owner);
    }

    // Parks `entry` (its owner_generation must be the one read at job start)
    // unless the owner was forgotten since; gives its new result id, or none.
    std::optional<std::uint64_t> park(Entry entry) {
        std::lock_guard lock(mutex_);
        if (generation_locked(entry.owner) != entry.owner_generation) return std::nullopt;
        entry.result_id = next_id_locked();
        std::uint64_t id = entry.result_id;
        entries_.push_back(std::move(entry));
        return id;
    }

    // Parks and posts `message` with lParam = the id; a failed post removes the entry again.
    bool park_and_post(Entry entry, UINT message, WPARAM wparam = 0) {
        HWND owner = entry.owner;
        auto id = park(std::move(entry));
        if (!id) return false;
        if (PostMessageW(owner, message, wparam, static_cast<LPARAM>(*id))) return true;
        remove(*id);
        return false;
    }

    std::optional<Entry> take(std::uint64_t id, HWND owner) {
        std::lock_guard lock(mutex_);
        std::uint64_t gen = generation_locked(owner);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->result_id == id && it->owner == owner && it->owner_generation == gen) {
                Entry e = std::move(*it);
                entries_.erase(it);
                return e;
            }
        }
        return std::nullopt;
    }

    void forget_owner(HWND owner) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [owner](const Entry& e) { return e.owner == owner; });
        for (auto& g : generations_) {
            if (g.first == owner) {
                if (g.second != UINT64_MAX) ++g.second;
                return;
            }
        }
        generations_.emplace_back(owner, 1);
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->result_id == id) {
                entries_.erase(it);
                return;
            }
        }
    }

    [[nodiscard]] std::size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    std::uint64_t generation_locked(HWND owner) const {
        for (const auto& g : generations_)
            if (g.first == owner) return g.second;
        return 0;
    }

    std::uint64_t next_id_locked() {
        for (;;) {
            std::uint64_t c = counter_.fetch_add(1);
            std::uint64_t id = splitmix64(c) & 0x7FFF'FFFF'FFFF'FFFFull;
            if (id < 2) continue;
            bool taken = false;
            for (const auto& e : entries_)
                if (e.result_id == id) taken = true;
            if (!taken) return id;
        }
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::pair<HWND, std::uint64_t>> generations_;
    std::atomic<std::uint64_t> counter_{1};
};

struct ShareJobResult {
    Result<std::string> link = std::string();  // the link, or why there is none
    std::uint64_t job_id = 0;
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

struct ShareJob {
    fs::path path;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
    std::uint64_t job_id = 0;
};

// Called by the worker: parks the link or the failure unless the owner was destroyed, then
// posts WM_APP_SHARE_DONE. False when the result was dropped (owner gone or the post failed).
bool park_share_result(const ShareJob& job, Result<std::string> link);
// The generation a job started now for `owner` carries (raised when the owner is forgotten).
[[nodiscard]] std::uint64_t completion_owner_generation(HWND owner);
[[nodiscard]] std::optional<ShareJobResult> completion_take_result(std::uint64_t result_id, HWND owner);
void completion_forget_owner(HWND owner);
// How many share results are parked now.
[[nodiscard]] std::size_t completion_parked_count();

}  // namespace qc
