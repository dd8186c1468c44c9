/*
 * Uploads one PNG or MP4 file as a multipart form and turns the service's reply into a link or an
 * error. start_share_job runs share_worker as a background job; that calls share_upload, which
 * goes to share_file unless a replacement is set, and parks the result for the owner window.
 * share_file checks type and size, builds the form text around the file, lets upload stream it and
 * leaves the verdict to decide_share_outcome. The atomics at the top are shared by concurrent
 * jobs.
 */
#include "share.h"

#include "diag.h"
#include "handle.h"
#include "http.h"
#include "json.h"
#include "services.h"
#include "text.h"
#include "timefmt.h"

#include <atomic>
#include <vector>

namespace qc {
namespace {

constexpr std::size_t BODY_PIECE = 65536;
// Goes into the boundary, so two uploads started in the same clock tick still get different ones.
std::atomic<std::uint32_t> SHARE_SEQUENCE{0};
std::atomic<ShareUploader> UPLOADER{nullptr};
std::atomic<std::uint64_t> SHARE_JOB_COUNTER{1};

Error reply_error(std::string text) { return make_error(std::move(text)); }

// Spelled out rather than std::isalnum, which depends on the locale and is undefined for negative
// char values such as UTF-8 bytes.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The file name as text; none when it is not valid Unicode.
std::optional<std::string> file_name_text(const fs::path& path) {
    std::wstring name = path.filename().wstring();
    if (!is_well_formed_utf16(name)) return std::nullopt;
    return to_utf8(name);
}

// Lowercase without leading zeros: 255 gives "ff". 64 bits need at most 16 digits plus the
// terminator, which fits buf.
std::string hex(std::uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Sends head, size bytes of the file, then tail, with the total length announced up front. The
// file goes out in pieces, so its buffer stays at BODY_PIECE whatever the size. status is set once
// a reply has arrived.
Result<std::string> upload(const fs::path& path, std::string_view head, std::string_view tail, std::uint64_t size,
                           std::uint32_t& status) {
    std::string boundary_header;
    // Its time limit grows with the size of the upload.
    HttpExchange x(HttpDeadline::paced());
    x.session = QC_TRY(http_open_session("open share connection"));
    QC_CHECK(http_disable_redirects(x.session.get(), "disable share redirects"));
    QC_CHECK(http_set_timeouts(x, {10000, 10000, 120000, 30000}, "set share connection timeouts"));
    x.connection = QC_TRY(http_connect(x.session.get(), service_settings().share_host, "connect to Quillcast share service"));
    x.request = QC_TRY(http_open_request(x.connection.get(), L"POST", "/v1/share", "open share request"));

    std::uint64_t total = head.size() + size + tail.size();
    // A wrapped sum is smaller than size, which the first test catches. The second keeps total
    // within 32 bits, because the cast for http_send would otherwise cut it.
    if (total < size || total >= (1ull << 32)) return fail("share request is too large");
    // Takes the boundary back out of head: for "--abc" and CR LF the line end is found at 5, so 3
    // characters from index 2 give "abc". head must therefore come from share_body_head.
    std::string boundary(head.substr(2, head.find("\r\n") - 2));
    QC_CHECK(http_send(x, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", {},
                       static_cast<std::uint32_t>(total), "send share request"));
    QC_CHECK(http_write_all(x, head, "write share request", "write share request made no progress"));

    // The share flags let other programs write, rename or delete the file during the upload, so
    // the reads below check that its length still matches size.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return fail_last("open the file to share");
    std::vector<char> buf(BODY_PIECE);
    std::uint64_t left = size;
    while (left > 0) {
        DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(left, BODY_PIECE));
        DWORD got = 0;
        if (!ReadFile(file.get(), buf.data(), want, &got, nullptr)) return fail_last("read the file to share");
        // End of file came before size bytes, so the announced length can no longer be met.
        if (got == 0) return fail("the file changed while it was being shared");
        QC_CHECK(http_write_all(x, std::string_view(buf.data(), got), "write share request",
                                "write share request made no progress"));
        left -= got;
    }
    // Asks for one byte beyond size; getting it means the file grew and the upload would be cut
    // off. This runs before tail is written, so the form is never completed in that case.
    char extra = 0;
    DWORD got = 0;
    if (!ReadFile(file.get(), &extra, 1, &got, nullptr)) return fail_last("check the file size");
    if (got != 0) return fail("the file changed while it was being shared");
    QC_CHECK(http_write_all(x, tail, "write share request", "write share request made no progress"));

    QC_CHECK(http_receive(x, "receive share response"));
    status = QC_TRY(http_status(x.request.get(), "read share response status"));
    // Redirects are not followed, so a 3xx arrives here and becomes an error of its own.
    if (status >= 300 && status <= 399) return fail(http_redirect_error("share", status, x.request.get()));
    std::string body = QC_TRY(http_read_body(x, {4096, 65536}, "read share response body",
                                             "the share response was unexpectedly large"));
    file.reset();  // the file before the handles
    x.close();
    return body;
}

}  // namespace

std::optional<ShareFileType> share_file_type(const fs::path& path) {
    auto name = file_name_text(path);
    if (!name || *name == ".." || *name == ".") return std::nullopt;
    // The last dot decides, and a leading dot starts no extension: "a.b.png" is accepted, ".png"
    // and "a.PNG" are not.
    std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string_view ext = std::string_view(*name).substr(dot + 1);
    if (ext == "png") return ShareFileType{"image/png", "capture.png"};
    if (ext == "mp4") return ShareFileType{"video/mp4", "capture.mp4"};
    return std::nullopt;
}

// The filter also keeps quotes and line breaks out of the header that share_body_head builds. "my
// shot (1).png" becomes "myshot1.png"; a name wholly in Cyrillic leaves ".png", whose empty stem
// leads to the fallback.
std::string share_form_file_name(const fs::path& path, std::string_view fallback) {
    std::string kept;
    if (auto name = file_name_text(path))
        for (char c : *name)
            if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') kept += c;
    std::size_t dot = kept.rfind('.');
    std::string_view stem = std::string_view(kept).substr(0, dot == std::string::npos ? kept.size() : dot);
    for (char c : stem)
        if (is_ascii_alnum(c)) return kept;
    return std::string(fallback);
}

std::string share_boundary(std::uint64_t nanos, std::uint32_t pid, std::uint32_t sequence) {
    return "quillcast-" + hex(nanos) + "-" + std::to_string(pid) + "-" + hex(sequence);
}

// upload relies on this text starting with two dashes, the boundary and CR LF. The blank line ends
// the part's headers, and the file's bytes follow directly.
std::string share_body_head(std::string_view boundary, std::string_view file_name, std::string_view content_type) {
    return fill("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                boundary, file_name, content_type);
}

// The leading CR LF belongs to the delimiter, not to the file's content.
std::string share_body_tail(std::string_view boundary) { return fill("\r\n--{}--\r\n", boundary); }

bool is_acceptable_share_link(std::string_view link, std::string_view share_host) {
    for (char c : link) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b == 0x7F) return false;
    }
    if (!link.starts_with("https://")) return false;
    std::string_view rest = link.substr(8);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos) return false;
    if (!iequals_ascii(authority, share_host)) return false;
    if (end == std::string_view::npos) return false;
    std::string_view tail = rest.substr(end);
    if (!tail.starts_with("/s/")) return false;
    std::string_view id = tail.substr(3);
    // id is all that is left of the link, so a query or fragment fails the letter test:
    // "/s/abc123" passes, "/s/abc123?x" does not.
    if (id.size() < 6 || id.size() > 64) return false;
    for (char c : id)
        if (!is_ascii_alnum(c)) return false;
    return true;
}

