/*
 * Turns frames of R, G, B, A pixels into an animated GIF. encode_gif_frame finds the rectangle
 * that differs from the frame before, gives it a colour table, exact when the colours fit and
 * learned by NeuQuant otherwise, and compresses the indices with gif_lzw_encode into one
 * self-contained block. GifWriter puts such blocks behind a header it writes with the first one,
 * and finish must come last. export_gif_of_recording samples a video into frames and hands them to
 * export_recording_gif, which encodes in parallel, writes in order to a partial file, checks that
 * it decodes and moves it into place.
 */
#include "gif.h"

#include "com.h"
#include "handle.h"
#include "partial.h"
#include "pool.h"
#include "record_worker.h"
#include "video_decode.h"

#include <wincodec.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace qc {

// ---- NeuQuant ----
//
// Dekker's self-organising map: 256 neurons on a line, each a colour. Every sampled
// pixel pulls the neuron that wins it (nearest, with a bias against neurons that win
// too often) and, less and less, the neurons around it on the line; the learning rate
// and the neighbourhood shrink over 100 cycles. Colours are kept in fixed point.

namespace {

constexpr int NET_SIZE = NeuQuant::COLOURS;
constexpr int CYCLES = 100;
constexpr int COLOUR_SHIFT = 4;  // fixed-point bits of a neuron's colour
constexpr int FREQ_SHIFT = 16;   // fixed point of frequency and bias
constexpr int FREQ_ONE = 1 << FREQ_SHIFT;
constexpr int GAMMA_SHIFT = 10;
constexpr int BETA_SHIFT = 10;
constexpr int BETA = FREQ_ONE >> BETA_SHIFT;
// One win costs a neuron 65536 of bias, which contest shifts right by 12: 16 in fixed point, or
// one colour level of extra distance.
constexpr int BETA_GAMMA = FREQ_ONE << (GAMMA_SHIFT - BETA_SHIFT);
constexpr int RADIUS_SHIFT = 6;
constexpr int INITIAL_RADIUS = (NET_SIZE >> 3) << RADIUS_SHIFT;
constexpr int RADIUS_DECREASE = 30;
constexpr int ALPHA_SHIFT = 10;
constexpr int INITIAL_ALPHA = 1 << ALPHA_SHIFT;
constexpr int RAD_POWER_SHIFT = 8;
constexpr int ALPHA_RAD_SHIFT = ALPHA_SHIFT + RAD_POWER_SHIFT;
// Strides through the picture that visit it in a scattered order.
constexpr int PRIMES[4] = {499, 491, 487, 503};

struct Neuron {
    std::int64_t c[3];  // R, G, B << COLOUR_SHIFT
    std::int64_t freq;
    std::int64_t bias;
};

class Network {
public:
    Network() {
        for (int i = 0; i < NET_SIZE; ++i) {
            // Starts as an even grey ramp: neuron i holds i * 16, grey level i in fixed point.
            // With no pixels to learn from, this ramp is the palette.
            const std::int64_t v = (std::int64_t(i) << (COLOUR_SHIFT + 8)) / NET_SIZE;
            n_[i] = Neuron{{v, v, v}, FREQ_ONE / NET_SIZE, 0};
        }
    }

    void learn(std::span<const std::uint8_t> rgba, int sample_factor) {
        const std::size_t pixels = rgba.size() / 4;
        if (pixels == 0) return;
        if (pixels < std::size_t(PRIMES[3])) sample_factor = 1;
        sample_factor = std::clamp(sample_factor, 1, 30);
        // A thinner sampling lets the learning rate fall more slowly: it loses a 30th per cycle at
        // factor 1 and a 39th at factor 30.
        const int alpha_decrease = 30 + (sample_factor - 1) / 3;
        const std::size_t samples = pixels / std::size_t(sample_factor);
        std::size_t delta = samples / CYCLES;
        if (delta == 0) delta = 1;
        // A prime that does not divide the pixel count shares no factor with it, so the walk
        // reaches each pixel before repeating one. For 1000 pixels, 1000 % 499 is 2, and 499 is
        // taken.
        std::size_t step = PRIMES[3];
        for (int p : {PRIMES[0], PRIMES[1], PRIMES[2]})
            if (pixels % std::size_t(p) != 0) {
                step = std::size_t(p);
                break;
            }

        std::int64_t alpha = INITIAL_ALPHA;
        std::int64_t radius = INITIAL_RADIUS;
        int rad = int(radius >> RADIUS_SHIFT);
        if (rad <= 1) rad = 0;
        set_rad_power(rad, alpha);

        std::size_t at = 0;
        for (std::size_t i = 0; i < samples;) {
            const std::uint8_t* px = rgba.data() + at * 4;
            const std::int64_t c[3] = {std::int64_t(px[0]) << COLOUR_SHIFT, std::int64_t(px[1]) << COLOUR_SHIFT,
                                       std::int64_t(px[2]) << COLOUR_SHIFT};
            const int j = contest(c);
            move_towards(j, alpha, c);
            if (rad) move_neighbours(j, rad, c);
            // A picture smaller than the stride wraps more than once.
            at = (at + step) % pixels;
            ++i;
            if (i % delta == 0) {
                // Rate and radius lose a fraction, not a fixed amount: at factor 1 the first cycle
                // takes 1024 to 990 and 2048 to 1980, a reach of 30 neurons instead of 32.
                alpha -= alpha / alpha_decrease;
                radius -= radius / RADIUS_DECREASE;
                rad = int(radius >> RADIUS_SHIFT);
                if (rad <= 1) rad = 0;
                set_rad_power(rad, alpha);
            }
        }
    }

