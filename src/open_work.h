// The one list of unfinished work in the process (unsaved editor tabs, video edits, a running
// export, a scrolling capture): each window keeps its own entries
// up to date, and every way of ending the program (Quit, --quit, log-off, shutdown) reads it.
// A window that holds work the user would lose also tells Windows why the session waits for it,
// from the moment the work begins until it is saved or gone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

enum class WorkKind : std::uint8_t { EditorEdits, VideoEdits, Export, ScrollCapture };

struct OpenWork {
    HWND owner = nullptr;
    WorkKind kind = WorkKind::EditorEdits;
    std::string what;  // as a question or the log names it: "1 screenshot editor tab with unsaved edits"
    friend bool operator==(const OpenWork&, const OpenWork&) = default;
};

// Whether work of this kind, left unsaved, would be lost at the end of the session: such work
// makes its window refuse the end while it is asked, and names the reason Windows shows.
[[nodiscard]] bool work_keeps_session(WorkKind kind) noexcept;

// Sets (or replaces) the owner's entry of that kind; the same text again changes nothing.
void note_open_work(HWND owner, WorkKind kind, std::string what);
void clear_open_work(HWND owner, WorkKind kind);
// Everything of a window that is going away.
void forget_open_work(HWND owner);

[[nodiscard]] std::vector<OpenWork> open_work();
[[nodiscard]] std::vector<OpenWork> open_work_of(HWND owner);

// "a, b and c" of the entries' texts.
[[nodiscard]] std::string open_work_list(const std::vector<OpenWork>& work);

// The answer to WM_QUERYENDSESSION for a window: given at once, never after a question.
// FALSE when the window holds work the session end would lose (logged with what it is).
[[nodiscard]] BOOL answer_session_end_query(HWND owner, LPARAM flags);
// How Windows asked: "log-off", "shutdown or restart", or an installer's close.
[[nodiscard]] std::string_view session_end_kind(LPARAM flags) noexcept;

// True the first time a window is told that a session end goes ahead: Windows tells it, and
// so does the tray before it ends the process, in whichever order they come. The window's
// answer to the next end's question starts anew.
[[nodiscard]] bool first_session_end(HWND window);

// The reason Windows shows for a window that holds such work.
[[nodiscard]] std::string session_block_reason(const std::vector<OpenWork>& work);

}  // namespace qc
