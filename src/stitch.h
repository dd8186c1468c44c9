// The image side of a scrolling capture: how far a view moved between two frames,
// whether that estimate can be trusted, sticky header/footer detection, the browser
// scrollbar strip, and appending only the new rows to the long image.
#pragma once

#include "error.h"
#include "image.h"
#include "pool.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qc {

struct ScrollShiftEstimate {
    float idle = 0.0f;  // mean difference at equal rows over the band: how much changed at all
    std::uint32_t shift = 0;
    float score = std::numeric_limits<float>::max();  // mean difference at `shift`
    std::uint32_t max_shift = 0;                      // largest shift tried
    // Mean difference over the template's rows and every column with no shift (0 when no
    // search ran): what `score` is weighed against when little of the view changed.
    float still_score = 0.0f;
    // The part of still_score in the columns that `shift` explains, each of whose change
    // the move leaves at most SCROLL_FAINT_MATCH of.
    float explained_change = 0.0f;
};

// Rows whose difference stays below this count as unchanged.
inline constexpr float SCROLL_IDLE_THRESHOLD = 2.5f;
// Below the idle threshold a view may still have moved: sparse text, or lines that look
// alike (a listing, a log, numbered lines), change little in place, and the idle value's
// sampled rows can fall between the lines. Such a step is a move when the template's rows
// changed at least this much without a shift (a blinking caret stays around or under it)
// and the shift explains most of that change: column by column, the move leaves at most
// SCROLL_FAINT_MATCH of a column's change, and such columns hold at least
// SCROLL_FAINT_EXPLAINED of the whole. Judged by column, the few columns that follow
// neither the move nor the place (a scroll bar's thumb beside sparse text, which weighs
// as much as a few changed numbers) cannot hide the move. How much of a page is inked
// does not enter.
inline constexpr float SCROLL_FAINT_CHANGE = 0.25f;
inline constexpr float SCROLL_FAINT_MATCH = 0.25f;
inline constexpr float SCROLL_FAINT_EXPLAINED = 0.5f;
// Shifts whose sampled score is within this of the best are compared again over every
// column (at most SCROLL_SHIFT_REFINE_MAX of them, the smallest first).
inline constexpr float SCROLL_SHIFT_NEAR_TIE = 1.0f;
inline constexpr std::uint32_t SCROLL_SHIFT_REFINE_MAX = 64;
// Columns of the browser scrollbar strip at the right edge.
inline constexpr std::uint32_t BROWSER_STRIP_WIDTH = 16;

// Mean over sampled columns of (|dR| + |dG| + |dB|) / 3 at one row. The row must exist
// in both images and b must be at least as wide as a (otherwise 0).
[[nodiscard]] float scroll_row_difference(const RgbaImage& a, const RgbaImage& b, std::uint32_t row) noexcept;

// Estimates how many rows the content moved up from `previous` to `next` within the
// band [top, bottom); the search never tries more than size_limit / 2 rows.
[[nodiscard]] ScrollShiftEstimate find_scroll_offset(const RgbaImage& previous, const RgbaImage& next,
                                                     std::uint32_t size_limit, std::uint32_t top,
                                                     std::uint32_t bottom) noexcept;

// Whether an estimate is trusted enough to append; `last_shift` is the previous
// accepted shift (meaningful when `accepted_before`).
[[nodiscard]] bool accept_scroll_step(const ScrollShiftEstimate& estimate, bool accepted_before,
                                      std::uint32_t last_shift) noexcept;

