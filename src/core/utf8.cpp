/*
 * Checks, repairs, escapes and encodes UTF-8 text. One scanner finds the length and validity of
 * the sequence at a position; the lossy copy and the log escaper both step by that length, so they
 * replace the same bytes with U+FFFD. The functions keep no state, and those that write to a
 * caller's string only append to it.
 */
#include "core/utf8.hpp"

#include "core/text.hpp"

namespace velmora::core {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

// The result is at least 1, so loops that step by it always advance. A bad byte that could start a
// new sequence is not swallowed: E2 82 41 gives an invalid length of 2, and the 41 is read next as
// "A".
std::size_t utf8_sequence(std::string_view in, std::size_t i, bool& valid) noexcept {
    const auto c = static_cast<unsigned char>(in[i]);
    valid = c < 0x80;
    if (valid) return 1;
    // Stays 0 for bytes that cannot lead a sequence (80..C1, F5..FF); they come out as invalid
    // with length 1.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The second byte has a narrower range after four leads: E0 and F0 would otherwise admit
        // overlong forms, ED surrogates, and F4 values above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1, k = 0;
    for (; k < need && j < in.size(); ++k, ++j) {
        const auto d = static_cast<unsigned char>(in[j]);
        if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF)) break;
    }
    valid = need > 0 && k == need;
    return j - i;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            // A run of ASCII, most of any path, goes over in one piece.
            std::size_t end = i + 1;
            while (end < in.size() && static_cast<unsigned char>(in[end]) < 0x80) ++end;
            out.append(in.substr(i, end - i));
            i = end;
            continue;
        }
        bool valid = false;
        const std::size_t n = utf8_sequence(in, i, valid);
        if (valid)
            out.append(in.substr(i, n));
        else
            out += kReplacement;
        i += n;
    }
    return out;
}

bool is_display_control(char32_t cp) noexcept {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void append_log_text(std::string& out, std::string_view text, std::string_view ascii_escape) {
    static constexpr char kHex[] = "0123456789abcdef";
    // text[plain, i) is the run still to be copied unchanged. It is flushed just before a
    // replacement and once more after the loop.
    std::size_t plain = 0, i = 0;
    while (i < text.size()) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80 && (ascii_escape.empty() || (u >= 0x20 && u < 0x7F))) {
            ++i;
            continue;
        }
        bool valid = false;
        const std::size_t n = utf8_sequence(text, i, valid);
        char32_t cp = u;
        if (u >= 0x80 && valid) (void)utf8_decode(text, i, cp);
        if (u >= 0x80 && valid && !is_display_control(cp)) {
            i += n;
            continue;
        }
        out.append(text.substr(plain, i - plain));
        if (u < 0x80) {
            out += ascii_escape;
            // With "\x" as the escape, byte 1B becomes "\x1b".
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else if (valid) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else {
            out += kReplacement;
        }
        i += n;
        plain = i;
    }
    out.append(text.substr(plain));
}

// Picks the shortest form, so U+20AC takes three bytes, E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Empty text counts as valid.
bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace velmora::core
