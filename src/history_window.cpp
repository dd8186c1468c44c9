#include "history_window.h"

#include "console.h"
#include "clipboard.h"
#include "completion.h"
#include "compose.h"
#include "config.h"
#include "diag.h"
#include "gdi.h"
#include "handle.h"
#include "icon.h"
#include "matte.h"
#include "output.h"
#include "png.h"
#include "pool.h"
#include "resample.h"
#include "share.h"
#include "state.h"
#include "text.h"
#include "timefmt.h"
#include "tweak.h"
#include "window.h"

#include <shellscalingapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qc {

// Finds the captures of one opening or reload and decodes them on the pool, from a
// thread of its own, so the window stays responsive and fills in from the top whatever
// the index holds. The entries come newest first, their files not yet looked at: an
// entry whose file is not there gets no card. Cards come out in entry order: the window
// takes the finished prefix, skipping entries that failed, up to HISTORY_LIMIT cards.
class HistoryThumbnailLoad {
public:
    HistoryThumbnailLoad(HWND window, std::vector<Entry> entries, int box_width, int box_height,
                         std::vector<fs::path> folders)
        : window_(window),
          entries_(std::move(entries)),
          folders_(std::move(folders)),
          box_width_(box_width),
          box_height_(box_height),
          slots_(entries_.size(), Slot::Pending),
          prepared_(entries_.size(), false),
          thumbs_(entries_.size()) {}
    HistoryThumbnailLoad(const HistoryThumbnailLoad&) = delete;
    HistoryThumbnailLoad& operator=(const HistoryThumbnailLoad&) = delete;
    ~HistoryThumbnailLoad() { cancel_and_join(); }

    // A card made earlier for the same capture is used as it is, once its file is found
    // to be still there.
    void reuse(std::vector<HistoryThumbnail>& previous) {
        std::lock_guard lock(mutex_);
        std::unordered_map<std::wstring, std::vector<std::size_t>> by_path;
        for (std::size_t k = 0; k < previous.size(); ++k)
            if (!previous[k].pixels.empty()) by_path[previous[k].path.native()].push_back(k);
        for (std::size_t i = 0; i < entries_.size() && !by_path.empty(); ++i) {
            const Entry& e = entries_[i];
            auto found = by_path.find(e.path.native());
            if (found == by_path.end()) continue;
            auto& candidates = found->second;
            auto it = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t k) {
                const HistoryThumbnail& t = previous[k];
                return t.saved_at == e.saved_at && t.width == e.width && t.height == e.height && t.source == e.source &&
                       t.style == e.style;
            });
            if (it == candidates.end()) continue;
            thumbs_[i] = std::move(previous[*it]);
            prepared_[i] = true;
            candidates.erase(it);
            if (candidates.empty()) by_path.erase(found);
        }
    }

    void start() {
        {
            std::lock_guard lock(mutex_);
            if (std::find(slots_.begin(), slots_.end(), Slot::Pending) == slots_.end()) return;
        }
        // The window waits for its cards: a load that fails leaves the rest without thumbnails.
        thread_ = start_job(
            {.name = "history cards",
             .report_failure =
                 [this](const Error& e) {
                     diag_log_failure("history cards failed", e);
                     give_up_pending();
                 }},
            [this](const CancelToken& stop) -> Status {
                run(stop);
                return {};
            },
            stop_);
        if (thread_.start_failed()) run(stop_);  // no thread to be had: make the cards now
    }

    void cancel_and_join() {
        stop_.cancel();
        if (thread_.valid()) (void)thread_.take();
    }

    // Moves out the cards of the finished prefix, in order, of the newest HISTORY_LIMIT
    // entries whose files were found (one that fails to decode leaves no card).
    void take_ready(std::vector<HistoryThumbnail>& out) {
        std::lock_guard lock(mutex_);
        notified_ = false;
        while (next_ < slots_.size() && slots_[next_] != Slot::Pending) {
            const bool found = slots_[next_] == Slot::Ready || slots_[next_] == Slot::NoCard;
            if (found && found_taken_ < HISTORY_LIMIT) {
                if (slots_[next_] == Slot::Ready) out.push_back(std::move(thumbs_[next_]));
                ++found_taken_;
            }
            slots_[next_] = Slot::Taken;
            ++next_;
        }
    }

    // How many of the entries taken so far were found: the ones the window lists.
    [[nodiscard]] std::size_t found() {
        std::lock_guard lock(mutex_);
        return found_taken_;
    }

    // Every finished card, also those behind an unfinished one (after cancel_and_join).
    void take_all_ready(std::vector<HistoryThumbnail>& out) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i] == Slot::Ready) {
                out.push_back(std::move(thumbs_[i]));
                slots_[i] = Slot::Taken;
            }
    }

    // The cards not made yet go without thumbnails, and the window is told.
    void give_up_pending() {
        std::lock_guard lock(mutex_);
        for (Slot& slot : slots_)
            if (slot == Slot::Pending) slot = Slot::NoCard;
        if (!notified_) notified_ = PostMessageW(window_, WM_APP_HISTORY_THUMBNAILS, 0, 0) != FALSE;
    }

    [[nodiscard]] bool done() {
        std::lock_guard lock(mutex_);
        return next_ == slots_.size();
    }

