#include "installer.h"

#include "console.h"
#include "diag.h"
#include "handle.h"
#include "http.h"
#include "services.h"
#include "text.h"
#include "timefmt.h"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <expected>
#include <map>
#include <span>
#include <mutex>
#include <vector>

namespace qc {
namespace {

// Bytes as lower-case hex digits.
std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

constexpr std::size_t DOWNLOAD_PIECE = 65536;
constexpr std::size_t HASH_PIECE = 8192;

std::string hex8(std::uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

// Digests of the installers this process staged, so a launch can tell that the file is still the one checked.
std::mutex STAGED_MUTEX;
std::map<std::wstring, std::string> STAGED_DIGESTS;
// Where this process staged each version's installer, by its usual path: a fresh name when the
// usual one was taken, which nothing else can find again.
std::map<std::wstring, fs::path> STAGED_AS;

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
struct BcryptAlgTraits {
    static BCRYPT_ALG_HANDLE invalid() noexcept { return nullptr; }
    static void close(BCRYPT_ALG_HANDLE h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct BcryptHashTraits {
    static BCRYPT_HASH_HANDLE invalid() noexcept { return nullptr; }
    static void close(BCRYPT_HASH_HANDLE h) noexcept { BCryptDestroyHash(h); }
};
struct BcryptKeyTraits {
    static BCRYPT_KEY_HANDLE invalid() noexcept { return nullptr; }
    static void close(BCRYPT_KEY_HANDLE h) noexcept { BCryptDestroyKey(h); }
};
using UniqueBcryptAlg = Unique<BCRYPT_ALG_HANDLE, BcryptAlgTraits>;
using UniqueBcryptHash = Unique<BCRYPT_HASH_HANDLE, BcryptHashTraits>;
using UniqueBcryptKey = Unique<BCRYPT_KEY_HANDLE, BcryptKeyTraits>;

// The installer's own download and its checksum's each name their step in their words.
enum class Fetched : std::uint8_t { Installer, Checksum };

Result<HttpExchange> open_download_request(std::string_view host, std::string_view path, HttpDeadline deadline,
                                           Fetched what = Fetched::Installer) {
    HttpExchange x = QC_TRY(http_open_get_session(deadline, {10000, 10000, 30000, 120000}));
    const HttpGetSteps installer{"connect to download host",   "open download request",
                                 "send download request",      "receive download response",
                                 "read download response status", "follow download redirect"};
    const HttpGetSteps checksum{"connect to checksum host",   "open checksum request",
                                "send checksum request",      "receive checksum response",
                                "read checksum response status", "follow checksum redirect"};
    const bool sum = what == Fetched::Checksum;
    std::uint32_t status = QC_TRY(http_get(x, host, path, "Cache-Control: no-cache\r\n", sum ? checksum : installer));
    if (status != 200) return fail(fill("{} returned HTTP {}", sum ? "checksum download" : "download", status));
    return x;
}

// A UTF-16 text (with its byte-order mark, or ASCII with its zero bytes) is told apart from
// text that is merely not a digest, so the words can say what the publisher got wrong.
bool is_utf16_text(std::string_view text) {
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return true;
    return text.find('\0') != std::string_view::npos;
}

Result<std::string> fetch_published_sha256(std::string_view download_url) {
    auto parts = QC_TRY(split_https_url(checksum_url(download_url)));
    HttpExchange x = QC_TRY(open_download_request(parts.host, parts.path, HttpDeadline::fixed(), Fetched::Checksum));
    std::string text = QC_TRY(http_read_body(x, {1024, 4096}, "read checksum body",
                                             "checksum response is too large"));
    if (is_utf16_text(text)) return fail(make_error("checksum file is UTF-16 text, not UTF-8"));
    if (!is_valid_utf8(text)) return fail(make_error("checksum response is not UTF-8"));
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
    UniqueBcryptAlg alg;
    NTSTATUS st = BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    UniqueBcryptHash hash;
    st = BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
    if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return fail_last("hash download");
    std::vector<unsigned char> buf(HASH_PIECE);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return fail_last("hash download");
        if (got == 0) break;
        st = BCryptHashData(hash.get(), buf.data(), got, 0);
        if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    }
    unsigned char digest[32];
    st = BCryptFinishHash(hash.get(), digest, sizeof digest, 0);
    if (st < 0) return fail_hr(HRESULT_FROM_NT(st), "hash download");
    return hex_lower(digest);
}

// The certificate table's entry in a PE file's data directories (zero when it has none).
Result<IMAGE_DATA_DIRECTORY> security_directory(HANDLE file) {
    IMAGE_DOS_HEADER dos{};
    QC_CHECK(read_at(file, 0, &dos, sizeof dos, "read installer signature"));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) return fail("read installer signature: not a program file");
    DWORD signature = 0;
    QC_CHECK(read_at(file, static_cast<std::uint64_t>(dos.e_lfanew), &signature, sizeof signature, "read installer signature"));
    if (signature != IMAGE_NT_SIGNATURE) return fail("read installer signature: not a program file");
    std::uint64_t optional_at = static_cast<std::uint64_t>(dos.e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER);
    WORD magic = 0;
    QC_CHECK(read_at(file, optional_at, &magic, sizeof magic, "read installer signature"));
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        IMAGE_OPTIONAL_HEADER64 oh{};
        QC_CHECK(read_at(file, optional_at, &oh, sizeof oh, "read installer signature"));
        if (oh.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY) return IMAGE_DATA_DIRECTORY{};
        return oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    }
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        IMAGE_OPTIONAL_HEADER32 oh{};
        QC_CHECK(read_at(file, optional_at, &oh, sizeof oh, "read installer signature"));
        if (oh.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY) return IMAGE_DATA_DIRECTORY{};
        return oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    }
    return fail("read installer signature: not a program file");
}

constexpr DWORD WIN_CERTIFICATE_HEAD = 8;  // length, revision, type

// The PKCS #7 signature a signed PE file carries in its certificate table, read through `file`
// (so the bytes checked are those of the handle the caller holds).
Result<std::vector<BYTE>> embedded_signature(HANDLE file) {
    const IMAGE_DATA_DIRECTORY dir = QC_TRY(security_directory(file));
    if (dir.VirtualAddress == 0 || dir.Size <= WIN_CERTIFICATE_HEAD || dir.Size > MAX_INSTALLER_BYTES)
        return fail("read installer signature: no signature");
    struct {
        DWORD length;
        WORD revision;
        WORD type;
    } head{};
    QC_CHECK(read_at(file, dir.VirtualAddress, &head, WIN_CERTIFICATE_HEAD, "read installer signature"));
    if (head.type != WIN_CERT_TYPE_PKCS_SIGNED_DATA || head.length <= WIN_CERTIFICATE_HEAD || head.length > dir.Size)
        return fail("read installer signature: no signature");
    std::vector<BYTE> blob(head.length - WIN_CERTIFICATE_HEAD);
    QC_CHECK(read_at(file, static_cast<std::uint64_t>(dir.VirtualAddress) + WIN_CERTIFICATE_HEAD, blob.data(),
                     static_cast<DWORD>(blob.size()), "read installer signature"));
    return blob;
}

std::atomic<TrustCall> TRUST_CALL{nullptr};

LONG call_trust(GUID* action, WINTRUST_DATA* data) {
    const TrustCall call = TRUST_CALL.load();
    return call ? call(nullptr, action, data) : WinVerifyTrust(nullptr, action, data);
}

Status verify_trust(HANDLE file, const fs::path& path, TrustCheck check) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();
    info.hFile = file;  // the checked bytes are the ones this handle holds
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    const TrustRevocation revocation = trust_revocation(check);
    data.fdwRevocationChecks = revocation.revocation_checks;
    data.dwProvFlags = revocation.provider_flags;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = call_trust(&action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    call_trust(&action, &data);
    const auto code = static_cast<std::uint32_t>(result);
    if (check == TrustCheck::Launch &&
        (code == static_cast<std::uint32_t>(CERT_E_REVOCATION_FAILURE) ||
         code == static_cast<std::uint32_t>(CRYPT_E_REVOCATION_OFFLINE))) {
        Error e = make_error(fill("could not check the installer certificate's revocation without the network (0x{}); "
                                  "try again later",
                                  hex8(code)));
        e.source = ErrorSource::HResult;
        e.code = code;
        return fail(std::move(e));
    }
    if (result != 0)
        return fail(make_error(fill("installer signature is not valid (0x{})", hex8(static_cast<std::uint32_t>(result)))));
    return {};
}

// ---- the signature's time stamp

constexpr const char* RFC3161_STAMP = "1.3.6.1.4.1.311.3.3.1";  // unsigned attribute holding the token
constexpr const char* TST_INFO_TYPE = "1.2.840.113549.1.9.16.1.4";
constexpr const char* TIME_STAMPING_USAGE = "1.3.6.1.5.5.7.3.8";
constexpr const char* MESSAGE_DIGEST_ATTR = "1.2.840.113549.1.9.4";
constexpr const char* COUNTERSIGNATURE = "1.2.840.113549.1.9.6";  // unsigned attribute of the legacy stamp
constexpr std::string_view NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1";

// One DER element: its tag and its contents. Short and long definite lengths only.
struct DerItem {
    BYTE tag = 0;
    std::span<const BYTE> content;
};

std::optional<DerItem> der_next(std::span<const BYTE>& rest) {
    if (rest.size() < 2) return std::nullopt;
    DerItem item;
    item.tag = rest[0];
    std::size_t length = rest[1];
    std::size_t at = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || rest.size() < at + bytes) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | rest[at + i];
        at += bytes;
    }
    if (rest.size() - at < length) return std::nullopt;
    item.content = rest.subspan(at, length);
    rest = rest.subspan(at + length);
    return item;
}

