#include "standin/ocr_standin.h"

#include "text.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <mutex>
#include <queue>
#include <string_view>

namespace qc {
namespace {

// Glyph shapes and picture columns are kept as one bit mask per pixel column: bit b is
// the row (cell top - MASK_HEADROOM + b). The tallest cell must fit with room above
// and below.
using ColumnMask = std::uint64_t;
constexpr int MASK_HEADROOM = 8;
constexpr int MASK_ROWS = 64;

// Characters in order of preference: when two render alike, the earlier one is read.
constexpr std::string_view CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
// Shapes that a stray line or speck of a picture matches as easily as text.
constexpr std::string_view FEATURELESS = ".,'`-_|lI:;!";

struct Glyph {
    char ch = 0;
    int advance = 0;
    int ink_left = 0;    // first ink column, relative to the pen position
    int ink_width = 0;
    int ink_top = 0;     // ink rows relative to the cell top, bottom exclusive
    int ink_bottom = 0;
    int ink_count = 0;
    std::vector<ColumnMask> columns;  // ink_width masks
};

struct SizeTemplates {
    int pixels = 0;
    int cell_height = 0;
    int space_advance = 0;
    int widest = 0;
    int furthest_left = 0;   // least ink column relative to the pen, over all glyphs
    int furthest_right = 0;  // most ink columns beyond the advance, over all glyphs
    std::vector<Glyph> glyphs;
    std::vector<int> tops;     // distinct ink_top values
    std::vector<int> bottoms;  // distinct ink_bottom values
};

struct Templates {
    std::vector<SizeTemplates> sizes;
    int tallest_cell = 0;
};

ColumnMask rows_mask(int from, int to) {  // bits [from, to)
    from = std::clamp(from, 0, MASK_ROWS);
    to = std::clamp(to, 0, MASK_ROWS);
    if (to <= from) return 0;
    ColumnMask upper = to == MASK_ROWS ? ~ColumnMask(0) : (ColumnMask(1) << to) - 1;
    return upper & ~((ColumnMask(1) << from) - 1);
}

Result<SizeTemplates> render_size(int pixels) {
    MemoryDc dc(CreateCompatibleDC(nullptr));
    if (!dc) return fail_last("memory device context");
    GdiObject font = make_ocr_standin_font(pixels);
    if (!font) return fail_last("stand-in font");
    Selected font_in(dc.get(), font.get());
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc.get(), LF_FACESIZE, face);
    if (std::wstring_view(face) != OCR_STANDIN_FACE)
        return fail(to_utf8(OCR_STANDIN_FACE) + " is not installed (GDI chose " + to_utf8(face) + ")");
    TEXTMETRICW tm{};
    if (!GetTextMetricsW(dc.get(), &tm)) return fail_last("text metrics");
    SizeTemplates out;
    out.pixels = pixels;
    out.cell_height = tm.tmHeight;
    if (out.cell_height + 2 * MASK_HEADROOM > MASK_ROWS) return fail("stand-in font size too large");

