// The update check and its manifest rules, and the updater thread's cycle, against the
// local HTTPS test service.
#include "completion.h"
#include "config.h"
#include "installer.h"
#include "record.h"
#include "resident_harness.h"
#include "service.h"
#include "telemetry.h"
#include "text.h"
#include "update.h"
#include "window.h"

#include <gtest/gtest.h>

#include <wintrust.h>

#include <algorithm>
#include <atomic>

using namespace qc;
using namespace qc::test;

namespace {

using UpdateCheck = ServiceTest;

std::string manifest_for(std::string_view version) {
    return fill(R"({"version":"{}","download":"https://localhost/setup.exe","released":"2025-01-01"})", version);
}

}  // namespace

// ---------------------------------------------------------------- manifest and versions

struct SelectCase {
    const char* name;
    std::string manifest;
    std::optional<std::string> version;  // the offered version; none: no offer
    std::optional<std::string> url;
};

TEST(SelectUpdate, ChoosesTheNewestEligibleRelease) {
    std::string u = "https://dl.example/a.exe";
    std::string long_url = "https://dl.example/" + std::string(2029, 'a');  // 2,048 bytes
    std::vector<SelectCase> cases = {
        {"running version only", R"({"version":"0.20.0"})", std::nullopt, std::nullopt},
        {"newer without a download", R"({"version":"0.21.0"})", std::nullopt, std::nullopt},
        {"url when download is absent", R"({"version":"0.21.0","url":"https://u.example/x"})", "0.21.0", "https://u.example/x"},
        {"url when download is null", R"({"version":"0.21.0","download":null,"url":"https://u.example/x"})", "0.21.0", "https://u.example/x"},
        {"download before url", R"({"version":"0.21.0","download":"https://d.example/x","url":"https://u.example/x"})", "0.21.0", "https://d.example/x"},
        {"leading v characters", R"({"version":"vv1.2.3","download":")" + u + "\"}", "1.2.3", u},
        {"plain http", R"({"version":"1.0.0","download":"http://dl.example/a.exe"})", std::nullopt, std::nullopt},
        // A scheme is case-insensitive: the URL is offered as the manifest wrote it.
        {"upper-case scheme", R"({"version":"1.0.0","download":"HTTPS://dl.example/a.exe"})", "1.0.0",
         "HTTPS://dl.example/a.exe"},
        // A byte-order mark before the manifest is skipped, as before a checksum file.
        {"a byte-order mark", "\xEF\xBB\xBF" + manifest_for("1.0.0"), "1.0.0", "https://localhost/setup.exe"},
        // What staging would refuse is not offered.
        {"scheme alone", R"({"version":"1.0.0","download":"https://"})", std::nullopt, std::nullopt},
        {"2,048-byte download", R"({"version":"1.0.0","download":")" + long_url + "\"}", "1.0.0", long_url},
        {"2,049-byte download", R"({"version":"1.0.0","download":")" + long_url + "a\"}", std::nullopt, std::nullopt},
        {"32-byte version", R"({"version":"1.0.0+)" + std::string(26, 'a') + R"(","download":")" + u + "\"}",
         "1.0.0+" + std::string(26, 'a'), u},
        {"33-byte version", R"({"version":"1.0.0+)" + std::string(27, 'a') + R"(","download":")" + u + "\"}",
         "1.0.0+" + std::string(27, 'a'), u},
        {"a 33-digit major number", R"({"version":"10000000000000000000000000000.0.0","download":")" + u + "\"}",
         "10000000000000000000000000000.0.0", u},
        {"256-byte version", R"({"version":"1.0.0+)" + std::string(250, 'a') + R"(","download":")" + u + "\"}",
         "1.0.0+" + std::string(250, 'a'), u},
        // Build metadata has no part in precedence: the running version again is no update.
        {"build metadata on the running version", R"({"version":"0.20.0+1","download":")" + u + "\"}", std::nullopt,
         std::nullopt},
        // A release build is offered releases only.
        {"a pre-release", R"({"version":"1.0.0-rc1","download":")" + u + "\"}", std::nullopt, std::nullopt},
        {"a newer pre-release above a release",
         R"({"version":"0","releases":[{"version":"1.1.0-rc.1","download":"https://r.example/rc"},{"version":"1.0.0","download":"https://r.example/r"}]})",
         "1.0.0", "https://r.example/r"},
        {"unknown keys with any value",
         R"({"x":{"y":[1,{"z":null}]},"version":"1.0.0","n":-1.5e3,"download":")" + u + "\"}", "1.0.0", u},
        {"releases replace the top level",
         R"({"version":"9.9.9","download":"https://top.example/x","releases":[{"version":"1.0.0","download":"https://r.example/1"}]})",
         "1.0.0", "https://r.example/1"},
        {"empty releases use the top level", R"({"version":"1.0.0","download":"https://top.example/x","releases":[]})", "1.0.0",
         "https://top.example/x"},
        {"newest of several",
         R"({"version":"0","releases":[{"version":"1.0.0","download":"https://r.example/1"},{"version":"1.2.0","download":"https://r.example/2"},{"version":"1.1.0","download":"https://r.example/3"}]})",
         "1.2.0", "https://r.example/2"},
        {"an equal version keeps the earlier",
         R"({"version":"0","releases":[{"version":"2.0.0","download":"https://r.example/first"},{"version":"v2.0.0","download":"https://r.example/second"}]})",
         "2.0.0", "https://r.example/first"},
        {"build metadata is no tie-break",
         R"({"version":"0","releases":[{"version":"1.0.0+1","download":"https://r.example/1"},{"version":"1.0.0+2","download":"https://r.example/2"},{"version":"1.0.0","download":"https://r.example/0"}]})",
         "1.0.0+1", "https://r.example/1"},
        {"ineligible newest is skipped",
         R"({"version":"0","releases":[{"version":"3.0.0","download":"http://r/3"},{"version":"2.0.0","download":"https://r.example/2"}]})",
         "2.0.0", "https://r.example/2"},
        {"positional manifest", R"(["1.0.0", null, "https://p.example/x", null])", "1.0.0", "https://p.example/x"},
        {"positional manifest with releases", R"(["0", null, null, null, [["1.5.0", "https://p.example/r", null]]])", "1.5.0",
         "https://p.example/r"},
        {"white space around", " \t\r\n" + manifest_for("1.0.0") + "\r\n ", "1.0.0", "https://localhost/setup.exe"},
        // Numbers of any length compare by value.
        {"a major number of 2^64", R"({"version":"18446744073709551616.0.0","download":")" + u + "\"}",
         "18446744073709551616.0.0", u},
        {"numbers past 64 bits by value",
         R"({"version":"0","releases":[{"version":"99999999999999999999.0.0","download":"https://r.example/20"},{"version":"100000000000000000000.0.0","download":"https://r.example/21"},{"version":"1.18446744073709551616.0","download":"https://r.example/m"}]})",
         "100000000000000000000.0.0", "https://r.example/21"},
        {"minor and patch past 64 bits",
         R"({"version":"0","releases":[{"version":"1.18446744073709551617.0","download":"https://r.example/a"},{"version":"1.18446744073709551616.99999999999999999999","download":"https://r.example/b"}]})",
         "1.18446744073709551617.0", "https://r.example/a"},
        {"unknown keys holding huge numbers",
         R"({"big":123456789012345678901234567890,"huge":1e999,"deep":[-1e-999999],"version":"1.0.0","download":")" + u +
             "\"}",
         "1.0.0", u},
    };
    for (const auto& c : cases) {
        auto r = select_update(c.manifest);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        if (!c.version) {
            EXPECT_FALSE(r->has_value()) << c.name << " offered " << (*r)->version;
            continue;
        }
        ASSERT_TRUE(r->has_value()) << c.name;
        EXPECT_EQ((*r)->version, *c.version) << c.name;
        EXPECT_EQ((*r)->download_url, *c.url) << c.name;
    }
}

