// Capture engine: readback arithmetic, the window crop, and whole captures through the
// stand-in frame source against a fixture window with known pixels.
#include "capture.h"
#include "gdi.h"
#include "imports.h"
#include "theme.h"
#include "standin/capture_standin.h"
#include "resident_harness.h"
#include "support.h"

#include "../tools/fixtures/fixture_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <chrono>
#include <thread>

using namespace qc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Small synthetic frames keep the scripted cases quick (Wine's Direct3D is slow with big textures).
constexpr CaptureSize SMALL{64, 48};

class StandinCapture : public ::testing::Test {
protected:
    void SetUp() override {
        select_capture_standin(true);
        clear_capture_standin_script();
    }
    void TearDown() override {
        clear_capture_standin_script();
        SetEnvironmentVariableW(L"QUILLCAST_CAPTURE_TIMING", nullptr);
    }
};

// Expects `image` to show the fixture pattern from (ox, oy) for w x h pixels, opaque.
::testing::AssertionResult shows_pattern(const RgbaImage& image, std::uint32_t ox, std::uint32_t oy, int w, int h,
                                         int seed = 0) {
    if (ox + w > image.width || oy + h > image.height)
        return ::testing::AssertionFailure() << "image " << image.width << "x" << image.height << " too small";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = image.at(ox + x, oy + y);
            auto want = fixture::pattern_pixel(x, y, seed);
            if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 255)
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << "," << int(p[2])
                       << "," << int(p[3]) << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b);
        }
    return ::testing::AssertionSuccess();
}

struct ClientBox {
    std::uint32_t x, y;  // client origin inside the window rectangle
    int w, h;
};
ClientBox client_in_window(HWND hwnd) {
    RECT wr{}, cr{};
    GetWindowRect(hwnd, &wr);
    GetClientRect(hwnd, &cr);
    POINT o{0, 0};
    ClientToScreen(hwnd, &o);
    return {std::uint32_t(o.x - wr.left), std::uint32_t(o.y - wr.top), int(cr.right), int(cr.bottom)};
}

// Starts the fixture and, when it is on screen at all, waits until its pixels show.
fixture::FixtureWindowProcess shown_fixture(const std::wstring& title, const std::wstring& args, int seed = 0,
                                            bool on_screen = true) {
    auto fx = fixture::start_fixture_window(title, args + L" --seed " + std::to_wstring(seed));
    EXPECT_TRUE(fx.hwnd) << "fixture window did not appear";
    if (fx.hwnd && on_screen) {
        EXPECT_TRUE(test::wait_until([&] { return fixture::fixture_on_screen(fx.hwnd, seed); }, 10s));
    }
    return fx;
}

HMONITOR primary_monitor() { return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY); }

// A popup of this thread painted by its class's stock brush alone.
HWND brush_popup(const wchar_t* cls, int stock_brush, DWORD ex_style, DWORD style, RECT r) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(stock_brush));
    wc.lpszClassName = cls;
    RegisterClassW(&wc);
    return CreateWindowExW(ex_style, cls, L"", style, r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr,
                           nullptr, wc.hInstance, nullptr);
}

}  // namespace

// --- plain arithmetic ---

// ---- where the program's libraries come from ----
// These run first in the program: the loads they watch happen once per process.

namespace {

struct LibraryLoad {
    std::wstring name;
    DWORD flags = 0;
    bool bare_search = false;  // through LoadLibraryW, the search order that starts in the program's folder
};
std::mutex g_load_mutex;
std::vector<LibraryLoad> g_loads;
decltype(&LoadLibraryExW) g_real_load_ex = nullptr;
decltype(&LoadLibraryW) g_real_load = nullptr;

HMODULE WINAPI recording_load_ex(LPCWSTR name, HANDLE file, DWORD flags) {
    {
        std::lock_guard lock(g_load_mutex);
        g_loads.push_back({name ? name : L"", flags, false});
    }
    return g_real_load_ex(name, file, flags);
}
HMODULE WINAPI recording_load(LPCWSTR name) {
    {
        std::lock_guard lock(g_load_mutex);
        g_loads.push_back({name ? name : L"", 0, true});
    }
    return g_real_load(name);
}

std::string lower_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// quillcast.exe sits beside the test executable in the build folder.
std::wstring program_exe() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"quillcast.exe";
}

}  // namespace

TEST(ProgramLibraries, ImportTableHoldsNoBareNameLoaderAndNoDirect3D) {
    const auto imports = test::read_import_table(program_exe());
    ASSERT_TRUE(imports.has_value()) << "quillcast.exe is missing or not a 64-bit program";
    bool sets_default_directories = false;
    for (const auto& i : *imports) {
        const std::string library = lower_ascii(i.library);
        // d3d11.dll is bound from System32 at first use; an import would be found by the
        // search order that looks in the program's folder first.
        EXPECT_NE(library, "d3d11.dll") << i.function;
        // The program's own loads name their folder (LoadLibraryExW with a search flag); the C
        // runtime's LoadLibraryW (rand_s) runs after the start has limited the search to System32.
        EXPECT_NE(i.function, "LoadLibraryA");
        EXPECT_NE(i.function, "LoadLibraryExA");
        if (i.function == "SetDefaultDllDirectories") sets_default_directories = true;
    }
    EXPECT_TRUE(sets_default_directories) << "the program does not restrict its library search at start";
}

