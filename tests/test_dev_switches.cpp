// The capture road's developer switches, run as quillcast.exe runs them over a
// fixture window with known pixels, and the small operations the switches share.
#include "dev_switches.h"

#include "cli.h"
#include "compose.h"
#include "matte.h"
#include "png.h"
#include "resident_harness.h"
#include "support.h"
#include "text.h"
#include "tweak.h"

#include "../tools/fixtures/fixture_window.h"

#include <gtest/gtest.h>

#include <regex>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

// The option string in SetUp repeats these numbers, so change both together: fixture_pixels()
// builds the expected image from these, while the window on screen follows the string. The spot
// checks in the annotate test also depend on the 200x150 size.
constexpr int FX_X = 150, FX_Y = 120, FX_W = 200, FX_H = 150, FX_SEED = 2;

// The fixture's client area as the capture stand-in sees it.
RgbaImage fixture_pixels() {
    RgbaImage img(FX_W, FX_H);
    for (int y = 0; y < FX_H; ++y)
        for (int x = 0; x < FX_W; ++x) {
            auto p = fixture::pattern_pixel(x, y, FX_SEED);
            std::uint8_t* px = img.at(x, y);
            px[0] = p.r;
            px[1] = p.g;
            px[2] = p.b;
            // The pattern gives only colour, and a saved capture is expected fully opaque, so
            // alpha is set here before whole images are compared.
            px[3] = 255;
        }
    return img;
}

// Compares red, green and blue separately and ignores alpha. A difference equal to the tolerance
// still passes: against 245, a value of 205 is accepted and 204 is not.
bool close_to(const std::uint8_t* px, std::array<std::uint8_t, 3> want, int tolerance = 40) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(px[i]) - int(want[i])) > tolerance) return false;
    return true;
}

// Puts the patterned window on screen from a separate process and moves this process into an empty
// folder, so the tests can run a switch and look for its files under folder_.
class DevSwitches : public testing::Test {
protected:
    void SetUp() override {
        // Set before any child is started, because a child process by default copies its parent's
        // environment at creation.
        SetEnvironmentVariableA("QUILLCAST_CAPTURE_STANDIN", "1");
        fixture_ = fixture::start_fixture_window(L"qc dev switch fixture",
                                                 L"--popup --topmost --pos 150,120 --size 200x150 --seed 2");
        ASSERT_TRUE(fixture_.hwnd);
        // A window handle exists before its pixels are drawn, so wait for the pattern itself; a
        // capture taken earlier would not match fixture_pixels().
        ASSERT_TRUE(wait_until([&] { return fixture::fixture_on_screen(fixture_.hwnd, FX_SEED); }, 20s));
        // The switches write into the current folder: the children start in a fresh one.
        folder_ = fresh_temp_dir("dev-switches");
        wchar_t old[MAX_PATH];
        // Saved for TearDown, since the current folder belongs to the whole process and not to one
        // test.
        GetCurrentDirectoryW(MAX_PATH, old);
        old_dir_ = old;
        SetCurrentDirectoryW(folder_.c_str());
    }
    void TearDown() override {
        // Later tests in this process would otherwise start in the temporary folder, and Windows
        // does not let a folder be removed while it is a process's current one.
        SetCurrentDirectoryW(old_dir_.c_str());
        fixture_.stop();
    }
    fixture::FixtureWindowProcess fixture_;
    fs::path folder_;
    std::wstring old_dir_;
};

}  // namespace