// A text that is not a version cannot be compared: it is named in the log, and a manifest with
// no version that can be read is an error, never "current".
TEST(SelectUpdate, TextsThatAreNotVersionsAreRefusedByName) {
    const std::string not_a_version =
        "not a version (MAJOR.MINOR.PATCH of ASCII digits without leading zeros, with an optional -pre-release and "
        "+build)";
    struct Case {
        std::string version;  // as the manifest gives it
        std::string shown;    // as the log line and the error name it
        std::string why;
    };
    const std::string long_build = "1.0.0+" + std::string(251, 'a');
    const std::string long_major = "9" + std::string(252, '0') + ".0.0";
    const Case cases[] = {
        {"0.21", "0.21", not_a_version},
        {"0.21.0.0.0.1", "0.21.0.0.0.1", not_a_version},
        {"00.0021.0", "00.0021.0", not_a_version},
        {"1.02.0", "1.02.0", not_a_version},
        {"99999999999999999999.0", "99999999999999999999.0", not_a_version},
        {"-1.0", "-1.0", not_a_version},
        {"0.-21.0", "0.-21.0", not_a_version},
        {"\xD9\xA0.\xD9\xA2\xD9\xA1.\xD9\xA0", "\\u0660.\\u0662\\u0661.\\u0660", not_a_version},  // Arabic-Indic
        {"\xEF\xBC\x90.\xEF\xBC\x92\xEF\xBC\x91.\xEF\xBC\x90", "\\uFF10.\\uFF12\\uFF11.\\uFF10", not_a_version},  // full-width
        {" 0.99.0", "\\u00200.99.0", not_a_version},
        {"1.2.0 ", "1.2.0\\u0020", not_a_version},
        {"V1.2.3", "V1.2.3", not_a_version},
        {long_build, long_build.substr(0, 63) + "\u2026", "the version is longer than 256 bytes"},
        {long_major, long_major.substr(0, 63) + "\u2026", "the version is longer than 256 bytes"},
    };
    for (const Case& c : cases) {
        const std::string line = "update \"" + c.shown + "\" not offered: " + c.why;
        // Alone: the manifest names nothing that can be compared.
        std::vector<std::string> noted;
        auto alone = select_update(Json{{"version", c.version}, {"download", "https://dl.example/a.exe"}}.dump(),
                                   "0.20.0", &noted);
        ASSERT_FALSE(alone) << c.shown << " offered " << ((alone && *alone) ? (*alone)->version : "nothing");
        EXPECT_EQ(alone.error().chain.front(), "parse update manifest") << c.shown;
        EXPECT_EQ(alone.error().text(), "parse update manifest: the release manifest names no version that can be "
                                        "read (\"" + c.shown + "\")");
        EXPECT_EQ(noted, std::vector<std::string>{line});
        // Beside a release that can be read: that one is weighed, and this one is named.
        noted.clear();
        Json both{{"version", "0"},
                  {"releases", Json::array({Json{{"version", c.version}, {"download", "https://dl.example/a.exe"}},
                                            Json{{"version", "0.30.0"}, {"download", "https://dl.example/b.exe"}}})}};
        auto beside = select_update(both.dump(), "0.20.0", &noted);
        ASSERT_TRUE(beside) << c.shown << ": " << beside.error().text();
        ASSERT_TRUE(beside->has_value()) << c.shown;
        EXPECT_EQ((*beside)->version, "0.30.0");
        EXPECT_EQ(noted, std::vector<std::string>{line});
    }
    // A version that can be read but is not taken says why; one no newer than this build is no news.
    struct Declined {
        std::string manifest;
        std::vector<std::string> noted;
    };
    const Declined declined[] = {
        {manifest_for("1.2.3-rc"), {"update 1.2.3-rc not offered: a pre-release, and this build is a release"}},
        {R"({"version":"1.0.0"})", {"update 1.0.0 not offered: the manifest gives no download URL"}},
        {R"({"version":"1.0.0","download":"https://dl.example/)" + std::string(2030, 'a') + "\"}",
         {"update 1.0.0 not offered: the download URL is longer than 2048 bytes: https://dl.example/" +
          std::string(200 - 19 - 1, 'a') + "\u2026"}},
        {manifest_for("0.20.0"), {}},
        {manifest_for("0.19.9-rc"), {}},
    };
    for (const Declined& d : declined) {
        std::vector<std::string> noted;
        auto r = select_update(d.manifest, "0.20.0", &noted);
        ASSERT_TRUE(r) << d.manifest << ": " << r.error().text();
        EXPECT_FALSE(r->has_value()) << d.manifest;
        EXPECT_EQ(noted, d.noted) << d.manifest;
    }
}

