#pragma once
// Small text helpers shared by the renderer and UPnP code: ASCII and full
// Unicode lower-casing and plain substring tests (trimming is core/text.hpp).
#include <string>
#include <string_view>

namespace velmora::renderers {

constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Full Unicode lower-case mapping (root locale), for the brand and
// device-family token tests: "\u212A" (Kelvin sign) lowers to "k" there.
std::string unicode_lower(std::string_view s);

constexpr bool contains(std::string_view hay, std::string_view needle) noexcept {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace velmora::renderers
