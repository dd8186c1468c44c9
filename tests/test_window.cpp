// Window search across processes, the foreground application window, and the shell seam.
#include "resident_harness.h"
#include "support.h"
#include "text.h"
#include "window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace qc;
using namespace std::chrono_literals;

namespace {

// WM_TIMER carries this id in wParam, which is how child_proc tells the lifetime timer from other
// timers.
constexpr UINT_PTR LIFETIME_TIMER = 1;

// Leaves every message to the system, so closing such a window does not end a message loop. The
// tests destroy their own windows with DestroyWindow.
LRESULT CALLBACK plain_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Closing any window ends the child: its process exit tears the windows down at once, where
// destroying visible windows one by one costs seconds each under Wine.
LRESULT CALLBACK child_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE || (msg == WM_TIMER && wp == LIFETIME_TIMER)) {
        // The quit message makes GetMessageW return 0 in the windows child, which ends its loop
        // and lets the process exit. Returning without DefWindowProcW matters for WM_CLOSE, whose
        // default handling would destroy the window.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Registers the class and creates one top-level window of it, or returns null if creation fails.
// With a class name this process already registered, the second registration fails and the window
// uses the class as it was first registered, including its first procedure.
HWND make_window(const std::wstring& cls, const std::wstring& title, bool visible, WNDPROC proc = plain_proc) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, cls.c_str(), title.empty() ? nullptr : title.c_str(), WS_OVERLAPPEDWINDOW, 50, 50,
                             300, 200, nullptr, nullptr, wc.hInstance, nullptr);
    if (w && visible) ShowWindow(w, SW_SHOWNORMAL);
    return w;
}

// The process id keeps two test runs on the same desktop from finding each other's windows: in
// process 1234, "qc_find_class" becomes "qc_find_class_1234". The child cannot work this name out
// from its own id, so the parent passes it along.
std::string unique_class(const char* base) { return std::string(base) + "_" + std::to_string(GetCurrentProcessId()); }

// Writes two lower-case digits per byte, so spaces, quotes and UTF-8 bytes pass through a command
// line unchanged: byte 0xc3 becomes "c3". The loop variable is unsigned because a negative char
// would index before the digit table.
std::string hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// Inverse of hex, and it accepts just what hex writes: lower-case digits in pairs. For "c3", val
// gives 12 and 3, and 12 * 16 + 3 is 195, or 0xc3. An odd last digit is dropped.
std::string unhex(std::string_view s) {
    auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(val(s[i]) * 16 + val(s[i + 1]));
    return out;
}

// One window for the child to create, in UTF-8. The three fields travel as three consecutive
// arguments in this order, which the windows child relies on when it reads them back.
struct WindowSpec {
    std::string cls;
    std::string title;
    std::string mode;  // show, hidden, foreground, minimized
};

// Windows in another process, one per description (texts travel hex-encoded).
struct ChildWindows {
    UniqueHandle process;
    DWORD pid = 0;
    // Same order as the specs, so tests index it with their enums. An entry stays null when its
    // window was not found in time.
    std::vector<HWND> hwnds;

    // Starts the child, then polls until each described window can be found by class. A timeout is
    // not reported here: the tests assert that the handles are non-null before using them.
    explicit ChildWindows(const std::vector<WindowSpec>& specs) {
        std::vector<std::string> args;
        for (const auto& s : specs) {
            args.push_back(hex(s.cls));
            args.push_back(hex(s.title));
            args.push_back(s.mode);
        }
        process = test::start_child("windows", args);
        pid = GetProcessId(process.get());
        hwnds.assign(specs.size(), nullptr);
        test::wait_until([&] {
            // Looks again just for the windows still missing. The process filter is needed because
            // some specs use class names of the real shell, such as Shell_TrayWnd, which may also
            // exist on the desktop.
            for (std::size_t i = 0; i < specs.size(); ++i)
                if (!hwnds[i])
                    if (auto w = find_window_by_class(specs[i].cls, pid)) hwnds[i] = *w;
            return std::find(hwnds.begin(), hwnds.end(), nullptr) == hwnds.end();
        });
    }
    // One WM_CLOSE is enough, since child_proc answers it by ending the whole process. It is
    // posted, not sent, so a child that hangs cannot block the test here. If the child has not
    // exited after 10 seconds it is terminated. The process handle is still open at this point
    // because members are destroyed after this body.
    ~ChildWindows() {
        if (!hwnds.empty() && hwnds[0]) PostMessageW(hwnds[0], WM_CLOSE, 0, 0);
        if (test::wait_process(process.get(), 10s) == -1) TerminateProcess(process.get(), 99);
    }
    // Throws std::out_of_range for an index past the specs, where plain indexing would read beyond
    // the vector.
    HWND operator[](std::size_t i) const { return hwnds.at(i); }
};

// Gives each test its own recorder, from which the test reads what the code under test asked the
// shell to open.
class ShellSeam : public ::testing::Test {
protected:
    test::ShellRecorder shell;
};

}  // namespace