std::optional<DerItem> der_expect(std::span<const BYTE>& rest, BYTE tag) {
    auto item = der_next(rest);
    if (!item || item->tag != tag) return std::nullopt;
    return item;
}

// The BCrypt name of a strong digest algorithm (SHA-256 or stronger), from its DER object
// identifier or its dotted text; none for any other. A weaker digest (MD5, SHA-1) lets whoever
// can make a collision swap what was signed, so it proves nothing.
const wchar_t* digest_by_der_oid(std::span<const BYTE> oid) {
    static const std::array<std::pair<std::array<BYTE, 9>, const wchar_t*>, 3> sha2 = {{
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, BCRYPT_SHA256_ALGORITHM},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, BCRYPT_SHA384_ALGORITHM},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, BCRYPT_SHA512_ALGORITHM},
    }};
    for (const auto& [bytes, name] : sha2)
        if (std::ranges::equal(oid, bytes)) return name;
    return nullptr;
}

const wchar_t* digest_by_text_oid(const char* oid) {
    if (!oid) return nullptr;
    std::string_view o(oid);
    if (o == szOID_NIST_sha256) return BCRYPT_SHA256_ALGORITHM;
    if (o == szOID_NIST_sha384) return BCRYPT_SHA384_ALGORITHM;
    if (o == szOID_NIST_sha512) return BCRYPT_SHA512_ALGORITHM;
    return nullptr;
}

// A signature algorithm is strong when it hashes with a strong digest: the plain RSA key
// algorithm (its digest is named apart) or RSA / ECDSA named with SHA-256 or stronger.
bool strong_signature_algorithm(const char* oid) {
    if (!oid) return false;
    static constexpr std::array<std::string_view, 8> strong = {
        szOID_RSA_RSA,          szOID_RSA_SHA256RSA,    szOID_RSA_SHA384RSA,    szOID_RSA_SHA512RSA,
        szOID_ECDSA_SHA256,     szOID_ECDSA_SHA384,     szOID_ECDSA_SHA512,     szOID_RSA_SSA_PSS,
    };
    return std::ranges::find(strong, std::string_view(oid)) != strong.end();
}

// "SHA-384", for a strong digest's BCrypt name.
std::string digest_display_name(const wchar_t* bcrypt_name) {
    const std::wstring_view n(bcrypt_name);
    if (n == BCRYPT_SHA256_ALGORITHM) return "SHA-256";
    if (n == BCRYPT_SHA384_ALGORITHM) return "SHA-384";
    if (n == BCRYPT_SHA512_ALGORITHM) return "SHA-512";
    return to_utf8(n);
}

// How a refusal names a digest or signature algorithm: its common name when it is a known
// weak one, else its object identifier.
std::string algorithm_name(std::string_view oid) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> names = {{
        {"1.2.840.113549.2.2", "MD2"},     {"1.2.840.113549.2.4", "MD4"},
        {"1.2.840.113549.2.5", "MD5"},     {"1.3.14.3.2.26", "SHA-1"},
        {"1.2.840.113549.1.1.2", "MD2"},   {"1.2.840.113549.1.1.3", "MD4"},
        {"1.2.840.113549.1.1.4", "MD5"},   {"1.2.840.113549.1.1.5", "SHA-1"},
        {"1.3.14.3.2.29", "SHA-1"},        {"1.2.840.10040.4.3", "SHA-1"},
        {"1.2.840.10045.4.1", "SHA-1"},
    }};
    for (const auto& [id, name] : names)
        if (id == oid) return std::string(name);
    return std::string(oid);
}

// The dotted text of a DER object identifier's contents.
std::string oid_text(std::span<const BYTE> oid) {
    std::string out;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        v = (v << 7) | (oid[i] & 0x7F);
        if (oid[i] & 0x80) continue;
        if (out.empty()) out = fill("{}.{}", v < 80 ? v / 40 : 2, v < 80 ? v % 40 : v - 80);
        else out += fill(".{}", v);
        v = 0;
    }
    return out;
}

// The size in bits of a DER INTEGER's value (a positive one: leading zero bytes do not count).
std::uint32_t integer_bits(std::span<const BYTE> value) {
    while (!value.empty() && value.front() == 0) value = value.subspan(1);
    if (value.empty()) return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(value.size() - 1) * 8;
    for (BYTE top = value.front(); top != 0; top >>= 1) ++bits;
    return bits;
}

std::optional<std::vector<BYTE>> digest_of(const wchar_t* algorithm, std::span<const BYTE> bytes) {
    UniqueBcryptAlg alg;
    if (BCryptOpenAlgorithmProvider(alg.put(), algorithm, nullptr, 0) < 0) return std::nullopt;
    DWORD length = 0, got = 0;
    if (BCryptGetProperty(alg.get(), BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0) < 0)
        return std::nullopt;
    UniqueBcryptHash hash;
    if (BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0) < 0) return std::nullopt;
    if (!bytes.empty() &&
        BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0) < 0)
        return std::nullopt;
    std::vector<BYTE> out(length);
    if (BCryptFinishHash(hash.get(), out.data(), length, 0) < 0) return std::nullopt;
    return out;
}

// "YYYYMMDDHHMMSS[.fff]Z", as a time stamp writes its time.
std::optional<FILETIME> generalized_time(std::span<const BYTE> text) {
    if (text.size() < 15 || text.back() != 'Z') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t n) -> std::optional<WORD> {
        WORD v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = static_cast<WORD>(v * 10 + (text[i] - '0'));
        }
        return v;
    };
    auto year = number(0, 4), month = number(4, 2), day = number(6, 2), hour = number(8, 2), minute = number(10, 2),
         second = number(12, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text.size() > 15 && text[14] != '.') return std::nullopt;
    SYSTEMTIME st{};
    st.wYear = *year;
    st.wMonth = *month;
    st.wDay = *day;
    st.wHour = *hour;
    st.wMinute = *minute;
    st.wSecond = *second;
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
    return ft;
}

constexpr std::int64_t STAMP_CLOCK_SKEW_TICKS = 5ll * 60 * 10'000'000;  // five minutes in 100 ns

FILETIME now_file_time() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return now;
}

template <class T>
std::optional<std::vector<BYTE>> msg_param(HCRYPTMSG msg, DWORD param) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, param, 0, nullptr, &size)) return std::nullopt;
    std::vector<BYTE> buf(std::max<DWORD>(size, sizeof(T)), 0);
    if (!CryptMsgGetParam(msg, param, 0, buf.data(), &size)) return std::nullopt;
    return buf;
}

// A certificate's extended key usages, as its extension lists them.
struct KeyUsages {
    bool present = false;   // it has the extension
    bool readable = true;   // and it could be decoded
    bool critical = false;
    std::vector<std::string> ids;
};

KeyUsages key_usages(PCCERT_CONTEXT cert) {
    KeyUsages out;
    const CERT_INFO* info = cert->pCertInfo;
    const CERT_EXTENSION* ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
    if (!ext) return out;
    out.present = true;
    out.critical = ext->fCritical != FALSE;
    LocalMem<CERT_ENHKEY_USAGE> usages;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, usages.put(), &size)) {
        out.readable = false;
        return out;
    }
    for (DWORD i = 0; i < usages.get()->cUsageIdentifier; ++i)
        out.ids.emplace_back(usages.get()->rgpszUsageIdentifier[i]);
    return out;
}

// Whether `cert` may be used for `usage`: it carries no extended-key-usage extension, or one
// that names the usage or any usage. An extension that cannot be read allows nothing.
bool usage_allowed(PCCERT_CONTEXT cert, const char* usage) {
    const KeyUsages k = key_usages(cert);
    if (!k.present) return true;
    return k.readable && std::ranges::any_of(k.ids, [&](const std::string& id) {
               return id == usage || id == szOID_ANY_ENHANCED_KEY_USAGE;
           });
}