TEST_F(DevSwitches, AssetsWriteTheRawCaptureAndTheSevenMattes) {
    const fs::path out = folder_ / L"assets" / L"deep";  // parents are made too
    // The title is in capitals while the window's is in small letters, so this run also needs the
    // search to ignore case.
    auto r = run_quillcast({"--assets", "DEV SWITCH FIXTURE", path_utf8(out)}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    auto raw = load_png_file(out / L"raw.png");
    ASSERT_TRUE(raw) << raw.error().text();
    // Checked first because the expected mattes below are built from this loaded image, not from
    // the pattern.
    EXPECT_TRUE(*raw == fixture_pixels());
    const auto styles = build_matte_styles(*raw);
    ASSERT_EQ(styles.size(), MATTE_STYLE_COUNT);
    for (const MatteStyle& style : styles) {
        const fs::path path = out / path_from_utf8("matte-" + ascii_lower(style.name) + ".png");
        auto saved = load_png_file(path);
        ASSERT_TRUE(saved) << style.name << ": " << saved.error().text();
        // Padding 0.08, free aspect, scale 2.
        RgbaImage want = compose_capture(*raw, style.background, 0.08f, COMPOSE_MODE_FREE, 2);
        EXPECT_EQ(saved->width, want.width) << style.name;
        EXPECT_TRUE(*saved == want) << style.name;
        EXPECT_NE(r.output.find(fill("{} {}x{}\n", path_utf8(path), want.width, want.height)), std::string::npos)
            << r.output;
    }
}

TEST_F(DevSwitches, AnnotateDemoDrawsTheNineAnnotationsOnTheCapture) {
    auto r = run_quillcast({"--annotate-demo", "dev switch fixture"}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    const fs::path path = folder_ / L"quillcast-annotate-demo.png";
    EXPECT_NE(r.output.find("saved " + path_utf8(path) + "\n"), std::string::npos) << r.output;
    auto saved = load_png_file(path);
    ASSERT_TRUE(saved) << saved.error().text();
    RgbaImage want = fixture_pixels();
    const auto items = annotate_demo_items(FX_W, FX_H);
    ASSERT_EQ(items.size(), 9u);
    draw_annotations(want, items, 1, 1, 0, 0);
    // The expected image is drawn by the same functions in this process, so equality shows that
    // the switch applies them to the capture. The fixed colours below check the drawing
    // independently.
    EXPECT_TRUE(*saved == want);
    // Spot checks from the demo's own geometry: the white line across y = 0.12 H, the
    // blue box's top edge at y = 0.3 H, the middle of the red arrow's shaft from
    // (0.15 W, 0.75 H) to (0.45 W, 0.4 H).
    EXPECT_TRUE(close_to(saved->at(40, 18), {245, 245, 245}));
    // The edge lies at 0.3 * 150 = 45.
    EXPECT_TRUE(close_to(saved->at(145, 45), {96, 165, 250}));
    // The shaft's midpoint is x = 0.3 * 200 = 60 and y = 0.575 * 150 = 86.25, taken as row 86.
    EXPECT_TRUE(close_to(saved->at(60, 86), {239, 68, 68}));
}

TEST_F(DevSwitches, BenchTimesThreeCapturesAndSavesTheLast) {
    auto r = run_quillcast({"--bench", "dev switch fixture"}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    for (int run = 1; run <= 3; ++run) {
        // Timings differ between runs, so only the form is matched: digits and dots, then a unit.
        // The micro sign is written as its two UTF-8 bytes because the regex works on single
        // chars.
        std::regex line("bench " + std::to_string(run) + ": 200x150 in [0-9.]+(s|ms|\xC2\xB5s|ns)\n");
        EXPECT_TRUE(std::regex_search(r.output, line)) << r.output;
    }
    const fs::path path = folder_ / L"quillcast-bench.png";
    EXPECT_NE(r.output.find("bench: raw capture saved to " + path_utf8(path) + "\n"), std::string::npos) << r.output;
    auto saved = load_png_file(path);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(*saved == fixture_pixels());
}

// Runs each switch in this process through run_mode, so the error text can be compared exactly. A
// title without an output folder must give the usage text, not the search error.
TEST(DevSwitchArguments, MissingOrUnmatchedTitlesGiveTheUsageOrTheSearchError) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--bench"}, "--bench needs a window title substring"},
        {{"--bench", "no window has this 5521"}, "no visible window matching no window has this 5521"},
        {{"--assets"}, "--assets <title substr> <outdir>"},
        {{"--assets", "some title"}, "--assets <title substr> <outdir>"},
        {{"--assets", "no window has this 5521", "out"}, "no visible window matching no window has this 5521"},
        {{"--annotate-demo"}, "--annotate-demo needs a title substring"},
    };
    for (const auto& c : cases) {
        auto s = run_mode(c.args);
        ASSERT_FALSE(s) << c.args[0];
        EXPECT_EQ(s.error().text(), c.error);
    }
}

TEST(DevSwitchHelpers, WindowCenterHalvesTowardZero) {
    // Right and bottom come to -101 + 100 = -1 and -51 + 50 = -1, the second terms in the sums
    // below.
    HWND w = CreateWindowExW(0, L"STATIC", L"qc centre", WS_POPUP, -101, -51, 100, 50, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(w);
    ScrollTarget t = window_center(w);
    ASSERT_TRUE(t.is_window());
    EXPECT_EQ(std::get<ScrollTarget::Window>(t.value).hwnd, w);
    EXPECT_EQ(t.anchor().x, -51);  // (-101 + -1) / 2
    EXPECT_EQ(t.anchor().y, -26);  // (-51 + -1) / 2
    DestroyWindow(w);
    ScrollTarget gone = window_center(w);  // no rectangle: zero
    EXPECT_EQ(gone.anchor().x, 0);
    EXPECT_EQ(gone.anchor().y, 0);
}

TEST(DevSwitchHelpers, DefaultStyleAndTheBenchmarkSwaps) {
    // Only shapes are passed in; the loop checks the style values the helper fills in, and the
    // lines after it check that order and text survive.
    auto items = annotations_with_default_style(
        {Annotation::Box{{120, 140}, {900, 700}}, Annotation::Text{"Annotation", {400, 300}}});
    ASSERT_EQ(items.size(), 2u);
    for (const auto& a : items) {
        EXPECT_EQ(a.color, 0u);
        EXPECT_EQ(a.size, 1.0f);
        EXPECT_EQ(a.backdrop_opacity, 1.0f);
        EXPECT_EQ(a.backdrop, 0);
    }
    EXPECT_EQ(items[1].kind(), AnnotationKind::Text);
    EXPECT_EQ(std::get<Annotation::Text>(items[1].shape).text, "Annotation");

    // More pixels than one work item of the pool, so the split is exercised too.
    for (auto swap : {swap_red_blue_opaque_bench_a, swap_red_blue_opaque_bench_b}) {
        std::vector<std::uint8_t> px(4 * 40001);
        // Values wrap at 256 and differ within each pixel, so a missed swap shows: the first pixel
        // 0, 7, 14, 21 must become 14, 7, 0, 255. The fourth byte always leaves remainder 1 when
        // divided by 4, so it is never 255 beforehand and the opaque result has to be written by
        // the swap.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7);
        // The swap works in place, so the original bytes are kept for comparison.
        const std::vector<std::uint8_t> before = px;
        swap(px);
        for (std::size_t i = 0; i < px.size(); i += 4) {
            ASSERT_EQ(px[i], before[i + 2]) << i;
            ASSERT_EQ(px[i + 1], before[i + 1]) << i;
            ASSERT_EQ(px[i + 2], before[i]) << i;
            ASSERT_EQ(px[i + 3], 255) << i;
        }
    }
}