    const int pen_x = 2 * pixels;
    const int width = 6 * pixels;
    const int height = out.cell_height + 2 * MASK_HEADROOM;
    BITMAPINFO bmi = top_down_dib_info(width, height);
    void* bits = nullptr;
    GdiObject bitmap(CreateDIBSection(dc.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || !bits) return fail_last("glyph bitmap");
    Selected bitmap_in(dc.get(), bitmap.get());
    SetBkMode(dc.get(), TRANSPARENT);
    SetTextColor(dc.get(), RGB(255, 255, 255));
    const auto* px = static_cast<const std::uint32_t*>(bits);

    SIZE space{};
    GetTextExtentPoint32W(dc.get(), L" ", 1, &space);
    out.space_advance = space.cx;
    for (char c : CHARACTERS) {
        std::fill_n(static_cast<std::uint32_t*>(bits), std::size_t(width) * height, 0u);
        wchar_t wc = static_cast<wchar_t>(c);
        TextOutW(dc.get(), pen_x, MASK_HEADROOM, &wc, 1);
        GdiFlush();
        SIZE extent{};
        GetTextExtentPoint32W(dc.get(), &wc, 1, &extent);
        int x0 = width, x1 = -1, y0 = height, y1 = -1, count = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (px[std::size_t(y) * width + x] & 0xFFFFFFu) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                    ++count;
                }
        if (count == 0) continue;
        Glyph g;
        g.ch = c;
        g.advance = extent.cx;
        g.ink_left = x0 - pen_x;
        g.ink_width = x1 - x0 + 1;
        g.ink_top = y0 - MASK_HEADROOM;
        g.ink_bottom = y1 + 1 - MASK_HEADROOM;
        g.ink_count = count;
        g.columns.assign(std::size_t(g.ink_width), 0);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (px[std::size_t(y) * width + x] & 0xFFFFFFu) g.columns[std::size_t(x - x0)] |= ColumnMask(1) << y;
        const bool twin = std::ranges::any_of(out.glyphs, [&](const Glyph& o) {
            return o.ink_top == g.ink_top && o.columns == g.columns;
        });
        if (twin) continue;
        out.widest = std::max(out.widest, g.ink_width);
        out.furthest_left = std::min(out.furthest_left, g.ink_left);
        out.furthest_right = std::max(out.furthest_right, g.ink_left + g.ink_width - g.advance);
        out.tops.push_back(g.ink_top);
        out.bottoms.push_back(g.ink_bottom);
        out.glyphs.push_back(std::move(g));
    }
    for (auto* v : {&out.tops, &out.bottoms}) {
        std::ranges::sort(*v);
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return out;
}

Result<const Templates*> templates() {
    static std::mutex lock;
    static std::optional<Templates> made;
    std::lock_guard guard(lock);
    if (made) return &*made;
    Templates t;
    for (int pixels : OCR_STANDIN_SIZES) {
        auto size = render_size(pixels);
        if (!size) return fail(std::move(size.error()).context("create OCR engine"));
        t.tallest_cell = std::max(t.tallest_cell, size->cell_height);
        t.sizes.push_back(std::move(*size));
    }
    made = std::move(t);
    return &*made;
}

// ---- The picture as ink ----

struct InkMap {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> ink;  // 1 = ink
    [[nodiscard]] bool at(std::int32_t x, std::int32_t y) const {
        return x >= 0 && y >= 0 && x < width && y < height && ink[std::size_t(y) * width + x] != 0;
    }
};

// Ink is whatever differs clearly from the most common colour.
InkMap ink_of(const RgbaImage& image) {
    InkMap m;
    m.width = std::int32_t(image.width);
    m.height = std::int32_t(image.height);
    const std::size_t n = std::size_t(image.width) * image.height;
    m.ink.assign(n, 0);
    if (n == 0) return m;
    std::vector<std::uint32_t> histogram(1u << 15, 0);
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += 4) ++histogram[(p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)];
    const std::size_t mode = std::size_t(std::ranges::max_element(histogram) - histogram.begin());
    const int bg[3] = {int((mode >> 10) & 31) * 8 + 4, int((mode >> 5) & 31) * 8 + 4, int(mode & 31) * 8 + 4};
    p = image.pixels.data();
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        const int d = std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
        m.ink[i] = d > 96 ? 1 : 0;
    }
    return m;
}

// Clears connected shapes that no glyph of any size can be part of: taller than the
// tallest cell, or far wider than a word's letters that touch.
void drop_large_shapes(InkMap& m, int tallest_cell) {
    const std::int32_t w = m.width, h = m.height;
    std::vector<std::uint32_t> stack, members;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            const std::size_t start = std::size_t(y) * w + x;
            if (m.ink[start] != 1) continue;
            m.ink[start] = 2;  // seen
            stack.assign(1, std::uint32_t(start));
            members.clear();
            std::int32_t x0 = x, x1 = x, y0 = y, y1 = y;
            while (!stack.empty()) {
                const std::uint32_t i = stack.back();
                stack.pop_back();
                members.push_back(i);
                const std::int32_t cx = std::int32_t(i % std::uint32_t(w)), cy = std::int32_t(i / std::uint32_t(w));
                x0 = std::min(x0, cx), x1 = std::max(x1, cx), y0 = std::min(y0, cy), y1 = std::max(y1, cy);
                for (std::int32_t dy = -1; dy <= 1; ++dy)
                    for (std::int32_t dx = -1; dx <= 1; ++dx) {
                        const std::int32_t nx = cx + dx, ny = cy + dy;
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        const std::size_t j = std::size_t(ny) * w + nx;
                        if (m.ink[j] != 1) continue;
                        m.ink[j] = 2;
                        stack.push_back(std::uint32_t(j));
                    }
            }
            const bool large = y1 - y0 + 1 > tallest_cell || x1 - x0 + 1 > 6 * tallest_cell;
            for (std::uint32_t i : members) m.ink[i] = large ? 0 : 3;
        }
    for (auto& v : m.ink) v = v == 3 ? 1 : 0;
}

