// Clipboard writers, read back by a second process; a holder in another process makes
// the writer retry.
#include "clipboard.h"

#include "png.h"
#include "text.h"

#include "clipboard_holder.h"
#include "support.h"

#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace qc;

namespace {

// Session-local names: the test and the child it starts each call CreateEventW with them and get
// the same two kernel objects, whichever comes first. The child sets the first once it has the
// clipboard open; setting the second ends its hold early.
constexpr wchar_t kHeldEvent[] = L"Local\\qc-test-clipboard-held";
constexpr wchar_t kReleaseEvent[] = L"Local\\qc-test-clipboard-release";

// Wine's clipboard lives in its desktop process, which stays only while some window
// of the prefix exists: each test keeps one open while it reads back.
struct ClipboardTest : testing::Test {
    HWND keeper = nullptr;
    fs::path dir;
    void SetUp() override {
        keeper = CreateWindowExW(0, L"STATIC", L"qc clipboard keeper", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(keeper);
        // A fresh folder for each test, so a dump left by another test cannot pass for this one's.
        dir = test::fresh_temp_dir("clipboard");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, when keeper may still be
        // null.
        if (keeper) DestroyWindow(keeper);
    }
    // Runs the reader child; it dumps each available format to <dir>/<name>.bin.
    void read_back() { ASSERT_EQ(test::run_child("read_clipboard", {path_utf8(dir)}), 0); }
    // Gives nullopt when the format was not dumped, and also when the file cannot be read. Dumps
    // stay in the folder, so a test that reads back twice must delete the first set.
    std::optional<std::string> dumped(const char* name) {
        auto r = read_file_if_exists(dir / to_wide(std::string(name) + ".bin"));
        return r ? *r : std::nullopt;
    }
};

std::string as_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Exit code 3 means the clipboard could not be opened, 4 that a dump could not be written. A
// format that is not available leaves no file and is no error: the tests take the missing file as
// proof that the format is absent.
QC_TEST_CHILD(read_clipboard) {
    fs::path out = path_from_utf8(args.at(0));
    if (!test::open_clipboard_waiting()) return 3;
    // Registering the same name gives the same id in every process of the session, so this finds
    // what the writer stored as PNG.
    UINT png = RegisterClipboardFormatW(L"PNG");
    const std::pair<UINT, const char*> formats[] = {{CF_DIB, "dib"}, {png, "png"}, {CF_HDROP, "hdrop"}, {CF_UNICODETEXT, "text"}};
    for (auto [fmt, name] : formats) {
        if (!IsClipboardFormatAvailable(fmt)) continue;
        // The handle stays the clipboard's property: its bytes are copied while the clipboard is
        // open, and it is unlocked but never freed here.
        HANDLE h = GetClipboardData(fmt);
        if (!h) continue;
        SIZE_T size = GlobalSize(h);
        const void* p = GlobalLock(h);
        if (!p) continue;
        std::string bytes(static_cast<const char*>(p), size);
        GlobalUnlock(h);
        if (!write_file(out / to_wide(std::string(name) + ".bin"), bytes)) return 4;
    }
    CloseClipboard();
    return 0;
}

// Holds the clipboard open until told to let go, or for args[0] milliseconds.
QC_TEST_CHILD(hold_clipboard) {
    // Manual-reset events stay signalled, so a signal given before the other side starts to wait
    // is not lost.
    UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, kHeldEvent));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, kReleaseEvent));
    // The time limit ends the hold even if the test fails before it signals the release.
    DWORD hold_ms = args.empty() ? 30000 : static_cast<DWORD>(std::stoul(args[0]));
    // Opened for a window: Wine lets a second opener without a window in while the
    // holder has none either, where Windows refuses every other thread.
    HWND owner = CreateWindowExW(0, L"STATIC", L"qc clipboard holder", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!test::open_clipboard_waiting(owner)) return 3;
    // Set only after the open succeeded, so whoever waits on it knows that the clipboard is really
    // held. After exit code 3 it is never set and the waiter times out.
    SetEvent(held.get());
    WaitForSingleObject(release.get(), hold_ms);
    CloseClipboard();
    if (owner) DestroyWindow(owner);
    return 0;
}

// Each channel follows its own formula, so swapped channels or flipped rows show up in a
// comparison. Pixel (0,0) is 10, 20, 3 with alpha 0. Red reaches 250 at x = 6 and green 220 at y =
// 4; beyond that the values wrap round in their byte.
RgbaImage odd_image(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(10 + x * 40);
            p[1] = static_cast<std::uint8_t>(20 + y * 50);
            p[2] = static_cast<std::uint8_t>(x * y + 3);
            p[3] = (x + y) % 2 ? 255 : 0;  // fully transparent pixels keep their colour bytes
        }
    return img;
}

}  // namespace

