/*
 * Parses JSON text into values, writes values back as text, and decodes single values and records
 * with errors worded for a reader. The parser walks the text once and stops at the first error; an
 * object with a repeated key also gets a hidden member that records the repetition. That note
 * links the parts: the writer skips it, and RecordReader looks it up when it opens an object and
 * refuses a record whose listed fields were repeated. Decoders and records describe a value of the
 * wrong type through describe_json, which borrows the writer's string escaping.
 */
#include "core/json.hpp"
#include "core/json_escape.hpp"
#include "core/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace velmora::core {

namespace {

// ---------------------------------------------------------------------------
// Reader: a small recursive-descent parser so that errors carry the reader's
// wording with a line and column. A member given twice keeps its last value;
// the object remembers the first repetition of each such key (with its
// position) under kDuplicatesKey, for the record readers to refuse.

constexpr int kMaxDepth = 128;
// No parsed key can be this: the parser refuses invalid UTF-8 in keys.
constexpr std::string_view kDuplicatesKey =
    "\xFF"
    "duplicates";

struct ParseError {
    std::string message;
};

// Each parse method returns false once error_ is set, and its caller must return false at once, so
// the first error is the one reported. Positions are not rewound, so a Parser serves one run, over
// text that must stay alive meanwhile.
template <class J>
class Parser {
    // OrderedJson keeps its members in a vector, the other type in a map with keyed lookup;
    // parse_object branches on this.
    static constexpr bool kOrdered = std::is_same_v<J, OrderedJson>;

  public:
    explicit Parser(std::string_view text) : s_(text) {}

    // A failed parse drops the half-filled value and hands out only the error text.
    Result<J> run() {
        J out;
        if (!parse_document(out)) return fail(std::move(error_));
        return out;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t col_ = 0;
    int depth_ = 0;
    std::string error_;

    bool eof() const { return pos_ >= s_.size(); }
    // Needs !eof(): neither this nor advance() checks for the end, so callers test it first.
    char peek() const { return s_[pos_]; }
    void advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++pos_;
    }
    // Error at the character about to be read (column of that character).
    bool err_here(std::string_view what) {
        // The unread character sits one past those already read: in [1,] three are read and the
        // trailing comma is reported at column 4. At the end of the text there is no next
        // character, so col_ stands as it is.
        std::size_t col = eof() ? col_ : col_ + 1;
        if (!eof() && peek() == '\n') col = col_ + 1;
        error_ = fmt::format("{} at line {} column {}", what, line_, col);
        return false;
    }
    // Error at the last character read.
    bool err_last(std::string_view what) {
        error_ = fmt::format("{} at line {} column {}", what, line_, col_);
        return false;
    }

    void skip_ws() {
        while (!eof()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                advance();
            else
                break;
        }
    }

    bool parse_document(J& out) {
        skip_ws();
        if (!parse_value(out)) return false;
        skip_ws();
        // One document per text: "1 2" fails here, while whitespace after the value is fine.
        if (!eof()) return err_here("trailing characters");
        return true;
    }

    bool parse_value(J& out) {
        skip_ws();
        if (eof()) return err_last("EOF while parsing a value");
        char c = peek();
        switch (c) {
            case '{':
                return parse_object(out);
            case '[':
                return parse_array(out);
            case '"': {
                std::string str;
                if (!parse_string(str)) return false;
                out = J(std::move(str));
                return true;
            }
            case 't':
                return parse_literal("true", J(true), out);
            case 'f':
                return parse_literal("false", J(false), out);
            case 'n':
                return parse_literal("null", J(nullptr), out);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
                return err_here("expected value");
        }
    }

    bool parse_literal(std::string_view word, J value, J& out) {
        // Only the word itself is matched: truex passes here, and its x is refused by the caller
        // that reads on.
        for (char w : word) {
            if (eof()) return err_last("EOF while parsing a value");
            if (peek() != w) return err_here("expected ident");
            advance();
        }
        out = std::move(value);
        return true;
    }

