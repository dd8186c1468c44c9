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
