// Fragmented MP4 files cut off or damaged while they were written: where the last whole
// fragment ends, cutting away a fragment that was torn, and what of a damaged file can be
// kept (every whole fragment, its times mended, its index made anew).
#pragma once

#include "error.h"
#include "files.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

struct FragmentLayout {
    bool fragmented = false;          // the moov announces fragments (it holds an mvex)
    std::uint32_t whole_fragments = 0;
    std::uint64_t whole_end = 0;      // where the last whole box ends that a cut keeps
    std::uint64_t fragments_end = 0;  // where the last whole fragment (or the moov) ends
    std::uint64_t size = 0;           // the file's size
    // 1-based number of the first damaged fragment (its boxes are not a fragment's, or
    // its samples do not lie inside its mdat, are empty, belong to no track of the moov,
    // last too long or start where the track's timeline does not go on; the walk ended
    // there); 0 when none was damaged.
    std::uint32_t damaged_fragment = 0;
    // The video track's samples (its frames): those its moov lists and those of the whole
    // fragments; 0 when the file has no video track the walk could read.
    std::uint64_t video_samples = 0;
    std::vector<std::uint64_t> fragment_ends;  // where each whole fragment ends, in file order
    std::uint64_t moov_end = 0;                // where the moov ends (0: no moov)
    // What made the damaged fragment damage, when its times did (empty otherwise).
    std::string damage;
    // The longest time the recording stood still in the whole fragments (a frame that
    // lasts long, a gap in the decode times), in milliseconds.
    std::uint64_t longest_pause_ms = 0;
    // A track's media timescale that its own fragments show to be wrong (a damaged moov),
    // with the one measured from them.
    struct TimescaleRepair {
        std::uint64_t offset = 0;  // of the 32-bit field in the file
        std::uint32_t value = 0;
        std::uint32_t was = 0;
    };
    std::vector<TimescaleRepair> timescale_repairs;
};

// Reads the top-level box headers of `file` (and those inside its moov). A box that
// runs past the end of the file, or one whose size field is impossible, ends the walk;
// a moof counts as a whole fragment once the mdat right after it is whole, the moof holds
// only the boxes a fragment holds, and every sample its runs describe lies inside that
// mdat, holds at least a byte and lasts no longer than a minute of its track's timescale;
// the first fragment that fails ends the walk. So does a layout the recorder never writes:
// a moof or a box inside it with a 64-bit size, two trafs for one track, a base data
// offset that reaches its data only by wrapping around.
[[nodiscard]] Result<FragmentLayout> read_fragment_layout(const fs::path& file);

// For a fragmented file with a torn end (a moof without its whole mdat, or any box cut
// short) or a damaged fragment: truncates the file at the end of the last whole
// fragment before it. Returns how many
// bytes went; 0 when nothing was torn, the file is not fragmented or has no moov.
[[nodiscard]] Result<std::uint64_t> cut_torn_fragment(const fs::path& file);

// Truncates a fragmented file that holds at least one whole fragment at the end of its
// last whole fragment, dropping whatever follows it (an index, other boxes). Returns
// how many bytes went; 0 when nothing follows or there is no whole fragment.
[[nodiscard]] Result<std::uint64_t> cut_to_whole_fragments(const fs::path& file);

// Truncates a fragmented file at the end of its first `count` whole fragments (count >= 1).
// Returns how many bytes went; 0 when it holds no more than that.
[[nodiscard]] Result<std::uint64_t> cut_to_fragments(const fs::path& file, std::uint32_t count);

