// Online services against the local HTTPS test service: the update check and its
// manifest rules, usage events, share uploads, and the failure classifier.
#include "capture_flow.h"
#include "cli.h"
#include "clipboard.h"
#include "completion.h"
#include "config.h"
#include "http.h"
#include "installer.h"
#include "resident_harness.h"
#include "service.h"
#include "share.h"
#include "state.h"
#include "telemetry.h"
#include "update.h"
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {


using Online = ServiceTest;

// The version text replaces the inner "{}"; the outer braces belong to the JSON. The download
// address is fixed and acceptable, so the version alone decides whether a test gets an offer.
std::string manifest_for(std::string_view version) {
    return fill(R"({"version":"{}","download":"https://localhost/setup.exe","released":"2025-01-01"})", version);
}

}  // namespace

// ---------------------------------------------------------------- manifest and versions

struct SelectCase {
    // Printed by the assertions, since a failure inside the loop would otherwise not say which row
    // it came from.
    const char* name;
    std::string manifest;
    std::optional<std::string> version;  // the offered version; none: no offer
    // Must be set in a row that has a version: the loop dereferences it without a check.
    std::optional<std::string> url;
};

// Runs a table of readable manifests through select_update. A manifest that can be read but holds
// nothing to offer is a success with an empty value, not an error; errors have their own test
// below. The running version is 0.20.0, so that version alone gives no offer, while 0.20.0+1
// already counts as newer.
TEST(SelectUpdate, ChoosesTheNewestEligibleRelease) {
    std::string u = "https://dl.example/a.exe";
    std::string long_url = "https://" + std::string(2040, 'a');  // 2,048 bytes
    // Length rows work at the exact limit: "1.0.0-" is 6 bytes, so 26 letters give 32 and 27 give
    // 33. Rows with a filled releases list use "0" as the top-level version; the field has to be
    // present, but its text plays no part once releases replace the top level. An ineligible entry
    // is passed over and the next best one is offered.
    std::vector<SelectCase> cases = {
        {"running version only", R"({"version":"0.20.0"})", std::nullopt, std::nullopt},
        {"newer without a download", R"({"version":"0.21.0"})", std::nullopt, std::nullopt},
        {"url when download is absent", R"({"version":"0.21.0","url":"https://u/x"})", "0.21.0", "https://u/x"},
        {"url when download is null", R"({"version":"0.21.0","download":null,"url":"https://u/x"})", "0.21.0", "https://u/x"},
        {"download before url", R"({"version":"0.21.0","download":"https://d/x","url":"https://u/x"})", "0.21.0", "https://d/x"},
        {"leading v characters", R"({"version":"vv1.2.3","download":")" + u + "\"}", "1.2.3", u},
        {"upper-case V", R"({"version":"V1.2.3","download":")" + u + "\"}", std::nullopt, std::nullopt},
        {"plain http", R"({"version":"1.0.0","download":"http://dl.example/a.exe"})", std::nullopt, std::nullopt},
        {"upper-case scheme", R"({"version":"1.0.0","download":"HTTPS://dl.example/a.exe"})", std::nullopt, std::nullopt},
        {"scheme alone", R"({"version":"1.0.0","download":"https://"})", "1.0.0", "https://"},
        {"2,048-byte download", R"({"version":"1.0.0","download":")" + long_url + "\"}", "1.0.0", long_url},
        {"2,049-byte download", R"({"version":"1.0.0","download":")" + long_url + "a\"}", std::nullopt, std::nullopt},
        {"32-byte version", R"({"version":"1.0.0-)" + std::string(26, 'a') + R"(","download":")" + u + "\"}",
         "1.0.0-" + std::string(26, 'a'), u},
        {"33-byte version", R"({"version":"1.0.0-)" + std::string(27, 'a') + R"(","download":")" + u + "\"}",
         std::nullopt, std::nullopt},
        {"leading zero", R"({"version":"1.02.0","download":")" + u + "\"}", std::nullopt, std::nullopt},
        {"white space inside", R"({"version":"1.2.0 ","download":")" + u + "\"}", std::nullopt, std::nullopt},
        {"build metadata above the running version", R"({"version":"0.20.0+1","download":")" + u + "\"}", "0.20.0+1", u},
        {"unknown keys with any value",
         R"({"x":{"y":[1,{"z":null}]},"version":"1.0.0","n":-1.5e3,"download":")" + u + "\"}", "1.0.0", u},
        {"releases replace the top level",
         R"({"version":"9.9.9","download":"https://top/x","releases":[{"version":"1.0.0","download":"https://r/1"}]})",
         "1.0.0", "https://r/1"},
        {"empty releases use the top level", R"({"version":"1.0.0","download":"https://top/x","releases":[]})", "1.0.0",
         "https://top/x"},
        {"newest of several",
         R"({"version":"0","releases":[{"version":"1.0.0","download":"https://r/1"},{"version":"1.2.0","download":"https://r/2"},{"version":"1.1.0","download":"https://r/3"}]})",
         "1.2.0", "https://r/2"},
        {"an equal version keeps the earlier",
         R"({"version":"0","releases":[{"version":"2.0.0","download":"https://r/first"},{"version":"v2.0.0","download":"https://r/second"}]})",
         "2.0.0", "https://r/first"},
        {"a release above its pre-release",
         R"({"version":"0","releases":[{"version":"1.0.0-beta","download":"https://r/b"},{"version":"1.0.0","download":"https://r/r"}]})",
         "1.0.0", "https://r/r"},
        {"build metadata breaks ties",
         R"({"version":"0","releases":[{"version":"1.0.0+1","download":"https://r/1"},{"version":"1.0.0+2","download":"https://r/2"},{"version":"1.0.0","download":"https://r/0"}]})",
         "1.0.0+2", "https://r/2"},
        {"ineligible newest is skipped",
         R"({"version":"0","releases":[{"version":"3.0.0","download":"http://r/3"},{"version":"2.0.0","download":"https://r/2"}]})",
         "2.0.0", "https://r/2"},
        {"positional manifest", R"(["1.0.0", null, "https://p/x", null])", "1.0.0", "https://p/x"},
        {"positional manifest with releases", R"(["0", null, null, null, [["1.5.0", "https://p/r", null]]])", "1.5.0",
         "https://p/r"},
        {"white space around", " \t\r\n" + manifest_for("1.0.0") + "\r\n ", "1.0.0", "https://localhost/setup.exe"},
    };
    for (const auto& c : cases) {
        auto r = select_update(c.manifest);
        // Checks the outer result alone; whether there is an offer is a second question, answered
        // by the optional inside it.
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        if (!c.version) {
            // The streamed text is evaluated only when the expectation fails, which means an offer
            // exists, so reading its version here does not touch an empty optional.
            EXPECT_FALSE(r->has_value()) << c.name << " offered " << (*r)->version;
            continue;
        }
        ASSERT_TRUE(r->has_value()) << c.name;
        // Compared with the version as offered, after leading "v" characters are gone: "vv1.2.3"
        // in the manifest comes out as "1.2.3".
        EXPECT_EQ((*r)->version, *c.version) << c.name;
        EXPECT_EQ((*r)->download_url, *c.url) << c.name;
    }
}