TEST(ProgramLibraries, RunTimeLoadsSearchSystem32Only) {
    test::redirect_import("LoadLibraryExW", &recording_load_ex, g_real_load_ex);
    test::redirect_import("LoadLibraryW", &recording_load, g_real_load);
    ASSERT_TRUE(g_real_load_ex) << "the tests no longer import LoadLibraryExW";
    ASSERT_TRUE(create_capture_device().has_value());
    apply_app_theme_mode();

    std::lock_guard lock(g_load_mutex);
    for (const wchar_t* wanted : {L"d3d11.dll", L"uxtheme.dll"}) {
        const auto it = std::find_if(g_loads.begin(), g_loads.end(),
                                     [&](const LibraryLoad& l) { return _wcsicmp(l.name.c_str(), wanted) == 0; });
        ASSERT_NE(it, g_loads.end()) << to_utf8(wanted) << " was not loaded (did an earlier test load it first?)";
        EXPECT_FALSE(it->bare_search) << to_utf8(wanted);
        EXPECT_EQ(it->flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32)) << to_utf8(wanted);
    }
    for (const LibraryLoad& l : g_loads) {
        EXPECT_FALSE(l.bare_search) << to_utf8(l.name);
        EXPECT_TRUE(l.flags & LOAD_LIBRARY_SEARCH_SYSTEM32) << to_utf8(l.name) << " flags " << l.flags;
    }
    test::redirect_import("LoadLibraryExW", g_real_load_ex, g_real_load_ex);
    if (g_real_load) test::redirect_import("LoadLibraryW", g_real_load, g_real_load);
}

namespace {

// Windows 10 and 11's known DLLs (HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs),
// which the loader takes from System32 whatever the program's folder holds, and comctl32, which
// the program's manifest takes from the side-by-side store.
constexpr std::string_view SYSTEM_ONLY_LIBRARIES[] = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "ws2_32.dll",   "comctl32.dll"};

}  // namespace

// A library imported at load time that is not a known DLL is looked for in the program's folder
// first, before any of the program's code runs.
TEST(ProgramLibraries, LoadTimeImportsAreKnownDllsOnly) {
    const auto imports = test::read_import_table(program_exe());
    ASSERT_TRUE(imports.has_value()) << "quillcast.exe is missing or not a 64-bit program";
    for (const auto& i : *imports) {
        const std::string library = lower_ascii(i.library);
        // API sets are resolved by the loader itself, never searched for.
        if (library.starts_with("api-ms-win-")) continue;
        EXPECT_NE(std::ranges::find(SYSTEM_ONLY_LIBRARIES, library), std::end(SYSTEM_ONLY_LIBRARIES))
            << library << " (" << i.function << ") is imported at load time";
    }
}

