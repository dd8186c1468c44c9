#include "installer.h"

#include "cli.h"
#include "handle.h"
#include "http.h"
#include "services.h"
#include "text.h"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace qc {
namespace {

constexpr std::size_t kDownloadPiece = 65536;
constexpr std::size_t kHashPiece = 8192;

std::string hex8(std::uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

Error verification(std::string text) { return make_error(std::move(text)).of_kind(FailureKind::Verification); }

// Digests of the installers this process staged, so a launch can tell that the file is still the one checked.
std::mutex g_staged_mutex;
std::map<std::wstring, std::string> g_staged_digests;

struct CertStoreTraits {
    static HCERTSTORE invalid() noexcept { return nullptr; }
    static void close(HCERTSTORE s) noexcept { CertCloseStore(s, 0); }
};
struct CryptMsgTraits {
    static HCRYPTMSG invalid() noexcept { return nullptr; }
    static void close(HCRYPTMSG m) noexcept { CryptMsgClose(m); }
};
struct CertContextTraits {
    static PCCERT_CONTEXT invalid() noexcept { return nullptr; }
    static void close(PCCERT_CONTEXT c) noexcept { CertFreeCertificateContext(c); }
};
struct ChainTraits {
    static PCCERT_CHAIN_CONTEXT invalid() noexcept { return nullptr; }
    static void close(PCCERT_CHAIN_CONTEXT c) noexcept { CertFreeCertificateChain(c); }
};
using UniqueCertStore = Unique<HCERTSTORE, CertStoreTraits>;
using UniqueCryptMsg = Unique<HCRYPTMSG, CryptMsgTraits>;
using UniqueCert = Unique<PCCERT_CONTEXT, CertContextTraits>;
using UniqueChain = Unique<PCCERT_CHAIN_CONTEXT, ChainTraits>;

Result<HttpExchange> open_download_request(std::string_view host, std::string_view path) {
    HttpExchange x;
    x.session = QC_TRY(http_open_session("open WinHTTP session"));
    QC_CHECK(http_set_timeouts(x.session.get(), {10000, 10000, 30000, 120000}, "set WinHTTP timeouts"));
    x.connection = QC_TRY(http_connect(x.session.get(), host, "connect to download host"));
    x.request = QC_TRY(http_open_request(x.connection.get(), L"GET", path, "open download request"));
    QC_CHECK(http_send(x.request.get(), "Cache-Control: no-cache\r\n", {}, 0, "send download request"));
    QC_CHECK(http_receive(x.request.get(), "receive download response"));
    std::uint32_t status = QC_TRY(http_status(x.request.get(), "read download response status"));
    if (status != 200) return fail(make_error(fill("download returned HTTP {}", status)).of_kind(FailureKind::Network));
    return x;
}

Result<std::string> fetch_published_sha256(std::string_view download_url) {
    auto parts = QC_TRY(split_https_url(std::string(download_url) + ".sha256"));
    HttpExchange x = QC_TRY(open_download_request(parts.host, parts.path));
    std::string text = QC_TRY(http_read_body(x.request.get(), {1024, 4096}, "read download body",
                                             "checksum response is too large"));
    if (!is_valid_utf8(text)) return fail(verification("checksum response is not UTF-8"));
    return text;
}

Status read_at(HANDLE file, std::uint64_t offset, void* out, DWORD size, const char* context) {
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, pos, nullptr, FILE_BEGIN)) return fail_last(context);
    DWORD got = 0;
    if (!ReadFile(file, out, size, &got, nullptr)) return fail_last(context);
    if (got != size) return fail(make_error("the file ends early").context(context));
    return {};
}