struct RowRange {
    std::int32_t top = 0, bottom = 0;  // bottom exclusive
};

// Runs of rows with ink inside [range.top, range.bottom).
std::vector<RowRange> ink_bands(const InkMap& m, RowRange range) {
    std::vector<RowRange> bands;
    std::int32_t open = -1;
    for (std::int32_t y = range.top; y < range.bottom; ++y) {
        const auto* row = m.ink.data() + std::size_t(y) * m.width;
        const bool any = std::find(row, row + m.width, std::uint8_t(1)) != row + m.width;
        if (any && open < 0) open = y;
        if (!any && open >= 0) {
            bands.push_back({open, y});
            open = -1;
        }
    }
    if (open >= 0) bands.push_back({open, range.bottom});
    return bands;
}

// ---- Reading one band ----

struct Placement {
    const Glyph* glyph = nullptr;
    std::int32_t left = 0;  // picture column of the glyph's first ink column
    [[nodiscard]] std::int32_t right() const { return left + glyph->ink_width; }
    [[nodiscard]] std::int32_t pen() const { return left - glyph->ink_left; }
};

struct Reading {
    const SizeTemplates* size = nullptr;
    std::int32_t cell_top = 0;
    std::vector<Placement> chain;
    std::int64_t cost = 0;
};

// Picture columns of one band as masks aligned to a cell top.
struct BandColumns {
    std::int32_t x0 = 0, x1 = 0;  // ink columns [x0, x1)
    std::int32_t cell_top = 0;
    std::vector<ColumnMask> masks;  // x1 - x0 entries
    [[nodiscard]] ColumnMask at(std::int32_t x) const {
        return x < x0 || x >= x1 ? 0 : masks[std::size_t(x - x0)];
    }
};

BandColumns band_columns(const InkMap& m, RowRange band, std::int32_t x0, std::int32_t x1, std::int32_t cell_top) {
    BandColumns c;
    c.x0 = x0, c.x1 = x1, c.cell_top = cell_top;
    c.masks.assign(std::size_t(x1 - x0), 0);
    const std::int32_t first = std::max(band.top, cell_top - MASK_HEADROOM);
    const std::int32_t last = std::min(band.bottom, cell_top - MASK_HEADROOM + MASK_ROWS);
    for (std::int32_t y = first; y < last; ++y) {
        const ColumnMask bit = ColumnMask(1) << (y - cell_top + MASK_HEADROOM);
        const auto* row = m.ink.data() + std::size_t(y) * m.width;
        for (std::int32_t x = x0; x < x1; ++x)
            if (row[x]) c.masks[std::size_t(x - x0)] |= bit;
    }
    return c;
}

bool fits(const BandColumns& cols, const Glyph& g, std::int32_t left) {
    for (int i = 0; i < g.ink_width; ++i) {
        const ColumnMask want = g.columns[std::size_t(i)];
        if ((cols.at(left + i) & want) != want) return false;
    }
    return true;
}

// Costs: every ink pixel left unexplained, and a little for every glyph, so the reading
// that explains the band with the fewest glyphs wins.
constexpr std::int64_t UNEXPLAINED = 4;
constexpr std::int64_t PER_GLYPH = 1;
// How far, in pixels, a glyph's pen may sit from its predecessor's advance within a word.
constexpr std::int32_t PEN_SLACK = 2;

