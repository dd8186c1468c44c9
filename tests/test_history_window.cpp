// The History window: grid metrics, layout, hit test and texts as plain functions; the
// thumbnails from real PNG files; deletes and ownership checks on real files (links and
// ".." paths included); then real windows under Wine: opening, loading, clicks, the menu,
// wheel, toasts, reload, delete, share results and --history from the program itself.
#include "history_window.h"

#include "clipboard.h"
#include "completion.h"
#include "config.h"
#include "diag.h"
#include "share.h"
#include "mainloop.h"
#include "handle.h"
#include "png.h"
#include "resample.h"
#include "state.h"
#include "text.h"
#include "tray.h"
#include "tweak.h"
#include "window.h"

#include "imports.h"
#include "pixels.h"
#include "resident_harness.h"
#include "support.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

using namespace qc;
using namespace std::chrono_literals;

namespace {

// The refusal of a file outside the folders: it names the file and the save folder.
std::string not_owned_box(const fs::path& file, const fs::path& save_folder) {
    return std::string(HISTORY_NOT_OWNED_TEXT) + "\n\n" + path_utf8(file) + "\n\nThe save folder is " +
           path_utf8(save_folder) + ".";
}

// ---- files ----

void write_png(const fs::path& p, const RgbaImage& img) {
    auto bytes = encode_png(img);
    ASSERT_TRUE(bytes) << bytes.error().text();
    test::write_text(p, *bytes);
}

// Left half one colour, right half another: tells orientation and channel order apart.
RgbaImage two_tone(std::uint32_t w, std::uint32_t h, test::Rgb left, test::Rgb right) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const test::Rgb c = x < w / 2 ? left : right;
            std::uint8_t* p = img.at(x, y);
            p[0] = std::uint8_t(c.r);
            p[1] = std::uint8_t(c.g);
            p[2] = std::uint8_t(c.b);
            p[3] = 255;
        }
    return img;
}

Entry entry_for(const fs::path& p, std::int64_t at, std::uint32_t w = 40, std::uint32_t h = 30,
                std::optional<std::string> source = std::string("Editor")) {
    return Entry{p, at, w, h, "None", std::move(source)};
}

void write_index(const std::vector<Entry>& entries) {
    auto path = history_file_path();
    ASSERT_TRUE(path);
    ASSERT_TRUE(write_history_index(*path, entries));
}

std::vector<Entry> read_index() {
    auto path = history_file_path();
    if (!path) return {};
    auto log = read_history_index(*path);
    return log ? log->entries : std::vector<Entry>{};
}

std::vector<fs::path> index_paths() {
    std::vector<fs::path> out;
    for (const Entry& e : read_index()) out.push_back(e.path);
    return out;
}

bool on_disk(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// A symbolic link. Wine accepts CreateSymbolicLinkW without making anything, so
// there the link is made by the host's own ln on the Unix side of the path.
bool make_symlink(const fs::path& link, const fs::path& target, bool directory) {
    using UnixName = char* (*)(const wchar_t*);
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) {
        CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* unprivileged */);
        return on_disk(link);
    }
    char* unix_link = unix_name(link.c_str());
    char* unix_target = unix_name(target.c_str());
    if (!unix_link || !unix_target) return false;
    std::wstring cmd = L"Z:\\bin\\ln -s \"" + to_wide(unix_target) + L"\" \"" + to_wide(unix_link) + L"\"";
    HeapFree(GetProcessHeap(), 0, unix_link);
    HeapFree(GetProcessHeap(), 0, unix_target);
    if (!test::start_host_program(cmd)) return false;
    return test::wait_until([&] { return on_disk(link); }, 5s);
}

// ---- clipboard ----

struct ClipboardRead {
    LONG width = 0, height = 0;
    bool png = false;
    std::string png_bytes;
    std::wstring file;
    std::wstring text;
};

ClipboardRead read_clipboard() {
    ClipboardRead out;
    if (!test::open_clipboard_waiting()) return out;
    if (HANDLE h = GetClipboardData(CF_DIB)) {
        if (auto* bih = static_cast<const BITMAPINFOHEADER*>(GlobalLock(h))) {
            out.width = bih->biWidth;
            out.height = std::abs(bih->biHeight);
            GlobalUnlock(h);
        }
    }
    out.png = IsClipboardFormatAvailable(RegisterClipboardFormatW(L"PNG"));
    if (HANDLE h = GetClipboardData(RegisterClipboardFormatW(L"PNG"))) {
        if (auto* p = static_cast<const char*>(GlobalLock(h))) {
            out.png_bytes.assign(p, GlobalSize(h));
            GlobalUnlock(h);
        }
    }
    if (HANDLE h = GetClipboardData(CF_HDROP)) {
        wchar_t buf[MAX_PATH * 2] = {};
        if (DragQueryFileW(static_cast<HDROP>(h), 0, buf, MAX_PATH * 2)) out.file = buf;
    }
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            out.text = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

void clear_clipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

// A sparse file 4 KB larger than the decoder's limit: nothing but its size on disk.
bool make_file_beyond_decode_limit(const fs::path& p) {
    UniqueFile f(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    size.QuadPart = LONGLONG(HISTORY_DECODE_LIMIT_BYTES) + 4096;
    return f && SetFilePointerEx(f.get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(f.get());
}

// ---- every file call of the exe, by path ----

// The exe's import-table entries for the system's file functions point at recorders that
// note the path and pass the call on, so a test sees any file call from any module.
std::mutex g_file_call_mutex;
std::vector<std::wstring> g_file_calls;
std::vector<DWORD> g_file_call_threads;  // the thread of each call
void note_file_call(const wchar_t* path) {
    if (!path) return;
    std::lock_guard lock(g_file_call_mutex);
    g_file_calls.emplace_back(path);
    g_file_call_threads.push_back(GetCurrentThreadId());
}

decltype(&CreateFileW) g_real_create_file = nullptr;
decltype(&GetFileAttributesW) g_real_get_attributes = nullptr;
decltype(&GetFileAttributesExW) g_real_get_attributes_ex = nullptr;
decltype(&DeleteFileW) g_real_delete_file = nullptr;
decltype(&FindFirstFileW) g_real_find_first = nullptr;
decltype(&FindFirstFileExW) g_real_find_first_ex = nullptr;

HANDLE WINAPI recording_create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE templ) {
    note_file_call(name);
    return g_real_create_file(name, access, share, security, disposition, flags, templ);
}
DWORD WINAPI recording_get_attributes(LPCWSTR name) {
    note_file_call(name);
    return g_real_get_attributes(name);
}
BOOL WINAPI recording_get_attributes_ex(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    note_file_call(name);
    return g_real_get_attributes_ex(name, level, info);
}
BOOL WINAPI recording_delete_file(LPCWSTR name) {
    note_file_call(name);
    return g_real_delete_file(name);
}
HANDLE WINAPI recording_find_first(LPCWSTR name, LPWIN32_FIND_DATAW data) {
    note_file_call(name);
    return g_real_find_first(name, data);
}
HANDLE WINAPI recording_find_first_ex(LPCWSTR name, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op,
                                      LPVOID filter, DWORD flags) {
    note_file_call(name);
    return g_real_find_first_ex(name, level, data, op, filter, flags);
}

// Starts recording (once per process); CreateFileW, which every opening goes through, must be there.
bool record_file_calls() {
    static const bool recording = [] {
        const bool opens = test::redirect_import("CreateFileW", &recording_create_file, g_real_create_file);
        test::redirect_import("GetFileAttributesW", &recording_get_attributes, g_real_get_attributes);
        test::redirect_import("GetFileAttributesExW", &recording_get_attributes_ex, g_real_get_attributes_ex);
        test::redirect_import("DeleteFileW", &recording_delete_file, g_real_delete_file);
        test::redirect_import("FindFirstFileW", &recording_find_first, g_real_find_first);
        test::redirect_import("FindFirstFileExW", &recording_find_first_ex, g_real_find_first_ex);
        return opens;
    }();
    return recording;
}

// The recorded file calls whose path holds `marker` (letter case ignored), made on
// `thread` when one is given.
std::vector<std::wstring> file_calls_naming(std::wstring_view marker, std::optional<DWORD> thread = std::nullopt) {
    std::lock_guard lock(g_file_call_mutex);
    std::vector<std::wstring> out;
    const std::wstring m = to_wide(ascii_lower(to_utf8(std::wstring(marker))));
    for (std::size_t i = 0; i < g_file_calls.size(); ++i)
        if ((!thread || g_file_call_threads[i] == *thread) &&
            to_wide(ascii_lower(to_utf8(g_file_calls[i]))).find(m) != std::wstring::npos)
            out.push_back(g_file_calls[i]);
    return out;
}

// ---- the window fixture ----

struct HistoryFolders : testing::Test {
    test::MessageBoxRecorder boxes;
    test::ShellRecorder shell;
    fs::path captures, videos, outside;

    void SetUp() override {
        test::reset_app_data();
        clear_config_cache_for_testing();
        captures = test::fresh_temp_dir("history-captures");
        videos = test::fresh_temp_dir("history-videos");
        outside = test::fresh_temp_dir("history-outside");
        ASSERT_TRUE(update_config([&](Config& c) {
            c.save_dir = path_utf8(captures);
            c.video_dir = path_utf8(videos);
        }));
    }
    void TearDown() override {
        if (HWND w = HISTORY_WINDOW.load()) DestroyWindow(w);
        if (HWND w = EDITOR_WINDOW.load()) DestroyWindow(w);  // opened by a double click
        set_share_uploader_for_testing(nullptr);
        test::reset_app_data();
        clear_config_cache_for_testing();
    }

    // Saved captures, oldest first, each file a real PNG.
    std::vector<fs::path> make_captures(int count, std::uint32_t w = 40, std::uint32_t h = 30) {
        std::vector<fs::path> paths;
        std::vector<Entry> entries;
        const RgbaImage img = two_tone(w, h, {220, 30, 30}, {30, 30, 220});
        for (int i = 0; i < count; ++i) {
            fs::path p = captures / to_wide("quillcast-" + std::to_string(1000 + i) + "-none.png");
            write_png(p, img);
            paths.push_back(p);
            entries.push_back(entry_for(p, 1'700'000'000 + i, w, h));
        }
        write_index(entries);
        return paths;
    }

    // Opens the window and waits until every thumbnail of the opening is made.
    HWND open_loaded() {
        auto opened = open_history_window();
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        HWND w = HISTORY_WINDOW.load();
        EXPECT_TRUE(w);
        if (!w) return nullptr;
        EXPECT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w); }, 30s));
        return w;
    }

    static const HistoryWindowState& state(HWND w) {
        const HistoryWindowState* s = history_state_of(w);
        EXPECT_TRUE(s);
        static const HistoryWindowState none;
        return s ? *s : none;
    }

    // Client coordinates of the middle of card i.
    static LPARAM card_point(HWND w, std::size_t i) {
        const HistoryWindowState& s = state(w);
        const POINT o = s.origins.at(i);
        return MAKELPARAM(o.x + s.metrics.card_width / 2, o.y - s.scroll + s.metrics.card_height / 2);
    }
};

}  // namespace

