// Update installers and the updater thread against the local HTTPS test service: signature
// verdicts, staging, the silent start, the idle rule and the resident's whole update road.
#include "cli.h"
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

#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

fs::path www(const wchar_t* name) { return service_dir() / L"www" / name; }
fs::path cmdline_record(const fs::path& exe) {
    fs::path p = exe;
    p += L".cmdline.txt";
    return p;
}

void remove_staged(std::string_view version) {
    auto staged = staged_installer_path(version);
    ASSERT_TRUE(staged);
    remove_file_quietly(*staged);
    remove_file_quietly(partial_installer_path(*staged));
    remove_file_quietly(cmdline_record(*staged));
}

std::string expected_command_line(const fs::path& staged) {
    return "\"" + path_utf8(staged) + "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";
}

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
        {"HTTPS://dl.example/a", nullptr, nullptr, "update URL must be HTTPS"},
        {"https://", nullptr, nullptr, "update URL host is not usable"},
        {"https:///a", nullptr, nullptr, "update URL host is not usable"},
        {"https://dl.example:8443/a", nullptr, nullptr, "update URL host is not usable"},
        {"https://me@dl.example/a", nullptr, nullptr, "update URL host is not usable"},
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
    EXPECT_EQ(staged->filename(), L"QuillcastSetup-1.4.0rc.1.exe");
    EXPECT_EQ(partial_installer_path(*staged).filename(), L"QuillcastSetup-1.4.0rc.1.exe.partial");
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
    };
    for (const auto& c : cases) {
        std::string path = path_utf8(www(c.file));
        auto r = run_quillcast_at(quillcast_local_exe(), {"--verify-signature-test", path});
        EXPECT_EQ(r.code, 0) << r.output;
        if (!c.verdict) EXPECT_NE(r.output.find("ACCEPT " + path + "\n"), std::string::npos) << r.output;
        else EXPECT_NE(r.output.find("REJECT " + path + ": " + c.verdict), std::string::npos) << r.output;
    }
}

TEST_F(Installer, StageTestVerifiesHashAndSignature) {
    remove_staged("probe");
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
    EXPECT_FALSE(fs::exists(cmdline_record(staged))) << "a probe started the installer";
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

    remove_staged("0.22.0");
    serve_file("version.json", R"({"version":"0.22.0","download":"https://localhost/setup.exe"})");
    r = run_quillcast_at(quillcast_local_exe(), {"--update-stage-test"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("staging 0.22.0 from https://localhost/setup.exe\n"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(*staged_installer_path("0.22.0")));
}

TEST_F(Installer, WrongHashRemovesThePartialAndKeepsTheStagedFile) {
    remove_staged("7.0.0");
    auto first = stage_update("https://localhost/setup.exe", "7.0.0");
    ASSERT_TRUE(first) << first.error().text();
    serve_file("badhash.exe", read_text(www(L"setup.exe")));
    serve_file("badhash.exe.sha256", std::string(64, '0') + "  badhash.exe\n");
    auto second = stage_update("https://localhost/badhash.exe", "7.0.0");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().text().starts_with("installer hash "));
    EXPECT_TRUE(second.error().text().ends_with(" does not match published " + std::string(64, '0')));
    EXPECT_EQ(classify_failure(second.error()), FailureKind::Verification);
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
         FailureKind::Verification},
        {"https://localhost/unsigned.exe", "installer signature is not valid (0x800B0100)", FailureKind::Verification},
        {"https://localhost/nosum.exe", "download returned HTTP 404", FailureKind::Network},
        {"https://localhost/missing.exe", "download returned HTTP 404", FailureKind::Network},
        {"http://localhost/setup.exe", "update URL must be HTTPS", FailureKind::Other},
    };
    for (const auto& c : cases) {
        auto r = stage_update(c.url, "7.0.1");
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text(), c.error) << c.url;
        EXPECT_EQ(classify_failure(r.error()), c.kind) << c.url;
        EXPECT_FALSE(fs::exists(partial_installer_path(*staged_installer_path("7.0.1")))) << c.url;
    }
}

