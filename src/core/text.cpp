/*
 * Reads UTF-8 one character at a time and trims Unicode white space with it; a separate routine
 * fills marks into templates. Trimming decodes forward from the front, then steps back from the
 * end through white_before, and both directions rest on utf8_char. Bytes that are not well-formed
 * give length 0, which stops the trimming there. No state is kept between calls.
 */
#include "core/text.hpp"

namespace velmora::core {

namespace {

bool is_white_cp(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The caller must ensure i < s.size(), because the first byte is read unchecked; cont checks the
// bounds of later ones. cp is written only on success.
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return 2;
    }
    // E0 followed by less than A0 would be overlong, and ED followed by A0 or more a surrogate. E3
    // 80 80 passes and gives U+3000.
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && b(1) < 0xA0) &&
        !(c == 0xED && b(1) >= 0xA0)) {
        cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b(1) < 0x90) &&
        !(c == 0xF4 && b(1) >= 0x90)) {
        cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        return 4;
    }
    return 0;
}

// Length of the white-space character ending at s[end-1], 0 when none.
std::size_t white_before(std::string_view s, std::size_t end) noexcept {
    // Three bytes are enough, as no white-space character lies above U+3000. The length must equal
    // n so that the character ends exactly at `end`.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        char32_t cp = 0;
        if (utf8_char(s, end - n, cp) == n) return is_white_cp(cp) ? n : 0;
    }
    return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) noexcept {
    return is_white_cp(c);
}

std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    return i < s.size() ? utf8_char(s, i, cp) : 0;
}

std::string_view trim_unicode(std::string_view s) noexcept {
    std::size_t b = 0;
    while (b < s.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_char(s, b, cp);
        if (len == 0 || !is_white_cp(cp)) break;
        b += len;
    }
    std::size_t e = s.size();
    while (e > b) {
        const std::size_t n = white_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

std::string fill_template(std::string_view tmpl,
                          std::span<const std::pair<std::string_view, std::string>> marks) {
    std::string out;
    out.reserve(tmpl.size() + 256);
    for (std::size_t at = 0; at < tmpl.size();) {
        bool replaced = false;
        // When several marks match here, the first in the span wins. An '@' that starts no mark is
        // copied as it is.
        if (tmpl[at] == '@')
            for (const auto& [mark, value] : marks)
                if (tmpl.substr(at, mark.size()) == mark) {
                    out += value;
                    at += mark.size();
                    replaced = true;
                    break;
                }
        if (!replaced) out += tmpl[at++];
    }
    return out;
}

}  // namespace velmora::core