TEST(SelectUpdate, PreReleasesAreOfferedToPreReleasesOnly) {
    auto manifest = [](std::initializer_list<const char*> versions) {
        std::string m = R"({"version":"0","releases":[)";
        for (const char* v : versions)
            m += std::string(R"({"version":")") + v + R"(","download":"https://r.example/)" + v + R"("},)";
        m.back() = ']';
        return m + "}";
    };
    struct Row {
        const char* running;
        std::string manifest;
        std::optional<std::string> offered;
    };
    const Row rows[] = {
        {"0.20.0", manifest({"1.0.0-rc1"}), std::nullopt},
        {"0.20.0-beta.1", manifest({"1.0.0-rc1"}), "1.0.0-rc1"},
        {"0.20.0-beta.1", manifest({"0.20.0-beta.2"}), "0.20.0-beta.2"},
        {"0.20.0-beta.1", manifest({"0.20.0-alpha"}), std::nullopt},
        // A release ranks above its pre-releases.
        {"0.20.0-beta.1", manifest({"0.20.0-rc.1", "0.20.0"}), "0.20.0"},
        {"0.20.0-beta.1", manifest({"0.20.0-beta.1+build.5"}), std::nullopt},
        {"0.20.0+build.1", manifest({"0.20.0+build.2", "0.20.0-rc.9"}), std::nullopt},
        {"0.20.0+build.1", manifest({"0.20.1+build.0"}), "0.20.1+build.0"},
    };
    for (const auto& r : rows) {
        auto offer = select_update(r.manifest, r.running);
        ASSERT_TRUE(offer) << r.running << " " << r.manifest << ": " << offer.error().text();
        if (!r.offered) {
            EXPECT_FALSE(offer->has_value()) << r.running << " " << r.manifest << " offered " << (*offer)->version;
            continue;
        }
        ASSERT_TRUE(offer->has_value()) << r.running << " " << r.manifest;
        EXPECT_EQ((*offer)->version, *r.offered) << r.running;
        EXPECT_EQ((*offer)->download_url, "https://r.example/" + *r.offered) << r.running;
    }
}

TEST(SelectUpdate, AVersionThatCannotBeStagedIsNotOffered) {
    const std::string m = R"({"version":"1.0.0","download":"https://dl.example/a.exe"})";
    auto offered = select_update(m);
    ASSERT_TRUE(offered && offered->has_value());
    // A temporary folder so deep that no installer's name fits under it.
    wchar_t saved[MAX_PATH + 1] = {};
    const DWORD had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
    const std::wstring deep = L"C:\\" + std::wstring(230, L'd') + L"\\";
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", deep.c_str()));
    auto refused = select_update(m);
    SetEnvironmentVariableW(L"TMP", had > 0 && had <= MAX_PATH ? saved : nullptr);
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_FALSE(refused->has_value()) << "offered " << (*refused)->version;
}

TEST(SelectUpdate, UrlsThatStagingRefusesAreNotOfferedAndAreNoted) {
    const std::vector<std::string> refused_urls = {
        "https://user:pass@dl.example/a.exe",     "https://updates.quillcast.app@localhost/a.exe",
        "https://dl.example:8443/a.exe",          "https://localhost\\@evil.example/a.exe",
        "https://dl.example/a.exe\r\nX-Evil: 1",
        // Hosts that are addresses, in any form, or names of one label.
        "https://127.0.0.1/a.exe",                "https://2130706433/a.exe",
        "https://0x7f.0.0.1/a.exe",               "https://[::1]/a.exe",
        "https://downloads/a.exe",
    };
    for (const auto& url : refused_urls) {
        // Alone: nothing is offered. Beside an older release with a usable URL: that one is.
        Json alone{{"version", "2.0.0"}, {"download", url}};
        std::vector<std::string> noted;
        auto r = select_update(alone.dump(), "1.0.0", &noted);
        ASSERT_TRUE(r) << url;
        EXPECT_FALSE(r->has_value()) << url;
        ASSERT_EQ(noted.size(), 1u) << url;
        EXPECT_TRUE(noted[0].starts_with("update 2.0.0 not offered: update URL ")) << noted[0];
        EXPECT_EQ(noted[0].find_first_of("\r\n"), std::string::npos) << noted[0];

        Json both{{"version", "0"},
                  {"releases", Json::array({Json{{"version", "2.0.0"}, {"download", url}},
                                            Json{{"version", "1.5.0"}, {"download", "https://dl.example/b.exe"}}})}};
        auto older = select_update(both.dump(), "1.0.0", nullptr);
        ASSERT_TRUE(older && older->has_value()) << url;
        EXPECT_EQ((*older)->version, "1.5.0") << url;
    }
}

TEST(SelectUpdate, MalformedManifestsAreErrors) {
    struct Bad {
        const char* name;
        std::string manifest;
        const char* words;  // part of the reader's message
    };
    std::vector<Bad> cases = {
        {"duplicate download", R"({"version":"1.0.0","download":"https://a.example/x","download":"https://b.example/x"})",
         "duplicate field `download`"},
        {"duplicate in a release", R"({"version":"0","releases":[{"version":"1.0.0","version":"2.0.0"}]})",
         "duplicate field `version`"},
        {"no version", R"({"download":"https://a.example/x"})", "missing field `version`"},
        {"release without version", R"({"version":"0","releases":[{"download":"https://a.example/x"}]})", "missing field `version`"},
        {"null version", R"({"version":null})", "invalid type"},
        {"null releases", R"({"version":"1.0.0","releases":null})", "invalid type"},
        {"number as download", R"({"version":"1.0.0","download":5})", "invalid type"},
        {"short positional form", R"(["1.0.0", null, "https://p.example/x"])",
         "invalid length 3, expected struct VersionManifest with 5 elements"},
        {"long positional form", R"(["1.0.0", null, null, null, [], 1])", "trailing"},
        {"short positional release", R"(["0", null, null, null, [["1.0.0", "https://p.example/x"]]])",
         "invalid length 2, expected struct ManifestRelease with 3 elements"},
        {"long positional release", R"(["0", null, null, null, [["1.0.0", "https://p.example/x", null, 1]]])",
         "expected struct ManifestRelease with 3 elements"},
        {"trailing characters", manifest_for("1.0.0") + "x", "trailing characters"},
        {"not JSON", "<html>", "expected value"},
    };
    for (const auto& c : cases) {
        auto r = select_update(c.manifest);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().chain.front(), "parse update manifest") << c.name;
        EXPECT_NE(r.error().text().find(c.words), std::string::npos) << c.name << ": " << r.error().text();
    }
}

TEST(SemVerOrder, FollowsPrecedenceWithoutBuildMetadata) {
    // Each version ranks strictly below the next.
    std::vector<std::string> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.1.0",      "2.0.0",        "18446744073709551615.0.0",
        "18446744073709551616.0.0", "99999999999999999999.0.0", "100000000000000000000.0.0",
        "100000000000000000000.1.0", "100000000000000000000.100000000000000000000.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
        EXPECT_EQ(compare_semver(*a, *a), 0) << ascending[i];
    }
    // Build metadata has no part in precedence.
    for (const char* same : {"1.0.0+1", "1.0.0+01", "1.0.0+a.1", "1.0.0+zzz"}) {
        auto a = parse_semver("1.0.0");
        auto b = parse_semver(same);
        ASSERT_TRUE(a && b) << same;
        EXPECT_EQ(compare_semver(*a, *b), 0) << same;
    }
    auto rc = parse_semver("1.0.0-rc.1+build.9");
    auto release = parse_semver("1.0.0+build.1");
    ASSERT_TRUE(rc && release);
    EXPECT_LT(compare_semver(*rc, *release), 0);
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0_x",
                            "018446744073709551616.0.0", "", "-1.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// ---------------------------------------------------------------- the update check

TEST_F(UpdateCheck, UpdateTestReportsAnOfferAndTheCurrentVersion) {
    std::size_t before = requests_to("/version.json").size();
    serve_file("version.json", manifest_for("v0.21.0"));
    auto r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("update available: 0.21.0 -> https://localhost/setup.exe\n"), std::string::npos) << r.output;

    serve_file("version.json", manifest_for("0.20.0"));
    r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("update check: current (0.20.0)\n"), std::string::npos) << r.output;

    // A URL with escapes and bells is no offer; the log names it as one short line without them.
    clear_log();
    serve_file("version.json", R"({"version":"0.21.0","download":"https://localhost/\u001b[2J\u0007)" +
                                   std::string(300, 'x') + R"(.exe"})");
    r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("update check: current (0.20.0)\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    const std::string logged = "update 0.21.0 not offered: update URL holds a blank or a control character: "
                               "https://localhost/ [2J " + std::string(176, 'x') + "\u2026";
    EXPECT_EQ(count_log(logged), 1u);
    for (const std::string& line : log_messages()) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;

    // A download URL that holds what no URL may (a quote that would end the browser's argument,
    // a direction control escaped) is no offer either, and the log says why.
    for (const auto& [url, why] : {std::pair<std::string, std::string>{"https://localhost/setup.exe?a=\\\"&calc",
                                                                        "a character no URL may hold (U+0022)"},
                                   {"https://localhost/setup%E2%80%AEexe.msi",
                                    "an escaped formatting or direction character (U+202E)"}}) {
        clear_log();
        serve_file("version.json", R"({"version":"0.21.0","download":")" + url + R"("})");
        r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("update check: current (0.20.0)\n"), std::string::npos) << r.output;
        EXPECT_EQ(count_log("update 0.21.0 not offered: update URL holds " + why + ": "), 1u) << log_text();
    }

    auto gets = requests_to("/version.json");
    ASSERT_EQ(gets.size(), before + 5);
    EXPECT_EQ(gets.back()["headers"]["user-agent"], "Quillcast/0.20.0");
    EXPECT_EQ(gets.back()["headers"]["accept"], "application/json");
    EXPECT_EQ(gets.back()["headers"]["cache-control"], "no-cache");

    // A byte-order mark before the manifest is skipped, as before a checksum file.
    serve_file("version.json", "\xEF\xBB\xBF" + manifest_for("0.21.0"));
    r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("update available: 0.21.0 -> https://localhost/setup.exe\n"), std::string::npos) << r.output;

    // A manifest whose versions cannot be read is never "current": the check fails, and the log
    // names the text it could not read.
    for (const char* version : {"0.21", "\xEF\xBC\x90.21.0"}) {
        clear_log();
        serve_file("version.json", manifest_for(version));
        r = run_quillcast_at(quillcast_local_exe(), {"--update-test"});
        const std::string shown = visible_text(version, 64);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_EQ(r.output.find("current"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("the release manifest names no version that can be read (\"" + shown + "\")"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(count_log("update \"" + shown + "\" not offered: not a version (MAJOR.MINOR.PATCH of ASCII digits "
                            "without leading zeros, with an optional -pre-release and +build)"),
                  1u);
    }
}

TEST_F(UpdateCheck, UpdateCheckErrorsNameTheirStep) {
    remove_served("version.json");
    auto r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update endpoint returned HTTP 404");

    serve_reply("version.json", Json{{"status", 304}});
    r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update endpoint returned HTTP 304");

    // 65,536 bytes are read; one more is too large.
    std::string m = manifest_for("0.21.0");
    remove_served("version.json");
    serve_file("version.json", m + std::string(65536 - m.size(), ' '));
    r = check_for_update();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    serve_file("version.json", m + std::string(65537 - m.size(), ' '));
    r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update response is too large");

    serve_file("version.json", "{\"version\":\"1.0.0\xff\"}");
    r = check_for_update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update response is not UTF-8");
}

TEST_F(UpdateCheck, RedirectsAreHeldToTheRulesOfUrls) {
    serve_file("final.json", manifest_for("0.21.0"));
    struct Case {
        const char* name;
        Json reply;
        const char* error;  // null: the redirect is followed to the offer
    };
    const Case cases[] = {
        {"a port", Json{{"status", 302}, {"headers", {{"Location", "https://localhost:8443/final.json"}}}},
         "follow update redirect: update URL host is not usable"},
        {"user information", Json{{"status", 302}, {"headers", {{"Location", "https://me@localhost/final.json"}}}},
         "follow update redirect: update URL host is not usable"},
        {"plain http", Json{{"status", 301}, {"headers", {{"Location", "http://localhost/final.json"}}}},
         "follow update redirect: update URL must be HTTPS"},
        {"a file URL", Json{{"status", 307}, {"headers", {{"Location", "file:///C:/final.json"}}}},
         "follow update redirect: update URL must be HTTPS"},
        {"a loop", Json{{"status", 302}, {"headers", {{"Location", "/version.json"}}}},
         "follow update redirect: too many redirects"},
        // Hosts are names: no address in any form, no name of one label.
        {"an address", Json{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1/final.json"}}}},
         "follow update redirect: update URL host is a numeric address, not a name"},
        {"an address, scheme-relative", Json{{"status", 302}, {"headers", {{"Location", "//127.0.0.1/final.json"}}}},
         "follow update redirect: update URL host is a numeric address, not a name"},
        {"an address as one number", Json{{"status", 302}, {"headers", {{"Location", "https://2130706433/final.json"}}}},
         "follow update redirect: update URL host is a numeric address, not a name"},
        {"an address in hex", Json{{"status", 302}, {"headers", {{"Location", "https://0x7f.0.0.1/final.json"}}}},
         "follow update redirect: update URL host is a numeric address, not a name"},
        {"a bracketed address", Json{{"status", 302}, {"headers", {{"Location", "https://[::1]/final.json"}}}},
         "follow update redirect: update URL host is a numeric address, not a name"},
        {"a name of one label", Json{{"status", 302}, {"headers", {{"Location", "https://intranet/final.json"}}}},
         "follow update redirect: update URL host is not a full domain name"},
        {"absolute", Json{{"status", 307}, {"headers", {{"Location", "https://localhost/final.json"}}}}, nullptr},
        // A scheme is case-insensitive.
        {"absolute, scheme in capitals", Json{{"status", 307}, {"headers", {{"Location", "HTTPS://localhost/final.json"}}}},
         nullptr},
        {"a bracketed address with a port",
         Json{{"status", 302}, {"headers", {{"Location", "https://[::1]:443/final.json"}}}},
         "follow update redirect: update URL host is a numeric address, not a name"},
        {"rooted", Json{{"status", 308}, {"headers", {{"Location", "/final.json"}}}}, nullptr},
        {"relative", Json{{"status", 303}, {"headers", {{"Location", "final.json#top"}}}}, nullptr},
    };
    for (const auto& c : cases) {
        serve_reply("version.json", c.reply);
        const std::size_t finals = requests_to("/final.json").size();
        auto r = check_for_update();
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            ASSERT_TRUE(r->has_value()) << c.name;
            EXPECT_EQ((*r)->version, "0.21.0") << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_EQ(requests_to("/final.json").size(), finals) << c.name << ": the refused target was asked";
    }
}

TEST_F(UpdateCheck, AManifestCutShortIsAnError) {
    // The headers promise 10,000 bytes, 56 come, then the connection closes.
    std::string manifest = R"({"version":"9.9.9","download":"https://localhost/x.exe"})";
    ASSERT_EQ(manifest.size(), 56u);
    serve_file("version.json", manifest);
    serve_reply("version.json", Json{{"headers", {{"Content-Length", "10000"}}}});
    auto r = check_for_update();
    ASSERT_FALSE(r) << "offered " << (r && *r ? (*r)->version : "nothing");
    EXPECT_EQ(r.error().text(), "read update response: the connection closed after 56 of the 10000 bytes announced");
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Network);
    // Whole, the same manifest is an offer.
    remove_served("version.json");
    serve_file("version.json", manifest);
    r = check_for_update();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, "9.9.9");
}

TEST_F(UpdateCheck, AManifestIsWholeOnlyWhenItsFramingSaysSo) {
    const std::string manifest = R"({"version":"9.9.9","download":"https://localhost/x.exe"})";
    ASSERT_EQ(manifest.size(), 56u);
    const std::string cut = "read update response: the connection closed after 56 of the 500 bytes announced";
    const std::string not_a_number = "read update response: the Content-Length header is not a number";
    const std::string conflicting = "read update response: the reply has conflicting Transfer-Encoding headers";
    const std::string blank_colon =
        "read update response: the reply's Transfer-Encoding header has a blank before its colon";
    struct Case {
        const char* name;
        std::string reply;
        std::string error;            // empty: the offer of 9.9.9
        bool hidden_by_wine = false;  // a cut or size WinHTTP hides under Wine: refused elsewhere
    };
    const Case cases[] = {
        {"exact length", framed_reply({"Content-Length: 56"}, manifest), ""},
        {"leading zeros", framed_reply({"Content-Length: 0000000000000000000500"}, manifest), cut},
        {"a trailing space", framed_reply({"Content-Length: 500 "}, manifest), cut},
        {"a plus sign", framed_reply({"Content-Length: +500"}, manifest), not_a_number},
        {"minus one", framed_reply({"Content-Length: -1"}, manifest), not_a_number},
        {"letters", framed_reply({"Content-Length: abc"}, manifest), not_a_number},
        {"empty", framed_reply({"Content-Length: "}, manifest), not_a_number},
        {"past 63 bits", framed_reply({"Content-Length: 9223372036854775808"}, manifest), not_a_number},
        {"two different values", framed_reply({"Content-Length: 56", "Content-Length: 500"}, manifest),
         "read update response: the reply has conflicting Content-Length headers"},
        {"a list of two values", framed_reply({"Content-Length: 56, 500"}, manifest),
         "read update response: the reply has conflicting Content-Length headers"},
        {"the same value twice", framed_reply({"Content-Length: 56", "Content-Length: 56"}, manifest), ""},
        // A length past the limit is refused from the header, before the body is read.
        {"ten gigabytes announced", framed_reply({"Content-Length: 10737418240"}, manifest),
         "update response is too large"},
        {"one byte past the limit announced", framed_reply({"Content-Length: 65537"}, manifest),
         "update response is too large"},
        // Bytes past the length are no part of the reply: here they cut the manifest short.
        {"a shorter length", framed_reply({"Content-Length: 10"}, manifest),
         "parse update manifest: EOF while parsing an object at line 1 column 11"},
        {"whole chunked", framed_reply({"Transfer-Encoding: chunked"}, "38\r\n" + manifest + "\r\n0\r\n\r\n"), ""},
        {"chunked, cut inside a chunk", framed_reply({"Transfer-Encoding: chunked"}, "1f4\r\n" + manifest),
         "read update response: the connection closed before the reply was complete"},
        // Transfer-Encoding has one reading or the reply is refused: WinHTTP takes the first of two
        // fields, and one with a blank before its colon perhaps not at all.
        {"two Transfer-Encoding fields, the body cut",
         framed_reply({"Transfer-Encoding: chunked", "Transfer-Encoding: identity"}, "38\r\n" + manifest + "\r\n"),
         conflicting},
        {"two Transfer-Encoding fields, the body whole",
         framed_reply({"Transfer-Encoding: chunked", "Transfer-Encoding: identity"},
                      "38\r\n" + manifest + "\r\n0\r\n\r\n"),
         conflicting},
        {"chunked and identity in one field",
         framed_reply({"Transfer-Encoding: chunked, identity"}, "38\r\n" + manifest + "\r\n"), conflicting},
        {"chunked twice", framed_reply({"Transfer-Encoding: chunked, chunked"}, "38\r\n" + manifest + "\r\n0\r\n\r\n"),
         conflicting},
        {"a blank before the colon, the body cut", framed_reply({"Transfer-Encoding : chunked"}, "38\r\n" + manifest),
         blank_colon},
        {"a blank before the colon, the body whole",
         framed_reply({"Transfer-Encoding : chunked"}, "38\r\n" + manifest + "\r\n0\r\n\r\n"), blank_colon},
        // WinHTTP reads chunk sizes and the end of a chunked body itself. Under Wine these cases
        // pass as whole (docs/wine.md lists them); elsewhere each must be refused.
        {"a chunk size past 64 bits",
         framed_reply({"Transfer-Encoding: chunked"}, "10000000000000038\r\n" + manifest + "\r\n0\r\n\r\n"), "",
         true},
        {"a negative chunk size", framed_reply({"Transfer-Encoding: chunked"}, "-38\r\n" + manifest + "\r\n0\r\n\r\n"),
         "", true},
        {"cut inside a chunk's CR LF", framed_reply({"Transfer-Encoding: chunked"}, "38\r\n" + manifest + "\r"), "", true},
        {"cut between chunks", framed_reply({"Transfer-Encoding: chunked"}, "38\r\n" + manifest + "\r\n"), "", true},
        {"cut after the last chunk's size",
         framed_reply({"Transfer-Encoding: chunked"}, "38\r\n" + manifest + "\r\n0"), "", true},
        {"cut after the last chunk's line",
         framed_reply({"Transfer-Encoding: chunked"}, "38\r\n" + manifest + "\r\n0\r\n"), "", true},
        {"cut inside the last CR LF",
         framed_reply({"Transfer-Encoding: chunked"}, "38\r\n" + manifest + "\r\n0\r\n\r"), "", true},
    };
    for (const auto& c : cases) {
        serve_reply("version.json", Json{{"raw", c.reply}});
        auto r = check_for_update();
        if (c.hidden_by_wine && !running_under_wine()) {
            EXPECT_FALSE(r) << c.name << ": offered " << (r && *r ? (*r)->version : "nothing");
            continue;
        }
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            ASSERT_TRUE(r->has_value()) << c.name;
            EXPECT_EQ((*r)->version, "9.9.9") << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name << ": offered " << (*r ? (*r)->version : "nothing");
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        if (c.error.find("connection closed") != std::string::npos) {
            EXPECT_EQ(classify_failure(r.error()), FailureKind::Network) << c.name;
        }
    }
}

TEST_F(UpdateCheck, UntrustedCertificateFailsTheCheck) {
    serve_file("version.json", manifest_for("0.21.0"));
    set_flag("_untrusted", true);
    auto r = check_for_update();
    set_flag("_untrusted", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has_context("send update request") || r.error().has_context("receive update response"))
        << r.error().text();
    EXPECT_NE(r.error().innermost().find("WinHTTP error 121"), std::string::npos) << r.error().text();
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Network);
    // Trusted again, the same manifest is read.
    r = check_for_update();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->has_value());
}

