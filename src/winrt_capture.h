// The Windows.Graphics.Capture and Windows.Graphics.DirectX.Direct3D11 interfaces that
// mingw-w64 ships no header for, declared by hand in one place. Interface ids and method
// order follow the public Windows metadata (after IInspectable's three methods).
#pragma once

#include <windows.h>
#include <inspectable.h>
#include <dxgi.h>
#include <eventtoken.h>

#include <cstdint>

namespace qc::winrt {

// Declares binary layouts that let C++ call the Windows capture objects directly through their
// vtables. An interop factory turns a window or monitor into a capture item, and the frame pool,
// built on a Direct3D device, makes a session for that item. Once the session starts, frames are
// taken from the pool, and a frame's surface leads back to the native texture through the DXGI
// access interface. Nothing here has a body, so slot order, parameter types and the ids bound at
// the end are the whole contract: a mismatch still compiles but calls the wrong function.
struct SizeInt32 {  // Windows.Graphics.SizeInt32
    std::int32_t Width;
    std::int32_t Height;
};

// The fixed 32-bit base matches how the enum crosses the call boundary. The value equals
// DXGI_FORMAT_B8G8R8A8_UNORM, so pool textures can be matched with ordinary D3D11 ones.
enum DirectXPixelFormat : std::int32_t {  // Windows.Graphics.DirectX.DirectXPixelFormat
    DirectXPixelFormat_B8G8R8A8UIntNormalized = 87,
};

struct Direct3DSurfaceDescription {  // Windows.Graphics.DirectX.Direct3D11.Direct3DSurfaceDescription
    std::int32_t Width;
    std::int32_t Height;
    DirectXPixelFormat Format;
    std::int32_t MultisampleCount;
    std::int32_t MultisampleQuality;
};

// The interfaces name each other in their parameters before they are defined, which pointers to
// incomplete types allow.
struct IDirect3DDevice;
struct IDirect3DSurface;
struct IGraphicsCaptureItem;
struct IGraphicsCaptureSession;
struct IDirect3D11CaptureFrame;
struct IDirect3D11CaptureFramePool;

// {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356}, IUnknown-based
struct IGraphicsCaptureItemInterop : IUnknown {
    // The riid picks the interface written to result, which arrives as a reference the caller must
    // release.
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// {79C3F95B-31F7-4EC2-A464-632EF5D30760}
struct IGraphicsCaptureItem : IInspectable {
    // The caller owns the returned string and frees it with WindowsDeleteString.
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
    // The handler is typed as plain IUnknown, so the compiler cannot check that it has the
    // delegate's vtable. The token is what remove_Closed needs later.
    virtual HRESULT STDMETHODCALLTYPE add_Closed(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// {589B103F-6BBC-5DF5-A991-02E28B3B66D5}
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
    // A pool made this way needs no dispatcher queue on the creating thread; FrameArrived is then
    // raised on the pool's own worker thread.
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice* device, DirectXPixelFormat pixel_format,
                                                         std::int32_t number_of_buffers, SizeInt32 size,
                                                         IDirect3D11CaptureFramePool** result) = 0;
};

// {24EB6D22-1975-422E-82E7-780DBD8DDF24}
struct IDirect3D11CaptureFramePool : IInspectable {
    // Needed when the content outgrows the buffers: a pool made at 800 x 600 whose frame reports
    // 1000 x 700 is recreated at 1000 x 700.
    virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice* device, DirectXPixelFormat pixel_format,
                                               std::int32_t number_of_buffers, SizeInt32 size) = 0;
    // Success with a null frame means none is ready, so test the pointer as well as the HRESULT.
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown* handler, EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                           IGraphicsCaptureSession** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// {FA50C623-38DA-4B32-ACF3-FA9734AD800E}
struct IDirect3D11CaptureFrame : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Surface(IDirect3DSurface** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(std::int64_t* value) = 0;  // TimeSpan, 100 ns
    // Can differ from the surface's size after a resize, since the buffers keep the size the pool
    // was given.
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// {814E42A9-F70F-4AD7-939B-FDDCC6EB880D}
struct IGraphicsCaptureSession : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// {2C39AE40-7D2E-5044-804E-8B6799D4CF9E}
struct IGraphicsCaptureSession2 : IInspectable {
    // This boolean is the one-byte Windows type, not the four-byte BOOL. The interface is reached
    // by QueryInterface on the session, which fails on systems without it.
    virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// {F2CDD966-22AE-5EA1-9596-3A289344C3BE}
struct IGraphicsCaptureSession3 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

// {30D5A829-7FA4-4026-83BB-D75BAE4EA99E}, Windows.Foundation.IClosable (mingw's
// windows.foundation.h does not compile as C++ here)
struct IClosable : IInspectable {
    // Closing a frame hands its buffer back to the pool; frames held open leave the pool with none
    // to fill.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}
struct IDirect3DDevice : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// {0BF4A146-13C1-4694-BEE3-7ABF15EAF586}
struct IDirect3DSurface : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Description(Direct3DSurfaceDescription* value) = 0;
};

// {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1}, IUnknown-based
struct IDirect3DDxgiInterfaceAccess : IUnknown {
    // Derives from IUnknown, so this is the fourth slot; an IInspectable base would shift it to
    // the seventh.
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** p) = 0;
};

// d3d11.dll export; resolved at run time because Wine lacks it.
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice* dxgi_device, IInspectable** graphics_device);

// Runtime class names are passed as HSTRINGs when asking for an activation factory.
inline constexpr const wchar_t* GRAPHICS_CAPTURE_ITEM_CLASS = L"Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr const wchar_t* CAPTURE_FRAME_POOL_CLASS = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";

}  // namespace qc::winrt

// These stand outside the namespace because the macro specialises a global template; they make
// __uuidof work on the types.
__CRT_UUID_DECL(qc::winrt::IGraphicsCaptureItemInterop, 0x3628E81B, 0x3CAC, 0x4C60, 0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56)
__CRT_UUID_DECL(qc::winrt::IGraphicsCaptureItem, 0x79C3F95B, 0x31F7, 0x4EC2, 0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60)
__CRT_UUID_DECL(qc::winrt::IDirect3D11CaptureFramePoolStatics2, 0x589B103F, 0x6BBC, 0x5DF5, 0xA9, 0x91, 0x02, 0xE2, 0x8B, 0x3B, 0x66, 0xD5)
__CRT_UUID_DECL(qc::winrt::IDirect3D11CaptureFramePool, 0x24EB6D22, 0x1975, 0x422E, 0x82, 0xE7, 0x78, 0x0D, 0xBD, 0x8D, 0xDF, 0x24)
__CRT_UUID_DECL(qc::winrt::IDirect3D11CaptureFrame, 0xFA50C623, 0x38DA, 0x4B32, 0xAC, 0xF3, 0xFA, 0x97, 0x34, 0xAD, 0x80, 0x0E)
__CRT_UUID_DECL(qc::winrt::IGraphicsCaptureSession, 0x814E42A9, 0xF70F, 0x4AD7, 0x93, 0x9B, 0xFD, 0xDC, 0xC6, 0xEB, 0x88, 0x0D)
__CRT_UUID_DECL(qc::winrt::IGraphicsCaptureSession2, 0x2C39AE40, 0x7D2E, 0x5044, 0x80, 0x4E, 0x8B, 0x67, 0x99, 0xD4, 0xCF, 0x9E)
__CRT_UUID_DECL(qc::winrt::IGraphicsCaptureSession3, 0xF2CDD966, 0x22AE, 0x5EA1, 0x95, 0x96, 0x3A, 0x28, 0x93, 0x44, 0xC3, 0xBE)
__CRT_UUID_DECL(qc::winrt::IClosable, 0x30D5A829, 0x7FA4, 0x4026, 0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E)
__CRT_UUID_DECL(qc::winrt::IDirect3DDevice, 0xA37624AB, 0x8D5F, 0x4650, 0x9D, 0x3E, 0x9E, 0xAE, 0x3D, 0x9B, 0xC6, 0x70)
__CRT_UUID_DECL(qc::winrt::IDirect3DSurface, 0x0BF4A146, 0x13C1, 0x4694, 0xBE, 0xE3, 0x7A, 0xBF, 0x15, 0xEA, 0xF5, 0x86)
__CRT_UUID_DECL(qc::winrt::IDirect3DDxgiInterfaceAccess, 0xA9B3D012, 0x3DF2, 0x4EE3, 0xB8, 0xD1, 0x86, 0x95, 0xF4, 0x57, 0xD3, 0xC1)
