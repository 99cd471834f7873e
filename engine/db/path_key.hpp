#pragma once
// Path forms of the library engine on Linux.
//   native text: the stored and displayed path (absolute POSIX path, trimmed);
//   path key:    identity of a path (files.path_key, seen sets): the native
//                text without trailing "/". Never case-folded and backslashes
//                are left alone: on Linux "A.flac" and "a.flac" are two
//                files, and "\" is an ordinary file-name byte;
//   I/O path:    what file-system calls take: the path itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::engine::db {

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Display form of a platform path: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

std::string to_native_separators(std::string_view text);
std::string native_path_string(const std::filesystem::path& p);
std::string path_key_for(std::string_view text);
std::filesystem::path normalize_native_path(const std::filesystem::path& p);
std::filesystem::path normalize_native_path(std::filesystem::path&& p);

// At most 512 characters; a longer text becomes its first 511 and "…".
std::optional<std::string> cap_skip_detail(std::optional<std::string_view> text);

}  // namespace velmora::engine::db
