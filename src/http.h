// The one WinHTTP layer of the update check, the usage events, the share upload and
// the installer download: HTTPS on port 443 through the system's automatic proxy,
// with four time-outs, capped body reads and handles closed in reverse order.
#pragma once

#include "error.h"
#include "handle.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

inline constexpr std::string_view USER_AGENT = "Quillcast/" QUILLCAST_VERSION;

struct HttpHandleTraits {
    static HINTERNET invalid() noexcept { return nullptr; }
    static void close(HINTERNET h) noexcept { WinHttpCloseHandle(h); }  // a failure to close is ignored
};
using HttpHandle = Unique<HINTERNET, HttpHandleTraits>;

struct HttpTimeouts {
    int resolve_ms = 0;
    int connect_ms = 0;
    int send_ms = 0;
    int receive_ms = 0;
};

// The overall time limit of one exchange, so that no server can hold a request open by
// trickling bytes under the per-call time-outs. Fixed: the whole exchange within one window
// (30 s). Paced: each window must move a minimum of bytes (16 KB/s over 30 s), so the
// limit grows with the size of a download or an upload.
class HttpDeadline {
public:
    [[nodiscard]] static HttpDeadline fixed();
    [[nodiscard]] static HttpDeadline paced();
    // Bytes sent or received: a paced deadline starts a new window each time a window's worth arrived.
    void progress(std::uint64_t bytes);
    [[nodiscard]] bool passed() const;
    // What is left of the current window, at least 1 ms.
    [[nodiscard]] std::chrono::milliseconds remaining() const;

private:
    using Clock = std::chrono::steady_clock;
    HttpDeadline(std::uint64_t bytes_per_window);
    std::chrono::milliseconds window_{};
    std::uint64_t bytes_per_window_ = 0;  // 0: fixed
    std::uint64_t moved_ = 0;              // in the current window
    Clock::time_point window_end_{};
};

// Test setting: the window of every deadline and the bytes a paced window must move
// (defaults 30 s and 480 KiB). Tests shorten them to meet a trickling server in seconds.
void set_http_pace_for_testing(std::chrono::milliseconds window, std::uint64_t bytes_per_window) noexcept;

// The thread that makes an exchange's blocking calls (http.cpp), so that the caller can stop
// waiting when the deadline passes, whatever the call is doing: a server that trickles its
// status line and headers keeps a call going under any per-call time-out. The exchange and
// the thread share it; the exchange letting go tells the thread to end (and waits for that,
// unless a call was given up: that thread ends by itself once its call returns).
struct HttpCallThread;
class HttpCaller {
public:
    HttpCaller() noexcept = default;
    explicit HttpCaller(std::shared_ptr<HttpCallThread> t) noexcept : t_(std::move(t)) {}
    HttpCaller(HttpCaller&&) noexcept = default;
    HttpCaller& operator=(HttpCaller&& other) noexcept {
        if (this != &other) {
            end();
            t_ = std::move(other.t_);
        }
        return *this;
    }
    HttpCaller(const HttpCaller&) = delete;
    HttpCaller& operator=(const HttpCaller&) = delete;
    ~HttpCaller() { end(); }
    [[nodiscard]] HttpCallThread* get() const noexcept { return t_.get(); }
    HttpCallThread* operator->() const noexcept { return t_.get(); }
    explicit operator bool() const noexcept { return t_ != nullptr; }

private:
    void end() noexcept;
    std::shared_ptr<HttpCallThread> t_;
};

// Session, connection and request of one exchange; destroyed request first.
struct HttpExchange {
    explicit HttpExchange(HttpDeadline d) : deadline(d) {}
    HttpCaller caller;  // made by the first blocking call
    HttpHandle session;
    HttpHandle connection;
    HttpHandle request;
    HttpDeadline deadline;
    HttpTimeouts timeouts;  // as set on the session; each blocking call gets at most what is left of the deadline
    void close() noexcept {
        request.reset();
        connection.reset();
        session.reset();
    }
};

// "WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)": Wine has no system text for these
// codes and Windows words them differently, so the error always names the code.
[[nodiscard]] std::string winhttp_error_text(DWORD code);
// The error of a failed WinHTTP call: `context` outermost, the named code inside,
// marked as a network failure (or a time-out).
[[nodiscard]] Error winhttp_error(DWORD code, std::string context);

[[nodiscard]] Result<HttpHandle> http_open_session(std::string context);
// The four time-outs on the session; the receive time-out also bounds the wait for the response headers.
[[nodiscard]] Status http_set_timeouts(HttpExchange& x, const HttpTimeouts& t, std::string context);
[[nodiscard]] Status http_disable_redirects(HINTERNET handle, std::string context);
[[nodiscard]] Result<HttpHandle> http_connect(HINTERNET session, std::string_view host, std::string context);
[[nodiscard]] Result<HttpHandle> http_open_request(HINTERNET connection, const wchar_t* verb, std::string_view path,
                                                   std::string context);
// Sends the headers (CR LF terminated lines) with `body` as the request data, declaring
// `total_length` (at least the body's size; the rest is written with http_write_all).
// The blocking calls below end with a time-out error once the exchange's deadline has passed,
// even in the middle of a call, and the exchange can make no further call. A handle is never
// closed under a synchronous call still running: the exchange hands its handles to the call's
// thread, which closes them once the call returns (each call's own time-outs, cut to what was
// left of the deadline, bound it unless the server keeps trickling).
[[nodiscard]] Status http_send(HttpExchange& x, std::string_view headers, std::string_view body,
                               std::uint32_t total_length, std::string context);
