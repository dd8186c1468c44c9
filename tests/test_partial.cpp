// Partial recording names and the recovery of stale partials, with a substitute
// playability check and real processes as owners.
#include "partial.h"

#include "diag.h"
#include "gif.h"
#include "mp4_fragments.h"
#include "recdone.h"
#include "standin/media_standin.h"
#include "text.h"

#include "media_tools.h"
#include "recording_tools.h"
#include "support.h"

#include <atomic>
#include <functional>
#include <map>
#include <tuple>

#include <tlhelp32.h>

using namespace qc;

namespace {

constexpr wchar_t kOwnerRelease[] = L"Local\\qc-test-partial-owner-release";

std::atomic<int> g_checks{0};
Status g_verdict;

Status fake_check(const fs::path&) {
    ++g_checks;
    return g_verdict;
}

struct RecoveryTest : testing::Test {
    fs::path dir;
    PlayabilityCheck previous = nullptr;
    void SetUp() override {
        test::reset_app_data();
        dir = test::fresh_temp_dir("partial");
        previous = set_playability_check(fake_check);
        forget_timed_out_checks_for_testing();
        // The real check runs in a process of its own, which reads its media choice from
        // the environment: the same as the one these tests select.
        SetEnvironmentVariableW(L"QUILLCAST_MEDIA_STANDIN", L"1");
        g_checks = 0;
        g_verdict = {};
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"QC_TEST_STUCK_PLAYABILITY_CHECK", nullptr);
        set_playability_check(previous);
        set_playability_check_limit_for_testing(std::chrono::milliseconds(0));
        test::reset_app_data();
    }
    fs::path make(const std::wstring& name, std::string_view content = "partial video bytes") {
        test::write_text(dir / name, content);
        return dir / name;
    }
};
// The damage table: a test of its own, with a ctest entry of its own.
struct RecoveryDamage : RecoveryTest {};

// The pid of a process that has ended.
std::uint32_t gone_pid() {
    UniqueHandle h = test::start_child("exit_now");
    DWORD pid = GetProcessId(h.get());
    EXPECT_EQ(test::wait_process(h.get()), 0);
    return pid;
}

QC_TEST_CHILD(exit_now) { return 0; }

QC_TEST_CHILD(wait_for_release) {
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, kOwnerRelease));
    WaitForSingleObject(release.get(), 60000);
    return 0;
}

void set_age_days(const fs::path& p, double days) {
    UniqueFile f(CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(f);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= static_cast<ULONGLONG>(days * 86400.0 * 1e7);
    FILETIME ft{t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(f.get(), nullptr, nullptr, &ft));
}

std::wstring w(std::uint32_t v) { return std::to_wstring(v); }

// A whole one-pixel GIF89a: screen with a two-colour table, a graphic control
// extension, one image with its LZW data, the trailer.
std::string one_pixel_gif() {
    static const unsigned char bytes[] = {
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,  // header, screen, packed: 2-colour table
        0, 0, 0, 255, 255, 255,                                  // the table
        0x21, 0xF9, 4, 0, 10, 0, 0, 0,                           // graphic control extension
        0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                         // image descriptor
        2, 2, 0x44, 0x01, 0,                                     // LZW minimum size, one sub-block, end
        0x3B};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

TEST(PartialNames, PartialPath) {
    struct Case { const wchar_t* final_path; const wchar_t* expect; };
    const Case cases[] = {
        {L"C:\\V\\quillcast-x.mp4", L"C:\\V\\quillcast-x.partial-10-3.mp4"},
        {L"C:\\V\\a.b.gif", L"C:\\V\\a.b.partial-10-3.mp4"},
        {L"C:\\V\\noext", L"C:\\V\\noext.partial-10-3.mp4"},
        {L"C:\\V\\.hidden", L"C:\\V\\.hidden.partial-10-3.mp4"},
        {L"C:\\V\\", L"C:\\V\\.partial-10-3.mp4"},
    };
    for (const Case& c : cases) EXPECT_EQ(recording_partial_path_for(c.final_path, 10, 3), fs::path(c.expect)) << path_utf8(c.final_path);
    EXPECT_EQ(recording_partial_path(L"C:\\V\\r.mp4", 18446744073709551615ull),
              fs::path(L"C:\\V\\r.partial-" + std::to_wstring(GetCurrentProcessId()) + L"-18446744073709551615.mp4"));
}

TEST(PartialNames, AnExportsPartialIsNamedAndReadAsAnExport) {
    EXPECT_EQ(export_partial_path_for(L"C:\\V\\clip-trim.mp4", 10, 3), fs::path(L"C:\\V\\clip-trim.partial-export-10-3.mp4"));
    EXPECT_EQ(export_partial_path(L"C:\\V\\a.b.mp4", 7),
              fs::path(L"C:\\V\\a.b.partial-export-" + std::to_wstring(GetCurrentProcessId()) + L"-7.mp4"));
    const auto exported = parse_stale_partial_name("clip-trim.partial-export-777-7.mp4");
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->prefix, "clip-trim");
    EXPECT_EQ(exported->owner_pid, 777u);
    EXPECT_TRUE(exported->is_export);
    const auto recorded = parse_stale_partial_name("clip.partial-777-7.mp4");
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->is_export);
    for (const char* bad : {"clip.partial-export-777-7.gif", "clip.partial-export--7.mp4", "clip.partial-export-777-.mp4",
                            "clip.partial-export-x-7.mp4", "clip.partial-exports-777-7.mp4"})
        EXPECT_FALSE(parse_stale_partial_name(bad)) << bad;
}

TEST(PartialNames, Candidates) {
    struct Case { const char* name; const char* prefix; std::uint32_t owner; };
    const Case good[] = {
        {"clip.partial-777-7.mp4", "clip", 777},
        {"clip.partial-+777-7.gif", "clip", 777},
        {"a.partial-b.partial-1-20.mp4", "a.partial-b", 1},
        {".partial-4294967295-0.mp4", "", 4294967295u},
        {"x.y.partial-5-123.mp4", "x.y", 5},
    };
    for (const Case& c : good) {
        auto p = parse_stale_partial_name(c.name);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->prefix, c.prefix);
        EXPECT_EQ(p->owner_pid, c.owner);
    }
    for (const char* bad : {"clip.partial-777-.mp4", "clip.partial--7.mp4", "clip.partial-777-7a.mp4", "clip.partial-+-7.mp4",
                            "clip.partial-4294967296-1.mp4", "clip.partial-777-7.MP4", "clip.mp4", "clip.partial-777.mp4",
                            "clip.partial-7-7.mp4.tmp", "clip.partial- 7-7.mp4", "clip.partial-7-+7.mp4", "mp4"})
        EXPECT_FALSE(parse_stale_partial_name(bad)) << bad;
}

TEST(PartialTransient, Classification) {
    EXPECT_TRUE(is_transient_playability_error(win32_error(ERROR_SHARING_VIOLATION, "read video metadata")));
    EXPECT_TRUE(is_transient_playability_error(hresult_error(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "decode finalized video")));
    for (std::uint32_t hr : {0x80010106u, 0x800401F0u, 0xC00D36B0u, 0xC00D36B6u, 0xC00D3E85u, 0xC00D5212u, 0xC00D6D76u})
        EXPECT_TRUE(is_transient_playability_error(hresult_error(static_cast<HRESULT>(hr), "decode finalized video"))) << std::hex << hr;
    EXPECT_FALSE(is_transient_playability_error(hresult_error(static_cast<HRESULT>(0xC00D36C4u), "decode finalized video")));
    EXPECT_FALSE(is_transient_playability_error(hresult_error(E_FAIL, "decode finalized video")));
    EXPECT_FALSE(is_transient_playability_error(make_error("video has no playable duration")));
    Error frames = make_error("video has no decodable frames");
    frames.context("decode finalized video");
    EXPECT_FALSE(is_transient_playability_error(frames));
}

TEST_F(RecoveryTest, PlayablePartialOfAGoneOwnerIsPublished) {
    std::uint32_t pid = gone_pid();
    fs::path p = make(L"clip.partial-" + w(pid) + L"-7.mp4", "video one");
    const StaleRecovery first = recover_stale_recordings(dir);
    EXPECT_EQ(first.published, 1u);
    EXPECT_EQ(first.removed, 0u);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(test::read_text(dir / L"clip-recovered.mp4"), "video one");
    EXPECT_NE(test::log_text().find("recovered a finished recording from a stale partial as clip-recovered.mp4"), std::string::npos);

    // The name is taken now: the next one gets "-1".
    make(L"clip.partial-" + w(pid) + L"-8.mp4", "video two");
    EXPECT_EQ(recover_stale_recordings(dir).published, 1u);
    EXPECT_EQ(test::read_text(dir / L"clip-recovered-1.mp4"), "video two");
    EXPECT_EQ(test::read_text(dir / L"clip-recovered.mp4"), "video one");
}

TEST_F(RecoveryTest, AGifIsPublishedAsAGifWhenCompleteAndRemovedOtherwise) {
    std::uint32_t pid = gone_pid();
    const std::string gif = one_pixel_gif();
    make(L"clip.partial-" + w(pid) + L"-7.gif", gif);
    make(L"cut.partial-" + w(pid) + L"-8.gif", gif.substr(0, gif.size() - 1));  // no trailer
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 1u);
    EXPECT_EQ(counts.removed, 1u);
    EXPECT_EQ(test::read_text(dir / L"clip-recovered.gif"), gif);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // The playability check of videos is not asked about GIFs.
    EXPECT_EQ(g_checks.load(), 0);
    const std::string log = test::log_text();
    EXPECT_NE(log.find("recovered a finished recording from a stale partial as clip-recovered.gif"), std::string::npos);
    EXPECT_NE(log.find("deleted a stale partial that does not play: cut.partial-" + std::to_string(pid) + "-8.gif (" +
                       std::to_string(gif.size() - 1) + " bytes; gif ends before its trailer)"),
              std::string::npos)
        << log;

    // A second complete GIF of the same recording takes the next name.
    make(L"clip.partial-" + w(pid) + L"-9.gif", gif);
    EXPECT_EQ(recover_stale_recordings(dir).published, 1u);
    EXPECT_EQ(test::read_text(dir / L"clip-recovered-1.gif"), gif);
}

TEST(PartialGif, CompleteOnlyWithItsTrailerAfterAWholeImage) {
    const std::string gif = one_pixel_gif();
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(is_complete_gif(bytes(gif)));
    // Cut anywhere before the trailer, it is not.
    for (std::size_t n = 0; n < gif.size(); ++n) EXPECT_FALSE(is_complete_gif(bytes(gif.substr(0, n)))) << n;
    // A trailer byte inside the image data is data: a file cut right after it is not complete.
    std::string inner = gif;
    const std::size_t data = inner.size() - 5;  // the sub-block's length byte
    inner.replace(data, 4, std::string("\x03\x44\x3B\x01\x00", 5));
    EXPECT_TRUE(is_complete_gif(bytes(inner)));
    EXPECT_FALSE(is_complete_gif(bytes(inner.substr(0, data + 3))));
    // A header and trailer with no image between, and other files, are not complete GIFs.
    EXPECT_FALSE(is_complete_gif(bytes(gif.substr(0, 19) + "\x3B")));
    EXPECT_FALSE(is_complete_gif(bytes("GIF89b" + gif.substr(6))));
    std::string unknown_block = gif;
    unknown_block.insert(19, "\x99");
    EXPECT_FALSE(is_complete_gif(bytes(unknown_block)));
    EXPECT_TRUE(is_complete_gif(bytes("GIF87a" + gif.substr(6))));
}

TEST_F(RecoveryTest, AllRecoveredNamesTakenKeepsThePartial) {
    std::uint32_t pid = gone_pid();
    make(L"c-recovered.mp4");
    for (int n = 1; n <= 99; ++n) make(L"c-recovered-" + std::to_wstring(n) + L".mp4");
    fs::path p = make(L"c.partial-" + w(pid) + L"-1.mp4");
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_NE(test::log_text().find("a playable stale partial could not be recovered yet; keeping it: no free -recovered name"),
              std::string::npos);
}

TEST_F(RecoveryTest, RunningOwnerIsLeftAloneSilently) {
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, kOwnerRelease));
    ResetEvent(release.get());
    UniqueHandle owner = test::start_child("wait_for_release");
    std::uint32_t pid = GetProcessId(owner.get());
    fs::path p = make(L"clip.partial-" + w(pid) + L"-7.mp4");
    set_age_days(p, 1.0 / 1440);  // written a minute ago
    fs::path future = make(L"next.partial-" + w(pid) + L"-8.mp4");
    set_age_days(future, -2);  // a last-write time in the future is not old
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    SetEvent(release.get());
    EXPECT_EQ(test::wait_process(owner.get()), 0);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_TRUE(fs::exists(future));
    EXPECT_EQ(g_checks.load(), 0);
    auto log = diag_log_path();
    EXPECT_FALSE(log && fs::exists(*log)) << test::log_text();
}

TEST_F(RecoveryTest, OwnPartialsOnlyWhenADayOld) {
    std::uint32_t self = GetCurrentProcessId();
    fs::path fresh = make(L"mine.partial-" + w(self) + L"-1.mp4");
    fs::path old = make(L"old.partial-" + w(self) + L"-2.mp4");
    set_age_days(old, 1.01);
    EXPECT_EQ(recover_stale_recordings(dir).published, 1u);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(dir / L"old-recovered.mp4"));
    EXPECT_EQ(g_checks.load(), 1);
}

