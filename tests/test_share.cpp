// Share links: the upload's rules, real uploads checked by the local HTTPS test service,
// the hand-off to a window, and the picker's Share choice.
#include "capture_flow.h"
#include "clipboard.h"
#include "completion.h"
#include "config.h"
#include "resident_harness.h"
#include "service.h"
#include "share.h"
#include "telemetry.h"
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

using ShareUpload = ServiceTest;

}  // namespace

// ---------------------------------------------------------------- share links

TEST(ShareRules, FileTypesAndFormNames) {
    // A null type marks a refused name. The loop stops at the refusal for those rows, so their
    // form name is null too and is not compared.
    struct Case {
        const wchar_t* name;
        const char* type;  // null: refused
        const char* form_name;
    };
    // The extension must match in lower case, so shot.PNG is refused, and a name that is only
    // ".png" has no extension to match. For the form name, blanks, accented letters and CJK
    // characters are dropped: the accented "été à Paris" leaves "tParis". When no letter or digit
    // is left, as with "-_-", the fallback name of the type is used instead, here capture.mp4.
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
        // The test does not create this folder or the files in it, so the type and the form name
        // have to come from the path text alone.
        fs::path p = fs::path(L"C:\\x") / c.name;
        auto type = share_file_type(p);
        if (!c.type) {
            EXPECT_FALSE(type) << path_utf8(p);
            continue;
        }
        // The type is dereferenced on the next lines, so a missing one has to end the test here.
        ASSERT_TRUE(type) << path_utf8(p);
        EXPECT_EQ(type->content_type, c.type);
        EXPECT_EQ(share_form_file_name(p, type->fallback_name), c.form_name) << path_utf8(p);
    }
    // Two uploads in the same nanosecond still differ by the sequence.
    EXPECT_EQ(share_boundary(0x1a2b, 4242, 0), "quillcast-1a2b-4242-0");
    EXPECT_NE(share_boundary(7, 1, 0), share_boundary(7, 1, 1));
    // The empty line at the end of the head separates the part's headers from the file bytes that
    // follow it. The tail starts with its own line break, which belongs to the closing boundary
    // and not to the file, so the uploaded bytes stay exactly as they are on disk.
    EXPECT_EQ(share_body_head("B", "a.png", "image/png"),
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n");
    EXPECT_EQ(share_body_tail("B"), "\r\n--B--\r\n");
}

TEST(ShareRules, OnlyLinksOfTheShareHostPass) {
    struct Case {
        const char* link;
        bool ok;
    };
    // The id after /s/ must be 6 to 64 letters or digits: Ab12Cd has 6 and passes, Ab12C has 5 and
    // fails, and the two long ids sit on either side of the upper limit. The host is compared
    // without regard to case, but the scheme must be written in lower case. The host must match as
    // a whole, so share.example.evil fails, and so do a port, a user name, a query, a fragment or
    // a trailing slash.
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

// The outcome is decided from the status, the body and the expected host alone, so these cases
// need no service and no file.
TEST(ShareRules, RepliesDecideTheOutcome) {
    const char* host = "share.example";
    struct Case {
        std::uint32_t status;
        std::string body;
        bool ok;
        // Holds the link when ok is true and the error text otherwise.
        std::string text;
    };
    // With status 200 the link may be the url of an object or the first element of an array, and
    // extra values beside it do no harm. A repeated url key, a url that is not a string, or text
    // after the JSON counts as no link. With other statuses a link in the body is ignored, and the
    // service's own error text is shown if it can be read. If cleaning leaves nothing of that
    // text, as in the last case, the message with the status number takes its place.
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
        // A deep value before the link (about 60 KB): refused as unreadable, not a stack overflow.
        {200, R"({"x":)" + std::string(30000, '[') + std::string(30000, ']') + R"(,"url":"https://share.example/s/Ab12Cd"})",
         false, "the share response had no link"},
        {429, R"({"x":)" + std::string(30000, '[') + std::string(30000, ']') + R"(,"error":"slow down"})", false,
         "share request failed (429)"},
        // What the service writes is shown as one short line: controls and line breaks become
        // blanks, bidirectional controls go, and a long text is cut.
        {500, "{\"error\":\"Disk\\r\\nfull\\u0007 \\u202eexe.png\\u202c  now\"}", false, "Disk full exe.png now"},
        {500, "{\"error\":\"" + std::string(60000, 'e') + "\"}", false, std::string(159, 'e') + "\u2026"},  // 160 in all
        {500, R"({"error":"\u2067\u0007\r\n "})", false, "share request failed (500)"},
    };
    for (const auto& c : cases) {
        auto r = decide_share_outcome(c.status, c.body, host);
        // A wrong kind of outcome ends the loop, while a wrong text below is only recorded and the
        // later cases still run.
        ASSERT_EQ(r.has_value(), c.ok) << c.status << " " << c.body;
        EXPECT_EQ(r ? *r : r.error().text(), c.text) << c.status << " " << c.body;
    }
}