Result<std::string> sha256_of_handle(HANDLE file) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    ScopeExit close_alg([&] { BCryptCloseAlgorithmProvider(alg, 0); });
    BCRYPT_HASH_HANDLE hash = nullptr;
    st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
    if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    ScopeExit close_hash([&] { BCryptDestroyHash(hash); });
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return fail_last("hash download");
    std::vector<unsigned char> buf(kHashPiece);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return fail_last("hash download");
        if (got == 0) break;
        st = BCryptHashData(hash, buf.data(), got, 0);
        if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    }
    unsigned char digest[32];
    st = BCryptFinishHash(hash, digest, sizeof digest, 0);
    if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// The PKCS #7 signature a signed PE file carries in its certificate table, read through `file`
// (so the bytes checked are those of the handle the caller holds).
Result<std::vector<BYTE>> embedded_signature(HANDLE file) {
    IMAGE_DOS_HEADER dos{};
    QC_CHECK(read_at(file, 0, &dos, sizeof dos, "read installer signature"));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) return fail("read installer signature: not a program file");
    DWORD signature = 0;
    QC_CHECK(read_at(file, static_cast<std::uint64_t>(dos.e_lfanew), &signature, sizeof signature, "read installer signature"));
    if (signature != IMAGE_NT_SIGNATURE) return fail("read installer signature: not a program file");
    std::uint64_t optional_at = static_cast<std::uint64_t>(dos.e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER);
    WORD magic = 0;
    QC_CHECK(read_at(file, optional_at, &magic, sizeof magic, "read installer signature"));
    IMAGE_DATA_DIRECTORY dir{};
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        IMAGE_OPTIONAL_HEADER64 oh{};
        QC_CHECK(read_at(file, optional_at, &oh, sizeof oh, "read installer signature"));
        if (oh.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY) return fail("read installer signature: no signature");
        dir = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    } else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        IMAGE_OPTIONAL_HEADER32 oh{};
        QC_CHECK(read_at(file, optional_at, &oh, sizeof oh, "read installer signature"));
        if (oh.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY) return fail("read installer signature: no signature");
        dir = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    } else {
        return fail("read installer signature: not a program file");
    }
    constexpr DWORD kHead = 8;  // WIN_CERTIFICATE: length, revision, type
    if (dir.VirtualAddress == 0 || dir.Size <= kHead || dir.Size > MAX_INSTALLER_BYTES)
        return fail("read installer signature: no signature");
    struct {
        DWORD length;
        WORD revision;
        WORD type;
    } head{};
    QC_CHECK(read_at(file, dir.VirtualAddress, &head, kHead, "read installer signature"));
    if (head.type != WIN_CERT_TYPE_PKCS_SIGNED_DATA || head.length <= kHead || head.length > dir.Size)
        return fail("read installer signature: no signature");
    std::vector<BYTE> blob(head.length - kHead);
    QC_CHECK(read_at(file, static_cast<std::uint64_t>(dir.VirtualAddress) + kHead, blob.data(),
                     static_cast<DWORD>(blob.size()), "read installer signature"));
    return blob;
}

Status verify_trust(HANDLE file, const fs::path& path) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    info.hFile = file;  // the checked bytes are the ones this handle holds
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(nullptr, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    if (result != 0)
        return fail(verification(fill("installer signature is not valid (0x{})", hex8(static_cast<std::uint32_t>(result)))));
    return {};
}

