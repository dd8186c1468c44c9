/*
 * Reads JSON text either piece by piece or into a whole tree, and writes and converts finished
 * values. The pull readers share one cursor, `i_`, and one flag, `first_`, which tells whether the
 * open container has yet to give its first member. A caller opens a container with begin_object or
 * begin_array, then alternates next_key or next_element with a read or skip of the value until the
 * container reports its end. Malformed input comes back as an error carrying a line and column
 * worked out from the byte offset. The json_* converters at the end apply the same type and range
 * rules, in the same wording, to values already in a tree.
 */
#include "json.h"

#include "text.h"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace qc {

JsonPos json_position(std::string_view text, std::size_t offset) noexcept {
    offset = std::min(offset, text.size());
    JsonPos pos{1, 1};
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++pos.line;
            line_start = k + 1;
        }
    }
    pos.column = offset - line_start + 1;
    return pos;
}

Error json_error(std::string message, JsonPos pos) {
    if (pos.line) message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return make_error(std::move(message), ErrorCategory::Json);
}

Error JsonReader::error_at(std::size_t offset, std::string message) const {
    return json_error(std::move(message), json_position(s_, offset));
}

std::unexpected<Error> JsonReader::err(std::string message) const { return fail(error_at(i_, std::move(message))); }

void JsonReader::skip_ws() noexcept {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        ++i_;
    }
}

// Skips blanks first, so that an error placed here points at the value and not at the space before
// it.
std::size_t JsonReader::value_offset() {
    skip_ws();
    return i_;
}

// Judges the kind by the first byte and leaves the cursor on it. "txt" therefore passes as Bool
// here and fails later in expect_literal, and a lone "-" passes as Number and fails in
// scan_number_text.
Result<JsonReader::Kind> JsonReader::peek() {
    skip_ws();
    if (i_ >= s_.size()) return err("EOF while parsing a value");
    char c = s_[i_];
    switch (c) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
            return err("expected value");
    }
}

// substr stops at the end of the text, so a cut-off "tru" simply compares unequal. The cursor
// moves on a match alone. What follows the word is not looked at: in "nullx" the x is left for the
// next read or for finish to refuse.
Status JsonReader::expect_literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return err("expected ident");
    i_ += word.size();
    return {};
}

Status JsonReader::begin_object() {
    if (QC_TRY(peek()) != Kind::Object) return fail(invalid_type("a map"));
    ++i_;
    // next_key reads this flag to know that no comma is due before the first member. One flag
    // serves all depths, so it must be set after the opening brace is taken and before any key is
    // asked for.
    first_ = true;
    return {};
}

