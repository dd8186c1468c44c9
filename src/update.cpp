/*
 * Finds a newer release, stages it and starts its installer, from a thread that loops without end.
 * updater_thread repeats run_update_cycle and sleeps for the seconds it returns; a cycle goes from
 * the check through the tray notice, the config, staging and the wait for idle to the launch,
 * calling out through UpdaterServices. The check fetches a JSON manifest, which select_update
 * parses strictly and compares by semantic version. UpdaterMemory passes from cycle to cycle and
 * remembers the last version announced and handled. Messages to the tray go through two
 * process-wide mailboxes.
 */
#include "update.h"

#include "console.h"
#include "diag.h"
#include "http.h"
#include "json.h"
#include "record.h"
#include "services.h"
#include "telemetry.h"
#include "text.h"
#include "timer.h"
#include "window.h"

#include <atomic>
#include <utility>

namespace qc {
namespace {

// ASCII digits only, whatever the locale. Empty text is refused, which is what rejects the middle
// piece of "1..2".
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Empty text fails here as well, so "1.0.0-" and "1.0.0-a..b" are no versions: split_dots hands
// over their empty pieces.
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// "0" passes and "01" does not.
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Digit strings of any length by value: leading zeros dropped, then length, then text.
int compare_digit_strings(std::string_view a, std::string_view b) {
    // The last digit is always kept, so "000" becomes "0" and not empty text.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    std::string_view x = strip(a), y = strip(b);
    // Without leading zeros the longer number is the larger: "10" beats "9" here, though as text
    // it would sort first. At equal length, text order is number order.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    return 0;
}

int compare_text(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_pre(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        if (a.empty() && b.empty()) return 0;
        return a.empty() ? 1 : -1;  // a release ranks above its pre-releases
    }
    // For "rc.2" and "rc.10" the first pieces tie, then 2 against 10 compares by value and gives
    // -1. The first piece that differs decides.
    auto x = split_dots(a), y = split_dots(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        bool nx = is_digits(x[i]), ny = is_digits(y[i]);
        // A number ranks below a piece with a letter or hyphen in it, so "1" comes before "alpha";
        // two such pieces compare byte by byte.
        int c = 0;
        if (nx && ny) c = compare_digit_strings(x[i], y[i]);
        else if (nx != ny) c = nx ? -1 : 1;
        else c = compare_text(x[i], y[i]);
        if (c) return c;
    }
    // All shared pieces tie, so the longer list ranks higher: "alpha" comes before "alpha.1".
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

// ---- the manifest ----

struct Release {
    std::string version;
    std::optional<std::string> download;
};

// `version`, `download` and `url` serve select_update only when `releases` is empty, and `url`
// only when `download` is unset as well.
struct Manifest {
    std::string version;
    std::optional<std::string> url;
    std::optional<std::string> download;
    std::vector<Release> releases;
};

// Null gives an empty optional; a value that is neither null nor a string is an error that fails
// the whole manifest.
Result<std::optional<std::string>> read_optional_string(JsonReader& r) {
    if (QC_TRY(r.take_null())) return std::optional<std::string>();
    return std::optional<std::string>(QC_TRY(r.read_string()));
}

// Keys a record knows occur once each; the others are skipped whatever they hold.
Status note_field(JsonReader& r, bool& seen, const std::string& key) {
    // exchange sets the flag and returns its old value, so the first sighting passes and the
    // second fails, with the error placed at the repeated key.
    if (std::exchange(seen, true)) return fail(r.error_at(r.key_offset(), fill("duplicate field `{}`", key)));
    return {};
}

// Takes a release in two shapes: an array whose values go by position, or an object whose values
// go by key.
Result<Release> read_release(JsonReader& r) {
    Release rel;
    auto kind = QC_TRY(r.peek());
    // Kept before reading moves on, so that a wrong length or a missing field is reported where
    // the value starts.
    std::size_t at = r.value_offset();
    if (kind == JsonReader::Kind::Array) {
        QC_CHECK(r.begin_array());
        std::size_t n = 0;
        // The count is tested first, so next_element is not called for a fourth element. With two
        // elements the call returns false at the end of the array and n stays 2.
        while (n < 3 && QC_TRY(r.next_element())) {
            switch (n++) {
                case 0: rel.version = QC_TRY(r.read_string()); break;
                case 1: rel.download = QC_TRY(read_optional_string(r)); break;
                // The third element must still be a string or null, though its value is dropped.
                default: (void)QC_TRY(read_optional_string(r)); break;
            }
        }
        // Elements past the third are counted for the message: five elements give 3 + 2 and
        // "invalid length 5". A shorter array has already been read to its end by next_element.
        if (n == 3) n += QC_TRY(r.skip_rest());
        if (n != 3) return fail(r.error_at(at, fill("invalid length {}, expected struct ManifestRelease with 3 elements", n)));
        return rel;
    }
    if (kind != JsonReader::Kind::Object) return fail(r.invalid_type("struct ManifestRelease"));
    QC_CHECK(r.begin_object());
    // Flags and not the values tell a repeat, because `"download": null` leaves the same empty
    // optional as a missing key.
    bool version = false, download = false, released = false;
    while (auto key = QC_TRY(r.next_key())) {
        if (*key == "version") {
            QC_CHECK(note_field(r, version, *key));
            rel.version = QC_TRY(r.read_string());
        } else if (*key == "download") {
            QC_CHECK(note_field(r, download, *key));
            rel.download = QC_TRY(read_optional_string(r));
        } else if (*key == "released") {
            QC_CHECK(note_field(r, released, *key));
            (void)QC_TRY(read_optional_string(r));
        } else {
            QC_CHECK(r.skip_value());
        }
    }
    // Only the version is required. A release without a download is kept here and refused later in
    // select_update, with a note.
    if (!version) return fail(r.error_at(at, "missing field `version`"));
    return rel;
}

// One malformed release fails the whole list, and null is refused too. A release with an odd
// version text still passes, since the text is not parsed at this stage.
Result<std::vector<Release>> read_releases(JsonReader& r) {
    if (QC_TRY(r.peek()) != JsonReader::Kind::Array) return fail(r.invalid_type("a sequence"));
    QC_CHECK(r.begin_array());
    std::vector<Release> out;
    while (QC_TRY(r.next_element())) out.push_back(QC_TRY(read_release(r)));
    return out;
}

Result<Manifest> read_manifest_value(JsonReader& r) {
    Manifest m;
    auto kind = QC_TRY(r.peek());
    std::size_t at = r.value_offset();
    if (kind == JsonReader::Kind::Array) {
        QC_CHECK(r.begin_array());
        std::size_t n = 0;
        while (n < 5 && QC_TRY(r.next_element())) {
            switch (n++) {
                case 0: m.version = QC_TRY(r.read_string()); break;
                case 1: m.url = QC_TRY(read_optional_string(r)); break;
                case 2: m.download = QC_TRY(read_optional_string(r)); break;
                case 3: (void)QC_TRY(read_optional_string(r)); break;
                default: m.releases = QC_TRY(read_releases(r)); break;
            }
        }
        // Four elements are enough: the list of releases may be left off and then stays empty,
        // which brings in the top-level version.
        if (n < 4)
            return fail(r.error_at(at, fill("invalid length {}, expected struct VersionManifest with 5 elements", n)));
        // After the fifth element the array has not been closed yet, so this call both finds its
        // end and catches a sixth. With four, the loop has already met the end.
        if (n == 5 && QC_TRY(r.next_element()))
            return fail(r.error_at(r.value_offset(), "trailing elements in struct VersionManifest"));
        return m;
    }
    if (kind != JsonReader::Kind::Object) return fail(r.invalid_type("struct VersionManifest"));
    QC_CHECK(r.begin_object());
    bool version = false, url = false, download = false, released = false, releases = false;
    while (auto key = QC_TRY(r.next_key())) {
        if (*key == "version") {
            QC_CHECK(note_field(r, version, *key));
            m.version = QC_TRY(r.read_string());
        } else if (*key == "url") {
            QC_CHECK(note_field(r, url, *key));
            m.url = QC_TRY(read_optional_string(r));
        } else if (*key == "download") {
            QC_CHECK(note_field(r, download, *key));
            m.download = QC_TRY(read_optional_string(r));
        } else if (*key == "released") {
            QC_CHECK(note_field(r, released, *key));
            (void)QC_TRY(read_optional_string(r));
        } else if (*key == "releases") {
            QC_CHECK(note_field(r, releases, *key));
            m.releases = QC_TRY(read_releases(r));
        } else {
            QC_CHECK(r.skip_value());
        }
    }
    if (!version) return fail(r.error_at(at, "missing field `version`"));
    return m;
}

Result<Manifest> read_manifest(std::string_view text) {
    JsonReader r(text);
    Manifest m = QC_TRY(read_manifest_value(r));
    // The manifest counts only if finish succeeds too, even though its value has been read in
    // full.
    QC_CHECK(r.finish());
    return m;
}

// Numbers of any length compare as digit strings; the bound is only against abuse.
constexpr std::size_t MAX_VERSION_TEXT_BYTES = 256;

constexpr std::size_t MAX_DOWNLOAD_URL_BYTES = 2048;

// A version text from the manifest as a log line shows it: quoted, every character that could
// pass for another escaped.
std::string shown_version(std::string_view text) { return "\"" + visible_text(text, 64) + "\""; }

// Cut and cleaned for a log line: the URL comes from the server.
std::string shown_url(std::string_view url) { return server_text(url, 200); }

}  // namespace

// The build part is cut off first because it may hold a hyphen: "1.2.3-rc.1+b-5" gives build
// "b-5", then pre-release "rc.1", then "1.2.3". Cutting at the hyphen first would break
// "1.2.3+b-5".
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    std::size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        // The pieces are views into v.build, which is not changed while they are in use. Leading
        // zeros are allowed here but not in a pre-release number: "1.0.0+01" parses, "1.0.0-01"
        // does not.
        for (auto id : split_dots(v.build))
            if (!is_identifier(id)) return std::nullopt;
    }
    std::size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        // Cut at the first hyphen only, so "1.0.0-a-b" has the pre-release "a-b".
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        for (auto id : split_dots(v.pre))
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return std::nullopt;
    if (!is_number(core[0]) || !is_number(core[1]) || !is_number(core[2])) return std::nullopt;
    v.major = std::string(core[0]);
    v.minor = std::string(core[1]);
    v.patch = std::string(core[2]);
    return v;
}

