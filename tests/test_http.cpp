// The WinHTTP layer's errors: every failed step names the WinHTTP code (Wine has no text
// for them) and says whether it was the network or a time-out.
#include "http.h"
#include "telemetry.h"
#include "text.h"

#include <gtest/gtest.h>

using namespace qc;

TEST(WinHttpErrors, NameTheCodeAndTheStep) {
    // The step outermost, the code inside by number and name (Wine has no text for these codes).
    const Error e = winhttp_error(ERROR_WINHTTP_CANNOT_CONNECT, "send update request");
    ASSERT_EQ(e.chain.size(), 2u);
    EXPECT_EQ(e.text(), "send update request: WinHTTP error 12029 (ERROR_WINHTTP_CANNOT_CONNECT)");
    EXPECT_EQ(e.code, DWORD(ERROR_WINHTTP_CANNOT_CONNECT));
    // A code outside WinHTTP's own range still names its number.
    EXPECT_TRUE(winhttp_error_text(ERROR_NOT_ENOUGH_MEMORY).starts_with("WinHTTP error 8")) << winhttp_error_text(8);
}

TEST(WinHttpErrors, TimeOutsAreToldFromOtherNetworkFailures) {
    // The kind is read from the error's words: a time-out, WinHTTP's own or the socket's (what
    // Wine reports when the headers never come), must read as one.
    const std::pair<DWORD, FailureKind> cases[] = {
        {ERROR_WINHTTP_TIMEOUT, FailureKind::Timeout},
        {10060, FailureKind::Timeout},
        {ERROR_WINHTTP_CANNOT_CONNECT, FailureKind::Network},
        {ERROR_WINHTTP_SECURE_FAILURE, FailureKind::Network},
        {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, FailureKind::Network},
    };
    for (const auto& [code, kind] : cases) {
        const Error e = winhttp_error(code, "receive update response");
        EXPECT_EQ(classify_failure(e), kind) << e.text();
    }
}

