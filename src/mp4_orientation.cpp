#include "mp4_orientation.h"

#include "files.h"
#include "handle.h"

#include <windows.h>

#include <optional>
#include <string_view>
#include <vector>

namespace qc {
// Named apart: the build joins sources, and other files have box walkers of their own.
namespace tkhd_walk {

// A moov larger than this is no file the editor reads (a long recording's stays far below).
constexpr std::uint64_t MAX_MOOV = 64u << 20;

std::uint64_t be(const std::uint8_t* p, int n) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

struct Box {
    std::string_view type;
    std::size_t body = 0, end = 0;  // within the buffer
};

// The child boxes of [from, to) of `b`; stops at the first malformed one.
std::vector<Box> children(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    std::size_t at = from;
    while (to - at >= 8) {
        std::uint64_t size = be(&b[at], 4), head = 8;
        if (size == 1) {
            if (to - at < 16) break;
            size = be(&b[at + 8], 8);
            head = 16;
        } else if (size == 0) {
            size = to - at;
        }
        if (size < head || size > to - at) break;
        out.push_back({std::string_view(reinterpret_cast<const char*>(&b[at + 4]), 4), at + std::size_t(head),
                       at + std::size_t(size)});
        at += std::size_t(size);
    }
    return out;
}

const Box* find(const std::vector<Box>& list, std::string_view type) {
    for (const Box& c : list)
        if (c.type == type) return &c;
    return nullptr;
}

// The body of the file's first top-level moov.
std::optional<std::vector<std::uint8_t>> read_moov(HANDLE file) {
    LARGE_INTEGER large{};
    if (!GetFileSizeEx(file, &large)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(large.QuadPart);
    std::uint64_t offset = 0;
    while (size - offset >= 8) {
        std::uint8_t h[16];
        if (!read_file_at(file, offset, h, 8)) return std::nullopt;
        std::uint64_t box = be(h, 4), head = 8;
        if (box == 1) {
            if (size - offset < 16 || !read_file_at(file, offset + 8, h + 8, 8)) return std::nullopt;
            box = be(h + 8, 8);
            head = 16;
        } else if (box == 0) {
            box = size - offset;
        }
        if (box < head || box > size - offset) return std::nullopt;
        if (std::string_view(reinterpret_cast<const char*>(h + 4), 4) == "moov") {
            if (box - head > MAX_MOOV) return std::nullopt;
            std::vector<std::uint8_t> body(std::size_t(box - head));
            if (!body.empty() && !read_file_at(file, offset + head, body.data(), DWORD(body.size()))) return std::nullopt;
            return body;
        }
        offset += box;
    }
    return std::nullopt;
}

}  // namespace tkhd_walk

std::uint32_t rotation_from_matrix(std::span<const std::uint8_t, 36> matrix) noexcept {
    // a, b, c, d in 16.16: a point (x, y) shows at (a x + c y, b x + d y), plus a shift.
    auto sign = [&](int field) {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(tkhd_walk::be(matrix.data() + field * 4, 4)));
        return v > 0 ? 1 : (v < 0 ? -1 : 0);
    };
    const int a = sign(0), b = sign(1), c = sign(3), d = sign(4);
    if (a == 0 && d == 0 && b == 1 && c == -1) return 90;
    if (a == -1 && d == -1 && b == 0 && c == 0) return 180;
    if (a == 0 && d == 0 && b == -1 && c == 1) return 270;
    return 0;
}

std::uint32_t video_rotation_from_file(const fs::path& file) noexcept {
    try {
        UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return 0;
        const auto moov = tkhd_walk::read_moov(f.get());
        if (!moov) return 0;
        const std::vector<std::uint8_t>& m = *moov;
        for (const tkhd_walk::Box& trak : tkhd_walk::children(m, 0, m.size())) {
            if (trak.type != "trak") continue;
            const auto parts = tkhd_walk::children(m, trak.body, trak.end);
            const tkhd_walk::Box* tkhd = tkhd_walk::find(parts, "tkhd");
            const tkhd_walk::Box* mdia = tkhd_walk::find(parts, "mdia");
            if (!tkhd || !mdia) continue;
            const auto media = tkhd_walk::children(m, mdia->body, mdia->end);
            const tkhd_walk::Box* hdlr = tkhd_walk::find(media, "hdlr");
            if (!hdlr || hdlr->end - hdlr->body < 12 || tkhd_walk::be(&m[hdlr->body + 8], 4) != 0x76696465) continue;  // 'vide'
            // After version and flags: times, id and duration (version 1 widens three of
            // them), 8 reserved, layer, group, volume, 2 reserved, then the matrix.
            if (tkhd->end - tkhd->body < 4) return 0;
            const std::size_t at = tkhd->body + 4 + (m[tkhd->body] == 1 ? 32 : 20) + 16;
            if (at + 36 > tkhd->end) return 0;
            return rotation_from_matrix(std::span<const std::uint8_t, 36>(&m[at], 36));
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace qc
