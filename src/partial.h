// Partial recording files and the recovery of the ones a crashed process left behind.
#pragma once

#include "error.h"
#include "files.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

inline constexpr std::uint64_t STALE_PARTIAL_AGE_SECS = 86'399;

// "<stem>.partial-<this pid>-<seq>.mp4" beside the final path.
[[nodiscard]] fs::path recording_partial_path(const fs::path& final_path, std::uint64_t seq);
[[nodiscard]] fs::path recording_partial_path_for(const fs::path& final_path, std::uint32_t pid, std::uint64_t seq);
// An export's: "<stem>.partial-export-<this pid>-<seq>.mp4" beside the final path, so the
// recovery never takes a cut-off export for a damaged recording.
[[nodiscard]] fs::path export_partial_path(const fs::path& final_path, std::uint64_t seq);
[[nodiscard]] fs::path export_partial_path_for(const fs::path& final_path, std::uint32_t pid, std::uint64_t seq);

// A folder entry that names a partial recording, GIF or export.
struct StalePartialName {
    std::string prefix;  // the final stem
    std::uint32_t owner_pid = 0;
    bool is_export = false;  // "<prefix>.partial-export-<pid>-<seq>.mp4"
};
[[nodiscard]] std::optional<StalePartialName> parse_stale_partial_name(std::string_view file_name);

struct StaleRecovery {
    std::size_t published = 0;  // renamed to a "-recovered" name
    std::size_t removed = 0;    // deleted as unplayable or incomplete
    // Partials that hold whole fragments but play in no form, renamed "<prefix>-damaged.mp4"
    // (or -damaged-N.mp4): where they are now.
    std::vector<fs::path> set_aside;
    [[nodiscard]] std::size_t handled() const noexcept { return published + removed + set_aside.size(); }
};

// Stale partials of recordings that ended without publishing them (a crash, a kill, a
// failed rename): an MP4 keeps every whole fragment and the whole samples of a torn last
// one (damaged fragments left out, times mended, a damaged index made anew), then is
// published as "<prefix>-recovered.mp4" (or -recovered-N.mp4) when it plays; a GIF is
// published as "<prefix>-recovered.gif" when it is complete, else made anew from its
// recording (set_gif_from_recording). An export's partial is
// published when it is finished and removed when it was cut off. Broken ones are deleted
// (each logged with its name and size); ones that cannot be judged yet stay. Never fails.
StaleRecovery recover_stale_recordings(const fs::path& folder);

// Makes a recording's GIF from its published file (export_gif_of_recording): how the
// recovery mends a GIF that was asked for and not written (the partial of one that is not
// whole). Until it is set, such a partial waits for a process that has it.
using GifFromRecording = Status (*)(const fs::path& video, const fs::path& gif, std::uint64_t n);
void set_gif_from_recording(GifFromRecording make) noexcept;

// How many partials of `folder` the next recovery would judge (their process has ended, or
// they are a day old). Never fails.
[[nodiscard]] std::size_t count_unrecovered_partials(const fs::path& folder);

// A recording's partial that could not be finalised after frames were written (a full
// disk): its whole fragments and samples kept as the recovery keeps them and, when that
// plays, published as
// "<final stem>-recovered.mp4" (or -recovered-N.mp4) beside `final_path`, the name the
// next start would give it. Returns the published path; on failure the partial stays.
[[nodiscard]] Result<fs::path> publish_unfinished_recording(const fs::path& partial, const fs::path& final_path);

// recover_stale_recordings on a thread of its own (recoveries of this process run one at
// a time), then `done` with its counts on that thread: a damaged leftover may hold the
// check of it up to PLAYABILITY_CHECK_LIMIT, and no start-up or window waits for that.
// Runs in the calling thread instead when no thread can be started.
void recover_stale_recordings_in_background(fs::path folder, std::function<void(const StaleRecovery&)> done = {});
// True once no background recovery is running; false after `limit`.
bool wait_for_background_recoveries(std::chrono::milliseconds limit);

// A GIF whose blocks lead from the header through at least one image to the trailer.
[[nodiscard]] bool is_complete_gif(std::span<const std::uint8_t> bytes) noexcept;