std::optional<ShareResponse> parse_share_response(std::string_view body) {
    auto doc = json_parse(body);
    if (!doc) return std::nullopt;
    const Json& v = *doc;
    // True means the member is usable: null leaves out empty, a string fills it, and other types
    // reject the whole reply.
    auto member = [](const Json& m, std::optional<std::string>& out) {
        if (m.is_null()) return true;
        if (!m.is_string()) return false;
        out = m.get<std::string>();
        return true;
    };
    ShareResponse r;
    // The reply may also be an array of two, url first and error second. In an object, keys other
    // than these two are ignored.
    if (v.is_array()) {
        if (v.size() != 2 || !member(v[0], r.url) || !member(v[1], r.error)) return std::nullopt;
        return r;
    }
    if (!v.is_object()) return std::nullopt;
    for (const auto& [key, value] : v.items()) {
        if (key == "url" && !member(value, r.url)) return std::nullopt;
        if (key == "error" && !member(value, r.error)) return std::nullopt;
    }
    return r;
}

Result<std::string> decide_share_outcome(std::uint32_t status, std::string_view body, std::string_view share_host) {
    auto reply = parse_share_response(body);
    // A link can come only from a 200. Other statuses show the service's words if server_text
    // leaves any, else for example "share request failed (503)".
    if (status == 200) {
        if (!reply || !reply->url) return fail(reply_error("the share response had no link"));
        if (!is_acceptable_share_link(*reply->url, share_host))
            return fail(reply_error("the share response returned an unexpected link"));
        return *reply->url;
    }
    if (reply && reply->error) {
        // Shown as a window's status line: one short line of plain text, whatever the service wrote.
        std::string words = server_text(*reply->error);
        if (!words.empty()) return fail(reply_error(std::move(words)).with_own_words("share service error"));
    }
    return fail(reply_error(fill("share request failed ({})", status)));
}

