// The Windows.Media.Ocr, Windows.Graphics.Imaging, Windows.Storage.Streams and
// Windows.Foundation interfaces that text recognition uses and mingw-w64 ships no usable
// header for, declared by hand in one place. Interface ids and method order follow the
// public Windows metadata (after IInspectable's three methods); the ids of the
// parameterized interfaces are derived from the signatures given beside them.
// IActivationFactory (activation.h) and IAgileObject (objidl.h) come from mingw-w64.
#pragma once

#include <windows.h>
#include <inspectable.h>

#include <cstdint>

namespace qc::winrt_ocr {

// IOcrWord::get_BoundingRect writes this struct straight into the caller's memory, so its 16 bytes
// and the order of the four floats are a binary contract. Reordering or widening a field still
// compiles but puts each value in the wrong place.
struct Rect {  // Windows.Foundation.Rect
    float X;
    float Y;
    float Width;
    float Height;
};

// The fixed 32-bit type matches what get_Status writes and what Invoke receives. Started is the
// one state that can still change; the other three are final, and only Completed leaves a result
// for GetResults to fetch.
enum AsyncStatus : std::int32_t {  // Windows.Foundation.AsyncStatus
    AsyncStatus_Started = 0,
    AsyncStatus_Completed = 1,
    AsyncStatus_Canceled = 2,
    AsyncStatus_Error = 3,
};

// Both formats take four bytes per pixel and differ in the order of red and blue. A tightly packed
// 100 x 50 picture therefore needs 100 * 50 * 4 = 20,000 bytes in the buffer a bitmap is created
// from.
enum BitmapPixelFormat : std::int32_t {  // Windows.Graphics.Imaging.BitmapPixelFormat
    BitmapPixelFormat_Rgba8 = 30,
    BitmapPixelFormat_Bgra8 = 87,
};

// Tells how the fourth byte of a pixel is read: colours already multiplied by it, colours
// independent of it, or the byte disregarded. Ignore suits pixels whose fourth byte is mere
// padding.
enum BitmapAlphaMode : std::int32_t {  // Windows.Graphics.Imaging.BitmapAlphaMode
    BitmapAlphaMode_Premultiplied = 0,
    BitmapAlphaMode_Straight = 1,
    BitmapAlphaMode_Ignore = 2,
};

// Declared ahead because the interfaces name one another, the operation and its completion handler
// even in a circle. Pointers to them need no more than the name.
struct IBuffer;
struct ISoftwareBitmap;
struct IOcrEngine;
struct IOcrResult;
struct IOcrLine;
struct IOcrWord;
struct IAsyncOperation_OcrResult;

// {00000036-0000-0000-C000-000000000046}, Windows.Foundation.IAsyncInfo (mingw's
// asyncinfo.h puts AsyncStatus's enumerators, Error among them, in the global namespace)
struct IAsyncInfo : IInspectable {
    // Calls go by position in the virtual table: IUnknown takes slots 0 to 2 and IInspectable 3 to
    // 5, so this method is slot 6. Adding, dropping or moving a declaration makes every later call
    // reach a different function. An operation offers this interface through QueryInterface, since
    // IAsyncOperation_OcrResult does not derive from it.
    virtual HRESULT STDMETHODCALLTYPE get_Id(std::uint32_t* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) = 0;
    // Two results are in play: the returned HRESULT says whether the getter itself worked, while
    // error_code receives the reason the operation failed.
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error_code) = 0;
    // Only asks for cancellation; the operation may still finish normally, so the final status has
    // to be read rather than assumed.
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// {989C1371-444A-5E7E-B197-9EAAF9D2829A}, IUnknown-based
// pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Media.Ocr.OcrResult;{9bd235b2-175b-3d6a-92e2-388c206e2f63}))
// Windows.Foundation.AsyncOperationCompletedHandler<OcrResult>
struct IAsyncOperationCompletedHandler_OcrResult : IUnknown {
    // The side that waits implements this one and the system calls it. With IUnknown alone as its
    // base it sits in slot 3; deriving from IInspectable would move it to slot 6 and the system
    // would call something else. The call may arrive on another thread than the one that started
    // the recognition.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation_OcrResult* async_info, AsyncStatus status) = 0;
};

// {C7D7118E-AE36-59C0-AC76-7BADEE711C8B}
// pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Media.Ocr.OcrResult;{9bd235b2-175b-3d6a-92e2-388c206e2f63}))
// Windows.Foundation.IAsyncOperation<OcrResult>
struct IAsyncOperation_OcrResult : IInspectable {
    // Accepts a handler once per operation; a second assignment fails. A handler set after the
    // operation has already finished is still called, so there is no race between starting and
    // subscribing.
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler_OcrResult* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler_OcrResult** handler) = 0;
    // Does not wait: called before the operation has completed, it returns an error. The result
    // comes with a reference that the caller must release.
    virtual HRESULT STDMETHODCALLTYPE GetResults(IOcrResult** results) = 0;
};

