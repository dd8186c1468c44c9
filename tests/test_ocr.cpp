// Text recognition: the program's rules over an engine's result, the wait that keeps a
// window thread running, the stand-in recogniser on drawn text and on pictures without
// any, the --ocr and --ocr-words switches, and Copy text in a running resident.
#include "ocr.h"

#include "cli.h"
#include "config.h"
#include "files.h"
#include "json.h"
#include "png.h"
#include "resident_harness.h"
#include "standin/ocr_standin.h"
#include "support.h"
#include "text.h"
#include "tweak.h"

#include "../tools/fixtures/fixture_pattern.h"
#include "../tools/fixtures/text_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;
using fixture::draw_text;
using fixture::DrawnText;
using fixture::TextPaint;

namespace {

// Boxes reported by the recogniser against where the text was drawn.
void expect_words_match(const std::vector<OcrWord>& got, const std::vector<fixture::DrawnWord>& drawn, float slack,
                        float dx = 0, float dy = 0) {
    // The loop indexes both lists by the same number, so a different count has to stop here.
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(got.size(), drawn.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(drawn[i].text);
        EXPECT_EQ(got[i].text, drawn[i].text);
        EXPECT_EQ(got[i].line, drawn[i].line);
        // The drawn positions are whole pixels of the drawn image, and dx and dy move them to
        // where that image lies in a larger one. A slack of 0 demands exact equality.
        EXPECT_NEAR(got[i].left, float(drawn[i].left) + dx, slack);
        EXPECT_NEAR(got[i].top, float(drawn[i].top) + dy, slack);
        EXPECT_NEAR(got[i].right, float(drawn[i].right) + dx, slack);
        EXPECT_NEAR(got[i].bottom, float(drawn[i].bottom) + dy, slack);
    }
}

// The line break goes in front of a line and only once there is text, so empty lines at the start
// add nothing: "", "two", "", "four" gives "two", an empty line and "four". The expected texts
// rely on this being the same rule that text_from_page follows.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

const std::vector<std::string> kSample = {
    "The quick brown fox jumps over the lazy dog",
    "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS",
    "Invoice 2024-07: total $1,234.56 (paid) / due 30 days",
    "fjord affix jiffy {[(q)]} ij;:_|-Tj W.A.V.E! a+b=c",
    "Illinois \"quoted\" 'single' ~tilde^ `back` @home #tag %3",
};

// The choice of recogniser is global to the process, so TearDown has to undo it or it would carry
// over into other tests. A derived fixture that overrides SetUp or TearDown must call these.
class StandinSelected : public testing::Test {
protected:
    void SetUp() override { select_ocr_standin(true); }
    void TearDown() override { select_ocr_standin(false); }
};

// An engine that reports fixed words in pixels of the bitmap it would read, fitted to
// the given largest side, and remembers that bitmap's size.
class FixedEngine final : public OcrEngine {
public:
    std::uint32_t max_side = OCR_DEFAULT_MAX_DIMENSION;
    std::vector<OcrEngineLine> lines;
    std::uint32_t seen_width = 0, seen_height = 0;
    // Not atomic: a test that recognises on another thread reads it only after joining that
    // thread.
    DWORD ran_on = 0;
    Result<OcrPage> recognize(const RgbaImage& image, LineWords words) override {
        ran_on = GetCurrentThreadId();
        FittedImage fitted = fit_for_recognition(image, max_side);
        // `resized` is empty when the picture already fits, and the caller's image is then read
        // directly without a copy.
        const RgbaImage& read = fitted.resized ? *fitted.resized : image;
        seen_width = read.width, seen_height = read.height;
        // The word boxes stay in pixels of the bitmap that was read. The scale travels with them
        // so that the rules over the result can turn them back into pixels of the whole image.
        OcrPage page{lines, fitted.scale};
        // Skip drops the words but keeps each line's text, which is enough for joining the text.
        if (words == LineWords::Skip)
            for (auto& l : page.lines) l.words.clear();
        return page;
    }
};

// Keeps only a pointer, so the engine must outlive this object: declare the engine first, then the
// override. The destructor takes the engine out again even when an ASSERT leaves the test early.
struct EngineOverride {
    explicit EngineOverride(OcrEngine* e) { set_ocr_engine_for_testing(e); }
    ~EngineOverride() { set_ocr_engine_for_testing(nullptr); }
};

}  // namespace

// ---- The program's rules over an engine's result ----

TEST(OcrRules, FittingToTheEnginesLargestSide) {
    struct Case {
        std::uint32_t w, h, max_side;
        std::uint32_t want_w, want_h;
        float scale;
        bool resized;
    };
    // The scale is the limit divided by the larger side, 2600 / 5200 = 0.5, and a side exactly at
    // the limit is left alone. In the last case 30 * 0.065 = 1.95 is cut to 1; a still thinner
    // picture would reach 0 without the minimum.
    const Case cases[] = {
        {5200, 1000, 2600, 2600, 500, 0.5f, true},
        {1000, 5200, 2600, 500, 2600, 0.5f, true},
        {2600, 2600, 2600, 2600, 2600, 1.0f, false},
        {800, 600, 2600, 800, 600, 1.0f, false},
        {30, 40000, 2600, 1, 2600, 0.065f, true},  // each side at least 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        RgbaImage img(c.w, c.h);
        FittedImage f = fit_for_recognition(img, c.max_side);
        EXPECT_EQ(f.resized.has_value(), c.resized);
        EXPECT_NEAR(f.scale, c.scale, 1e-6f);
        const RgbaImage& read = f.resized ? *f.resized : img;
        EXPECT_EQ(read.width, c.want_w);
        EXPECT_EQ(read.height, c.want_h);
    }
}

