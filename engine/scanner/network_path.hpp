#pragma once
// Which library paths live on network storage. The textual rule ("//",
// "\\\\", "smb://", "afp://") is kept for paths handed over in that form; on
// Linux a share is normally mounted, so a path also counts as network when
// the mount that holds it has a network file-system type (NFS, CIFS/SMB,
// sshfs and other FUSE network mounts, 9p, AFS, Ceph, GlusterFS, WebDAV).
// The mount table is read from /proc/self/mountinfo, never with statfs on
// the path, so a dead share cannot hang the question.
#include <string>
#include <string_view>

namespace velmora::engine::scanner {

// The textual rule alone (prefixes compared case-sensitively, text trimmed).
bool has_network_prefix(std::string_view path) noexcept;
// True for the textual rule or a path under a network mount.
bool is_network_path(std::string_view path);
// A mountinfo file-system type ("nfs4", "cifs", "fuse.sshfs") that is remote.
bool is_network_fs_type(std::string_view fstype) noexcept;
// The type of the mount that holds `path` per the given mountinfo text.
std::string mount_fs_type_for(std::string_view path, std::string_view mountinfo);

}  // namespace velmora::engine::scanner
