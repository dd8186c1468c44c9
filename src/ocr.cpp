#include "ocr.h"

#include "com.h"
#include "modal_loop.h"
#include "files.h"
#include "handle.h"
#include "json.h"
#include "resample.h"
#include "standin/ocr_standin.h"
#include "text.h"
#include "window.h"
#include "winrt_ocr.h"

#include <activation.h>
#include <objidl.h>
#include <roapi.h>
#include <winstring.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <variant>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <mutex>

namespace qc {
namespace {

using namespace winrt_ocr;

// ---- Windows.Media.Ocr ----

class HString {
public:
    HString() = default;
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    ~HString() {
        if (h_) WindowsDeleteString(h_);
    }
    HSTRING* put() { return &h_; }
    [[nodiscard]] std::string utf8() const {
        UINT32 length = 0;
        const wchar_t* raw = WindowsGetStringRawBuffer(h_, &length);
        return raw ? to_utf8(std::wstring_view(raw, length)) : std::string();
    }

private:
    HSTRING h_ = nullptr;
};

// The kept factories live in the multi-threaded apartment, which must outlast the
// recognition threads that enter and leave it: the process holds it open for good.
HRESULT hold_multithreaded_apartment() {
    static const HRESULT held = [] {
        CO_MTA_USAGE_COOKIE cookie{};
        return CoIncrementMTAUsage(&cookie);
    }();
    return held;
}

// A thread without COM is in the multi-threaded apartment once it is held open, and tries again.
HRESULT get_activation_factory(const wchar_t* class_name, REFIID iid, void** out) {
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    HRESULT hr = WindowsCreateStringReference(class_name, static_cast<UINT32>(wcslen(class_name)), &header, &name);
    if (FAILED(hr)) return hr;
    hr = RoGetActivationFactory(name, iid, out);
    if (hr == CO_E_NOTINITIALIZED && SUCCEEDED(hold_multithreaded_apartment()))
        hr = RoGetActivationFactory(name, iid, out);
    return hr;
}

// Factories are looked up once per process and kept (they are agile).
struct Factories {
    std::mutex lock;
    ComPtr<IOcrEngineStatics> engines;
    ComPtr<ISoftwareBitmapStatics> bitmaps;
    ComPtr<IActivationFactory> writers;
};

Factories& factories() {
    static auto* f = new Factories();  // lives for the process: a recognition may still run at its end
    return *f;
}

template <class I>
Result<ComPtr<I>> factory(ComPtr<I> Factories::* slot, const wchar_t* class_name, const char* what) {
    Factories& f = factories();
    std::lock_guard guard(f.lock);
    if (f.*slot) return f.*slot;
    (void)hold_multithreaded_apartment();
    ComPtr<I> made;
    QC_HR(get_activation_factory(class_name, __uuidof(I), made.put_void()), what);
    if (!made) return fail(std::string(what) + " returned nothing");
    f.*slot = made;
    return made;
}

Result<ComPtr<IOcrEngineStatics>> engine_statics() {
    return factory(&Factories::engines, OCR_ENGINE_CLASS, "Windows.Media.Ocr engine factory");
}

// Signals an event when the recognition ends, on whatever thread the engine chooses.
class CompletionEvent final : public IAsyncOperationCompletedHandler_OcrResult, public IAgileObject {
public:
    CompletionEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    [[nodiscard]] bool valid() const { return bool(event_); }
    // True once the operation has completed; false after `limit`.
    [[nodiscard]] bool wait(std::chrono::milliseconds limit) const {
        return WaitForSingleObject(event_.get(), DWORD(limit.count())) == WAIT_OBJECT_0;
    }
    [[nodiscard]] AsyncStatus status() const { return status_.load(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IAsyncOperationCompletedHandler_OcrResult))
            *out = static_cast<IAsyncOperationCompletedHandler_OcrResult*>(this);
        else if (iid == __uuidof(IAgileObject))
            *out = static_cast<IAgileObject*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation_OcrResult*, AsyncStatus status) override {
        status_.store(status);
        SetEvent(event_.get());
        return S_OK;
    }

private:
    ~CompletionEvent() = default;
    std::atomic<ULONG> refs_{1};
    std::atomic<AsyncStatus> status_{AsyncStatus_Started};
    UniqueHandle event_;
};

struct SoftwareBitmap {
    ComPtr<ISoftwareBitmap> bitmap;
    float scale = 1.0f;
};

// The image as a Bgra8 SoftwareBitmap (alpha ignored) no larger than the engine takes,
// and the factor by which it was scaled for that.
Result<SoftwareBitmap> image_to_software_bitmap(const RgbaImage& image) {
    std::uint32_t max_side = 0;
    if (auto statics = engine_statics(); !statics || FAILED((*statics)->get_MaxImageDimension(&max_side)) || max_side == 0)
        max_side = OCR_DEFAULT_MAX_DIMENSION;
    FittedImage fitted = fit_for_recognition(image, max_side);
    const RgbaImage& source = fitted.resized ? *fitted.resized : image;
    std::vector<std::uint8_t> pixels;
    ocr_bitmap_pixels(source, pixels);

    ComPtr<IActivationFactory> writers = QC_TRY(factory(&Factories::writers, DATA_WRITER_CLASS, "data writer factory"));
    ComPtr<IInspectable> instance;
    QC_HR(writers->ActivateInstance(instance.put()), "create data writer");
    ComPtr<IDataWriter> writer;
    QC_HR(instance.as(writer), "create data writer");
    QC_HR(writer->WriteBytes(static_cast<std::uint32_t>(pixels.size()), pixels.data()), "write bitmap pixels");
    ComPtr<IBuffer> buffer;
    QC_HR(writer->DetachBuffer(buffer.put()), "detach pixel buffer");
    ComPtr<ISoftwareBitmapStatics> bitmaps =
        QC_TRY(factory(&Factories::bitmaps, SOFTWARE_BITMAP_CLASS, "software bitmap factory"));
    SoftwareBitmap out;
    out.scale = fitted.scale;
    const OcrBitmapFormat format = ocr_bitmap_format();
    QC_HR(bitmaps->CreateCopyWithAlphaFromBuffer(buffer.get(), static_cast<BitmapPixelFormat>(format.pixel_format),
                                                 std::int32_t(source.width), std::int32_t(source.height),
                                                 static_cast<BitmapAlphaMode>(format.alpha_mode), out.bitmap.put()),
          "create software bitmap");
    if (!out.bitmap) return fail("create software bitmap: none returned");
    return out;
}

Result<ComPtr<IOcrResult>> recognize_bitmap(IOcrEngine* engine, ISoftwareBitmap* bitmap) {
    ComPtr<IAsyncOperation_OcrResult> operation;
    QC_HR(engine->RecognizeAsync(bitmap, operation.put()), "recognize");
    if (!operation) return fail(make_error("no operation returned").context("recognize"));
    CompletionEvent* done = new CompletionEvent();
    ComPtr<IAsyncOperationCompletedHandler_OcrResult> handler(done);
    if (!done->valid()) return fail(last_error("completion event").context("recognize"));
    ComPtr<IAsyncInfo> info;
    (void)operation.as(info);
    ScopeExit close([&] {
        if (info) (void)info->Close();
    });
    QC_HR(operation->put_Completed(handler.get()), "recognize");
    if (!done->wait(OCR_ENGINE_LIMIT)) {
        // Asked to stop; it says so through Completed, which is not waited for long.
        if (info) (void)info->Cancel();
        (void)done->wait(std::chrono::seconds(2));
        return fail(make_error(fill("Windows.Media.Ocr did not finish within {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(OCR_ENGINE_LIMIT).count()))
                        .context("recognize"));
    }
    switch (done->status()) {
        case AsyncStatus_Completed: break;
        case AsyncStatus_Canceled: return fail(make_error("cancelled").context("recognize"));
        default: {
            HRESULT code = E_FAIL;
            if (info) (void)info->get_ErrorCode(&code);
            return fail_hr(code, "recognize");
        }
    }
    ComPtr<IOcrResult> result;
    QC_HR(operation->GetResults(result.put()), "recognize");
    if (!result) return fail(make_error("no result returned").context("recognize"));
    return result;
}

Result<OcrEngineLine> read_line(IOcrLine* line, LineWords with) {
    OcrEngineLine out;
    HString text;
    QC_HR(line->get_Text(text.put()), "read line text");
    out.text = text.utf8();
    if (with == LineWords::Skip) return out;
    ComPtr<IVectorView_OcrWord> words;
    QC_HR(line->get_Words(words.put()), "read line words");
    if (!words) return fail("read line words: none returned");
    // Element by element until an index is refused.
    for (std::uint32_t j = 0;; ++j) {
        ComPtr<IOcrWord> word;
        if (FAILED(words->GetAt(j, word.put())) || !word) break;
        HString word_text;
        QC_HR(word->get_Text(word_text.put()), "read word text");
        Rect box{};
        QC_HR(word->get_BoundingRect(&box), "read word box");
        out.words.push_back({word_text.utf8(), box.X, box.Y, box.Width, box.Height});
    }
    return out;
}

class WinRtOcrEngine final : public OcrEngine {
public:
    Result<OcrPage> recognize(const RgbaImage& image, LineWords words) override {
        ComPtr<IOcrEngineStatics> statics = QC_TRY(with_context(engine_statics(), "create OCR engine"));
        ComPtr<IOcrEngine> engine;
        QC_HR(statics->TryCreateFromUserProfileLanguages(engine.put()), "create OCR engine");
        if (!engine)
            return fail(make_error("no text recognition language is installed for the user's languages")
                            .context("create OCR engine"));
        SoftwareBitmap bitmap = QC_TRY(image_to_software_bitmap(image));
        ComPtr<IOcrResult> result = QC_TRY(recognize_bitmap(engine.get(), bitmap.bitmap.get()));
        OcrPage page;
        page.scale = bitmap.scale;
        ComPtr<IVectorView_OcrLine> lines;
        QC_HR(result->get_Lines(lines.put()), "read recognised lines");
        if (!lines) return fail("read recognised lines: none returned");
        for (std::uint32_t i = 0;; ++i) {
            ComPtr<IOcrLine> line;
            if (FAILED(lines->GetAt(i, line.put())) || !line) break;
            page.lines.push_back(QC_TRY(read_line(line.get(), words)));
        }
        return page;
    }
};

// ---- Choosing the engine ----

std::atomic<int> standin_override{-1};  // -1: follow the environment
std::atomic<OcrEngine*> testing_engine{nullptr};

bool blank(std::string_view text) {
    for (wchar_t c : to_wide(text))
        if (!std::iswspace(c)) return false;
    return true;
}

bool in_single_threaded_apartment() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return false;
    return type == APTTYPE_STA || type == APTTYPE_MAINSTA;
}

std::atomic<std::int64_t> page_wait_ms{std::chrono::milliseconds(OCR_PAGE_WAIT_LIMIT).count()};

// A single-threaded apartment must not block on the engine: its completion may need
// this very thread, and every window of the thread would freeze meanwhile. There the
// engine runs as a job in the multi-threaded apartment while this thread serves its messages,
// for a bounded time: a recognition that does not end is given up on, and said.
Result<OcrPage> recognize_page(const RgbaImage& image, LineWords words) {
    OcrEngine& engine = ocr_engine();
    if (!in_single_threaded_apartment()) return engine.recognize(image, words);
    // The job may outlive the wait: it holds its own image and wake-up.
    auto ended = std::make_shared<UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!*ended) return fail_last("start the text recognition");
    auto own = std::make_shared<const RgbaImage>(image);
    // Its token is not consulted: the recognition is one blocking call to the engine.
    auto job = start_job({.name = "text recognition", .com = true, .at_exit = AtExit::Leave},
                         [&engine, own, words, ended](const CancelToken&) -> Result<OcrPage> {
                             // The waiting thread wakes whichever way the engine ends, a throw too.
                             ScopeExit wake([&] { SetEvent(ended->get()); });
                             return engine.recognize(*own, words);
                         });
    const std::chrono::milliseconds limit(page_wait_ms.load());
    if (!job.start_failed() && !wait_dispatching_messages(ended->get(), limit) && !job.done()) {
        job.cancel();
        job.release();  // it ends on its own; a failure it ends with is logged
        return fail(job_detail::overdue_error("text recognition", limit));
    }
    return job.take();  // its result is set a moment after the wake-up
}

std::atomic<bool> worker_start_fails{false};

// Parks `result` for the editor window of `job` and tells the window. Success when it was
// told, or when nobody waits any more (the window was closed or replaced, or is no editor).
Status deliver_ocr_result(const OcrJob& job, Result<std::vector<OcrWord>> result) {
    auto& mailbox = ocr_results();
    const auto token = mailbox.park({std::move(result), job.tab_id, job.job_id, 0, job.window, job.generation});
    if (!token) return {};
    if (!is_window_of_class(job.window, "quillcast_tweak")) {
        mailbox.remove(*token);
        return {};
    }
    if (PostMessageW(job.window, WM_OCR_RESULT, 0, static_cast<LPARAM>(*token))) return {};
    // A full queue refuses posts; a sent message still reaches the window's thread.
    const DWORD post_error = GetLastError();
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(job.window, WM_OCR_RESULT, 0, static_cast<LPARAM>(*token), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                            10'000, &answer))
        return {};
    mailbox.remove(*token);
    if (!IsWindow(job.window)) return {};
    return fail(win32_error(post_error, "tell the editor its recognised text"));
}


}  // namespace

OcrEngine& ocr_engine() {
    if (OcrEngine* e = testing_engine.load()) return *e;
    if (ocr_standin_selected()) return ocr_standin_engine();
    static WinRtOcrEngine winrt;
    return winrt;
}

void select_ocr_standin(bool on) noexcept { standin_override.store(on ? 1 : 0); }

bool ocr_standin_selected() noexcept {
    const int chosen = standin_override.load();
    if (chosen >= 0) return chosen == 1;
    char value[8] = {};
    const DWORD n = GetEnvironmentVariableA(OCR_STANDIN_ENV, value, sizeof value);
    return n > 0 && !(n == 1 && value[0] == '0');
}

void set_ocr_engine_for_testing(OcrEngine* engine) noexcept { testing_engine.store(engine); }

FittedImage fit_for_recognition(const RgbaImage& image, std::uint32_t max_side) {
    FittedImage out;
    const std::uint32_t longer = std::max(image.width, image.height);
    if (max_side == 0 || longer <= max_side) return out;
    out.scale = float(max_side) / float(longer);
    const auto side = [&](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(float(v) * out.scale));
    };
    out.resized = resize_image(image, side(image.width), side(image.height), ResampleFilter::CatmullRom);
    return out;
}

