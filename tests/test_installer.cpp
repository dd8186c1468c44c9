// Update installers against the local HTTPS test service: signature verdicts, staging,
// the developer switches that stage and install, and the silent start.
#include "completion.h"
#include "config.h"
#include "installer.h"
#include "record.h"
#include "resident_harness.h"
#include "service.h"
#include "telemetry.h"
#include "update.h"
#include "window.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include <wintrust.h>

using namespace qc;
using namespace qc::test;

namespace {

fs::path www(const wchar_t* name) { return service_dir() / L"www" / name; }
using Installer = ServiceTest;

}  // namespace

TEST(InstallerRules, UrlsChecksumsAndNames) {
    struct UrlCase {
        const char* url;
        const char* host;  // null: refused with `error`
        const char* path;
        const char* error;
    };
    std::vector<UrlCase> urls = {
        {"https://dl.example/a/setup.exe?x=1", "dl.example", "/a/setup.exe?x=1", nullptr},
        {"https://dl.example", "dl.example", "/", nullptr},
        {"http://dl.example/a", nullptr, nullptr, "update URL must be HTTPS"},
        // A scheme is case-insensitive.
        {"HTTPS://dl.example/a", "dl.example", "/a", nullptr},
        {"hTtPs://dl.example/a", "dl.example", "/a", nullptr},
        {"HTTP://dl.example/a", nullptr, nullptr, "update URL must be HTTPS"},
        {"https:/dl.example/a", nullptr, nullptr, "update URL must be HTTPS"},
        {"https://", nullptr, nullptr, "update URL host is not usable"},
        {"https:///a", nullptr, nullptr, "update URL host is not usable"},
        {"https://dl.example:8443/a", nullptr, nullptr, "update URL host is not usable"},
        {"https://me@dl.example/a", nullptr, nullptr, "update URL host is not usable"},
        {"https://user:pass@dl.example/a", nullptr, nullptr, "update URL host is not usable"},
        {"https://updates.quillcast.app@localhost/a", nullptr, nullptr, "update URL host is not usable"},
        // A "\\" is no character of a URL: one reader takes it for a path, another for the name.
        {"https://localhost\\@evil.example/a", nullptr, nullptr, "update URL holds a character no URL may hold (U+005C)"},
        {"https://dl.example/a\r\nX-Evil: 1", nullptr, nullptr, "update URL holds a blank or a control character"},
        {"https://dl.example/a b", nullptr, nullptr, "update URL holds a blank or a control character"},
        // Only what RFC 3986 lets a URL hold: a quote would end a browser's quoted argument, a
        // direction control shows the URL as other than it is; escaped, they are the same.
        {"https://localhost/setup.exe?a=\"&calc", nullptr, nullptr,
         "update URL holds a character no URL may hold (U+0022)"},
        {"https://dl.example/a<b>", nullptr, nullptr, "update URL holds a character no URL may hold (U+003C)"},
        {"https://dl.example/a{b}", nullptr, nullptr, "update URL holds a character no URL may hold (U+007B)"},
        {"https://dl.example/setup\xE2\x80\xAE" "exe.msi", nullptr, nullptr,
         "update URL holds a character no URL may hold (U+202E)"},
        {"https://dl.example/caf\xC3\xA9.exe", nullptr, nullptr, "update URL holds a character no URL may hold (U+00E9)"},
        {"https://dl.example/setup%E2%80%AEexe.msi", nullptr, nullptr,
         "update URL holds an escaped formatting or direction character (U+202E)"},
        {"https://dl.example/a%e2%80%8bb", nullptr, nullptr,
         "update URL holds an escaped formatting or direction character (U+200B)"},
        {"https://dl.example/a?x=%22%26calc", nullptr, nullptr,
         "update URL holds an escaped blank, quote or control character (U+0022)"},
        {"https://dl.example/a%20b", nullptr, nullptr,
         "update URL holds an escaped blank, quote or control character (U+0020)"},
        {"https://dl.example/a%0D%0AX-Evil:%201", nullptr, nullptr,
         "update URL holds an escaped blank, quote or control character (U+000D)"},
        {"https://dl.example/a%zz", nullptr, nullptr, "update URL holds a \"%\" that begins no escape of two hex digits"},
        {"https://dl.example/a%2", nullptr, nullptr, "update URL holds a \"%\" that begins no escape of two hex digits"},
        // Escapes of anything else are a URL's own business.
        {"https://dl.example/caf%C3%A9/setup%2Bx.exe", "dl.example", "/caf%C3%A9/setup%2Bx.exe", nullptr},
        {"https://dl.example/a-._~!$&'()*+,;=:@/b?c=[d]", "dl.example", "/a-._~!$&'()*+,;=:@/b?c=[d]", nullptr},
        // The fragment is never sent; a query may follow the host at once.
        {"https://dl.example/a/setup.exe?x=1#frag", "dl.example", "/a/setup.exe?x=1", nullptr},
        {"https://dl.example#frag", "dl.example", "/", nullptr},
        {"https://dl.example?x=1", "dl.example", "/?x=1", nullptr},
        // An offered installer's host is a name, never an address.
        {"https://127.0.0.1/setup.exe", nullptr, nullptr, "update URL host is a numeric address, not a name"},
        {"https://2130706433/setup.exe", nullptr, nullptr, "update URL host is a numeric address, not a name"},
        {"https://downloads/setup.exe", nullptr, nullptr, "update URL host is not a full domain name"},
    };
    for (const auto& c : urls) {
        auto r = split_https_url(c.url);
        if (!c.host) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error().text(), c.error) << c.url;
            continue;
        }
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->path, c.path);
    }
    std::string digest(64, 'a');
    struct SumCase {
        std::string text;
        const char* result;  // digest, or the error
        bool ok;
    };
    std::vector<SumCase> sums = {
        {std::string(64, 'A') + "  QuillcastSetup.exe\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
        {"\xE2\x80\x83\t" + digest, digest.c_str(), true},
        {digest + "\xC2\xA0name", digest.c_str(), true},
        {" \t\r\n", "checksum file is empty", false},
        {"", "checksum file is empty", false},
        {std::string(63, 'a'), "checksum file does not contain a SHA-256", false},
        {std::string(65, 'a'), "checksum file does not contain a SHA-256", false},
        {std::string(63, 'a') + "g", "checksum file does not contain a SHA-256", false},
        // A UTF-8 byte-order mark before the digest, and the BSD form.
        {"\xEF\xBB\xBF" + digest + "  QuillcastSetup.exe\r\n", digest.c_str(), true},
        {"SHA256 (QuillcastSetup.exe) = " + std::string(64, 'B') + "\n", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", true},
        {"\xEF\xBB\xBFSHA256 (a) = b) = " + digest + "\r\n", digest.c_str(), true},
        {"SHA256 (QuillcastSetup.exe) = " + std::string(63, 'a'), "checksum file does not contain a SHA-256", false},
        {"MD5 (QuillcastSetup.exe) = " + std::string(32, 'a'), "checksum file does not contain a SHA-256", false},
        // UTF-16, with or without its byte-order mark, is named as such.
        {std::string("\xFF\xFE") + std::string("a\0", 2), "checksum file is UTF-16 text, not UTF-8", false},
        {std::string("\xFE\xFF") + std::string("\0a", 2), "checksum file is UTF-16 text, not UTF-8", false},
        {std::string("a\0a\0", 4), "checksum file is UTF-16 text, not UTF-8", false},
    };
    for (const auto& c : sums) {
        auto r = parse_sha256_file(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        EXPECT_EQ(r ? *r : r.error().text(), c.result);
    }
    struct NameCase {
        const char* version;
        const char* reduced;
    };
    for (auto c : std::vector<NameCase>{{"1.4.0", "1.4.0"}, {"1.4.0-rc.1", "1.4.0rc.1"}, {"...", "pending"},
                                        {"---", "pending"}, {"..1..2..", "1.2"}, {"2.0.0+b\u00e9ta", "2.0.0bta"}})
        EXPECT_EQ(sanitize_installer_version(c.version), c.reduced) << c.version;
    auto staged = staged_installer_path("1.4.0-rc.1");
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->filename(), L"QuillcastSetup-1.4.0rc.1-6b322f78f7bd.exe");
    EXPECT_EQ(partial_installer_path(*staged).filename(), L"QuillcastSetup-1.4.0rc.1-6b322f78f7bd.exe.partial");
}

namespace {

// One DER element of `tag` around `content` (lengths up to 65,535).
std::string der(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) out += static_cast<char>(content.size());
    else if (content.size() < 0x100) out += std::string{'\x81', static_cast<char>(content.size())};
    else out += std::string{'\x82', static_cast<char>(content.size() >> 8), static_cast<char>(content.size() & 0xFF)};
    return out + content;
}

// An RSA public key (RSAPublicKey) whose modulus is `bits` long, its top bit set.
std::string rsa_key(std::size_t bits) {
    std::string modulus(1, '\0');  // a positive INTEGER whose top byte has its high bit set
    const std::size_t top_bits = bits % 8 == 0 ? 8 : bits % 8;
    modulus += static_cast<char>(1u << (top_bits - 1));
    modulus += std::string((bits - top_bits) / 8, '\xA5');
    return der(0x30, der(0x02, modulus) + der(0x02, std::string("\x01\x00\x01", 3)));
}

std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

TEST(InstallerRules, KeysAreWeighedByKindAndSize) {
    const std::string p256 = der(0x06, "\x2A\x86\x48\xCE\x3D\x03\x01\x07");  // 1.2.840.10045.3.1.7
    const std::string p384 = der(0x06, std::string("\x2B\x81\x04\x00\x22", 5));               // 1.3.132.0.34
    const std::string p224 = der(0x06, std::string("\x2B\x81\x04\x00\x21", 5));               // 1.3.132.0.33
    const std::string p192 = der(0x06, "\x2A\x86\x48\xCE\x3D\x03\x01\x01");  // 1.2.840.10045.3.1.1
    // 1.3.132.0.10: 256 bits, but not a curve named here.
    const std::string k256 = der(0x06, std::string("\x2B\x81\x04\x00\x0A", 5));
    struct Case {
        const char* algorithm;
        std::string parameters;
        std::string key;
        const char* words;
        bool strong;
    };
    const std::string no_params = der(0x05, "");
    const Case cases[] = {
        {"1.2.840.113549.1.1.1", no_params, rsa_key(512), "RSA 512 bits", false},
        {"1.2.840.113549.1.1.1", no_params, rsa_key(1024), "RSA 1024 bits", false},
        {"1.2.840.113549.1.1.1", no_params, rsa_key(2047), "RSA 2047 bits", false},
        {"1.2.840.113549.1.1.1", no_params, rsa_key(2048), "RSA 2048 bits", true},
        {"1.2.840.113549.1.1.1", no_params, rsa_key(4096), "RSA 4096 bits", true},
        {"1.2.840.113549.1.1.10", "", rsa_key(3072), "RSA 3072 bits", true},
        {"1.2.840.113549.1.1.1", no_params, "\x30\x00", "RSA", false},  // no modulus at all
        {"1.2.840.10045.2.1", p256, std::string(65, '\x04'), "EC 256 bits", true},
        {"1.2.840.10045.2.1", p384, std::string(97, '\x04'), "EC 384 bits", true},
        {"1.2.840.10045.2.1", p224, std::string(57, '\x04'), "EC 224 bits", false},
        {"1.2.840.10045.2.1", p192, std::string(49, '\x04'), "EC 192 bits", false},
        {"1.2.840.10045.2.1", k256, std::string(65, '\x04'), "EC on the curve 1.3.132.0.10", false},
        {"1.2.840.10045.2.1", "", std::string(65, '\x04'), "EC on the curve (none)", false},
        {"1.2.840.10040.4.1", "", std::string(128, '\x01'), "of the kind 1.2.840.10040.4.1", false},  // DSA
    };
    for (const auto& c : cases) {
        const PublicKeyStrength k = public_key_strength(c.algorithm, bytes(c.parameters), bytes(c.key));
        EXPECT_EQ(key_words(k), c.words) << c.algorithm;
        EXPECT_EQ(k.strong, c.strong) << key_words(k);
    }
}

TEST(InstallerRules, ProgressLinesAtQuarters) {
    auto printed = [](std::uint64_t length, std::vector<std::uint64_t> pieces) {
        std::vector<std::uint64_t> out;
        std::optional<std::uint64_t> last;
        std::uint64_t written = 0;
        for (auto p : pieces)
            if (auto pct = download_progress_to_print(written += p, length, last)) out.push_back(*pct);
        return out;
    };
    EXPECT_EQ(printed(1000, {300, 300, 300, 100}), (std::vector<std::uint64_t>{100}));
    EXPECT_EQ(printed(1000, {5, 245, 250, 250, 250}), (std::vector<std::uint64_t>{0, 25, 50, 75, 100}));
    EXPECT_EQ(printed(1000, {250, 1, 1}), (std::vector<std::uint64_t>{25}));  // 25 again is not repeated
    EXPECT_EQ(printed(100, {100, 50}), (std::vector<std::uint64_t>{100}));   // longer than announced: at most 100
}

namespace {

// The line that gives `path`'s verdict in a run of --verify-signature-test, or "".
std::string verdict_line(const std::string& output, const std::string& path) {
    for (const std::string& line : text_lines(output))
        for (const char* word : {"ACCEPT ", "REJECT "}) {
            const std::string head = word + path;
            if (line.starts_with(head) && (line.size() == head.size() || line.compare(head.size(), 2, ": ") == 0))
                return line;
        }
    return "";
}

}  // namespace

TEST_F(Installer, SignatureVerdicts) {
    struct Case {
        const wchar_t* file;
        const char* verdict;  // what follows "REJECT <path>: ", or null for ACCEPT
    };
    std::vector<Case> cases = {
        {L"setup.exe", nullptr},
        {L"unsigned.exe", "installer signature is not valid (0x800B0100)"},
        {L"tampered.exe", "installer signature is not valid (0x80096010)"},
        {L"wrongname.exe", "installer is signed by quillcast, not Quillcast"},
        {L"selfsigned.exe", "installer signer is not trusted (certificate chain status 0x"},
        // The right name and a trusted root, but a certificate allowed only to authenticate servers.
        {L"serveronly.exe", "installer signer is not trusted (certificate chain status 0x00000010)"},
        // A usage limit anywhere in the chain holds for what is under it.
        {L"mid-serveronly.exe", "installer signer is not trusted (certificate chain status 0x00000010)"},
        {L"mid-codesigning.exe", nullptr},
        // A signature is checked when it was made: at its time stamp when it has one, else now.
        {L"setup-stamped.exe", nullptr},
        {L"expired.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"expired-stamped.exe", nullptr},  // stamped in 2020, while the certificate was valid
        {L"expired-stamped-late.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        // A token over some other signature is no time stamp of this one.
        {L"expired-stamped-other.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                       "time stamp ignored: it stamps another signature"},
        // A stamp dated after now (2041, for a certificate valid from 2040) proves nothing.
        {L"future-stamped.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                "time stamp ignored: its time is in the future"},
        // Only an authority made to stamp time and nothing else can date a signature: one without
        // usages, with code signing beside stamping (critical or not), with any usage beside it,
        // whose key may only encipher keys, or a certificate authority, is no authority.
        {L"expired-stamped-noeku.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                       "time stamp ignored: its authority is not made only to stamp time"},
        {L"expired-stamped-critical-mixed.exe",
         "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"expired-stamped-mixed.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"expired-stamped-any.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"expired-stamped-keyenc.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"expired-stamped-ca.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        // A signer allowed to sign code and stamp time cannot date its own signature, in either form.
        {L"selfstamped.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"selfcountersigned.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        // The legacy Authenticode countersignature counts as a stamp, held to the same rules.
        {L"expired-countersigned.exe", nullptr},
        {L"expired-countersigned-late.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        {L"expired-countersigned-noeku.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        // Every stamp is looked at, whatever its place: one valid stamp dates the signature, as two
        // attributes or as two values of one, beside a late one or one over another digest.
        {L"stamps-good-late.exe", nullptr},
        {L"stamps-late-good.exe", nullptr},
        {L"stamp-values-good-wrong.exe", nullptr},
        {L"stamp-values-wrong-good.exe", nullptr},
        {L"stamps-late-wrong.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                   "time stamp ignored: it stamps another signature"},
        {L"stamp-values-wrong-late.exe", "installer signer is not trusted (certificate chain status 0x00000001)"},
        // Weak digests, named.
        {L"md5.exe", "installer signature uses the weak digest MD5"},
        {L"sha1.exe", "installer signature uses the weak digest SHA-1"},
        // Nothing rides along with the signature but its stamps.
        {L"unsigned-attribute.exe", "installer signature carries unsigned data (1.3.6.1.4.1.55555.1.1)"},
        {L"unauthenticated-blob.exe", "installer signature carries unsigned data (1.3.6.1.4.1.42921.1.2.1)"},
        {L"nested-selfsigned.exe", "installer signature carries a nested signature"},
        {L"nested-serveronly.exe", "installer signature carries a nested signature"},
        // Keys a forger could break sign nothing: the signer's, its authority's below the root.
        {L"weak512.exe", "installer signer key is RSA 512 bits"},
        {L"weak1024.exe", "installer signer key is RSA 1024 bits"},
        {L"mid-weak.exe", "installer signer's certificate authority key is RSA 1024 bits"},
        // A stamp that does not count is named with its reason: a weak authority key (as a token
        // and as a countersignature), an authority expired or untrusted then, a weak imprint.
        {L"expired-stamped-weak.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                      "time stamp ignored: its authority key is RSA 512 bits"},
        {L"expired-countersigned-weak.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                            "time stamp ignored: its authority key is RSA 512 bits"},
        {L"expired-stamped-weak-mid.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                          "time stamp ignored: its authority's certificate authority key is RSA "
                                          "1024 bits"},
        {L"expired-stamped-expiredtsa.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                            "time stamp ignored: its authority was not valid at the time it stamped"},
        {L"expired-stamped-untrusted.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                           "time stamp ignored: its authority is not trusted (certificate chain status"},
        {L"expired-stamped-sha1-imprint.exe", "installer signer is not trusted (certificate chain status 0x00000001); "
                                              "time stamp ignored: its imprint uses the weak digest SHA-1"},
        // Only a program this machine can start is checked further.
        {L"pe-machine.exe", "the installer is not a program file"},
        {L"pe-sizeofimage.exe", "the installer is not a program file"},
        {L"pe-section-past-end.exe", "the installer is not a program file"},
        // The signer is its one common name: never the organisation, never the first of two.
        {L"noname.exe", "installer signer's certificate names no common name"},
        {L"twonames.exe", "installer signer's certificate names 2 common names, not one"},
        // A name that only looks like Quillcast is shown as it is: a trailing blank, a zero-width
        // space, a Cyrillic letter.
        {L"name-blank.exe", "installer is signed by Quillcast\\u0020, not Quillcast"},
        {L"name-zwsp.exe", "installer is signed by Quillcast\\u200B, not Quillcast"},
        {L"name-cyrillic.exe", "installer is signed by Quill\\u0441ast, not Quillcast"},
        // A signer that could issue certificates of its own signs nothing, whatever its name.
        {L"signer-ca.exe", "installer signer's certificate is a certificate authority (basic constraints CA:TRUE)"},
        {L"signer-ca-only.exe", "installer signer's certificate is a certificate authority (basic constraints CA:TRUE)"},
        {L"signer-certsign.exe", "installer signer's certificate may sign certificates (key usage keyCertSign)"},
        // The old basic-constraints extension makes an authority as the current one does, critical
        // or not, whatever a current one beside it says.
        {L"signer-oldca.exe", "installer signer's certificate is a certificate authority (the old basic constraints, "
                              "2.5.29.10)"},
        {L"signer-oldca-critical.exe", "installer signer's certificate is a certificate authority (the old basic "
                                       "constraints, 2.5.29.10)"},
        {L"signer-oldca-newfalse.exe", "installer signer's certificate is a certificate authority (the old basic "
                                       "constraints, 2.5.29.10)"},
        // An end certificate named Quillcast issued by an authority named Quillcast: that authority
        // could issue any number of them.
        {L"namesake-ca.exe", "a certificate above the installer signer is also named Quillcast: an authority of "
                             "that name could issue another"},
        {L"namesake-two-up.exe", "a certificate above the installer signer is also named Quillcast: an authority "
                                 "of that name could issue another"},
        // The file's digest and the signer's are one algorithm.
        {L"digests-disagree.exe", "installer signature digests disagree (SHA-256 for the file, SHA-384 for the signer)"},
    };
    std::vector<std::string> args{"--verify-signature-test"};
    for (const auto& c : cases) args.push_back(path_utf8(www(c.file)));
    auto r = run_quillcast_at(quillcast_local_exe(), args);
    EXPECT_EQ(r.code, 0) << r.output;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& path = args[i + 1];
        const std::string line = verdict_line(r.output, path);
        if (!cases[i].verdict) EXPECT_EQ(line, "ACCEPT " + path) << r.output;
        else EXPECT_TRUE(line.starts_with("REJECT " + path + ": " + cases[i].verdict)) << line << "\n" << r.output;
    }
}

namespace {

// Where the certificate table's entry (address, size) sits in a PE32+ file's bytes.
std::size_t security_directory_at(const std::string& pe) {
    IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, pe.data(), sizeof dos);
    const std::size_t optional_at = static_cast<std::size_t>(dos.e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER);
    return optional_at + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) +
           IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

}  // namespace

TEST_F(Installer, BytesHiddenInTheCertificateTableAreRefused) {
    const std::string signed_file = read_text(www(L"setup.exe"));
    const std::size_t dir_at = security_directory_at(signed_file);
    const std::uint32_t table_at = u32_at(signed_file, dir_at);
    const std::uint32_t table_size = u32_at(signed_file, dir_at + 4);
    ASSERT_GT(table_at, 0u);
    ASSERT_EQ(std::size_t(table_at) + table_size, signed_file.size()) << "the fixture's table is not at its end";
    const std::string hidden(4096, 'H');
    // A second entry in the form of a signature entry, holding no signature.
    std::string fake_entry(8, '\0');
    put_u32(fake_entry, 0, 8 + 4096);
    fake_entry[4] = 0x00, fake_entry[5] = 0x02, fake_entry[6] = 0x02, fake_entry[7] = 0x00;
    fake_entry += std::string(4096, '\0');
    // A second entry shaped as a signature: one DER sequence, its content any bytes at all.
    std::string sequence_entry(8, '\0');
    put_u32(sequence_entry, 0, 8 + 4 + 4096);
    sequence_entry[4] = 0x00, sequence_entry[5] = 0x02, sequence_entry[6] = 0x02, sequence_entry[7] = 0x00;
    sequence_entry += std::string("\x30\x82\x10\x00", 4) + hidden + std::string(4, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
    };
    auto grown = [&](const std::string& tail, bool grow_table, bool grow_entry) {
        std::string b = signed_file + tail;
        if (grow_table) put_u32(b, dir_at + 4, table_size + static_cast<std::uint32_t>(tail.size()));
        if (grow_entry) put_u32(b, table_at, u32_at(b, table_at) + static_cast<std::uint32_t>(tail.size()));
        return b;
    };
    std::vector<Case> cases = {
        {"as signed", signed_file, true},
        {"bytes inside the table", grown(hidden, true, false), false},
        {"bytes inside the table and its entry", grown(hidden, true, true), false},
        {"bytes after the table", grown(hidden, false, false), false},
        {"a second entry that holds no signature", grown(fake_entry, true, false), false},
        {"a second entry that holds a sequence of hidden bytes", grown(sequence_entry, true, false), false},
        {"an unaligned table", grown(std::string(4, '\0'), true, true), false},
    };
    const fs::path dir = fresh_temp_dir("certificate-table");
    std::vector<std::string> args{"--verify-signature-test"};
    for (const auto& c : cases) {
        const fs::path file = dir / path_from_utf8(std::string(c.name) + ".exe");
        write_text(file, c.bytes);
        args.push_back(path_utf8(file));
    }
    auto r = run_quillcast_at(quillcast_local_exe(), args);
    EXPECT_EQ(r.code, 0) << r.output;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& path = args[i + 1];
        const std::string line = verdict_line(r.output, path);
        if (cases[i].accepted) EXPECT_EQ(line, "ACCEPT " + path) << cases[i].name << ": " << r.output;
        else
            EXPECT_EQ(line, "REJECT " + path + ": installer signature table holds more than its signatures")
                << cases[i].name << ": " << r.output;
    }
}

TEST_F(Installer, StageTestVerifiesHashAndSignature) {
    remove_staged_installer("probe");
    auto r = run_quillcast_at(quillcast_local_exe(), {"--update-stage-test", "https://localhost/setup.exe"});
    EXPECT_EQ(r.code, 0) << r.output;
    auto staged = *staged_installer_path("probe");
    std::string size = std::to_string(fs::file_size(www(L"setup.exe")));
    EXPECT_NE(r.output.find("staging probe from https://localhost/setup.exe\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  100%\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("verified hash + signature: " + path_utf8(staged) + " (" + size + " bytes)\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("not installing (probe only)\n"), std::string::npos) << r.output;
    EXPECT_TRUE(read_text(staged) == read_text(www(L"setup.exe")));
    EXPECT_FALSE(fs::exists(partial_installer_path(staged)));
    EXPECT_FALSE(fs::exists(installer_command_record(staged))) << "a probe started the installer";
    auto gets = requests_to("/setup.exe.sha256");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back()["headers"]["cache-control"], "no-cache");
}

TEST_F(Installer, StageAndInstallWithoutAUrlAskTheUpdateService) {
    serve_file("version.json", R"({"version":"0.20.0","download":"https://localhost/setup.exe"})");
    auto r = run_quillcast_at(quillcast_local_exe(), {"--update-stage-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("already current at 0.20.0\n"), std::string::npos) << r.output;
    r = run_quillcast_at(quillcast_local_exe(), {"--update-install-now"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("no newer version published"), std::string::npos) << r.output;

    remove_staged_installer("0.22.0");
    serve_file("version.json", R"({"version":"0.22.0","download":"https://localhost/setup.exe"})");
    r = run_quillcast_at(quillcast_local_exe(), {"--update-stage-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("staging 0.22.0 from https://localhost/setup.exe\n"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(*staged_installer_path("0.22.0")));
}

TEST_F(Installer, WrongHashRemovesThePartialAndKeepsTheStagedFile) {
    remove_staged_installer("7.0.0");
    auto first = stage_update("https://localhost/setup.exe", "7.0.0");
    ASSERT_TRUE(first) << first.error().text();
    serve_file("badhash.exe", read_text(www(L"setup.exe")));
    serve_file("badhash.exe.sha256", std::string(64, '0') + "  badhash.exe\n");
    auto second = stage_update("https://localhost/badhash.exe", "7.0.0");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text().starts_with("installer hash "));
    EXPECT_TRUE(second.error().text().ends_with(" does not match published " + std::string(64, '0')));
    EXPECT_EQ(classify_failure(second.error()), FailureKind::ChecksumMismatch);
    EXPECT_EQ(failure_kind_name(classify_failure(second.error())), "checksum_mismatch");
    EXPECT_FALSE(fs::exists(partial_installer_path(*first)));
    EXPECT_TRUE(read_text(*first) == read_text(www(L"setup.exe"))) << "the older staged file was lost";

    struct Case {
        std::string url;
        std::string error;
        FailureKind kind;  // what its failure event reports
    };
    serve_file("nosum.exe", read_text(www(L"unsigned.exe")));
    serve_file("bigsum.exe", read_text(www(L"setup.exe")));
    serve_file("bigsum.exe.sha256", std::string(4097, ' '));
    serve_file("fullsum.exe", read_text(www(L"setup.exe")));
    serve_file("fullsum.exe.sha256", std::string(4096 - 64, ' ') + std::string(64, 'f'));
    std::vector<Case> cases = {
        {"https://localhost/bigsum.exe", "checksum response is too large", FailureKind::Verification},
        {"https://localhost/fullsum.exe",
         "installer hash " + sha256_file_hex(www(L"setup.exe")).value() + " does not match published " + std::string(64, 'f'),
         FailureKind::ChecksumMismatch},
        {"https://localhost/unsigned.exe", "installer signature is not valid (0x800B0100)", FailureKind::Verification},
        {"https://localhost/unsigned-attribute.exe",
         "installer signature carries unsigned data (1.3.6.1.4.1.55555.1.1)", FailureKind::Verification},
        // The checksum's own download is named as such, not taken for the installer's.
        {"https://localhost/nosum.exe", "checksum download returned HTTP 404", FailureKind::Network},
        // Nothing is staged for a weak signer, a program that cannot start, or an address.
        {"https://localhost/weak512.exe", "installer signer key is RSA 512 bits", FailureKind::Verification},
        {"https://localhost/pe-sizeofimage.exe", "the installer is not a program file", FailureKind::Verification},
        {"https://127.0.0.1/setup.exe", "update URL host is a numeric address, not a name", FailureKind::Other},
        {"https://localhost/to-address.exe",
         "follow download redirect: update URL host is a numeric address, not a name", FailureKind::Other},
        {"https://localhost/missing.exe", "download returned HTTP 404", FailureKind::Network},
        {"http://localhost/setup.exe", "update URL must be HTTPS", FailureKind::Other},
        {"https://localhost/utf16sum.exe", "checksum file is UTF-16 text, not UTF-8", FailureKind::Verification},
        {"https://localhost/cutsum.exe",
         "read checksum body: the connection closed after 64 of the 4000 bytes announced", FailureKind::Network},
        // An address in any form is told as one, an IPv6 one too.
        {"https://[::1]/setup.exe", "update URL host is a numeric address, not a name", FailureKind::Other},
        {"https://[::1]:443/setup.exe", "update URL host is a numeric address, not a name", FailureKind::Other},
        {"HTTPS://[::1]/setup.exe", "update URL host is a numeric address, not a name", FailureKind::Other},
        {"ftp://localhost/setup.exe", "update URL must be HTTPS", FailureKind::Other},
    };
    serve_file("utf16sum.exe", read_text(www(L"setup.exe")));
    serve_file("weak512.exe.sha256", sha256_file_hex(www(L"weak512.exe")).value());
    serve_file("pe-sizeofimage.exe.sha256", sha256_file_hex(www(L"pe-sizeofimage.exe")).value());
    serve_reply("to-address.exe", Json{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1/setup.exe"}}}});
    serve_file("unsigned-attribute.exe.sha256", sha256_file_hex(www(L"unsigned-attribute.exe")).value());
    std::string utf16 = "\xFF\xFE";
    const std::string setup_digest = sha256_file_hex(www(L"setup.exe")).value();
    for (char ch : setup_digest) utf16 += std::string{ch, '\0'};
    serve_file("utf16sum.exe.sha256", utf16);
    serve_file("cutsum.exe", read_text(www(L"setup.exe")));
    serve_file("cutsum.exe.sha256", sha256_file_hex(www(L"setup.exe")).value());
    serve_reply("cutsum.exe.sha256", Json{{"headers", {{"Content-Length", "4000"}}}});
    for (const auto& c : cases) {
        auto r = stage_update(c.url, "7.0.1");
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.error) << c.url;
        EXPECT_EQ(classify_failure(r.error()), c.kind) << c.url;
        EXPECT_FALSE(fs::exists(partial_installer_path(*staged_installer_path("7.0.1")))) << c.url;
    }
}

TEST_F(Installer, AnInstallerUrlsFragmentIsNeverSent) {
    remove_staged_installer("7.0.2");
    const std::size_t before = requests_to("/setup.exe").size();
    auto r = stage_update("https://localhost/setup.exe#frag", "7.0.2");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(requests_to("/setup.exe").size(), before + 1);
    for (const auto& req : service_requests())
        EXPECT_EQ(req["path"].get<std::string>().find("frag"), std::string::npos) << req.dump();
    remove_staged_installer("7.0.2");
}

TEST_F(Installer, AnInstallerAndItsChecksumAreWholeOnlyWhenTheirFramingSaysSo) {
    const std::string setup = read_text(www(L"setup.exe"));
    const std::string sum = read_text(www(L"setup.exe.sha256"));
    char hex[20];
    std::snprintf(hex, sizeof hex, "%zx", setup.size());
    const std::string size_line = std::string(hex) + "\r\n";
    struct Case {
        const char* name;
        Json installer;  // the installer's reply (null: served whole)
        Json checksum;   // the checksum's reply (null: served whole)
        std::string error;  // empty: staged
    };
    const Case cases[] = {
        {"a whole chunked installer",
         Json{{"raw", framed_reply({"Transfer-Encoding: chunked"}, size_line)}, {"raw_file", true},
              {"raw_tail", "\r\n0\r\n\r\n"}},
         nullptr, ""},
        {"a chunked installer cut inside its chunk",
         Json{{"raw", framed_reply({"Transfer-Encoding: chunked"}, size_line)}, {"raw_file", true},
              {"raw_file_limit", setup.size() / 2}},
         nullptr, "read download body: the connection closed before the reply was complete"},
        {"an installer whose length has a sign",
         Json{{"raw", framed_reply({"Content-Length: +" + std::to_string(setup.size())}, "")}, {"raw_file", true}},
         nullptr, "read download body: the Content-Length header is not a number"},
        {"an installer with two lengths",
         Json{{"raw", framed_reply({"Content-Length: " + std::to_string(setup.size()),
                                    "Content-Length: " + std::to_string(setup.size() + 1)},
                                   "")},
              {"raw_file", true}},
         nullptr, "read download body: the reply has conflicting Content-Length headers"},
        {"an installer cut short behind leading zeros",
         Json{{"raw", framed_reply({"Content-Length: 000" + std::to_string(setup.size())}, "")}, {"raw_file", true},
              {"raw_file_limit", 64}},
         nullptr, "read download body: the connection closed after 64 of the " + std::to_string(setup.size()) +
                      " bytes announced"},
        // A length past the limit is refused from the header: nothing of the body is read.
        {"an installer announcing 10 GB",
         Json{{"raw", framed_reply({"Content-Length: 10737418240"}, "")}, {"raw_file", true}},
         nullptr, "download is larger than any Quillcast installer"},
        {"a checksum announcing one byte past its limit", nullptr,
         Json{{"raw", framed_reply({"Content-Length: 4097"}, sum)}}, "checksum response is too large"},
        {"a chunked checksum cut inside its chunk", nullptr,
         Json{{"raw", framed_reply({"Transfer-Encoding: chunked"}, "200\r\n" + sum)}},
         "read checksum body: the connection closed before the reply was complete"},
        {"a checksum with a negative length", nullptr, Json{{"raw", framed_reply({"Content-Length: -1"}, sum)}},
         "read checksum body: the Content-Length header is not a number"},
        // A transfer coding this program cannot undo is named, not taken for a cut.
        {"a gzip and chunked installer",
         Json{{"raw", framed_reply({"Transfer-Encoding: gzip, chunked"}, size_line)}, {"raw_file", true},
              {"raw_tail", "\r\n0\r\n\r\n"}},
         nullptr, "read download body: the reply's transfer coding gzip is not one this program reads"},
        {"a compressed checksum", nullptr, Json{{"raw", framed_reply({"Transfer-Encoding: deflate"}, sum)}},
         "read checksum body: the reply's transfer coding deflate is not one this program reads"},
        // Bytes past the length are not read: the digest after them is never seen.
        {"a checksum longer than its length", nullptr,
         Json{{"raw", framed_reply({"Content-Length: 10"}, std::string(10, ' ') + sum)}},
         "checksum file is empty"},
    };
    for (const auto& c : cases) {
        serve_file("framed.exe", setup);
        serve_file("framed.exe.sha256", sum);
        if (!c.installer.is_null()) serve_reply("framed.exe", c.installer);
        if (!c.checksum.is_null()) serve_reply("framed.exe.sha256", c.checksum);
        remove_staged_installer("9.7.0");
        auto r = stage_update("https://localhost/framed.exe", "9.7.0");
        remove_served("framed.exe");
        remove_served("framed.exe.sha256");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_TRUE(read_text(*r) == setup) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(partial_installer_path(*staged_installer_path("9.7.0")))) << c.name;
    }
    remove_staged_installer("9.7.0");
}

TEST_F(Installer, TheChecksumKeepsTheInstallersQuery) {
    struct Case {
        const char* url;
        const char* checksum;
    };
    const Case cases[] = {
        {"https://dl.example/setup.exe", "https://dl.example/setup.exe.sha256"},
        {"https://dl.example/a/setup.exe?token=abc", "https://dl.example/a/setup.exe.sha256?token=abc"},
        {"https://dl.example/setup.exe?a=1?b=2", "https://dl.example/setup.exe.sha256?a=1?b=2"},
        {"https://dl.example/setup.exe#part", "https://dl.example/setup.exe.sha256"},
        {"https://dl.example/setup.exe?t=1#part", "https://dl.example/setup.exe.sha256?t=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(checksum_url(c.url), c.checksum) << c.url;
    // A server that ignores the query: the checksum comes from the checksum's path.
    const std::string setup = read_text(www(L"setup.exe"));
    serve_file("setup.exe_token=abc", setup);
    serve_file("setup.exe.sha256_token=abc", read_text(www(L"setup.exe.sha256")));
    remove_staged_installer("9.7.1");
    auto r = stage_update("https://localhost/setup.exe?token=abc", "9.7.1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(read_text(*r) == setup);
    EXPECT_EQ(requests_to("/setup.exe.sha256?token=abc").size(), 1u);
    EXPECT_TRUE(requests_to("/setup.exe?token=abc.sha256").empty());
    remove_served("setup.exe_token=abc");
    remove_served("setup.exe.sha256_token=abc");
    remove_staged_installer("9.7.1");
}

TEST_F(Installer, AVersionOfAnyLengthIsStaged) {
    // The longest version an update manifest may offer.
    const std::string version = "1.0.0+" + std::string(250, 'a');
    remove_staged_installer(version);
    auto r = stage_update("https://localhost/setup.exe", version);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *staged_installer_path(version));
    EXPECT_TRUE(read_text(*r) == read_text(www(L"setup.exe")));
    remove_staged_installer(version);
}

TEST_F(Installer, RedirectsOfTheInstallerAndItsChecksumAreHeldToTheUrlRules) {
    const std::string setup = read_text(www(L"setup.exe"));
    const std::string sum = read_text(www(L"setup.exe.sha256"));
    auto redirect = [](const char* location) { return Json{{"status", 302}, {"headers", {{"Location", location}}}}; };
    serve_file("port.exe", "");
    serve_reply("port.exe", redirect("https://vm:8443/x.exe"));
    serve_file("user.exe", "");
    serve_reply("user.exe", redirect("https://me@localhost/setup.exe"));
    serve_file("sumport.exe", setup);
    serve_file("sumport.exe.sha256", "");
    serve_reply("sumport.exe.sha256", redirect("https://localhost:8443/setup.exe.sha256"));
    serve_file("sumuser.exe", setup);
    serve_file("sumuser.exe.sha256", "");
    serve_reply("sumuser.exe.sha256", redirect("https://me@localhost/setup.exe.sha256"));
    serve_file("moved.exe", "");
    serve_reply("moved.exe", redirect("/setup.exe"));
    serve_file("moved.exe.sha256", "");
    serve_reply("moved.exe.sha256", redirect("setup.exe.sha256"));
    // A scheme in any letter case is the same scheme, in a redirect as in a given URL.
    serve_file("shouted.exe", "");
    serve_reply("shouted.exe", redirect("HTTPS://localhost/setup.exe"));
    serve_file("shouted.exe.sha256", "");
    serve_reply("shouted.exe.sha256", redirect("HTTPS://localhost/setup.exe.sha256"));
    serve_file("sumv6.exe", setup);
    serve_file("sumv6.exe.sha256", "");
    serve_reply("sumv6.exe.sha256", redirect("https://[::1]/setup.exe.sha256"));
    struct Case {
        const char* url;
        const char* error;  // null: staged
    };
    const Case cases[] = {
        {"https://localhost/port.exe", "follow download redirect: update URL host is not usable"},
        {"https://localhost/user.exe", "follow download redirect: update URL host is not usable"},
        {"https://localhost/sumport.exe", "follow checksum redirect: update URL host is not usable"},
        {"https://localhost/sumuser.exe", "follow checksum redirect: update URL host is not usable"},
        {"https://localhost/moved.exe", nullptr},
        {"https://localhost/shouted.exe", nullptr},
        {"HtTpS://localhost/setup.exe", nullptr},
        {"https://localhost/sumv6.exe", "follow checksum redirect: update URL host is a numeric address, not a name"},
    };
    for (const auto& c : cases) {
        remove_staged_installer("9.7.0");
        const std::size_t setups = requests_to("/setup.exe").size();
        const std::size_t sums = requests_to("/setup.exe.sha256").size();
        auto r = stage_update(c.url, "9.7.0");
        if (!c.error) {
            ASSERT_TRUE(r) << c.url << ": " << r.error().text();
            EXPECT_TRUE(read_text(*r) == setup) << c.url;
            continue;
        }
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.error) << c.url;
        EXPECT_EQ(requests_to("/setup.exe").size(), setups) << c.url << ": the refused target was asked";
        EXPECT_EQ(requests_to("/setup.exe.sha256").size(), sums) << c.url << ": the refused target was asked";
        EXPECT_FALSE(fs::exists(partial_installer_path(*staged_installer_path("9.7.0")))) << c.url;
    }
    remove_staged_installer("9.7.0");
}

TEST_F(Installer, ChecksumFilesInTheirCommonFormsAreRead) {
    const std::string setup = read_text(www(L"setup.exe"));
    const std::string digest = sha256_file_hex(www(L"setup.exe")).value();
    serve_file("bomsum.exe", setup);
    serve_file("bomsum.exe.sha256", "\xEF\xBB\xBF" + digest + "  bomsum.exe\r\n");
    serve_file("bsdsum.exe", setup);
    serve_file("bsdsum.exe.sha256", "SHA256 (bsdsum.exe) = " + digest + "\n");
    for (const char* url : {"https://localhost/bomsum.exe", "https://localhost/bsdsum.exe"}) {
        remove_staged_installer("9.8.0");
        auto r = stage_update(url, "9.8.0");
        ASSERT_TRUE(r) << url << ": " << r.error().text();
        EXPECT_TRUE(read_text(*r) == setup) << url;
    }
    remove_staged_installer("9.8.0");
}

TEST_F(Installer, DownloadSizeLimit) {
    remove_staged_installer("8.8.8");
    auto over = stage_update("https://localhost/big/67108865", "8.8.8");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "download is larger than any Quillcast installer");
    auto partial = partial_installer_path(*staged_installer_path("8.8.8"));
    EXPECT_FALSE(fs::exists(partial)) << "a download refused for its size was left in the temporary folder";
    // Exactly 64 MiB is taken; here it then has no published checksum.
    auto exact = stage_update("https://localhost/big/67108864", "8.8.8");
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().text(), "checksum download returned HTTP 404");
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Installer, AFailedDownloadLeavesNoPartialFile) {
    // Shortened for the test: each 2 s window must bring 32 KiB.
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 32 * 1024);
    const std::string setup = read_text(www(L"setup.exe"));
    const std::string sum = read_text(www(L"setup.exe.sha256"));
    serve_file("empty.exe", "");
    serve_file("cut.exe", setup);
    serve_reply("cut.exe", Json{{"headers", {{"Content-Length", std::to_string(setup.size() + 100000)}}}});
    serve_file("slow.exe", setup);
    serve_file("slow.exe.sha256", sum);
    serve_reply("slow.exe", Json{{"trickle", {512, 250}}});
    struct Case {
        const char* url;
        std::string error;
    };
    const Case cases[] = {
        {"https://localhost/empty.exe", "download was empty"},
        {"https://localhost/cut.exe", "read download body: the connection closed after " + std::to_string(setup.size()) +
                                          " of the " + std::to_string(setup.size() + 100000) + " bytes announced"},
        {"https://localhost/slow.exe",
         "read download body: the request ran out of time: WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)"},
    };
    for (const auto& c : cases) {
        remove_staged_installer("9.5.0");
        auto r = stage_update(c.url, "9.5.0");
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.error) << c.url;
        EXPECT_FALSE(fs::exists(partial_installer_path(*staged_installer_path("9.5.0"))))
            << c.url << ": the partial download was left in the temporary folder";
    }
}

TEST_F(Installer, ANewStagingRemovesOlderVersionsFilesButNoneInUse) {
    const char* versions[] = {"9.6.0", "9.6.1", "9.6.2", "9.6.3", "9.6.4"};
    for (const char* v : versions) remove_staged_installer(v);
    const std::string setup = read_text(www(L"setup.exe"));
    const fs::path old_partial = partial_installer_path(*staged_installer_path("9.6.0"));
    const fs::path old_staged = *staged_installer_path("9.6.0");
    const fs::path busy_partial = partial_installer_path(*staged_installer_path("9.6.2"));
    const fs::path starting = *staged_installer_path("9.6.3");
    const fs::path started = *staged_installer_path("9.6.4");
    write_text(old_partial, std::string(20000, 'p'));
    write_text(old_staged, setup);
    // Another staging's download in progress, and an installer another process is starting: open
    // without sharing deletion.
    write_text(busy_partial, std::string(100, 'b'));
    UniqueFile busy(CreateFileW(busy_partial.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(busy);
    write_text(starting, setup);
    UniqueFile held(CreateFileW(starting.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    // An installer this process started.
    write_text(started, setup);
    ASSERT_TRUE(launch_staged_installer(started));
    ASSERT_TRUE(wait_until([&] { return fs::exists(installer_command_record(started)); }));

    auto r = stage_update("https://localhost/setup.exe", "9.6.1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(fs::exists(old_partial)) << "an older version's partial download was left";
    EXPECT_FALSE(fs::exists(old_staged)) << "an older version's staged installer was left";
    EXPECT_TRUE(fs::exists(busy_partial)) << "a download in progress was removed";
    EXPECT_TRUE(fs::exists(starting)) << "an installer being started was removed";
    EXPECT_TRUE(fs::exists(started)) << "an installer this process started was removed";
    EXPECT_TRUE(read_text(*r) == setup);
    busy.reset();
    held.reset();
    for (const char* v : versions) remove_staged_installer(v);
}

TEST_F(Installer, TheDownloadDeadlineGrowsWithTheSizeAndATrickleMeetsIt) {
    // Shortened for the test: each 2 s window must bring 32 KiB.
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 32 * 1024);
    const std::string setup = read_text(www(L"setup.exe"));
    ASSERT_GT(setup.size(), 96u * 1024) << "the fixture is too small to outlast one window";
    // A twelfth of the file every 250 ms: 3 s in all, longer than one window, but each window
    // brings far more than the minimum.
    const std::size_t piece = setup.size() / 12 + 1;
    serve_file("steady.exe", setup);
    serve_file("steady.exe.sha256", read_text(www(L"setup.exe.sha256")));
    serve_reply("steady.exe", Json{{"trickle", {piece, 250}}});
    remove_staged_installer("9.2.0");
    auto start = std::chrono::steady_clock::now();
    auto steady = stage_update("https://localhost/steady.exe", "9.2.0");
    ASSERT_TRUE(steady) << steady.error().text();
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the download fit one window";
    EXPECT_TRUE(read_text(*steady) == setup);

    // 512 bytes every 250 ms (2 KiB/s) misses the minimum rate within the first window.
    serve_file("trickle.exe", setup);
    serve_file("trickle.exe.sha256", read_text(www(L"setup.exe.sha256")));
    serve_reply("trickle.exe", Json{{"trickle", {512, 250}}});
    start = std::chrono::steady_clock::now();
    auto slow = stage_update("https://localhost/trickle.exe", "9.2.1");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().text(),
              "read download body: the request ran out of time: WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)");
    EXPECT_EQ(classify_failure(slow.error()), FailureKind::Timeout);
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << "the trickle held the download far past its deadline";
}

TEST_F(Installer, HeadersTrickledByteByByteMeetTheDeadline) {
    // The download and its checksum, each with its status line and headers trickled one byte
    // every 200 ms: only the deadline (shortened to 2 s) ends the call in flight.
    ShortDeadlines short_deadlines(std::chrono::seconds(2), 32 * 1024);
    const std::string setup = read_text(www(L"setup.exe"));
    serve_file("slowhead.exe", setup);
    serve_file("slowhead.exe.sha256", read_text(www(L"setup.exe.sha256")));
    serve_file("slowsum.exe", setup);
    serve_file("slowsum.exe.sha256", read_text(www(L"setup.exe.sha256")));
    serve_reply("slowhead.exe", trickled_headers(200));
    serve_reply("slowsum.exe.sha256", trickled_headers(200));
    struct Case {
        const char* name;
        const char* url;
        const char* send;  // the steps whose time ran out: sending, or receiving the reply
        const char* receive;
    };
    const Case cases[] = {
        {"installer download, headers trickled", "https://localhost/slowhead.exe", "send download request",
         "receive download response"},
        {"installer checksum, headers trickled", "https://localhost/slowsum.exe", "send checksum request",
         "receive checksum response"},
    };
    for (const auto& c : cases) {
        remove_staged_installer("9.3.0");
        Result<fs::path> r;
        auto ms = elapsed_ms(c.name, [&] { r = stage_update(c.url, "9.3.0"); });
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(ran_out_of_time(r.error(), c.send, c.receive)) << c.name;
        EXPECT_EQ(classify_failure(r.error()), FailureKind::Timeout) << c.name;
        EXPECT_LT(ms, 2000 + 5000) << c.name;
    }
}

TEST_F(Installer, ALinkAtTheDownloadPathsCostsNothingOfItsTarget) {
    // A file of the user's, named by a link planted at the partial or at the staged name.
    const fs::path target = fresh_temp_dir("installer-link") / L"precious.txt";
    const std::string setup = read_text(www(L"setup.exe"));
    struct Case {
        const char* version;
        bool at_staged;
        const char* refusal;  // where the link cannot be removed as a link (Wine)
    };
    const Case cases[] = {{"9.4.0", false, "create download file: the path is a link"},
                          {"9.4.1", true, "stage verified installer: the path is a link"}};
    for (const auto& c : cases) {
        remove_staged_installer(c.version);
        const fs::path staged = *staged_installer_path(c.version);
        const fs::path link = c.at_staged ? staged : partial_installer_path(staged);
        write_text(target, "the user's own file");
        ASSERT_TRUE(make_file_symlink(link, target)) << path_utf8(link);
        auto r = stage_update("https://localhost/setup.exe", c.version);
        EXPECT_EQ(read_text(target), "the user's own file") << path_utf8(link);
        // Removed as a link and staged, or refused; never staged through the link.
        if (r) EXPECT_TRUE(read_text(*r) == setup) << path_utf8(link);
        else EXPECT_EQ(r.error().text(), c.refusal);
        // A verified download that could not take its name is not left behind either.
        if (c.at_staged) {
            EXPECT_FALSE(fs::exists(partial_installer_path(staged))) << path_utf8(link);
        }
        remove_file_symlink(link);
        remove_staged_installer(c.version);
    }
}

// A name of the staging folder that a folder or a file held open by another program takes (any
// program of the user can cause it): the log names it with what to do, and the update goes on
// under a fresh name beside it; the installer staged there is the one verified.
TEST_F(Installer, ATakenDownloadNameIsNamedAndTheUpdateGoesOnUnderAFreshName) {
    const std::string setup = read_text(www(L"setup.exe"));
    struct Case {
        const char* version;
        bool at_staged;
        bool folder;  // else a file held open without delete sharing
    };
    const Case cases[] = {
        {"9.3.1", false, true}, {"9.3.2", true, true}, {"9.3.3", false, false}, {"9.3.4", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        remove_staged_installer(c.version);
        const fs::path usual = *staged_installer_path(c.version);
        const fs::path taken = c.at_staged ? usual : partial_installer_path(usual);
        UniqueFile held;
        if (c.folder) {
            ASSERT_TRUE(CreateDirectoryW(taken.c_str(), nullptr));
        } else {
            held.reset(CreateFileW(taken.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   0, nullptr));
            ASSERT_TRUE(held);
        }
        clear_log();
        auto r = stage_update("https://localhost/setup.exe", c.version);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(read_text(*r) == setup);
        EXPECT_EQ(*r == usual, !c.at_staged) << path_utf8(*r);
        // The tray's "Install now" starts the file staged, whatever its name.
        EXPECT_EQ(staged_installer_for(c.version), std::optional<fs::path>(*r));
        EXPECT_EQ(count_log(fill("update: {} is taken by {}; {}, then check for updates again; the update goes on as "
                                 "QuillcastSetup-",
                                 path_utf8(taken), c.folder ? "a folder" : "a file another program holds open",
                                 c.folder ? "delete that folder" : "close the program that holds it (or restart Windows)")),
                  1u)
            << log_text();
        // Nothing is left of the download under any other name.
        for (const auto& e : fs::directory_iterator(usual.parent_path())) {
            const std::wstring name = e.path().filename().wstring();
            EXPECT_FALSE(name.starts_with(usual.stem().wstring()) && name.ends_with(L".partial") &&
                         e.path() != taken)
                << path_utf8(e.path());
        }
        held.reset();
        if (c.folder) RemoveDirectoryW(taken.c_str());
        EXPECT_TRUE(DeleteFileW(r->c_str()));
        remove_staged_installer(c.version);
        EXPECT_EQ(staged_installer_for(c.version), std::nullopt);
    }
}

// Where no fresh name fits a plain path, the staging stops with words that name the taken one and
// what to do.
TEST_F(Installer, ATakenDownloadNameWithNoRoomBesideItIsNamed) {
    // A temporary folder so deep that the partial name's path is 259 characters: it fits, and a
    // fresh name (9 more) does not.
    const std::size_t partial_name = partial_installer_path(*staged_installer_path("9.3.9")).filename().native().size();
    fs::path deep = fresh_temp_dir("installer-deep");
    std::size_t left = MAX_PATH - 1 - 1 - partial_name - deep.native().size();
    for (; left > 62; left -= 61) deep /= std::wstring(60, L'd');
    deep /= std::wstring(left - 1, L'd');
    ASSERT_TRUE(fs::create_directories(deep));
    wchar_t old_tmp[MAX_PATH + 1] = {};
    const DWORD had = GetEnvironmentVariableW(L"TMP", old_tmp, MAX_PATH + 1);
    SetEnvironmentVariableW(L"TMP", deep.c_str());
    const auto staged = staged_installer_path("9.3.9");
    ASSERT_TRUE(staged) << path_utf8(deep);
    const fs::path partial = partial_installer_path(*staged);
    ASSERT_TRUE(CreateDirectoryW(partial.c_str(), nullptr));
    auto r = stage_update("https://localhost/setup.exe", "9.3.9");
    SetEnvironmentVariableW(L"TMP", had ? old_tmp : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "create download file: " + path_utf8(partial) +
                                    " is taken by a folder; delete that folder, then check for updates again");
    RemoveDirectoryW(partial.c_str());
}

TEST_F(Installer, PartialFileCannotBeChangedWhileStaging) {
    remove_staged_installer("9.1.0");
    set_flag("_download_release", false);
    std::optional<Result<fs::path>> result;
    std::thread staging([&] { result = stage_update("https://localhost/held/300000", "9.1.0"); });
    bool holding = wait_until([] { return fs::exists(service_log_dir() / L"download-waiting"); });
    fs::path partial = partial_installer_path(*staged_installer_path("9.1.0"));
    bool exists = wait_until([&] { return fs::exists(partial); });
    HANDLE w = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD write_error = GetLastError();
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    BOOL deleted = DeleteFileW(partial.c_str());
    set_flag("_download_release", true);
    staging.join();
    set_flag("_download_release", false);
    ASSERT_TRUE(holding);
    ASSERT_TRUE(exists);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "the partial download could be opened for writing";
    EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(deleted) << "the partial download could be deleted";
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);  // it has no checksum file
}

TEST_F(Installer, InstallNowStartsTheInstallerSilently) {
    remove_staged_installer("probe");
    auto r = run_quillcast_at(quillcast_local_exe(), {"--update-install-now", "https://localhost/setup.exe"});
    EXPECT_EQ(r.code, 0) << r.output;
    auto staged = *staged_installer_path("probe");
    EXPECT_NE(r.output.find("verified: " + path_utf8(staged) + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("installer started silently\n"), std::string::npos) << r.output;
    ASSERT_TRUE(wait_until([&] { return fs::exists(installer_command_record(staged)); }));
    ASSERT_TRUE(wait_until([&] { return read_text(installer_command_record(staged)) == expected_installer_command_line(staged); }))
        << read_text(installer_command_record(staged));
}

TEST_F(Installer, StagedFileSwappedBeforeTheLaunchIsRefused) {
    // Staged here: the file no longer has the digest it was verified with.
    remove_staged_installer("9.0.0");
    auto staged = stage_update("https://localhost/setup.exe", "9.0.0");
    ASSERT_TRUE(staged) << staged.error().text();
    write_text(*staged, read_text(www(L"unsigned.exe")));
    auto launched = launch_staged_installer(*staged);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), "staged installer changed since it was verified");
    // Staged by an earlier run: the signature is checked again.
    remove_staged_installer("9.0.1");
    auto other = *staged_installer_path("9.0.1");
    write_text(other, read_text(www(L"selfsigned.exe")));
    launched = launch_staged_installer(other);
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().text().find("installer signer is not trusted"), std::string::npos);
    // A good one staged by an earlier run starts.
    write_text(other, read_text(www(L"setup.exe")));
    ASSERT_TRUE(launch_staged_installer(other));
    EXPECT_TRUE(wait_until([&] { return fs::exists(installer_command_record(other)); }));
    EXPECT_FALSE(fs::exists(installer_command_record(*staged))) << "a swapped installer ran";
    fs::create_directories(*staged_installer_path("9.0.2"));
    auto folder = launch_staged_installer(*staged_installer_path("9.0.2"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "staged installer is missing");
    fs::remove(*staged_installer_path("9.0.2"));
}

namespace {

// The trust checks seen through the seam: the revocation settings each was asked with.
struct SeenTrustCheck {
    DWORD revocation_checks, provider_flags;
};
std::vector<SeenTrustCheck> g_seen_checks;
// The platform's verdict, except that a check from the revocation cache finds it empty
// (a machine offline since its cached lists expired).
LONG WINAPI offline_revocation_cache(HWND window, GUID* action, void* raw) {
    auto* data = static_cast<WINTRUST_DATA*>(raw);
    if (data->dwStateAction != WTD_STATEACTION_VERIFY) return WinVerifyTrust(window, action, raw);
    g_seen_checks.push_back({data->fdwRevocationChecks, data->dwProvFlags});
    if (data->dwProvFlags & WTD_CACHE_ONLY_URL_RETRIEVAL) return CERT_E_REVOCATION_FAILURE;
    return WinVerifyTrust(window, action, raw);
}

}  // namespace

TEST_F(Installer, TheLaunchChecksRevocationFromTheCacheAndOfflineMeansLater) {
    g_seen_checks.clear();
    set_trust_call_for_testing(offline_revocation_cache);
    ScopeExit restore([] { set_trust_call_for_testing(nullptr); });
    remove_staged_installer("9.1.0");
    // Staging asks online for the whole chain.
    auto staged = stage_update("https://localhost/setup.exe", "9.1.0");
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_EQ(g_seen_checks.size(), 1u);
    EXPECT_EQ(g_seen_checks[0].revocation_checks, DWORD(WTD_REVOKE_WHOLECHAIN));
    EXPECT_EQ(g_seen_checks[0].provider_flags & WTD_CACHE_ONLY_URL_RETRIEVAL, 0u);
    // The launch asks the cache only; finding nothing there is "later", not a bad file.
    auto launched = launch_staged_installer(*staged);
    ASSERT_EQ(g_seen_checks.size(), 2u);
    EXPECT_EQ(g_seen_checks[1].revocation_checks, DWORD(WTD_REVOKE_WHOLECHAIN));
    EXPECT_NE(g_seen_checks[1].provider_flags & WTD_CACHE_ONLY_URL_RETRIEVAL, 0u);
    ASSERT_FALSE(launched);
    EXPECT_TRUE(is_revocation_unavailable(launched.error())) << launched.error().text();
    EXPECT_NE(launched.error().text().find("try again later"), std::string::npos) << launched.error().text();
    EXPECT_FALSE(fs::exists(installer_command_record(*staged))) << "started without a trust verdict";
    EXPECT_TRUE(fs::exists(*staged)) << "the staged file stays for the next try";
    // A file that is bad for good is no "later".
    set_trust_call_for_testing(nullptr);
    write_text(*staged, read_text(www(L"unsigned.exe")));
    auto bad = launch_staged_installer(*staged);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(is_revocation_unavailable(bad.error())) << bad.error().text();
    // Staging offline is no "later" either: the verdict there needs the network.
    EXPECT_FALSE(is_revocation_unavailable(make_error("installer signature is not valid (0x800B010E)")));
    remove_staged_installer("9.1.0");
}
