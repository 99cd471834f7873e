#pragma once
// The desktop program's layer on the catalog: stable-identifier tables, the
// change feed and its nine triggers, library_meta and the health row, and
// the columns older catalogs lack. Every statement is idempotent, so the
// additions run on every start without harm. They run on the caller's
// connection; the app side decides when (see library/write_path.hpp).
#include <cstdint>

#include "core/error.hpp"

namespace velmora::engine::db {

class Database;

inline constexpr const char* kCatalogVersionKey = "catalog_version";

// The whole routine after the connection is open (tables, seeds, triggers
// when the core tables exist, added columns, enrichment column check).
core::Status apply_catalog_schema_additions(Database& db);
core::Status ensure_artist_image_columns(Database& db);
core::Status verify_enrichment_columns(Database& db);

// 1 when the key is missing or NULL.
core::Result<std::int64_t> read_catalog_version(Database& db);
// Raises the version by one and moves the feed's sequence up to it, so the
// next feed row gets a higher version than the one answered here.
core::Result<std::int64_t> bump_catalog_version(Database& db);

}  // namespace velmora::engine::db
