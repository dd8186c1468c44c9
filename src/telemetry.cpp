#include "telemetry.h"

#include "completion.h"

#include "config.h"
#include "diag.h"
#include "http.h"
#include "registry.h"
#include "services.h"
#include "state.h"
#include "text.h"

#include <objbase.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qc {
namespace {

constexpr std::array<std::string_view, 6> EVENT_NAMES = {
    "quillcast_launch",        "quillcast_scroll_capture", "quillcast_record_completed",
    "quillcast_editor_opened", "quillcast_ocr_used",       "quillcast_failure",
};

struct KindRule {
    FailureKind kind;
    std::string_view name;
    std::vector<std::string_view> needles;
};

const std::vector<KindRule>& kind_rules() {
    static const std::vector<KindRule> rules = {
        {FailureKind::Cancelled, "cancelled", {"cancel", "aborted"}},
        {FailureKind::AccessDenied, "access_denied", {"access is denied", "access denied", "permission", "privilege", "0x80070005"}},
        // A download whose digest differs from the published one: told apart from a bad signature.
        {FailureKind::ChecksumMismatch, "checksum_mismatch", {"does not match published"}},
        {FailureKind::Verification, "verification",
         // The checksum's own content; its download's steps are network failures like the installer's.
         {"signature", "checksum file", "checksum response is", "sha-256", "sha256", "not trusted", "installer signer",
          "not a program file"}},
        {FailureKind::Timeout, "timeout", {"timed out", "timeout"}},
        {FailureKind::Network, "network", {"winhttp", "connect", "network", "dns", "http ", "resolve"}},
        {FailureKind::Clipboard, "clipboard", {"clipboard"}},
        {FailureKind::Encoder, "encoder", {"media foundation", "encoder", "aac", "h.264", "mfstartup", "no video stream"}},
        {FailureKind::CaptureUnavailable, "capture_unavailable", {"graphics capture", "wgc", "dwm", "d3d", "direct3d", "adapter", "surface"}},
        {FailureKind::NotFound, "not_found", {"not found", "not be found", "does not exist", "missing", "no such", "cannot find"}},
        {FailureKind::Disk, "disk", {"disk", "space", "write", "create ", "open ", "file", "directory", "io error"}},
    };
    return rules;
}

std::atomic<EventSink> SINK{nullptr};

// The first id this process made but could not save; every later event of the process uses it.
std::mutex FALLBACK_MUTEX;
std::optional<std::string> FALLBACK_ID;

std::string fallback_id(std::string fresh) {
    std::lock_guard lock(FALLBACK_MUTEX);
    if (!FALLBACK_ID) FALLBACK_ID = std::move(fresh);
    return *FALLBACK_ID;
}

}  // namespace

void forget_usage_fallback_id() noexcept {
    std::lock_guard lock(FALLBACK_MUTEX);
    FALLBACK_ID.reset();
}

namespace {

// The installation's id, made and saved on first use; none means do not send.
std::optional<std::string> distinct_id(const Config& config) {
    if (config.telemetry_id) return *config.telemetry_id;
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) return std::nullopt;
    std::string fresh = format_telemetry_id(guid);
    auto saved = update_config([&](Config& c) {
        if (c.telemetry == std::optional<bool>(true) && !c.telemetry_id) c.telemetry_id = fresh;
    });
    if (!saved) return fallback_id(std::move(fresh));  // the read failure is logged by the transaction
    if (saved->telemetry != std::optional<bool>(true)) return std::nullopt;
    return saved->telemetry_id;
}

Status post_event(std::string_view host, const std::string& body) {
    HttpExchange x(HttpDeadline::fixed());
    x.session = QC_TRY(http_open_session("open telemetry connection"));
    QC_CHECK(http_disable_redirects(x.session.get(), "disable telemetry redirects"));
    QC_CHECK(http_set_timeouts(x, {5000, 5000, 8000, 10000}, "set telemetry connection timeouts"));
    x.connection = QC_TRY(http_connect(x.session.get(), host, "connect to PostHog"));
    x.request = QC_TRY(http_open_request(x.connection.get(), L"POST", "/capture/", "open telemetry request"));
    QC_CHECK(http_send(x, "Content-Type: application/json\r\n", body, static_cast<std::uint32_t>(body.size()),
                       "send telemetry request"));
    QC_CHECK(http_receive(x, "receive telemetry response"));
    std::uint32_t status = QC_TRY(http_status(x.request.get(), "read telemetry response status"));
    if (status >= 300 && status <= 399) return fail(http_redirect_error("telemetry", status, x.request.get()));
    (void)QC_TRY(http_read_body(x, {4096, 65536}, "read telemetry response", "telemetry response is too large"));
    return {};
}

// Events wait here for the one thread that sends them, in the order they happened (the
// body carries no time: the service orders them as they arrive). A thread per event let
// a burst of them run side by side, each outliving the code that fired it, while the
// process went on or ended under it. The queue is made once and never destroyed: the
// sender may still be waiting on it while the process ends.
struct EventQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::string, EventProperties>> pending;
    bool sending = false;
    bool started = false;
};

// Events past this many waiting are dropped: sending is best effort, memory is not.
constexpr std::size_t MAX_WAITING_EVENTS = 64;

