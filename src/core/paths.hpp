#pragma once
// Where things live on Linux. Every function reads the environment on each
// call so that tests can redirect HOME / XDG_DATA_HOME / VELMORA_SUPPORT_DIR.
#include <filesystem>

#include "core/error.hpp"

namespace velmora::core {

// $VELMORA_SUPPORT_DIR, else $XDG_DATA_HOME/Velmora (default ~/.local/share/Velmora).
std::filesystem::path support_dir();
// What the Windows build put under the roaming application-data folder
// (logs, diagnostic log, machine id): $XDG_DATA_HOME/Velmora.
std::filesystem::path roaming_data_dir();
// Text-log folder: roaming_data_dir()/logs.
std::filesystem::path logs_dir();
// $HOME/.velmora (working directory when HOME is unset): device state files.
std::filesystem::path state_dir();
// $XDG_RUNTIME_DIR/velmora (0700), else /tmp/velmora-<uid>: sockets, lock files.
// Created when missing; fails with "runtime folder <dir> is not a private
// folder of this user" when it is a link, not a folder, owned by another
// user or open to others (anyone can create a name under /tmp first).
Result<std::filesystem::path> runtime_dir();
// Absolute path of the running executable (/proc/self/exe).
std::filesystem::path current_exe();

}  // namespace velmora::core
