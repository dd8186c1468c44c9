// A GIF reader of the tests' own, written apart from the program's writer so that it
// checks the format rather than the writer's idea of it: blocks, the looping
// extension, each frame's delay and colour table, and the LZW image data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::test {

struct ReadGifFrame {
    std::uint16_t delay_cs = 0;
    bool has_control = false;
    int disposal = 0;                         // the graphic control's disposal method
    std::optional<std::uint8_t> transparent;  // its transparent index, when flagged
    std::vector<std::uint8_t> opaque;         // width * height, 0 where the index is the transparent one
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    int local_table_size = 0;  // colours; 0 without a local table
    std::vector<std::uint8_t> rgb;  // width * height * 3
};

struct ReadGif {
    std::string signature;
    std::uint16_t width = 0, height = 0;
    bool global_table = false;
    std::optional<std::uint16_t> loops;  // the NETSCAPE2.0 extension's count
    std::vector<ReadGifFrame> frames;
    bool trailer = false;
    std::string error;  // empty when the file read cleanly to its trailer
};

// The LZW codes of one frame back to indices; none on a malformed stream.
inline std::optional<std::vector<std::uint8_t>> gif_lzw_decode(const std::vector<std::uint8_t>& data, int min_code_size) {
    const std::uint32_t clear = 1u << min_code_size, end = clear + 1;
    std::vector<std::vector<std::uint8_t>> table;
    auto reset = [&] {
        table.clear();
        for (std::uint32_t i = 0; i < clear; ++i) table.push_back({std::uint8_t(i)});
        table.emplace_back();  // clear
        table.emplace_back();  // end
    };
    reset();
    int size = min_code_size + 1;
    std::size_t bit = 0;
    auto read = [&]() -> std::optional<std::uint32_t> {
        if (bit + std::size_t(size) > data.size() * 8) return std::nullopt;
        std::uint32_t code = 0;
        for (int i = 0; i < size; ++i, ++bit)
            if (data[bit / 8] >> (bit % 8) & 1) code |= 1u << i;
        return code;
    };
    std::vector<std::uint8_t> out;
    std::int64_t prev = -1;  // the code before, none after a clear
    for (;;) {
        auto code = read();
        if (!code) return std::nullopt;  // no end code
        if (*code == clear) {
            reset();
            size = min_code_size + 1;
            prev = -1;
            continue;
        }
        if (*code == end) break;
        if (prev < 0) {
            if (*code >= clear) return std::nullopt;
            out.push_back(std::uint8_t(*code));
            prev = *code;
            continue;
        }
        std::vector<std::uint8_t> entry;
        if (*code < table.size() && *code != clear && *code != end) entry = table[*code];
        else if (*code == table.size()) {
            entry = table[std::size_t(prev)];
            entry.push_back(table[std::size_t(prev)][0]);
        } else {
            return std::nullopt;
        }
        out.insert(out.end(), entry.begin(), entry.end());
        if (table.size() < 4096) {
            std::vector<std::uint8_t> grown = table[std::size_t(prev)];
            grown.push_back(entry[0]);
            table.push_back(std::move(grown));
            if (table.size() == (1u << size) && size < 12) ++size;
        }
        prev = *code;
    }
    return out;
}

