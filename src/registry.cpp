// Registry readers and the autostart shortcut in the Startup folder.
#include "registry.h"

#include "com.h"
#include "handle.h"
#include "text.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace qc {
namespace {

// Starts at 260 characters and doubles until the path fits.
Result<fs::path> running_executable() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail_last("locate the running executable");
        // A truncated path returns the full buffer size, so only a smaller count proves the path
        // is complete.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        // Doubling from 260 passes 32768 at 33280; a path that does not fit even then is an error,
        // which bounds the loop.
        if (buf.size() >= 32768) return fail(win32_error(ERROR_INSUFFICIENT_BUFFER, "locate the running executable"));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

Result<RegistryValue> reg_query_value(HKEY key, std::string_view name) {
    std::wstring wname = to_wide(name);
    std::vector<std::uint8_t> buf(2048);
    DWORD size = 2048;
    DWORD type = 0;
    // Loops because the value can grow between two calls; each ERROR_MORE_DATA reports the size
    // needed for the next try.
    for (;;) {
        LSTATUS rc = RegQueryValueExW(key, wname.c_str(), nullptr, &type, buf.data(), &size);
        if (rc == ERROR_MORE_DATA) {
            if (buf.size() < size) buf.resize(size);
            // The call overwrote size, so it must again state the real capacity of the buffer.
            size = static_cast<DWORD>(buf.size());
            continue;
        }
        if (rc != ERROR_SUCCESS) return fail(win32_error(static_cast<DWORD>(rc), "read registry value"));
        if (type > REG_QWORD) return fail(win32_error(ERROR_BAD_FILE_TYPE, "read registry value of an unknown type"));
        // On success size holds the bytes actually read, which cuts the buffer down to the data.
        buf.resize(size);
        return RegistryValue{std::move(buf), type};
    }
}

Result<std::string> reg_read_string(HKEY key, std::string_view name) {
    RegistryValue value = QC_TRY(reg_query_value(key, name));
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ && value.type != REG_MULTI_SZ)
        return fail(win32_error(ERROR_BAD_FILE_TYPE, "read registry value as text"));
    // Two bytes make one UTF-16 unit, low byte first; an odd last byte is dropped, so 5 bytes give
    // 2 units.
    std::wstring units(value.bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<wchar_t>(value.bytes[2 * i] | (value.bytes[2 * i + 1] << 8));
    std::string text = to_utf8(units);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The closing NULs are already stripped, so the ones left separate strings: "a\0b\0\0" becomes
    // "a\nb". In the other text types an inner NUL stays as it is.
    if (value.type == REG_MULTI_SZ)
        for (char& c : text)
            if (c == '\0') c = '\n';
    return text;
}

Result<fs::path> autostart_shortcut_path() {
    CoTaskMem<wchar_t> raw;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_Startup, 0, nullptr, raw.put());
    if (FAILED(hr)) return fail_hr(hr, "locate the Startup folder");
    const std::wstring folder = raw ? raw.get() : L"";
    // Checked before the path is built, so an unpaired surrogate is reported as an error here.
    if (!is_well_formed_utf16(folder)) return fail("Startup folder path is not UTF-16");
    return fs::path(folder) / to_wide(AUTOSTART_SHORTCUT_NAME);
}

bool autostart_enabled() {
    auto path = autostart_shortcut_path();
    if (!path) return false;
    DWORD attrs = GetFileAttributesW(path->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Disabling is idempotent, as a shortcut that is already missing counts as success. Enabling
// builds a shell link in memory and saves it over any existing one, so the target follows the
// executable that is running now.
Status set_autostart(bool enable) {
    fs::path shortcut = QC_TRY(autostart_shortcut_path());
    if (!enable) {
        if (DeleteFileW(shortcut.c_str())) return {};
        // Read straight after the failed delete, before another call can change the thread's last
        // error.
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return fail(win32_error(err, "remove the autostart shortcut"));
    }
    fs::path exe = QC_TRY(running_executable());
    ComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
    // A success code with a null pointer is reported as E_POINTER, so the failure never carries a
    // success code.
    if (FAILED(hr) || !link) return fail_hr(FAILED(hr) ? hr : E_POINTER, "create the shell link object");
    QC_HR(link->SetPath(exe.c_str()), "set the shortcut target");
    if (exe.has_parent_path()) QC_HR(link->SetWorkingDirectory(exe.parent_path().c_str()), "set the shortcut working directory");
    QC_HR(link->SetDescription(L"Quillcast"), "set the shortcut description");
    ComPtr<IPersistFile> file;
    // Saving goes through the link object's IPersistFile interface, so the properties have to be
    // set before this point.
    QC_HR(link.as(file), "cast the shell link to a file");
    QC_HR(file->Save(shortcut.c_str(), TRUE), "write the autostart shortcut");
    return {};
}

std::optional<std::string> read_run_autostart_value() {
    UniqueKey key;
    // The constant is a string_view, which does not promise a terminator; the wstring copy
    // supplies the one the API needs.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(RUN_KEY_PATH).c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    auto value = reg_read_string(key.get(), to_utf8(RUN_VALUE_NAME));
    if (!value) return std::nullopt;
    return *value;
}

// Opens the key with KEY_SET_VALUE alone, the right that deleting a value requires.
void remove_run_autostart_value() noexcept {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(RUN_KEY_PATH).c_str(), 0, KEY_SET_VALUE, key.put()) !=
        ERROR_SUCCESS)
        return;
    RegDeleteValueW(key.get(), std::wstring(RUN_VALUE_NAME).c_str());
}

}  // namespace qc