    // The JSON grammar is checked by hand first, because from_chars alone would take forms such as
    // "01" and "1." that JSON forbids. The checked slice is then converted as an integer when it
    // has no fraction or exponent, and otherwise as a double.
    bool parse_number(J& out) {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            advance();
        }
        if (eof()) return err_last("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            if (!eof() && peek() >= '0' && peek() <= '9') return err_here("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        } else {
            return err_here("invalid number");
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            advance();
            if (eof()) return err_last("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return err_here("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (eof()) return err_last("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return err_here("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        std::string_view text = s_.substr(start, pos_ - start);
        const char* b = text.data();
        const char* e = text.data() + text.size();
        if (!is_float) {
            // The sign picks the stored type: 5 becomes an unsigned value and -5 a signed one. The
            // integer decoders therefore handle both types.
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(b, e, v);
                // "-0" is the float -0.0, as the reader has always read it.
                if (r.ec == std::errc() && r.ptr == e && v != 0) {
                    out = J(v);
                    return true;
                }
            } else {
                // Takes values up to 18446744073709551615; one more fails the conversion and falls
                // through to the double below.
                std::uint64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e) {
                    out = J(v);
                    return true;
                }
            }
            // Beyond 64 bits: read as a float, like the fraction forms.
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            bool tiny = false;
            // Looks at the sign after the exponent letter: 1e-400 becomes 0.0, -1e-400 becomes
            // -0.0, and 1e400 is refused.
            for (const char* p = b; p < e; ++p) {
                if (*p == 'e' || *p == 'E') {
                    tiny = p + 1 < e && p[1] == '-';
                    break;
                }
            }
            if (!tiny) return err_last("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != e) {
            return err_last("invalid number");
        }
        if (!std::isfinite(d)) return err_last("number out of range");
        out = J(d);
        return true;
    }

    static int hex_val(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Takes exactly four digits, shifting in one at a time: 00e9 gives 0, 0, 14 and then 14 * 16 +
    // 9 = 233. A fifth digit would belong to the text that follows.
    bool read_hex4(std::uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof()) return err_last("EOF while parsing a string");
            int h = hex_val(peek());
            if (h < 0) return err_here("invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            advance();
        }
        return true;
    }

    // Length of a valid UTF-8 sequence starting at pos_, 0 when invalid.
    std::size_t utf8_len() const {
        auto u = [&](std::size_t i) { return static_cast<unsigned char>(s_[pos_ + i]); };
        std::size_t left = s_.size() - pos_;
        unsigned char c = u(0);
        // Tests the length before the byte, so a sequence cut off by the end of the text counts as
        // invalid and nothing past the end is read.
        auto cont = [&](std::size_t i) { return i < left && (u(i) & 0xC0) == 0x80; };
        // C0 and C1 are left out, as they could only start overlong forms of ASCII characters.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && u(1) < 0xA0) return 0;   // overlong
            if (c == 0xED && u(1) >= 0xA0) return 0;  // surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            // After F0 a second byte below 90 would be overlong (under U+10000); after F4 one from
            // 90 up would go past U+10FFFF.
            if (c == 0xF0 && u(1) < 0x90) return 0;
            if (c == 0xF4 && u(1) >= 0x90) return 0;
            return 4;
        }
        return 0;
    }