TEST(ClipboardBlocks, DibIsBottomUpPaddedWithoutAlpha) {
    struct Case { std::uint32_t w, h; std::size_t stride; };
    // A row is 3 bytes a pixel, rounded up to a multiple of 4: width 3 gives 9, stored as 12;
    // width 4 gives 12 with no padding; width 1 gives 3, stored as 4; width 5 gives 15, stored as
    // 16.
    for (Case c : {Case{3, 2, 12}, Case{4, 2, 12}, Case{1, 3, 4}, Case{5, 1, 16}}) {
        EXPECT_EQ(dib_stride(c.w), c.stride);
        RgbaImage img = odd_image(c.w, c.h);
        auto dib = build_dib_block(img);
        // A 40-byte header, then the rows: 40 + 12 * 2 = 64 bytes for the 3 by 2 image.
        ASSERT_EQ(dib.size(), 40 + c.stride * c.h);
        BITMAPINFOHEADER bih;
        std::memcpy(&bih, dib.data(), 40);
        EXPECT_EQ(bih.biSize, 40u);
        EXPECT_EQ(bih.biWidth, LONG(c.w));
        // A positive height is what declares the rows bottom-up; a negative one would mean
        // top-down.
        EXPECT_EQ(bih.biHeight, LONG(c.h));
        EXPECT_EQ(bih.biPlanes, 1);
        EXPECT_EQ(bih.biBitCount, 24);
        EXPECT_EQ(bih.biCompression, DWORD(BI_RGB));
        EXPECT_EQ(bih.biSizeImage, c.stride * c.h);
        EXPECT_EQ(bih.biXPelsPerMeter | bih.biYPelsPerMeter | bih.biClrUsed | bih.biClrImportant, 0u);
        for (std::uint32_t y = 0; y < c.h; ++y) {
            // The image's last row comes first: at height 2, row 0 starts at 40 + stride and row 1
            // at 40.
            const std::uint8_t* row = dib.data() + 40 + c.stride * (c.h - 1 - y);
            for (std::uint32_t x = 0; x < c.w; ++x) {
                const std::uint8_t* p = img.at(x, y);
                // A 24-bit DIB stores blue, green, red, while the image holds red, green, blue.
                EXPECT_EQ(row[x * 3], p[2]);
                EXPECT_EQ(row[x * 3 + 1], p[1]);
                EXPECT_EQ(row[x * 3 + 2], p[0]);
            }
            for (std::size_t pad = c.w * 3; pad < c.stride; ++pad) EXPECT_EQ(row[pad], 0);
        }
    }
}