// {60C76EAC-8875-5DDB-A19B-65A3936279EA}
// pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Media.Ocr.OcrLine;{0043a16f-e31f-3a24-899c-d444bd088124}))
// Windows.Foundation.Collections.IVectorView<OcrLine>
struct IVectorView_OcrLine : IInspectable {
    // Valid indices run from 0 to get_Size minus 1, and anything beyond fails with E_BOUNDS. Each
    // item handed out carries its own reference to release.
    virtual HRESULT STDMETHODCALLTYPE GetAt(std::uint32_t index, IOcrLine** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(std::uint32_t* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE IndexOf(IOcrLine* value, std::uint32_t* index, boolean* found) = 0;
    // Copies at most capacity items beginning at start and reports the number in actual. With 5
    // lines, start 2 and capacity 10 give actual 3; only those entries are filled and need
    // releasing.
    virtual HRESULT STDMETHODCALLTYPE GetMany(std::uint32_t start, std::uint32_t capacity, IOcrLine** items,
                                              std::uint32_t* actual) = 0;
};

// {805A60C7-DF4F-527C-86B2-E29E439A83D2}
// pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Media.Ocr.OcrWord;{3c2a477a-5cd9-3525-ba2a-23d1e0a68a1d}))
// Windows.Foundation.Collections.IVectorView<OcrWord>
struct IVectorView_OcrWord : IInspectable {
    // Same slots as the view of lines, but a separate type: every instantiation of a parameterized
    // interface has its own id, so a pointer to one view cannot be asked for under the other's.
    virtual HRESULT STDMETHODCALLTYPE GetAt(std::uint32_t index, IOcrWord** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(std::uint32_t* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE IndexOf(IOcrWord* value, std::uint32_t* index, boolean* found) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMany(std::uint32_t start, std::uint32_t capacity, IOcrWord** items,
                                              std::uint32_t* actual) = 0;
};

// {5BFFA85A-3384-3540-9940-699120D428A8}, Windows.Media.Ocr.OcrEngine's statics
struct IOcrEngineStatics : IInspectable {
    // The largest width or height in pixels that RecognizeAsync takes; a bigger picture has to be
    // scaled down or cut up first.
    virtual HRESULT STDMETHODCALLTYPE get_MaxImageDimension(std::uint32_t* value) = 0;
    // Typed as plain IInspectable because the slot must exist even where the element type is not
    // declared. Using the object would take a QueryInterface for the real interface.
    virtual HRESULT STDMETHODCALLTYPE get_AvailableRecognizerLanguages(IInspectable** value) = 0;  // IVectorView<Language>
    virtual HRESULT STDMETHODCALLTYPE IsLanguageSupported(IInspectable* language, boolean* result) = 0;
    // An unsupported language is no error: the call succeeds and result is null. Callers need to
    // test both the HRESULT and the pointer.
    virtual HRESULT STDMETHODCALLTYPE TryCreateFromLanguage(IInspectable* language, IOcrEngine** result) = 0;
    // Picks the first usable language from the user's profile, and likewise succeeds with a null
    // result when none of them has a recognizer installed.
    virtual HRESULT STDMETHODCALLTYPE TryCreateFromUserProfileLanguages(IOcrEngine** result) = 0;
};

// {5A14BC41-5B76-3140-B680-8825562683AC}
struct IOcrEngine : IInspectable {
    // Returns as soon as the work is started. The text is reached through the operation: wait for
    // Completed, then GetResults, then the lines and their words.
    virtual HRESULT STDMETHODCALLTYPE RecognizeAsync(ISoftwareBitmap* bitmap, IAsyncOperation_OcrResult** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RecognizerLanguage(IInspectable** value) = 0;  // Language
};

// {9BD235B2-175B-3D6A-92E2-388C206E2F63}
struct IOcrResult : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Lines(IVectorView_OcrLine** value) = 0;
    // The value is optional, so success can come with a null pointer when no angle was detected.
    virtual HRESULT STDMETHODCALLTYPE get_TextAngle(IInspectable** value) = 0;  // IReference<double>
    // The caller owns the returned HSTRING and frees it with WindowsDeleteString. A null HSTRING
    // is the valid form of an empty string, not a failure.
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* value) = 0;
};

// {0043A16F-E31F-3A24-899C-D444BD088124}
struct IOcrLine : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Words(IVectorView_OcrWord** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* value) = 0;
};

// {3C2A477A-5CD9-3525-BA2A-23D1E0A68A1D}
struct IOcrWord : IInspectable {
    // Measured in pixels of the bitmap given to RecognizeAsync, so a picture scaled beforehand
    // needs its rectangles scaled back: at double size, X = 40 stands for 20 in the source.
    virtual HRESULT STDMETHODCALLTYPE get_BoundingRect(Rect* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* value) = 0;
};

// {905A0FE0-BC53-11DF-8C49-001E4FC686DA}, Windows.Storage.Streams.IBuffer
struct IBuffer : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Capacity(std::uint32_t* value) = 0;
    // Length is the part of the capacity that holds valid data, and never exceeds it. Neither
    // getter gives access to the bytes themselves.
    virtual HRESULT STDMETHODCALLTYPE get_Length(std::uint32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Length(std::uint32_t value) = 0;
};

// {64B89265-D341-4922-B38A-DD4AF8808C4E}, Windows.Storage.Streams.IDataWriter (the default
// interface of DataWriter, whose parameterless constructor is IActivationFactory::ActivateInstance)
struct IDataWriter : IInspectable {
    // The long list that follows keeps the slots right: DetachBuffer is slot 31 only because 25
    // methods stand between it and IInspectable's, whether or not they are called.
    virtual HRESULT STDMETHODCALLTYPE get_UnstoredBufferLength(std::uint32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(std::int32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(std::int32_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ByteOrder(std::int32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ByteOrder(std::int32_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteByte(BYTE value) = 0;
    // An array parameter travels as a count followed by a pointer. The pointer is not const, yet
    // the bytes are only read.
    virtual HRESULT STDMETHODCALLTYPE WriteBytes(std::uint32_t value_size, BYTE* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteBuffer(IBuffer* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteBufferRange(IBuffer* buffer, std::uint32_t start, std::uint32_t count) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteBoolean(boolean value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteGuid(GUID value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteInt16(std::int16_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteInt32(std::int32_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteInt64(std::int64_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteUInt16(std::uint16_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteUInt32(std::uint32_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteUInt64(std::uint64_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteSingle(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteDouble(double value) = 0;
    // DateTime is a struct with a single 64-bit integer, which x64 passes just like the plain
    // integer declared here; the same holds for TimeSpan below.
    virtual HRESULT STDMETHODCALLTYPE WriteDateTime(std::int64_t value) = 0;  // DateTime, 100 ns since 1601
    virtual HRESULT STDMETHODCALLTYPE WriteTimeSpan(std::int64_t value) = 0;  // TimeSpan, 100 ns
    virtual HRESULT STDMETHODCALLTYPE WriteString(HSTRING value, std::uint32_t* code_unit_count) = 0;
    virtual HRESULT STDMETHODCALLTYPE MeasureString(HSTRING value, std::uint32_t* code_unit_count) = 0;
    virtual HRESULT STDMETHODCALLTYPE StoreAsync(IInspectable** operation) = 0;  // DataWriterStoreOperation
    virtual HRESULT STDMETHODCALLTYPE FlushAsync(IInspectable** operation) = 0;  // IAsyncOperation<bool>
    // Hands over what was written so far as an IBuffer, the form CreateCopyFromBuffer takes its
    // pixels in. No StoreAsync is needed, as no stream is involved.
    virtual HRESULT STDMETHODCALLTYPE DetachBuffer(IBuffer** buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE DetachStream(IInspectable** output_stream) = 0;  // IOutputStream
};

// {689E0708-7EEF-483F-963F-DA938818E073}, Windows.Graphics.Imaging.ISoftwareBitmap: only
// handed from CreateCopyFromBuffer to RecognizeAsync here, so none of its methods is declared.
struct ISoftwareBitmap : IInspectable {};

// {DF0385DB-672F-4A9D-806E-C2442F343E86}, Windows.Graphics.Imaging.SoftwareBitmap's statics
struct ISoftwareBitmapStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Copy(ISoftwareBitmap* source, ISoftwareBitmap** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE Convert(ISoftwareBitmap* source, BitmapPixelFormat format,
                                              ISoftwareBitmap** result) = 0;
    // alpha is declared as a plain 32-bit integer, the same width as BitmapAlphaMode, so its
    // enumerators convert to it implicitly.
    virtual HRESULT STDMETHODCALLTYPE ConvertWithAlpha(ISoftwareBitmap* source, BitmapPixelFormat format,
                                                       std::int32_t alpha, ISoftwareBitmap** result) = 0;
    // Copies the pixels, so the source buffer may be released afterwards. The buffer must hold
    // enough bytes for width, height and format, or the call fails.
    virtual HRESULT STDMETHODCALLTYPE CreateCopyFromBuffer(IBuffer* source, BitmapPixelFormat format, std::int32_t width,
                                                           std::int32_t height, ISoftwareBitmap** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCopyWithAlphaFromBuffer(IBuffer* source, BitmapPixelFormat format,
                                                                    std::int32_t width, std::int32_t height,
                                                                    BitmapAlphaMode alpha, ISoftwareBitmap** result) = 0;
};

// Activation looks classes up by these exact names. The first two classes' factories offer the
// statics interfaces above, while DataWriter's is used to create an instance.
inline constexpr const wchar_t* OCR_ENGINE_CLASS = L"Windows.Media.Ocr.OcrEngine";
inline constexpr const wchar_t* SOFTWARE_BITMAP_CLASS = L"Windows.Graphics.Imaging.SoftwareBitmap";
inline constexpr const wchar_t* DATA_WRITER_CLASS = L"Windows.Storage.Streams.DataWriter";

}  // namespace qc::winrt_ocr

// Ties each id to its type so that __uuidof and IID_PPV_ARGS work under mingw-w64. It specializes
// a global template, hence its place outside the namespace. The id's last two groups are written
// byte by byte: C000-000000000046 becomes 0xC0, 0x00 and so on to 0x46. A wrong digit compiles,
// but QueryInterface then asks for another interface.
__CRT_UUID_DECL(qc::winrt_ocr::IAsyncInfo, 0x00000036, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
__CRT_UUID_DECL(qc::winrt_ocr::IAsyncOperationCompletedHandler_OcrResult, 0x989C1371, 0x444A, 0x5E7E, 0xB1, 0x97, 0x9E, 0xAA, 0xF9, 0xD2, 0x82, 0x9A)
__CRT_UUID_DECL(qc::winrt_ocr::IAsyncOperation_OcrResult, 0xC7D7118E, 0xAE36, 0x59C0, 0xAC, 0x76, 0x7B, 0xAD, 0xEE, 0x71, 0x1C, 0x8B)
__CRT_UUID_DECL(qc::winrt_ocr::IVectorView_OcrLine, 0x60C76EAC, 0x8875, 0x5DDB, 0xA1, 0x9B, 0x65, 0xA3, 0x93, 0x62, 0x79, 0xEA)
__CRT_UUID_DECL(qc::winrt_ocr::IVectorView_OcrWord, 0x805A60C7, 0xDF4F, 0x527C, 0x86, 0xB2, 0xE2, 0x9E, 0x43, 0x9A, 0x83, 0xD2)
__CRT_UUID_DECL(qc::winrt_ocr::IOcrEngineStatics, 0x5BFFA85A, 0x3384, 0x3540, 0x99, 0x40, 0x69, 0x91, 0x20, 0xD4, 0x28, 0xA8)
__CRT_UUID_DECL(qc::winrt_ocr::IOcrEngine, 0x5A14BC41, 0x5B76, 0x3140, 0xB6, 0x80, 0x88, 0x25, 0x56, 0x26, 0x83, 0xAC)
__CRT_UUID_DECL(qc::winrt_ocr::IOcrResult, 0x9BD235B2, 0x175B, 0x3D6A, 0x92, 0xE2, 0x38, 0x8C, 0x20, 0x6E, 0x2F, 0x63)
__CRT_UUID_DECL(qc::winrt_ocr::IOcrLine, 0x0043A16F, 0xE31F, 0x3A24, 0x89, 0x9C, 0xD4, 0x44, 0xBD, 0x08, 0x81, 0x24)
__CRT_UUID_DECL(qc::winrt_ocr::IOcrWord, 0x3C2A477A, 0x5CD9, 0x3525, 0xBA, 0x2A, 0x23, 0xD1, 0xE0, 0xA6, 0x8A, 0x1D)
__CRT_UUID_DECL(qc::winrt_ocr::IBuffer, 0x905A0FE0, 0xBC53, 0x11DF, 0x8C, 0x49, 0x00, 0x1E, 0x4F, 0xC6, 0x86, 0xDA)
__CRT_UUID_DECL(qc::winrt_ocr::IDataWriter, 0x64B89265, 0xD341, 0x4922, 0xB3, 0x8A, 0xDD, 0x4A, 0xF8, 0x80, 0x8C, 0x4E)
__CRT_UUID_DECL(qc::winrt_ocr::ISoftwareBitmap, 0x689E0708, 0x7EEF, 0x483F, 0x96, 0x3F, 0xDA, 0x93, 0x88, 0x18, 0xE0, 0x73)
__CRT_UUID_DECL(qc::winrt_ocr::ISoftwareBitmapStatics, 0xDF0385DB, 0x672F, 0x4A9D, 0x80, 0x6E, 0xC2, 0x44, 0x2F, 0x34, 0x3E, 0x86)