TEST(OcrRules, TheEngineGetsBgra8WithAlphaIgnored) {
    // Windows.Graphics.Imaging: BitmapPixelFormat.Bgra8 is 87, BitmapAlphaMode.Ignore is 2
    // (Rgba8 is 30, Premultiplied 0: what was handed over before).
    const OcrBitmapFormat f = ocr_bitmap_format();
    EXPECT_EQ(f.pixel_format, 87);
    EXPECT_EQ(f.alpha_mode, 2);
    // Red, green, blue and white pixels, opaque and transparent: B, G, R, A each, alpha as it was.
    RgbaImage img(3, 2);
    // Only the first and third byte of a pixel change places: 10, 20, 30, 40 becomes 30, 20, 10,
    // 40. The fourth byte is carried over even where it is 0, and the colours are not multiplied
    // by it.
    const std::uint8_t rgba[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 255, 255, 255, 0, 1, 2, 3, 4};
    std::memcpy(img.pixels.data(), rgba, sizeof rgba);
    // Both the size and the content must be replaced: six pixels need 24 bytes, and a leftover
    // 0xEE would show in the comparison.
    std::vector<std::uint8_t> out(7, 0xEE);  // a reused buffer of another size
    ocr_bitmap_pixels(img, out);
    const std::vector<std::uint8_t> bgra = {0, 0, 255, 255, 0, 255, 0, 128, 255, 0, 0, 0,
                                            30, 20, 10, 40, 255, 255, 255, 0, 3, 2, 1, 4};
    EXPECT_EQ(out, bgra);
}

TEST(OcrRules, WordsComeBackInPixelsOfTheWholeImage) {
    // The engine read a 5200 x 1000 capture at 2600 x 500.
    FixedEngine engine;
    // The engine gives left, top, width and height; the result holds edges, divided by the scale
    // of 0.5. For "beta", 50 and 10 become 100 and 20, and the far edges are (50 + 20) / 0.5 = 140
    // and (10 + 5) / 0.5 = 30. The two blank words, one of them with a wide U+3000 space, must
    // vanish without changing the line numbers.
    engine.lines = {{"alpha beta", {{"alpha", 10, 10, 20, 5}, {" ", 40, 10, 3, 5}, {"beta", 50, 10, 20, 5}}},
                    {"  gamma ", {{"\t\u3000", 5, 30, 2, 2}, {" gamma ", 5, 30, 30, 6}}}};
    EngineOverride use(&engine);
    auto words = ocr_words(RgbaImage(5200, 1000));
    ASSERT_TRUE(words) << words.error().text();
    EXPECT_EQ(engine.seen_width, 2600u);
    EXPECT_EQ(engine.seen_height, 500u);
    const std::vector<OcrWord> want = {
        {"alpha", 20, 20, 60, 30, 0},
        {"beta", 100, 20, 140, 30, 0},
        {" gamma ", 10, 60, 70, 72, 1},  // kept untrimmed; only blank words are left out
    };
    EXPECT_EQ(*words, want);
}

TEST(OcrRules, TextJoinsLinesAndRefusesOnlyWhiteSpace) {
    // The page is judged as a whole. An empty line between two texts stays, but a page without
    // lines, or with nothing except white space in them, is an error and not an empty string.
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{"one", "two"}, "one\ntwo"},
        {{"", "two", "", "four"}, "two\n\nfour"},  // no line break before the first text
        {{"  padded  "}, "  padded  "},
        {{" ", "\t", "\u3000"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        OcrPage page;
        for (const auto& l : c.lines) page.lines.push_back({l, {}});
        auto text = text_from_page(page);
        if (c.text) {
            ASSERT_TRUE(text) << *c.text;
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().text(), "no text found in the capture");
        }
    }
}

TEST(OcrRules, WordsJsonRoundsToOneDecimalInSinglePrecision) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 12.34 is rounded to 12.3 as a float and then written with the digits of a double, hence
    // 12.300000190734863. In the same way 0.05 becomes 0.1 and -1.26 becomes -1.3. JSON has no NaN
    // or infinity, so both turn into null. The keys come out in alphabetical order.
    const std::vector<OcrWord> words = {{"h\u00e9llo \"x\"", 12.34f, 0.05f, 100.0f, 7.25f, 3},
                                        {"w", nan, std::numeric_limits<float>::infinity(), -1.26f, 2.0f, 0}};
    EXPECT_EQ(json_compact(ocr_words_to_json(words)),
              "[{\"line\":3,\"rect\":[12.300000190734863,0.10000000149011612,100.0,7.300000190734863],"
              "\"text\":\"h\u00e9llo \\\"x\\\"\"},"
              "{\"line\":0,\"rect\":[null,null,-1.2999999523162842,2.0],\"text\":\"w\"}]");
}

// ---- Waiting without freezing the window thread ----

namespace {

// Stands for an engine whose completion is delivered through a window of the thread
// that asked (as a completion marshalled back to a single-threaded apartment is): the
// recognition only ends once that thread handles a message.
class NeedsTheCallersThread final : public OcrEngine {
public:
    HWND caller_window = nullptr;
    // Atomic because the recognition runs on another thread than the test that reads them.
    std::atomic<DWORD> ran_on{0};
    std::atomic<bool> in_mta{false};
    Result<OcrPage> recognize(const RgbaImage&, LineWords) override {
        ran_on = GetCurrentThreadId();
        APTTYPE type{};
        APTTYPEQUALIFIER q{};
        // Records whether the thread that runs the engine belongs to the multithreaded apartment,
        // which the test demands of the thread made for a window's caller.
        in_mta = SUCCEEDED(CoGetApartmentType(&type, &q)) && type == APTTYPE_MTA;
        std::atomic<bool> answered{false};
        // A message sent from another thread is answered only when the window's own thread handles
        // messages. A caller that simply blocked would let the send run out after 5 seconds, and
        // the engine would then report a failure instead of hanging for good.
        std::thread completion([&] {
            DWORD_PTR ignored = 0;
            answered = SendMessageTimeoutW(caller_window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored) != 0;
        });
        // `answered` is a local of this call, so the sender must be done with it before it is read
        // and goes away.
        completion.join();
        if (!answered) return fail("the completion never reached the caller's thread");
        return OcrPage{{{"done", {}}}, 1.0f};
    }
};

}  // namespace