TEST(ClipboardBlocks, TextAndFileBlocks) {
    // Empty text is still a block: the two-byte terminator alone.
    EXPECT_EQ(build_unicode_text_block(""), (std::vector<std::uint8_t>{0, 0}));
    // The four UTF-8 bytes are U+1F600, which UTF-16 writes as the pair D83D DE00, low byte first
    // in memory.
    EXPECT_EQ(build_unicode_text_block("a\xf0\x9f\x98\x80"), (std::vector<std::uint8_t>{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    auto hdrop = build_hdrop_block(L"C:\\x.png");
    // The 20-byte DROPFILES header, 8 UTF-16 units of path, then 4 zero bytes: one terminator for
    // the path and one for the list, 40 bytes in all.
    ASSERT_EQ(hdrop.size(), 20u + 8 * 2 + 4);
    DROPFILES df;
    std::memcpy(&df, hdrop.data(), sizeof df);
    EXPECT_EQ(df.pFiles, 20u);
    EXPECT_EQ(df.pt.x, 0);
    EXPECT_EQ(df.pt.y, 0);
    EXPECT_FALSE(df.fNC);
    EXPECT_TRUE(df.fWide);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(hdrop.data() + 20)), L"C:\\x.png");
    EXPECT_EQ(hdrop[hdrop.size() - 1] | hdrop[hdrop.size() - 2] | hdrop[hdrop.size() - 3] | hdrop[hdrop.size() - 4], 0);
}

TEST_F(ClipboardTest, ImageWithPathPutsDibPngAndFile) {
    RgbaImage img = odd_image(7, 5);
    // The accented letter checks that the path survives as wide text.
    fs::path file = dir / L"shot \u00e9.png";
    ASSERT_TRUE(copy_image_to_clipboard(img, file));
    read_back();
    auto dib = dumped("dib");
    ASSERT_TRUE(dib);
    std::string want = as_string(build_dib_block(img));
    // The clipboard may round its memory block up; the block itself comes first.
    ASSERT_GE(dib->size(), want.size());
    EXPECT_EQ(dib->substr(0, want.size()), want);
    auto png = dumped("png");
    ASSERT_TRUE(png);
    auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // Equality covers alpha and the colour of fully transparent pixels, which the DIB cannot carry
    // as transparent.
    EXPECT_TRUE(*decoded == img);
    auto hdrop = dumped("hdrop");
    ASSERT_TRUE(hdrop);
    std::string want_drop = as_string(build_hdrop_block(file));
    ASSERT_GE(hdrop->size(), want_drop.size());
    EXPECT_EQ(hdrop->substr(0, want_drop.size()), want_drop);
    EXPECT_FALSE(dumped("text"));
}

TEST_F(ClipboardTest, ImageWithoutPathPutsTwoFormats) {
    // Puts a file entry on the clipboard first, so its absence below shows that an image copy
    // clears earlier formats.
    ASSERT_TRUE(copy_file_to_clipboard(dir / L"old.png"));  // replaced by the next copy
    RgbaImage img = odd_image(3, 4);
    ASSERT_TRUE(copy_image_to_clipboard(img));
    read_back();
    EXPECT_TRUE(dumped("dib"));
    EXPECT_TRUE(dumped("png"));
    EXPECT_FALSE(dumped("hdrop"));
}

TEST_F(ClipboardTest, TextWithSurrogatePairsAndFile) {
    std::string text = "caf\xc3\xa9 \xf0\x9f\x98\x80!";
    ASSERT_TRUE(copy_text_to_clipboard(text));
    read_back();
    auto got = dumped("text");
    ASSERT_TRUE(got);
    std::wstring w(reinterpret_cast<const wchar_t*>(got->data()), got->size() / 2);
    // The dump may run past the text, so the string is cut at its first terminator before
    // comparing.
    w.resize(wcslen(w.c_str()));
    EXPECT_EQ(to_utf8(w), text);
    EXPECT_EQ(w, (std::wstring{L'c', L'a', L'f', 0xE9, L' ', 0xD83D, 0xDE00, L'!'}));

    fs::path file = dir / L"clip.mp4";
    ASSERT_TRUE(copy_file_to_clipboard(file));
    std::error_code ec;
    // The reader writes only the formats it finds, so the text dump of the first copy would
    // otherwise remain and fail the last check.
    for (auto name : {"text", "hdrop"}) fs::remove(dir / to_wide(std::string(name) + ".bin"), ec);
    read_back();
    auto drop = dumped("hdrop");
    ASSERT_TRUE(drop);
    DROPFILES df;
    ASSERT_GE(drop->size(), sizeof df);
    std::memcpy(&df, drop->data(), sizeof df);
    EXPECT_TRUE(df.fWide);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(drop->data() + df.pFiles)), file.native());
    EXPECT_FALSE(dumped("text"));
}

TEST_F(ClipboardTest, HolderInAnotherProcessMakesTheWriterFailAfterRetries) {
    UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, kHeldEvent));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, kReleaseEvent));
    // CreateEventW opens an event that still exists in whatever state it has, so both are cleared
    // before the child starts.
    ResetEvent(held.get());
    ResetEvent(release.get());
    UniqueHandle child = test::start_child("hold_clipboard");
    ASSERT_EQ(WaitForSingleObject(held.get(), 20000), WAIT_OBJECT_0);
    auto t0 = std::chrono::steady_clock::now();
    auto r = copy_text_to_clipboard("blocked");
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // Signalled before any check of the result, so a failed check cannot leave the child holding
    // the clipboard.
    SetEvent(release.get());
    // The child closes the clipboard before it exits, so the image copy below meets no holder.
    EXPECT_EQ(test::wait_process(child.get()), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "open clipboard after retries");
    // The retries outlast a clipboard manager's usual hold: fifteen waits of 8..120 ms (960 ms in
    // all) lie between the sixteen attempts.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    auto img = copy_image_to_clipboard(odd_image(2, 2));
    EXPECT_TRUE(img) << img.error().text();  // free again once the holder is gone
}

