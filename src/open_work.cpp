/*
 * Keeps a process-wide list of unfinished work, at most one entry for each window and kind, and
 * derives from it what Windows is told about the session's end. Changes to the list compare the
 * window's block reason before and after, and pass it on only when it differs. A window asked
 * about the session end answers from the same list. A property on the window itself marks that the
 * end has already been announced to it.
 */
#include "open_work.h"

#include "diag.h"
#include "text.h"
#include "window.h"

#include <algorithm>
#include <mutex>

namespace qc {

namespace {

constexpr wchar_t SESSION_ENDED_MARK[] = L"Quillcast.SessionEnded";

std::mutex OPEN_WORK_LOCK;
std::vector<OpenWork> OPEN_WORK;

// A kind that work_keeps_session accepts needs a text here: an empty reason reads as nothing to
// wait for, and the block would be lifted or never set.
std::string_view block_reason_of(WorkKind kind) noexcept {
    switch (kind) {
        case WorkKind::EditorEdits: return "Unsaved screenshot edits";
        case WorkKind::VideoEdits: return "Video edits not exported yet";
        default: return {};
    }
}

// The entries of `owner`; called with the lock held.
std::vector<OpenWork> entries_of(HWND owner) {
    std::vector<OpenWork> out;
    for (const OpenWork& w : OPEN_WORK)
        if (w.owner == owner) out.push_back(w);
    return out;
}

// Tells Windows the window's reason when it changed.
void apply_block_reason(HWND owner, const std::string& before, const std::string& after) {
    if (before == after) return;
    if (after.empty()) unblock_session_end(owner);
    else block_session_end(owner, after);
}

}  // namespace

bool work_keeps_session(WorkKind kind) noexcept { return kind == WorkKind::EditorEdits || kind == WorkKind::VideoEdits; }

std::string session_block_reason(const std::vector<OpenWork>& work) {
    std::string reason;
    // A window with both kinds of edits gets the two texts joined by "; ", in the order their
    // entries were added.
    for (const OpenWork& w : work) {
        if (!work_keeps_session(w.kind)) continue;
        if (!reason.empty()) reason += "; ";
        reason += block_reason_of(w.kind);
    }
    return reason;
}

void note_open_work(HWND owner, WorkKind kind, std::string what) {
    std::string before, after;
    {
        std::scoped_lock lock(OPEN_WORK_LOCK);
        auto it = std::find_if(OPEN_WORK.begin(), OPEN_WORK.end(),
                               [&](const OpenWork& w) { return w.owner == owner && w.kind == kind; });
        // The editors note their work after every message: an unchanged entry costs no more.
        if (it != OPEN_WORK.end() && it->what == what) return;
        // Both reasons are taken under the same lock as the change, so no other thread's update
        // can slip between them.
        before = session_block_reason(entries_of(owner));
        if (it != OPEN_WORK.end()) it->what = std::move(what);
        else OPEN_WORK.push_back(OpenWork{owner, kind, std::move(what)});
        after = session_block_reason(entries_of(owner));
    }
    // Windows is told after the lock is released: the mutex is not recursive, so coming back into
    // this list on the same thread while holding it would deadlock.
    apply_block_reason(owner, before, after);
}

void clear_open_work(HWND owner, WorkKind kind) {
    std::string before, after;
    {
        std::scoped_lock lock(OPEN_WORK_LOCK);
        auto it = std::find_if(OPEN_WORK.begin(), OPEN_WORK.end(),
                               [&](const OpenWork& w) { return w.owner == owner && w.kind == kind; });
        if (it == OPEN_WORK.end()) return;
        before = session_block_reason(entries_of(owner));
        OPEN_WORK.erase(it);
        after = session_block_reason(entries_of(owner));
    }
    apply_block_reason(owner, before, after);
}

void forget_open_work(HWND owner) {
    std::string before;
    {
        std::scoped_lock lock(OPEN_WORK_LOCK);
        before = session_block_reason(entries_of(owner));
        std::erase_if(OPEN_WORK, [&](const OpenWork& w) { return w.owner == owner; });
    }
    // With every entry gone the reason after is empty, so a block is lifted if there was one and
    // nothing happens otherwise.
    apply_block_reason(owner, before, {});
    RemovePropW(owner, SESSION_ENDED_MARK);
}

std::vector<OpenWork> open_work() {
    std::scoped_lock lock(OPEN_WORK_LOCK);
    return OPEN_WORK;
}

std::vector<OpenWork> open_work_of(HWND owner) {
    std::scoped_lock lock(OPEN_WORK_LOCK);
    return entries_of(owner);
}

std::string open_work_list(const std::vector<OpenWork>& work) {
    std::string text;
    for (std::size_t i = 0; i < work.size(); ++i) {
        // The last separator differs: two entries give "a and b", three give "a, b and c".
        if (i > 0) text += i + 1 == work.size() ? " and " : ", ";
        text += work[i].what;
    }
    return text;
}

std::string_view session_end_kind(LPARAM flags) noexcept {
    // The flags are bits that can be set together, so the installer's close is tested before
    // log-off. With neither set it is a shutdown or restart.
    if (flags & ENDSESSION_CLOSEAPP) return "an installer or update needs the program closed";
    if (flags & ENDSESSION_LOGOFF) return "log-off";
    return "shutdown or restart";
}

bool first_session_end(HWND window) {
    if (GetPropW(window, SESSION_ENDED_MARK)) return false;
    // The value only has to be non-null, because GetPropW returns null for a property that is
    // absent.
    SetPropW(window, SESSION_ENDED_MARK, reinterpret_cast<HANDLE>(1));
    return true;
}

BOOL answer_session_end_query(HWND owner, LPARAM flags) {
    // Every end of the session is asked before it is told: a window that lived on after an
    // end that was called off keeps its work at the next one too.
    RemovePropW(owner, SESSION_ENDED_MARK);
    // Works on a copy, so removing the kinds that do not hold up the session, an export or a
    // scrolling capture, leaves the real list as it was.
    std::vector<OpenWork> kept = open_work_of(owner);
    std::erase_if(kept, [](const OpenWork& w) { return !work_keeps_session(w.kind); });
    if (kept.empty()) return TRUE;
    diag_log(fill("session end ({}) refused: {} would be lost", session_end_kind(flags), open_work_list(kept)));
    return FALSE;
}

}  // namespace qc
