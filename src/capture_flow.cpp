#include "capture_flow.h"

#include "console.h"
#include "capture.h"
#include "clipboard.h"
#include "compose.h"
#include "config.h"
#include "delay_pill.h"
#include "diag.h"
#include "history.h"
#include "ocr.h"
#include "output.h"
#include "overlay.h"
#include "picker.h"
#include "pin.h"
#include "png.h"
#include "pool.h"
#include "record.h"
#include "resample.h"
#include "scroll.h"
#include "session_end.h"
#include "share.h"
#include "telemetry.h"
#include "text.h"
#include "timefmt.h"
#include "tweak.h"
#include "window.h"

#include <shellapi.h>

#include <condition_variable>
#include <cstdio>
#include <cwctype>

namespace qc {
namespace {

void err_line(const std::string& line) { write_stderr_line(line); }

std::string trim_unicode(const std::string& s) {
    std::wstring w = to_wide(s);
    std::size_t a = 0, b = w.size();
    while (a < b && std::iswspace(w[a])) ++a;
    while (b > a && std::iswspace(w[b - 1])) --b;
    return to_utf8(w.substr(a, b - a));
}

// Removes the background save's file once a follow-up has taken the capture over.
void discard_auto_saved(const std::optional<fs::path>& saved) {
    if (!saved) return;
    remove_file_quietly(*saved);
    drop_file_from_clipboard(*saved);
}

RgbaImage compose_for_output(const RgbaImage& capture, const MatteStyle& style, const Config& cfg) {
    RgbaImage composed = compose_capture(capture, style.background, DEFAULT_MATTE_PADDING, COMPOSE_MODE_FREE,
                                         cfg.export_scale);
    return fit_to_max_edge(composed, cfg.output_max_edge);
}

struct FlowRun {
    Config cfg;
    RgbaImage capture;
    std::string title;
    std::vector<MatteStyle> styles;
    std::size_t initial = 0;
    std::shared_ptr<AutoSaveSlot> slot = std::make_shared<AutoSaveSlot>();
    std::string notice;  // shown in the picker
    std::optional<ScratchReleaseHold> large;  // held for a picture larger than its screen
};

// A scrolling capture's picture is taller than any screen, and the scratch it needed
// (its encodings, its matte) is worth giving back once it is done.
bool larger_than_monitor(const RgbaImage& picture, HMONITOR monitor) {
    MONITORINFO mi{sizeof mi};
    if (!GetMonitorInfoW(monitor, &mi)) return false;
    return LONG(picture.width) > mi.rcMonitor.right - mi.rcMonitor.left ||
           LONG(picture.height) > mi.rcMonitor.bottom - mi.rcMonitor.top;
}

// The line a saved capture ends with: "done …", or what kept it out of History.
void report_saved(const fs::path& path, const Status& indexed, const std::string& done) {
    if (const auto aside = take_history_index_moved_aside()) {
        // The new index holds this capture and what could be read of the old one: the message
        // says where the old one went and how much of it was kept.
        const std::string text = fill("{} (the history index could not be read and was moved aside as {}; {} of its "
                                      "entries kept, {} lost)",
                                      done, path_utf8(aside->path), aside->kept, aside->lost);
        diag_log(text);
        err_line(text);
        return;
    }
    if (indexed) {
        err_line(done);
        return;
    }
    const std::string text = saved_not_indexed_text(path, indexed.error());
    diag_log(text);
    err_line(text);
}

Status finish_with_matte(FlowRun& run, std::size_t i) {
    std::optional<Error> background_not_indexed;
    std::optional<fs::path> saved = take_auto_save(*run.slot, AUTO_SAVE_JOIN_LIMIT, &background_not_indexed);
    const MatteStyle& style = run.styles[i];
    if (i == run.initial && saved) {
        log_failure_not_acted_on(config_set_last_style(i), "remember the matte");
        const Status indexed = background_not_indexed ? Status(fail(*background_not_indexed)) : Status();
        report_saved(*saved, indexed, std::string("done [") + style.name + "] (auto-copy reused): " + path_utf8(*saved));
        return {};
    }
    RgbaImage image = compose_for_output(run.capture, style, run.cfg);
    // One encoding for the file and the clipboard.
    const std::string png = QC_TRY(with_context(encode_png(image), "write partial png"));
    Status indexed;
    fs::path path = QC_TRY(save_encoded_capture_png(image, png, style.name, captures_dir(run.cfg), run.title, &indexed));
    if (saved && !same_path(*saved, path)) remove_file_quietly(*saved);
    log_failure_not_acted_on(config_set_last_style(i), "remember the matte");
    if (auto c = copy_image_to_clipboard(image, path, png); !c) {
        // The capture is safe on disk: the message says where, and only the copy failed.
        Error e = std::move(c.error()).context("saved as " + path_utf8(path) + ", but not copied");
        e.category = ErrorCategory::SavedNotCopied;
        return fail(std::move(e));
    }
    report_saved(path, indexed,
                 std::string("done [") + style.name + "]: " + std::to_string(image.width) + "x" +
                     std::to_string(image.height) + " -> clipboard + " + path_utf8(path));
    return {};
}

// A follow-up failed before it took the capture over: the screenshot must not be
// lost. The background file stays; when the background save had been skipped,
// the remembered matte is saved now. The follow-up's error is still reported, and
// says so when that save failed too: the screenshot is then lost.
// A failure's cause as a user reads it: the program's own words, or the kind of
// failure for a system error, whose codes stay in the log and the details.
std::string cause_in_words(const Error& e) {
    if (e.source == ErrorSource::Message) return e.innermost();
    switch (classify_failure(e)) {
        case FailureKind::Timeout: return "the connection timed out";
        case FailureKind::Network: return "the network is not reachable";
        case FailureKind::AccessDenied: return "access was denied";
        case FailureKind::NotFound: return "a file it needs was not found";
        case FailureKind::Disk: return "the file could not be written";
        default: return "the system reported an error";
    }
}

// A follow-up that failed while the screenshot stands saved and copied: said in the
// picker, which comes back so the user can choose again; the details go to the log.
std::wstring follow_up_failed(std::string words, const Error& e) {
    // The details only where they say more than the words: a reason is said once.
    const std::string details = e.text();
    const std::string line = ascii_lower(details) == ascii_lower(words) ? words : words + " (" + details + ")";
    diag_log(line);
    err_line(line);
    (void)report_capture_failure(fail(e));
    return L"\u26A0 " + to_wide(words);
}

std::unexpected<Error> keep_capture_after_failure(FlowRun& run, const std::optional<fs::path>& saved, Error error) {
    if (!saved) {
        if (auto kept = finish_with_matte(run, run.initial); !kept)
            error.context("the screenshot was not saved (" + kept.error().text() + ")");
    }
    return fail(std::move(error));
}

// True when the re-snip took a new capture (or a recording) and saw it through; false
// when it was cancelled before anything new was taken.
Result<bool> resnip(FlowRun& run, OverlayOutcome outcome) {
    HMONITOR monitor = outcome.monitor;
    auto flow = [&](CaptureInput input) -> Result<bool> {
        QC_CHECK(run_capture_flow(std::move(input), monitor, std::nullopt));
        return true;
    };
    auto record = [&](const RecordingTarget& target) -> Result<bool> {
        QC_CHECK(run_recording(target, {.gif = run.cfg.record_gif}));
        return true;
    };
    auto scroll = [&](const ScrollTarget& target) -> Result<bool> {
        std::string title = scroll_target_title(target);
        ScrollCapture stitched = QC_TRY(run_scroll_capture_noted(target));
        if (stitched.saved_at_session_end) return true;
        return flow({CaptureInput::Image{std::move(stitched.image), std::move(stitched.ended_early), ImageArea::Region,
                                         std::move(title)}});
    };
    return std::visit(
        OverlayRoutes{
            [&](OverlayResult::Window& w) { return flow({CaptureInput::Window{std::move(w.image), w.hwnd}}); },
            [&](OverlayResult::Image& img) {
                return flow({CaptureInput::Image{std::move(img.image), {}, img.area, std::move(img.title)}});
            },
            [&](OverlayResult::Delay& d) -> Result<bool> {
                if (d.seconds != run.cfg.capture_delay_secs)
                    log_failure_not_acted_on(config_set_capture_delay(d.seconds), "remember the delay");
                auto counted = QC_TRY(report_delay_failure(run_delay_countdown(d.seconds)));
                if (!counted) return false;
                // The overlay opens again once counted down, and what is chosen there is routed as here.
                OverlayOutcome again = QC_TRY(run_overlay(true, d.seconds));
                return resnip(run, std::move(again));
            },
            [&](OverlayResult::RecordWindow& w) { return record(recording_target(w)); },
            [&](OverlayResult::RecordRegion& g) { return record(recording_target(g)); },
            [&](OverlayResult::ScrollWindow& w) { return scroll(scroll_target(w)); },
            [&](OverlayResult::ScrollRegion& g) { return scroll(scroll_target(g)); },
            // An overlay cancelled after a delay.
            [&](OverlayResult::Cancelled&) -> Result<bool> { return false; },
        },
        outcome.result.value);
}

}  // namespace

std::string image_title(ImageArea area, std::uint32_t w, std::uint32_t h) {
    return std::string(area == ImageArea::Screen ? "Screen " : "Region ") + std::to_string(w) + "\xC3\x97" +
           std::to_string(h);
}

std::string image_console_name(ImageArea area, std::uint32_t w, std::uint32_t h) {
    return std::string(area == ImageArea::Screen ? "screen " : "region ") + std::to_string(w) + "x" + std::to_string(h);
}

std::string scroll_target_title(const ScrollTarget& target) {
    const auto* window = std::get_if<ScrollTarget::Window>(&target.value);
    return window ? window_title(window->hwnd) : std::string();
}

std::string capture_fallback_title(std::uint32_t w, std::uint32_t h) {
    return "Capture " + std::to_string(w) + "\xC3\x97" + std::to_string(h);
}

Status save_capture_worker(AutoSaveJob job) {
    RgbaImage composed = compose_capture(job.capture, job.style.background, DEFAULT_MATTE_PADDING, COMPOSE_MODE_FREE,
                                         job.export_scale);
    RgbaImage image = fit_to_max_edge(composed, job.output_max_edge);
    std::lock_guard lock(job.slot->lock);
    if (job.slot->taken) return {};
    const std::string what = std::string("auto-copy failed [") + job.style.name + "]";
    auto png = encode_png(image);
    Status indexed;
    auto path = png ? save_encoded_capture_png(image, *png, job.style.name, job.folder, job.title, &indexed)
                    : fail(png.error());
    if (!path) {
        job.slot->failed = "could not save the capture in " + path_utf8(job.folder) + ": " + path.error().text();
        return fail(std::move(path.error()).context("could not save capture").context(what));
    }
    if (auto c = copy_image_to_clipboard(image, *path, *png); !c) {
        remove_file_quietly(*path);
        job.slot->failed = "could not copy the capture: " + c.error().text();
        return fail(std::move(c.error()).context(what));
    }
    if (indexed) {
        err_line(std::string("auto-copy [") + job.style.name + "]: " + path_utf8(*path));
    } else {
        err_line(std::string("auto-copy [") + job.style.name + "]: " + saved_not_indexed_text(*path, indexed.error()));
        job.slot->not_indexed = indexed.error();
    }
    job.slot->saved = *path;
    return {};
}

Job<void> start_auto_save(AutoSaveJob job) {
    // Its token is not consulted: a capture's save is never given up, it is waited for.
    return start_job({.name = std::string(AUTO_SAVE_JOBS)}, [job = std::move(job)](const CancelToken&) mutable -> Status {
        auto saved = save_capture_worker(std::move(job));
        if (!saved) {
            err_line(saved.error().text());
            // Logged as it happens: the flow may wait long for the user, or never ask.
            diag_log_failure("background save failed", saved.error());
        }
        return {};
    });
}

void wait_for_background_saves(std::chrono::milliseconds limit) {
    if (wait_for_jobs(AUTO_SAVE_JOBS, limit)) return;
    const Error late = job_detail::overdue_error(std::string(AUTO_SAVE_JOBS), limit);
    err_line(late.text());
    diag_log_failure("the end did not wait longer", late);
}

namespace {

// The slot's lock within `limit`; past it, the wait is said as a save that did not end.
std::unique_lock<std::timed_mutex> hold_slot(AutoSaveSlot& slot, std::chrono::milliseconds limit) {
    std::unique_lock lock(slot.lock, std::defer_lock);
    if (lock.try_lock_for(job_detail::bounded(limit))) return lock;
    const Error late = job_detail::overdue_error(std::string(AUTO_SAVE_JOBS), limit);
    err_line(late.text());
    diag_log_failure("the capture went on without its background save", late);
    return lock;
}

}  // namespace

std::optional<fs::path> take_auto_save(AutoSaveSlot& slot, std::chrono::milliseconds limit,
                                       std::optional<Error>* not_indexed) {
    const auto lock = hold_slot(slot, limit);
    slot.taken = true;
    // What a save that is still writing leaves is not the flow's: it saves for itself.
    if (!lock) return std::nullopt;
    if (not_indexed) *not_indexed = slot.not_indexed;
    return std::exchange(slot.saved, std::nullopt);
}

void give_back_auto_save(AutoSaveSlot& slot, std::optional<fs::path> saved, std::chrono::milliseconds limit) {
    const auto lock = hold_slot(slot, limit);
    if (!lock) return;
    slot.taken = false;
    slot.saved = std::move(saved);
}

void join_auto_save(Job<void>& save, std::chrono::milliseconds limit) {
    if (!save.valid()) return;
    // A failure of the save itself was logged as it happened; what is left is one that did
    // not end in time, which the flow goes on without (it saves itself when it must).
    if (auto ended = save.take(limit); !ended) {
        err_line(ended.error().text());
        diag_log_failure("the capture went on without its background save", ended.error());
    }
}

RgbaImage render_worker(const MatteStyle& style, const RgbaImage& source, float scale) {
    if (style.background.is_none()) return source;
    ComposeParams params{COMPOSE_MODE_FREE, 0.0f, scale, DEFAULT_MATTE_PADDING};
    RgbaImage canvas = render_matte_canvas(source.width, source.height, style.background, params);
    paste_capture_rounded(canvas, source, params);
    return canvas;
}

std::vector<RgbaImage> render_items_in_parallel(const std::vector<MatteStyle>& styles, const RgbaImage& source,
                                                float scale) {
    std::vector<RgbaImage> out(styles.size());
    parallel_for(styles.size(), [&](std::size_t i) { out[i] = render_worker(styles[i], source, scale); });
    return out;
}

Status report_capture_failure(Status result) {
    if (!result) send_failure_event("capture", result.error());
    return result;
}

Result<bool> report_delay_failure(Result<bool> result) {
    if (!result) send_failure_event("delay", result.error());
    return result;
}

Result<MatteStyle> require_matte_styles(const std::optional<MatteStyle>& style) {
    if (!style) return fail("no matte styles");
    return *style;
}

Status run_capture_flow(CaptureInput input, HMONITOR monitor, std::optional<std::size_t> preset) {
    FlowRun run;
    run.cfg = load_config();
    if (auto* live = std::get_if<CaptureInput::LiveWindow>(&input.value)) {
        run.title = window_title(live->hwnd);
        err_line("capturing: " + run.title);
        auto img = capture_window(live->hwnd);
        if (!img) return fail(std::move(img.error()).context("capture failed"));
        run.capture = std::move(*img);
    } else if (auto* win = std::get_if<CaptureInput::Window>(&input.value)) {
        run.title = window_title(win->hwnd);
        err_line("capturing: " + run.title);
        auto img = capture_window_live(win->hwnd);
        if (img) {
            run.capture = std::move(*img);
        } else {
            err_line("live window capture failed (" + img.error().text() + "); using freeze-frame crop");
            run.capture = std::move(win->crop);
        }
    } else {
        auto& im = std::get<CaptureInput::Image>(input.value);
        const bool titled = !trim_unicode(im.title).empty();
        run.title = titled ? im.title : image_title(im.area, im.image.width, im.image.height);
        err_line("capturing: " + (titled ? im.title : image_console_name(im.area, im.image.width, im.image.height)));
        run.capture = std::move(im.image);
        run.notice = std::move(im.notice);
    }
    if (trim_unicode(run.title).empty()) run.title = capture_fallback_title(run.capture.width, run.capture.height);
    if (larger_than_monitor(run.capture, monitor)) run.large.emplace();

    run.styles = build_matte_styles(run.capture);
    std::vector<std::string> names;
    for (const auto& s : run.styles) names.emplace_back(s.name);
    run.initial = remembered_matte(run.cfg.last_style);

    if (preset) {
        const std::size_t index = QC_TRY(matte_index_of_number(std::uint64_t(*preset) + 1));
        return finish_with_matte(run, index);
    }

    auto auto_save = [&run] {
        AutoSaveJob save{run.capture, captures_dir(run.cfg), run.title, run.styles[run.initial],
                         run.slot, run.cfg.export_scale, run.cfg.output_max_edge};
        if (run.large) save.large.emplace();
        return save;
    };
    // Left to itself when the flow ends without waiting for it (a failure is logged as it happens).
    Job<void> background = start_auto_save(auto_save());
    // A follow-up that failed gives the background result back; one taken before the save
    // ran stopped it, so it runs again and the picker's "copied" stays true.
    auto give_back = [&](std::optional<fs::path> saved) {
        const bool had = saved.has_value();
        if (!had) join_auto_save(background);
        give_back_auto_save(*run.slot, std::move(saved));
        if (!had) background = start_auto_save(auto_save());
    };

    const std::uint32_t w = run.capture.width, h = run.capture.height;
    float s = std::min(480.0f / static_cast<float>(std::max(w, h)), 1.0f);
    RgbaImage source = s < 1.0f ? resize_image(run.capture, static_cast<std::uint32_t>(static_cast<float>(w) * s),
                                               static_cast<std::uint32_t>(static_cast<float>(h) * s),
                                               ResampleFilter::Triangle)
                                : run.capture;
    auto started = std::chrono::steady_clock::now();
    std::vector<RgbaImage> previews = render_items_in_parallel(run.styles, source, s);
    if (capture_timing_enabled())
        err_line(fill("timing: {} previews in {}", previews.size(), format_elapsed(std::chrono::steady_clock::now() - started)));
    source = {};

    // The picker says "copied" from the start; should the background save fail, or be kept
    // out of History, the picker says that too once it is known.
    auto not_indexed = [slot = run.slot]() -> std::optional<PickerLateNotice> {
        // The save holds the slot while it runs: the picker asks again rather than wait.
        std::unique_lock lock(slot->lock, std::try_to_lock);
        if (!lock) return std::nullopt;
        if (slot->failed) return PickerLateNotice(L"\u26A0 " + to_wide(*slot->failed), false);
        if (!slot->saved || !slot->not_indexed) return std::nullopt;
        return PickerLateNotice(L"\u26A0 " + to_wide(saved_not_indexed_text(*slot->saved, *slot->not_indexed)));
    };
    std::wstring notice = run.notice.empty() ? std::wstring() : L"\u26A0 " + to_wide(run.notice);
    PickerOutcome outcome;
    // The tile the user had chosen stays chosen when the picker comes back.
    std::uint64_t selected = run.initial;
    for (;;) {
        // At the end of the session the save in flight gets what is left of the time Windows gives.
        outcome = QC_TRY(run_matte_picker(previews, names, monitor, selected, notice, not_indexed, [] {
            note_session_end_began();
            wait_for_background_saves(session_end_time_left());
        }));
        if (auto* sh = std::get_if<PickerOutcome::Share>(&outcome.value)) {
            auto saved = take_auto_save(*run.slot);
            const MatteStyle& style = run.styles[sh->index];
            RgbaImage image = compose_for_output(run.capture, style, run.cfg);
            Status indexed;
            fs::path path = QC_TRY(save_capture_png(image, style.name, captures_dir(run.cfg), run.title, &indexed));
            if (!indexed) report_saved(path, indexed, {});
            auto link = share_upload(path);
            if (!link) {
                // The screenshot the user has (file and clipboard) stays as it was.
                if (!saved || !same_path(*saved, path)) remove_file_quietly(path);
                give_back(std::move(saved));
                selected = sh->index;
                const Error error = std::move(link.error()).context("could not share this capture");
                notice = follow_up_failed("Could not share this capture: " + cause_in_words(error), error);
                continue;
            }
            if (saved && !same_path(*saved, path)) discard_auto_saved(saved);
            shell_open(*link);
            if (auto c = copy_text_to_clipboard(*link); !c) err_line("share link clipboard copy failed: " + c.error().text());
            log_failure_not_acted_on(config_set_last_style(sh->index), "remember the matte");
            err_line(std::string("shared [") + style.name + "]: " + *link);
            return {};
        }
        if (std::holds_alternative<PickerOutcome::CopyText>(outcome.value)) {
            auto saved = take_auto_save(*run.slot);
            track_event("quillcast_ocr_used");
            auto text = ocr_text(run.capture);
            if (!text) {
                give_back(std::move(saved));
                const Error error = std::move(text.error()).context("could not read text from this capture");
                notice = follow_up_failed("could not read text from this capture: " + cause_in_words(error), error);
                continue;
            }
            // The screenshot stays saved: the clipboard now takes the text, so the file is
            // the one copy of the picture left.
            if (!saved) QC_CHECK(with_context(finish_with_matte(run, run.initial), "the screenshot was not saved"));
            QC_CHECK(copy_text_to_clipboard(*text));
            err_line("ocr: " + std::to_string(text->size()) + " chars copied");
            return {};
        }
        break;
    }
    previews.clear();

    if (auto* c = std::get_if<PickerOutcome::Choose>(&outcome.value)) return finish_with_matte(run, c->index);
    if (std::holds_alternative<PickerOutcome::Cancel>(outcome.value)) {
        join_auto_save(background);
        auto saved = take_auto_save(*run.slot);
        if (saved) {
            err_line("cancelled (auto-copy stands): " + path_utf8(*saved));
            return {};
        }
        err_line("background auto-copy failed; retrying synchronously");
        return finish_with_matte(run, run.initial);
    }
    if (auto* t = std::get_if<PickerOutcome::Tweak>(&outcome.value)) {
        auto saved = take_auto_save(*run.slot);
        track_event("quillcast_editor_opened");
        // With the background file on disk the capture is safe and moves into the
        // editor; without it the flow still needs it to save should the editor fail.
        // The tab keeps that file until it has saved its own result, so closing it
        // unsaved never loses the capture.
        Status opened = open_in_editor(saved ? std::move(run.capture) : run.capture, run.styles, t->index, monitor,
                                       run.title, saved);
        if (!opened) return keep_capture_after_failure(run, saved, std::move(opened.error()));
        return {};
    }
    if (std::holds_alternative<PickerOutcome::Pin>(outcome.value)) return open_pin_window(run.capture, monitor);
    auto& again = std::get<PickerOutcome::Resnip>(outcome.value);
    // The first capture stays saved until the new one has been taken, so a re-snip that
    // is cancelled (Esc in the delay countdown) or fails leaves the user what they had.
    // The background save is let finish first: finishing later, it would put the old
    // picture on the clipboard over the new one.
    join_auto_save(background);
    auto saved = take_auto_save(*run.slot);
    err_line("reshoot: replacing the pending capture");
    auto replaced = resnip(run, std::move(again.outcome));
    if (!replaced) return keep_capture_after_failure(run, saved, std::move(replaced.error()));
    if (*replaced) {
        discard_auto_saved(saved);
        return {};
    }
    if (!saved) return finish_with_matte(run, run.initial);
    return {};
}

}  // namespace qc
