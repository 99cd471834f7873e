#pragma once
// The track list's order, kept up to date by the catalog's own triggers like
// the album grid's: one row per track with its sort keys (album artist's
// name, album title, disc, track number, title, then the track id), indexed
// in that order and cut into counted blocks. A page of the track list then
// seeks to its place instead of sorting every track on each read.
#include <string>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// Creates the tables, the index and the triggers; rebuilds the rows when a
// table or a trigger was missing (a new catalog, or tables rebuilt without them).
core::Status ensure_track_order(Database& db);

// Two common table expressions: `start` (the block key to seek to and the
// rows to skip after it) and `page` (id, k1..k5: the `limit` tracks from
// `offset` on in list order); `limit` and `offset` are SQL expressions.
std::string track_order_page_ctes(const std::string& limit, const std::string& offset);

// The number of tracks in the order (the blocks' counts added up).
std::string track_order_total_sql();

// Recomputes every row from the catalog.
core::Status rebuild_track_order(Database& db);

}  // namespace velmora::engine::db