OcrBitmapFormat ocr_bitmap_format() noexcept { return {BitmapPixelFormat_Bgra8, BitmapAlphaMode_Ignore}; }

void ocr_bitmap_pixels(const RgbaImage& image, std::vector<std::uint8_t>& out) {
    const std::size_t n = image.pixels.size() / 4 * 4;
    out.resize(n);
    const std::uint8_t* in = image.pixels.data();
    for (std::size_t i = 0; i < n; i += 4) {
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
        out[i + 3] = in[i + 3];
    }
}

std::vector<OcrWord> words_from_page(const OcrPage& page) {
    const float f = page.scale > 0.0f && std::isfinite(page.scale) ? page.scale : 1.0f;
    std::vector<OcrWord> words;
    for (std::size_t l = 0; l < page.lines.size(); ++l)
        for (const OcrEngineWord& w : page.lines[l].words) {
            if (blank(w.text)) continue;
            words.push_back({w.text, w.x / f, w.y / f, (w.x + w.width) / f, (w.y + w.height) / f, l});
        }
    return words;
}

Result<std::string> text_from_page(const OcrPage& page) {
    std::string text;
    for (const OcrEngineLine& line : page.lines) {
        if (!text.empty()) text += '\n';
        text += line.text;
    }
    if (blank(text)) return fail("no text found in the capture");
    return text;
}