Result<std::string> share_file(const fs::path& path) {
    auto type = share_file_type(path);
    if (!type) return fail("This file type cannot be shared.");
    std::string form_name = share_form_file_name(path, type->fallback_name);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail_last("read the file to share");
    // Joins the two 32-bit halves: high 1 and low 5 make 4294967301. upload later holds the file
    // to this size.
    std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > MAX_SHARE_FILE_BYTES) return fail("This file is too large to share.");
    std::string boundary = share_boundary(static_cast<std::uint64_t>(unix_nanos_now()), GetCurrentProcessId(),
                                          SHARE_SEQUENCE.fetch_add(1));
    std::string head = share_body_head(boundary, form_name, type->content_type);
    std::string tail = share_body_tail(boundary);
    std::uint32_t status = 0;
    std::string body = QC_TRY(upload(path, head, tail, size, status));
    return decide_share_outcome(status, body, service_settings().share_host);
}

std::uint64_t start_share_job(HWND owner, fs::path path) {
    std::uint64_t job_id = SHARE_JOB_COUNTER.fetch_add(1);
    ShareJob job{std::move(path), owner, completion_owner_generation(owner), job_id};
    // An upload cut by the end of the process leaves nothing behind: it is not waited for.
    // However the upload ends (a failure, an exception, no thread), the window hears of it.
    // Its token is not consulted: nothing owns the upload to cancel it, and each of its WinHTTP
    // calls is bounded by the exchange's deadline rather than by a token.
    (void)start_job({.name = std::string(SHARE_JOBS),
                     .at_exit = AtExit::Leave,
                     .report_failure = [job](const Error& e) { park_share_result(job, std::unexpected(e)); }},
                    [job](const CancelToken&) -> Status {
                        // share_worker parks failures as well as links, so the job itself reports
                        // success; returning the error too would park a second result through
                        // report_failure.
                        share_worker(job);
                        return {};
                    });
    return job_id;
}

Result<std::string> share_upload(const fs::path& path) {
    // Loaded once, so the test and the call use the same pointer even if it is replaced in
    // between.
    ShareUploader replacement = UPLOADER.load();
    return replacement ? replacement(path) : share_file(path);
}

void share_worker(ShareJob job) { park_share_result(job, share_upload(job.path)); }

std::size_t share_uploads_running() { return running_jobs(SHARE_JOBS); }

void set_share_uploader_for_testing(ShareUploader uploader) noexcept { UPLOADER.store(uploader); }

}  // namespace qc
