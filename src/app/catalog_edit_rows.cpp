/*
 * Turns the id text of a hand edit into a row id, then confirms by query that the table holds that
 * row.
 */
#include "app/catalog_edit_rows.hpp"

#include <fmt/format.h>

#include "engine/db/stable_ids.hpp"

namespace velmora::app {

core::Result<std::int64_t> existing_catalog_row(engine::db::Database& db, std::string_view table,
                                                std::string_view type, const std::string& id_text) {
    auto row = engine::db::resolve_stable_id(db, type, id_text);
    if (!row) return std::unexpected(row.error());
    // A table name cannot be a bound parameter, so it is spliced in and must come from code.
    auto there = db.query_value(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table), {*row});
    if (!there) return core::fail(fmt::format("{} lookup: {}", type, there.error().message));
    if (!*there) return core::fail(fmt::format("{} not found ({})", type, id_text));
    return *row;
}

}  // namespace velmora::app