PublicKeyStrength cert_key_strength(const CERT_PUBLIC_KEY_INFO& key) {
    return public_key_strength(key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "",
                               std::span<const BYTE>(key.Algorithm.Parameters.pbData, key.Algorithm.Parameters.cbData),
                               std::span<const BYTE>(key.PublicKey.pbData, key.PublicKey.cbData));
}

// Which of the two basic-constraints extensions marks a certificate as an authority: the
// current one (2.5.29.19, "CA:TRUE") or the old one (2.5.29.10, a subject type of CA), which
// Windows still honours. Either one makes it an authority, whatever the other says; one that
// cannot be read is not known to be an end certificate.
enum class AuthorityMark { None, BasicConstraints, OldBasicConstraints };

AuthorityMark certificate_authority_mark(PCCERT_CONTEXT cert) {
    const CERT_INFO* info = cert->pCertInfo;
    if (const CERT_EXTENSION* ext = CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension)) {
        CERT_BASIC_CONSTRAINTS2_INFO constraints{};
        DWORD size = sizeof constraints;
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, ext->Value.pbData, ext->Value.cbData, 0,
                                 nullptr, &constraints, &size) ||
            constraints.fCA)
            return AuthorityMark::BasicConstraints;
    }
    if (const CERT_EXTENSION* ext = CertFindExtension(szOID_BASIC_CONSTRAINTS, info->cExtension, info->rgExtension)) {
        LocalMem<CERT_BASIC_CONSTRAINTS_INFO> constraints;
        DWORD size = 0;
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS, ext->Value.pbData, ext->Value.cbData,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, constraints.put(), &size))
            return AuthorityMark::OldBasicConstraints;
        const CRYPT_BIT_BLOB& type = constraints.get()->SubjectType;
        if (type.cbData > 0 && (type.pbData[0] & CERT_CA_SUBJECT_FLAG)) return AuthorityMark::OldBasicConstraints;
    }
    return AuthorityMark::None;
}

bool is_certificate_authority(PCCERT_CONTEXT cert) { return certificate_authority_mark(cert) != AuthorityMark::None; }

// The common names a certificate name holds (empty when it cannot be read).
std::vector<std::string> common_names_of(const CERT_NAME_BLOB& name_blob) {
    LocalMem<CERT_NAME_INFO> name;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, name_blob.pbData, name_blob.cbData, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, name.put(), &size))
        return {};
    std::vector<std::string> out;
    for (DWORD i = 0; i < name.get()->cRDN; ++i) {
        const CERT_RDN& rdn = name.get()->rgRDN[i];
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
            const CERT_RDN_ATTR& cn = rdn.rgRDNAttr[j];
            if (!cn.pszObjId || std::string_view(cn.pszObjId) != szOID_COMMON_NAME) continue;
            auto* value = const_cast<CERT_RDN_VALUE_BLOB*>(&cn.Value);
            const DWORD chars = CertRDNValueToStrW(cn.dwValueType, value, nullptr, 0);
            std::wstring wname(chars, L'\0');
            if (chars > 0) CertRDNValueToStrW(cn.dwValueType, value, wname.data(), chars);
            while (!wname.empty() && wname.back() == L'\0') wname.pop_back();
            out.push_back(to_utf8(wname));
        }
    }
    return out;
}

// Whether a certificate name carries the signer's name as a common name (letter case aside:
// "QUILLCAST" above "Quillcast" is the same publisher to a reader).
bool carries_signer_name(const CERT_NAME_BLOB& name) {
    const std::string wanted = ascii_lower(service_settings().expected_signer);
    return std::ranges::any_of(common_names_of(name), [&](const std::string& cn) { return ascii_lower(cn) == wanted; });
}

bool is_self_signed(PCCERT_CONTEXT cert) {
    return CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                             const_cast<CERT_CONTEXT*>(cert), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                             const_cast<CERT_CONTEXT*>(cert), 0, nullptr) != FALSE;
}

Error namesake_above_signer() {
    return make_error(fill("a certificate above the installer signer is also named {}: an authority of that name "
                           "could issue another",
                           service_settings().expected_signer));
}

// The chain of `cert` to a trusted root, checked at `when` (now when none) for `usage` (an
// extended key usage): its error status, and the words for the first certificate under the
// root whose key is weak (none when all are strong).
struct ChainCheck {
    DWORD status = 0;
    std::optional<std::string> weak_key;  // "certificate authority key is RSA 1024 bits"
};

Result<ChainCheck> chain_check(PCCERT_CONTEXT cert, HCERTSTORE extra, const FILETIME* when, const char* usage) {
    LPSTR usages[] = {const_cast<LPSTR>(usage)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    UniqueChain chain;
    FILETIME at{};
    if (when) at = *when;
    if (!CertGetCertificateChain(nullptr, cert, when ? &at : nullptr, extra, &para, 0, nullptr, chain.put()))
        return fail_last("build installer signer chain");
    ChainCheck out;
    out.status = chain.get()->TrustStatus.dwErrorStatus;
    // Windows narrows the usages along the chain; Wine reads only the end certificate's.
    if (chain.get()->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[0];
        // The signer is known by its name alone: an authority of the same name above it could
        // make another signer of that name.
        for (DWORD i = 1; i < simple->cElement; ++i)
            if (carries_signer_name(simple->rgpElement[i]->pCertContext->pCertInfo->Subject))
                return std::unexpected(namesake_above_signer());
        for (DWORD i = 0; i < simple->cElement; ++i)
            if (!usage_allowed(simple->rgpElement[i]->pCertContext, usage))
                out.status |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        // The chain engines barely weigh keys (Wine not at all): whoever breaks a key in the chain
        // can sign anything below it. The root is trusted as it is installed.
        for (DWORD i = 0; i + 1 < simple->cElement && !out.weak_key; ++i) {
            const PublicKeyStrength key =
                cert_key_strength(simple->rgpElement[i]->pCertContext->pCertInfo->SubjectPublicKeyInfo);
            if (!key.strong)
                out.weak_key = qc::fill("{}key is {}", i == 0 ? "" : "certificate authority ", key_words(key));
        }
    }
    return out;
}

// Whether a time-stamp authority's own certificate is made for that and nothing else: stamping
// time is its only extended usage (critical or not; any-usage does not count), its key may sign
// (or its key usages are not limited), it is no certificate authority, and it is not the
// certificate whose signature it dates, which could otherwise vouch for itself past its expiry.
bool made_to_stamp_time(PCCERT_CONTEXT cert, PCCERT_CONTEXT signer) {
    if (CertCompareCertificate(X509_ASN_ENCODING, cert->pCertInfo, signer->pCertInfo)) return false;
    const KeyUsages k = key_usages(cert);
    if (!k.present || !k.readable || k.ids.size() != 1 || k.ids[0] != TIME_STAMPING_USAGE) return false;
    BYTE key_usage = 0;
    if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, &key_usage, 1) &&
        !(key_usage & CERT_DIGITAL_SIGNATURE_KEY_USAGE))
        return false;
    return !is_certificate_authority(cert);
}

// A time stamp's time when it counts, or why it does not ("its authority key is RSA 512 bits").
using StampTime = std::expected<FILETIME, std::string>;

// The time `when` that the authority `tsa` stamped on the signature of `signer`, when it may be
// trusted: not in the future, by a certificate made to stamp time, with strong keys, chaining to
// a trusted root and valid for stamping at that time.
StampTime trusted_stamp_time(PCCERT_CONTEXT tsa, PCCERT_CONTEXT signer, HCERTSTORE extra, const FILETIME& when) {
    // A stamp from the future proves nothing about when the signature was made.
    if (filetime_ticks(when) > filetime_ticks(now_file_time()) + STAMP_CLOCK_SKEW_TICKS)
        return std::unexpected("its time is in the future");
    if (!made_to_stamp_time(tsa, signer)) return std::unexpected("its authority is not made only to stamp time");
    const PublicKeyStrength key = cert_key_strength(tsa->pCertInfo->SubjectPublicKeyInfo);
    if (!key.strong) return std::unexpected(fill("its authority key is {}", key_words(key)));
    auto chain = chain_check(tsa, extra, &when, TIME_STAMPING_USAGE);
    if (!chain) return std::unexpected("its authority's chain could not be built");
    if (chain->status & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED))
        return std::unexpected("its authority was not valid at the time it stamped");
    if (chain->status != CERT_TRUST_NO_ERROR)
        return std::unexpected(
            fill("its authority is not trusted (certificate chain status 0x{})", hex8(chain->status)));
    if (chain->weak_key) return std::unexpected("its authority's " + *chain->weak_key);
    return when;
}