// How the view moved between two frames, judged on exact pixels: each row is cut into
// blocks of SCROLL_MATCH_BLOCK columns and a block either matches another exactly or
// not. A block column that the move explains less well than staying put counts as
// staying (a pane beside the list, a scroll bar's thumb, a caret), so only what moved
// is weighed. Shifts that explain the change equally well are ties; the caller's
// expected shift (the previous step's) settles a tie, otherwise it stays a tie.
inline constexpr std::uint32_t SCROLL_MATCH_BLOCK = 16;
enum class ScrollMoveKind {
    Still,        // nothing in the band changed
    Moved,        // `shift` explains the change, and no other shift as well
    Ambiguous,    // several shifts explain it equally well and none is expected
    Blind,        // the change lies in a few columns beside a view that has nothing to match
    Unexplained,  // no shift explains most of the change
    Disagrees,    // a shift explains the change, but none in the range the scroll bar gives
};
// The shifts, in rows, that the scrolled window's own scroll bar says the view moved by.
struct ScrollShiftRange {
    std::uint32_t lo = 0, hi = 0;
};
struct ScrollMove {
    ScrollMoveKind kind = ScrollMoveKind::Still;
    std::uint32_t shift = 0;
    std::uint64_t changed = 0;      // blocks that differ in place
    std::uint64_t unexplained = 0;  // of those, what the best shift leaves
    // Of `changed`, the blocks in columns that no shift explains, left out of the match: a
    // few for a scroll bar's thumb or a caret; many when lines that look alike match at a
    // shift while their numbers, which tell them apart, match at none.
    std::uint64_t ignored = 0;
    std::vector<std::uint32_t> ties;  // the shifts that explain the change equally well, smallest first
    // Where the move was found: the block columns whose change follows a shift, and the
    // rows [from, to) between those that stayed as they were at the top and the bottom.
    std::vector<std::uint32_t> moving_blocks;
    std::uint32_t from = 0, to = 0;
};
// Storage for block hashes, kept between frames: a frame's worth of fresh pages costs
// more than hashing it.
struct ScrollHashStore {
    std::vector<std::uint64_t> hash;
};

// The block hashes of every row of one frame, made once: a frame is the next view of one
// step and the previous view of the following one.
class ScrollRowHashes {
public:
    ScrollRowHashes() noexcept = default;
    explicit ScrollRowHashes(const RgbaImage& frame);
    ScrollRowHashes(ScrollRowHashes&& other) noexcept { swap(other); }
    ScrollRowHashes& operator=(ScrollRowHashes&& other) noexcept {
        ScrollRowHashes(std::move(other)).swap(*this);
        return *this;
    }
    ScrollRowHashes(const ScrollRowHashes&) = delete;
    ScrollRowHashes& operator=(const ScrollRowHashes&) = delete;

    // Whether these are the hashes of a frame of that size.
    [[nodiscard]] bool fit(const RgbaImage& frame) const noexcept {
        return store_ && frame.width == width_ && frame.height == height_;
    }
    [[nodiscard]] const std::uint64_t* row(std::uint32_t y) const noexcept {
        return (*store_)->hash.data() + std::size_t(y) * blocks_;
    }
    [[nodiscard]] std::uint32_t blocks() const noexcept { return blocks_; }

private:
    using Lease = ScratchShelf<ScrollHashStore>::Lease;
    void swap(ScrollRowHashes& other) noexcept {
        std::swap(width_, other.width_);
        std::swap(height_, other.height_);
        std::swap(blocks_, other.blocks_);
        std::optional<Lease> mine;
        if (store_) mine.emplace(std::move(*store_));
        store_.reset();
        if (other.store_) store_.emplace(std::move(*other.store_));
        other.store_.reset();
        if (mine) other.store_.emplace(std::move(*mine));
    }
    std::uint32_t width_ = 0, height_ = 0, blocks_ = 0;
    std::optional<Lease> store_;  // back on the shelf, hashes and all, when these go
};

// Whether so much of a move's change was left out of its match that the match may be of
// look-alike lines rather than of the page that moved.
[[nodiscard]] bool scroll_move_doubtful(const ScrollMove& move) noexcept;

// The band is rows [top, bottom); shifts up to half the band are tried. With `known`, the
// scroll bar's word decides among shifts that explain the change: the best shift inside
// the range is taken when it explains the change about as well as any (or nearly all of
// it), and a change that only shifts outside it explain is Disagrees.
[[nodiscard]] ScrollMove match_scroll_move(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top,
                                           std::uint32_t bottom, std::optional<std::uint32_t> expected,
                                           std::optional<ScrollShiftRange> known = std::nullopt);