private:
    // Failed: the file is not there; NoCard: it is, but could not be shown.
    enum class Slot : std::uint8_t { Pending, Failed, NoCard, Ready, Taken };

    void run(const CancelToken& stop) {
        // In batches of one item per pool thread: a helper stays with a pool call until
        // its items run out, so one call over every card would hold the whole pool for
        // seconds and leave a capture made meanwhile to its own thread.
        const std::size_t batch = std::max<std::size_t>(1, pool_thread_count());
        // Each card's file is read into scratch kept for the whole load (one per thread
        // at a time), not into fresh memory per card; it goes when the load is done.
        ScratchShelf<HistoryCardScratch> shelf;
        for (std::size_t first = 0; first < entries_.size() && !stop.cancelled(); first += batch) {
            parallel_for(std::min(batch, entries_.size() - first),
                         [&](std::size_t i) { make_card(first + i, shelf, stop); });
            std::lock_guard lock(mutex_);
            if (found_ < HISTORY_LIMIT) continue;
            // Every entry up to here is decided and the window has its entries: the older
            // ones are not looked at.
            for (std::size_t i = first + batch; i < slots_.size(); ++i)
                if (slots_[i] == Slot::Pending) slots_[i] = Slot::Failed;
            if (!notified_) notified_ = PostMessageW(window_, WM_APP_HISTORY_THUMBNAILS, 0, 0) != FALSE;
            break;
        }
    }

    void make_card(std::size_t i, ScratchShelf<HistoryCardScratch>& shelf, const CancelToken& stop) {
        if (stop.cancelled()) return;
        bool prepared = false;
        {
            std::lock_guard lock(mutex_);
            if (slots_[i] != Slot::Pending) return;
            prepared = prepared_[i];
        }
        std::optional<HistoryThumbnail> card;
        const Entry& entry = entries_[i];
        // A path not on a local drive is never looked at: its card has no thumbnail.
        const bool there = !is_local_drive_path(entry.path) || history_entry_exists(entry.path);
        if (there && !prepared) {
            const auto scratch = shelf.take();
            card = build_history_card(entry, box_width_, box_height_, folders_, *scratch);
        }
        std::lock_guard lock(mutex_);
        if (stop.cancelled()) return;
        if (card) thumbs_[i] = std::move(*card);
        const bool made = card || (there && prepared);
        if (!made) thumbs_[i] = {};
        found_ += there;
        slots_[i] = made ? Slot::Ready : there ? Slot::NoCard : Slot::Failed;
        // One message at a time: the window takes everything finished when it comes.
        if (!notified_) notified_ = PostMessageW(window_, WM_APP_HISTORY_THUMBNAILS, 0, 0) != FALSE;
    }

    HWND window_;
    std::vector<Entry> entries_;
    std::vector<fs::path> folders_;
    int box_width_;
    int box_height_;
    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<bool> prepared_;  // thumbs_[i] holds an earlier card, its file not yet looked at
    std::vector<HistoryThumbnail> thumbs_;
    std::size_t next_ = 0;
    std::size_t found_ = 0;        // entries whose files were found so far
    std::size_t found_taken_ = 0;  // of those, the ones the window has taken
    bool notified_ = false;
    CancelToken stop_;  // the card job's own, also when it runs on the window's thread
    Job<void> thread_;
};

namespace {

// The folders whose captures History acts on: the captures and videos folders, and the
// program's own folder where the end of a session kept what the captures folder refused.
std::vector<fs::path> owned_folders(const Config& config) {
    std::vector<fs::path> folders{captures_dir(config), videos_dir(config)};
    if (auto kept = kept_captures_dir()) folders.push_back(std::move(*kept));
    return folders;
}

bool lies_in_owned_folder(const fs::path& path, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return path_is_within(path, f); });
}

}  // namespace

namespace {

const std::string EMPTY_TEXT = HISTORY_EMPTY_TEXT;

HistoryWindowState* state_of(HWND hwnd) { return window_state<HistoryWindowState>(hwnd); }
LRESULT history_message(HWND hwnd, HistoryWindowState& s, UINT msg, WPARAM wparam, LPARAM lparam);

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(const char* p) {
    auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

bool paths_component_prefix(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) {  // a trailing separator
            --p;
            continue;
        }
        if (p == path.end() || f->native() != p->native()) return false;
    }
    return true;
}

void relayout(HistoryWindowState& s) {
    HistoryGrid grid = layout_history_grid(s.cards.size(), s.metrics.client_width, s.metrics.card_width,
                                           s.metrics.card_height, s.metrics.margin, s.metrics.gap);
    s.origins = std::move(grid.origins);
    s.content_height = grid.content_height;
    s.scroll = clamp_history_scroll(s.scroll, s.content_height, s.metrics.client_height);
}

void set_toast(HWND hwnd, HistoryWindowState& s, std::string text) {
    s.toast = std::move(text);
    s.toast_set_at = std::chrono::steady_clock::now();
    InvalidateRect(hwnd, nullptr, FALSE);
}

void remove_card(HistoryWindowState& s, const fs::path& path) {
    auto it = std::find_if(s.cards.begin(), s.cards.end(),
                           [&](const HistoryThumbnail& t) { return history_paths_equal(t.path, path); });
    if (it == s.cards.end()) return;
    s.cards.erase(it);
    s.hover = -1;
    // A waiting single click may now point at another card.
    s.pending_click.reset();
    relayout(s);
}

void take_thumbnails(HWND hwnd, HistoryWindowState& s) {
    if (!s.load) return;
    std::size_t before = s.cards.size();
    s.load->take_ready(s.cards);
    s.entries_read = s.load->found();
    if (s.cards.size() != before) relayout(s);
    InvalidateRect(hwnd, nullptr, FALSE);
}

// Starts making the cards of `entries`, reusing the finished ones among `previous`.
void start_thumbnails(HWND hwnd, HistoryWindowState& s, std::vector<Entry> entries,
                      std::vector<HistoryThumbnail> previous) {
    s.cards.clear();
    const Config config = load_config();
    s.load = std::make_shared<HistoryThumbnailLoad>(hwnd, std::move(entries), s.metrics.card_width,
                                                    s.metrics.thumb_box_height,
                                                    owned_folders(config));
    s.load->reuse(previous);
    s.load->take_ready(s.cards);
    s.load->start();
}

void bring_to_front(HWND hwnd) {
    ShowWindow(hwnd, SW_RESTORE);
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(hwnd);
}

