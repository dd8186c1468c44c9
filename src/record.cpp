#include "record.h"

#include "com.h"
#include "console.h"
#include "clipboard.h"
#include "clock.h"
#include "config.h"
#include "completion.h"
#include "diag.h"
#include "gif.h"
#include "handle.h"
#include "hotkeys.h"
#include "media_backend.h"
#include "modal_loop.h"
#include "mp4_fragments.h"
#include "partial.h"
#include "recdone.h"
#include "text.h"
#include "record_pill.h"
#include "record_worker.h"
#include "timefmt.h"
#include "window.h"

#include <chrono>
#include <thread>

namespace qc {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<std::uint32_t> FINALIZE_WAIT_MS{RECORDING_FINALIZE_WAIT_SECS * 1000};

// The worker's job and what it hands back: whether it has finished, and its outcome
// (or that it ended by an internal fault: the job's failure).
class WorkerThread {
public:
    explicit WorkerThread(RecordingWorkerJob job) : job_(start_recording_worker(std::move(job))) {}

    [[nodiscard]] bool finished() const { return job_.done(); }
    // True once it has finished; false after `limit`.
    bool wait_for(std::chrono::milliseconds limit) const { return job_.wait_for(limit); }
    // The finished worker's outcome, or none when it ended by an internal fault (or never started).
    [[nodiscard]] std::optional<WorkerOutcome> take() {
        auto outcome = job_.take();
        if (!outcome) return std::nullopt;
        return std::move(*outcome);
    }
    // Lets a worker that never finished run on without anyone waiting for it.
    void let_run() noexcept { job_.release(); }

private:
    Job<WorkerOutcome> job_;
};

// The recording run_recording runs, for the end of the session; main thread only.
struct ActiveRecording {
    RecordingShared* shared = nullptr;
    const WorkerThread* worker = nullptr;
    fs::path partial;
    fs::path final_path;
    bool published = false;  // by the end of the session, before the recording's own loop ended
    // The GIF's partial when a GIF was asked for (empty otherwise): left empty as the mark of
    // a GIF the end of the session left no time for, which the next start makes.
    fs::path gif_mark;
};
ActiveRecording* ACTIVE_RECORDING = nullptr;

struct LateFinalizeJob {
    fs::path partial_path;
    fs::path final_path;
    WorkerThread worker;
    RecordingSharedPtr shared;
};

// The joined worker's verdict on the file it wrote.
enum class Verdict { Panicked, Failed, Unfinished, Kept, Finished };

Verdict verdict_of(const std::optional<WorkerOutcome>& outcome, const RecordingShared& shared) {
    if (!outcome) return Verdict::Panicked;
    if (!shared.error()) return Verdict::Finished;
    // A failure after frames were written: the file was finalised with what there was,
    // or (a full disk) could not be, and is cut back to what plays.
    if (outcome->finalized) return Verdict::Kept;
    return outcome->unfinished ? Verdict::Unfinished : Verdict::Failed;
}

void late_finalize_recording(LateFinalizeJob job) {
    ComScope com;
    if (!job.worker.wait_for(std::chrono::seconds(LATE_FINALIZE_SECS))) {
        diag_log("late recording finalize never completed; partial left for startup recovery");
        job.worker.let_run();
    } else {
        std::optional<WorkerOutcome> outcome = job.worker.take();
        switch (verdict_of(outcome, *job.shared)) {
        case Verdict::Panicked:
            diag_log("late recording worker panicked");
            break;
        case Verdict::Failed:
            diag_log_failure("late recording capture failed; partial left for startup recovery",
                             job.shared->error().value_or(Error{}));
            break;
        case Verdict::Unfinished:
            // The same rule as when the session itself sees the failure.
            if (auto kept = publish_unfinished_recording(job.partial_path, job.final_path))
                diag_log("late recording capture failed after frames were written; what plays is kept as " +
                         path_utf8(kept->filename()) + ": " + job.shared->error().value_or(Error{}).text());
            else
                diag_log_failure("late recording capture failed; partial left for startup recovery",
                                 job.shared->error().value_or(Error{}));
            break;
        case Verdict::Kept:
            diag_log("late recording capture failed after frames were written; keeping them: " +
                     job.shared->error().value_or(Error{}).text());
            [[fallthrough]];
        case Verdict::Finished:
            if (auto playable = check_recording_playable_in_time(job.partial_path); !playable) {
                diag_log_failure("late recording failed validation; partial left for startup recovery",
                                 playable.error());
            } else if (auto published = publish_recording(job.partial_path, job.final_path); !published) {
                diag_log_failure("late recording publish failed; the partial file is kept in the videos folder",
                                 published.error());
            } else {
                diag_log("late recording finalized and published as " + path_utf8(job.final_path.filename()));
            }
            break;
        }
    }
    PENDING_RECORDING_FINALIZATIONS.fetch_sub(1);
}

// Runs the thread's messages until the pill is gone. A WM_QUIT from anyone else (the
// application quitting) ends the loop too and is passed on.
void run_pill_loop(RecordingPill& pill) { (void)run_until_window_gone(pill.hwnd()); }

Status region_inside_its_monitor(const RecordingTarget& target) {
    const auto* region = std::get_if<RecordingTarget::Region>(&target.target);
    if (!region) return {};
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(region->monitor, &mi) || region->left < mi.rcMonitor.left || region->top < mi.rcMonitor.top ||
        region->right > mi.rcMonitor.right || region->bottom > mi.rcMonitor.bottom)
        return fail(std::string(RECORDING_REGION_ERROR));
    return {};
}