TEST_F(UpdateCheck, StalledServerEndsWithinTheReceiveTimeout) {
    // The receive time-out shortened from 8 s to 2 s: it ends the wait for an answer that
    // never comes, long before the exchange's overall deadline (30 s) would.
    struct ShortReceive {
        ShortReceive() { set_update_receive_timeout_for_testing(std::chrono::seconds(2)); }
        ~ShortReceive() { set_update_receive_timeout_for_testing(std::chrono::milliseconds(0)); }
    } short_receive;
    serve_reply("version.json", Json{{"stall", true}});
    auto start = std::chrono::steady_clock::now();
    auto r = check_for_update();
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has_context("receive update response")) << r.error().text();
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Timeout) << r.error().text();
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(UpdateCheck, ATricklingServerMeetsTheOverallDeadline) {
    // One byte every 250 ms: each read returns well within the 8 s receive time-out, so only
    // the overall deadline (shortened here to 2 s) ends it, long before the 100 s it would take.
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 1024);
    std::string manifest = R"({"version":"0.30.0","download":"https://localhost/setup.exe"})";
    manifest += std::string(400 - manifest.size(), ' ');
    serve_file("version.json", manifest);
    serve_reply("version.json", Json{{"trickle", {1, 250}}});
    auto start = std::chrono::steady_clock::now();
    auto r = check_for_update();
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "read update response: the request ran out of time: WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)");
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Timeout);
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    // The same manifest sent at once is read well within the same deadline.
    remove_served("version.json");
    serve_file("version.json", manifest);
    auto whole = check_for_update();
    ASSERT_TRUE(whole) << whole.error().text();
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ((*whole)->version, "0.30.0");
}