// A copy of the program in a folder of its own, beside libraries planted under the names of the
// system libraries it uses (as a Downloads folder may hold them): none is loaded, neither at the
// start nor at the first call (checking a signature binds wintrust and crypt32). Wine takes its
// own libraries first; told to take native ones first, it searches the program's folder as
// Windows does, and a load-time import of any of them would load the planted one (which exports
// nothing, so the program would not even start).
TEST(ProgramLibraries, LibrariesPlantedBesideTheProgramAreNeverLoaded) {
    const fs::path folder = test::fresh_temp_dir("planted-libraries");
    const fs::path exe(program_exe());
    const fs::path planted = exe.parent_path() / L"planted.dll";
    ASSERT_TRUE(fs::exists(planted)) << "planted.dll is not built";
    fs::copy_file(exe, folder / L"quillcast.exe");
    const std::vector<std::string> names = {"winmm",    "dwmapi", "msimg32",       "avrt",    "bcrypt",
                                            "crypt32",  "wintrust", "winhttp",     "dxgi",    "windowscodecs",
                                            "uxtheme",  "version",  "ksuser"};
    std::string overrides;
    for (const std::string& name : names) {
        fs::copy_file(planted, folder / (name + ".dll"));
        overrides += (overrides.empty() ? "" : ",") + name;
    }
    const fs::path unsigned_file = folder / L"unsigned.exe";
    fs::copy_file(planted, unsigned_file);
    SetEnvironmentVariableA("WINEDLLOVERRIDES", (overrides + "=n,b").c_str());
    test::Proc p;
    const bool started = p.start(folder / L"quillcast.exe", {"--verify-signature-test", path_utf8(unsigned_file)});
    SetEnvironmentVariableA("WINEDLLOVERRIDES", nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(p.wait(60s), 0) << p.output();
    EXPECT_NE(p.output().find("REJECT " + path_utf8(unsigned_file)), std::string::npos) << p.output();
    for (const std::string& name : names) EXPECT_FALSE(fs::exists(folder / (name + ".dll.loaded"))) << name;
}

TEST(CaptureReadback, SizeIsTextureCutToContent) {
    struct Case {
        std::uint32_t tw, th;
        CaptureSize content, want;
    } cases[] = {
        {100, 50, {100, 50}, {100, 50}},  // the usual frame
        {100, 50, {60, 20}, {60, 20}},    // a window that shrank
        {100, 50, {300, 90}, {100, 50}},  // larger content is cut to the texture
        {100, 50, {0, 0}, {1, 1}},        // no content still gives a pixel
        {100, 50, {-5, 7}, {1, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(readback_size(c.tw, c.th, c.content), c.want);
}

TEST(CaptureReadback, CopiesRowsByPitchAndSwapsRedBlue) {
    // Three pixels a row, pitch 16 bytes (4 bytes of padding per row).
    std::vector<std::uint8_t> mapped(16 * 2, 0xEE);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            std::uint8_t* p = &mapped[y * 16 + x * 4];
            p[0] = std::uint8_t(10 + x), p[1] = std::uint8_t(20 + y), p[2] = 30, p[3] = 40;  // B G R A
        }
    RgbaImage img = copy_mapped_rows(mapped.data(), 16, {2, 2});
    ASSERT_EQ(img.width, 2u);
    ASSERT_EQ(img.pixels.size(), 16u);
    swap_red_blue(img);
    const std::uint8_t* p = img.at(1, 1);
    EXPECT_EQ(p[0], 30);
    EXPECT_EQ(p[1], 21);
    EXPECT_EQ(p[2], 11);
    EXPECT_EQ(p[3], 40);
}

TEST(CaptureWindowCrop, CutsWindowFromMonitorImage) {
    RgbaImage mon(100, 80);
    for (std::uint32_t y = 0; y < 80; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) mon.at(x, y)[0] = std::uint8_t(x), mon.at(x, y)[1] = std::uint8_t(y);
    const RECT monitor{-100, 0, 0, 80};  // a monitor left of the primary one
    struct Case {
        RECT window;
        bool ok;
        std::uint32_t x, y, w, h;
    } cases[] = {
        {{-90, 10, -60, 30}, true, 10, 10, 30, 20},   // inside
        {{-120, 10, -90, 30}, true, 0, 10, 30, 20},   // starts left of the monitor: from its edge, full width
        {{-20, 70, 40, 100}, true, 80, 70, 20, 10},   // reaches past right and bottom: capped
        {{10, 10, 50, 30}, false, 0, 0, 0, 0},        // right of the monitor
        {{-300, 10, -200, 30}, false, 0, 0, 0, 0},    // wholly left of it: no strip of the edge
        {{-32000, -32000, -31840, -31976}, false, 0, 0, 0, 0},  // where a minimised window sits
    };
    for (const auto& c : cases) {
        auto r = crop_window_from_monitor(mon, monitor, c.window);
        ASSERT_EQ(r.has_value(), c.ok) << c.window.left << "," << c.window.top;
        if (!c.ok) {
            EXPECT_EQ(r.error().text(), "window bounds are outside the monitor capture");
            continue;
        }
        EXPECT_EQ(r->width, c.w);
        EXPECT_EQ(r->height, c.h);
        EXPECT_EQ(r->at(0, 0)[0], c.x);
        EXPECT_EQ(r->at(0, 0)[1], c.y);
    }
}

TEST(CaptureText, DurationsCarryTheirUnit) {
    EXPECT_EQ(format_capture_duration(0.0123), "12.3ms");
    EXPECT_EQ(format_capture_duration(1.5), "1.500s");
    EXPECT_EQ(format_capture_duration(0.0000425), "42.5us");
}

// --- whole captures through the stand-in ---

TEST_F(StandinCapture, EmptyListTouchesNothing) {
    auto before = capture_standin_stats();
    auto r = capture_items({});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(capture_standin_stats().frames_delivered, before.frames_delivered);
}

TEST_F(StandinCapture, LiveWindowIsPixelExact) {
    auto fx = shown_fixture(L"capture live", L"--popup --pos 150,120 --size 321x203 --topmost");
    ASSERT_TRUE(fx.hwnd);
    auto img = capture_window_live(fx.hwnd);
    ASSERT_TRUE(img.has_value()) << img.error().text();
    ASSERT_EQ(img->width, 321u);
    ASSERT_EQ(img->height, 203u);
    EXPECT_TRUE(shows_pattern(*img, 0, 0, 321, 203));
}

TEST_F(StandinCapture, CaptionedWindowShowsItsClientArea) {
    auto fx = shown_fixture(L"capture framed", L"--pos 300,200 --size 200x120 --topmost", 3);
    ASSERT_TRUE(fx.hwnd);
    auto img = capture_window(fx.hwnd);
    ASSERT_TRUE(img.has_value()) << img.error().text();
    RECT wr{};
    GetWindowRect(fx.hwnd, &wr);
    EXPECT_EQ(img->width, std::uint32_t(wr.right - wr.left));
    EXPECT_EQ(img->height, std::uint32_t(wr.bottom - wr.top));
    auto box = client_in_window(fx.hwnd);
    EXPECT_TRUE(shows_pattern(*img, box.x, box.y, box.w, box.h, 3));
}

// A region's capture reads its part of the monitor's frame and nothing else of it.
TEST_F(StandinCapture, APartOfTheMonitorIsReadAlone) {
    auto inside = shown_fixture(L"capture part inside", L"--popup --pos 100,200 --size 160x120 --topmost", 1);
    auto outside = shown_fixture(L"capture part outside", L"--popup --pos 500,300 --size 160x120 --topmost", 2);
    ASSERT_TRUE(inside.hwnd && outside.hwnd);
    HMONITOR mon = primary_monitor();
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(mon, &info));
    const LONG x = 100 - info.rcMonitor.left, y = 200 - info.rcMonitor.top;
    auto img = capture_monitor_part(mon, RECT{x, y, x + 160, y + 120});
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_TRUE(shows_pattern(*img, std::uint32_t(x), std::uint32_t(y), 160, 120, 1));
    EXPECT_FALSE(shows_pattern(*img, std::uint32_t(500 - info.rcMonitor.left), std::uint32_t(300 - info.rcMonitor.top),
                               160, 120, 2));
    // The whole frame still shows both.
    auto whole = capture_monitor(mon);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    EXPECT_TRUE(shows_pattern(*whole, std::uint32_t(500 - info.rcMonitor.left), std::uint32_t(300 - info.rcMonitor.top),
                              160, 120, 2));
}

TEST_F(StandinCapture, MonitorCaptureMatchesScreenAndHoldsTheWindow) {
    auto fx = shown_fixture(L"capture monitor", L"--popup --pos 40,60 --size 128x96 --topmost");
    ASSERT_TRUE(fx.hwnd);
    HMONITOR mon = primary_monitor();
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(mon, &info));
    auto img = capture_monitor(mon);
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->width, std::uint32_t(info.rcMonitor.right - info.rcMonitor.left));
    EXPECT_EQ(img->height, std::uint32_t(info.rcMonitor.bottom - info.rcMonitor.top));
    EXPECT_TRUE(shows_pattern(*img, 40 - info.rcMonitor.left, 60 - info.rcMonitor.top, 128, 96));
    // Spot checks against the screen itself, across the whole monitor.
    HDC screen = GetDC(nullptr);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < img->height; y += 97)
        for (std::uint32_t x = 0; x < img->width; x += 89) {
            COLORREF c = GetPixel(screen, info.rcMonitor.left + LONG(x), info.rcMonitor.top + LONG(y));
            const std::uint8_t* p = img->at(x, y);
            if (GetRValue(c) != p[0] || GetGValue(c) != p[1] || GetBValue(c) != p[2] || p[3] != 255) ++mismatches;
        }
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(mismatches, 0);
}

