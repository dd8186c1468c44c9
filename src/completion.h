// Parked results: a worker parks a result for a window and posts it an id; the
// window takes it on its own thread. Destroying a window bumps its generation,
// so late results never reach it or a new window that reuses the handle.
#pragma once

#include "files.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qc {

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
    bool ok = false;
    std::string text;  // the link, or the error chain joined by ": "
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

// Whether a share job got its link (the text is the link) or failed (the text is the error).
enum class ShareOutcome : std::uint8_t { Shared, Failed };
// Called by the worker: parks the outcome unless the owner was destroyed, then posts
// WM_APP_SHARE_DONE. False when the result was dropped (owner gone or the post failed).
bool park_share_result(const ShareJob& job, ShareOutcome outcome, std::string text);
// The generation a job started now for `owner` carries (raised when the owner is forgotten).
[[nodiscard]] std::uint64_t completion_owner_generation(HWND owner);
[[nodiscard]] std::optional<ShareJobResult> completion_take_result(std::uint64_t result_id, HWND owner);
void completion_forget_owner(HWND owner);
// How many share results are parked now.
[[nodiscard]] std::size_t completion_parked_count();

}  // namespace qc
