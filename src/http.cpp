#include "http.h"

#include "completion.h"
#include "services.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qc {
namespace {

struct NamedCode {
    DWORD code;
    const char* name;
};

#define QC_WINHTTP_CODE(c) NamedCode{c, #c}
constexpr std::array WIN_HTTP_CODES = {
    QC_WINHTTP_CODE(ERROR_WINHTTP_OUT_OF_HANDLES),
    QC_WINHTTP_CODE(ERROR_WINHTTP_TIMEOUT),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INTERNAL_ERROR),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INVALID_URL),
    QC_WINHTTP_CODE(ERROR_WINHTTP_UNRECOGNIZED_SCHEME),
    QC_WINHTTP_CODE(ERROR_WINHTTP_NAME_NOT_RESOLVED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INVALID_OPTION),
    QC_WINHTTP_CODE(ERROR_WINHTTP_OPTION_NOT_SETTABLE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SHUTDOWN),
    QC_WINHTTP_CODE(ERROR_WINHTTP_LOGIN_FAILURE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_OPERATION_CANCELLED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INCORRECT_HANDLE_STATE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CANNOT_CONNECT),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CONNECTION_ERROR),
    QC_WINHTTP_CODE(ERROR_WINHTTP_RESEND_REQUEST),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_CERT_CN_INVALID),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_INVALID_CA),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_CERT_REV_FAILED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN),
    QC_WINHTTP_CODE(ERROR_WINHTTP_HEADER_NOT_FOUND),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INVALID_SERVER_RESPONSE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INVALID_HEADER),
    QC_WINHTTP_CODE(ERROR_WINHTTP_INVALID_QUERY_REQUEST),
    QC_WINHTTP_CODE(ERROR_WINHTTP_HEADER_ALREADY_EXISTS),
    QC_WINHTTP_CODE(ERROR_WINHTTP_REDIRECT_FAILED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_CHANNEL_ERROR),
    QC_WINHTTP_CODE(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT),
    QC_WINHTTP_CODE(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_INVALID_CERT),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_CERT_REVOKED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_NOT_INITIALIZED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_FAILURE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR),
    QC_WINHTTP_CODE(ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE),
    QC_WINHTTP_CODE(ERROR_WINHTTP_AUTODETECTION_FAILED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_HEADER_COUNT_EXCEEDED),
    QC_WINHTTP_CODE(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW),
    QC_WINHTTP_CODE(ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW),
    QC_WINHTTP_CODE(ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW),
};
#undef QC_WINHTTP_CODE

// WSAETIMEDOUT: what Wine reports when the wait for the response headers runs out.
constexpr DWORD SOCKET_TIMED_OUT = 10060;

std::wstring wide(std::string_view s) { return to_wide(s); }