TEST_F(RecoveryTest, VerdictsDecideKeepOrDelete) {
    std::uint32_t pid = gone_pid();
    fs::path shutdown = make(L"a.partial-" + w(pid) + L"-1.mp4");
    g_verdict = fail(hresult_error(static_cast<HRESULT>(0xC00D3E85u), "decode finalized video"));
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    EXPECT_TRUE(fs::exists(shutdown));
    EXPECT_NE(test::log_text().find("a stale partial could not be checked for playability yet; keeping it: "
                                    "decode finalized video: "),
              std::string::npos);

    Error frames = make_error("video has no decodable frames");
    g_verdict = fail(frames);
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 0u);
    EXPECT_EQ(counts.removed, 1u);
    EXPECT_FALSE(fs::exists(shutdown));
    EXPECT_TRUE(fs::is_empty(dir));
    // Each deletion says what went, and why.
    EXPECT_NE(test::log_text().find("deleted a stale partial that does not play: a.partial-" + std::to_string(pid) +
                              "-1.mp4 (19 bytes; video has no decodable frames)"),
              std::string::npos)
        << test::log_text();
}

TEST_F(RecoveryTest, NonCandidatesAndMissingFolder) {
    std::uint32_t pid = gone_pid();
    for (std::wstring name : {L"clip.partial-" + w(pid) + L"-.mp4", std::wstring(L"clip.partial--7.mp4"), L"clip.partial-" + w(pid) + L"-7a.mp4",
                              std::wstring(L"plain.mp4"), L"clip.partial-" + w(pid) + L"-7.MP4"})
        make(name);
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    EXPECT_EQ(g_checks.load(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);
    EXPECT_EQ(recover_stale_recordings(dir / L"no such folder").handled(), 0u);
}

TEST_F(RecoveryTest, DefaultCheckDeletesWhatCannotPlay) {
    // The real check on files that are no video at all (real recordings: test_mp4_writer).
    set_playability_check(nullptr);
    std::uint32_t pid = gone_pid();
    fs::path big = make(L"rec.partial-" + w(pid) + L"-1.mp4", std::string(2048, 'v'));
    fs::path tiny = make(L"bad.partial-" + w(pid) + L"-2.mp4", "x");
    EXPECT_EQ(recover_stale_recordings(dir).removed, 2u);
    EXPECT_FALSE(fs::exists(big));
    EXPECT_FALSE(fs::exists(tiny));
}

namespace {

HANDLE g_hold_check = nullptr;
Status held_check(const fs::path&) {
    ++g_checks;
    WaitForSingleObject(g_hold_check, 60'000);
    return {};
}

}  // namespace

TEST_F(RecoveryTest, ACheckThatRunsOutOfTimeLeavesThePartialAndSaysSo) {
    // A reader that never answers on a damaged file: the recovery goes on without it.
    UniqueHandle hold(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_hold_check = hold.get();
    set_playability_check(held_check);
    set_playability_check_limit_for_testing(std::chrono::milliseconds(300));
    std::uint32_t pid = gone_pid();
    fs::path stuck = make(L"stuck.partial-" + w(pid) + L"-1.mp4");
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.handled(), 0u);
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(dir / L"stuck-recovered.mp4"));
    EXPECT_NE(test::log_text().find("the playability check of a stale partial ran out of time; keeping it: stuck.partial-" +
                              std::to_string(pid) + "-1.mp4"),
              std::string::npos)
        << test::log_text();
    SetEvent(hold.get());
    set_playability_check_limit_for_testing(std::chrono::milliseconds(0));
    // It is tried at most once a start: a later recovery of this start passes it over.
    g_checks = 0;
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    EXPECT_EQ(g_checks.load(), 0);
    // At the next start, once the check answers again, the partial is published.
    forget_timed_out_checks_for_testing();
    EXPECT_EQ(recover_stale_recordings(dir).published, 1u);
    EXPECT_FALSE(fs::exists(dir / (stuck.filename().native() + L".timed-out")));
    EXPECT_TRUE(fs::exists(dir / L"stuck-recovered.mp4"));
}

TEST_F(RecoveryTest, ABackgroundRecoveryReportsItsCountsAndIsWaitedFor) {
    std::uint32_t pid = gone_pid();
    make(L"bg.partial-" + w(pid) + L"-1.mp4");
    std::atomic<std::size_t> published{99};
    recover_stale_recordings_in_background(dir, [&](const StaleRecovery& r) { published = r.published; });
    ASSERT_TRUE(wait_for_background_recoveries(std::chrono::seconds(60)));
    EXPECT_EQ(published.load(), 1u);
    EXPECT_TRUE(fs::exists(dir / L"bg-recovered.mp4"));
}

namespace {

// Where the n-th moof (from 0) starts, its size field included.
std::size_t moof_at(const std::string& bytes, int n) {
    std::size_t at = 0;
    for (int k = 0; k <= n; ++k) at = bytes.find("moof", at + 1);
    return at - 4;
}

std::uint32_t get_u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(bytes[at + i]);
    return v;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (24 - 8 * i));
}

// How many times the diagnostics log holds `text`.
std::size_t log_count(const std::string& text) {
    const std::string log = test::log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

std::string be32(std::uint32_t v) {
    std::string out(4, '\0');
    put_u32(out, 0, v);
    return out;
}

// `bytes` as the recovery publishes them: the lengths of what they hold written into their head.
std::string with_true_lengths(const std::string& bytes) {
    const fs::path file = test::fresh_temp_dir("lengths") / L"clip.mp4";
    test::write_text(file, bytes);
    EXPECT_TRUE(write_true_lengths(file));
    return test::read_text(file);
}

}  // namespace

TEST_F(RecoveryTest, ADamagedFragmentIsLeftOutOrMendedAndTheOnesAfterItAreKept) {
    // Copies of a real recording damaged in its fourth fragment: its moof wrapped in
    // another (once, 200 deep), a sample of no bytes, a duration of minutes. The wrapped
    // moof is found inside its wrapping, the long duration is mended from the next
    // fragment's decode time, the fragment with an empty sample is left out; the fifth
    // fragment is kept every time.
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = test::fragmented_recording(dir / L"clip.mp4", 150);
    fs::remove(dir / L"clip.mp4");
    ASSERT_FALSE(whole.empty());
    auto layout_of = [&](const std::string& bytes) {
        test::write_text(dir / L"probe.mp4", bytes);
        auto layout = read_fragment_layout(dir / L"probe.mp4");
        fs::remove(dir / L"probe.mp4");
        return layout ? *layout : FragmentLayout{};
    };
    ASSERT_GE(layout_of(whole).whole_fragments, 5u);
    const std::size_t fourth = moof_at(whole, 3);
    // The video run of the fragment: size, type, version and flags (data offset,
    // durations, sizes), count, data offset, then a duration and a size per sample.
    const std::size_t trun = whole.find("trun", fourth) - 4;
    ASSERT_EQ(whole.substr(trun + 4, 8), std::string("trun\0\0\x03\x01", 8));
    auto wrapped = [&](int depth) {
        std::string bytes = whole;
        for (int i = 0; i < depth; ++i) {
            const std::uint32_t size = get_u32(bytes, fourth);
            bytes.insert(fourth, be32(size + 8) + "moof");
        }
        return bytes;
    };
    std::string empty_sample = whole;
    put_u32(empty_sample, trun + 32, get_u32(whole, trun + 32) + get_u32(whole, trun + 24));
    put_u32(empty_sample, trun + 24, 0);
    std::string long_sample = whole, longer_sample = whole;
    put_u32(long_sample, trun + 28, 0xFFFFFFF0u);
    put_u32(longer_sample, trun + 28, 0x7FFFFFFFu);
    const std::pair<const wchar_t*, std::string> copies[] = {
        {L"wrapped", wrapped(1)}, {L"deep", wrapped(200)}, {L"empty", empty_sample},
        {L"long", long_sample},   {L"longer", longer_sample},
    };
    // What each should publish: the fragments without the index after them, the fourth one
    // left out or not.
    const std::size_t index = whole.find("mfra") - 4, fifth = moof_at(whole, 4);
    ASSERT_LT(fifth, index);
    const std::string fragments = whole.substr(0, index);
    const std::string without_fourth = whole.substr(0, fourth) + whole.substr(fifth, index - fifth);
    const fs::path reference_fragments = dir / L"fragments.mp4", reference_without_fourth = dir / L"without-fourth.mp4";
    test::write_text(reference_fragments, fragments);
    test::write_text(reference_without_fourth, without_fourth);
    const std::uint32_t pid = gone_pid();
    for (const auto& [stem, bytes] : copies) make(std::wstring(stem) + L".partial-" + w(pid) + L"-1.mp4", bytes);

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 5u) << test::log_text();
    EXPECT_EQ(counts.removed, 0u);
    for (const auto& [stem, bytes] : copies) {
        SCOPED_TRACE(to_utf8(stem));
        const fs::path recovered = dir / (std::wstring(stem) + L"-recovered.mp4");
        ASSERT_TRUE(fs::exists(recovered));
        const std::string kept = test::read_text(recovered);
        const bool left_out = std::wstring_view(stem) == L"empty";
        EXPECT_EQ(layout_of(kept).whole_fragments, left_out ? 4u : 5u);
        EXPECT_EQ(layout_of(kept).damaged_fragment, 0u);
        EXPECT_TRUE(validate_finalized_video(recovered));
        const auto frames = test::read_every_recorded_frame(recovered);
        const auto want = test::read_every_recorded_frame(left_out ? reference_without_fourth : reference_fragments);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.size(), want.size());
        // No frame lasts minutes: the pictures run as they were recorded.
        EXPECT_LE(frames.back().time, want.back().time + 400'000);
        EXPECT_EQ(log_count("kept " + std::string(left_out ? "4" : "5") + " whole fragments of " + to_utf8(stem) + ".partial-" +
                            std::to_string(pid) + "-1.mp4"),
                  1u)
            << test::log_text();
    }
    clear_media_standin_selection();
}

namespace {
// Plays only without an index box after the fragments.
Status plays_without_index(const fs::path& video) {
    ++g_checks;
    if (test::read_text(video).find("mfra") != std::string::npos) return fail("video has no decodable frames");
    return {};
}
}  // namespace

TEST_F(RecoveryTest, WhenThePartialDoesNotPlayItsWholeFragmentsAloneAreTriedBeforeItIsDeleted) {
    set_playability_check(plays_without_index);
    select_media_standin(true);
    const std::string whole = test::fragmented_recording(dir / L"clip.mp4", 60);
    fs::remove(dir / L"clip.mp4");
    ASSERT_FALSE(whole.empty());
    const std::size_t index = whole.find("mfra") - 4;
    ASSERT_LT(index, whole.size());
    const std::uint32_t pid = gone_pid();
    make(L"indexed.partial-" + w(pid) + L"-1.mp4", whole);
    // Without a whole fragment there is nothing to try: the file goes.
    make(L"bare.partial-" + w(pid) + L"-2.mp4", whole.substr(0, moof_at(whole, 0)) + whole.substr(index));

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 1u);
    EXPECT_EQ(counts.removed, 1u);
    const std::string kept = test::read_text(dir / L"indexed-recovered.mp4");
    EXPECT_EQ(kept.size(), index);
    EXPECT_TRUE(kept == with_true_lengths(whole.substr(0, index)));
    EXPECT_EQ(log_count("cut " + std::to_string(whole.size() - index) + " bytes after the last whole fragment of indexed.partial-" +
                              std::to_string(pid) + "-1.mp4, which did not play whole: video has no decodable frames"),
              1u);
    EXPECT_EQ(log_count("deleted a stale partial that does not play: bare.partial-"), 1u);
    EXPECT_FALSE(fs::exists(dir / L"bare-recovered.mp4"));
    clear_media_standin_selection();
}

namespace {

std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }

// Where each trun of the moof at `moof` starts, its size field included.
std::vector<std::size_t> truns_of(const std::string& bytes, std::size_t moof) {
    std::vector<std::size_t> out;
    const std::size_t end = moof + get_u32(bytes, moof);
    for (std::size_t at = bytes.find("trun", moof); at < end; at = bytes.find("trun", at + 1)) out.push_back(at - 4);
    return out;
}

// Moves the data offset of every run of the moof at `moof` by `delta` (the recorder's runs
// carry one, right after their sample count).
void shift_data_offsets(std::string& bytes, std::size_t moof, std::uint32_t delta) {
    for (std::size_t trun : truns_of(bytes, moof)) put_u32(bytes, trun + 16, get_u32(bytes, trun + 16) + delta);
}

// The n-th moof written with a 64-bit size.
std::string with_large_moof_size(std::string bytes, int n) {
    const std::size_t moof = moof_at(bytes, n);
    shift_data_offsets(bytes, moof, 8);
    const std::uint32_t size = get_u32(bytes, moof);
    bytes.replace(moof, 8, be32(1) + "moof" + be64(std::uint64_t(size) + 8));
    return bytes;
}