TEST_F(UpdateCheck, HeadersTrickledByteByByteMeetTheDeadline) {
    // One byte every 200 ms from the status line on: each byte comes well within every per-call
    // time-out, so only the deadline (shortened to 2 s) can end the call that waits for the
    // headers, and it must end it in flight (the replies take 20 s to 80 s to arrive).
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 1024);
    serve_file("slow.json", manifest_for("0.30.0"));
    serve_reply("slow.json", trickled_headers(200));
    struct Case {
        const char* name;
        Json reply;
    };
    const Case cases[] = {
        {"update check, headers trickled", trickled_headers(200)},
        {"update check, a 300-byte header trickled", trickled_headers(200, Json{{"pad_header", 300}})},
        {"update check, redirected to trickled headers",
         Json{{"status", 302}, {"headers", Json{{"Location", "https://localhost/slow.json"}}}}},
    };
    for (const auto& c : cases) {
        serve_file("version.json", manifest_for("0.30.0"));
        serve_reply("version.json", c.reply);
        Result<std::optional<UpdateOffer>> r;
        auto ms = elapsed_ms(c.name, [&] { r = check_for_update(); });
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(ran_out_of_time(r.error(), "send update request", "receive update response")) << c.name;
        EXPECT_EQ(classify_failure(r.error()), FailureKind::Timeout) << c.name;
        EXPECT_LT(ms, 2000 + 5000) << c.name;
    }
}

