/*
 * Runs the speed, edit and trim exports on a file named on the command line and reports to stderr.
 * Each run checks its arguments, decodes the source for its duration and, where a matte is needed,
 * thumbnails, then exports to a new name beside the source. Steps go strictly in order, and the
 * first failure ends the run with its error. Only the speed run reads its result back and compares
 * the length with the plan; the other two report success once the export call succeeds.
 */
#include "video_modes.h"

#include "capture_flow.h"
#include "console.h"
#include "compose.h"
#include "matte.h"
#include "mode_args.h"
#include "recdone.h"
#include "text.h"
#include "trim.h"
#include "video_speed.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qc {
namespace {

// Times are in units of 100 ns, so these are 1 s, 0.5 s and 0.1 s.
constexpr std::int64_t ONE_SECOND = 10'000'000;
constexpr std::int64_t SHORTEST_EDIT_RANGE = 5'000'000;
constexpr std::int64_t SPEED_TOLERANCE = 1'000'000;

// Whether an item is drawn on its translucent box.
enum class ItemBox : std::uint8_t { None, Shown };

OverlayItem whole_range_item(OverlayShape::Geometry geometry, std::int64_t end, std::uint64_t colour, float size,
                             ItemBox box) {
    OverlayItem item;
    item.shape.geometry = std::move(geometry);
    item.start = 0;
    item.end = end;
    item.colour = colour;
    item.size = size;
    item.box_opacity = 0.68f;
    item.boxed = box == ItemBox::Shown;
    return item;
}

// The matte presets built from the probe's first thumbnail.
Result<std::vector<MatteStyle>> probe_matte_styles(const FilmstripDecode& probe) {
    // An empty filmstrip stays an empty optional, so require_preview_frame turns it into an error
    // before front() could be called on nothing.
    std::optional<FrameImage> first;
    if (!probe.filmstrip.empty()) first = probe.filmstrip.front();
    const FrameImage thumb = QC_TRY(require_preview_frame(first));
    return build_matte_styles(bgra_frame_to_rgba(thumb.bytes, thumb.width, thumb.height));
}

}  // namespace

std::string seconds_text(std::int64_t ticks) {
    // Even the largest 64-bit tick count prints as about 922337203685.48, well within the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ticks) / static_cast<double>(ONE_SECOND));
    return text;
}

Result<FrameImage> require_preview_frame(const std::optional<FrameImage>& frame) {
    if (!frame) return fail("video has no preview frame");
    return *frame;
}

