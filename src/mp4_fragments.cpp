#include "mp4_fragments.h"

#include "handle.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace qc {
namespace {

struct BoxHeader {
    char raw[4]{};
    std::uint64_t size = 0;  // the whole box; 0: runs to the end of the file
    std::uint32_t header = 8;
    [[nodiscard]] bool is(std::string_view type) const { return std::string_view(raw, 4) == type; }
};

bool read_at(HANDLE file, std::uint64_t offset, void* out, DWORD n) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, out, n, &got, &at) && got == n;
}

std::uint64_t big_endian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The box header at `offset`, when it lies whole inside [offset, end).
std::optional<BoxHeader> header_at(HANDLE file, std::uint64_t offset, std::uint64_t end) {
    if (offset + 8 > end) return std::nullopt;
    unsigned char head[16];
    if (!read_at(file, offset, head, 8)) return std::nullopt;
    BoxHeader box;
    std::copy(head + 4, head + 8, box.raw);
    box.size = big_endian(head, 4);
    if (box.size == 1) {
        if (offset + 16 > end || !read_at(file, offset + 8, head + 8, 8)) return std::nullopt;
        box.size = big_endian(head + 8, 8);
        box.header = 16;
        if (box.size < 16) return std::nullopt;
    } else if (box.size != 0 && box.size < 8) {
        return std::nullopt;
    }
    return box;
}

bool moov_has_mvex(HANDLE file, std::uint64_t offset, std::uint64_t end) {
    while (auto box = header_at(file, offset, end)) {
        if (box->is("mvex")) return true;
        if (box->size == 0 || box->size > end - offset) return false;
        offset += box->size;
    }
    return false;
}

Result<FragmentLayout> layout_of(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return fail_last("read file size");
    FragmentLayout out;
    out.size = static_cast<std::uint64_t>(size.QuadPart);
    std::uint64_t offset = 0;
    bool moof_open = false;
    while (auto box = header_at(file, offset, out.size)) {
        // A box that runs to the end (size 0) or past it is where the writing stopped.
        if (box->size == 0 || box->size > out.size - offset) break;
        const std::uint64_t end = offset + box->size;
        if (box->is("moov")) {
            out.fragmented = moov_has_mvex(file, offset + box->header, end);
            out.whole_end = end;
        } else if (box->is("moof")) {
            moof_open = true;
        } else if (box->is("mdat") && moof_open) {
            moof_open = false;
            ++out.whole_fragments;
            out.whole_end = end;
        } else if (!moof_open) {
            out.whole_end = end;  // ftyp, free, mfra and the like
        }
        offset = end;
    }
    return out;
}

}  // namespace

Result<FragmentLayout> read_fragment_layout(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open " + path_utf8(file));
    return layout_of(f.get());
}

Result<std::uint64_t> cut_torn_fragment(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open " + path_utf8(file));
    const FragmentLayout layout = QC_TRY(layout_of(f.get()));
    // Only a fragmented file plays up to a cut; anything else is left as it is.
    if (!layout.fragmented || layout.whole_end >= layout.size) return std::uint64_t{0};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(layout.whole_end);
    if (!SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(f.get()))
        return fail_last("cut the torn end of " + path_utf8(file));
    if (!FlushFileBuffers(f.get())) return fail_last("flush " + path_utf8(file));
    return layout.size - layout.whole_end;
}

}  // namespace qc
