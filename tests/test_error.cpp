// The Error chain: joined outermost first, the system text innermost, carried by QC_TRY.
#include "error.h"

#include <gtest/gtest.h>

#include <windows.h>

using namespace qc;

// Pins down how an Error is built up and read back. Each context() call puts a wider step at the
// front of the chain while the system text stays last, so text() reads from the outer step down to
// the cause. half() and quarter() show QC_TRY leaving early with the error of the failed call, and
// set_up() shows QC_HR doing the same for a failed HRESULT.
TEST(ErrorChain, JoinsOutermostFirstWithSystemTextInnermost) {
    Error e = win32_error(ERROR_ACCESS_DENIED, "replace state file");
    e.context("write config");
    EXPECT_EQ(e.chain.size(), 3u);
    EXPECT_EQ(e.chain[0], "write config");
    EXPECT_EQ(e.chain[1], "replace state file");
    // The system's own words for the code come first.
    const std::size_t code_at = e.innermost().find(" (os error 5)");
    ASSERT_NE(code_at, std::string::npos) << e.innermost();
    EXPECT_GT(code_at, 0u) << e.innermost();
    EXPECT_EQ(e.text().rfind("write config: replace state file: ", 0), 0u);
    EXPECT_EQ(e.code, 5u);
    Error h = hresult_error(E_NOTIMPL, "read frame bounds");
    EXPECT_NE(h.text().find("0x80004001"), std::string::npos);
}

namespace {
Result<int> half(int v) {
    if (v % 2) return fail("odd value");
    return v / 2;
}
Result<int> quarter(int v) {
    // 5 is odd, so this step fails and the second never runs. 6 gives 3 here, so only the second
    // step fails and only its context is added.
    int h = QC_TRY(with_context(half(v), "first half"));
    return QC_TRY(with_context(half(h), "second half"));
}
}  // namespace

TEST(ErrorChain, TryPropagatesWithContext) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().text(), "second half: odd value");
    EXPECT_EQ(quarter(5).error().text(), "first half: odd value");
}

namespace {
Status set_up(HRESULT hr) {
    QC_HR(hr, "set frame size");
    return {};
}
}  // namespace

TEST(ErrorChain, AFailedHresultStepNamesItsStepBeforeTheSystemText) {
    EXPECT_TRUE(set_up(S_OK));
    auto failed = set_up(E_INVALIDARG);
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().chain.size(), 2u);
    EXPECT_EQ(failed.error().chain.front(), "set frame size");
    EXPECT_NE(failed.error().innermost().find("0x80070057"), std::string::npos);
    EXPECT_EQ(failed.error().source, ErrorSource::HResult);
    // E_INVALIDARG is a negative HRESULT, while code is compared as unsigned.
    EXPECT_EQ(failed.error().code, std::uint32_t(E_INVALIDARG));
    EXPECT_TRUE(failed.error().text().starts_with("set frame size: ")) << failed.error().text();
}