// The n-th moof's first tfhd given an explicit base data offset that reaches the
// fragment's data only by wrapping around 64 bits.
std::string with_wrapping_base(std::string bytes, int n) {
    const std::size_t moof = moof_at(bytes, n);
    const std::size_t traf = bytes.find("traf", moof) - 4;
    const std::size_t tfhd = bytes.find("tfhd", moof) - 4;
    constexpr std::uint32_t reach = 0x40000000;
    shift_data_offsets(bytes, moof, 8);
    const std::size_t first_run = truns_of(bytes, moof).front();
    put_u32(bytes, first_run + 16, get_u32(bytes, first_run + 16) + reach);
    for (std::size_t box : {moof, traf, tfhd}) put_u32(bytes, box, get_u32(bytes, box) + 8);
    put_u32(bytes, tfhd + 8, 0x000001);  // version 0, base data offset present
    bytes.insert(tfhd + 16, be64(std::uint64_t(moof) - reach));
    return bytes;
}

// The n-th moof's first tfhd naming sample description `index` (the head has one).
std::string with_description_index(std::string bytes, int n, std::uint32_t index) {
    const std::size_t moof = moof_at(bytes, n);
    const std::size_t traf = bytes.find("traf", moof) - 4;
    const std::size_t tfhd = bytes.find("tfhd", moof) - 4;
    shift_data_offsets(bytes, moof, 4);
    for (std::size_t box : {moof, traf, tfhd}) put_u32(bytes, box, get_u32(bytes, box) + 4);
    put_u32(bytes, tfhd + 8, get_u32(bytes, tfhd + 8) | 0x000002);
    bytes.insert(tfhd + 16, be32(index));
    return bytes;
}

// The n-th moof with its first traf given twice.
std::string with_two_trafs_for_one_track(std::string bytes, int n) {
    const std::size_t moof = moof_at(bytes, n);
    const std::size_t traf = bytes.find("traf", moof) - 4;
    const std::uint32_t traf_size = get_u32(bytes, traf);
    shift_data_offsets(bytes, moof, traf_size);
    put_u32(bytes, moof, get_u32(bytes, moof) + traf_size);
    bytes.insert(traf + traf_size, bytes.substr(traf, traf_size));
    return bytes;
}

std::size_t decoded_frames(const fs::path& video) { return test::read_every_recorded_frame(video).size(); }

struct Decoded {
    std::size_t frames = 0;
    std::int64_t last = 0;  // the last frame's time, 100 ns
};

Decoded decode(const fs::path& video) {
    const auto frames = test::read_every_recorded_frame(video);
    return {frames.size(), frames.empty() ? 0 : frames.back().time};
}

// What a recording killed after five seconds leaves: five whole fragments, without the
// closing index (empty when the recording could not be made).
std::string killed_recording(const fs::path& dir) {
    const std::string finished = test::fragmented_recording(dir / L"clip.mp4", 150);
    fs::remove(dir / L"clip.mp4");
    const std::size_t index = finished.find("mfra");
    return index == std::string::npos ? std::string() : finished.substr(0, index - 4);
}

}  // namespace

TEST_F(RecoveryTest, ALayoutTheRecorderNeverWritesIsLeftOutAndWhatFollowsKept) {
    // Five whole fragments that each carry one oddity a reader may refuse or misread: the
    // odd fragment is left out, the fragments before and after it are published, and they
    // decode.
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(truns_of(whole, moof_at(whole, 1)).size(), 2u);
    struct Case {
        const wchar_t* stem;
        std::string bytes;
        int odd;  // the odd fragment, from 0
    };
    const Case cases[] = {
        {L"large", with_large_moof_size(whole, 1), 1},
        {L"wrapping", with_wrapping_base(whole, 2), 2},
        {L"twice", with_two_trafs_for_one_track(whole, 1), 1},
        {L"described", with_description_index(whole, 2, 2), 2},
    };
    const std::uint32_t pid = gone_pid();
    for (const Case& c : cases) make(std::wstring(c.stem) + L".partial-" + w(pid) + L"-1.mp4", c.bytes);

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, std::size(cases));
    EXPECT_EQ(counts.removed, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(to_utf8(c.stem));
        const fs::path recovered = dir / (std::wstring(c.stem) + L"-recovered.mp4");
        ASSERT_TRUE(fs::exists(recovered));
        const std::string expected =
            whole.substr(0, moof_at(whole, c.odd)) + whole.substr(moof_at(whole, c.odd + 1));
        const fs::path probe = dir / (std::wstring(c.stem) + L"-probe.mp4");
        test::write_text(probe, expected);
        const Decoded got = decode(recovered), want = decode(probe);
        EXPECT_GT(got.frames, 0u);
        EXPECT_EQ(got.frames, want.frames);
        // The time the odd fragment took is gone with it: no jump where it was.
        EXPECT_LT(got.last, want.last - 5'000'000);
        EXPECT_EQ(log_count("kept 4 whole fragments of " + to_utf8(c.stem) + ".partial-" + std::to_string(pid) +
                            "-1.mp4, left out 1 damaged fragments or holes between them (the first: fragment " +
                            std::to_string(c.odd + 1) + ", "),
                  1u)
            << test::log_text();
    }
    clear_media_standin_selection();
}

namespace {
// Plays only with at most two fragments: a damage that the layout does not show.
Status plays_up_to_two_fragments(const fs::path& video) {
    ++g_checks;
    const std::string bytes = test::read_text(video);
    std::size_t moofs = 0;
    for (std::size_t at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 1)) ++moofs;
    if (moofs > 2) return fail("decode finalized video: open reader: Call failed (0x80004005)");
    return {};
}

HANDLE g_slow_check = nullptr;
// A reader that takes its time over each try and then refuses the file.
Status slow_refusal(const fs::path&) {
    ++g_checks;
    WaitForSingleObject(g_slow_check, 250);
    return fail("video has no decodable frames");
}
}  // namespace

TEST_F(RecoveryTest, APartialIsDeletedOnlyWhenNoPrefixOfItsWholeFragmentsPlays) {
    set_playability_check(plays_up_to_two_fragments);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(moof_at(whole, 5), std::string::npos - 4);  // five fragments
    const std::uint32_t pid = gone_pid();
    make(L"long.partial-" + w(pid) + L"-1.mp4", whole);
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 1u);
    EXPECT_TRUE(test::read_text(dir / L"long-recovered.mp4") == with_true_lengths(whole.substr(0, moof_at(whole, 2))));
    EXPECT_EQ(log_count("kept 2 of 5 whole fragments of long.partial-" + std::to_string(pid) +
                        "-1.mp4, the longer ones did not play: decode finalized video: open reader: Call failed (0x80004005)"),
              1u)
        << test::log_text();

    // All the tries together have one time limit: a reader slow over each try leaves the
    // partial for a later run rather than deleting it.
    UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_slow_check = never.get();
    set_playability_check(slow_refusal);
    set_playability_check_limit_for_testing(std::chrono::milliseconds(600));
    const fs::path slow = make(L"slow.partial-" + w(pid) + L"-3.mp4", whole);
    g_checks = 0;
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    EXPECT_TRUE(fs::exists(slow));
    EXPECT_LT(g_checks.load(), 5);
    EXPECT_NE(test::log_text().find("the playability check of a stale partial ran out of time; keeping it: slow.partial-"),
              std::string::npos);
    // The run that ran out of time cut nothing. At the next start, with time enough, every
    // prefix is tried, and only then is it set aside (its fragments are there), never deleted.
    EXPECT_TRUE(test::read_text(slow) == whole);
    set_playability_check_limit_for_testing(std::chrono::milliseconds(0));
    forget_timed_out_checks_for_testing();
    const auto left = read_fragment_layout(slow);
    ASSERT_TRUE(left);
    ASSERT_GE(left->whole_fragments, 1u);
    g_checks = 0;
    const StaleRecovery last = recover_stale_recordings(dir);
    EXPECT_EQ(last.removed, 0u);
    ASSERT_EQ(last.set_aside.size(), 1u);
    EXPECT_EQ(last.set_aside.front(), dir / L"slow-damaged.mp4");
    EXPECT_FALSE(fs::exists(slow));
    EXPECT_TRUE(test::read_text(dir / L"slow-damaged.mp4") == whole);
    // Each prefix, and the whole fragments once more behind an index made anew.
    EXPECT_EQ(g_checks.load(), int(left->whole_fragments) + 1);
    clear_media_standin_selection();
}

