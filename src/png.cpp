#include "png.h"

#include "handle.h"
#include "pool.h"

#include <wincodec.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qc {
namespace {

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Deflate's window: the dictionary a stripe is primed with, so stripes compress
// about as well as one stream would.
constexpr std::size_t kWindow = 32768;
// Filtered bytes per stripe: enough work per task that the stripe seams cost little.
constexpr std::size_t kStripeBytes = 512 * 1024;

void put_be32(unsigned char* p, std::uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

Status write_chunk(const PngSink& sink, const char* type, std::string_view data, std::uint32_t crc_of_type_and_data) {
    unsigned char head[8];
    put_be32(head, static_cast<std::uint32_t>(data.size()));
    std::memcpy(head + 4, type, 4);
    QC_CHECK(sink(std::string_view(reinterpret_cast<const char*>(head), 8)));
    if (!data.empty()) QC_CHECK(sink(data));
    unsigned char tail[4];
    put_be32(tail, crc_of_type_and_data);
    return sink(std::string_view(reinterpret_cast<const char*>(tail), 4));
}

std::uint32_t chunk_crc(const char* type, std::string_view data) noexcept {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // zlib takes uInt lengths; chunks here are far below 4 GiB but stay safe anyway.
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    std::size_t left = data.size();
    while (left) {
        uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

Status write_small_chunk(const PngSink& sink, const char* type, std::string_view data) {
    return write_chunk(sink, type, data, chunk_crc(type, data));
}

inline unsigned abs_signed(std::uint8_t v) noexcept { return v < 128 ? v : 256u - v; }

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
    int p = int(a) + int(b) - int(c);
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Writes the filter type byte and the filtered row. The filter is chosen by the
// smallest sum of absolute signed residuals, the usual adaptive heuristic.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out) {
    constexpr std::size_t bpp = 4;
    unsigned long long s[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t x = cur[i];
        std::uint8_t a = i >= bpp ? cur[i - bpp] : 0;
        std::uint8_t b = prev[i];
        std::uint8_t c = i >= bpp ? prev[i - bpp] : 0;
        s[0] += abs_signed(x);
        s[1] += abs_signed(static_cast<std::uint8_t>(x - a));
        s[2] += abs_signed(static_cast<std::uint8_t>(x - b));
        s[3] += abs_signed(static_cast<std::uint8_t>(x - ((unsigned(a) + b) >> 1)));
        s[4] += abs_signed(static_cast<std::uint8_t>(x - paeth(a, b, c)));
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (s[f] < s[best]) best = f;
    out[0] = static_cast<std::uint8_t>(best);
    std::uint8_t* o = out + 1;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t x = cur[i];
        std::uint8_t a = i >= bpp ? cur[i - bpp] : 0;
        std::uint8_t b = prev[i];
        std::uint8_t c = i >= bpp ? prev[i - bpp] : 0;
        switch (best) {
            case 0: o[i] = x; break;
            case 1: o[i] = static_cast<std::uint8_t>(x - a); break;
            case 2: o[i] = static_cast<std::uint8_t>(x - b); break;
            case 3: o[i] = static_cast<std::uint8_t>(x - ((unsigned(a) + b) >> 1)); break;
            default: o[i] = static_cast<std::uint8_t>(x - paeth(a, b, c)); break;
        }
    }
}

struct Stripe {
    std::size_t begin = 0;  // offset into the filtered data
    std::size_t size = 0;
    uLong adler = 1;
    std::string idat;  // this stripe's part of the zlib stream
    std::uint32_t crc = 0;
    int zerr = Z_OK;
};

// Raw-deflates one stripe, primed with the window before it. All stripes but the
// last end on a byte boundary with a sync flush, so their outputs concatenate into
// one deflate stream; the last one carries the final block.
int deflate_stripe(const std::uint8_t* data, const Stripe& st, bool last, std::string& out) {
    z_stream z{};
    int r = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) return r;
    if (st.begin > 0) {
        std::size_t dict = std::min(st.begin, kWindow);
        r = deflateSetDictionary(&z, data + st.begin - dict, static_cast<uInt>(dict));
        if (r != Z_OK) {
            deflateEnd(&z);
            return r;
        }
    }
    std::size_t base = out.size();
    out.resize(base + deflateBound(&z, static_cast<uLong>(st.size)) + 64);
    z.next_in = const_cast<Bytef*>(data + st.begin);
    z.avail_in = static_cast<uInt>(st.size);
    int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data()) + (base + z.total_out);
        z.avail_out = static_cast<uInt>(out.size() - base - z.total_out);
        r = deflate(&z, flush);
        if (r == Z_STREAM_ERROR) break;
        if (last ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) {
            r = Z_OK;
            break;
        }
        if (z.avail_out == 0) out.resize(out.size() + 64 * 1024);
    }
    out.resize(base + z.total_out);
    deflateEnd(&z);
    return r;
}

struct ComScope {
    HRESULT hr;
    ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

}  // namespace

std::uint32_t png_stripe_rows(std::uint32_t width, std::uint32_t height) noexcept {
    std::size_t row = std::size_t(width) * 4 + 1;
    std::size_t rows = std::max<std::size_t>(1, (kStripeBytes + row - 1) / row);
    return static_cast<std::uint32_t>(std::min<std::size_t>(rows, std::max<std::uint32_t>(height, 1)));
}

