#pragma once
// The network shares the signed-in user has mounted, for the network
// section of the folder picker: SMB shares mounted as cifs ("//host/share"),
// NFS exports ("host:/export") and SMB shares mounted through GVfs (folders
// "smb-share:server=…,share=…" under its FUSE mount), read from the
// process's mount table. Nothing is mounted or probed here.
//
// Blocking (file reads); any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::platform {

struct MountEntry {
    std::string mount_point;  // unescaped
    std::string fs_type;
    std::string source;  // unescaped
};

// The entries of a /proc/<pid>/mountinfo table, in order. Errors: "cannot
// read <path>: <reason>".
core::Result<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& mountinfo);
// The deepest mount point that holds `path`, compared component by
// component; none when the table cannot be read. Reads only the table, so
// a mount that hangs does not hold it.
std::optional<std::filesystem::path> mount_point_for_path(
    const std::filesystem::path& path, const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

struct MappedDrive {
    // "<mount point> → <remote> (Network)" (U+2192 with a space each side)
    std::string label;
    // the share as its server names it: "//nas/music", "nas:/export/music"
    std::string remote;
    // where the picker opens: the mount point
    std::string path;
    std::string kind = "mapped";
};

// The usable connections in mount-table order; GVfs shares in name order
// at the place of their FUSE mount. Logs the count and the time taken.
core::Result<std::vector<MappedDrive>> list_mapped_drives(
    const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

}  // namespace velmora::platform