// The entries to show; an index that could not be read is reported in the window and the log.
std::vector<Entry> read_view(HistoryWindowState& s) {
    HistoryView view = load_history_window_view();
    s.entries_read = 0;  // counted as the files are found
    // A notice of an index moved aside earlier stays while the new index is still empty.
    if (!view.entries.empty()) s.index_notice.reset();
    if (const auto& by_save = view.moved_aside_by_save)
        s.index_notice = fill(HISTORY_MOVED_ASIDE_BY_SAVE_TEXT, path_utf8(by_save->path), by_save->kept, by_save->lost);
    if (view.unreadable && view.not_read) {
        s.index_notice = fill(HISTORY_NOT_READ_TEXT, path_utf8(view.kept_as), view.cause);
        diag_log("history: " + view.error);
    } else if (view.unreadable) {
        // Plain text with nothing like an entry in it keeps the words of a file that held none.
        const bool salvaged = view.moved_aside && (view.salvaged > 0 || view.lost > 0);
        s.index_notice = salvaged ? fill(HISTORY_SALVAGED_TEXT, view.salvaged, view.lost, path_utf8(view.kept_as))
                                  : fill(view.moved_aside ? HISTORY_UNREADABLE_TEXT : HISTORY_UNREADABLE_IN_PLACE_TEXT,
                                         path_utf8(view.kept_as));
        diag_log("history: index could not be read, old file kept as " + path_utf8(view.kept_as) + ": " + view.error);
    }
    return std::move(view.entries);
}

void reload(HWND hwnd, HistoryWindowState& s) {
    KillTimer(hwnd, HISTORY_CLICK_TIMER);
    s.pending_click.reset();
    s.swallow_next_up = false;
    std::vector<Entry> entries = read_view(s);
    std::vector<HistoryThumbnail> previous = std::move(s.cards);
    if (s.load) {
        s.load->cancel_and_join();
        s.load->take_all_ready(previous);
    }
    start_thumbnails(hwnd, s, std::move(entries), std::move(previous));
    s.scroll = 0;
    s.hover = -1;
    relayout(s);
    InvalidateRect(hwnd, nullptr, FALSE);
}

void paint(HWND hwnd, HistoryWindowState& s) {
    PAINTSTRUCT ps;
    HDC target = BeginPaint(hwnd, &ps);
    if (!target) return;
    const HistoryMetrics& m = s.metrics;
    const int cw = m.client_width, ch = m.client_height;
    {
        MemoryCanvas canvas(target, cw, ch);
        HDC dc = canvas.dc();
        SetBkMode(dc, TRANSPARENT);
        fill_solid(dc, RECT{0, 0, cw, ch}, s.palette.window_bg);
        const HFONT body = s.body_font.get(), small = s.small_font.get();
        if (s.cards.empty()) {
            // While the first cards are still being made the window stays blank rather than
            // claiming there are no captures.
            if (!(s.load && !s.load->done())) {
                const std::string& text = s.index_notice ? *s.index_notice : EMPTY_TEXT;
                const RECT area{m.margin, 0, cw - m.margin, ch};
                const std::wstring wide = to_wide(text);
                RECT measured = area;
                {
                    Selected font_in(dc, body);
                    DrawTextW(dc, wide.c_str(), int(wide.size()), &measured, DT_CENTER | DT_WORDBREAK | DT_CALCRECT);
                }
                draw_text(dc, body, s.palette.text_muted, history_centred_text_rect(area, measured.bottom - measured.top),
                          text, DT_CENTER | DT_WORDBREAK);
            }
        } else {
            const int band = history_label_band(m.card_height, m.thumb_box_height);
            const std::size_t n = std::min(s.cards.size(), s.origins.size());
            for (std::size_t i = 0; i < n; ++i) {
                const HistoryThumbnail& card = s.cards[i];
                const int x = s.origins[i].x;
                const int top = s.origins[i].y - s.scroll;
                if (top > ch || top + m.card_height < 0) continue;
                const RECT r{x, top, x + m.card_width, top + m.card_height};
                fill_solid(dc, r, s.palette.surface);
                const bool hovered = static_cast<int>(i) == s.hover;
                if (hovered) {
                    GdiObject pen(CreatePen(PS_SOLID, 2, s.palette.accent));
                    Selected pen_in(dc, pen.get());
                    Selected brush_in(dc, GetStockObject(HOLLOW_BRUSH));
                    RoundRect(dc, r.left, r.top, r.right, r.bottom, 8, 8);
                }
                if (!card.pixels.empty()) {
                    const int tw = static_cast<int>(card.thumb_width), th = static_cast<int>(card.thumb_height);
                    BITMAPINFO bi = top_down_dib_info(tw, th);
                    StretchDIBits(dc, x + (m.card_width - tw) / 2, top + (m.thumb_box_height - th) / 2, tw, th, 0, 0,
                                  tw, th, card.pixels.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
                }
                const int text_top = top + m.thumb_box_height;
                const int left = x + HISTORY_TEXT_INSET, right = x + m.card_width - HISTORY_TEXT_INSET;
                draw_text(dc, small, hovered ? s.palette.text : s.palette.text_muted,
                          RECT{left, text_top, right, text_top + band}, card.label,
                          DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
                draw_text(dc, small, hovered ? s.palette.accent : s.palette.text_muted,
                          RECT{left, text_top + band, right, top + m.card_height}, history_date_text(card.saved_at),
                          DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            }
            // The toast has a band of its own over the window's bottom edge, not the cards
            // scrolled under it; without one, a notice about the index (what a damaged one
            // kept) stays there while the window is open.
            if (s.toast || s.index_notice) {
                fill_solid(dc, RECT{0, ch - HISTORY_TOAST_BAND, cw, ch}, s.palette.window_bg);
                draw_text(dc, small, s.toast ? s.palette.accent : s.palette.text_muted,
                          RECT{m.margin, ch - HISTORY_TOAST_BAND, cw - m.margin, ch}, s.toast ? *s.toast : *s.index_notice,
                          DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
            }
        }
        canvas.blit();
    }
    EndPaint(hwnd, &ps);
}

std::optional<std::size_t> hit(const HistoryWindowState& s, LPARAM lparam) {
    return history_hit_test(s.origins, s.cards.size(), s.metrics.card_width, s.metrics.card_height, s.scroll,
                            GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
}

void share_entry(HWND hwnd, const fs::path& path) {
    if (!check_history_path_owned(hwnd, path)) return;
    HistoryWindowState* s = state_of(hwnd);
    if (!s) return;
    set_toast(hwnd, *s, "Sharing\u2026");
    // A newer upload replaces the one waited for: only its result is shown.
    s->pending_share = start_share_job(hwnd, path);
}

void delete_entry(HWND hwnd, const fs::path& path) {
    std::string name = path.has_filename() ? path_utf8(path.filename()) : std::string();
    // The question says what goes: the file, or only the entry. No is the default either way.
    const bool removes_file = history_delete_removes_file(path);
    const std::string question = fill(removes_file ? HISTORY_DELETE_FILE_TEXT : HISTORY_DELETE_ENTRY_TEXT, name);
    if (show_message_box(hwnd, question, "Quillcast", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) return;
    Status deleted = delete_history_capture(path, removes_file);
    HistoryWindowState* s = state_of(hwnd);
    if (!s) return;
    if (!deleted) {
        show_history_error(hwnd, "This capture could not be deleted.", deleted.error());
    } else {
        remove_card(*s, path);
        set_toast(hwnd, *s, "Deleted");
    }
    InvalidateRect(hwnd, nullptr, FALSE);
}

void run_command_for_path(HWND hwnd, const fs::path& path, HistoryMenuItem command) {
    switch (command) {
        case HistoryMenuItem::Copy: copy_history_entry(hwnd, path); break;
        case HistoryMenuItem::OpenInEditor:
            open_history_entry(hwnd, MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), path);
            break;
        case HistoryMenuItem::ShowInFolder:
            if (check_history_path_owned(hwnd, path)) reveal_in_explorer(path);
            break;
        case HistoryMenuItem::ShareLink: share_entry(hwnd, path); break;
        case HistoryMenuItem::Delete: delete_entry(hwnd, path); break;
    }
}

void show_menu(HWND hwnd, std::size_t index) {
    apply_app_theme_mode();
    HistoryWindowState* s = state_of(hwnd);
    if (!s || index >= s->cards.size()) return;
    const fs::path path = s->cards[index].path;
    const UniqueMenu menu(CreatePopupMenu());
    if (!menu) return;
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(HistoryMenuItem::Copy), L"Copy");
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(HistoryMenuItem::OpenInEditor), L"Open in editor");
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(HistoryMenuItem::ShowInFolder), L"Show in folder");
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(HistoryMenuItem::ShareLink), L"Share link");
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(HistoryMenuItem::Delete), L"Delete\u2026");
    SetForegroundWindow(hwnd);
    POINT pt{};
    GetCursorPos(&pt);
    const UINT chosen = UINT(TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr));
    if (chosen >= 1 && chosen <= 5) run_command_for_path(hwnd, path, HistoryMenuItem(chosen));
}