Status encode_png_to(const RgbaImage& image, const PngSink& sink) {
    if (image.empty()) return fail("cannot encode an empty image");
    if (image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu) return fail("image too large for png");
    if (image.pixels.size() != image.stride() * image.height) return fail("image pixel buffer does not match its size");

    const std::size_t row_in = image.stride();
    const std::size_t row_out = row_in + 1;
    const std::uint32_t stripe_rows = png_stripe_rows(image.width, image.height);
    const std::size_t stripe_count = (image.height + stripe_rows - 1) / stripe_rows;
    // Stripe inputs are handed to zlib as uInt lengths.
    if (std::size_t(stripe_rows) * row_out > 0x7FFFFFFFu) return fail("image too large for png");

    std::vector<std::uint8_t> filtered;
    try {
        filtered.resize(row_out * image.height);
    } catch (const std::bad_alloc&) {
        return fail("out of memory for png encoding");
    }
    std::vector<Stripe> stripes(stripe_count);
    const std::vector<std::uint8_t> zero_row(row_in, 0);

    parallel_for(stripe_count, [&](std::size_t s) {
        std::uint32_t y0 = static_cast<std::uint32_t>(s * stripe_rows);
        std::uint32_t y1 = std::min<std::uint32_t>(image.height, y0 + stripe_rows);
        for (std::uint32_t y = y0; y < y1; ++y)
            filter_row(image.row(y), y ? image.row(y - 1) : zero_row.data(), row_in, filtered.data() + row_out * y);
        Stripe& st = stripes[s];
        st.begin = row_out * y0;
        st.size = row_out * (y1 - y0);
        st.adler = adler32(1L, filtered.data() + st.begin, static_cast<uInt>(st.size));
    });

    uLong adler = 1;
    for (const Stripe& st : stripes) adler = adler32_combine(adler, st.adler, static_cast<z_off_t>(st.size));

    parallel_for(stripe_count, [&](std::size_t s) {
        Stripe& st = stripes[s];
        bool last = s + 1 == stripe_count;
        try {
            // zlib header: deflate, 32 KiB window, default level.
            if (s == 0) st.idat.assign("\x78\x9C", 2);
            st.zerr = deflate_stripe(filtered.data(), st, last, st.idat);
            if (last) {
                unsigned char tail[4];
                put_be32(tail, static_cast<std::uint32_t>(adler));
                st.idat.append(reinterpret_cast<const char*>(tail), 4);
            }
            st.crc = chunk_crc("IDAT", st.idat);
        } catch (const std::bad_alloc&) {
            st.zerr = Z_MEM_ERROR;
        }
    });
    for (const Stripe& st : stripes)
        if (st.zerr != Z_OK) return fail("deflate failed (zlib " + std::to_string(st.zerr) + ")");

    QC_CHECK(sink(std::string_view(reinterpret_cast<const char*>(kSignature), 8)));
    unsigned char ihdr[13];
    put_be32(ihdr, image.width);
    put_be32(ihdr + 4, image.height);
    ihdr[8] = 8;   // bits per channel
    ihdr[9] = 6;   // RGBA
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    QC_CHECK(write_small_chunk(sink, "IHDR", std::string_view(reinterpret_cast<const char*>(ihdr), 13)));
    QC_CHECK(write_small_chunk(sink, "sRGB", std::string_view("\0", 1)));  // perceptual intent
    for (const Stripe& st : stripes) QC_CHECK(write_chunk(sink, "IDAT", st.idat, st.crc));
    return write_small_chunk(sink, "IEND", {});
}

Result<std::string> encode_png(const RgbaImage& image) {
    std::string out;
    QC_CHECK(encode_png_to(image, [&](std::string_view b) -> Status {
        out.append(b);
        return {};
    }));
    return out;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return fail("png too large to decode");
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    QC_HR(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           factory.put_void()),
          "create imaging factory");
    ComPtr<IWICStream> stream;
    QC_HR(factory->CreateStream(stream.put()), "create decode stream");
    QC_HR(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())),
          "create decode stream");
    ComPtr<IWICBitmapDecoder> decoder;
    QC_HR(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put()),
          "decode png");
    ComPtr<IWICBitmapFrameDecode> frame;
    QC_HR(decoder->GetFrame(0, frame.put()), "decode png frame");
    UINT w = 0, h = 0;
    QC_HR(frame->GetSize(&w, &h), "read png size");
    if (w == 0 || h == 0) return fail("png has no pixels");
    // Straight RGBA when the converter offers it, else BGRA with the channels swapped.
    bool swap = false;
    ComPtr<IWICFormatConverter> conv;
    QC_HR(factory->CreateFormatConverter(conv.put()), "create format converter");
    HRESULT hr = conv->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                  WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) {
        QC_HR(factory->CreateFormatConverter(conv.put()), "create format converter");
        QC_HR(conv->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom),
              "convert png pixels");
        swap = true;
    }
    if (std::uint64_t(w) * h * 4 > 0xFFFFFFFFu) return fail("png too large to decode");
    RgbaImage img(w, h);
    QC_HR(conv->CopyPixels(nullptr, w * 4, static_cast<UINT>(img.pixels.size()), img.pixels.data()), "read png pixels");
    if (swap)
        for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::swap(img.pixels[i], img.pixels[i + 2]);
    return img;
}

Result<RgbaImage> decode_png(std::string_view bytes) {
    return decode_png(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<RgbaImage> load_png_file(const fs::path& path) {
    auto bytes = with_context(read_file(path), "read png file");
    if (!bytes) return fail(std::move(bytes.error()));
    return decode_png(std::string_view(*bytes));
}

}  // namespace qc
