#pragma once
// The support folder, the roaming data folder (machine id, logs) and the
// device state folder (~/.velmora) are the user's alone: every file and
// folder the process creates is private to its user (umask 077), each
// folder is created 0700, a folder of ours that is
// open to others is made private again (logged as a warning), and one that
// another user owns is refused. Called first in each program's main, before
// any other thread or file exists (and so before the text log starts: the
// caller logs the warnings once it has).
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::core {

// The warnings to log: "[Setup] support folder <dir> was writable by other
// users (mode <octal>); made private". Errors: "support folder <dir> is
// owned by another user", "support folder <dir> is not a folder", or the OS
// error of its creation.
Result<std::vector<std::string>> make_support_folders_private();

// Each of those folders takes a new file (one is made and removed again): a
// home that turned read-only after the folders were made, or one the account
// may no longer write, is refused with the folder and its OS error, as a
// failed creation is. A full disk is not refused: the program starts with
// what it can do, and says so.
Status check_support_folders_writable();

// The temporary state files a process that is gone left in these folders,
// the catalog's and the thumbnails' (remove_stale_temp_files), removed.
// Called at each program's start, right after the folders are made private.
std::size_t remove_stale_support_temp_files() noexcept;

// The same for the given folders.
Result<std::vector<std::string>> make_folders_private(const std::vector<std::filesystem::path>& folders);

}  // namespace velmora::core