TEST(OcrWait, AWindowThreadKeepsRunningWhileTheEngineWorks) {
    NeedsTheCallersThread engine;
    EngineOverride use(&engine);
    // A starting value that is an error, so that a thread which never got to the call cannot pass
    // for a success.
    Result<std::string> text = fail("not run");
    DWORD caller = 0;
    bool hotkey_kept = false, quit_kept = false;
    // Needs a thread of its own: the single-threaded apartment, the window and the posted quit all
    // belong to the thread that made them and would otherwise stay with the test runner.
    std::thread ui([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        caller = GetCurrentThreadId();
        engine.caller_window = CreateWindowExW(0, L"STATIC", L"qc ocr caller", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                               GetModuleHandleW(nullptr), nullptr);
        // A hotkey and a quit that arrive meanwhile belong to the thread's own loop.
        PostThreadMessageW(caller, WM_HOTKEY, 2, 0);
        // Windows hands out this WM_QUIT once no other posted message is left, so a wait that took
        // every message would end up swallowing it. The code 7 lets the check below recognise it.
        PostQuitMessage(7);
        text = ocr_text(RgbaImage(4, 4));
        MSG msg;
        // Plays the part of the thread's own loop after the call. It has to run on this thread,
        // because a message queue can be read only by its owner.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_HOTKEY && msg.wParam == 2) hotkey_kept = true;
            if (msg.message == WM_QUIT && msg.wParam == 7) quit_kept = true;
        }
        DestroyWindow(engine.caller_window);
        CoUninitialize();
    });
    ui.join();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "done");
    // Were the engine run on the caller's thread, the join inside it would block the very thread
    // whose window has to answer.
    EXPECT_NE(engine.ran_on.load(), caller);
    EXPECT_TRUE(engine.in_mta.load());
    EXPECT_TRUE(hotkey_kept);
    EXPECT_TRUE(quit_kept);
}

namespace {

// An engine that throws, as a bad_alloc or a vector::at in an engine would.
class ThrowingEngine final : public OcrEngine {
public:
    Result<OcrPage> recognize(const RgbaImage&, LineWords) override {
        // Nothing here catches it. An exception that left the function of a std::thread would end
        // the whole process, so the code that runs the engine has to turn it into an error.
        throw std::out_of_range("vector::_M_range_check: __n (which is 7) >= this->size() (which is 7)");
    }
};

// An engine that does not answer until released.
class StuckEngine final : public OcrEngine {
public:
    // A manual-reset event that starts unset: once set it stays set, so an engine that comes to
    // the wait late passes too. The limit of 60 seconds in the wait ends the recognition even if a
    // test never sets it.
    UniqueHandle released{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // The number of calls now inside recognize: 1 while the engine is stuck, 0 again after its
    // release.
    std::atomic<int> inside{0};
    Result<OcrPage> recognize(const RgbaImage&, LineWords) override {
        ++inside;
        WaitForSingleObject(released.get(), 60'000);
        --inside;
        return OcrPage{{{"late", {}}}, 1.0f};
    }
};

// ocr_text on a window's thread (a single-threaded apartment), as the picker's Copy text
// runs it; `window_answered` is set when the thread's window answered a message meanwhile.
Result<std::string> text_on_a_window_thread(bool* window_answered = nullptr) {
    Result<std::string> text = fail("not run");
    std::thread ui([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        HWND window = CreateWindowExW(0, L"STATIC", L"qc ocr waiter", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        std::atomic<bool> answered{false};
        // Sends while the window's thread is inside ocr_text. `answered` becomes true only if that
        // thread handles messages in the meantime, so it shows whether the wait kept the window
        // alive.
        std::thread asker([&] {
            DWORD_PTR ignored = 0;
            answered = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 20'000, &ignored) != 0;
        });
        text = ocr_text(RgbaImage(4, 4));
        // The asker uses both the window and `answered`, so it has to end before either of them
        // goes.
        asker.join();
        if (window_answered) *window_answered = answered.load();
        DestroyWindow(window);
        CoUninitialize();
    });
    ui.join();
    return text;
}

}  // namespace

TEST(OcrWait, AnEngineThatThrowsWakesTheWindowThreadWithItsFailure) {
    ThrowingEngine engine;
    EngineOverride use(&engine);
    // The duration matters as much as the error text: a waiting thread that nobody woke would
    // still return in the end, but only at the time limit.
    const auto began = std::chrono::steady_clock::now();
    Result<std::string> text = text_on_a_window_thread();
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().text().starts_with("unexpected exception: vector::_M_range_check")) << text.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - began, OCR_PAGE_WAIT_LIMIT) << "woken by the failure, not the limit";
}

TEST(OcrWait, ARecognitionThatDoesNotEndIsGivenUpOnAndSaid) {
    StuckEngine engine;
    EngineOverride use(&engine);
    // Shortened so the test need not sit through the normal limit. The number comes back in the
    // error text below.
    set_ocr_page_wait_for_testing(std::chrono::milliseconds(1500));
    bool answered = false;
    Result<std::string> text = text_on_a_window_thread(&answered);
    // Put back before the first ASSERT, since a failed one leaves the test at once and would let
    // the short limit apply to later tests.
    set_ocr_page_wait_for_testing(std::chrono::milliseconds(0));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "text recognition did not end within 1500 ms");
    EXPECT_TRUE(answered) << "the window's thread went on answering while it waited";
    EXPECT_EQ(engine.inside.load(), 1) << "the engine still works on its own copy of the image";
    // Released, it ends; nothing waits for it any more.
    SetEvent(engine.released.get());
    // Giving up does not stop the recognition, which still uses this engine and its event. Both
    // live on this function's stack, so the test must not return before the job has ended.
    EXPECT_TRUE(wait_for_jobs("text recognition", 30s));
    EXPECT_EQ(engine.inside.load(), 0);
}

TEST(OcrWait, OtherThreadsRecogniseInPlace) {
    FixedEngine engine;
    engine.lines = {{"x", {{"x", 1, 1, 1, 1}}}};
    EngineOverride use(&engine);
    DWORD here = 0;
    Result<std::vector<OcrWord>> words = fail("not run");
    std::thread worker([&] {
        // A thread of the multithreaded apartment owns no window that has to go on answering, so
        // the engine is called directly on it and no second thread is needed.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        here = GetCurrentThreadId();
        words = ocr_words(RgbaImage(4, 4));
        CoUninitialize();
    });
    worker.join();
    ASSERT_TRUE(words);
    EXPECT_EQ(words->size(), 1u);
    // Both numbers are plain values written on the worker; the join above makes them readable
    // here.
    EXPECT_EQ(engine.ran_on, here);
}

