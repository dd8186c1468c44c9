// The fatal error box: plain advice first, then the error with file paths hidden.
#include "fatal.h"

#include "diag.h"
#include "telemetry.h"
#include "text.h"
#include "window.h"

#include <array>

namespace qc {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_slash(char c) { return c == '/' || c == '\\'; }

bool ends_path(char c) {
    return c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ',' || c == ';';
}

// An apostrophe followed by a letter, digit, separator or non-ASCII character is part
// of a name (O'Brien), not a closing quote.
bool apostrophe_in_name(std::string_view t, std::size_t i) {
    if (t[i] != '\'' || i + 1 >= t.size()) return false;
    const char next = t[i + 1];
    return is_ascii_alnum(next) || is_slash(next) || static_cast<unsigned char>(next) >= 0x80;
}

// Whether the space at `space` continues the path: a slash must come before the
// end of the clause or of a few words.
bool space_continues_path(std::string_view t, std::size_t space) {
    int runs = 0;
    for (std::size_t j = space + 1; j < t.size(); ++j) {
        char c = t[j];
        if (is_slash(c)) return true;
        if ((ends_path(c) && !apostrophe_in_name(t, j)) || c == ':') return false;
        if (c == ' ' && t[j - 1] != ' ' && ++runs == 3) return false;
    }
    return false;
}

// A rooted path without a drive letter at the backslash at i: "\Users\<name>\..." (the
// current drive's), "\Device\HarddiskVolume3\..." or "\??\C:\...": a name follows, and
// another backslash before the text could have left the path.
bool rooted_path_at(std::string_view t, std::size_t i) {
    if (t[i] != '\\' || i + 1 >= t.size()) return false;
    const char first = t[i + 1];
    if (is_slash(first) || first == ' ' || first == ':' || ends_path(first)) return false;
    for (std::size_t j = i + 2; j < t.size(); ++j) {
        const char c = t[j];
        if (c == '\\') return true;
        if (c == ' ') return space_continues_path(t, j);
        if (c == ':' || (ends_path(c) && !apostrophe_in_name(t, j))) return false;
    }
    return false;
}

// Which paths are hidden. A message box's detail: drive, network and rooted backslash paths.
// A report meant to be shared (the diagnostics log) hides every form a path takes in the log
// too: a drive path glued to a word, forward-slash network and rooted paths, file: URLs, a
// lone file name at the root and paths under a home folder; plain http(s) URLs stay.
enum class PathScope : std::uint8_t { Message, Shared };

bool starts_with_ascii_ci(std::string_view t, std::size_t i, std::string_view prefix) {
    return t.size() - i >= prefix.size() && iequals_ascii(t.substr(i, prefix.size()), prefix);
}

// A character a file or folder name may begin with.
bool name_char(char c) {
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '~' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Where the name that begins at i ends: at a slash, a blank, a colon, a character that ends a
// path, or the end of the text.
std::size_t name_end(std::string_view t, std::size_t i) {
    while (i < t.size() && !is_slash(t[i]) && t[i] != ' ' && t[i] != ':' && !(ends_path(t[i]) && !apostrophe_in_name(t, i)))
        ++i;
    return i;
}

// "/home/alice/...": a slash, a name and another slash (so "/VERYSILENT" or "w/o" is no path).
bool rooted_forward_path_at(std::string_view t, std::size_t i) {
    if (t[i] != '/' || i + 1 >= t.size() || !name_char(t[i + 1])) return false;
    if (i > 0 && (t[i - 1] == ':' || t[i - 1] == '/')) return false;
    const std::size_t end = name_end(t, i + 1);
    return end < t.size() && t[end] == '/';
}

// "\alice-secret.png": a file name with an extension at the root (so "\n" is no path).
bool rooted_file_at(std::string_view t, std::size_t i) {
    if (t[i] != '\\' || i + 1 >= t.size() || !name_char(t[i + 1])) return false;
    const std::size_t end = name_end(t, i + 1);
    const std::string_view name = t.substr(i + 1, end - i - 1);
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() && is_ascii_alnum(name[dot + 1]);
}

// Length of the path start at i (3 for "C:\", 2 for "\\" or "//", 1 for a rooted "\name\"),
// or 0. In a shared report also "file:/" (5), "/name/" (1), "\name.ext" (1), "Users\" (6) and "~/" (2).
std::size_t path_start_length(std::string_view t, std::size_t i, PathScope scope) {
    const bool shared = scope == PathScope::Shared;
    const bool drive = i + 2 < t.size() && is_ascii_letter(t[i]) && t[i + 1] == ':' && is_slash(t[i + 2]);
    if (i > 0 && is_ascii_alnum(t[i - 1])) {
        // Glued to a word ("xC:\", "xC:/"); "s://" is a URL's scheme, not a drive.
        const bool glued_drive = drive && (t[i + 2] == '\\' || i + 3 >= t.size() || t[i + 3] != '/');
        return shared && glued_drive ? 3 : 0;
    }
    if (drive) return 3;
    if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == '\\') return 2;
    if (rooted_path_at(t, i)) return 1;
    if (!shared) return 0;
    if (starts_with_ascii_ci(t, i, "file:/")) return 5;
    const bool after_scheme = i > 0 && (t[i - 1] == ':' || t[i - 1] == '/');
    if (i + 2 < t.size() && t[i] == '/' && t[i + 1] == '/' && name_char(t[i + 2]) && !after_scheme) return 2;
    if (rooted_forward_path_at(t, i) || rooted_file_at(t, i)) return 1;
    if ((starts_with_ascii_ci(t, i, "users\\") || starts_with_ascii_ci(t, i, "users/")) && i + 6 < t.size() &&
        name_char(t[i + 6]))
        return 6;
    if (t[i] == '~' && i + 2 < t.size() && is_slash(t[i + 1]) && name_char(t[i + 2])) return 2;  // "~/x.png"
    return 0;
}

// Length of a plain http(s) URL at i, which a shared report keeps; 0 when none starts there.
std::size_t web_url_length(std::string_view t, std::size_t i) {
    if (i > 0 && is_ascii_alnum(t[i - 1])) return 0;
    if (!starts_with_ascii_ci(t, i, "https://") && !starts_with_ascii_ci(t, i, "http://")) return 0;
    std::size_t end = i;
    while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '"' && t[end] != '\'' && t[end] != '<' &&
           t[end] != '>' && t[end] != '\n' && t[end] != '\r')
        ++end;
    return end - i;
}

