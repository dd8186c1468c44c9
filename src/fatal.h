// The fatal error box of the resident, the plain error box, and path redaction.
#pragma once

#include "error.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qc {

// Set once after "resident ready"; chooses the fatal box's caption, log prefix and event operation.
inline std::atomic<bool> RESIDENT_READY{false};

inline constexpr std::string_view SUPPORT_EMAIL = "support@quillcast.app";
inline constexpr std::string_view PATH_PLACEHOLDER = "<path>";

// Every drive or network path in the text becomes "<path>".
[[nodiscard]] std::string redact_paths(std::string_view text);
// The same for a line of the diagnostics log, where a path runs whole, spaces and punctuation
// included, to its closing quote when quoted, else to the next ": " (the log writes error
// chains, whose elements are joined so) or to the end of the line. Meant to be shared, it also
// hides a drive path glued to a word, forward-slash network and rooted paths, file: URLs, a
// file name at the root and paths under a home folder ("Users\..."); http(s) URLs stay.
[[nodiscard]] std::string redact_log_paths(std::string_view text);
// The plain-words advice for a redacted error text.
[[nodiscard]] std::string fatal_advice(std::string_view redacted_detail);
// The whole box text for an error.
[[nodiscard]] std::string fatal_box_body(const Error& error);
// Whether the resident failed while starting or after it was ready (running).
enum class ResidentStage : std::uint8_t { Starting, Ready };
[[nodiscard]] std::string_view fatal_box_caption(ResidentStage stage) noexcept;

// Logs, reports the failure event, then shows the box and returns when it is closed.
void show_fatal_startup_error(const Error& error, ResidentStage stage);
// MessageBoxW(NULL, text, "Quillcast", MB_ICONERROR); returns when closed.
void show_error_box(std::string_view text);

}  // namespace qc
