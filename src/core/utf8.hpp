#pragma once
// Bytes as UTF-8 text: every invalid sequence (its maximal subpart) becomes
// one U+FFFD, as the usual lossy decoders do; and the one encoder. Pure.
#include <string>
#include <string_view>

namespace velmora::core {

std::string utf8_lossy(std::string_view in);

// The length of the sequence at in[i] (i < in.size()): a whole character
// (`valid`), or the maximal subpart that one U+FFFD stands for.
std::size_t utf8_sequence(std::string_view in, std::size_t i, bool& valid) noexcept;

// The characters that change how a line reads without being seen: the C1
// controls (U+0080..U+009F, U+009B the one-byte CSI) and the bidi marks,
// embeddings, overrides and isolates (U+200E/F, U+202A..U+202E, U+2066..U+2069).
bool is_display_control(char32_t cp) noexcept;

// Appends `text` as a log line may quote it: an ASCII control (C0, DEL) as
// `ascii_escape` and two hex digits (as it is when that is empty: a text of
// several lines), a display control as "\uXXXX" (one escape a character),
// whatever is not UTF-8 as U+FFFD; the rest as it is.
void append_log_text(std::string& out, std::string_view text, std::string_view ascii_escape);

// Whether `s` is well-formed UTF-8 throughout: no overlong form, surrogate,
// stray or cut-off sequence.
bool is_valid_utf8(std::string_view s) noexcept;

// Appends one code point (assumed valid) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace velmora::core