    // Starts on the opening quote and appends the decoded text to out. Object keys come through
    // here too, so they follow the same escape and UTF-8 rules as values.
    bool parse_string(std::string& out) {
        advance();  // opening quote
        while (true) {
            if (eof()) return err_last("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return true;
            }
            if (c == '\\') {
                advance();
                if (eof()) return err_last("EOF while parsing a string");
                char e = peek();
                advance();
                // Escapes that stand for one byte are done here; a letter that gives no byte goes
                // on to the switch, which accepts only u.
                if (const auto byte = json_escaped_byte(e)) {
                    out.push_back(*byte);
                    continue;
                }
                switch (e) {
                    case 'u': {
                        std::uint32_t cp = 0;
                        if (!read_hex4(cp)) return false;
                        if (cp >= 0xDC00 && cp <= 0xDFFF)
                            return err_last("lone leading surrogate in hex escape");
                        // Characters beyond U+FFFF are written as two escapes, so a high half must
                        // be followed directly by a low one.
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (eof()) return err_last("EOF while parsing a string");
                            if (peek() != '\\') return err_here("unexpected end of hex escape");
                            advance();
                            if (eof()) return err_last("EOF while parsing a string");
                            if (peek() != 'u') return err_here("unexpected end of hex escape");
                            advance();
                            std::uint32_t lo = 0;
                            if (!read_hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF)
                                return err_last("lone leading surrogate in hex escape");
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D <<
                            // 10) + 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default:
                        return err_last("invalid escape");
                }
                continue;
            }
            if (c < 0x20) return err_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                advance();
                continue;
            }
            std::size_t n = utf8_len();
            if (n == 0) return err_here("invalid unicode code point");
            out.append(s_.substr(pos_, n));
            // Moves past the whole sequence but counts one column, since columns are characters;
            // advance() would count one per byte. A multi-byte sequence holds no newline, so line_
            // is unaffected.
            pos_ += n;
            ++col_;
        }
    }

    bool parse_array(J& out) {
        // 128 open containers are allowed and the next one fails, which bounds the recursion
        // through parse_value. depth_ drops only on success; after an error the parse is over
        // anyway.
        if (++depth_ > kMaxDepth) return err_here("recursion limit exceeded");
        advance();  // [
        out = J::array();
        skip_ws();
        if (eof()) return err_last("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            --depth_;
            return true;
        }
        while (true) {
            J elem;
            if (!parse_value(elem)) return false;
            out.push_back(std::move(elem));
            skip_ws();
            if (eof()) return err_last("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_ws();
                if (eof()) return err_last("EOF while parsing a value");
                // Checked here because parse_value would otherwise report the bracket as a missing
                // value.
                if (peek() == ']') return err_here("trailing comma");
                continue;
            }
            if (peek() == ']') {
                advance();
                --depth_;
                return true;
            }
            return err_here("expected `,` or `]`");
        }
    }

