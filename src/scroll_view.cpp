#include "scroll_view.h"

#include "handle.h"

#include <commctrl.h>
#include <richedit.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qc {
namespace {

// Where the record of a message lies that another process's control fills (or reads) in its
// own memory: its address goes in wParam (`in_wparam`) or lParam, the other parameter is `other`.
// The answer and the record as the control left it; none when the control cannot be reached.
template <class T>
struct RemoteAnswer {
    LRESULT result = 0;
    T record{};
};
// A block left in another process by a message its control answered late: the control may
// still write its answer there, so the block is freed only once a later message to the same
// control has been answered (a thread takes the messages sent to it in turn). Until then the
// control is not asked through memory again: one block per control at most. The block is
// freed through a handle to its own process, held until then: a process id is reused once its
// process has ended, and a free by id could land in another program.
struct LateRemoteBlock {
    HWND control = nullptr;
    std::shared_ptr<UniqueHandle> process;  // shared with the copy taken out of the list to free it
    void* address = nullptr;
};
std::mutex g_late_blocks_mutex;
std::vector<LateRemoteBlock> g_late_blocks;

// Whether the control's late answer, if one was pending, is in now (its block then freed).
bool late_answer_in(HWND h) {
    std::unique_lock lock(g_late_blocks_mutex);
    const auto at = std::ranges::find(g_late_blocks, h, &LateRemoteBlock::control);
    if (at == g_late_blocks.end()) return true;
    const LateRemoteBlock block = *at;
    lock.unlock();
    // A window that is gone (or a handle now another process's) takes no message any more. The
    // held handle keeps the block's process id from passing to another process meanwhile.
    DWORD pid = 0;
    const bool alive = IsWindow(h) && GetWindowThreadProcessId(h, &pid) && pid == GetProcessId(block.process->get());
    DWORD_PTR r = 0;
    if (alive && !SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 250, &r)) return false;
    VirtualFreeEx(block.process->get(), block.address, 0, MEM_RELEASE);  // fails harmlessly once it has ended
    lock.lock();
    std::erase_if(g_late_blocks, [&](const LateRemoteBlock& b) { return b.process == block.process; });
    return true;
}