TEST(HttpRedirects, TargetsAreResolvedAgainstTheRequest) {
    struct Case {
        const char* location;
        const char* target;
    };
    const Case cases[] = {
        {"https://other.example/x.exe", "https://other.example/x.exe"},
        {"http://other.example/x.exe", "http://other.example/x.exe"},
        {"file:///C:/x.exe", "file:///C:/x.exe"},
        {"//other.example/x.exe", "https://other.example/x.exe"},
        {"/x.exe?v=2", "https://dl.example/x.exe?v=2"},
        {"x.exe", "https://dl.example/a/b/x.exe"},
        {"x.exe#part", "https://dl.example/a/b/x.exe"},
        {"?v=3", "https://dl.example/a/b/setup.exe?v=3"},
        {"c/x.exe", "https://dl.example/a/b/c/x.exe"},
        // A colon after a slash is no scheme: a relative path.
        {"x/y:z", "https://dl.example/a/b/x/y:z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http_redirect_target("dl.example", "/a/b/setup.exe?v=1", c.location), c.target) << c.location;
    // Every target is then held to the rules of a URL the program is given.
    struct Rule {
        std::string url;
        const char* error;  // null: usable
    };
    const Rule rules[] = {
        {"https://dl.example/x", nullptr},
        {"https://dl.example:8443/x", "update URL host is not usable"},
        {"https://me@dl.example/x", "update URL host is not usable"},
        {"https://me:pw@dl.example/x", "update URL host is not usable"},
        {"http://dl.example/x", "update URL must be HTTPS"},
        {"file:///C:/x.exe", "update URL must be HTTPS"},
        // A host is a name of two labels or more: an address in any form, or a name of one label
        // (looked up on the local network), is refused; the program's own hosts are taken as built.
        {"https://127.0.0.1/x", "update URL host is a numeric address, not a name"},
        {"https://2130706433/x", "update URL host is a numeric address, not a name"},
        {"https://0x7f000001/x", "update URL host is a numeric address, not a name"},
        {"https://0x7f.0x0.0x0.0x1/x", "update URL host is a numeric address, not a name"},
        {"https://0177.0.0.1/x", "update URL host is a numeric address, not a name"},
        {"https://127.1/x", "update URL host is a numeric address, not a name"},
        {"https://dl.example.1/x", "update URL host is a numeric address, not a name"},
        {"https://[::1]/x", "update URL host is a numeric address, not a name"},
        {"https://[7f00::1]/x", "update URL host is a numeric address, not a name"},
        {"https://[::1]:443/x", "update URL host is a numeric address, not a name"},
        {"https://intranet/x", "update URL host is not a full domain name"},
        {"https://dl.example./x", "update URL host is not a full domain name"},
        {"https://dl..example/x", "update URL host is not a full domain name"},
        {"https://.example/x", "update URL host is not a full domain name"},
        {"https://-dl.example/x", "update URL host is not a full domain name"},
        {"https://dl-.example/x", "update URL host is not a full domain name"},
        {"https://" + std::string(64, 'a') + ".example/x", "update URL host is not a full domain name"},
        {"https://" + std::string(63, 'a') + ".example/x", nullptr},
        {"https://xn--bcher-kva.example/x", nullptr},
        {"https://1dl.example/x", nullptr},
        {"https://localhost/x", nullptr},
        {"https://LOCALHOST/x", nullptr},
    };
    for (const auto& r : rules) {
        auto split = split_https_url(r.url);
        EXPECT_EQ(split.has_value(), r.error == nullptr) << r.url;
        if (!split && r.error) {
            EXPECT_EQ(split.error().text(), r.error) << r.url;
        }
    }
}

TEST(HttpFraming, ContentLengthIsReadStrictly) {
    struct Case {
        const char* headers;  // after the status line
        std::optional<std::uint64_t> length;
        bool chunked;
        const char* error;  // null: read
    };
    const Case cases[] = {
        {"Content-Length: 500\r\n", 500, false, nullptr},
        {"content-length:\t0000000000000000000500 \r\n", 500, false, nullptr},
        {"Content-Length: 9223372036854775807\r\n", 9223372036854775807ull, false, nullptr},
        {"Content-Type: text/plain\r\n", std::nullopt, false, nullptr},
        {"Content-Length: 7\r\nContent-Length: 7\r\n", 7, false, nullptr},
        {"Content-Length: 7, 7\r\n", 7, false, nullptr},
        {"Transfer-Encoding: chunked\r\nContent-Length: 7\r\n", std::nullopt, true, nullptr},
        // A coding this reader cannot undo is named, never taken for a cut reply.
        {"Transfer-Encoding: gzip, Chunked\r\n", {}, false, "the reply's transfer coding gzip is not one this program reads"},
        {"Transfer-Encoding: chunked, gzip\r\n", {}, false, "the reply's transfer coding gzip is not one this program reads"},
        {"Transfer-Encoding: x-\x01\r\n", {}, false, "the reply's transfer coding x-\\u0001 is not one this program reads"},
        {"Transfer-Encoding: Identity\r\n", std::nullopt, false, nullptr},
        {"Content-Length: +500\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length: -1\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length: abc\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length: 5 00\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length:\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length: 9223372036854775808\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length: 7,\r\n", {}, false, "the Content-Length header is not a number"},
        {"Content-Length: 7\r\nContent-Length: 8\r\n", {}, false, "the reply has conflicting Content-Length headers"},
        {"Content-Length: 7\r\nContent-Length : 8\r\n", {}, false, "the reply has conflicting Content-Length headers"},
        {"Content-Length: 7, 8\r\n", {}, false, "the reply has conflicting Content-Length headers"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", {}, false,
         "the reply has conflicting Transfer-Encoding headers"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", {}, false,
         "the reply has conflicting Transfer-Encoding headers"},
        {"Transfer-Encoding: identity, chunked\r\n", {}, false, "the reply has conflicting Transfer-Encoding headers"},
        {"Transfer-Encoding: chunked, Chunked\r\n", {}, false, "the reply has conflicting Transfer-Encoding headers"},
        {"Transfer-Encoding : chunked\r\n", {}, false,
         "the reply's Transfer-Encoding header has a blank before its colon"},
        {"Transfer-Encoding\t: chunked\r\n", {}, false,
         "the reply's Transfer-Encoding header has a blank before its colon"},
    };
    for (const auto& c : cases) {
        auto f = parse_http_framing(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n");
        if (c.error) {
            ASSERT_FALSE(f) << c.headers;
            EXPECT_EQ(f.error().text(), c.error) << c.headers;
            continue;
        }
        ASSERT_TRUE(f) << c.headers << ": " << f.error().text();
        EXPECT_EQ(f->length, c.length) << c.headers;
        EXPECT_EQ(f->chunked, c.chunked) << c.headers;
    }
}

TEST(HeaderText, UnitsThatAreUtf8BytesReadAsUtf8) {
    // "é" and a right-to-left mark as UTF-8 bytes, widened one by one through the ANSI code page
    // as WinHTTP gives them.
    const std::string utf8 = "/\u00e9\u200f";
    std::wstring widened(utf8.size(), L'\0');
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), widened.data(),
                                  static_cast<int>(widened.size())),
              static_cast<int>(utf8.size()));
    EXPECT_EQ(header_text(widened), utf8);
    EXPECT_EQ(header_text(L"/\u00E9"), "/\u00e9");  // one byte that is no UTF-8: kept as it is
    EXPECT_EQ(header_text(L"/\u0416"), "/\u0416");  // not from the code page: a character already
}

TEST(ServerText, OneShortLineWithoutControlOrFormattingCharacters) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"https://dl.example/x.exe", 160, "https://dl.example/x.exe"},
        {"a\x1b[31mb\x07\x08\x7f c\r\nd", 160, "a [31mb c d"},
        {"x\u202eexe.png\u202c\u200b", 160, "xexe.png"},
        {std::string(160, 'a'), 160, std::string(160, 'a')},
        {std::string(161, 'a'), 160, std::string(159, 'a') + "\u2026"},
        {std::string(3000, 'b'), 20, std::string(19, 'b') + "\u2026"},
        {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
        // Invisible characters: word joiner, Mongolian vowel separator, soft hyphen, a tag letter,
        // combining grapheme joiner, Hangul filler.
        {"a\u2060b\u180Ec\u00ADd\U000E0041e\u034Ff\u3164g", 160, "abcdefg"},
    };
    for (const auto& c : cases) {
        const std::string shown = server_text(c.text, c.max);
        EXPECT_EQ(shown, c.shown) << c.text;
        EXPECT_LE(utf8_length(shown), c.max) << c.text;
    }
}
