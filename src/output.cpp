/*
 * Saves captures as PNG files and works out their names and output sizes. A save makes the folder,
 * writes the picture under a partial name, flushes it to disk, renames it to its final name and
 * only then adds it to the history, so a final name stands for a completely written file. Failing
 * to index does not fail the save; it is handed back separately. The last part keeps a note of
 * captures saved at a session's end, which one call appends to and another reads and removes.
 */
#include "output.h"

#include "handle.h"
#include "history.h"
#include "png.h"
#include "resample.h"
#include "text.h"

#include <knownfolders.h>

#include <cmath>
#include <cstring>

namespace qc {
namespace {

// How many following milliseconds a save tries when its name is taken.
constexpr int PUBLISH_ATTEMPTS = 1000;

std::string lower_label(std::string_view label) {
    std::wstring w = to_wide(label);
    // The mapping works in place, which LCMapStringEx allows for lowercasing. The invariant locale
    // keeps names the same whatever the user's language, and an empty string is skipped because a
    // length of 0 is an error to the call.
    if (!w.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), w.data(),
                      static_cast<int>(w.size()), nullptr, nullptr, 0);
    return to_utf8(w);
}

// Collects small writes into 8 KiB before they reach the file; large pieces go straight through.
class BufferedFileWriter {
public:
    // The handle is borrowed and must outlive the writer. Nothing is flushed on destruction, so
    // the caller has to call flush() at the end or the last buffered bytes are lost.
    explicit BufferedFileWriter(HANDLE file) : file_(file) {}

    Status write(std::string_view bytes) {
        // What is buffered goes out first when the new piece does not fit: 8000 bytes held and 300
        // arriving exceed 8192, so the 8000 are written and the 300 start a new buffer.
        if (used_ + bytes.size() > sizeof buf_) QC_CHECK(flush());
        // The buffer is empty here, since any held byte plus a piece this large would have caused
        // the flush above. Writing directly therefore keeps the bytes in order.
        if (bytes.size() >= sizeof buf_) return write_all(bytes);
        std::memcpy(buf_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    Status flush() {
        if (!used_) return {};
        std::size_t n = used_;
        // Emptied before the write, so a failed flush is not repeated with the same bytes by a
        // later call.
        used_ = 0;
        return write_all(std::string_view(buf_, n));
    }

private:
    Status write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // WriteFile takes a 32-bit count and may write less than asked, so pieces are capped
            // at 1 GiB and the loop goes on from what was really written.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD wrote = 0;
            if (!WriteFile(file_, bytes.data(), chunk, &wrote, nullptr)) return fail_last("write file");
            bytes.remove_prefix(wrote);
        }
        return {};
    }

    HANDLE file_;
    char buf_[8192];
    std::size_t used_ = 0;
};

Status write_png_file(const fs::path& path, std::string_view png) {
    UniqueFile f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("create file");
    BufferedFileWriter out(f.get());
    QC_CHECK(out.write(png));
    return out.flush();
}

// Creates the captures folder and its missing parents; the topmost folder it had to make,
// if any (the index then knows that older captures' folder is away, not emptied).
Result<std::optional<fs::path>> create_captures_folder(const fs::path& folder) {
    std::optional<fs::path> made;
    // Walks upwards until something exists. For C:\a\b\c with only C:\a present, c is noted, then
    // b replaces it, and the walk stops at a, which leaves C:\a\b. The parent test ends the loop
    // at a root, which is its own parent.
    for (fs::path p = folder; !p.empty() && p.parent_path() != p; p = p.parent_path()) {
        if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        const DWORD code = GetLastError();
        // Only these two errors mean the folder is missing. Anything else, such as denied access,
        // says nothing of that and ends the walk.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) break;
        made = p;
    }
    if (auto d = ensure_directory(folder); !d) {
        // The system error under the folder's name: "File already exists" alone does
        // not tell the user that the captures folder's path names a file.
        std::string context = "create folder " + path_utf8(folder);
        if (d.error().source == ErrorSource::Win32) return fail(win32_error(d.error().code, std::move(context)));
        return fail(std::move(d.error()).context(std::move(context)));
    }
    return made;
}

Status flush_to_disk(const fs::path& path) {
    // FlushFileBuffers needs a handle with write access, so the finished file is opened again for
    // writing with its content kept.
    UniqueFile f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open partial png for flush");
    if (!FlushFileBuffers(f.get())) return fail_last("flush partial png");
    return {};
}

}  // namespace