namespace {

// Writes a file that has a share name but no PNG content, which is enough because the upload goes
// by the extension. The name is UTF-8.
fs::path write_png_like(const std::string& name, std::size_t size) {
    fs::path dir = fresh_temp_dir("share");
    fs::path p = dir / path_from_utf8(name);
    std::string bytes(size, '\0');
    // As 131 is odd, the bytes run through all 256 values before they repeat: 7, 138, 13 and so
    // on. Zeros, carriage returns and line feeds are among them, so an upload that stopped at a
    // zero or changed line ends would not match the file.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    write_text(p, bytes);
    return p;
}

// Gives the service's parsed records of uploads in the order log_files lists them. Callers take
// the last one as the newest, so they depend on that order.
std::vector<Json> share_entries() {
    std::vector<Json> out;
    for (auto& f : log_files(L"share-", L".json")) {
        auto doc = json_parse(read_text(f));
        // A record that does not parse, for example one still being written, is skipped. A caller
        // that polls for a new entry then simply finds it on a later try.
        if (doc) out.push_back(std::move(*doc));
    }
    return out;
}

}  // namespace

TEST_F(ShareUpload, ShareUploadsOneCheckedPartAndReturnsTheLink) {
    // A canned reply set with serve_reply would be sent in place of the service's own check of the
    // upload, so it is removed first.
    remove_served("v1/share");
    fs::path file = write_png_like("my shot.png", 300'000);
    // The log folder can hold records of earlier tests, so the test compares counts: exactly one
    // more means that share_file uploaded once.
    std::size_t before = log_files(L"share-", L".json").size();
    auto link = share_file(file);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(*link, "https://localhost/s/Ab12Cd34");
    auto entries = share_entries();
    ASSERT_EQ(entries.size(), before + 1);
    const Json& e = entries.back();
    EXPECT_TRUE(e["ok"].get<bool>()) << e.dump();
    EXPECT_EQ(e["declared"], e["received"]);
    // The blank of "my shot.png" is gone, which shows that the cleaned form name is what goes over
    // the wire.
    EXPECT_EQ(e["filename"], "myshot.png");
    EXPECT_EQ(e["content_type"], "image/png");
    auto bins = log_files(L"share-", L".bin");
    ASSERT_FALSE(bins.empty());
    // The comparison sits inside EXPECT_TRUE so that a failure prints the short message and not
    // two dumps of 300,000 binary bytes.
    EXPECT_TRUE(read_text(bins.back()) == read_text(file)) << "uploaded bytes differ";
    auto posts = requests_to("/v1/share");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["headers"]["user-agent"], "Quillcast/0.20.0");
    // Only the start is compared because the rest of the boundary differs from upload to upload.
    EXPECT_TRUE(posts.back()["headers"]["content-type"].get<std::string>().starts_with(
        "multipart/form-data; boundary=quillcast-"));
}