void on_share_done(HWND hwnd, HistoryWindowState& s, LPARAM lparam) {
    auto result = completion_take_result(static_cast<std::uint64_t>(lparam), hwnd);
    if (!result) return;
    if (!s.pending_share || *s.pending_share != result->job_id) return;  // an older upload: dropped unseen
    s.pending_share.reset();
    if (!result->link) {
        show_history_error(hwnd, "This capture could not be shared.", result->link.error());
        return;
    }
    shell_open(*result->link);
    if (auto copied = copy_text_to_clipboard(*result->link); !copied) {
        show_history_error(hwnd, "The share link could not be copied.", copied.error());
        return;
    }
    if (HistoryWindowState* now = state_of(hwnd)) set_toast(hwnd, *now, "Link copied to clipboard");
}

// The window deletes the state once this returns.
void forget_window(HWND hwnd, HistoryWindowState& state) {
    completion_forget_owner(hwnd);
    KillTimer(hwnd, HISTORY_TOAST_TIMER);
    KillTimer(hwnd, HISTORY_CLICK_TIMER);
    if (state.load) state.load->cancel_and_join();
    HWND expected = hwnd;
    HISTORY_WINDOW.compare_exchange_strong(expected, nullptr);
}

}  // namespace

// ---- plain functions ----


int scale_history_length(int base, float scale) noexcept {
    const float v = static_cast<float>(base) * scale;
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(v);  // toward zero
}

HistoryMetrics history_metrics(float scale) noexcept {
    HistoryMetrics m;
    m.client_width = scale_history_length(860, scale);
    m.client_height = scale_history_length(620, scale);
    m.card_width = scale_history_length(176, scale);
    m.card_height = scale_history_length(156, scale);
    m.thumb_box_height = scale_history_length(118, scale);
    m.margin = scale_history_length(16, scale);
    m.gap = scale_history_length(14, scale);
    m.body_font = scale_history_length(14, scale);
    m.small_font = scale_history_length(12, scale);
    return m;
}

HistoryGrid layout_history_grid(std::size_t count, int client_width, int card_width, int card_height, int margin,
                                int gap) {
    HistoryGrid grid;
    const std::int64_t pitch_x = std::int64_t(card_width) + gap;
    const std::int64_t pitch_y = std::int64_t(card_height) + gap;
    std::int64_t columns = pitch_x > 0 ? (std::int64_t(client_width) + gap - 2 * std::int64_t(margin)) / pitch_x : 1;
    if (columns < 1) columns = 1;
    grid.origins.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t col = std::int64_t(i) % columns, row = std::int64_t(i) / columns;
        grid.origins.push_back(POINT{static_cast<LONG>(margin + pitch_x * col), static_cast<LONG>(margin + pitch_y * row)});
    }
    if (count == 0) {
        grid.content_height = 2 * margin;
    } else {
        const std::int64_t rows = (std::int64_t(count) - 1) / columns + 1;
        const std::int64_t h = 2 * std::int64_t(margin) + rows * card_height + (rows - 1) * gap;
        grid.content_height = static_cast<int>(std::min<std::int64_t>(h, std::numeric_limits<int>::max()));
    }
    return grid;
}

int clamp_history_scroll(int scroll, int content_height, int client_height) noexcept {
    const int limit = std::max(0, content_height - client_height);
    return std::clamp(scroll, 0, limit);
}

int history_wheel_scroll(int scroll, int wheel_delta, int content_height, int client_height) noexcept {
    const int step = wheel_delta > 0 ? -HISTORY_WHEEL_STEP : HISTORY_WHEEL_STEP;
    return clamp_history_scroll(scroll + step, content_height, client_height);
}