// Bytes in the UTF-8 sequence starting with this lead byte (1 for stray bytes).
std::size_t utf8_step(std::string_view t, std::size_t i) {
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::size_t k = 1;
    while (k < n && i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80) ++k;
    return k;
}

constexpr std::string_view LOG_HINT =
    "The diagnostics log has more (Settings > Diagnostics, or %LOCALAPPDATA%\\Quillcast\\quillcast.log).";

struct AdviceRow {
    std::array<std::string_view, 4> keywords;
    std::string_view advice;
};

constexpr std::array<AdviceRow, 4> ADVICE{{
    {{"create resident mutex"},
     "Windows refused Quillcast's start-up lock. Sign out and back in, then start Quillcast again."},
    {{"create tray window", "notify icon", "shell_notifyicon"},
     "Windows did not let Quillcast create its tray icon. Restart Windows Explorer, or sign out and back in, then "
     "start Quillcast again."},
    {{"application data", "app data", "data directory", "create directory"},
     "Quillcast could not use its application data folder. Check that your AppData folder is writable, then start "
     "Quillcast again."},
    {{"access is denied", "access denied", "permission"},
     "Windows denied Quillcast something it needs. Start Quillcast again; if that fails, try once as administrator "
     "to see the cause."},
}};

}  // namespace

namespace {

// Copies `t` with each path replaced by the placeholder; `path_end(t, i)` returns where the path
// whose name starts at `i` ends (the placeholder already written).
template <class PathEnd>
std::string replace_paths(std::string_view t, PathScope scope, PathEnd path_end) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        if (std::size_t url = scope == PathScope::Shared ? web_url_length(t, i) : 0) {
            out.append(t.substr(i, url));
            i += url;
            continue;
        }
        std::size_t start = path_start_length(t, i, scope);
        if (start == 0) {
            std::size_t step = utf8_step(t, i);
            out.append(t.substr(i, step));
            i += step;
            continue;
        }
        out += PATH_PLACEHOLDER;
        i = path_end(t, i, start);
    }
    return out;
}

}  // namespace

std::string redact_paths(std::string_view t) {
    return replace_paths(t, PathScope::Message, [](std::string_view t, std::size_t i, std::size_t start) {
        i += start;
        while (i < t.size()) {
            char c = t[i];
            if (ends_path(c) && !apostrophe_in_name(t, i)) break;
            if (c == ':') {
                if (i + 1 < t.size() && is_slash(t[i + 1])) {
                    ++i;
                    continue;
                }
                break;
            }
            if (c == ' ') {
                if (!space_continues_path(t, i)) break;
                ++i;
                continue;
            }
            i += utf8_step(t, i);
        }
        return i;
    });
}

std::string redact_log_paths(std::string_view t) {
    return replace_paths(t, PathScope::Shared, [](std::string_view t, std::size_t i, std::size_t start) {
        // Quoted, the path ends at its closing quote (an apostrophe inside a name does not close
        // it); otherwise at the end of its element of an error chain (": ", which no file name
        // holds) or of the line, spaces and punctuation included.
        const char quote = i > 0 && (t[i - 1] == '"' || t[i - 1] == '\'') ? t[i - 1] : '\0';
        i += start;
        while (i < t.size() && t[i] != '\n' && t[i] != '\r') {
            if (quote ? t[i] == quote && !apostrophe_in_name(t, i) : (t[i] == ':' && i + 1 < t.size() && t[i + 1] == ' '))
                break;
            ++i;
        }
        return i;
    });
}

std::string fatal_advice(std::string_view redacted_detail) {
    std::string lower = ascii_lower(redacted_detail);
    for (const AdviceRow& row : ADVICE)
        for (std::string_view k : row.keywords)
            if (!k.empty() && lower.find(k) != std::string::npos) return std::string(row.advice);
    return "Start Quillcast again. If this keeps happening, copy this message into an email to " +
           std::string(SUPPORT_EMAIL) + ".";
}

std::string fatal_box_body(const Error& error) {
    std::string detail = redact_paths(error.text());
    return fatal_advice(detail) + "\n\nDetail: " + detail + "\n\n" + std::string(LOG_HINT);
}

std::string_view fatal_box_caption(ResidentStage stage) noexcept {
    return stage == ResidentStage::Ready ? "Quillcast stopped unexpectedly" : "Quillcast could not start";
}

void show_fatal_startup_error(const Error& error, ResidentStage stage) {
    const bool ready = stage == ResidentStage::Ready;
    std::string detail = redact_log_paths(error.text());
    diag_log(std::string(ready ? "resident stopped" : "resident startup failed") + ": " + detail);
    // The event carries only a classification of the error, never its text.
    send_failure_event(ready ? "resident" : "startup", error);
    show_message_box(nullptr, fatal_box_body(error), fatal_box_caption(stage),
                     MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

void show_error_box(std::string_view text) { show_message_box(nullptr, text, "Quillcast", MB_ICONERROR); }

}  // namespace qc