// ---- The stand-in recogniser ----

TEST_F(StandinSelected, ReadsDrawnTextAtEverySizeWithItsBoxes) {
    for (int px : OCR_STANDIN_SIZES) {
        SCOPED_TRACE(px);
        // The height grows with the font so that every line fits: for five lines at 18 pixels it
        // is 40 + 5 * 2 * 18 = 220.
        DrawnText drawn = draw_text(kSample, px, 1300, 40 + int(kSample.size()) * 2 * px);
        auto words = ocr_words(drawn.image);
        ASSERT_TRUE(words) << words.error().text();
        expect_words_match(*words, drawn.words, 0.0f);
        auto text = ocr_text(drawn.image);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, joined(kSample));
    }
}

TEST_F(StandinSelected, ReadsWholeLinesAndLightTextOnDark) {
    TextPaint whole;
    whole.word_by_word = false;
    TextPaint dark;
    dark.ink = RGB(235, 235, 230);
    dark.paper = RGB(28, 32, 40);
    for (const TextPaint& paint : {whole, dark}) {
        // Only the text is compared here, not the boxes. 260 rows are enough, as five lines at 18
        // pixels need 220 by the formula of the test above.
        DrawnText drawn = draw_text(kSample, 18, 1300, 260, paint);
        auto text = ocr_text(drawn.image);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, joined(kSample));
    }
}

TEST_F(StandinSelected, ReadsTwoColumnsAndTwoSizes) {
    // A small-print column beside a larger one, baselines apart: rows are shared.
    DrawnText left = draw_text({"Left column", "second row"}, 18, 360, 120);
    TextPaint right_paint;
    right_paint.top = 18;
    DrawnText right = draw_text({"small print", "more small print"}, 13, 360, 120, right_paint);
    RgbaImage both(720, 120);
    // Puts the two pictures side by side: each row takes 360 pixels of 4 bytes from the left one
    // and then, from byte 1440 on, as many from the right one.
    for (std::uint32_t y = 0; y < 120; ++y) {
        std::copy_n(left.image.row(y), 360 * 4, both.row(y));
        std::copy_n(right.image.row(y), 360 * 4, both.row(y) + 360 * 4);
    }
    auto words = ocr_words(both);
    ASSERT_TRUE(words) << words.error().text();
    std::vector<std::string> texts;
    for (const auto& w : *words) texts.push_back(w.text);
    // Looked up one by one because the order of words across the two columns is left open. "small"
    // and "print" occur twice, which only the total shows: 4 words on the left and 5 on the right
    // make 9.
    for (const char* w : {"Left", "column", "second", "row", "small", "print", "more"})
        EXPECT_NE(std::ranges::find(texts, w), texts.end()) << w;
    EXPECT_EQ(texts.size(), 9u);
}

TEST_F(StandinSelected, PicturesWithoutTextGiveNoWords) {
    RgbaImage noise(640, 480), strokes(640, 480), pattern(640, 480);
    // A fixed start value gives the same pictures on every run, so a failure can be repeated. The
    // arithmetic wraps at 32 bits, which is well defined for unsigned numbers.
    std::uint32_t s = 12345;
    auto next = [&] { return s = s * 1103515245u + 12345u; };
    // Every fourth byte is the alpha value and stays 255; only the colours are random.
    for (std::size_t i = 0; i < noise.pixels.size(); ++i) noise.pixels[i] = i % 4 == 3 ? 255 : std::uint8_t(next() >> 16);
    std::fill(strokes.pixels.begin(), strokes.pixels.end(), 255);
    for (int k = 0; k < 2500; ++k) {
        // Shifting right by 8 leaves at most 24 bits, so the conversion to int cannot turn
        // negative and the remainder is a valid coordinate. Strokes are 0 to 13 pixels long, about
        // the size of parts of letters.
        const int x = int(next() >> 8) % 640, y = int(next() >> 8) % 480, len = int(next() >> 4) % 14;
        const bool vertical = next() & 1;
        for (int i = 0; i < len; ++i) {
            const int xx = vertical ? x : x + i, yy = vertical ? y + i : y;
            // A stroke that starts near the right or bottom edge is cut off there. Three bytes are
            // written, so the alpha value stays 255.
            if (xx < 640 && yy < 480) std::fill_n(strokes.at(std::uint32_t(xx), std::uint32_t(yy)), 3, std::uint8_t(0));
        }
    }
    for (std::uint32_t y = 0; y < 480; ++y)
        for (std::uint32_t x = 0; x < 640; ++x) {
            auto p = fixture::pattern_pixel(int(x), int(y), 0);
            auto* px = pattern.at(x, y);
            px[0] = p.r, px[1] = p.g, px[2] = p.b, px[3] = 255;
        }
    // The two calls report the same picture differently: no words is a success with an empty list,
    // while no text is an error.
    for (const RgbaImage* img : {&noise, &strokes, &pattern}) {
        auto words = ocr_words(*img);
        ASSERT_TRUE(words) << words.error().text();
        // The message is evaluated only when the check fails, and then the list has a first word
        // to show.
        EXPECT_TRUE(words->empty()) << (*words)[0].text;
        auto text = ocr_text(*img);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().text(), "no text found in the capture");
    }
}

namespace {

// Splits at spaces only, so punctuation stays with its word, as in the recogniser's output. Two
// spaces in a row give no empty word, because `end` then equals `at`. After the last word `at`
// lies past the end of the line, which ends the loop.
std::vector<std::string> split_words(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        for (std::size_t at = 0; at < l.size();) {
            std::size_t end = l.find(' ', at);
            if (end == std::string::npos) end = l.size();
            if (end > at) out.push_back(l.substr(at, end - at));
            at = end + 1;
        }
    return out;
}

}  // namespace

