#pragma once
// Library source paths: one canonical form, containment, distinct roots and
// the folder-of-folders collapse. Paths are absolute POSIX paths; case is
// preserved and never folded (two names that differ in case are two folders
// on Linux). Functions touch the file system to canonicalise; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velmora::library {

inline constexpr std::size_t kFolderOfFoldersThreshold = 20;  // more than this many siblings collapse

// Path helpers of the directory browser, on Linux.
// Trimmed text; the page's drive-list sentinel becomes empty.
std::string normalize_input_path(std::string_view raw);
// The folder's I/O path: canonical, or the literal text when it is a folder
// that cannot be canonicalised.
core::Result<std::filesystem::path> resolve_directory(std::string_view raw);
// The canonical text of a path, or the path's own text when that fails.
std::string canonicalize_display_path(const std::filesystem::path& p);

core::Result<std::string> normalize_library_path(std::string_view text);
bool path_within_library_root(std::string_view path, std::string_view root);
core::Result<std::vector<std::string>> normalize_library_paths(const std::vector<std::string>& list);
std::optional<std::string> single_parent_of_siblings(const std::vector<std::string>& list);
std::vector<std::string> keep_outermost_roots(const std::vector<std::string>& list);
core::Result<std::vector<std::string>> collapse_folder_of_folders(const std::vector<std::string>& list);

}  // namespace velmora::library
