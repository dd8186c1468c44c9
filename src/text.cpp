#include "text.h"

#include <cstdint>
#include <cstdio>

namespace qc {
namespace {

// Decodes one scalar at s[i], advancing i; invalid input yields U+FFFD and skips one byte.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    if (i + len > s.size()) { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += len;
    return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < w.size()) {
                char32_t d = static_cast<char16_t>(w[i + 1]);
                if (d >= 0xDC00 && d <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                    ++i;
                    continue;
                }
            }
            c = 0xFFFD;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::wstring to_wide(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = next_scalar(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        // A repaired sequence advances one byte; a real U+FFFD takes its three.
        if (next_scalar(s, i) == 0xFFFD && i - start != 3) return false;
    }
    return true;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0, i = 0;
    while (i < s.size()) {
        next_scalar(s, i);
        ++n;
    }
    return n;
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        next_scalar(s, i);
        ++count;
    }
    return std::string(s.substr(0, i));
}

bool is_hidden_formatting(char32_t c) noexcept {
    if (c == 0x061C || c == 0xFEFF || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2069) || (c >= 0x206A && c <= 0x206F))
        return true;
    // Characters that show nothing (or a blank that is no blank): soft hyphen, combining grapheme
    // joiner, Hangul fillers, Khmer inherent vowels, Mongolian separators and selectors, the
    // interlinear annotation marks, and the tag characters.
    return c == 0x00AD || c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || c == 0x3164 || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

bool is_line_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

std::string single_line_text(std::string_view s, std::size_t max_chars) {
    std::string out;
    std::size_t count = 0;
    bool blank = false;  // a blank is owed before the next character
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_scalar(s, i);
        if (is_hidden_formatting(c)) continue;
        if (is_line_control(c) || c == U' ') {
            blank = count > 0;
            continue;
        }
        if (count + (blank ? 1 : 0) >= max_chars) {
            out += "\u2026";
            return out;
        }
        if (blank) {
            out += ' ';
            ++count;
            blank = false;
        }
        append_utf8(out, c);
        ++count;
    }
    return out;
}

std::string server_text(std::string_view text, std::size_t max_chars) {
    if (max_chars == 0) return {};
    // single_line_text marks a cut with "…" after `max_chars` characters: the mark counts here.
    std::string line = single_line_text(text, max_chars);
    if (utf8_length(line) > max_chars) line = single_line_text(text, max_chars - 1);
    return line;
}

std::string visible_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    char buf[16];
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::string piece;
        std::size_t len = 1;
        char32_t cp = b;
        if (b >= 0x80) {
            len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
            bool ok = len > 0 && i + len <= text.size();
            cp = len == 4 ? b & 0x07 : len == 3 ? b & 0x0F : b & 0x1F;
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                ok = (c & 0xC0) == 0x80;
                cp = (cp << 6) | (c & 0x3F);
            }
            ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                 !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
            if (!ok) {
                len = 1;
                std::snprintf(buf, sizeof buf, "\\x%02X", b);
                piece = buf;
            }
        }
        if (piece.empty()) {
            const bool edge_blank = cp == ' ' && (i == 0 || i + 1 == text.size());
            if (cp > 0x20 && cp < 0x7F && cp != '\\') piece = std::string(1, static_cast<char>(cp));
            else if (cp == ' ' && !edge_blank) piece = " ";
            else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp)), piece = buf;
            else std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp)), piece = buf;
        }
        if (out.size() + piece.size() > max_chars) {
            // Every output character is ASCII, so bytes count characters; the mark takes one.
            while (!out.empty() && out.size() + 1 > max_chars) out.pop_back();
            return out + "\u2026";
        }
        out += piece;
        i += len;
    }
    return out;
}

namespace {

std::string code_point_text(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool url_may_hold(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> url_text_fault(std::string_view url) {
    std::string decoded;
    for (std::size_t i = 0; i < url.size();) {
        const auto b = static_cast<unsigned char>(url[i]);
        if (b < 0x21 || b == 0x7F) return "holds a blank or a control character";
        if (b >= 0x80) return "holds a character no URL may hold (" + code_point_text(next_scalar(url, i)) + ")";
        if (!url_may_hold(url[i])) return "holds a character no URL may hold (" + code_point_text(b) + ")";
        if (url[i] != '%') {
            decoded += url[i++];
            continue;
        }
        const int high = i + 1 < url.size() ? hex_digit_value(url[i + 1]) : -1;
        const int low = i + 2 < url.size() ? hex_digit_value(url[i + 2]) : -1;
        if (high < 0 || low < 0) return "holds a \"%\" that begins no escape of two hex digits";
        decoded += static_cast<char>(high * 16 + low);
        i += 3;
    }
    for (std::size_t i = 0; i < decoded.size();) {
        const char32_t c = next_scalar(decoded, i);
        if (c == U' ' || c == U'"' || is_line_control(c))
            return "holds an escaped blank, quote or control character (" + code_point_text(c) + ")";
        if (is_hidden_formatting(c))
            return "holds an escaped formatting or direction character (" + code_point_text(c) + ")";
    }
    return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_well_formed_utf16(std::wstring_view w) noexcept {
    for (std::size_t i = 0; i < w.size(); ++i) {
        wchar_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

JoinedChars join_char_unit(wchar_t& pending_high, wchar_t unit) noexcept {
    JoinedChars out;
    auto add = [&out](char32_t c) { out.chars[out.count++] = c; };
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (pending_high) add(0);
        pending_high = unit;
        return out;
    }
    const wchar_t high = pending_high;
    pending_high = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        add(high ? 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(unit) - 0xDC00) : 0);
        return out;
    }
    if (high) add(0);
    add(unit);
    return out;
}

}  // namespace qc