// ---------------------------------------------------------------- the updater's cycle

namespace {

struct VirtualClock {
    std::vector<std::uint64_t> waits;
};

std::atomic<int> g_failure_events{0};
void count_failures(const std::string& name, const EventProperties&) {
    if (name == "quillcast_failure") g_failure_events.fetch_add(1);
}

HWND make_window(const wchar_t* cls) {
    if (!register_window_class(cls, DefWindowProcW)) return nullptr;
    return CreateWindowExW(0, cls, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

std::size_t take_messages(HWND w, UINT msg) {
    std::size_t n = 0;
    MSG m;
    while (PeekMessageW(&m, w, msg, msg, PM_REMOVE)) ++n;
    return n;
}

class Updater : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        tray_ = make_window(L"qc_test_tray");
        ASSERT_TRUE(tray_);
        start_ = UpdaterStart{tray_, update_notices().generation(tray_), install_notices().generation(tray_)};
        services_ = default_updater_services();
        services_.wait = [this](std::uint64_t s) { clock_.waits.push_back(s); };
        services_.launch = [this](const fs::path& p) {
            launched_.push_back(p);
            return Status{};
        };
        serve_file("version.json", R"({"version":"0.30.0","download":"https://localhost/setup.exe"})");
        remove_staged_installer("0.30.0");
        clear_log();
        g_failure_events.store(0);
        set_event_sink_for_testing(count_failures);
        TELEMETRY_CONSENT.store(1);
    }
    void TearDown() override {
        TELEMETRY_CONSENT.store(0);
        set_event_sink_for_testing(nullptr);
        update_notices().forget_owner(tray_);
        install_notices().forget_owner(tray_);
        DestroyWindow(tray_);
        ServiceTest::TearDown();
    }
    void set_auto_update(bool on) {
        ASSERT_TRUE(update_config([on](Config& c) {
            c.auto_update = on;
            c.telemetry = false;
        }));
    }
    HWND tray_ = nullptr;
    UpdaterStart start_;
    UpdaterServices services_;
    VirtualClock clock_;
    std::vector<fs::path> launched_;
};

}  // namespace

TEST_F(Updater, AutoUpdateOffGivesOneNoticeAndNoDownload) {
    set_auto_update(false);
    UpdaterMemory memory;
    std::size_t downloads = requests_to("/setup.exe").size();
    run_update_cycle(start_, memory, services_);
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 1u);
    EXPECT_EQ(update_notices().size(), 1u);
    EXPECT_EQ(memory.notified_version, "0.30.0");
    EXPECT_EQ(memory.handled_version, "0.30.0");
    EXPECT_EQ(requests_to("/setup.exe").size(), downloads);
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(clock_.waits.empty());
}

