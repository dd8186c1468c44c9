// Usage events against the local HTTPS test service, and the failure classifier.
#include "config.h"
#include "http.h"
#include "installer.h"
#include "service.h"
#include "state.h"
#include "telemetry.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace qc;
using namespace qc::test;

namespace {

using UsageEvents = ServiceTest;

}  // namespace

// ---------------------------------------------------------------- usage events

namespace {

// The first event test expects this text as the api_key of a posted body, so it must equal the key
// built into the program under test.
constexpr std::string_view kTestKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";

// Reads the build number from the registry of the machine running the test, because the expected
// body has to match whatever Windows it runs on. If the read fails, the word "unknown" goes into
// the expected text instead, so the comparison then holds only if the program reports that same
// word.
std::string os_build_of_prefix() {
    wchar_t buf[64] = {};
    // RegGetValueW counts this size in bytes, not characters: 64 wide characters are 128 bytes
    // here. It also guarantees a terminating null for string types, which the conversion below
    // relies on to find the end.
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber",
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return "unknown";
    return to_utf8(buf);
}

// Returns the bodies the service has logged, one per capture file. Tests take the count beforehand
// and index from it, so they depend on the files being listed in the order of arrival and on
// earlier ones staying in place.
std::vector<std::string> capture_bodies() {
    std::vector<std::string> out;
    for (auto& f : log_files(L"capture-", L".bin")) out.push_back(read_text(f));
    return out;
}

// Stores both telemetry fields in one update. Leaving out the id is not neutral: it erases a
// stored id, which the tests about creating ids use to start without one. An empty first argument
// stands for a user who has not decided yet.
void set_telemetry(std::optional<bool> on, std::optional<std::string> id = std::nullopt) {
    ASSERT_TRUE(update_config([&](Config& c) {
        c.telemetry = on;
        c.telemetry_id = id;
    }));
}

// Accepts the 8-4-4-4-12 form: 32 hex digits and 4 dashes make 36 characters, with dashes at
// indexes 8, 13, 18 and 23. Capital A to F and surrounding braces fail. The version and variant
// digits are not examined.
bool is_lower_guid_text(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Compares the body as a string rather than as parsed JSON, so key order and spacing count as
// well. The message of the error does not appear in the expected text; it shows up solely as the
// kind "network", which is what "HTTP 404" is classified as.
TEST_F(UsageEvents, FailureEventBodyIsTheExactCompactJson) {
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    TELEMETRY_CONSENT.store(1);
    std::size_t before = capture_bodies().size();
    send_failure_event("update", make_error("download returned HTTP 404"));
    // The event goes out in the background, so the test polls until a new body is logged. Consent
    // is withdrawn after that, not before, so that it still stands while the event is under way.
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
    // The length announced in the request must equal the byte length of the body, here compared
    // with the expected text.
    EXPECT_EQ(posts.back()["declared"], expected.size());
}

// Queues twelve events without pausing and checks that they arrive as step 0 to step 11. Parallel
// sending could let a later event overtake an earlier one, which would show up as a wrong step at
// some position.
TEST_F(UsageEvents, EventsGoOutOneAtATimeInTheOrderTheyHappened) {
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    TELEMETRY_CONSENT.store(1);
    const std::size_t before = capture_bodies().size();
    constexpr int kEvents = 12;
    for (int i = 0; i < kEvents; ++i)
        track_event("quillcast_failure", {{"operation", Json("step " + std::to_string(i))}});
    // Waits for the queued events to be delivered, for at most 60 seconds. The result is kept and
    // asserted after the next line, so that a timeout cannot leave consent switched on for the
    // tests that follow.
    const bool finished = finish_usage_events(std::chrono::seconds(60));
    TELEMETRY_CONSENT.store(0);
    ASSERT_TRUE(finished);
    // Nothing more is waited for: once finishing returns, every event has arrived.
    auto bodies = capture_bodies();
    // An exact count catches a lost event and a duplicate alike, and it makes the indexes in the
    // loop below valid.
    ASSERT_EQ(bodies.size(), before + kEvents);
    for (int i = 0; i < kEvents; ++i) {
        auto doc = json_parse(bodies[before + i]);
        ASSERT_TRUE(doc);
        EXPECT_EQ((*doc)["properties"]["operation"], "step " + std::to_string(i)) << "arrival " << i;
    }
}

// Covers the setting first, through the direct send, and then the process-wide consent and the
// event name, through track_event with a counting sink.
TEST_F(UsageEvents, NothingIsSentWithoutTheSettingOrTheConsent) {
    std::size_t before = capture_bodies().size();
    set_telemetry(false, "11111111-2222-3333-4444-555555555555");
    // Sending while switched off reports success: an opt-out is not an error, so the unchanged
    // body count below is what proves that nothing left.
    EXPECT_TRUE(send_telemetry_event("quillcast_launch", {}));
    // This also clears the stored id, so the check below can tell whether the undecided state
    // created a new one.
    set_telemetry(std::nullopt);
    EXPECT_TRUE(send_telemetry_event("quillcast_launch", {}));
    EXPECT_FALSE(load_config().telemetry_id) << "an undecided consent made an id";
    EXPECT_EQ(capture_bodies().size(), before);
    // Without the process-wide consent no thread starts, so nothing can arrive later either.
    static std::atomic<int> seen{0};
    set_event_sink_for_testing([](const std::string&, const EventProperties&) { seen.fetch_add(1); });
    // The setting is on and an id is present, so the missing consent is the one thing left to stop
    // the next event. The call after it has consent as well and is stopped by its misspelt name.
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    TELEMETRY_CONSENT.store(0);
    track_event("quillcast_launch");
    TELEMETRY_CONSENT.store(1);
    track_event("quillcast_lunch");  // not an event of the program
    TELEMETRY_CONSENT.store(0);
    set_event_sink_for_testing(nullptr);
    EXPECT_EQ(seen.load(), 0);
}

TEST_F(UsageEvents, ATestSinkTakesEventsInPlaceOfTheService) {
    // Every test program carries this service's key: one that watches its events at a sink,
    // with consent given, must not post them where this suite counts.
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    const std::size_t before = capture_bodies().size();
    static std::atomic<int> seen{0};
    // The counter outlives the test body, so it is cleared here to keep a repeated run in the same
    // process from starting at 2.
    seen.store(0);
    set_event_sink_for_testing([](const std::string&, const EventProperties&) { seen.fetch_add(1); });
    TELEMETRY_CONSENT.store(1);
    track_event("quillcast_launch");
    // A failure event has to reach the sink by the same way as a tracked one, which is why the
    // count expected below is 2.
    send_failure_event("capture", make_error("disk full"));
    // Pending events are drained before the sink is removed. One still waiting at that point could
    // otherwise go to the service and miss the counter.
    const bool finished = finish_usage_events(std::chrono::seconds(60));
    TELEMETRY_CONSENT.store(0);
    set_event_sink_for_testing(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(seen.load(), 2);
    EXPECT_EQ(capture_bodies().size(), before);
}

// Starts with telemetry on and no id. The first send must create one and save it, and the second
// must leave it as it is.
TEST_F(UsageEvents, FirstEventSavesOneIdThatLaterEventsReuse) {
    set_telemetry(true);
    std::size_t before = capture_bodies().size();
    // The direct send returns after the exchange with the service, so the bodies are read later
    // without any polling.
    ASSERT_TRUE(send_telemetry_event("quillcast_launch", {}));
    auto id = load_config_strict()->telemetry_id;
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_guid_text(*id)) << *id;
    ASSERT_TRUE(send_telemetry_event("quillcast_ocr_used", {}));
    EXPECT_EQ(load_config_strict()->telemetry_id, id);
    auto bodies = capture_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    // The first body is checked too: the id must already be in the event that caused its creation,
    // not just in those after it.
    for (std::size_t i = before; i < bodies.size(); ++i) {
        auto doc = json_parse(bodies[i]);
        ASSERT_TRUE(doc);
        EXPECT_EQ((*doc)["distinct_id"], *id);
    }
}

// An id that cannot be saved must not stop the event. The program then makes one up and keeps it
// in memory, so two events from one process still share an id.
TEST_F(UsageEvents, UnwritableConfigGivesOneFallbackIdPerProcess) {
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
    // Closing the handle frees the temporary path again. The blocker has to stay open across both
    // sends, or the second one could save an id and the fallback would go untested.
    blocker.reset();
    auto bodies = capture_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    auto a = json_parse(bodies[before]), b = json_parse(bodies[before + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_lower_guid_text((*a)["distinct_id"].get<std::string>()));
    EXPECT_EQ((*a)["distinct_id"], (*b)["distinct_id"]);
    // Both sends succeeded, yet the config still holds no id: the fallback was never written to
    // it.
    EXPECT_FALSE(load_config_strict()->telemetry_id);

    // Opting out and in again, still unable to write: a new id, not the one from before.
    forget_usage_fallback_id();
    // The path is blocked a second time, because with a writable config the next send would save
    // an id instead of using the fallback.
    blocker = UniqueFile(CreateFileW(state_temp_path(*config).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(blocker);
    ASSERT_TRUE(send_telemetry_event("quillcast_launch", {}));
    blocker.reset();
    bodies = capture_bodies();
    ASSERT_EQ(bodies.size(), before + 3);
    auto c = json_parse(bodies[before + 2]);
    ASSERT_TRUE(c);
    EXPECT_TRUE(is_lower_guid_text((*c)["distinct_id"].get<std::string>()));
    // Reusing the old value would link the events from before the opt-out with those after it.
    EXPECT_NE((*c)["distinct_id"], (*a)["distinct_id"]);
}

// Runs through four replies from the service. A redirect is reported and not followed, a 500
// passes as success, and an oversized body is an error even with status 200.
TEST_F(UsageEvents, RedirectIsAnErrorAndAServerErrorIsNot) {
    set_telemetry(true, "11111111-2222-3333-4444-555555555555");
    serve_reply("capture", Json{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/c"}}}});
    auto r = send_telemetry_event("quillcast_launch", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "telemetry service redirected the request: status=302 location=https://elsewhere.example/c");
    serve_reply("capture", Json{{"status", 307}});
    // This redirect has no Location header, and the message must say "none" in its place.
    r = send_telemetry_event("quillcast_launch", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "telemetry service redirected the request: status=307 location=none");
    serve_reply("capture", Json{{"status", 500}, {"body", "oops"}});
    EXPECT_TRUE(send_telemetry_event("quillcast_launch", {}));
    // The body is 65537 bytes, one more than 64 KiB (65536).
    serve_reply("capture", Json{{"status", 200}, {"body_repeat", {"x", 65537}}});
    r = send_telemetry_event("quillcast_launch", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "telemetry response is too large");
    remove_served("capture");
}

// ---------------------------------------------------------------- failure classes

TEST(FailureClass, ByTheTextInTheFixedOrder) {
    struct Case {
        std::string text;
        FailureKind kind;
    };
    // Many of these texts hold words of more than one kind, so the order of the tests decides.
    // "open the file to share: Access is denied." begins like a disk failure but is access denied,
    // and "checksum download returned HTTP 404" mentions a checksum but is a network failure.
    // "export Aborted" shows that case does not matter. Moving one test within the classifier can
    // change several rows.
    std::vector<Case> cases = {
        {"recording cancelled by the user", FailureKind::Cancelled},
        {"export Aborted", FailureKind::Cancelled},
        {"open the file to share: Access is denied.", FailureKind::AccessDenied},  // not disk
        {"write state: HRESULT 0x80070005", FailureKind::AccessDenied},
        {"checksum file is empty", FailureKind::Verification},
        {"checksum response is too large", FailureKind::Verification},
        // The checksum's download fails as the installer's does.
        {"checksum download returned HTTP 404", FailureKind::Network},
        {"read checksum body: the connection closed after 64 of the 4000 bytes announced", FailureKind::Network},
        {"stage update: installer hash 0a does not match published 0b", FailureKind::ChecksumMismatch},
        {"installer signature is not valid (0x800B0100)", FailureKind::Verification},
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
    // The same rows go through the overload for error objects. With the default category it must
    // agree with the one for plain text.
    for (const auto& c : cases) EXPECT_EQ(classify_failure(make_error(c.text)), c.kind) << c.text;
    // Work stopped on request is told by its category, whatever its words.
    EXPECT_EQ(classify_failure(make_error("write export sample", ErrorCategory::Cancelled)), FailureKind::Cancelled);
}

TEST(FailureClass, OutsideDataInAnErrorDoesNotDecideItsKind) {
    // Digests can spell "aac" (encoder) or "d3d" (capture); the signer's name can be anything.
    // A digest mismatch is its own kind whatever the digests spell; a signer's own words match no kind.
    std::string computed = "aac0d3d" + std::string(57, '1');
    // Both values have 7 + 57 = 64 hex digits, the length of a SHA-256 digest, and both contain
    // "aac" and "d3d".
    std::string published = "d3daac0" + std::string(57, '2');
    EXPECT_EQ(classify_failure(installer_hash_mismatch(computed, published)), FailureKind::ChecksumMismatch);
    // A context added on the way up changes the text of the error but must not change its kind
    // here.
    EXPECT_EQ(classify_failure(installer_hash_mismatch(computed, published).context("stage update")),
              FailureKind::ChecksumMismatch);
    EXPECT_EQ(failure_kind_name(FailureKind::ChecksumMismatch), "checksum_mismatch");
    // The contexts around it still count, as in any other error: access denied is tested first.
    EXPECT_EQ(classify_failure(installer_hash_mismatch(computed, published).context("access denied")),
              FailureKind::AccessDenied);
    // The signer's name holds "Direct3D", and the next one "Network Timeout". Neither may turn the
    // result into a capture, network or timeout failure.
    EXPECT_EQ(classify_failure(installer_signer_mismatch("Direct3D Tools Ltd")), FailureKind::Other);
    EXPECT_EQ(classify_failure(installer_signer_mismatch("Network Timeout Signing")), FailureKind::Other);
}

// Builds errors from a code and a context as the HTTP layer does, and classifies the text that
// results. The context alone would mislead: "open download request" starts with a word of the disk
// kind.
TEST(FailureClass, WinHttpFailuresByTheirText) {
    struct Case {
        DWORD code;
        const char* context;
        FailureKind kind;
    };
    std::vector<Case> cases = {
        // "winhttp" in the named code makes a failed step a network failure, before "open " (disk).
        {ERROR_NOT_ENOUGH_MEMORY, "open download request", FailureKind::Network},
        {ERROR_WINHTTP_INVALID_URL, "open download request", FailureKind::Network},
        {ERROR_WINHTTP_CANNOT_CONNECT, "connect to download host", FailureKind::Network},
        {ERROR_WINHTTP_TIMEOUT, "receive download response", FailureKind::Timeout},
        {10060, "receive update response", FailureKind::Timeout},  // WSAETIMEDOUT, whatever the system calls it
        // A cancelled request is "cancelled", tested before everything else.
        {ERROR_WINHTTP_OPERATION_CANCELLED, "receive download response", FailureKind::Cancelled},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_failure(winhttp_error(c.code, c.context)), c.kind) << winhttp_error(c.code, c.context).text();
}
