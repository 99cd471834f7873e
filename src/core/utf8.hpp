#pragma once
// Bytes as UTF-8 text: every invalid sequence (its maximal subpart) becomes
// one U+FFFD, as the usual lossy decoders do; and the one encoder. Pure.
#include <string>
#include <string_view>

namespace velmora::core {

std::string utf8_lossy(std::string_view in);

// Whether `s` is well-formed UTF-8 throughout: no overlong form, surrogate,
// stray or cut-off sequence.
bool is_valid_utf8(std::string_view s) noexcept;

// Appends one code point (assumed valid) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace velmora::core