[[nodiscard]] Status http_write_all(HttpExchange& x, std::string_view bytes, std::string context,
                                    std::string no_progress_message);
[[nodiscard]] Status http_receive(HttpExchange& x, std::string context);
// One read of at most `size` bytes: the number read, 0 at the end of the body.
[[nodiscard]] Result<std::size_t> http_read_piece(HttpExchange& x, char* out, std::size_t size, std::string context);
[[nodiscard]] Result<std::uint32_t> http_status(HINTERNET request, std::string context);
// A header's text as WinHTTP gives it: read as UTF-8 when its units are the bytes of valid UTF-8.
[[nodiscard]] std::string header_text(std::wstring_view units);
// The Location header: trimmed, without trailing NULs; none when absent or empty.
[[nodiscard]] std::optional<std::string> http_location(HINTERNET request);
// "{service} service redirected the request: status={} location={}", the location as server text.
[[nodiscard]] Error http_redirect_error(std::string_view service, std::uint32_t status, HINTERNET request);

// Where a reply's body ends: after a Content-Length, after the last chunk, or at the close.
struct HttpFraming {
    std::optional<std::uint64_t> length;
    bool chunked = false;
};
// The framing of a reply from its raw header lines (CR LF separated). Content-Length is read
// strictly: decimal digits only, no sign, one value (repeated, it must repeat the same value);
// anything else is an error naming the header. With chunked transfer coding a well-formed one
// is ignored; a malformed one is refused all the same (a reply that carries both is suspect).
[[nodiscard]] Result<HttpFraming> parse_http_framing(std::string_view raw_headers);
[[nodiscard]] Result<HttpFraming> http_framing(HINTERNET request);

// Reads a reply's body as its framing says: never past its Content-Length, and, at the end,
// an error when the body is shorter than announced or a chunked body lacks its last chunk.
class HttpBodyReader {
public:
    // Reads the framing of the exchange's reply; its errors carry `context`.
    [[nodiscard]] static Result<HttpBodyReader> open(HttpExchange& x, std::string context);
    // The next piece, at most `size` bytes; 0 once the body is whole.
    [[nodiscard]] Result<std::size_t> read(char* out, std::size_t size);
    [[nodiscard]] const HttpFraming& framing() const { return framing_; }

private:
    HttpBodyReader(HttpExchange& x, HttpFraming f, std::string context)
        : x_(&x), framing_(f), context_(std::move(context)) {}
    HttpExchange* x_;
    HttpFraming framing_;
    std::string context_;
    std::uint64_t received_ = 0;
};

struct BodyLimits {
    std::size_t piece = 4096;  // largest single read
    std::size_t limit = 65536; // largest accepted body
};
// Reads the whole body. A failed read or a reply its framing calls incomplete is
// `read_context`; a body that would pass the limit is `too_large`.
[[nodiscard]] Result<std::string> http_read_body(HttpExchange& x, BodyLimits limits, std::string read_context,
                                                 std::string too_large);

// Host text of an "https://" URL and its path (query included; "/" when none).
struct HttpsUrl {
    std::string host;
    std::string path;
};
// The only URLs the program asks for, given or redirected to: "https://" (in lower case), a
// host name (letters, digits, "-" and ".": no port or user information), and any path without
// blanks or control characters; the fragment is dropped.
[[nodiscard]] Result<HttpsUrl> split_https_url(std::string_view url);
// A host of such a URL names a machine by a domain name: two labels or more, none empty or
// over 63 characters, none beginning or ending with "-", the last not beginning with a digit
// (numbers in any form are addresses). The program's own service hosts are taken as built.
[[nodiscard]] Status check_host_name(std::string_view host);
// The URL a redirect's Location names, seen from the request for `path` on `host`: absolute,
// scheme-relative ("//host/..."), rooted ("/...") or relative to the path's folder. The
// fragment is dropped (it is never sent).
[[nodiscard]] std::string http_redirect_target(std::string_view host, std::string_view path,
                                               std::string_view location);

// The error contexts of each step of a GET.
struct HttpGetSteps {
    std::string connect, open, send, receive, status, redirect;
};
// A session for GETs: opened, with its time-outs, and its own redirects off (http_get follows
// them under the URL rules).
[[nodiscard]] Result<HttpExchange> http_open_get_session(HttpDeadline deadline, const HttpTimeouts& timeouts);
inline constexpr int HTTP_MAX_REDIRECTS = 10;
// Sends a GET for `path` on `host` with `headers` on the exchange's session (whose own
// redirects must be off) and receives the response; its status. A redirect (301, 302, 303,
// 307, 308 with a Location) is followed here, on a new connection, when its target passes
// split_https_url; otherwise, or past HTTP_MAX_REDIRECTS, the error is `steps.redirect`.
[[nodiscard]] Result<std::uint32_t> http_get(HttpExchange& x, std::string_view host, std::string_view path,
                                             std::string_view headers, const HttpGetSteps& steps);

}  // namespace qc