// Text the stand-in cannot read (smoothed, bold, letters outside its font) gives nothing
// or the words that were drawn, never other words: a word with a glyph that does not
// match is left out whole.
TEST_F(StandinSelected, TextItCannotReadGivesNoMadeUpWords) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        DWORD quality;
        int weight;
        std::vector<std::string> must;  // words that are still read
        bool light_on_dark = false;
    };
    const std::vector<std::string> german = {"Die Gr\u00f6\u00dfe ist 5 cm", "Stra\u00dfe und Ma\u00dfe: 12 x 7",
                                             "na\u00efve caf\u00e9 f\u00fcr alle"};
    const Case cases[] = {
        {"smoothed", kSample, ANTIALIASED_QUALITY, FW_NORMAL, {}},
        {"cleartype", kSample, CLEARTYPE_QUALITY, FW_NORMAL, {}},
        {"cleartype light on dark", kSample, CLEARTYPE_QUALITY, FW_NORMAL, {}, true},
        {"bold", kSample, NONANTIALIASED_QUALITY, FW_BOLD, {}},
        {"letters outside the font", german, NONANTIALIASED_QUALITY, FW_NORMAL, {"Die", "ist", "cm", "und", "alle"}},
    };
    for (const Case& c : cases)
        for (int px : OCR_STANDIN_SIZES) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(px));
            TextPaint paint;
            paint.quality = c.quality;
            paint.weight = c.weight;
            paint.word_by_word = false;
            if (c.light_on_dark) paint.ink = RGB(235, 235, 230), paint.paper = RGB(28, 32, 40);
            DrawnText drawn = draw_text(c.lines, px, 1400, 40 + int(c.lines.size()) * 2 * px, paint);
            auto words = ocr_words(drawn.image);
            ASSERT_TRUE(words) << words.error().text();
            std::string read;
            for (const auto& w : *words) read += "[" + w.text + "]";
            const std::vector<std::string> drawn_words = split_words(c.lines);
            std::string made_up;
            // The whole word has to match a drawn one, so a fragment of a word, left over after
            // some glyphs failed, counts as made up as well.
            for (const auto& w : *words)
                if (std::ranges::find(drawn_words, w.text) == drawn_words.end()) made_up += "[" + w.text + "]";
            EXPECT_EQ(made_up, "") << "read " << read;
            for (const auto& w : c.must)
                EXPECT_NE(std::ranges::find(*words, w, &OcrWord::text), words->end()) << w << " in " << read;
        }
}

// ---- The recognition thread and the editor window ----

namespace {

// Runs the worker against a real editor window, so its results take the normal way through the
// result store and a posted message. That window belongs to the test's thread, and a posted result
// is therefore taken only while this thread handles messages.
class OcrWorker : public StandinSelected {
protected:
    void SetUp() override {
        StandinSelected::SetUp();
        RgbaImage capture = draw_text({"capture"}, 18, 200, 60).image;
        // Has to come before the capture is moved into the editor, since the styles are built from
        // its pixels.
        std::vector<MatteStyle> styles = build_matte_styles(capture);
        ASSERT_TRUE(open_in_editor(std::move(capture), std::move(styles), 0,
                                   MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), "ocr worker"));
        window_ = EDITOR_WINDOW.load();
        ASSERT_TRUE(window_);
    }
    void TearDown() override {
        // A test may have closed the editor itself, so the handle is checked before it is
        // destroyed.
        if (HWND w = EDITOR_WINDOW.load(); w && IsWindow(w)) DestroyWindow(w);
        EDITOR_WINDOW.store(nullptr);
        StandinSelected::TearDown();
    }
    // The active tab, waiting for the recognition job `job`.
    TweakTab& waiting_tab(std::uint64_t job) {
        // Puts the tab into the state of one that has asked for a recognition, without starting
        // one, so a test decides which job numbers arrive and when. The reference points into the
        // editor's state and must not be used once the window is closed.
        TweakTab& tab = *tweak_state_of(window_)->active();
        tab.select_text.emplace();
        tab.select_text->ocr_job = job;
        tab.select_text->ocr_pending = true;
        return tab;
    }
    // A job names its target by tab, job number, window and the window's generation. The
    // generation is read now, so a job made before the editor closes is out of date afterwards. dx
    // and dy are the crop's origin in the capture.
    OcrJob job_for(const TweakTab& tab, std::uint64_t job, RgbaImage image, float dx = 0, float dy = 0) {
        return OcrJob{std::move(image), tab.tab_id, job, window_, tweak_window_generation(window_), dx, dy};
    }
    HWND window_ = nullptr;
};

void run_worker(OcrJob job) {
    // Waits for the worker to end, unlike start_ocr_worker. When this returns the result has been
    // handed over or dropped, so two calls in a row fix the order of arrival.
    std::thread t(ocr_worker, std::move(job));
    t.join();
}

}  // namespace

TEST_F(OcrWorker, WordsReachTheTabInCapturePixels) {
    TweakTab& tab = waiting_tab(5);
    DrawnText drawn = draw_text({"Cropped words", "second line"}, 18, 240, 70);
    // The image is a crop whose origin lies at (300, 200) in the capture.
    ASSERT_TRUE(start_ocr_worker(job_for(tab, 5, drawn.image, 300, 200)));
    ASSERT_TRUE(wait_until([&] { return !tab.select_text->ocr_pending; }));
    // Found in pixels of the crop, the words must come back moved by (300, 200): one drawn at x =
    // 10 would lie at 310 in the capture.
    expect_words_match(tab.select_text->recognised_words, drawn.words, 0.0f, 300, 200);
    EXPECT_FALSE(tab.select_text->ocr_message);
    // The result was taken out of the store when it was applied; none may be left behind.
    EXPECT_EQ(ocr_results().size(), 0u);
}

TEST_F(OcrWorker, OnlyTheTabsCurrentRequestIsApplied) {
    TweakTab& tab = waiting_tab(7);
    DrawnText first = draw_text({"first request"}, 18, 240, 40);
    DrawnText second = draw_text({"second request"}, 18, 240, 40);
    run_worker(job_for(tab, 7, second.image));
    run_worker(job_for(tab, 6, first.image));  // superseded, and arrives last
    // Waits for the store to empty, not for the pending flag: that flag falls with the first
    // result, and the late one might then not have been looked at yet.
    ASSERT_TRUE(wait_until([&] { return ocr_results().size() == 0; }));
    ASSERT_FALSE(tab.select_text->ocr_pending);
    expect_words_match(tab.select_text->recognised_words, second.words, 0.0f);
}