namespace {

// A finished recording's fragments without its closing index (what a kill leaves), the file
// removed; empty when it has no index.
std::string without_index(const fs::path& file) {
    const std::string finished = test::read_text(file);
    fs::remove(file);
    const std::size_t index = finished.find("mfra");
    return index == std::string::npos ? std::string() : finished.substr(0, index - 4);
}

// A recording killed after about five seconds whose pictures stood still for `pause_100ns`
// after its 60th frame (a paused process, a machine that slept): its fragments without
// the closing index.
std::string killed_recording_with_pause(const fs::path& dir, std::int64_t pause_100ns) {
    const fs::path file = dir / L"paused.mp4";
    {
        MediaFoundationScope media;
        auto w = create_sink_writer(file, 64, 48, 64, 48, 30, AudioStreamFormat{48000, 2}, Mp4Layout::Fragmented);
        EXPECT_TRUE(w) << w.error().text();
        if (!w) return {};
        std::int64_t audio_clock = 0;
        for (int k = 0; k < 150; ++k) {
            const std::int64_t time = k * 333'333 + (k > 60 ? pause_100ns : 0);
            if (k == 61) audio_clock += pause_100ns;
            std::vector<std::uint8_t> frame(64 * 48 * 4, std::uint8_t(40 + k));
            EXPECT_TRUE(write_video_frame(*w, frame, time, 333'333));
            auto d = write_audio_samples(*w, std::vector<float>(3200, 0.25f), 48000, 2, audio_clock);
            EXPECT_TRUE(d);
            audio_clock += d.value_or(0);
        }
        EXPECT_TRUE(SUCCEEDED(w->writer->Finalize()));
    }
    return without_index(file);
}


// Where the n-th traf's box of the given type (from the moof at `moof`) starts its body.
std::size_t body_of(const std::string& bytes, std::size_t moof, const char* type, int nth = 0) {
    std::size_t at = moof;
    for (int k = 0; k <= nth; ++k) at = bytes.find(type, at + 1);
    return at + 4;
}

}  // namespace

// Damaged copies of the writer's own partials, all recovered in one run: each published
// file decodes to the frames (and the length) of the whole fragments before its damage,
// and nothing that plays is deleted.
TEST_F(RecoveryTest, DamagedPartialsPublishTheFramesOfTheirWholeFragments) {
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(moof_at(whole, 5), std::string::npos - 4);  // five fragments
    const std::string paused = killed_recording_with_pause(dir, 700'000'000);  // 70 s
    ASSERT_FALSE(paused.empty());

    auto with_u32 = [](std::string bytes, std::size_t at, std::uint32_t v) {
        put_u32(bytes, at, v);
        return bytes;
    };
    auto with_u64 = [](std::string bytes, std::size_t at, std::uint64_t v) {
        put_u32(bytes, at, std::uint32_t(v >> 32));
        put_u32(bytes, at + 4, std::uint32_t(v));
        return bytes;
    };
    auto u64_at = [](const std::string& bytes, std::size_t at) {
        return (std::uint64_t(get_u32(bytes, at)) << 32) | get_u32(bytes, at + 4);
    };
    // The video track's mdhd (version 1: the timescale after two 64-bit times).
    const std::size_t mdhd = whole.find("mdhd") + 4;
    ASSERT_EQ(whole[mdhd], '\x01');
    const std::size_t timescale = mdhd + 20;
    ASSERT_EQ(get_u32(whole, timescale), 10'000'000u);
    // Fragment 3's video traf: its track, its decode time (version 1), its first durations.
    const std::size_t third = moof_at(whole, 2);
    const std::size_t tfhd = body_of(whole, third, "tfhd");
    const std::size_t tfdt = body_of(whole, third, "tfdt");
    ASSERT_EQ(whole[tfdt], '\x01');
    const std::uint64_t decode_time = u64_at(whole, tfdt + 4);
    const std::size_t trun = body_of(whole, moof_at(whole, 1), "trun");
    ASSERT_EQ(get_u32(whole, trun + 12), 333'333u);  // the video run: flags, count, data offset, durations

    struct Case {
        std::wstring stem;
        std::string bytes;
        std::string reference;      // the whole fragments it keeps, as the writer wrote them
        std::int64_t shorter = 0;   // how much sooner its last picture comes (a fragment left out, 100 ns)
    };
    std::vector<Case> cases;
    auto prefix = [&](std::size_t n) { return whole.substr(0, n); };
    // A torn fragment keeps its whole pictures: cut a byte short, all of them.
    for (int k : {1, 3}) {
        const std::size_t b = moof_at(whole, k);
        const std::wstring n = std::to_wstring(k);
        cases.push_back({(k == 1 ? std::wstring(L"torn-first") : L"torn-before-" + n), prefix(b - 1), prefix(b)});
        cases.push_back({L"at-" + n, prefix(b), prefix(b)});
        cases.push_back({L"torn-after-" + n, prefix(b + 1), prefix(b)});
        cases.push_back({L"moof-of-" + n, prefix(b + 40), prefix(b)});
    }
    // Fragment 3 of a track the moov does not have is left out; the time it took goes with it.
    const std::size_t fourth = moof_at(whole, 3);
    const std::string without_third = whole.substr(0, third) + whole.substr(fourth);
    const std::int64_t third_length = std::int64_t(get_u32(whole, truns_of(whole, third).front() + 12)) * 333'333;
    cases.push_back({L"track-0", with_u32(whole, tfhd + 4, 0), without_third, third_length});
    cases.push_back({L"track-3", with_u32(whole, tfhd + 4, 3), without_third, third_length});
    // A damaged decode time is mended from the fragments around it: nothing is lost.
    cases.push_back({L"time-max", with_u64(whole, tfdt + 4, 0x7FFFFFFFFFFFFFFFull), whole});
    cases.push_back({L"time-hour", with_u64(whole, tfdt + 4, decode_time + 36'000'000'000ull), whole});
    cases.push_back({L"time-byte", with_u64(whole, tfdt + 4, decode_time ^ (1ull << 40)), whole});
    cases.push_back({L"time-back", with_u64(whole, tfdt + 4, decode_time / 2), whole});
    // A duration of 30 s in fragment 2: under a minute, but the decode time after it
    // does not go on from it, and says how long the picture lasted.
    cases.push_back({L"half-minute", with_u32(whole, trun + 12, 300'000'000), whole});
    for (std::uint32_t scale : {0u, 1u, 1000u, 0xFFFFFFFFu})
        cases.push_back({L"scale-" + std::to_wstring(scale), with_u32(whole, timescale, scale), whole});
    cases.push_back({L"paused", paused, paused});

    const std::uint32_t pid = gone_pid();
    for (const Case& c : cases) make(c.stem + L".partial-" + w(pid) + L"-1.mp4", c.bytes);
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, cases.size()) << test::log_text();
    EXPECT_EQ(counts.removed, 0u);

    // Most cases share their reference (the same whole fragments): each is decoded once.
    std::map<std::string, Decoded> decoded_references;
    for (const Case& c : cases) {
        SCOPED_TRACE(to_utf8(c.stem));
        const fs::path recovered = dir / (c.stem + L"-recovered.mp4");
        ASSERT_TRUE(fs::exists(recovered));
        auto known = decoded_references.find(c.reference);
        if (known == decoded_references.end()) {
            const fs::path reference = dir / (c.stem + L"-reference.mp4");
            test::write_text(reference, c.reference);
            known = decoded_references.emplace(c.reference, decode(reference)).first;
        }
        const Decoded want = known->second, got = decode(recovered);
        EXPECT_GT(want.frames, 0u);
        // On a mismatch: whether the file differs from what it should hold, or the reader
        // read the same bytes differently.
        EXPECT_EQ(got.frames, want.frames)
            << "published bytes " << (test::read_text(recovered) == c.reference ? "equal" : "differ from") << " the reference";
        EXPECT_EQ(got.last, want.last - c.shorter);
    }
    // The pause stays in the recording, and the log says so.
    EXPECT_GT(decode(dir / L"paused-recovered.mp4").last, 700'000'000);
    EXPECT_NE(test::log_text().find("paused.partial-" + std::to_string(pid) +
                                    "-1.mp4; kept a pause of 70 s where the recording stood still"),
              std::string::npos)
        << test::log_text();
    EXPECT_NE(test::log_text().find("kept 5 whole fragments of time-hour.partial-" + std::to_string(pid) +
                                    "-1.mp4, mended 1 decode times or durations from the fragments around them"),
              std::string::npos);
    // No trial copy is left behind.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().native().find(L".check-"), std::wstring::npos) << entry.path();
    clear_media_standin_selection();
}

// A disk with no room (or not enough) for the copy that checks a recording cut off by a
// full disk: the failure is the full disk's, the file stays as it was and no part of the
// copy is left; once there is room its whole fragments are published.
TEST_F(RecoveryTest, NoRoomForTheCheckingCopyKeepsTheUnfinishedRecordingAsItWas) {
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    const std::size_t fourth = moof_at(whole, 3);
    const std::string torn = whole.substr(0, fourth + 40);  // fragment 4 begun, none of its samples
    const fs::path partial = make(L"clip.partial-" + w(GetCurrentProcessId()) + L"-1.mp4", torn);
    for (std::uint64_t room : {std::uint64_t{0}, std::uint64_t{fourth / 2}}) {
        SCOPED_TRACE(room);
        set_trial_copy_room_for_testing(room);
        const auto kept = publish_unfinished_recording(partial, dir / L"clip.mp4");
        set_trial_copy_room_for_testing(std::nullopt);
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().source, ErrorSource::Win32) << kept.error().text();
        EXPECT_EQ(kept.error().code, std::uint32_t(ERROR_DISK_FULL)) << kept.error().text();
        EXPECT_EQ(test::read_text(partial), torn);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
    const auto kept = publish_unfinished_recording(partial, dir / L"clip.mp4");
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, dir / L"clip-recovered.mp4");
    EXPECT_FALSE(fs::exists(partial));
    const fs::path reference = make(L"reference.mp4", whole.substr(0, fourth));
    EXPECT_EQ(decode(*kept).frames, decode(reference).frames);
    EXPECT_GT(decode(reference).frames, 0u);
    clear_media_standin_selection();
}

// A check that never answers (a reader stuck on a damaged file) is ended at its time limit:
// the checks after it run as if it had not been, the stuck partial stays as it was, and a
// later start tries it after the others.
TEST_F(RecoveryTest, AStuckCheckIsEndedAndHoldsUpNoOther) {
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    const std::uint32_t pid = gone_pid();
    const std::string name_tail = ".partial-" + std::to_string(pid) + "-1.mp4";
    const fs::path stuck = make(L"b-stuck.partial-" + w(pid) + L"-1.mp4", whole + "x");
    make(L"a-first.partial-" + w(pid) + L"-1.mp4", whole);
    make(L"c-after.partial-" + w(pid) + L"-1.mp4", whole + "garbage");
    SetEnvironmentVariableW(L"QC_TEST_STUCK_PLAYABILITY_CHECK", L"b-stuck");
    set_playability_check_limit_for_testing(std::chrono::seconds(5));

    StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 2u) << test::log_text();
    EXPECT_TRUE(fs::exists(dir / L"a-first-recovered.mp4"));
    EXPECT_TRUE(test::read_text(dir / L"c-after-recovered.mp4") == with_true_lengths(whole));
    EXPECT_TRUE(test::read_text(stuck) == whole + "x");  // nothing cut before a check passed
    const std::string timed_out = "the playability check of a stale partial ran out of time; keeping it: b-stuck" + name_tail;
    EXPECT_EQ(log_count(timed_out), 1u);
    // Once a start: another recovery of this one passes it over.
    EXPECT_EQ(recover_stale_recordings(dir).handled(), 0u);
    EXPECT_EQ(log_count(timed_out), 1u);

    // The next start tries it after the others, even those whose names sort after it.
    forget_timed_out_checks_for_testing();
    make(L"a-new.partial-" + w(pid) + L"-1.mp4", whole);
    counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 1u);
    const std::string log = test::log_text();
    const std::size_t second_time_out = log.find(timed_out, log.find(timed_out) + 1);
    ASSERT_NE(second_time_out, std::string::npos) << log;
    EXPECT_LT(log.find("as a-new-recovered.mp4"), second_time_out);

    // When its check answers, it is published, and its mark goes with it.
    SetEnvironmentVariableW(L"QC_TEST_STUCK_PLAYABILITY_CHECK", nullptr);
    forget_timed_out_checks_for_testing();
    EXPECT_EQ(recover_stale_recordings(dir).published, 1u);
    EXPECT_TRUE(test::read_text(dir / L"b-stuck-recovered.mp4") == with_true_lengths(whole));
    EXPECT_FALSE(fs::exists(dir / (stuck.filename().native() + L".timed-out")));
    clear_media_standin_selection();
}

// The check's process inherits its own pipe and nothing else: a handle this process lets
// children inherit (here a file) is not in it, so the check passes and the partial is published.
TEST_F(RecoveryTest, TheCheckInheritsOnlyItsOwnPipe) {
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    make(L"clip.partial-" + w(gone_pid()) + L"-1.mp4", whole);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const UniqueFile probe(CreateFileW((dir / L"check-handle-probe.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(probe);
    SetEnvironmentVariableW(L"QC_TEST_CHECK_HANDLE_PROBE", std::to_wstring(reinterpret_cast<std::uintptr_t>(probe.get())).c_str());
    const StaleRecovery counts = recover_stale_recordings(dir);
    SetEnvironmentVariableW(L"QC_TEST_CHECK_HANDLE_PROBE", nullptr);
    EXPECT_EQ(counts.published, 1u) << test::log_text();
    EXPECT_EQ(test::log_text().find("inherited a handle"), std::string::npos) << test::log_text();
    clear_media_standin_selection();
}

// What `--quit` tells is left for the next start: the partials a recovery would judge.
TEST_F(RecoveryTest, UnrecoveredPartialsAreCountedAsTheRecoveryWouldJudgeThem) {
    const std::uint32_t pid = gone_pid();
    make(L"left.partial-" + w(pid) + L"-1.mp4");
    make(L"gif.partial-" + w(pid) + L"-2.gif", one_pixel_gif());
    make(L"mine.partial-" + w(GetCurrentProcessId()) + L"-3.mp4");  // this process's own, young
    make(L"other.mp4");
    EXPECT_EQ(count_unrecovered_partials(dir), 2u);
    EXPECT_EQ(recover_stale_recordings(dir).published, 2u);
    EXPECT_EQ(count_unrecovered_partials(dir), 0u);
    EXPECT_EQ(count_unrecovered_partials(dir / L"missing"), 0u);
}

namespace {

// What an independent reader makes of a file: ffmpeg decodes every stream (its errors, if
// any), ffprobe counts the pictures and gives the picture track's length.
struct ElsewhereDecoded {
    std::string errors;
    std::size_t frames = 0;
    double seconds = 0;
};

std::map<std::wstring, ElsewhereDecoded> decode_elsewhere(const std::vector<fs::path>& files) {
    std::string script;
    for (const fs::path& f : files) {
        const std::string p = test::sh_quote(test::host_path(f));
        script += "echo '== " + path_utf8(f.filename()) + "'; ffmpeg -hide_banner -v error -nostdin -i " + p +
                  " -f null - 2>&1 | head -3 | sed 's/^/error: /'; "
                  // Copying the packets as they are shows what decoding passes over: decode
                  // times that do not go forward.
                  "ffmpeg -hide_banner -v warning -nostdin -i " + p +
                  " -map 0 -c copy -f mp4 -movflags frag_keyframe+empty_moov -y /dev/null 2>&1 | grep -i 'monoton' | "
                  "head -3 | sed 's/^/error: /'; ffprobe -v error -count_frames -select_streams v:0 "
                  "-show_entries stream=nb_read_frames,duration -of default=nw=1 " + p + " 2>&1; ";
    }
    const test::HostRun run = test::run_host(script, std::chrono::seconds(300));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::map<std::wstring, ElsewhereDecoded> out;
    ElsewhereDecoded* current = nullptr;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("== ")) current = &out[to_wide(line.substr(3))];
        else if (!current) continue;
        else if (line.starts_with("nb_read_frames=")) current->frames = std::strtoull(line.c_str() + 15, nullptr, 10);
        else if (line.starts_with("duration=")) current->seconds = std::strtod(line.c_str() + 9, nullptr);
        else current->errors += line + "\n";
    }
    return out;
}

// The pictures of each fragment of a recording (the picture track is track 1).
std::vector<std::size_t> pictures_per_fragment(const std::string& bytes) {
    std::vector<std::size_t> out;
    for (int n = 0;; ++n) {
        const std::size_t moof = moof_at(bytes, n);
        if (moof == std::string::npos - 4) return out;
        out.push_back(get_u32(bytes, truns_of(bytes, moof).front() + 12));
    }
}

}  // namespace

// The writer's own partial with each kind of damage a crash, a disk or a stray write
// leaves, all recovered in one start: damage stays where it is (a damaged fragment or a
// hole is left out, the fragments after it kept; a decode time is mended from the
// fragments around it), a damaged or implausible index is rebuilt, a torn fragment keeps
// its whole samples, and a partial with no whole frame goes at once. Each published file
// is decoded by ffmpeg without an error, to the pictures of the fragments kept, and lasts
// as long as they do.
TEST_F(RecoveryTest, DamageStaysLocalAndEveryPublishedRecordingDecodesElsewhere) {
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    const std::vector<std::size_t> pictures = pictures_per_fragment(whole);
    ASSERT_EQ(pictures.size(), 5u);
    auto changed = [&](std::size_t at, auto change) {
        std::string bytes = whole;
        change(bytes, at);
        return bytes;
    };
    auto flip = [](std::uint8_t mask) { return [mask](std::string& b, std::size_t at) { b[at] = char(b[at] ^ mask); }; };
    auto set32 = [](std::uint32_t v) { return [v](std::string& b, std::size_t at) { put_u32(b, at, v); }; };
    const std::size_t first = moof_at(whole, 0), second = moof_at(whole, 1), third = moof_at(whole, 2);
    const std::size_t mdhd = whole.find("mdhd") + 4;  // version 1: times, timescale, duration
    const std::size_t first_run = truns_of(whole, first).front();
    // The first fragment's pictures: where their data starts and each one's size.
    const std::size_t data = first + get_u32(whole, first_run + 16);
    std::size_t fifteen = data;
    for (int k = 0; k < 15; ++k) fifteen += get_u32(whole, first_run + 20 + 8 * k + 4);

    struct Case {
        std::wstring stem;
        std::string bytes;
        std::vector<int> kept;    // the fragments (from 0) whose pictures it keeps
        std::size_t extra = 0;    // and whole pictures of a torn fragment
    };
    const std::vector<int> all{0, 1, 2, 3, 4};
    std::vector<Case> cases = {
        {L"mehd-length", changed(whole.find("mehd") + 8, flip(0x40)), all},
        {L"mvhd-type", changed(whole.find("mvhd"), flip(0x01)), all},
        {L"ftyp-type", changed(whole.find("ftyp"), flip(0x01)), all},
        {L"dinf-size", changed(whole.find("dinf") - 1, flip(0x04)), all},
        {L"mdia-size", changed(whole.find("mdia") - 1, flip(0x02)), all},
        {L"entry-size", changed(whole.find("jpeg") - 1, flip(0x08)), all},
        {L"mehd-size", changed(whole.find("mehd") - 1, flip(0x04)), all},
        {L"trex-type", changed(whole.find("trex"), flip(0x01)), all},
        {L"scale-odd", changed(mdhd + 20, set32(0xB4989680u)), all},
        {L"media-length", changed(mdhd + 25, flip(0x30)), all},
        {L"first-mdat-type", changed(whole.find("mdat", first), flip(0x01)), {1, 2, 3, 4}},
        {L"first-tfdt-size", changed(whole.find("tfdt", first) - 1, flip(0x04)), {1, 2, 3, 4}},
        {L"first-tfdt-time", changed(whole.find("tfdt", first) + 9, flip(0xE7)), all},
        {L"third-tfdt-hour", changed(whole.find("tfdt", third) + 8, set32(0x20000000u)), all},
        {L"hole", changed(second, [&](std::string& b, std::size_t at) { std::fill(b.begin() + at, b.begin() + third, '\0'); }),
         {0, 2, 3, 4}},
        {L"torn-in-first", whole.substr(0, fifteen + 100), {}, 15},
    };
    const std::uint32_t pid = gone_pid();
    for (const Case& c : cases) make(c.stem + L".partial-" + w(pid) + L"-1.mp4", c.bytes);
    // Cut off inside its first picture: nothing to keep, and it goes at the first start.
    const std::string no_frame_name = "no-frame.partial-" + std::to_string(pid) + "-1.mp4";
    make(to_wide(no_frame_name), whole.substr(0, data + 100));

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, cases.size()) << test::log_text();
    EXPECT_EQ(counts.removed, 1u);
    EXPECT_FALSE(fs::exists(dir / to_wide(no_frame_name)));
    EXPECT_EQ(log_count("deleted a stale partial that does not play: " + no_frame_name + " (" + std::to_string(data + 100) +
                        " bytes; no whole frame was written before it was cut off)"),
              1u)
        << test::log_text();

    std::vector<fs::path> published;
    for (const Case& c : cases) published.push_back(dir / (c.stem + L"-recovered.mp4"));
    const auto elsewhere = decode_elsewhere(published);
    for (const Case& c : cases) {
        SCOPED_TRACE(to_utf8(c.stem));
        const fs::path file = dir / (c.stem + L"-recovered.mp4");
        if (!fs::exists(file)) {
            ADD_FAILURE() << "not published";
            continue;
        }
        std::size_t want = c.extra;
        for (int k : c.kept) want += pictures[std::size_t(k)];
        const auto found = elsewhere.find(file.filename().native());
        if (found == elsewhere.end()) {
            ADD_FAILURE() << "not decoded by ffmpeg";
            continue;
        }
        const ElsewhereDecoded& got = found->second;
        EXPECT_EQ(got.errors, "");
        EXPECT_EQ(got.frames, want);
        // 30 pictures a second, with no jump in between.
        EXPECT_NEAR(got.seconds, double(want) / 30, 0.1);
        // The program's own reader agrees.
        EXPECT_EQ(decoded_frames(file), want);
    }
    const std::string log = test::log_text();
    EXPECT_NE(log.find("kept 4 whole fragments of hole.partial-" + std::to_string(pid) +
                       "-1.mp4, left out 1 damaged fragments or holes between them"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kept 5 whole fragments of mvhd-type.partial-" + std::to_string(pid) +
                       "-1.mp4, rebuilt its index (moov) from its tracks"),
              std::string::npos);
    EXPECT_NE(log.find("kept 5 whole fragments of first-tfdt-time.partial-" + std::to_string(pid) +
                       "-1.mp4, mended 1 decode times or durations from the fragments around them"),
              std::string::npos);
    EXPECT_NE(log.find("kept 1 whole fragments of torn-in-first.partial-" + std::to_string(pid) +
                       "-1.mp4, cut its torn last fragment to its whole samples"),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().native().find(L".check-"), std::wstring::npos) << entry.path();
    clear_media_standin_selection();
}

namespace {

// What an export leaves when it is cut off: its head and samples, the index it writes last
// missing (the data box runs to the end).
std::string cut_off_export() {
    std::string bytes = be32(24) + "ftypisom" + be32(0x200) + "isomiso2";
    bytes += be32(8) + "free" + be32(0) + "mdat";
    return bytes + std::string(4096, '\x5A');
}

}  // namespace

// An export's partial is not a recording's: cut off, it is removed and the log says an
// export was cut off; finished (its rename failed), it is published; neither is judged as
// a damaged recording.
TEST_F(RecoveryTest, AnExportsPartialIsRemovedWhenCutOffAndPublishedWhenFinished) {
    set_playability_check(nullptr);
    select_media_standin(true);
    const std::uint32_t pid = gone_pid();
    const std::string cut = cut_off_export();
    const std::string cut_name = "clip-trim.partial-export-" + std::to_string(pid) + "-4.mp4";
    make(to_wide(cut_name), cut);
    // A finished export: a whole recording written with its index last.
    const fs::path finished_source = dir / L"finished.mp4";
    {
        MediaFoundationScope media;
        auto writer = create_sink_writer(finished_source, 64, 48, 64, 48, 30, std::nullopt, Mp4Layout::Indexed);
        ASSERT_TRUE(writer) << writer.error().text();
        for (int k = 0; k < 30; ++k)
            ASSERT_TRUE(write_video_frame(*writer, std::vector<std::uint8_t>(64 * 48 * 4, std::uint8_t(k * 8)), k * 333'333, 333'333));
        ASSERT_TRUE(SUCCEEDED(writer->writer->Finalize()));
    }
    const std::string finished = test::read_text(finished_source);
    fs::remove(finished_source);
    make(L"done-crop.partial-export-" + w(pid) + L"-5.mp4", finished);

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.removed, 1u);
    EXPECT_EQ(counts.published, 1u);
    EXPECT_FALSE(fs::exists(dir / to_wide(cut_name)));
    EXPECT_TRUE(test::read_text(dir / L"done-crop-recovered.mp4") == finished);
    const std::string log = test::log_text();
    EXPECT_EQ(log_count("removed an export that was cut off before it was finished: " + cut_name + " (" +
                        std::to_string(cut.size()) + " bytes; it has no index)"),
              1u)
        << log;
    EXPECT_EQ(log_count("recovered a finished export from a stale partial as done-crop-recovered.mp4"), 1u) << log;
    EXPECT_EQ(log.find("deleted a stale partial that does not play"), std::string::npos) << log;
    EXPECT_EQ(count_unrecovered_partials(dir), 0u);
    clear_media_standin_selection();
}

// A folder whose name reads like a partial is nothing a recording left: it is named as a
// folder once a start, neither judged nor counted as waiting for a later start.
TEST_F(RecoveryTest, AFolderNamedLikeAPartialIsLeftAloneAndNotCounted) {
    const std::uint32_t pid = gone_pid();
    const std::string name = "odd.partial-" + std::to_string(pid) + "-1.mp4";
    ASSERT_TRUE(CreateDirectoryW((dir / to_wide(name)).c_str(), nullptr));
    make(L"real.partial-" + w(pid) + L"-2.mp4");
    EXPECT_EQ(count_unrecovered_partials(dir), 1u);
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.handled(), 1u);
    EXPECT_EQ(g_checks.load(), 1);
    EXPECT_TRUE(fs::is_directory(dir / to_wide(name)));
    EXPECT_EQ(count_unrecovered_partials(dir), 0u);
    EXPECT_EQ(log_count("a folder is named like a partial recording; leaving it alone: " + name), 1u) << test::log_text();
    EXPECT_EQ(test::log_text().find("Access denied"), std::string::npos);
}