    bool parse_object(J& out) {
        if (++depth_ > kMaxDepth) return err_here("recursion limit exceeded");
        advance();  // {
        out = J::object();
        // Direct access to the storage lets the ordered branch append without a key search. The
        // reference stays good because nested values are parsed into a variable of their own, not
        // into out.
        auto& members = out.template get_ref<typename J::object_t&>();
        // ordered_map looks keys up linearly; index them so a large object
        // parses in linear time.
        std::unordered_map<std::string, std::size_t> index;
        J duplicates;
        skip_ws();
        if (eof()) return err_last("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            --depth_;
            return true;
        }
        while (true) {
            skip_ws();
            if (eof()) return err_last("EOF while parsing an object");
            if (peek() != '"') return err_here("key must be a string");
            std::string key;
            if (!parse_string(key)) return false;
            bool repeated;
            if constexpr (kOrdered)
                repeated = index.contains(key);
            else
                repeated = members.find(key) != members.end();
            if (repeated && !(duplicates.is_object() && duplicates.contains(key)))
                duplicates[key] = fmt::format("duplicate field `{}` at line {} column {}", key, line_, col_);
            skip_ws();
            if (eof()) return err_last("EOF while parsing an object");
            if (peek() != ':') return err_here("expected `:`");
            advance();
            J value;
            if (!parse_value(value)) return false;
            if constexpr (kOrdered) {
                // A repeated key overwrites the value in its first slot: keys a, b, a leave the
                // order a, b with the last value of a.
                if (auto it = index.find(key); it != index.end()) {
                    (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
                } else {
                    // Must come before the append: size() is then the slot the new member will
                    // get, and key has not been moved from yet.
                    index.emplace(key, members.size());
                    members.emplace_back(std::move(key), std::move(value));
                }
            } else {
                members.insert_or_assign(std::move(key), std::move(value));
            }
            skip_ws();
            if (eof()) return err_last("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_ws();
                if (eof()) return err_last("EOF while parsing a value");
                if (peek() == '}') return err_here("trailing comma");
                continue;
            }
            if (peek() == '}') {
                advance();
                --depth_;
                // Added last, once the real members are complete. The key is a raw FF byte at its
                // start, which an escaped U+00FF cannot collide with because UTF-8 encodes that
                // character as two other bytes.
                if (!duplicates.is_null()) {
                    if constexpr (kOrdered)
                        members.emplace_back(std::string(kDuplicatesKey), std::move(duplicates));
                    else
                        members.insert_or_assign(std::string(kDuplicatesKey), std::move(duplicates));
                }
                return true;
            }
            return err_here("expected `,` or `}`");
        }
    }
};

// ---------------------------------------------------------------------------
// Writer

// Bytes that end a run written as it stands: control characters, the quote,
// the backslash and every non-ASCII byte (its sequence is checked apart).
constexpr auto kEndsRun = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
    return t;
}();

// The end of the run of plain bytes from `i`: eight bytes a step while none
// of them ends it, then byte by byte.
std::size_t plain_run_end(std::string_view s, std::size_t i) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    for (; i + 8 <= s.size(); i += 8) {
        // Copied rather than read through a cast pointer, since s.data() + i need not be aligned
        // for 64 bits.
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // Multiplying by kOnes repeats the character in all eight bytes, so the xor leaves a zero
        // byte wherever it occurs.
        const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
        // Non-zero exactly when some byte is non-ASCII, below 0x20, or zero
        // after the xor (a quote or a backslash).
        const std::uint64_t found = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                     ((backslash - kOnes) & ~backslash)) &
                                    kHighs;
        // Only the fact of a hit is used: a borrow out of a matching byte can flag its neighbour
        // as well, so the byte loop below finds the exact place.
        if (found) break;
    }
    while (i < s.size() && !kEndsRun[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Enough for text without escapes plus the two quotes; escapes make the string grow further.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // A run of characters that need no escape goes in one append.
        const std::size_t run = plain_run_end(s, i);
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == s.size()) break;
        }
        // Here s[i] is a byte that ended a run: below 0x80 it needs an escape, and from 0x80 up
        // its whole sequence has to be checked.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // The remaining control characters take the six-character form with lower-case
                    // digits: byte 0x1F ends in 1f after the zeros.
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // Pass valid UTF-8 through; a broken sequence becomes U+FFFD so the
        // output is always valid JSON text.
        std::size_t n = 0;
        auto cont = [&](std::size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto b1 = [&] { return static_cast<unsigned char>(s[i + 1]); };
        if (c >= 0xC2 && c <= 0xDF && cont(1))
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && b1() < 0xA0) &&
                 !(c == 0xED && b1() >= 0xA0))
            n = 3;
        else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b1() < 0x90) &&
                 !(c == 0xF4 && b1() >= 0x90))
            n = 4;
        if (n == 0) {
            // Skips one byte only, so each byte of a broken sequence gets its own U+FFFD: E2 82
            // followed by x becomes two of them and then x.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out.push_back('"');
}