std::optional<std::size_t> history_hit_test(const std::vector<POINT>& origins, std::size_t card_count, int card_width,
                                            int card_height, int scroll, int x, int y) {
    const std::size_t n = std::min(card_count, origins.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t left = origins[i].x, top = std::int64_t(origins[i].y) - scroll;
        if (left <= x && x < left + card_width && top <= y && y < top + card_height) return i;
    }
    return std::nullopt;
}

SIZE history_thumb_size(std::uint32_t width, std::uint32_t height, int box_width, int box_height) noexcept {
    const float w = static_cast<float>(std::max<std::uint32_t>(width, 1));
    const float h = static_cast<float>(std::max<std::uint32_t>(height, 1));
    const float s = std::min(static_cast<float>(box_width) / w, static_cast<float>(box_height) / h);
    const auto side = [](float v) { return std::max<LONG>(1, static_cast<LONG>(std::round(v))); };
    return SIZE{side(w * s), side(h * s)};
}

RECT history_centred_text_rect(const RECT& area, int text_height) noexcept {
    const int free = std::max(0, int(area.bottom - area.top) - text_height);
    const LONG top = area.top + free / 2;
    return RECT{area.left, top, area.right, top + text_height};
}

int history_label_band(int card_height, int thumb_box_height) noexcept {
    return (card_height - thumb_box_height) * 18 / 38;
}