// The recording's end in words when the disk filled up, else nothing.
std::string disk_full_words(const WorkerOutcome& outcome) {
    return outcome.disk_full ? "The disk holding the videos folder is full, so the recording stopped. " : "";
}

// What a failed recording does with its partial file.
enum class PartialFile : std::uint8_t { Remove, KeepForRecovery };

// Every way out before publication: the log line, and the files removed (failures
// ignored); a finalised partial is kept for recovery.
std::unexpected<Error> judged_failure(std::string_view log_line, const fs::path& partial, const fs::path& final_gif,
                                      Error error, PartialFile partial_file) {
    const bool keep_partial = partial_file == PartialFile::KeepForRecovery;
    diag_log(log_line);
    // A kept partial is named in the error: unless it went with its folder.
    if (keep_partial && GetFileAttributesW(partial.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const fs::path folder = partial.parent_path();
        const bool folder_gone = GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
        diag_log(folder_gone ? "recording folder removed during the recording; nothing kept"
                             : "recording file removed during the recording; nothing kept");
        return std::unexpected(make_error(
            folder_gone ? "The videos folder " + path_utf8(folder) +
                              " was removed during the recording, and the recording with it: nothing could be kept."
                        : "The recording's file " + path_utf8(partial) +
                              " was removed during the recording: nothing could be kept."));
    }
    if (!keep_partial) {
        remove_file_quietly(partial);
        remove_head_copy(partial);
    }
    remove_file_quietly(final_gif);
    return std::unexpected(std::move(error));
}

// One count in PENDING_RECORDING_FINALIZATIONS, given back exactly once: when the file
// is published or given up, on any way out (an internal fault included), unless the
// late finaliser took it over.
class PendingFinalization {
public:
    PendingFinalization() { PENDING_RECORDING_FINALIZATIONS.fetch_add(1); }
    PendingFinalization(const PendingFinalization&) = delete;
    PendingFinalization& operator=(const PendingFinalization&) = delete;
    ~PendingFinalization() { give_back(); }
    void give_back() noexcept {
        if (held_) PENDING_RECORDING_FINALIZATIONS.fetch_sub(1);
        held_ = false;
    }
    void hand_over() noexcept { held_ = false; }

private:
    bool held_ = true;
};

// Where one recording is written, and how; the folder is made.
struct RecordingPlan {
    std::uint32_t fps = 30;
    AudioSource audio = AudioSource::Off;
    bool window_target = false;
    fs::path final_mp4, final_gif, partial;
    std::uint64_t seq = 0;  // the partial's number, also the GIF's
};

Result<RecordingPlan> plan_recording(const RecordingTarget& target, bool gif) {
    RecordingPlan plan;
    const Config cfg = load_config();
    plan.fps = cfg.record_fps == 60 ? 60 : 30;
    plan.audio = audio_source_from_setting(cfg.record_audio);
    const AudioSource audio = plan.audio;
    const std::string_view audio_used = audio == AudioSource::System ? "system" : audio == AudioSource::Mic ? "mic" : "off";
    if (cfg.record_audio != audio_used)
        diag_log(fill("record_audio \"{}\" is not a known value (off, system or mic); recording with audio={}",
                      cfg.record_audio, audio_used));
    plan.window_target = std::holds_alternative<RecordingTarget::Window>(target.target);
    diag_log(fill("recording start target={} audio={} gif={} fps={}", plan.window_target ? "window" : "region",
                  audio_used, gif, plan.fps));

    const fs::path folder = videos_dir(cfg);
    if (auto made = ensure_directory(folder); !made) {
        Error error = videos_folder_start_error(std::move(made.error()), folder, true);
        diag_log("recording could not start: " + error.text());
        return fail(std::move(error));
    }
    const std::string stamp = format_time(local_now(), "%Y%m%d-%H%M%S%3f");
    plan.final_mp4 = folder / path_from_utf8("quillcast-" + stamp + ".mp4");
    plan.final_gif = folder / path_from_utf8("quillcast-" + stamp + ".gif");
    plan.seq = RECORDING_PARTIAL_SEQ.fetch_add(1);
    plan.partial = recording_partial_path(plan.final_mp4, plan.seq);
    remove_file_quietly(plan.partial);
    remove_head_copy(plan.partial);
    return plan;
}

// The pill and its loop, until the pill is gone; the error when it could not be shown.
std::optional<Error> run_recording_controls(const RecordingSharedPtr& shared, const RecordingTarget& target) {
    auto pill = RecordingPill::create(shared, target);
    if (!pill) return std::move(pill.error());
    run_pill_loop(**pill);
    // The pill goes before its state does, whatever ended the loop.
    return std::nullopt;
}

// Waits for the stopped worker to finish the file. When it takes too long, the late
// finaliser takes the worker and the pending count over, and the error says so.
Status wait_for_worker(WorkerThread& worker, const RecordingPlan& plan, const RecordingSharedPtr& shared,
                       PendingFinalization& pending, std::vector<MSG>& held_hotkeys) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(FINALIZE_WAIT_MS.load());
    while (!worker.finished()) {
        if (Steady::now() >= deadline) {
            diag_log("recording finalize timeout; supervising in the background");
            ACTIVE_RECORDING = nullptr;
            LateFinalizeJob job{plan.partial, plan.final_mp4, std::move(worker), shared};
            // Not stopped by a token: it only waits, bounded, for the worker, which the
            // recording's stop has already told to end.
            auto late = start_job({.name = "late recording finaliser"},
                                  [job = std::move(job)](const CancelToken&) mutable -> Status {
                                      late_finalize_recording(std::move(job));
                                      return {};
                                  });
            if (late.start_failed()) {
                pending.give_back();
                internal_fault("start the late recording finaliser");
            }
            pending.hand_over();
            return fail(
                "This recording is taking unusually long to finish. Quillcast keeps finalizing it in the "
                "background; if that succeeds, the video appears in your videos folder.");
        }
        pump_messages_except_close(&held_hotkeys);
        Sleep(25);
    }
    return {};
}

