// The matte picker takes the keyboard in the resident, on the roads where it once did
// not: after a long scrolling capture of a region, after several quick PrintScreens, and
// at 144 DPI after a window capture, and at 96 DPI after a PrintScreen and a click typed
// as real X key events. Each road is driven with real input, and a key sent to whatever
// window is in front (or has the X keyboard focus) must reach the picker.
#include "config.h"
#include "dispatch.h"
#include "handle.h"
#include "media_tools.h"
#include "picker.h"
#include "resident_harness.h"
#include "support.h"
#include "text.h"
#include "window.h"

#include "../tools/fixtures/fixture_window.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qc {
namespace {

using namespace std::chrono_literals;
using test::Proc;

fs::path beside_tests(const wchar_t* exe) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / exe;
}

// A started program, ended with the test.
struct Program {
    UniqueHandle process;
    explicit Program(const fs::path& exe, const std::wstring& args) {
        std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
        STARTUPINFOW si{sizeof(si)};
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << path_utf8(exe) << ": " << GetLastError();
            return;
        }
        CloseHandle(pi.hThread);
        process.reset(pi.hProcess);
    }
    ~Program() {
        if (process) {
            TerminateProcess(process.get(), 0);
            test::wait_process(process.get(), 10s);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
};

POINT centre_of(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

class PickerKeyboard : public testing::Test {
protected:
    void SetUp() override {
        test::end_residents();
        test::reset_app_data();
        clear_config_cache_for_testing();
        dir_ = test::fresh_temp_dir("picker-keyboard");
        ASSERT_TRUE(update_config([&](Config& c) {
            c.save_dir = path_utf8(dir_);
            c.onboarded = true;
        }));
        SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, nullptr);
        ASSERT_TRUE(resident_.start(test::quillcast_exe(), {}));
        ASSERT_TRUE(test::wait_for_log("resident ready"));
    }
    void TearDown() override {
        SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, "1");
        if (resident_.running()) {
            (void)test::run_quillcast({"--quit"});
            resident_.wait(30s);
        }
        test::end_residents();
        test::reset_app_data();
    }

    void open_overlay() {
        ASSERT_TRUE(test::tap_key(VK_SNAPSHOT));
        HWND overlay = nullptr;
        ASSERT_TRUE(test::wait_visible(L"quillcast_overlay", &overlay)) << resident_.output();
    }
    static void drag(POINT from, POINT to) {
        ASSERT_TRUE(test::move_pointer(from.x + 3, from.y + 3));
        ASSERT_TRUE(test::move_pointer(from.x, from.y));
        ASSERT_TRUE(test::mouse_button_at(from.x, from.y, MOUSEEVENTF_LEFTDOWN));
        ASSERT_TRUE(test::move_pointer(to.x, to.y));
        ASSERT_TRUE(test::mouse_button_at(to.x, to.y, MOUSEEVENTF_LEFTUP));
    }

    // The picker is the window in front without the test's help, and a digit sent to
    // the window in front chooses its matte: the saved capture becomes a Deep one.
    void expect_the_picker_takes_the_keys() {
        HWND picker = nullptr;
        ASSERT_TRUE(test::wait_visible(L"quillcast_picker", &picker, 120s)) << resident_.output();
        ASSERT_TRUE(test::wait_until([&] { return resident_.output().find("auto-copy [Adaptive]: ") != std::string::npos; }, 30s))
            << resident_.output();
        const bool in_front = test::wait_until([&] { return GetForegroundWindow() == picker; }, 10s);
        wchar_t cls[64] = L"";
        GetClassNameW(GetForegroundWindow(), cls, 64);
        EXPECT_TRUE(in_front) << "in front: " << to_utf8(cls) << "\n" << resident_.output();
        ASSERT_TRUE(test::tap_key('2'));
        EXPECT_TRUE(test::wait_until([&] { return resident_.output().find("done [Deep]") != std::string::npos; }, 20s))
            << resident_.output();
        EXPECT_TRUE(test::wait_until([] { return FindWindowW(L"quillcast_picker", nullptr) == nullptr; }, 20s));
        EXPECT_EQ(test::count_log("the matte picker could not take the keyboard"), 0u);
    }

    fs::path dir_;
    Proc resident_;
};