template <class I>
void append_integer(std::string& out, I n) {
    // The longest 64-bit results, such as -9223372036854775808, take 20 characters, so the buffer
    // cannot run out. to_chars writes no terminator, hence the length taken from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void newline_indent(std::string& out, int indent, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Appends v to out. An indent of 0 adds no whitespace; a positive one puts each element on its own
// line, with level counting the containers around v. It recurses once per nesting level and sets
// no limit of its own.
template <class J>
void write_value(std::string& out, const J& v, int indent, int level) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded:
            out += "null";
            return;
        case value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            append_integer(out, v.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            append_integer(out, v.template get<std::uint64_t>());
            return;
        // NaN and the infinities come out as null through format_double, since JSON has no form
        // for them.
        case value_t::number_float:
            out += format_double(v.template get<double>());
            return;
        case value_t::string:
            append_escaped(out, v.template get_ref<const std::string&>());
            return;
        // Bytes become a plain array of numbers, kept on one line even in pretty output: bytes 1
        // and 255 give [1,255].
        case value_t::binary: {
            out.push_back('[');
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                out += fmt::format("{}", static_cast<unsigned>(b));
            }
            out.push_back(']');
            return;
        }
        case value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (indent > 0) newline_indent(out, indent, level + 1);
                write_value(out, e, indent, level + 1);
            }
            if (indent > 0) newline_indent(out, indent, level);
            out.push_back(']');
            return;
        }
        case value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The parser's repetition note is not part of the data, and its key is not valid
                // UTF-8. Skipping it before the comma is written keeps a stray comma out of the
                // text.
                if (it.key() == kDuplicatesKey) continue;
                if (!first) out.push_back(',');
                first = false;
                if (indent > 0) newline_indent(out, indent, level + 1);
                append_escaped(out, it.key());
                out += indent > 0 ? ": " : ":";
                write_value(out, it.value(), indent, level + 1);
            }
            if (indent > 0) newline_indent(out, indent, level);
            out.push_back('}');
            return;
        }
    }
}

template <class J>
std::string dump(const J& v, int indent) {
    std::string out;
    write_value(out, v, indent, 0);
    return out;
}

// Float shown in reader errors: the shortest round-trip digits written as a
// plain decimal (never an exponent, zeros padded: 2^64 is
// "18446744073709552000.0", not its exact value), with ".0" when it has no
// fraction.
std::string float_for_error(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    int exp10 = 0;
    // from_chars refuses a leading plus, so the sign in e+19 is stepped over; a minus is left for
    // it to read.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    const int n = static_cast<int>(digits.size());
    // No digit lies after the point: 2^64 has 17 digits and exponent 19, so 19 - 16 = 3 zeros are
    // added.
    if (exp10 >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp10 - (n - 1)), '0');
        out += ".0";
    } else if (exp10 >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exp10 + 1));
    } else {
        // 0.0015 has the digits 15 and exponent -3, so two zeros follow the point before them.
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    }
    return out;
}

std::string unexpected_text(const Json& v) {
    return describe_json(v);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    return Parser<Json>(text).run();
}
// Keeps members in the order in which their keys first appear in the text.
Result<OrderedJson> parse_ordered_json(std::string_view text) {
    return Parser<OrderedJson>(text).run();
}

// Writes plain decimals for moderate sizes and an exponent form outside them. Each finite result
// has a point or an exponent, so parsing it again gives a float and not an integer.
std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits and decimal exponent.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp10 = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    // value = 0.d1d2...dn * 10^kk
    const int n = static_cast<int>(digits.size());
    // kk is the place of the decimal point counted from the first digit: 1.5 has exponent 0 and kk
    // 1, and 0.001 has exponent -3 and kk -2.
    const int kk = exp10 + 1;
    std::string out;
    if (negative) out.push_back('-');
    // Whole numbers: 100 has the single digit 1 and kk 3, so two zeros and .0 follow. With the
    // limit at 16, 1e15 is written out in full while 1e16 takes the last branch.
    if (kk >= n && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has the digits 125 and kk 2, which puts 12
        // before it and 5 after.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00001 has kk -4 and still lands here, with four zeros after the point; 0.000001 has kk
        // -5 and becomes 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // One digit goes before the point, so the exponent is kk - 1: digits 15 with kk -6 become
        // 1.5e-7. A positive exponent gets no plus sign.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    append_escaped(out, text);
}

void append_json_compact(std::string& out, const Json& v) {
    write_value(out, v, 0, 0);
}