// The time of an RFC 3161 time-stamp token (one value of the signature's stamp attribute) when it
// is valid: a token over this very signature, signed with strong digests by a trusted time-stamp
// authority. Why it is not otherwise.
StampTime rfc3161_stamp_time(const CRYPT_ATTR_BLOB& value, const CMSG_SIGNER_INFO& signer, PCCERT_CONTEXT signer_cert) {
    const std::unexpected unreadable("it cannot be read");
    UniqueCryptMsg token(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    if (!token || !CryptMsgUpdate(token.get(), value.pbData, value.cbData, TRUE)) return unreadable;
    auto type = msg_param<char>(token.get(), CMSG_INNER_CONTENT_TYPE_PARAM);
    if (!type || std::string_view(reinterpret_cast<const char*>(type->data())) != TST_INFO_TYPE) return unreadable;
    auto content = msg_param<BYTE>(token.get(), CMSG_CONTENT_PARAM);
    if (!content) return unreadable;
    std::span<const BYTE> info_bytes(*content);
    if (!info_bytes.empty() && info_bytes[0] == 0x04) {  // still wrapped in its OCTET STRING
        std::span<const BYTE> wrapped = info_bytes;
        auto inner = der_expect(wrapped, 0x04);
        if (!inner) return unreadable;
        info_bytes = inner->content;
    }

    // The token's own signature, by its signer's certificate, over content whose digest it signed.
    UniqueCertStore token_store(CertOpenStore(CERT_STORE_PROV_MSG, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, token.get()));
    if (!token_store) return unreadable;
    auto stamp_signer_buf = msg_param<CMSG_SIGNER_INFO>(token.get(), CMSG_SIGNER_INFO_PARAM);
    if (!stamp_signer_buf) return unreadable;
    const auto* stamp_signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(stamp_signer_buf->data());
    CERT_INFO wanted{};
    wanted.Issuer = stamp_signer->Issuer;
    wanted.SerialNumber = stamp_signer->SerialNumber;
    UniqueCert tsa(CertFindCertificateInStore(token_store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                              CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!tsa) return std::unexpected("its authority's certificate is missing");
    const char* signature_oid = stamp_signer->HashEncryptionAlgorithm.pszObjId;
    auto weak_digest = [](const char* oid) {
        return std::unexpected(fill("it is signed with the weak digest {}", algorithm_name(oid ? oid : "")));
    };
    if (!strong_signature_algorithm(signature_oid)) return weak_digest(signature_oid);
    if (!CryptMsgControl(token.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, tsa.get()->pCertInfo))
        return std::unexpected("its signature does not verify");
    const char* token_digest_oid = stamp_signer->HashAlgorithm.pszObjId;
    const wchar_t* token_digest = digest_by_text_oid(token_digest_oid);
    if (!token_digest) return weak_digest(token_digest_oid);
    auto info_digest = digest_of(token_digest, info_bytes);
    if (!info_digest) return unreadable;
    bool digest_matches = false;
    for (DWORD i = 0; i < stamp_signer->AuthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = stamp_signer->AuthAttrs.rgAttr[i];
        if (!a.pszObjId || std::string_view(a.pszObjId) != MESSAGE_DIGEST_ATTR || a.cValue != 1) continue;
        std::span<const BYTE> value(a.rgValue[0].pbData, a.rgValue[0].cbData);
        auto octets = der_expect(value, 0x04);
        digest_matches = octets && std::ranges::equal(octets->content, *info_digest);
    }
    if (!digest_matches) return std::unexpected("its signature does not verify");

    // TSTInfo: version, policy, message imprint (algorithm, digest), serial number, time.
    std::span<const BYTE> rest = info_bytes;
    auto info = der_expect(rest, 0x30);
    if (!info) return unreadable;
    std::span<const BYTE> fields = info->content;
    auto version = der_expect(fields, 0x02);
    auto policy = der_expect(fields, 0x06);
    auto imprint = der_expect(fields, 0x30);
    auto serial = der_expect(fields, 0x02);
    auto gen_time = der_expect(fields, 0x18);
    if (!version || !policy || !imprint || !serial || !gen_time) return unreadable;
    std::span<const BYTE> imprint_fields = imprint->content;
    auto algorithm = der_expect(imprint_fields, 0x30);
    auto stamped = der_expect(imprint_fields, 0x04);
    if (!algorithm || !stamped) return unreadable;
    std::span<const BYTE> algorithm_fields = algorithm->content;
    auto algorithm_oid = der_expect(algorithm_fields, 0x06);
    if (!algorithm_oid) return unreadable;
    const wchar_t* imprint_digest = digest_by_der_oid(algorithm_oid->content);
    if (!imprint_digest)
        return std::unexpected(
            fill("its imprint uses the weak digest {}", algorithm_name(oid_text(algorithm_oid->content))));
    // What was stamped is this signature's own signature value.
    auto expected = digest_of(imprint_digest, std::span<const BYTE>(signer.EncryptedHash.pbData, signer.EncryptedHash.cbData));
    if (!expected || !std::ranges::equal(stamped->content, *expected))
        return std::unexpected("it stamps another signature");
    auto when = generalized_time(gen_time->content);
    if (!when) return unreadable;
    return trusted_stamp_time(tsa.get(), signer_cert, token_store.get(), *when);
}

// Whether `signature` is the RSA PKCS #1 signature by `cert` of `digest` (made with `algorithm`).
bool rsa_signature_valid(PCCERT_CONTEXT cert, const wchar_t* algorithm, std::span<const BYTE> digest,
                         std::span<const BYTE> signature) {
    UniqueBcryptKey key;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &cert->pCertInfo->SubjectPublicKeyInfo, 0, nullptr, key.put()))
        return false;
    BCRYPT_PKCS1_PADDING_INFO padding{algorithm};
    return BCryptVerifySignature(key.get(), &padding, const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                                 const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
                                 BCRYPT_PAD_PKCS1) >= 0;
}

// The time of a legacy Authenticode countersignature (the PKCS #9 countersignature older signing
// tools add; one value of the signature's countersignature attribute) when it is valid: signed
// attributes holding the digest of this very signature and a signing time, signed with strong
// digests by a trusted time-stamp authority whose certificate is among the signature's own.
// Why it is not otherwise.
StampTime countersignature_time(const CRYPT_ATTR_BLOB& value, const CMSG_SIGNER_INFO& signer, PCCERT_CONTEXT signer_cert,
                                HCERTSTORE store) {
    const std::unexpected unreadable("it cannot be read");
    const std::span<const BYTE> encoded(value.pbData, value.cbData);
    LocalMem<CMSG_SIGNER_INFO> counter_info;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS7_SIGNER_INFO, encoded.data(),
                             static_cast<DWORD>(encoded.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, counter_info.put(),
                             &size))
        return unreadable;
    const CMSG_SIGNER_INFO* counter = counter_info.get();

    // SignerInfo: version, issuer and serial, digest algorithm, [0] signed attributes, signature
    // algorithm, signature. The signature covers the attributes encoded as a SET.
    std::span<const BYTE> rest = encoded;
    auto info = der_expect(rest, 0x30);
    if (!info) return unreadable;
    std::span<const BYTE> fields = info->content;
    auto version = der_expect(fields, 0x02);
    auto issuer_serial = der_expect(fields, 0x30);
    auto digest_algorithm = der_expect(fields, 0x30);
    const std::span<const BYTE> attrs_at = fields;
    auto attributes = der_expect(fields, 0xA0);
    if (!version || !issuer_serial || !digest_algorithm || !attributes) return unreadable;
    std::vector<BYTE> signed_bytes(attrs_at.begin(), attrs_at.begin() + (attrs_at.size() - fields.size()));
    signed_bytes[0] = 0x31;
    auto signature_algorithm = der_expect(fields, 0x30);
    auto signature = der_expect(fields, 0x04);
    if (!signature_algorithm || !signature) return unreadable;

    const char* digest_oid = counter->HashAlgorithm.pszObjId ? counter->HashAlgorithm.pszObjId : "";
    const char* signature_oid =
        counter->HashEncryptionAlgorithm.pszObjId ? counter->HashEncryptionAlgorithm.pszObjId : "";
    const wchar_t* algorithm = digest_by_text_oid(digest_oid);
    if (!algorithm) return std::unexpected(fill("it is signed with the weak digest {}", algorithm_name(digest_oid)));
    if (!strong_signature_algorithm(signature_oid))
        return std::unexpected(fill("it is signed with the weak digest {}", algorithm_name(signature_oid)));
    auto expected = digest_of(algorithm, std::span<const BYTE>(signer.EncryptedHash.pbData, signer.EncryptedHash.cbData));
    if (!expected) return unreadable;
    bool digest_matches = false;
    std::optional<FILETIME> when;
    for (DWORD i = 0; i < counter->AuthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = counter->AuthAttrs.rgAttr[i];
        if (!a.pszObjId || a.cValue != 1) continue;
        std::span<const BYTE> value(a.rgValue[0].pbData, a.rgValue[0].cbData);
        if (std::string_view(a.pszObjId) == MESSAGE_DIGEST_ATTR) {
            auto octets = der_expect(value, 0x04);
            digest_matches = octets && std::ranges::equal(octets->content, *expected);
        } else if (std::string_view(a.pszObjId) == szOID_RSA_signingTime) {
            FILETIME t{};
            DWORD t_size = sizeof t;
            if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CHOICE_OF_TIME, value.data(), static_cast<DWORD>(value.size()),
                                    0, nullptr, &t, &t_size))
                when = t;
        }
    }
    if (!digest_matches) return std::unexpected("it stamps another signature");
    if (!when) return std::unexpected("it holds no signing time");

    CERT_INFO wanted{};
    wanted.Issuer = counter->Issuer;
    wanted.SerialNumber = counter->SerialNumber;
    UniqueCert tsa(CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT,
                                              &wanted, nullptr));
    if (!tsa) return std::unexpected("its authority's certificate is missing");
    auto signed_digest = digest_of(algorithm, signed_bytes);
    if (!signed_digest || !rsa_signature_valid(tsa.get(), algorithm, *signed_digest, signature->content))
        return std::unexpected("its signature does not verify");
    return trusted_stamp_time(tsa.get(), signer_cert, store, *when);
}

