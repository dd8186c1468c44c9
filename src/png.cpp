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

inline std::uint32_t abs_signed(std::uint8_t v) noexcept { return v < 128 ? v : 256u - v; }

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
    int pa = int(b) - int(c), pb = int(a) - int(c);
    int pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    std::uint8_t bc = pb <= pc ? b : c;
    return ((pa <= pb) & (pa <= pc)) ? a : bc;
}

// Writes the filter type byte and the filtered row. All five filters are computed in
// one pass into scratch rows; the one with the smallest sum of absolute signed
// residuals wins, the usual adaptive heuristic.
void filter_row(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, std::size_t n,
                std::uint8_t* __restrict out) {
    constexpr std::size_t bpp = 4;
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < 4 * n) scratch.resize(4 * n);
    std::uint8_t* __restrict sub = scratch.data();
    std::uint8_t* __restrict up = sub + n;
    std::uint8_t* __restrict avg = up + n;
    std::uint8_t* __restrict pth = avg + n;
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (std::size_t i = 0; i < bpp && i < n; ++i) {
        std::uint8_t x = cur[i], b = prev[i];
        sub[i] = x;
        up[i] = static_cast<std::uint8_t>(x - b);
        avg[i] = static_cast<std::uint8_t>(x - (b >> 1));
        pth[i] = static_cast<std::uint8_t>(x - b);  // Paeth with a = c = 0 predicts b
    }
    for (std::size_t i = bpp; i < n; ++i) {
        std::uint8_t x = cur[i], a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        sub[i] = static_cast<std::uint8_t>(x - a);
        up[i] = static_cast<std::uint8_t>(x - b);
        avg[i] = static_cast<std::uint8_t>(x - ((unsigned(a) + b) >> 1));
        pth[i] = static_cast<std::uint8_t>(x - paeth(a, b, c));
    }
    for (std::size_t i = 0; i < n; ++i) {
        s0 += abs_signed(cur[i]);
        s1 += abs_signed(sub[i]);
        s2 += abs_signed(up[i]);
        s3 += abs_signed(avg[i]);
        s4 += abs_signed(pth[i]);
    }
    const std::uint8_t* rows[5] = {cur, sub, up, avg, pth};
    std::uint32_t sums[5] = {s0, s1, s2, s3, s4};
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best]) best = f;
    out[0] = static_cast<std::uint8_t>(best);
    std::memcpy(out + 1, rows[best], n);
}

struct Stripe {
    std::size_t size = 0;  // filtered bytes
    uLong adler = 1;
    std::string idat;  // this stripe's part of the zlib stream
    std::uint32_t crc = 0;
    int zerr = Z_OK;
};

// One deflate state per pool thread, reset between stripes instead of rebuilt.
struct Deflater {
    z_stream z{};
    int init = Z_STREAM_ERROR;
    Deflater() { init = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_FILTERED); }
    ~Deflater() {
        if (init == Z_OK) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// Raw-deflates one stripe primed with the bytes before it. All stripes but the last
// end on a byte boundary with a sync flush, so their outputs concatenate into one
// deflate stream; the last one carries the final block.
int deflate_stripe(const std::uint8_t* dict, std::size_t dict_size, const std::uint8_t* data, std::size_t size, bool last,
                   std::string& out) {
    thread_local Deflater d;
    if (d.init != Z_OK) return d.init;
    z_stream& z = d.z;
    int r = deflateReset(&z);
    if (r == Z_OK && dict_size) r = deflateSetDictionary(&z, dict, static_cast<uInt>(dict_size));
    if (r != Z_OK) return r;
    std::size_t base = out.size();
    out.resize(base + deflateBound(&z, static_cast<uLong>(size)) + 64);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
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

    std::vector<Stripe> stripes(stripe_count);
    const std::vector<std::uint8_t> zero_row(row_in, 0);
    // Rows before a stripe that are filtered again to prime its dictionary: filtering
    // depends only on the raw rows, so they come out as the previous stripe wrote them.
    const std::uint32_t context_rows = static_cast<std::uint32_t>((kWindow + row_out - 1) / row_out);

    // Each stripe is filtered and deflated by one task while its rows are in cache.
    parallel_for(stripe_count, [&](std::size_t s) {
        Stripe& st = stripes[s];
        try {
            std::uint32_t y0 = static_cast<std::uint32_t>(s * stripe_rows);
            std::uint32_t y1 = std::min<std::uint32_t>(image.height, y0 + stripe_rows);
            std::uint32_t yc = y0 - std::min(y0, context_rows);
            thread_local std::vector<std::uint8_t> buf;
            buf.resize(row_out * (y1 - yc));
            for (std::uint32_t y = yc; y < y1; ++y)
                filter_row(image.row(y), y ? image.row(y - 1) : zero_row.data(), row_in, buf.data() + row_out * (y - yc));
            const std::uint8_t* data = buf.data() + row_out * (y0 - yc);
            st.size = row_out * (y1 - y0);
            st.adler = adler32(1L, data, static_cast<uInt>(st.size));
            std::size_t dict = std::min(kWindow, row_out * (y0 - yc));
            // zlib header: deflate, 32 KiB window, default level.
            if (s == 0) st.idat.assign("\x78\x9C", 2);
            st.zerr = deflate_stripe(data - dict, dict, data, st.size, s + 1 == stripe_count, st.idat);
            if (s + 1 != stripe_count) st.crc = chunk_crc("IDAT", st.idat);
        } catch (const std::bad_alloc&) {
            st.zerr = Z_MEM_ERROR;
        }
    });
    for (const Stripe& st : stripes)
        if (st.zerr != Z_OK) return fail("deflate failed (zlib " + std::to_string(st.zerr) + ")");

    // The stream ends with the Adler-32 of all filtered bytes, combined from the stripes'.
    uLong adler = 1;
    for (const Stripe& st : stripes) adler = adler32_combine(adler, st.adler, static_cast<z_off_t>(st.size));
    unsigned char tail[4];
    put_be32(tail, static_cast<std::uint32_t>(adler));
    Stripe& last = stripes.back();
    last.idat.append(reinterpret_cast<const char*>(tail), 4);
    last.crc = chunk_crc("IDAT", last.idat);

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