    std::vector<PaletteColour> colours() const {
        std::vector<PaletteColour> out(NET_SIZE);
        for (int i = 0; i < NET_SIZE; ++i)
            for (int k = 0; k < 3; ++k) {
                const std::int64_t v = (n_[i].c[k] + (1 << (COLOUR_SHIFT - 1))) >> COLOUR_SHIFT;
                out[i][k] = std::uint8_t(std::clamp<std::int64_t>(v, 0, 255));
            }
        return out;
    }

private:
    // Weights for neighbours at distance i, falling as 1 - i * i / (rad * rad). At rad 32 the one
    // 16 away gets 256 * 768 / 1024 = 192, three quarters of the rate. Has to run again whenever
    // rad or alpha changes.
    void set_rad_power(int rad, std::int64_t alpha) {
        for (int i = 0; i < rad; ++i)
            rad_power_[i] = alpha * ((std::int64_t(rad) * rad - std::int64_t(i) * i) * (1 << RAD_POWER_SHIFT) /
                                     (std::int64_t(rad) * rad));
    }

    // The winner for a colour: the nearest neuron after its bias; every neuron's
    // frequency decays and the truly nearest one's grows, so rarely winning neurons
    // get a chance.
    int contest(const std::int64_t c[3]) {
        std::int64_t best = LLONG_MAX, best_biased = LLONG_MAX;
        int best_at = 0, best_biased_at = 0;
        for (int i = 0; i < NET_SIZE; ++i) {
            Neuron& n = n_[i];
            const std::int64_t d = std::llabs(n.c[0] - c[0]) + std::llabs(n.c[1] - c[1]) + std::llabs(n.c[2] - c[2]);
            if (d < best) {
                best = d;
                best_at = i;
            }
            const std::int64_t biased = d - (n.bias >> (FREQ_SHIFT - COLOUR_SHIFT));
            if (biased < best_biased) {
                best_biased = biased;
                best_biased_at = i;
            }
            // Below 1024 the shift gives 0, so a neuron starting at 256 neither decays nor gains
            // bias until it has been nearest 12 times.
            const std::int64_t beta_freq = n.freq >> BETA_SHIFT;
            n.freq -= beta_freq;
            n.bias += beta_freq << GAMMA_SHIFT;
        }
        // The nearest neuron is charged with the win, but the biased winner is the one moved; the
        // two may differ.
        n_[best_at].freq += BETA;
        n_[best_at].bias -= BETA_GAMMA;
        return best_biased_at;
    }

    void move_towards(int i, std::int64_t alpha, const std::int64_t c[3]) {
        for (int k = 0; k < 3; ++k) n_[i].c[k] -= alpha * (n_[i].c[k] - c[k]) / INITIAL_ALPHA;
    }

    // Walks outward on both sides at once, so one weight serves both neurons at a distance. lo and
    // hi are exclusive: at most rad - 1 neurons move on each side, and m stays inside rad_power_.
    void move_neighbours(int i, int rad, const std::int64_t c[3]) {
        const int lo = std::max(i - rad, -1), hi = std::min(i + rad, NET_SIZE);
        int up = i + 1, down = i - 1, m = 1;
        while (up < hi || down > lo) {
            const std::int64_t a = rad_power_[m++];
            if (up < hi) {
                for (int k = 0; k < 3; ++k) n_[up].c[k] -= a * (n_[up].c[k] - c[k]) / (1 << ALPHA_RAD_SHIFT);
                ++up;
            }
            if (down > lo) {
                for (int k = 0; k < 3; ++k) n_[down].c[k] -= a * (n_[down].c[k] - c[k]) / (1 << ALPHA_RAD_SHIFT);
                --down;
            }
        }
    }