TEST_F(OcrWorker, NoTextAndErrorsBecomeTheTabsMessage) {
    TweakTab& tab = waiting_tab(3);
    run_worker(job_for(tab, 3, RgbaImage(80, 40)));
    ASSERT_TRUE(wait_until([&] { return !tab.select_text->ocr_pending; }));
    EXPECT_EQ(tab.select_text->ocr_message, "no text found in this capture");

    select_ocr_standin(false);  // Wine has no Windows.Media.Ocr
    // The same tab asks again under a new number. The old message is cleared so that it cannot be
    // mistaken for the answer to this request.
    tab.select_text->ocr_job = 4;
    tab.select_text->ocr_pending = true;
    tab.select_text->ocr_message.reset();
    run_worker(job_for(tab, 4, RgbaImage(80, 40)));
    ASSERT_TRUE(wait_until([&] { return !tab.select_text->ocr_pending; }));
    // With the reason the recogniser gave.
    const std::string prefix = "could not read text from this capture: ";
    ASSERT_TRUE(tab.select_text->ocr_message);
    EXPECT_TRUE(tab.select_text->ocr_message->starts_with(prefix)) << *tab.select_text->ocr_message;
    // There must be a reason behind the prefix, but its wording comes from the system and is not
    // compared.
    EXPECT_GT(tab.select_text->ocr_message->size(), prefix.size());
    EXPECT_TRUE(tab.select_text->recognised_words.empty());
}

TEST_F(OcrWorker, AnEngineThatThrowsLeavesItsFailureInTheTab) {
    ThrowingEngine engine;
    EngineOverride use(&engine);
    TweakTab& tab = waiting_tab(11);
    ASSERT_TRUE(start_ocr_worker(job_for(tab, 11, RgbaImage(80, 40))));
    ASSERT_TRUE(wait_until([&] { return !tab.select_text->ocr_pending; }));
    ASSERT_TRUE(tab.select_text->ocr_message);
    EXPECT_TRUE(tab.select_text->ocr_message->starts_with("could not read text from this capture: unexpected exception: "))
        << *tab.select_text->ocr_message;
    // The result can reach the tab before the worker has quite ended. The engine is a local
    // object, so the job must be finished before the test returns.
    EXPECT_TRUE(wait_for_jobs("text recognition", 30s));
}