TEST_F(StandinCapture, FallbackCropsTheMonitorWhenLiveFails) {
    auto fx = shown_fixture(L"capture fallback", L"--popup --pos 500,300 --size 150x100 --topmost", 1);
    ASSERT_TRUE(fx.hwnd);
    // The window's item reports 0x0 (as a capture item of a vanishing window does).
    set_capture_standin_script({StandinItemScript{.item_size = CaptureSize{0, 0}}});
    auto live = capture_window_live(fx.hwnd);
    ASSERT_FALSE(live.has_value());
    EXPECT_EQ(live.error().text(), "Could not capture the given window (empty WGC item 0x0)");

    set_capture_standin_script({StandinItemScript{.item_size = CaptureSize{0, 0}}});
    ::testing::internal::CaptureStderr();
    auto img = capture_window(fx.hwnd);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_NE(err.find("WGC window capture failed (Could not capture the given window (empty WGC item 0x0)); "
                       "falling back to monitor crop"),
              std::string::npos)
        << err;
    ASSERT_EQ(img->width, 150u);
    ASSERT_EQ(img->height, 100u);
    EXPECT_TRUE(shows_pattern(*img, 0, 0, 150, 100, 1));
}

TEST_F(StandinCapture, MinimisedOrOffscreenWindowIsAnErrorNotAMonitorStrip) {
    auto off = shown_fixture(L"capture offscreen", L"--popup --pos -5000,100 --size 100x100", 0, false);
    ASSERT_TRUE(off.hwnd);
    set_capture_standin_script({StandinItemScript{.item_size = CaptureSize{0, 0}}});
    auto r = capture_window(off.hwnd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain.front(), "WGC failed: Could not capture the given window (empty WGC item 0x0)");
    EXPECT_TRUE(r.error().has_context("window bounds are outside the monitor capture")) << r.error().text();

    auto mini = shown_fixture(L"capture minimised", L"--pos 100,100 --size 100x100", 0, false);
    ASSERT_TRUE(mini.hwnd);
    ShowWindow(mini.hwnd, SW_MINIMIZE);
    ASSERT_TRUE(test::wait_until([&] { return IsIconic(mini.hwnd) != FALSE; }, 5s));
    auto m = capture_window(mini.hwnd);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().innermost(), "window is minimised") << m.error().text();
}

