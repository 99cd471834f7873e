#pragma once
// The desktop program's layer on the catalog: stable-identifier tables, the
// change feed and its nine triggers, library_meta and the health row, and
// the columns older catalogs lack. Every statement is idempotent, so the
// additions run on every start without harm. They run on the caller's
// connection; the app side decides when (see library/write_path.hpp).
#include <cstdint>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

inline constexpr const char* kCatalogVersionKey = "catalog_version";

// The whole routine after the connection is open (tables, seeds, triggers
// when the core tables exist, added columns, enrichment column check).
core::Status apply_catalog_schema_additions(Database& db);
core::Status ensure_artist_image_columns(Database& db);
core::Status verify_enrichment_columns(Database& db);

// The feed's triggers present take this build's text (an upgrade step).
core::Status refresh_change_feed_triggers(Database& db);

// Within the caller's transaction: the feed rows written from now on leave
// the version alone; ending the hold (before the commit) sets it once to the
// highest of them, what row-by-row upkeep would have left. The mark is a row
// of that transaction: no other connection sees it, a rollback takes it away.
// A catalog without the feed holds nothing.
SqlStatus hold_catalog_version(Database& conn);
SqlStatus write_held_catalog_version(Database& conn);

// 1 when the key is missing or NULL.
core::Result<std::int64_t> read_catalog_version(Database& db);
// Raises the version by one and moves the feed's sequence up to it, so the
// next feed row gets a higher version than the one answered here.
core::Result<std::int64_t> bump_catalog_version(Database& db);

}  // namespace velmora::engine::db
