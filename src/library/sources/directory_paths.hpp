#pragma once
// Paths of the folder picker on this platform: the page's text made into a
// directory the file system can open, the locations offered at the top
// level (the root, the home folder, removable media and mount points, and
// network mounts), parent paths and comparison keys. Paths are POSIX paths
// and are never case-folded: `A` and `a` are two folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
// normalize_input_path, resolve_directory, canonicalize_display_path
#include "library/sources/library_path_util.hpp"

namespace velmora::library {

inline constexpr std::string_view kUncPromptSentinel = "__velmora_unc_prompt__";

// The picker's rows that are not locations (section headers, help, rescan).
bool is_picker_sentinel(std::string_view text) noexcept;
// "UNC prompt sentinel reached <backend> — frontend bug"
std::string sentinel_error_text(std::string_view backend);

// Empty text, "/volumes", "\volumes" or "//volumes" in any letter case.
bool is_drive_list_sentinel(std::string_view raw) noexcept;
// The parent display path; empty text for the top level ("/" itself); none
// for the empty text.
std::optional<std::string> parent_display_path(std::string_view display);
// A path as shown to the user (no prefix to strip on this platform).
std::string strip_verbatim_prefix(const std::filesystem::path& p);
struct PickerLocation {
    std::string label;
    std::string path;
};
struct PickerLocations {
    std::vector<PickerLocation> drives;   // "/", home, removable media, /mnt
    std::vector<PickerLocation> network;  // network file-system mounts
};
// Reads the mount table at `mountinfo` (normally /proc/self/mountinfo).
PickerLocations enumerate_local_drives(const std::filesystem::path& home, const std::string& user,
                                       const std::filesystem::path& mountinfo = "/proc/self/mountinfo",
                                       const std::filesystem::path& media_root = "/media",
                                       const std::filesystem::path& mnt_root = "/mnt");

}  // namespace velmora::library