// The same with each frame's row hashes made beforehand (they must be the frames' own).
[[nodiscard]] ScrollMove match_scroll_move(const RgbaImage& previous, const ScrollRowHashes& previous_hashes,
                                           const RgbaImage& next, const ScrollRowHashes& next_hashes,
                                           std::uint32_t top, std::uint32_t bottom,
                                           std::optional<std::uint32_t> expected,
                                           std::optional<ScrollShiftRange> known = std::nullopt);
// A move proven by the pixels alone, where no scroll position can be read: the rows of
// the band that both frames show must match exactly at one shift and at no other, and the
// match must rest on rows that carry ink (blank rows match anywhere and prove nothing;
// lines that look alike match at several shifts, which is no proof either).
struct ScrollProofRows {
    std::vector<std::uint64_t> hash;  // each row's pixels
    std::vector<std::uint8_t> ink;    // 1 where the row is not one colour
};
// Rows [top, bottom) of a frame as the proof reads them.
[[nodiscard]] ScrollProofRows scroll_proof_rows(const RgbaImage& frame, std::uint32_t top, std::uint32_t bottom);
// Rows [from, to) of a move by `shift` less the rows of fixed bars at the top and the
// bottom: those that stayed as they were on the given block columns (SCROLL_MATCH_BLOCK
// pixels wide) and that the move does not explain there. A title or a status line that
// names the position changes in place elsewhere in its rows, so the rows that stayed as a
// whole do not tell it.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> scroll_rows_between_fixed(const RgbaImage& previous,
                                                                                const RgbaImage& next,
                                                                                std::uint32_t from, std::uint32_t to,
                                                                                std::uint32_t shift,
                                                                                const std::vector<std::uint32_t>& blocks);
// Of the given block columns (SCROLL_MATCH_BLOCK pixels wide), those whose rows [from, to)
// of `next` are exactly the previous frame's moved by `shift`: a block that also holds a
// scroll bar's thumb or a caret is left out of a proof.
[[nodiscard]] std::vector<std::uint32_t> scroll_blocks_moved_exactly(const RgbaImage& previous, const RgbaImage& next,
                                                                     std::uint32_t from, std::uint32_t to,
                                                                     std::uint32_t shift,
                                                                     const std::vector<std::uint32_t>& blocks);
// The same, of the given block columns (SCROLL_MATCH_BLOCK pixels wide) only.
[[nodiscard]] ScrollProofRows scroll_proof_rows(const RgbaImage& frame, std::uint32_t top, std::uint32_t bottom,
                                                const std::vector<std::uint32_t>& blocks);
// Whether a block column that a move left out of its match (its change follows no shift)
// follows the move exactly from the top of what moved, over SCROLL_PROOF_INK_ROWS different
// inked rows, and then stops: its lower rows are from another place, as in a view caught
// while the window painted it. A scroll bar's thumb, a caret or a pane that changed in place
// does not follow the move first.
[[nodiscard]] bool scroll_move_torn(const RgbaImage& previous, const RgbaImage& next, const ScrollMove& move);
// Of what changed in place between two frames over the rows a move leaves in view (those it
// brings in are new), the blocks in the columns
// the move set aside (its change follows no shift) that no chrome accounts for: not in the
// `right_strip` columns at the right edge or the `left_strip` ones at the left (a scroll bar
// the page draws, whose thumb moves the other way), and not all in one spot at most
// SCROLL_SPOT_MAX rows and columns across (a caret, a spinner). Lines that look alike can match a shift while the numbers that tell them
// apart match none: such a move is no proof of how far the view went.
[[nodiscard]] std::uint64_t scroll_set_aside_change(const RgbaImage& previous, const RgbaImage& next,
                                                    const ScrollMove& move, std::uint32_t left_strip,
                                                    std::uint32_t right_strip);
// Whether the rows a move of `shift` brought in at the bottom of the band [top, bottom) are
// still the previous frame's rows at the same place on the given block columns, from the
// bottom up over SCROLL_PROOF_INK_ROWS different inked rows: a window that scrolled its
// pixels and has not painted the strip it exposed yet. A page that moved brings rows that
// differ there (blank ones aside), and nothing else can prove such rows wrong.
[[nodiscard]] bool scroll_new_rows_unmoved(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top,
                                           std::uint32_t bottom, std::uint32_t shift,
                                           const std::vector<std::uint32_t>& blocks);