std::string dump_compact(const Json& v) {
    return dump(v, 0);
}
std::string dump_compact(const OrderedJson& v) {
    return dump(v, 0);
}
std::string dump_pretty(const Json& v) {
    return dump(v, 2);
}
std::string dump_pretty(const OrderedJson& v) {
    return dump(v, 2);
}

// Words the value found for the type errors below: booleans, numbers and strings are shown with
// their value, containers and byte arrays only by kind.
std::string describe_json(const Json& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded:
            return "null";
        case value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case value_t::number_float:
            return fmt::format("floating point `{}`", float_for_error(v.get<double>()));
        case value_t::string: {
            // Escaping keeps quotes and line breaks inside the value from breaking up the message.
            std::string s = "string ";
            append_escaped(s, v.get_ref<const std::string&>());
            return s;
        }
        case value_t::binary:
            return "byte array";
        case value_t::array:
            return "sequence";
        case value_t::object:
            return "map";
    }
    return "null";
}

// Strict about the type: a number is not turned into text, and null is refused too.
Result<std::string> decode_string(const Json& v) {
    if (!v.is_string()) return fail("invalid type: " + unexpected_text(v) + ", expected a string");
    return v.get<std::string>();
}

Result<bool> decode_bool(const Json& v) {
    if (!v.is_boolean()) return fail("invalid type: " + unexpected_text(v) + ", expected a boolean");
    return v.get<bool>();
}

// Accepts integers as well, so 3 reads as 3.0. Above 2^53 not every integer has a double of its
// own: 9007199254740993 becomes 9007199254740992.
Result<double> decode_double(const Json& v) {
    if (v.is_number_float()) return v.get<double>();
    // Tested before is_number_integer, which nlohmann also answers with true for unsigned values;
    // the signed read would turn the largest ones negative.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return fail("invalid type: " + unexpected_text(v) + ", expected f64");
}

Result<std::int64_t> decode_signed(const Json& v, std::int64_t min, std::int64_t max,
                                   std::string_view type_name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // The sign of max is tested first, because the cast would turn a negative max into a huge
        // bound.
        if (max < 0 || u > static_cast<std::uint64_t>(max))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
        return static_cast<std::int64_t>(u);
    }
    // Only signed values get here, as unsigned ones have returned above. A value built in code
    // from a plain int is signed even when it is positive.
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < min || i > max)
            return fail(fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
        return i;
    }
    // Floats end here even when they are whole: 3.0 is refused as a wrong type.
    return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), type_name));
}

Result<std::uint64_t> decode_unsigned(const Json& v, std::uint64_t max, std::string_view type_name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", u, type_name));
        return u;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // The sign is checked before the cast, since -1 would turn into 18446744073709551615 and
        // pass when max is that large.
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            return fail(fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
        return static_cast<std::uint64_t>(i);
    }
    return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), type_name));
}

// ---------------------------------------------------------------------------
// RecordReader

