/*
 * Deletes a recording in two phases: each file is first renamed to a staged name, and removal
 * starts only once no rename has failed. A failed rename moves the earlier ones back, so the pair
 * is kept or deleted together unless that rollback fails too. File access goes through the two
 * functions in DeletionFileOps, and the text builders turn either outcome into a status line.
 */
#include "recording_delete.h"

#include "diag.h"
#include "partial.h"
#include "recdone.h"
#include "text.h"

namespace qc {

namespace {

// A file that is already missing counts as deleted, both when staging and when removing.
bool gone(DWORD code) noexcept { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::string name_of(const fs::path& p) { return to_utf8(p.filename().wstring()); }

}  // namespace

std::string recording_delete_prompt(const fs::path& mp4, const std::optional<fs::path>& gif) {
    std::string name = mp4.has_filename() ? name_of(mp4) : "this recording";
    if (gif && gif->has_filename()) name = fill("{} and {}", name, name_of(*gif));
    return fill("Delete {}?\n\nThis permanently removes the recording files and cannot be undone.", name);
}

DeletionFileOps system_deletion_ops() {
    DeletionFileOps ops;
    ops.move = [](const fs::path& from, const fs::path& to, IfTargetExists existing) -> DWORD {
        const DWORD flags = existing == IfTargetExists::Replace ? MOVEFILE_REPLACE_EXISTING : 0;
        // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy,
        // so staging is always a rename.
        return MoveFileExW(from.c_str(), to.c_str(), flags) ? 0 : GetLastError();
    };
    ops.remove = [](const fs::path& file) -> DWORD { return DeleteFileW(file.c_str()) ? 0 : GetLastError(); };
    return ops;
}

std::expected<RecordingDeletion, RecordingDeletionFailure> delete_recording_files(const fs::path& mp4,
                                                                                  const std::optional<fs::path>& gif,
                                                                                  const DeletionFileOps& ops) {
    struct File {
        fs::path path;
        const char* label;
    };
    std::vector<File> files;
    // The GIF goes first, so by the time the MP4 can fail, the GIF is the one file to move back.
    if (gif) files.push_back({*gif, "recording GIF"});
    files.push_back({mp4, "recording"});

    std::vector<std::pair<fs::path, fs::path>> staged;
    for (const File& f : files) {
        const fs::path to = staged_deletion_path(f.path, GetCurrentProcessId(), next_export_id());
        // Replace lets a leftover file under the same staged name give way instead of blocking the
        // deletion.
        const DWORD code = ops.move(f.path, to, IfTargetExists::Replace);
        if (code == 0) {
            staged.emplace_back(f.path, to);
            continue;
        }
        if (gone(code)) continue;  // already gone: nothing to stage
        RecordingDeletionFailure failure{win32_error(code, fill("stage {} for deletion", f.label)), f.path, {}};
        bool logged = false;
        for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
            // Fail keeps the rollback from overwriting a file that has since taken the original
            // name; the staged copy then stays and is reported as stranded.
            const DWORD back = ops.move(it->second, it->first, IfTargetExists::Fail);
            if (back == 0) continue;
            if (!logged)
                diag_log_failure("recording delete staging rollback failed",
                                 win32_error(back, fill("move {} back", path_utf8(it->first.filename()))));
            logged = true;
            failure.stranded.push_back(*it);
        }
        return std::unexpected(std::move(failure));
    }
    RecordingDeletion done;
    // From here nothing is rolled back: a removal that fails still counts as a deletion, with the
    // staged path reported in left_behind.
    for (const auto& [own, at] : staged) {
        const DWORD code = ops.remove(at);
        if (code == 0 || gone(code)) continue;
        diag_log("a staged recording deletion needs later cleanup");
        done.left_behind.push_back(at);
    }
    return done;
}

std::string recording_deletion_failure_text(const RecordingDeletionFailure& failure) {
    // The file that stayed, and why, in the system's words.
    const std::string why = fill("{}: {}", name_of(failure.file), failure.error.innermost());
    if (failure.stranded.empty()) return "could not delete recording \u00b7 original kept \u00b7 " + why;
    // The status line names one stranded file, giving its staged name so the user can find it.
    const auto& [own, at] = failure.stranded.front();
    return fill("could not delete recording \u00b7 {} is now named {} \u00b7 {}", name_of(own), name_of(at), why);
}

std::string recording_left_behind_text(const RecordingDeletion& deletion) {
    if (deletion.left_behind.empty()) return {};
    return fill("recording deleted, but {} could not be removed yet \u00b7 it goes at the next start",
                name_of(deletion.left_behind.front()));
}

}  // namespace qc