// The best chain of glyphs, left to right, for one size and cell top.
Reading read_hypothesis(const BandColumns& cols, const SizeTemplates& size, std::int64_t band_ink) {
    std::vector<Placement> found;
    for (std::int32_t left = cols.x0; left < cols.x1; ++left) {
        const ColumnMask here = cols.at(left);
        if (!here) continue;
        for (const Glyph& g : size.glyphs)
            if ((here & g.columns[0]) == g.columns[0] && fits(cols, g, left)) found.push_back({&g, left});
    }
    Reading r;
    r.size = &size;
    r.cell_top = cols.cell_top;
    r.cost = UNEXPLAINED * band_ink;
    if (found.empty()) return r;

    // A glyph may reach a few columns into its neighbour's (kerning, overhangs); right
    // edges only move on, so what a glyph adds is counted against the chain before it.
    const std::int32_t reach = std::max(1, size.pixels / 8);
    const std::size_t n = found.size();
    std::vector<std::int64_t> best(n);
    std::vector<std::int64_t> from(n, -1);
    std::vector<ColumnMask> earlier;
    // Pixels of q not inked by the chain that ends with p.
    auto added = [&](std::size_t q, std::int64_t p) {
        const Placement& pq = found[q];
        earlier.assign(std::size_t(pq.glyph->ink_width), 0);
        for (std::int64_t k = p; k >= 0 && found[std::size_t(k)].right() > pq.left; k = from[std::size_t(k)]) {
            const Placement& pk = found[std::size_t(k)];
            for (std::int32_t x = std::max(pk.left, pq.left); x < std::min(pk.right(), pq.right()); ++x)
                earlier[std::size_t(x - pq.left)] |= pk.glyph->columns[std::size_t(x - pk.left)];
        }
        int count = 0;
        for (int i = 0; i < pq.glyph->ink_width; ++i)
            count += std::popcount(pq.glyph->columns[std::size_t(i)] & ~earlier[std::size_t(i)]);
        return count;
    };
    // Finished glyphs (right edge at or before the current left edge) feed a running best.
    using Ending = std::pair<std::int32_t, std::size_t>;  // (right edge, index)
    std::priority_queue<Ending, std::vector<Ending>, std::greater<>> ending;
    std::int64_t settled_best = UNEXPLAINED * band_ink;
    std::int64_t settled_from = -1;
    for (std::size_t q = 0; q < n; ++q) {
        const Placement& pq = found[q];
        while (!ending.empty() && ending.top().first <= pq.left) {
            const std::size_t p = ending.top().second;
            ending.pop();
            if (best[p] < settled_best) settled_best = best[p], settled_from = std::int64_t(p);
        }
        best[q] = settled_best + PER_GLYPH - UNEXPLAINED * pq.glyph->ink_count;
        from[q] = settled_from;
        for (std::size_t k = q; k-- > 0;) {
            const Placement& pp = found[k];
            if (pp.left + size.widest <= pq.left) break;
            if (pp.left >= pq.left || pp.right() <= pq.left || pp.right() > pq.left + reach ||
                pp.right() >= pq.right())
                continue;
            const std::int64_t c = best[k] + PER_GLYPH - UNEXPLAINED * added(q, std::int64_t(k));
            if (c < best[q]) best[q] = c, from[q] = std::int64_t(k);
        }
        ending.push({pq.right(), q});
    }
    std::int64_t end = -1;
    for (std::size_t q = 0; q < n; ++q)
        if (best[q] < r.cost) r.cost = best[q], end = std::int64_t(q);
    for (std::int64_t k = end; k >= 0; k = from[std::size_t(k)]) r.chain.push_back(found[std::size_t(k)]);
    std::ranges::reverse(r.chain);
    return r;
}

// Cell tops that put the band's first and last ink rows where some glyph of this size
// has its own; only the first row when no top agrees with the last.
std::vector<std::int32_t> cell_tops(const SizeTemplates& size, RowRange band) {
    std::vector<std::int32_t> both, top_only;
    for (int t : size.tops) {
        const std::int32_t top = band.top - t;
        top_only.push_back(top);
        if (std::ranges::binary_search(size.bottoms, band.bottom - top)) both.push_back(top);
    }
    return both.empty() ? top_only : both;
}

struct ReadLine {
    std::int32_t cell_top = 0;
    std::int32_t left = 0;
    OcrEngineLine line;
};

std::int64_t band_ink_count(const InkMap& m, RowRange band) {
    std::int64_t n = 0;
    for (std::int32_t y = band.top; y < band.bottom; ++y) {
        const auto* row = m.ink.data() + std::size_t(y) * m.width;
        n += std::count(row, row + m.width, std::uint8_t(1));
    }
    return n;
}