TEST_F(Installer, DownloadSizeLimit) {
    remove_staged("8.8.8");
    auto over = stage_update("https://localhost/big/67108865", "8.8.8");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "download is larger than any Quillcast installer");
    auto partial = partial_installer_path(*staged_installer_path("8.8.8"));
    EXPECT_EQ(fs::file_size(partial), 67108864u) << "the piece past the limit was written";
    // Exactly 64 MiB is taken; here it then has no published checksum.
    auto exact = stage_update("https://localhost/big/67108864", "8.8.8");
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().text(), "download returned HTTP 404");
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Installer, PartialFileCannotBeChangedWhileStaging) {
    remove_staged("9.1.0");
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
    remove_staged("probe");
    auto r = run_quillcast_at(quillcast_local_exe(), {"--update-install-now", "https://localhost/setup.exe"});
    EXPECT_EQ(r.code, 0) << r.output;
    auto staged = *staged_installer_path("probe");
    EXPECT_NE(r.output.find("verified: " + path_utf8(staged) + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("installer started silently\n"), std::string::npos) << r.output;
    ASSERT_TRUE(wait_until([&] { return fs::exists(cmdline_record(staged)); }));
    ASSERT_TRUE(wait_until([&] { return read_text(cmdline_record(staged)) == expected_command_line(staged); }))
        << read_text(cmdline_record(staged));
}

TEST_F(Installer, StagedFileSwappedBeforeTheLaunchIsRefused) {
    // Staged here: the file no longer has the digest it was verified with.
    remove_staged("9.0.0");
    auto staged = stage_update("https://localhost/setup.exe", "9.0.0");
    ASSERT_TRUE(staged) << staged.error().text();
    write_text(*staged, read_text(www(L"unsigned.exe")));
    auto launched = launch_staged_installer(*staged);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), "staged installer changed since it was verified");
    // Staged by an earlier run: the signature is checked again.
    remove_staged("9.0.1");
    auto other = *staged_installer_path("9.0.1");
    write_text(other, read_text(www(L"selfsigned.exe")));
    launched = launch_staged_installer(other);
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().text().find("installer signer is not trusted"), std::string::npos);
    // A good one staged by an earlier run starts.
    write_text(other, read_text(www(L"setup.exe")));
    ASSERT_TRUE(launch_staged_installer(other));
    EXPECT_TRUE(wait_until([&] { return fs::exists(cmdline_record(other)); }));
    EXPECT_FALSE(fs::exists(cmdline_record(*staged))) << "a swapped installer ran";
    fs::create_directories(*staged_installer_path("9.0.2"));
    auto folder = launch_staged_installer(*staged_installer_path("9.0.2"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "staged installer is missing");
    fs::remove(*staged_installer_path("9.0.2"));
}

// ---------------------------------------------------------------- the updater's cycle