// Judges the finished worker's file and publishes what may be kept; returns the published
// path. Every failure has logged and removed (or kept for recovery) its files.
Result<fs::path> publish_judged_recording(const RecordingPlan& plan, std::optional<Error> controls_error,
                                          Verdict verdict, const std::optional<WorkerOutcome>& outcome,
                                          const RecordingShared& shared) {
    const fs::path& partial = plan.partial;
    const fs::path& final_gif = plan.final_gif;
    if (controls_error)
        return judged_failure("recording controls failed", partial, final_gif,
                              std::move(*controls_error).context("recording controls failed"), PartialFile::Remove);
    if (verdict == Verdict::Panicked)
        return judged_failure("recording worker panic", partial, final_gif, make_error("recorder worker panicked"),
                              PartialFile::Remove);
    if (verdict == Verdict::Failed)
        return judged_failure("recording capture failed: " + shared.error()->text(), partial, final_gif,
                              *shared.error(), PartialFile::Remove);
    if (verdict == Verdict::Unfinished) {
        // Frames were written but the file could not be finished (a full disk): its torn
        // fragment keeps its whole samples and what plays is kept, as the next start would.
        auto kept = publish_unfinished_recording(partial, plan.final_mp4);
        if (!kept && (is_time_limit_error(kept.error()) || is_transient_playability_error(kept.error()))) {
            // Checking what plays takes a copy beside the file: on a full disk there may be
            // no room for it, and the next start with room publishes it.
            const bool no_room = is_disk_full_error(kept.error());
            const std::string where = path_utf8(partial);
            return judged_failure("recording capture failed", partial, final_gif,
                                  Error(*shared.error())
                                      .context(disk_full_words(*outcome) +
                                               (no_room ? "There is no room to check what was recorded, so it is kept at " +
                                                              where + " and published at the first start with room for it"
                                                        : "What was recorded could not be checked yet, so it is kept at " +
                                                              where + " and published at the next start")),
                                  PartialFile::KeepForRecovery);
        }
        if (!kept)
            return judged_failure("recording capture failed", partial, final_gif,
                                  Error(*shared.error()).context(disk_full_words(*outcome) + "Nothing of it plays."),
                                  PartialFile::Remove);
        return *kept;
    }
    // From here on the file is finalised: a failed check or rename keeps it for recovery.
    if (auto valid = check_recording_playable_in_time(partial); !valid)
        return judged_failure(
            "recording validation failed", partial, final_gif,
            std::move(valid.error())
                .context("recording failed its final integrity check; recovery file kept at " + path_utf8(partial)),
            PartialFile::KeepForRecovery);
    if (auto published = publish_recording(partial, plan.final_mp4); !published)
        return judged_failure("recording publish failed", partial, final_gif, std::move(published.error()),
                              PartialFile::KeepForRecovery);
    return plan.final_mp4;
}