std::int64_t parse_trim_seconds(const std::optional<std::string>& text, std::int64_t fallback) noexcept {
    if (!text) return fallback;
    std::string_view s = *text;
    // std::from_chars does not accept a leading plus, so it is removed first. A lone "+" is then
    // empty and gives the fallback.
    if (s.starts_with('+')) s.remove_prefix(1);
    double seconds = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // The whole text must be a number: "1.5" gives 15,000,000 ticks, while "2s" stops before the
    // end and gives the fallback.
    if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return fallback;
    if (ec == std::errc::result_out_of_range) seconds = s.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
    const double ticks = seconds * static_cast<double>(ONE_SECOND);
    // from_chars accepts the text "nan", so this can be reached by input. It has to come before
    // the limits, since NaN fails both comparisons and converting it to an integer is undefined.
    if (std::isnan(ticks)) return 0;
    // The literal rounds to 2^63 as a double, one more than the largest int64, so the test must be
    // >=. Converting such a value directly would be undefined.
    if (ticks >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (ticks <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ticks);
}

// Later entries are drawn over earlier ones. All four share one time range, so they appear
// together on every frame before `end`.
std::vector<OverlayItem> video_edit_test_items(std::int64_t end) {
    using S = OverlayShape;
    return {
        whole_range_item(S::Text{"Quillcast video edit", {0.08f, 0.08f}}, end, 3, 1.35f, ItemBox::Shown),
        whole_range_item(S::Arrow{{0.14f, 0.72f}, {0.38f, 0.50f}}, end, 0, 1.0f, ItemBox::None),
        whole_range_item(S::Box{{0.54f, 0.22f}, {0.82f, 0.52f}}, end, 2, 1.0f, ItemBox::None),
        whole_range_item(S::Blur{{0.58f, 0.68f}, {0.84f, 0.82f}}, end, 0, 1.0f, ItemBox::None),
    };
}

Status run_video_speed_test(const std::vector<std::string>& args) {
    const fs::path file = QC_TRY(require_media_file(arg_at(args, 1), "--video-speed-test <mp4>"));
    const std::int64_t d = QC_TRY(decode_first_frame(file, 320, 180)).duration;
    if (d < ONE_SECOND) return fail("video must be at least one second");
    // The product d * 3 is formed in 128 bits so it cannot overflow. For an 8 s file the section
    // runs from 2 s to 6 s; those 4 s take 1 s at 4x, so about 5 s of output is expected.
    const SpeedSection section{d / 4, static_cast<std::int64_t>(static_cast<__int128>(d) * 3 / 4), 4};
    const SpeedSection sections[] = {section};
    auto plan = build_speed_plan(0, d, sections);
    if (!plan) return fail(plan.error());
    const std::int64_t expected = speed_plan_output_duration(*plan);

    const fs::path output = with_extension(file, L"speed.mp4");
    QC_CHECK(trim_export_plain(file, output, d, section, CancelToken()));
    // The file is validated before its duration is read, so a broken export is reported as such
    // and not as a wrong length.
    QC_CHECK(validate_finalized_video(output));
    const std::int64_t actual = QC_TRY(decode_first_frame(output, 320, 180)).duration;
    // A difference of exactly 0.1 s still passes.
    if (std::llabs(actual - expected) > SPEED_TOLERANCE)
        return fail(fill("speed export duration was {}s; expected {}s", seconds_text(actual), seconds_text(expected)));
    write_stderr_line(fill("video speed export: {}s -> {}s -> {}", seconds_text(d), seconds_text(actual), path_utf8(output)));
    return {};
}

Status run_video_edit_test(const std::vector<std::string>& args) {
    const fs::path file = QC_TRY(require_media_file(arg_at(args, 1), "--video-edit-test <mp4>"));
    const FilmstripDecode probe = QC_TRY(decode_filmstrip(file, 8, 72, ScrubCacheSpec{}));
    // A very short or zero duration is raised to 0.5 s, and this same end bounds both the export
    // and its items.
    const std::int64_t end = std::max(probe.duration, SHORTEST_EDIT_RANGE);
    const std::vector<MatteStyle> styles = QC_TRY(probe_matte_styles(probe));
    std::optional<MatteStyle> adaptive;
    // Only the first preset is used; an empty list leaves the optional empty for
    // require_matte_styles to judge.
    if (!styles.empty()) adaptive = styles.front();
    const MatteStyle style = QC_TRY(require_matte_styles(adaptive));

    const fs::path output = with_extension(file, L"edit.mp4");
    const ComposeParams square{COMPOSE_MODE_FIXED_ASPECT, 1.0f, 1.0f, 0.14f};
    QC_CHECK(trim_export_edit(file, output, end, style, square, video_edit_test_items(end)));
    write_stderr_line(fill("video editor export (1:1, 14% padding) -> {}", path_utf8(output)));
    return {};
}

Status run_trim_test(const std::vector<std::string>& args) {
    const fs::path file = QC_TRY(require_media_file(arg_at(args, 1), fill("--trim-test <file> <a> <b> [{}]", matte_pick_range())));
    // A missing or unreadable start means 1 s and a missing or unreadable end means 3 s.
    const std::int64_t start = parse_trim_seconds(arg_at(args, 2), 1 * ONE_SECOND);
    const std::int64_t end = parse_trim_seconds(arg_at(args, 3), 3 * ONE_SECOND);
    const FilmstripDecode probe = QC_TRY(decode_filmstrip(file, 6, 54, ScrubCacheSpec{}));
    write_stderr_line(fill("probe: {}s, {} thumbs", seconds_text(probe.duration), probe.filmstrip.size()));

    std::optional<MatteStyle> style;
    fs::path output = with_extension(file, L"trim.mp4");
    if (const auto pick_text = arg_at(args, 4)) {
        auto number = parse_u64_arg(*pick_text);
        // Text that is not a number is passed on as an empty optional, so bad picks are reported
        // in one place.
        const std::uint64_t pick = QC_TRY(require_matte_pick(number ? std::optional<std::uint64_t>(*number) : std::nullopt));
        const std::vector<MatteStyle> styles = QC_TRY(probe_matte_styles(probe));
        // Picks count from 1, so pick 1 takes styles[0]. The upper limit is tested against the
        // presets actually built, before the list is indexed.
        if (pick > styles.size()) return fail("matte must be " + matte_pick_range());
        style = styles[pick - 1];
        output = with_extension(file, L"matte.mp4");
    }
    // Without a pick, style is still empty and the same call exports the range with no matte.
    QC_CHECK(trim_export_matte(file, output, start, end, style));
    write_stderr_line(fill("exported -> {}", path_utf8(output)));
    return {};
}

}  // namespace qc
