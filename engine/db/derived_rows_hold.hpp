#pragma once
// The derived rows of the tracks a bulk write inserts (their list order, the
// grid rows and repair notes of their albums), held back until its end: the
// triggers that keep them would otherwise rewrite them track by track. The
// hold is a row of the writer's own transaction that the triggers' WHEN
// clauses read, so no other connection ever sees it (whatever program or
// build writes there keeps every trigger's effect) and a rollback or a crash
// takes it away; the triggers call nothing plain SQLite lacks.
#include <string>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// A WHEN condition: true unless the connection's transaction holds the rows.
std::string derived_rows_live();

// The hold's table (the triggers that read it need it first); idempotent.
core::Status ensure_derived_rows_table(Database& db);

// The table and the triggers that note what the hold's writes touch;
// idempotent.
core::Status ensure_derived_rows_hold(Database& db);

// Within the caller's transaction: tracks inserted and credits added from
// now on are noted, their derived rows not written. No-op on a catalog
// without the hold's table.
SqlStatus hold_derived_rows(Database& conn);

// Writes the held rows from the catalog as it now stands, once for each
// track and album, and ends the hold. Call before the transaction commits.
SqlStatus write_held_derived_rows(Database& conn);

// The noted track ids (SQL over the hold, one column `id`); the users join
// them to the tracks, so a noted track since deleted counts for nothing.
std::string held_tracks_sql();

}  // namespace velmora::engine::db