// A recording that stopped early but kept what it had: the error its caller reports, with
// the notes for the editor. None for a whole recording.
std::optional<Error> stopped_early_error(Verdict verdict, const WorkerOutcome& outcome, const RecordingShared& shared,
                                         const fs::path& published_mp4, bool gif, std::vector<std::string>& notes) {
    if (verdict != Verdict::Kept && verdict != Verdict::Unfinished) return std::nullopt;
    diag_log_failure(verdict == Verdict::Kept ? "recording capture failed; what was recorded is kept"
                                              : "recording capture failed; what plays is kept as " +
                                                    path_utf8(published_mp4.filename()),
                     *shared.error());
    notes.push_back(outcome.disk_full ? "the disk is full" : "recording stopped early");
    // A file that could not be finished leaves no frames for the GIF that was asked for.
    const std::string no_gif = verdict == Verdict::Unfinished && gif ? "; the GIF could not be made" : "";
    Error stopped_early = Error(*shared.error())
                              .context(outcome.disk_full
                                           ? disk_full_words(outcome) + "What was recorded up to then is saved as " +
                                                 path_utf8(published_mp4) + no_gif
                                           : "The recording stopped early; what was recorded is saved as " +
                                                 path_utf8(published_mp4) + no_gif);
    if (!no_gif.empty()) {
        diag_log(outcome.disk_full ? "recording gif not made: the disk is full"
                                   : "recording gif not made: the recording could not be finished");
        notes.push_back("GIF unavailable");
    }
    return stopped_early;
}

// The GIF from the worker's frames, when it kept any; its frames are let go either way.
std::optional<fs::path> make_recording_gif(WorkerOutcome& outcome, const RecordingPlan& plan,
                                           std::vector<std::string>& notes) {
    if (outcome.gif_frames.empty()) return std::nullopt;
    std::optional<fs::path> gif_path;
    if (auto made = export_recording_gif(outcome.gif_frames, plan.final_gif, plan.seq, plan.fps); !made) {
        diag_log("recording gif failed: " + made.error().text());
        write_stderr_line("recording gif failed: " + made.error().text());
        notes.push_back("GIF unavailable");
    } else {
        gif_path = plan.final_gif;
    }
    outcome.gif_frames.clear();
    outcome.gif_frames.shrink_to_fit();
    return gif_path;
}