Result<std::vector<OcrWord>> ocr_words(const RgbaImage& image) {
    OcrPage page = QC_TRY(recognize_page(image, LineWords::Read));
    return words_from_page(page);
}

Result<std::string> ocr_text(const RgbaImage& capture) {
    OcrPage page = QC_TRY(recognize_page(capture, LineWords::Skip));
    return text_from_page(page);
}

ParkedResults<PendingOcrResult>& ocr_results() {
    static auto* r = new ParkedResults<PendingOcrResult>();  // lives for the process
    return *r;
}

Status ocr_worker(OcrJob job) {
    Result<std::vector<OcrWord>> result;
    {
        // COM ends before the result is handed over.
        ComScope com;
        result = ocr_words(job.image);
        if (result) {
            for (OcrWord& w : *result) {
                w.left += job.offset_x, w.right += job.offset_x;
                w.top += job.offset_y, w.bottom += job.offset_y;
            }
        }
    }
    job.image = {};

    // Parked only while the window is still the one the job was made for (its
    // generation moves on when it is destroyed); posted only to an editor window.
    return deliver_ocr_result(job, std::move(result));
}

Status start_ocr_worker(OcrJob job) {
    if (worker_start_fails.load()) return fail(win32_error(ERROR_NOT_ENOUGH_MEMORY, "start the text recognition thread"));
    // Its token is not consulted: one recognition, whose result a closed window drops. The
    // tab waits for an answer: a recognition that ends without one (a throw, a result the
    // window could not be told) still gives it its failure.
    OcrJob ids = job;
    ids.image = {};
    auto recognition = start_job({.name = "text recognition", .at_exit = AtExit::Leave,
                                  .report_failure = [ids](const Error& e) { (void)deliver_ocr_result(ids, fail(e)); }},
                                 [job = std::move(job)](const CancelToken&) mutable { return ocr_worker(std::move(job)); });
    if (recognition.start_failed()) return recognition.take();
    return {};
}