// ---- metrics and grid ----

TEST(HistoryGrid, MetricsAndLayoutAtBothScales) {
    struct Case {
        float scale;
        HistoryMetrics m;
        int columns;
        POINT card5;
        int content_150;
        int scroll_limit_150;
    };
    const Case cases[] = {
        // 4 columns: (860 + 14 - 32) / 190; 38 rows: 32 + 38 x 156 + 37 x 14.
        {1.0f, {860, 620, 176, 156, 118, 16, 14, 14, 12}, 4, {16 + 190, 16 + 170}, 6478, 5858},
        // (1290 + 21 - 48) / 285 = 4; 48 + 38 x 234 + 37 x 21.
        {1.5f, {1290, 930, 264, 234, 177, 24, 21, 21, 18}, 4, {24 + 285, 24 + 255}, 9717, 8787},
    };
    for (const Case& c : cases) {
        const HistoryMetrics m = history_metrics(c.scale);
        EXPECT_EQ(m.client_width, c.m.client_width) << c.scale;
        EXPECT_EQ(m.client_height, c.m.client_height) << c.scale;
        EXPECT_EQ(m.card_width, c.m.card_width) << c.scale;
        EXPECT_EQ(m.card_height, c.m.card_height) << c.scale;
        EXPECT_EQ(m.thumb_box_height, c.m.thumb_box_height) << c.scale;
        EXPECT_EQ(m.margin, c.m.margin) << c.scale;
        EXPECT_EQ(m.gap, c.m.gap) << c.scale;
        EXPECT_EQ(m.body_font, c.m.body_font) << c.scale;
        EXPECT_EQ(m.small_font, c.m.small_font) << c.scale;

        const HistoryGrid g = layout_history_grid(150, m.client_width, m.card_width, m.card_height, m.margin, m.gap);
        ASSERT_EQ(g.origins.size(), 150u);
        EXPECT_EQ(g.content_height, c.content_150) << c.scale;
        EXPECT_EQ(clamp_history_scroll(1 << 30, g.content_height, m.client_height), c.scroll_limit_150) << c.scale;
        // Row by row: the first row holds `columns` cards, card 5 is the second of row 2.
        EXPECT_EQ(g.origins[0].x, m.margin);
        EXPECT_EQ(g.origins[0].y, m.margin);
        EXPECT_EQ(g.origins[c.columns - 1].y, m.margin);
        EXPECT_GT(g.origins[c.columns].y, m.margin);
        EXPECT_EQ(g.origins[c.columns].x, m.margin);
        EXPECT_EQ(g.origins[5].x, c.card5.x) << c.scale;
        EXPECT_EQ(g.origins[5].y, c.card5.y) << c.scale;
        const POINT last = g.origins[149];
        EXPECT_EQ(last.y + m.card_height + m.margin, g.content_height);
        // Cards never overlap and stay inside the client width.
        EXPECT_LE(g.origins[c.columns - 1].x + m.card_width, m.client_width - m.margin);
    }
}

TEST(HistoryGrid, EdgeCountsAndWidths) {
    struct Case {
        std::size_t count;
        int client_width;
        int content_height;
        int columns;
    };
    const Case cases[] = {
        {0, 860, 32, 4},        // no cards: the two margins
        {1, 860, 188, 4},       // one row
        {4, 860, 188, 4},       // a full row
        {5, 860, 358, 4},       // a second row begins
        {3, 100, 32 + 3 * 156 + 2 * 14, 1},  // narrower than one card: still one column
    };
    for (const Case& c : cases) {
        const HistoryGrid g = layout_history_grid(c.count, c.client_width, 176, 156, 16, 14);
        EXPECT_EQ(g.content_height, c.content_height) << c.count << " in " << c.client_width;
        ASSERT_EQ(g.origins.size(), c.count);
        if (c.count > 1) {
            const bool second_in_first_row = g.origins[1].y == g.origins[0].y;
            EXPECT_EQ(second_in_first_row, c.columns > 1);
        }
    }
}

