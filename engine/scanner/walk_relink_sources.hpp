#pragma once
// The rows of the walked folder that a new path may have moved from, and
// the walk's seen set: a row found at a walked path, or moved onto one, is
// no longer such a source, so a new file of a size no unseen row has is
// inserted without a relink query. Touched only by the scan's thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/scanner/walk_file_state.hpp"

namespace velmora::engine::scanner::walk {

// The key relink_candidate_keys holds for a row of this size and time.
std::uint64_t relink_key(std::int64_t size, std::string_view mtime);
// Hashes of (size, modified_at) of the folder's rows as the walk found them:
// a new path can only be relinked onto one of these. Read when the walk
// first meets a new path.
db::SqlResult<const std::unordered_set<std::uint64_t>*> relink_candidate_keys(db::Database& conn,
                                                                              WalkContext& ctx);
void note_row_seen(WalkContext& ctx, std::int64_t id, std::int64_t size);
bool unseen_row_of_size(const WalkContext& ctx, std::int64_t size);
// The present rows of the folder that a new path of the chunk may have been
// moved from and that no check has looked at yet (they count as checked from
// here on). `ahead` holds the chunk's states when they could be read;
// otherwise each file is looked up.
db::SqlResult<std::vector<std::string>> unchecked_move_sources(db::Database& conn, WalkContext& ctx,
                                                               const std::vector<PreparedScanFile>& chunk,
                                                               const std::vector<FileState>& ahead);
// Each path's file looked at on the walk's helpers: one that is gone is a
// row the chunk may relink.
void run_move_checks(WalkContext& ctx, const std::vector<std::string>& to_check);

}  // namespace velmora::engine::scanner::walk
