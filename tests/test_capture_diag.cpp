// Capture diagnostics: the overlay benchmark line and the DPI-change test over a fixture window.
#include "capture_diag.h"

#include "capture.h"
#include "png.h"
#include "stderr_capture.h"
#include "support.h"
#include "text.h"
#include "window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace qc {
namespace {

using namespace std::chrono_literals;

// Keeps ASCII letters and digits in order and drops everything else, then cuts at 20 characters:
// "a b-c_1" gives "abc1", and the alphabet ends at "t". A label with nothing to keep gives an
// empty stem. The "\x9C" literal is split from "ber 1" because a hex escape would otherwise
// swallow the "be" as further hex digits.
TEST(SpikeDpi, FileStem) {
    struct Case {
        const char* label;
        const char* stem;
    } cases[] = {
        {"Notepad", "Notepad"},
        {"a b-c_1", "abc1"},
        {"!!! ---", ""},
        {"\xC3\x9C" "ber 1", "ber1"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"},
    };
    for (const Case& c : cases) EXPECT_EQ(spike_file_stem(c.label), c.stem) << c.label;
}

// The rows sit on both sides of each boundary for a starting size of 800: 1592 (8 short of double)
// still counts as doubled and 1591 does not, while 809 counts as growth and 808 does not.
// Shrinking to 400 shares the "no size change" verdict.
TEST(SpikeDpi, Verdict) {
    const std::string doubled = "window doubled \u2014 check whether content is genuinely 2x-rendered or just relaid-out";
    const std::string grew = "window grew but not 2x \u2014 partial honor";
    const std::string same = "no size change \u2014 app ignored the synthetic DPICHANGED";
    struct Case {
        std::uint32_t before, after;
        // A reference, so the three strings above must outlive the table.
        const std::string& want;
    } cases[] = {{800, 1592, doubled}, {800, 1600, doubled}, {800, 1591, grew},
                 {800, 809, grew},     {800, 808, same},     {800, 400, same}};
    for (const Case& c : cases) EXPECT_EQ(spike_verdict(c.before, c.after), c.want) << c.before << "->" << c.after;
}

class CaptureDiagTest : public ::testing::Test {
protected:
    void SetUp() override { select_capture_standin(true); }
    void TearDown() override { select_capture_standin(false); }
};

TEST_F(CaptureDiagTest, OverlayBenchPrintsItsLine) {
    for (bool batch : {true, false}) {
        test::StderrCapture cap;
        auto st = run_overlay_bench(batch);
        const std::string out = cap.finish();
        ASSERT_TRUE(st) << st.error().text();
        // Timings vary from run to run, so only their shape is matched, with s, ms or us as the
        // unit. The monitor count is fixed at 1.
        const std::regex line(std::string("overlay bench ") + (batch ? "batched" : "sequential") +
                              R"(: 1 monitor\(s\), \d+x\d+, freeze [0-9.]+[mu]?s, layers [0-9.]+[mu]?s, total [0-9.]+[mu]?s\r?\n)");
        EXPECT_TRUE(std::regex_search(out, line)) << out;
    }
}

// Expects the fixture program in the same directory as the running test executable.
fs::path fixture_exe() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return fs::path(exe).parent_path() / L"scroll_page.exe";
}

TEST_F(CaptureDiagTest, SpikeOnAWindowThatIgnoresDpiChanges) {
    // The quotes keep a path with spaces in one piece, and the string is not const because
    // CreateProcessW may write to its command-line buffer.
    std::wstring cmd = L"\"" + fixture_exe().wstring() + L"\" --title qc-spike-page --x 300 --y 250 --width 400 --height 300";
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    UniqueHandle process(pi.hProcess);
    // Declared after the process handle, so it runs first on scope exit, while that handle is
    // still open, including when an ASSERT returns early.
    ScopeExit end_fixture([&] {
        TerminateProcess(process.get(), 0);
        test::wait_process(process.get(), 10s);
    });
    HWND page = nullptr;
    // The window appears some time after CreateProcessW returns, so poll for its title.
    ASSERT_TRUE(test::wait_until([&] {
        auto w = find_window_by_title("qc-spike-page offset=0");
        if (w) page = *w;
        return w.has_value();
    }, 20s));

    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    const fs::path folder = fs::path(temp) / L"quillcast-spike";
    std::error_code ec;
    // Leftovers from an earlier run could satisfy the image checks below. The error_code overload
    // keeps a missing file from throwing.
    fs::remove(folder / L"-before.png", ec);
    fs::remove(folder / L"-after.png", ec);

    test::StderrCapture cap;
    auto st = spike_dpi(page, "!! --");
    const std::string out = cap.finish();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_NE(out.find("spike[!! --]: dpi="), std::string::npos) << out;
    EXPECT_NE(out.find(", window 400x300 at (300,250)"), std::string::npos) << out;
    EXPECT_NE(out.find("spike[!! --]: before capture 400x300"), std::string::npos) << out;
    EXPECT_NE(out.find("capture 400x300"), std::string::npos) << out;
    EXPECT_NE(out.find("spike[!! --]: restored to 400x300"), std::string::npos) << out;
    EXPECT_NE(out.find("spike[!! --]: verdict: no size change \u2014 app ignored the synthetic DPICHANGED"),
              std::string::npos)
        << out;
    // A label without letters or digits names the files "-before.png" and "-after.png".
    for (const wchar_t* name : {L"-before.png", L"-after.png"}) {
        auto img = load_png_file(folder / name);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ(img->width, 400u);
        EXPECT_EQ(img->height, 300u);
    }
}

TEST_F(CaptureDiagTest, SpikeOnAGoneWindowFails) {
    // Creating and then destroying a window yields a handle that was once real but no longer names
    // a window.
    HWND gone = CreateWindowExW(0, L"STATIC", L"x", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(gone);
    DestroyWindow(gone);
    auto st = spike_dpi(gone, "gone");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().source, ErrorSource::Win32);
}

}  // namespace
}  // namespace qc