// Returns the next key with the cursor just past its colon, or an empty optional once the closing
// brace has been taken. The caller must read or skip the value before asking again, or the value's
// first byte is taken for a missing comma.
Result<std::optional<std::string>> JsonReader::next_key() {
    skip_ws();
    if (i_ >= s_.size()) return err("EOF while parsing an object");
    if (s_[i_] == '}') {
        ++i_;
        // The closed container was itself a value of the one around it, so that one now needs a
        // comma before its next member.
        first_ = false;
        return std::optional<std::string>{};
    }
    // After a comma a key has to follow: `{"a":1,}` reaches the quote check below with `}` at the
    // cursor and is refused.
    if (!first_) {
        if (s_[i_] != ',') return err("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return err("EOF while parsing an object");
    }
    first_ = false;
    if (s_[i_] != '"') return err("key must be a string");
    // Kept so that a duplicate can be reported at the key's opening quote after the cursor has
    // moved on.
    key_offset_ = i_;
    std::string key;
    QC_CHECK(scan_string(&key));
    skip_ws();
    if (i_ >= s_.size()) return err("EOF while parsing an object");
    if (s_[i_] != ':') return err("expected `:`");
    ++i_;
    return std::optional<std::string>(std::move(key));
}

Status JsonReader::begin_array() {
    if (QC_TRY(peek()) != Kind::Array) return fail(invalid_type("a sequence"));
    ++i_;
    first_ = true;
    return {};
}

// True means the cursor stands before an element the caller must now read or skip; false means the
// closing bracket has been taken. A trailing comma as in `[1,]` still gives true here, and the
// read that follows then fails in peek on the `]`.
Result<bool> JsonReader::next_element() {
    skip_ws();
    if (i_ >= s_.size()) return err("EOF while parsing a list");
    if (s_[i_] == ']') {
        ++i_;
        first_ = false;
        return false;
    }
    if (!first_) {
        if (s_[i_] != ',') return err("expected `,` or `]`");
        ++i_;
    }
    first_ = false;
    return true;
}

// Counts the elements not yet read and takes the closing bracket. After two elements of a
// five-element array have been read, it returns 3.
Result<std::size_t> JsonReader::skip_rest() {
    std::size_t n = 0;
    while (QC_TRY(next_element())) {
        QC_CHECK(skip_value());
        ++n;
    }
    return n;
}

// Reads exactly four hex digits, the first one ending up highest: "00e9" gives 0xE9. The length is
// checked up front, so the loop can index without a test of its own.
Result<unsigned> JsonReader::hex4() {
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

// Checks one string at the cursor (which is on its opening quote) and, with `out`,
// decodes it there.
Status JsonReader::scan_string(std::string* out) {
    // Steps over the opening quote without checking it; callers get here after seeing it. With a
    // null `out` the same checks run and nothing is stored, which is how skipped strings are still
    // validated.
    ++i_;
    for (;;) {
        // Plain ASCII runs are the common case: take them in one piece.
        std::size_t run = i_;
        while (run < s_.size()) {
            auto b = static_cast<unsigned char>(s_[run]);
            // The run stops at whatever needs a closer look: the end quote, an escape, a control
            // character or a non-ASCII byte.
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
            ++run;
        }
        if (out && run > i_) out->append(s_.data() + i_, run - i_);
        i_ = run;
        if (i_ >= s_.size()) return err("EOF while parsing a string");
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string");
        if (c == '\\') {
            ++i_;
            if (i_ >= s_.size()) return err("EOF while parsing a string");
            char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    char32_t cp = QC_TRY(hex4());
                    // A trailing surrogate is valid only as the second half of a pair, and the
                    // pair branch below consumes it there. One met first has no partner.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") return err("unexpected end of hex escape");
                        i_ += 2;
                        char32_t lo = QC_TRY(hex4());
                        if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    if (out) append_utf8(*out, cp);
                    continue;
                }
                default: return err("invalid escape");
            }
            if (out) out->push_back(plain);
            continue;
        }
        // One multi-byte UTF-8 sequence, checked for shortest form and range.
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i_ + len > s_.size()) return err("invalid unicode code point");
        // Keeps the payload bits of the lead byte: five, four or three for a length of two, three
        // or four. Each continuation byte then adds six.
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s_[i_ + k]);
            if ((b & 0xC0) != 0x80) return err("invalid unicode code point");
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest code point that needs each length, indexed by that length. Bytes C0 AF
        // decode to 0x2F, below 0x80, so this overlong form of "/" is refused. Encoded surrogates
        // and values above 0x10FFFF fail the same test.
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return err("invalid unicode code point");
        if (out) out->append(s_.data() + i_, static_cast<std::size_t>(len));
        i_ += static_cast<std::size_t>(len);
    }
}

// Moves the cursor over one number in JSON's grammar without working out its value. The cursor
// must be on a byte of the text. `is_float` is set by a fraction or an exponent, so "1e2" counts
// as floating point even though its value is whole.
Status JsonReader::scan_number_text(bool& is_float) {
    is_float = false;
    if (s_[i_] == '-') ++i_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (!digit(i_)) return err("invalid number");
    // A leading zero must stand alone before any fraction or exponent: "0.5" passes and "01" is
    // refused.
    if (s_[i_] == '0') {
        ++i_;
        if (digit(i_)) return err("invalid number");
    } else {
        while (digit(i_)) ++i_;
    }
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
    return {};
}