TEST_F(OcrWorker, ResultsForAGoneOrForeignWindowAreDropped) {
    TweakTab& tab = waiting_tab(9);
    // Made while the editor is open, so it carries the generation that is current now; the second
    // half of the test depends on that.
    const OcrJob for_editor = job_for(tab, 9, draw_text({"late words"}, 18, 200, 40).image);

    // A window of another class: parked, not posted, withdrawn.
    HWND other = CreateWindowExW(0, L"STATIC", L"not an editor", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    OcrJob foreign = for_editor;
    foreign.window = other;
    // The generation fits the foreign window, so the result is refused because the window is no
    // editor and not because its number is out of date.
    foreign.generation = tweak_window_generation(other);
    run_worker(std::move(foreign));
    EXPECT_EQ(ocr_results().size(), 0u);
    MSG msg;
    // Asks for this one message only, to show that nothing was posted to a window that would not
    // know what to do with it.
    EXPECT_FALSE(PeekMessageW(&msg, other, WM_OCR_RESULT, WM_OCR_RESULT, PM_REMOVE));
    DestroyWindow(other);

    // The editor closed while the text was read: its generation moved on.
    SendMessageW(window_, WM_CLOSE, 0, 0);
    ASSERT_TRUE(wait_until([&] { return !IsWindow(window_); }));
    // The job still holds the old handle and generation. Its words must not stay in the store,
    // because no window is left to collect them.
    run_worker(for_editor);
    EXPECT_EQ(ocr_results().size(), 0u);
}

// ---- The developer switches ----

namespace {

// True once the screen shows `expected` where the window is.
bool wait_shown(HWND hwnd, const RgbaImage& expected) {
    // Another process paints the window in its own time, so the screen is compared again and again
    // for up to 20 seconds. The pixels come from the screen itself, so a window lying on top would
    // keep this from succeeding.
    return wait_until(
        [&] {
            RECT r{};
            if (!GetWindowRect(hwnd, &r)) return false;
            const int w = int(expected.width), h = int(expected.height);
            // The whole window, frame included, must have the picture's size, or the rows would
            // not line up.
            if (r.right - r.left != w || r.bottom - r.top != h) return false;
            HDC screen = GetDC(nullptr);
            MemoryDc dc(CreateCompatibleDC(screen));
            BITMAPINFO bmi = top_down_dib_info(w, h);
            void* bits = nullptr;
            GdiObject bitmap(CreateDIBSection(dc.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
            bool same = false;
            {
                Selected in(dc.get(), bitmap.get());
                BitBlt(dc.get(), 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
                // GDI may hold drawing calls back in a batch, so they must be carried out before
                // the bitmap's memory is read directly.
                GdiFlush();
                const auto* px = static_cast<const std::uint32_t*>(bits);
                same = true;
                for (std::size_t i = 0; i < std::size_t(w) * h && same; ++i) {
                    const std::uint8_t* e = expected.pixels.data() + i * 4;
                    // A 32-bit DIB pixel reads as 0x00RRGGBB, while the picture stores R, G, B, A
                    // bytes: 10, 20, 30 is compared as 0x0A141E. The top byte carries no colour
                    // and is masked out.
                    same = (px[i] & 0xFFFFFF) == (std::uint32_t(e[0]) << 16 | std::uint32_t(e[1]) << 8 | e[2]);
                }
            }
            ReleaseDC(nullptr, screen);
            return same;
        },
        20s);
}

std::wstring line_args(const std::vector<std::string>& lines) {
    std::wstring out;
    // The text goes between quotes without any escaping, so a line passed here must not contain a
    // double quote.
    for (const auto& l : lines) out += L" --line \"" + to_wide(l) + L"\"";
    return out;
}

// Builds the expected column without the program's own formatting code: 12.34 gives 123 tenths,
// then "12.3", and at width 6 two spaces in front. A number wider than its column is not cut.
std::string one_decimal_padded(float v, std::size_t width) {
    const long long tenths = std::llround(double(v) * 10.0);
    std::string s = std::to_string(tenths / 10) + "." + std::to_string(std::llabs(tenths % 10));
    return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

class OcrSwitches : public testing::Test {
protected:
    void SetUp() override {
        // Set in this process because the programs started by the tests inherit its environment.
        SetEnvironmentVariableA("QUILLCAST_OCR_STANDIN", "1");
        SetEnvironmentVariableA("QUILLCAST_CAPTURE_STANDIN", "1");
        dir_ = fresh_temp_dir("ocr-switches");
    }
    // One of the tests removes the variable; setting it again here keeps that from reaching
    // whatever runs next.
    void TearDown() override { SetEnvironmentVariableA("QUILLCAST_OCR_STANDIN", "1"); }
    fs::path dir_;
};

}  // namespace

TEST_F(OcrSwitches, OcrPrintsTheCharacterCountAndTheFirstTwelveLines) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 14; ++i) lines.push_back("Line " + std::to_string(i) + " of the report: 42% done, ok.");
    fixture::FixtureWindowProcess fx =
        fixture::start_text_window(L"qc ocr lines", L"--pos 120,80 --size 560x330 --px 13 --whole" + line_args(lines));
    ASSERT_TRUE(fx.hwnd);
    TextPaint whole;
    whole.word_by_word = false;
    // The program must not capture the window before it is painted. The comparison picture is
    // drawn with the same settings as the window, including whole lines, or it would never match.
    ASSERT_TRUE(wait_shown(fx.hwnd, draw_text(lines, 13, 560, 330, whole).image));

    // The title is given in capitals while the window has it in small letters, so the search must
    // ignore case.
    auto r = run_quillcast({"--ocr", "QC OCR LINES"}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string text = joined(lines);
    // The count covers the whole text, not just the part that is printed: 9 lines of 35
    // characters, 5 of 36 and 13 line breaks between them make 508, though only 12 lines follow.
    std::string want = "--- " + std::to_string(text.size()) + " chars ---\n";
    for (std::size_t i = 0; i < 12; ++i) want += lines[i] + "\n";
    EXPECT_EQ(r.output, want);
}

TEST_F(OcrSwitches, OcrWordsOfAWindowMatchWhereTheyWereDrawn) {
    const std::vector<std::string> lines = {"Quarterly figures, draft 3", "Revenue up 12% on Q2 (EUR)",
                                            "See page 7 for details."};
    fixture::FixtureWindowProcess fx =
        fixture::start_text_window(L"qc ocr words", L"--pos 150,120 --size 520x140 --px 18" + line_args(lines));
    ASSERT_TRUE(fx.hwnd);
    DrawnText drawn = draw_text(lines, 18, 520, 140);
    ASSERT_TRUE(wait_shown(fx.hwnd, drawn.image));

    const fs::path out = dir_ / L"words.json";
    auto r = run_quillcast({"--ocr-words", "qc ocr words", path_utf8(out)}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    // The three lines hold 4, 6 and 5 words, so the output begins with "15 words over 520x140".
    EXPECT_EQ(r.output, std::to_string(drawn.words.size()) + " words over 520x140 -> " + path_utf8(out) + "\n");
    const std::string json = read_text(out);
    JsonReader reader(json);
    auto doc = reader.read_value();
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ((*doc)["width"], 520);
    EXPECT_EQ((*doc)["height"], 140);
    std::vector<OcrWord> words;
    // Each rect holds left, top, right and bottom, in the order of the fields of OcrWord.
    for (const auto& w : (*doc)["words"])
        words.push_back({w["text"].get<std::string>(), w["rect"][0].get<float>(), w["rect"][1].get<float>(),
                         w["rect"][2].get<float>(), w["rect"][3].get<float>(), w["line"].get<std::uint64_t>()});
    expect_words_match(words, drawn.words, 2.0f);
}

TEST_F(OcrSwitches, OcrWordsOfAPngFileWithAndWithoutJson) {
    const std::vector<std::string> lines = {"Hello there", "second line"};
    DrawnText drawn = draw_text(lines, 13, 200, 60);
    // The name contains a space, so the path must also arrive as a single argument.
    const fs::path png = dir_ / L"two lines.png";
    ASSERT_TRUE(write_file(png, *encode_png(drawn.image)));

    const fs::path out = dir_ / L"words.json";
    auto r = run_quillcast({"--ocr-words", path_utf8(png), path_utf8(out)}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string json = read_text(out);
    // Written out by hand and compared character by character, which fixes the order of the keys
    // and the ".0" behind whole numbers as well as the values.
    std::string want = "{\"height\":60,\"width\":200,\"words\":[";
    for (std::size_t i = 0; i < drawn.words.size(); ++i) {
        const auto& w = drawn.words[i];
        want += (i ? "," : "") + fill("{\"line\":{},\"rect\":[{}.0,{}.0,{}.0,{}.0],\"text\":\"{}\"}", w.line, w.left,
                                      w.top, w.right, w.bottom, w.text);
    }
    EXPECT_EQ(json, want + "]}");  // one line, no line break at the end

    r = run_quillcast({"--ocr-words", path_utf8(png)}, 60s);
    ASSERT_EQ(r.code, 0) << r.output;
    // The listing shows each word's left and top followed by width x height, while the JSON file
    // gives the four edges.
    std::string listing = "--- 4 words over 200x60 ---\n";
    for (const auto& w : drawn.words)
        listing += "line  " + std::to_string(w.line) + "  [" + one_decimal_padded(float(w.left), 6) + "," +
                   one_decimal_padded(float(w.top), 6) + " " + one_decimal_padded(float(w.right - w.left), 6) + "x" +
                   one_decimal_padded(float(w.bottom - w.top), 5) + "]  " + w.text + "\n";
    EXPECT_EQ(r.output, listing);
}

TEST_F(OcrSwitches, ArgumentErrors) {
    const fs::path broken = dir_ / L"broken.png";
    write_text(broken, "not a picture");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--ocr"}, "--ocr needs a title substring"},
        {{"--ocr", "no window has this title 5q"}, "no visible window matching no window has this title 5q"},
        {{"--ocr-words"}, "--ocr-words <title|png> [out.json]"},
        {{"--ocr-words", "a", "b", "c"}, "--ocr-words <title|png> [out.json]"},
        {{"--ocr-words", "no window has this title 5q"}, "no visible window matching no window has this title 5q"},
    };
    for (const Case& c : cases) {
        // Called inside the test process, so the error can be examined as an object with its chain
        // of contexts and not only as printed text.
        auto s = run_mode(c.args);
        ASSERT_FALSE(s) << c.error;
        EXPECT_EQ(s.error().text(), c.error);
    }
    // A file that is not a picture, or not there, is named in the error.
    auto s = run_mode({"--ocr-words", path_utf8(broken)});
    ASSERT_FALSE(s);
    // The front of the chain is the outermost context, which names the file; the failed decoding
    // lies further inside.
    EXPECT_EQ(s.error().chain.front(), "open image " + path_utf8(broken));
    EXPECT_TRUE(s.error().has_context("decode png")) << s.error().text();
    // With capitals in its extension the name must still count as a picture file. Taken for a
    // window title, it would give the "no visible window" error instead.
    const fs::path missing = dir_ / L"missing.PNG";
    s = run_mode({"--ocr-words", path_utf8(missing)});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain.front(), "open image " + path_utf8(missing));
}

TEST_F(OcrSwitches, WithoutTheStandinTheEngineCreationErrorIsReported) {
    DrawnText drawn = draw_text({"Hello there"}, 13, 200, 40);
    const fs::path png = dir_ / L"hello.png";
    ASSERT_TRUE(write_file(png, *encode_png(drawn.image)));
    // A null value removes the variable, so the program started next does not inherit it.
    SetEnvironmentVariableA("QUILLCAST_OCR_STANDIN", nullptr);
    auto r = run_quillcast({"--ocr-words", path_utf8(png)}, 60s);
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 looks only at the start of the output. What follows "Caused by:"
    // depends on the system and is left out of the comparison.
    EXPECT_EQ(r.output.rfind("Error: create OCR engine\n\nCaused by:\n", 0), 0u) << r.output;
}

// ---- Copy text in a running resident ----

TEST(OcrEndToEnd, CopyTextInThePickerPutsTheTextOnTheClipboardAndKeepsTheScreenshot) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    const fs::path dir = fresh_temp_dir("ocr-e2e-captures");
    // Written before the resident starts. The fresh folder lets the test count exactly the
    // screenshots made here.
    ASSERT_TRUE(update_config([&](Config& c) {
        c.save_dir = path_utf8(dir);
        c.onboarded = true;
    }));
    SetEnvironmentVariableA("QUILLCAST_CAPTURE_STANDIN", "1");
    SetEnvironmentVariableA("QUILLCAST_OCR_STANDIN", "1");
    SetEnvironmentVariableA("QUILLCAST_DISPATCH_STANDIN", nullptr);
    // Set up before anything is started, so a failed ASSERT further down still ends the resident
    // and puts the environment back for later tests.
    ScopeExit restore([] {
        SetEnvironmentVariableA("QUILLCAST_DISPATCH_STANDIN", "1");
        end_residents();
        reset_app_data();
    });
    const std::vector<std::string> lines = {"Meeting notes, room 4B", "Bring the Q3 numbers."};
    fixture::FixtureWindowProcess fx = fixture::start_text_window(
        L"qc ocr e2e", L"--pos 200,150 --size 400x90 --px 18" + line_args(lines));
    ASSERT_TRUE(fx.hwnd);
    ASSERT_TRUE(wait_shown(fx.hwnd, draw_text(lines, 18, 400, 90).image));

    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    // The key must not be pressed any earlier, as a resident that is not ready would miss it.
    ASSERT_TRUE(wait_for_log("resident ready"));
    ASSERT_TRUE(tap_key(VK_SNAPSHOT));
    HWND overlay = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_overlay", &overlay));
    // The region is the text window.
    ASSERT_TRUE(move_pointer(203, 153));
    // The press has to land on the window's top left corner. The window is 400 x 90 at (200, 150),
    // so the drag ends at (200 + 400, 150 + 90) = (600, 240).
    ASSERT_TRUE(move_pointer(200, 150));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTDOWN));
    ASSERT_TRUE(move_pointer(600, 240));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTUP));

    HWND picker = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_picker", &picker));
    // The screenshot is on disk before Copy text is pressed, so the count of 1 at the end shows
    // that copying neither removed it nor saved a second one.
    ASSERT_TRUE(wait_until([&] { return !files_with_extension(dir, L".png").empty(); }, 30s));
    // The key goes to the window in front; another process's window gets there a moment later.
    ASSERT_TRUE(wait_until(
        [&] {
            if (GetForegroundWindow() == picker) return true;
            SetForegroundWindow(picker);
            return false;
        },
        10s));
    ASSERT_TRUE(tap_key('C'));
    // The lines have 22 and 21 characters, and the line break between them counts too: 44.
    const std::string done = "ocr: " + std::to_string(joined(lines).size()) + " chars copied";
    // The clipboard is read only after this message; looking right after the key press would be
    // too early.
    ASSERT_TRUE(wait_until([&] { return resident.output().find(done) != std::string::npos; }, 30s)) << resident.output();

    EXPECT_NE(resident.output().find("capturing: region 400x90"), std::string::npos);
    EXPECT_EQ(clipboard_text(), joined(lines));
    EXPECT_EQ(files_with_extension(dir, L".png").size(), 1u);
    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    // Ending by --quit must be an orderly exit: the resident itself has to return 0, not only the
    // command that asked for it.
    EXPECT_EQ(resident.wait(30s), 0);
}