TEST(HistoryGrid, ScaleFromDpiAndLengthRounding) {
    EXPECT_EQ(scale_history_length(14, 1.25f), 17);  // 17.5 cut toward zero
    EXPECT_EQ(scale_history_length(118, 1.75f), 206);  // 206.5
    EXPECT_EQ(scale_history_length(860, std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(scale_history_length(860, 1e30f), std::numeric_limits<int>::max());
    EXPECT_EQ(scale_history_length(860, std::numeric_limits<float>::infinity()), std::numeric_limits<int>::max());
}

TEST(HistoryGrid, WheelStepsOncePerMessageWithinLimits) {
    struct Case {
        int scroll, delta, want;
    };
    const Case cases[] = {
        {0, -120, 90},       // towards the user: down
        {0, -3, 90},         // a small delta is still one step
        {0, 120, 0},         // at the top, away from the user: stays
        {500, 720, 410},     // one step whatever the delta
        {5800, -120, 5858},  // stops at the limit
        {5858, -120, 5858},
    };
    for (const Case& c : cases) EXPECT_EQ(history_wheel_scroll(c.scroll, c.delta, 6478, 620), c.want) << c.scroll;
    EXPECT_EQ(history_wheel_scroll(0, -120, 400, 620), 0);  // content shorter than the window
}

TEST(HistoryGrid, HitTestFindsCardsNotGapsAndFollowsScroll) {
    const HistoryGrid g = layout_history_grid(6, 860, 176, 156, 16, 14);
    struct Case {
        int x, y, scroll;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {16, 16, 0, 0},                    // top-left corner is inside
        {191, 171, 0, 0},                  // last pixel inside
        {192, 16, 0, std::nullopt},        // right edge is outside (16 + 176)
        {200, 100, 0, std::nullopt},       // between two cards
        {206, 16, 0, 1},
        {100, 172, 0, std::nullopt},       // between rows (16 + 156 .. 186)
        {100, 186, 0, 4},
        {250, 200, 0, 5},
        {100, 16, 170, 4},                 // scrolled by one row pitch
        {700, 186, 0, std::nullopt},       // where no sixth-row card stands
        {5, 5, 0, std::nullopt},           // the margin
        {-30000, -30000, 0, std::nullopt}, // signed pointer words
    };
    for (const Case& c : cases)
        EXPECT_EQ(history_hit_test(g.origins, 6, 176, 156, c.scroll, c.x, c.y), c.want) << c.x << "," << c.y;
    // Only cards that exist count, even when more origins are known.
    EXPECT_EQ(history_hit_test(g.origins, 5, 176, 156, 0, 250, 200), std::nullopt);
}

TEST(HistoryGrid, ThumbnailSizesFitTheBox) {
    struct Case {
        std::uint32_t w, h;
        int box_w, box_h;
        LONG tw, th;
    };
    const Case cases[] = {
        {1920, 1080, 176, 118, 176, 99},
        {100, 1000, 176, 118, 12, 118},   // 11.8 rounds up
        {10, 5, 176, 118, 176, 88},       // small pictures are enlarged
        {1, 40000, 176, 118, 1, 118},     // never thinner than one pixel
        {0, 0, 176, 118, 118, 118},       // sizes count as at least 1
        {4, 1, 10, 10, 10, 3},            // 2.5 rounds away from zero
        {3840, 2160, 264, 177, 264, 149}, // scale 1.5 box; 148.5 rounds up
    };
    for (const Case& c : cases) {
        const SIZE s = history_thumb_size(c.w, c.h, c.box_w, c.box_h);
        EXPECT_EQ(s.cx, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(s.cy, c.th) << c.w << "x" << c.h;
    }
    EXPECT_EQ(history_label_band(156, 118), 18);
    EXPECT_EQ(history_label_band(234, 177), 27);
}

TEST(HistoryTexts, LabelsTitlesNamesDatesAndToasts) {
    EXPECT_EQ(history_card_label(std::nullopt), "\u2014");
    EXPECT_EQ(history_card_label(std::string(" \u200b\t ")), "\u2014");
    EXPECT_EQ(history_card_label(std::string("Mail\tInbox")), "Mail Inbox");

    struct Title {
        const wchar_t* path;
        const char* title;
    };
    const Title titles[] = {
        {L"C:\\p\\quillcast-20260307-090531042-none.png", "quillcast-20260307-090531042-none"},
        {L"C:\\p\\archive.tar.png", "archive.tar"},
        {L"C:\\p\\.hidden", ".hidden"},
        {L"C:\\p\\noext", "noext"},
        {L"C:\\p\\", "Capture"},
        {L"", "Capture"},
    };
    for (const Title& t : titles) EXPECT_EQ(history_tab_title(t.path), t.title) << to_utf8(t.path);

    EXPECT_EQ(file_name_or_unnamed(L"C:\\p\\shot.png"), "shot.png");
    EXPECT_EQ(file_name_or_unnamed(L"C:\\p\\"), "unnamed");
    EXPECT_EQ(file_name_or_unnamed(L""), "unnamed");
    EXPECT_EQ(file_name_or_unnamed(fs::path(std::wstring{L'C', L':', L'\\', L'a', wchar_t(0xD800)})), "a\xEF\xBF\xBD");

    const std::regex date(R"(^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]?, (1[0-2]|[1-9]):[0-5][0-9] (AM|PM)$)");
    for (std::int64_t t : {std::int64_t(0), std::int64_t(1'700'000'000), std::int64_t(-86'400 * 365), std::int64_t(4'000'000'000)})
        EXPECT_TRUE(std::regex_match(history_date_text(t), date)) << t << ": " << history_date_text(t);
    EXPECT_EQ(history_date_text(std::numeric_limits<std::int64_t>::max()), "");
    EXPECT_EQ(history_date_text(std::numeric_limits<std::int64_t>::min()), "");

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(history_toast_expired(t0, t0 + 1500ms));
    EXPECT_TRUE(history_toast_expired(t0, t0 + 1501ms));
}

// ---- thumbnails from real files ----

TEST(HistoryThumbnails, DecodedInOrderWithoutGapsForBadFiles) {
    const fs::path dir = test::fresh_temp_dir("history-thumbs");
    write_png(dir / L"wide.png", two_tone(300, 200, {255, 0, 0}, {0, 0, 255}));
    write_png(dir / L"tiny.PNG", two_tone(4, 2, {0, 255, 0}, {0, 255, 0}));
    test::write_text(dir / L"corrupt.png", "\x89PNG\r\n\x1a\nnot really");
    write_png(dir / L"other.bmp", two_tone(8, 8, {1, 2, 3}, {1, 2, 3}));
    const std::vector<Entry> entries = {
        entry_for(dir / L"wide.png", 5, 300, 200, std::string("Browser\u200b")),
        entry_for(dir / L"corrupt.png", 4),
        entry_for(dir / L"missing.png", 3),
        entry_for(dir / L"other.bmp", 2),
        entry_for(dir / L"tiny.PNG", 1, 4, 2, std::nullopt),
    };
    const auto cards = build_history_thumbnails(entries, 176, 118);
    ASSERT_EQ(cards.size(), 2u);
    const HistoryThumbnail& wide = cards[0];
    EXPECT_EQ(wide.path, dir / L"wide.png");
    EXPECT_EQ(wide.saved_at, 5);
    EXPECT_EQ(wide.label, "Browser");
    EXPECT_EQ(wide.thumb_width, 176u);
    EXPECT_EQ(wide.thumb_height, 117u);  // 200 x 0.5867 = 117.3
    ASSERT_EQ(wide.pixels.size(), 176u * 117u * 4u);
    // Blue, green, red, 255: red on the left, blue on the right.
    const std::uint8_t* left = &wide.pixels[(50 * 176 + 10) * 4];
    const std::uint8_t* right = &wide.pixels[(50 * 176 + 170) * 4];
    EXPECT_EQ((std::array<int, 4>{left[0], left[1], left[2], left[3]}), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ((std::array<int, 4>{right[0], right[1], right[2], right[3]}), (std::array<int, 4>{255, 0, 0, 255}));
    const HistoryThumbnail& tiny = cards[1];
    EXPECT_EQ(tiny.label, "\u2014");
    EXPECT_EQ(tiny.thumb_width, 176u);  // enlarged to fit
    EXPECT_EQ(tiny.thumb_height, 88u);
    EXPECT_EQ(tiny.pixels[1], 255);

    // The one-card builder says why a file gives no card.
    auto bad = build_history_thumbnail(entries[3], 176, 118);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "unsupported image format");
    auto gone = build_history_thumbnail(entries[2], 176, 118);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().has_context("open capture file"));
}

TEST(HistoryThumbnails, PicturesBeyondTheDecoderLimitAreRefusedBeforeDecoding) {
    const fs::path dir = test::fresh_temp_dir("history-huge");
    // A real header for 20000 x 20000 (1.6 GB of pixels) with no image data behind it.
    std::string png = *encode_png(RgbaImage(1, 1));
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
    };
    put(16, 20000);
    put(20, 20000);
    test::write_text(dir / L"huge.png", png);
    auto r = decode_history_capture(dir / L"huge.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "image too large to decode (20000x20000)");

    // A file that does not start with its header is refused as such, whatever the bytes
    // where a header's size would be.
    const std::string headless = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x08tEXt", 8) +
                                 std::string(8, '\xFF') + std::string(4, '\0') + png.substr(8);
    test::write_text(dir / L"headless.png", headless);
    r = decode_history_capture(dir / L"headless.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "decode png: no header");
    Entry headless_entry{dir / L"headless.png", 1, 1, 1, "None", std::nullopt};
    auto card = build_history_thumbnail(headless_entry, 176, 118);
    ASSERT_FALSE(card);
    EXPECT_EQ(card.error().text(), "decode png: no header");
}

// ---- paths, ownership and delete on real files ----

TEST_F(HistoryFolders, PathIsWithinResolvesDotsCaseAndSiblings) {
    write_png(captures / L"a.png", two_tone(2, 2, {}, {}));
    const fs::path sibling = captures.parent_path() / (captures.filename().wstring() + L"2");
    test::write_text(sibling / L"b.png", "x");
    test::write_text(outside / L"c.png", "x");
    struct Case {
        fs::path path;
        bool within;
    };
    const Case cases[] = {
        {captures / L"a.png", true},
        {captures, true},                               // the folder itself
        {captures / L"sub" / L".." / L"a.png", true},   // ".." is collapsed before the folders are looked at
        {captures / L"." / L"a.png", true},
        {fs::path(ascii_lower(path_utf8(captures / L"A.PNG"))), true},
        {sibling / L"b.png", false},                    // a name that merely begins the same
        {captures / L".." / outside.filename() / L"c.png", false},
        {captures / L"missing.png", false},
    };
    for (const Case& c : cases) EXPECT_EQ(path_is_within(c.path, captures), c.within) << path_utf8(c.path);
    EXPECT_FALSE(path_is_within(captures / L"a.png", captures / L"not-there"));
}

TEST_F(HistoryFolders, DeleteRemovesOwnedFilesAndOnlyTheEntriesOfOthers) {
    const fs::path inside = captures / L"in.png", video = videos / L"clip.png", away = outside / L"away.png";
    const fs::path dotted = captures / L".." / outside.filename() / L"dots.png";
    const fs::path keep = captures / L"keep.png";
    for (const fs::path& p : {inside, video, away, outside / L"dots.png", keep}) test::write_text(p, "png");
    write_index({entry_for(keep, 1), entry_for(inside, 2), entry_for(video, 3), entry_for(away, 4), entry_for(dotted, 5),
                 entry_for(inside, 6), entry_for(captures / L"gone.png", 7)});

    struct Case {
        fs::path path;
        fs::path file;
        bool file_removed;
    };
    const Case cases[] = {
        {inside, inside, true},
        {video, video, true},
        {away, away, false},
        {dotted, outside / L"dots.png", false},
        {captures / L"gone.png", captures / L"gone.png", true},  // already gone: counts as deleted
    };
    for (const Case& c : cases) {
        auto r = delete_history_capture(c.path);
        ASSERT_TRUE(r) << path_utf8(c.path) << ": " << r.error().text();
        EXPECT_EQ(on_disk(c.file), !c.file_removed) << path_utf8(c.path);
        for (const fs::path& p : index_paths()) EXPECT_FALSE(history_paths_equal(p, c.path)) << path_utf8(c.path);
    }
    EXPECT_EQ(index_paths(), std::vector<fs::path>{keep});  // the rest stays, in order
    EXPECT_TRUE(on_disk(keep));
    const std::string log = test::log_text();
    EXPECT_NE(log.find("history delete skipped file outside save/video folders: away.png"), std::string::npos) << log;
    EXPECT_NE(log.find("history delete skipped file outside save/video folders: dots.png"), std::string::npos) << log;
    EXPECT_EQ(log.find(path_utf8(outside)), std::string::npos);  // only file names reach the log
}

TEST_F(HistoryFolders, LinksInsideTheCapturesFolderNeverLeadToDeletingWhatTheyPointAt) {
    const fs::path target = outside / L"precious.png";
    test::write_text(target, "keep me");
    const fs::path file_link = captures / L"link.png";
    ASSERT_TRUE(make_symlink(file_link, target, false));
    const fs::path folder_link = captures / L"linked-folder";
    ASSERT_TRUE(make_symlink(folder_link, outside, true));
    const fs::path through_folder = folder_link / L"precious.png";
    write_index({entry_for(file_link, 1), entry_for(through_folder, 2)});

    ASSERT_TRUE(delete_history_capture(file_link));
    ASSERT_TRUE(delete_history_capture(through_folder));
    EXPECT_EQ(test::read_text(target), "keep me");
    EXPECT_TRUE(index_paths().empty());
    // On Windows the link itself is removed; where links look like plain files (Wine),
    // the resolved target lies outside and nothing is removed at all.
    EXPECT_TRUE(on_disk(outside));
}

TEST_F(HistoryFolders, DeleteErrorsLeaveTheIndexAndQuarantineACorruptOne) {
    const fs::path locked = captures / L"locked.png";
    test::write_text(locked, "png");
    write_index({entry_for(locked, 1)});
    {
        // Opened without delete sharing: the removal fails.
        UniqueFile hold(CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);
        auto r = delete_history_capture(locked);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain.front(), "delete capture");
    }
    EXPECT_EQ(index_paths(), std::vector<fs::path>{locked});

    // A corrupt index is moved aside by the read, the file is deleted, an empty index written.
    const fs::path index = *history_file_path();
    test::write_text(index, "plain text");
    ASSERT_TRUE(delete_history_capture(locked));
    EXPECT_FALSE(on_disk(locked));
    EXPECT_EQ(test::read_text(index), "{\n  \"entries\": []\n}");
    bool quarantined = false;
    for (const auto& f : fs::directory_iterator(index.parent_path()))
        if (f.path().filename().wstring().starts_with(L"history.json.corrupt-"))
            quarantined = test::read_text(f.path()) == "plain text";
    EXPECT_TRUE(quarantined);

    // An unreadable configuration stops the delete before anything is touched.
    const fs::path other = captures / L"other.png";
    test::write_text(other, "png");
    test::write_text(*config_file_path(), "{ not json");
    clear_config_cache_for_testing();
    auto r = delete_history_capture(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "config could not be loaded");
    EXPECT_TRUE(on_disk(other));
}

// ---- the window ----

// Moved to a monitor of 144 DPI: the window takes the rectangle Windows suggests and lays
// its cards out and makes its fonts at 1.5.
TEST_F(HistoryFolders, ADpiChangeTakesTheSuggestedRectangleAndTheNewScale) {
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    RECT suggested{40, 30, 40 + 1300, 30 + 980};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_TRUE(EqualRect(&r, &suggested)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    const HistoryMetrics want = history_metrics(1.5f);
    EXPECT_EQ(state(w).metrics.card_width, want.card_width);
    EXPECT_EQ(state(w).metrics.client_width, want.client_width);
    LOGFONTW lf{};
    ASSERT_TRUE(GetObjectW(state(w).body_font.get(), sizeof lf, &lf));
    EXPECT_EQ(std::abs(lf.lfHeight), want.body_font);
    SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
}

TEST_F(HistoryFolders, EmptyIndexShowsTheEmptyStateInASingleCentredWindow) {
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    EXPECT_TRUE(is_window_of_class(w, "quillcast_history"));
    EXPECT_EQ(window_title(w), "Quillcast \u2014 History");
    RECT client{};
    GetClientRect(w, &client);
    EXPECT_EQ(client.right, 860);
    EXPECT_EQ(client.bottom, 620);
    RECT r{};
    GetWindowRect(w, &r);
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
    EXPECT_NEAR((r.left + r.right) / 2, (mi.rcWork.left + mi.rcWork.right) / 2, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, (mi.rcWork.top + mi.rcWork.bottom) / 2, 1);
    EXPECT_FALSE(GetWindowLongW(w, GWL_STYLE) & WS_THICKFRAME);
    EXPECT_TRUE(state(w).cards.empty());
    EXPECT_EQ(state(w).content_height, 32);
    // Painting the empty state draws its text (muted) somewhere in the middle band.
    UpdateWindow(w);

    // Opening again brings the same window back instead of a second one.
    ASSERT_TRUE(open_history_window());
    EXPECT_EQ(HISTORY_WINDOW.load(), w);
    SendMessageW(w, WM_KEYDOWN, 'A', 0);
    EXPECT_TRUE(IsWindow(w));
    SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(HISTORY_WINDOW.load(), nullptr);
}

TEST_F(HistoryFolders, ShowsTheNewest150CardsNewestFirstAndSkipsUndecodableOnes) {
    auto paths = make_captures(160, 16, 12);
    // The newest capture's file is damaged: it leaves no gap, the next one moves up.
    test::write_text(paths.back(), "\x89PNG damaged");
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    const HistoryWindowState& s = state(w);
    EXPECT_EQ(s.entries_read, 150u);
    ASSERT_EQ(s.cards.size(), 149u);
    EXPECT_EQ(s.cards.front().path, paths[158]);
    EXPECT_EQ(s.cards.back().path, paths[10]);  // the ten oldest fall outside the 150
    EXPECT_EQ(s.origins.size(), 149u);
    EXPECT_EQ(s.origins[0].x, 16);
    EXPECT_EQ(s.origins[0].y, 16);
    EXPECT_EQ(s.content_height, 32 + 38 * 156 + 37 * 14);
    EXPECT_EQ(s.cards.front().label, "Editor");

    // The wheel scrolls by 90 and stops at both ends.
    SendMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(120))), 0);
    EXPECT_EQ(state(w).scroll, 0);
    SendMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(-120))), 0);
    EXPECT_EQ(state(w).scroll, 90);
    for (int i = 0; i < 80; ++i) SendMessageW(w, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(-120))), 0);
    EXPECT_EQ(state(w).scroll, 6478 - 620);
    UpdateWindow(w);  // paints the scrolled grid

    // Hover follows the pointer over cards; between cards there is none.
    SendMessageW(w, WM_MOUSEMOVE, 0, card_point(w, 148));
    EXPECT_EQ(state(w).hover, 148);
    SendMessageW(w, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(state(w).hover, -1);

    // Reopening from the tray while scrolled shows a fresh list at the top.
    write_png(captures / L"newest.png", two_tone(8, 8, {}, {}));
    auto entries = read_index();
    entries.push_back(entry_for(captures / L"newest.png", 1'800'000'000));
    write_index(entries);
    ASSERT_TRUE(open_history_window());
    EXPECT_EQ(state(w).scroll, 0);
    EXPECT_EQ(state(w).hover, -1);
    ASSERT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w); }, 30s));
    test::pump_pending();
    ASSERT_EQ(state(w).cards.size(), 149u);
    EXPECT_EQ(state(w).cards.front().path, captures / L"newest.png");
}