// The grammar is checked first, so from_chars is handed text it can consume whole, and its error
// code is all that needs testing.
Result<JsonReader::Number> JsonReader::scan_number() {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    bool is_float = false;
    QC_CHECK(scan_number_text(is_float));
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    Number n;
    // 18446744073709551615 stays an exact Unsigned, while 18446744073709551616 overflows
    // from_chars and falls through to the double below. "-0" has a minus sign and so becomes
    // Signed 0.
    if (!is_float) {
        // Integers keep their exact 64-bit value; larger ones become floating point.
        if (negative) {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) {
                n.tag = Number::Tag::Signed;
                n.i = v;
                return n;
            }
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) {
                n.tag = Number::Tag::Unsigned;
                n.u = v;
                return n;
            }
        }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // "1e400" does not fit a double and is refused, reported at the number's start because the
    // cursor is already past its end.
    if (r.ec != std::errc() || !std::isfinite(d)) return fail(error_at(start, "number out of range"));
    n.tag = Number::Tag::Float;
    n.d = d;
    return n;
}

// Words the next value for an error message, then puts the cursor back. Containers are named by
// kind without being entered. A malformed scalar gives its own syntax error instead of a
// description.
Result<std::string> JsonReader::describe_next() {
    std::size_t saved = i_;
    Kind k = QC_TRY(peek());
    std::string text;
    switch (k) {
        case Kind::Null: text = "null"; break;
        case Kind::Bool: text = s_[i_] == 't' ? "boolean `true`" : "boolean `false`"; break;
        case Kind::Array: text = "sequence"; break;
        case Kind::Object: text = "map"; break;
        case Kind::String: {
            std::string value;
            QC_CHECK(scan_string(&value));
            // Written out again as JSON, so quotes and control characters inside the value appear
            // escaped in the message.
            text = "string " + json_compact(Json(std::move(value)));
            break;
        }
        case Kind::Number: {
            Number n = QC_TRY(scan_number());
            if (n.tag == Number::Tag::Unsigned) text = "integer `" + std::to_string(n.u) + "`";
            else if (n.tag == Number::Tag::Signed) text = "integer `" + std::to_string(n.i) + "`";
            else text = "floating point `" + Json(n.d).dump() + "`";
            break;
        }
    }
    i_ = saved;
    return text;
}

// If the value cannot even be described, its syntax error is returned in place of the type
// mismatch. The offset is taken first so that the error points at the start of the value.
Error JsonReader::invalid_type(std::string_view expected) {
    std::size_t at = value_offset();
    auto described = describe_next();
    if (!described) return std::move(described.error());
    return error_at(at, "invalid type: " + *described + ", expected " + std::string(expected));
}

// `bits` is the width of the target and also gives the type name used in errors, such as "u16". An
// integer too large for 64 bits was turned into a double by scan_number, so it is reported as a
// floating point type error and not as an out-of-range value.
Result<std::uint64_t> JsonReader::read_unsigned(unsigned bits) {
    std::string want = "u" + std::to_string(bits);
    if (QC_TRY(peek()) != Kind::Number) return fail(invalid_type(want));
    std::size_t at = i_;
    Number n = QC_TRY(scan_number());
    switch (n.tag) {
        case Number::Tag::Unsigned:
            // With 16 bits, 65535 >> 16 is 0 and passes, while 65536 >> 16 is 1 and fails. The
            // test for 64 comes first because shifting a 64-bit value by 64 is undefined.
            if (bits < 64 && (n.u >> bits) != 0)
                return fail(error_at(at, "invalid value: integer `" + std::to_string(n.u) + "`, expected " + want));
            return n.u;
        case Number::Tag::Signed:
            if (n.i == 0) return 0;  // "-0"
            return fail(error_at(at, "invalid value: integer `" + std::to_string(n.i) + "`, expected " + want));
        case Number::Tag::Float: break;
    }
    return fail(error_at(at, "invalid type: floating point `" + Json(n.d).dump() + "`, expected " + want));
}

Result<std::int64_t> JsonReader::read_signed() {
    if (QC_TRY(peek()) != Kind::Number) return fail(invalid_type("i64"));
    std::size_t at = i_;
    Number n = QC_TRY(scan_number());
    switch (n.tag) {
        case Number::Tag::Signed: return n.i;
        case Number::Tag::Unsigned:
            // scan_number tags non-negative integers as Unsigned, so ordinary positive values
            // arrive here. 9223372036854775807 is the last that fits; one more is an invalid
            // value.
            if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
            return fail(error_at(at, "invalid value: integer `" + std::to_string(n.u) + "`, expected i64"));
        case Number::Tag::Float: break;
    }
    return fail(error_at(at, "invalid type: floating point `" + Json(n.d).dump() + "`, expected i64"));
}