// The published recording's log lines, the clipboard, and the video editor.
void hand_over_published_recording(const fs::path& published_mp4, std::optional<fs::path> gif_path,
                                   const RecordingShared& shared, std::vector<std::string>& notes) {
    // The frames of the file published: one cut back to what plays holds fewer than were taken.
    std::uint32_t frames = shared.frames.load();
    if (const auto layout = read_fragment_layout(published_mp4); layout && layout->video_samples > 0)
        frames = std::uint32_t(std::min<std::uint64_t>(layout->video_samples, 0xFFFFFFFFu));
    const std::uint64_t seconds = shared.seconds_recorded(real_clock().now());
    diag_log(fill("recording complete frames={} seconds={}", frames, seconds));
    write_stderr_line(fill("recorded {} frames -> {}", frames, path_utf8(published_mp4)));

    if (auto copied = copy_file_to_clipboard(published_mp4); !copied) {
        diag_log_failure("recording clipboard copy failed", copied.error());
        write_stderr_line("recording clipboard copy failed: " + copied.error().text());
        notes.push_back("clipboard unavailable");
    }

    FinishedRecording finished;
    finished.path = published_mp4;
    finished.gif_path = std::move(gif_path);
    finished.frames = frames;
    finished.duration_secs = seconds;
    if (!notes.empty()) finished.notice = format_recording_saved_status(notes);
    // The recording is published either way.
    log_failure_not_acted_on(open_video_editor(finished), "open the video editor");
}

}  // namespace

