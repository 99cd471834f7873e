#include "renderers/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velmora::renderers {

namespace {
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space character at the front, 0 when there is none.
std::size_t space_at_front(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    if (b(0) < 0x80) return is_unicode_space(b(0)) ? 1 : 0;
    if ((b(0) & 0xE0) == 0xC0 && cont(1))
        return is_unicode_space(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
    if ((b(0) & 0xF0) == 0xE0 && cont(1) && cont(2))
        return is_unicode_space(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
    return 0;
}

// Length of the white-space character at the back, 0 when there is none.
std::size_t space_at_back(std::string_view s) noexcept {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto lead = static_cast<unsigned char>(s[s.size() - n]);
        if ((lead & 0xC0) == 0x80) continue;
        return space_at_front(s.substr(s.size() - n)) == n ? n : 0;
    }
    return 0;
}
}  // namespace

std::string_view trim_unicode_ws(std::string_view s) noexcept {
    while (auto n = space_at_front(s)) s.remove_prefix(n);
    while (auto n = space_at_back(s)) s.remove_suffix(n);
    return s;
}

std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return lower_text(s);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    std::string out;
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace velmora::renderers
