// The binder of the program's delay-loaded imports (the libraries that are not among Windows'
// known DLLs, see CMakeLists.txt). Windows' loader would look for them in the program's own
// folder first, before any of the program's code runs; bound here at their first call, they
// come from System32 only, whatever the program's folder holds.
//
// The stubs that call it (made by dlltool) keep the integer argument registers only: none of the
// delay-loaded functions takes a floating-point argument.
#include <windows.h>

#include <cstddef>
#include <cstdint>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// The delay-import descriptor as the linker lays it out (all addresses relative to the image).
struct DelayImportDescriptor {
    DWORD attributes;
    DWORD dll_name;
    DWORD module_handle;
    DWORD address_table;
    DWORD name_table;
    DWORD bound_table;
    DWORD unload_table;
    DWORD time_stamp;
};

template <class T>
T* at(DWORD rva) noexcept {
    return reinterpret_cast<T*>(reinterpret_cast<std::uint8_t*>(&__ImageBase) + rva);
}

// A library or function that System32 does not hold: as the platform's own helper reports it
// (a facility code 0x6D exception), which the fault handler turns into the crash report.
[[noreturn]] void fail(DWORD code, const char* dll, const char* function) noexcept {
    const ULONG_PTR info[2] = {reinterpret_cast<ULONG_PTR>(dll), reinterpret_cast<ULONG_PTR>(function)};
    RaiseException((ERROR_SEVERITY_ERROR | (0x6D << 16) | code), EXCEPTION_NONCONTINUABLE, 2, info);
    TerminateProcess(GetCurrentProcess(), 1);
    __builtin_unreachable();
}

}  // namespace

extern "C" FARPROC WINAPI __delayLoadHelper2(const DelayImportDescriptor* descriptor, FARPROC* slot) noexcept {
    const char* dll = at<const char>(descriptor->dll_name);
    auto* handle = at<HMODULE>(descriptor->module_handle);
    auto* addresses = at<FARPROC>(descriptor->address_table);
    const auto* names = at<const IMAGE_THUNK_DATA>(descriptor->name_table);
    const IMAGE_THUNK_DATA& name = names[slot - addresses];

    auto module = static_cast<HMODULE>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID*>(handle), nullptr, nullptr));
    if (!module) {
        // The linker's names are plain ASCII ("WINMM.dll").
        wchar_t wide[MAX_PATH]{};
        for (std::size_t i = 0; dll[i] && i + 1 < MAX_PATH; ++i) wide[i] = static_cast<unsigned char>(dll[i]);
        module = LoadLibraryExW(wide, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) fail(ERROR_MOD_NOT_FOUND, dll, nullptr);
        // Two threads may bind the same library at once: one handle is kept.
        if (PVOID earlier = InterlockedCompareExchangePointer(reinterpret_cast<PVOID*>(handle), module, nullptr)) {
            FreeLibrary(module);
            module = static_cast<HMODULE>(earlier);
        }
    }
    const char* function = IMAGE_SNAP_BY_ORDINAL(name.u1.Ordinal)
                               ? MAKEINTRESOURCEA(IMAGE_ORDINAL(name.u1.Ordinal))
                               : at<const IMAGE_IMPORT_BY_NAME>(DWORD(name.u1.AddressOfData))->Name;
    const FARPROC address = GetProcAddress(module, function);
    if (!address) fail(ERROR_PROC_NOT_FOUND, dll, function);
    InterlockedExchangePointer(reinterpret_cast<PVOID*>(slot), reinterpret_cast<PVOID>(address));
    return address;
}
