// A program's import table: redirecting this process's imports, and reading another exe's.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qc::test {

// Points this exe's import of `name` at `replacement`; the system's own function goes to
// `original`. False when the exe does not import it.
template <class Fn>
bool redirect_import(const char* name, Fn replacement, Fn& original) {
    // The exe is already mapped, so every address in its headers is simply added to this base.
    // Only the exe's own table changes: calls made from DLLs, or through GetProcAddress, still
    // reach the system's function.
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool found = false;
    // A descriptor with no name ends the list. The walk goes on after a match, so the same
    // function imported through several descriptors is redirected in each.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        // Loading overwrites the FirstThunk array with function addresses; the names remain
        // readable through OriginalFirstThunk. The two arrays run in parallel, entry for entry.
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries a number instead of the address of a name, so following
            // it would read unrelated memory.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
            DWORD old = 0;
            // The slots may lie in read-only pages, where the write below would crash.
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
            // Stored before the slot changes, so the replacement can already call through it, and
            // only while still null, so a repeated redirection does not record the replacement as
            // the original. The caller must therefore start with a null pointer.
            if (!original) original = reinterpret_cast<Fn>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            // VirtualProtect fails without a place for the previous protection, so old serves
            // again.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            found = true;
        }
    }
    return found;
}

struct ImportedFunction {
    std::string library;   // as the exe names it, letter case kept
    std::string function;  // empty for an import by ordinal
};

// The import table of a 64-bit exe on disk, read from the file (not loaded); nullopt when the
// file is not such an exe.
inline std::optional<std::vector<ImportedFunction>> read_import_table(const std::wstring& exe) {
    // A file that cannot be opened leaves bytes empty, and the first header check then returns
    // nullopt.
    std::ifstream in(std::filesystem::path(exe), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every structure is read through this check: null when it would reach past the end of the
    // file.
    auto at = [&](std::size_t offset, std::size_t size) -> const char* {
        return offset + size <= bytes.size() ? bytes.data() + offset : nullptr;
    };
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(at(0, sizeof(IMAGE_DOS_HEADER)));
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
    // The 64-bit layout is named outright, so the build of the test itself does not matter; the
    // magic value turns 32-bit exes away.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(at(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)));
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return std::nullopt;
    // The section table follows the optional header, whose size the file itself states.
    const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
        at(dos->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader,
           nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER)));
    if (!sections) return std::nullopt;
    // Turns an address in the loaded image into a position in the file. For a section at 0x3000
    // whose data starts at 0x1200, address 0x3010 gives 0x1210.
    auto file_offset = [&](std::uint64_t rva) -> std::optional<std::size_t> {
        for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return static_cast<std::size_t>(rva - s.VirtualAddress + s.PointerToRawData);
        }
        return std::nullopt;
    };
    auto text_at = [&](std::uint64_t rva) -> std::optional<std::string> {
        auto off = file_offset(rva);
        if (!off || *off >= bytes.size()) return std::nullopt;
        const char* p = bytes.data() + *off;
        // The length limit keeps a string without a terminator from running past the file's end.
        return std::string(p, strnlen(p, bytes.size() - *off));
    };
    std::vector<ImportedFunction> out;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto desc_off = file_offset(dir.VirtualAddress);
    if (!desc_off) return std::nullopt;
    for (std::size_t d = *desc_off;; d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(at(d, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (!desc) return std::nullopt;
        if (!desc->Name) break;
        auto library = text_at(desc->Name);
        // On disk, unlike in a loaded exe, FirstThunk normally still holds the names, so it can
        // stand in.
        auto thunks = file_offset(desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk);
        if (!library || !thunks) return std::nullopt;
        for (std::size_t t = *thunks;; t += sizeof(IMAGE_THUNK_DATA64)) {
            const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA64*>(at(t, sizeof(IMAGE_THUNK_DATA64)));
            if (!thunk) return std::nullopt;
            if (!thunk->u1.AddressOfData) break;
            if (IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal)) {
                out.push_back({*library, {}});
                continue;
            }
            // The name comes after a two-byte hint: an entry at 0x4000 has its text at 0x4002.
            auto name = text_at(thunk->u1.AddressOfData + offsetof(IMAGE_IMPORT_BY_NAME, Name));
            if (!name) return std::nullopt;
            out.push_back({*library, *name});
        }
    }
    return out;
}

}  // namespace qc::test
