#pragma once
// The recorded directory tree of a library folder (every directory under the
// root with its last-write time), kept in library_meta under
// "scan_dir_tree:<folder id>", and the comparison that turns it into the
// changed subtrees of an incremental walk. Capturing reads each directory on
// a helper thread with a time-out, so a hung share ends the capture with a
// time-out error instead of hanging the scan.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/io_helpers.hpp"

namespace velmora::engine::scanner {

struct DirTreeSnapshot {
    // Key: path relative to the root with "/" separators; "" is the root.
    std::map<std::string, std::string> entries;  // key -> modified_at
    std::string recorded_at;
    bool operator==(const DirTreeSnapshot&) const = default;
};

std::string dir_tree_meta_key(std::int64_t folder_id);
std::string serialize_dir_tree(const DirTreeSnapshot& s);
core::Result<DirTreeSnapshot> parse_dir_tree(std::string_view json);

// One directory as a capture reads it: its time and its visible
// subdirectories. Runs on a helper thread; tests substitute a reader that
// hangs like a dead share.
struct DirTreeRead {
    std::string modified_at;
    std::vector<std::string> subdirs;
};
using DirTreeReader = std::function<IoResult<DirTreeRead>(const std::string& dir)>;
IoResult<DirTreeRead> read_capture_dir(const std::string& dir);

db::LibResult<std::optional<DirTreeSnapshot>> load_dir_tree_snapshot(const db::LocalLibrary& lib,
                                                                     std::int64_t folder_id);
db::LibStatus store_dir_tree_snapshot(const db::LocalLibrary& lib, std::int64_t folder_id,
                                      const DirTreeSnapshot& s);
// Whether the folder's stored tree is readable and records a directory,
// asked of the catalog without reading the tree into memory.
db::LibResult<bool> dir_tree_snapshot_has_entries(const db::LocalLibrary& lib, std::int64_t folder_id);
// Hidden directories are not recorded and links are not descended into.
db::LibResult<DirTreeSnapshot> capture_dir_tree(
    const IoHelpers& io, const std::filesystem::path& root,
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(60),
    const DirTreeReader& reader = read_capture_dir);
// What moved in the tree since `previous` was captured.
struct DirTreeChanges {
    // Changed subtree paths in ascending key order, descendants of a kept
    // non-root key dropped.
    std::vector<std::filesystem::path> subtrees;
    // Every directory whose own entries may differ: new ones and those whose
    // time moved (in ascending key order), then those recorded but gone.
    std::vector<std::filesystem::path> dirs;
};
db::LibResult<DirTreeChanges> diff_dir_tree_changes(
    const IoHelpers& io, const std::filesystem::path& root, const DirTreeSnapshot& previous,
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(60),
    const DirTreeReader& reader = read_capture_dir);
// The subtrees of diff_dir_tree_changes.
db::LibResult<std::vector<std::filesystem::path>> diff_dir_tree(
    const IoHelpers& io, const std::filesystem::path& root, const DirTreeSnapshot& previous,
    std::chrono::nanoseconds io_timeout = std::chrono::seconds(60),
    const DirTreeReader& reader = read_capture_dir);
// Whether `path` equals or lies under one of `subtrees` (an empty list: yes).
// Case-sensitive; "/" is the only separator on Linux.
bool path_in_subtrees(std::string_view path, const std::vector<std::string>& subtrees);
// True for an Io error of a call that ran past its helper's time-out.
bool is_io_timeout(const db::LibraryError& e);

}  // namespace velmora::engine::scanner