TEST_F(HistoryFolders, CapturesThatCannotBeShownGetNoCardAndALogLineEach) {
    const RgbaImage img = two_tone(16, 12, {220, 30, 30}, {30, 30, 220});
    write_png(captures / L"good.png", img);
    test::write_text(captures / L"empty.png", "");
    const std::string whole = *encode_png(img);
    test::write_text(captures / L"cut.png", whole.substr(0, whole.size() - 30));
    test::write_text(captures / L"words.png", "not a picture at all, just words");
    std::string huge = whole;  // a header for 20000 x 20000
    for (int i = 0; i < 4; ++i) huge[16 + i] = huge[20 + i] = char((20000u >> (24 - 8 * i)) & 0xFF);
    test::write_text(captures / L"huge.png", huge);
    const fs::path big = captures / L"big.png";
    ASSERT_TRUE(make_file_beyond_decode_limit(big));
    const wchar_t* names[] = {L"good.png", L"empty.png", L"cut.png", L"words.png", L"huge.png", L"big.png"};
    std::vector<Entry> entries;
    for (const wchar_t* name : names) entries.push_back(entry_for(captures / name, 1'700'000'000 + std::int64_t(entries.size())));
    write_index(entries);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    EXPECT_EQ(state(w).entries_read, 6u);
    ASSERT_EQ(state(w).cards.size(), 1u);
    EXPECT_EQ(state(w).cards[0].path, captures / L"good.png");
    const std::string expected[] = {
        "history capture not shown: empty.png: empty file",
        "history capture not shown: cut.png: decode png: truncated chunk",
        "history capture not shown: words.png: decode png: not a png file",
        "history capture not shown: huge.png: image too large to decode (20000x20000)",
        "history capture not shown: big.png: file too large to decode (" + std::to_string(HISTORY_DECODE_LIMIT_BYTES + 4096) +
            " bytes)",
    };
    for (const std::string& line : expected) EXPECT_EQ(test::count_log(line), 1u) << line << "\n" << test::log_text();
    EXPECT_EQ(test::count_log("history capture not shown: "), 5u);
    EXPECT_EQ(test::log_text().find(path_utf8(captures)), std::string::npos);
    DestroyWindow(w);
    DeleteFileW(big.c_str());
}

TEST_F(HistoryFolders, AReloadKeepsTheCardsItHasAndDecodesOnlyNewEntries) {
    auto paths = make_captures(3, 40, 30);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    test::pump_pending();
    ASSERT_EQ(state(w).cards.size(), 3u);
    const std::vector<std::uint8_t> first_pixels = state(w).cards.back().pixels;
    ASSERT_EQ(state(w).cards.back().path, paths[0]);

    // The oldest file can no longer be decoded: a card made again would be dropped, a kept
    // one stays. A new capture gets its card.
    test::write_text(paths[0], "\x89PNG damaged");
    const RgbaImage newer = two_tone(40, 30, {30, 200, 30}, {200, 200, 30});
    write_png(captures / L"newer.png", newer);
    auto entries = read_index();
    entries.push_back(entry_for(captures / L"newer.png", 1'800'000'000, 40, 30));
    write_index(entries);
    ASSERT_TRUE(open_history_window());
    ASSERT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w); }, 30s));
    test::pump_pending();
    const HistoryWindowState& s = state(w);
    ASSERT_EQ(s.cards.size(), 4u);
    EXPECT_EQ(s.cards.front().path, captures / L"newer.png");
    EXPECT_EQ(s.cards.back().path, paths[0]);
    EXPECT_TRUE(s.cards.back().pixels == first_pixels);
}

