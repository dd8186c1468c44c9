#include "json.h"

#include "text.h"

#include <cmath>
#include <cstdlib>
#include <set>

namespace qc {
namespace {

constexpr int kMaxDepth = 128;

class Parser {
public:
    Parser(std::string_view text, JsonDoc& doc) : s_(text), doc_(doc) {}

    Status parse_document() {
        skip_ws();
        doc_.value = QC_TRY(parse_value("", 0));
        skip_ws();
        if (i_ != s_.size()) return fail(json_error("trailing characters", here()));
        return {};
    }

private:
    JsonPos here() const { return {line_, i_ - line_start_ + 1}; }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    std::unexpected<Error> err(std::string msg) { return fail(json_error(std::move(msg), here())); }

    Result<Json> parse_value(const std::string& ptr, int depth) {
        if (depth > kMaxDepth) return err("recursion limit exceeded");
        if (i_ >= s_.size()) return err("EOF while parsing a value");
        doc_.positions[ptr] = here();
        char c = s_[i_];
        switch (c) {
            case '{': return parse_object(ptr, depth);
            case '[': return parse_array(ptr, depth);
            case '"': {
                auto str = QC_TRY(parse_string());
                return Json(std::move(str));
            }
            case 't': return literal("true", Json(true));
            case 'f': return literal("false", Json(false));
            case 'n': return literal("null", Json(nullptr));
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
                return err("expected value");
        }
    }

    Result<Json> literal(std::string_view word, Json value) {
        if (s_.substr(i_, word.size()) != word) return err("expected ident");
        i_ += word.size();
        return value;
    }

    static std::string escape_pointer_token(const std::string& key) {
        std::string out;
        for (char ch : key) {
            if (ch == '~') out += "~0";
            else if (ch == '/') out += "~1";
            else out += ch;
        }
        return out;
    }

    Result<Json> parse_object(const std::string& ptr, int depth) {
        ++i_;
        Json obj = Json::object();
        std::set<std::string> seen;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return obj;
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size()) return err("EOF while parsing an object");
            if (s_[i_] != '"') return err("key must be a string");
            JsonPos key_pos = here();
            auto key = QC_TRY(parse_string());
            if (!seen.insert(key).second) return fail(json_error("duplicate field `" + key + "`", key_pos));
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') return err("expected `:`");
            ++i_;
            skip_ws();
            auto value = QC_TRY(parse_value(ptr + "/" + escape_pointer_token(key), depth + 1));
            obj[key] = std::move(value);
            skip_ws();
            if (i_ >= s_.size()) return err("EOF while parsing an object");
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return obj;
            }
            return err("expected `,` or `}`");
        }
    }

    Result<Json> parse_array(const std::string& ptr, int depth) {
        ++i_;
        Json arr = Json::array();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return arr;
        }
        for (std::size_t n = 0;; ++n) {
            skip_ws();
            auto value = QC_TRY(parse_value(ptr + "/" + std::to_string(n), depth + 1));
            arr.push_back(std::move(value));
            skip_ws();
            if (i_ >= s_.size()) return err("EOF while parsing a list");
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return arr;
            }
            return err("expected `,` or `]`");
        }
    }

    Result<unsigned> hex4() {
        if (i_ + 4 > s_.size()) return err("EOF while parsing a string");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') v |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= unsigned(h - 'A' + 10);
            else return err("invalid escape");
        }
        return v;
    }

    Result<std::string> parse_string() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) return err("EOF while parsing a string");
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) return err("EOF while parsing a string");
                char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        char32_t cp = QC_TRY(hex4());
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (s_.substr(i_, 2) != "\\u") return err("unexpected end of hex escape");
                            i_ += 2;
                            char32_t lo = QC_TRY(hex4());
                            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: return err("invalid escape");
                }
                continue;
            }
            // Validate one UTF-8 sequence and copy it.
            int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            if (len == 0 || i_ + len > s_.size()) return err("invalid unicode code point");
            char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (int k = 1; k < len; ++k) {
                auto b = static_cast<unsigned char>(s_[i_ + k]);
                if ((b & 0xC0) != 0x80) return err("invalid unicode code point");
                cp = (cp << 6) | (b & 0x3F);
            }
            static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return err("invalid unicode code point");
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    Result<Json> parse_number() {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
        if (!digit(i_)) return err("invalid number");
        if (s_[i_] == '0') {
            ++i_;
            if (digit(i_)) return err("invalid number");
        } else {
            while (digit(i_)) ++i_;
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (!digit(i_)) return err("invalid number");
            while (digit(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digit(i_)) return err("invalid number");
            while (digit(i_)) ++i_;
        }
        std::string text(s_.substr(start, i_ - start));
        if (!is_float) {
            errno = 0;
            if (negative) {
                long long v = std::strtoll(text.c_str(), nullptr, 10);
                if (errno == 0) return Json(static_cast<std::int64_t>(v));
            } else {
                unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
                if (errno == 0) return Json(static_cast<std::uint64_t>(v));
            }
        }
        double d = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(d)) return err("number out of range");
        return Json(d);
    }

    std::string_view s_;
    JsonDoc& doc_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

}  // namespace

JsonPos JsonDoc::pos(const std::string& pointer) const {
    auto it = positions.find(pointer);
    return it == positions.end() ? JsonPos{} : it->second;
}

Error json_error(std::string message, JsonPos pos) {
    if (pos.line) message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return make_error(std::move(message), ErrorCategory::Json);
}

Result<JsonDoc> json_parse(std::string_view text) {
    JsonDoc doc;
    Parser p(text, doc);
    QC_CHECK(p.parse_document());
    return doc;
}

std::string json_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::uint64_t> json_unsigned(const Json& v, JsonPos pos, unsigned bits) {
    std::string want = "u" + std::to_string(bits);
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (bits < 64 && n >> bits) return fail(json_error("invalid value: " + json_describe(v) + ", expected " + want, pos));
        return n;
    }
    if (v.is_number_integer()) return fail(json_error("invalid value: " + json_describe(v) + ", expected " + want, pos));
    return fail(json_error("invalid type: " + json_describe(v) + ", expected " + want, pos));
}

Result<std::int64_t> json_signed(const Json& v, JsonPos pos) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
        return fail(json_error("invalid value: " + json_describe(v) + ", expected i64", pos));
    }
    return fail(json_error("invalid type: " + json_describe(v) + ", expected i64", pos));
}

Result<bool> json_bool(const Json& v, JsonPos pos) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(json_error("invalid type: " + json_describe(v) + ", expected a boolean", pos));
}

Result<std::string> json_string(const Json& v, JsonPos pos) {
    if (v.is_string()) return v.get<std::string>();
    return fail(json_error("invalid type: " + json_describe(v) + ", expected a string", pos));
}

}  // namespace qc