// Reads the band's best explanation into words; clears the ink it explained.
// Gives false when nothing was read.
bool read_band(InkMap& m, const Templates& t, RowRange band, std::vector<ReadLine>& out) {
    std::int32_t x0 = m.width, x1 = 0;
    for (std::int32_t y = band.top; y < band.bottom; ++y) {
        const auto* row = m.ink.data() + std::size_t(y) * m.width;
        for (std::int32_t x = 0; x < m.width; ++x)
            if (row[x]) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
    }
    if (x1 <= x0) return false;
    const std::int64_t band_ink = band_ink_count(m, band);

    Reading best;
    best.cost = UNEXPLAINED * band_ink;
    BandColumns best_cols;
    for (const SizeTemplates& size : t.sizes) {
        for (std::int32_t top : cell_tops(size, band)) {
            BandColumns cols = band_columns(m, band, x0, x1, top);
            Reading r = read_hypothesis(cols, size, band_ink);
            if (!r.chain.empty() && r.cost < best.cost) {
                best = std::move(r);
                best_cols = std::move(cols);
            }
        }
    }
    if (best.chain.empty()) return false;

    // Every glyph must explain all ink around it together with its neighbours;
    // one that only covers part of something else is not text.
    std::vector<ColumnMask> explained(best_cols.masks.size(), 0);
    for (const Placement& p : best.chain)
        for (int i = 0; i < p.glyph->ink_width; ++i)
            explained[std::size_t(p.left + i - best_cols.x0)] |= p.glyph->columns[std::size_t(i)];
    auto explained_at = [&](std::int32_t x) {
        return x < best_cols.x0 || x >= best_cols.x1 ? ColumnMask(0) : explained[std::size_t(x - best_cols.x0)];
    };
    std::vector<bool> sound(best.chain.size());
    for (std::size_t k = 0; k < best.chain.size(); ++k) {
        const Placement& p = best.chain[k];
        const ColumnMask rows = rows_mask(p.glyph->ink_top - 1 + MASK_HEADROOM, p.glyph->ink_bottom + 1 + MASK_HEADROOM);
        bool ok = true;
        for (std::int32_t x = p.left - 1; x <= p.right() && ok; ++x)
            ok = (best_cols.at(x) & rows & ~explained_at(x)) == 0;
        sound[k] = ok;
    }

    // Words are runs of glyphs whose pens follow each other closer than half a space. A
    // word is reported only when each of its glyphs matches where it stands: sound, its pen
    // at its predecessor's advance (a run of text is drawn at the font's advances), and no
    // ink in the word or beside it that the matching words leave unexplained (a letter
    // outside the font, an accent, a smoothed or bold stroke). Otherwise the word is left
    // out whole rather than guessed or split around what was not understood, and its ink
    // stays unread.
    const SizeTemplates& size = *best.size;
    const std::int32_t word_gap = std::max(2, (size.space_advance + 1) / 2);
    auto pen_gap = [&](std::size_t k) {
        const Placement& prev = best.chain[k - 1];
        return best.chain[k].pen() - (prev.pen() + prev.glyph->advance);
    };
    struct Word {
        std::size_t first = 0, end = 0;  // glyphs [first, end) of the chain
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
        std::string text;
        bool matches = true;
    };
    std::vector<Word> words;
    for (std::size_t k = 0; k < best.chain.size(); ++k) {
        const Placement& p = best.chain[k];
        const std::int32_t top = best.cell_top + p.glyph->ink_top, bottom = best.cell_top + p.glyph->ink_bottom;
        if (k == 0 || pen_gap(k) >= word_gap) {
            words.push_back({k, k, p.left, top, p.right(), bottom, {}, true});
        } else {
            Word& w = words.back();
            w.left = std::min(w.left, p.left), w.top = std::min(w.top, top);
            w.right = std::max(w.right, p.right()), w.bottom = std::max(w.bottom, bottom);
            w.matches = w.matches && std::abs(pen_gap(k)) <= PEN_SLACK;
        }
        Word& w = words.back();
        w.end = k + 1;
        w.text += p.glyph->ch;
        w.matches = w.matches && sound[k];
    }
    // Ink beside a word belongs to it when it lies before the pen where a next word could
    // start (a space on, less the font's furthest reach to the left), or after the pen where
    // an earlier word could end. Marks alone (quotes, brackets, stops) cling to a word and
    // bold letters stand further apart than plain ones: such a word takes ink up to a
    // space and a half away as its own.
    std::vector<ColumnMask> trusted(best_cols.masks.size());
    for (const Word& w : words)
        if (w.matches)
            for (std::size_t k = w.first; k < w.end; ++k) {
                const Placement& p = best.chain[k];
                for (int i = 0; i < p.glyph->ink_width; ++i)
                    trusted[std::size_t(p.left + i - best_cols.x0)] |= p.glyph->columns[std::size_t(i)];
            }
    for (Word& w : words) {
        if (!w.matches) continue;
        const Placement& last = best.chain[w.end - 1];
        std::int32_t from = best.chain[w.first].pen() - size.space_advance + size.furthest_right;
        std::int32_t to = last.pen() + last.glyph->advance + size.space_advance + size.furthest_left;
        if (std::ranges::none_of(w.text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            from = std::min(from, w.left - size.space_advance - word_gap);
            to = std::max(to, w.right + size.space_advance + word_gap);
        }
        const std::int32_t end = std::min(std::max(to, w.right), best_cols.x1);
        for (std::int32_t x = std::max(std::min(from, w.left), best_cols.x0); x < end && w.matches; ++x)
            w.matches = (best_cols.at(x) & ~trusted[std::size_t(x - best_cols.x0)]) == 0;
    }

    ReadLine line;
    line.cell_top = best.cell_top;
    line.left = best.chain.front().left;
    bool any = false;
    for (const Word& w : words) {
        if (!w.matches) continue;
        const bool featureless = w.text.size() == 1 && FEATURELESS.find(w.text[0]) != std::string_view::npos;
        if (!featureless) {
            if (!line.line.text.empty()) line.line.text += ' ';
            line.line.text += w.text;
            line.line.words.push_back(OcrEngineWord{w.text, float(w.left), float(w.top), float(w.right - w.left),
                                                    float(w.bottom - w.top)});
            any = true;
        }
        // What the word explained is read; the band's other ink may be another line.
        for (std::size_t k = w.first; k < w.end; ++k) {
            const Placement& p = best.chain[k];
            for (int i = 0; i < p.glyph->ink_width; ++i) {
                const ColumnMask bits = p.glyph->columns[std::size_t(i)];
                for (int b = 0; b < MASK_ROWS; ++b)
                    if (bits >> b & 1) {
                        const std::int32_t y = best.cell_top - MASK_HEADROOM + b;
                        if (y >= 0 && y < m.height) m.ink[std::size_t(y) * m.width + p.left + i] = 0;
                    }
            }
        }
    }
    if (any) out.push_back(std::move(line));
    return any;
}

class StandinOcrEngine final : public OcrEngine {
public:
    Result<OcrPage> recognize(const RgbaImage& image, LineWords words) override {
        return ocr_standin_recognize(image, words);
    }
};

}  // namespace