EventQueue& event_queue() {
    static EventQueue* const queue = new EventQueue;
    return *queue;
}

void event_sender() {
    EventQueue& q = event_queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.changed.wait(lock, [&] { return !q.pending.empty(); });
        auto event = std::move(q.pending.front());
        q.pending.pop_front();
        q.sending = true;
        lock.unlock();
        try {
            (void)send_telemetry_event(event.first, event.second);  // best effort: nothing is reported
        } catch (...) {
            // Out of memory on the way: this event is lost, the sender goes on.
        }
        lock.lock();
        q.sending = false;
        q.changed.notify_all();
    }
}

}  // namespace

bool is_known_event_name(std::string_view name) noexcept {
    for (auto n : EVENT_NAMES)
        if (n == name) return true;
    return false;
}

FailureKind classify_failure(std::string_view error_text) {
    std::string lower = ascii_lower(error_text);
    for (const auto& rule : kind_rules())
        for (auto needle : rule.needles)
            if (lower.find(needle) != std::string::npos) return rule.kind;
    return FailureKind::Other;
}

FailureKind classify_failure(const Error& error) {
    if (error.category == ErrorCategory::Cancelled) return FailureKind::Cancelled;
    if (!error.own_words || error.chain.empty()) return classify_failure(error.text());
    Error words = error;
    words.chain.back() = *error.own_words;
    return classify_failure(words.text());
}

std::string_view failure_kind_name(FailureKind kind) noexcept {
    for (const auto& rule : kind_rules())
        if (rule.kind == kind) return rule.name;
    return "other";
}

std::string format_telemetry_id(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

std::string windows_build_number() {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &raw) !=
        ERROR_SUCCESS)
        return "unknown";
    UniqueKey key(raw);
    auto text = reg_read_string(key.get(), "CurrentBuildNumber");
    if (!text) return "unknown";
    std::string trimmed(trim(*text));
    return trimmed.empty() ? std::string("unknown") : trimmed;
}

Result<std::string> telemetry_event_body(std::string_view api_key, const std::string& name,
                                         const std::string& distinct_id, const EventProperties& properties) {
    std::map<std::string, Json> merged = {
        {"product", Json("quillcast")},
        {"app_version", Json(QUILLCAST_VERSION)},
        {"os", Json("windows")},
        {"os_build", Json(windows_build_number())},
        {"$lib", Json(std::string(TELEMETRY_LIB_LABEL))},
    };
    for (const auto& [k, v] : properties) merged[k] = v;
    Json props = Json::object();
    for (auto& [k, v] : merged) props[k] = std::move(v);  // std::map: ascending byte order
    Json body = Json::object();
    body["api_key"] = std::string(api_key);
    body["event"] = name;
    body["distinct_id"] = distinct_id;
    body["properties"] = std::move(props);
    try {
        return json_compact(body);
    } catch (const std::exception& e) {
        return fail(make_error(e.what()).context("serialize telemetry event"));
    }
}

Status send_telemetry_event(const std::string& name, const EventProperties& properties) {
    const auto& services = service_settings();
    if (services.analytics_key.empty()) return {};
    Config config = load_config();
    if (config.telemetry != std::optional<bool>(true)) return {};
    auto id = distinct_id(config);
    if (!id) return {};
    std::string body = QC_TRY(telemetry_event_body(services.analytics_key, name, *id, properties));
    return post_event(services.analytics_host, body);
}

void track_event(std::string_view name, const EventProperties& properties) {
    if (!is_known_event_name(name) || !TELEMETRY_CONSENT.load()) return;
    // A test's sink takes the event in place of the network: every test program carries the
    // local service's key, and a test running beside the usage-event tests must not post to them.
    if (auto sink = SINK.load()) {
        sink(std::string(name), properties);
        return;
    }
    EventQueue& q = event_queue();
    std::lock_guard lock(q.mutex);
    if (q.pending.size() >= MAX_WAITING_EVENTS) return;
    if (!q.started) {
        // finish_usage_events lets the last events go out; the end of the process then cuts
        // the sender in its wait, so its token is not consulted.
        auto sender = start_job({.name = "usage event sender", .at_exit = AtExit::Leave},
                                [](const CancelToken&) -> Status {
                                    event_sender();
                                    return {};
                                });
        if (sender.start_failed()) return;  // no thread: the event is dropped, and the next one tries again
        q.started = true;
    }
    try {
        q.pending.emplace_back(std::string(name), properties);
    } catch (...) {
        return;  // out of memory: the event is dropped
    }
    q.changed.notify_all();
}

bool finish_usage_events(std::chrono::milliseconds limit) {
    EventQueue& q = event_queue();
    std::unique_lock lock(q.mutex);
    return q.changed.wait_for(lock, limit, [&] { return q.pending.empty() && !q.sending; });
}

void send_failure_event(std::string_view operation, const Error& error) {
    FailureKind kind = classify_failure(error);
    track_event("quillcast_failure", {{"operation", Json(std::string(operation))},
                                      {"kind", Json(std::string(failure_kind_name(kind)))}});
}

void set_event_sink_for_testing(EventSink sink) noexcept { SINK.store(sink); }

}  // namespace qc