namespace {

struct VirtualClock {
    std::vector<std::uint64_t> waits;
};

std::atomic<int> g_failure_events{0};
void count_failures(const std::string& name, const EventProperties&) {
    if (name == "quillcast_failure") g_failure_events.fetch_add(1);
}

HWND make_window(const wchar_t* cls) {
    if (!register_window_class(cls, DefWindowProcW)) return nullptr;
    return CreateWindowExW(0, cls, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

std::size_t take_messages(HWND w, UINT msg) {
    std::size_t n = 0;
    MSG m;
    while (PeekMessageW(&m, w, msg, msg, PM_REMOVE)) ++n;
    return n;
}

class Updater : public Installer {
protected:
    void SetUp() override {
        Installer::SetUp();
        tray_ = make_window(L"qc_test_tray");
        ASSERT_TRUE(tray_);
        start_ = UpdaterStart{tray_, update_notices().generation(tray_), install_notices().generation(tray_)};
        services_ = default_updater_services();
        services_.wait = [this](std::uint64_t s) { clock_.waits.push_back(s); };
        services_.launch = [this](const fs::path& p) {
            launched_.push_back(p);
            return Status{};
        };
        serve_file("version.json", R"({"version":"0.30.0","download":"https://localhost/setup.exe"})");
        remove_staged("0.30.0");
        clear_log();
        g_failure_events.store(0);
        set_event_sink_for_testing(count_failures);
        TELEMETRY_CONSENT.store(1);
    }
    void TearDown() override {
        TELEMETRY_CONSENT.store(0);
        set_event_sink_for_testing(nullptr);
        update_notices().forget_owner(tray_);
        install_notices().forget_owner(tray_);
        DestroyWindow(tray_);
        Installer::TearDown();
    }
    void set_auto_update(bool on) {
        ASSERT_TRUE(update_config([on](Config& c) {
            c.auto_update = on;
            c.telemetry = false;
        }));
    }
    HWND tray_ = nullptr;
    UpdaterStart start_;
    UpdaterServices services_;
    VirtualClock clock_;
    std::vector<fs::path> launched_;
};

}  // namespace

TEST_F(Updater, AutoUpdateOffGivesOneNoticeAndNoDownload) {
    set_auto_update(false);
    UpdaterMemory memory;
    std::size_t downloads = requests_to("/setup.exe").size();
    run_update_cycle(start_, memory, services_);
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 1u);
    EXPECT_EQ(update_notices().size(), 1u);
    EXPECT_EQ(memory.notified_version, "0.30.0");
    EXPECT_EQ(memory.handled_version, "0.30.0");
    EXPECT_EQ(requests_to("/setup.exe").size(), downloads);
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(clock_.waits.empty());
}

TEST_F(Updater, UnreadableConfigNotifiesOnceAndInstallsWhenItReadsAgain) {
    set_auto_update(true);
    UpdaterMemory memory;
    auto broken = services_;
    broken.read_config = [] { return Result<Config>(std::unexpected(make_error("config is locked"))); };
    run_update_cycle(start_, memory, broken);
    run_update_cycle(start_, memory, broken);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 1u);
    EXPECT_EQ(count_log("update will not auto-install: config could not be read: config is locked"), 2u);
    EXPECT_FALSE(memory.handled_version);
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 0u);
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0], *staged_installer_path("0.30.0"));
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_INSTALLING), 1u);
    EXPECT_EQ(clock_.waits, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(count_log("update staged and verified"), 1u);
    EXPECT_EQ(count_log("update installing"), 1u);
}

TEST_F(Updater, BusyWindowsDeferTheInstallUpToTheLimit) {
    set_auto_update(true);
    HWND history = make_window(L"quillcast_history");
    ASSERT_TRUE(history);
    UpdaterMemory memory;
    run_update_cycle(start_, memory, services_);
    DestroyWindow(history);
    EXPECT_TRUE(launched_.empty());
    EXPECT_EQ(clock_.waits.size(), 2880u);  // looks 2,881 times over 86,400 seconds
    EXPECT_TRUE(std::all_of(clock_.waits.begin(), clock_.waits.end(), [](auto s) { return s == 30; }));
    EXPECT_EQ(count_log("update staged and verified"), 1u);
    EXPECT_EQ(count_log("update deferred: surfaces stayed open"), 1u);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_INSTALLING), 0u);
    EXPECT_EQ(g_failure_events.load(), 0);
    EXPECT_TRUE(fs::exists(*staged_installer_path("0.30.0")));  // the tray can still start it
    run_update_cycle(start_, memory, services_);  // the same version is not tried again
    EXPECT_EQ(count_log("update staged and verified"), 1u);
}