// The first part that differs decides: 1.10.0 is above 1.9.9 because 10 against 9 settles it
// before the patch is looked at.
int compare_semver(const SemVer& a, const SemVer& b) {
    if (int c = compare_digit_strings(a.major, b.major)) return c;
    if (int c = compare_digit_strings(a.minor, b.minor)) return c;
    if (int c = compare_digit_strings(a.patch, b.patch)) return c;
    return compare_pre(a.pre, b.pre);  // build metadata has no part in precedence
}

// Gives back what parse_semver took apart, so a parsed version has one spelling, fit for the file
// path and for comparing with UpdaterMemory.
std::string semver_text(const SemVer& v) {
    std::string out = fill("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

Result<std::optional<UpdateOffer>> select_update(std::string_view text) {
    return select_update(text, QUILLCAST_VERSION);
}

Result<std::optional<UpdateOffer>> select_update(std::string_view text, std::string_view running_version) {
    return select_update(text, running_version, nullptr);
}

Result<std::optional<UpdateOffer>> select_update(std::string_view text, std::string_view running_version,
                                                 std::vector<std::string>* refused) {
    // A byte-order mark is skipped here as on the checksum file: some Windows editors write one.
    auto manifest = read_manifest(without_utf8_bom(text));
    if (!manifest) return fail(std::move(manifest.error()).context("parse update manifest"));
    // A running version that does not parse is an error and not "no update", since nothing could
    // be compared with it.
    auto running = parse_semver(running_version);
    if (!running) return fail("parse app version");
    // Pre-releases are for those who run one.
    const bool pre_releases = !running->pre.empty();
    // `best` will point into this vector, so nothing may be added to it once the loop has begun.
    std::vector<Release> candidates = manifest->releases;
    if (candidates.empty())
        candidates.push_back(Release{manifest->version, manifest->download ? manifest->download : manifest->url});
    std::optional<SemVer> best_version;
    const Release* best = nullptr;
    // Every release not taken is logged with why; one whose version cannot be read is named by
    // its text, since it cannot be compared.
    auto note = [&](std::string line) {
        if (refused) refused->push_back(std::move(line));
    };
    bool any_version = false;
    std::optional<std::string> first_unreadable;
    for (const auto& c : candidates) {
        // "v1.2.3" is read as "1.2.3", and any number of leading small v's goes; a capital V stays
        // and makes the version unreadable. The length limit applies to the text as it came, v's
        // included.
        std::string_view text_v = c.version;
        while (text_v.starts_with('v')) text_v.remove_prefix(1);
        auto v = c.version.size() > MAX_VERSION_TEXT_BYTES ? std::nullopt : parse_semver(text_v);
        if (!v) {
            // There is at least one candidate, so if no version can be read this is set, and the
            // error after the loop can use it without a test.
            if (!first_unreadable) first_unreadable = shown_version(c.version);
            note(fill("update {} not offered: {}", shown_version(c.version),
                      c.version.size() > MAX_VERSION_TEXT_BYTES
                          ? fill("the version is longer than {} bytes", MAX_VERSION_TEXT_BYTES)
                          : std::string("not a version (MAJOR.MINOR.PATCH of ASCII digits without leading zeros, "
                                        "with an optional -pre-release and +build)")));
            continue;
        }
        // Set before the comparison, so a manifest that lists only old versions ends as "no
        // update" and not as an unreadable one.
        any_version = true;
        // The running version and older ones are dropped without a note, ahead of the checks that
        // write one; otherwise each check would log the whole release history.
        if (compare_semver(*v, *running) <= 0) continue;
        const std::string version = semver_text(*v);
        if (!v->pre.empty() && !pre_releases) {
            note(fill("update {} not offered: a pre-release, and this build is a release", visible_text(version, 64)));
            continue;
        }
        if (!c.download) {
            note(fill("update {} not offered: the manifest gives no download URL", visible_text(version, 64)));
            continue;
        }
        // Tested before the URL is parsed. The log line shows it cut short by shown_url, not in
        // full.
        if (c.download->size() > MAX_DOWNLOAD_URL_BYTES) {
            note(fill("update {} not offered: the download URL is longer than {} bytes: {}", visible_text(version, 64),
                      MAX_DOWNLOAD_URL_BYTES, shown_url(*c.download)));
            continue;
        }
        // What staging would refuse is not offered either: the tray would open it instead.
        if (auto parts = split_https_url(*c.download); !parts) {
            note(fill("update {} not offered: {}: {}", visible_text(version, 64), parts.error().text(),
                      shown_url(*c.download)));
            continue;
        }
        // A version whose installer could not be staged is not offered: it would fail at every check.
        if (!staged_installer_path(version)) {
            note(fill("update {} not offered: its installer's path in the temporary folder would be too long",
                      visible_text(version, 64)));
            continue;
        }
        // The order of the list does not matter except in a tie, where the earlier entry stays:
        // "1.3.0+b" does not replace "1.3.0+a", as build text has no rank.
        if (best_version && compare_semver(*v, *best_version) <= 0) continue;
        // `v` is moved from and must not be read after this; `version` was made from it earlier.
        best_version = std::move(v);
        best = &c;
    }
    // Nothing could be compared: that is no "current", it is a manifest this program cannot read.
    if (!any_version)
        return fail(make_error(fill("the release manifest names no version that can be read ({})", *first_unreadable))
                        .context("parse update manifest"));
    // Success with an empty optional means nothing to offer, which callers must keep apart from an
    // error.
    if (!best) return std::optional<UpdateOffer>();
    // The offer carries the rebuilt version text, without a leading v, and not the manifest's
    // spelling.
    return std::optional<UpdateOffer>(UpdateOffer{semver_text(*best_version), *best->download});
}

namespace {
// Atomic because the setter and the updater thread may run at the same time. Zero or less means
// the normal time-out.
std::atomic<std::int64_t> RECEIVE_TIMEOUT_FOR_TESTING_MS{0};
}  // namespace

void set_update_receive_timeout_for_testing(std::chrono::milliseconds timeout) noexcept {
    RECEIVE_TIMEOUT_FOR_TESTING_MS.store(timeout.count());
}

// Fetches and checks the manifest in steps, each of which ends the check with its own error; only
// a status of exactly 200 has its body read.
Result<std::optional<UpdateOffer>> check_for_update() {
    const std::int64_t for_testing = RECEIVE_TIMEOUT_FOR_TESTING_MS.load();
    const int receive_ms = int(for_testing > 0 ? for_testing : UPDATE_RECEIVE_TIMEOUT.count());
    HttpExchange x = QC_TRY(http_open_get_session(HttpDeadline::fixed(), {5000, 5000, 5000, receive_ms}));
    const HttpGetSteps steps{"connect to update host",   "open update request",
                             "send update request",      "receive update response",
                             "read update response status", "follow update redirect"};
    std::uint32_t status = QC_TRY(http_get(x, service_settings().update_host, "/version.json",
                                           "Accept: application/json\r\nCache-Control: no-cache\r\n", steps));
    if (status != 200) return fail(fill("update endpoint returned HTTP {}", status));
    // run_update_cycle recognises an oversized manifest by this exact error text, so adding
    // context to the error on the way up would silence that log line.
    std::string body = QC_TRY(http_read_body(x, {4096, UPDATE_MANIFEST_MAX_BYTES}, "read update response",
                                             std::string(UPDATE_MANIFEST_TOO_LARGE)));
    if (!is_valid_utf8(body)) return fail("update response is not UTF-8");
    x.close();
    std::vector<std::string> refused;
    auto offer = select_update(body, QUILLCAST_VERSION, &refused);
    // Logged before the result is looked at, so the reasons are kept even when select_update
    // fails.
    for (const auto& line : refused) diag_log(line);
    return offer;
}

// Allocated and not deleted, so no destructor runs at exit while the updater thread, which has no
// end, may still be posting.
ParkedResults<UpdateNotice>& update_notices() {
    static auto* m = new ParkedResults<UpdateNotice>();  // lives for the process
    return *m;
}

ParkedResults<InstallNotice>& install_notices() {
    static auto* m = new ParkedResults<InstallNotice>();
    return *m;
}

// The sleep is given in units of 100 ns: 30 seconds become 300,000,000.
void wait_seconds(std::uint64_t seconds) { precise_sleep(static_cast<std::int64_t>(seconds) * 10'000'000); }

// Finalising a recording may show no window at all, so its counter is tested on its own, ahead of
// the window search.
bool update_machine_busy() {
    if (PENDING_RECORDING_FINALIZATIONS.load() != 0) return true;
    for (auto cls : UPDATE_BUSY_WINDOW_CLASSES)
        if (find_window_by_class(cls)) return true;
    return false;
}

UpdaterServices default_updater_services() {
    UpdaterServices s;
    s.check = check_for_update;
    s.read_config = load_config_strict;
    s.stage = stage_update;
    s.launch = launch_staged_installer;
    s.wait = wait_seconds;
    s.busy = update_machine_busy;
    return s;
}

// Tests before it waits, so an idle machine costs no delay. With steps of 30 against a limit of
// 86,399, it gives up after 2,880 waits (86,400 seconds), with one last test after the final wait.
bool wait_until_idle(const UpdaterServices& services) {
    std::uint64_t waited = 0;
    for (;;) {
        if (!services.busy()) return true;
        if (waited > UPDATE_IDLE_LIMIT_SECS) return false;
        services.wait(UPDATE_IDLE_POLL_SECS);
        waited += UPDATE_IDLE_POLL_SECS;
    }
}

namespace {

// `send_event` holds back only the telemetry event; the log and stderr get each failure.
void report_update_failure(const Error& error, bool send_event = true) {
    diag_log_failure("update could not be applied", error);
    if (send_event) send_failure_event("update", error);
    write_stderr_line("update failed: " + error.text());
}

// A staging that failed: reported, told in the tray (once per version and cause), and tried
// again at the next check, which comes after the back-off wait this gives.
std::uint64_t staging_failed(const UpdaterStart& start, UpdaterMemory& memory, const UpdateOffer& offer,
                             const Error& error) {
    // A different version starts the count afresh, and so does a success in between, because
    // run_update_cycle then clears failing_version.
    if (memory.failing_version != offer.version) {
        memory.failing_version = offer.version;
        memory.failed_stagings = 0;
        memory.told_failure.clear();
        memory.failure_event_sent = false;
    }
    ++memory.failed_stagings;
    // The flag is read here and set just after: the first failure of a version sends the event and
    // its retries do not.
    report_update_failure(error, !memory.failure_event_sent);
    memory.failure_event_sent = true;
    // Without this, the next cycle would stop at its handled_version test and the retry would not
    // happen.
    memory.handled_version.reset();
    const std::string cause = error.text();
    // Only the last cause is remembered, so the same failure on each retry is told once, while a
    // changed cause is told again.
    if (memory.told_failure != cause) {
        memory.told_failure = cause;
        (void)install_notices().park_and_post(InstallNotice{offer.version, cause, 0, start.tray, start.install_generation},
                                              WM_APP_UPDATE_FAILED);
    }
    const std::uint64_t wait = update_retry_wait_secs(memory.failed_stagings, service_settings().update_retry_secs);
    diag_log(fill("update {} will be tried again in {} seconds", offer.version, wait));
    return wait;
}

}  // namespace

// With a first retry of 600 seconds, failures 1, 2 and 3 give 600, 1,200 and 2,400. A setting of 0
// is raised to 1, since doubling zero would never back off.
std::uint64_t update_retry_wait_secs(std::uint32_t failed_stagings, std::uint64_t first_retry_secs) {
    std::uint64_t wait = std::max<std::uint64_t>(first_retry_secs, 1);
    // Doubling stops once the daily interval is reached, so a long run of failures cannot
    // overflow. The last step may pass it, as 50,000 does with 100,000, and min brings that back
    // to 86,400.
    for (std::uint32_t i = 1; i < failed_stagings && wait < UPDATE_CHECK_INTERVAL_SECS; ++i) wait *= 2;
    return std::min(wait, UPDATE_CHECK_INTERVAL_SECS);
}

// Each early return gives the daily interval; only a failed staging gives a shorter wait.
std::uint64_t run_update_cycle(const UpdaterStart& start, UpdaterMemory& memory, const UpdaterServices& services) {
    auto checked = services.check();
    // Check errors are dropped; the next try is the next day. A manifest past the size limit
    // would stop every update for good, so that one is logged with the limit.
    if (!checked && checked.error().text() == UPDATE_MANIFEST_TOO_LARGE)
        diag_log(fill("update check: the release manifest is larger than the {} bytes allowed",
                      UPDATE_MANIFEST_MAX_BYTES));
    // Two separate cases: the check failed, or it succeeded with nothing to offer.
    if (!checked || !*checked) return UPDATE_CHECK_INTERVAL_SECS;
    UpdateOffer offer = **checked;
    if (memory.handled_version == offer.version) return UPDATE_CHECK_INTERVAL_SECS;
    auto config = services.read_config();
    if (!config) diag_log("update will not auto-install: config could not be read: " + config.error().text());
    // The notice is posted before the config error ends the cycle, so the user hears of the update
    // even if it cannot be installed. notified_version is kept apart from handled_version so that
    // later tries do not announce it again.
    if (memory.notified_version != offer.version) {
        (void)update_notices().park_and_post(UpdateNotice{offer, 0, start.tray, start.update_generation},
                                             WM_APP_UPDATE_AVAILABLE);
        memory.notified_version = offer.version;
    }
    // Returns with handled_version not yet set, so the next cycle reads the config again for the
    // same version.
    if (!config) return UPDATE_CHECK_INTERVAL_SECS;
    // From here later cycles skip this version, also when auto_update is off or the machine stayed
    // busy. Only a failed staging, or a launch that could not check revocation, opens it again.
    memory.handled_version = offer.version;
    if (!config->auto_update) return UPDATE_CHECK_INTERVAL_SECS;
    auto staged = services.stage(offer.download_url, offer.version);
    if (!staged) return staging_failed(start, memory, offer, staged.error());
    // Ends the run of failures, so a later failure of this same version counts from one again.
    memory.failing_version.reset();
    diag_log("update staged and verified");
    // This can block the thread for about a day, and no other check runs meanwhile.
    if (!wait_until_idle(services)) {
        diag_log("update deferred: surfaces stayed open");
        return UPDATE_CHECK_INTERVAL_SECS;
    }
    (void)install_notices().park_and_post(InstallNotice{offer.version, {}, 0, start.tray, start.install_generation},
                                          WM_APP_UPDATE_INSTALLING);
    services.wait(UPDATE_INSTALL_PAUSE_SECS);  // lets the tray's notification appear first
    diag_log("update installing");
    // A failed launch is reported but gets no back-off: the next check comes after the normal
    // interval.
    if (auto launched = services.launch(*staged); !launched) {
        // Revocation that could not be checked offline is no verdict on the file: the
        // next cycle tries this version again.
        if (is_revocation_unavailable(launched.error())) memory.handled_version.reset();
        report_update_failure(launched.error());
    }
    return UPDATE_CHECK_INTERVAL_SECS;
}

// The memory lives on this thread's stack, so a restart of the program announces and tries a
// version afresh.
void updater_thread(HWND tray, std::uint64_t update_generation, std::uint64_t install_generation) {
    UpdaterStart start{tray, update_generation, install_generation};
    UpdaterMemory memory;
    UpdaterServices services = default_updater_services();
    // The cycle runs as the argument of wait, so the first check comes at once and the sleep
    // follows it.
    for (;;) services.wait(run_update_cycle(start, memory, services));
}

}  // namespace qc
