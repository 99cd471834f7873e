/*
 * Tells a rescan whether a walked file's folder still has the time its recorded directory tree
 * holds, by looking up the file's parent folder in a snapshot loaded once and then kept.
 */
#include "engine/scanner/folder_times.hpp"

#include <string_view>

#include "engine/scanner/mtime_compare.hpp"

namespace velmora::engine::scanner {

std::string walked_folder_time(const WalkedFolder& folder, const std::filesystem::path& file) {
    if (folder.modified_at.empty() || file.parent_path() != folder.path) return {};
    return folder.modified_at;
}

bool RecordedFolderTimes::unchanged(const db::LocalLibrary& lib, std::int64_t folder_id,
                                    const PreparedScanFile& f) {
    if (f.folder_modified_at.empty()) return false;
    if (!tree_) {
        auto loaded = load_dir_tree_snapshot(lib, folder_id);
        // A failed load is kept as an inner empty, so later files answer false without another
        // read.
        tree_ = loaded ? std::move(*loaded) : std::nullopt;
    }
    if (!*tree_) return false;
    // The tree's keys are folders relative to the root, as the file's relative path is.
    const std::string_view rel = f.relative_path;
    const auto slash = rel.rfind('/');
    // `a/b/c.flac` gives `a/b`; a file directly under the root gives the empty key, which is the
    // root's own.
    const std::string key(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    const auto it = (*tree_)->entries.find(key);
    return it != (*tree_)->entries.end() &&
           modified_at_equivalent(it->second, f.folder_modified_at, f.absolute_path);
}

}  // namespace velmora::engine::scanner
