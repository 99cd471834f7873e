#pragma once
// The track list's order, kept up to date by the catalog's own triggers like
// the album grid's: one row per track with its sort keys (album artist's
// name, album title, disc, track number, title, then the track id), indexed
// in that order and cut into counted blocks. A page of the track list then
// seeks to its place instead of sorting every track on each read.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// Only present tracks are in the order (a track whose folder is gone leaves
// the list and comes back with it). Creates the tables, the index and the
// triggers; rebuilds the rows when a table or a trigger was missing or of
// another text (a new catalog, tables rebuilt without them, an earlier
// build's triggers).
core::Status ensure_track_order(Database& db);

// Where the page `offset` rows into the list starts: the key of the block
// that holds that row (k1..k5, track_id) and how many rows follow it before
// the page; std::nullopt when the list is shorter. A walk over the block
// counts, which stops at the block it needs.
struct TrackOrderStart {
    std::vector<SqlValue> key;
    std::int64_t skip = 0;
};
core::Result<std::optional<TrackOrderStart>> track_order_start(Database& db, std::int64_t offset);

// The common table expression `page` (id, k1..k5): the `limit` tracks in list
// order from a start on. Its parameters: ?1 the limit, ?2 the start's skip,
// ?3 to ?8 the start's key.
std::string track_order_page_cte();

// The number of tracks in the order (the blocks' counts added up).
std::string track_order_total_sql();

// Recomputes every row from the catalog.
core::Status rebuild_track_order(Database& db);

// The rows of the present tracks a derived-rows hold noted that have none.
SqlStatus write_held_track_order(Database& conn);

}  // namespace velmora::engine::db