void pump_messages_except_close(std::vector<MSG>* held) {
    MSG msg;
    for (;;) {
        if (!PeekMessageW(&msg, nullptr, 0, WM_PAINT, PM_REMOVE) &&
            !PeekMessageW(&msg, nullptr, WM_QUERYENDSESSION, 0xFFFFFFFFu, PM_REMOVE))
            return;
        if (msg.message == WM_QUIT) {
            pass_quit_on(msg.wParam);
            return;
        }
        if (held && is_capture_hotkey_message(msg)) {
            held->push_back(msg);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

Status publish_recording(const fs::path& partial, const fs::path& final_path) {
    if (!MoveFileExW(partial.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_error("publish finalized recording; recovery file kept at " + path_utf8(partial)));
    remove_head_copy(partial);
    return {};
}

std::string format_recording_saved_status(const std::vector<std::string>& notes) {
    std::string out = "recording saved";
    for (const auto& n : notes) out += " \u00b7 " + n;
    return out;
}

void set_recording_finalize_wait_for_testing(std::chrono::milliseconds wait) noexcept {
    FINALIZE_WAIT_MS.store(static_cast<std::uint32_t>(wait.count()));
}

Status run_recording(const RecordingTarget& target, RecordingOptions options) {
    const bool gif = options.gif;
    QC_CHECK(region_inside_its_monitor(target));
    QC_CHECK(require_media_foundation());
    const RecordingPlan plan = QC_TRY(plan_recording(target, gif));

    auto shared = std::make_shared<RecordingShared>(real_clock().now());
    if (plan.window_target) SetForegroundWindow(std::get<RecordingTarget::Window>(target.target).hwnd);

    WorkerThread worker(RecordingWorkerJob{target, plan.partial, shared, plan.fps, gif, plan.audio});
    // The GIF asked for is owed from the start: its partial, empty until the GIF is written,
    // tells the next start to make it from the recording should the process end first (a
    // kill, a crash, a session end).
    const fs::path gif_mark = gif ? gif_partial_path(plan.final_gif, plan.seq) : fs::path();
    if (gif && !UniqueFile(CreateFileW(gif_mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                       nullptr)))
        diag_log_failure("the mark of the GIF to make could not be written", last_error("create " + path_utf8(gif_mark)));
    ActiveRecording active{shared.get(), &worker, plan.partial, plan.final_mp4, false, gif_mark};
    ACTIVE_RECORDING = &active;
    ScopeExit not_active([] { ACTIVE_RECORDING = nullptr; });

    std::optional<Error> controls_error = run_recording_controls(shared, target);

    shared->stop.cancel();
    PendingFinalization pending;
    // PrintScreen pressed while the file is finished reaches the application once this
    // recording is over, whichever way it ends.
    std::vector<MSG> held_hotkeys;
    ScopeExit post_held([&] {
        for (const MSG& m : held_hotkeys) post_again(m);
    });
    QC_CHECK(wait_for_worker(worker, plan, shared, pending, held_hotkeys));

    std::optional<WorkerOutcome> outcome = worker.take();
    const Verdict verdict = verdict_of(outcome, *shared);
    // The end of the session may have published the file already, under the recording's loop.
    fs::path published_mp4 = plan.final_mp4;
    if (!active.published) {
        auto judged = publish_judged_recording(plan, std::move(controls_error), verdict, outcome, *shared);
        // The GIF stays owed while the recording's partial is kept for the next start.
        if (!judged && !gif_mark.empty() && GetFileAttributesW(plan.partial.c_str()) == INVALID_FILE_ATTRIBUTES)
            remove_file_quietly(gif_mark);
        published_mp4 = QC_TRY(std::move(judged));
    }
    pending.give_back();

    std::vector<std::string> notes;
    std::optional<Error> stopped_early = stopped_early_error(verdict, *outcome, *shared, published_mp4, gif, notes);
    std::optional<fs::path> gif_path = make_recording_gif(*outcome, plan, notes);
    // Written, or its failure said: nothing is owed any more (a GIF whose rename failed keeps
    // its whole partial, which the next start publishes).
    if (!gif_mark.empty() && file_size_or_zero(gif_mark) == 0) remove_file_quietly(gif_mark);
    hand_over_published_recording(published_mp4, std::move(gif_path), *shared, notes);
    if (stopped_early) return fail(std::move(*stopped_early));
    return {};
}

std::optional<std::string> stop_recording_for_session_end(std::chrono::milliseconds limit) {
    if (!ACTIVE_RECORDING) return std::nullopt;
    ActiveRecording& active = *ACTIVE_RECORDING;
    const bool was_running = !active.shared->stop.cancelled();
    active.shared->stop.cancel();
    if (auto pill = find_window_by_class(to_utf8(RECORDING_PILL_CLASS), GetCurrentProcessId()))
        PostMessageW(*pill, WM_CLOSE, 0, 0);
    // Messages other threads send here are answered meanwhile: the worker may wait on one.
    const auto deadline = Steady::now() + limit;
    while (!active.worker->finished() && Steady::now() < deadline) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        (void)active.worker->wait_for(std::chrono::milliseconds(20));
    }
    const std::string file = path_utf8(active.partial.filename());
    const char* how = was_running ? "was stopped" : "had ended";
    if (!active.worker->finished())
        return qc::fill("the recording {}; its file {} was still being finished (what it holds is recovered at the next start)",
                    was_running ? "was stopped" : "was ending", file);
    // The end of the session leaves no time for the recording's own loop: the finished file
    // is published here, under the name the log gives.
    if (!active.published && !active.shared->error()) {
        if (auto valid = check_recording_playable_in_time(active.partial); !valid)
            return qc::fill("the recording {}; its file {} did not pass its check and is kept for recovery at the next "
                            "start ({})", how, file, valid.error().text());
        if (auto published = publish_recording(active.partial, active.final_path); !published)
            return qc::fill("the recording {}; its file {} is kept for recovery at the next start ({})", how, file,
                            published.error().text());
        active.published = true;
        // No time is left for the GIF: its mark makes the next start make it from the recording.
        const bool marked = !active.gif_mark.empty() &&
                            UniqueFile(CreateFileW(active.gif_mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        return qc::fill("the recording {} and published as {}{}", how, path_utf8(active.final_path.filename()),
                        marked ? " (its GIF is made from it at the next start)" : "");
    }
    return qc::fill("the recording {}; its file {} is finished", how, file);
}

void recui_close_timer(std::uint64_t seconds) {
    const auto give_up = Steady::now() + std::chrono::seconds(120);
    while (RECORDING_LOOP_STARTED.load() == 0) {
        if (Steady::now() >= give_up) return;
        Sleep(50);
    }
    Sleep(static_cast<DWORD>(std::min<std::uint64_t>(seconds, 0x7FFFFFFFu / 1000) * 1000));
    if (auto pill = find_window_by_class(to_utf8(RECORDING_PILL_CLASS), GetCurrentProcessId()))
        PostMessageW(*pill, WM_CLOSE, 0, 0);
}

bool wait_for_pending_finalizations(std::uint32_t timeout_ms) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
    if (PENDING_RECORDING_FINALIZATIONS.load() != 0) diag_log("quit waits for recordings still being finalised");
    while (PENDING_RECORDING_FINALIZATIONS.load() != 0) {
        const auto now = Steady::now();
        if (now >= deadline) return false;
        // WM_CLOSE stays queued: it is what asked for this wait.
        pump_messages_except_close();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        Sleep(static_cast<DWORD>(std::clamp<long long>(left, 0, 50)));
    }
    return true;
}

}  // namespace qc
