// Path redaction, advice selection and the fatal/plain error boxes read through the message-box seam.
#include "diag.h"
#include "fatal.h"
#include "support.h"
#include "telemetry.h"
#include "text.h"
#include "window.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qc;

namespace {

// Checks what an error shows to the user, the log and telemetry. The two tables run redact_paths()
// and fatal_advice() over plain strings, while the BoxSeam tests call show_fatal_startup_error()
// and show_error_box() and then read back the recorded boxes, the log file and the events. Those
// events reach g_events through record_event(), and because that list outlives a single test,
// SetUp() empties it first.
std::vector<std::pair<std::string, EventProperties>> g_events;
// A free function has no fixture object to write to, so the events go into the global list.
void record_event(const std::string& name, const EventProperties& props) { g_events.emplace_back(name, props); }

// A missing key and a value that is not a string both give an empty string, so a comparison with
// the expected text fails instead of throwing.
std::string prop(const EventProperties& props, const std::string& key) {
    for (const auto& [k, v] : props)
        if (k == key && v.is_string()) return v.get<std::string>();
    return {};
}

// Fills in the chain only; any system code a test wants to see has to be spelled out in the text,
// as in "(os error 5)".
Error chain_error(std::vector<std::string> chain) {
    Error e;
    e.chain = std::move(chain);
    return e;
}

// gtest builds a new fixture for each test, so the recorder is in place before SetUp() and the box
// count starts afresh, unlike the global event list.
class BoxSeam : public ::testing::Test {
protected:
    test::MessageBoxRecorder boxes;
    void SetUp() override {
        g_events.clear();
        set_event_sink_for_testing(record_event);
        TELEMETRY_CONSENT = 1;
        // The tests search the log by text, so a matching line left by an earlier test would let
        // them pass wrongly.
        test::reset_app_data();
    }
    void TearDown() override {
        set_event_sink_for_testing(nullptr);
        // Consent is a global; switching it off here keeps later tests from running with it on.
        TELEMETRY_CONSENT = 0;
        test::reset_app_data();
    }
};

}  // namespace

// A drive path starts at a lone letter, a colon and a slash of either kind. In "ab:\x" and "1C:\x"
// the letter belongs to a longer word, and "ends with C:" has no slash, so all three stay as they
// are. A space does not always end a path: "C:\My Files\shot.png" goes on because a slash follows
// soon after, while "C:\x.png was not found" stops at the first space.
TEST(RedactPaths, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"write temporary state: C:\\Users\\Jane Doe\\AppData\\Roaming\\Quillcast\\config.json.tmp: Access is denied.",
         "write temporary state: <path>: Access is denied."},
        {"\\\\server\\share\\a b\\c.png failed", "<path> failed"},
        {"file C:/a.txt, then D:\\b", "file <path>, then <path>"},
        {"HKEY:\\x", "HKEY:\\x"},
        {"ab:\\x", "ab:\\x"},
        {"1C:\\x", "1C:\\x"},
        {"ends with C:", "ends with C:"},
        {"saved to C:\\My Files\\shot.png", "saved to <path>"},
        {"C:\\x.png was not found", "<path> was not found"},
        {"no paths here: just words", "no paths here: just words"},
        {"", ""},
        {"C:\\Program Files\\Quillcast\\quillcast.exe: bad", "<path>: bad"},
        {"open 'C:\\a b\\c.txt' now", "open '<path>' now"},
        {"x C:\\a;D:\\b", "x <path>;<path>"},
        {"path C:\\dir\\", "path <path>"},
        {"trailing C:\\dir ", "trailing <path> "},
        {"line C:\\a\nnext", "line <path>\nnext"},
        // A drive-style colon inside the path stays, any other colon ends it.
        {"C:\\a:\\b:c", "<path>:c"},
        // Three words without a slash end the look-ahead.
        {"C:\\a one two three four\\x", "<path> one two three four\\x"},
        {"C:\\a one two three\\x", "<path>"},
        // Runs of spaces count once.
        {"C:\\a one   two\\x", "<path>"},
        {"(C:\\x) \\\\h\\s", "(<path>"},
        {"caf\xc3\xa9 C:\\\xc3\xa9t\xc3\xa9\\b.png ok", "caf\xc3\xa9 <path> ok"},
        // Rooted paths without a drive letter: a device path, the current drive's, an NT one.
        {"\\Device\\HarddiskVolume3\\Users\\Jane Doe\\x.png failed", "<path> failed"},
        {"saved \\Users\\jane\\x.png", "saved <path>"},
        {"at \\??\\C:\\Users\\jane\\x.png, retry", "at <path>, retry"},
        {"in \\Program Files\\Quillcast: bad", "in <path>: bad"},
        // An apostrophe inside a name is no closing quote.
        {"open 'C:\\Users\\O'Brien\\x.png' now", "open '<path>' now"},
        {"C:\\Users\\Jane O'Brien\\x.png failed", "<path> failed"},
        // Glued to a word, the rooted rest is hidden; a lone backslash is no path.
        {"xC:\\Users\\jane\\a.png", "xC:<path>"},
        {"escape \\n here", "escape \\n here"},
        {"\\x alone", "\\x alone"},
        {"a\\b c\\d", "a\\b c\\d"},
    };
    // The look-ahead leans towards hiding: in "(C:\x) \\h\s" the bracket and the second path
    // vanish into one <path>.
    for (const auto& c : cases) EXPECT_EQ(redact_paths(c.in), c.out) << "input: " << c.in;
}

