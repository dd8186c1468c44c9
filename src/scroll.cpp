#include "scroll.h"

#include "scroll_view.h"

#include "console.h"
#include "hotkeys.h"
#include "modal_loop.h"
#include "open_work.h"
#include "output.h"
#include "config.h"
#include "capture.h"
#include "diag.h"
#include "gdi.h"
#include "handle.h"
#include "stitch.h"
#include "text.h"
#include "window.h"

#include <dwmapi.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

namespace qc {
namespace {

using SteadyClock = std::chrono::steady_clock;


std::string format_text(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (std::size_t(n) < sizeof buf) return std::string(buf, std::size_t(n));
    std::string big(std::size_t(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(std::size_t(n));
    return big;
}

// Progress lines go to standard error; a stream that cannot be written is ignored.
void scroll_line(const std::string& text) { write_stderr_line(text); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Dispatches everything waiting on this thread, untranslated. The capture hotkeys are
// dropped so the program's global shortcuts do nothing while the capture runs.
// A WM_QUIT met here ends the session (its token) and is kept to be posted again.
void pump_scroll_messages(ScrollSession& session) {
    MSG msg;
    while (!session.quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            session.quit = msg.wParam;
            session.stop.cancel();
            break;
        }
        if (is_capture_hotkey_message(msg)) continue;
        DispatchMessageW(&msg);
    }
}

bool user_wants_stop(const ScrollSession& session) {
    const bool esc = (GetAsyncKeyState(VK_ESCAPE) & 0x8001) != 0;
    return esc || session.stop.cancelled();
}

bool scroll_debug_enabled() {
    // Any value that is valid Unicode, empty included.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", nullptr, 0);
    if (n == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"QUILLCAST_SCROLL_DEBUG", value.data(), n);
    value.resize(got);
    if (value.empty()) return true;
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), int(value.size()), nullptr, 0, nullptr,
                               nullptr) > 0;
}

Error size_changed_error() { return make_error("the scrolling target changed size during capture"); }

bool same_size(const RgbaImage& a, const RgbaImage& b) { return a.width == b.width && a.height == b.height; }

void paint_pill(HWND hwnd, HDC dc, const ScrollPillState& s) {
    const RECT all{0, 0, s.width, s.height};
    fill_solid(dc, all, s.palette.raised_bg);
    SetBkMode(dc, TRANSPARENT);
    {
        const Selected status_font(dc, s.status_font.get());
        SetTextColor(dc, s.palette.text);
        RECT status{s.inset, s.stop_button.top, s.stop_button.left - s.inset, s.stop_button.bottom};
        DrawTextW(dc, s.status.c_str(), int(s.status.size()), &status, DT_LEFT | DT_VCENTER | DT_SINGLELINE);

        POINT cursor{};
        bool hovered = false;
        if (GetCursorPos(&cursor) && ScreenToClient(hwnd, &cursor))
            hovered = cursor.x >= s.stop_button.left && cursor.x < s.stop_button.right &&
                      cursor.y >= s.stop_button.top && cursor.y < s.stop_button.bottom;
        fill_solid(dc, s.stop_button, hovered ? s.palette.accent : s.palette.surface);
        SetTextColor(dc, hovered ? s.palette.on_accent : s.palette.text);
        RECT button = s.stop_button;
        DrawTextW(dc, L"Stop", 4, &button, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    const Selected hint_font(dc, s.hint_font.get());
    SetTextColor(dc, s.palette.text_subtle);
    RECT hint{0, s.stop_button.bottom, s.width, s.height};
    DrawTextW(dc, s.hint.c_str(), int(s.hint.size()), &hint, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// How the steps ended. NoMemory: the stitched image could not grow; what was
// stitched is kept as if the user had stopped.
enum class ScrollEnd { PageEnd, User, StepLimit, PixelLimit, NoMemory, Early };

}  // namespace

// ---- Plain computation ----

ScrollPillState scroll_pill_layout(double s) {
    ScrollPillState st;
    auto len = [s](double n) { return int(n * s); };
    st.stop_button = RECT{len(202), len(8), len(284), len(34)};
    st.inset = len(16);
    st.width = len(300);
    st.height = len(58);
    return st;
}

POINT scroll_pill_position(const RECT& work, int pill_width, int pill_height, double scale, int anchor_y) noexcept {
    const int margin = int(40 * scale);
    const int x = work.left + ((work.right - work.left) - pill_width) / 2;
    const int top = work.top + margin;
    const auto covers = [&](int y0) { return anchor_y >= y0 && anchor_y < y0 + pill_height; };
    if (!covers(top)) return POINT{x, top};
    const int low = work.bottom - pill_height - margin;
    return POINT{x, covers(low) ? top : low};
}

bool scroll_region_inside(const RECT& region, const RECT& monitor) noexcept {
    return region.left >= monitor.left && region.top >= monitor.top && region.right <= monitor.right &&
           region.bottom <= monitor.bottom;
}

POINT clamp_scroll_anchor(POINT p, const RECT& r) noexcept {
    return POINT{std::max<LONG>(r.left, std::min<LONG>(p.x, r.right - 1)),
                 std::max<LONG>(r.top, std::min<LONG>(p.y, r.bottom - 1))};
}

RECT scroll_region_crop(const RECT& region, const RECT& monitor, std::uint32_t image_width,
                        std::uint32_t image_height) noexcept {
    const auto axis = [](LONG lo, LONG hi, LONG mon_lo, std::uint32_t size, LONG& out_lo, LONG& out_hi) {
        const std::int64_t max_pos = std::int64_t(size) - 1;
        const std::int64_t pos = std::clamp<std::int64_t>(std::int64_t(lo) - mon_lo, 0, std::max<std::int64_t>(0, max_pos));
        const std::int64_t len = std::min<std::int64_t>(std::max<std::int64_t>(1, std::int64_t(hi) - lo),
                                                        std::max<std::int64_t>(1, std::int64_t(size) - pos));
        out_lo = LONG(pos);
        out_hi = LONG(pos + len);
    };
    RECT r{};
    axis(region.left, region.right, monitor.left, image_width, r.left, r.right);
    axis(region.top, region.bottom, monitor.top, image_height, r.top, r.bottom);
    return r;
}

POINT scroll_side_point(const RECT& w, int reference_x, int y) noexcept {
    const LONG width = std::max<LONG>(1, w.right - w.left);
    const LONG margin = std::clamp<LONG>(width / 32, 24, 64);
    const LONG left = w.left + margin, right = w.right - margin;
    const auto dist = [&](LONG x) { return std::llabs(std::int64_t(x) - reference_x); };
    const LONG x = dist(right) > dist(left) ? right : left;
    return clamp_scroll_anchor(POINT{x, y}, w);
}

float settle_difference(const RgbaImage& a, const RgbaImage& b, std::uint32_t top, std::uint32_t bottom) noexcept {
    bottom = std::min({bottom, a.height, b.height});
    if (top >= bottom) return 0.0f;
    const std::uint32_t k = std::max<std::uint32_t>(1, (bottom - top) / 60);
    double sum = 0;
    std::uint32_t n = 0;
    for (std::uint32_t row = top; row < bottom; row += k) {
        sum += scroll_row_difference(a, b, row);
        ++n;
    }
    return float(sum / n);
}

bool scroll_position_at_end(const ScrollPosition& p) noexcept {
    // Where the window draws its lines: the last one's foot inside the view.
    if (p.unit_px > 0 && p.view_px > 0 &&
        p.first_px + (std::int64_t(p.max) - p.pos + 1) * p.unit_px <= std::int64_t(p.view_px))
        return true;
    return std::int64_t(p.pos) + std::max(p.page, 1) - 1 >= p.max;
}

std::optional<ScrollShiftRange> scroll_bar_shift_range(const ScrollPosition& before, const ScrollPosition& after,
                                                       double rows_per_unit, bool whole_units) noexcept {
    const std::int64_t units = std::int64_t(after.pos) - before.pos;
    if (units <= 0) return std::nullopt;
    const auto clamp_rows = [](double v) { return std::uint32_t(std::clamp(v, 0.0, 1.0e9)); };
    // A line height the window itself drew: the move to the row.
    if (after.unit_px > 0 && after.unit_px == before.unit_px) {
        const std::uint32_t at = clamp_rows(double(units) * after.unit_px - (after.first_px - before.first_px));
        return ScrollShiftRange{at, at};
    }
    // A window that says its line height stands at a whole line; another whose unit is a row or
    // less, or whose steps moved whole units, reads to the row. Otherwise its units may be lines
    // while its view moves by pixels: each reading is the unit the view's top stands in, so the
    // move may be up to a unit more or less than the units read.
    const bool said = after.unit_px > 0 || before.unit_px > 0;
    if (rows_per_unit > 0 && (said || whole_units || rows_per_unit < 2)) {
        const double at = double(units) * rows_per_unit;
        return ScrollShiftRange{clamp_rows(std::floor(at) - 1), clamp_rows(std::ceil(at) + 1)};
    }
    const int page = after.page > 0 ? after.page : before.page;
    const int view = after.view_px > 0 ? after.view_px : before.view_px;
    if (page > 0 && view > 0) {
        const double unit_lo = view / (page + 1.0), unit_hi = view / double(page);
        const std::int64_t part = !said && !whole_units && unit_hi >= 2 ? 1 : 0;
        const double lo = double(units - part) * unit_lo, hi = double(units + part) * unit_hi;
        return ScrollShiftRange{clamp_rows(std::floor(lo) - 2), clamp_rows(std::ceil(hi) + 2)};
    }
    if (rows_per_unit <= 0) return std::nullopt;
    // Rows a unit learnt from readings that were each up to a unit off: two units either way.
    const double lo = double(units - 2) * rows_per_unit, hi = double(units + 2) * rows_per_unit;
    return ScrollShiftRange{clamp_rows(std::floor(lo) - 1), clamp_rows(std::ceil(hi) + 1)};
}

std::optional<ScrolledView> scroll_view_in_frame(const RECT& view, const RECT& frame, std::uint32_t width,
                                                 std::uint32_t height) noexcept {
    if (std::int64_t(frame.right) - frame.left != std::int64_t(width) ||
        std::int64_t(frame.bottom) - frame.top != std::int64_t(height))
        return std::nullopt;
    const RECT in{std::max(view.left, frame.left), std::max(view.top, frame.top), std::min(view.right, frame.right),
                  std::min(view.bottom, frame.bottom)};
    if (std::int64_t(in.right) - in.left < 16 || std::int64_t(in.bottom) - in.top < SCROLL_MIN_FIRST_HEIGHT)
        return std::nullopt;
    return ScrolledView{ScrollViewArea{std::uint32_t(in.left - frame.left), std::uint32_t(in.top - frame.top),
                                       std::uint32_t(in.right - frame.left), std::uint32_t(in.bottom - frame.top)},
                        in};
}

namespace {

// A step of `count` units that moved `shift` rows, under a fifth of the band: as many units
// as move about a third of it, at most `most`.
int widened_step(int count, std::uint32_t shift, std::uint32_t band, int most) noexcept {
    if (count <= 0 || shift == 0 || std::uint64_t(shift) * 5 >= band) return count;
    const double per_unit = double(shift) / count;
    const int wanted = int(double(band) / 3.0 / per_unit);
    return std::clamp(wanted, count, std::max(count, most));
}

}  // namespace

int scroll_widened_notches(int notches, std::uint32_t shift, std::uint32_t band) noexcept {
    return widened_step(notches, shift, band, SCROLL_MAX_NOTCHES);
}

int scroll_widened_partial_delta(int delta, std::uint32_t shift, std::uint32_t band) noexcept {
    return delta >= WHEEL_DELTA ? delta : widened_step(delta, shift, band, WHEEL_DELTA - 1);
}

std::wstring scroll_status_text(std::uint32_t height) {
    return L"Scrolling\u2026  " + std::to_wstring(height) + L" px";
}

// ---- Session ----

Result<RgbaImage> capture_scroll_target(const ScrollTarget& target) {
    if (const auto* w = std::get_if<ScrollTarget::Window>(&target.value)) return capture_window(w->hwnd);
    const auto& r = std::get<ScrollTarget::Region>(target.value);
    MONITORINFO mi{sizeof(mi)};
    if (!GetMonitorInfoW(r.monitor, &mi)) return fail_last("monitor info for scroll region");
    // Only the region is read of the monitor's frame, as far as the frame has the monitor's size.
    const RECT part = scroll_region_crop(r.rect, mi.rcMonitor, std::uint32_t(mi.rcMonitor.right - mi.rcMonitor.left),
                                         std::uint32_t(mi.rcMonitor.bottom - mi.rcMonitor.top));
    RgbaImage full = QC_TRY(capture_monitor_part(r.monitor, part));
    RECT c = scroll_region_crop(r.rect, mi.rcMonitor, full.width, full.height);
    if (!EqualRect(&c, &part)) {
        full = QC_TRY(capture_monitor(r.monitor));
        c = scroll_region_crop(r.rect, mi.rcMonitor, full.width, full.height);
    }
    RgbaImage out(std::uint32_t(c.right - c.left), std::uint32_t(c.bottom - c.top));
    for (std::uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.row(y), full.at(std::uint32_t(c.left), std::uint32_t(c.top) + y), out.stride());
    return out;
}

namespace {

// The integrity level of a process's token (the mandatory label's last sub-authority).
std::optional<DWORD> process_integrity(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), size, &size)) return std::nullopt;
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    const UCHAR count = *GetSidSubAuthorityCount(label->Label.Sid);
    if (count == 0) return std::nullopt;
    return *GetSidSubAuthority(label->Label.Sid, count - 1);
}

}  // namespace

bool input_dropped_by_integrity(std::optional<DWORD> ours, std::optional<DWORD> theirs, bool open_denied) noexcept {
    // A process that keeps even its integrity from us runs above us.
    if (open_denied) return true;
    return ours && theirs && *theirs > *ours;
}

bool window_of_higher_integrity(HWND window) {
    if (!window) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0 || pid == GetCurrentProcessId()) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    const bool denied = !process && GetLastError() == ERROR_ACCESS_DENIED;
    return input_dropped_by_integrity(process_integrity(GetCurrentProcess()),
                                      process ? process_integrity(process.get()) : std::nullopt, denied);
}

namespace {

// The real source: the target on the screen, the system pointer and wheel, real time.
class ScreenScrollSource final : public ScrollFrameSource {
public:
    explicit ScreenScrollSource(const ScrollTarget& target) : target_(target) {}
    Result<RgbaImage> capture() override { return capture_scroll_target(target_); }
    Status wheel(POINT at, int delta) override {
        SetCursorPos(at.x, at.y);
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dwFlags = MOUSEEVENTF_WHEEL;
        in.mi.mouseData = DWORD(delta);
        // The system drops input meant for a window of a higher integrity (an elevated
        // program) with neither an error nor a short count: the page would only seem to have
        // ended. So the levels are compared before anything is sent.
        if (window_of_higher_integrity(WindowFromPoint(at))) return fail(std::string(SCROLL_ELEVATED_ERROR));
        if (SendInput(1, &in, sizeof(INPUT)) == 1) return {};
        return fail_last("turn the mouse wheel");
    }
    bool scroll_lines(POINT at, int lines) override {
        HWND h = WindowFromPoint(at);
        // The line messages go to the window that has the scroll bar: the one under the
        // pointer or its nearest ancestor with one.
        for (HWND w = h; w; w = (GetWindowLongW(w, GWL_STYLE) & WS_CHILD) ? GetParent(w) : nullptr)
            if (GetWindowLongW(w, GWL_STYLE) & WS_VSCROLL) {
                h = w;
                break;
            }
        if (!h || window_of_higher_integrity(h)) return false;
        const WPARAM code = lines > 0 ? SB_LINEDOWN : SB_LINEUP;
        for (int i = 0; i < std::abs(lines); ++i)
            if (!PostMessageW(h, WM_VSCROLL, code, 0)) return false;
        return true;
    }
    bool press_keys(POINT at, int presses) override {
        // Keys go to the window in front: the target's, brought there once if another took
        // its place, or none are sent.
        HWND root = nullptr;
        if (const auto* w = std::get_if<ScrollTarget::Window>(&target_.value)) root = w->hwnd;
        else if (HWND under = WindowFromPoint(at)) root = GetAncestor(under, GA_ROOT);
        if (!root || presses == 0 || window_of_higher_integrity(root)) return false;
        if (GetForegroundWindow() != root) {
            SetForegroundWindow(root);
            if (GetForegroundWindow() != root) return false;
        }
        const WORD key = presses > 0 ? VK_DOWN : VK_UP;
        std::vector<INPUT> in;
        for (int i = 0; i < std::abs(presses); ++i)
            for (const DWORD flags : {DWORD(KEYEVENTF_EXTENDEDKEY), DWORD(KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP)}) {
                INPUT k{};
                k.type = INPUT_KEYBOARD;
                k.ki.wVk = key;
                k.ki.dwFlags = flags;
                in.push_back(k);
            }
        return SendInput(UINT(in.size()), in.data(), sizeof(INPUT)) == in.size();
    }
    std::optional<RECT> window_rect() override {
        const auto* w = std::get_if<ScrollTarget::Window>(&target_.value);
        if (!w) return std::nullopt;
        RECT r{};
        if (!GetWindowRect(w->hwnd, &r)) return std::nullopt;
        return r;
    }
    void pause(int ms) override { sleep_ms(ms); }
    SteadyClock::time_point now() override { return SteadyClock::now(); }
    std::optional<ScrollPosition> position(POINT at) override {
        HWND h = scroll_window_placed_at(at);
        if (!h) return std::nullopt;
        return scroll_position_of(h);
    }
    std::vector<POINT> other_anchors() override {
        std::vector<POINT> out;
        const auto add = [&](POINT p) {
            for (const POINT& q : out)
                if (q.x == p.x && q.y == p.y) return;
            out.push_back(p);
        };
        RECT area{};
        HWND root = nullptr;
        if (const auto* w = std::get_if<ScrollTarget::Window>(&target_.value)) {
            const std::optional<RECT> rect = window_rect();
            if (!rect) return out;
            area = *rect;
            root = w->hwnd;
        } else {
            area = std::get<ScrollTarget::Region>(target_.value).rect;
        }
        const POINT centre{area.left + (area.right - area.left) / 2, area.top + (area.bottom - area.top) / 2};
        if (HWND h = scroll_window_placed_at(centre)) add(client_centre(h, area));
        else add(centre);
        if (!root) root = GetAncestor(WindowFromPoint(centre), GA_ROOT);
        if (HWND big = scroll_largest_scrollable_child(root, area)) add(client_centre(big, area));
        return out;
    }