TEST_F(HistoryFolders, PaintsThumbnailsOnCardsAndOutlinesTheHoveredOne) {
    const fs::path p = captures / L"shot.png";
    write_png(p, two_tone(300, 200, {255, 0, 0}, {0, 0, 255}));
    write_index({entry_for(p, 1'700'000'000, 300, 200)});
    ASSERT_TRUE(test::move_pointer(0, 0));  // nothing hovered when the window appears
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    const Palette palette = state(w).palette;
    // Client points to colours read back from the screen.
    auto painted = [&](std::vector<std::pair<POINT, COLORREF>> want) {
        InvalidateRect(w, nullptr, FALSE);
        UpdateWindow(w);
        HDC screen = GetDC(nullptr);
        const bool ok = test::wait_until(
            [&] {
                for (auto [pt, colour] : want) {
                    POINT at = pt;
                    ClientToScreen(w, &at);
                    if (GetPixel(screen, at.x, at.y) != colour) return false;
                }
                return true;
            },
            10s);
        ReleaseDC(nullptr, screen);
        return ok;
    };
    // Card 0 at (16, 16); the 176 x 117 thumbnail fills the box width, red left, blue right;
    // below the box the card surface, around it the window background.
    EXPECT_TRUE(painted({{{16 + 40, 16 + 58}, RGB(255, 0, 0)},
                         {{16 + 140, 16 + 58}, RGB(0, 0, 255)},
                         {{16, 16 + 140}, palette.surface},
                         {{5, 5}, palette.window_bg},
                         {{16 + 176 + 5, 40}, palette.window_bg}}));
    SendMessageW(w, WM_MOUSEMOVE, 0, card_point(w, 0));
    EXPECT_TRUE(painted({{{16, 16 + 140}, palette.accent}, {{16 + 40, 16 + 58}, RGB(255, 0, 0)}}));
}

TEST_F(HistoryFolders, SingleClickCopiesAfterTheDoubleClickTimeAndDoubleClickDoesNot) {
    auto paths = make_captures(3, 64, 48);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    clear_clipboard();

    // A click between cards does nothing.
    SendMessageW(w, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    EXPECT_FALSE(state(w).pending_click);

    const std::uint64_t encodes_before = png_encode_count();
    SendMessageW(w, WM_LBUTTONUP, 0, card_point(w, 1));
    EXPECT_EQ(state(w).pending_click, std::optional<std::size_t>(1));
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));  // not before the double-click time
    ASSERT_TRUE(test::wait_until([&] { return state(w).toast == std::optional<std::string>("Copied to clipboard"); }, 15s));
    const ClipboardRead clip = read_clipboard();
    EXPECT_EQ(clip.width, 64);
    EXPECT_EQ(clip.height, 48);
    EXPECT_TRUE(clip.png);
    // The clipboard's "PNG" is the file itself, not a second encoding of it.
    EXPECT_EQ(png_encode_count(), encodes_before);
    auto file_bytes = read_file(paths[1]);
    ASSERT_TRUE(file_bytes);
    EXPECT_TRUE(clip.png_bytes.starts_with(*file_bytes));
    EXPECT_EQ(fs::path(clip.file), paths[1]);  // the second newest
    EXPECT_EQ(boxes.count(), 0u);

    // A double click: the click before it is cancelled, and the release that ends it is
    // no single click of its own (it would copy once the double-click time passed).
    SendMessageW(w, WM_LBUTTONUP, 0, card_point(w, 0));
    SendMessageW(w, WM_LBUTTONDBLCLK, 0, card_point(w, 0));
    EXPECT_FALSE(state(w).pending_click);
    SendMessageW(w, WM_LBUTTONUP, 0, card_point(w, 0));
    EXPECT_FALSE(state(w).pending_click);
    // The next click is a single click again.
    SendMessageW(w, WM_LBUTTONDOWN, 0, card_point(w, 2));
    SendMessageW(w, WM_LBUTTONUP, 0, card_point(w, 2));
    EXPECT_EQ(state(w).pending_click, std::optional<std::size_t>(2));
    SendMessageW(w, WM_RBUTTONUP, 0, MAKELPARAM(5, 5));
    // Also when the release ending a double click went to another window.
    SendMessageW(w, WM_LBUTTONDBLCLK, 0, MAKELPARAM(5, 5));
    SendMessageW(w, WM_LBUTTONDOWN, 0, card_point(w, 2));
    SendMessageW(w, WM_LBUTTONUP, 0, card_point(w, 2));
    EXPECT_EQ(state(w).pending_click, std::optional<std::size_t>(2));
    SendMessageW(w, WM_RBUTTONUP, 0, MAKELPARAM(5, 5));  // a right click cancels it, between cards no menu
    EXPECT_FALSE(state(w).pending_click);
}

TEST_F(HistoryFolders, DoubleClickReopensTheCaptureInTheEditor) {
    const auto paths = make_captures(2);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    // A real double click with the mouse, over the newest card.
    const LPARAM at = card_point(w, 0);
    POINT screen{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    ClientToScreen(w, &screen);
    ASSERT_TRUE(test::move_pointer(screen.x, screen.y));
    for (DWORD flags : {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP})
        ASSERT_TRUE(test::mouse_button(flags));
    // The newest capture opens as an editor tab on the None matte, titled by its file.
    ASSERT_TRUE(test::wait_until([] { return tweak_state_of(EDITOR_WINDOW.load()) != nullptr; }, 15s));
    const TweakState* editor = tweak_state_of(EDITOR_WINDOW.load());
    ASSERT_EQ(editor->tabs.size(), 1u);
    EXPECT_EQ(editor->tabs[0].title, "quillcast-1001-none");
    // The capture as saved: red left, blue right, at full size, on the History window's monitor.
    const RgbaImage& capture = editor->tabs[0].capture;
    ASSERT_EQ(capture.width, 40u);
    ASSERT_EQ(capture.height, 30u);
    EXPECT_TRUE(test::px_near(capture, 5, 15, {220, 30, 30}));
    EXPECT_TRUE(test::px_near(capture, 35, 15, {30, 30, 220}));
    EXPECT_STREQ(editor->tabs[0].mattes[editor->tabs[0].matte_index].name, "None");
    EXPECT_EQ(MonitorFromWindow(EDITOR_WINDOW.load(), MONITOR_DEFAULTTONEAREST),
              MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST));
    // "Open in editor" from the menu adds the other capture as a second tab.
    history_run_command(w, 1, HistoryMenuItem::OpenInEditor);
    ASSERT_EQ(editor->tabs.size(), 2u);
    EXPECT_EQ(editor->tabs[1].title, "quillcast-1000-none");
    test::pump_pending();
    EXPECT_EQ(boxes.count(), 0u);
    EXPECT_FALSE(state(w).pending_click);  // no copy follows the double click
    EXPECT_TRUE(IsWindow(w));
    EXPECT_TRUE(is_file(paths[1]));
    DestroyWindow(EDITOR_WINDOW.load());
}

TEST_F(HistoryFolders, ContextMenuRunsTheChosenCommand) {
    auto paths = make_captures(2);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    // The menu runs its own modal loop on this thread; a helper chooses "Show in folder".
    std::atomic<bool> menu_seen{false};
    std::thread chooser([&] { menu_seen = test::choose_menu_item(2, 15s); });
    PostMessageW(w, WM_RBUTTONUP, 0, card_point(w, 1));
    const bool revealed = test::wait_until(
        [&] { return !shell.empty(); },
        20s);
    chooser.join();
    EXPECT_TRUE(menu_seen.load());
    ASSERT_TRUE(revealed);
    EXPECT_TRUE(shell.at(0).file.ends_with(L"explorer.exe"));
    EXPECT_EQ(shell.at(0).parameters, L"/select,\"" + paths[0].wstring() + L"\"");
}

TEST_F(HistoryFolders, DeleteAsksThenRemovesTheFileTheEntryAndTheCard) {
    auto paths = make_captures(3);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    boxes.answer(IDNO);
    history_run_command(w, 0, HistoryMenuItem::Delete);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"Delete quillcast-1002-none.png? This cannot be undone.");
    EXPECT_EQ(boxes.at(0).flags, UINT(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));  // No unless chosen
    EXPECT_TRUE(on_disk(paths[2]));
    EXPECT_EQ(state(w).cards.size(), 3u);

    boxes.answer(IDYES);
    history_run_command(w, 0, HistoryMenuItem::Delete);
    EXPECT_FALSE(on_disk(paths[2]));
    EXPECT_EQ(index_paths(), (std::vector<fs::path>{paths[0], paths[1]}));
    ASSERT_EQ(state(w).cards.size(), 2u);
    EXPECT_EQ(state(w).cards[0].path, paths[1]);
    EXPECT_EQ(state(w).toast, std::optional<std::string>("Deleted"));

    // An entry outside both folders loses its card and entry; the file stays.
    const fs::path away = outside / L"away.png";
    write_png(away, two_tone(4, 4, {}, {}));
    auto entries = read_index();
    entries.push_back(entry_for(away, 1'800'000'000));
    write_index(entries);
    ASSERT_TRUE(open_history_window());
    ASSERT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w) && state(w).cards.size() == 3u; }, 30s));
    // The question says so, and No is its default too.
    boxes.answer(IDNO);
    history_run_command(w, 0, HistoryMenuItem::Delete);
    ASSERT_EQ(boxes.count(), 3u);
    EXPECT_EQ(boxes.at(2).text, L"Remove away.png from History? The file itself will not be deleted.");
    EXPECT_EQ(boxes.at(2).flags, UINT(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
    EXPECT_EQ(state(w).cards.size(), 3u);
    boxes.answer(IDYES);
    history_run_command(w, 0, HistoryMenuItem::Delete);
    EXPECT_EQ(boxes.at(3).text, L"Remove away.png from History? The file itself will not be deleted.");
    EXPECT_TRUE(on_disk(away));
    EXPECT_EQ(index_paths(), (std::vector<fs::path>{paths[0], paths[1]}));
    EXPECT_EQ(state(w).cards.size(), 2u);

    // The last cards go; the window shows its empty state.
    history_run_command(w, 0, HistoryMenuItem::Delete);
    history_run_command(w, 0, HistoryMenuItem::Delete);
    EXPECT_TRUE(state(w).cards.empty());
    EXPECT_TRUE(index_paths().empty());
    UpdateWindow(w);
}

TEST_F(HistoryFolders, ActionsOnAVanishedFileSayItIsGoneAndDropItsEntry) {
    auto paths = make_captures(3);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    ASSERT_TRUE(DeleteFileW(paths[1].c_str()));
    for (HistoryMenuItem command : {HistoryMenuItem::Copy, HistoryMenuItem::OpenInEditor, HistoryMenuItem::ShowInFolder,
                                    HistoryMenuItem::ShareLink}) {
        SCOPED_TRACE(static_cast<int>(command));
        ASSERT_EQ(state(w).cards.size(), 3u);
        history_run_command(w, 1, command);
        ASSERT_EQ(boxes.count(), 1u);
        // The box names the file that is gone.
        EXPECT_EQ(to_utf8(boxes.at(0).text), std::string(HISTORY_GONE_TEXT) + "\n\n" + path_utf8(paths[1]));
        EXPECT_EQ(state(w).cards.size(), 2u);
        EXPECT_EQ(index_paths(), (std::vector<fs::path>{paths[0], paths[2]}));
        EXPECT_TRUE(shell.empty());
        boxes.clear();
        EXPECT_FALSE(state(w).pending_share);
        // Back for the next action.
        write_png(paths[1], two_tone(4, 4, {}, {}));
        write_index({entry_for(paths[0], 1), entry_for(paths[1], 2), entry_for(paths[2], 3)});
        ASSERT_TRUE(open_history_window());
        ASSERT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w) && state(w).cards.size() == 3u; }, 30s));
        ASSERT_TRUE(DeleteFileW(paths[1].c_str()));
    }
    const std::string log = test::log_text();
    EXPECT_NE(log.find("history file no longer exists: quillcast-1001-none.png"), std::string::npos) << log;
    EXPECT_EQ(log.find(path_utf8(captures)), std::string::npos);
}

TEST_F(HistoryFolders, ActionsOutsideTheFoldersAreRefusedWithTheFileNameLogged) {
    const fs::path away = outside / L"elsewhere.png";
    write_png(away, two_tone(4, 4, {}, {}));
    write_index({entry_for(away, 1)});
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    ASSERT_EQ(state(w).cards.size(), 1u);
    clear_clipboard();
    for (HistoryMenuItem command : {HistoryMenuItem::Copy, HistoryMenuItem::OpenInEditor, HistoryMenuItem::ShowInFolder,
                                    HistoryMenuItem::ShareLink})
        history_run_command(w, 0, command);
    ASSERT_EQ(boxes.count(), 4u);
    // The box names the file and the save folder it is not in.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(to_utf8(boxes.at(i).text), not_owned_box(away, captures));
    EXPECT_EQ(state(w).cards.size(), 1u);
    EXPECT_FALSE(state(w).pending_share);
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_EQ(test::count_log("history path outside save/video folders: elsewhere.png"), 4u);
    EXPECT_EQ(test::log_text().find(path_utf8(outside)), std::string::npos);

    // An unreadable configuration: nothing is done, the load error is shown.
    test::write_text(*config_file_path(), "{ not json");
    clear_config_cache_for_testing();
    history_run_command(w, 0, HistoryMenuItem::Copy);
    ASSERT_EQ(boxes.count(), 5u);
    EXPECT_EQ(boxes.at(4).text.rfind(L"This action could not be completed.\n\n", 0), 0u) << to_utf8(boxes.at(4).text);
    EXPECT_EQ(test::count_log("history ownership check skipped because config could not be loaded"), 1u);
    EXPECT_EQ(test::count_log("history: action failed"), 1u);
}