enum class ScrollProofKind {
    Proven,  // one shift matches exactly, on enough different inked rows
    Still,   // the rows did not move
    Alike,   // the exact matches rest on blank or repeated rows alone (so do all ties)
    Weak,    // no shift matches exactly, or the match rests on too few rows to tell
};
struct ScrollOverlapProof {
    ScrollProofKind kind = ScrollProofKind::Weak;
    std::uint32_t shift = 0;
    std::uint32_t matches = 0;  // shifts that match exactly, proof or not
};
// Different inked rows an exact match must cover to be proof.
inline constexpr std::uint32_t SCROLL_PROOF_INK_ROWS = 4;
// Shifts 1..max_shift (at most one less than the rows) tried; both frames' rows alike in number.
[[nodiscard]] ScrollOverlapProof prove_scroll_overlap(const ScrollProofRows& previous, const ScrollProofRows& next,
                                                      std::uint32_t max_shift);

// Whether the band's change is a move to the left or the right that no vertical move explains.
[[nodiscard]] bool scroll_moved_sideways(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top,
                                         std::uint32_t bottom);

// Writes `strip` (whole RGBA values) into the rightmost columns of every row.
void paint_scrollbar_strip(RgbaImage& image, std::span<const std::uint32_t> strip) noexcept;

struct ScrollChrome {
    std::uint32_t header = 0;
    std::uint32_t footer = 0;
    friend bool operator==(const ScrollChrome&, const ScrollChrome&) = default;
};

// Fixed rows at the top and bottom that did not change between the two frames of
// the first trusted step, which moved the content `shift` rows (both 0 when they look
// implausible). A row that barely changed is not fixed when the move matches it better
// than staying put: lines of sparse or look-alike text change little in place.
[[nodiscard]] ScrollChrome detect_scroll_chrome(const RgbaImage& previous, const RgbaImage& next,
                                                std::uint32_t shift) noexcept;

// The edge of a view that a strip of columns lies along.
enum class ScrollSide { Left, Right };
// The widest a strip at the right edge that does not scroll is taken to be (a scroll bar).
inline constexpr std::uint32_t SCROLL_SIDE_STRIP_MAX = 32;
// The columns at one edge of two views, rows [top, bottom), that do not follow a move of
// `shift` rows (a scroll bar a page draws itself: its thumb moves otherwise, its arrows stay; a
// panel beside the page that stays put): how many, counted from the edge over columns that do
// not follow, past columns of one colour (a frame's edge, a margin) and at most two that follow;
// 0 when fewer than 4 of them do not follow (a caret), or when none can be told. At the right at
// most SCROLL_SIDE_STRIP_MAX and a quarter of the width, at the left (a panel) half the width.
[[nodiscard]] std::uint32_t scroll_fixed_side_strip(const RgbaImage& previous, const RgbaImage& next,
                                                    std::uint32_t shift, std::uint32_t top, std::uint32_t bottom,
                                                    ScrollSide side = ScrollSide::Right) noexcept;
// The most frequent colour of each of the `strip_width` columns at `side` of `first`
// between the header and the footer, from the left.
[[nodiscard]] std::vector<std::uint32_t> scrollbar_strip_row(const RgbaImage& first, ScrollChrome chrome,
                                                              std::uint32_t strip_width,
                                                              ScrollSide side = ScrollSide::Right);

// The part of a frame that the scrolling window shows, columns [left, right) and rows
// [top, bottom): only it moves; the rest of the frame (title, bars, frames) stays put.
struct ScrollViewArea {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    [[nodiscard]] std::uint32_t width() const noexcept { return right > left ? right - left : 0; }
    [[nodiscard]] std::uint32_t height() const noexcept { return bottom > top ? bottom - top : 0; }
    friend bool operator==(const ScrollViewArea&, const ScrollViewArea&) = default;
};

// The view's part of a frame (the area must lie inside it).
[[nodiscard]] RgbaImage crop_scroll_view(const RgbaImage& frame, const ScrollViewArea& view);