// The order of the groups matters. "create tray window: Access is denied" fits both the tray group
// and the general access group, and the general one must come last or it would swallow the more
// useful advice. "Create Directory" and "ACCESS DENIED" show that letter case plays no part.
TEST(FatalAdvice, PicksFirstMatchingGroup) {
    struct Case {
        const char* detail;
        const char* advice_start;
    } cases[] = {
        {"create resident mutex: Access is denied. (os error 5)", "Windows refused Quillcast's start-up lock."},
        {"create tray window: Access is denied. (os error 5)", "Windows did not let Quillcast create its tray icon."},
        {"Shell_NotifyIcon failed", "Windows did not let Quillcast create its tray icon."},
        {"add notify icon", "Windows did not let Quillcast create its tray icon."},
        {"Create Directory: <path>", "Quillcast could not use its application data folder."},
        {"no application data folder", "Quillcast could not use its application data folder."},
        {"app data missing", "Quillcast could not use its application data folder."},
        {"data directory", "Quillcast could not use its application data folder."},
        {"write temporary state: <path>: Access is denied.", "Windows denied Quillcast something it needs."},
        {"ACCESS DENIED", "Windows denied Quillcast something it needs."},
        {"no permission", "Windows denied Quillcast something it needs."},
        {"register hotkeys: something odd", "Start Quillcast again. If this keeps happening"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(fatal_advice(c.detail).starts_with(c.advice_start)) << c.detail << " -> " << fatal_advice(c.detail);
    // Text that fits no group still gets advice, here with the support address taken from the
    // constant.
    EXPECT_EQ(fatal_advice("x"),
              "Start Quillcast again. If this keeps happening, copy this message into an email to " +
                  std::string(SUPPORT_EMAIL) + ".");
    EXPECT_EQ(fatal_advice("create tray window: Access is denied"),
              "Windows did not let Quillcast create its tray icon. Restart Windows Explorer, or sign out and back in, "
              "then start Quillcast again.");
}

// The stage picks three things together: the caption, the wording of the log line and the event's
// operation. Starting gives "could not start", "resident startup failed" and "startup".
TEST_F(BoxSeam, FatalBeforeReadyShowsRedactedBoxLogsAndReports) {
    Error e = chain_error({"create tray window", "Access is denied. (os error 5)"});
    show_fatal_startup_error(e, ResidentStage::Starting);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast could not start");
    EXPECT_EQ(boxes.at(0).owner, nullptr);
    // The box has no owner window to sit above, so these flags are what bring it in front of other
    // windows. The plain error box further down goes without them.
    EXPECT_EQ(boxes.at(0).flags, UINT(MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST));
    EXPECT_EQ(to_utf8(boxes.at(0).text),
              "Windows did not let Quillcast create its tray icon. Restart Windows Explorer, or sign out and back in, "
              "then start Quillcast again.\n\nDetail: create tray window: Access is denied. (os error 5)\n\n"
              "The diagnostics log has more (Settings > Diagnostics, or %LOCALAPPDATA%\\Quillcast\\quillcast.log).");

    auto log = diag_log_path();
    ASSERT_TRUE(log.has_value());
    // The leading space leaves open what comes before the message on its line; the newline proves
    // that nothing follows it.
    EXPECT_NE(test::read_text(*log).find(" resident startup failed: create tray window: Access is denied. (os error 5)\n"),
              std::string::npos);

    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, "quillcast_failure");
    EXPECT_EQ(prop(g_events[0].second, "operation"), "startup");
}

TEST_F(BoxSeam, FatalAfterReadyUsesStoppedTextsAndHidesPaths) {
    Error e = chain_error({"write temporary state",
                           "C:\\Users\\Jane Doe\\AppData\\Roaming\\Quillcast\\config.json.tmp", "Access is denied."});
    show_fatal_startup_error(e, ResidentStage::Ready);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast stopped unexpectedly");
    std::string text = to_utf8(boxes.at(0).text);
    EXPECT_TRUE(text.starts_with("Windows denied Quillcast something it needs.")) << text;
    // The full Detail text would also catch a redaction that stops at the space and leaves
    // "Doe\AppData" behind, which the search for "Jane" would miss.
    EXPECT_NE(text.find("Detail: write temporary state: <path>: Access is denied.\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Jane"), std::string::npos);

    std::string logged = test::read_text(*diag_log_path());
    EXPECT_NE(logged.find(" resident stopped: write temporary state: <path>: Access is denied.\n"), std::string::npos);
    EXPECT_EQ(logged.find("Jane"), std::string::npos);

    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(prop(g_events[0].second, "operation"), "resident");
    // The expected kind is worked out from the unredacted text with the same functions, so this
    // checks that the event carries the classification, not which class is chosen.
    EXPECT_EQ(prop(g_events[0].second, "kind"), std::string(failure_kind_name(classify_failure(e.text()))));
}

TEST_F(BoxSeam, PlainErrorBox) {
    show_error_box("Capture failed: no frame");
    // An empty message still opens a box.
    show_error_box("");
    ASSERT_EQ(boxes.count(), 2u);
    EXPECT_EQ(boxes.at(0).text, L"Capture failed: no frame");
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast");
    EXPECT_EQ(boxes.at(0).flags, UINT(MB_ICONERROR));
    EXPECT_EQ(boxes.at(1).text, L"");
}