GdiObject make_ocr_standin_font(int pixels) {
    return GdiObject(CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS,
                                 CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                 OCR_STANDIN_FACE));
}

Result<OcrPage> ocr_standin_recognize(const RgbaImage& image, LineWords words) {
    const Templates* t = QC_TRY(templates());
    if (image.pixels.size() < std::size_t(image.width) * image.height * 4) return fail("recognize: image buffer too small");
    InkMap m = ink_of(image);
    drop_large_shapes(m, t->tallest_cell);

    std::vector<ReadLine> lines;
    // A band read once may hold more (a second column, another size): what is left of
    // it is read again, a few times at most.
    std::vector<std::pair<RowRange, int>> work;
    for (RowRange b : ink_bands(m, {0, m.height})) work.push_back({b, 0});
    while (!work.empty()) {
        auto [band, depth] = work.back();
        work.pop_back();
        if (!read_band(m, *t, band, lines) || depth >= 2) continue;
        for (RowRange b : ink_bands(m, band)) work.push_back({b, depth + 1});
    }
    std::ranges::sort(lines, [](const ReadLine& a, const ReadLine& b) {
        return a.cell_top != b.cell_top ? a.cell_top < b.cell_top : a.left < b.left;
    });
    OcrPage page;
    for (ReadLine& l : lines) {
        if (words == LineWords::Skip) l.line.words.clear();
        page.lines.push_back(std::move(l.line));
    }
    return page;
}

OcrEngine& ocr_standin_engine() {
    static StandinOcrEngine engine;
    return engine;
}

}  // namespace qc
