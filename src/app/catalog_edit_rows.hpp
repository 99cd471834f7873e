#pragma once
// What the page's hand edits of albums, tracks and artists share: the
// refusal while a scan holds the catalog, and the row an edit names.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::app {

inline constexpr std::string_view kEditsDuringScan =
    "library scan in progress — edits unavailable until scan completes";

// The row id of `id_text` (a stable id or a row id) when a row of `table`
// carries it, else "<type> not found (<id>)".
core::Result<std::int64_t> existing_catalog_row(engine::db::Database& db, std::string_view table,
                                                std::string_view type, const std::string& id_text);

}  // namespace velmora::app