std::string history_date_text(std::int64_t saved_at) {
    // What the system's calendar conversion covers here: 1601 to the last second a
    // 64-bit nanosecond count holds (year 2262).
    constexpr std::int64_t kFirst = -11644473600;
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (saved_at < kFirst || saved_at > kLast) return {};
    return format_time(local_time_from_unix_nanos(saved_at * 1'000'000'000), "%b %-d, %-I:%M %p");
}

std::string history_card_label(const std::optional<std::string>& source) {
    return sanitize_source_title(source).value_or("\u2014");
}

std::string history_tab_title(const fs::path& path) {
    if (!path.has_filename() || path.filename().empty()) return "Capture";
    // stem() keeps a name whose only dot is its first character whole.
    return path_utf8(path.filename().stem());
}

std::string file_name_or_unnamed(const fs::path& path) {
    if (!path.has_filename()) return "unnamed";
    std::string name = path_utf8(path.filename());
    return name.empty() ? "unnamed" : name;
}

bool history_toast_expired(std::chrono::steady_clock::time_point set_at,
                           std::chrono::steady_clock::time_point now) noexcept {
    return now - set_at > HISTORY_TOAST_LIFETIME;
}

// ---- thumbnails ----

namespace {
// The capture file's bytes into `bytes` (whose memory is reused), refused before they
// are read when the file, or the picture its PNG header states, is beyond the
// decoder's limit.
Status read_history_capture_file(const fs::path& path, std::string& bytes) {
    if (ascii_lower(path_utf8(path.extension())) != ".png") return fail("unsupported image format");
    if (!is_local_drive_path(path)) return fail("not on a local drive");
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(win32_error(GetLastError(), "open file").context("open capture file"));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return fail(win32_error(GetLastError(), "read file size").context("open capture file"));
    // Compressed pixels are never much larger than the pixels themselves.
    if (std::uint64_t(size.QuadPart) > HISTORY_DECODE_LIMIT_BYTES)
        return fail(fill("file too large to decode ({} bytes)", std::uint64_t(size.QuadPart)));
    if (size.QuadPart == 0) return fail("empty file");
    bytes.resize(std::size_t(size.QuadPart));
    std::size_t done = 0;
    auto read_up_to = [&](std::size_t end) -> Status {
        while (done < end) {
            DWORD got = 0;
            const DWORD chunk = DWORD(std::min<std::size_t>(end - done, std::size_t(1) << 30));
            if (!ReadFile(file.get(), bytes.data() + done, chunk, &got, nullptr))
                return fail(win32_error(GetLastError(), "read file").context("open capture file"));
            if (got == 0) break;
            done += got;
        }
        return {};
    };
    // The header first: its stated size is checked before the rest is read.
    QC_CHECK(read_up_to(std::min<std::size_t>(bytes.size(), 24)));
    if (done >= 24 && std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), bytes.begin(),
                                 [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
        // The size is read from the header only when the file starts with one.
        if (be32(bytes.data() + 8) != 13 || bytes.compare(12, 4, "IHDR") != 0) return fail("decode png: no header");
        const std::uint64_t w = be32(bytes.data() + 16), h = be32(bytes.data() + 20);
        if (w * h * 4 > HISTORY_DECODE_LIMIT_BYTES) return fail(fill("image too large to decode ({}x{})", w, h));
    }
    QC_CHECK(read_up_to(bytes.size()));
    bytes.resize(done);
    return {};
}

Result<std::string> read_history_capture_file(const fs::path& path) {
    std::string bytes;
    QC_CHECK(read_history_capture_file(path, bytes));
    return bytes;
}
}  // namespace

Result<RgbaImage> decode_history_capture(const fs::path& path) {
    const std::string bytes = QC_TRY(read_history_capture_file(path));
    return decode_png(std::string_view(bytes));
}

namespace {

HistoryThumbnail card_without_thumbnail(const Entry& entry) {
    HistoryThumbnail t;
    t.path = entry.path;
    t.style = entry.style;
    t.source = entry.source;
    t.saved_at = entry.saved_at;
    t.width = entry.width;
    t.height = entry.height;
    t.label = history_card_label(entry.source);
    return t;
}

// One card from the file, its bytes read into `scratch` (reused from card to card).
// The picture is scaled down as its rows are decoded, so no full-size copy of it is
// ever made; a PNG of a kind the row reader leaves alone is decoded whole.
Result<HistoryThumbnail> make_thumbnail(const Entry& entry, int box_width, int box_height, HistoryCardScratch& scratch) {
    QC_CHECK(read_history_capture_file(entry.path, scratch.bytes));
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(scratch.bytes.data()),
                                                     scratch.bytes.size());
    std::optional<RowResampler> resampler;
    PngRowReader reader;
    reader.start = [&](std::uint32_t w, std::uint32_t h) {
        const SIZE size = history_thumb_size(w, h, box_width, box_height);
        resampler.emplace(w, h, std::uint32_t(size.cx), std::uint32_t(size.cy), ResampleFilter::Triangle);
        return true;
    };
    reader.row = [&](const std::uint8_t* rgba) { resampler->add_row(rgba); };
    const bool streamed = QC_TRY(read_png_rows(bytes, reader, scratch.rows));
    RgbaImage small;
    if (streamed && resampler) {
        small = resampler->finish();
    } else {
        RgbaImage image = QC_TRY(decode_png(bytes));
        const SIZE size = history_thumb_size(image.width, image.height, box_width, box_height);
        small = resize_image(image, std::uint32_t(size.cx), std::uint32_t(size.cy), ResampleFilter::Triangle);
    }
    HistoryThumbnail t = card_without_thumbnail(entry);
    t.thumb_width = small.width;
    t.thumb_height = small.height;
    swap_red_blue_opaque(small.pixels);
    t.pixels = std::move(small.pixels);
    return t;
}

}  // namespace

bool history_card_allowed(const fs::path& path, const std::vector<fs::path>& folders) {
    // Decided on the text first: a path that is not on a local drive is never opened.
    if (!is_local_drive_path(path)) return false;
    const fs::path p = path.lexically_normal();
    for (const fs::path& folder : folders) {
        if (folder.empty() || !is_local_drive_path(folder)) continue;
        const fs::path f = folder.lexically_normal();
        auto fi = f.begin();
        auto pi = p.begin();
        bool inside = true;
        for (; fi != f.end(); ++fi, ++pi) {
            if (fi->empty()) break;  // a trailing separator
            if (pi == p.end() ||
                CompareStringOrdinal(fi->c_str(), -1, pi->c_str(), -1, TRUE) != CSTR_EQUAL) {
                inside = false;
                break;
            }
        }
        // Then on disk: not a link, and still inside once links and case are resolved.
        if (inside && !is_symbolic_link_path(path) && path_is_within(path, folder)) return true;
    }
    return false;
}

Result<HistoryThumbnail> build_history_thumbnail(const Entry& entry, int box_width, int box_height) {
    HistoryCardScratch scratch;
    return make_thumbnail(entry, box_width, box_height, scratch);
}

std::optional<HistoryThumbnail> build_history_card(const Entry& entry, int box_width, int box_height,
                                                   const std::vector<fs::path>& folders, HistoryCardScratch& scratch) {
    if (!history_card_allowed(entry.path, folders)) return card_without_thumbnail(entry);
    std::string reason;
    try {
        auto made = make_thumbnail(entry, box_width, box_height, scratch);
        if (made) return std::move(*made);
        reason = made.error().text();
    } catch (const std::bad_alloc&) {
        // A picture too large for memory gets no card, like one that fails to decode.
        reason = "out of memory";
    }
    // Only the file name reaches the log, as with History's other lines.
    diag_log("history capture not shown: " + file_name_or_unnamed(entry.path) + ": " + reason);
    return std::nullopt;
}

std::vector<HistoryThumbnail> build_history_thumbnails(const std::vector<Entry>& entries, int box_width,
                                                       int box_height) {
    std::vector<std::optional<HistoryThumbnail>> built(entries.size());
    parallel_for(entries.size(), [&](std::size_t i) {
        try {
            auto t = build_history_thumbnail(entries[i], box_width, box_height);
            if (t) built[i] = std::move(*t);
        } catch (const std::bad_alloc&) {
        }
    });
    std::vector<HistoryThumbnail> out;
    for (auto& t : built)
        if (t) out.push_back(std::move(*t));
    return out;
}

// ---- paths ----

Result<fs::path> canonical_file_path(const fs::path& path) {
    if (path.empty()) return fail(win32_error(ERROR_FILE_NOT_FOUND, "resolve path"));
    // Opening a network path connects to another machine with the user's credentials.
    if (!is_local_drive_path(path)) return fail(make_error("not on a local drive").context("resolve path"));
    UniqueFile h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return fail_last("resolve path");
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
        buf.assign(n + 1, L'\0');
        n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= buf.size()) return fail_last("resolve path");
    buf.resize(n);
    if (buf.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + buf.substr(8));
    if (buf.starts_with(L"\\\\?\\")) return fs::path(buf.substr(4));
    return fs::path(buf);
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
    auto p = canonical_file_path(path);
    auto f = canonical_file_path(folder);
    if (!p || !f) return false;
    return paths_component_prefix(*f, *p);
}

bool is_symbolic_link_path(const fs::path& path) noexcept {
    if (path.empty() || !is_local_drive_path(path)) return false;
    UniqueFile h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) return false;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool history_file_is_gone(const fs::path& path) noexcept {
    if (path.empty()) return true;
    // Whether a network path still names a file is never asked: that would open it.
    if (!is_local_drive_path(path)) return false;
    UniqueFile h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h) return false;
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

Error with_config_load_context(Error error) { return std::move(error).context("config could not be loaded"); }

Status forget_history_path(const fs::path& path) {
    StateLock lock(HISTORY_STATE_MUTEX);
    QC_CHECK(lock.status());
    const fs::path index = QC_TRY(require_app_data_dir(history_file_path()));
    Log log = QC_TRY(read_history_index(index));
    remove_history_entries_for_path(log.entries, path);
    return write_history_index(index, log.entries);
}

namespace {
// The file a Delete of `path` removes: a link in the folders itself (never what it points
// to), else the resolved file when it lies in one of them; none for anything else, and
// for a path not on a local drive without opening it.
std::optional<fs::path> history_delete_target(const fs::path& path, const std::vector<fs::path>& folders) {
    if (!is_local_drive_path(path)) return std::nullopt;
    const auto owned = [&](const fs::path& p) { return lies_in_owned_folder(p, folders); };
    if (is_symbolic_link_path(path) && owned(path.parent_path())) return path;
    auto first = canonical_file_path(path);
    auto second = canonical_file_path(path);
    if (first && second && history_paths_equal(*first, *second) && owned(*first)) return *first;
    return std::nullopt;
}
}  // namespace