// A band of a tall page, scrolled through in a dozen steps or more.
TEST_F(PickerKeyboard, AfterALongScrollingCaptureOfARegion) {
    const RECT band{200, 300, 680, 620};
    Program fixture(beside_tests(L"scroll_page.exe"),
                    L"--title qc-picker-scroll --x 200 --y 200 --width 480 --height 600 --rows 140 --header 0 "
                    L"--footer 0 --notch 51 --text numbered --scrollbar 1 --pane 0 --sideways 0");
    ASSERT_TRUE(test::wait_until([] {
        auto w = find_window_by_title("qc-picker-scroll offset=0");
        return w && IsWindowVisible(*w);
    }));
    open_overlay();
    ASSERT_TRUE(test::tap_key('S'));
    drag(POINT{band.left + 2, band.top}, POINT{band.right - 20, band.bottom});
    expect_the_picker_takes_the_keys();
    const std::string out = resident_.output();
    const std::size_t at = out.find("scroll capture: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(std::stoi(out.substr(at + 16)), 12) << out;
}

// Five PrintScreens in a row, then a region.
TEST_F(PickerKeyboard, AfterFiveQuickPrintScreens) {
    fixture::FixtureWindowProcess fx = fixture::start_fixture_window(L"qc picker quick", L"--pos 200,150 --size 400x300");
    ASSERT_TRUE(fx.hwnd);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(test::tap_key(VK_SNAPSHOT));
    HWND overlay = nullptr;
    ASSERT_TRUE(test::wait_visible(L"quillcast_overlay", &overlay)) << resident_.output();
    drag(POINT{250, 200}, POINT{450, 350});
    expect_the_picker_takes_the_keys();
}

// At 144 DPI, a window picked in the overlay.
TEST_F(PickerKeyboard, Dpi144AfterAWindowCapture) {
    fixture::FixtureWindowProcess fx = fixture::start_fixture_window(L"qc picker window", L"--pos 200,150 --size 400x300");
    ASSERT_TRUE(fx.hwnd);
    const POINT centre = centre_of(fx.hwnd);
    open_overlay();
    ASSERT_TRUE(test::move_pointer(centre.x + 3, centre.y + 3));
    ASSERT_TRUE(test::move_pointer(centre.x, centre.y));
    ASSERT_TRUE(test::mouse_button_at(centre.x, centre.y, MOUSEEVENTF_LEFTDOWN));
    ASSERT_TRUE(test::mouse_button_at(centre.x, centre.y, MOUSEEVENTF_LEFTUP));
    expect_the_picker_takes_the_keys();
    EXPECT_NE(resident_.output().find("capturing: qc picker window"), std::string::npos) << resident_.output();
}

// On a 144-DPI monitor the picker's tiles, margins and fonts are half as large again: its
// window has the size of the layout at 1.5, not at 1.
TEST(PickerWindow, Dpi144TilesMarginsAndFontsAreOneAndAHalfTimes) {
    const HMONITOR primary = MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
    ASSERT_EQ(monitor_dpi_scale(primary), 1.5f);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoW(primary, &mi));
    const int W = mi.rcWork.right - mi.rcWork.left, H = mi.rcWork.bottom - mi.rcWork.top;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes(7, {100, 100});
    const PickerLayout at_dpi = picker_layout(sizes, W, H, 1.5f), unscaled = picker_layout(sizes, W, H, 1.0f);
    ASSERT_NE(at_dpi.width, unscaled.width);
    RECT seen{};
    float scale = 0;
    int label_height = 0;
    std::thread answer([&] {
        HWND w = test::poll_for_window(L"quillcast_picker");
        if (!w) return;
        GetClientRect(w, &seen);
        if (PickerState* st = window_state<PickerState>(w)) {
            scale = st->scale;
            LOGFONTW lf{};
            if (GetObjectW(st->label_font.get(), sizeof lf, &lf)) label_height = std::abs(int(lf.lfHeight));
        }
        SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_matte_picker(std::vector<RgbaImage>(7, RgbaImage(100, 100)), {"a", "b", "c", "d", "e", "f", "g"},
                              primary, 0);
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(scale, 1.5f);
    EXPECT_EQ(seen.right, at_dpi.width);
    EXPECT_EQ(seen.bottom, at_dpi.height);
    EXPECT_EQ(label_height, 21);
}

// Real key and pointer events on the test display: they reach Wine's windows through the
// X keyboard focus, as a user's do, where SendInput goes straight to the window in front.
bool x_input(const std::string& args) {
    const test::HostRun r = test::run_host("xdotool " + args, 20s);
    EXPECT_EQ(r.exit_code, 0) << "xdotool " << args << ": " << r.err;
    return r.exit_code == 0;
}

// At 96 DPI, a PrintScreen and a click on a window, then the digit: all as real keys.
TEST_F(PickerKeyboard, RealKeysAfterAPrintScreenAndAClick) {
    fixture::FixtureWindowProcess fx = fixture::start_fixture_window(L"qc picker real keys", L"--pos 200,150 --size 400x300");
    ASSERT_TRUE(fx.hwnd);
    const POINT centre = centre_of(fx.hwnd);
    ASSERT_TRUE(x_input("mousemove " + std::to_string(centre.x) + " " + std::to_string(centre.y) + " click 1"));
    ASSERT_TRUE(test::wait_until([&] { return GetForegroundWindow() == fx.hwnd; }, 10s));
    ASSERT_TRUE(x_input("key Print"));
    HWND overlay = nullptr;
    ASSERT_TRUE(test::wait_visible(L"quillcast_overlay", &overlay)) << resident_.output();
    ASSERT_TRUE(x_input("mousemove " + std::to_string(centre.x + 3) + " " + std::to_string(centre.y + 3) + " mousemove " +
                        std::to_string(centre.x) + " " + std::to_string(centre.y) + " click 1"));
    HWND picker = nullptr;
    ASSERT_TRUE(test::wait_visible(L"quillcast_picker", &picker, 60s)) << resident_.output();
    ASSERT_TRUE(test::wait_until([&] { return resident_.output().find("auto-copy [Adaptive]: ") != std::string::npos; }, 30s))
        << resident_.output();
    ASSERT_TRUE(x_input("key 2"));
    EXPECT_TRUE(test::wait_until([&] { return resident_.output().find("done [Deep]") != std::string::npos; }, 20s))
        << resident_.output();
    EXPECT_TRUE(test::wait_until([] { return FindWindowW(L"quillcast_picker", nullptr) == nullptr; }, 20s));
    EXPECT_NE(resident_.output().find("capturing: qc picker real keys"), std::string::npos) << resident_.output();
    EXPECT_EQ(test::count_log("the matte picker could not take the keyboard"), 0u);
}

}  // namespace
}  // namespace qc