// Manifests of the wrong shape must fail as a whole rather than count as "no update". One bad
// release spoils the manifest even when the top level is fine, unlike a release that is well
// formed but ineligible, which is skipped.
TEST(SelectUpdate, MalformedManifestsAreErrors) {
    struct Bad {
        const char* name;
        std::string manifest;
        const char* words;  // part of the reader's message
    };
    // The positional forms have fixed lengths: 5 elements for the manifest and 3 for a release.
    // Too few and too many are both refused, with null standing in for an absent optional value. A
    // null version or null releases is still a type error, although a null download is accepted.
    std::vector<Bad> cases = {
        {"duplicate download", R"({"version":"1.0.0","download":"https://a/x","download":"https://b/x"})",
         "duplicate field `download`"},
        {"duplicate in a release", R"({"version":"0","releases":[{"version":"1.0.0","version":"2.0.0"}]})",
         "duplicate field `version`"},
        {"no version", R"({"download":"https://a/x"})", "missing field `version`"},
        {"release without version", R"({"version":"0","releases":[{"download":"https://a/x"}]})", "missing field `version`"},
        {"null version", R"({"version":null})", "invalid type"},
        {"null releases", R"({"version":"1.0.0","releases":null})", "invalid type"},
        {"number as download", R"({"version":"1.0.0","download":5})", "invalid type"},
        {"short positional form", R"(["1.0.0", null, "https://p/x"])",
         "invalid length 3, expected struct VersionManifest with 5 elements"},
        {"long positional form", R"(["1.0.0", null, null, null, [], 1])", "trailing"},
        {"short positional release", R"(["0", null, null, null, [["1.0.0", "https://p/x"]]])",
         "invalid length 2, expected struct ManifestRelease with 3 elements"},
        {"long positional release", R"(["0", null, null, null, [["1.0.0", "https://p/x", null, 1]]])",
         "expected struct ManifestRelease with 3 elements"},
        {"trailing characters", manifest_for("1.0.0") + "x", "trailing characters"},
        {"not JSON", "<html>", "expected value"},
    };
    for (const auto& c : cases) {
        auto r = select_update(c.manifest);
        ASSERT_FALSE(r) << c.name;
        // The front of the chain is the outermost step, so callers can tell a bad manifest from a
        // failed request without reading the reader's own words.
        EXPECT_EQ(r.error().chain.front(), "parse update manifest") << c.name;
        EXPECT_NE(r.error().text().find(c.words), std::string::npos) << c.name << ": " << r.error().text();
    }
}

// Compares neighbours in a sorted list, in both directions and with themselves. Numeric parts
// compare as numbers, so beta.2 is below beta.11, and a number ranks below a word, so alpha.1 is
// below alpha.beta. Build metadata, which plain SemVer precedence ignores, breaks ties here: +1 is
// below +01, which is below +2. That gives a total order, so the newest release does not depend on
// chance.
TEST(SemVerOrder, FollowsPrecedenceThenBuildMetadata) {
    // Each version ranks strictly below the next.
    std::vector<std::string> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+01",   "1.0.0+2",      "1.0.0+10",
        "1.0.0+a",     "1.0.0+a.1",     "1.0.1",            "1.1.0",      "2.0.0",        "18446744073709551615.0.0",
    };
    // Stops at the last pair; element i + 1 must exist.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
        EXPECT_EQ(compare_semver(*a, *a), 0) << ascending[i];
    }
    // Leading zeros are refused in the core numbers and in numeric pre-release parts, though "+01"
    // above is fine as build metadata. 18446744073709551615 is the largest 64-bit value and
    // parses; one more must be refused instead of wrapping to 0.
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0_x",
                            "18446744073709551616.0.0", "", "-1.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// ---------------------------------------------------------------- the update check

TEST_F(Online, UpdateTestReportsAnOfferAndTheCurrentVersion) {
    // The request log can already hold entries of earlier checks, so the test counts the
    // difference.
    std::size_t before = requests_to("/version.json").size();
    serve_file("version.json", manifest_for("v0.21.0"));
    // Runs the program as its own process, which covers the command line, the exit code and the
    // printed line together. Finding an update and finding none both exit with 0.
    auto r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("update available: 0.21.0 -> https://localhost/setup.exe\n"), std::string::npos) << r.output;

    // The same version as the running program: a successful check without an offer, reported in
    // different words.
    serve_file("version.json", manifest_for("0.20.0"));
    r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("update check: current (0.20.0)\n"), std::string::npos) << r.output;

    auto gets = requests_to("/version.json");
    // Two runs, two requests: one check asks the service once and does not retry.
    ASSERT_EQ(gets.size(), before + 2);
    EXPECT_EQ(gets.back()["headers"]["user-agent"], "Quillcast/0.20.0");
    EXPECT_EQ(gets.back()["headers"]["accept"], "application/json");
    EXPECT_EQ(gets.back()["headers"]["cache-control"], "no-cache");
}

