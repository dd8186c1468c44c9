// Usage events and classified failure events. Both calls return at once.
#pragma once

#include "error.h"
#include "json.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc {

// Set at start from the config's `telemetry` (1 only for true), by the welcome window and by Settings.
inline std::atomic<std::uint8_t> TELEMETRY_CONSENT{0};

enum class FailureKind : std::uint8_t {
    Cancelled, AccessDenied, Verification, Timeout, Network, Clipboard,
    Encoder, CaptureUnavailable, NotFound, Disk, Other,
};

using EventProperties = std::vector<std::pair<std::string, Json>>;

[[nodiscard]] bool is_known_event_name(std::string_view name) noexcept;
[[nodiscard]] FailureKind classify_failure(std::string_view error_text);
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind) noexcept;

// Does nothing without consent or for an unknown name.
void track_event(std::string_view name, const EventProperties& properties = {});
// "quillcast_failure" with `operation` and the error's `kind`.
void send_failure_event(std::string_view operation, const Error& error);

// Test seam: receives every event that passed the consent and name checks.
using EventSink = void (*)(const std::string& name, const EventProperties& properties);
void set_event_sink_for_testing(EventSink sink) noexcept;

}  // namespace qc
