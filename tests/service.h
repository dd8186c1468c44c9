// The local HTTPS test service (tools/https-service) as the tests see it: its folder,
// the replies they set up, the requests it logged, and the test CA in the prefix's root store.
#pragma once

#include "config.h"
#include "files.h"
#include "http.h"
#include "installer.h"
#include "json.h"
#include "resident_harness.h"
#include "support.h"
#include "text.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace qc::test {

inline fs::path service_dir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"QUILLCAST_TEST_SERVICE", buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? fs::path(std::wstring(buf, n)) : fs::path();
}

// Adds the service's test CA to the machine root store of this prefix (once).
inline bool trust_test_ca() {
    static const bool trusted = [] {
        std::string der = read_text(service_dir() / L"pki" / L"ca.der");
        if (der.empty()) return false;
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (!store) return false;
        BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                   reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
        CertCloseStore(store, 0);
        return ok != FALSE;
    }();
    return trusted;
}

// A file the service serves at `/rel` (the folders are made).
inline void serve_file(const std::string& rel, std::string_view bytes) {
    fs::path p = service_dir() / L"www" / path_from_utf8(rel);
    fs::create_directories(p.parent_path());
    write_text(p, bytes);
}

// How the service answers `/rel` (or the POST endpoints "capture" and "v1/share"):
// {"status": N, "headers": {...}, "body": "...", "stall": true}, or {"raw": "..."} for a whole
// reply sent as it is (in UTF-8).
inline void serve_reply(const std::string& rel, const Json& meta) { serve_file(rel + ".meta.json", meta.dump()); }

// A whole reply, sent as it is (see serve_reply's "raw"): a 200 status line, `headers`, a
// closing connection, then `body`.
inline std::string framed_reply(std::initializer_list<std::string_view> headers, std::string_view body,
                                int status = 200) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
    for (auto h : headers) raw += std::string(h) + "\r\n";
    return raw + "Connection: close\r\n\r\n" + std::string(body);
}

// Wine's WinHTTP hides some framing faults (docs/wine.md): the tests of those tell the platforms apart.
inline bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline void remove_served(const std::string& rel) {
    std::error_code ec;
    fs::remove(service_dir() / L"www" / path_from_utf8(rel), ec);
    fs::remove(service_dir() / L"www" / path_from_utf8(rel + ".meta.json"), ec);
}

inline void set_flag(const std::string& name, bool on) {
    fs::path p = service_dir() / L"www" / path_from_utf8(name);
    std::error_code ec;
    if (on) write_text(p, "1");
    else fs::remove(p, ec);
}

inline fs::path service_log_dir() { return service_dir() / L"log"; }

// Every request the service logged, oldest first.
inline std::vector<Json> service_requests() {
    std::vector<Json> out;
    std::string text = read_text(service_log_dir() / L"requests.jsonl");
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) {
            auto doc = json_parse(std::string_view(text).substr(pos, end - pos));
            if (doc) out.push_back(std::move(*doc));
        }
        pos = end + 1;
    }
    return out;
}

inline std::vector<Json> requests_to(std::string_view path) {
    std::vector<Json> out;
    for (auto& r : service_requests())
        if (r["path"].get<std::string>() == path) out.push_back(r);
    return out;
}

// The files of the log folder whose names start with `prefix` and end with `suffix`, in order.
inline std::vector<fs::path> log_files(std::wstring_view prefix, std::wstring_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(service_log_dir(), ec)) {
        std::wstring name = e.path().filename().wstring();
        if (name.starts_with(prefix) && name.ends_with(suffix)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The program built to talk to the local service (beside the test executables).
inline fs::path quillcast_local_exe() { return quillcast_exe().parent_path() / L"quillcast_local.exe"; }

// Where the installer fixture records the command line it was started with.
inline fs::path installer_command_record(const fs::path& exe) {
    fs::path p = exe;
    p += L".cmdline.txt";
    return p;
}

// No staged or partial installer of `version`, and no record of a start.
inline void remove_staged_installer(std::string_view version) {
    auto staged = staged_installer_path(version);
    ASSERT_TRUE(staged);
    remove_file_quietly(*staged);
    remove_file_quietly(partial_installer_path(*staged));
    remove_file_quietly(installer_command_record(*staged));
}

inline std::string expected_installer_command_line(const fs::path& staged) {
    return "\"" + path_utf8(staged) + "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";
}

// Shorter request deadlines for one test: every window `window` long, a paced one moving
// at least `bytes` in each; the defaults come back at the end of the scope.
class ShortDeadlines {
public:
    ShortDeadlines(std::chrono::milliseconds window, std::uint64_t bytes) { set_http_pace_for_testing(window, bytes); }
    ~ShortDeadlines() { set_http_pace_for_testing(std::chrono::seconds(30), 16 * 1024 * 30); }
    ShortDeadlines(const ShortDeadlines&) = delete;
    ShortDeadlines& operator=(const ShortDeadlines&) = delete;
};

// A reply trickled one byte every `pause_ms`, status line and headers included, so that no
// per-call time-out ever fires; `extra` adds to the reply's description.
inline Json trickled_headers(int pause_ms, Json extra = Json::object()) {
    extra["trickle_headers"] = pause_ms;
    return extra;
}

// How long `run` took, in milliseconds (printed for the record of the deadline tests).
template <class F>
std::int64_t elapsed_ms(const char* what, F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %lld ms\n", what, static_cast<long long>(ms));
    return ms;
}

// The deadline's time-out, in the call that sends the request or in the one that waits for the
// response: Wine already reads the response headers in the call that sends a request whose body
// goes with it.
inline testing::AssertionResult ran_out_of_time(const Error& e, std::string_view send_step,
                                                std::string_view receive_step) {
    const std::string tail = ": the request ran out of time: WinHTTP error 12002 (ERROR_WINHTTP_TIMEOUT)";
    const std::string text = e.text();
    if (text == std::string(send_step) + tail || text == std::string(receive_step) + tail)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not the deadline's time-out: " << text;
}

// Tests that need the service: it must be running, its CA trusted, and the app data clean.
class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(service_dir().empty()) << "run under tools/https-service";
        ASSERT_TRUE(trust_test_ca());
        reset_app_data();
        clear_config_cache_for_testing();
    }
    void TearDown() override {
        forget_replies();
        reset_app_data();
        clear_config_cache_for_testing();
    }

private:
    // A canned reply (a stall, a status) left by one test must not answer the next one.
    static void forget_replies() {
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(service_dir() / L"www", ec))
            if (e.path().filename().wstring().ends_with(L".meta.json")) fs::remove(e.path(), ec);
    }
};

}  // namespace qc::test
