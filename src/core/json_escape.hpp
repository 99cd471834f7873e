#pragma once
// The byte a JSON string's one-letter escape stands for (the letter after
// the backslash); nothing for `u`, which has four hex digits, or for a
// letter JSON does not have.
#include <optional>

namespace velmora::core {

constexpr std::optional<char> json_escaped_byte(char letter) noexcept {
    switch (letter) {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return std::nullopt;
    }
}

}  // namespace velmora::core