TEST_F(ClipboardTest, TheProgramsWindowOwnsWhatItCopiesFromAnyThread) {
    ASSERT_TRUE(copy_text_to_clipboard("owned"));
    const HWND owner = GetClipboardOwner();
    ASSERT_TRUE(owner);
    wchar_t cls[64] = {};
    GetClassNameW(owner, cls, 63);
    EXPECT_STREQ(cls, L"quillcast_clipboard");
    DWORD pid = 0;
    GetWindowThreadProcessId(owner, &pid);
    EXPECT_EQ(pid, GetCurrentProcessId());

    Status from_worker;
    std::thread([&] { from_worker = copy_text_to_clipboard("from a worker"); }).join();
    ASSERT_TRUE(from_worker) << from_worker.error().text();
    // The worker has ended by now, and a thread's windows are destroyed with it; an unchanged
    // owner shows that the copy did not use a window of the worker's.
    EXPECT_EQ(GetClipboardOwner(), owner);
    read_back();
    auto got = dumped("text");
    ASSERT_TRUE(got);
    EXPECT_EQ(to_utf8(std::wstring(reinterpret_cast<const wchar_t*>(got->data()))), "from a worker");
}

std::atomic<bool> g_copying{false};
std::atomic<int> g_answered{-1};  // 1: answered while a copy waited, 0: only after it
WNDPROC g_static_proc = nullptr;
// Runs on the thread that made the window, which is also the one that copies. So g_copying is true
// here only if the message was dispatched from inside the copy call.
LRESULT CALLBACK answering_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_APP + 7) {
        g_answered = g_copying ? 1 : 0;
        return 7;
    }
    return CallWindowProcW(g_static_proc, h, m, w, l);
}

// A copy that waits for a busy clipboard leaves the thread's windows answering: a message
// sent to one meanwhile is answered during the wait, not once the copy has given up.
TEST_F(ClipboardTest, AWaitingCopyStillAnswersItsThreadsWindows) {
    // The keeper answers the test's message.
    const HWND w = keeper;
    g_static_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(w, GWLP_WNDPROC, LONG_PTR(answering_proc)));
    ASSERT_TRUE(g_static_proc);
    g_answered = -1;
    g_copying = false;
    test::ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());
    std::thread sender([&] {
        // Sends only once a copy has begun. If none begins, g_answered stays -1 and the test
        // fails.
        if (!test::wait_without_pumping([] { return g_copying.load(); })) return;
        DWORD_PTR r = 0;
        SendMessageTimeoutW(w, WM_APP + 7, 0, 0, SMTO_NORMAL, 30'000, &r);
    });
    // Each copy waits about a second; a few give the other thread time to send on a busy machine.
    for (int i = 0; i < 10 && g_answered == -1; ++i) {
        g_copying = true;
        const Status r = copy_text_to_clipboard("while held");
        g_copying = false;
        // The holder keeps the clipboard throughout the loop, so each copy must give up.
        EXPECT_FALSE(r);
    }
    // A message not answered during the copies is answered now.
    EXPECT_TRUE(test::wait_until([] { return g_answered != -1; }, std::chrono::seconds(30)));
    // Joined only after the wait above: the sender blocks until this thread handles its message,
    // so an earlier join could stall both until the send times out.
    sender.join();
    holder.release();
    EXPECT_EQ(g_answered.load(), 1);
}

TEST_F(ClipboardTest, BriefHolderIsWaitedOut) {
    UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, kHeldEvent));
    ResetEvent(held.get());
    // No one signals the release here, so the hold ends by its 40 ms limit. Retry waits of 8, 16
    // and 24 ms add up to 48, so about the fourth attempt should succeed.
    UniqueHandle child = test::start_child("hold_clipboard", {"40"});
    ASSERT_EQ(WaitForSingleObject(held.get(), 20000), WAIT_OBJECT_0);
    auto r = copy_text_to_clipboard("after the holder");
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(test::wait_process(child.get()), 0);
    read_back();
    auto got = dumped("text");
    ASSERT_TRUE(got);
    EXPECT_EQ(to_utf8(std::wstring(reinterpret_cast<const wchar_t*>(got->data()))), "after the holder");
}

TEST_F(ClipboardTest, RemovedFileIsDroppedFromTheClipboardButThePictureStays) {
    fs::path file = dir / L"removed.png";
    // Not a real PNG: the picture formats come from the image passed in, and the file is only
    // named.
    test::write_text(file, "x");
    fs::path other = dir / L"other.png";
    ASSERT_TRUE(copy_image_to_clipboard(odd_image(4, 3), file));
    drop_file_from_clipboard(other);  // names another file: nothing changes
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_HDROP));
    CloseClipboard();
    drop_file_from_clipboard(file);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_HDROP));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_TRUE(IsClipboardFormatAvailable(RegisterClipboardFormatW(L"PNG")));
    CloseClipboard();
}
