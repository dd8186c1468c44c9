#include "telemetry.h"

#include "text.h"

#include <array>

namespace qc {
namespace {

constexpr std::array<std::string_view, 6> kEventNames = {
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
        {FailureKind::Verification, "verification", {"signature", "checksum", "sha-256", "sha256", "not trusted"}},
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

std::atomic<EventSink> g_sink{nullptr};

}  // namespace

bool is_known_event_name(std::string_view name) noexcept {
    for (auto n : kEventNames)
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

std::string_view failure_kind_name(FailureKind kind) noexcept {
    for (const auto& rule : kind_rules())
        if (rule.kind == kind) return rule.name;
    return "other";
}

void track_event(std::string_view name, const EventProperties& properties) {
    if (!is_known_event_name(name) || !TELEMETRY_CONSENT.load()) return;
    if (auto sink = g_sink.load()) sink(std::string(name), properties);
    // The network sender arrives with the online services; until then events stop here.
}

void send_failure_event(std::string_view operation, const Error& error) {
    FailureKind kind = classify_failure(error.text());
    track_event("quillcast_failure", {{"operation", Json(std::string(operation))},
                                      {"kind", Json(std::string(failure_kind_name(kind)))}});
}

void set_event_sink_for_testing(EventSink sink) noexcept { g_sink.store(sink); }

}  // namespace qc