    Neuron n_[NET_SIZE];
    std::int64_t rad_power_[INITIAL_RADIUS >> RADIUS_SHIFT] = {};
};

}  // namespace

// The palette keeps the network's order; by_green_ lists its indices sorted by green, and
// green_start_ gives the first position in that list whose green is not below a value, or COLOURS
// when there is none. index_of needs both.
NeuQuant::NeuQuant(std::span<const std::uint8_t> rgba, int sample_factor) {
    Network net;
    net.learn(rgba, sample_factor);
    palette_ = net.colours();
    by_green_.resize(COLOURS);
    std::iota(by_green_.begin(), by_green_.end(), std::uint8_t{0});
    std::stable_sort(by_green_.begin(), by_green_.end(),
                     [&](std::uint8_t a, std::uint8_t b) { return palette_[a][1] < palette_[b][1]; });
    int pos = 0;
    for (int g = 0; g < 256; ++g) {
        while (pos < COLOURS && palette_[by_green_[pos]][1] < g) ++pos;
        green_start_[g] = pos;
    }
}

std::uint8_t NeuQuant::index_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) const noexcept {
    // Outward from the colours of the same green: a colour whose green alone is
    // farther than the best found cannot be nearer.
    int best = INT_MAX;
    std::uint8_t best_index = 0;
    auto consider = [&](int pos) {
        const PaletteColour& p = palette_[by_green_[pos]];
        const int dg = std::abs(int(p[1]) - g);
        // Greens only move away along one direction, so this ends that side's walk: with a best of
        // 12 for green 100, the upward side stops at 112 and the downward at 88.
        if (dg >= best) return false;
        const int d = dg + std::abs(int(p[0]) - r) + std::abs(int(p[2]) - b);
        if (d < best) {
            best = d;
            best_index = by_green_[pos];
        }
        return true;
    };
    int up = green_start_[g], down = up - 1;
    bool go_up = up < COLOURS, go_down = down >= 0;
    while (go_up || go_down) {
        if (go_up) {
            go_up = consider(up) && ++up < COLOURS;
        }
        if (go_down) {
            go_down = consider(down) && --down >= 0;
        }
    }
    return best_index;
}

std::vector<std::uint8_t> NeuQuant::map(std::span<const std::uint8_t> rgba) const {
    const std::size_t pixels = rgba.size() / 4;
    std::vector<std::uint8_t> out(pixels);
    // Screens repeat colours a lot: remember recent answers.
    constexpr std::size_t kCache = 1 << 14;
    // Direct-mapped: a colour overwrites whichever one held its slot, which costs only another
    // search. The filler cannot match a key, as a key has just 24 bits.
    std::vector<std::uint32_t> keys(kCache, 0xFFFFFFFFu);
    std::vector<std::uint8_t> answers(kCache);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgba.data() + i * 4;
        const std::uint32_t key = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        const std::size_t slot = (key * 2654435761u) >> (32 - 14);
        if (keys[slot] != key) {
            keys[slot] = key;
            answers[slot] = index_of(p[0], p[1], p[2]);
        }
        out[i] = answers[slot];
    }
    return out;
}

// ---- LZW ----