Result<bool> JsonReader::read_bool() {
    if (QC_TRY(peek()) != Kind::Bool) return fail(invalid_type("a boolean"));
    // The first letter decides which word is expected; expect_literal then checks the rest of it.
    bool value = s_[i_] == 't';
    QC_CHECK(expect_literal(value ? "true" : "false"));
    return value;
}

Result<std::string> JsonReader::read_string() {
    if (QC_TRY(peek()) != Kind::String) return fail(invalid_type("a string"));
    std::string out;
    QC_CHECK(scan_string(&out));
    return out;
}

// False means another kind of value is next and is still unread, so a caller can try null first
// and then read the real type.
Result<bool> JsonReader::take_null() {
    if (QC_TRY(peek()) != Kind::Null) return false;
    QC_CHECK(expect_literal("null"));
    return true;
}

// `c` is the byte at the cursor, and peek must already have accepted it as a scalar's start. That
// is why whatever is left over can be treated as a number.
Status JsonReader::skip_scalar(char c) {
    switch (c) {
        case '"': return scan_string(nullptr);
        case 't': return expect_literal("true");
        case 'f': return expect_literal("false");
        case 'n': return expect_literal("null");
        default: {
            // Only its form: a value nobody reads may be of any size.
            bool is_float = false;
            return scan_number_text(is_float);
        }
    }
}

Status JsonReader::skip_value() {
    // Iterative, so any depth is fine: the open containers are kept as one byte each.
    std::string open;
    for (;;) {
        Kind k = QC_TRY(peek());
        bool opened = k == Kind::Object || k == Kind::Array;
        if (opened) {
            // Takes the opening bracket directly instead of calling begin_object or begin_array,
            // so `first_` has to be set here as well.
            open.push_back(s_[i_++]);
            first_ = true;
        } else {
            QC_CHECK(skip_scalar(s_[i_]));
        }
        // Close finished containers until one has another member to read.
        for (;;) {
            if (open.empty()) return {};
            // A value has just ended inside the container now on top, so its next member needs a
            // comma. Right after an opening bracket the flag must stay true, which `opened`
            // ensures for one pass.
            if (!opened) first_ = false;
            opened = false;
            if (open.back() == '{') {
                // A key or element was found, so the outer loop goes on to its value. Otherwise
                // the container has closed and is popped, which in turn ends a value of its
                // parent. Keys are checked for form here, but not for duplicates.
                if (QC_TRY(next_key())) break;
            } else if (QC_TRY(next_element())) {
                break;
            }
            open.pop_back();
        }
    }
}

