// Usage events and classified failure events. Both calls return at once.
#pragma once

#include "error.h"
#include "json.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc {

// Set at start from the config's `telemetry` (1 only for true), by the welcome window and by Settings.
inline std::atomic<std::uint8_t> TELEMETRY_CONSENT{0};
// Opting out ends the installation's id: the saved one is cleared by the settings change, and the
// one this process uses when config.json cannot be written is forgotten here, so a later opt-in
// never links to events from before.
void forget_usage_fallback_id() noexcept;

using EventProperties = std::vector<std::pair<std::string, Json>>;

[[nodiscard]] bool is_known_event_name(std::string_view name) noexcept;
// By the substrings of the lower-cased text, in the fixed order of the kinds.
[[nodiscard]] FailureKind classify_failure(std::string_view error_text);
// By the whole chain's text, the innermost text without the outside data it carries.
[[nodiscard]] FailureKind classify_failure(const Error& error);
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind) noexcept;

// Does nothing without consent or for an unknown name. Events are sent one at a time, in
// order, by one background thread.
void track_event(std::string_view name, const EventProperties& properties = {});
// Waits up to `limit` until every event tracked so far has been sent (or has failed);
// false when some are still waiting or sending.
bool finish_usage_events(std::chrono::milliseconds limit);
// "quillcast_failure" with `operation` and the error's `kind`.
void send_failure_event(std::string_view operation, const Error& error);

// Sends one event now on this thread: nothing (and success) without an analytics key,
// without `telemetry` true in config.json, or when no id can be made.
[[nodiscard]] Status send_telemetry_event(const std::string& name, const EventProperties& properties);
// The compact JSON body of one event.
[[nodiscard]] Result<std::string> telemetry_event_body(std::string_view api_key, const std::string& name,
                                                       const std::string& distinct_id, const EventProperties& properties);
// Lower-case 8-4-4-4-12 text of a GUID.
[[nodiscard]] std::string format_telemetry_id(const GUID& guid);
// CurrentBuildNumber of the running Windows, trimmed; "unknown" when it cannot be read.
[[nodiscard]] std::string windows_build_number();
inline constexpr std::string_view TELEMETRY_LIB_LABEL = "quillcast-whtp";

// Test seam: takes every event that passed the consent and name checks, in place of sending it.
using EventSink = void (*)(const std::string& name, const EventProperties& properties);
void set_event_sink_for_testing(EventSink sink) noexcept;

}  // namespace qc