namespace {

// Where each box of the head starts (ftyp, moov and every box inside the moov).
std::vector<std::size_t> head_boxes(const std::string& bytes, std::size_t from, std::size_t to) {
    static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "edts"};
    std::vector<std::size_t> out;
    while (from + 8 <= to) {
        const std::size_t size = get_u32(bytes, from);
        if (size < 8 || from + size > to) break;
        out.push_back(from);
        const std::string type = bytes.substr(from + 4, 4);
        if (std::ranges::find(containers, type) != containers.end()) {
            const auto inner = head_boxes(bytes, from + 8, from + size);
            out.insert(out.end(), inner.begin(), inner.end());
        } else if (type == "stsd" || type == "dref") {
            const auto inner = head_boxes(bytes, from + 16, from + size);
            out.insert(out.end(), inner.begin(), inner.end());
        }
        from += size;
    }
    return out;
}

}  // namespace

// Every box of the head damaged in its size or its type, one at a time: none of them is
// needed to play the samples, so every copy is published with all of its pictures, and
// ffmpeg decodes each without an error.
TEST_F(RecoveryTest, ADamagedHeadBoxNeverCostsAPicture) {
    set_playability_check(nullptr);
    select_media_standin(true);
    // What is kept is the question here, not how fast: on a loaded machine the check of a
    // damaged copy can outlast the time a start gives it, and a partial kept for a later start
    // says nothing of its pictures.
    set_playability_check_limit_for_testing(std::chrono::seconds(90));
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    const std::size_t first = moof_at(whole, 0);
    std::size_t pictures = 0;
    for (int n = 0; moof_at(whole, n) != std::string::npos - 4; ++n)
        pictures += get_u32(whole, truns_of(whole, moof_at(whole, n)).front() + 12);
    const std::uint32_t pid = gone_pid();
    std::vector<std::wstring> stems;
    // The sound track's boxes are those of the picture track again: they are left as they are.
    const std::size_t sound_track = whole.find("trak", whole.find("trak") + 1) - 4, extends = whole.find("mvex") - 4;
    for (std::size_t box : head_boxes(whole, 0, first)) {
        if (box >= sound_track && box < extends) continue;
        const std::string type = whole.substr(box + 4, 4);
        for (int field = 0; field < 2; ++field) {
            std::string bytes = whole;
            if (field == 0) bytes[box + 3] = char(bytes[box + 3] ^ 0x04);  // its size
            else bytes[box + 4] = char(bytes[box + 4] ^ 0x20);              // its type
            std::wstring stem = std::to_wstring(box) + (field == 0 ? L"-size-" : L"-type-") + to_wide(type);
            std::ranges::replace(stem, L' ', L'_');
            make(stem + L".partial-" + w(pid) + L"-1.mp4", bytes);
            stems.push_back(stem);
        }
    }
    ASSERT_GT(stems.size(), 30u);
    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, stems.size()) << test::log_text();
    EXPECT_EQ(counts.removed, 0u);
    std::vector<fs::path> published;
    for (const std::wstring& stem : stems)
        if (fs::exists(dir / (stem + L"-recovered.mp4"))) published.push_back(dir / (stem + L"-recovered.mp4"));
    const auto elsewhere = decode_elsewhere(published);
    for (const std::wstring& stem : stems) {
        SCOPED_TRACE(to_utf8(stem));
        const auto found = elsewhere.find(stem + L"-recovered.mp4");
        if (found == elsewhere.end()) {
            ADD_FAILURE() << "not published";
            continue;
        }
        EXPECT_EQ(found->second.errors, "");
        EXPECT_EQ(found->second.frames, pictures);
        EXPECT_NEAR(found->second.seconds, double(pictures) / 30, 0.1);
    }
    clear_media_standin_selection();
}