// Whether all that differs between two frames of equal size in rows [top, bottom) lies in
// one spot at most SCROLL_SPOT_MAX rows and columns across, while rows outside it carry ink
// in columns [x0, x1) (those that followed the page's moves): something that changes in
// place (a spinner, a clock) over a page that did not move. False when nothing differs.
inline constexpr std::uint32_t SCROLL_SPOT_MAX = 64;
[[nodiscard]] bool scroll_change_in_spot(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top,
                                         std::uint32_t bottom, std::uint32_t x0, std::uint32_t x1) noexcept;

// Whether the given block columns (SCROLL_MATCH_BLOCK pixels wide) of `next`, rows [from, to),
// differ from `previous` moved by `shift` only within a spot at most SCROLL_SPOT_MAX rows and
// columns across, seen twice: where it is in `next`, and `shift` rows above, where the
// previous view's showed it after the move. A spinner fixed in the view among lines that moved.
[[nodiscard]] bool scroll_mismatch_in_spot(const RgbaImage& previous, const RgbaImage& next, std::uint32_t from,
                                           std::uint32_t to, std::uint32_t shift,
                                           const std::vector<std::uint32_t>& blocks) noexcept;

// Where a page that ended early is cut so that it ends below a whole line: the height up
// to and with the lowest row of one colour over columns [x0, x1) (the gap under a line)
// among the last `most` rows, none above row `floor`; columns that never show the colour most
// of those rows show (drawn edge to edge) are passed over, while at least half are left. The
// image's own height when its last row is one such already, or when none is found (a picture
// that runs on). With `sides_only`, only such columns at either side (a bar the page draws, a
// column of icons at its edge) are passed over: in a frame whose view is not known, a texture
// inside the page is no gap.
[[nodiscard]] std::uint32_t scroll_whole_line_height(const RgbaImage& image, std::uint32_t x0, std::uint32_t x1,
                                                     std::uint32_t floor, std::uint32_t most,
                                                     bool sides_only = false) noexcept;

// Where the page ends in a frame whose foot may be the window's own (a status bar, a footer, its
// frame), told by the pixels alone: the page's ground is the colour that more than half of the
// frame shows; up from the foot, the rows that show it over less than half their width are a band
// that is no line of the page, with at most two rows at a time between them that do (a frame's
// light edge). The band's top row: the frame's height when its last rows are the page's. None
// when no colour shows over half the frame (coloured rows, a picture: nothing tells a footer
// there), or when the band runs on over `most` rows.
[[nodiscard]] std::optional<std::uint32_t> scroll_page_foot(const RgbaImage& image, std::uint32_t most);

// The whole picture of a run that stitched the view alone into `stitched` (the view's
// width): the rows above the view from the first frame, those below it from the last.
// Beside the stitched rows the columns outside the view (frames, scroll bars) are the
// first frame's over the upper half of the first view and the last frame's over the lower
// half of the last view; between them, at a side as narrow as a bar and a frame whose thumb
// moved, the track as both frames show it alike nearest the view's middle (shaded or flat),
// else each column's most frequent colour in the first frame's view rows, so no scroll bar
// arrow or thumb repeats down the page. A side wider than that (a pane beside the view, which
// does not scroll with it) shows whole, once, as the first frame shows it, then each column's
// most frequent colour. The first
// `cut_rows` rows under the view, in its columns (the part of a line that the view's foot cut,
// which a run that did not reach the page's end leaves out), take the colour most of the last
// stitched view's pixels show. An error when the picture cannot get its memory.
[[nodiscard]] Result<RgbaImage> compose_scrolled_view(const RgbaImage& first, const RgbaImage& last,
                                                      const ScrollViewArea& view, const RgbaImage& stitched,
                                                      std::uint32_t cut_rows = 0);

// The height at which the scrolling capture stops appending steps.
inline constexpr std::uint32_t SCROLL_STITCH_STOP_HEIGHT = 40000;

// The long image and what the run has learnt about the page so far. The image lives
// in address space reserved once for the tallest image the run can make (the stop
// height plus one more step and the footer) and is committed as it grows: appends
// never move, copy or clear what is already there, and growing never asks for more
// than the rows appended. An append that cannot get its memory returns an error and
// leaves the image as it was, so the caller can keep what was stitched.
class ScrollStitch {
public:
    // Starts with the first frame as the whole image. `stop_height` is the height at
    // which the caller stops appending steps.
    explicit ScrollStitch(RgbaImage first_frame, std::uint32_t stop_height = SCROLL_STITCH_STOP_HEIGHT);