TEST_F(HistoryFolders, NetworkPathsAreRefusedWithoutAnyFileCall) {
    // Opening such a path would connect to another machine with the user's credentials.
    ASSERT_TRUE(record_file_calls());
    constexpr std::wstring_view host = L"qc-no-such-host.invalid";
    const fs::path forms[] = {
        L"\\\\qc-no-such-host.invalid\\share\\x.png",
        L"//qc-no-such-host.invalid/share/x.png",
        L"\\\\?\\UNC\\qc-no-such-host.invalid\\share\\x.png",
        L"\\\\.\\UNC\\qc-no-such-host.invalid\\share\\x.png",
    };
    auto paths = make_captures(1);
    for (const fs::path& remote : forms) {
        SCOPED_TRACE(path_utf8(remote));
        write_index({entry_for(paths[0], 1), entry_for(remote, 2)});
        HWND w = open_loaded();
        ASSERT_TRUE(w);
        ASSERT_EQ(state(w).cards.size(), 2u);
        ASSERT_EQ(state(w).cards[0].path, remote);
        boxes.clear();
        boxes.answer(IDYES);
        EXPECT_FALSE(history_file_is_gone(remote));
        EXPECT_EQ(file_calls_naming(host), std::vector<std::wstring>{});
        for (HistoryMenuItem command : {HistoryMenuItem::Copy, HistoryMenuItem::OpenInEditor,
                                        HistoryMenuItem::ShowInFolder, HistoryMenuItem::ShareLink}) {
            history_run_command(w, 0, command);
            EXPECT_EQ(file_calls_naming(host), std::vector<std::wstring>{}) << "command " << int(command);
        }
        ASSERT_EQ(boxes.count(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(to_utf8(boxes.at(i).text), not_owned_box(remote, captures));
        EXPECT_EQ(state(w).cards.size(), 2u);
        EXPECT_FALSE(state(w).pending_share);
        EXPECT_TRUE(shell.empty());
        // Delete takes the entry and the card; the file is never looked at.
        history_run_command(w, 0, HistoryMenuItem::Delete);
        EXPECT_EQ(boxes.at(4).text, L"Remove x.png from History? The file itself will not be deleted.");
        EXPECT_EQ(index_paths(), (std::vector<fs::path>{paths[0]}));
        ASSERT_EQ(state(w).cards.size(), 1u);
        EXPECT_EQ(state(w).cards[0].path, paths[0]);
        EXPECT_EQ(file_calls_naming(host), std::vector<std::wstring>{});
        DestroyWindow(w);
    }
    EXPECT_EQ(test::count_log("history path outside save/video folders: x.png"), 16u);
    EXPECT_EQ(test::count_log("history delete skipped file outside save/video folders: x.png"), 4u);
    // The recorder does see file calls: the local capture's were noted.
    EXPECT_FALSE(file_calls_naming(paths[0].filename().wstring()).empty());
}

TEST_F(HistoryFolders, DeviceNamesAreRefusedWithoutAnyFileCall) {
    // Such a path opens the device (under Wine COM1 reaches the host's serial port).
    ASSERT_TRUE(record_file_calls());
    auto paths = make_captures(1);
    const std::wstring folder = captures.filename().native();
    const std::wstring names[] = {L"COM1", L"COM1.png", L"CON", L"NUL.png", L"lpt9.tar.png", L"aux .png"};
    for (const std::wstring& name : names) {
        SCOPED_TRACE(to_utf8(name));
        const fs::path device = captures / name;
        const std::wstring marker = folder + L"\\" + name;
        write_index({entry_for(paths[0], 1), entry_for(device, 2)});
        HWND w = open_loaded();
        ASSERT_TRUE(w);
        ASSERT_EQ(state(w).cards.size(), 2u);
        ASSERT_EQ(state(w).cards[0].path, device);
        EXPECT_TRUE(state(w).cards[0].pixels.empty());
        boxes.clear();
        boxes.answer(IDYES);
        for (HistoryMenuItem command : {HistoryMenuItem::Copy, HistoryMenuItem::OpenInEditor,
                                        HistoryMenuItem::ShowInFolder, HistoryMenuItem::ShareLink}) {
            history_run_command(w, 0, command);
            EXPECT_EQ(file_calls_naming(marker), std::vector<std::wstring>{}) << "command " << int(command);
        }
        ASSERT_EQ(boxes.count(), 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(to_utf8(boxes.at(i).text), not_owned_box(device, captures));
        EXPECT_TRUE(shell.empty());
        history_run_command(w, 0, HistoryMenuItem::Delete);
        EXPECT_EQ(boxes.at(4).text, L"Remove " + name + L" from History? The file itself will not be deleted.");
        EXPECT_EQ(index_paths(), (std::vector<fs::path>{paths[0]}));
        EXPECT_EQ(state(w).cards.size(), 1u);
        EXPECT_EQ(file_calls_naming(marker), std::vector<std::wstring>{});
        DestroyWindow(w);
    }
    // A save keeps such an entry without looking at it, as it keeps a network path.
    write_index({entry_for(captures / L"COM1.png", 1)});
    ASSERT_TRUE(write_file(captures / L"new.png", "x"));
    EXPECT_TRUE(append_history_entry(entry_for(captures / L"new.png", 2)));
    EXPECT_EQ(index_paths(), (std::vector<fs::path>{captures / L"COM1.png", captures / L"new.png"}));
    EXPECT_EQ(file_calls_naming(folder + L"\\COM1"), std::vector<std::wstring>{});
}

TEST(HistoryCards, DeviceNamesAreToldOnTheirText) {
    struct Case {
        const wchar_t* path;
        bool device;
    };
    const Case cases[] = {
        {L"C:\\P\\COM1", true},       {L"C:\\P\\com1.png", true},     {L"C:\\P\\CON", true},
        {L"C:\\P\\NUL.png", true},    {L"C:\\P\\Aux.x.y", true},      {L"C:\\P\\prn ", true},
        {L"C:\\P\\LPT0.png", true},   {L"C:\\P\\COM9", true},         {L"C:\\CON\\a.png", true},
        {L"C:/nul/a.png", true},          {L"C:\\P\\conin$", true},       {L"C:\\P\\COM\u00B9.png", true},
        {L"C:\\P\\COM10.png", false}, {L"C:\\P\\console.png", false}, {L"C:\\P\\CONx", false},
        {L"C:\\P\\a-nul.png", false}, {L"C:\\P\\COM.png", false},     {L"C:\\P\\ CON", false},
        {L"C:\\P\\quillcast-1-none.png", false},
        // Trailing dots and blanks, and a stream after the name, still name the device.
        {L"C:\\P\\COM1.", true},  {L"C:\\P\\con. .", true},     {L"C:\\P\\COM1 .png", true},
        {L"C:\\P\\COM1.png:x", true}, {L"C:\\P\\nul:x", true},    {L"C:\\P\\a.png:COM1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names_reserved_device(c.path), c.device) << to_utf8(c.path);
        EXPECT_EQ(is_local_drive_path(c.path), !c.device) << to_utf8(c.path);
    }
}

TEST_F(HistoryFolders, ALongIndexIsLookedThroughAwayFromTheWindowsThread) {
    // Thousands of newer entries whose files are gone, then three captures that are there.
    ASSERT_TRUE(record_file_calls());
    auto paths = make_captures(3);
    std::vector<Entry> entries = read_index();
    for (int i = 0; i < 2000; ++i)
        entries.push_back(entry_for(captures / to_wide("missing-" + std::to_string(i) + ".png"), 1'800'000'000 + i));
    write_index(entries);
    const DWORD self = GetCurrentThreadId();
    for (int opening = 0; opening < 2; ++opening) {  // the first opening, then a reload
        SCOPED_TRACE(opening);
        ASSERT_TRUE(open_history_window());
        HWND w = HISTORY_WINDOW.load();
        ASSERT_TRUE(w);
        EXPECT_TRUE(IsWindowVisible(w));
        // Shown before any of the gone files was looked at on this thread.
        EXPECT_EQ(file_calls_naming(L"missing-", self).size(), 0u);
        ASSERT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w); }, 60s));
        ASSERT_EQ(state(w).cards.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(state(w).cards[i].path, paths[2 - i]);
        EXPECT_FALSE(state(w).cards[0].pixels.empty());
        EXPECT_EQ(file_calls_naming(L"missing-", self).size(), 0u);
        EXPECT_FALSE(file_calls_naming(L"missing-1999").empty());  // looked at, elsewhere
    }
    // No more than HISTORY_LIMIT cards, the newest, however many files are there.
    auto more = make_captures(HISTORY_LIMIT + 20);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    ASSERT_EQ(state(w).cards.size(), HISTORY_LIMIT);
    EXPECT_EQ(state(w).cards.front().path, more.back());
    EXPECT_EQ(state(w).cards.back().path, more[20]);
}

TEST_F(HistoryFolders, ASaveLooksAtTheFilesOfOnlyTheNewestEntriesOfALongIndex) {
    // The save holds the history mutex while it looks: thousands of gone files would hold
    // every other save and the History window with it.
    ASSERT_TRUE(record_file_calls());
    std::vector<Entry> entries;
    for (int i = 0; i < 5000; ++i)
        entries.push_back(entry_for(captures / to_wide("gone-" + std::to_string(i) + ".png"), 1'700'000'000 + i));
    write_index(entries);
    const fs::path saved = captures / L"saved.png";
    ASSERT_TRUE(write_file(saved, "x"));
    EXPECT_TRUE(append_history_entry(entry_for(saved, 1'800'000'000)));
    EXPECT_LE(file_calls_naming(L"\\gone-").size(), HISTORY_APPEND_CHECKS);
    // The newest ones it looked at are gone from the index; older ones it did not look at
    // are kept, as many as the limit leaves room for.
    const std::vector<Entry> kept = read_index();
    ASSERT_EQ(kept.size(), HISTORY_LIMIT);
    EXPECT_EQ(kept.back().path, saved);
    // The new entry was the first it looked at.
    const std::size_t first_unjudged = 5000 - HISTORY_APPEND_CHECKS;
    EXPECT_EQ(kept[kept.size() - 2].path, entries[first_unjudged].path);
    EXPECT_EQ(kept.front().path, entries[first_unjudged - (HISTORY_LIMIT - 2)].path);
}

TEST_F(HistoryFolders, ACorruptFileIsReportedWhenCopied) {
    auto paths = make_captures(2);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    test::write_text(paths[1], "\x89PNG\r\n\x1a\nbroken since");
    history_run_command(w, 0, HistoryMenuItem::Copy);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text.rfind(L"This capture could not be opened.\n\n", 0), 0u) << to_utf8(boxes.at(0).text);
    EXPECT_EQ(state(w).toast, std::nullopt);
    // The box names the step and, after it, the decoder's own words; the log has the same.
    const std::string text = to_utf8(boxes.at(0).text);
    const std::string cause = text.substr(std::string("This capture could not be opened.\n\n").size());
    EXPECT_TRUE(cause.starts_with("decode png: ")) << text;
    EXPECT_GT(cause.size(), std::string("decode png: ").size()) << text;
    EXPECT_EQ(test::count_log("history: action failed: " + cause), 1u);
}

TEST_F(HistoryFolders, ToastsExpireAfterASecondAndAHalf) {
    make_captures(1);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    history_run_command(w, 0, HistoryMenuItem::Copy);
    ASSERT_EQ(state(w).toast, std::optional<std::string>("Copied to clipboard"));
    const auto set = std::chrono::steady_clock::now();
    UpdateWindow(w);  // painted with the toast band
    ASSERT_TRUE(test::wait_until([&] { return !state(w).toast; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - set, 1500ms);
}

namespace {

// Upload seams for the share tests: the link, an error, or an upload that waits.
std::expected<std::string, Error> upload_ok(const fs::path& p) {
    return "https://share.example/" + path_utf8(p.filename());
}
std::expected<std::string, Error> upload_refused(const fs::path&) {
    return std::unexpected(make_error("upload refused: file too large (413)"));
}
UniqueHandle g_upload_gate;
std::atomic<bool> g_upload_started{false};
std::expected<std::string, Error> upload_waiting(const fs::path& p) {
    g_upload_started = true;
    WaitForSingleObject(g_upload_gate.get(), 30000);
    return "https://share.example/late";
}

}  // namespace

TEST_F(HistoryFolders, ShareOpensAndCopiesTheLinkOrShowsTheUploadError) {
    auto paths = make_captures(2);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    set_share_uploader_for_testing(&upload_ok);
    history_run_command(w, 1, HistoryMenuItem::ShareLink);
    EXPECT_EQ(state(w).toast, std::optional<std::string>("Sharing\u2026"));
    EXPECT_TRUE(state(w).pending_share);
    ASSERT_TRUE(test::wait_until([&] { return state(w).toast == std::optional<std::string>("Link copied to clipboard"); }, 15s));
    EXPECT_FALSE(state(w).pending_share);
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_EQ(shell.at(0).file, L"https://share.example/quillcast-1000-none.png");
    EXPECT_EQ(read_clipboard().text, L"https://share.example/quillcast-1000-none.png");

    set_share_uploader_for_testing(&upload_refused);
    history_run_command(w, 0, HistoryMenuItem::ShareLink);
    ASSERT_TRUE(test::wait_until([&] { return boxes.count() == 1; }, 15s));
    EXPECT_EQ(to_utf8(boxes.at(0).text), "This capture could not be shared.\n\nupload refused: file too large (413)");
    EXPECT_EQ(test::count_log("history: action failed"), 1u);
}

TEST_F(HistoryFolders, OnlyTheNewestUploadIsShownAndLateResultsAreDropped) {
    make_captures(1);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    g_upload_gate.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    set_share_uploader_for_testing(&upload_waiting);
    history_run_command(w, 0, HistoryMenuItem::ShareLink);
    ASSERT_TRUE(test::wait_until([] { return g_upload_started.load(); }, 15s));
    const std::uint64_t first_job = *state(w).pending_share;

    // A result for a job the window no longer waits for is dropped unseen.
    const std::uint64_t generation = completion_owner_generation(w);
    ASSERT_TRUE(park_share_result(ShareJob{L"x.png", w, generation, first_job + 1000},
                                  "https://other"));
    test::pump_pending();
    EXPECT_TRUE(state(w).pending_share);
    EXPECT_TRUE(shell.empty());

    // The window closes while the upload runs: its result never arrives.
    DestroyWindow(w);
    EXPECT_NE(completion_owner_generation(w), generation);
    EXPECT_FALSE(park_share_result(ShareJob{L"x.png", w, generation, first_job}, "https://late"));
    const std::size_t parked = completion_parked_count();
    SetEvent(g_upload_gate.get());
    ASSERT_TRUE(test::wait_until([&] { return share_uploads_running() == 0; }, 30s));
    test::pump_pending();
    EXPECT_EQ(completion_parked_count(), parked);
    EXPECT_TRUE(shell.empty());
    EXPECT_TRUE(boxes.empty());
}

namespace {
// A notice text with its path.
std::string notice_naming(std::string text, const fs::path& path) {
    text.replace(text.find("{}"), 2, path_utf8(path));
    return text;
}

// The quarantined copies of the index beside it.
std::vector<fs::path> corrupt_copies(const fs::path& index) {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(index.parent_path()))
        if (f.path().filename().wstring().starts_with(L"history.json.corrupt-")) out.push_back(f.path());
    return out;
}
}  // namespace

TEST_F(HistoryFolders, ACorruptIndexShowsAnEmptyWindowAndTheNextSaveStartsANewIndex) {
    const fs::path index = *history_file_path();
    test::write_text(index, "plain text, not an index");
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    EXPECT_TRUE(state(w).cards.empty());
    EXPECT_EQ(state(w).entries_read, 0u);
    // Moved aside whole, never rewritten.
    const std::vector<fs::path> copies = corrupt_copies(index);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_text(copies[0]), "plain text, not an index");

    const fs::path saved = captures / L"new.png";
    write_png(saved, two_tone(4, 4, {}, {}));
    EXPECT_TRUE(append_history_entry(entry_for(saved, 1'800'000'000)));
    EXPECT_EQ(index_paths(), std::vector<fs::path>{saved});
    EXPECT_EQ(corrupt_copies(index), copies);  // the copy the window named is left where it is
    EXPECT_EQ(test::read_text(copies[0]), "plain text, not an index");
    ASSERT_TRUE(open_history_window());
    ASSERT_TRUE(test::wait_until([&] { return !history_thumbnails_loading(w) && state(w).cards.size() == 1u; }, 30s));
    EXPECT_FALSE(state(w).index_notice);
}

// A damaged index (one changed byte, a repeated key in one entry, cut at 80 %) is moved aside
// and named, and the window lists every capture whose entry could still be read, saying how
// many were kept and how many lost; the new index holds them.
TEST_F(HistoryFolders, ADamagedIndexListsWhatCouldBeReadAndSaysHowMuchWasLost) {
    const fs::path index = *history_file_path();
    // Six entries: 80 % of the file falls inside the fifth.
    const std::vector<fs::path> paths = make_captures(6);
    const std::string whole = test::read_text(index);
    // Where entry i starts.
    auto entry_start = [&](int i) {
        std::size_t at = 0;
        for (int k = 0; k <= i; ++k) at = whole.find("    {", at + 1);
        return at;
    };
    std::string flipped = whole;
    flipped[whole.find("\"width\"", entry_start(1)) + 10] = 'w';
    std::string repeated = whole;
    repeated.insert(whole.find("\"style\"", entry_start(2)), "\"style\": \"None\",\n      ");
    struct Case {
        const char* name;
        std::string text;
        std::vector<fs::path> listed;  // newest first
        std::size_t lost;
    };
    const Case cases[] = {
        {"a changed byte in the second entry", flipped, {paths[5], paths[4], paths[3], paths[2], paths[0]}, 1},
        {"a repeated key in the third entry", repeated, {paths[5], paths[4], paths[3], paths[1], paths[0]}, 1},
        {"cut at 80 %", whole.substr(0, whole.size() * 8 / 10), {paths[3], paths[2], paths[1], paths[0]}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(index, c.text);
        HWND w = open_loaded();
        ASSERT_TRUE(w);
        std::vector<fs::path> listed;
        for (const HistoryThumbnail& card : state(w).cards) listed.push_back(card.path);
        EXPECT_EQ(listed, c.listed);
        const std::vector<fs::path> copies = corrupt_copies(index);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(test::read_text(copies[0]), c.text);
        ASSERT_TRUE(state(w).index_notice);
        EXPECT_EQ(*state(w).index_notice, qc::fill(HISTORY_SALVAGED_TEXT, c.listed.size(), c.lost, path_utf8(copies[0])));
        EXPECT_NE(test::log_text().find(qc::fill("history: {} entries kept from the damaged index {}, {} lost",
                                                 c.listed.size(), path_utf8(copies[0]), c.lost)),
                  std::string::npos)
            << test::log_text();
        // The new index holds them, oldest first.
        std::vector<fs::path> indexed = index_paths();
        std::reverse(indexed.begin(), indexed.end());
        EXPECT_EQ(indexed, c.listed);
        SendMessageW(w, WM_CLOSE, 0, 0);
        fs::remove(copies[0]);
        // Back to the whole index for the next case.
        test::write_text(index, whole);
    }
}

TEST_F(HistoryFolders, TrayHistoryCommandOpensTheWindow) {
    make_captures(1);
    TrayShared shared;
    LoopStep step = run_tray_command(static_cast<std::uint8_t>(TrayCommand::OpenHistory), shared, nullptr);
    EXPECT_TRUE(step.shown);
    EXPECT_FALSE(step.fatal);
    HWND w = HISTORY_WINDOW.load();
    ASSERT_TRUE(w);
    EXPECT_TRUE(is_window_of_class(w, "quillcast_history"));
    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(HISTORY_WINDOW.load(), nullptr);
}

TEST_F(HistoryFolders, HistorySwitchOpensTheWindowAndReportsItsEntries) {
    make_captures(3);
    test::Proc p;
    ASSERT_TRUE(p.start(test::quillcast_exe(), {"--history"}));
    ASSERT_TRUE(test::wait_until([&] { return p.output().find("history: opened with 3 entries\n") != std::string::npos; }, 30s))
        << p.output();
    HWND w = test::poll_for_window(L"quillcast_history", 20s);
    ASSERT_TRUE(w);
    EXPECT_TRUE(p.running());  // the switch runs until its window closes
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait(30s), 0) << p.output();
}

// ---- cards only for captures in the folders; sizes checked before reading ----

TEST(HistoryCards, LocalDrivePathsAreToldApartOnTheirText) {
    struct Case {
        const wchar_t* path;
        bool local;
    };
    const Case cases[] = {
        {L"C:\\Users\\me\\Pictures\\a.png", true},
        {L"c:/Users/me/a.png", true},
        {L"\\\\server\\share\\a.png", false},
        {L"//server/share/a.png", false},
        {L"\\\\?\\UNC\\server\\share\\a.png", false},
        {L"\\\\?\\C:\\a.png", false},
        {L"\\\\.\\pipe\\a.png", false},
        {L"a.png", false},
        {L"C:a.png", false},
        {L"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_local_drive_path(c.path), c.local) << to_utf8(c.path);
}

TEST_F(HistoryFolders, CardsHaveThumbnailsOnlyForCapturesInTheFolders) {
    const RgbaImage img = two_tone(60, 40, {220, 30, 30}, {30, 30, 220});
    write_png(captures / L"in.png", img);
    write_png(videos / L"also-in.png", img);
    write_png(outside / L"out.png", img);
    const std::vector<fs::path> folders{captures, videos};
    struct Case {
        fs::path path;
        bool thumbnail;
    };
    const Case cases[] = {
        {captures / L"in.png", true},
        {videos / L"also-in.png", true},
        {outside / L"out.png", false},                          // a real picture, but not ours
        {captures / L".." / outside.filename() / L"out.png", false},  // ".." leads out
        {L"\\\\qc-no-such-host.invalid\\share\\in.png", false},  // never reached for
        {L"\\\\?\\UNC\\qc-no-such-host.invalid\\share\\in.png", false},
    };
    HistoryCardScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(path_utf8(c.path));
        EXPECT_EQ(history_card_allowed(c.path, folders), c.thumbnail);
        const auto start = std::chrono::steady_clock::now();
        auto card = build_history_card(entry_for(c.path, 7, 60, 40, std::string("Title")), 176, 118, folders, scratch);
        ASSERT_TRUE(card);  // a card either way, in its place in the grid
        EXPECT_EQ(card->path, c.path);
        EXPECT_EQ(card->label, "Title");
        EXPECT_EQ(card->pixels.empty(), !c.thumbnail);
        EXPECT_EQ(card->thumb_width, c.thumbnail ? 176u : 0u);
        if (!c.thumbnail) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        }
    }
    // A capture in the folders that does not decode still gets no card.
    test::write_text(captures / L"broken.png", "\x89PNG\r\n\x1a\nnot really");
    EXPECT_FALSE(build_history_card(entry_for(captures / L"broken.png", 8), 176, 118, folders, scratch));

    // In the window: the outside entry is a card without a thumbnail.
    write_index({entry_for(captures / L"in.png", 1, 60, 40), entry_for(outside / L"out.png", 2, 60, 40)});
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    ASSERT_EQ(state(w).cards.size(), 2u);
    EXPECT_EQ(state(w).cards[0].path, outside / L"out.png");
    EXPECT_TRUE(state(w).cards[0].pixels.empty());
    EXPECT_FALSE(state(w).cards[1].pixels.empty());
}

TEST_F(HistoryFolders, ThumbnailsFromRowsMatchTheWholePictureResampled) {
    // The row-by-row reader gives the bytes a full decode and resample give, for every
    // colour type it reads, small pictures enlarged as large ones are reduced.
    struct Case {
        std::uint32_t w, h;
    };
    const Case cases[] = {{300, 200}, {4, 2}, {1000, 37}, {177, 118}};
    HistoryCardScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        RgbaImage img(c.w, c.h);
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                std::uint8_t* p = img.at(x, y);
                p[0] = std::uint8_t(x * 7 + y), p[1] = std::uint8_t(y * 13), p[2] = std::uint8_t((x ^ y) * 3), p[3] = 255;
            }
        const fs::path p = captures / L"rows.png";
        write_png(p, img);
        auto card = build_history_card(entry_for(p, 1, c.w, c.h), 176, 118, {captures}, scratch);
        ASSERT_TRUE(card);
        const SIZE size = history_thumb_size(c.w, c.h, 176, 118);
        RgbaImage want = resize_image(*decode_png(test::read_text(p)), std::uint32_t(size.cx), std::uint32_t(size.cy),
                                      ResampleFilter::Triangle);
        swap_red_blue_opaque(want.pixels);
        EXPECT_TRUE(card->pixels == want.pixels);
    }
}

TEST(HistoryThumbnails, AFileBeyondTheDecoderLimitIsRefusedBeforeItIsRead) {
    const fs::path dir = test::fresh_temp_dir("history-huge-file");
    const fs::path big = dir / L"big.png";
    ASSERT_TRUE(make_file_beyond_decode_limit(big));
    auto r = decode_history_capture(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "file too large to decode (" + std::to_string(HISTORY_DECODE_LIMIT_BYTES + 4096) + " bytes)");
    DeleteFileW(big.c_str());
}

TEST_F(HistoryFolders, AnIndexThatIsAFolderIsNamedInTheWindowAndLeftAlone) {
    const fs::path index = *history_file_path();
    make_captures(2);
    ASSERT_TRUE(fs::remove(index));
    fs::create_directories(index / L"inside");
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    EXPECT_TRUE(state(w).cards.empty());
    ASSERT_TRUE(state(w).index_notice);
    EXPECT_EQ(*state(w).index_notice,
              "The history index " + path_utf8(index) +
                  " could not be read, so no captures are listed: it is a folder, not a file. New captures cannot be "
                  "added to History until it can be read.");
    EXPECT_NE(test::log_text().find("history: read history index " + path_utf8(index) + ": it is a folder, not a file"),
              std::string::npos)
        << test::log_text();
    EXPECT_TRUE(fs::is_directory(index / L"inside"));
    EXPECT_TRUE(corrupt_copies(index).empty());
}

TEST_F(HistoryFolders, AnUnreadableIndexIsReportedWithWhereTheOldFileWasKept) {
    const fs::path index = *history_file_path();
    const std::string broken = "{ \"entries\": [ broken";
    test::write_text(index, broken);
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    EXPECT_TRUE(state(w).cards.empty());
    // The window names the copy the old file was kept as, and that is where it lies.
    const std::vector<fs::path> copies = corrupt_copies(index);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_text(copies[0]), broken);
    EXPECT_FALSE(fs::exists(index));
    ASSERT_TRUE(state(w).index_notice);
    EXPECT_EQ(*state(w).index_notice, notice_naming(HISTORY_UNREADABLE_TEXT, copies[0]));
    std::string log = test::log_text();
    EXPECT_NE(log.find("corrupt history index quarantined: "), std::string::npos) << log;
    EXPECT_NE(log.find("history: index could not be read, old file kept as " + path_utf8(copies[0]) + ": "),
              std::string::npos)
        << log;
    // Opened again while the new index is still empty, the window still says where it is.
    ASSERT_TRUE(open_history_window());
    ASSERT_TRUE(state(w).index_notice);
    EXPECT_EQ(*state(w).index_notice, notice_naming(HISTORY_UNREADABLE_TEXT, copies[0]));

    // A file that cannot be moved aside is left where it is, and the window says so.
    test::write_text(index, broken);
    {
        UniqueFile held(CreateFileW(index.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        ASSERT_TRUE(open_history_window());
        ASSERT_TRUE(state(w).index_notice);
        EXPECT_EQ(*state(w).index_notice, notice_naming(HISTORY_UNREADABLE_IN_PLACE_TEXT, index));
        EXPECT_EQ(corrupt_copies(index).size(), 1u);
    }
    EXPECT_EQ(test::read_text(index), broken);
    log = test::log_text();
    EXPECT_NE(log.find("history: quarantine corrupt history index: "), std::string::npos) << log;
    EXPECT_NE(log.find("history: index could not be read, old file kept as " + path_utf8(index) + ": "),
              std::string::npos)
        << log;

    // An index that is merely empty is no fault: the usual text.
    SendMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_FALSE(IsWindow(w));
    write_index({});
    w = open_loaded();
    ASSERT_TRUE(w);
    EXPECT_FALSE(state(w).index_notice);
}

namespace {
// Client rows of the window whose pixels are not all the window background.
std::pair<int, int> inked_rows(HWND w, COLORREF background) {
    RECT client{};
    GetClientRect(w, &client);
    HDC screen = GetDC(nullptr);
    int first = -1, last = -1;
    for (int y = 0; y < client.bottom; y += 2)
        for (int x = 0; x < client.right; x += 3) {
            POINT at{x, y};
            ClientToScreen(w, &at);
            if (GetPixel(screen, at.x, at.y) != background) {
                if (first < 0) first = y;
                last = y;
                break;
            }
        }
    ReleaseDC(nullptr, screen);
    return {first, last};
}
}  // namespace

TEST_F(HistoryFolders, TheEmptyTextIsCentredAndToastsHaveABandOfTheirOwn) {
    write_index({});
    ASSERT_TRUE(test::move_pointer(0, 0));
    HWND w = open_loaded();
    ASSERT_TRUE(w);
    const Palette palette = state(w).palette;
    const int ch = state(w).metrics.client_height;
    std::pair<int, int> rows{-1, -1};
    ASSERT_TRUE(test::wait_until(
        [&] {
            InvalidateRect(w, nullptr, FALSE);
            UpdateWindow(w);
            rows = inked_rows(w, palette.window_bg);
            return rows.first >= 0;
        },
        10s));
    // The text's middle within a line of the window's middle, not at its top.
    EXPECT_NEAR((rows.first + rows.second) / 2, ch / 2, 20) << rows.first << ".." << rows.second;
    DestroyWindow(w);

    // Cards down to the bottom edge: the toast's band covers them.
    make_captures(16, 64, 48);
    w = open_loaded();
    ASSERT_TRUE(w);
    const HistoryWindowState& s = state(w);
    ASSERT_GT(s.origins.back().y + s.metrics.card_height, ch);
    const POINT below{s.origins[12].x + 3, ch - 2};  // on card 12, inside the toast band
    HDC screen = GetDC(nullptr);
    auto colour_at = [&](POINT p) {
        ClientToScreen(w, &p);
        return GetPixel(screen, p.x, p.y);
    };
    EXPECT_TRUE(test::wait_until([&] {
        InvalidateRect(w, nullptr, FALSE);
        UpdateWindow(w);
        return colour_at(below) == palette.surface;
    }, 10s));
    SendMessageW(w, WM_LBUTTONUP, 0, card_point(w, 0));
    SendMessageW(w, WM_TIMER, HISTORY_CLICK_TIMER, 0);  // the single click's copy: "Copied to clipboard"
    ASSERT_TRUE(state(w).toast);
    EXPECT_TRUE(test::wait_until([&] {
        InvalidateRect(w, nullptr, FALSE);
        UpdateWindow(w);
        return colour_at(below) == palette.window_bg;
    }, 10s));
    ReleaseDC(nullptr, screen);
}
