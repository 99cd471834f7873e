#pragma once
// Start at sign-in: an XDG autostart entry ("<name>.desktop" in
// $XDG_CONFIG_HOME/autostart, default ~/.config/autostart) in place of the
// per-user Run value. Blocking file work; any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::platform {

std::filesystem::path autostart_dir();
std::filesystem::path autostart_entry_path(std::string_view name);
// Writes the entry atomically; `exe` is quoted for the Exec key and started
// with no arguments. A path with a line break or a control character is
// refused.
core::Status write_autostart_entry(std::string_view name, std::string_view display_name,
                                   const std::filesystem::path& exe);
// The Exec path of an entry this module wrote (unquoted), or an error.
core::Result<std::filesystem::path> read_autostart_exec(std::string_view name);
// Deletes the entry; a missing entry is fine.
void remove_autostart_entry(std::string_view name);

}  // namespace velmora::platform
