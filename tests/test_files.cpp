// File helpers on real files: what a missing file, a folder, a held file and a missing
// folder give, and the errors' step and system code.
#include "files.h"

#include "handle.h"
#include "support.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

using namespace qc;
using namespace qc::test;

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override { dir_ = fresh_temp_dir("files"); }
    fs::path dir_;
};

TEST_F(Files, AMissingFileIsNoneButAFolderIsAnError) {
    auto missing = read_file_if_exists(dir_ / L"missing.json");
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_FALSE(missing->has_value());
    auto missing_folder = read_file_if_exists(dir_ / L"no folder" / L"missing.json");
    ASSERT_TRUE(missing_folder) << missing_folder.error().text();
    EXPECT_FALSE(missing_folder->has_value());

    // A folder is there but cannot be read: that is no "missing file" a caller may replace.
    auto folder = read_file_if_exists(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().chain.front(), "open file");
    EXPECT_NE(folder.error().code, 0u);

    auto must = read_file(dir_ / L"missing.json");
    ASSERT_FALSE(must);
    EXPECT_EQ(must.error().chain.front(), "open file");
    EXPECT_EQ(must.error().code, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, WrittenBytesReadBackExactlyAndARewriteTruncates) {
    const fs::path p = dir_ / L"caf\u00e9 \u4e2d.bin";
    const std::string bytes("a\0b\r\n\xff", 6);
    ASSERT_TRUE(write_file(p, bytes, true));
    auto back = read_file(p);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(query_file_size(p).value(), 6u);

    ASSERT_TRUE(write_file(p, "xy"));
    EXPECT_EQ(read_file(p).value(), "xy");
    ASSERT_TRUE(write_file(p, ""));
    EXPECT_EQ(read_file(p).value(), "");
    EXPECT_EQ(query_file_size(p).value(), 0u);
    EXPECT_TRUE(is_file(p));
}

TEST_F(Files, WriteErrorsNameTheStepAndKeepTheOldBytes) {
    auto no_folder = write_file(dir_ / L"no folder" / L"a.txt", "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().chain.front(), "create file");
    EXPECT_EQ(no_folder.error().code, DWORD(ERROR_PATH_NOT_FOUND));

    // Another program holds the file without sharing it: the write fails and the file stays.
    const fs::path held_path = dir_ / L"held.txt";
    ASSERT_TRUE(write_file(held_path, "old"));
    {
        UniqueFile held(CreateFileW(held_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        auto r = write_file(held_path, "new");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain.front(), "create file");
        EXPECT_EQ(r.error().code, DWORD(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(read_file(held_path).value(), "old");
}

TEST_F(Files, EnsureDirectoryMakesEveryParentAndRefusesAFile) {
    const fs::path deep = dir_ / L"a" / L"b" / L"c";
    ASSERT_TRUE(ensure_directory(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(ensure_directory(deep));  // again: nothing to do
    EXPECT_TRUE(ensure_directory(fs::path()));
    EXPECT_FALSE(is_file(deep));

    const fs::path file = dir_ / L"a" / L"plain";
    ASSERT_TRUE(write_file(file, "x"));
    for (const fs::path& p : {file, file / L"sub"}) {
        auto r = ensure_directory(p);
        ASSERT_FALSE(r) << path_utf8(p);
        EXPECT_EQ(r.error().chain.front(), "create directory") << path_utf8(p);
        EXPECT_EQ(r.error().code, DWORD(ERROR_ALREADY_EXISTS)) << path_utf8(p);
    }
    EXPECT_EQ(read_file(file).value(), "x");
}

TEST_F(Files, SizeOfAMissingFileIsAnError) {
    auto r = query_file_size(dir_ / L"missing.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "read file metadata");
    EXPECT_EQ(r.error().code, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(is_file(dir_ / L"missing.bin"));
    // For counts and log lines: no error, a size of 0.
    EXPECT_EQ(file_size_or_zero(dir_ / L"missing.bin"), 0u);
    ASSERT_TRUE(write_file(dir_ / L"five.bin", "12345"));
    EXPECT_EQ(file_size_or_zero(dir_ / L"five.bin"), 5u);
}

TEST(FileNames, ExtensionsAndUtf8Paths) {
    struct Case {
        const wchar_t* path;
        const wchar_t* ext;
        const wchar_t* want;
    } cases[] = {
        {L"C:\\v\\clip.partial", L"mp4", L"C:\\v\\clip.mp4"},
        {L"C:\\v\\clip", L"gif", L"C:\\v\\clip.gif"},
        {L"C:\\v.d\\clip", L"gif", L"C:\\v.d\\clip.gif"},  // a dot in a folder is no extension
        {L"C:\\v\\x.tar.gz", L"zip", L"C:\\v\\x.tar.zip"},  // only the last one is replaced
    };
    for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, c.ext).native(), std::wstring(c.want)) << path_utf8(c.path);

    const std::string name = "C:\\Users\\J\xc3\xbcrgen\\\xe4\xb8\xad \xf0\x9f\x98\x80.png";
    EXPECT_EQ(path_from_utf8(name).native(), L"C:\\Users\\J\u00fcrgen\\\u4e2d \U0001F600.png");
    EXPECT_EQ(path_utf8(path_from_utf8(name)), name);
}

}  // namespace

// The test programs run with app-data folders of their own: settings, history and the log
// that a test writes never land in the user's (here: the developer's) own folders, while
// the other known folders stay the system's.
TEST(KnownFolders, TestsKeepTheirAppDataInAFolderOfTheirOwn) {
    wchar_t root[MAX_PATH] = L"";
    const DWORD n = GetEnvironmentVariableW(L"QUILLCAST_TEST_APP_DATA", root, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH) << "the test main names the folder";
    auto system_folder = [](const KNOWNFOLDERID& id) {
        PWSTR raw = nullptr;
        EXPECT_HRESULT_SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw));
        fs::path p = raw ? fs::path(raw) : fs::path();
        CoTaskMemFree(raw);
        return p;
    };
    EXPECT_EQ(known_folder_path(FOLDERID_RoamingAppData), fs::path(root) / L"Roaming");
    EXPECT_EQ(known_folder_path(FOLDERID_LocalAppData), fs::path(root) / L"Local");
    EXPECT_NE(known_folder_path(FOLDERID_RoamingAppData), system_folder(FOLDERID_RoamingAppData));
    EXPECT_EQ(known_folder_path(FOLDERID_Pictures), system_folder(FOLDERID_Pictures));
}

TEST(FileNames, SamePathComparesElementByElement) {
    EXPECT_TRUE(same_path(L"C:\\a\\b.png", L"C:\\a\\b.png"));
    EXPECT_FALSE(same_path(L"C:\\a\\b.png", L"C:\\a\\c.png"));
    EXPECT_FALSE(same_path(L"C:\\a", L"C:\\a\\b.png"));
}