void set_ocr_worker_start_failure_for_testing(bool fail) noexcept { worker_start_fails.store(fail); }

bool wait_dispatching_messages(HANDLE handle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return DWORD(std::max<std::int64_t>(0, ms.count()));
    };
    if (!in_single_threaded_apartment()) return WaitForSingleObject(handle, left()) == WAIT_OBJECT_0;
    // Messages for the thread itself (the hotkeys) belong to its own loop, not to this
    // wait: they are kept and posted again afterwards, in order, and so is a quit.
    std::vector<MSG> kept;
    std::optional<WPARAM> quit;
    bool signalled = false;
    for (;;) {
        const DWORD r = MsgWaitForMultipleObjectsEx(1, &handle, left(), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0) {
            signalled = true;
            break;
        }
        if (r == WAIT_TIMEOUT) break;
        if (r == WAIT_FAILED) {
            signalled = WaitForSingleObject(handle, left()) == WAIT_OBJECT_0;
            break;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = msg.wParam;
            } else if (!msg.hwnd) {
                kept.push_back(msg);
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    for (const MSG& m : kept) PostThreadMessageW(GetCurrentThreadId(), m.message, m.wParam, m.lParam);
    if (quit) pass_quit_on(*quit);
    return signalled;
}

void set_ocr_page_wait_for_testing(std::chrono::milliseconds limit) noexcept {
    page_wait_ms.store(limit.count() > 0 ? limit.count() : std::chrono::milliseconds(OCR_PAGE_WAIT_LIMIT).count());
}

Json ocr_words_to_json(const std::vector<OcrWord>& words) {
    Json out = Json::array();
    for (const OcrWord& w : words) {
        Json rect = Json::array();
        for (float v : {w.left, w.top, w.right, w.bottom}) {
            const float rounded = std::round(v * 10.0f) / 10.0f;
            if (std::isfinite(rounded)) rect.push_back(double(rounded));
            else rect.push_back(nullptr);
        }
        Json word = Json::object();
        word["line"] = w.line;
        word["rect"] = std::move(rect);
        word["text"] = w.text;
        out.push_back(std::move(word));
    }
    return out;
}

}  // namespace qc
