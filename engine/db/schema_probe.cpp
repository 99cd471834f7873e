#include "engine/db/schema_probe.hpp"

#include <string>

#include "core/engine_event.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

bool catalog_table_exists(Database& db, std::string_view table) noexcept {
    try {
        // Asked once per written row by some writers: the statement is kept.
        auto st = db.prepare_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
        if (!st || !st->bind(1, std::string(table))) return false;
        auto row = one_row(*st, [](auto&) { return true; });
        return row && *row;
    } catch (...) {
        // A probe is asked per written row and must not throw: a failed one answers no table.
        VEVENT_DEBUG("velmora_local::db::schema_probe", "[schema] table probe threw; answered no table");
        return false;
    }
}

bool table_has_column(Database& db, std::string_view table, std::string_view column) noexcept {
    try {
        auto r = column_exists(db, table, column);
        return r && *r;
    } catch (...) {
        // As above: a failed probe answers no column.
        VEVENT_DEBUG("velmora_local::db::schema_probe", "[schema] column probe threw; answered no column");
        return false;
    }
}

}  // namespace velmora::engine::db