// What of a fragmented partial can be kept, and how: the head (ftyp and moov) as it is
// when it is sound, else made anew from the tracks it describes; then every fragment
// judged on its own (a damaged one, or a hole, is left out and the walk goes on at the
// next moof), the decode times mended from the neighbours so they run without a jump,
// and a fragment torn by the end of the file rewritten to its whole samples.
struct SalvagePlan {
    // A range of the file, or `bytes` when they are not empty.
    struct Piece {
        std::uint64_t from = 0, length = 0;
        std::string bytes;
    };
    std::uint64_t size = 0;      // the file's
    std::uint64_t head_end = 0;  // where the first fragment starts (0: none was found)
    bool head_sound = false;     // the head is what the writer writes, its lengths agree with the samples
    std::string rebuilt_head;    // ftyp and moov made anew (empty: no track could be described)
    // The copy of the head kept beside the partial, when the partial's own was lost or
    // damaged and the copy describes its fragments: the head to put before them.
    std::string head_copy;
    std::vector<Piece> pieces;   // what follows the head
    bool movable = true;         // the fragments may follow a head of another length
    std::uint32_t kept_fragments = 0;
    std::uint32_t left_out = 0;  // damaged fragments and holes passed over
    // Repeats and fragments of another recording left out, fragments moved to their place
    // (in the log's words).
    std::vector<std::string> order_notes;
    bool torn = false;           // the file ends inside a fragment
    bool torn_rewritten = false; // and that fragment's whole samples are kept
    std::uint64_t video_samples = 0;
    std::uint32_t mended_times = 0;  // decode times and sample durations mended
    // Samples left out because their bytes are not whole (by their format), and samples
    // left out because they depend on one of those.
    std::uint32_t damaged_samples = 0, dependent_samples = 0;
    std::uint64_t longest_pause_ms = 0;
};
[[nodiscard]] Result<SalvagePlan> salvage_fragments(const fs::path& file);

// Whether a sample's bytes are whole by what its format says. A JPEG picture starts with its
// start marker, ends with its end marker and holds no long run of zeros (its coded data
// always has end-of-block codes). An H.264 sample (units each after a length of
// `length_size` bytes) has lengths that add up to its size, and no unit holds three zero
// bytes in a row (the coder escapes them), ends in a zero, or has a type of 0.
[[nodiscard]] bool jpeg_sample_is_whole(std::string_view sample);
[[nodiscard]] bool h264_sample_is_whole(std::string_view sample, std::size_t length_size);

// A recording's own mark: a random identity its writer puts into its head (a uuid box at
// the end of the moov) and into every fragment (one at the end of each moof), where
// readers skip it; the stand-in writer does, the platform's sink writer writes none. Two
// recordings made alike share their fragments' numbers, times and sizes; the mark tells
// whose a fragment is.
using RecordingIdentity = std::array<std::uint8_t, 16>;
[[nodiscard]] RecordingIdentity new_recording_identity();
// The whole box that carries `identity`.
[[nodiscard]] std::string recording_identity_box(const RecordingIdentity& identity);
// The identity a head or a moof carries (the first mark in `bytes`); none without one.
[[nodiscard]] std::optional<RecordingIdentity> recording_identity_in(std::string_view bytes);

// Beside a recording's partial, "<partial>.head": a copy of its head (ftyp and moov) taken
// as soon as the writer has written it, so that the fragments can still be read when the
// partial's own head is lost (a page zeroed by a crash). Removed with the partial.
[[nodiscard]] fs::path head_copy_path(const fs::path& partial);
// Copies the ftyp and moov at the start of `file` to head_copy_path(file) once both are
// whole and the moov announces fragments: true when the copy was made, false when the
// head is not written yet (or is not a fragmented file's).
[[nodiscard]] Result<bool> keep_head_copy(const fs::path& file);

// Writes into the head of `file` the lengths its samples measure (its own tables and every
// whole fragment): each track's mdhd and tkhd (and the duration of an edit that maps its
// media), the mvhd and the mehd, in place. A writer that did not finish leaves them 0 or at
// the length when the head was written; a finished file has them. Nothing changes in a
// file without a moov.
[[nodiscard]] Status write_true_lengths(const fs::path& file);

// How long the video track lasts by the file's sample tables (its moov's table and every
// whole fragment), in 100 ns; none when the file has no video track they describe.
[[nodiscard]] Result<std::optional<std::int64_t>> video_length_from_tables(const fs::path& file);

}  // namespace qc