// Every time stamp the signature carries, each with its time or why it does not count: each
// value of each RFC 3161 and countersignature attribute is checked on its own, so neither their
// order nor an invalid one beside them changes what a valid one proves.
std::vector<StampTime> signature_time_stamps(const CMSG_SIGNER_INFO& signer, PCCERT_CONTEXT signer_cert,
                                             HCERTSTORE store) {
    std::vector<StampTime> out;
    for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& a = signer.UnauthAttrs.rgAttr[i];
        const std::string_view id = a.pszObjId ? a.pszObjId : "";
        for (DWORD v = 0; v < a.cValue; ++v) {
            if (id == RFC3161_STAMP) out.push_back(rfc3161_stamp_time(a.rgValue[v], signer, signer_cert));
            else if (id == COUNTERSIGNATURE)
                out.push_back(countersignature_time(a.rgValue[v], signer, signer_cert, store));
        }
    }
    return out;
}

// The signature may carry nothing beside what it signs but its time stamps: anything else in
// its unsigned attributes (a nested second signature, a blob, any made-up attribute) is bytes
// no checked signature covers.
Status check_unsigned_attributes(const CMSG_SIGNER_INFO& signer) {
    for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
        const std::string_view id = signer.UnauthAttrs.rgAttr[i].pszObjId ? signer.UnauthAttrs.rgAttr[i].pszObjId : "";
        if (id == RFC3161_STAMP || id == COUNTERSIGNATURE) continue;
        if (id == NESTED_SIGNATURE) return fail(make_error("installer signature carries a nested signature"));
        return fail(make_error(fill("installer signature carries unsigned data ({})", id)));
    }
    return {};
}

// The file's digest (in the signed content) and the signer's digest and signature algorithm
// must be SHA-256 or stronger; the refusal names the weak one.
Status check_signature_algorithms(HCRYPTMSG msg, const CMSG_SIGNER_INFO& signer) {
    auto weak = [](std::string_view oid) {
        return fail(make_error(fill("installer signature uses the weak digest {}", algorithm_name(oid))));
    };
    auto content = msg_param<BYTE>(msg, CMSG_CONTENT_PARAM);
    if (!content) return fail_last("read installer signature");
    // SpcIndirectDataContent: data, then DigestInfo (algorithm, digest).
    std::span<const BYTE> rest(*content);
    auto indirect = der_expect(rest, 0x30);
    std::span<const BYTE> fields = indirect ? indirect->content : std::span<const BYTE>{};
    auto data = der_expect(fields, 0x30);
    auto digest_info = data ? der_expect(fields, 0x30) : std::nullopt;
    std::span<const BYTE> info = digest_info ? digest_info->content : std::span<const BYTE>{};
    auto algorithm = der_expect(info, 0x30);
    std::span<const BYTE> algorithm_fields = algorithm ? algorithm->content : std::span<const BYTE>{};
    auto oid = der_expect(algorithm_fields, 0x06);
    if (!oid) return fail(make_error("installer signature has no file digest").context("read installer signature"));
    const wchar_t* file_digest = digest_by_der_oid(oid->content);
    if (!file_digest) return weak(oid_text(oid->content));
    const char* signer_digest = signer.HashAlgorithm.pszObjId ? signer.HashAlgorithm.pszObjId : "";
    if (!digest_by_text_oid(signer_digest)) return weak(signer_digest);
    // One digest for the whole signature, as Authenticode makes it: what a reader of one of them
    // checks is then what the other one signed.
    const wchar_t* signer_bcrypt = digest_by_text_oid(signer_digest);
    if (std::wstring_view(file_digest) != signer_bcrypt)
        return fail(make_error(fill("installer signature digests disagree ({} for the file, {} for the signer)",
                                    digest_display_name(file_digest), digest_display_name(signer_bcrypt))));
    const char* signature = signer.HashEncryptionAlgorithm.pszObjId ? signer.HashEncryptionAlgorithm.pszObjId : "";
    if (!strong_signature_algorithm(signature)) return weak(signature);
    return {};
}

// The signer is named by its subject's common name alone: exactly one, equal to the expected
// name. A display name would fall back to the organisation when there is none, and take the
// first of several, so a certificate issued to someone else could pass for the publisher.
Status check_signer_name(PCCERT_CONTEXT cert) {
    const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
    LocalMem<CERT_NAME_INFO> name;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, subject.pbData, subject.cbData, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, name.put(), &size))
        return fail_last("read the installer signer's name");
    std::vector<const CERT_RDN_ATTR*> common_names;
    for (DWORD i = 0; i < name.get()->cRDN; ++i) {
        const CERT_RDN& rdn = name.get()->rgRDN[i];
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j)
            if (rdn.rgRDNAttr[j].pszObjId && std::string_view(rdn.rgRDNAttr[j].pszObjId) == szOID_COMMON_NAME)
                common_names.push_back(&rdn.rgRDNAttr[j]);
    }
    if (common_names.empty()) return fail(make_error("installer signer's certificate names no common name"));
    if (common_names.size() > 1)
        return fail(make_error(
            fill("installer signer's certificate names {} common names, not one", common_names.size())));
    const CERT_RDN_ATTR& cn = *common_names.front();
    const DWORD chars = CertRDNValueToStrW(cn.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&cn.Value), nullptr, 0);
    std::wstring wname(chars, L'\0');
    if (chars > 0) CertRDNValueToStrW(cn.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&cn.Value), wname.data(), chars);
    while (!wname.empty() && wname.back() == L'\0') wname.pop_back();
    const std::string text = to_utf8(wname);
    if (text != service_settings().expected_signer) return fail(installer_signer_mismatch(text));
    return {};
}

// The signer's certificate must be one that can issue none: a certificate authority (or a key
// allowed to sign certificates) under the trusted root could make a "Quillcast" of its own.
Status check_signer_is_end_certificate(PCCERT_CONTEXT cert) {
    switch (certificate_authority_mark(cert)) {
        case AuthorityMark::None: break;
        case AuthorityMark::BasicConstraints:
            return fail(make_error("installer signer's certificate is a certificate authority (basic constraints "
                                   "CA:TRUE), which can issue certificates of its own"));
        case AuthorityMark::OldBasicConstraints:
            return fail(make_error("installer signer's certificate is a certificate authority (the old basic "
                                   "constraints, 2.5.29.10), which can issue certificates of its own"));
    }
    BYTE key_usage = 0;
    if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, &key_usage, 1) &&
        (key_usage & CERT_KEY_CERT_SIGN_KEY_USAGE))
        return fail(make_error("installer signer's certificate may sign certificates (key usage keyCertSign), "
                               "which only a certificate authority does"));
    return {};
}