Status verify_signer(HANDLE file) {
    std::vector<BYTE> blob = QC_TRY(embedded_signature(file));
    CERT_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    HCERTSTORE raw_store = nullptr;
    HCRYPTMSG raw_msg = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &in, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, nullptr, nullptr, nullptr, &raw_store, &raw_msg, nullptr))
        return fail_last("read installer signature");
    UniqueCertStore store(raw_store);
    UniqueCryptMsg msg(raw_msg);
    DWORD size = 0;
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return fail_last("size signer info");
    std::vector<BYTE> signer_buf(size, 0);
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, signer_buf.data(), &size)) return fail_last("read signer info");
    auto* signer = reinterpret_cast<CMSG_SIGNER_INFO*>(signer_buf.data());
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    UniqueCert cert(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!cert) return fail(verification("installer signature has no matching certificate"));
    DWORD chars = CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::wstring wname(chars, L'\0');
    if (chars > 0) CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, wname.data(), chars);
    while (!wname.empty() && wname.back() == L'\0') wname.pop_back();
    std::string name = to_utf8(wname);
    if (name != service_settings().expected_signer) return fail(installer_signer_mismatch(name));
    // WinVerifyTrust does not refuse every untrusted root everywhere (Wine accepts a
    // self-signed signer): the signer's own chain must end in a trusted root without error.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, store.get(), &para, 0, nullptr, &raw_chain))
        return fail_last("build installer signer chain");
    UniqueChain chain(raw_chain);
    DWORD status = chain.get()->TrustStatus.dwErrorStatus;
    if (status != CERT_TRUST_NO_ERROR)
        return fail(verification(fill("installer signer is not trusted (certificate chain status 0x{})", hex8(status))));
    return {};
}

Status verify_handle(HANDLE file, const fs::path& path) {
    QC_CHECK(verify_trust(file, path));
    return verify_signer(file);
}

void delete_quietly(UniqueFile& file, const fs::path& path) {
    file.reset();
    remove_file_quietly(path);
}

// Renames the open partial file over the staged name through its own handle, so nothing
// can change the file between the checks and the rename.
Status rename_open_file(HANDLE file, const fs::path& target) {
    std::wstring name = target.wstring();
    std::vector<BYTE> buf(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    if (!SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
        return fail_last("stage verified installer");
    return {};
}

Result<fs::path> stage(std::string_view url, std::string_view version, bool verbose) {
    auto staged_opt = staged_installer_path(version);
    if (!staged_opt) return fail("find the temporary folder");
    fs::path staged = *staged_opt;
    fs::path partial = partial_installer_path(staged);
    remove_file_quietly(partial);

    auto parts = QC_TRY(split_https_url(url));
    HttpExchange x = QC_TRY(open_download_request(parts.host, parts.path));
    if (auto made = ensure_directory(partial.parent_path()); !made)
        return fail(std::move(made.error()).context("create download directory"));
    // Neither written nor deleted by anyone else while it is downloaded, checked and renamed.
    UniqueFile file(CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail_last("create download file");

    std::optional<std::uint64_t> length = verbose ? http_content_length(x.request.get()) : std::nullopt;
    std::optional<std::uint64_t> last_percent;
    std::vector<char> buf(kDownloadPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(x.request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got))
            return fail(winhttp_error(GetLastError(), "read download body"));
        if (got == 0) break;
        total += got;
        if (total > MAX_INSTALLER_BYTES) return fail("download is larger than any Quillcast installer");
        DWORD written = 0;
        if (!WriteFile(file.get(), buf.data(), got, &written, nullptr) || written != got) return fail_last("write download");
        if (length && *length > 0)
            if (auto percent = download_progress_to_print(total, *length, last_percent))
                write_stderr_line(fill("  {}%", *percent));
    }
    if (total == 0) return fail("download was empty");
    x.close();

    auto checked = [&]() -> Result<std::string> {
        std::string text = QC_TRY(fetch_published_sha256(url));
        std::string published = QC_TRY(parse_sha256_file(text));
        std::string computed = QC_TRY(sha256_of_handle(file.get()));
        if (computed != published) return fail(installer_hash_mismatch(computed, published));
        QC_CHECK(verify_handle(file.get(), partial));
        return computed;
    }();
    if (!checked) {
        delete_quietly(file, partial);
        return fail(std::move(checked.error()));
    }
    remove_file_quietly(staged);
    QC_CHECK(rename_open_file(file.get(), staged));
    file.reset();
    std::lock_guard lock(g_staged_mutex);
    g_staged_digests[staged.wstring()] = *checked;
    return staged;
}

std::string first_token(std::string_view text) {
    // White space in the Unicode sense: ASCII blanks and the Unicode space characters.
    static const std::string_view spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                              "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                              "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                              "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                              "\xE2\x81\x9F", "\xE3\x80\x80"};
    auto space_at = [&](std::size_t i) -> std::size_t {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
        for (auto s : spaces)
            if (text.substr(i, s.size()) == s) return s.size();
        return 0;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = space_at(i);
        if (!n) break;
        i += n;
    }
    std::size_t start = i;
    while (i < text.size() && !space_at(i)) ++i;
    return std::string(text.substr(start, i - start));
}

}  // namespace

std::string sanitize_installer_version(std::string_view version) {
    std::string out;
    for (char c : version) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            out += c;
        } else if (c == '.' && !out.empty() && out.back() != '.') {
            out += c;
        }
    }
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? std::string("pending") : out;
}