template <class T>
std::optional<RemoteAnswer<T>> ask_through_memory(HWND h, UINT msg, bool in_wparam, std::intptr_t other, const T& in) {
    if (!late_answer_in(h)) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    UniqueHandle process(OpenProcess(
        PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    void* record = VirtualAllocEx(process.get(), nullptr, sizeof(T), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!record) return std::nullopt;
    SIZE_T moved = 0;
    if (!WriteProcessMemory(process.get(), record, &in, sizeof in, &moved) || moved != sizeof in) {
        VirtualFreeEx(process.get(), record, 0, MEM_RELEASE);
        return std::nullopt;
    }
    const WPARAM wp = in_wparam ? reinterpret_cast<WPARAM>(record) : WPARAM(other);
    const LPARAM lp = in_wparam ? LPARAM(other) : reinterpret_cast<LPARAM>(record);
    DWORD_PTR r = 0;
    // A control that did not answer in time may still write there later: the block stays
    // its own until its answer is in.
    if (!SendMessageTimeoutW(h, msg, wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK, 250, &r)) {
        const std::lock_guard lock(g_late_blocks_mutex);
        g_late_blocks.push_back(LateRemoteBlock{h, std::make_shared<UniqueHandle>(std::move(process)), record});
        return std::nullopt;
    }
    RemoteAnswer<T> out{LRESULT(r), {}};
    const bool got = ReadProcessMemory(process.get(), record, &out.record, sizeof out.record, &moved) &&
                     moved == sizeof out.record;
    VirtualFreeEx(process.get(), record, 0, MEM_RELEASE);
    if (!got) return std::nullopt;
    return out;
}

// Where EM_POSFROMCHAR puts the character at `index`, in the control's client area. An
// edit control takes the index and answers packed coordinates; a rich edit control takes
// a POINTL in its own process, which it fills (wParam), and the index (lParam).
std::optional<int> char_top(HWND h, bool rich, LRESULT index) {
    if (!rich) {
        DWORD_PTR r = 0;
        if (!SendMessageTimeoutW(h, EM_POSFROMCHAR, WPARAM(index), 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 250, &r) ||
            LRESULT(r) == -1)
            return std::nullopt;
        return int(short(HIWORD(r)));
    }
    const auto at = ask_through_memory(h, EM_POSFROMCHAR, true, index, POINTL{});
    if (!at) return std::nullopt;
    return int(at->record.y);
}


}  // namespace

std::size_t release_late_remote_blocks() {
    std::vector<HWND> controls;
    {
        const std::lock_guard lock(g_late_blocks_mutex);
        for (const LateRemoteBlock& b : g_late_blocks) controls.push_back(b.control);
    }
    for (const HWND h : controls) (void)late_answer_in(h);
    const std::lock_guard lock(g_late_blocks_mutex);
    return g_late_blocks.size();
}

namespace {

std::optional<LRESULT> ask_control(HWND h, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutW(h, msg, wp, lp, SMTO_ABORTIFHUNG | SMTO_BLOCK, 250, &r)) return std::nullopt;
    return LRESULT(r);
}

// A list view, asked in its own process. Its scroll bars count in units of the mode (rows in
// report mode, columns in list mode, pixels in the icon modes), and LVM_GETORIGIN's sign is not
// the same on Windows and Wine; item and view rectangles are in client pixels in both.
std::optional<ScrollPosition> list_view_position(HWND h, int view) {
    const LONG style = GetWindowLongW(h, GWL_STYLE);
    const LONG mode = style & LVS_TYPEMASK;
    if (mode == LVS_REPORT) {
        if (!(style & WS_VSCROLL)) return std::nullopt;
        // A report's rows: where the first one in view is drawn (below the column header) and
        // how tall it is.
        const auto top = ask_control(h, LVM_GETTOPINDEX), count = ask_control(h, LVM_GETITEMCOUNT);
        if (!top || !count || *count < 1 || *top < 0 || *top >= *count) return std::nullopt;
        const auto item = ask_through_memory(h, LVM_GETITEMRECT, false, *top, RECT{LVIR_BOUNDS, 0, 0, 0});
        if (!item || !item->result) return std::nullopt;
        const int unit = int(item->record.bottom - item->record.top);
        if (unit <= 0) return std::nullopt;
        const int first_px = int(item->record.top);
        return ScrollPosition{int(*top), std::max(0, view - first_px) / unit, 0, int(*count - 1), view, unit, first_px};
    }
    if (!(style & (WS_VSCROLL | WS_HSCROLL))) return std::nullopt;
    if (mode == LVS_LIST) {
        // Columns of items that scroll sideways only: where the first item is drawn says how far
        // across it stands; down it never moves, so it stands at its end there.
        const auto item = ask_through_memory(h, LVM_GETITEMRECT, false, 0, RECT{LVIR_BOUNDS, 0, 0, 0});
        if (!item || !item->result) return std::nullopt;
        ScrollPosition p{0, view, 0, 0, view, 1, 0};
        p.across = -int(item->record.left);
        return p;
    }
    // Icons anywhere in a plane that scrolls by pixels: the items' bounding rectangle, relative
    // to the visible area, says where the view stands (the top of the items at 0), and the
    // page has ended once the items' foot is in view.
    const auto all = ask_through_memory(h, LVM_GETVIEWRECT, false, 0, RECT{});
    if (!all || !all->result || all->record.bottom < all->record.top) return std::nullopt;
    const int pos = -int(all->record.top);
    ScrollPosition p{pos, view, 0, pos + std::max(1, int(all->record.bottom)) - 1, view, 1, 0};
    p.across = -int(all->record.left);
    return p;
}


}  // namespace

