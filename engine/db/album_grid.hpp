#pragma once
// The album grid's order, kept up to date by the catalog's own triggers:
// one row per canonical album (the smallest id with tracks of each non-blank
// identity key, and every album with tracks and a blank key) with its sort
// keys, indexed in display order. The grid page then walks an index instead
// of grouping and sorting the whole catalog on every read.
#include <string>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// True when album `alias` is canonical (SQL condition).
std::string canonical_album_condition(const std::string& alias);

// Creates the table, its index and triggers; rebuilds its rows when the
// table or its triggers were missing (a new catalog, or tables that a
// migration rebuilt without them).
core::Status ensure_album_grid(Database& db);

// Two common table expressions over the grid: `start` (the block key to
// seek to and the rows to skip after it) and `page` (album_id AS id,
// artist_sort, sort_title and total, the grid's size), the `limit` rows from
// `offset` on in display order; `limit` and `offset` are SQL expressions.
std::string album_grid_page_ctes(const std::string& limit, const std::string& offset);

// Recomputes every row from the catalog.
core::Status rebuild_album_grid(Database& db);

}  // namespace velmora::engine::db