TEST_F(StandinCapture, MaximisedWindowGivesItsPartOnTheScreen) {
    // A client area as large as the screen, so the pattern fills it once maximised.
    auto fx = shown_fixture(L"capture maximised", L"--pos 0,0 --size 1920x1080", 6, false);
    ASSERT_TRUE(fx.hwnd);
    ShowWindow(fx.hwnd, SW_MAXIMIZE);
    ASSERT_TRUE(test::wait_until([&] { return IsZoomed(fx.hwnd) && fixture::fixture_on_screen(fx.hwnd, 6); }, 10s));
    RECT wr{};
    ASSERT_TRUE(GetWindowRect(fx.hwnd, &wr));
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(fx.hwnd, MONITOR_DEFAULTTONEAREST), &info));
    // Its frame hangs past the screen's edges.
    ASSERT_TRUE(wr.left < info.rcWork.left || wr.top < info.rcWork.top || wr.right > info.rcWork.right ||
                wr.bottom > info.rcWork.bottom);
    RECT shown{};
    ASSERT_TRUE(IntersectRect(&shown, &wr, &info.rcWork));

    auto img = capture_window(fx.hwnd);
    ASSERT_TRUE(img.has_value()) << img.error().text();
    ASSERT_EQ(img->width, std::uint32_t(shown.right - shown.left));
    ASSERT_EQ(img->height, std::uint32_t(shown.bottom - shown.top));
    POINT o{0, 0};
    ClientToScreen(fx.hwnd, &o);
    RECT client{};
    GetClientRect(fx.hwnd, &client);
    const int w = std::min<int>(client.right, shown.right - o.x), h = std::min<int>(client.bottom, shown.bottom - o.y);
    EXPECT_TRUE(shows_pattern(*img, std::uint32_t(o.x - shown.left), std::uint32_t(o.y - shown.top), w, h, 6));
}

TEST_F(StandinCapture, AllBlackCaptureOfAWindowInColourIsAnError) {
    auto fx = shown_fixture(L"capture blank", L"--popup --pos 260,180 --size 160x120 --topmost", 2);
    ASSERT_TRUE(fx.hwnd);

    // Live capture black, the monitor's right: the crop of the monitor stands in.
    set_capture_standin_script({StandinItemScript{.blank = true}});
    ::testing::internal::CaptureStderr();
    auto img = capture_window(fx.hwnd);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_NE(err.find("the window's capture came back all black, but the window is not black on screen"),
              std::string::npos)
        << err;
    EXPECT_TRUE(shows_pattern(*img, 0, 0, 160, 120, 2));

    // Both black: an error, never a black picture.
    set_capture_standin_script({}, StandinItemScript{.blank = true});
    ::testing::internal::CaptureStderr();
    auto lost = capture_window(fx.hwnd);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().innermost(), "the window's capture came back all black, but the window is not black on screen")
        << lost.error().text();
}

TEST_F(StandinCapture, AllBlackCaptureOfABlackWindowIsItsPicture) {
    HWND black = brush_popup(L"quillcast_test_black", BLACK_BRUSH, WS_EX_TOPMOST, WS_POPUP | WS_VISIBLE,
                             RECT{620, 240, 710, 310});
    ASSERT_TRUE(black);
    ScopeExit gone([&] { DestroyWindow(black); });
    auto grabbed_black = [&] {
        auto px = grab_screen_bgra(RECT{620, 240, 710, 310});
        return px && std::ranges::all_of(*px, [i = 0](std::uint8_t b) mutable { return i++ % 4 == 3 || b == 0; });
    };
    ASSERT_TRUE(test::wait_until(grabbed_black, 10s));
    set_capture_standin_script({}, StandinItemScript{.blank = true});
    auto img = capture_window(black);
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->width, 90u);
    EXPECT_EQ(img->height, 70u);
}

TEST_F(StandinCapture, SecondFrameIsUsedAndNoLaterOne) {
    set_capture_standin_script({}, StandinItemScript{.item_size = SMALL, .synthetic = true});
    auto before = capture_standin_stats();
    auto img = capture_monitor(primary_monitor());
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->at(0, 0)[2], 2);  // frame number in blue
    EXPECT_EQ(img->at(0, 0)[0], 0x80);
    EXPECT_EQ(img->at(0, 0)[3], 255);
    EXPECT_EQ(capture_standin_stats().frames_delivered - before.frames_delivered, 2);
    EXPECT_EQ(capture_standin_stats().sessions_open, 0);
}

TEST_F(StandinCapture, BatchReturnsImagesInItemOrder) {
    const CaptureSize sizes[] = {{64, 48}, {31, 17}, {8, 90}};
    std::vector<StandinItemScript> scripts;
    for (auto sz : sizes) scripts.push_back(StandinItemScript{.item_size = sz, .synthetic = true});
    set_capture_standin_script(scripts);
    std::vector<CaptureItemPtr> items;
    for (int i = 0; i < 3; ++i) items.push_back(*capture_backend().item_for_monitor(primary_monitor()));
    auto images = capture_items(std::move(items));
    ASSERT_TRUE(images.has_value()) << images.error().text();
    ASSERT_EQ(images->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*images)[i].width, std::uint32_t(sizes[i].width));
        EXPECT_EQ((*images)[i].height, std::uint32_t(sizes[i].height));
    }
    EXPECT_EQ(capture_standin_stats().sessions_open, 0);
}