// Body of the child process that ChildWindows starts. It creates one window per argument triple,
// then pumps messages until a window is closed or a lifetime timer fires. Exit code 3 means a
// window could not be created.
QC_TEST_CHILD(windows) {
    // Steps through whole triples of class, title and mode. Arguments left over at the end that do
    // not make a triple are ignored.
    for (std::size_t i = 0; i + 2 < args.size(); i += 3) {
        std::wstring cls = to_wide(unhex(args[i]));
        std::wstring title = to_wide(unhex(args[i + 1]));
        const std::string& mode = args[i + 2];
        HWND w = make_window(cls, title, mode != "hidden", child_proc);
        if (!w) return 3;
        SetTimer(w, LIFETIME_TIMER, 60'000, nullptr);  // never outlive a lost parent for long
        if (mode == "foreground") SetForegroundWindow(w);
        // The window was already shown normally by make_window, so this turns a visible window
        // into a minimised one.
        if (mode == "minimized") ShowWindow(w, SW_MINIMIZE);
    }
    MSG msg;
    // GetMessageW returns 0 for the quit message and -1 for an error, so testing for more than 0
    // stops the loop in both cases.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

// One child process holds every window the search tests look for.
class WindowSearch : public ::testing::Test {
protected:
    // Indexes into both specs() and child->hwnds, so the order here has to match the rows of
    // specs().
    enum { Plain, Cased, Shown, Hidden, Emoji, Untitled };
    // Added to the titles that are searched for, so that a window of another test run or program
    // does not match.
    static std::string tag() { return std::to_string(GetCurrentProcessId()); }
    // Built anew on each call but equal every time, as the process id does not change. Tests can
    // therefore take the expected class or title from here.
    static std::vector<WindowSpec> specs() {
        return {
            {unique_class("qc_find_class"), "class search child", "show"},
            {unique_class("QcCaseClass"), "case child", "show"},
            {unique_class("qc_title_shown"), "Quillcast Fixture \xc3\xa9t\xc3\xa9 " + tag(), "show"},
            {unique_class("qc_title_hidden"), "Secret Hidden Title " + tag(), "hidden"},
            {unique_class("qc_title_read"), "Title with emoji \xf0\x9f\x98\x80 and \xe4\xb8\xad", "show"},
            {unique_class("qc_title_none"), "", "show"},
        };
    }
    // The child is started once for the suite, because starting a process and waiting for six
    // windows before every test would be slow.
    static void SetUpTestSuite() { child = new ChildWindows(specs()); }
    static void TearDownTestSuite() {
        // Runs the ChildWindows destructor, which ends the child process.
        delete child;
        child = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
        // the handles without checking them again.
        for (HWND w : child->hwnds) ASSERT_NE(w, nullptr);
    }
    static inline ChildWindows* child = nullptr;
};

TEST_F(WindowSearch, ByClassAcrossProcessesWithProcessFilter) {
    // The searches below cover no filter, the right process, the wrong process, and a name one
    // character longer that must not match.
    std::string cls = specs()[Plain].cls;
    HWND theirs = (*child)[Plain];
    EXPECT_EQ(find_window_by_class(cls), theirs);
    EXPECT_EQ(find_window_by_class(cls, child->pid), theirs);
    EXPECT_FALSE(find_window_by_class(cls, GetCurrentProcessId()).has_value());
    EXPECT_FALSE(find_window_by_class(cls + "X").has_value());

    // The same class name in this process: the filter tells them apart.
    HWND own = make_window(to_wide(cls), L"own window", true);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(find_window_by_class(cls, GetCurrentProcessId()), own);
    EXPECT_EQ(find_window_by_class(cls, child->pid), theirs);
    // Without a filter, the one higher in Z order (topmost first).
    HWND first = nullptr;
    // Which of the two windows is on top depends on activation across processes, so the expected
    // answer is read from the real Z order. The walk starts at the topmost window and stops at the
    // first of the pair.
    for (HWND w = GetTopWindow(nullptr); w && !first; w = GetWindow(w, GW_HWNDNEXT))
        if (w == own || w == theirs) first = w;
    EXPECT_EQ(find_window_by_class(cls), first);
    DestroyWindow(own);
}

// Windows itself ignores case when it looks up class names, so an answer taken straight from
// FindWindowW would fail here. Both the search and the check of a single window have to compare
// the exact spelling.
TEST_F(WindowSearch, ClassNamesAreCaseSensitive) {
    std::string cls = specs()[Cased].cls;
    EXPECT_EQ(find_window_by_class(cls), (*child)[Cased]);
    EXPECT_FALSE(find_window_by_class(ascii_lower(cls)).has_value());
    EXPECT_TRUE(is_window_of_class((*child)[Cased], cls));
    EXPECT_FALSE(is_window_of_class((*child)[Cased], ascii_lower(cls)));
}

TEST_F(WindowSearch, ByTitleIgnoresCaseAndHiddenWindows) {
    // The needle leaves out the leading "Quillcast", so this also shows that part of a title is
    // enough. The bytes c3 89 are an upper-case accented E and c3 a9 its lower-case form, so
    // lowering ASCII letters alone would not match.
    EXPECT_EQ(find_window_by_title("FIXTURE \xc3\x89T\xc3\x89 " + tag()), (*child)[Shown]);  // upper-case accents
    EXPECT_EQ(find_window_by_title("fixture \xc3\xa9t\xc3\xa9 " + tag()), (*child)[Shown]);
    // Apart from case, this is the hidden window's exact title, so visibility is what rules it
    // out.
    EXPECT_FALSE(find_window_by_title("secret hidden title " + tag()).has_value());
    EXPECT_FALSE(find_window_by_title("no such window title " + tag()).has_value());
    auto first = find_window_by_title("");
    ASSERT_TRUE(first.has_value());  // an empty needle takes the first visible titled window
    EXPECT_TRUE(IsWindowVisible(*first));
    EXPECT_FALSE(window_title(*first).empty());
}

// Reading a title, unlike searching by one, also works for a hidden window. The emoji takes two
// UTF-16 units and has to come back as its four UTF-8 bytes. An untitled window and a null handle
// both give an empty string.
TEST_F(WindowSearch, TitlesOfOtherProcesses) {
    EXPECT_EQ(window_title((*child)[Emoji]), specs()[Emoji].title);
    EXPECT_EQ(window_title((*child)[Untitled]), "");
    EXPECT_EQ(window_title((*child)[Hidden]), specs()[Hidden].title);
    EXPECT_EQ(window_title(nullptr), "");
}

TEST(IsWindowOfClass, HandlesNullAndDestroyedWindows) {
    std::wstring cls = to_wide(unique_class("qc_is_class"));
    HWND w = make_window(cls, L"x", false);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(is_window_of_class(w, to_utf8(cls)));
    EXPECT_FALSE(is_window_of_class(w, "other"));
    EXPECT_FALSE(is_window_of_class(nullptr, to_utf8(cls)));
    DestroyWindow(w);
    // The handle value is now stale, and the check has to answer false for it just as for null.
    EXPECT_FALSE(is_window_of_class(w, to_utf8(cls)));
    EXPECT_EQ(window_class_name(nullptr), "");
}

// Another program's windows, brought to the front one at a time.
TEST(ForegroundAppWindow, OnlyAnotherProgramsApplicationWindowCounts) {
    // Windows limits which processes may take the foreground. This call lets the child do so for
    // its own window, provided this process currently has that right itself.
    AllowSetForegroundWindow(ASFW_ANY);
    // Indexes into the child's windows, in the order of the list below.
    enum { App, Tray, Overflow, SecondTray, Minimised };
    // The three shell windows are ordinary windows that merely carry the shell's class names.
    // Those names have no process id added, because the check compares them exactly.
    ChildWindows child({{unique_class("qc_fg_app"), "foreground child", "foreground"},
                        {"Shell_TrayWnd", "", "show"},
                        {"NotifyIconOverflowWindow", "", "show"},
                        {"Shell_SecondaryTrayWnd", "", "show"},
                        {unique_class("qc_fg_min"), "minimised child", "minimized"}});
    for (HWND w : child.hwnds) ASSERT_NE(w, nullptr);
    // A foreground change that involves another process does not have to be finished when
    // SetForegroundWindow returns, so the result is polled for up to 10 seconds. False means the
    // window never came to the front.
    auto bring_front = [](HWND w) {
        SetForegroundWindow(w);
        return test::wait_until([&] { return GetForegroundWindow() == w; }, 10s);
    };

    ASSERT_TRUE(bring_front(child[App]));
    EXPECT_EQ(foreground_app_window(), child[App]);

    // Each window is visible, in front and owned by another process, just like the application
    // window before it. Its class name is what makes the answer empty.
    for (int i : {Tray, Overflow, SecondTray}) {
        ASSERT_TRUE(bring_front(child[i])) << window_class_name(child[i]);
        EXPECT_FALSE(foreground_app_window().has_value()) << window_class_name(child[i]);
    }

    // A minimised window never counts, whether or not it holds the foreground.
    ASSERT_TRUE(test::wait_until([&] { return IsIconic(child[Minimised]) != FALSE; }, 10s));
    // Whether this succeeds is left open. The comparison below holds for an empty result as well
    // as for a different window.
    SetForegroundWindow(child[Minimised]);
    EXPECT_NE(foreground_app_window(), child[Minimised]);

    // This program's own window in front: none.
    HWND own = make_window(to_wide(unique_class("qc_fg_own")), L"own foreground", true);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(bring_front(own));
    EXPECT_FALSE(foreground_app_window().has_value());
    DestroyWindow(own);
}

TEST(ForegroundAppWindow, ShellSurfaceClasses) {
    // "#32768" is the system class of menus, while "#32770" in the next list is that of dialogs,
    // which do count as application windows. The lower-case "shell_traywnd" shows that case
    // matters.
    for (const char* cls : {"#32768", "Shell_TrayWnd", "Shell_SecondaryTrayWnd", "NotifyIconOverflowWindow"})
        EXPECT_TRUE(is_shell_surface_class(cls)) << cls;
    for (const char* cls : {"#32770", "shell_traywnd", "Notepad", ""}) EXPECT_FALSE(is_shell_surface_class(cls)) << cls;
}

TEST_F(ShellSeam, OpenFolderCreatesMissingFoldersFirst) {
    fs::path root = test::fresh_temp_dir("window_open_folder");
    // Two levels are missing here, so creating just the last folder would fail.
    fs::path folder = root / L"new parent" / L"Quillcast";
    open_folder(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_EQ(shell.at(0).file, folder.wstring());
    EXPECT_EQ(shell.at(0).parameters, L"");

    // A path that names a file is not handed to the shell (it would run or open the file).
    fs::path file = root / L"tool.exe";
    test::write_text(file, "MZ");
    open_folder(file);
    // Still the one record from the folder opened above.
    EXPECT_EQ(shell.count(), 1u);
}

TEST_F(ShellSeam, RevealQuotesTheWholePath) {
    fs::path file = L"C:\\Users\\Jane Doe\\Pictures\\Quillcast\\shot 1.png";
    reveal_in_explorer(file);
    ASSERT_EQ(shell.count(), 1u);
    // The expected program is Explorer's full path in the Windows directory, so a bare
    // "explorer.exe", which would be looked up along the search path, does not pass.
    wchar_t windir[MAX_PATH];
    UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
    EXPECT_EQ(shell.at(0).file, (fs::path(std::wstring(windir, n)) / L"explorer.exe").wstring());
    // The quotes enclose the whole path but not the /select, switch. Without them, the spaces in
    // the path would split it.
    EXPECT_EQ(shell.at(0).parameters, L"/select,\"C:\\Users\\Jane Doe\\Pictures\\Quillcast\\shot 1.png\"");

    // A quote would let the rest of the text become Explorer switches: nothing is started.
    reveal_in_explorer(L"C:\\x.png\" /root,\"C:\\Windows\\System32\\calc.exe");
    EXPECT_EQ(shell.count(), 1u);
}

TEST_F(ShellSeam, ShellOpenTakesOnlyWebLinks) {
    struct Case {
        const char* target;
        bool opened;
    } cases[] = {
        {"https://share.example.com/s/abc123", true},
        {"http://example.com/download?v=0.21.0&x=1", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"calc.exe", false},
        {"C:\\Windows\\System32\\cmd.exe", false},
        {"\\\\attacker\\share\\run.exe", false},
        {"file:///C:/Windows/System32/cmd.exe", false},
        {"javascript:alert(1)", false},
        {"ms-settings:", false},
        {"https://", false},
        {"https:///etc", false},
        {"https://example.com/a b", false},
        {"https://example.com/\"x", false},
        {"https://example.com/\n", false},
        // Only what RFC 3986 allows, escaped or not: no quote to end the browser's argument, no
        // hidden character to show another address than the one opened.
        {"https://localhost/setup.exe?a=\"&calc", false},
        {"https://example.com/a%22b", false},
        {"https://example.com/\xE2\x80\xAE" "exe.msi", false},
        {"https://example.com/a%E2%80%AEb", false},
        {"https://example.com/a|b", false},
        {"https://example.com/caf%C3%A9?q=a%2Bb", true},
        {"", false},
    };
    for (const auto& c : cases) {
        // Each case counts from zero, so a link opened earlier cannot hide a wrong count.
        shell.clear();
        shell_open(c.target);
        EXPECT_EQ(shell.count(), c.opened ? 1u : 0u) << c.target;
        // The count check above does not stop the test when it fails, so this keeps at(0) from
        // being called on an empty record.
        if (c.opened && !shell.empty()) {
            EXPECT_EQ(shell.at(0).file, to_wide(c.target));
            EXPECT_EQ(shell.at(0).parameters, L"");
        }
    }
}

// Fractions are cut off, not rounded: 145 at 1.25 is 181.25 and gives 181, and -15 at 1.25 is
// -18.75 and gives -18. Values outside the int range stop at its ends and NaN gives 0, since
// converting such floats to int directly is undefined in C++.
TEST(DesignLengths, TruncatedTowardZeroAndSaturating) {
    struct Case {
        float k, scale;
        int want;
    } cases[] = {
        {24, 1.0f, 24},   {24, 1.25f, 30},  {145, 1.25f, 181}, {62, 1.5f, 93},   {22, 1.75f, 38},
        {-15, 1.25f, -18}, {0.99f, 1.0f, 0}, {-0.99f, 1.0f, 0}, {3e9f, 1.0f, INT_MAX}, {-3e9f, 1.0f, INT_MIN},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0},
        {std::numeric_limits<float>::infinity(), 1.0f, INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(scaled_px(c.k, c.scale), c.want) << c.k << " x " << c.scale;
    // Two terms are two truncations: 4 and 28 at 1.1 give 4 + 30, not trunc(35.2).
    EXPECT_EQ(scaled_px(4, 1.1f) + scaled_px(28, 1.1f), 34);
    // The same total length scaled in one go is one pixel longer than the two terms above, so
    // splitting or merging terms changes a layout.
    EXPECT_EQ(scaled_px(32, 1.1f), 35);
}

// A notch is 120 units. In the touchpad case 40 + 40 + 39 is 119 and gives nothing, the next 1
// completes a notch, and 50 is left. When the direction turns, the remainder goes first: after
// 100, a delta of -30 leaves -30, and -90 then makes exactly -1 notch. For 32767, 273 notches take
// 32760 and leave 7, which the turn to -32768 drops, leaving -8.
TEST(WheelNotches, PartsAddUpToWholeNotchesPerWindowAndATurnBackDropsTheRest) {
    struct Case {
        const char* what;
        std::vector<int> deltas;
        std::vector<int> notches;  // after each delta
        int left;                  // what is kept at the end
    } cases[] = {
        {"a mouse notch", {120, -120}, {1, -1}, 0},
        {"a fast mouse", {360, -240}, {3, -2}, 0},
        {"a touchpad's parts", {40, 40, 39, 1, 50}, {0, 0, 0, 1, 0}, 50},
        {"a high-resolution wheel", {30, 30, 30, 30, 30}, {0, 0, 0, 1, 0}, 30},
        {"parts over a notch carry on", {100, 100, 100}, {0, 1, 1}, 60},
        {"a turn back drops the rest", {100, -30, -90}, {0, 0, -1}, 0},
        {"and the other way", {-100, 30, 90}, {0, 0, 1}, 0},
        {"nothing", {0, 0}, {0, 0}, 0},
        {"the extremes", {32767, -32768}, {273, -273}, -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts empty for each case and is carried through all its deltas, since the remainder is
        // what links one call to the next.
        WheelRemainder r;
        std::vector<int> got;
        for (int d : c.deltas) got.push_back(take_wheel_notches(r, d));
        EXPECT_EQ(got, c.notches);
        EXPECT_EQ(r.partial, c.left);
    }
    // One remainder per window: another window's parts do not add to it.
    WheelRemainder a, b;
    EXPECT_EQ(take_wheel_notches(a, 60), 0);
    EXPECT_EQ(take_wheel_notches(b, 60), 0);
    EXPECT_EQ(take_wheel_notches(a, 60), 1);
    // The 60 units that completed the notch came from the first remainder, and this one still
    // holds its own 60.
    EXPECT_EQ(b.partial, 60);
}

// The corner moves no further than it must. A height of 800 in an area ending at 1040 puts the
// lowest possible top at 240, so 400 becomes 240 and 100 stays. When the size exceeds the area,
// both edges cannot be met and the left and top ones win. Areas need not start at zero: in the
// second one, the lowest top for a height of 400 is 824 - 400 = 424.
TEST(DesignLengths, KeptInsideAnAreaAsNearAsItGoes) {
    const RECT area{0, 0, 1920, 1040};
    const RECT right{1920, -200, 3200, 824};
    struct Case {
        RECT area;
        POINT corner;
        SIZE size;
        POINT want;
    } cases[] = {
        {area, {100, 100}, {600, 800}, {100, 100}},     // already inside
        {area, {100, 400}, {600, 800}, {100, 240}},     // hangs below: moved up
        {area, {1800, 10}, {600, 800}, {1320, 10}},     // past the right edge
        {area, {-50, -20}, {600, 800}, {0, 0}},         // before the top-left
        {area, {100, 100}, {2000, 1200}, {0, 0}},       // larger than the area: its top-left edge
        {right, {2500, 700}, {500, 400}, {2500, 424}},  // a monitor right of and above the primary
        {right, {1000, -500}, {500, 400}, {1920, -200}},
    };
    for (const Case& c : cases) {
        const POINT got = keep_inside(c.area, c.corner, c.size);
        EXPECT_EQ(got.x, c.want.x) << c.corner.x << "," << c.corner.y;
        EXPECT_EQ(got.y, c.want.y) << c.corner.x << "," << c.corner.y;
    }
}

TEST(DesignLengths, DpiChangeScaleAndCentring) {
    // Both halves of wParam carry the new DPI, and 96 is a scale of 1: 144 / 96 is 1.5. A wParam
    // of 0 falls back to 1 instead of a scale of zero.
    EXPECT_EQ(dpi_change_scale(MAKEWPARAM(144, 144)), 1.5f);
    EXPECT_EQ(dpi_change_scale(MAKEWPARAM(120, 120)), 1.25f);
    EXPECT_EQ(dpi_change_scale(0), 1.0f);
    // The spare room is halved before the area's origin is added. In the second case (1024 - 715)
    // / 2 is 154, and -200 + 154 gives -46, whereas halving after adding the origin would round to
    // -45. In the third, (300 - 501) / 2 is -100, which moves the left edge from 100 to 0.
    struct Case {
        RECT area;
        SIZE size;
        POINT want;
    } cases[] = {
        {{0, 0, 1920, 1040}, {516, 715}, {702, 162}},
        {{-1280, -200, 0, 824}, {516, 715}, {-898, -46}},
        {{100, 100, 400, 300}, {501, 301}, {0, 50}},  // larger than the area: out on both sides, halves toward zero
        {{0, 0, 1921, 1001}, {100, 100}, {910, 450}},
    };
    for (const auto& c : cases) {
        const POINT p = centre_in(c.area, c.size);
        EXPECT_EQ(p.x, c.want.x);
        EXPECT_EQ(p.y, c.want.y);
    }
}

// Covers accented Latin and Cyrillic letters, empty text, and an emoji that has no lower case and
// must keep its four bytes.
TEST(UnicodeLower, LowersBeyondAscii) {
    EXPECT_EQ(unicode_lower("ABC \xc3\x89T\xc3\x89 \xd0\x9f\xd0\xa0\xd0\x98"), "abc \xc3\xa9t\xc3\xa9 \xd0\xbf\xd1\x80\xd0\xb8");
    EXPECT_EQ(unicode_lower(""), "");
    EXPECT_EQ(unicode_lower("\xf0\x9f\x98\x80 X"), "\xf0\x9f\x98\x80 x");
}

namespace {

// A state that counts its deletions and records the messages its window handed it.
struct CountedState {
    // Points at the fixture's counter, which outlives the state, so deletions can still be read
    // once the state is gone.
    int* deletions;
    // In order of arrival, which lets tests check the first and the last message the handler was
    // given.
    std::vector<UINT> messages;
    LRESULT refuse_at = 0;  // 0, WM_NCCREATE or WM_CREATE: that message fails creation
    ~CountedState() {
        ++*deletions;
        SetLastError(0);  // the creator's failure code must survive the state's deletion
    }
};

// What the last WM_NCDESTROY found attached to its window, with the messages seen until then.
struct Farewell {
    HWND hwnd = nullptr;
    // Kept for comparing addresses alone: an owned state is deleted soon after this is stored.
    CountedState* state = nullptr;
    // A copy, because the state's own list dies with the state.
    std::vector<UINT> messages;
} LAST_FAREWELL;

// Shared handler for owned and borrowed states. It records the message before anything else, so a
// refused creation message and WM_NCDESTROY appear in the list too.
LRESULT counted_handler(HWND hwnd, CountedState& s, UINT msg, WPARAM wp, LPARAM lp) {
    s.messages.push_back(msg);
    // The two creation messages signal refusal differently: WM_NCCREATE by FALSE, WM_CREATE by -1.
    // Either makes CreateWindowExW return null.
    if (msg == WM_NCCREATE && s.refuse_at == WM_NCCREATE) return FALSE;
    if (msg == WM_CREATE && s.refuse_at == WM_CREATE) return -1;
    if (msg == WM_NCDESTROY) {
        // Reads the state back through the window, not from the reference it was given, to show
        // that the two are still attached at this point.
        LAST_FAREWELL = Farewell{hwnd, window_state<CountedState>(hwnd), s.messages};
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

constexpr wchar_t OWNED_CLASS[] = L"quillcast_test_owned_window";

// Common creation parameters. The style lacks WS_VISIBLE, so these windows do not appear on the
// desktop. Tests pass another class name to choose a different procedure or a class that does not
// exist.
WindowParams owned_params(const wchar_t* class_name = OWNED_CLASS) {
    WindowParams spec;
    spec.ex_style = WS_EX_TOOLWINDOW;
    spec.class_name = class_name;
    spec.title = L"owned";
    spec.style = WS_OVERLAPPEDWINDOW;
    spec.x = spec.y = 0;
    spec.width = 200;
    spec.height = 150;
    spec.instance = GetModuleHandleW(nullptr);
    return spec;
}

class OwnedWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test of the fixture, so within one process the same class is registered
        // repeatedly, and register_window_class has to report success each time.
        ASSERT_TRUE(register_window_class(OWNED_CLASS, owned_window_proc<CountedState, counted_handler>));
        LAST_FAREWELL = {};
    }
    // The state reports its deletion to this fixture's counter. A nonzero argument names the
    // creation message at which the handler will refuse.
    std::unique_ptr<CountedState> make_state(LRESULT refuse_at = 0) {
        auto state = std::make_unique<CountedState>();
        state->deletions = &deletions;
        state->refuse_at = refuse_at;
        return state;
    }
    int deletions = 0;
};

}  // namespace

TEST_F(OwnedWindow, StateIsAttachedFromTheFirstMessageAndDeletedOnceAtDestruction) {
    auto state = make_state();
    // Ownership moves into the helper below, so the address is kept for comparison. It may be
    // followed until the window is destroyed, and after that just compared.
    CountedState* raw = state.get();
    HWND hwnd = create_owned_window(std::move(state), owned_params());
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window_state<CountedState>(hwnd), raw);
    ASSERT_FALSE(raw->messages.empty());
    // Windows can send WM_GETMINMAXINFO to a new window before WM_NCCREATE, when no state is
    // attached yet. Such a message must not reach the handler, which takes its state by reference.
    EXPECT_EQ(raw->messages.front(), UINT(WM_NCCREATE));
    // WM_NCCALCSIZE and WM_CREATE arrive while CreateWindowExW runs, and find the state.
    EXPECT_NE(std::ranges::find(raw->messages, UINT(WM_NCCALCSIZE)), raw->messages.end());
    EXPECT_NE(std::ranges::find(raw->messages, UINT(WM_CREATE)), raw->messages.end());
    EXPECT_EQ(deletions, 0);

    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(deletions, 1);
    // The handler saw WM_NCDESTROY with the state still attached; it is gone afterwards.
    EXPECT_EQ(LAST_FAREWELL.hwnd, hwnd);
    EXPECT_EQ(LAST_FAREWELL.state, raw);
    EXPECT_FALSE(IsWindow(hwnd));
}

namespace {
constexpr UINT CLOSE_ITSELF = WM_APP + 1;  // the handler destroys its own window
constexpr UINT CLOSE_NESTED = WM_APP + 2;  // the handler sends CLOSE_ITSELF to its window

// What a handler saw of its state after destroying its own window.
struct AfterClose {
    // Stays -1 if the handler did not get past destroying the window, which the tests can tell
    // from 0, meaning no deletion so far.
    int deletions = -1;
    std::size_t messages = 0;
} AFTER_CLOSE, AFTER_NESTED;

// Destroys its window in the middle of handling a message, then goes on using its state.
// DestroyWindow sends WM_NCDESTROY back into the same procedure before it returns, so deleting the
// state there would leave this call with a dangling reference. With CLOSE_NESTED there are two
// such calls on the stack, one inside the other.
LRESULT closing_handler(HWND hwnd, CountedState& s, UINT msg, WPARAM wp, LPARAM lp) {
    s.messages.push_back(msg);
    if (msg == CLOSE_ITSELF || msg == CLOSE_NESTED) {
        if (msg == CLOSE_ITSELF) DestroyWindow(hwnd);
        else SendMessageW(hwnd, CLOSE_ITSELF, 0, 0);
        // The window is gone; its state is still here for the rest of this handler.
        s.messages.push_back(msg);
        (msg == CLOSE_ITSELF ? AFTER_CLOSE : AFTER_NESTED) = AfterClose{*s.deletions, s.messages.size()};
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}
constexpr wchar_t CLOSING_CLASS[] = L"quillcast_test_closing_window";
}  // namespace

TEST_F(OwnedWindow, AHandlerThatDestroysItsOwnWindowKeepsTheStateUntilItReturns) {
    ASSERT_TRUE(register_window_class(CLOSING_CLASS, owned_window_proc<CountedState, closing_handler>));
    for (const UINT msg : {CLOSE_ITSELF, CLOSE_NESTED}) {
        SCOPED_TRACE(msg == CLOSE_ITSELF ? "directly" : "from a nested handler");
        deletions = 0;
        // Back to -1, so results of the previous round cannot satisfy the checks.
        AFTER_CLOSE = AFTER_NESTED = {};
        HWND hwnd = create_owned_window(make_state(), owned_params(CLOSING_CLASS));
        ASSERT_NE(hwnd, nullptr);
        // The window belongs to this thread, so this is a direct call that returns after the
        // outermost handler has finished.
        SendMessageW(hwnd, msg, 0, 0);
        EXPECT_FALSE(IsWindow(hwnd));
        EXPECT_EQ(AFTER_CLOSE.deletions, 0);  // alive where the handler went on using it
        EXPECT_GT(AFTER_CLOSE.messages, 0u);
        if (msg == CLOSE_NESTED) {
            // The outer handler resumes after the inner one has returned, so the state must
            // outlast more than the call that destroyed the window.
            EXPECT_EQ(AFTER_NESTED.deletions, 0);
        }
        EXPECT_EQ(deletions, 1);  // and let go once, after the outermost handler
    }
}

// Both the dying window and the creating helper are in a position to delete the state here. A
// count of 1 shows that exactly one does, whichever creation message was refused.
TEST_F(OwnedWindow, RefusedCreationDeletesTheStateOnce) {
    for (const LRESULT refuse_at : {LRESULT(WM_NCCREATE), LRESULT(WM_CREATE)}) {
        SCOPED_TRACE(refuse_at == WM_NCCREATE ? "WM_NCCREATE" : "WM_CREATE");
        deletions = 0;
        LAST_FAREWELL = {};
        EXPECT_EQ(create_owned_window(make_state(refuse_at), owned_params()), nullptr);
        EXPECT_EQ(deletions, 1);
        // The list is filled at WM_NCDESTROY, so finding it non-empty proves that the handler was
        // reached even while creation was failing.
        ASSERT_FALSE(LAST_FAREWELL.messages.empty());
        EXPECT_EQ(LAST_FAREWELL.messages.front(), UINT(WM_NCCREATE));
    }
}

// No window exists, so no WM_NCDESTROY comes to delete the state, and the helper has to do it.
TEST_F(OwnedWindow, CreationThatFailsBeforeTheWindowDeletesTheStateOnce) {
    EXPECT_EQ(create_owned_window(make_state(), owned_params(L"quillcast_test_no_such_class")), nullptr);
    // The state's destructor sets the last error to 0, so a nonzero value means the helper put the
    // creation error back after deleting the state.
    EXPECT_NE(GetLastError(), DWORD(0));
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(LAST_FAREWELL.hwnd, nullptr);
}

// Passes a raw state pointer as the creation parameter. The procedure must not take it for a state
// handed over by the helper, or it would delete an object that lives on the stack.
TEST_F(OwnedWindow, WindowsCreatedWithoutTheHelperGetNoState) {
    CountedState stray{&deletions};
    HWND hwnd = CreateWindowExW(0, OWNED_CLASS, L"stray", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), &stray);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window_state<CountedState>(hwnd), nullptr);
    EXPECT_TRUE(stray.messages.empty());
    DestroyWindow(hwnd);
    // The stray state is still in scope, so a deletion counted here could have come just from the
    // window.
    EXPECT_EQ(deletions, 0);
}

namespace {

constexpr wchar_t BORROWING_CLASS[] = L"quillcast_test_borrowing_window";
// A message of the tests' own, which shows whether the handler still gets messages once creation
// is over.
constexpr UINT WM_TEST_PING = WM_APP + 7;

class BorrowingWindow : public OwnedWindow {
protected:
    void SetUp() override {
        // The base part clears LAST_FAREWELL and registers the owned class as well, so make_state
        // and the counter work here unchanged.
        OwnedWindow::SetUp();
        ASSERT_TRUE(register_window_class(BORROWING_CLASS, borrowing_window_proc<CountedState, counted_handler>));
    }
};

}  // namespace

TEST_F(BorrowingWindow, StateIsAttachedFromTheFirstMessageAndNeverDeleted) {
    {
        // The inner scope ends the state before the test does, so its one deletion can be counted
        // afterwards.
        CountedState state{&deletions};
        HWND hwnd = create_borrowing_window(state, owned_params(BORROWING_CLASS));
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(window_state<CountedState>(hwnd), &state);
        ASSERT_FALSE(state.messages.empty());
        EXPECT_EQ(state.messages.front(), UINT(WM_NCCREATE));
        EXPECT_NE(std::ranges::find(state.messages, UINT(WM_CREATE)), state.messages.end());
        SendMessageW(hwnd, WM_TEST_PING, 0, 0);
        EXPECT_EQ(state.messages.back(), WM_TEST_PING);

        ASSERT_TRUE(DestroyWindow(hwnd));
        EXPECT_FALSE(IsWindow(hwnd));
        // The handler records WM_NCDESTROY and nothing follows it, so the window lets go of the
        // state after that message.
        EXPECT_EQ(state.messages.back(), UINT(WM_NCDESTROY));
        EXPECT_EQ(LAST_FAREWELL.hwnd, hwnd);
        EXPECT_EQ(LAST_FAREWELL.state, &state);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);  // only its owner's scope ends it
}

TEST_F(BorrowingWindow, WmNcDestroyDetachesTheStateFromTheWindow) {
    CountedState state{&deletions};
    HWND hwnd = create_borrowing_window(state, owned_params(BORROWING_CLASS));
    ASSERT_NE(hwnd, nullptr);
    // The procedure's own WM_NCDESTROY step, run on a window still standing, so the
    // detachment can be read back: nothing reaches the state through the window afterwards.
    EXPECT_EQ((borrowing_window_proc<CountedState, counted_handler>(hwnd, WM_NCDESTROY, 0, 0)), 0);
    EXPECT_EQ(window_state<CountedState>(hwnd), nullptr);
    // The count is taken after the detachment. The ping and the real destruction must then leave
    // it as it is, although both still go through the window's procedure.
    const std::size_t seen = state.messages.size();
    SendMessageW(hwnd, WM_TEST_PING, 0, 0);
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(state.messages.size(), seen);
    EXPECT_EQ(deletions, 0);
}

TEST_F(BorrowingWindow, RefusedCreationLetsTheStateGoWithoutDeletingIt) {
    for (const LRESULT refuse_at : {LRESULT(WM_NCCREATE), LRESULT(WM_CREATE)}) {
        SCOPED_TRACE(refuse_at == WM_NCCREATE ? "WM_NCCREATE" : "WM_CREATE");
        LAST_FAREWELL = {};
        // The state of the previous round went out of scope and was counted, so the counter starts
        // again from zero.
        deletions = 0;
        CountedState state{&deletions};
        state.refuse_at = refuse_at;
        EXPECT_EQ(create_borrowing_window(state, owned_params(BORROWING_CLASS)), nullptr);
        EXPECT_EQ(deletions, 0);
        ASSERT_FALSE(state.messages.empty());
        EXPECT_EQ(state.messages.front(), UINT(WM_NCCREATE));
        // The dying window still reached the state at WM_NCDESTROY, then let it go.
        EXPECT_EQ(state.messages.back(), UINT(WM_NCDESTROY));
        EXPECT_EQ(LAST_FAREWELL.state, &state);
        // The next creation on this thread starts clean.
        state.refuse_at = 0;
        // Reuses the state that was just refused, this time letting creation through. A leftover
        // of the failed attempt would show up as a wrong or missing attachment.
        HWND again = create_borrowing_window(state, owned_params(BORROWING_CLASS));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(window_state<CountedState>(again), &state);
        EXPECT_TRUE(DestroyWindow(again));
        EXPECT_EQ(deletions, 0);
    }
}

TEST_F(BorrowingWindow, CreationThatFailsBeforeTheWindowLeavesTheStateUntouched) {
    CountedState state{&deletions};
    EXPECT_EQ(create_borrowing_window(state, owned_params(L"quillcast_test_no_such_class")), nullptr);
    EXPECT_NE(GetLastError(), DWORD(0));
    // No window was made, so the handler was not called, and the state remains the caller's to use
    // again.
    EXPECT_TRUE(state.messages.empty());
    EXPECT_EQ(deletions, 0);
}

// Checks both mismatches: a raw pointer passed to CreateWindowExW, and a state from the owning
// helper given to a class with the borrowing procedure. In both cases the window is created but
// has no state.
TEST_F(BorrowingWindow, AStateHandedOverAnyOtherWayIsNotTaken) {
    CountedState stray{&deletions};
    HWND hwnd = CreateWindowExW(0, BORROWING_CLASS, L"stray", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), &stray);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window_state<CountedState>(hwnd), nullptr);
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(stray.messages.empty());

    // A state meant to be owned is not borrowed: the helper keeps it and deletes it once.
    hwnd = create_owned_window(make_state(), owned_params(BORROWING_CLASS));
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window_state<CountedState>(hwnd), nullptr);
    // Already deleted while the window still stands. Destroying the window below must not count a
    // second deletion.
    EXPECT_EQ(deletions, 1);
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_EQ(deletions, 1);
}