std::optional<fs::path> staged_installer_path(std::string_view version) {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    return fs::path(std::wstring(tmp, n)) / to_wide("QuillcastSetup-" + sanitize_installer_version(version) + ".exe");
}

std::optional<std::uint64_t> download_progress_to_print(std::uint64_t written, std::uint64_t length,
                                                       std::optional<std::uint64_t>& last) {
    std::uint64_t percent = std::min<std::uint64_t>(written * 100 / length, 100);
    bool print = percent != last && percent % 25 == 0;
    last = percent;
    return print ? std::optional<std::uint64_t>(percent) : std::nullopt;
}

fs::path partial_installer_path(const fs::path& staged) {
    fs::path p = staged;
    p += L".partial";
    return p;
}

Error installer_hash_mismatch(std::string_view computed, std::string_view published) {
    return verification(fill("installer hash {} does not match published {}", computed, published));
}

Error installer_signer_mismatch(std::string_view signer) {
    return verification(fill("installer is signed by {}, not Quillcast", signer));
}

Result<HttpsUrlParts> split_https_url(std::string_view url) {
    if (!url.starts_with("https://")) return fail("update URL must be HTTPS");
    std::string_view rest = url.substr(8);
    std::size_t slash = rest.find('/');
    HttpsUrlParts parts;
    parts.host = std::string(rest.substr(0, slash));
    parts.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    if (parts.host.empty() || parts.host.find_first_of("@:") != std::string::npos)
        return fail("update URL host is not usable");
    return parts;
}

Result<std::string> parse_sha256_file(std::string_view text) {
    std::string token = ascii_lower(first_token(text));
    if (token.empty()) return fail(verification("checksum file is empty"));
    bool hex = token.size() == 64;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
    if (!hex) return fail(verification("checksum file does not contain a SHA-256"));
    return token;
}

Result<std::string> sha256_file_hex(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f) return fail_last("open download for hashing");
    return sha256_of_handle(f.get());
}

Result<fs::path> stage_update(std::string_view url, std::string_view version) { return stage(url, version, false); }

Result<fs::path> stage_update_verbose(std::string_view url, std::string_view version) { return stage(url, version, true); }

Status verify_installer_signature(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f) return fail_last("open installer");
    return verify_handle(f.get(), file);
}

Status launch_staged_installer(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail("staged installer is missing");
    // Checked again and held without write or delete sharing until the process has started,
    // so the file started is the file checked, however long it waited for an idle moment.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return fail_last("open staged installer");
    std::optional<std::string> staged_digest;
    {
        std::lock_guard lock(g_staged_mutex);
        if (auto it = g_staged_digests.find(path.wstring()); it != g_staged_digests.end()) staged_digest = it->second;
    }
    if (staged_digest) {
        std::string now = QC_TRY(sha256_of_handle(file.get()));
        if (now != *staged_digest) return fail(verification("staged installer changed since it was verified"));
    }
    QC_CHECK(verify_handle(file.get(), path));

    std::wstring app = path.wstring();
    std::wstring command = L"\"" + app + L"\" " + to_wide(INSTALLER_SILENT_SWITCHES);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return fail_last("could not start the installer");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace qc
