#pragma once
// Small text helpers shared by the renderer and UPnP code: ASCII white-space
// trimming, ASCII and full Unicode lower-casing and plain substring tests.
#include <string>
#include <string_view>

namespace velmora::renderers {

constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim_ws(std::string_view s) noexcept {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trims Unicode white space (the White_Space property: ASCII white space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s) noexcept;

// Full Unicode lower-case mapping (root locale), for the brand and
// device-family token tests: "\u212A" (Kelvin sign) lowers to "k" there.
std::string unicode_lower(std::string_view s);

constexpr bool contains(std::string_view hay, std::string_view needle) noexcept {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace velmora::renderers