std::optional<ScrollPosition> scroll_position_of(HWND h) {
    RECT rc{};
    GetClientRect(h, &rc);
    const int view = int(rc.bottom - rc.top);
    wchar_t cls[64] = {};
    const int n = GetClassNameW(h, cls, 63);
    const std::wstring_view name(cls, n > 0 ? std::size_t(n) : 0);
    // A list view's own scroll bar counts in its mode's units, and list mode has none down.
    if (name == WC_LISTVIEWW) return list_view_position(h, view);
    if (!(GetWindowLongW(h, GWL_STYLE) & WS_VSCROLL)) return std::nullopt;
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    if (GetScrollInfo(h, SB_VERT, &si) && si.nMax > si.nMin)
        return ScrollPosition{si.nPos, int(si.nPage), si.nMin, si.nMax, view, 0};
    // Another process's scroll bar cannot be read everywhere (Wine keeps it in the
    // owning process); the common controls say where they stand by message.
    const auto ask = [h](UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return ask_control(h, msg, wp, lp); };
    if (name == L"Edit" || name.starts_with(L"RichEdit") || name.starts_with(L"RICHEDIT")) {
        const auto first = ask(EM_GETFIRSTVISIBLELINE), count = ask(EM_GETLINECOUNT);
        if (!first || !count || *count < 2) return std::nullopt;
        const bool rich = name != L"Edit";
        if (rich) {
            // A rich edit control scrolls by pixels, and its lines may be of any height (headings,
            // pictures): it stands at its scroll position in pixels, and its page has ended once
            // its last line begins in view.
            const auto at = ask_through_memory(h, EM_GETSCROLLPOS, false, 0, POINT{});
            const auto last = ask(EM_LINEINDEX, WPARAM(*count - 1));
            const auto last_top = last && *last >= 0 ? char_top(h, true, *last) : std::nullopt;
            if (at && at->result && at->record.y >= 0 && last_top)
                return ScrollPosition{int(at->record.y), view, 0, int(at->record.y) + std::max(0, *last_top), view, 1, 0};
        }
        // The line height: how far apart two lines' first characters are drawn.
        int unit = 0, first_px = 0;
        const LRESULT line = std::min<LRESULT>(*first, *count - 2);
        const auto a = ask(EM_LINEINDEX, WPARAM(line)), b = ask(EM_LINEINDEX, WPARAM(line + 1));
        if (a && b && *a >= 0 && *b > *a) {
            const auto ya = char_top(h, rich, *a), yb = char_top(h, rich, *b);
            if (ya && yb) unit = *yb - *ya;
            // A rich edit control scrolls by pixels: its first line may stand partly above the view.
            if (ya && line == *first && unit > 0 && *ya > -unit && *ya < unit) first_px = *ya;
        }
        if (unit <= 0) return std::nullopt;
        return ScrollPosition{int(*first), view / unit, 0, int(*count - 1), view, unit, first_px};
    }
    if (name == L"SysTreeView32") {
        const auto item = ask(TVM_GETITEMHEIGHT), first = ask(TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0);
        if (!item || *item <= 0 || !first || !*first) return std::nullopt;
        // Where it stands: how many shown items come before the first visible one, of all shown.
        int pos = -1, count = 0;
        for (auto it = ask(TVM_GETNEXTITEM, TVGN_ROOT, 0); it && *it && count < 1'000'000;
             it = ask(TVM_GETNEXTITEM, TVGN_NEXTVISIBLE, LPARAM(*it))) {
            if (*it == *first) pos = count;
            ++count;
        }
        if (pos < 0) return std::nullopt;
        const int unit = int(*item);
        return ScrollPosition{pos, view / unit, 0, count - 1, view, unit, 0};
    }
    if (name == L"ListBox" || name == L"ComboLBox") {
        const auto top = ask(LB_GETTOPINDEX), count = ask(LB_GETCOUNT), item = ask(LB_GETITEMHEIGHT, 0);
        if (!top || !count || !item || *count < 1 || *item <= 0 || *top < 0) return std::nullopt;
        if (GetWindowLongW(h, GWL_STYLE) & LBS_OWNERDRAWVARIABLE) return std::nullopt;
        const int unit = int(*item);
        return ScrollPosition{int(*top), view / unit, 0, int(*count - 1), view, unit};
    }
    return std::nullopt;
}

