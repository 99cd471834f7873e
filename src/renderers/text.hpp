#pragma once
// Small text helpers shared by the renderer and UPnP code: full Unicode
// lower-casing (ASCII is core/ascii.hpp) and plain substring tests (trimming is core/text.hpp).
#include <string>
#include <string_view>

#include "core/ascii.hpp"

namespace velmora::renderers {

constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Full Unicode lower-case mapping (root locale), for the brand and
// device-family token tests: "\u212A" (Kelvin sign) lowers to "k" there.
std::string unicode_lower(std::string_view s);

constexpr bool contains(std::string_view hay, std::string_view needle) noexcept {
    return hay.find(needle) != std::string_view::npos;
}

template <class Needles>
constexpr bool contains_any(std::string_view hay, const Needles& needles) noexcept {
    for (std::string_view n : needles)
        if (contains(hay, n)) return true;
    return false;
}

}  // namespace velmora::renderers