TEST(DpiAwareness, OnlyPerMonitorV2GoesUnlogged) {
    // With v2 confirmed there is no note, even though an error code is passed along.
    EXPECT_EQ(dpi_awareness_note(true, DPI_AWARENESS_PER_MONITOR_AWARE, ERROR_ACCESS_DENIED), std::nullopt);
    struct Case {
        int awareness;
        DWORD error;
        const char* line;
    };
    // The line names the awareness actually in force. The error is added in parentheses when it is
    // nonzero, so the second case ends without one.
    const Case cases[] = {
        {DPI_AWARENESS_UNAWARE, ERROR_ACCESS_DENIED,
         "dpi awareness is unaware, not per-monitor v2 (SetProcessDpiAwarenessContext error 5)"},
        {DPI_AWARENESS_SYSTEM_AWARE, 0, "dpi awareness is system, not per-monitor v2"},
        {DPI_AWARENESS_PER_MONITOR_AWARE, ERROR_INVALID_PARAMETER,
         "dpi awareness is per-monitor (v1), not per-monitor v2 (SetProcessDpiAwarenessContext error 87)"},
        {DPI_AWARENESS_INVALID, 87, "dpi awareness is unknown, not per-monitor v2 (SetProcessDpiAwarenessContext error 87)"},
    };
    for (const Case& c : cases) EXPECT_EQ(dpi_awareness_note(false, c.awareness, c.error), c.line) << c.awareness;
}