TEST_F(StandinCapture, SingleFrameIsUsedAfterTheFresherFrameWait) {
    set_capture_standin_script({}, StandinItemScript{.frames = 1, .item_size = SMALL, .synthetic = true});
    auto start = Clock::now();
    auto img = capture_monitor(primary_monitor());
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->at(5, 5)[2], 1);
    EXPECT_GE(elapsed, 80ms);
    EXPECT_LT(elapsed, 2s);
}

TEST_F(StandinCapture, OneSilentItemFailsTheWholeBatchAfterThreeSeconds) {
    // The first item delivers; the second never does; every poll of the third fails (ignored).
    set_capture_standin_script({StandinItemScript{.item_size = SMALL, .synthetic = true},
                                StandinItemScript{.frames = 0, .item_size = SMALL},
                                StandinItemScript{.item_size = SMALL, .poll_error = E_FAIL}});
    std::vector<CaptureItemPtr> items;
    for (int i = 0; i < 3; ++i) items.push_back(*capture_backend().item_for_monitor(primary_monitor()));
    auto start = Clock::now();
    auto r = capture_items(std::move(items));
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "no capture frame arrived within 3s");
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(capture_standin_stats().sessions_open, 0);
}

TEST_F(StandinCapture, AFrameBroughtInByAPollThatEndsPastTheDeadlineIsTaken) {
    // A loaded machine: the only poll takes longer than the wait for a first frame.
    set_capture_standin_script({}, StandinItemScript{.frames = 1, .item_size = SMALL, .slow_poll = 3100ms, .synthetic = true});
    auto img = capture_monitor(primary_monitor());
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->at(5, 5)[2], 1);
    EXPECT_EQ(capture_standin_stats().sessions_open, 0);
}

TEST_F(StandinCapture, ContentSizeShapesTheImage) {
    struct Case {
        CaptureSize item, content;
        std::uint32_t w, h;
    } cases[] = {
        {{64, 48}, {33, 17}, 33, 17},   // a window that shrank, odd sizes
        {{64, 48}, {99, 70}, 64, 48},   // content larger than the texture
        {{64, 48}, {0, 0}, 1, 1},       // no content
        {{7, 5}, {7, 5}, 7, 5},
    };
    for (const auto& c : cases) {
        set_capture_standin_script({StandinItemScript{.item_size = c.item, .content_size = c.content, .synthetic = true}});
        auto img = capture_monitor(primary_monitor());
        ASSERT_TRUE(img.has_value()) << img.error().text();
        EXPECT_EQ(img->width, c.w);
        EXPECT_EQ(img->height, c.h);
        EXPECT_EQ(img->pixels.size(), std::size_t(c.w) * c.h * 4);
    }
}

// A scrolling capture reads hundreds of frames of one size; under Wine each read-back
// texture made keeps its memory after its release, so one is made per size and device.
TEST_F(StandinCapture, FramesOfOneSizeShareTheirReadBackTexture) {
    const auto synthetic = [](CaptureSize size) {
        set_capture_standin_script({}, StandinItemScript{.item_size = size, .synthetic = true});
    };
    synthetic({64, 48});
    ASSERT_TRUE(capture_monitor(primary_monitor()).has_value());
    const std::uint64_t made = capture_staging_textures_made();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(capture_monitor(primary_monitor()).has_value());
    EXPECT_EQ(capture_staging_textures_made(), made);
    // Another size needs its own, and then keeps it.
    synthetic({7, 5});
    for (int i = 0; i < 3; ++i) {
        auto img = capture_monitor(primary_monitor());
        ASSERT_TRUE(img.has_value()) << img.error().text();
        EXPECT_EQ(img->width, 7u);
    }
    EXPECT_EQ(capture_staging_textures_made(), made + 1);
    // Back to the first size: its frames are read whole again.
    synthetic({64, 48});
    auto img = capture_monitor(primary_monitor());
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->width, 64u);
    EXPECT_EQ(img->height, 48u);
    EXPECT_EQ(capture_staging_textures_made(), made + 2);
}

TEST_F(StandinCapture, LostDeviceIsRecreatedForTheNextCapture) {
    auto before = shared_capture_device();
    ASSERT_TRUE(before.has_value()) << before.error().text();
    set_capture_standin_script({StandinItemScript{.item_size = SMALL, .texture_error = DXGI_ERROR_DEVICE_REMOVED, .synthetic = true}});
    auto lost = capture_monitor(primary_monitor());
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().code, static_cast<std::uint32_t>(DXGI_ERROR_DEVICE_REMOVED));
    auto after = shared_capture_device();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->device.get(), before->device.get());
    set_capture_standin_script({}, StandinItemScript{.item_size = SMALL, .synthetic = true});
    auto again = capture_monitor(primary_monitor());
    EXPECT_TRUE(again.has_value());
    // An ordinary failure keeps the device.
    set_capture_standin_script({StandinItemScript{.item_size = SMALL, .texture_error = E_FAIL}});
    EXPECT_FALSE(capture_monitor(primary_monitor()).has_value());
    EXPECT_EQ(shared_capture_device()->device.get(), after->device.get());
}