namespace {

constexpr int MAX_CODE_BITS = 12;
constexpr std::uint32_t MAX_CODES = 1u << MAX_CODE_BITS;

// Packs codes with the lowest bit first, as GIF's LZW stream wants. Putting 256 and then 5 at 9
// bits each gives the bytes 0 and 11, with 2 bits waiting; flush writes those, padded with zero
// bits, and must come before out is read.
class BitWriter {
public:
    void put(std::uint32_t code, int bits) {
        acc_ |= std::uint64_t(code) << count_;
        count_ += bits;
        while (count_ >= 8) {
            out.push_back(std::uint8_t(acc_ & 0xFF));
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    void flush() {
        if (count_ > 0) out.push_back(std::uint8_t(acc_ & 0xFF));
        acc_ = 0;
        count_ = 0;
    }
    std::vector<std::uint8_t> out;

private:
    std::uint64_t acc_ = 0;
    int count_ = 0;
};

// Strings known so far, as (prefix code, next index) -> code, in an open-addressed
// table that is emptied by moving to a new generation.
class CodeTable {
public:
    CodeTable() : keys_(kSlots), codes_(kSlots), generation_of_(kSlots, 0) {}
    void clear() noexcept { ++generation_; }
    std::optional<std::uint16_t> find(std::uint32_t key) const noexcept {
        // A free slot ends the probe. One is there because the table is at most half full and a
        // new generation frees every slot.
        for (std::size_t s = slot_of(key);; s = (s + 1) & (kSlots - 1)) {
            if (generation_of_[s] != generation_) return std::nullopt;
            if (keys_[s] == key) return codes_[s];
        }
    }
    // The key must not be in the table yet: the first free slot is taken without comparing keys.
    void add(std::uint32_t key, std::uint16_t code) noexcept {
        std::size_t s = slot_of(key);
        while (generation_of_[s] == generation_) s = (s + 1) & (kSlots - 1);
        keys_[s] = key;
        codes_[s] = code;
        generation_of_[s] = generation_;
    }

private:
    static constexpr std::size_t kSlots = 1 << 13;  // at most 4096 entries: half full
    static std::size_t slot_of(std::uint32_t key) noexcept { return (key * 2654435761u) >> (32 - 13); }
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint16_t> codes_;
    std::vector<std::uint32_t> generation_of_;
    std::uint32_t generation_ = 1;
};

}  // namespace

// Greedy LZW: prefix is the code of the longest known string ending at the current pixel, written
// once the next pixel makes a string not in the table. With a code size of 2, the pixels 1, 1, 1
// give the codes 4 (clear), 1, 6 (the new string 1, 1) and 5 (end).
std::vector<std::uint8_t> gif_lzw_encode(std::span<const std::uint8_t> indices, int min_code_size) {
    min_code_size = std::clamp(min_code_size, 2, 8);
    const std::uint32_t clear = 1u << min_code_size, end = clear + 1;
    BitWriter w;
    CodeTable table;
    int bits = min_code_size + 1;
    std::uint32_t next = end + 1;
    w.put(clear, bits);
    if (indices.empty()) {
        w.put(end, bits);
        w.flush();
        return std::move(w.out);
    }
    // The mask keeps each index below the clear code; larger ones lose their high bits.
    std::uint32_t prefix = indices[0] & (clear - 1);
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint32_t c = indices[i] & (clear - 1);
        const std::uint32_t key = (prefix << 8) | c;
        if (auto known = table.find(key)) {
            prefix = *known;
            continue;
        }
        w.put(prefix, bits);
        if (next < MAX_CODES) {
            table.add(key, std::uint16_t(next++));
            // The reader adds its entry one code later: it widens when it reaches
            // 2^bits, which is one entry after the writer did.
            if (next > (1u << bits) && bits < MAX_CODE_BITS) ++bits;
        } else {
            // The table is full at 4096 codes. The clear code still goes out at the old width,
            // because the reader returns to the short one only after seeing it; the pixel c is
            // carried over as the new prefix.
            w.put(clear, bits);
            table.clear();
            bits = min_code_size + 1;
            next = end + 1;
        }
        prefix = c;
    }
    w.put(prefix, bits);
    w.put(end, bits);
    w.flush();
    return std::move(w.out);
}

// ---- The file ----

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v & 0xFF));
    b.push_back(std::uint8_t((v >> 8) & 0xFF));
}

}  // namespace

// Repeats until all is written, in pieces of at most 1 GiB because WriteFile takes a DWORD length.
// An empty span succeeds without a call; a call that writes nothing is an error, or the loop would
// not end.
Status GifWriter::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file_, bytes.data() + done, chunk, &written, nullptr)) return fail_last("write gif");
        if (written == 0) return fail("write gif: nothing written");
        done += written;
    }
    return {};
}

