#pragma once
// The names of what the two programs keep in the support folder, the only
// entries a full uninstall removes: a user may keep files of their own in a
// folder that happens to be the support folder.
#include <span>
#include <string_view>

namespace velmora::daemon {

// Files and folders (removed with their content), by name.
std::span<const std::string_view> support_folder_entries() noexcept;

}  // namespace velmora::daemon