TEST_F(StandinCapture, TimingLinesPrintWhenTheVariableIsSetEvenEmpty) {
    set_capture_standin_script({}, StandinItemScript{.item_size = SMALL, .synthetic = true});
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLCAST_CAPTURE_TIMING", L""));
    ::testing::internal::CaptureStderr();
    auto img = capture_monitor(primary_monitor());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(img.has_value());
    EXPECT_NE(err.find("  phase: setup "), std::string::npos) << err;
    EXPECT_NE(err.find(" shared-frame-wait "), std::string::npos) << err;
    EXPECT_NE(err.find(" sessions 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("  phase: stage+map+copy "), std::string::npos) << err;
    EXPECT_NE(err.find(" bgra-swap "), std::string::npos) << err;
    EXPECT_NE(err.find("timing: capture batch 1 image(s) in "), std::string::npos) << err;

    SetEnvironmentVariableW(L"QUILLCAST_CAPTURE_TIMING", nullptr);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(capture_monitor(primary_monitor()).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("timing:"), std::string::npos);
}

TEST_F(StandinCapture, ExcludedWindowsStayOutOfTheGrab) {
    auto fx = shown_fixture(L"capture under pill", L"--popup --pos 600,400 --size 200x150 --topmost");
    ASSERT_TRUE(fx.hwnd);
    HWND pill = brush_popup(L"quillcast_delaypill", WHITE_BRUSH, WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                            WS_POPUP, RECT{650, 430, 730, 470});
    ASSERT_TRUE(pill);
    ScopeExit destroy([&] { DestroyWindow(pill); });
    ShowWindow(pill, SW_SHOWNOACTIVATE);
    UpdateWindow(pill);
    EXPECT_TRUE(is_capture_excluded_window(pill));
    // The pill covers the fixture on screen...
    ASSERT_TRUE(test::wait_until([&] { return !fixture::fixture_on_screen(fx.hwnd); }, 5s));
    // ...but not in the capture, and it is back afterwards.
    auto img = capture_window_live(fx.hwnd);
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_TRUE(shows_pattern(*img, 0, 0, 200, 150));
    EXPECT_TRUE(IsWindowVisible(pill));
    // Painted again as soon as it is back: a window shown but not yet painted shows what lies
    // under it, and the next grab could not tell that from the window.
    EXPECT_FALSE(GetUpdateRect(pill, nullptr, FALSE));
}

// Without the stand-in, Wine has no Windows.Graphics.Capture: a clean error, no abort.
QC_TEST_CHILD(capture_without_standin) {
    SetEnvironmentVariableW(L"QUILLCAST_CAPTURE_STANDIN", nullptr);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto r = capture_monitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    if (r) return 0;
    std::fprintf(stderr, "Error: %s\n", r.error().text().c_str());
    return 7;
}

TEST(CaptureSelection, WithoutTheStandinWineReportsAnError) {
    select_capture_standin(false);
    EXPECT_FALSE(capture_standin_selected());
    auto r = capture_monitor(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().source, ErrorSource::HResult) << r.error().text();
    // In a separate process, with nothing selected at all, the process ends normally.
    EXPECT_EQ(test::run_child("capture_without_standin", {}, 60s), 7);
    select_capture_standin(true);
}

TEST(CaptureSelection, EnvironmentSelectsTheStandin) {
    struct Case {
        const wchar_t* value;
        bool selected;
    } cases[] = {{L"1", true}, {L"yes", true}, {L"0", false}, {L"", false}, {nullptr, false}};
    std::wstring old(256, L'\0');
    DWORD n = GetEnvironmentVariableW(L"QUILLCAST_CAPTURE_STANDIN", old.data(), 256);
    old.resize(n);
    // Only the environment decides while nothing was chosen in-process; emulate that in a child.
    for (const auto& c : cases) {
        SetEnvironmentVariableW(L"QUILLCAST_CAPTURE_STANDIN", c.value);
        EXPECT_EQ(test::run_child("standin_selected", {}, 60s), c.selected ? 1 : 0) << (c.value ? "set" : "unset");
    }
    SetEnvironmentVariableW(L"QUILLCAST_CAPTURE_STANDIN", n ? old.c_str() : nullptr);
}

QC_TEST_CHILD(standin_selected) { return capture_standin_selected() ? 1 : 0; }

// The resident makes its device on a thread of its own after start: a capture that comes
// first waits for that device and uses it rather than making a second one.
TEST_F(StandinCapture, ACaptureBeforeTheEarlyDeviceIsReadyWaitsForItAndUsesIt) {
    UniqueHandle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> makes{0};
    std::atomic<ID3D11Device*> made{nullptr};
    start_capture_device_early([&]() -> Result<CaptureDevicePair> {
        ++makes;
        SetEvent(entered.get());
        WaitForSingleObject(gate.get(), 60000);
        auto pair = create_capture_device();
        if (pair) made = pair->device.get();
        return pair;
    });
    ASSERT_EQ(WaitForSingleObject(entered.get(), 30000), WAIT_OBJECT_0);
    set_capture_standin_script({}, StandinItemScript{.item_size = SMALL, .synthetic = true});
    Result<RgbaImage> image = fail("not captured");
    ID3D11Device* used = nullptr;
    std::atomic<bool> done{false};
    std::thread capturing([&] {  // a thread with no device of its own yet
        image = capture_monitor(primary_monitor());
        if (auto pair = shared_capture_device()) used = pair->device.get();
        done = true;
    });
    EXPECT_FALSE(qc::test::wait_until([&] { return done.load(); }, 300ms)) << "the capture did not wait for the device";
    SetEvent(gate.get());
    capturing.join();
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->width, std::uint32_t(SMALL.width));
    EXPECT_EQ(used, made.load());
    EXPECT_EQ(makes.load(), 1);
    EXPECT_TRUE(wait_for_early_capture_device(0ms));
}

TEST_F(StandinCapture, AnEarlyDeviceThatFailedIsMadeAgainByTheFirstCapture) {
    start_capture_device_early([]() -> Result<CaptureDevicePair> { return fail("no device this time"); });
    ASSERT_TRUE(wait_for_early_capture_device(30s));
    set_capture_standin_script({}, StandinItemScript{.item_size = SMALL, .synthetic = true});
    Result<RgbaImage> image = fail("not captured");
    std::thread([&] { image = capture_monitor(primary_monitor()); }).join();
    EXPECT_TRUE(image) << image.error().text();
}

// ---- On a scaled display (ctest's test_capture_dpi144: `QC_DPI=144 tools/winerun`) ----

namespace {

constexpr RECT kPatternWindow{100, 80, 100 + 240, 80 + 160};  // physical pixels

LRESULT CALLBACK pattern_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_PAINT) return DefWindowProcW(hwnd, msg, wp, lp);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    const int w = client.right, h = client.bottom;
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto p = fixture::pattern_pixel(x, y, 2);
            std::uint8_t* d = &bgra[(std::size_t(y) * w + x) * 4];
            d[0] = p.b;
            d[1] = p.g;
            d[2] = p.r;
            d[3] = 255;
        }
    const BITMAPINFO bmi = top_down_dib_info(w, h);
    SetDIBitsToDevice(dc, 0, 0, w, h, 0, 0, 0, h, bgra.data(), &bmi, DIB_RGB_COLORS);
    EndPaint(hwnd, &ps);
    return 0;
}

}  // namespace