std::atomic<std::int64_t> WINDOW_MS{30'000};
std::atomic<std::uint64_t> PACED_BYTES{16 * 1024 * 30};

// A blocking call that ran past the exchange's deadline: a time-out, whatever the call reported.
Error deadline_error(std::string context) {
    Error e = winhttp_error(ERROR_WINHTTP_TIMEOUT, std::move(context));
    e.chain.insert(e.chain.end() - 1, "the request ran out of time");
    return e;
}

Error call_error(const HttpExchange& x, DWORD code, std::string context) {
    // A call's own time-out, cut to the deadline, may fire a moment before the clock reads it as passed.
    const bool at_deadline = code == ERROR_WINHTTP_TIMEOUT && x.deadline.remaining() <= std::chrono::milliseconds(100);
    if (x.deadline.passed() || at_deadline) return deadline_error(std::move(context));
    return winhttp_error(code, std::move(context));
}

// Before a blocking call: none once the deadline has passed, and the call's own time-outs cut
// to what is left of it (a failure to cut them leaves the session's, and the check between calls).
Status arm(HttpExchange& x, const std::string& context) {
    if (x.deadline.passed()) return fail(deadline_error(context));
    if (!x.request) return {};
    const auto left64 = std::min<std::int64_t>(x.deadline.remaining().count(), 0x7FFF'FFFF);
    const int left = static_cast<int>(left64);
    auto cap = [&](int configured) { return configured > 0 ? std::min(configured, left) : left; };
    const HttpTimeouts& t = x.timeouts;
    WinHttpSetTimeouts(x.request.get(), cap(t.resolve_ms), cap(t.connect_ms), cap(t.send_ms), cap(t.receive_ms));
    DWORD receive = static_cast<DWORD>(cap(t.receive_ms));
    WinHttpSetOption(x.request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    return {};
}

}  // namespace

// One blocking call at a time, handed over by the exchange. Everything a call reads or writes
// lives here, so a call left running past its deadline touches nothing of its caller's; the
// exchange and the thread each hold a share of it.
struct HttpCallThread {
    enum Phase : int { Idle, Queued, Running, Cancelled };

    UniqueHandle ready{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // a call, or the end, is waiting
    UniqueHandle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};   // the call returned
    Job<void> thread;  // a call past its deadline is cut by the end of the process

    std::mutex mutex;  // guards phase, given_up and handed
    int phase = Idle;
    bool given_up = false;  // the caller stopped waiting for a call; the exchange makes no other
    // The exchange's request, connection and session, handed over when a call was given up
    // while running: closed, in that order, once the call returns.
    std::array<HttpHandle, 3> handed;

    std::function<BOOL(HttpCallThread&)> call;
    std::wstring headers;
    std::string data;          // request data to send or write
    std::vector<char> buffer;  // what a read brought, reused from read to read
    DWORD count = 0;           // bytes written, available or read
    BOOL ok = FALSE;
    DWORD error = 0;
};

namespace {

void call_thread_main(HttpCallThread& t, const CancelToken& end) {
    for (;;) {
        WaitForSingleObject(t.ready.get(), INFINITE);
        if (end.cancelled()) break;
        {
            std::lock_guard lock(t.mutex);
            if (t.phase != HttpCallThread::Queued) continue;  // given up before it began
            t.phase = HttpCallThread::Running;
        }
        const BOOL ok = t.call(t);
        const DWORD error = ok ? 0 : GetLastError();
        std::array<HttpHandle, 3> handed;
        {
            std::lock_guard lock(t.mutex);
            t.ok = ok;
            t.error = error;
            t.phase = HttpCallThread::Idle;
            handed = std::move(t.handed);
        }
        for (HttpHandle& h : handed) h.reset();  // request, connection, session
        SetEvent(t.done.get());
    }
}

Result<HttpCallThread*> call_thread(HttpExchange& x, const std::string& context) {
    if (x.caller) return x.caller.get();
    auto t = std::make_shared<HttpCallThread>();
    if (!t->ready || !t->done) return fail_last(context);
    t->thread = start_job({.name = "web request", .at_exit = AtExit::Leave}, [t](const CancelToken& end) -> Status {
        call_thread_main(*t, end);
        return {};
    });
    if (t->thread.start_failed()) return fail(t->thread.take().error().context(context));
    x.caller = HttpCaller(t);
    return t.get();
}

// Runs `call` on the exchange's thread and waits no longer than the deadline allows. Past it
// the caller stops waiting; a call still running keeps its handles, which its thread closes
// once the call returns (WinHTTP forbids closing a handle under a synchronous call).
Status run_call(HttpExchange& x, HttpCallThread& t, const std::string& context,
                std::function<BOOL(HttpCallThread&)> call) {
    t.call = std::move(call);
    {
        std::lock_guard lock(t.mutex);
        t.phase = HttpCallThread::Queued;
    }
    SetEvent(t.ready.get());
    const auto left = std::min<std::int64_t>(x.deadline.remaining().count(), INFINITE - 1);
    if (WaitForSingleObject(t.done.get(), static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
        std::lock_guard lock(t.mutex);
        t.given_up = true;
        if (t.phase == HttpCallThread::Queued) t.phase = HttpCallThread::Cancelled;
        if (t.phase == HttpCallThread::Running)
            t.handed = {std::move(x.request), std::move(x.connection), std::move(x.session)};
        return fail(deadline_error(context));
    }
    if (!t.ok) return fail(call_error(x, t.error, context));
    return {};
}

// The thread for the next blocking call, once arm() allows the call.
Result<HttpCallThread*> prepare_call(HttpExchange& x, const std::string& context) {
    if (x.caller) {
        std::lock_guard lock(x.caller->mutex);
        if (x.caller->given_up) return fail(deadline_error(context));
    }
    QC_CHECK(arm(x, context));
    return call_thread(x, context);
}

}  // namespace

void HttpCaller::end() noexcept {
    if (!t_) return;
    t_->thread.cancel();
    SetEvent(t_->ready.get());
    bool given_up = false;
    {
        std::lock_guard lock(t_->mutex);
        given_up = t_->given_up;
    }
    // An idle thread ends at once; one still inside a given-up call is left to end by itself.
    if (!given_up) (void)t_->thread.wait_for(std::chrono::hours(24 * 365));
    t_.reset();
}

HttpDeadline::HttpDeadline(std::uint64_t bytes_per_window)
    : window_(std::chrono::milliseconds(WINDOW_MS.load())),
      bytes_per_window_(bytes_per_window),
      window_end_(Clock::now() + window_) {}

HttpDeadline HttpDeadline::fixed() { return HttpDeadline(0); }

HttpDeadline HttpDeadline::paced() { return HttpDeadline(std::max<std::uint64_t>(PACED_BYTES.load(), 1)); }

void HttpDeadline::progress(std::uint64_t bytes) {
    if (bytes_per_window_ == 0 || passed()) return;
    moved_ += bytes;
    if (moved_ >= bytes_per_window_) {
        moved_ = 0;
        window_end_ = Clock::now() + window_;
    }
}

bool HttpDeadline::passed() const { return Clock::now() >= window_end_; }

std::chrono::milliseconds HttpDeadline::remaining() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

void set_http_pace_for_testing(std::chrono::milliseconds window, std::uint64_t bytes_per_window) noexcept {
    WINDOW_MS.store(window.count());
    PACED_BYTES.store(bytes_per_window);
}

std::string winhttp_error_text(DWORD code) {
    for (const auto& c : WIN_HTTP_CODES)
        if (c.code == code) return fill("WinHTTP error {} ({})", code, c.name);
    std::string msg = system_message(code);
    // Named the same everywhere: Windows words it without "timed out", and the failure kind reads the text.
    if (code == SOCKET_TIMED_OUT) msg = "connection timed out";
    return msg.empty() ? fill("WinHTTP error {}", code) : fill("WinHTTP error {} ({})", code, msg);
}

Error winhttp_error(DWORD code, std::string context) {
    Error e;
    e.source = ErrorSource::Win32;
    e.code = code;
    e.chain.push_back(std::move(context));
    e.chain.push_back(winhttp_error_text(code));
    return e;
}

Result<HttpHandle> http_open_session(std::string context) {
    std::wstring agent = wide(USER_AGENT);
    HttpHandle h(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
    if (!h) return fail(winhttp_error(GetLastError(), std::move(context)));
    return h;
}

Status http_set_timeouts(HttpExchange& x, const HttpTimeouts& t, std::string context) {
    HINTERNET session = x.session.get();
    x.timeouts = t;
    if (!WinHttpSetTimeouts(session, t.resolve_ms, t.connect_ms, t.send_ms, t.receive_ms))
        return fail(winhttp_error(GetLastError(), std::move(context)));
    // The receive time-out alone does not bound the wait for the response headers everywhere.
    DWORD receive = static_cast<DWORD>(t.receive_ms);
    if (!WinHttpSetOption(session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive))
        return fail(winhttp_error(GetLastError(), std::move(context)));
    return {};
}

Status http_disable_redirects(HINTERNET handle, std::string context) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
        return fail(winhttp_error(GetLastError(), std::move(context)));
    return {};
}

Result<HttpHandle> http_connect(HINTERNET session, std::string_view host, std::string context) {
    std::wstring h = wide(host);
    HttpHandle c(WinHttpConnect(session, h.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0));
    if (!c) return fail(winhttp_error(GetLastError(), std::move(context)));
    return c;
}

Result<HttpHandle> http_open_request(HINTERNET connection, const wchar_t* verb, std::string_view path,
                                     std::string context) {
    std::wstring p = wide(path);
    HttpHandle r(WinHttpOpenRequest(connection, verb, p.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!r) return fail(winhttp_error(GetLastError(), std::move(context)));
    return r;
}

Status http_send(HttpExchange& x, std::string_view headers, std::string_view body, std::uint32_t total_length,
                 std::string context) {
    HttpCallThread* t = QC_TRY(prepare_call(x, context));
    t->headers = wide(headers);
    t->data.assign(body);
    HINTERNET request = x.request.get();
    QC_CHECK(run_call(x, *t, context, [request, total_length](HttpCallThread& c) {
        return WinHttpSendRequest(request, c.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : c.headers.c_str(),
                                  c.headers.empty() ? 0 : static_cast<DWORD>(-1L),
                                  c.data.empty() ? WINHTTP_NO_REQUEST_DATA : c.data.data(),
                                  static_cast<DWORD>(c.data.size()), total_length, 0);
    }));
    x.deadline.progress(body.size());
    return {};
}

Status http_write_all(HttpExchange& x, std::string_view bytes, std::string context, std::string no_progress_message) {
    while (!bytes.empty()) {
        HttpCallThread* t = QC_TRY(prepare_call(x, context));
        // At most one body piece at a time: the thread keeps its own copy.
        t->data.assign(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1u << 20)));
        HINTERNET request = x.request.get();
        QC_CHECK(run_call(x, *t, context, [request](HttpCallThread& c) {
            c.count = 0;
            return WinHttpWriteData(request, c.data.data(), static_cast<DWORD>(c.data.size()), &c.count);
        }));
        const DWORD written = std::min<DWORD>(t->count, static_cast<DWORD>(t->data.size()));
        if (written == 0) return fail(make_error(std::move(no_progress_message)));
        x.deadline.progress(written);
        bytes.remove_prefix(written);
    }
    return {};
}

Status http_receive(HttpExchange& x, std::string context) {
    HttpCallThread* t = QC_TRY(prepare_call(x, context));
    HINTERNET request = x.request.get();
    return run_call(x, *t, context, [request](HttpCallThread&) { return WinHttpReceiveResponse(request, nullptr); });
}

Result<std::size_t> http_read_piece(HttpExchange& x, char* out, std::size_t size, std::string context) {
    HttpCallThread* t = QC_TRY(prepare_call(x, context));
    HINTERNET request = x.request.get();
    // Waits only until some data is there, so a slow server is met by the deadline between reads.
    QC_CHECK(run_call(x, *t, context, [request](HttpCallThread& c) {
        c.count = 0;
        return WinHttpQueryDataAvailable(request, &c.count);
    }));
    if (t->count == 0) return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({size, t->count, 0xFFFF'FFFFu}));
    if (t->buffer.size() < want) t->buffer.resize(want);
    t = QC_TRY(prepare_call(x, context));
    QC_CHECK(run_call(x, *t, context, [request, want](HttpCallThread& c) {
        c.count = 0;
        return WinHttpReadData(request, c.buffer.data(), want, &c.count);
    }));
    const std::size_t got = std::min<std::size_t>(t->count, want);
    std::copy_n(t->buffer.data(), got, out);
    x.deadline.progress(got);
    return got;
}

Result<std::uint32_t> http_status(HINTERNET request, std::string context) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
        return fail(winhttp_error(GetLastError(), std::move(context)));
    return static_cast<std::uint32_t>(status);
}

namespace {

constexpr std::string_view CONTENT_LENGTH_INVALID = "the Content-Length header is not a number";
constexpr std::string_view CONFLICTING_TRANSFER_ENCODING = "the reply has conflicting Transfer-Encoding headers";

// One Content-Length value: digits only (leading zeros allowed), at most 2^63 - 1.
std::optional<std::uint64_t> content_length_value(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (0x7FFF'FFFF'FFFF'FFFFull - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// The full text of a header query, without trailing NULs: read into `start_units`, then into
// what it needs up to `max_units`.
std::optional<std::wstring> query_header_text(HINTERNET request, DWORD level, DWORD start_units, DWORD max_units) {
    std::vector<wchar_t> buf(start_units, L'\0');
    for (;;) {
        DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        if (WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &bytes,
                                WINHTTP_NO_HEADER_INDEX)) {
            std::wstring_view w(buf.data(), std::min<std::size_t>(bytes / sizeof(wchar_t), buf.size()));
            while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
            return std::wstring(w);
        }
        DWORD needed = (bytes + 1) / 2;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buf.size() || needed > max_units)
            return std::nullopt;
        buf.assign(needed, L'\0');
    }
}

}  // namespace

Result<HttpFraming> parse_http_framing(std::string_view raw) {
    HttpFraming f;
    std::optional<std::uint64_t> length;
    bool first_line = true;
    bool transfer_encoding_seen = false;
    while (!raw.empty()) {
        const std::size_t end = raw.find('\n');
        std::string_view line = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (std::exchange(first_line, false)) continue;  // the status line
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Blanks before the colon have no place there; read past them rather than miss the header.
        const std::string_view raw_name = line.substr(0, colon);
        const std::string_view name = trim(raw_name);
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals_ascii(name, "Transfer-Encoding")) {
            // WinHTTP may not take such a header for what it looks like, and then reads the body
            // otherwise than this reader would.
            if (name.size() != raw_name.size())
                return fail(make_error("the reply's Transfer-Encoding header has a blank before its colon"));
            // One field with one reading: WinHTTP takes the first of several, and a coding
            // listed beside "identity", or "chunked" twice, has none.
            if (std::exchange(transfer_encoding_seen, true))
                return fail(make_error(std::string(CONFLICTING_TRANSFER_ENCODING)));
            std::size_t codings = 0, chunked = 0;
            bool identity = false;
            for (std::string_view rest = value;;) {
                const std::size_t comma = rest.find(',');
                const std::string_view coding = trim(rest.substr(0, comma));
                ++codings;
                chunked += iequals_ascii(coding, "chunked") ? 1 : 0;
                identity = identity || iequals_ascii(coding, "identity");
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            if (chunked > 1 || (identity && codings > 1))
                return fail(make_error(std::string(CONFLICTING_TRANSFER_ENCODING)));
            // A compressed or otherwise coded body is not one this reader can undo: said by name,
            // not taken for a reply cut short.
            for (std::string_view rest = value;;) {
                const std::size_t comma = rest.find(',');
                const std::string_view coding = trim(rest.substr(0, comma));
                if (!coding.empty() && !iequals_ascii(coding, "chunked") && !iequals_ascii(coding, "identity"))
                    return fail(make_error(fill("the reply's transfer coding {} is not one this program reads",
                                                visible_text(coding, 40))));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            // The last coding decides whether the body is chunked.
            std::string_view last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
            f.chunked = iequals_ascii(trim(last), "chunked");
        } else if (iequals_ascii(name, "Content-Length")) {
            // A list of the same value repeated is one value; anything else is no length at all.
            std::string_view rest = value;
            for (;;) {
                const std::size_t comma = rest.find(',');
                auto v = content_length_value(trim(rest.substr(0, comma)));
                if (!v) return fail(make_error(std::string(CONTENT_LENGTH_INVALID)));
                if (length && *length != *v) return fail(make_error("the reply has conflicting Content-Length headers"));
                length = v;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    if (!f.chunked) f.length = length;
    return f;
}

Result<HttpFraming> http_framing(HINTERNET request) {
    auto raw = query_header_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, 2048, 1u << 20);
    if (!raw) return fail(winhttp_error(GetLastError(), "read the reply's headers"));
    return parse_http_framing(to_utf8(*raw));
}

std::string header_text(std::wstring_view w) {
    // WinHTTP widens a header's bytes through the ANSI code page: UTF-8 that a server sent comes
    // back as one character per byte, so the bytes are formed again and, when they are valid
    // UTF-8 and convert back exactly, read as UTF-8. Then its characters (and its formatting
    // marks) are what the cleaning sees.
    if (w.empty() || w.size() > 0x7FFF'FFFF) return to_utf8(w);
    const int n = static_cast<int>(w.size());
    BOOL lossy = FALSE;
    const int bytes_needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), n, nullptr, 0, nullptr, &lossy);
    if (bytes_needed == n && !lossy) {
        std::string bytes(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, w.data(), n, bytes.data(), n, nullptr, &lossy);
        std::wstring back(w.size(), L'\0');
        const bool exact = !lossy && MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, back.data(), n) == n && back == w;
        if (exact && is_valid_utf8(bytes)) return bytes;
    }
    return to_utf8(w);
}

std::optional<std::string> http_location(HINTERNET request) {
    auto location = query_header_text(request, WINHTTP_QUERY_LOCATION, 1024, 8192);
    if (!location) return std::nullopt;
    std::string text(trim(header_text(*location)));
    if (text.empty()) return std::nullopt;
    return text;
}

Error http_redirect_error(std::string_view service, std::uint32_t status, HINTERNET request) {
    const std::string head = fill("{} service redirected the request: status={} location=", service, status);
    auto location = http_location(request);
    // The whole message stays one short line, whatever the server put in its Location.
    const std::size_t room = head.size() < SERVER_TEXT_MAX_CHARS ? SERVER_TEXT_MAX_CHARS - head.size() : 0;
    return make_error(head + (location ? server_text(*location, room) : std::string("none"))).with_own_words(head);
}

namespace {

// Windows fails the read of a chunked body cut before its last chunk (ERROR_WINHTTP_CONNECTION_ERROR);
// Wine ends such a body as if it were whole. Wine lets go of a reply's connection once it has read
// the last chunk, and only then refuses to describe it: under Wine, a connection still held at
// the end of the body means the last chunk never came.
bool chunked_body_complete(const HttpExchange& x) {
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine) return true;
    // WINHTTP_CONNECTION_INFO: its size, then the local and the remote address (two SOCKADDR_STORAGE).
    struct {
        DWORD size;
        alignas(8) BYTE addresses[2 * 128];
    } info{};
    info.size = sizeof info;
    DWORD size = sizeof info;
    if (WinHttpQueryOption(x.request.get(), WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return false;
    return GetLastError() == ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
}

constexpr std::string_view CUT_REPLY = "the connection closed before the reply was complete";

}  // namespace

Result<HttpBodyReader> HttpBodyReader::open(HttpExchange& x, std::string context) {
    auto framing = http_framing(x.request.get());
    if (!framing) return fail(std::move(framing.error()).context(context));
    return HttpBodyReader(x, *framing, std::move(context));
}

Result<std::size_t> HttpBodyReader::read(char* out, std::size_t size) {
    if (framing_.length) {
        // Bytes past the announced length are no part of the reply.
        const std::uint64_t left = *framing_.length - received_;
        if (left == 0) return std::size_t{0};
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    }
    auto piece = http_read_piece(*x_, out, size, context_);
    if (!piece) {
        if (framing_.chunked && piece.error().source == ErrorSource::Win32 && piece.error().code == ERROR_WINHTTP_CONNECTION_ERROR && !x_->deadline.passed())
            return fail(make_error(std::string(CUT_REPLY)).context(context_));
        return fail(std::move(piece.error()));
    }
    const std::size_t got = *piece;
    received_ += got;
    if (got > 0) return got;
    if (framing_.length && received_ < *framing_.length)
        return fail(make_error(fill("the connection closed after {} of the {} bytes announced", received_,
                                    *framing_.length))
                        .context(context_));
    if (framing_.chunked && !chunked_body_complete(*x_))
        return fail(make_error(std::string(CUT_REPLY)).context(context_));
    return std::size_t{0};
}

Result<std::string> http_read_body(HttpExchange& x, BodyLimits limits, std::string read_context,
                                   std::string too_large) {
    HttpBodyReader reader = QC_TRY(HttpBodyReader::open(x, std::move(read_context)));
    // A body announced past the limit is refused before any of it is read.
    if (reader.framing().length && *reader.framing().length > limits.limit) return fail(std::move(too_large));
    std::string body;
    std::vector<char> buf(limits.piece, '\0');
    for (;;) {
        std::size_t got = QC_TRY(reader.read(buf.data(), buf.size()));
        if (got == 0) return body;
        if (body.size() + got > limits.limit) return fail(std::move(too_large));
        body.append(buf.data(), got);
    }
}

namespace {

// The program's own service hosts are names it was built with, whatever their form (the test
// build's are "localhost").
bool is_service_host(std::string_view host) {
    const ServiceSettings& s = service_settings();
    return std::ranges::any_of(std::array{s.update_host, s.share_host, s.analytics_host},
                               [&](std::string_view h) { return !h.empty() && iequals_ascii(h, host); });
}

}  // namespace

Status check_host_name(std::string_view host) {
    // A name whose last label begins with a digit is read as an IPv4 address by the resolvers
    // (127.0.0.1, 0x7f.1, 0177.0.0.1, and a bare 2130706433): no domain ends so, and an address
    // would reach machines that no name was given for. A name of one label is looked up on the
    // local network.
    std::string_view name = host;
    if (is_service_host(host)) return {};
    std::vector<std::string_view> labels;
    for (;;) {
        const std::size_t dot = name.find('.');
        labels.push_back(name.substr(0, dot));
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    const std::string_view last = labels.back();
    if (!last.empty() && last.front() >= '0' && last.front() <= '9')
        return fail("update URL host is a numeric address, not a name");
    const bool labels_ok = labels.size() >= 2 && std::ranges::all_of(labels, [](std::string_view l) {
        return !l.empty() && l.size() <= 63 && l.front() != '-' && l.back() != '-';
    });
    if (!labels_ok) return fail("update URL host is not a full domain name");
    return {};
}

Result<HttpsUrl> split_https_url(std::string_view url) {
    // A scheme is case-insensitive: HTTPS:// is the same URL.
    if (url.size() < 8 || !iequals_ascii(url.substr(0, 8), "https://")) return fail("update URL must be HTTPS");
    // A blank or a control character would end the request line or start a header of its own;
    // the URL is also shown and may be handed to the browser, which must take it as it reads.
    if (auto fault = url_text_fault(url)) return fail("update URL " + *fault);
    url = url.substr(0, url.find('#'));  // the fragment is the browser's, never sent
    std::string_view rest = url.substr(8);
    const std::size_t end = rest.find_first_of("/?");
    HttpsUrl parts;
    parts.host = std::string(rest.substr(0, end));
    if (end == std::string_view::npos) parts.path = "/";
    else if (rest[end] == '?') parts.path = "/" + std::string(rest.substr(end));
    else parts.path = std::string(rest.substr(end));
    // An IPv6 address, with or without a port after it, is an address like any other.
    if (parts.host.starts_with('[')) return fail("update URL host is a numeric address, not a name");
    // A host name and nothing else: no user information, no port, no "\\" that one reader
    // takes for a path and another for part of the name.
    const bool host_name = std::ranges::all_of(parts.host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (parts.host.empty() || !host_name) return fail("update URL host is not usable");
    QC_CHECK(check_host_name(parts.host));
    return parts;
}

std::string http_redirect_target(std::string_view host, std::string_view path, std::string_view location) {
    location = location.substr(0, location.find('#'));
    // A scheme: letters, digits, "+", "-", "." before the first ":", ahead of any "/", "?".
    const std::size_t colon = location.find(':');
    if (colon != std::string_view::npos && colon > 0 && location.find_first_of("/?") > colon) {
        const bool scheme = std::all_of(location.begin(), location.begin() + colon, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        });
        if (scheme) return std::string(location);
    }
    if (location.starts_with("//")) return "https:" + std::string(location);
    const std::string origin = "https://" + std::string(host);
    if (location.starts_with("/")) return origin + std::string(location);
    std::string_view base = path.substr(0, path.find('?'));
    if (location.empty()) return origin + std::string(path.substr(0, path.find('#')));
    if (location.starts_with("?")) return origin + std::string(base) + std::string(location);
    base = base.substr(0, base.rfind('/') + 1);
    return origin + std::string(base.empty() ? std::string_view("/") : base) + std::string(location);
}

Result<HttpExchange> http_open_get_session(HttpDeadline deadline, const HttpTimeouts& timeouts) {
    HttpExchange x(deadline);
    x.session = QC_TRY(http_open_session("open WinHTTP session"));
    QC_CHECK(http_set_timeouts(x, timeouts, "set WinHTTP timeouts"));
    QC_CHECK(http_disable_redirects(x.session.get(), "disable WinHTTP redirects"));
    return x;
}

Result<std::uint32_t> http_get(HttpExchange& x, std::string_view first_host, std::string_view first_path,
                               std::string_view headers, const HttpGetSteps& steps) {
    std::string host(first_host), path(first_path);
    for (int redirects = 0;; ++redirects) {
        x.request.reset();
        x.connection = QC_TRY(http_connect(x.session.get(), host, steps.connect));
        x.request = QC_TRY(http_open_request(x.connection.get(), L"GET", path, steps.open));
        QC_CHECK(http_send(x, headers, {}, 0, steps.send));
        QC_CHECK(http_receive(x, steps.receive));
        const std::uint32_t status = QC_TRY(http_status(x.request.get(), steps.status));
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect) return status;
        auto location = http_location(x.request.get());
        if (!location) return status;  // nowhere to go: the caller reports the status
        if (redirects == HTTP_MAX_REDIRECTS) return fail(make_error("too many redirects").context(steps.redirect));
        // A redirect is held to the rules of the URLs it replaces.
        auto next = split_https_url(http_redirect_target(host, path, *location));
        if (!next) return fail(std::move(next.error()).context(steps.redirect));
        host = std::move(next->host);
        path = std::move(next->path);
    }
}

}  // namespace qc