TEST_F(Updater, EveryBusyClassAndAPendingRecordingHoldTheInstall) {
    EXPECT_FALSE(update_machine_busy());
    for (auto cls : UPDATE_BUSY_WINDOW_CLASSES) {
        HWND w = make_window(to_wide(cls).c_str());
        ASSERT_TRUE(w) << cls;
        EXPECT_TRUE(update_machine_busy()) << cls;
        DestroyWindow(w);
    }
    EXPECT_FALSE(update_machine_busy());
    PENDING_RECORDING_FINALIZATIONS.fetch_add(1);
    EXPECT_TRUE(update_machine_busy());
    PENDING_RECORDING_FINALIZATIONS.fetch_sub(1);
    // Busy for a while, then idle: installs after those polls.
    int polls = 0;
    services_.busy = [&] { return ++polls <= 3; };
    EXPECT_TRUE(wait_until_idle(services_));
    EXPECT_EQ(clock_.waits, (std::vector<std::uint64_t>{30, 30, 30}));
}

TEST_F(Updater, FailedStagingIsReportedOncePerVersion) {
    set_auto_update(true);
    serve_file("version.json", R"({"version":"0.31.0","download":"https://localhost/unsigned.exe"})");
    UpdaterMemory memory;
    run_update_cycle(start_, memory, services_);
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(count_log("update could not be applied"), 1u);
    EXPECT_TRUE(wait_until([] { return g_failure_events.load() >= 1; }));
    EXPECT_EQ(g_failure_events.load(), 1);
    EXPECT_TRUE(launched_.empty());
}

TEST_F(Updater, ClosedTrayLeavesNothingParked) {
    set_auto_update(false);
    update_notices().forget_owner(tray_);  // what the tray does on WM_CLOSE
    install_notices().forget_owner(tray_);
    UpdaterMemory memory;
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(update_notices().size(), 0u);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_AVAILABLE), 0u);
    EXPECT_EQ(memory.notified_version, "0.30.0");
    EXPECT_EQ(memory.handled_version, "0.30.0");
    set_auto_update(true);
    serve_file("version.json", R"({"version":"0.30.1","download":"https://localhost/setup.exe"})");
    remove_staged("0.30.1");
    run_update_cycle(start_, memory, services_);
    EXPECT_EQ(install_notices().size(), 0u);
    EXPECT_EQ(take_messages(tray_, WM_APP_UPDATE_INSTALLING), 0u);
    EXPECT_EQ(launched_.size(), 1u);
}

// ---------------------------------------------------------------- the resident's update road

TEST_F(Installer, ResidentStagesAndInstallsWhenIdleButNotWhileSettingsIsOpen) {
    end_residents();
    ASSERT_TRUE(update_config([](Config& c) {
        c.onboarded = true;  // no welcome window, which would count as busy
        c.auto_update = true;
        c.capture_prtscn = false;
    }));
    serve_file("version.json", R"({"version":"0.40.0","download":"https://localhost/setup.exe"})");
    remove_staged("0.40.0");
    auto staged = *staged_installer_path("0.40.0");

    // The Settings window is still this build's least form: a window of its class stands in.
    HWND settings = make_window(L"quillcast_settings");
    ASSERT_TRUE(settings);
    clear_log();
    {
        Proc resident;
        ASSERT_TRUE(resident.start(quillcast_local_exe(), {}));
        ASSERT_TRUE(wait_for_log("update staged and verified")) << resident.output();
        // The install pause is 2 s: an installer that ignored Settings would have started by then.
        EXPECT_FALSE(wait_until([&] { return fs::exists(cmdline_record(staged)) || count_log("update installing") > 0; },
                                std::chrono::seconds(5)));
        resident.kill();
    }
    DestroyWindow(settings);

    remove_staged("0.40.0");
    clear_log();
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_local_exe(), {}));
    ASSERT_TRUE(wait_for_log("update staged and verified")) << resident.output();
    ASSERT_TRUE(wait_for_log("update installing")) << resident.output();
    ASSERT_TRUE(wait_until([&] { return fs::exists(cmdline_record(staged)); })) << resident.output();
    EXPECT_TRUE(wait_until([&] { return read_text(cmdline_record(staged)) == expected_command_line(staged); }));
    resident.kill();
    end_residents();
}