    std::optional<ScrolledView> scrolled_view(POINT at, std::uint32_t width, std::uint32_t height) override {
        HWND root = nullptr;
        std::vector<RECT> frames;
        RECT area{};
        if (const auto* w = std::get_if<ScrollTarget::Window>(&target_.value)) {
            root = w->hwnd;
            // A window's frames show its extended frame or its whole rectangle, all of it
            // or the part on its monitor.
            RECT r{};
            if (SUCCEEDED(DwmGetWindowAttribute(root, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) frames.push_back(r);
            if (GetWindowRect(root, &r)) frames.push_back(r);
            if (frames.empty()) return std::nullopt;
            area = frames.back();
            MONITORINFO mi{sizeof(mi)};
            if (GetMonitorInfoW(MonitorFromWindow(root, MONITOR_DEFAULTTONEAREST), &mi))
                for (std::size_t i = 0, n = frames.size(); i < n; ++i) {
                    RECT on{};
                    if (IntersectRect(&on, &frames[i], &mi.rcMonitor)) frames.push_back(on);
                }
        } else {
            area = std::get<ScrollTarget::Region>(target_.value).rect;
            frames.push_back(area);
        }
        const auto belongs = [&](HWND h) { return h && (!root || h == root || IsChild(root, h)); };
        // The window that owns the scroll bar, found by its geometry, whether or not it says
        // where it stands; else one that says so without a bar of its own.
        const auto scrolled_at = [](POINT p) {
            HWND w = scroll_window_with_bar_at(p);
            return w ? w : scroll_window_placed_at(p);
        };
        HWND h = scrolled_at(at);
        if (!belongs(h) && !root) {
            const POINT centre{area.left + (area.right - area.left) / 2, area.top + (area.bottom - area.top) / 2};
            h = scrolled_at(centre);
            root = GetAncestor(h ? h : WindowFromPoint(centre), GA_ROOT);
        }
        if (!belongs(h)) h = scroll_largest_scrollable_child(root, area);
        if (!belongs(h)) return std::nullopt;
        const auto place = scroll_view_client(h);
        if (!place) return std::nullopt;
        const RECT& client = place->client;
        for (const RECT& f : frames)
            if (auto v = scroll_view_in_frame(client, f, width, height)) {
                // A window that says where it stands is a control whose view moves whole; in
                // another, fixed bars inside the view (a sticky header) are told by the pixels.
                v->moves_whole = place->moves_whole;
                // The rows of a line cut at the view's foot, as far as the frame shows them.
                if (v->on_screen.bottom == client.bottom)
                    v->cut_rows = std::uint32_t(std::clamp<LONG>(f.bottom - client.bottom, 0, LONG(place->cut_rows)));
                view_ = v;
                view_client_ = client;
                return v;
            }
        return std::nullopt;
    }
    Result<std::optional<RgbaImage>> view_below() override {
        const auto* r = std::get_if<ScrollTarget::Region>(&target_.value);
        if (!r || !view_ || view_->on_screen.bottom != r->rect.bottom || view_client_.bottom <= r->rect.bottom)
            return std::optional<RgbaImage>{};
        MONITORINFO mi{sizeof(mi)};
        if (!GetMonitorInfoW(r->monitor, &mi)) return fail_last("monitor info for scroll region");
        const RECT below{view_->on_screen.left, r->rect.bottom, view_->on_screen.right,
                         std::min(view_client_.bottom, mi.rcMonitor.bottom)};
        if (below.bottom <= below.top) return std::optional<RgbaImage>{};
        RgbaImage full = QC_TRY(capture_monitor(r->monitor));
        const RECT c = scroll_region_crop(below, mi.rcMonitor, full.width, full.height);
        const ScrollViewArea area{std::uint32_t(c.left), std::uint32_t(c.top), std::uint32_t(c.right), std::uint32_t(c.bottom)};
        if (area.width() != std::uint32_t(below.right - below.left)) return std::optional<RgbaImage>{};
        return std::optional<RgbaImage>(crop_scroll_view(full, area));
    }

private:
    // The centre of the window's client area inside `area`, in screen coordinates.
    static POINT client_centre(HWND h, const RECT& area) {
        RECT rc{};
        GetClientRect(h, &rc);
        POINT c{rc.right / 2, rc.bottom / 2};
        ClientToScreen(h, &c);
        return clamp_scroll_anchor(c, area);
    }
    const ScrollTarget& target_;
    std::optional<ScrolledView> view_;  // as scrolled_view last found it
    RECT view_client_{};                // that view's whole client area, whole lines, on the screen
};

// The frames of another source cut to the window that scrolls: the run matches and
// stitches that part alone. The whole frame last captured is kept for the picture's
// surroundings.
class ViewSource final : public ScrollFrameSource {
public:
    ViewSource(ScrollFrameSource& inner, const ScrolledView& view, std::uint32_t width, std::uint32_t height)
        : inner_(inner), view_(view), width_(width), height_(height) {}
    Result<RgbaImage> capture() override {
        RgbaImage full = QC_TRY(inner_.capture());
        // A frame of another size is handed on whole: the run refuses it as a resized target.
        if (full.width != width_ || full.height != height_) return full;
        RgbaImage part = crop_scroll_view(full, view_.in_frame);
        last_full_ = std::move(full);
        return part;
    }
    Status wheel(POINT at, int delta) override { return inner_.wheel(at, delta); }
    bool scroll_lines(POINT at, int lines) override { return inner_.scroll_lines(at, lines); }
    bool press_keys(POINT at, int presses) override { return inner_.press_keys(at, presses); }
    // The anchors near the sides are the view's own.
    std::optional<RECT> window_rect() override {
        if (!inner_.window_rect()) return std::nullopt;
        return view_.on_screen;
    }
    void pause(int ms) override { inner_.pause(ms); }
    SteadyClock::time_point now() override { return inner_.now(); }
    std::optional<ScrollPosition> position(POINT at) override { return inner_.position(at); }
    std::vector<POINT> other_anchors() override { return inner_.other_anchors(); }
    Result<std::optional<RgbaImage>> view_below() override { return inner_.view_below(); }

    [[nodiscard]] const ScrollViewArea& area() const noexcept { return view_.in_frame; }
    [[nodiscard]] bool moves_whole() const noexcept { return view_.moves_whole; }
    [[nodiscard]] std::uint32_t cut_rows() const noexcept { return view_.cut_rows; }
    // The whole frame of the view last captured (empty until the next capture).
    [[nodiscard]] RgbaImage take_last_full() noexcept { return std::move(last_full_); }
    [[nodiscard]] const RgbaImage& last_full() const noexcept { return last_full_; }

private:
    ScrollFrameSource& inner_;
    ScrolledView view_;
    std::uint32_t width_, height_;
    RgbaImage last_full_;
};

// How far one step goes: the wheel's delta (120 a notch), or line-scroll messages when
// `lines` > 0, or presses of Down when `keys` > 0.
struct ScrollStride {
    int delta = -360;
    int lines = 0;
    int keys = 0;

    [[nodiscard]] bool by_wheel() const noexcept { return lines == 0 && keys == 0; }
    // Less than a notch: only a wheel that moves in proportion to its delta acts on it.
    [[nodiscard]] bool partial() const noexcept { return by_wheel() && delta > -WHEEL_DELTA && delta < WHEEL_DELTA; }
};

// One step, or the same step towards the top (`back`); false when nothing could take it
// (no window for the line messages, the target not in front for the keys).
Result<bool> send_stride(ScrollFrameSource& source, POINT at, ScrollStride stride, bool back) {
    if (stride.keys > 0) return source.press_keys(at, back ? -stride.keys : stride.keys);
    if (stride.lines > 0) return source.scroll_lines(at, back ? -stride.lines : stride.lines);
    QC_CHECK(source.wheel(at, back ? -stride.delta : stride.delta));
    return true;
}

// The view 70 ms after `seen`, which it must match in size; none when the user stopped.
Result<std::optional<RgbaImage>> look_again(ScrollFrameSource& source, const RgbaImage& seen, ScrollSession& session) {
    source.pause(70);
    pump_scroll_messages(session);
    if (user_wants_stop(session)) return std::optional<RgbaImage>{};
    RgbaImage again = QC_TRY(with_context(source.capture(), "capture settling frame"));
    if (!same_size(again, seen)) return fail(size_changed_error());
    return std::optional<RgbaImage>(std::move(again));
}

// The view once it has settled after a step; none when the user stopped.
Result<std::optional<RgbaImage>> settle_view(ScrollFrameSource& source, std::uint32_t top, std::uint32_t bottom,
                                             ScrollSession& session) {
    source.pause(110);
    pump_scroll_messages(session);
    if (user_wants_stop(session)) return std::optional<RgbaImage>{};

    RgbaImage frame = QC_TRY(with_context(source.capture(), "capture scrolled frame"));
    const auto deadline = source.now() + std::chrono::milliseconds(700);
    for (;;) {
        auto again = QC_TRY(look_again(source, frame, session));
        if (!again) return again;
        const float diff = settle_difference(frame, *again, top, bottom);
        frame = std::move(*again);
        if (diff < 1.0f || source.now() >= deadline) return std::optional<RgbaImage>(std::move(frame));
    }
}

// One step and the view once it has settled; none when the user stopped. `back`: the
// same step towards the top.
Result<std::optional<RgbaImage>> settle_after_wheel(ScrollFrameSource& source, POINT at, std::uint32_t top,
                                                    std::uint32_t bottom, ScrollSession& session,
                                                    ScrollStride stride = {}, bool back = false) {
    (void)QC_TRY(send_stride(source, at, stride, back));
    return settle_view(source, top, bottom, session);
}

}  // namespace

Result<std::optional<RgbaImage>> scroll_and_settle(const ScrollTarget& target, int x, int y, std::uint32_t top,
                                                   std::uint32_t bottom, ScrollSession& session) {
    ScreenScrollSource source(target);
    return settle_after_wheel(source, POINT{x, y}, top, bottom, session);
}

void wait_for_escape_release(ScrollSession& session) {
    const auto start = SteadyClock::now();
    while (GetAsyncKeyState(VK_ESCAPE) & 0x8000) {
        if (SteadyClock::now() - start >= std::chrono::seconds(3)) {
            scroll_line("scroll: Esc still down after 3s; continuing anyway");
            return;
        }
        sleep_ms(20);
        pump_scroll_messages(session);
    }
}

void close_scroll_session(ScrollSession& session) {
    if (session.closed) return;
    session.closed = true;
    if (session.pill) {
        UnregisterHotKey(session.pill, SCROLL_PILL_HOTKEY_ID);
        DestroyWindow(session.pill);  // lets the state go before it is freed below
        session.pill = nullptr;
    }
    session.state.reset();
    SetCursorPos(session.saved_cursor.x, session.saved_cursor.y);
}

namespace {

LRESULT handle_pill_message(HWND hwnd, ScrollPillState& s, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_MOUSEMOVE:
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_LBUTTONDOWN: {
        const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
        const RECT& b = s.stop_button;
        if (x >= b.left && x < b.right && y >= b.top && y < b.bottom) s.stop.cancel();
        return 0;
    }
    case WM_HOTKEY:
        s.stop.cancel();
        return 0;
    case WM_ENDSESSION:
        if (wp && s.on_session_end) {
            s.stop.cancel();
            std::exchange(s.on_session_end, nullptr)();
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        {
            // Painted off screen first so the text never flickers over the fill.
            const MemoryCanvas canvas(dc, std::max(1, s.width), std::max(1, s.height));
            paint_pill(hwnd, canvas.dc(), s);
            canvas.blit();
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

LRESULT CALLBACK scroll_pill_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return borrowing_window_proc<ScrollPillState, handle_pill_message>(hwnd, msg, wp, lp);
}

namespace {

// Looks in a row that may find a step's blank new rows still blank (a blank stretch of the page).
constexpr int LATE_ROW_WAITS = 3;

// What the loop knows between steps.
struct ScrollRun {
    const ScrollTarget& target;
    ScrollFrameSource& source;
    ScrollSession& session;
    RgbaImage first;
    RgbaImage previous;
    ScrollStitch stitch;
    ScrollRowHashes previous_hashes;  // made when `previous` was judged as a step's next view
    std::uint32_t steps = 0;
    POINT anchor{};
    POINT start_anchor{};
    std::optional<Error> no_memory;  // why the image stopped growing
    std::string early;               // why the run ended before the page's end
    double rows_per_unit = 0;        // the scroll bar's unit in rows, once a step has shown it
    // Proven steps that showed the unit, and whether one moved other than its units times the
    // rows a unit the one before it showed (a bar in lines over a view that moves by pixels).
    std::uint32_t unit_steps = 0;
    bool units_uneven = false;
    ScrollStride stride;             // how far each step goes
    std::uint32_t rows_a_unit = 0;   // rows a line message or a press moved, once a step of one showed it
    // The scroll bar as the last step left it, and where it was read: the next step's
    // "before" when it starts there (each read is several messages to another process).
    std::optional<ScrollPosition> last_position;
    std::optional<POINT> last_position_at;
    // The last step of the wheel taken as sent and proven: a short move is taken for the wheel's
    // rate only once the next such step sent so moved as far. A step cut short by the page's end,
    // or one that took part of an earlier step the window had kept back, or only part of its own,
    // is no rate.
    struct SentStep {
        ScrollStride stride;
        POINT at{};  // the anchor the run went on at after it (the first step moves it aside)
        std::uint32_t shift = 0;
    };
    std::optional<SentStep> last_sent;
    bool stride_tried = false;       // smaller steps have been tried once
    // The steps were widened since: a step refused at the wider size tries smaller ones again.
    bool smaller_again = false;
    bool anchor_found = false;       // the anchor came from the page's own scrolled window
    // The inputs tried after a step that did not move the view, when none moved it: the
    // early end says them.
    std::string tried;
    // When only the window that scrolls is stitched: its source, and the whole frame of
    // the last appended view.
    ViewSource* view = nullptr;
    bool view_moves_whole = true;  // the view is a control's that says where it stands
    RgbaImage last_full;
    // The block columns whose rows followed the last appended move: where the gaps between
    // lines are looked for when an early end cuts the page at a whole line, and whose ink
    // shows a page that held still while a spot in it changed.
    std::vector<std::uint32_t> moving_blocks;
    // Looks again at steps whose revealed rows were blank that may still find nothing drawn
    // there, before blank new rows are taken as the page's own (a blank stretch of it).
    int late_row_waits_left = LATE_ROW_WAITS;
    std::uint32_t max_steps = SCROLL_MAX_STEPS;
    std::uint32_t max_rows = SCROLL_MAX_HEIGHT;
};

// The columns [x0, x1) that followed the last appended move; all of them before one.
std::pair<std::uint32_t, std::uint32_t> moving_columns(const ScrollRun& run, std::uint32_t width) {
    if (run.moving_blocks.empty()) return {0, width};
    const auto [lo, hi] = std::minmax_element(run.moving_blocks.begin(), run.moving_blocks.end());
    return {std::min(width, *lo * SCROLL_MATCH_BLOCK), std::min(width, (*hi + 1) * SCROLL_MATCH_BLOCK)};
}

std::uint32_t view_bottom(const ScrollRun& run) {
    const std::uint32_t h = run.first.height;
    if (!run.stitch.appended()) return h;
    return run.stitch.chrome().footer < h ? h - run.stitch.chrome().footer : 0;
}
// Whether the steps have shown the scroll bar's unit to move the view whole: two proven steps at
// least, each its units times the rows a unit of the one before, to the row.
bool whole_units(const ScrollRun& run) { return run.unit_steps >= 2 && !run.units_uneven; }

std::uint32_t view_top(const ScrollRun& run) { return run.stitch.appended() ? run.stitch.chrome().header : 0; }

// Columns of a browser's own scroll bar at the right, taken by its window class.
std::uint32_t browser_strip_width(const ScrollTarget& target) {
    const auto* w = std::get_if<ScrollTarget::Window>(&target.value);
    if (!w) return 0;
    wchar_t cls[65] = {};
    const int n = GetClassNameW(w->hwnd, cls, 64);
    const std::wstring_view name(cls, n > 0 ? std::size_t(n) : 0);
    return (name == L"Chrome_WidgetWin_1" || name == L"MozillaWindowClass") ? BROWSER_STRIP_WIDTH : 0;
}

Status append_accepted(ScrollRun& run, ScrollSession& session, RgbaImage next, ScrollRowHashes next_hashes,
                       std::uint32_t shift) {
    if (!run.stitch.appended()) {
        if (run.target.is_window() && !run.anchor_found) {
            if (auto r = run.source.window_rect()) {
                const POINT side = scroll_side_point(*r, run.anchor.x, run.anchor.y);
                if (side.x != run.anchor.x || side.y != run.anchor.y) {
                    run.anchor = side;
                    scroll_line(format_text("scroll: main page anchored at %ld,%ld", run.anchor.x, run.anchor.y));
                }
            }
        }
        // A known control's view moves whole; elsewhere fixed bars are told by the pixels.
        if (!run.view || !run.view_moves_whole) run.stitch.analyse_first_step(run.previous, next, shift);
        // A window with no scroll bar of its own may draw one, or keep a panel beside the page:
        // the columns at either side that did not follow the step are chrome. A browser's bar is
        // taken by its class where the step does not show it (drawn only while the page moves).
        if (!run.view) {
            const auto strips =
                run.stitch.find_side_strips(run.previous, next, shift, run.first, browser_strip_width(run.target));
            if (strips.right && !strips.right_known)
                scroll_line(format_text("scroll: the %u columns at the right do not scroll", strips.right));
            if (strips.left) scroll_line(format_text("scroll: the %u columns at the left do not scroll", strips.left));
        }
        const ScrollChrome c = run.stitch.chrome();
        if (c.header || c.footer)
            scroll_line(format_text("scroll: chrome \u2014 %upx top, %upx bottom", c.header, c.footer));
    }
    QC_CHECK(run.stitch.append_step(next, shift));
    if (run.view) run.last_full = run.view->take_last_full();
    run.previous = std::move(next);
    run.previous_hashes = std::move(next_hashes);
    ++run.steps;
    if (session.state) session.state->status = scroll_status_text(run.stitch.height());
    if (session.pill) InvalidateRect(session.pill, nullptr, FALSE);
    pump_scroll_messages(session);
    return {};
}

// What one step's frames say: the shift to append, or why the run ends here.
struct StepVerdict {
    bool accept = false;
    std::uint32_t shift = 0;
    bool moved = false;   // something changed that no trusted shift explains
    bool bar_still = false;  // the scroll bar did not move, though it is not at its end
    bool sideways = false;   // the window's position moved across and not down
    std::string why;      // an early end's reason, when the frames say the page has not ended
    ScrollShiftEstimate estimate;
    ScrollMove move;
    ScrollRowHashes hashes;  // the frame's, for when it becomes the previous view
};

// Whether rows [top, bottom) hold one colour only.
// Whether rows [top, bottom) hold one colour only in columns [x0, x1).
bool uniform_block(const RgbaImage& img, std::uint32_t x0, std::uint32_t x1, std::uint32_t top, std::uint32_t bottom) {
    bottom = std::min(bottom, img.height);
    x1 = std::min(x1, img.width);
    if (top >= bottom || x0 >= x1) return true;
    const std::uint8_t* p0 = img.at(x0, top);
    for (std::uint32_t y = top; y < bottom; ++y) {
        const std::uint8_t* r = img.row(y);
        for (std::uint32_t x = x0; x < x1; ++x)
            if (std::memcmp(r + std::size_t(x) * 4, p0, 3) != 0) return false;
    }
    return true;
}

bool uniform_band(const RgbaImage& img, std::uint32_t top, std::uint32_t bottom) {
    return uniform_block(img, 0, img.width, top, bottom);
}

std::string shift_list(const std::vector<std::uint32_t>& ties) {
    std::string out;
    for (std::size_t i = 0; i < ties.size() && i < 4; ++i) out += (i ? ", " : "") + std::to_string(ties[i]);
    if (ties.size() > 4) out += ", \u2026";
    return out;
}

// The band's rows of the previous view and of `next`, matched exactly: the proof of a move
// where no scroll position can be read.
ScrollOverlapProof prove_by_rows(const ScrollRun& run, const RgbaImage& next, std::uint32_t top, std::uint32_t bottom) {
    const std::uint32_t band = bottom > top ? bottom - top : 0;
    return prove_scroll_overlap(scroll_proof_rows(run.previous, top, bottom), scroll_proof_rows(next, top, bottom),
                                band / 2);
}

// What a step moved, as a proof reads it: the rows [from, to) between the fixed bars, told
// on the columns that moved, and those columns there that are exactly the previous view
// moved by the shift.
struct MovingPart {
    std::uint32_t from = 0, to = 0;
    std::vector<std::uint32_t> exact;
};

MovingPart moving_part(const ScrollRun& run, const RgbaImage& next, const ScrollMove& move) {
    MovingPart part;
    std::tie(part.from, part.to) =
        scroll_rows_between_fixed(run.previous, next, move.from, move.to, move.shift, move.moving_blocks);
    part.exact = scroll_blocks_moved_exactly(run.previous, next, part.from, part.to, move.shift, move.moving_blocks);
    return part;
}

// The same proof as by rows, of what the matcher found moving only.
ScrollOverlapProof prove_by_moving_rows(const ScrollRun& run, const RgbaImage& next, const ScrollMove& move,
                                        const MovingPart& part) {
    // A thumb or a caret spoils a block or two; a move that matches only in part is no proof.
    const std::size_t spoilt = move.moving_blocks.size() - part.exact.size();
    if (part.exact.empty()) return {};
    if (spoilt > std::max<std::size_t>(2, move.moving_blocks.size() / 8)) {
        // More blocks may be spoilt by one spot that changes on its own (a spinner among the
        // lines); the rest of them must still move exactly.
        std::vector<std::uint32_t> off;
        for (const std::uint32_t b : move.moving_blocks)
            if (std::find(part.exact.begin(), part.exact.end(), b) == part.exact.end()) off.push_back(b);
        if (!scroll_mismatch_in_spot(run.previous, next, part.from, part.to, move.shift, off)) return {};
    }
    return prove_scroll_overlap(scroll_proof_rows(run.previous, part.from, part.to, part.exact),
                                scroll_proof_rows(next, part.from, part.to, part.exact),
                                std::max((part.to - part.from) / 2, move.shift));
}

// Whether the move took the last inked rows out of view, leaving the band blank on the
// moving columns: nothing that stayed shows how far it went, as on a blank stretch. It
// must still match exactly, so that what left did leave.
bool moved_out_of_blank_view(const RgbaImage& next, const ScrollMove& move, const MovingPart& part,
                             std::uint32_t top, std::uint32_t bottom) {
    if (move.moving_blocks.empty() || part.exact.size() != move.moving_blocks.size()) return false;
    const ScrollProofRows rows = scroll_proof_rows(next, top, bottom, move.moving_blocks);
    return std::find(rows.ink.begin(), rows.ink.end(), 1) == rows.ink.end();
}

constexpr std::string_view SIDEWAYS_PAGE = "the page scrolls sideways, not down";

// Why a move the rows do not prove is not taken.
constexpr std::string_view ALIKE_MOVE =
    "the view moved, but the rows that match are blank or look alike and do not show how far";

std::string unproven_move(const ScrollOverlapProof& proof) {
    if (proof.kind == ScrollProofKind::Alike) return std::string(ALIKE_MOVE);
    return "the view moved, but no move matches it exactly and its scroll position cannot be read";
}

// What a step's next view is judged against: the previous view's band [top, bottom), how far
// its scroll bar says it moved (`bar`), and the last step's move where the frame is one step on.
struct StepScene {
    ScrollRun& run;
    const RgbaImage& next;
    std::uint32_t top, bottom;
    std::optional<ScrollShiftRange> bar;
    std::optional<std::uint32_t> expected;
    std::uint32_t matchable;  // the farthest move a step can be matched across
};

// How far a blank stretch moved, where the position alone can say: its unit known, or a
// move that needs none.
std::optional<std::uint32_t> shift_by_position(const StepScene& s) {
    const auto& bar = s.bar;
    if (!bar || bar->hi - bar->lo > 2 || (s.run.rows_per_unit <= 0 && bar->lo != bar->hi)) return std::nullopt;
    const std::uint32_t shift = (bar->lo + bar->hi) / 2;
    return shift <= s.matchable ? std::optional<std::uint32_t>(shift) : std::nullopt;
}

void disagree_with_bar(StepVerdict& v, const ScrollShiftRange& bar, std::uint32_t shift) {
    v.moved = true;
    v.why = format_text("the view matched a move of %u rows but its scroll bar moved %u to %u rows", shift, bar.lo,
                        bar.hi);
}

// A spot that changes on its own (a spinner, a clock) beside or among lines that held
// still: the page did not move, whatever shifts the spot's own pattern matches.
bool only_a_spot_changed(const StepScene& s, const StepVerdict& v) {
    if ((v.move.kind != ScrollMoveKind::Ambiguous && v.move.kind != ScrollMoveKind::Unexplained) ||
        s.run.moving_blocks.empty() || v.estimate.idle >= SCROLL_IDLE_THRESHOLD)
        return false;
    const auto [x0, x1] = moving_columns(s.run, s.next.width);
    return scroll_change_in_spot(s.run.previous, s.next, s.top, s.bottom, x0, x1);
}

// Nothing moved in the picture: a blank stretch of the page that only its position shows
// moving is taken as far as the position says, once its unit is known.
void judge_still(const StepScene& s, StepVerdict& v) {
    if (const auto shift = shift_by_position(s); shift && uniform_band(s.next, s.top, s.bottom)) {
        v.accept = true;
        v.shift = *shift;
    }
}

// An exact match. Without a position, the match must prove the move: exact and alone on what
// moved (the columns that follow the shift, between the rows that stayed), over enough
// different inked rows. A tie broken by the last step's move is no proof.
void judge_matched(const StepScene& s, StepVerdict& v) {
    if (!s.bar) {
        const MovingPart part = moving_part(s.run, s.next, v.move);
        const ScrollOverlapProof proof = prove_by_moving_rows(s.run, s.next, v.move, part);
        if (proof.kind != ScrollProofKind::Proven || proof.shift != v.move.shift) {
            // The last inked rows went out of a view that is blank now: as on a blank
            // stretch, the wheel sent the same notches as last time, so it went as far.
            if (s.expected && v.move.shift == *s.expected &&
                moved_out_of_blank_view(s.next, v.move, part, s.top, s.bottom)) {
                v.move.kind = ScrollMoveKind::Blind;  // taken, but not proven: no widening on it
                v.accept = true;
                v.shift = *s.expected;
                return;
            }
            v.move.kind = ScrollMoveKind::Ambiguous;
            v.moved = true;
            v.why = unproven_move(proof);
            return;
        }
    }
    v.accept = true;
    v.shift = v.move.shift;
}

// A blank stretch of the page: only the scroll bar moved. Its position says how far, once its
// unit is known; otherwise the wheel sends the same notches every step, so the page moved as
// far as last time.
void judge_blind(const StepScene& s, StepVerdict& v) {
    if (const auto shift = shift_by_position(s)) {
        v.accept = true;
        v.shift = *shift;
        return;
    }
    if (s.expected && (!s.bar || (*s.expected >= s.bar->lo && *s.expected <= s.bar->hi))) {
        v.accept = true;
        v.shift = *s.expected;
        return;
    }
    v.moved = true;
    v.why = "the view is blank and does not show how far it moved";
}

// No shift matches exactly: too far to match, a page that scrolls sideways, content drawn anew
// at every position (left to the tolerant estimate, which a position must confirm or the rows
// prove exactly after all), or a faint change that is no move.
void judge_unmatched(const StepScene& s, StepVerdict& v) {
    v.moved = true;
    if (s.bar && s.bar->lo > s.matchable) {
        v.why = format_text("the view moved %u rows or more in one step, farther than a step can be matched", s.bar->lo);
        return;
    }
    // A view whose vertical position moved forward scrolls down, whatever its picture looks like
    // (lines of other heights brought in, a document laid out anew): no sideways page.
    if (!s.bar && scroll_moved_sideways(s.run.previous, s.next, s.top, s.bottom)) {
        v.why = std::string(SIDEWAYS_PAGE);
        return;
    }
    if (accept_scroll_step(v.estimate, s.run.stitch.appended(), s.run.stitch.last_shift())) {
        if (s.bar && (v.estimate.shift < s.bar->lo || v.estimate.shift > s.bar->hi)) {
            disagree_with_bar(v, *s.bar, v.estimate.shift);
            return;
        }
        // A near match is no proof on its own: with no position to confirm it, the rows
        // must match exactly at that shift alone.
        if (!s.bar) {
            const ScrollOverlapProof proof = prove_by_rows(s.run, s.next, s.top, s.bottom);
            if (proof.kind != ScrollProofKind::Proven || proof.shift != v.estimate.shift) {
                v.why = unproven_move(proof);
                return;
            }
        }
        v.accept = true;
        v.shift = v.estimate.shift;
        return;
    }
    // A blinking caret at the page's end is no early end.
    if (v.estimate.idle < SCROLL_IDLE_THRESHOLD &&
        (v.estimate.idle >= SCROLL_FAINT_CHANGE || v.estimate.still_score >= SCROLL_FAINT_CHANGE)) {
        v.why = format_text("the view changed a little but no move matched it (idle %.2f, unshifted %.2f)",
                            double(v.estimate.idle), double(v.estimate.still_score));
    }
}

// Exact matching decides first; content drawn anew at every position (smooth browser
// scrolling) matches no shift exactly and is left to the tolerant estimate, which only a
// scroll position can confirm (without one, its rows must match exactly after all). Where the
// scrolled window's scroll bar says how far it went (`bar`), that decides among shifts
// and a match that disagrees with it is not taken.
// `one_step`: the frame is one wheel step after the previous one, so the last step's
// move is what to expect.
StepVerdict judge_step(ScrollRun& run, const RgbaImage& next, std::uint32_t top, std::uint32_t bottom,
                       std::optional<ScrollShiftRange> bar, bool one_step = true) {
    const StepScene s{run,
                      next,
                      top,
                      bottom,
                      bar,
                      run.stitch.appended() && one_step ? std::optional<std::uint32_t>(run.stitch.last_shift())
                                                        : std::nullopt,
                      bottom > top ? (bottom - top) / 2 : 0};
    StepVerdict v;
    if (!run.previous_hashes.fit(run.previous)) run.previous_hashes = ScrollRowHashes(run.previous);
    v.hashes = ScrollRowHashes(next);
    v.move = match_scroll_move(run.previous, run.previous_hashes, next, v.hashes, top, bottom, s.expected, bar);
    v.estimate = find_scroll_offset(run.previous, next, run.first.height, top, bottom);
    if (only_a_spot_changed(s, v)) {
        v.move.kind = ScrollMoveKind::Still;
        return v;
    }
    switch (v.move.kind) {
    case ScrollMoveKind::Still: judge_still(s, v); break;
    case ScrollMoveKind::Moved: judge_matched(s, v); break;
    case ScrollMoveKind::Disagrees: disagree_with_bar(v, *bar, v.move.shift); break;
    case ScrollMoveKind::Ambiguous:
        v.moved = true;
        v.why = "the view moved by an amount that " + std::to_string(v.move.ties.size()) + " shifts match equally (" +
                shift_list(v.move.ties) + " rows) and the last step does not tell which";
        break;
    case ScrollMoveKind::Blind: judge_blind(s, v); break;
    case ScrollMoveKind::Unexplained: judge_unmatched(s, v); break;
    }
    return v;
}

void debug_step(const ScrollRun& run, const StepVerdict& v, std::uint32_t top, std::uint32_t bottom,
                const std::optional<ScrollPosition>& before, const std::optional<ScrollPosition>& after) {
    if (!scroll_debug_enabled()) return;
    if (before || after)
        scroll_line(format_text("step %u: scroll bar %d -> %d (page %d, max %d, %d px; %.2f rows a unit)", run.steps,
                                before ? before->pos : -1, after ? after->pos : -1, after ? after->page : -1,
                                after ? after->max : -1, after ? after->view_px : -1, run.rows_per_unit));
    const ScrollShiftEstimate& est = v.estimate;
    static constexpr const char* KINDS[] = {"still", "moved", "ambiguous", "blind", "unexplained", "disagrees"};
    scroll_line(format_text("step %u: shift=%u score=%.2f idle=%.2f view=%u..%u unshifted=%.2f explained=%.2f "
                            "match=%s:%u changed=%llu left=%llu ignored=%llu ties=%zu (%s)",
                            run.steps, est.shift, double(est.score), double(est.idle), top, bottom,
                            double(est.still_score), double(est.explained_change), KINDS[int(v.move.kind)],
                            v.move.shift, (unsigned long long)v.move.changed, (unsigned long long)v.move.unexplained,
                            (unsigned long long)v.move.ignored, v.move.ties.size(), shift_list(v.move.ties).c_str()));
}

// The same view, a blinking caret aside: every difference lies in one column a few pixels wide.
bool same_band(const RgbaImage& a, const RgbaImage& b, std::uint32_t top, std::uint32_t bottom) {
    if (!same_size(a, b)) return false;
    bottom = std::min(bottom, a.height);
    constexpr std::uint32_t caret_width = 4;
    std::uint32_t left = a.width, right = 0;
    for (std::uint32_t y = top; y < bottom; ++y) {
        if (std::memcmp(a.row(y), b.row(y), a.stride()) == 0) continue;
        const std::uint8_t* pa = a.row(y);
        const std::uint8_t* pb = b.row(y);
        for (std::uint32_t x = 0; x < a.width; ++x) {
            if (std::memcmp(pa + std::size_t(x) * 4, pb + std::size_t(x) * 4, 4) == 0) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            if (right - left >= caret_width) return false;
        }
    }
    return true;
}

// One wheel step at `at`, judged: the settled frame and what it says.
struct Step {
    RgbaImage frame;
    StepVerdict verdict;
    std::optional<ScrollPosition> before, after;
    bool lost = false;  // nothing could take the step's input
};

bool same_point(POINT a, POINT b) { return a.x == b.x && a.y == b.y; }

// A step of lines or presses that moved fewer rows than they move.
bool short_of_stride(const ScrollRun& run, std::uint32_t shift) {
    const int units = run.stride.keys > 0 ? run.stride.keys : run.stride.lines;
    return units > 1 && run.rows_a_unit > 0 && shift < std::uint32_t(units) * run.rows_a_unit;
}

// The view once it has moved on from `seen` within 700 ms and settled again; none when it
// held still or the user stopped.
Result<std::optional<RgbaImage>> view_moved_on(ScrollFrameSource& source, const RgbaImage& seen, std::uint32_t top,
                                               std::uint32_t bottom, ScrollSession& session) {
    const auto deadline = source.now() + std::chrono::milliseconds(700);
    while (source.now() < deadline) {
        auto again = QC_TRY(look_again(source, seen, session));
        if (!again) return again;
        if (!same_band(*again, seen, top, bottom)) return settle_view(source, top, bottom, session);
    }
    return std::optional<RgbaImage>{};
}

// Whether a move may be of a view caught while the window painted it, its rows from two
// places: look-alike lines matched where the lines' own marks did not; columns that follow the
// move at the top and then stop (numbers in rows still short of the move), which the match
// leaves out whether or not it left anything; or new rows at the bottom that are still the
// previous view's where they were (a window that scrolled its pixels and paints the strip it
// exposed late). A footer is known once a step was appended; before, rows that stayed at the
// bottom may be one. A view still so once the window has held it a while cannot be told from
// a page drawn so, and is taken as it is.
bool maybe_mid_paint(const ScrollRun& run, const RgbaImage& next, const ScrollMove& move, std::uint32_t top,
                     std::uint32_t bottom) {
    if (scroll_move_doubtful(move) || scroll_move_torn(run.previous, next, move)) return true;
    return run.stitch.appended() &&
           scroll_new_rows_unmoved(run.previous, next, top, bottom, move.shift, move.moving_blocks);
}

// Where the window says how far it stands across as well as down, its positions alone tell a
// page that scrolls sideways: one that moved across and not down. A picture that only looks
// so is then no such page.
void judge_sideways_by_position(StepVerdict& v, const std::optional<ScrollPosition>& before,
                                const std::optional<ScrollPosition>& after) {
    if (v.accept || !before || !after || !before->across || !after->across) return;
    if (*after->across != *before->across && after->pos == before->pos) {
        v.moved = true;
        v.sideways = true;
        v.why = std::string(SIDEWAYS_PAGE);
    } else if (v.why == SIDEWAYS_PAGE) {
        v.why = "the view changed, but its position did not move across";
    }
}

// Whether two whole frames differ beside the view, over its rows (a scroll bar's thumb moved).
bool changed_beside_view(const RgbaImage& before, const RgbaImage& after, const ScrollViewArea& view) {
    if (!same_size(before, after) || before.empty()) return false;
    for (std::uint32_t y = view.top; y < std::min(view.bottom, after.height); ++y) {
        if (view.left > 0 && std::memcmp(before.row(y), after.row(y), std::size_t(view.left) * 4) != 0) return true;
        if (view.right < after.width &&
            std::memcmp(before.at(view.right, y), after.at(view.right, y), std::size_t(after.width - view.right) * 4) != 0)
            return true;
    }
    return false;
}

// Whether the rows a step revealed at the view's foot are all of one colour while the view
// above them holds ink: rows a page may not have drawn yet.
bool revealed_rows_blank(const Step& st, std::uint32_t top, std::uint32_t bottom) {
    const std::uint32_t shift = st.verdict.accept ? st.verdict.shift : st.verdict.move.shift;
    const auto& blocks = st.verdict.move.moving_blocks;
    if (shift == 0 || bottom <= top + shift || blocks.empty()) return false;
    // In the columns that followed the move: a scroll bar or a pane beside them does not count.
    const auto [lo, hi] = std::minmax_element(blocks.begin(), blocks.end());
    const std::uint32_t w = st.frame.width;
    const std::uint32_t x0 = std::min(w, *lo * SCROLL_MATCH_BLOCK), x1 = std::min(w, (*hi + 1) * SCROLL_MATCH_BLOCK);
    // Their lower half: rows taken for a footer at the first step (blank rows at the same place
    // in two views) may lie below the band.
    return uniform_block(st.frame, x0, x1, bottom - shift / 2, bottom) &&
           !uniform_block(st.frame, x0, x1, top, bottom - shift);
}

// The step's frame taken anew (the capture that replaces it), judged as the first one was;
// false when the user stopped.
struct StepLook {
    ScrollRun& run;
    Step& st;
    POINT at;
    std::uint32_t top, bottom;
    bool one_step;

    // The scroll bar as it stands now against where it stood before the step.
    std::optional<ScrollShiftRange> bar_range() {
        st.after = run.source.position(at);
        run.last_position = st.after;
        run.last_position_at = at;
        if (!st.before || !st.after) return std::nullopt;
        return scroll_bar_shift_range(*st.before, *st.after, run.rows_per_unit, whole_units(run));
    }
    Status judge(RgbaImage frame) {
        if (!same_size(frame, run.first)) return fail(size_changed_error());
        st.frame = std::move(frame);
        st.verdict = judge_step(run, st.frame, top, bottom, bar_range(), one_step);
        return {};
    }
};

// Barely anything changed and no move explains it, or the scroll bar is ahead of the picture
// (a busy page sets its bar before it paints): the page may still be catching up, and is
// looked at once more. False when the user stopped.
Result<bool> look_once_more_if_faint(StepLook& look) {
    const StepVerdict& v = look.st.verdict;
    if (v.accept || (v.estimate.idle >= SCROLL_IDLE_THRESHOLD && v.move.kind != ScrollMoveKind::Disagrees)) return true;
    ScrollRun& run = look.run;
    run.source.pause(280);
    pump_scroll_messages(run.session);
    if (user_wants_stop(run.session)) return false;
    QC_CHECK(look.judge(QC_TRY(with_context(run.source.capture(), "recapture scrolling target"))));
    return true;
}

// A view caught before the window had taken the whole step is judged anew once it has moved
// on: one that may have been caught mid-paint (a window that paints late holds a torn view
// longer than the view takes to settle), and one that moved fewer rows than the lines or
// presses sent move (a busy window takes queued input late; the rest would land in the next
// step with its own, farther than a step can be matched across). False when the user stopped.
Result<bool> judge_again_once_painted(StepLook& look) {
    ScrollRun& run = look.run;
    Step& st = look.st;
    for (int tries = 0; tries < 4 && st.verdict.accept && st.verdict.move.kind == ScrollMoveKind::Moved; ++tries) {
        std::optional<RgbaImage> later;
        if (maybe_mid_paint(run, st.frame, st.verdict.move, look.top, look.bottom) ||
            short_of_stride(run, st.verdict.shift)) {
            later = QC_TRY(view_moved_on(run.source, st.frame, look.top, look.bottom, run.session));
            if (user_wants_stop(run.session)) return false;
        }
        if (!later) break;
        QC_CHECK(look.judge(std::move(*later)));
    }
    return true;
}

// A page that draws the rows a step reveals late (fetched or laid out after the scroll) shows
// them blank for a while, though the rows that were in view moved exactly: the view is looked
// at again (within 700 ms) before the step is judged. False when the user stopped.
Result<bool> wait_for_late_rows(StepLook& look) {
    ScrollRun& run = look.run;
    Step& st = look.st;
    // A match the rows do not prove yet counts too: a line the view's foot cut before the move,
    // not drawn yet either, spoils the rows it would prove on.
    const StepVerdict& v = st.verdict;
    const bool matched = v.accept ? v.move.kind == ScrollMoveKind::Moved
                                  : v.moved && v.move.shift > 0 &&
                                        (v.move.kind == ScrollMoveKind::Ambiguous || v.move.kind == ScrollMoveKind::Moved);
    if (!matched || !revealed_rows_blank(st, look.top, look.bottom) || run.late_row_waits_left <= 0) return true;
    auto later = QC_TRY(view_moved_on(run.source, st.frame, look.top, look.bottom, run.session));
    if (user_wants_stop(run.session)) return false;
    if (!later) {
        --run.late_row_waits_left;  // a page whose new rows are blank: waiting gains nothing
        return true;
    }
    QC_CHECK(look.judge(std::move(*later)));
    run.late_row_waits_left = LATE_ROW_WAITS;
    return true;
}

// A move proven by part of the view only: columns the match set aside hold more than a small
// part of what changed, and no bar at either side nor one spot (a caret, a spinner) accounts
// for them. Lines that look alike match a shift that their numbers do not follow: the step is
// no proof of how far the view went, whichever shift the rest favours.
void refuse_set_aside_change(const ScrollRun& run, Step& st) {
    StepVerdict& v = st.verdict;
    if (!v.accept || v.move.kind != ScrollMoveKind::Moved || v.move.ignored == 0) return;
    const std::uint64_t rest = scroll_set_aside_change(run.previous, st.frame, v.move, run.stitch.left_strip_width(),
                                                       SCROLL_SIDE_STRIP_MAX);
    if (20 * rest <= v.move.changed) return;
    v.accept = false;
    v.moved = true;
    v.move.kind = ScrollMoveKind::Unexplained;
    v.why = format_text("the view moved, but %llu %% of what changed follows no move that the rest of it shows",
                        (unsigned long long)(100 * rest / std::max<std::uint64_t>(v.move.changed, 1)));
}

// A view found by its scroll bar whose position cannot be read: what changed beside it (the
// bar's thumb) is the only sign that a page of look-alike lines moved.
void notice_move_beside_view(const ScrollRun& run, Step& st) {
    StepVerdict& v = st.verdict;
    if (!v.accept && run.view && !run.view_moves_whole && !st.after &&
        (!v.moved || v.estimate.idle < SCROLL_IDLE_THRESHOLD) &&
        changed_beside_view(run.last_full, run.view->last_full(), run.view->area())) {
        v.moved = true;
        v.why = ALIKE_MOVE;
    }
}

// The scroll bar tells a page's end from a view that did not move, a faint change (a caret)
// aside.
void notice_still_bar(Step& st) {
    StepVerdict& v = st.verdict;
    const bool faint = !v.moved || v.estimate.idle < SCROLL_IDLE_THRESHOLD;
    if (!v.accept && faint && v.why.empty() && st.before && st.after && st.after->pos == st.before->pos &&
        !scroll_position_at_end(*st.after)) {
        v.why = "the view did not move although its scroll bar is not at its end";
        v.bar_still = true;
    }
}

// The position moved but the picture did not (a window that did not paint, or a capture that is
// not the window's picture): no end of the page. The step is undone. False when the user stopped.
Result<bool> undo_unpainted_move(StepLook& look) {
    ScrollRun& run = look.run;
    Step& st = look.st;
    StepVerdict& v = st.verdict;
    if (v.accept || v.moved || !v.why.empty() || !st.before || !st.after || st.after->pos <= st.before->pos)
        return true;
    v.why = format_text("its scroll position moved from %d to %d but its picture did not", st.before->pos,
                        st.after->pos);
    run.last_position_at.reset();
    auto back = QC_TRY(settle_after_wheel(run.source, look.at, look.top, look.bottom, run.session, run.stride, true));
    return back.has_value();
}

// One step sent at `at`, its settled view judged, looked at again where it may not be the
// whole step yet, and what the scroll bar says of it. None when the user stopped.
Result<std::optional<Step>> take_step(ScrollRun& run, POINT at, std::uint32_t top, std::uint32_t bottom,
                                      bool one_step) {
    Step st;
    const bool cached = run.last_position_at && same_point(*run.last_position_at, at);
    st.before = cached ? run.last_position : run.source.position(at);
    run.last_position_at.reset();
    st.lost = !QC_TRY(send_stride(run.source, at, run.stride, false));
    auto settled = QC_TRY(settle_view(run.source, top, bottom, run.session));
    if (!settled) return std::optional<Step>{};
    StepLook look{run, st, at, top, bottom, one_step};
    QC_CHECK(look.judge(std::move(*settled)));
    if (!QC_TRY(look_once_more_if_faint(look)) || !QC_TRY(judge_again_once_painted(look)) ||
        !QC_TRY(wait_for_late_rows(look)))
        return std::optional<Step>{};
    refuse_set_aside_change(run, st);
    notice_move_beside_view(run, st);
    judge_sideways_by_position(st.verdict, st.before, st.after);
    notice_still_bar(st);
    if (!QC_TRY(undo_unpainted_move(look))) return std::optional<Step>{};
    debug_step(run, st.verdict, top, bottom, st.before, st.after);
    return std::optional<Step>(std::move(st));
}

// Appends an accepted step, learning the scroll bar's unit from an exact match.
Status append_step_of(ScrollRun& run, ScrollSession& session, Step& st) {
    if (st.verdict.move.kind == ScrollMoveKind::Moved && st.before && st.after && st.after->pos > st.before->pos) {
        const double units = double(st.after->pos - st.before->pos);
        if (run.unit_steps > 0 && std::abs(double(st.verdict.shift) - units * run.rows_per_unit) > 1.0)
            run.units_uneven = true;
        run.rows_per_unit = double(st.verdict.shift) / units;
        ++run.unit_steps;
    }
    run.moving_blocks = st.verdict.move.moving_blocks;
    return append_accepted(run, session, std::move(st.frame), std::move(st.verdict.hashes), st.verdict.shift);
}

// The rows a step of the wheel moves, once two proven steps in a row sent the same way (the
// same delta at the same anchor) moved as far, give or take a row of a wheel that moves in
// proportion; none before. The last step of a page, cut short by its end, or a step that took
// part of another that the window had kept back, differs from the one before.
std::optional<std::uint32_t> steady_rate(const ScrollRun& run, std::uint32_t shift) {
    const auto& last = run.last_sent;
    if (!last || last->stride.delta != run.stride.delta || !run.stride.by_wheel() || !last->stride.by_wheel() ||
        !same_point(last->at, run.anchor))
        return std::nullopt;
    if ((shift > last->shift ? shift - last->shift : last->shift - shift) > 1) return std::nullopt;
    return std::min(shift, last->shift);
}

enum class Smaller { Found, NotFound, NotBack, Stopped };

// Why a step whose input nothing took is no end of the page.
std::string lost_input(const ScrollStride& stride) {
    return stride.keys > 0 ? "the Down key cannot reach the window, which is not in front"
                           : "no window there takes line-scroll messages";
}

// A step that moved the view farther than can be matched (a whole view a notch, a page a
// wheel message): the view is put back and smaller steps are tried. One notch; then a third
// and an eighth of one, which a wheel that moves in proportion to its delta (a high-resolution
// one) moves a third and an eighth as far, so a window that moves up to three views a notch
// moves less than the half of a view a step can be matched across; then line-scroll messages;
// last, for a window that says nothing of where it stands, the Down key (an edit control's
// Down moves its caret, not its view, and the controls that say where they stand take line
// messages). The first that matches exactly is appended and kept, grown to as many lines or
// presses as still overlap well, for the rest of the run. Tried once a run, and once more
// for a step refused after the steps were widened since. The same inputs are tried when the
// step did not move the view at all while its scroll position says it has not ended
// (`still`: a wheel set to a screen at a time that the window ignores).
Result<Smaller> try_smaller_steps(ScrollRun& run, ScrollSession& session, std::uint32_t top, std::uint32_t bottom,
                                  bool still = false) {
    run.stride_tried = true;
    const ScrollStride wide = run.stride;
    // Back by the step just taken: the view must be the one before it again. A step that did
    // not move the view has nothing to take back, and a step back may move it (a window that
    // ignores the wheel one way may take it the other): the view is only looked at.
    run.last_position_at.reset();  // the view is moved below without a reading
    auto back = still ? QC_TRY(settle_view(run.source, top, bottom, run.session))
                      : QC_TRY(settle_after_wheel(run.source, run.anchor, top, bottom, run.session, wide, true));
    if (!back) return Smaller::Stopped;
    if (!same_band(*back, run.previous, top, bottom)) return Smaller::NotBack;
    std::vector<ScrollStride> smaller;
    // A window that says where it stands takes line messages in units of its own, which
    // it undoes exactly: they come before parts of a notch, which such a window may take
    // in its own odd ways (an edit control set to a screen a notch moves by pages of them).
    const bool placed = run.source.position(run.anchor).has_value();
    const bool lines = wide.lines != 1;
    if (wide.by_wheel() && wide.delta < -WHEEL_DELTA) smaller.push_back(ScrollStride{-WHEEL_DELTA});
    if (lines && placed) smaller.push_back(ScrollStride{0, 1});
    if (wide.by_wheel())
        for (const int delta : {-40, -15})
            if (wide.delta < delta) smaller.push_back(ScrollStride{delta});
    if (lines && !placed) smaller.push_back(ScrollStride{0, 1});
    if (wide.keys != 1 && !placed) smaller.push_back(ScrollStride{0, 0, 1});
    const std::uint32_t matchable = bottom > top ? (bottom - top) / 2 : 0;
    std::vector<std::string> tried;
    for (const ScrollStride stride : smaller) {
        run.stride = stride;
        tried.push_back(stride.keys > 0    ? std::string("the Down key")
                        : stride.lines > 0 ? std::string("line-scroll messages")
                        : stride.partial() ? format_text("a wheel delta of %d", -stride.delta)
                                           : std::string("one notch"));
        auto step = QC_TRY(take_step(run, run.anchor, top, bottom, false));
        if (!step) return Smaller::Stopped;
        const StepVerdict& v = step->verdict;
        if (v.accept && v.move.kind == ScrollMoveKind::Moved && !scroll_move_doubtful(v.move)) {
            std::string now;
            if (stride.by_wheel()) {
                now = stride.partial() ? format_text("a wheel delta of %d", -stride.delta) : std::string("one notch");
            } else {
                const int count =
                    int(std::clamp<std::uint32_t>(matchable * 2 / 3 / std::max<std::uint32_t>(v.shift, 1), 1, 20));
                if (stride.lines > 0) run.stride.lines = count;
                else run.stride.keys = count;
                run.rows_a_unit = v.shift;
                now = format_text(stride.lines > 0 ? "%d lines" : "%d presses of Down", count);
            }
            scroll_line((still ? "scroll: the step did not move the view; now " : "scroll: steps too far to match; now ") +
                        now + " a step");
            const std::uint32_t shift = v.shift;
            if (auto appended = append_step_of(run, session, *step); !appended) run.no_memory = std::move(appended.error());
            // The first step of this size, proven: the next one sent so shows whether it is the rate.
            if (stride.by_wheel()) run.last_sent = ScrollRun::SentStep{stride, run.anchor, shift};
            return Smaller::Found;
        }
        if (step->lost) continue;  // nothing took it: nothing to undo
        // A part of a notch that moved nothing is kept by a window that acts on whole notches,
        // towards its next one: it is taken back so that no later step moves a notch more.
        // A step whose scroll bar stood still moved nothing either, a caret aside.
        if ((!v.moved || v.bar_still) && !v.accept && !stride.partial()) continue;  // this step size does nothing here
        run.last_position_at.reset();
        auto again = QC_TRY(settle_after_wheel(run.source, run.anchor, top, bottom, run.session, stride, true));
        if (!again) return Smaller::Stopped;
        if (!same_band(*again, run.previous, top, bottom)) {
            // The run goes on, if at all, with the steps it had: none smaller was found.
            run.stride = wide;
            return Smaller::NotBack;
        }
    }
    run.stride = wide;
    run.tried.clear();
    for (std::size_t i = 0; i < tried.size(); ++i)
        run.tried += (i == 0 ? "" : i + 1 == tried.size() ? " and " : ", ") + tried[i];
    return Smaller::NotFound;
}

// The safety limit the run has reached, if any (the step limit wins when both hold).
std::optional<ScrollEnd> limit_reached(const ScrollRun& run) {
    if (run.steps >= run.max_steps) return ScrollEnd::StepLimit;
    if (run.stitch.height() >= run.max_rows) return ScrollEnd::PixelLimit;
    return std::nullopt;
}

// A move no exact match proves alone: none, tied shifts, a disagreeing scroll bar, or one that
// leaves too much of the change unmatched.
bool move_doubtful(const StepVerdict& v) {
    const ScrollMoveKind kind = v.move.kind;
    return kind == ScrollMoveKind::Unexplained || kind == ScrollMoveKind::Disagrees || kind == ScrollMoveKind::Ambiguous ||
           (kind == ScrollMoveKind::Moved && scroll_move_doubtful(v.move));
}

// Whether a step that moved the view without such a proof may have gone farther than a view
// overlaps, so that smaller steps are tried: once a run, and once more for a step refused
// after the steps were widened since. A page that scrolls sideways moves so at any step size;
// a faint change (a caret) in a view whose scroll bar stood still is no step too far (the
// still view is retried with the other inputs instead).
bool step_too_far(const ScrollRun& run, const StepVerdict& v) {
    const bool again = run.smaller_again && !v.accept;
    return move_doubtful(v) && (!run.stride_tried || again) && (v.accept || v.moved) && !v.sideways && !v.bar_still;
}

// A short step whose move is proven by an exact match is widened for the rest of the run, by
// the rate two steps in a row sent the same way showed; in what the step sent (a part of a
// notch stays below a notch).
void widen_short_steps(ScrollRun& run, const ScrollStride& sent, std::uint32_t shift, std::uint32_t band) {
    const auto rate = steady_rate(run, shift);
    if (!rate) return;
    if (sent.partial()) {
        const int wider = scroll_widened_partial_delta(-sent.delta, *rate, band);
        if (wider > -sent.delta) {
            run.stride.delta = -wider;
            scroll_line(format_text("scroll: short steps; now a wheel delta of %d a step", wider));
        }
        return;
    }
    const int notches = -sent.delta / WHEEL_DELTA;
    const int wider = scroll_widened_notches(notches, *rate, band);
    if (wider > notches) {
        run.stride.delta = -WHEEL_DELTA * wider;
        scroll_line(format_text("scroll: short steps; now %d notches a step", wider));
    }
}

// Appends an accepted step, widening short proven steps; an end only when memory ran out.
std::optional<ScrollEnd> take_accepted_step(ScrollRun& run, ScrollSession& session, Step& step, std::uint32_t band) {
    const ScrollStride sent = run.stride;
    const bool proven = step.verdict.move.kind == ScrollMoveKind::Moved && !move_doubtful(step.verdict) &&
                        sent.by_wheel() && sent.delta < 0;
    if (proven) widen_short_steps(run, sent, step.verdict.shift, band);
    // A wider step may again go farther than what it shows proves (a blank stretch between
    // lines): one it leaves unproven may try smaller steps once more.
    if (run.stride.delta != sent.delta) run.smaller_again = true;
    const std::uint32_t shift = step.verdict.shift;
    if (auto appended = append_step_of(run, session, step); !appended) {
        run.no_memory = std::move(appended.error());
        return ScrollEnd::NoMemory;
    }
    if (proven) run.last_sent = ScrollRun::SentStep{sent, run.anchor, shift};
    return std::nullopt;
}

// Where a refused step is tried again: before the first step the page's own scrolled window
// (the wheel may have gone to a part that does not scroll); later the start anchor or the side
// point, and where no position can be read (`placed`) a second anchor for a view that held still.
std::vector<POINT> retry_anchors(ScrollRun& run, const StepVerdict& latest, bool placed) {
    std::vector<POINT> retries;
    if (!run.stitch.appended()) {
        // Nothing moved at the first step, or only a little that no move explains (a
        // title bar that repainted): the wheel may have gone to a part that does not
        // scroll (a title bar, a menu, a pane's edge); the page's own scrolled window
        // is tried before the page is taken as ended.
        const bool page_end = latest.why.empty() && !(latest.moved && latest.estimate.idle >= SCROLL_IDLE_THRESHOLD);
        if (page_end || latest.bar_still)
            for (const POINT& p : run.source.other_anchors())
                if (!same_point(p, run.anchor)) retries.push_back(p);
    } else if (latest.move.kind != ScrollMoveKind::Ambiguous && latest.move.kind != ScrollMoveKind::Disagrees) {
        // Another anchor is tried when this one may be blocked; a move that several
        // shifts match would only move further there.
        if (!same_point(run.anchor, run.start_anchor)) {
            retries.push_back(run.start_anchor);
        } else if (run.target.is_window() && !run.anchor_found) {
            if (auto r = run.source.window_rect()) {
                const POINT side = scroll_side_point(*r, run.start_anchor.x, run.start_anchor.y);
                if (!same_point(side, run.anchor)) retries.push_back(side);
            }
        }
        // Where no position can be read, the page has ended only when nothing moves at a
        // second anchor either.
        if (retries.empty() && !placed && !latest.moved && latest.why.empty())
            for (const POINT& p : run.source.other_anchors())
                if (!same_point(p, run.anchor)) {
                    retries.push_back(p);
                    break;
                }
    }
    return retries;
}

// A step that was not accepted: tried at the other anchors, then, for a view that stood still
// with its bar short of its end, with the other inputs; otherwise the run ends, in words when
// the page had not ended, the refused steps sent back. None when the run goes on.
Result<std::optional<ScrollEnd>> settle_refused_step(ScrollRun& run, ScrollSession& session, Step& step,
                                                     std::uint32_t top, std::uint32_t bottom, bool undone) {
    if (step.lost) {
        run.early = lost_input(run.stride);
        return std::optional<ScrollEnd>(ScrollEnd::Early);
    }
    StepVerdict latest = std::move(step.verdict);
    // The view stood still with its scroll bar short of its end at some anchor: whatever
    // the others see, the other inputs are tried before the run ends.
    bool still = latest.bar_still;
    // The refused steps that moved the view, where they were sent (a still bar moved nothing).
    std::vector<POINT> moved_at;
    if (latest.moved && !undone && !latest.bar_still) moved_at.push_back(run.anchor);
    std::vector<POINT> retries = retry_anchors(run, latest, step.after.has_value());
    // A refused step that moved the view is sent back before it is tried elsewhere: a retry
    // judged against the last view taken must start from it. Before the first step a faint
    // change (a caret) may be all there was, and nothing is sent back for it.
    const bool faint_first = !run.stitch.appended() && latest.estimate.idle < SCROLL_IDLE_THRESHOLD;
    if (!retries.empty() && !moved_at.empty() && !faint_first) {
        run.last_position_at.reset();
        auto back = QC_TRY(settle_after_wheel(run.source, run.anchor, top, bottom, run.session, run.stride, true));
        if (!back) return std::optional<ScrollEnd>(ScrollEnd::User);
        moved_at.clear();
        // Not back where the picture ends: a step elsewhere would be judged against another view.
        if (!same_band(*back, run.previous, top, bottom)) retries.clear();
    } else if (undone && latest.moved) {
        retries.clear();  // sent back already, and not to the last view taken
    }
    const bool one_step = !latest.moved || moved_at.empty();
    bool recovered = false;
    for (const POINT& retry : retries) {
        scroll_line(format_text("scroll: anchor blocked; retrying at %ld,%ld", retry.x, retry.y));
        auto again = QC_TRY(take_step(run, retry, top, bottom, one_step));
        if (!again) return std::optional<ScrollEnd>(ScrollEnd::User);
        still = still || again->verdict.bar_still;
        if (again->verdict.accept) {
            run.anchor = retry;
            if (!run.stitch.appended()) {
                run.anchor_found = true;
                run.start_anchor = retry;
                scroll_line(format_text("scroll: page anchored at %ld,%ld", retry.x, retry.y));
            } else {
                scroll_line("scroll: main page recovered");
            }
            if (auto appended = append_step_of(run, session, *again); !appended) {
                run.no_memory = std::move(appended.error());
                return std::optional<ScrollEnd>(ScrollEnd::NoMemory);
            }
            recovered = true;
            break;
        }
        // Something changed at the other anchor: what it saw decides, but a faint change
        // there (a caret) does not undo why the first look was no end of the page.
        if (again->verdict.moved) {
            std::string here = std::move(latest.why);
            latest = std::move(again->verdict);
            if (!latest.bar_still) moved_at.push_back(retry);
            if (latest.why.empty() && latest.estimate.idle < SCROLL_IDLE_THRESHOLD) latest.why = std::move(here);
            break;
        }
        // Nothing moved at the other anchor: what the first look saw decides.
        if (again->lost && latest.why.empty()) latest.why = lost_input(run.stride);
        if (latest.why.empty()) latest.why = std::move(again->verdict.why);
    }
    if (recovered) return std::optional<ScrollEnd>{};
    // The view did not move anywhere although its position says the page goes on: another
    // input may move it (a wheel set to a screen at a time, which the window ignores).
    if (still && !run.stride_tried) {
        const Smaller smaller = QC_TRY(try_smaller_steps(run, session, top, bottom, true));
        if (smaller == Smaller::Stopped) return std::optional<ScrollEnd>(ScrollEnd::User);
        if (run.no_memory) return std::optional<ScrollEnd>(ScrollEnd::NoMemory);
        if (smaller == Smaller::Found) return std::optional<ScrollEnd>{};
    }
    // A step refused after the view moved is undone: the window is left at the last view
    // the picture holds.
    const auto undo_refused = [&]() -> Result<bool> {
        // Before the first step a faint change (a caret, a spot that changes on its own) may
        // be all there was: the page is only sent back when its view did move.
        if (!run.stitch.appended() && latest.estimate.idle < SCROLL_IDLE_THRESHOLD) return true;
        run.last_position_at.reset();
        for (auto at = moved_at.rbegin(); at != moved_at.rend(); ++at) {
            auto back = QC_TRY(settle_after_wheel(run.source, *at, top, bottom, run.session, run.stride, true));
            if (!back) return false;
        }
        return true;
    };
    if (!latest.why.empty()) {
        run.early = latest.why;
        if (still && !run.tried.empty()) run.early += "; " + run.tried + " did not move it either";
        if (!QC_TRY(undo_refused())) return std::optional<ScrollEnd>(ScrollEnd::User);
        return std::optional<ScrollEnd>(ScrollEnd::Early);
    }
    if (latest.moved && latest.estimate.idle >= SCROLL_IDLE_THRESHOLD) {
        run.early = "content moved but Quillcast could not stitch it reliably";
        if (!QC_TRY(undo_refused())) return std::optional<ScrollEnd>(ScrollEnd::User);
        return std::optional<ScrollEnd>(ScrollEnd::Early);
    }
    return std::optional<ScrollEnd>(ScrollEnd::PageEnd);
}

// The steps until the page ends, the user stops, a limit is reached or an error: each a step,
// smaller steps where it went too far, the accepted step appended, or the refused one settled.
Result<ScrollEnd> scroll_loop(ScrollRun& run, ScrollSession& session) {
    for (;;) {
        if (const auto limit = limit_reached(run)) return *limit;
        if (user_wants_stop(run.session)) return ScrollEnd::User;

        const std::uint32_t top = view_top(run), bottom = view_bottom(run);
        auto step = QC_TRY(take_step(run, run.anchor, top, bottom, true));
        if (!step) return ScrollEnd::User;

        bool undone = false;
        if (step_too_far(run, step->verdict)) {
            run.smaller_again = false;
            const Smaller smaller = QC_TRY(try_smaller_steps(run, session, top, bottom));
            if (smaller == Smaller::Stopped) return ScrollEnd::User;
            if (run.no_memory) return ScrollEnd::NoMemory;
            // Found: the smaller step is taken; NotFound: back where the step started, the
            // usual step again, judged as usual.
            if (smaller != Smaller::NotBack) continue;
            // The view went elsewhere: what the step saw decides, and nothing of it is appended.
            step->verdict.accept = false;
            step->verdict.moved = true;
            undone = true;  // the step was sent back already
        }
        if (step->verdict.accept) {
            if (const auto end = take_accepted_step(run, session, *step, bottom - top)) return *end;
            continue;
        }
        if (const auto end = QC_TRY(settle_refused_step(run, session, *step, top, bottom, undone))) return *end;
    }
}

// The rows of the stitched page up to the gap under its last whole line, never into the first
// view once a step was appended; a first view alone (the window's scrolled view, nothing
// around it) is cut in its lower third at most.
std::uint32_t whole_line_rows(const ScrollRun& run) {
    const RgbaImage& image = run.stitch.image();
    const ScrollChrome c = run.stitch.chrome();
    const auto [x0, x1] = moving_columns(run, image.width);
    const std::uint32_t first_rows = run.first.height > c.footer ? run.first.height - c.footer : 0;
    const std::uint32_t band = first_rows > c.header ? first_rows - c.header : 0;
    const std::uint32_t floor = run.stitch.appended() ? first_rows : first_rows - band / 3;
    // A first view alone whose scrolled window is not known: nothing has shown which columns
    // move, so only columns at its sides are passed over.
    const bool sides_only = !run.stitch.appended() && !run.view;
    return scroll_whole_line_height(image, x0, x1, floor, std::min<std::uint32_t>(band / 3, 128), sides_only);
}

void say_left_out(std::uint32_t rows) {
    scroll_line(format_text("scroll: the last %u rows hold a line cut at the view's foot; left out", rows));
}

// Where an end that is not the page's own cuts the stitched page so that it ends in whole lines:
// rows [keep, foot) are left out (a line cut at the view's foot), those from `foot` on are kept
// (a window's own bars under its page).
struct WholeLineCut {
    std::uint32_t keep = 0, foot = 0;
    [[nodiscard]] std::uint32_t rows() const noexcept { return foot > keep ? foot - keep : 0; }
};

WholeLineCut whole_line_cut(const ScrollRun& run) {
    const RgbaImage& image = run.stitch.image();
    const std::uint32_t h = image.height;
    // Once a step is appended, or where the scrolled view is known, or in a region, the foot is
    // the page's.
    if (run.stitch.appended() || run.view || std::holds_alternative<ScrollTarget::Region>(run.target.value))
        return {whole_line_rows(run), h};
    // A window taken whole at its first view ends in what may be its own bars and frame, which no
    // step has told from the page: only a band at the foot that shows little of the page's ground
    // is taken for them, and the line cut is looked for above it; where the frame tells no ground,
    // nothing is cut. With a ground told, columns that never show it (a bar the page draws, the
    // frame's edges, with a light column beyond the bar) are passed over wherever they are.
    const std::optional<std::uint32_t> foot = scroll_page_foot(image, h / 3);
    if (!foot) return {h, h};
    const RgbaImage page = crop_scroll_view(image, ScrollViewArea{0, 0, image.width, *foot});
    const std::uint32_t keep =
        scroll_whole_line_height(page, 0, page.width, *foot - *foot / 3, std::min<std::uint32_t>(*foot / 3, 128));
    return {keep, *foot};
}

// `image` without rows [cut.keep, cut.foot).
RgbaImage without_cut_rows(const RgbaImage& image, const WholeLineCut& cut) {
    if (cut.rows() == 0) return image;
    RgbaImage out(image.width, image.height - cut.rows());
    std::memcpy(out.pixels.data(), image.pixels.data(), std::size_t(cut.keep) * image.stride());
    if (cut.foot < image.height)
        std::memcpy(out.row(cut.keep), image.row(cut.foot), std::size_t(image.height - cut.foot) * image.stride());
    return out;
}

// Cuts the stitched page after the gap under its last whole line: every end that is not the
// page's own (an early end, the user's stop, a limit, an error) keeps only whole lines. The
// rows cut.
std::uint32_t cut_at_whole_line(ScrollRun& run) {
    const WholeLineCut cut = whole_line_cut(run);
    if (cut.rows() == 0) return 0;
    const std::uint32_t height = run.stitch.height(), width = run.stitch.image().width;
    RgbaImage under;
    if (cut.foot < height) under = crop_scroll_view(run.stitch.image(), ScrollViewArea{0, cut.foot, width, height});
    run.stitch.cut_to(cut.keep);
    if (cut.foot < height) {
        // The rows were there a moment ago: their room is already the image's.
        if (auto kept = run.stitch.append_below(under); !kept) run.no_memory = std::move(kept.error());
    }
    return cut.rows();
}

Status open_scroll_pill(ScrollSession& session, HMONITOR monitor, int anchor_y) {
    const double s = monitor_dpi_scale(monitor);

    auto state = std::make_unique<ScrollPillState>(scroll_pill_layout(s));
    state->status = L"Scrolling\u2026";
    state->hint = L"Esc or Ctrl+Shift+S to stop";
    state->stop = session.stop;
    state->palette = current_palette();
    state->status_font.reset(create_ui_font(int(15 * s), 600));
    state->hint_font.reset(create_ui_font(int(12 * s), 400));
    session.state = std::move(state);
    ScrollPillState& st = *session.state;

    HINSTANCE module = QC_TRY(register_window_class(SCROLL_PILL_CLASS, scroll_pill_wnd_proc));

    MONITORINFO mi{sizeof(mi)};
    if (!GetMonitorInfoW(monitor, &mi))
        mi.rcWork = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    const POINT pos = scroll_pill_position(mi.rcWork, st.width, st.height, s, anchor_y);
    // Shown without activation: created visible, the pill can be activated despite
    // WS_EX_NOACTIVATE (Wine does so in a process that has no window in front), and the
    // target's title bar then repaints inactive in every frame after the first.
    session.pill = create_borrowing_window(st, WindowParams{.ex_style = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                                                            .class_name = SCROLL_PILL_CLASS,
                                                            .title = L"Quillcast",
                                                            .style = WS_POPUP,
                                                            .x = pos.x,
                                                            .y = pos.y,
                                                            .width = st.width,
                                                            .height = st.height,
                                                            .instance = module});
    if (!session.pill) return fail_last("create the scroll pill");
    ShowWindow(session.pill, SW_SHOWNOACTIVATE);
    exclude_from_capture(session.pill);
    if (!RegisterHotKey(session.pill, SCROLL_PILL_HOTKEY_ID, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'S')) {
        scroll_line("scroll: Ctrl+Shift+S is already taken; Esc and Stop still work");
        st.hint = L"Esc or the Stop button to stop";
        InvalidateRect(session.pill, nullptr, FALSE);
    }
    return {};
}

// The session ends during a run (the process ends right after): what was stitched so far is
// saved as a capture of its own, without a matte, and the log gives the early end's words
// and the file.
void save_stitched_at_session_end(const ScrollRun& run, const RgbaImage& first, const ViewSource* view) {
    // Whole lines only, as at every end that is not the page's, also under the view.
    const WholeLineCut cut = whole_line_cut(run);
    RgbaImage image = without_cut_rows(run.stitch.image(), cut);
    const std::uint32_t under = view ? view->cut_rows() : 0, left_out = cut.rows() + under;
    if (left_out > 0) say_left_out(left_out);
    if (view && (run.stitch.appended() || left_out > 0)) {
        if (auto whole = compose_scrolled_view(first, run.last_full, view->area(), image, under))
            image = std::move(*whole);
    } else if (view) {
        image = first;
    }
    diag_log(format_text("scrolling capture ended early after %u steps at %u px: ", run.steps, image.height) +
             "the session ended");
    std::optional<std::string> title;
    if (const auto* w = std::get_if<ScrollTarget::Window>(&run.target.value)) title = window_title(w->hwnd);
    auto saved = save_capture_png(image, "None", captures_dir(load_config()), title);
    if (!saved) {
        // The process ends next: a captures folder that refuses the write keeps the capture
        // from nothing; it goes where the editor's tabs go then, and the next start says so.
        const auto kept_dir = kept_captures_dir();
        auto kept = kept_dir ? save_capture_png(image, "None", *kept_dir, title)
                             : Result<fs::path>(fail("Windows has no local application data folder"));
        if (!kept) {
            diag_log_failure("session end: the scrolling capture could not be saved: " + saved.error().text() +
                                 "; nor kept in the program's own folder",
                             kept.error());
            return;
        }
        diag_log_failure("session end: the scrolling capture could not be saved in the captures folder; it was kept in " +
                             path_utf8(*kept_dir),
                         saved.error());
        log_failure_not_acted_on(note_capture_kept_at_session_end(*kept), "note the capture kept at session end");
        saved = std::move(kept);
    }
    diag_log("session end: what the scrolling capture stitched was saved to " + path_utf8(*saved));
}

Result<ScrollCapture> run_scroll_session(const ScrollTarget& target, ScrollFrameSource& source,
                                         const ScrollRunOptions& options, ScrollSession& session) {
    // Where the wheel goes, and which monitor holds the pill.
    HMONITOR monitor = nullptr;
    POINT anchor = target.anchor();
    if (const auto* r = std::get_if<ScrollTarget::Region>(&target.value)) {
        MONITORINFO mi{sizeof(mi)};
        if (!GetMonitorInfoW(r->monitor, &mi) || !scroll_region_inside(r->rect, mi.rcMonitor))
            return fail("Scrolling capture regions must stay on one monitor. Select the scrollable area on a single display.");
        monitor = r->monitor;
        anchor = clamp_scroll_anchor(anchor, r->rect);
    } else {
        const auto& w = std::get<ScrollTarget::Window>(target.value);
        monitor = MonitorFromWindow(w.hwnd, MONITOR_DEFAULTTOPRIMARY);
        anchor = clamp_scroll_anchor(anchor, source.window_rect().value_or(RECT{}));
    }

    GetCursorPos(&session.saved_cursor);
    session.closed = false;
    SetCursorPos(anchor.x, anchor.y);
    source.pause(120);
    scroll_line(format_text("scroll: wheel anchor %ld,%ld", anchor.x, anchor.y));

    RgbaImage first = QC_TRY(with_context(source.capture(), "first frame"));
    if (first.height < SCROLL_MIN_FIRST_HEIGHT) return fail("target too short to scroll-capture");
    QC_CHECK(open_scroll_pill(session, monitor, anchor.y));
    pump_scroll_messages(session);
    // A window just brought to the front or resized may still be painting, and the pill's
    // opening may repaint it: every later step is matched against this frame, so it is taken
    // once it holds still to the pixel (a faint late stroke, such as a list's grid lines, is
    // enough to spoil every exact match).
    for (const auto deadline = source.now() + std::chrono::milliseconds(700); source.now() < deadline;) {
        source.pause(70);
        RgbaImage again = QC_TRY(with_context(source.capture(), "first frame"));
        if (!same_size(again, first)) return fail(size_changed_error());
        const bool still = std::memcmp(again.pixels.data(), first.pixels.data(), first.pixels.size()) == 0;
        first = std::move(again);
        if (still) break;
    }

    wait_for_escape_release(session);
    (void)GetAsyncKeyState(VK_ESCAPE);  // forget a press from before the capture
    pump_scroll_messages(session);

    // Only the window that scrolls is matched and stitched: the title, bars and frames
    // around it are taken once, so none of them can be pasted into the page.
    std::optional<ViewSource> view_source;
    if (const auto view = source.scrolled_view(anchor, first.width, first.height)) {
        view_source.emplace(source, *view, first.width, first.height);
        const ScrollViewArea& a = view->in_frame;
        scroll_line(format_text("scroll: scrolled view %u,%u %ux%u", a.left, a.top, a.width(), a.height()));
    }
    RgbaImage first_view = view_source ? crop_scroll_view(first, view_source->area()) : first;
    ScrollRun run{target,     view_source ? static_cast<ScrollFrameSource&>(*view_source) : source,
                  session,    first_view,
                  first_view, ScrollStitch(first_view, options.stitch_room_rows)};
    run.anchor = run.start_anchor = anchor;
    run.max_steps = options.max_steps;
    run.max_rows = options.max_rows;
    if (view_source) {
        run.view = &*view_source;
        run.view_moves_whole = view_source->moves_whole();
        run.last_full = first;
    }

    // The end of the session leaves no time for the picker: what was stitched is saved as it is.
    bool saved_at_session_end = false;
    if (session.state) {
        note_open_work(session.pill, WorkKind::ScrollCapture, "a scrolling capture in progress");
        session.state->on_session_end = [&run, &first, view = run.view, &saved_at_session_end] {
            saved_at_session_end = true;
            save_stitched_at_session_end(run, first, view);
        };
    }
    // A run that cannot go on keeps what was stitched, and says why.
    ScrollEnd end = ScrollEnd::Early;
    if (auto ended = scroll_loop(run, session)) {
        end = *ended;
    } else {
        run.early = ended.error().text();
    }
    if (session.state) session.state->on_session_end = nullptr;
    clear_open_work(session.pill, WorkKind::ScrollCapture);
    if (saved_at_session_end) {
        // The session's end kept what was stitched: saved once, with nothing more to do.
        close_scroll_session(session);
        pump_scroll_messages(session);
        scroll_line(format_text("scroll capture: %u steps (the session ended)", run.steps));
        ScrollCapture kept;
        kept.saved_at_session_end = true;
        return kept;
    }
    if (end == ScrollEnd::StepLimit) {
        run.early = format_text("it reached its %u-step safety limit before the page ended", run.max_steps);
        end = ScrollEnd::Early;
    } else if (end == ScrollEnd::PixelLimit) {
        run.early = format_text("it reached its %u-pixel safety limit before the page ended", run.max_rows);
        end = ScrollEnd::Early;
    }

    // A page that ended early is kept up to a whole line: the rows of a line that the last
    // accepted view cut at its foot would end the picture torn, and so would those of the line
    // under the view's whole lines. So is a first view alone, in its lower third at most (above
    // a window's own bars at its foot).
    const bool cut = end == ScrollEnd::Early || end == ScrollEnd::User || run.no_memory;
    const std::uint32_t under = cut && view_source ? view_source->cut_rows() : 0;
    bool first_cut = false;
    if (cut) {
        const std::uint32_t rows = cut_at_whole_line(run) + under;
        if (rows > 0) say_left_out(rows);
        first_cut = rows > 0 && !run.stitch.appended();
    }
    if (!run.no_memory) {
        if (auto footer = run.stitch.append_footer(run.previous); !footer) run.no_memory = std::move(footer.error());
    }
    // A region above the view's foot: at the page's end its last rows lie below the region.
    if (end == ScrollEnd::PageEnd && view_source && run.stitch.appended() && !run.no_memory) {
        if (auto below = view_source->view_below(); !below) {
            scroll_line("scroll: the rows below the region: " + below.error().text());
        } else if (*below) {
            if (auto appended = run.stitch.append_below(**below); !appended) run.no_memory = std::move(appended.error());
            else scroll_line(format_text("scroll: %u rows of the view below the region", (*below)->height));
        }
    }
    // Losing the capture to a failed allocation would be worse than ending it early.
    if (run.no_memory) scroll_line("scroll: " + run.no_memory->text() + "; keeping what was stitched");
    if (run.stitch.has_strip()) {
        run.stitch.restore_strip(run.previous);
        if (!run.stitch.strip().empty()) scroll_line("scroll: kept browser scrollbar at start and finish");
    }

    RgbaImage image = run.stitch.take_image();
    if (view_source) {
        if (!run.stitch.appended() && !first_cut) {
            image = std::move(first);
        } else if (auto whole = compose_scrolled_view(first, run.last_full, view_source->area(), image, under)) {
            image = std::move(*whole);
        } else {
            scroll_line("scroll: " + whole.error().text() + "; keeping the scrolled view alone");
        }
    }
    // Steps taken over a view with nothing in it (a window the system took for shown while its
    // picture never reached the screen) give no page: saying it was saved would be false.
    if (run.steps > 0 && uniform_band(image, 0, image.height))
        return fail(format_text("the %u steps showed nothing but one colour: the window's picture did not reach the "
                                "screen",
                                run.steps));
    wait_for_escape_release(session);
    close_scroll_session(session);
    pump_scroll_messages(session);
    (void)release_late_remote_blocks();
    std::string ended_early;
    if (end == ScrollEnd::Early) {
        // The page had not ended: the user is told where and why, and the log keeps it.
        ended_early = format_text("scrolling capture ended early after %u steps at %u px: ", run.steps, image.height) +
                      run.early;
        scroll_line("scroll: " + ended_early);
        diag_log(ended_early);
    }
    scroll_line(format_text("scroll capture: %u steps, %ux%u%s", run.steps, image.width, image.height,
                            end == ScrollEnd::User    ? " (stopped by the user)"
                            : end == ScrollEnd::Early ? " (ended early)"
                                                      : ""));
    return ScrollCapture{std::move(image), std::move(ended_early)};
}

}  // namespace

Result<ScrollCapture> run_scroll_capture_noted(const ScrollTarget& target) { return run_scroll_capture_noted(target, {}); }

Result<ScrollCapture> run_scroll_capture_noted(const ScrollTarget& target, const ScrollRunOptions& options) {
    ScreenScrollSource source(target);
    return run_scroll_capture_noted_with(target, source, options);
}

Result<RgbaImage> run_scroll_capture(const ScrollTarget& target) {
    ScrollCapture got = QC_TRY(run_scroll_capture_noted(target));
    return std::move(got.image);
}

Result<RgbaImage> run_scroll_capture_with(const ScrollTarget& target, ScrollFrameSource& source,
                                          const ScrollRunOptions& options) {
    ScrollCapture got = QC_TRY(run_scroll_capture_noted_with(target, source, options));
    return std::move(got.image);
}

Result<ScrollCapture> run_scroll_capture_noted_with(const ScrollTarget& target, ScrollFrameSource& source,
                                                    const ScrollRunOptions& options) {
    ScrollSession session;
    session.closed = true;  // nothing to undo until the pointer has been moved
    Result<ScrollCapture> result = run_scroll_session(target, source, options, session);
    if (!result) {
        // The log keeps every failure in the words the user saw.
        const std::string line = "scrolling capture failed: " + result.error().text();
        scroll_line("scroll: " + line);
        diag_log(line);
    }
    if (!session.closed) {
        // Error paths: the pill, the hotkey and the pointer are put back all the same.
        wait_for_escape_release(session);
        close_scroll_session(session);
        pump_scroll_messages(session);
    }
    // A quit request met by the nested pumps belongs to the outer loop.
    if (session.quit) pass_quit_on(*session.quit);
    return result;
}

}  // namespace qc