// Walks one check through its failure points in turn, calling it in this process so the error text
// can be compared exactly.
TEST_F(Online, UpdateCheckErrorsNameTheirStep) {
    remove_served("version.json");
    auto r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update endpoint returned HTTP 404");

    // 304 is an error too, not a quiet "nothing new".
    serve_reply("version.json", Json{{"status", 304}});
    r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update endpoint returned HTTP 304");

    // 65,536 bytes are read; one more is too large.
    std::string m = manifest_for("0.21.0");
    // Clears the scripted 304 before a plain file is served under the same name.
    remove_served("version.json");
    // Trailing spaces are legal around JSON, so the padded manifest still parses and its size
    // alone is under test. The padding is computed from m.size() to land exactly on 65,536.
    serve_file("version.json", m + std::string(65536 - m.size(), ' '));
    r = check_for_update();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    serve_file("version.json", m + std::string(65537 - m.size(), ' '));
    r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update response is too large");

    // The byte 0xFF cannot occur in UTF-8. The error names the encoding and not the manifest, so
    // this check comes before the JSON is parsed.
    serve_file("version.json", "{\"version\":\"1.0.0\xff\"}");
    r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update response is not UTF-8");
}

TEST_F(Online, UntrustedCertificateFailsTheCheck) {
    serve_file("version.json", manifest_for("0.21.0"));
    // Switches the test service to a certificate the client does not trust, until the flag is
    // cleared.
    set_flag("_untrusted", true);
    auto r = check_for_update();
    // Cleared before the first assertion: an ASSERT leaves the test at once and would otherwise
    // leave the flag set for the tests that follow.
    set_flag("_untrusted", false);
    ASSERT_FALSE(r);
    // The TLS failure can surface while sending or while receiving, so either step is accepted.
    EXPECT_TRUE(r.error().has_context("send update request") || r.error().has_context("receive update response"))
        << r.error().text();
    // A prefix on purpose: "121" matches codes such as 12175, ERROR_WINHTTP_SECURE_FAILURE,
    // without tying the test to one of them.
    EXPECT_NE(r.error().innermost().find("WinHTTP error 121"), std::string::npos) << r.error().text();
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Network);
    // Trusted again, the same manifest is read.
    r = check_for_update();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->has_value());
}

TEST_F(Online, StalledServerEndsWithinTheReceiveTimeout) {
    serve_reply("version.json", Json{{"stall", true}});
    // The steady clock is not moved by changes to the system time, which would spoil the two
    // bounds below.
    auto start = std::chrono::steady_clock::now();
    auto r = check_for_update();
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has_context("receive update response")) << r.error().text();
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Timeout) << r.error().text();
    // The lower bound shows that the client really waited for the reply instead of failing early.
    // The upper one leaves room for a slow machine, yet stays at WinHTTP's default receive timeout
    // of 30 seconds, so a request left at that default would not pass.
    EXPECT_GE(elapsed, std::chrono::seconds(7));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// ---------------------------------------------------------------- usage events

namespace {

// Goes into the expected body, so it has to match the key sent by the program under test byte for
// byte.
constexpr std::string_view kTestKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";

// Gives the build number that the expected event body must contain, read from the registry at run
// time because it differs between machines. A missing or non-string value gives "unknown".
std::string os_build_of_prefix() {
    wchar_t buf[64] = {};
    // In bytes, not characters: 64 wide characters are 128 bytes. RegGetValueW ends the string
    // with a null within that size, so buf can be read as text afterwards.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber",
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return "unknown";
    return to_utf8(buf);
}

// Returns the event bodies the service has logged, one file for each. The tests take the last one,
// or index from an earlier count, so they rely on log_files returning older files first.
std::vector<std::string> capture_bodies() {
    std::vector<std::string> out;
    for (auto& f : log_files(L"capture-", L".bin")) out.push_back(read_text(f));
    return out;
}

// Writes both fields each time: leaving out the id removes a saved one. No value for "on" means
// the user has not decided, which is a third state beside on and off. The function returns void
// because ASSERT_TRUE requires it, and a failure there ends this helper but not the calling test.
void set_telemetry(std::optional<bool> on, std::optional<std::string> id = std::nullopt) {
    ASSERT_TRUE(update_config([&](Config& c) {
        c.telemetry = on;
        c.telemetry_id = id;
    }));
}

// Accepts the plain 36-character form: 32 lower-case hex digits and dashes at 8, 13, 18 and 23.
// Upper-case digits or surrounding braces fail.
bool is_lower_guid_text(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // A dash position must hold a dash and any other position a hex digit, so a dash in the
        // wrong place fails as well.
        if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Compares the whole body as text, so the order of keys and the absence of spaces are part of the
// check. The error's own words do not appear in it: "download returned HTTP 404" is reduced to the
// kind "network" plus the operation name.
TEST_F(Online, FailureEventBodyIsTheExactCompactJson) {
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    // The process-wide consent is a second gate beside the saved setting; both must be on before
    // the event goes out.
    TELEMETRY_CONSENT.store(1);
    std::size_t before = capture_bodies().size();
    send_failure_event("update", make_error("download returned HTTP 404"));
    // The event is sent in the background, so the test waits for the log to grow. A file count
    // taken before the call tells the new body from older ones.
    ASSERT_TRUE(wait_until([&] { return capture_bodies().size() > before; }));
    TELEMETRY_CONSENT.store(0);
    std::string expected = std::string(R"({"api_key":")") + std::string(kTestKey) +
                           R"(","event":"quillcast_failure","distinct_id":"11111111-2222-3333-4444-555555555555",)"
                           R"("properties":{"$lib":"quillcast-whtp","app_version":"0.20.0","kind":"network",)"
                           R"("operation":"update","os":"windows","os_build":")" +
                           os_build_of_prefix() + R"(","product":"quillcast"}})";
    EXPECT_EQ(capture_bodies().back(), expected);
    auto posts = requests_to("/capture/");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["headers"]["content-type"], "application/json");
    EXPECT_EQ(posts.back()["headers"]["user-agent"], "Quillcast/0.20.0");
    // The length announced in the request must equal the bytes of the body.
    EXPECT_EQ(posts.back()["declared"], expected.size());
}

