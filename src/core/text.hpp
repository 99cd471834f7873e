#pragma once
// Small text rules every folder shares: trimming (by a set of ASCII bytes or
// by Unicode White_Space) and integer parsing that never truncates. Pure.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora::core {

// What C's isspace calls blank: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Line blanks: space, \t, \r, \n.
inline constexpr std::string_view kLineSpace = " \t\r\n";
// HTTP optional white space: space and \t.
inline constexpr std::string_view kHttpSpace = " \t";

// `s` without the bytes of `blanks` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view blanks = kAsciiSpace) noexcept {
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Unicode White_Space (the characters listed for trim_unicode).
bool is_unicode_space(char32_t c) noexcept;
// Decodes the well-formed UTF-8 character at s[i] into `cp`: its length, or 0
// when the bytes there are not one (overlong, surrogate, cut off, stray).
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// `s` without Unicode White_Space at either end (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Only well-formed UTF-8 counts: an overlong or broken sequence is
// never taken for white space.
std::string_view trim_unicode(std::string_view s) noexcept;

// The whole of `s` as an integer of type T in `base`: digits only, with a
// leading '-' for signed types. Blanks, a sign T cannot have, a "0x" prefix,
// trailing junk, an empty text or a value outside T give none: a value is
// never truncated or wrapped.
template <std::integral T>
constexpr std::optional<T> parse_int(std::string_view s, int base = 10) noexcept {
    if (s.empty()) return std::nullopt;
    T v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// parse_int that also takes one leading '+' before the digits.
template <std::integral T>
constexpr std::optional<T> parse_int_plus(std::string_view s, int base = 10) noexcept {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
    }
    return parse_int<T>(s, base);
}

// `tmpl` with each mark ("@PORT@") replaced by its text, in one pass: an
// inserted text is never searched for marks again.
std::string fill_template(std::string_view tmpl,
                          std::span<const std::pair<std::string_view, std::string>> marks);

}  // namespace velmora::core