namespace {

// What the damage table below starts from: a recording killed after five seconds (five whole
// fragments without the closing index), the copy of its head a recording keeps beside its
// partial, and the pictures of each fragment.
struct KilledRecording {
    std::string bytes;
    std::string head;  // ftyp and moov, as the copy beside a partial holds them
    std::vector<std::size_t> pictures;
};

// The n-th fragment (from 0) of a recording's bytes: its moof and mdat.
std::string fragment(const std::string& bytes, int n) {
    const std::size_t from = moof_at(bytes, n), to = moof_at(bytes, n + 1);
    return bytes.substr(from, to == std::string::npos - 4 ? std::string::npos : to - from);
}

// A recording made by the writer as ours is, five fragments without the closing index: its
// k-th picture (0-149) shows `grey(k)` from `at(k)` for `lasts(k)`; with sound at `level`, or none.
struct MadeRecording {
    const wchar_t* name;
    std::uint32_t width = 64, height = 48;
    std::optional<float> level;
    std::function<std::uint8_t(int)> grey;
    std::function<std::int64_t(int)> at = [](int k) { return k * 333'333; };
    std::function<std::int64_t(int)> lasts = [](int) { return std::int64_t(333'333); };
};

std::string made_recording(const fs::path& dir, const MadeRecording& r) {
    const fs::path file = dir / r.name;
    {
        MediaFoundationScope media;
        const auto sound = r.level ? std::optional(AudioStreamFormat{48000, 2}) : std::nullopt;
        auto w = create_sink_writer(file, r.width, r.height, r.width, r.height, 30, sound, Mp4Layout::Fragmented);
        EXPECT_TRUE(w) << w.error().text();
        if (!w) return {};
        std::int64_t audio_clock = 0;
        for (int k = 0; k < 150; ++k) {
            std::vector<std::uint8_t> frame(std::size_t(r.width) * r.height * 4, r.grey(k));
            EXPECT_TRUE(write_video_frame(*w, frame, r.at(k), r.lasts(k)));
            if (!r.level) continue;
            auto d = write_audio_samples(*w, std::vector<float>(3200, *r.level), 48000, 2, audio_clock);
            EXPECT_TRUE(d);
            audio_clock += d.value_or(0);
        }
        EXPECT_TRUE(SUCCEEDED(w->writer->Finalize()));
    }
    return without_index(file);
}

// Another recording, of another size and picture.
std::string other_recording(const fs::path& dir) {
    return made_recording(dir, {.name = L"other.mp4", .width = 96, .height = 64, .level = -0.5f,
                                .grey = [](int k) { return std::uint8_t(200 - k); }});
}

// A recording without sound, of the same picture size.
std::string silent_recording(const fs::path& dir) {
    return made_recording(dir, {.name = L"silent.mp4", .grey = [](int k) { return std::uint8_t(90 + k); }});
}

// Another recording of the same size, with sound, whose pictures from its third fragment on
// come 5 ms later than ours, `step` apart: that fragment starts about where ours does and, at
// another pace, ends elsewhere.
std::string alike_recording(const fs::path& dir, std::int64_t step) {
    const std::wstring name = L"alike-" + std::to_wstring(step) + L".mp4";
    return made_recording(
        dir, {.name = name.c_str(), .level = 0.5f, .grey = [](int k) { return std::uint8_t(250 - k); },
              .at = [step](int k) { return k < 60 ? k * 333'333 : 60 * 333'333 + 50'000 + (k - 60) * step; },
              .lasts = [step](int k) { return k < 60 ? std::int64_t(333'333) : step; }});
}

// Another recording made as ours is (test::fragmented_recording): the same size, tracks and
// pace, its pictures on the same ticks; only what they show differs (250 - k grey where ours
// show 40 + k).
std::string twin_recording(const fs::path& dir) {
    return made_recording(dir, {.name = L"twin.mp4", .level = 0.25f, .grey = [](int k) { return std::uint8_t(250 - k); }});
}

// The bytes with every mark of a recording turned into free space of its size: what a
// writer that marks nothing (an older version's) leaves.
std::string unmarked(std::string bytes) {
    const std::string mark = recording_identity_box({}).substr(4, 20);  // its type and extended type
    for (std::size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 4)) bytes.replace(at, 4, "free");
    return bytes;
}

// The grey of each picture of a video (its middle pixel's green), in order.
std::vector<int> grey_levels(const fs::path& video) {
    test::ReaderThreadScope scope;
    std::vector<int> out;
    auto v = open_video_reader(video, ReaderStreams::VideoOnly);
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    if (!v) return out;
    for (;;) {
        auto frame = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        EXPECT_TRUE(frame) << (frame ? "" : frame.error().text());
        if (!frame || !*frame) break;
        const auto& bytes = (*frame)->bytes;
        out.push_back(int(bytes[(std::size_t(v->height / 2) * v->width + v->width / 2) * 4 + 1]));
    }
    return out;
}

// The lengths a file's head gives, in seconds: the movie's (mvhd), the fragments' (mehd),
// and each track's (tkhd in the movie's timescale, mdhd in its own), the picture track's
// apart. -1 where the head has no such box.
struct HeadLengths {
    double movie = -1, fragments = -1;
    double video_track = -1, video_media = -1;
    double longest_track = -1;
    std::size_t tracks = 0, tracks_with_length = 0;
};

HeadLengths head_lengths(const std::string& bytes) {
    HeadLengths out;
    auto u = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
        return v;
    };
    // A full box's field after its version and flags: at `narrow` in version 0, `wide` in 1.
    auto field = [&](std::size_t body, std::size_t narrow, std::size_t wide, bool wide_field) {
        const bool v1 = bytes[body] == 1;
        return u(body + 4 + (v1 ? wide : narrow), v1 && wide_field ? 8 : 4);
    };
    struct Box {
        std::string type;
        std::size_t body = 0, end = 0;
    };
    auto children = [&](std::size_t from, std::size_t to) {
        std::vector<Box> kids;
        for (std::size_t at = from; at + 8 <= to;) {
            const std::size_t size = std::size_t(u(at, 4));
            if (size < 8 || at + size > to) break;
            kids.push_back({bytes.substr(at + 4, 4), at + 8, at + size});
            at += size;
        }
        return kids;
    };
    std::uint64_t movie_scale = 1;
    for (const Box& top : children(0, bytes.size())) {
        if (top.type != "moov") continue;
        for (const Box& m : children(top.body, top.end))
            if (m.type == "mvhd") {
                movie_scale = std::max<std::uint64_t>(field(m.body, 8, 16, false), 1);
                out.movie = double(field(m.body, 12, 20, true)) / double(movie_scale);
            }
        for (const Box& m : children(top.body, top.end)) {
            if (m.type == "mvex")
                for (const Box& x : children(m.body, m.end))
                    if (x.type == "mehd") out.fragments = double(field(x.body, 0, 0, true)) / double(movie_scale);
            if (m.type != "trak") continue;
            ++out.tracks;
            double track = -1, media = -1;
            bool video = false;
            for (const Box& t : children(m.body, m.end)) {
                if (t.type == "tkhd") track = double(field(t.body, 16, 24, true)) / double(movie_scale);
                if (t.type != "mdia") continue;
                for (const Box& d : children(t.body, t.end)) {
                    if (d.type == "mdhd")
                        media = double(field(d.body, 12, 20, true)) / double(std::max<std::uint64_t>(field(d.body, 8, 16, false), 1));
                    if (d.type == "hdlr") video = bytes.substr(d.body + 8, 4) == "vide";
                }
            }
            out.longest_track = std::max(out.longest_track, track);
            if (track > 0 && media > 0) ++out.tracks_with_length;
            if (video) {
                out.video_track = track;
                out.video_media = media;
            }
        }
    }
    return out;
}

KilledRecording killed_recording_with_head(const fs::path& dir) {
    KilledRecording r;
    r.bytes = killed_recording(dir);
    if (r.bytes.empty()) return r;
    r.head = r.bytes.substr(0, moof_at(r.bytes, 0));
    r.pictures = pictures_per_fragment(r.bytes);
    return r;
}

}  // namespace

// The writer copies a recording's head beside its partial as soon as it is in the file:
// the copy holds the partial's ftyp and moov exactly, while the recording is still written.
TEST_F(RecoveryTest, ARecordingKeepsACopyOfItsHeadBesideItsPartial) {
    select_media_standin(true);
    const fs::path partial = dir / L"clip.partial-1-1.mp4";
    {
        MediaFoundationScope media;
        auto w = create_sink_writer(partial, 64, 48, 64, 48, 30, AudioStreamFormat{48000, 2}, Mp4Layout::Fragmented);
        ASSERT_TRUE(w) << w.error().text();
        w->head_copy_of = partial;
        std::int64_t audio_clock = 0;
        for (int k = 0; k < 45; ++k) {
            std::vector<std::uint8_t> frame(64 * 48 * 4, std::uint8_t(40 + k));
            ASSERT_TRUE(write_video_frame(*w, frame, k * 333'333, 333'333));
            auto d = write_audio_samples(*w, std::vector<float>(3200, 0.25f), 48000, 2, audio_clock);
            ASSERT_TRUE(d);
            audio_clock += *d;
        }
        EXPECT_TRUE(w->head_copied);
        const std::string written = test::read_text(partial);
        const std::size_t first = written.find("moof");
        ASSERT_NE(first, std::string::npos);  // a fragment is out: the recording is under way
        ASSERT_TRUE(fs::exists(head_copy_path(partial)));
        EXPECT_TRUE(test::read_text(head_copy_path(partial)) == written.substr(0, first - 4));
        EXPECT_EQ(head_copy_path(partial).filename(), L"clip.partial-1-1.mp4.head");
        EXPECT_TRUE(SUCCEEDED(w->writer->Finalize()));
    }
    // The head, and so its copy, carries the recording's mark, and so does every fragment;
    // another recording's mark is another.
    const auto mark = recording_identity_in(test::read_text(head_copy_path(partial)));
    ASSERT_TRUE(mark);
    const std::string finished = test::read_text(partial);
    int fragments = 0;
    for (std::size_t m = moof_at(finished, 0); m != std::string::npos - 4; m = moof_at(finished, ++fragments))
        EXPECT_EQ(recording_identity_in(finished.substr(m, get_u32(finished, m))), mark) << "fragment " << fragments + 1;
    EXPECT_GE(fragments, 2);
    const auto other = recording_identity_in(killed_recording(dir));
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *mark);
    // Removed with the partial.
    remove_head_copy(partial);
    EXPECT_FALSE(fs::exists(head_copy_path(partial)));
    clear_media_standin_selection();
}

// The writer's own partial with each kind of damage of a crash, a disk or a stray write,
// all recovered in one start. Each published file is read by ffmpeg without an error of
// any kind (a timing error among them), to the pictures kept, and lasts as long as they do.
TEST_F(RecoveryDamage, EveryPublishedRecordingPlaysItsWholeSamplesInOrder) {
    set_playability_check(nullptr);
    select_media_standin(true);
    // What is kept is the question here, not how fast: on a loaded machine the check of a
    // damaged copy can outlast the time a start gives it, and a partial kept for a later start
    // says nothing of its pictures.
    set_playability_check_limit_for_testing(std::chrono::seconds(90));
    const KilledRecording rec = killed_recording_with_head(dir);
    ASSERT_FALSE(rec.bytes.empty());
    ASSERT_EQ(rec.pictures.size(), 5u);
    const std::string& whole = rec.bytes;

    struct Case {
        std::wstring stem;
        std::string bytes;
        std::vector<int> kept;            // the fragments (from 0) whose pictures it keeps
        bool head_copy = true;            // the copy of its head lies beside it
        std::vector<std::string> logged;  // what the log says of it
        std::size_t less = 0;             // pictures of kept fragments that are left out
        std::optional<double> seconds;    // how long it lasts, when not its pictures' 30 a second
        std::size_t extra = 0;            // whole pictures of a torn fragment that it keeps
    };
    auto zeroed = [](std::string bytes, std::size_t from, std::size_t to) {
        std::fill(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(std::min(to, bytes.size())), '\0');
        return bytes;
    };
    std::vector<Case> cases = {
        // A page lost to a crash: ftyp, the whole moov and the start of fragment 1.
        {L"zeroed-head", zeroed(whole, 0, 4096), {1, 2, 3, 4}, true,
         {", took its index (moov) from the copy kept beside it"}},
    };
    // Times that would run backwards, fragments out of order, again, or of another recording.
    const std::string other = other_recording(dir);
    ASSERT_FALSE(other.empty());
    auto frag = [&](int n) { return fragment(whole, n); };
    const std::string& head = rec.head;
    std::string renumbered = fragment(other, 2);  // another recording's, with a number of its own
    put_u32(renumbered, renumbered.find("mfhd") + 8, 9);
    cases.push_back({L"swapped", head + frag(0) + frag(1) + frag(3) + frag(2) + frag(4), {0, 1, 2, 3, 4}, true,
                     {"moved fragment 3 to its place"}});
    cases.push_back({L"duplicated", head + frag(0) + frag(1) + frag(2) + frag(2) + frag(3) + frag(4), {0, 1, 2, 3, 4}, true,
                     {"left out a repeat of fragment 3"}});
    cases.push_back({L"repeated", whole + frag(0) + frag(1) + frag(2), {0, 1, 2, 3, 4}, true,
                     {"left out a repeat of fragment 1, left out a repeat of fragment 2, left out a repeat of fragment 3"}});
    cases.push_back({L"foreign", head + frag(0) + frag(1) + frag(2) + frag(3) + fragment(other, 2) + frag(4),
                     {0, 1, 2, 3, 4}, true, {"left out a fragment numbered 3 of another recording"}});
    cases.push_back({L"foreign-numbered", head + frag(0) + frag(1) + renumbered + frag(2) + frag(3) + frag(4),
                     {0, 1, 2, 3, 4}, true, {"left out a fragment numbered 9 of another recording"}});
    cases.push_back({L"lost-first", head + frag(1) + frag(2) + frag(3) + frag(4), {1, 2, 3, 4}, true,
                     {"lost the fragments before fragment 2 (the rest starts at 0 s)"}});
    // Another recording's fragment that holds our fragment's number, before ours: what it
    // carries (pictures of another size) tells; ours is kept in its place.
    cases.push_back({L"foreign-before", head + frag(0) + frag(1) + fragment(other, 2) + frag(2) + frag(3) + frag(4),
                     {0, 1, 2, 3, 4}, true, {"left out a fragment numbered 3 of another recording"}});
    // Another recording's of the same size and tracks, holding our fragment's number, before
    // ours: it goes on from the fragment before it, and leads to the one after ours not at all
    // (at a slower pace) or less exactly than ours (at our pace).
    for (const auto& [stem, step] : {std::pair{L"foreign-before-slower", std::int64_t(344'827)},
                                     std::pair{L"foreign-before-alike", std::int64_t(333'333)}}) {
        const std::string alike = alike_recording(dir, step);
        ASSERT_FALSE(alike.empty());
        cases.push_back({stem, head + frag(0) + frag(1) + fragment(alike, 2) + frag(2) + frag(3) + frag(4),
                         {0, 1, 2, 3, 4}, true, {"left out a fragment numbered 3 of another recording"}});
    }
    // Another recording made alike, its fragment holding our fragment's number, on the same
    // ticks and with pictures of the same size, before ours: nothing in its numbers, times or
    // sizes tells, the mark each recording puts in its fragments does. Ours is kept in its
    // place, and so it is against such a fragment without a mark; a partial of a writer
    // that marks nothing still loses a fragment of another size, marked or not.
    const std::string twin = twin_recording(dir);
    ASSERT_FALSE(twin.empty());
    {
        const std::size_t ours = moof_at(whole, 2), theirs = moof_at(twin, 2);
        ASSERT_EQ(whole.substr(body_of(whole, ours, "tfdt"), 16), twin.substr(body_of(twin, theirs, "tfdt"), 16));
        ASSERT_EQ(whole.substr(body_of(whole, ours, "tfdt", 1), 16), twin.substr(body_of(twin, theirs, "tfdt", 1), 16));
        const std::size_t run = truns_of(whole, ours).front(), their_run = truns_of(twin, theirs).front();
        ASSERT_EQ(get_u32(whole, run + 12), get_u32(twin, their_run + 12));
        for (std::uint32_t k = 0; k < get_u32(whole, run + 12); ++k)
            ASSERT_EQ(get_u32(whole, run + 20 + 8 * k), get_u32(twin, their_run + 20 + 8 * k));
    }
    cases.push_back({L"foreign-before-twin", head + frag(0) + frag(1) + fragment(twin, 2) + frag(2) + frag(3) + frag(4),
                     {0, 1, 2, 3, 4}, true, {"left out a fragment numbered 3 of another recording"}});
    // The same with the head lost to a zeroed page: the copy beside the partial carries the mark.
    cases.push_back({L"foreign-before-twin-zeroed-head",
                     zeroed(head + frag(0) + frag(1) + fragment(twin, 2) + frag(2) + frag(3) + frag(4), 0, 4096), {1, 2, 3, 4},
                     true,
                     {", took its index (moov) from the copy kept beside it",
                      "left out a fragment numbered 3 of another recording"}});
    cases.push_back({L"foreign-before-twin-unmarked",
                     head + frag(0) + frag(1) + unmarked(fragment(twin, 2)) + frag(2) + frag(3) + frag(4), {0, 1, 2, 3, 4}, true,
                     {"left out a fragment numbered 3 of another recording"}});
    cases.push_back({L"foreign-before-old",
                     unmarked(head + frag(0) + frag(1)) + fragment(other, 2) + unmarked(frag(2) + frag(3) + frag(4)),
                     {0, 1, 2, 3, 4}, false, {"left out a fragment numbered 3 of another recording"}});
    // A first fragment of a recording without sound, before our first: ours has the
    // recording's tracks and is kept.
    const std::string silent = silent_recording(dir);
    ASSERT_FALSE(silent.empty());
    cases.push_back({L"foreign-first-silent", head + fragment(silent, 0) + frag(0) + frag(1) + frag(2) + frag(3) + frag(4),
                     {0, 1, 2, 3, 4}, true, {"left out a fragment numbered 1 of another recording"}});
    // A fragment's number rewritten lower by a flipped byte (to that of an earlier one, to 1):
    // its times fit where it lies, and it stays there.
    for (const auto& [stem, n, number] : {std::tuple{L"renumbered-lower", 3, 2u}, std::tuple{L"renumbered-to-1", 2, 1u}}) {
        std::string bytes = whole;
        put_u32(bytes, bytes.find("mfhd", moof_at(bytes, n)) + 8, number);
        cases.push_back({stem, bytes, {0, 1, 2, 3, 4}, true, {}});
    }
    // The last fragment's samples all zeros (its index written, its data not): left out as
    // such a fragment anywhere else is.
    {
        const std::size_t last = moof_at(whole, 4), data = whole.find("mdat", last) + 4;
        std::string bytes = whole;
        std::fill(bytes.begin() + std::ptrdiff_t(data), bytes.end(), '\0');
        cases.push_back({L"zeroed-last", bytes, {0, 1, 2, 3}, true, {}});
    }
    // Two flipped bytes in the headers of fragments 2 and 4, at the same place in each: in the
    // decode time (a second on, a tick back), in the first picture's duration (longer,
    // shorter), in the first sound sample's duration, in the fragment's number.
    struct Flip {
        const wchar_t* stem;
        std::function<std::size_t(const std::string&, std::size_t)> at;  // from the moof
        std::uint8_t mask;
    };
    const Flip flips[] = {
        {L"flip-time-second", [](const std::string& b, std::size_t m) { return body_of(b, m, "tfdt") + 4 + 4; }, 0x01},
        {L"flip-time-tick", [](const std::string& b, std::size_t m) { return body_of(b, m, "tfdt") + 4 + 7; }, 0x01},
        {L"flip-picture-longer", [](const std::string& b, std::size_t m) { return truns_of(b, m).front() + 20 + 1; }, 0x10},
        {L"flip-picture-shorter", [](const std::string& b, std::size_t m) { return truns_of(b, m).front() + 20 + 1; }, 0x04},
        {L"flip-sound-longer", [](const std::string& b, std::size_t m) { return truns_of(b, m).back() + 20 + 2; }, 0x40},
        {L"flip-number", [](const std::string& b, std::size_t m) { return b.find("mfhd", m) + 8; }, 0x80},
        // In the mark the recording puts in each fragment: a byte of its identity.
        {L"flip-mark", [&](const std::string& b, std::size_t m) { return b.find(recording_identity_box({}).substr(4, 20), m) + 25; }, 0x20},
    };
    for (const Flip& f : flips) {
        std::string bytes = whole;
        for (int n : {1, 3}) {
            const std::size_t at = f.at(bytes, moof_at(bytes, n));
            bytes[at] = char(bytes[at] ^ f.mask);
        }
        cases.push_back({f.stem, bytes, {0, 1, 2, 3, 4}, true, {}});
    }

    // Zeros where pictures were: a power loss (cut at P, zeros from the 4 KB boundary below P)
    // and zero pages inside a fragment's data. The pictures they touch are left out; those
    // inside a fragment give their time to the picture before them, which stays on screen.
    struct Picture {
        std::size_t from = 0, to = 0;
    };
    auto pictures_of = [&](int n) {
        const std::size_t moof = moof_at(whole, n), run = truns_of(whole, moof).front();
        std::vector<Picture> out;
        std::size_t at = moof + get_u32(whole, run + 16);
        for (std::uint32_t k = 0; k < get_u32(whole, run + 12); ++k) {
            const std::size_t size = get_u32(whole, run + 20 + 8 * k + 4);
            out.push_back({at, at + size});
            at += size;
        }
        return out;
    };
    auto touched = [](const std::vector<Picture>& pictures, std::size_t from, std::size_t to) {
        return std::size_t(std::ranges::count_if(pictures, [&](const Picture& p) { return p.to > from && p.from < to; }));
    };
    constexpr std::size_t PAGE = 4096;
    {
        const std::vector<Picture> fourth = pictures_of(3);
        for (std::size_t into : {std::size_t(5000), std::size_t(9000)}) {
            const std::size_t cut = fourth.front().from + into, zeros = cut / PAGE * PAGE;
            ASSERT_LT(cut, fourth.back().to);
            const std::size_t whole_pictures = fourth.size() - touched(fourth, zeros, whole.size());
            cases.push_back({L"power-loss-" + std::to_wstring(into), zeroed(whole.substr(0, cut), zeros, cut), {0, 1, 2}, true,
                             {", cut its torn last fragment to its whole samples"}});
            cases.back().extra = whole_pictures;
        }
        // Cut in the sound after the pictures: every picture of fragment 4 is whole.
        const std::size_t cut = fourth.back().to + 3 * PAGE + 100;
        cases.push_back({L"power-loss-sound", zeroed(whole.substr(0, cut), cut / PAGE * PAGE, cut), {0, 1, 2}, true, {}});
        cases.back().extra = fourth.size();
    }
    {
        const std::vector<Picture> third = pictures_of(2);
        const std::size_t page = (third.front().from + PAGE - 1) / PAGE * PAGE;
        const std::vector<std::vector<std::size_t>> pages = {{page}, {page, page + PAGE}, {page, page + 2 * PAGE, page + 3 * PAGE}};
        for (const std::vector<std::size_t>& zero : pages) {
            std::string bytes = whole;
            for (std::size_t p : zero) {
                ASSERT_LE(p + PAGE, third.back().to);
                bytes = zeroed(bytes, p, p + PAGE);
            }
            const std::size_t lost = std::size_t(std::ranges::count_if(third, [&](const Picture& picture) {
                return std::ranges::any_of(zero, [&](std::size_t p) { return touched({picture}, p, p + PAGE) > 0; });
            }));
            cases.push_back({L"zero-pages-" + std::to_wstring(zero.size()), bytes, {0, 1, 2, 3, 4}, true,
                             {"left out " + std::to_string(lost) + " samples whose data is not whole"}, lost, 5.0});
        }
    }

    const std::uint32_t pid = gone_pid();
    auto name_of = [&](const std::wstring& stem) { return stem + L".partial-" + w(pid) + L"-1.mp4"; };
    for (const Case& c : cases) {
        make(name_of(c.stem), c.bytes);
        if (c.head_copy) make(name_of(c.stem) + L".head", rec.head);
    }
    // A partial of an older version, with no copy of its head: what its own head cannot
    // describe does not play, but its fragments are there: it is set aside under a name of
    // its own, never deleted, and the recovery says where.
    const std::wstring old_name = name_of(L"zeroed-head-old");
    make(old_name, zeroed(whole, 0, 4096));

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, cases.size()) << test::log_text();
    EXPECT_EQ(counts.removed, 0u);
    EXPECT_FALSE(fs::exists(dir / old_name));
    ASSERT_EQ(counts.set_aside.size(), 1u);
    EXPECT_EQ(counts.set_aside.front(), dir / L"zeroed-head-old-damaged.mp4");
    EXPECT_TRUE(test::read_text(dir / L"zeroed-head-old-damaged.mp4") == zeroed(whole, 0, 4096));
    EXPECT_EQ(log_count("set aside a stale partial that does not play but holds recorded fragments: " + to_utf8(old_name) +
                        " as zeroed-head-old-damaged.mp4"),
              1u);

    std::vector<fs::path> published;
    for (const Case& c : cases) published.push_back(dir / (c.stem + L"-recovered.mp4"));
    const auto elsewhere = decode_elsewhere(published);
    // Where a fragment of another recording competed with ours for its place, the pictures
    // kept are ours: nearer 40 + k grey than the other's 250 - k (the reader's conversion
    // moves greys a little), wherever the two lie apart.
    for (const auto& [stem, first] : {std::pair{L"foreign-before-twin", 0}, std::pair{L"foreign-before-twin-unmarked", 0},
                                       std::pair{L"foreign-before-twin-zeroed-head", int(rec.pictures[0])}}) {
        SCOPED_TRACE(to_utf8(stem));
        const std::vector<int> greys = grey_levels(dir / (std::wstring(stem) + L"-recovered.mp4"));
        ASSERT_EQ(int(greys.size()), 150 - first);
        for (int k = first; k < 150; ++k) {
            if (std::abs(210 - 2 * k) < 30) continue;
            const int grey = greys[std::size_t(k - first)];
            EXPECT_LT(std::abs(grey - (40 + k)), std::abs(grey - (250 - k))) << "picture " << k;
        }
    }
    const std::string log = test::log_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(to_utf8(c.stem));
        // The copy goes with the partial.
        EXPECT_FALSE(fs::exists(dir / (name_of(c.stem) + L".head")));
        const fs::path file = dir / (c.stem + L"-recovered.mp4");
        const auto found = elsewhere.find(file.filename().native());
        if (!fs::exists(file) || found == elsewhere.end()) {
            ADD_FAILURE() << "not published";
            continue;
        }
        std::size_t want = 0;
        for (int k : c.kept) want += rec.pictures[std::size_t(k)];
        want = want + c.extra - c.less;
        const ElsewhereDecoded& got = found->second;
        EXPECT_EQ(got.errors, "");
        EXPECT_EQ(got.frames, want);
        // 30 pictures a second from 0, with no jump in between.
        EXPECT_NEAR(got.seconds, c.seconds.value_or(double(want) / 30), 0.1);
        EXPECT_EQ(decoded_frames(file), want);
        // Its head says how long it is, as a finished recording's does: every length field,
        // the picture track's that of its pictures.
        const HeadLengths lengths = head_lengths(test::read_text(file));
        EXPECT_NEAR(lengths.video_media, got.seconds, 0.05);
        EXPECT_NEAR(lengths.video_track, got.seconds, 0.05);
        EXPECT_EQ(lengths.tracks_with_length, lengths.tracks);
        EXPECT_NEAR(lengths.movie, lengths.longest_track, 0.002);
        EXPECT_NEAR(lengths.fragments, lengths.movie, 0.002);
        for (const std::string& words : c.logged) {
            const std::size_t line = log.find(to_utf8(name_of(c.stem)));
            EXPECT_NE(line == std::string::npos ? line : log.find(words, line), std::string::npos) << words << "\n" << log;
        }
    }
    clear_media_standin_selection();
}

// A recording cut off before its writer finished keeps its head's first lengths (0): the
// video editor and every reader of its length go by its samples, and writing the true
// lengths into its head makes it say so itself.
TEST_F(RecoveryTest, AnUnfinishedRecordingLastsAsLongAsItsSamples) {
    select_media_standin(true);
    // What a recording's partial holds while it is written: the head as the writer put it
    // first, then the fragments out so far.
    std::string killed;
    {
        MediaFoundationScope media;
        auto w = create_sink_writer(dir / L"writing.mp4", 64, 48, 64, 48, 30, AudioStreamFormat{48000, 2}, Mp4Layout::Fragmented);
        ASSERT_TRUE(w) << w.error().text();
        std::int64_t audio_clock = 0;
        for (int k = 0; k < 150; ++k) {
            std::vector<std::uint8_t> frame(64 * 48 * 4, std::uint8_t(40 + k));
            ASSERT_TRUE(write_video_frame(*w, frame, k * 333'333, 333'333));
            auto d = write_audio_samples(*w, std::vector<float>(3200, 0.25f), 48000, 2, audio_clock);
            ASSERT_TRUE(d);
            audio_clock += *d;
        }
        killed = test::read_text(dir / L"writing.mp4");
        EXPECT_TRUE(SUCCEEDED(w->writer->Finalize()));
    }
    std::size_t pictures = 0;
    for (std::size_t n : pictures_per_fragment(killed)) pictures += n;
    ASSERT_GE(pictures, 90u);
    const double seconds = double(pictures) / 30;
    const fs::path file = make(L"killed.mp4", killed);
    const HeadLengths before = head_lengths(killed);
    EXPECT_EQ(before.video_media, 0.0);
    EXPECT_EQ(before.movie, 0.0);
    // The length any reader of the program's gets: that of the pictures (within a frame), with
    // the head as the writer left it (0) and with a head that says a second.
    std::string says_a_second = killed;
    for (const char* box : {"mvhd", "mehd"}) {
        const std::size_t body = says_a_second.find(box) + 4;
        ASSERT_EQ(says_a_second[body], '\1');  // version 1: 64-bit lengths
        const std::size_t at = body + 4 + (std::string_view(box) == "mvhd" ? 20 : 0);
        put_u32(says_a_second, at, 0);
        put_u32(says_a_second, at + 4, 1000);  // the movie's timescale is 1000
    }
    const fs::path wrong = make(L"says-a-second.mp4", says_a_second);
    for (const fs::path& f : {file, wrong}) {
        SCOPED_TRACE(path_utf8(f.filename()));
        test::ReaderThreadScope scope;
        auto v = open_video_reader(f, ReaderStreams::VideoOnly);
        ASSERT_TRUE(v) << v.error().text();
        const auto length = video_duration(*v);
        ASSERT_TRUE(length) << length.error().text();
        EXPECT_NEAR(double(*length), double(pictures) * 333'333, 333'333.0);  // in 100 ns
    }
    EXPECT_EQ(head_lengths(says_a_second).movie, 1.0);
    ASSERT_TRUE(write_true_lengths(file));
    const HeadLengths after = head_lengths(test::read_text(file));
    EXPECT_NEAR(after.video_media, seconds, 0.001);
    EXPECT_NEAR(after.video_track, seconds, 0.001);
    EXPECT_EQ(after.tracks_with_length, after.tracks);
    EXPECT_NEAR(after.movie, after.longest_track, 0.001);
    EXPECT_NEAR(after.fragments, after.movie, 0.001);
    // Nothing else of it changed.
    const std::string written = test::read_text(file);
    EXPECT_EQ(written.size(), killed.size());
    EXPECT_TRUE(written.substr(moof_at(written, 0)) == killed.substr(moof_at(killed, 0)));
    clear_media_standin_selection();
}

// A GIF that was asked for and not written whole (a session end that left no time for it,
// a kill while it was written) is made at the next start from its recording, published or
// recovered beside it, one frame per 100 ms as the recorder makes it; with no recording
// left its partial goes.
TEST_F(RecoveryTest, AGifThatWasNotWrittenIsMadeFromItsRecording) {
    set_playability_check(nullptr);
    select_media_standin(true);
    set_gif_from_recording(export_gif_of_recording);
    const std::uint32_t pid = gone_pid();
    // Published before the end: its GIF's partial is the empty mark of a GIF to write.
    (void)test::fragmented_recording(dir / L"ended.mp4", 45);
    make(L"ended.partial-" + w(pid) + L"-1.gif", "");
    // Killed while its GIF was written: a GIF cut short.
    (void)test::fragmented_recording(dir / L"killed.mp4", 45);
    make(L"killed.partial-" + w(pid) + L"-2.gif", one_pixel_gif().substr(0, 20));
    // Killed while it recorded: its recording is recovered, and its GIF made from that.
    make(L"cut.partial-" + w(pid) + L"-3.mp4", killed_recording(dir));
    make(L"cut.partial-" + w(pid) + L"-3.gif", "");
    // No recording to make it from: none at all, or one that plays in no form (set aside).
    make(L"gone.partial-" + w(pid) + L"-4.gif", "");
    std::string headless = killed_recording(dir);
    std::fill(headless.begin(), headless.begin() + 4096, '\0');
    make(L"lost.partial-" + w(pid) + L"-5.mp4", headless);
    make(L"lost.partial-" + w(pid) + L"-5.gif", "");

    const StaleRecovery counts = recover_stale_recordings(dir);
    EXPECT_EQ(counts.published, 4u) << test::log_text();
    EXPECT_EQ(counts.removed, 2u);
    EXPECT_EQ(counts.set_aside.size(), 1u);
    struct Made {
        const wchar_t* gif;
        std::uint32_t frames;  // one per 100 ms of the recording
    };
    for (const Made& m : {Made{L"ended.gif", 15}, Made{L"killed.gif", 15}, Made{L"cut-recovered.gif", 50}}) {
        SCOPED_TRACE(to_utf8(m.gif));
        const auto frames = count_gif_frames(dir / m.gif);
        ASSERT_TRUE(frames) << frames.error().text();
        EXPECT_EQ(*frames, m.frames);
    }
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().native().find(L".partial-"), std::wstring::npos) << entry.path();
    EXPECT_EQ(log_count("made the GIF of cut-recovered.mp4 that was asked for and not written: cut-recovered.gif"), 1u);
    set_gif_from_recording(nullptr);
    clear_media_standin_selection();
}

namespace {

// A recovery whose check never answers, in a process of its own that the test ends.
QC_TEST_CHILD(recover_with_stuck_check) {
    if (args.empty()) return 2;
    set_playability_check(nullptr);
    select_media_standin(true);
    set_playability_check_limit_for_testing(std::chrono::seconds(120));
    (void)recover_stale_recordings(fs::path(to_wide(args[0])));
    return 0;
}

// The processes whose parent is `pid`.
std::vector<DWORD> children_of(DWORD pid) {
    std::vector<DWORD> out;
    const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == pid) out.push_back(entry.th32ProcessID);
    return out;
}

}  // namespace

// A check process never outlives the program that started it: ended (here killed) in the
// middle of a check that does not answer, the check goes with it.
TEST_F(RecoveryTest, ACheckEndsWithTheProgramThatStartedIt) {
    select_media_standin(true);
    const std::string whole = killed_recording(dir);
    ASSERT_FALSE(whole.empty());
    make(L"stuck.partial-" + w(gone_pid()) + L"-1.mp4", whole + "x");
    SetEnvironmentVariableW(L"QC_TEST_STUCK_PLAYABILITY_CHECK", L"stuck");
    UniqueHandle recovery = test::start_child("recover_with_stuck_check", {path_utf8(dir)});
    SetEnvironmentVariableW(L"QC_TEST_STUCK_PLAYABILITY_CHECK", nullptr);
    ASSERT_TRUE(recovery);
    std::vector<DWORD> checks;
    ASSERT_TRUE(test::wait_without_pumping([&] { return !(checks = children_of(GetProcessId(recovery.get()))).empty(); },
                                           std::chrono::seconds(60)));
    ASSERT_EQ(checks.size(), 1u);
    UniqueHandle check(OpenProcess(SYNCHRONIZE, FALSE, checks.front()));
    ASSERT_TRUE(check);
    EXPECT_EQ(WaitForSingleObject(check.get(), 0), DWORD(WAIT_TIMEOUT));  // stuck
    TerminateProcess(recovery.get(), 9);
    EXPECT_EQ(WaitForSingleObject(check.get(), 20'000), DWORD(WAIT_OBJECT_0));
    clear_media_standin_selection();
}

namespace {

// Stands in for a check process of the program's: marked as one, it waits to be ended.
QC_TEST_CHILD(pretend_check) {
    const UniqueHandle mark(CreateEventW(nullptr, TRUE, FALSE, playability_check_mark_name(GetCurrentProcessId()).c_str()));
    Sleep(60'000);
    return 0;
}

// Starts the child named by its argument outside any job and ends: the child is left with
// no starter.
QC_TEST_CHILD(leave_behind) {
    if (args.empty()) return 2;
    return test::start_child(args[0]) ? 0 : 1;
}

// The one process whose parent is `pid`, once there is one (0 after the time-out).
DWORD child_of(DWORD pid) {
    std::vector<DWORD> found;
    (void)test::wait_without_pumping([&] { return !(found = children_of(pid)).empty(); }, std::chrono::seconds(20));
    return found.empty() ? 0 : found.front();
}

// Starts this program suspended with a check's command line, outside any job, and ends: a
// check that never ran, left with no starter.
QC_TEST_CHILD(leave_suspended_check) {
    std::wstring exe(MAX_PATH, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size())));
    std::wstring command = L"\"" + exe + L"\" --playability-check \"C:\\nowhere.mp4\"";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

bool marked_as_check(DWORD pid) {
    return static_cast<bool>(UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, playability_check_mark_name(pid).c_str())));
}

}  // namespace

// A check of the program's own left running when its starter ended (a kill at a moment that
// left it outside its job, an older version's) is ended by the next recovery; one whose
// starter still runs, and a process that is no check, are left alone.
TEST_F(RecoveryTest, ARecoveryEndsChecksLeftFromBefore) {
    // The process a child of this test program started and left behind when it ended.
    const auto left_behind = [](const char* child, std::vector<std::string> args) {
        UniqueHandle starter = test::start_child(child, std::move(args));
        EXPECT_TRUE(starter);
        if (!starter || test::wait_process(starter.get()) != 0) return UniqueHandle();
        const DWORD pid = child_of(GetProcessId(starter.get()));
        const DWORD access = SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;
        return pid != 0 ? UniqueHandle(OpenProcess(access, FALSE, pid)) : UniqueHandle();
    };
    // Left behind: its starter has ended.
    UniqueHandle orphan = left_behind("leave_behind", {"pretend_check"});
    ASSERT_TRUE(orphan);
    const DWORD orphan_pid = GetProcessId(orphan.get());
    ASSERT_TRUE(test::wait_without_pumping([&] { return marked_as_check(orphan_pid); }, std::chrono::seconds(20)));
    // Started by this process, which runs: a check under way.
    UniqueHandle own = test::start_child("pretend_check");
    ASSERT_TRUE(own);
    ASSERT_TRUE(test::wait_without_pumping([&] { return marked_as_check(GetProcessId(own.get())); }, std::chrono::seconds(20)));
    // The program itself, not a check, its starter gone as well.
    UniqueHandle plain = left_behind("leave_behind", {"wait_for_release"});
    ASSERT_TRUE(plain);
    // A check that never ran (started suspended), its starter gone: known by its command line.
    UniqueHandle suspended = left_behind("leave_suspended_check", {});
    ASSERT_TRUE(suspended);
    const DWORD suspended_pid = GetProcessId(suspended.get());
    EXPECT_FALSE(marked_as_check(suspended_pid));

    (void)recover_stale_recordings(dir);
    EXPECT_EQ(WaitForSingleObject(orphan.get(), 20'000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(log_count("ended a playability check whose starter had ended: process " + std::to_string(orphan_pid)), 1u)
        << test::log_text();
    EXPECT_EQ(WaitForSingleObject(suspended.get(), 20'000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(log_count("ended a playability check whose starter had ended: process " + std::to_string(suspended_pid)), 1u) << test::log_text();
    EXPECT_EQ(WaitForSingleObject(own.get(), 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(plain.get(), 0), DWORD(WAIT_TIMEOUT));
    TerminateProcess(own.get(), 0);
    TerminateProcess(orphan.get(), 0);
    TerminateProcess(suspended.get(), 0);
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, kOwnerRelease));
    SetEvent(release.get());
    EXPECT_EQ(test::wait_process(plain.get()), 0);
}
