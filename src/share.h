// Share links: uploads a PNG or MP4 file to the share service and returns its public link.
#pragma once

#include "completion.h"
#include "error.h"
#include "files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

inline constexpr std::uint64_t MAX_SHARE_FILE_BYTES = 314'572'800;

// Blocks until the upload ends; the public link, or an error.
[[nodiscard]] Result<std::string> share_file(const fs::path& path);
// Thread body of one share job: uploads, then parks the outcome for the owner window.
void share_worker(ShareJob job);
// The job group share uploads are counted in.
inline constexpr std::string_view SHARE_JOBS = "share upload";
// Starts an upload job for `owner`; gives the job id (the first is 1).
std::uint64_t start_share_job(HWND owner, fs::path path);
// Share uploads started and not yet ended (each has parked and posted its result by then).
[[nodiscard]] std::size_t share_uploads_running();
// share_file, or the upload a test put in its place.
[[nodiscard]] Result<std::string> share_upload(const fs::path& path);
// Test seam: replaces the upload of share_upload (nullptr restores share_file).
using ShareUploader = std::expected<std::string, Error> (*)(const fs::path& path);
void set_share_uploader_for_testing(ShareUploader uploader) noexcept;

// Pieces of the upload, pure.
struct ShareFileType {
    std::string_view content_type;
    std::string_view fallback_name;
};
// By the file name's extension, compared exactly ("png", "mp4"); none for anything else.
[[nodiscard]] std::optional<ShareFileType> share_file_type(const fs::path& path);
// The file name with everything but ASCII letters, digits, '-', '.', '_' removed, or the
// fallback when what comes before its last dot names nothing.
[[nodiscard]] std::string share_form_file_name(const fs::path& path, std::string_view fallback);
[[nodiscard]] std::string share_boundary(std::uint64_t nanos_since_1970, std::uint32_t pid, std::uint32_t sequence);
[[nodiscard]] std::string share_body_head(std::string_view boundary, std::string_view file_name,
                                          std::string_view content_type);
[[nodiscard]] std::string share_body_tail(std::string_view boundary);
// A link the share service may return: https, the share host (any letter case), "/s/" and 6-64 letters or digits.
[[nodiscard]] bool is_acceptable_share_link(std::string_view link, std::string_view share_host);

struct ShareResponse {
    std::optional<std::string> url;
    std::optional<std::string> error;
};
// None when the reply is not a readable share reply.
[[nodiscard]] std::optional<ShareResponse> parse_share_response(std::string_view body);
// The outcome of a finished exchange: the link, or the error the user sees.
[[nodiscard]] Result<std::string> decide_share_outcome(std::uint32_t status, std::string_view body,
                                                       std::string_view share_host);

}  // namespace qc