// Tests the gates one at a time. send_telemetry_event is called directly to check the saved
// setting; track_event is then called with a counting sink to check the process-wide consent and
// the event name.
TEST_F(Online, NothingIsSentWithoutTheSettingOrTheConsent) {
    std::size_t before = capture_bodies().size();
    set_telemetry(false, "11111111-2222-3333-4444-555555555555");
    // Returns success although nothing goes out: a user's "off" is not a failure.
    EXPECT_TRUE(send_telemetry_event("quillcast_launch", {}));
    set_telemetry(std::nullopt);
    EXPECT_TRUE(send_telemetry_event("quillcast_launch", {}));
    EXPECT_FALSE(load_config().telemetry_id) << "an undecided consent made an id";
    EXPECT_EQ(capture_bodies().size(), before);
    // Without the process-wide consent no thread starts, so nothing can arrive later either.
    static std::atomic<int> seen{0};
    // The counter is static so that this lambda can reach it without a capture.
    set_event_sink_for_testing([](const std::string&, const EventProperties&) { seen.fetch_add(1); });
    // The setting is on and an id exists, so the consent alone can stop the first event.
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    TELEMETRY_CONSENT.store(0);
    track_event("quillcast_launch");
    // With setting and consent both on, only the unknown name is left to stop the second event.
    TELEMETRY_CONSENT.store(1);
    track_event("quillcast_lunch");  // not an event of the program
    TELEMETRY_CONSENT.store(0);
    set_event_sink_for_testing(nullptr);
    EXPECT_EQ(seen.load(), 0);
}

// The id is made by the first event that needs it, not when telemetry is switched on. It must
// reach the config file, or the same installation would appear under a new id after each start.
TEST_F(Online, FirstEventSavesOneIdThatLaterEventsReuse) {
    set_telemetry(true);
    std::size_t before = capture_bodies().size();
    ASSERT_TRUE(send_telemetry_event("quillcast_launch", {}));
    // Read back from the saved config, which proves the id was stored and not just used in the
    // body.
    auto id = load_config_strict()->telemetry_id;
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_guid_text(*id)) << *id;
    ASSERT_TRUE(send_telemetry_event("quillcast_ocr_used", {}));
    EXPECT_EQ(load_config_strict()->telemetry_id, id);
    auto bodies = capture_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    // Covers both new bodies, including the first, which must already carry the id it caused to be
    // saved.
    for (std::size_t i = before; i < bodies.size(); ++i) {
        auto doc = json_parse(bodies[i]);
        ASSERT_TRUE(doc);
        EXPECT_EQ((*doc)["distinct_id"], *id);
    }
}