bool history_delete_removes_file(const fs::path& path) {
    auto config = load_config_strict();
    // Without a configuration the Delete itself fails and says so.
    if (!config) return is_local_drive_path(path);
    return history_delete_target(path, owned_folders(*config)).has_value();
}

Status delete_history_capture(const fs::path& path, bool may_remove_file) {
    StateLock lock(HISTORY_STATE_MUTEX);
    QC_CHECK(lock.status());
    auto config = load_config_strict();
    if (!config) return fail(with_config_load_context(std::move(config.error())));
    const std::vector<fs::path> folders = owned_folders(*config);
    const fs::path index = QC_TRY(require_app_data_dir(history_file_path()));
    Log log = QC_TRY(read_history_index(index));

    // Only when the user was asked about the file itself.
    std::optional<fs::path> target = may_remove_file ? history_delete_target(path, folders) : std::nullopt;
    if (!target) diag_log("history delete skipped file outside save/video folders: " + file_name_or_unnamed(path));
    if (target && !is_symbolic_link_path(path)) {
        // Look again right before removing: the path may have been switched meanwhile.
        auto again = canonical_file_path(path);
        if (!again || !history_paths_equal(*again, *target)) {
            diag_log("history delete skipped because the path changed: " + file_name_or_unnamed(path));
            target.reset();
        }
    }
    if (target && !DeleteFileW(target->c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return fail(win32_error(code, "delete capture"));
    }
    remove_history_entries_for_path(log.entries, path);
    return write_history_index(index, log.entries);
}

// ---- actions ----

// The box names the step and then its cause in words ("decode png: the file is cut short"),
// not the step alone.
void show_history_error(HWND hwnd, std::string_view message, const Error& error) {
    show_history_error_text(hwnd, message, error.text());
}

void show_history_error_text(HWND hwnd, std::string_view message, std::string_view error_text) {
    diag_log(fill("history: action failed: {}", error_text));
    std::string text(message);
    text += "\n\n";
    text += error_text;
    show_message_box(hwnd, text, "Quillcast", MB_OK | MB_ICONWARNING);
}

bool check_history_path_owned(HWND hwnd, const fs::path& path) {
    auto config = load_config_strict();
    if (!config) {
        diag_log_failure("history ownership check skipped because config could not be loaded", config.error());
        show_history_error(hwnd, "This action could not be completed.", config.error());
        return false;
    }
    // A path not on a local drive is refused on its text alone: it is never opened.
    const bool local = is_local_drive_path(path);
    if (local && lies_in_owned_folder(path, owned_folders(*config))) return true;
    if (local && history_file_is_gone(path)) {
        // Not a question of folders: the capture is gone, so its entry and card go too.
        diag_log("history file no longer exists: " + file_name_or_unnamed(path));
        if (auto forgot = forget_history_path(path); !forgot)
            diag_log("history entry of a missing file kept: " + forgot.error().text());
        if (HistoryWindowState* s = state_of(hwnd)) {
            remove_card(*s, path);
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        show_message_box(hwnd, history_file_notice(HISTORY_GONE_TEXT, path), "Quillcast", MB_OK | MB_ICONWARNING);
        return false;
    }
    diag_log("history path outside save/video folders: " + file_name_or_unnamed(path));
    show_message_box(hwnd, history_file_notice(HISTORY_NOT_OWNED_TEXT, path) + "\n\n" + fill(HISTORY_SAVE_FOLDER_TEXT, path_utf8(captures_dir(*config))),
                     "Quillcast", MB_OK | MB_ICONWARNING);
    return false;
}

void copy_history_entry(HWND hwnd, const fs::path& path) {
    if (!check_history_path_owned(hwnd, path)) return;
    // The file's own bytes go on the clipboard as its "PNG": nothing is encoded again.
    auto bytes = read_history_capture_file(path);
    auto image = bytes ? decode_png(std::string_view(*bytes)) : Result<RgbaImage>(std::unexpected(bytes.error()));
    if (!image) {
        show_history_error(hwnd, "This capture could not be opened.", image.error());
        return;
    }
    if (auto copied = copy_image_to_clipboard(*image, path, *bytes); !copied) {
        show_history_error(hwnd, "This capture could not be copied.", copied.error());
        return;
    }
    if (HistoryWindowState* s = state_of(hwnd)) set_toast(hwnd, *s, "Copied to clipboard");
}

void open_history_entry(HWND hwnd, HMONITOR monitor, const fs::path& path) {
    if (!check_history_path_owned(hwnd, path)) return;
    auto image = decode_history_capture(path);
    if (!image) {
        show_history_error(hwnd, "This capture could not be opened.", image.error());
        return;
    }
    const std::vector<MatteStyle> styles = build_matte_styles(*image);
    std::size_t selected = 0;
    for (std::size_t i = 0; i < styles.size(); ++i)
        if (std::string_view(styles[i].name) == "None") {
            selected = i;
            break;
        }
    if (auto opened = open_in_editor(*image, styles, selected, monitor, history_tab_title(path)); !opened)
        show_history_error(hwnd, "This capture could not be reopened.", opened.error());
}

void history_run_command(HWND hwnd, std::size_t index, HistoryMenuItem command) {
    const HistoryWindowState* s = state_of(hwnd);
    if (!s || index >= s->cards.size()) return;
    const fs::path path = s->cards[index].path;
    run_command_for_path(hwnd, path, command);
}

// ---- the window ----

const HistoryWindowState* history_state_of(HWND hwnd) noexcept {
    if (!is_window_of_class(hwnd, "quillcast_history")) return nullptr;
    return state_of(hwnd);
}

bool history_thumbnails_loading(HWND hwnd) noexcept {
    const HistoryWindowState* s = history_state_of(hwnd);
    return s && s->load && !s->load->done();
}

Status open_history_window() {
    HWND existing = HISTORY_WINDOW.load();
    if (existing && IsWindow(existing)) {
        if (HistoryWindowState* s = state_of(existing)) {
            bring_to_front(existing);
            reload(existing, *s);
        }
        return {};
    }

    POINT pointer{};
    GetCursorPos(&pointer);
    HMONITOR monitor = MonitorFromPoint(pointer, MONITOR_DEFAULTTONEAREST);
    const float scale = monitor_dpi_scale(monitor);

    auto state = std::make_unique<HistoryWindowState>();
    state->metrics = history_metrics(scale);
    std::vector<Entry> entries = read_view(*state);
    state->body_font.reset(create_ui_font(state->metrics.body_font, FW_NORMAL));
    state->small_font.reset(create_ui_font(state->metrics.small_font, FW_NORMAL));
    state->palette = current_palette();
    relayout(*state);

    auto instance = register_window_class(HISTORY_WINDOW_CLASS, owned_window_proc<HistoryWindowState, history_message>, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS,
                                          IDC_ARROW, load_app_icon());
    if (!instance) return fail(std::move(instance.error()).context("get app module for history"));

    constexpr DWORD style = WS_CAPTION | WS_SYSMENU;
    const SIZE outer = outer_window_size(state->metrics.client_width, state->metrics.client_height, style,
                                         WS_EX_APPWINDOW, scale);
    const int width = outer.cx, height = outer.cy;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    const RECT& work = mi.rcWork;
    const int x = work.left + ((work.right - work.left) - width) / 2;
    const int y = work.top + ((work.bottom - work.top) - height) / 2;

    HWND hwnd = create_owned_window(std::move(state), WindowParams{.ex_style = WS_EX_APPWINDOW,
                                                                 .class_name = HISTORY_WINDOW_CLASS,
                                                                 .title = HISTORY_WINDOW_TITLE,
                                                                 .style = WS_VISIBLE | style,
                                                                 .x = x,
                                                                 .y = y,
                                                                 .width = width,
                                                                 .height = height,
                                                                 .instance = *instance});
    const DWORD create_error = GetLastError();
    if (!hwnd) return fail(win32_error(create_error, "create history window"));

    HistoryWindowState& s = *state_of(hwnd);
    apply_window_chrome(hwnd, s.palette.window_bg, s.palette.is_light);
    HISTORY_WINDOW.store(hwnd);
    SetTimer(hwnd, HISTORY_TOAST_TIMER, HISTORY_TOAST_TICK_MS, nullptr);
    const std::size_t indexed = entries.size();
    start_thumbnails(hwnd, s, std::move(entries), {});
    relayout(s);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    bring_to_front(hwnd);
    // The files are still being looked for: the count is of the index's entries.
    write_stderr_line(fill("history: opened with {} entries", indexed));
    return {};
}

namespace {

LRESULT history_message(HWND hwnd, HistoryWindowState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_NCDESTROY:
            forget_window(hwnd, s);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            paint(hwnd, s);
            return 0;
        case WM_APP_HISTORY_THUMBNAILS:
            take_thumbnails(hwnd, s);
            return 0;
        case WM_MOUSEMOVE: {
            auto card = hit(s, lparam);
            const int hover = card ? static_cast<int>(*card) : -1;
            if (hover != s.hover) {
                s.hover = hover;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        }
        case WM_LBUTTONDOWN:
            // A new press: whatever window took the release that ended a double click
            // (the editor it opened, say), this click is a click of its own.
            s.swallow_next_up = false;
            return 0;
        case WM_LBUTTONUP: {
            if (std::exchange(s.swallow_next_up, false)) return 0;
            if (auto card = hit(s, lparam)) {
                s.pending_click = *card;
                SetTimer(hwnd, HISTORY_CLICK_TIMER, GetDoubleClickTime(), nullptr);
            }
            return 0;
        }
        case WM_LBUTTONDBLCLK: {
            KillTimer(hwnd, HISTORY_CLICK_TIMER);
            s.pending_click.reset();
            s.swallow_next_up = true;
            if (auto card = hit(s, lparam); card && *card < s.cards.size()) {
                const fs::path path = s.cards[*card].path;
                open_history_entry(hwnd, MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), path);
            }
            return 0;
        }
        case WM_TIMER:
            if (wparam == HISTORY_CLICK_TIMER) {
                KillTimer(hwnd, HISTORY_CLICK_TIMER);
                auto click = std::exchange(s.pending_click, std::nullopt);
                if (click && *click < s.cards.size()) {
                    const fs::path path = s.cards[*click].path;
                    copy_history_entry(hwnd, path);
                }
            } else if (s.toast && history_toast_expired(s.toast_set_at, std::chrono::steady_clock::now())) {
                s.toast.reset();
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        case WM_RBUTTONUP:
            KillTimer(hwnd, HISTORY_CLICK_TIMER);
            s.pending_click.reset();
            if (auto card = hit(s, lparam)) show_menu(hwnd, *card);
            return 0;
        case WM_MOUSEWHEEL: {
            // One step for a message that completes a notch (however many it completes); the
            // small parts a touchpad sends add up to one first.
            const int notches = take_wheel_notches(s.wheel, GET_WHEEL_DELTA_WPARAM(wparam));
            if (notches == 0) return 0;
            s.scroll = history_wheel_scroll(s.scroll, notches, s.content_height,
                                             s.metrics.client_height);
            InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        }
        case WM_KEYDOWN:
            if (wparam == VK_ESCAPE) DestroyWindow(hwnd);
            return 0;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_APP_SHARE_DONE:
            on_share_done(hwnd, s, lparam);
            return 0;
        case WM_DPICHANGED:
            // Moved to a monitor of another DPI: cards, thumbnails and fonts at the new
            // scale, the window on the rectangle Windows suggests.
            s.metrics = history_metrics(dpi_change_scale(wparam));
            s.body_font.reset(create_ui_font(s.metrics.body_font, FW_NORMAL));
            s.small_font.reset(create_ui_font(s.metrics.small_font, FW_NORMAL));
            follow_dpi_change(hwnd, lparam);
            reload(hwnd, s);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

}  // namespace qc