TEST(CaptureExclusion, NotesRefusalAndAMonitorOnlyAffinity) {
    // The first argument is the error of the request, the second the affinity read back. No error
    // together with the full exclusion needs no note.
    EXPECT_EQ(capture_exclusion_note(0, WDA_EXCLUDEFROMCAPTURE), std::nullopt);
    // A refusal is reported by its error code, and the affinity does not appear in the text.
    EXPECT_EQ(capture_exclusion_note(ERROR_NOT_ENOUGH_MEMORY, 0),
              "window capture exclusion refused (error 8); the pills show in captures");
    EXPECT_EQ(capture_exclusion_note(0, WDA_MONITOR),
              "window capture exclusion reads back as affinity 1; the pills may show in recordings as black boxes");
}

// Three windows are each excluded twice, which makes six refusals but must leave a single line in
// the log.
TEST(CaptureExclusion, WineRefusesItAndTheLogSaysSoOnce) {
    // The count at the end covers the whole log, so lines from earlier tests have to go first.
    test::clear_log();
    const HINSTANCE module = GetModuleHandleW(nullptr);
    ASSERT_TRUE(register_window_class(L"qc_test_excluded", DefWindowProcW));
    std::vector<HWND> pills;
    for (int i = 0; i < 3; ++i) {
        HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"qc_test_excluded", L"pill", WS_POPUP, 0, 0, 40, 20, nullptr,
                                 nullptr, module, nullptr);
        ASSERT_TRUE(w);
        pills.push_back(w);
        exclude_from_capture(w);
        exclude_from_capture(w);
    }
    DWORD affinity = 0;
    // Asks the system what really took effect. This has to happen before the windows are
    // destroyed.
    const bool excluded = GetWindowDisplayAffinity(pills[0], &affinity) && affinity == WDA_EXCLUDEFROMCAPTURE;
    for (HWND w : pills) DestroyWindow(w);
    // Where exclusion works there is no refusal to log. The skip returns from the test at once, so
    // the windows are destroyed before it.
    if (excluded) GTEST_SKIP() << "this system excludes windows from capture";
    EXPECT_EQ(test::count_log("window capture exclusion"), 1u);
}