    [[nodiscard]] const RgbaImage& image() const noexcept { return image_; }
    [[nodiscard]] RgbaImage take_image() noexcept { return std::move(image_); }
    [[nodiscard]] std::uint32_t height() const noexcept { return image_.height; }
    [[nodiscard]] ScrollChrome chrome() const noexcept { return chrome_; }
    [[nodiscard]] bool has_strip() const noexcept { return !strip_.empty() || !left_strip_.empty(); }
    [[nodiscard]] std::uint32_t left_strip_width() const noexcept { return std::uint32_t(left_strip_.size()); }
    [[nodiscard]] std::span<const std::uint32_t> strip() const noexcept { return strip_; }
    [[nodiscard]] bool appended() const noexcept { return appended_; }
    [[nodiscard]] std::uint32_t last_shift() const noexcept { return last_shift_; }

    // At the first accepted step: header/footer from the step's two frames, and the footer
    // cut off the image.
    void analyse_first_step(const RgbaImage& previous, const RgbaImage& next, std::uint32_t shift);
    // After analyse_first_step, for a window with no scroll bar of its own: the strips at either
    // side that did not follow the step (a scroll bar the page draws itself, a panel beside the
    // page) are chrome, painted over every appended row with their most frequent colours (but
    // columns that show the page under a bar drawn over it, in the page's colours for the most
    // part, keep the page's pixels, and only the bar's colours are painted over). At the
    // right, where the step shows none, a strip of `right_known` columns is taken all the same
    // (a browser's bar, which the first step need not show). Their widths.
    struct SideStrips {
        std::uint32_t left = 0, right = 0;
        bool right_known = false;  // the right one is `right_known` columns, not found
    };
    SideStrips find_side_strips(const RgbaImage& previous, const RgbaImage& next, std::uint32_t shift,
                                const RgbaImage& first, std::uint32_t right_known = 0);
    // Appends the rows that `shift` brought into view at the bottom of `next`.
    Status append_step(const RgbaImage& next, std::uint32_t shift);
    // After the loop: the last frame's footer once, when a footer was found and a step appended.
    Status append_footer(const RgbaImage& last);
    // After the loop: the image cut to its first `rows` rows (no more than it has).
    void cut_to(std::uint32_t rows) noexcept;
    // After the loop: every row of `rows` (the image's width) below the image.
    Status append_below(const RgbaImage& rows);
    // After the loop, when a strip exists: its real columns show once, as a window shows them,
    // the first frame's over the upper half of the first screenful and the last frame's over the
    // lower half of the last (a scroll bar's up arrow at the top, its down arrow at the foot);
    // every row between gets the track as the first and the last frame show it alike nearest
    // the view's middle (a bar's track, shaded or flat, where its thumb is in neither), else the
    // strip's colours.
    void restore_strip(const RgbaImage& last);

private:
    Status append_rows(const RgbaImage& source, std::uint32_t from, std::uint32_t to);

    RgbaImage image_;
    ScrollChrome chrome_;
    // Writes a strip's colours into its columns of one row from x0, but where the page shows
    // under a bar drawn over it: there the row's own pixels stay, the bar's aside.
    void paint_strip(std::uint8_t* row, std::uint32_t x0, const std::vector<std::uint32_t>& strip,
                     const std::vector<bool>& over_page) const noexcept;

    std::vector<std::uint32_t> strip_;       // the strip at the right
    std::vector<std::uint32_t> left_strip_;  // the strip at the left
    // Per strip column, whether the page shows there under a bar drawn over it, and the colours
    // of such a bar.
    std::vector<bool> over_page_, left_over_page_;
    std::vector<std::uint32_t> bar_colours_;
    std::uint32_t footer_rows_ = 0;          // the footer's rows appended below the page
    std::uint32_t last_shift_ = 0;
    bool appended_ = false;
};

}  // namespace qc
