// Animated GIF output: the NeuQuant colour quantiser, the GIF variant of LZW, a
// GIF89a writer with a local palette per frame, and the recording's GIF export
// (written through a partial file, decoded again, then published).
#pragma once

#include "error.h"
#include "files.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qc {

struct GifFrame;

// ---- NeuQuant ----

using PaletteColour = std::array<std::uint8_t, 3>;  // R, G, B

// A palette learned from the pixels by Kohonen's self-organising map as NeuQuant
// describes it: `sample_factor` 1 learns from every pixel (slowest, best), 30 from every
// 30th. Always 256 colours; fewer distinct colours simply repeat.
class NeuQuant {
public:
    static constexpr int COLOURS = 256;

    // `rgba`: R, G, B, A bytes (alpha ignored).
    NeuQuant(std::span<const std::uint8_t> rgba, int sample_factor);

    [[nodiscard]] const std::vector<PaletteColour>& palette() const noexcept { return palette_; }
    // The index of the palette colour nearest to (r, g, b).
    [[nodiscard]] std::uint8_t index_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) const noexcept;
    // Every pixel of `rgba` as a palette index.
    [[nodiscard]] std::vector<std::uint8_t> map(std::span<const std::uint8_t> rgba) const;

private:
    std::vector<PaletteColour> palette_;
    // The palette sorted by green, with where each green value starts in it.
    std::vector<std::uint8_t> by_green_;           // palette indices, ascending green
    std::array<int, 256> green_start_{};
};

// ---- LZW as GIF uses it ----

// The image data of one frame: variable-length codes from min_code_size + 1 up to 12
// bits, least significant bit first, a clear code first and whenever the table is full,
// the end code last; not yet cut into sub-blocks.
[[nodiscard]] std::vector<std::uint8_t> gif_lzw_encode(std::span<const std::uint8_t> indices, int min_code_size);

// ---- The file ----

inline constexpr std::uint16_t GIF_FRAME_DELAY_CS = 10;  // 100 ms: ten frames a second
inline constexpr int GIF_NEUQUANT_SPEED = 12;

// One frame as the file holds it: the graphic control extension with the delay, then
// the image with its own colour table and its LZW data in sub-blocks. Against
// `previous` (the frame shown before it, same size; empty for the first) only the
// rectangle that changed is written, its unchanged pixels transparent so that the frame
// before shows through (disposal: left in place). The table holds the written pixels'
// exact colours when they are few enough, else NeuQuant's palette at `speed`.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_gif_frame(std::span<const std::uint8_t> rgba,
                                                                 std::span<const std::uint8_t> previous,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint16_t delay_cs, int speed);

// Writes GIF89a frames to a file as they come: the header, the looping extension and
// the logical screen from the first frame, then per frame what encode_gif_frame makes
// of it against the frame before; the trailer at the end.
class GifWriter {
public:
    explicit GifWriter(HANDLE file, int speed = GIF_NEUQUANT_SPEED, std::uint16_t loops = 0)
        : file_(file), speed_(speed), loops_(loops) {}
    // R, G, B, A pixels of width x height, shown for `delay_cs` hundredths of a second.
    [[nodiscard]] Status add_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                   std::uint16_t delay_cs);
    // A frame encode_gif_frame made; the first one fixes the logical screen.
    [[nodiscard]] Status add_encoded_frame(std::span<const std::uint8_t> block, std::uint32_t width,
                                           std::uint32_t height);
    [[nodiscard]] Status finish();
    [[nodiscard]] std::uint32_t frames() const noexcept { return frames_; }

private:
    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes);

    HANDLE file_;
    int speed_;
    std::uint16_t loops_;
    std::uint32_t frames_ = 0;
    bool started_ = false;
    std::vector<std::uint8_t> previous_;  // the last frame add_frame wrote
};

// The GIF's partial file: "<stem>.partial-<pid>-<n>.gif" beside the final GIF.
[[nodiscard]] fs::path gif_partial_path(const fs::path& gif_path, std::uint64_t n);

// Counts the frames of a GIF file by decoding it (WIC): fails when the header or a
// frame does not decode ("read gif header", "decode gif frame") or there are none.
[[nodiscard]] Result<std::uint32_t> count_gif_frames(const fs::path& path);

// The recording's GIF: frames of 100 ms each, looping forever, written to the partial,
// flushed, decoded again and renamed over `gif_path`. Errors are "encode gif",
// "validate gif" (partial deleted) or "publish gif; recovery file kept at {}".
[[nodiscard]] Status export_recording_gif(const std::vector<GifFrame>& frames, const fs::path& gif_path,
                                          std::uint64_t n, std::uint32_t fps);

// The GIF of a recording made from its published file, as the recorder makes it from its
// frames (one frame per 100 ms from the start, the recording's first 24 seconds): for a
// recording whose GIF was asked for but not written (a session end, a kill during its
// write). Errors as export_recording_gif's, or "read the recording".
[[nodiscard]] Status export_gif_of_recording(const fs::path& video, const fs::path& gif_path, std::uint64_t n);

}  // namespace qc