inline ReadGif read_gif(const std::vector<std::uint8_t>& b) {
    ReadGif g;
    std::size_t at = 0;
    auto need = [&](std::size_t n) { return at + n <= b.size(); };
    auto u16 = [&](std::size_t p) { return std::uint16_t(b[p] | (b[p + 1] << 8)); };
    if (!need(13)) {
        g.error = "short header";
        return g;
    }
    g.signature.assign(b.begin(), b.begin() + 6);
    g.width = u16(6);
    g.height = u16(8);
    const std::uint8_t packed = b[10];
    g.global_table = packed & 0x80;
    at = 13;
    std::vector<std::uint8_t> global;
    if (g.global_table) {
        const std::size_t n = std::size_t(3) << ((packed & 7) + 1);
        if (!need(n)) {
            g.error = "short global table";
            return g;
        }
        global.assign(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
        at += n;
    }
    // Concatenates the sub-blocks at `at`; false when they run off the end.
    auto sub_blocks = [&](std::vector<std::uint8_t>& out) {
        for (;;) {
            if (!need(1)) return false;
            const std::size_t n = b[at++];
            if (n == 0) return true;
            if (!need(n)) return false;
            out.insert(out.end(), b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
            at += n;
        }
    };
    ReadGifFrame pending;
    while (need(1)) {
        const std::uint8_t kind = b[at++];
        if (kind == 0x3B) {
            g.trailer = true;
            return g;
        }
        if (kind == 0x21) {
            if (!need(1)) break;
            const std::uint8_t label = b[at++];
            std::vector<std::uint8_t> body;
            if (label == 0xF9) {
                if (!need(6) || b[at] != 4) {
                    g.error = "bad graphic control";
                    return g;
                }
                pending.has_control = true;
                pending.disposal = (b[at + 1] >> 2) & 7;
                if (b[at + 1] & 1) pending.transparent = b[at + 4];
                pending.delay_cs = u16(at + 2);
                at += 5;
                if (!sub_blocks(body)) break;
            } else if (label == 0xFF) {
                if (!need(12) || b[at] != 11) {
                    g.error = "bad application extension";
                    return g;
                }
                const std::string id(b.begin() + std::ptrdiff_t(at + 1), b.begin() + std::ptrdiff_t(at + 12));
                at += 12;
                if (!sub_blocks(body)) break;
                if (id == "NETSCAPE2.0" && body.size() >= 3 && body[0] == 1) g.loops = std::uint16_t(body[1] | (body[2] << 8));
            } else {
                if (!sub_blocks(body)) break;
            }
            continue;
        }
        if (kind != 0x2C) {
            g.error = "unknown block";
            return g;
        }
        if (!need(9)) break;
        ReadGifFrame f = pending;
        pending = ReadGifFrame{};
        f.left = u16(at);
        f.top = u16(at + 2);
        f.width = u16(at + 4);
        f.height = u16(at + 6);
        const std::uint8_t fp = b[at + 8];
        at += 9;
        std::vector<std::uint8_t> table = global;
        if (fp & 0x80) {
            f.local_table_size = 1 << ((fp & 7) + 1);
            const std::size_t n = std::size_t(f.local_table_size) * 3;
            if (!need(n)) break;
            table.assign(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
            at += n;
        }
        if (!need(1)) break;
        const int min_code = b[at++];
        std::vector<std::uint8_t> data;
        if (!sub_blocks(data)) break;
        auto indices = gif_lzw_decode(data, min_code);
        if (!indices || indices->size() != std::size_t(f.width) * f.height) {
            g.error = "bad image data in frame " + std::to_string(g.frames.size());
            return g;
        }
        f.rgb.resize(indices->size() * 3);
        f.opaque.assign(indices->size(), 1);
        for (std::size_t i = 0; i < indices->size(); ++i) {
            if (f.transparent && (*indices)[i] == *f.transparent) f.opaque[i] = 0;
            const std::size_t c = std::size_t((*indices)[i]) * 3;
            if (c + 2 >= table.size()) {
                g.error = "index past the colour table";
                return g;
            }
            f.rgb[i * 3] = table[c];
            f.rgb[i * 3 + 1] = table[c + 1];
            f.rgb[i * 3 + 2] = table[c + 2];
        }
        g.frames.push_back(std::move(f));
    }
    g.error = "cut short";
    return g;
}

// What a viewer shows after each frame: R, G, B of the whole logical screen, each frame
// drawn over what stayed of the one before (transparent pixels leave it showing) and
// then disposed of as its graphic control says (2: its rectangle back to black, the
// background here; 3: back to what was there before it).
inline std::vector<std::vector<std::uint8_t>> compose_gif(const ReadGif& g) {
    std::vector<std::vector<std::uint8_t>> shown;
    std::vector<std::uint8_t> canvas(std::size_t(g.width) * g.height * 3, 0);
    for (const ReadGifFrame& f : g.frames) {
        const std::vector<std::uint8_t> before = canvas;
        for (std::size_t y = 0; y < f.height; ++y)
            for (std::size_t x = 0; x < f.width; ++x) {
                const std::size_t cx = f.left + x, cy = f.top + y;
                if (cx >= g.width || cy >= g.height || !f.opaque[y * f.width + x]) continue;
                for (int k = 0; k < 3; ++k) canvas[(cy * g.width + cx) * 3 + k] = f.rgb[(y * f.width + x) * 3 + k];
            }
        shown.push_back(canvas);
        if (f.disposal == 2 || f.disposal == 3)
            for (std::size_t y = f.top; y < std::size_t(f.top) + f.height && y < g.height; ++y)
                for (std::size_t x = f.left; x < std::size_t(f.left) + f.width && x < g.width; ++x)
                    for (int k = 0; k < 3; ++k)
                        canvas[(y * g.width + x) * 3 + k] = f.disposal == 2 ? 0 : before[(y * g.width + x) * 3 + k];
    }
    return shown;
}

}  // namespace qc::test