Status verify_signer(HANDLE file) {
    std::vector<BYTE> blob = QC_TRY(embedded_signature(file));
    CERT_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    UniqueCertStore store;
    UniqueCryptMsg msg;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &in, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, nullptr, nullptr, nullptr, store.put(), msg.put(), nullptr))
        return fail_last("read installer signature");
    // Only the first signer is checked: a second one beside it would be unchecked bytes.
    DWORD signers = 0, count_size = sizeof signers;
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &count_size))
        return fail_last("read installer signature");
    if (signers != 1) return fail(make_error(fill("installer signature has {} signers, not one", signers)));
    DWORD size = 0;
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return fail_last("size signer info");
    std::vector<BYTE> signer_buf(size, 0);
    if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, signer_buf.data(), &size)) return fail_last("read signer info");
    auto* signer = reinterpret_cast<CMSG_SIGNER_INFO*>(signer_buf.data());
    QC_CHECK(check_signature_algorithms(msg.get(), *signer));
    QC_CHECK(check_unsigned_attributes(*signer));
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    UniqueCert cert(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!cert) return fail(make_error("installer signature has no matching certificate"));
    QC_CHECK(check_signer_name(cert.get()));
    QC_CHECK(check_signer_is_end_certificate(cert.get()));
    // Its issuer is refused by name before any chain is built: it need not be found to be wrong.
    // A self-signed signer has nothing above it (and no trusted root to end in).
    if (carries_signer_name(cert.get()->pCertInfo->Issuer) && !is_self_signed(cert.get()))
        return fail(namesake_above_signer());
    const PublicKeyStrength key = cert_key_strength(cert.get()->pCertInfo->SubjectPublicKeyInfo);
    if (!key.strong) return fail(make_error(fill("installer signer key is {}", key_words(key))));
    // WinVerifyTrust does not refuse every untrusted root everywhere (Wine accepts a
    // self-signed signer): the signer's own chain must end in a trusted root without error,
    // be allowed to sign code, and be valid when the signature was made: at a time stamp when
    // it has valid ones (a certificate may expire after signing; any one that holds will do),
    // else now.
    const std::vector<StampTime> stamps = signature_time_stamps(*signer, cert.get(), store.get());
    std::optional<ChainCheck> first;
    std::vector<std::string> ignored;
    for (const StampTime& when : stamps) {
        if (!when) {
            ignored.push_back(when.error());
            continue;
        }
        const ChainCheck chain = QC_TRY(chain_check(cert.get(), store.get(), &*when, szOID_PKIX_KP_CODE_SIGNING));
        if (chain.status == CERT_TRUST_NO_ERROR) {
            if (chain.weak_key) return fail(make_error("installer signer's " + *chain.weak_key));
            return {};
        }
        if (!first) first = chain;
    }
    const ChainCheck chain = first ? *first
                                   : QC_TRY(chain_check(cert.get(), store.get(), nullptr, szOID_PKIX_KP_CODE_SIGNING));
    if (chain.status != CERT_TRUST_NO_ERROR) {
        // A stamp that was there and did not count is named: without it the words would read as
        // if the file had none.
        std::string words = fill("installer signer is not trusted (certificate chain status 0x{})", hex8(chain.status));
        if (!ignored.empty()) words += fill("; time stamp{} ignored: ", ignored.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < ignored.size(); ++i) words += (i ? "; " : "") + ignored[i];
        return fail(make_error(words));
    }
    if (chain.weak_key) return fail(make_error("installer signer's " + *chain.weak_key));
    return {};
}

// The certificate table lies outside what the signature covers, so bytes hidden in it would
// ride along with a valid signature. It must hold exactly its signature: one entry, 8-byte
// aligned, a signed-data signature of one DER value followed by fewer than 8 zero bytes, ending
// where the directory says, at the end of the file. The trust check reads the first entry
// only, so a second one would carry whatever it holds unchecked.
Status check_certificate_table(HANDLE file) {
    const IMAGE_DATA_DIRECTORY dir = QC_TRY(security_directory(file));
    if (dir.VirtualAddress == 0 && dir.Size == 0) return {};  // unsigned: the trust check says so
    const Error hidden = make_error("installer signature table holds more than its signatures");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return fail_last("read installer signature");
    const std::uint64_t end = static_cast<std::uint64_t>(dir.VirtualAddress) + dir.Size;
    if (dir.VirtualAddress % 8 != 0 || dir.Size == 0 || end != static_cast<std::uint64_t>(size.QuadPart) ||
        dir.Size > MAX_INSTALLER_BYTES)
        return fail(hidden);
    const std::uint64_t at = dir.VirtualAddress;
    struct {
        DWORD length;
        WORD revision;
        WORD type;
    } head{};
    if (end - at < WIN_CERTIFICATE_HEAD) return fail(hidden);
    QC_CHECK(read_at(file, at, &head, WIN_CERTIFICATE_HEAD, "read installer signature"));
    if (head.length <= WIN_CERTIFICATE_HEAD || head.length > end - at || head.revision != WIN_CERT_REVISION_2_0 ||
        head.type != WIN_CERT_TYPE_PKCS_SIGNED_DATA)
        return fail(hidden);
    std::vector<BYTE> content(head.length - WIN_CERTIFICATE_HEAD);
    QC_CHECK(read_at(file, at + WIN_CERTIFICATE_HEAD, content.data(), static_cast<DWORD>(content.size()),
                     "read installer signature"));
    std::span<const BYTE> rest(content);
    auto value = der_next(rest);
    if (!value || value->tag != 0x30 || rest.size() >= 8 || std::ranges::any_of(rest, [](BYTE b) { return b != 0; }))
        return fail(hidden);
    const std::uint64_t aligned = (static_cast<std::uint64_t>(head.length) + 7) / 8 * 8;
    if (aligned != end - at) return fail(hidden);
    if (aligned > head.length) {  // the alignment bytes past the entry's own length
        std::array<BYTE, 8> pad{};
        const auto n = static_cast<DWORD>(aligned - head.length);
        QC_CHECK(read_at(file, at + head.length, pad.data(), n, "read installer signature"));
        if (std::any_of(pad.begin(), pad.begin() + n, [](BYTE b) { return b != 0; })) return fail(hidden);
    }
    return {};
}

// A signature says nothing of whether the file can run: a damaged header is signed as easily as a
// sound one, and such a file would be staged as verified and then fail at its start (or be
// hashed section by section to other bytes than the ones checked here). It must be a 64-bit
// program for this machine: a PE32+ executable for AMD64, an image size that holds its headers
// and sections, and every section's bytes inside the file, before its certificate table.
Status check_program_file(HANDLE file) {
    const Error not_program = make_error("the installer is not a program file");
    LARGE_INTEGER file_size{};
    if (!GetFileSizeEx(file, &file_size)) return fail_last("read the installer");
    const auto size = static_cast<std::uint64_t>(file_size.QuadPart);
    IMAGE_DOS_HEADER dos{};
    if (size < sizeof dos) return fail(not_program);
    QC_CHECK(read_at(file, 0, &dos, sizeof dos, "read the installer"));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) return fail(not_program);
    const auto nt_at = static_cast<std::uint64_t>(dos.e_lfanew);
    IMAGE_NT_HEADERS64 nt{};
    if (nt_at + sizeof nt > size) return fail(not_program);
    QC_CHECK(read_at(file, nt_at, &nt, sizeof nt, "read the installer"));
    const IMAGE_FILE_HEADER& fh = nt.FileHeader;
    const IMAGE_OPTIONAL_HEADER64& oh = nt.OptionalHeader;
    if (nt.Signature != IMAGE_NT_SIGNATURE || fh.Machine != IMAGE_FILE_MACHINE_AMD64 ||
        oh.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC || fh.SizeOfOptionalHeader < sizeof oh ||
        !(fh.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) || (fh.Characteristics & IMAGE_FILE_DLL) ||
        fh.NumberOfSections == 0 || fh.NumberOfSections > 96)
        return fail(not_program);
    if (oh.SizeOfImage == 0 || oh.SizeOfImage < oh.SizeOfHeaders || oh.SectionAlignment == 0 ||
        oh.SizeOfHeaders > size)
        return fail(not_program);
    // The section bytes end where the certificate table begins, or at the end of an unsigned file.
    std::uint64_t data_end = size;
    if (oh.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY) {
        const IMAGE_DATA_DIRECTORY& table = oh.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
        if (table.VirtualAddress != 0) data_end = std::min<std::uint64_t>(data_end, table.VirtualAddress);
    }
    std::vector<IMAGE_SECTION_HEADER> sections(fh.NumberOfSections);
    const std::uint64_t sections_at = nt_at + 4 + sizeof(IMAGE_FILE_HEADER) + fh.SizeOfOptionalHeader;
    const std::uint64_t sections_bytes = sections.size() * sizeof(IMAGE_SECTION_HEADER);
    if (sections_at + sections_bytes > size) return fail(not_program);
    QC_CHECK(read_at(file, sections_at, sections.data(), static_cast<DWORD>(sections_bytes), "read the installer"));
    for (const IMAGE_SECTION_HEADER& section : sections) {
        const std::uint64_t mapped = section.Misc.VirtualSize ? section.Misc.VirtualSize : section.SizeOfRawData;
        if (static_cast<std::uint64_t>(section.VirtualAddress) + mapped > oh.SizeOfImage) return fail(not_program);
        if (section.SizeOfRawData == 0) continue;
        if (static_cast<std::uint64_t>(section.PointerToRawData) + section.SizeOfRawData > data_end)
            return fail(not_program);
    }
    return {};
}