// Builds the tree with an explicit stack in place of recursion. For `{"a":[1]}` the object and the
// array are pushed, 1 lands in `done` and joins the array, the closed array becomes `done` and
// joins the object under "a", and the closed object is returned once the stack is empty.
Result<Json> JsonReader::read_value() {
    struct Frame {
        bool object = false;
        Json array;                                      // arrays: the elements so far
        std::vector<std::pair<std::string, Json>> members;  // objects: the members so far
        std::string key;                                 // objects: the key whose value is being read
        std::unordered_set<std::string> keys;            // objects: keys seen so far
    };
    std::vector<Frame> stack;
    Json done;
    for (;;) {
        Kind k = QC_TRY(peek());
        bool opened = false;
        switch (k) {
            case Kind::Object:
            case Kind::Array:
                // A reply nested without end would only build a tree nothing reads.
                if (stack.size() >= kMaxTreeDepth)
                    return err("nested more than " + std::to_string(kMaxTreeDepth) + " levels deep");
                if (k == Kind::Object) {
                    QC_CHECK(begin_object());
                    stack.push_back(Frame{true, {}, {}, {}, {}});
                } else {
                    QC_CHECK(begin_array());
                    stack.push_back(Frame{false, Json::array(), {}, {}, {}});
                }
                opened = true;
                break;
            case Kind::Null: QC_CHECK(expect_literal("null")); done = nullptr; break;
            case Kind::Bool: done = QC_TRY(read_bool()); break;
            case Kind::String: {
                std::string s;
                QC_CHECK(scan_string(&s));
                done = std::move(s);
                break;
            }
            case Kind::Number: {
                Number n = QC_TRY(scan_number());
                if (n.tag == Number::Tag::Unsigned) done = n.u;
                else if (n.tag == Number::Tag::Signed) done = n.i;
                else done = n.d;
                break;
            }
        }
        // Attach finished values to their parents until one wants another member.
        for (;;) {
            // A container that was just opened has no finished value to hand over yet, so the
            // first pass goes straight to looking for its first member.
            if (!opened) {
                if (stack.empty()) return done;
                Frame& parent = stack.back();
                if (parent.object) parent.members.emplace_back(std::move(parent.key), std::move(done));
                else parent.array.push_back(std::move(done));
            }
            opened = false;
            Frame& top = stack.back();
            // Inner containers have overwritten the shared flag, so it is worked out again from
            // what this one holds. A key enters `keys` before its value is read, so the set is
            // non-empty from the first member on.
            first_ = top.object ? top.keys.empty() : top.array.empty();
            if (top.object) {
                auto key = QC_TRY(next_key());
                if (key) {
                    // Refuses a repeated name within one object; the same name in a nested object
                    // is fine, as each frame has its own set. insert copies the key, which leaves
                    // the original free to be moved below.
                    if (!top.keys.insert(*key).second) return fail(error_at(key_offset_, "duplicate field `" + *key + "`"));
                    top.key = std::move(*key);
                    break;
                }
                // The ordered map keeps its keys const, so growing it would copy every member
                // (and a deep one recursively): sized once, then moved in.
                done = Json::object();
                // Appending to the underlying vector bypasses the map's own search for an equal
                // key. That is sound because `keys` has already refused duplicates. Members stay
                // in the order they were read.
                auto& members = static_cast<Json::object_t::Container&>(done.get_ref<Json::object_t&>());
                members.reserve(top.members.size());
                for (auto& [name, value] : top.members) members.emplace_back(std::move(name), std::move(value));
            } else if (QC_TRY(next_element())) {
                break;
            } else {
                done = std::move(top.array);
            }
            // `done` now holds the closed container, and the next pass attaches it to its parent
            // or returns it.
            stack.pop_back();
        }
    }
}

// Allows trailing blanks only. Without this call, "1 2" would parse as 1 and the rest would go
// unnoticed.
Status JsonReader::finish() {
    skip_ws();
    if (i_ != s_.size()) return err("trailing characters");
    return {};
}

Result<Json> json_parse(std::string_view text) {
    JsonReader r(text);
    Json value = QC_TRY(r.read_value());
    QC_CHECK(r.finish());
    return value;
}

std::string json_pretty(const Json& value) {
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler
    // would throw. Valid non-ASCII text is written as it is, not escaped.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Uses the wording of describe_next, so a mismatch reads alike whether it was found in the text or
// in a tree.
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

// `pos` is where the caller says the value stood; a line of 0 leaves the position out of the
// message.
Result<std::uint64_t> json_unsigned(const Json& v, JsonPos pos, unsigned bits) {
    std::string want = "u" + std::to_string(bits);
    // Must be tested before is_number_integer, which is true for unsigned numbers too.
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (bits < 64 && n >> bits) return fail(json_error("invalid value: " + json_describe(v) + ", expected " + want, pos));
        return n;
    }
    if (v.is_number_integer()) {
        // "-0" is stored as a signed zero and is still accepted.
        if (v.get<std::int64_t>() == 0) return 0;
        return fail(json_error("invalid value: " + json_describe(v) + ", expected " + want, pos));
    }
    return fail(json_error("invalid type: " + json_describe(v) + ", expected " + want, pos));
}

Result<std::int64_t> json_signed(const Json& v, JsonPos pos) {
    // is_number_integer also holds for unsigned values, so they are excluded here and get the
    // INT64_MAX check below instead of being converted unchecked.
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