// The window under `at` or its nearest ancestor that owns a vertical scroll bar: one of its
// style, or one the system shows for it.
HWND scroll_window_with_bar_at(POINT at) {
    HWND h = WindowFromPoint(at);
    for (int depth = 0; h && depth < 32; ++depth) {
        if (GetWindowLongW(h, GWL_STYLE) & WS_VSCROLL) return h;
        SCROLLBARINFO bar{sizeof bar};
        if (GetScrollBarInfo(h, OBJID_VSCROLL, &bar) && !(bar.rgstate[0] & (STATE_SYSTEM_INVISIBLE | STATE_SYSTEM_OFFSCREEN)) &&
            bar.rcScrollBar.bottom > bar.rcScrollBar.top)
            return h;
        if (!(GetWindowLongW(h, GWL_STYLE) & WS_CHILD)) break;
        h = GetParent(h);
    }
    return nullptr;
}
// The window under `at` or its nearest ancestor with a vertical scroll bar that has a range.
HWND scroll_window_placed_at(POINT at) {
    HWND h = WindowFromPoint(at);
    for (int depth = 0; h && depth < 32; ++depth) {
        if (scroll_position_of(h)) return h;
        if (!(GetWindowLongW(h, GWL_STYLE) & WS_CHILD)) break;
        h = GetParent(h);
    }
    return nullptr;
}

HWND scroll_largest_scrollable_child(HWND root, const RECT& area) {
    if (!root) return nullptr;
    struct Search {
        RECT area;
        HWND best = nullptr;
        std::int64_t best_area = 0;
    } search{area};
    EnumChildWindows(
        root,
        [](HWND h, LPARAM lp) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(lp);
            if (!IsWindowVisible(h) || !scroll_position_of(h)) return TRUE;
            RECT r{}, in{};
            GetWindowRect(h, &r);
            if (!IntersectRect(&in, &r, &s.area)) return TRUE;
            const std::int64_t a = std::int64_t(in.right - in.left) * (in.bottom - in.top);
            if (a > s.best_area) {
                s.best_area = a;
                s.best = h;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.best;
}

std::optional<ScrollViewClient> scroll_view_client(HWND h) {
    RECT client{};
    if (!GetClientRect(h, &client)) return std::nullopt;
    MapWindowPoints(h, nullptr, reinterpret_cast<POINT*>(&client), 2);
    const LONG origin = client.top;  // where the window's units are counted from
    // A child across the top or the foot of the client area (a list's column header)
    // does not scroll with it.
    for (HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r{};
        if (!IsWindowVisible(c) || !GetWindowRect(c, &r) || r.left > client.left + 1 || r.right < client.right - 1)
            continue;
        if (r.top <= client.top && r.bottom > client.top) client.top = r.bottom;
        else if (r.bottom >= client.bottom && r.top < client.bottom) client.bottom = r.top;
    }
    // Whole lines only: a line cut by the view's foot is not always drawn (Wine's edit
    // control leaves it blank) and would be stitched so. The rows under them are still
    // the window's own, not a frame.
    const auto p = scroll_position_of(h);
    LONG cut = 0;
    if (p && p->unit_px > 0) {
        const LONG first = origin + std::max(0, p->first_px);
        const LONG whole = (client.bottom - first) / p->unit_px;
        if (whole > 0 && first + whole * p->unit_px > client.top) {
            cut = client.bottom - (first + whole * p->unit_px);
            client.bottom -= cut;
        }
    }
    return ScrollViewClient{client, p.has_value(), std::uint32_t(cut)};
}

}  // namespace qc
