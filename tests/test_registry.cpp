// Registry readers on real values in the test prefix, and the Startup-folder autostart shortcut.
#include "com.h"
#include "registry.h"
#include "support.h"
#include "text.h"

#include <objbase.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

using namespace qc;

namespace {

constexpr const wchar_t* TEST_KEY = L"Software\\QuillcastTests\\Registry";

class RegistryValues : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, TEST_KEY);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TEST_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        key.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, TEST_KEY);
    }
    void set(const wchar_t* name, DWORD type, const void* data, std::size_t size) {
        ASSERT_EQ(RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
                  ERROR_SUCCESS);
    }
    void set_text(const wchar_t* name, DWORD type, std::wstring_view w) {
        set(name, type, w.data(), w.size() * sizeof(wchar_t));
    }
    UniqueKey key;
};

// COM on the test thread for the shell link; the shortcut is removed before and after.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        auto p = autostart_shortcut_path();
        ASSERT_TRUE(p.has_value()) << p.error().text();
        path = *p;
        clean();
    }
    void TearDown() override {
        clean();
        CoUninitialize();
    }
    void clean() { test::remove_tree(path); }
    fs::path path;
};

fs::path this_exe() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n));
}

}  // namespace

TEST_F(RegistryValues, ReadsStringsOfEachTextType) {
    set_text(L"sz", REG_SZ, std::wstring_view(L"hello w\u00f6rld\0", 13));
    set_text(L"expand", REG_EXPAND_SZ, std::wstring_view(L"%TEMP%\\x\0", 9));
    set_text(L"multi", REG_MULTI_SZ, std::wstring_view(L"a\0b\0\0", 5));
    set_text(L"nonul", REG_SZ, L"plain");
    std::wstring lone = {L'x', 0xD800, L'y'};
    set_text(L"lone", REG_SZ, lone);
    set(L"odd", REG_SZ, "a\0b\0c", 5);  // odd last byte is dropped

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"sz", "hello w\xc3\xb6rld"}, {"expand", "%TEMP%\\x"}, {"multi", "a\nb"},
        {"nonul", "plain"},           {"lone", "x\xef\xbf\xbdy"}, {"odd", "ab"},
    };
    for (const auto& c : cases) {
        auto r = reg_read_string(key.get(), c.name);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.text) << c.name;
    }
}

TEST_F(RegistryValues, ReadsLargeValuesWhole) {
    std::vector<std::uint8_t> big(5000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    set(L"big", REG_BINARY, big.data(), big.size());
    auto r = reg_query_value(key.get(), "big");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->type, DWORD(REG_BINARY));
    EXPECT_EQ(r->bytes, big);

    std::wstring long_text(3000, L'q');
    set_text(L"bigtext", REG_SZ, long_text);
    auto s = reg_read_string(key.get(), "bigtext");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, std::string(3000, 'q'));
}

TEST_F(RegistryValues, ErrorsCarryTheSystemCode) {
    DWORD one = 1;
    set(L"dword", REG_DWORD, &one, 4);
    auto r = reg_read_string(key.get(), "dword");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().source, ErrorSource::Win32);
    EXPECT_EQ(r.error().code, 222u);
    EXPECT_EQ(r.error().chain.front(), "read registry value as text");

    auto q = reg_query_value(key.get(), "dword");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->type, DWORD(REG_DWORD));
    EXPECT_EQ(q->bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));

    auto missing = reg_read_string(key.get(), "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, 2u);
    auto missing_raw = reg_query_value(key.get(), "missing");
    ASSERT_FALSE(missing_raw.has_value());
    EXPECT_EQ(missing_raw.error().code, 2u);
    EXPECT_EQ(missing_raw.error().chain.front(), "read registry value");
}

TEST_F(RegistryValues, EmptyNameReadsTheDefaultValue) {
    set_text(nullptr, REG_SZ, std::wstring_view(L"default\0", 8));
    auto r = reg_read_string(key.get(), "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "default");
}

TEST_F(Autostart, CreatesDetectsRewritesAndRemovesTheShortcut) {
    EXPECT_EQ(path.filename(), fs::path(L"Quillcast.lnk"));
    EXPECT_FALSE(autostart_enabled());
    auto off = set_autostart(false);
    EXPECT_TRUE(off.has_value()) << off.error().text();

    auto on = set_autostart(true);
    ASSERT_TRUE(on.has_value()) << on.error().text();
    EXPECT_TRUE(autostart_enabled());
    EXPECT_TRUE(is_file(path));

    // The shortcut points at this executable, starts in its folder and says "Quillcast".
    ComPtr<IShellLinkW> link;
    ASSERT_TRUE(SUCCEEDED(
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())));
    ComPtr<IPersistFile> file;
    ASSERT_TRUE(SUCCEEDED(link.as(file)));
    ASSERT_TRUE(SUCCEEDED(file->Load(path.c_str(), STGM_READ)));
    wchar_t buf[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, 0)));
    EXPECT_TRUE(iequals_ascii(to_utf8(buf), path_utf8(this_exe()))) << to_utf8(buf);
    ASSERT_TRUE(SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH)));
    EXPECT_TRUE(iequals_ascii(to_utf8(buf), path_utf8(this_exe().parent_path()))) << to_utf8(buf);
    ASSERT_TRUE(SUCCEEDED(link->GetDescription(buf, MAX_PATH)));
    EXPECT_EQ(std::wstring(buf), L"Quillcast");
    ASSERT_TRUE(SUCCEEDED(link->GetArguments(buf, MAX_PATH)));
    EXPECT_EQ(std::wstring(buf), L"");
    file.reset();
    link.reset();

    auto again = set_autostart(true);
    EXPECT_TRUE(again.has_value()) << again.error().text();
    EXPECT_TRUE(autostart_enabled());

    auto removed = set_autostart(false);
    EXPECT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_FALSE(autostart_enabled());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Autostart, AFolderWithTheShortcutNameDoesNotCount) {
    std::error_code ec;
    ASSERT_TRUE(fs::create_directories(path, ec));
    EXPECT_FALSE(autostart_enabled());
    auto r = set_autostart(false);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has_context("remove the autostart shortcut")) << r.error().text();
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(RunValue, OldEntryIsReadAndRemoved) {
    UniqueKey run;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(RUN_KEY_PATH).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, run.put(), nullptr),
              ERROR_SUCCESS);
    std::wstring old = L"\"C:\\Program Files\\Quillcast\\quillcast.exe\"";
    ASSERT_EQ(RegSetValueExW(run.get(), L"Quillcast", 0, REG_SZ, reinterpret_cast<const BYTE*>(old.c_str()),
                             static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // A neighbour's entry must survive.
    std::wstring other = L"other.exe";
    ASSERT_EQ(RegSetValueExW(run.get(), L"QuillcastTestOther", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                             static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);

    auto value = read_run_autostart_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "\"C:\\Program Files\\Quillcast\\quillcast.exe\"");

    remove_run_autostart_value();
    EXPECT_FALSE(read_run_autostart_value().has_value());
    EXPECT_EQ(RegQueryValueExW(run.get(), L"Quillcast", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(run.get(), L"QuillcastTestOther", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    remove_run_autostart_value();  // a missing value is harmless
    RegDeleteValueW(run.get(), L"QuillcastTestOther");
}
