#pragma once
// Text rules shared by tag reading and the album identity code: ASCII case
// folding, lossy UTF-8 and UTF-16 decoding (trimming and integer parsing are
// core/text.hpp). Pure functions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace velmora::engine::identity {

// NUL characters at both ends removed.
std::string_view trim_nul(std::string_view s) noexcept;
using core::ascii_lower;
// Per-character Unicode lower case; bytes that are not UTF-8 are kept, and
// only ASCII is folded when no UTF-8 locale is installed.
std::string unicode_lower(std::string_view s);
using core::is_valid_utf8;
// Bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
// 16-bit units (odd last byte dropped) with unpaired surrogates replaced.
std::string utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian);
// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_ws(std::string_view s);
// The final extension of a file name, ASCII-lower-cased; none when missing
// or not valid UTF-8.
std::optional<std::string> lower_extension(std::string_view path);

}  // namespace velmora::engine::identity
