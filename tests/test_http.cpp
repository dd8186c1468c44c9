// The WinHTTP layer's errors: every failed step names the WinHTTP code (Wine has no text
// for them) and says whether it was the network or a time-out.
#include "http.h"
#include "telemetry.h"

#include <gtest/gtest.h>

using namespace qc;

TEST(WinHttpErrors, NameTheCodeAndTheStep) {
    struct Case {
        DWORD code;
        const char* text;
        FailureKind kind;
    };
    std::vector<Case> cases = {
        {ERROR_WINHTTP_SECURE_FAILURE, "WinHTTP error 12175 (ERROR_WINHTTP_SECURE_FAILURE)", FailureKind::Network},
        {ERROR_WINHTTP_CANNOT_CONNECT, "WinHTTP error 12029 (ERROR_WINHTTP_CANNOT_CONNECT)", FailureKind::Network},
        {ERROR_WINHTTP_TIMEOUT, "WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)", FailureKind::Timeout},
        {ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW, "WinHTTP error 12184 (ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW)",
         FailureKind::Network},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winhttp_error_text(c.code), c.text) << c.code;
        Error e = winhttp_error(c.code, "send update request");
        ASSERT_EQ(e.chain.size(), 2u) << c.code;
        EXPECT_EQ(e.chain.front(), "send update request");
        EXPECT_EQ(e.text(), std::string("send update request: ") + c.text);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(classify_failure(e), c.kind) << e.text();
    }
    // The socket's own time-out (what Wine reports when the headers never come) is a time-out too.
    Error stalled = winhttp_error(10060, "receive update response");
    EXPECT_EQ(classify_failure(stalled), FailureKind::Timeout) << stalled.text();
    EXPECT_TRUE(stalled.innermost().starts_with("WinHTTP error 10060")) << stalled.text();
    // A code outside WinHTTP's own range still names its number.
    EXPECT_TRUE(winhttp_error_text(ERROR_NOT_ENOUGH_MEMORY).starts_with("WinHTTP error 8")) << winhttp_error_text(8);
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
        const char* url;
        const char* error;  // null: usable
    };
    const Rule rules[] = {
        {"https://dl.example/x", nullptr},
        {"https://dl.example:8443/x", "update URL host is not usable"},
        {"https://me@dl.example/x", "update URL host is not usable"},
        {"https://me:pw@dl.example/x", "update URL host is not usable"},
        {"http://dl.example/x", "update URL must be HTTPS"},
        {"file:///C:/x.exe", "update URL must be HTTPS"},
    };
    for (const auto& r : rules) {
        auto split = split_https_url(r.url);
        EXPECT_EQ(split.has_value(), r.error == nullptr) << r.url;
        if (!split && r.error) {
            EXPECT_EQ(split.error().text(), r.error) << r.url;
        }
    }
}