TEST_F(Updater, UnreadableConfigNotifiesOnceAndInstallsWhenItReadsAgain) {
    set_auto_update(true);
    UpdaterMemory memory;
    auto broken = services_;
    broken.read_config = [] { return Result<Config>(std::unexpected(make_error("config is locked"))); };
    run_update_cycle(start_, memory, broken);
    run_update_cycle(start_, memory, broken);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 1u);
    EXPECT_EQ(count_log("update will not auto-install: config could not be read: config is locked"), 2u);
    EXPECT_FALSE(memory.handled_version);
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 0u);
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0], *staged_installer_path("0.30.0"));
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_INSTALLING), 1u);
    EXPECT_EQ(clock_.waits, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(count_log("update staged and verified"), 1u);
    EXPECT_EQ(count_log("update installing"), 1u);
}

TEST_F(Updater, BusyWindowsDeferTheInstallUpToTheLimit) {
    set_auto_update(true);
    // A window of the first busy class: each of the 2,881 looks finds it at once, where one of
    // the last class costs a search for every class before it (every class is held on its own
    // in EveryBusyClassAndAPendingRecordingHoldTheInstall).
    HWND busy = make_window(to_wide(UPDATE_BUSY_WINDOW_CLASSES.front()).c_str());
    ASSERT_TRUE(busy);
    UpdaterMemory memory;
    run_update_cycle(start_, memory, services_);
    DestroyWindow(busy);
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(clock_.waits.size(), 2880u);  // looks 2,881 times over 86,400 seconds
    EXPECT_TRUE(std::all_of(clock_.waits.begin(), clock_.waits.end(), [](auto s) { return s == 30; }));
    EXPECT_EQ(count_log("update staged and verified"), 1u);
    EXPECT_EQ(count_log("update deferred: surfaces stayed open"), 1u);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_INSTALLING), 0u);
    EXPECT_EQ(g_failure_events.load(), 0);
    EXPECT_TRUE(fs::exists(*staged_installer_path("0.30.0")));  // the tray can still start it
    run_update_cycle(start_, memory, services_);  // the same version is not tried again
    EXPECT_EQ(count_log("update staged and verified"), 1u);
}

TEST_F(Updater, AManifestPastTheSizeLimitIsLoggedWithTheLimit) {
    set_auto_update(true);
    std::string manifest = R"({"version":"0.30.0","download":"https://localhost/setup.exe","pad":")";
    manifest += std::string(UPDATE_MANIFEST_MAX_BYTES, 'x') + "\"}";
    serve_file("version.json", manifest);
    UpdaterMemory memory;
    EXPECT_EQ(run_update_cycle(start_, memory, services_), UPDATE_CHECK_INTERVAL_SECS);
    EXPECT_EQ(count_log("update check: the release manifest is larger than the 65536 bytes allowed"), 1u);
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 0u);
}

TEST_F(Updater, EveryBusyClassAndAPendingRecordingHoldTheInstall) {
    EXPECT_FALSE(update_machine_busy());
    for (auto cls : UPDATE_BUSY_WINDOW_CLASSES) {
        HWND w = make_window(to_wide(cls).c_str());
        ASSERT_TRUE(w) << cls;
        EXPECT_TRUE(update_machine_busy()) << cls;
        DestroyWindow(w);
    }
    EXPECT_FALSE(update_machine_busy());
    PENDING_RECORDING_FINALIZATIONS.fetch_add(1);
    EXPECT_TRUE(update_machine_busy());
    PENDING_RECORDING_FINALIZATIONS.fetch_sub(1);
    // Busy for a while, then idle: installs after those polls.
    int polls = 0;
    services_.busy = [&] { return ++polls <= 3; };
    EXPECT_TRUE(wait_until_idle(services_));
    EXPECT_EQ(clock_.waits, (std::vector<std::uint64_t>{30, 30, 30}));
}

