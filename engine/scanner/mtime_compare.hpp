#pragma once
// Comparison of two modified-time texts of one file or directory. File
// systems and servers that keep coarse times must not make unchanged entries
// look changed: below 3 whole seconds apart counts as equal, below 6 on
// network storage.
#include <string_view>

namespace velmora::engine::scanner {

// Equal texts, or both RFC 3339 and fewer than 3 (network: 6) whole seconds
// apart (fraction dropped toward zero). False when either does not parse.
bool modified_at_equivalent(std::string_view stored, std::string_view current, std::string_view path);
// As above, and always true on a network path.
bool modified_at_unchanged(std::string_view stored, std::string_view current, std::string_view path);
// The same rules asked with the folder root instead of the file's path.
inline bool modified_at_matches(std::string_view stored, std::string_view current, std::string_view root) {
    return modified_at_equivalent(stored, current, root);
}
inline bool modified_at_compatible(std::string_view stored, std::string_view current, std::string_view root) {
    return modified_at_unchanged(stored, current, root);
}

}  // namespace velmora::engine::scanner
