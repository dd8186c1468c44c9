// `--preview-bench`: what a matte change and an annotation edit cost the editor's
// preview, on a synthetic capture at several preview sizes.
#include "tweak.h"

#include "capture_flow.h"
#include "console.h"
#include "mode_args.h"
#include "text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace qc {
namespace {

constexpr std::uint32_t DEFAULT_BENCH_WIDTH = 2862;
constexpr double COLD_BUDGET_MS = 200.0;
// The messages in run_preview_bench spell out 200 and 40 on their own, so a changed budget has to
// be changed there too.
constexpr double CACHED_BUDGET_MS = 40.0;

// The pattern depends only on x and y, so runs of the same size measure the same pixels. The first
// byte alternates between 32 and 212 in 3x3 blocks: (0, 0) gives 32 and (3, 0) gives 212. The
// other two are ramps capped at 255, as 250 + 40 would not fit a byte.
RgbaImage bench_source(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = ((x / 3 + y / 3) % 2) ? 212 : 32;
            p[1] = std::uint8_t(std::min<std::uint32_t>(y % 251 + 40, 255));
            p[2] = std::uint8_t(std::min<std::uint32_t>(x % 199 + 60, 255));
            p[3] = 255;
        }
    return img;
}

// The bench's markup, in source pixels, in the style the developer switches share:
// colour 0, size 1, an opaque backdrop setting, no caption box.
std::vector<Annotation> bench_annotations() {
    // The positions are fixed and lie within the default 2862x1694 source. A smaller bench width
    // does not move them.
    const std::vector<Annotation::Shape> shapes = {
        Annotation::Box{{120, 140}, {900, 700}},
        Annotation::Arrow{{200, 900}, {1200, 1300}},
        Annotation::Oval{{1300, 200}, {2000, 800}},
        Annotation::Mark{{300, 1400}, {1800, 1500}},
        Annotation::Text{"Annotation", {400, 300}},
        Annotation::Step{{1000, 1000}, 3},
    };
    std::vector<Annotation> out;
    for (const auto& shape : shapes) out.push_back(Annotation{shape, 0, 1.0f, 1.0f, 0});
    return out;
}

// Calls f once more than runs, so mean_ms(3, f) makes four calls and divides the time of the last
// three by 3. runs must be above 0.
template <class F>
double mean_ms(int runs, F&& f) {
    f();  // warm-up, not measured
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / runs;
}

// The result holds at most 255 characters; snprintf cuts off longer text. The values must match
// the pattern's types, which is why callers pass c_str() for strings.
std::string printed(const char* pattern, auto... values) {
    char buf[256];
    std::snprintf(buf, sizeof buf, pattern, values...);
    return buf;
}

}  // namespace

void swap_red_blue_opaque_bench_a(std::span<std::uint8_t> pixels) { swap_red_blue_opaque(pixels); }
void swap_red_blue_opaque_bench_b(std::span<std::uint8_t> pixels) { swap_red_blue_opaque(pixels); }