TEST_F(ShareUpload, HeadersTrickledByteByByteMeetTheDeadline) {
    // The service takes the upload, then sends its status line and headers one byte every
    // 200 ms: only the deadline (shortened to 2 s) ends the call in flight.
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 1024);
    fs::path file = write_png_like("slow.png", 10'000);
    // The body holds an acceptable link, so only the lack of time can make this upload fail. The
    // bytes keep arriving 200 ms apart, so a limit on silence alone would not end the call; the
    // time has to be counted over the call as a whole.
    serve_reply("v1/share", trickled_headers(200, Json{{"body", R"({"url":"https://localhost/s/Ab12Cd34"})"}}));
    Result<std::string> r;
    auto ms = elapsed_ms("share upload, headers trickled", [&] { r = share_file(file); });
    ASSERT_FALSE(r);
    // The time may run out while the request is being finished or while the headers are read, so
    // either step is accepted in the error.
    EXPECT_TRUE(ran_out_of_time(r.error(), "send share request", "receive share response"));
    EXPECT_EQ(classify_failure(r.error()), FailureKind::Timeout);
    // 2,000 ms is the shortened deadline, and the other 5,000 ms are slack for a slow machine.
    EXPECT_LT(ms, 2000 + 5000);
}

TEST_F(ShareUpload, ShareRepliesAndRefusalsGiveTheirErrors) {
    fs::path file = write_png_like("shot.png", 1000);
    struct Case {
        const char* name;
        Json reply;
        std::string error;
    };
    std::string big(70'000, 'x');
    // Wine cuts a response header line at 1,460 bytes, so a longer one cannot be seen here.
    std::string long_location = "https://elsewhere.example/" + std::string(1300, 'a');
    // Expected texts that are cut add up to 160 characters. For the long location, 58 characters
    // of message, 101 of the address and the ellipsis make 160; for the hostile error, 18, 141 and
    // 1 do. The valid link body is 38 bytes long, which explains "38 of the 10000 bytes", and the
    // cut chunk announces 1f4, or 500 bytes, but carries only those 38.
    std::vector<Case> cases = {
        {"redirect", Json{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/up"}}}},
         "share service redirected the request: status=302 location=https://elsewhere.example/up"},
        {"redirect without location", Json{{"status", 301}},
         "share service redirected the request: status=301 location=none"},
        // Read first into 1,024 units, then into what the header needs; shown as one line of 160 characters.
        {"long location", Json{{"status", 303}, {"headers", {{"Location", long_location}}}},
         "share service redirected the request: status=303 location=" + long_location.substr(0, 101) + "\u2026"},
        // Escapes, bells and backspaces of a location are not written anywhere.
        {"location with control characters",
         Json{{"raw", framed_reply({"Location: https://elsewhere.example/\x1b[31mred\x07\x08\x08\tx\x7f"}, "", 302)}},
         "share service redirected the request: status=302 location=https://elsewhere.example/ [31mred x"},
        // A location in UTF-8 is read as such, its right-to-left mark dropped.
        {"location with a bidirectional mark",
         Json{{"raw", framed_reply({"Location: https://elsewhere.example/\u200fexe.\u00e9"}, "", 302)}},
         "share service redirected the request: status=302 location=https://elsewhere.example/exe.\u00e9"},
        {"html 404", Json{{"status", 404}, {"body", "<html><body>missing</body></html>"}}, "share request failed (404)"},
        {"json error", Json{{"status", 429}, {"body", R"({"error":"slow down"})"}}, "slow down"},
        {"missing url", Json{{"status", 200}, {"body", R"({"id":"Ab12Cd"})"}}, "the share response had no link"},
        {"foreign host", Json{{"status", 200}, {"body", R"({"url":"https://evil.example/s/Ab12Cd"})"}},
         "the share response returned an unexpected link"},
        {"oversized reply", Json{{"status", 200}, {"body", big}}, "the share response was unexpectedly large"},
        {"hostile error text",
         Json{{"status", 500},
              {"body", "{\"error\":\"line one\\r\\nline two\\u0007\\u202e" + std::string(60000, 'x') + "\"}"}},
         "line one line two " + std::string(141, 'x') + "\u2026"},
        // A reply cut short is no reply: its link is not taken.
        {"reply cut short",
         Json{{"status", 200},
              {"headers", {{"Content-Length", "10000"}}},
              {"body", R"({"url":"https://localhost/s/Ab12Cd34"})"}},
         "read share response body: the connection closed after 38 of the 10000 bytes announced"},
        // A reply announced past the limit is refused from its header, before its body is read.
        {"reply announcing 50 MB",
         Json{{"raw", framed_reply({"Content-Length: 52428800"}, R"({"url":"https://localhost/s/Ab12Cd34"})")}},
         "the share response was unexpectedly large"},
        {"reply with a signed length",
         Json{{"raw", framed_reply({"Content-Length: +38"}, R"({"url":"https://localhost/s/Ab12Cd34"})")}},
         "read share response body: the Content-Length header is not a number"},
        {"chunked reply cut inside its chunk",
         Json{{"raw", framed_reply({"Transfer-Encoding: chunked"}, "1f4\r\n" R"({"url":"https://localhost/s/Ab12Cd34"})")}},
         "read share response body: the connection closed before the reply was complete"},
    };
    for (const auto& c : cases) {
        // Each case replaces the reply of the one before it, while the uploaded file stays the
        // same, so the differences in the errors come from the replies.
        serve_reply("v1/share", c.reply);
        auto r = share_file(file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        // The limit counts characters and not bytes, since the closing ellipsis alone takes three
        // bytes in UTF-8.
        EXPECT_LE(utf8_length(r.error().text()), 160u) << c.name;
    }
    // A whole chunked reply gives its link.
    serve_reply("v1/share", Json{{"raw", framed_reply({"Transfer-Encoding: chunked"},
                                                       "26\r\n" R"({"url":"https://localhost/s/Ab12Cd34"})" "\r\n0\r\n\r\n")}});
    // The chunk size 26 is hexadecimal for the 38 bytes of the body, and the chunk of size 0 marks
    // the end. This is the counterpart of the cut reply above: the same link is accepted once the
    // reply is complete.
    auto chunked = share_file(file);
    ASSERT_TRUE(chunked) << chunked.error().text();
    EXPECT_EQ(*chunked, "https://localhost/s/Ab12Cd34");
    remove_served("v1/share");

    // Counted after the last accepted upload, so that the three refusals below can be shown to add
    // no request.
    std::size_t posts = requests_to("/v1/share").size();
    auto upper = share_file(write_png_like("shot.PNG", 10));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().text(), "This file type cannot be shared.");
    // One byte over the limit is refused before any connection (a sparse file).
    fs::path huge = fresh_temp_dir("share-huge") / L"huge.mp4";
    {
        // The share mode of 0 keeps others from opening the file while this handle is open. The
        // inner block closes the handle before share_file needs the file.
        UniqueFile f(CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(f);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(MAX_SHARE_FILE_BYTES) + 1;
        // Moving the pointer and setting the end there gives the file its length without writing
        // that much data.
        ASSERT_TRUE(SetFilePointerEx(f.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(f.get()));
    }
    auto too_large = share_file(huge);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(), "This file is too large to share.");
    fs::remove(huge);
    // The folder is made but gone.png is not, so the type check passes and the failure comes from
    // reading the file.
    auto missing = share_file(fresh_temp_dir("share-missing") / L"gone.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain.front(), "read the file to share");
    EXPECT_EQ(requests_to("/v1/share").size(), posts) << "a refused file reached the service";
}

TEST_F(ShareUpload, FileThatGrowsDuringTheUploadIsRefused) {
    remove_served("v1/share");
    fs::path file = write_png_like("growing.png", 24 << 20);  // more than the socket buffers hold
    // The hold has to be set before the upload starts, or the service could take the whole file
    // before it is changed.
    set_flag("_share_hold", true);
    // Written by the upload thread and read only after join, so it needs no lock. It stays empty
    // if share_file did not return a result.
    std::optional<Result<std::string>> result;
    std::thread upload([&] { result = share_file(file); });
    // Kept in a variable and asserted only after the join. An assert that left the test here would
    // destroy a thread that is still joinable, which ends the whole process.
    bool waiting = wait_until([] { return fs::exists(service_log_dir() / L"share-waiting"); });
    {
        // Sharing for read and write lets this open succeed beside the uploader's own handle.
        // FILE_APPEND_DATA puts the four bytes at the end, so the file grows and its earlier
        // content stays as it was.
        UniqueFile f(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        DWORD n = 0;
        EXPECT_TRUE(f && WriteFile(f.get(), "more", 4, &n, nullptr));
    }
    // Reached even when the append failed, because the upload needs the release to finish and the
    // join below waits for it.
    set_flag("_share_release", true);
    upload.join();
    set_flag("_share_hold", false);
    set_flag("_share_release", false);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), "the file changed while it was being shared");
}

TEST_F(ShareUpload, AnUploadTheServiceStopsTakingMeetsItsDeadline) {
    remove_served("v1/share");
    // Shortened for the test: each 2 s window must move 1 MiB.
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 1 << 20);
    fs::path file = write_png_like("stuck.png", 24 << 20);  // more than the socket buffers hold
    const std::size_t entries_before = share_entries().size();
    set_flag("_share_hold", true);
    auto start = std::chrono::steady_clock::now();
    // Runs on the test's own thread, and the release is set only after it returns. The service
    // cannot help it to an end, so the deadline has to.
    auto stuck = share_file(file);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The service's side of the abandoned upload ends and logs it before the next test.
    set_flag("_share_release", true);
    EXPECT_TRUE(wait_until([&] { return share_entries().size() > entries_before; }, std::chrono::seconds(60)));
    set_flag("_share_hold", false);
    set_flag("_share_release", false);
    // The asserts come after the flags are cleared, so a failure here does not leave the service
    // holding the uploads of later tests.
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text(),
              "write share request: the request ran out of time: WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)");
    EXPECT_EQ(classify_failure(stuck.error()), FailureKind::Timeout);
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << "the held upload outlasted its deadline";
}

TEST_F(ShareUpload, ClosedWindowReceivesNoShareResult) {
    remove_served("v1/share");
    ASSERT_TRUE(register_window_class(L"qc_test_share_owner", DefWindowProcW));
    HWND owner = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(owner);
    fs::path file = write_png_like("late.png", 2000);
    set_flag("_share_hold", true);
    (void)start_share_job(owner, file);
    // No pumping here: a result wrongly posted to the window must stay in its queue to be seen.
    bool waiting = wait_without_pumping([] { return fs::exists(service_log_dir() / L"share-waiting"); });
    // Done while the service still holds the upload, so the result is certain to come after the
    // owner is forgotten.
    completion_forget_owner(owner);  // what the window does when it is destroyed
    set_flag("_share_release", true);
    // Once no upload is running, a wrong message would already have been posted, so the empty
    // queue found below means something.
    bool done = wait_without_pumping([&] { return share_uploads_running() == 0; });
    set_flag("_share_hold", false);
    set_flag("_share_release", false);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(done);
    MSG msg;
    // The window itself still exists at this point, which is what allows its queue to be searched
    // for a share result.
    EXPECT_FALSE(PeekMessageW(&msg, owner, WM_APP_SHARE_DONE, WM_APP_SHARE_DONE, PM_REMOVE));
    // The result must not stay behind in the registry either, where nobody would come to take it.
    EXPECT_EQ(completion_parked_count(), 0u);
    DestroyWindow(owner);

    // A window that stays open gets the link through the registry.
    HWND live = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    std::uint64_t job = start_share_job(live, file);
    auto posted = wait_for_posted(live, WM_APP_SHARE_DONE, 1);
    ASSERT_EQ(posted.size(), 1u);
    // The message carries only a number. The result is taken from the registry with that number
    // and the window it was meant for.
    auto got = completion_take_result(static_cast<std::uint64_t>(posted[0]), live);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->job_id, job);
    ASSERT_TRUE(got->link);
    EXPECT_EQ(*got->link, "https://localhost/s/Ab12Cd34");
    completion_forget_owner(live);
    DestroyWindow(live);
}

namespace {
// Takes the place of the real upload and fails by exception instead of by an error result.
Result<std::string> throwing_uploader(const fs::path&) { throw std::runtime_error("uploader broke"); }
}  // namespace

TEST_F(ShareUpload, AnUploadThatThrowsStillAnswersItsWindow) {
    set_share_uploader_for_testing(throwing_uploader);
    ASSERT_TRUE(register_window_class(L"qc_test_share_owner", DefWindowProcW));
    HWND live = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(live);
    const std::uint64_t job = start_share_job(live, write_png_like("throws.png", 100));
    auto posted = wait_for_posted(live, WM_APP_SHARE_DONE, 1);
    // Put back once the job has answered and before the asserts below, so that a failure there
    // does not leave later tests with the throwing uploader.
    set_share_uploader_for_testing(nullptr);
    ASSERT_EQ(posted.size(), 1u);
    auto got = completion_take_result(static_cast<std::uint64_t>(posted[0]), live);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->job_id, job);
    ASSERT_FALSE(got->link);
    // The exception reaches the window as an ordinary error result, with its own text after a
    // fixed prefix.
    EXPECT_EQ(got->link.error().text(), "unexpected exception: uploader broke");
    completion_forget_owner(live);
    DestroyWindow(live);
}

namespace {
// Returns the clipboard's text as UTF-8. A clipboard without text gives an empty string and not an
// error; only a failure to open it is one.
Result<std::string> read_clipboard_text() {
    QC_CHECK(open_clipboard_with_retry());
    std::string out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* w = static_cast<const wchar_t*>(GlobalLock(h))) {
            // The handle belongs to the clipboard, so it is locked but not freed, and the text is
            // copied out before the clipboard is closed.
            out = to_utf8(w);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

// Presses S in the picker once it is up.
std::thread share_from_picker() {
    // The capture flow keeps the test's thread busy until the picker is answered, so the key has
    // to come from another thread. The caller must join it.
    return std::thread([] {
        HWND w = poll_for_window(L"quillcast_picker");
        // Posted and not sent, so this thread does not wait for the picker to handle the key. If
        // the picker did not appear, no key is pressed.
        if (w) PostMessageW(w, WM_KEYDOWN, 'S', 0);
    });
}

// Makes an opaque image in which no two pixels have the same colour. The largest values are 119 *
// 2 = 238 and 79 * 3 = 237, so nothing wraps around in a byte.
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

TEST_F(ShareUpload, PickerShareLeavesTheLinkOnTheClipboard) {
    remove_served("v1/share");
    fs::path dir = fresh_temp_dir("picker-share");
    // Screenshots go to a folder of this test's own, which lets the one PNG found there later be
    // taken as the one this run saved.
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(dir); }));
    ShellRecorder shell;
    std::size_t before = log_files(L"share-", L".json").size();
    // A window of the prefix stays open while the clipboard is read back.
    ASSERT_TRUE(register_window_class(L"qc_test_share_owner", DefWindowProcW));
    HWND keep = CreateWindowExW(0, L"qc_test_share_owner", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    // Started before the flow because run_capture_flow returns only after the picker has been
    // answered.
    auto answer = share_from_picker();
    auto r = run_capture_flow({CaptureInput::Image{small_capture()}}, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY),
                              std::nullopt);
    // Joined before the first assert on the result, since leaving the test with a joinable thread
    // would end the process.
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(shell.count(), 1u);
    auto text = read_clipboard_text();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "https://localhost/s/Ab12Cd34");
    auto entries = share_entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_TRUE(entries.back()["ok"].get<bool>());
    EXPECT_EQ(entries.back()["content_type"], "image/png");
    auto pngs = files_with_extension(dir, L".png");
    // Exactly one file is expected, and the assert also guards the index used in the comparison
    // below.
    ASSERT_EQ(pngs.size(), 1u);
    auto bins = log_files(L"share-", L".bin");
    // Compares what the service received with the file on disk, so the link is known to lead to
    // the saved screenshot and not to a separate encoding of the capture.
    EXPECT_TRUE(read_text(bins.back()) == read_text(pngs[0])) << "the shared file is not the saved screenshot";
    DestroyWindow(keep);
}
