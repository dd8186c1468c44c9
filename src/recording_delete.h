// Deleting a recording from the video editor: the question, and a staged deletion that
// removes the MP4 and its GIF together or leaves both where they were.
#pragma once

#include "error.h"
#include "files.h"

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qc {

// "Delete {name}?\n\nThis permanently removes the recording files and cannot be undone."
[[nodiscard]] std::string recording_delete_prompt(const fs::path& mp4, const std::optional<fs::path>& gif);

struct RecordingDeletion {
    // Staged files whose removal failed; the next start removes them.
    std::vector<fs::path> left_behind;
};
struct RecordingDeletionFailure {
    Error error;
    fs::path file;  // the file that could not be deleted
    // Files a failed rollback left under their staged names: (own path, staged path).
    std::vector<std::pair<fs::path, fs::path>> stranded;
};

// What a move does when its target name is taken: fails, or replaces that file.
enum class IfTargetExists : std::uint8_t { Fail, Replace };
// The file operations a deletion uses: 0 on success, else the system error.
struct DeletionFileOps {
    std::function<DWORD(const fs::path& from, const fs::path& to, IfTargetExists existing)> move;
    std::function<DWORD(const fs::path& file)> remove;
};
[[nodiscard]] DeletionFileOps system_deletion_ops();

// Stages the GIF (when given) and then the MP4 under their staged names and removes them;
// a staging failure moves what was staged back and is returned.
[[nodiscard]] std::expected<RecordingDeletion, RecordingDeletionFailure> delete_recording_files(
    const fs::path& mp4, const std::optional<fs::path>& gif, const DeletionFileOps& ops = system_deletion_ops());

// The editor's status line for a deletion that did not fully happen.
[[nodiscard]] std::string recording_deletion_failure_text(const RecordingDeletionFailure& failure);
[[nodiscard]] std::string recording_left_behind_text(const RecordingDeletion& deletion);

}  // namespace qc