// Per-monitor aware, as the program is (its manifest asks for it; Wine makes every process
// so): window rectangles, the monitor's rectangle and the captured pixels all count
// physical pixels, so a region cut from the frozen monitor at a window's rectangle is
// that window.
TEST_F(StandinCapture, Dpi144RegionOfAKnownWindowIsPixelExact) {
    ASSERT_EQ(GetDpiForSystem(), 144u) << "run in the 144-DPI prefix (QC_DPI=144)";
    EXPECT_NE(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_UNAWARE);
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = pattern_window_proc;
    wc.hInstance = module;
    wc.lpszClassName = L"qc_test_dpi_pattern";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"dpi pattern", WS_POPUP | WS_VISIBLE,
                                kPatternWindow.left, kPatternWindow.top, kPatternWindow.right - kPatternWindow.left,
                                kPatternWindow.bottom - kPatternWindow.top, nullptr, nullptr, module, nullptr);
    ASSERT_TRUE(hwnd);
    ScopeExit destroy([&] { DestroyWindow(hwnd); });
    UpdateWindow(hwnd);
    RECT wr{};
    ASSERT_TRUE(GetWindowRect(hwnd, &wr));
    EXPECT_TRUE(EqualRect(&wr, &kPatternWindow)) << wr.left << "," << wr.top << " " << wr.right - wr.left << "x"
                                                 << wr.bottom - wr.top;
    HMONITOR mon = primary_monitor();
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(mon, &info));
    EXPECT_EQ(info.rcMonitor.right - info.rcMonitor.left, 1920);  // the display's physical width
    // The overlay's way: freeze the monitor, then cut the region out of it.
    std::optional<RgbaImage> region;
    ::testing::AssertionResult exact = ::testing::AssertionFailure() << "no capture";
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto frozen = capture_monitor(mon);
            if (!frozen) return false;
            auto cut = crop_window_from_monitor(*frozen, info.rcMonitor, wr);
            if (!cut) return false;
            region = std::move(*cut);
            exact = shows_pattern(*region, 0, 0, 240, 160, 2);
            return bool(exact);
        },
        10s))
        << exact.message();
    EXPECT_EQ(region->width, 240u);
    EXPECT_EQ(region->height, 160u);
}
