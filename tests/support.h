// Shared helpers for the test executables: child processes, bounded waits, clean state.
#pragma once

#include "files.h"
#include "handle.h"
#include "window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::test {

// Registers a child-process entry: `QC_TEST_CHILD(hold_mutex) { ...; return 0; }`.
// The test exe started with `--qc-child=hold_mutex ARGS...` runs it instead of the tests.
using ChildFn = int (*)(const std::vector<std::string>& args);
bool register_child(const char* name, ChildFn fn);
#define QC_TEST_CHILD(name)                                                                         \
    static int qc_child_##name(const std::vector<std::string>& args);                               \
    [[maybe_unused]] static const bool qc_child_reg_##name = ::qc::test::register_child(#name, qc_child_##name); \
    static int qc_child_##name([[maybe_unused]] const std::vector<std::string>& args)

// CreateProcessW, tried again when Wine fails a start with ERROR_INTERNAL_ERROR
// (it does now and then while another start is under way).
bool create_process_retrying(std::wstring& command_line, BOOL inherit_handles, STARTUPINFOW& si,
                             PROCESS_INFORMATION& pi);
// Starts a program of the host (under Wine, a Unix program such as Z:\bin\sh); true when it
// started. Nothing waits for it: the caller waits for what it does.
bool start_host_program(std::wstring command_line);