TEST(UpdateRetry, TheFirstRetryComesSoonThenEachWaitsTwiceAsLongUpToADay) {
    EXPECT_EQ(update_retry_wait_secs(1, 3600), 3600u);
    EXPECT_EQ(update_retry_wait_secs(2, 3600), 7200u);
    EXPECT_EQ(update_retry_wait_secs(5, 3600), 57600u);
    EXPECT_EQ(update_retry_wait_secs(6, 3600), UPDATE_CHECK_INTERVAL_SECS);
    EXPECT_EQ(update_retry_wait_secs(4'000'000'000u, 3600), UPDATE_CHECK_INTERVAL_SECS);
    EXPECT_EQ(update_retry_wait_secs(1, 0), 1u);
}

namespace {

// The failures told to the tray window, taken from their messages.
std::vector<InstallNotice> take_failure_notices(HWND tray) {
    std::vector<InstallNotice> out;
    MSG m;
    while (PeekMessageW(&m, tray, WM_APP_UPDATE_FAILED, WM_APP_UPDATE_FAILED, PM_REMOVE))
        if (auto n = install_notices().take(static_cast<std::uint64_t>(m.lParam), tray)) out.push_back(std::move(*n));
    return out;
}

}  // namespace

TEST_F(Updater, FailedStagingIsToldRetriedWithBackOffAndReportedOncePerVersion) {
    set_auto_update(true);
    serve_file("version.json", R"({"version":"0.31.0","download":"https://localhost/unsigned.exe"})");
    UpdaterMemory memory;
    // This build's first retry comes after 2 seconds; each further one waits twice as long.
    EXPECT_EQ(run_update_cycle(start_, memory, services_), 2u);
    EXPECT_FALSE(memory.handled_version);
    EXPECT_EQ(run_update_cycle(start_, memory, services_), 4u);
    EXPECT_EQ(count_log("update could not be applied"), 2u);
    EXPECT_EQ(count_log("update 0.31.0 will be tried again in 2 seconds"), 1u);
    EXPECT_EQ(count_log("update 0.31.0 will be tried again in 4 seconds"), 1u);
    // The same cause is told once; the failure event goes out once per version.
    auto told = take_failure_notices(tray_);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].version, "0.31.0");
    EXPECT_EQ(told[0].failure, "installer signature is not valid (0x800B0100)");
    EXPECT_TRUE(wait_until([] { return g_failure_events.load() >= 1; }));
    EXPECT_EQ(g_failure_events.load(), 1);
    EXPECT_TRUE(launched_.empty());

    // Another cause is told again.
    serve_file("version.json", R"({"version":"0.31.0","download":"https://localhost/gone.exe"})");
    EXPECT_EQ(run_update_cycle(start_, memory, services_), 8u);
    told = take_failure_notices(tray_);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].failure, "download returned HTTP 404");

    // The next check finds a good installer: it is staged and started, and checks are daily again.
    remove_staged_installer("0.31.0");
    serve_file("version.json", R"({"version":"0.31.0","download":"https://localhost/setup.exe"})");
    EXPECT_EQ(run_update_cycle(start_, memory, services_), UPDATE_CHECK_INTERVAL_SECS);
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(memory.handled_version, "0.31.0");
    EXPECT_EQ(count_log("update staged and verified"), 1u);
    EXPECT_TRUE(take_failure_notices(tray_).empty());
    EXPECT_EQ(g_failure_events.load(), 1);
    remove_staged_installer("0.31.0");
}

// The platform's verdict, except that the launch's check from the revocation cache finds
// nothing there (offline since the cached lists expired).
static LONG WINAPI offline_revocation_cache(HWND window, GUID* action, void* raw) {
    auto* data = static_cast<WINTRUST_DATA*>(raw);
    if (data->dwStateAction == WTD_STATEACTION_VERIFY && (data->dwProvFlags & WTD_CACHE_ONLY_URL_RETRIEVAL))
        return CERT_E_REVOCATION_FAILURE;
    return WinVerifyTrust(window, action, raw);
}

TEST_F(Updater, ALaunchThatCannotCheckRevocationOfflineIsTriedAgainNextCycle) {
    set_auto_update(true);
    set_trust_call_for_testing(offline_revocation_cache);
    ScopeExit restore([] { set_trust_call_for_testing(nullptr); });
    int launches = 0;
    services_.launch = [&](const fs::path& p) {
        ++launches;
        return launch_staged_installer(p);
    };
    UpdaterMemory memory;
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(launches, 1);
    EXPECT_FALSE(memory.handled_version);
    EXPECT_EQ(count_log("update could not be applied"), 1u);
    EXPECT_FALSE(fs::exists(installer_command_record(*staged_installer_path("0.30.0"))));
    // Back online: the same version is installed.
    set_trust_call_for_testing(nullptr);
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(launches, 2);
    EXPECT_EQ(memory.handled_version, "0.30.0");
    EXPECT_TRUE(wait_until([] { return fs::exists(installer_command_record(*staged_installer_path("0.30.0"))); }));
    remove_staged_installer("0.30.0");
}

TEST_F(Updater, ClosedTrayLeavesNothingParked) {
    set_auto_update(false);
    update_notices().forget_owner(tray_);  // what the tray does on WM_CLOSE
    install_notices().forget_owner(tray_);
    UpdaterMemory memory;
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(update_notices().size(), 0u);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 0u);
    EXPECT_EQ(memory.notified_version, "0.30.0");
    EXPECT_EQ(memory.handled_version, "0.30.0");
    set_auto_update(true);
    serve_file("version.json", R"({"version":"0.30.1","download":"https://localhost/setup.exe"})");
    remove_staged_installer("0.30.1");
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(install_notices().size(), 0u);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_INSTALLING), 0u);
    EXPECT_EQ(launched_.size(), 1u);
}

// ---------------------------------------------------------------- the resident's update road

TEST_F(UpdateCheck, ResidentTriesAFailedStagingAgainAtTheNextCheck) {
    end_residents();
    ASSERT_TRUE(update_config([](Config& c) {
        c.onboarded = true;
        c.auto_update = true;
        c.capture_prtscn = false;
    }));
    remove_served("later.exe");
    remove_served("later.exe.sha256");
    serve_file("version.json", R"({"version":"0.41.0","download":"https://localhost/later.exe"})");
    remove_staged_installer("0.41.0");
    const auto staged = *staged_installer_path("0.41.0");
    clear_log();
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_local_exe(), {}));
    ASSERT_TRUE(wait_for_log("update could not be applied")) << resident.output();
    EXPECT_TRUE(wait_for_log("update 0.41.0 will be tried again in 2 seconds")) << resident.output();
    // The installer is published after all: the next check stages and starts it.
    serve_file("later.exe", read_text(service_dir() / L"www" / L"setup.exe"));
    serve_file("later.exe.sha256", sha256_file_hex(service_dir() / L"www" / L"setup.exe").value());
    ASSERT_TRUE(wait_for_log("update staged and verified")) << resident.output();
    ASSERT_TRUE(wait_until([&] { return fs::exists(installer_command_record(staged)); })) << resident.output();
    resident.kill();
    end_residents();
    remove_served("later.exe");
    remove_served("later.exe.sha256");
    remove_staged_installer("0.41.0");
}

TEST_F(UpdateCheck, ResidentStagesAndInstallsWhenIdleButNotWhileSettingsIsOpen) {
    end_residents();
    ASSERT_TRUE(update_config([](Config& c) {
        c.onboarded = true;  // no welcome window, which would count as busy
        c.auto_update = true;
        c.capture_prtscn = false;
    }));
    serve_file("version.json", R"({"version":"0.40.0","download":"https://localhost/setup.exe"})");
    remove_staged_installer("0.40.0");
    auto staged = *staged_installer_path("0.40.0");

    // The real Settings window, in a process of its own: the idle test looks across the desktop.
    Proc settings;
    ASSERT_TRUE(settings.start(quillcast_local_exe(), {"--settings"}));
    ASSERT_TRUE(poll_for_window(L"quillcast_settings")) << settings.output();
    clear_log();
    {
        Proc resident;
        ASSERT_TRUE(resident.start(quillcast_local_exe(), {}));
        ASSERT_TRUE(wait_for_log("update staged and verified")) << resident.output();
        // An installer that ignored Settings would say "update installing" once the install pause
        // (a precise sleep) after staging is over: a second past it proves it did not.
        EXPECT_FALSE(wait_until(
            [&] { return fs::exists(installer_command_record(staged)) || count_log("update installing") > 0; },
            std::chrono::seconds(UPDATE_INSTALL_PAUSE_SECS + 1)));
        resident.kill();
    }
    settings.kill();
    ASSERT_TRUE(wait_until([] { return !find_window_by_class("quillcast_settings"); }));

    remove_staged_installer("0.40.0");
    clear_log();
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_local_exe(), {}));
    ASSERT_TRUE(wait_for_log("update staged and verified")) << resident.output();
    ASSERT_TRUE(wait_for_log("update installing")) << resident.output();
    ASSERT_TRUE(wait_until([&] { return fs::exists(installer_command_record(staged)); })) << resident.output();
    EXPECT_TRUE(wait_until(
        [&] { return read_text(installer_command_record(staged)) == expected_installer_command_line(staged); }));
    resident.kill();
    end_residents();
}