std::string screenshot_file_name(const LocalTime& when, std::string_view label) {
    return "quillcast-" + format_time(when, "%Y%m%d-%H%M%S%3f") + "-" + lower_label(label) + ".png";
}

// The partial file lies in the final file's folder, so publishing is a rename within one folder
// and not a copy. Process id and time keep the partial files of several processes apart. A name
// that is empty or not valid UTF-16 is replaced by a fixed one, and a time before 1970 counts as
// 0.
fs::path screenshot_partial_path(const fs::path& final_path, std::uint32_t pid, std::int64_t unix_ns) {
    std::wstring name = final_path.filename().native();
    if (name.empty() || !is_well_formed_utf16(name)) name = L"capture.png";
    name += to_wide(SCREENSHOT_PARTIAL_MARKER);
    name += std::to_wstring(pid) + L"-" + std::to_wstring(unix_ns < 0 ? 0 : unix_ns);
    return final_path.parent_path() / name;
}

Result<fs::path> publish_screenshot(const fs::path& partial, const fs::path& folder, std::string_view label,
                                    std::int64_t unix_ns) {
    DWORD last = ERROR_SUCCESS;
    for (int i = 0; i < PUBLISH_ATTEMPTS; ++i) {
        // Each attempt moves the time in the name on by one millisecond: the fourth tries unix_ns
        // + 3,000,000. A burst of saves with one label thus gets neighbouring names, up to 999 ms
        // ahead.
        std::int64_t at = unix_ns + std::int64_t(i) * 1'000'000;
        fs::path target = folder / path_from_utf8(screenshot_file_name(local_time_from_unix_nanos(at), label));
        // No replace flag: a screenshot already under this name is never overwritten.
        if (MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return target;
        last = GetLastError();
        // Only a taken name is worth another try; any other error would meet the next name as
        // well.
        if (last != ERROR_ALREADY_EXISTS && last != ERROR_FILE_EXISTS) break;
    }
    return fail(win32_error(last, "publish png"));
}

namespace {
Result<fs::path> save_in_folder(const RgbaImage& image, std::string_view png, std::string_view label,
                                const fs::path& folder, const std::optional<std::string>& source_title,
                                const std::optional<fs::path>& made_anew, Status* indexed) {
    std::int64_t now = unix_nanos_now();
    // This name serves only to build the partial's; publishing may settle on a later one if it is
    // taken.
    fs::path first_choice = folder / path_from_utf8(screenshot_file_name(local_time_from_unix_nanos(now), label));
    fs::path partial = screenshot_partial_path(first_choice, GetCurrentProcessId(), unix_nanos_now());

    Status written = write_png_file(partial, png);
    if (written) written = flush_to_disk(partial);
    if (!written) {
        remove_file_quietly(partial);
        // A folder that cannot be written to (read-only, full) is named: the partial's own
        // name would tell the user nothing.
        return fail(std::move(written.error()).context("write partial png in " + path_utf8(folder)));
    }
    // A failed publish leaves the partial file for start-up's clean-up.
    fs::path final_path = QC_TRY(publish_screenshot(partial, folder, label, now));

    // Added after the rename, with the path actually obtained, so the history does not point to a
    // name that was merely tried.
    Status added = append_history_entry(Entry{final_path, unix_seconds_now(), image.width, image.height,
                                              std::string(label), sanitize_source_title(source_title)},
                                        made_anew);
    // A caller that passes null gives up learning of an index failure; the saved path is returned
    // either way.
    if (indexed) *indexed = std::move(added);
    return final_path;
}
}  // namespace

Result<fs::path> save_capture_png(const RgbaImage& image, std::string_view label, const fs::path& folder,
                                  const std::optional<std::string>& source_title, Status* indexed) {
    // The folder comes first, so a path that cannot be created fails before the work of encoding.
    const auto made = QC_TRY(create_captures_folder(folder));
    const std::string png = QC_TRY(with_context(encode_png(image), "write partial png"));
    return save_in_folder(image, png, label, folder, source_title, made, indexed);
}

Result<fs::path> save_encoded_capture_png(const RgbaImage& image, std::string_view png, std::string_view label,
                                          const fs::path& folder, const std::optional<std::string>& source_title,
                                          Status* indexed) {
    const auto made = QC_TRY(create_captures_folder(folder));
    // The bytes are written as given; the image supplies only the width and height for the history
    // entry.
    return save_in_folder(image, png, label, folder, source_title, made, indexed);
}

std::string saved_not_indexed_text(const fs::path& saved, const Error& why) {
    return "saved as " + path_utf8(saved) + " but not added to History: " + why.text();
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_edge) noexcept {
    std::uint32_t longer = std::max(width, height);
    // A limit of 0 means no limit, and a picture is never enlarged.
    if (max_edge == 0 || max_edge >= longer) return {width, height};
    double scale = double(max_edge) / double(longer);
    auto side = [](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v))); };
    // 4000 x 3000 with a limit of 1600 is scaled by 0.4 to 1600 x 1200. For 3000 x 10 with a limit
    // of 100 the short side comes to 0.33, which rounds to 0 and is raised to 1.
    return {side(double(width) * scale), side(scale * double(height))};
}