// Starts this exe as a child running `name` with `args`; returns its process handle.
UniqueHandle start_child(const std::string& name, const std::vector<std::string>& args = {});
// Runs a child to its end (bounded); returns its exit code, or -1 on time-out.
int run_child(const std::string& name, const std::vector<std::string>& args = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Waits for a process to end; its exit code, or -1 on time-out.
int wait_process(HANDLE process, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Calls through one of window.h's seams, in order; read and added to from any thread.
template <class Call>
class RecordedCalls {
public:
    [[nodiscard]] std::size_t count() const {
        std::lock_guard lock(lock_);
        return calls_.size();
    }
    [[nodiscard]] bool empty() const { return count() == 0; }
    // A copy of call `i`; a test failure and an empty call when there is none.
    [[nodiscard]] Call at(std::size_t i) const {
        std::lock_guard lock(lock_);
        if (i < calls_.size()) return calls_[i];
        ADD_FAILURE() << "no call " << i << "; " << calls_.size() << " recorded";
        return {};
    }
    void clear() {
        std::lock_guard lock(lock_);
        calls_.clear();
    }

protected:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

// While it lives, every message box (from any thread) is recorded and answered with the
// chosen button instead of being shown; the real box is back once it is gone. One at a time.
class MessageBoxRecorder : public RecordedCalls<MessageBoxCall> {
public:
    explicit MessageBoxRecorder(int answer = IDOK);
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    // The button the boxes from now on are answered with.
    void answer(int button);
    // Runs on the showing thread while each box is up, before it is answered.
    void while_shown(std::function<void(const MessageBoxCall&)> action);

private:
    static int record(const MessageBoxCall& call);
    int answer_;
    std::function<void(const MessageBoxCall&)> while_shown_;
};

// While it lives, every shell start (from any thread) is recorded instead of made; the
// real ShellExecuteW is back once it is gone. One at a time.
class ShellRecorder : public RecordedCalls<ShellCall> {
public:
    ShellRecorder();
    ~ShellRecorder();
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;

private:
    static void record(const ShellCall& call);
};

// Dispatches every message already queued for this thread, without waiting.
void pump_pending();
// Waits (pumping this thread's other messages) for a WM_HOTKEY with that id on this
// thread's own queue.
bool wait_for_thread_hotkey(WPARAM id, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Polls `condition` (pumping this thread's messages) until it holds or the time runs out.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Collects the lParams of `message` posted to `hwnd` until `count` have come or the time
// runs out. Nothing else is taken from the queue, so no such message is lost to a pump.
std::vector<LPARAM> wait_for_posted(HWND hwnd, UINT message, std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Polls `condition` without touching this thread's messages.
bool wait_without_pumping(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// From any thread, without pumping: the first top-level window of class `cls`, or null
// after the time-out.
HWND poll_for_window(const wchar_t* cls, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// An injected absolute pointer move, sent again while the pointer is not reported
// there (Wine can drop a move under load); false after about 15 s.
bool move_pointer(int x, int y);
bool mouse_button(DWORD flags);
// A button press or release that carries its own position: under Wine a late pointer
// event can put the pointer back where it was after move_pointer saw it arrive, and a
// bare button then lands there.
bool mouse_button_at(int x, int y, DWORD flags);
// One injected key press or release, and a whole tap.
bool send_key(WORD vk, bool up);
bool tap_key(WORD vk);
// A key chord as one batch of input: the keys pressed in order, then released in reverse.
bool press_chord(std::initializer_list<WORD> keys);
// From any thread: the message box that `owner` has open, or null when there is none.
[[nodiscard]] HWND owned_message_box(HWND owner);
// The top-level windows this process owns.
[[nodiscard]] std::size_t own_top_level_windows();
// From a thread other than the one running a popup menu's loop: waits for the menu and
// clicks item `item` (by position) with a press and release that carry their position.
// With no menu, presses Esc to end a loop that may be running. True if a menu came.
bool choose_menu_item(int item, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The two-monitor test display (tools/winerun --two-monitors, ctest's *_two_monitors
// tests): a 1920 x 1080 primary monitor and a 1280 x 1024 one on its right, which
// leaves a 1280 x 56 strip of the desktop that no monitor covers.
inline constexpr RECT TWO_MONITORS_FIRST{0, 0, 1920, 1080};
inline constexpr RECT TWO_MONITORS_SECOND{1920, 0, 3200, 1024};
// The monitors, when they are exactly those two (in either order); else a failure to report.
struct TwoMonitors {
    HMONITOR first = nullptr, second = nullptr;
    RECT second_work{};
};
[[nodiscard]] std::optional<TwoMonitors> two_monitors();
// The files in `dir` whose extension is `ext` (".png").
[[nodiscard]] std::vector<fs::path> files_with_extension(const fs::path& dir, std::wstring_view ext);

// Removes a folder and everything in it; an entry that another thread or process
// takes away meanwhile counts as removed.
void remove_tree(const fs::path& dir);
// Removes the program's roaming and local data folders, so each test starts clean.
void reset_app_data();
[[nodiscard]] fs::path roaming_dir();  // %APPDATA%\quillcast
[[nodiscard]] fs::path local_dir();    // %LOCALAPPDATA%\Quillcast
// A symbolic link to a file. Wine accepts CreateSymbolicLinkW without making anything, so there
// the host's own ln makes it on the Unix side of the path, and rm removes it (Wine's DeleteFileW
// would remove the file it names).
[[nodiscard]] bool make_file_symlink(const fs::path& link, const fs::path& target);
void remove_file_symlink(const fs::path& link);
// Makes a folder refuse new files, as a read-only folder does, or take them again: under Wine
// through the host (immutable for root, no write permission for anyone else). True once a
// probe file shows it.
[[nodiscard]] bool set_folder_refuses_writes(const fs::path& folder, bool refuse);
// A fresh empty folder under %TEMP% for one test.
[[nodiscard]] fs::path fresh_temp_dir(const std::string& name);
// Removes every folder fresh_temp_dir made in this process (the test program's main does it last).
void remove_temp_dirs_made();

[[nodiscard]] std::string read_text(const fs::path& p);
// The lines of a program's output or a log, each without its LF or CR LF.
[[nodiscard]] std::vector<std::string> text_lines(std::string_view text);
// The program's diagnostics log as text; empty when there is none.
[[nodiscard]] std::string log_text();
// The clipboard's CF_UNICODETEXT as UTF-8; none when it holds no text.
[[nodiscard]] std::optional<std::string> clipboard_text();
// Opens the clipboard for `owner`, waiting (bounded) while another thread or process holds it.
[[nodiscard]] bool open_clipboard_waiting(HWND owner = nullptr,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(2));
void write_text(const fs::path& p, std::string_view text);
// What this process's console shows, a line each (a line longer than the console's width goes
// on in the next row and is joined again); none when there is no console to read.
[[nodiscard]] std::optional<std::wstring> console_screen_text();

}  // namespace qc::test