Result<RecordReader> RecordReader::open(const Json& v, std::initializer_list<std::string_view> fields) {
    // The list's array lives until the end of the call, and the span overload copies the views out
    // of it.
    return open(v, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Gives the message the parser stored when key was repeated in obj. There is none when obj is not
// an object, had no repetition, or repeated only other keys.
std::optional<std::string> duplicate_member_error(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto dups = obj.find(kDuplicatesKey);
    if (dups == obj.end()) return std::nullopt;
    auto it = dups->find(key);
    if (it == dups->end()) return std::nullopt;
    return it->get<std::string>();
}

// Code that walks the members of a parsed object can use this to pass over the repetition note, as
// write_value does.
bool is_parse_note(std::string_view key) noexcept {
    return key == kDuplicatesKey;
}

namespace {
// Repeats of members that are not listed are let through. With several listed repeats, the one
// earliest in fields is reported, not the one earliest in the text.
Status refuse_duplicated_fields(const Json& obj, std::span<const std::string_view> fields) {
    if (!obj.contains(kDuplicatesKey)) return {};
    for (auto f : fields)
        if (auto e = duplicate_member_error(obj, f)) return fail(std::move(*e));
    return {};
}
}  // namespace

// Adds the key only when the message names no member yet, so the innermost name stays as an error
// passes outward: if b inside a fails, the call for b adds its name and the call for a changes
// nothing.
Error RecordReader::member_error(std::string_view key, Error inner) {
    const std::string& m = inner.message;
    if (!m.starts_with("missing field `") && !m.starts_with("duplicate field `") &&
        m.find(" for member `") == std::string::npos)
        inner.message += fmt::format(" for member `{}`", key);
    return inner;
}

Result<RecordReader> RecordReader::open(const Json& v, std::span<const std::string_view> fields) {
    // Copies the views, not the characters behind them. The reader also keeps a pointer to v, so v
    // must outlive it.
    std::vector<std::string_view> f(fields.begin(), fields.end());
    if (v.is_object()) {
        if (auto d = refuse_duplicated_fields(v, fields); !d) return std::unexpected(d.error());
        return RecordReader(&v, std::move(f));
    }
    if (v.is_array()) {
        // Only extra elements are refused here. A shorter array opens, and find() then gives
        // nullptr for the positions past its end.
        if (v.size() > f.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return RecordReader(&v, std::move(f));
    }
    return fail("invalid type: " + describe_json(v) + ", expected a map or a sequence");
}

Result<RecordReader> RecordReader::open(const Json& v, std::string_view record_name,
                                        std::initializer_list<std::string_view> fields,
                                        std::size_t min_array_len) {
    return open(v, record_name, std::span<const std::string_view>(fields.begin(), fields.size()),
                min_array_len);
}

// Unlike the form without a name, this one puts record_name into its type errors and asks a
// positional array for a minimum length.
Result<RecordReader> RecordReader::open(const Json& v, std::string_view record_name,
                                        std::span<const std::string_view> fields, std::size_t min_array_len) {
    std::vector<std::string_view> f(fields.begin(), fields.end());
    if (v.is_object()) {
        if (auto d = refuse_duplicated_fields(v, fields); !d) return std::unexpected(d.error());
        return RecordReader(&v, std::move(f), std::string(record_name));
    }
    if (v.is_array()) {
        // Capped at the field count: with 3 fields and a minimum of 5, three elements are enough
        // and a fourth is refused below.
        std::size_t need = std::min(min_array_len, f.size());
        if (v.size() < need)
            return fail(fmt::format("invalid length {}, expected {} with {} element{}", v.size(), record_name,
                                    f.size(), f.size() == 1 ? "" : "s"));
        if (v.size() > f.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return RecordReader(&v, std::move(f), std::string(record_name));
    }
    return fail(fmt::format("invalid type: {}, expected {}", describe_json(v), record_name));
}

// An object is searched by key, an array by the position of key in the field list: with fields a,
// b the key b reads element 1. nullptr means absent or, for an array, not listed; a member holding
// JSON null gives a real pointer. The pointer leads into the opened value and is good only while
// that value lives unchanged.
const Json* RecordReader::find(std::string_view key) const {
    if (value_->is_object()) {
        auto it = value_->find(key);
        return it == value_->end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
    }
    return nullptr;
}

// Words the error for a key that find() did not give. An array has no keys to name, so its message
// gives the length found and the number of fields instead.
Error RecordReader::missing(std::string_view key) const {
    if (value_->is_array()) {
        if (record_name_.empty())
            return Error(
                fmt::format("invalid length {}, expected {} elements", value_->size(), fields_.size()));
        return Error(fmt::format("invalid length {}, expected {} with {} element{}", value_->size(),
                                 record_name_, fields_.size(), fields_.size() == 1 ? "" : "s"));
    }
    return Error("missing field `" + std::string(key) + "`");
}

}  // namespace velmora::core