RgbaImage fit_to_max_edge(const RgbaImage& image, std::uint32_t max_edge) {
    auto [w, h] = fitted_size(image.width, image.height, max_edge);
    if (w == image.width && h == image.height) return image;
    return resize_image(image, w, h, ResampleFilter::Lanczos3);
}

std::string output_size_label(std::uint32_t max_edge) {
    switch (max_edge) {
        case 0: return "Original";
        case 1200: return "Compact";
        case 1600: return "Email";
        default: return std::to_string(max_edge) + "px";
    }
}

namespace {
// One saved path a line, appended by whichever process saved it.
std::optional<fs::path> kept_note_path() {
    auto base = known_folder_path(FOLDERID_LocalAppData);
    if (!base) return std::nullopt;
    return *base / L"Quillcast" / L"kept-at-session-end.txt";
}
}  // namespace

std::optional<fs::path> kept_captures_dir() {
    auto base = known_folder_path(FOLDERID_LocalAppData);
    if (!base) return std::nullopt;
    return *base / L"Quillcast" / L"Kept at session end";
}

Status note_capture_kept_at_session_end(const fs::path& saved) {
    const auto note = kept_note_path();
    if (!note) return fail("Windows has no local application data folder");
    QC_CHECK(ensure_directory(note->parent_path()));
    // Appended in one write: a line of another process's end lands whole beside it.
    const UniqueFile file(CreateFileW(note->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail_last("open the note of captures kept at session end");
    const std::string line = path_utf8(saved) + "\n";
    DWORD written = 0;
    // A partial write counts as a failure too, because a cut-off path would name a different file.
    if (!WriteFile(file.get(), line.data(), DWORD(line.size()), &written, nullptr) || written != line.size())
        return fail_last("write the note of captures kept at session end");
    return {};
}

std::vector<fs::path> take_captures_kept_at_session_end() {
    const auto note = kept_note_path();
    if (!note) return {};
    auto text = read_file_if_exists(*note);
    if (!text || !*text) return {};
    // Removed before the lines are looked at, so a later call does not report the same captures
    // again.
    remove_file_quietly(*note);
    std::vector<fs::path> kept;
    std::string_view rest = **text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Without a final newline end is npos, and substr then takes the whole rest as the last
        // line.
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        const fs::path p = path_from_utf8(line);
        // A capture moved or deleted since it was noted is left out.
        if (is_file(p)) kept.push_back(p);
    }
    return kept;
}

}  // namespace qc
