// The diagnostics log: line format, cleaning, cutting and rotation.
#include "diag.h"

#include "support.h"
#include "text.h"

#include <gtest/gtest.h>

#include <regex>

using namespace qc;
using namespace qc::test;

namespace {

// Splits at LF and drops the LF itself. A final LF adds no empty entry, because start then equals
// the text size and the loop ends: "a\nb\n" gives "a" and "b". The tests can thus take the
// vector's size as the number of log lines.
std::vector<std::string> log_lines() {
    std::string text = read_text(*diag_log_path());
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Cuts at the first blank, which ends the time stamp, so blanks inside the message survive. A line
// with no blank gives an empty string, the same as an empty message.
std::string message_of(const std::string& line) {
    auto blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

class DiagLog : public testing::Test {
protected:
    void SetUp() override { reset_app_data(); }
    void TearDown() override { reset_app_data(); }
};

}  // namespace

TEST_F(DiagLog, LineHasLocalTimeWithOffsetAndLf) {
    diag_log("hello");
    std::string text = read_text(*diag_log_path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d hello\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

struct CleanCase {
    std::string in;
    std::string out;
};

TEST_F(DiagLog, CleansAndCutsMessages) {
    std::string x600(600, 'x');
    std::string wide;
    // One character of three bytes in UTF-8: 500 of them are 1500 bytes, so a limit of 500 counted
    // in bytes would fail the cases below.
    for (int i = 0; i < 500; ++i) wide += "\xe4\xb8\xad";
    const CleanCase cases[] = {
        {"a\tb\r\nc", "a b  c"},
        {x600, std::string(500, 'x')},
        {wide, wide},
        {wide + "z", wide},
        {"", ""},
    };
    for (const auto& c : cases) diag_log(c.in);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(message_of(lines[i]), cases[i].out) << i;
    EXPECT_EQ(message_of(lines[2]).size(), 1500u);
}

TEST_F(DiagLog, RotatesAboveThresholdNotAt) {
    fs::path log = *diag_log_path();
    fs::path old = with_extension(log, L"log.old");
    write_text(log, std::string(524287, 'a'));
    diag_log("appended");
    EXPECT_FALSE(is_file(old));
    // The size before the append decides, so a log of 524287 bytes still takes another line. The
    // stamp has 25 characters and a blank follows (26); "appended" and its LF make 9.
    EXPECT_EQ(query_file_size(log).value(), 524287u + 26u + 9u);

    // An old generation is already there, so the rotation has to replace it; the size checked
    // below is that of the rotated log.
    write_text(old, "previous generation");
    write_text(log, std::string(524288, 'b'));
    diag_log("fresh");
    EXPECT_EQ(query_file_size(old).value(), 524288u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "fresh");
}

TEST_F(DiagLog, RecreatesDeletedFolder) {
    diag_log("one");
    reset_app_data();
    diag_log("two");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "two");
}

QC_TEST_CHILD(fault) {
    install_fault_hook();
    internal_fault("deliberate");
}

TEST_F(DiagLog, FaultLeavesPanicLocationLine) {
    int code = run_child("fault");
    EXPECT_NE(code, 0);
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    std::regex panic(R"(panic location=tests\\test_diag\.cpp:\d+)");
    EXPECT_TRUE(std::regex_match(message_of(lines.back()), panic)) << lines.back();
}

QC_TEST_CHILD(log_many) {
    for (int i = 0; i < 100; ++i) diag_log(args.at(0) + " " + std::to_string(i));
    return 0;
}

TEST_F(DiagLog, ConcurrentProcessesWriteWholeLines) {
    UniqueHandle a = start_child("log_many", {"alpha"});
    UniqueHandle b = start_child("log_many", {"beta"});
    EXPECT_EQ(wait_process(a.get()), 0);
    EXPECT_EQ(wait_process(b.get()), 0);
    // Two lines mixed together would break the pattern, and a lost one the count of 2 x 100.
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 200u);
    std::regex ok(R"(\S+ (alpha|beta) \d+)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, ok)) << l;
}