namespace {

// R, G and B of an R, G, B, A pixel as one number (alpha left out).
std::uint32_t rgb_at(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

// The smallest rectangle holding every pixel that differs from `previous`; the whole
// frame without one; none when nothing changed.
struct Rect {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
};
// Both buffers must hold width * height pixels unless previous is empty. Each row is scanned
// inward from both ends, so pixels between two changed ones are not compared. One changed pixel at
// (5, 3) gives left and right 5, top and bottom 3, and so a 1 x 1 rectangle.
std::optional<Rect> changed_rect(std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> previous,
                                 std::uint32_t width, std::uint32_t height) {
    if (previous.empty()) return Rect{0, 0, width, height};
    std::uint32_t left = width, right = 0, top = height, bottom = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* a = rgba.data() + std::size_t(y) * width * 4;
        const std::uint8_t* b = previous.data() + std::size_t(y) * width * 4;
        std::uint32_t x = 0;
        while (x < width && rgb_at(a + x * 4) == rgb_at(b + x * 4)) ++x;
        if (x == width) continue;
        std::uint32_t last = width - 1;
        while (last > x && rgb_at(a + last * 4) == rgb_at(b + last * 4)) --last;
        left = std::min(left, x);
        right = std::max(right, last);
        top = std::min(top, y);
        bottom = y;
    }
    if (top == height) return std::nullopt;
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

// Up to `limit` distinct colours, each with its index in order of first appearance.
class ColourIndex {
public:
    // The limit of 256 its caller passes fills a quarter of the 1024 slots, so probes in add end
    // at a free one, and each index fits in a byte.
    explicit ColourIndex(std::size_t limit) : limit_(limit), keys_(1024, kEmpty), values_(1024) {}
    // False once a colour past the limit turned up.
    bool add(std::uint32_t rgb) {
        if (over_) return false;
        std::size_t s = slot(rgb);
        while (keys_[s] != kEmpty) {
            if (keys_[s] == rgb) return true;
            s = (s + 1) & 1023;
        }
        // A colour already in the table is accepted even at the limit; a new one past it makes
        // this call and all later ones fail.
        if (colours.size() == limit_) {
            over_ = true;
            return false;
        }
        keys_[s] = rgb;
        values_[s] = std::uint8_t(colours.size());
        colours.push_back(rgb);
        return true;
    }
    // The colour must have been accepted by add; the probe has no other end.
    std::uint8_t index_of(std::uint32_t rgb) const noexcept {
        std::size_t s = slot(rgb);
        while (keys_[s] != rgb) s = (s + 1) & 1023;
        return values_[s];
    }
    std::vector<std::uint32_t> colours;

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static std::size_t slot(std::uint32_t rgb) noexcept { return (rgb * 2654435761u) >> 22; }
    std::size_t limit_;
    bool over_ = false;
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint8_t> values_;
};

}  // namespace

// Returns a graphic control extension, an image descriptor, a colour table and the LZW data,
// without a file header. It keeps no state between calls, so frames can be encoded in parallel.
// previous must be the frame shown just before, at the same size; if it is empty or too short, the
// whole frame is written.
Result<std::vector<std::uint8_t>> encode_gif_frame(std::span<const std::uint8_t> rgba,
                                                   std::span<const std::uint8_t> previous, std::uint32_t width,
                                                   std::uint32_t height, std::uint16_t delay_cs, int speed) {
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return fail("gif frame of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is out of range");
    const std::size_t bytes = std::size_t(width) * height * 4;
    if (rgba.size() < bytes) return fail("gif frame is smaller than its size");
    rgba = rgba.first(bytes);
    if (previous.size() < bytes) previous = {};
    else previous = previous.first(bytes);

    // Only what changed is written; inside its rectangle the unchanged pixels are
    // transparent and the frame before shows through. Nothing changed: one clear pixel.
    const std::optional<Rect> changed = changed_rect(rgba, previous, width, height);
    // An unchanged frame still needs a block, or its delay would be lost from the timing.
    const Rect rect = changed.value_or(Rect{0, 0, 1, 1});
    const std::size_t n = std::size_t(rect.width) * rect.height;
    std::vector<std::uint8_t> keep(n, 1);  // 1: written, 0: transparent
    bool transparent = !changed;
    if (!changed) keep[0] = 0;
    ColourIndex exact(256);
    bool few = true;
    for (std::uint32_t y = 0; changed && y < rect.height; ++y) {
        const std::size_t row = (std::size_t(rect.top) + y) * width + rect.left;
        for (std::uint32_t x = 0; x < rect.width; ++x) {
            const std::uint8_t* p = rgba.data() + (row + x) * 4;
            if (!previous.empty() && rgb_at(p) == rgb_at(previous.data() + (row + x) * 4)) {
                keep[std::size_t(y) * rect.width + x] = 0;
                transparent = true;
                continue;
            }
            few = few && exact.add(rgb_at(p));
        }
    }
    // Screen content often has few colours: then the table holds exactly them.
    if (few && transparent && exact.colours.size() == 256) few = false;

    std::vector<PaletteColour> table;
    std::vector<std::uint8_t> indices(n);
    std::uint8_t clear_index = 0;
    auto pixel = [&](std::size_t k) {
        const std::size_t y = k / rect.width, x = k % rect.width;
        return rgba.data() + ((std::size_t(rect.top) + y) * width + rect.left + x) * 4;
    };
    if (few) {
        for (std::uint32_t c : exact.colours)
            table.push_back(PaletteColour{std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
        // The transparent colour takes the entry after the exact ones: index 255 at most, when
        // there are 255 of them. With 256 colours and no transparent pixel the value wraps to 0
        // and is not used.
        clear_index = std::uint8_t(table.size());
        if (transparent) table.push_back(PaletteColour{0, 0, 0});
        for (std::size_t k = 0; k < n; ++k) indices[k] = keep[k] ? exact.index_of(rgb_at(pixel(k))) : clear_index;
    } else {
        // Pixels that show through take no part in the palette. The count of the others sets the
        // sample factor: 100,000 / 14,400 gives 6, one pixel in six, unless speed is lower.
        std::vector<std::uint8_t> learn;
        learn.reserve(n * 4);
        for (std::size_t k = 0; k < n; ++k)
            if (keep[k]) learn.insert(learn.end(), pixel(k), pixel(k) + 4);
        // A small rectangle gives the network too few samples at the full frame's speed:
        // it learns from about as many pixels as a whole 480-wide frame at that speed would give.
        const NeuQuant quant(learn, std::clamp(int(learn.size() / 4 / 14'400), 1, std::max(speed, 1)));
        table = quant.palette();
        // The transparent index is the colour nearest to another one; its pixels take the other.
        std::uint8_t twin = 0;
        if (transparent) {
            int best = INT_MAX;
            for (int i = 0; i < NeuQuant::COLOURS; ++i)
                for (int j = i + 1; j < NeuQuant::COLOURS; ++j) {
                    const int d = std::abs(table[i][0] - table[j][0]) + std::abs(table[i][1] - table[j][1]) +
                                  std::abs(table[i][2] - table[j][2]);
                    if (d < best) {
                        best = d;
                        clear_index = std::uint8_t(j);
                        twin = std::uint8_t(i);
                    }
                }
        }
        constexpr std::size_t kCache = 1 << 14;
        std::vector<std::uint32_t> keys(kCache, 0xFFFFFFFFu);
        std::vector<std::uint8_t> answers(kCache);
        for (std::size_t k = 0; k < n; ++k) {
            if (!keep[k]) {
                indices[k] = clear_index;
                continue;
            }
            const std::uint8_t* p = pixel(k);
            const std::uint32_t key = rgb_at(p);
            const std::size_t slot = (key * 2654435761u) >> (32 - 14);
            if (keys[slot] != key) {
                keys[slot] = key;
                std::uint8_t i = quant.index_of(p[0], p[1], p[2]);
                // Swapped before the answer is stored, so that cached answers never name the
                // transparent index.
                if (transparent && i == clear_index) i = twin;
                answers[slot] = i;
            }
            indices[k] = answers[slot];
        }
    }
    // GIF colour tables hold a power of two from 2 to 256 entries: 5 colours give 3 bits and are
    // padded with black to 8.
    int bits = 1;
    while ((std::size_t(1) << bits) < table.size()) ++bits;
    table.resize(std::size_t(1) << bits, PaletteColour{0, 0, 0});

    std::vector<std::uint8_t> b;
    // Graphic control: the frame stays in place when the next comes (disposal 1), with
    // its transparent index when it has one.
    b.insert(b.end(), {0x21, 0xF9, 0x04, std::uint8_t(0x04 | (transparent ? 1 : 0))});
    put16(b, delay_cs);
    b.insert(b.end(), {transparent ? clear_index : std::uint8_t(0), 0x00});
    b.push_back(0x2C);
    put16(b, rect.left);
    put16(b, rect.top);
    put16(b, rect.width);
    put16(b, rect.height);
    // 0x80 announces a local colour table; the low three bits give its size as 2^(value + 1), so 8
    // bits are stored as 7.
    b.push_back(std::uint8_t(0x80 | (bits - 1)));
    for (const PaletteColour& c : table) b.insert(b.end(), c.begin(), c.end());
    // GIF's LZW starts at 2 bits even for a two-colour table.
    const int min_code_size = std::max(bits, 2);
    const std::vector<std::uint8_t> data = gif_lzw_encode(indices, min_code_size);
    b.push_back(std::uint8_t(min_code_size));
    // The data goes out in pieces of up to 255 bytes, each behind its length, and a zero length
    // ends them: 600 bytes become 255, 255 and 90.
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t k = std::min<std::size_t>(255, data.size() - at);
        b.push_back(std::uint8_t(k));
        b.insert(b.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + k));
    }
    b.push_back(0);
    return b;
}

Status GifWriter::add_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                            std::uint16_t delay_cs) {
    const std::vector<std::uint8_t> block = QC_TRY(encode_gif_frame(rgba, previous_, width, height, delay_cs, speed_));
    QC_CHECK(add_encoded_frame(block, width, height));
    // Changes only after the block is written, so a failed frame never becomes the one the next is
    // compared with.
    previous_.assign(rgba.begin(), rgba.begin() + std::ptrdiff_t(std::size_t(width) * height * 4));
    return {};
}

// Takes blocks in playing order, each already encoded against the frame before it. previous_ is
// not touched, so add_frame would go on comparing with the last frame it wrote itself.
Status GifWriter::add_encoded_frame(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height) {
    // The header waits for the first frame because it carries that frame's size as the canvas
    // size; later sizes do not change it.
    if (!started_) {
        std::vector<std::uint8_t> b;
        const std::uint8_t header[] = {'G', 'I', 'F', '8', '9', 'a'};
        b.insert(b.end(), std::begin(header), std::end(header));
        put16(b, width);
        put16(b, height);
        b.push_back(0x70);  // no global colour table, 8 bits of colour resolution
        b.push_back(0);     // background index
        b.push_back(0);     // square pixels
        const std::uint8_t looping[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
        b.insert(b.end(), std::begin(looping), std::end(looping));
        put16(b, loops_);
        b.push_back(0);
        QC_CHECK(write(b));
        started_ = true;
    }
    QC_CHECK(write(block));
    ++frames_;
    return {};
}

// Ends the stream, so no frame may follow. It writes no header of its own and neither flushes nor
// closes file_.
Status GifWriter::finish() {
    const std::uint8_t trailer[] = {0x3B};
    return write(trailer);
}

fs::path gif_partial_path(const fs::path& gif_path, std::uint64_t n) {
    return with_extension(recording_partial_path(gif_path, n), L"gif");
}

// Decodes every frame, not just the header, so a damaged one fails here. The file must not be open
// for writing elsewhere, as this handle shares reading only.
Result<std::uint32_t> count_gif_frames(const fs::path& path) {
    // Declared before the interfaces, so that it ends after they are released.
    ComScope com;
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail_last("reopen gif");
    ComPtr<IWICImagingFactory> factory;
    QC_HR(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           factory.put_void()),
          "read gif header");
    ComPtr<IWICBitmapDecoder> decoder;
    QC_HR(factory->CreateDecoderFromFileHandle(reinterpret_cast<ULONG_PTR>(file.get()), nullptr,
                                               WICDecodeMetadataCacheOnLoad, decoder.put()),
          "read gif header");
    GUID format{};
    QC_HR(decoder->GetContainerFormat(&format), "read gif header");
    if (format != GUID_ContainerFormatGif) return fail(make_error("not a gif file").context("read gif header"));
    UINT count = 0;
    QC_HR(decoder->GetFrameCount(&count), "read gif header");
    std::vector<std::uint8_t> pixels;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IWICBitmapFrameDecode> frame;
        QC_HR(decoder->GetFrame(i, frame.put()), "decode gif frame");
        UINT w = 0, h = 0;
        QC_HR(frame->GetSize(&w, &h), "decode gif frame");
        // Reading the pixels is what proves the frame decodes.
        ComPtr<IWICFormatConverter> converter;
        QC_HR(factory->CreateFormatConverter(converter.put()), "decode gif frame");
        QC_HR(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeCustom),
              "decode gif frame");
        pixels.resize(std::size_t(w) * h * 4);
        QC_HR(converter->CopyPixels(nullptr, w * 4, UINT(pixels.size()), pixels.data()), "decode gif frame");
    }
    if (count == 0) return fail("gif has no frames");
    return std::uint32_t(count);
}

// Expects frames already thinned to one per 100 ms; fps only picks the delay, and any value but 60
// counts as 30. On an encoding or validation failure the partial is deleted; when only the final
// move fails it is kept, since it is a complete GIF by then.
Status export_recording_gif(const std::vector<GifFrame>& frames, const fs::path& gif_path, std::uint64_t n,
                            std::uint32_t fps) {
    // Written over the empty partial a recording keeps as the mark of the GIF it owes, so
    // that no moment passes without one.
    const fs::path partial = gif_partial_path(gif_path, n);
    // Every kept frame stands for the same stretch of video: 3 frames at 30 fps or
    // 6 at 60, 100 ms either way.
    const std::uint32_t step = fps == 60 ? 6 : 3;
    const std::uint16_t delay_cs = std::uint16_t(step * 100 / (fps == 60 ? 60 : 30));

    // A lambda, so that the file is closed on each way out. It is opened without sharing, so until
    // then count_gif_frames could not reopen it and it could be neither deleted nor moved.
    auto encode = [&]() -> Status {
        UniqueFile file(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
        if (!file) return fail_last("create gif");
        GifWriter writer(file.get(), GIF_NEUQUANT_SPEED, 0);
        // Frames whose pixels fall short of their size are dropped before pairing, so that each
        // kept frame is compared with the one really written before it.
        std::vector<const GifFrame*> kept;
        for (const GifFrame& f : frames)
            if (f.rgba.size() >= std::size_t(f.width) * f.height * 4) kept.push_back(&f);
        // Frames have palettes of their own, so they are quantised and compressed side by
        // side (this runs on the UI thread), a batch at a time to bound what is held.
        const std::size_t batch = std::max<std::size_t>(1, pool_thread_count() * 2);
        std::vector<Result<std::vector<std::uint8_t>>> blocks;
        for (std::size_t first = 0; first < kept.size(); first += batch) {
            const std::size_t count = std::min(batch, kept.size() - first);
            blocks.assign(count, std::vector<std::uint8_t>{});
            parallel_for(count, [&](std::size_t i) {
                const GifFrame& f = *kept[first + i];
                // Each frame is written against the one before it.
                const GifFrame* before = first + i > 0 ? kept[first + i - 1] : nullptr;
                // The comparison goes pixel by pixel at one width, so a frame after one of another
                // size is written whole.
                const bool same_size = before && before->width == f.width && before->height == f.height;
                blocks[i] = encode_gif_frame(f.rgba, same_size ? std::span<const std::uint8_t>(before->rgba)
                                                               : std::span<const std::uint8_t>{},
                                             f.width, f.height, delay_cs, GIF_NEUQUANT_SPEED);
            });
            // Written in frame order, since each block builds on the one before. The first error
            // ends the export.
            for (std::size_t i = 0; i < count; ++i) {
                if (!blocks[i]) return std::unexpected(std::move(blocks[i].error()));
                const GifFrame& f = *kept[first + i];
                QC_CHECK(writer.add_encoded_frame(*blocks[i], f.width, f.height));
            }
        }
        QC_CHECK(writer.finish());
        if (!FlushFileBuffers(file.get())) return fail_last("flush gif");
        return {};
    };
    if (auto encoded = encode(); !encoded) {
        remove_file_quietly(partial);
        return std::unexpected(std::move(encoded.error()).context("encode gif"));
    }
    if (auto decoded = count_gif_frames(partial); !decoded) {
        remove_file_quietly(partial);
        return std::unexpected(std::move(decoded.error()).context("validate gif"));
    }
    if (!MoveFileExW(partial.c_str(), gif_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_error("publish gif; recovery file kept at " + path_utf8(partial)));
    return {};
}

// Reads one picture ahead: next is the first one not yet due, and empty once the stream ends.
// shown keeps the latest one due, sampled to the GIF's size.
Status export_gif_of_recording(const fs::path& video, const fs::path& gif_path, std::uint64_t n) {
    start_media_foundation();
    VideoReader v = QC_TRY(with_context(open_video_reader(video, ReaderStreams::VideoOnly), "read the recording"));
    const GifSize size = gif_frame_size(v.width, v.height);
    auto read = [&]() { return with_context(read_video_frame(v), "read the recording"); };
    std::optional<DecodedFrame> next = QC_TRY(read());
    if (!next) return fail("the recording has no frames to make a GIF of");
    // Stands in for a missing duration; a frame rate of 0 counts as 1, which avoids dividing by
    // zero.
    const std::int64_t period = TICKS_PER_SECOND / std::max<std::uint32_t>(v.frame_rate, 1);
    // One frame per 100 ms from the recording's start, as the recorder keeps them: the
    // picture on screen at each slot, up to where the last picture ends.
    const std::int64_t origin = next->timestamp;
    std::int64_t end = origin;
    GifFrame shown;
    std::vector<GifFrame> frames;
    // Pictures at 0 and 250 ms, the second lasting 150 ms: slots 0, 100 and 200 keep the first,
    // slot 300 the second, and slot 400 is past the end. GIF_MAX_FRAMES caps the result; what a
    // longer video holds after that is left out.
    for (std::uint32_t k = 0; k < GIF_MAX_FRAMES; ++k) {
        const std::int64_t slot = origin + std::int64_t(k) * GIF_FRAME_INTERVAL;
        while (next && next->timestamp <= slot + FRAME_TIME_TOLERANCE) {
            sample_gif_frame(next->bytes, v.width, v.height, size, shown);
            end = next->timestamp + (next->duration > 0 ? next->duration : period);
            next = QC_TRY(read());
        }
        if (!next && slot >= end) break;
        // Copied, not moved, as the next slot may need the same picture.
        frames.push_back(shown);
    }
    // export_recording_gif tells only 60 from the rest, so the rate is rounded to 60 or 30; the
    // delay is 10 hundredths of a second in both cases.
    return export_recording_gif(frames, gif_path, n, v.frame_rate >= 45 ? 60 : 30);
}

}  // namespace qc