// Measures each preview size and reports success only if all of them keep within both budgets.
// Errors are written to stderr here as well as returned.
Status run_preview_bench(const std::optional<std::string>& width_arg) {
    std::uint32_t W = DEFAULT_BENCH_WIDTH;
    if (width_arg) {
        // Text that is not a number, or one above 32 bits, leaves the default width in place. Zero
        // does get through and is refused below.
        if (auto v = parse_u64_arg(*width_arg); v && *v <= 0xFFFFFFFFull) W = std::uint32_t(*v);
    }
    if (W == 0) {
        Error e = make_error("the bench width must be at least 1");
        write_error_line(e);
        return fail(std::move(e));
    }
    // Keeps the default source's shape: a width of 1431 gives 1694 * 1431 / 2862 = 847.
    const float hf = std::trunc(1694.0f * float(W) / 2862.0f);
    const std::uint32_t H = hf >= 4294967295.0f ? 0xFFFFFFFFu : hf > 0.0f ? std::uint32_t(hf) : 0u;
    const RgbaImage source = bench_source(W, H);
    const std::vector<MatteStyle> styles = build_matte_styles(source);
    // An empty style list becomes an error here, so the code below can rely on having a matte.
    auto first = require_matte_styles(styles.empty() ? std::nullopt : std::optional<MatteStyle>(styles[0]));
    if (!first) {
        write_error_line(first.error());
        return fail(std::move(first.error()));
    }
    const std::vector<Annotation> marks = bench_annotations();

    write_stderr_line(fill("preview bench: source {}x{}, {} annotations", W, H, marks.size()));
    write_stderr_line(printed("%6s  %11s  %7s  %7s  %7s", "cap", "preview", "source", "cold", "cached"));

    std::vector<std::uint32_t> caps;
    // Sizes above the source are skipped, and W itself is listed so that full size is measured
    // too. A width of 1000 leaves only 1000; 2862 is listed once although it appears twice.
    for (std::uint32_t cap : {1200u, 1600u, 2000u, 2400u, 2862u, W})
        if (cap <= W && std::find(caps.begin(), caps.end(), cap) == caps.end()) caps.push_back(cap);

    // The editor's own path: one tab whose preview is rebuilt as the editor rebuilds it.
    TweakState state;
    state.tabs.emplace_back();
    TweakTab& tab = state.tabs.front();
    tab.capture = source;
    tab.mattes = {*first};
    tab.matte_index = 0;
    tab.aspect_index = 0;  // free
    tab.padding = DEFAULT_MATTE_PADDING;
    tab.annotations = marks;

    std::vector<std::string> problems;
    double worst_cold = 0.0, worst_cached = 0.0;
    for (std::uint32_t cap : caps) {
        // This time is printed for information only; no budget is applied to it.
        const double source_ms = mean_ms(3, [&] { (void)tweak_make_previews(source, cap); });
        TweakPreviews made = tweak_make_previews(source, cap);
        tab.previews = std::move(made.copies);
        tab.preview_scales = made.scales;
        // The canvas of the previous size must not be reused for this one.
        tab.render_cache.reset();
        tab.render_cache_key = RenderCacheKey{};
        const RgbaImage& preview = tab.previews[0];
        // A matte change: the cached canvas no longer matches and is made again.
        const double cold_ms = mean_ms(3, [&] {
            // Reset inside the timed call, so each run is a cold one. A reset outside would let
            // the later runs hit the cache.
            tab.render_cache_key = RenderCacheKey{};
            rebuild_tweak_preview(state);
        });
        // An annotation edit: the cached canvas, the annotations, the conversion for GDI.
        const double cached_ms = mean_ms(5, [&] { rebuild_tweak_preview(state); });

        const std::string size = std::to_string(preview.width) + "x" + std::to_string(preview.height);
        write_stderr_line(printed("%6u  %11s  %5.1fms  %5.1fms  %5.1fms", cap, size.c_str(), source_ms, cold_ms,
                                  cached_ms));
        // A time of exactly 40 ms still passes. Problems are collected rather than returned at
        // once, so the remaining sizes are measured and listed too.
        if (cached_ms > CACHED_BUDGET_MS)
            problems.push_back(printed("an annotation edit at %u takes %.1fms, over %dms", cap, cached_ms, 40));
        if (cold_ms > COLD_BUDGET_MS)
            problems.push_back(printed("a matte change at %u takes %.1fms, over %dms", cap, cold_ms, 200));
        worst_cold = std::max(worst_cold, cold_ms);
        worst_cached = std::max(worst_cached, cached_ms);
    }

    if (problems.empty()) {
        write_stderr_line(printed("preview rebuild within budget: worst cold %.1fms of %dms, worst cached %.1fms of %dms",
                                  worst_cold, 200, worst_cached, 40));
        return {};
    }
    for (const std::string& p : problems) write_stderr_line("over budget: " + p);
    Error e = make_error("preview rebuild is over budget");
    write_error_line(e);
    return fail(std::move(e));
}

}  // namespace qc