// All must pass. At launch the trust check goes first: a file that passed every check when
// it was staged and now meets a revocation cache that cannot answer is "try later", whatever
// else is wrong with it by then.
Status verify_handle(HANDLE file, const fs::path& path, TrustCheck check = TrustCheck::Staging) {
    if (check == TrustCheck::Staging) {
        QC_CHECK(check_certificate_table(file));
        QC_CHECK(check_program_file(file));
    }
    QC_CHECK(verify_trust(file, path, check));
    if (check != TrustCheck::Staging) {
        QC_CHECK(check_certificate_table(file));
        QC_CHECK(check_program_file(file));
    }
    return verify_signer(file);
}

// Deletes the partial file through the handle this staging created it with, so nothing put
// at its name meanwhile is deleted instead (a failure is ignored).
void delete_quietly(UniqueFile& file) {
    FILE_DISPOSITION_INFO del{TRUE};
    SetFileInformationByHandle(file.get(), FileDispositionInfo, &del, sizeof del);
    file.reset();
}

std::optional<std::wstring> final_path(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.assign(n + 1, L'\0');
    }
}

// Whether `h`, opened by `path` without following a link, is the file of that very name. Wine
// shows a Unix link as the file it names, and opens that file: only the final path tells.
bool opened_by_own_name(HANDLE h, const fs::path& path) {
    UniqueFile folder(CreateFileW(path.parent_path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return false;
    auto file_final = final_path(h);
    auto folder_final = final_path(folder.get());
    if (!file_final || !folder_final) return false;
    std::wstring expected = *folder_final;
    if (!expected.ends_with(L'\\')) expected += L'\\';
    expected += path.filename().wstring();
    return CompareStringOrdinal(file_final->c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Removes a partial or staged installer left from before. A link (or another reparse point)
// there is removed as the link itself; where the system reaches only the file a link names
// (Wine), nothing is removed and staging is refused: that file is never ours to delete or fill.
// Other failures are ignored (creating or renaming the file then tells).
Status remove_leftover(const fs::path& path, const char* context) {
    UniqueFile h(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return {};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) return {};
    const bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!reparse) {
        if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        if (!opened_by_own_name(h.get(), path)) return fail(make_error("the path is a link").context(context));
    }
    FILE_DISPOSITION_INFO del{TRUE};
    SetFileInformationByHandle(h.get(), FileDispositionInfo, &del, sizeof del);
    return {};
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

// Installers this process started: never removed by it while it runs.
std::mutex LAUNCHED_MUTEX;
std::vector<std::wstring> LAUNCHED;

bool launched_here(const fs::path& path) {
    std::lock_guard lock(LAUNCHED_MUTEX);
    return std::ranges::any_of(LAUNCHED, [&](const std::wstring& p) {
        return CompareStringOrdinal(p.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
}

// The files of the staging folder named `QuillcastSetup-*{suffix}`, other than `keep`.
std::vector<fs::path> other_installer_files(const fs::path& keep, std::wstring_view suffix) {
    std::vector<fs::path> out;
    const fs::path pattern = keep.parent_path() / (L"QuillcastSetup-*" + std::wstring(suffix));
    WIN32_FIND_DATAW found{};
    UniqueFind search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
    if (!search) return out;
    do {
        const std::wstring_view name = found.cFileName;
        // The pattern also matches short names (and ".exe" longer extensions): the long name must have the form itself.
        if (!name.starts_with(L"QuillcastSetup-") || !name.ends_with(suffix)) continue;
        if (CompareStringOrdinal(name.data(), static_cast<int>(name.size()), keep.filename().c_str(), -1, TRUE) ==
            CSTR_EQUAL)
            continue;
        out.push_back(keep.parent_path() / std::wstring(name));
    } while (FindNextFileW(search.get(), &found));
    return out;
}

// Partial installers of other versions, left by a staging that ended without cleaning up (the
// process was ended, the machine went down). One held by a staging in progress cannot be opened
// for deletion and stays; failures are ignored.
void remove_other_partials(const fs::path& keep) {
    for (const fs::path& p : other_installer_files(keep, L".exe.partial"))
        (void)remove_leftover(p, "remove an older partial installer");
}

// Every other staged installer: staging always takes the newest offer, so the others are
// older or withdrawn versions (up to the largest installer each). One being started cannot be opened for deletion (the launch holds it without delete
// sharing, a running program's file cannot be deleted) and one this process started is kept;
// failures are ignored.
void remove_other_staged(const fs::path& keep) {
    for (const fs::path& p : other_installer_files(keep, L".exe")) {
        if (launched_here(p)) continue;
        (void)remove_leftover(p, "remove an older staged installer");
        std::error_code ec;
        if (fs::exists(p, ec)) continue;
        std::lock_guard lock(STAGED_MUTEX);
        STAGED_DIGESTS.erase(p.wstring());
    }
}

// What holds a download name that a leftover's removal could not free: a folder made at it, or a
// file some other program keeps open (a delete then waits for it to let go); nothing when free.
std::optional<std::string_view> name_holder(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return "a file another program holds open";
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return "a folder";
    return "a file another program holds open";
}

// The words for a download name that stays taken: which, by what, and what the user can do.
Error blocked_name_error(const fs::path& path, std::string_view holder) {
    return make_error(fill("{} is taken by {}; {}, then check for updates again", path_utf8(path), holder,
                           holder == "a folder" ? "delete that folder"
                                                : "close the program that holds it (or restart Windows)"));
}

// A name beside `usual` that no one can have taken before: a random tag before its extension
// (".exe" or ".exe.partial"). None when it would not fit a plain path.
std::optional<fs::path> fresh_name(const fs::path& usual) {
    std::array<BYTE, 4> random{};
    if (BCryptGenRandom(nullptr, random.data(), ULONG(random.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return std::nullopt;
    std::wstring name = usual.filename().wstring();
    const std::size_t dot = name.find(L".exe");
    if (dot == std::wstring::npos) return std::nullopt;
    name.insert(dot, L"-" + to_wide(hex_lower(random)));
    fs::path fresh = usual.parent_path() / name;
    if (fresh.native().size() >= MAX_PATH) return std::nullopt;
    return fresh;
}

// The name to use in place of `usual`: itself once any leftover is gone, else (the name taken by
// a folder or a held file, which any program of the user can cause) a fresh name beside it, the
// log naming the taken one and what to do about it. An error when neither is free.
Result<fs::path> usable_download_name(const fs::path& usual, const char* context) {
    QC_CHECK(remove_leftover(usual, context));
    const auto holder = name_holder(usual);
    if (!holder) return usual;
    const Error taken = blocked_name_error(usual, *holder);
    auto fresh = fresh_name(usual);
    if (!fresh || name_holder(*fresh)) return fail(Error(taken).context(context));
    diag_log(fill("update: {}; the update goes on as {}", taken.text(), path_utf8(fresh->filename())));
    return *fresh;
}

// Downloads into the open partial file, checks it and renames it to the staged name; the digest.
Result<std::string> download_and_stage(HttpExchange& x, HANDLE file, std::string_view url, const fs::path& partial,
                                       fs::path& staged, bool verbose) {
    HttpBodyReader body = QC_TRY(HttpBodyReader::open(x, "read download body"));
    // Refused from its header: nothing of a body announced past the limit is downloaded.
    if (body.framing().length && *body.framing().length > MAX_INSTALLER_BYTES)
        return fail("download is larger than any Quillcast installer");
    const std::uint64_t length = verbose ? body.framing().length.value_or(0) : 0;  // 0: no progress
    std::optional<std::uint64_t> last_percent;
    std::vector<char> buf(DOWNLOAD_PIECE, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const DWORD got = static_cast<DWORD>(QC_TRY(body.read(buf.data(), buf.size())));
        if (got == 0) break;
        total += got;
        if (total > MAX_INSTALLER_BYTES) return fail("download is larger than any Quillcast installer");
        DWORD written = 0;
        if (!WriteFile(file, buf.data(), got, &written, nullptr) || written != got) return fail_last("write download");
        if (length > 0)
            if (auto percent = download_progress_to_print(total, length, last_percent))
                write_stderr_line(fill("  {}%", *percent));
    }
    if (total == 0) return fail("download was empty");
    x.close();

    std::string text = QC_TRY(fetch_published_sha256(url));
    std::string published = QC_TRY(parse_sha256_file(text));
    std::string computed = QC_TRY(sha256_of_handle(file));
    if (computed != published) return fail(installer_hash_mismatch(computed, published));
    QC_CHECK(verify_handle(file, partial));
    staged = QC_TRY(usable_download_name(staged, "stage verified installer"));
    QC_CHECK(rename_open_file(file, staged));
    return computed;
}

Result<fs::path> stage(std::string_view url, std::string_view version, bool verbose) {
    auto staged_opt = staged_installer_path(version);
    if (!staged_opt) return fail("find the temporary folder");
    fs::path staged = *staged_opt;
    remove_other_partials(partial_installer_path(staged));
    const fs::path partial = QC_TRY(usable_download_name(partial_installer_path(staged), "create download file"));

    auto parts = QC_TRY(split_https_url(url));
    // The installer's time limit grows with its size; the checksum's is fixed.
    HttpExchange x = QC_TRY(open_download_request(parts.host, parts.path, HttpDeadline::paced()));
    if (auto made = ensure_directory(partial.parent_path()); !made)
        return fail(std::move(made.error()).context("create download directory"));
    // Neither written nor deleted by anyone else while it is downloaded, checked and renamed; a new
    // file only, so a link put at its name meanwhile is never followed.
    UniqueFile file(CreateFileW(partial.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail_last("create download file");
    auto digest = download_and_stage(x, file.get(), url, partial, staged, verbose);
    if (!digest) {
        // Whatever failed, the partial file goes: left behind it would hold its space (up to the
        // largest installer) until the same version is downloaded again.
        delete_quietly(file);
        return fail(std::move(digest.error()));
    }
    file.reset();
    {
        std::lock_guard lock(STAGED_MUTEX);
        STAGED_DIGESTS[staged.wstring()] = *digest;
        STAGED_AS[staged_opt->wstring()] = staged;
    }
    remove_other_staged(staged);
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

// The digest of the BSD form "SHA256 (name) = <hex>" on the first line; none for other text.
std::optional<std::string> bsd_digest(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("SHA256 (")) return std::nullopt;
    // The name may hold ") = " itself: the digest follows the last one.
    const std::size_t eq = line.rfind(") = ");
    if (eq == std::string_view::npos || eq < 7) return std::nullopt;
    return first_token(line.substr(eq + 4));
}

}  // namespace

PublicKeyStrength public_key_strength(std::string_view algorithm_oid, std::span<const unsigned char> parameters,
                                      std::span<const unsigned char> key) {
    PublicKeyStrength out;
    if (algorithm_oid == szOID_RSA_RSA || algorithm_oid == szOID_RSA_SSA_PSS) {
        // RSAPublicKey: the modulus, then the public exponent.
        out.kind = "RSA";
        std::span<const BYTE> rest = key;
        auto sequence = der_expect(rest, 0x30);
        std::span<const BYTE> fields = sequence ? sequence->content : std::span<const BYTE>{};
        auto modulus = der_expect(fields, 0x02);
        out.bits = modulus ? integer_bits(modulus->content) : 0;
        out.strong = out.bits >= MIN_RSA_KEY_BITS;
        return out;
    }
    if (algorithm_oid == szOID_ECC_PUBLIC_KEY) {
        out.kind = "EC";
        std::span<const BYTE> rest = parameters;
        auto curve = der_expect(rest, 0x06);
        const std::string curve_id = curve ? oid_text(curve->content) : std::string();
        static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> curves = {{
            {"1.2.840.10045.3.1.1", 192}, {"1.3.132.0.33", 224}, {"1.2.840.10045.3.1.7", 256},
            {"1.3.132.0.34", 384},        {"1.3.132.0.35", 521},
        }};
        for (const auto& [id, bits] : curves)
            if (id == curve_id) out.bits = bits;
        // A curve not among the named ones is not known to be strong.
        if (out.bits == 0) out.kind = fill("EC on the curve {}", curve_id.empty() ? "(none)" : curve_id);
        out.strong = out.bits >= MIN_EC_KEY_BITS;
        return out;
    }
    out.kind = fill("of the kind {}", algorithm_oid.empty() ? "(none)" : algorithm_oid);
    return out;
}

std::string key_words(const PublicKeyStrength& key) {
    if (key.bits == 0) return key.kind;
    return fill("{} {} bits", key.kind, key.bits);
}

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

std::string staged_installer_name(std::string_view version) {
    std::string readable = sanitize_installer_version(version);
    if (readable.size() > STAGED_NAME_VERSION_CHARS) {
        readable.resize(STAGED_NAME_VERSION_CHARS);
        while (readable.size() > 1 && readable.back() == '.') readable.pop_back();
    }
    // The digest tells apart versions whose readable parts are the same.
    auto digest = digest_of(BCRYPT_SHA256_ALGORITHM,
                            std::span<const BYTE>(reinterpret_cast<const BYTE*>(version.data()), version.size()));
    const std::string hex = digest ? hex_lower(std::span<const BYTE>(*digest).first(6)) : "000000000000";
    return "QuillcastSetup-" + readable + "-" + hex + ".exe";
}

std::optional<fs::path> staged_installer_path(std::string_view version) {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    fs::path staged = fs::path(std::wstring(tmp, n)) / to_wide(staged_installer_name(version));
    // The partial file's name is the longest: it must fit a plain path.
    if (partial_installer_path(staged).native().size() >= MAX_PATH) return std::nullopt;
    return staged;
}

std::optional<fs::path> staged_installer_for(std::string_view version) {
    const auto usual = staged_installer_path(version);
    if (!usual) return std::nullopt;
    std::error_code ec;
    {
        std::lock_guard lock(STAGED_MUTEX);
        if (auto it = STAGED_AS.find(usual->wstring()); it != STAGED_AS.end() && fs::is_regular_file(it->second, ec))
            return it->second;
    }
    if (fs::is_regular_file(*usual, ec)) return usual;
    return std::nullopt;
}

std::optional<std::uint64_t> download_progress_to_print(std::uint64_t written, std::uint64_t length,
                                                       std::optional<std::uint64_t>& last) {
    std::uint64_t percent = std::min<std::uint64_t>(written * 100 / length, 100);
    bool print = percent != last && percent % 25 == 0;
    last = percent;
    return print ? std::optional<std::uint64_t>(percent) : std::nullopt;
}

std::string checksum_url(std::string_view download_url) {
    download_url = download_url.substr(0, download_url.find('#'));
    const std::size_t query = download_url.find('?');
    std::string url(download_url.substr(0, query));
    url += ".sha256";
    if (query != std::string_view::npos) url += download_url.substr(query);
    return url;
}

fs::path partial_installer_path(const fs::path& staged) {
    fs::path p = staged;
    p += L".partial";
    return p;
}

Error installer_hash_mismatch(std::string_view computed, std::string_view published) {
    return make_error(fill("installer hash {} does not match published {}", computed, published))
        .with_own_words("installer hash does not match published");
}

Error installer_signer_mismatch(std::string_view signer) {
    // The name comes from the downloaded file.
    return make_error(fill("installer is signed by {}, not Quillcast", visible_text(signer, 100)))
        .with_own_words("installer is signed by another name, not Quillcast");
}

Result<std::string> parse_sha256_file(std::string_view text) {
    if (is_utf16_text(text)) return fail(make_error("checksum file is UTF-16 text, not UTF-8"));
    text = without_utf8_bom(text);
    std::string token = ascii_lower(bsd_digest(text).value_or(first_token(text)));
    if (token.empty()) return fail(make_error("checksum file is empty"));
    bool hex = token.size() == 64;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
    if (!hex) return fail(make_error("checksum file does not contain a SHA-256"));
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

TrustRevocation trust_revocation(TrustCheck check) noexcept {
    if (check == TrustCheck::Launch) return {WTD_REVOKE_WHOLECHAIN, WTD_CACHE_ONLY_URL_RETRIEVAL};
    return {WTD_REVOKE_WHOLECHAIN, 0};
}

bool is_revocation_unavailable(const Error& e) noexcept {
    return e.source == ErrorSource::HResult && (e.code == static_cast<std::uint32_t>(CERT_E_REVOCATION_FAILURE) ||
                                                e.code == static_cast<std::uint32_t>(CRYPT_E_REVOCATION_OFFLINE));
}

void set_trust_call_for_testing(TrustCall call) noexcept { TRUST_CALL.store(call); }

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
        std::lock_guard lock(STAGED_MUTEX);
        if (auto it = STAGED_DIGESTS.find(path.wstring()); it != STAGED_DIGESTS.end()) staged_digest = it->second;
    }
    if (staged_digest) {
        std::string now = QC_TRY(sha256_of_handle(file.get()));
        if (now != *staged_digest) return fail(make_error("staged installer changed since it was verified"));
    }
    QC_CHECK(verify_handle(file.get(), path, TrustCheck::Launch));

    std::wstring app = path.wstring();
    std::wstring command = L"\"" + app + L"\" " + to_wide(INSTALLER_SILENT_SWITCHES);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    {
        // Registered before the start, so no staging in this process removes it meanwhile.
        std::lock_guard lock(LAUNCHED_MUTEX);
        LAUNCHED.push_back(app);
    }
    if (!CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        const DWORD error = GetLastError();
        {
            // Not started: a later staging may remove it again.
            std::lock_guard lock(LAUNCHED_MUTEX);
            std::erase(LAUNCHED, app);
        }
        return fail(win32_error(error, "could not start the installer"));
    }
    // The installer runs on by itself: its handles are let go at once.
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    return {};
}

}  // namespace qc
