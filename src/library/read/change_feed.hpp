#pragma once
// The catalog change feed the page catches up from: every row change of
// albums, artists and tracks (by the triggers) and retired identifiers.
#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

inline constexpr std::int64_t kCatalogChangesBound = 10'000;

// Full-resync shape when no since version is given, when since lies below
// the feed's oldest row, or above the current version (the feed was
// replaced); otherwise added/removed/updated since that version.
core::Result<core::Json> catalog_changes_since(Database& db, std::optional<std::int64_t> since);
// Keeps the newest `bound` rows.
core::Status trim_catalog_changes(Database& db, std::int64_t bound = kCatalogChangesBound);

}  // namespace velmora::library
