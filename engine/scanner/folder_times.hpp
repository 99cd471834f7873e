#pragma once
// Whether a walked file's folder is as the folder's last complete scan
// recorded it in its directory tree. A folder that gained a picture (or any
// other entry) has a new time; an unchanged file in an unchanged folder has
// no new artwork to offer its album, so a rescan asks for none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/db/local_library.hpp"
#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::scanner {

// The directory whose files the walk is handing on, with its time as its
// parent's listing read it (empty: not known, as for a walk's starting point).
struct WalkedFolder {
    std::filesystem::path path;
    std::string modified_at;
};

// The walked folder's time when `file` lies directly in it; empty otherwise.
std::string walked_folder_time(const WalkedFolder& folder, const std::filesystem::path& file);

// The folder's recorded directory tree, read when first asked (one per walk).
class RecordedFolderTimes {
  public:
    // True only when the recorded tree holds the file's folder with the time
    // the walk listed; a folder not recorded, or a tree that cannot be read,
    // counts as changed.
    bool unchanged(const db::LocalLibrary& lib, std::int64_t folder_id, const PreparedScanFile& f);

  private:
    std::optional<std::optional<DirTreeSnapshot>> tree_;  // outer empty: not read yet
};

}  // namespace velmora::engine::scanner