// The name a recording is staged under while it is deleted: "<file name>.quillcast-delete-<pid>-<seq>"
// in the same folder.
[[nodiscard]] fs::path staged_deletion_path(const fs::path& file, std::uint32_t pid, std::uint64_t seq);
// The owner process of a staged-deletion name, or none when the name is not one.
[[nodiscard]] std::optional<std::uint32_t> parse_staged_deletion_name(std::string_view file_name);
// Removes staged deletions that a finished process left behind (its own deletion could not
// remove them, or it ended in the middle); returns how many went. Never fails.
std::size_t remove_stale_deletions(const fs::path& folder);

// Removes the head copy kept beside a recording's partial (head_copy_path), once the
// partial is published or removed. Never fails.
void remove_head_copy(const fs::path& partial) noexcept;

// True when a playability failure may pass (I/O, Win32-facility HRESULTs, COM/MF start-up).
[[nodiscard]] bool is_transient_playability_error(const Error& error) noexcept;

// Whether a finished recording plays: validate_finalized_video, or a test's check.
[[nodiscard]] Status check_recording_playable(const fs::path& video);

// The program started as a playability check of one file (the recovery's checks run so,
// each in a process of its own that is ended when it runs out of time): checks it, writes
// the verdict on its standard output and ends the process with 0 (plays) or 1. None when
// `args` (the command line after the program) ask for something else.
std::optional<int> run_playability_check_if_asked(const std::vector<std::string>& args);

// The name of the event a check process holds while it runs: how a recovery tells a check
// process of the program's own (one whose starter has ended is ended) from the program itself.
[[nodiscard]] std::wstring playability_check_mark_name(std::uint32_t pid);

// How long a playability check may take: a media reader handed a damaged file can wait
// for ever.
inline constexpr std::chrono::seconds PLAYABILITY_CHECK_LIMIT{20};
// Test setting in the environment of the program a test starts: a shorter limit, in
// milliseconds.
inline constexpr wchar_t PLAYABILITY_LIMIT_ENV[] = L"QUILLCAST_TEST_PLAYABILITY_LIMIT_MS";
// PLAYABILITY_CHECK_LIMIT, or the shorter one a test set (in this process or through
// PLAYABILITY_LIMIT_ENV).
[[nodiscard]] std::chrono::milliseconds playability_check_limit() noexcept;

// Runs `work` on a thread of its own (in the multithreaded COM apartment) and waits for
// it at most `limit`. When the time runs out the thread is left to end by itself, and
// the error is ERROR_TIMEOUT under the context "<what> ran out of time".
[[nodiscard]] Status run_with_time_limit(std::function<Status()> work, std::chrono::milliseconds limit,
                                         const std::string& what);
// How many threads of time-limited work have not ended yet (waited for or timed out). Such
// a thread may be stuck in a media reader for good; the process then ends without
// unloading the reader (under Wine its unloading under a stuck thread crashes the process).
[[nodiscard]] std::uint32_t time_limited_work_still_running() noexcept;
// Whether the error is run_with_time_limit's time-out.
[[nodiscard]] bool is_time_limit_error(const Error& error) noexcept;

// check_recording_playable within PLAYABILITY_CHECK_LIMIT, never holding the caller longer.
[[nodiscard]] Status check_recording_playable_in_time(const fs::path& video);
// Tests: a shorter limit for check_recording_playable_in_time (0: the default).
void set_playability_check_limit_for_testing(std::chrono::milliseconds limit) noexcept;
// Tests: what a new start knows of this one's checks that ran out of time (nothing).
void forget_timed_out_checks_for_testing();

// The playability check the recovery and the recording session use; tests substitute their own.
using PlayabilityCheck = Status (*)(const fs::path& video);
// Installs `check` (nullptr restores validate_finalized_video); returns the previous one.
PlayabilityCheck set_playability_check(PlayabilityCheck check) noexcept;
// Tests: a disk with only `bytes` of room for the trial copies the checks make (none: the
// disk's own room); a copy that would pass it fails with ERROR_DISK_FULL.
void set_trial_copy_room_for_testing(std::optional<std::uint64_t> bytes) noexcept;

}  // namespace qc