// If the id cannot be saved, events still go out under an id kept for the life of the process.
// Without that, each event would get its own id and look like a separate installation.
TEST_F(Online, UnwritableConfigGivesOneFallbackIdPerProcess) {
    // Has to come before the blocker, because it writes the config through the same temporary
    // file.
    set_telemetry(true);
    auto config = config_file_path();
    ASSERT_TRUE(config);
    // The transaction writes through "<config>.json.tmp": held open without sharing, every write fails.
    UniqueFile blocker(CreateFileW(state_temp_path(*config).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(blocker);
    std::size_t before = capture_bodies().size();
    ASSERT_TRUE(send_telemetry_event("quillcast_launch", {}));
    ASSERT_TRUE(send_telemetry_event("quillcast_launch", {}));
    // Lets go of the file before the checks, so the config can be written again even if one of
    // them ends the test.
    blocker.reset();
    auto bodies = capture_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    auto a = json_parse(bodies[before]), b = json_parse(bodies[before + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_lower_guid_text((*a)["distinct_id"].get<std::string>()));
    EXPECT_EQ((*a)["distinct_id"], (*b)["distinct_id"]);
    // The fallback must not reach the file, even though the config is writable again by now.
    EXPECT_FALSE(load_config_strict()->telemetry_id);
}

// A redirect means the event did not reach the service it was meant for, so it is reported with
// its target and not followed. A status 500 did come from the service, and the event counts as
// handled.
TEST_F(Online, RedirectIsAnErrorAndAServerErrorIsNot) {
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    serve_reply("capture", Json{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/c"}}}});
    auto r = send_telemetry_event("quillcast_launch", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "telemetry service redirected the request: status=302 location=https://elsewhere.example/c");
    // Without a Location header the message says "none" in its place.
    serve_reply("capture", Json{{"status", 307}});
    r = send_telemetry_event("quillcast_launch", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "telemetry service redirected the request: status=307 location=none");
    serve_reply("capture", Json{{"status", 500}, {"body", "oops"}});
    EXPECT_TRUE(send_telemetry_event("quillcast_launch", {}));
    // The size check applies to a good status too: 65,537 bytes fail although the status is 200.
    serve_reply("capture", Json{{"status", 200}, {"body_repeat", {"x", 65537}}});
    r = send_telemetry_event("quillcast_launch", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "telemetry response is too large");
    // Takes the scripted reply away, so later events meet the service's normal answer.
    remove_served("capture");
}

// ---------------------------------------------------------------- failure classes

TEST(FailureClass, ByTheTextInTheFixedOrder) {
    struct Case {
        std::string text;
        FailureKind kind;
    };
    // The first class that matches wins, so rows holding words of two classes fix the order. "open
    // the file to share: Access is denied." also holds the disk word "open ", as does "open
    // clipboard: busy", yet neither is classed as Disk. Case does not matter, and text without a
    // known word, or no text, is Other.
    std::vector<Case> cases = {
        {"recording cancelled by the user", FailureKind::Cancelled},
        {"export Aborted", FailureKind::Cancelled},
        {"open the file to share: Access is denied.", FailureKind::AccessDenied},  // not disk
        {"write state: HRESULT 0x80070005", FailureKind::AccessDenied},
        {"checksum file is empty", FailureKind::Verification},
        {"the operation timed out", FailureKind::Timeout},
        {"download returned HTTP 404", FailureKind::Network},  // "http " after lower-casing
        {"could not resolve the host", FailureKind::Network},
        {"open clipboard: busy", FailureKind::Clipboard},
        {"create sink writer: Media Foundation failed", FailureKind::Encoder},
        {"create capture item: Direct3D device lost", FailureKind::CaptureUnavailable},
        {"the staged installer is missing", FailureKind::NotFound},
        {"create download directory", FailureKind::Disk},
        {"something odd", FailureKind::Other},
        {"", FailureKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_failure(c.text), c.kind) << c.text;
    // The same rows again as error objects: a plain error without a kind of its own must be judged
    // by its text in the same way.
    for (const auto& c : cases) EXPECT_EQ(classify_failure(make_error(c.text)), c.kind) << c.text;
}

TEST(FailureClass, ErrorsCarryingOutsideDataKeepTheirOwnKind) {
    // Digests can spell "aac" (encoder) or "d3d" (capture); the signer's name can be anything.
    std::string computed = "aac0d3d" + std::string(57, '1');
    // 7 + 57 = 64 characters, all valid hex digits, so both strings have the form of a SHA-256
    // digest.
    std::string published = "d3daac0" + std::string(57, '2');
    EXPECT_EQ(classify_failure(installer_hash_mismatch(computed, published)), FailureKind::Verification);
    // Context added on the way up must not drop the kind; the classifier would otherwise go back
    // to reading the digests.
    EXPECT_EQ(classify_failure(installer_hash_mismatch(computed, published).context("stage update")),
              FailureKind::Verification);
    // This name contains "Direct3D", a word that means capture in plain text. The second name is
    // neutral, and both must give the same kind.
    EXPECT_EQ(classify_failure(installer_signer_mismatch("Direct3D Tools Ltd")), FailureKind::Verification);
    EXPECT_EQ(classify_failure(installer_signer_mismatch("Acme")), FailureKind::Verification);
    // A failed WinHTTP step is a network failure whatever its words ("open " would say disk).
    EXPECT_EQ(classify_failure(winhttp_error(ERROR_NOT_ENOUGH_MEMORY, "open download request")), FailureKind::Network);
    EXPECT_EQ(classify_failure(winhttp_error(ERROR_WINHTTP_INVALID_URL, "open download request")), FailureKind::Network);
    // A timeout keeps its own class; the other WinHTTP codes tested here give Network.
    EXPECT_EQ(classify_failure(winhttp_error(ERROR_WINHTTP_TIMEOUT, "receive download response")), FailureKind::Timeout);
    EXPECT_EQ(winhttp_error_text(ERROR_WINHTTP_SECURE_FAILURE), "WinHTTP error 12175 (ERROR_WINHTTP_SECURE_FAILURE)");
}

// ---------------------------------------------------------------- share links

TEST(ShareRules, FileTypesAndFormNames) {
    struct Case {
        const wchar_t* name;
        const char* type;  // null: refused
        // Null in refused rows, where the loop moves on before reading it.
        const char* form_name;
    };
    // The extension must be lower case, and ".png" counts as a name without an extension. The form
    // name drops spaces and non-ASCII letters: in the French row the accented letters go, leaving
    // "t" and "Paris", hence "tParis.png". If no letter or digit is left, as with "-_-", the
    // fallback name for the type is used.
    std::vector<Case> cases = {
        {L"shot.png", "image/png", "shot.png"},
        {L"clip.mp4", "video/mp4", "clip.mp4"},
        {L"shot.PNG", nullptr, nullptr},
        {L"anim.gif", nullptr, nullptr},
        {L".png", nullptr, nullptr},
        {L"png", nullptr, nullptr},
        {L"my shot 1.png", "image/png", "myshot1.png"},
        {L"\u00e9t\u00e9 \u00e0 Paris.png", "image/png", "tParis.png"},
        {L"\u6f22\u5b57 !!.png", "image/png", "capture.png"},
        {L"-_-.mp4", "video/mp4", "capture.mp4"},
        {L"a.b.png", "image/png", "a.b.png"},
    };
    for (const auto& c : cases) {
        // The path alone decides; no file is created for these rows.
        fs::path p = fs::path(L"C:\\x") / c.name;
        auto type = share_file_type(p);
        if (!c.type) {
            EXPECT_FALSE(type) << path_utf8(p);
            continue;
        }
        ASSERT_TRUE(type) << path_utf8(p);
        EXPECT_EQ(type->content_type, c.type);
        // The fallback name comes from the file type, so a replaced name still ends in the right
        // extension.
        EXPECT_EQ(share_form_file_name(p, type->fallback_name), c.form_name) << path_utf8(p);
    }
    // Two uploads in the same nanosecond still differ by the sequence.
    EXPECT_EQ(share_boundary(0x1a2b, 4242, 0), "quillcast-1a2b-4242-0");
    // Time and process are equal here, leaving the sequence as the single difference.
    EXPECT_NE(share_boundary(7, 1, 0), share_boundary(7, 1, 1));
    EXPECT_EQ(share_body_head("B", "a.png", "image/png"),
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n");
    // The leading line break belongs to the delimiter and not to the file, so the uploaded bytes
    // end exactly where the file does. The two closing dashes mark the end of the multipart body.
    EXPECT_EQ(share_body_tail("B"), "\r\n--B--\r\n");
}

// The link comes from a server reply and goes on to the user, so its whole form is checked:
// scheme, host, the "/s/" path and the id, with nothing before or after.
TEST(ShareRules, OnlyLinksOfTheShareHostPass) {
    struct Case {
        const char* link;
        bool ok;
    };
    // The host is compared without regard to case, the scheme is not. Ids hold letters and digits:
    // 6 characters pass and 5 fail, 64 pass and 65 fail. A port, a user name, a query, a fragment
    // or a final slash is refused even when the host is right, and a host that merely starts with
    // the expected one fails too.
    std::vector<Case> cases = {
        {"https://share.example/s/Ab12Cd", true},
        {"https://SHARE.Example/s/Ab12Cd", true},
        {"https://share.example/s/" "0123456789012345678901234567890123456789012345678901234567890123", true},
        {"https://share.example/s/" "01234567890123456789012345678901234567890123456789012345678901234", false},
        {"https://share.example/s/Ab12C", false},
        {"https://share.example:443/s/Ab12Cd", false},
        {"https://me@share.example/s/Ab12Cd", false},
        {"http://share.example/s/Ab12Cd", false},
        {"HTTPS://share.example/s/Ab12Cd", false},
        {"https://share.example/s/Ab12Cd/", false},
        {"https://share.example/s/Ab12Cd?x=1", false},
        {"https://share.example/s/Ab12Cd#x", false},
        {"https://share.example/s/Ab-2Cd", false},
        {"https://share.example/x/Ab12Cd", false},
        {"https://other.example/s/Ab12Cd", false},
        {"https://share.example.evil/s/Ab12Cd", false},
        {"https://share.example/s/Ab12 Cd", false},
        {"https://share.example", false},
        {"https:///s/Ab12Cd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_acceptable_share_link(c.link, "share.example"), c.ok) << c.link;
}

// Tests the decision apart from the network: status, body and expected host go in, and a link or
// an error comes out.
TEST(ShareRules, RepliesDecideTheOutcome) {
    const char* host = "share.example";
    struct Case {
        std::uint32_t status;
        std::string body;
        bool ok;
        // The link when ok is true, otherwise the full error text.
        std::string text;
    };
    // The status counts first: a 500 fails even with a perfect link in its body. On a failure
    // status the service's own "error" text is shown if the body has one, otherwise a message with
    // the number. With 200, a body that cannot be read, a repeated "url" or a null one all end as
    // "no link", while a readable link to another host gets its own message.
    std::vector<Case> cases = {
        {200, R"({"url":"https://share.example/s/Ab12Cd"})", true, "https://share.example/s/Ab12Cd"},
        {200, R"( ["https://share.example/s/Ab12Cd", null] )", true, "https://share.example/s/Ab12Cd"},
        {200, R"({"url":"https://share.example/s/Ab12Cd","extra":[1,{}]})", true, "https://share.example/s/Ab12Cd"},
        {200, "", false, "the share response had no link"},
        {200, "{}", false, "the share response had no link"},
        {200, R"({"url":null,"error":"x"})", false, "the share response had no link"},
        {200, R"({"url":"https://share.example/s/Ab12Cd","url":"https://share.example/s/Zz12Cd"})", false,
         "the share response had no link"},
        {200, R"({"url":5})", false, "the share response had no link"},
        {200, R"({"url":"https://share.example/s/Ab12Cd"} x)", false, "the share response had no link"},
        {200, R"({"url":"https://evil.example/s/Ab12Cd"})", false, "the share response returned an unexpected link"},
        {404, "<html>not found</html>", false, "share request failed (404)"},
        {429, R"({"error":"Too many uploads, try again later."})", false, "Too many uploads, try again later."},
        {500, R"({"url":"https://share.example/s/Ab12Cd"})", false, "share request failed (500)"},
    };
    for (const auto& c : cases) {
        auto r = decide_share_outcome(c.status, c.body, host);
        ASSERT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
        EXPECT_EQ(r ? *r : r.error().text(), c.text) << c.status << " " << c.body;
    }
}

namespace {

// Creates a file in a fresh directory whose contents are not a real PNG; sharing goes by the name.
// 131 is odd, so each run of 256 bytes holds every byte value once, starting 7, 138, 13. Zeros and
// line breaks are thus included, which would reveal any text handling on the way.
fs::path write_png_like(const std::string& name, std::size_t size) {
    fs::path dir = fresh_temp_dir("share");
    fs::path p = dir / path_from_utf8(name);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    write_text(p, bytes);
    return p;
}

// Reads the service's record of each upload. A record that does not parse is left out, and since
// the tests take their earlier count from the files, it shows up as a wrong number of entries.
std::vector<Json> share_entries() {
    std::vector<Json> out;
    for (auto& f : log_files(L"share-", L".json")) {
        auto doc = json_parse(read_text(f));
        if (doc) out.push_back(std::move(*doc));
    }
    return out;
}

}  // namespace

TEST_F(Online, ShareUploadsOneCheckedPartAndReturnsTheLink) {
    // With no scripted reply the service checks the upload itself and answers with a link.
    remove_served("v1/share");
    fs::path file = write_png_like("my shot.png", 300'000);
    std::size_t before = log_files(L"share-", L".json").size();
    auto link = share_file(file);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(*link, "https://localhost/s/Ab12Cd34");
    auto entries = share_entries();
    ASSERT_EQ(entries.size(), before + 1);
    const Json& e = entries.back();
    EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    // The length is announced before the file is streamed, so head, file and tail must add up to
    // exactly that number.
    EXPECT_EQ(e["declared"], e["received"]);
    EXPECT_EQ(e["filename"], "myshot.png");
    EXPECT_EQ(e["content_type"], "image/png");
    auto bins = log_files(L"share-", L".bin");
    ASSERT_FALSE(bins.empty());
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print 300,000 bytes.
    EXPECT_TRUE(read_text(bins.back()) == read_text(file)) << "uploaded bytes differ";
    auto posts = requests_to("/v1/share");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["headers"]["user-agent"], "Quillcast/0.20.0");
    // Checks just the start, because the rest of the boundary changes with each upload.
    EXPECT_TRUE(posts.back()["headers"]["content-type"].get<std::string>().starts_with(
        "multipart/form-data; boundary=quillcast-"));
}

// First plays replies that must fail through a real upload, then tries files that must be refused
// before any request. The request count taken between the two parts proves that the second part
// sent nothing.
TEST_F(Online, ShareRepliesAndRefusalsGiveTheirErrors) {
    fs::path file = write_png_like("shot.png", 1000);
    struct Case {
        const char* name;
        Json reply;
        std::string error;
    };
    // Larger than the reply limit, so the size error must win over the missing link.
    std::string big(70'000, 'x');
    std::vector<Case> cases = {
        {"redirect", Json{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/up"}}}},
         "share service redirected the request: status=302 location=https://elsewhere.example/up"},
        {"redirect without location", Json{{"status", 301}},
         "share service redirected the request: status=301 location=none"},
        {"html 404", Json{{"status", 404}, {"body", "<html><body>missing</body></html>"}}, "share request failed (404)"},
        {"json error", Json{{"status", 429}, {"body", R"({"error":"slow down"})"}}, "slow down"},
        {"missing url", Json{{"status", 200}, {"body", R"({"id":"Ab12Cd"})"}}, "the share response had no link"},
        {"foreign host", Json{{"status", 200}, {"body", R"({"url":"https://evil.example/s/Ab12Cd"})"}},
         "the share response returned an unexpected link"},
        {"oversized reply", Json{{"status", 200}, {"body", big}}, "the share response was unexpectedly large"},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the row before; the same file can be sent again each time.
        serve_reply("v1/share", c.reply);
        auto r = share_file(file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    remove_served("v1/share");

    std::size_t posts = requests_to("/v1/share").size();
    auto upper = share_file(write_png_like("shot.PNG", 10));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().text(), "This file type cannot be shared.");
    // One byte over the limit is refused before any connection (a sparse file).
    fs::path huge = fresh_temp_dir("share-huge") / L"huge.mp4";
    {
        // The inner block closes this handle before share_file runs. It is opened without sharing,
        // so the upload code could not open the file while it lives.
        UniqueFile f(CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(f);
        LARGE_INTEGER end;
        // Moving the end of the file sets its length without writing any data, which keeps the
        // test quick.
        end.QuadPart = static_cast<LONGLONG>(MAX_SHARE_FILE_BYTES) + 1;
        ASSERT_TRUE(SetFilePointerEx(f.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(f.get()));
    }
    auto too_large = share_file(huge);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(), "This file is too large to share.");
    fs::remove(huge);
    auto missing = share_file(fresh_temp_dir("share-missing") / L"gone.png");
    ASSERT_FALSE(missing);
    // Just the step is compared; the system's own words for a missing file are left out.
    EXPECT_EQ(missing.error().chain.front(), "read the file to share");
    EXPECT_EQ(requests_to("/v1/share").size(), posts) << "a refused file reached the service";
}

// Stops an upload halfway, appends to the file and lets the upload go on. The length was fixed at
// the start, so a file that changes meanwhile must end in an error and not in a link to partial
// contents.
TEST_F(Online, FileThatGrowsDuringTheUploadIsRefused) {
    remove_served("v1/share");
    fs::path file = write_png_like("growing.png", 24 << 20);  // more than the socket buffers hold
    // Makes the service stop reading and leave a marker file. The client then cannot finish
    // sending, which gives a sure moment to change the file.
    set_flag("_share_hold", true);
    std::optional<Result<std::string>> result;
    // share_file blocks while the service holds, so it needs its own thread. The result is written
    // there and read after the join, which makes a lock unnecessary.
    std::thread upload([&] { result = share_file(file); });
    bool waiting = wait_until([] { return fs::exists(service_log_dir() / L"share-waiting"); });
    {
        // Shares reading and writing because the upload has the file open at the same time. The
        // handle is closed at the end of the block, before the service is released.
        UniqueFile f(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        DWORD n = 0;
        EXPECT_TRUE(f && WriteFile(f.get(), "more", 4, &n, nullptr));
    }
    // Set whether or not the marker appeared. An ASSERT before the join would destroy a running
    // std::thread, which ends the whole process, so the checks on "waiting" and the result come
    // after it.
    set_flag("_share_release", true);
    upload.join();
    set_flag("_share_hold", false);
    set_flag("_share_release", false);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), "the file changed while it was being shared");
}

// A share can finish after its window is gone. The result must then be dropped, neither posted nor
// kept; the second half shows that a window still open does get it.
TEST_F(Online, ClosedWindowReceivesNoShareResult) {
    remove_served("v1/share");
    ASSERT_TRUE(register_window_class(L"qc_test_share_owner", DefWindowProcW));
    HWND owner = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(owner);
    fs::path file = write_png_like("late.png", 2000);
    set_flag("_share_hold", true);
    // Read before the job starts, so a quick worker cannot be missed.
    std::uint64_t finished = share_workers_finished();
    (void)start_share_job(owner, file);
    // No pumping here: a result wrongly posted to the window must stay in its queue to be seen.
    bool waiting = wait_without_pumping([] { return fs::exists(service_log_dir() / L"share-waiting"); });
    completion_forget_owner(owner);  // what the window does when it is destroyed
    set_flag("_share_release", true);
    // The empty queue below proves something only after the worker has finished and had its chance
    // to post.
    bool done = wait_without_pumping([&] { return share_workers_finished() > finished; });
    set_flag("_share_hold", false);
    set_flag("_share_release", false);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(done);
    MSG msg;
    // Looks for this one message, so unrelated window messages cannot affect the outcome.
    EXPECT_FALSE(PeekMessageW(&msg, owner, WM_APP_SHARE_DONE, WM_APP_SHARE_DONE, PM_REMOVE));
    // Nothing may stay behind in the registry either, where no window would come to collect it.
    EXPECT_EQ(completion_parked_count(), 0u);
    DestroyWindow(owner);

    // A window that stays open gets the link through the registry.
    HWND live = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    std::uint64_t job = start_share_job(live, file);
    auto posted = wait_for_posted(live, WM_APP_SHARE_DONE, 1);
    ASSERT_EQ(posted.size(), 1u);
    // The message carries a ticket, not the result. The window trades it for the result in the
    // registry, giving its own handle as the owner.
    auto got = completion_take_result(static_cast<std::uint64_t>(posted[0]), live);
    ASSERT_TRUE(got);
    // The id returned at the start lets a window match a result to the job it began.
    EXPECT_EQ(got->job_id, job);
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(got->text, "https://localhost/s/Ab12Cd34");
    // Same order as a closing window: leave the registry first, then destroy the window, so no
    // result can be addressed to a dead handle.
    completion_forget_owner(live);
    DestroyWindow(live);
}

namespace {
// At namespace scope because the sink is a plain function with no state of its own.
std::atomic<int> g_opened{0};

// Reads the clipboard as UTF-8, giving an empty string when it holds no text. Opening is retried
// because another process may hold the clipboard for a moment.
Result<std::string> read_clipboard_text() {
    QC_CHECK(open_clipboard_with_retry());
    std::string out;
    // The handle stays the property of the clipboard: it is not freed here, and its text is copied
    // before the clipboard is closed.
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* w = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = to_utf8(w);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

// Counts the call in place of carrying it out, so the test opens nothing on the desktop.
void count_shell(const ShellCall&) { g_opened.fetch_add(1); }

// Presses S in the picker once it is up.
std::thread share_from_picker() {
    // Needs a thread of its own, since the capture flow keeps the test's thread busy until the
    // picker is answered. The caller must join it.
    return std::thread([] {
        HWND w = poll_for_window(L"quillcast_picker");
        // Posted rather than sent, so the key goes through the picker's message loop like a real
        // one. If no picker appears, nothing is posted.
        if (w) PostMessageW(w, WM_KEYDOWN, 'S', 0);
    });
}

// A small opaque gradient. The largest values are 119 x 2 = 238 and 79 x 3 = 237, so neither
// channel wraps.
RgbaImage small_capture() {
    RgbaImage img(120, 80);
    for (std::uint32_t y = 0; y < 80; ++y)
        for (std::uint32_t x = 0; x < 120; ++x) {
            auto* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 2);
            p[1] = static_cast<std::uint8_t>(y * 3);
            p[2] = 90;
            p[3] = 255;
        }
    return img;
}
}  // namespace

// Runs the whole path from a captured image through the picker to the upload. One press of S must
// save the screenshot, share that file, make one shell call and leave the link on the clipboard.
TEST_F(Online, PickerShareLeavesTheLinkOnTheClipboard) {
    remove_served("v1/share");
    fs::path dir = fresh_temp_dir("picker-share");
    // A fresh save directory, so the single PNG found at the end can only come from this capture.
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(dir); }));
    set_shell_sink_for_testing(count_shell);
    g_opened.store(0);
    std::size_t before = log_files(L"share-", L".json").size();
    // A window of the prefix stays open while the clipboard is read back.
    ASSERT_TRUE(register_window_class(L"qc_test_share_owner", DefWindowProcW));
    HWND keep = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    // Started before the flow, which does not return until the picker has been answered.
    auto answer = share_from_picker();
    auto r = run_capture_flow({CaptureInput::Image{small_capture()}}, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY),
                              std::nullopt);
    answer.join();
    // Removed before the checks, so a failing one cannot leave the counting sink in place for
    // other tests.
    set_shell_sink_for_testing(nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(g_opened.load(), 1);
    auto text = read_clipboard_text();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "https://localhost/s/Ab12Cd34");
    auto entries = share_entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_TRUE(entries.back()["ok"].get<bool>());
    EXPECT_EQ(entries.back()["content_type"], "image/png");
    auto pngs = files_with_extension(dir, L".png");
    ASSERT_EQ(pngs.size(), 1u);
    auto bins = log_files(L"share-", L".bin");
    // The upload must be the saved file itself, byte for byte, not a second encoding of the image.
    EXPECT_TRUE(read_text(bins.back()) == read_text(pngs[0])) << "the shared file is not the saved screenshot";
    DestroyWindow(keep);
}
