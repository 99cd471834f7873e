#pragma once
// Full-text entries of the tracks and albums a bulk write inserts, held back
// until its end: the full-text index writes a segment after every statement
// that follows a change to it, so entries added row by row cost one segment
// (and its merges) per row; held, they cost one per batch.
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// Within the caller's transaction: tracks and albums inserted from now on are
// noted, not indexed. The marks are rows of that transaction, so no other
// connection ever sees them and a rollback (or a crash) takes them away.
SqlStatus hold_search_entries(Database& conn);

// Writes the held entries from the rows as they now stand (a held row since
// deleted has none) and ends the hold. Call before the transaction commits.
SqlStatus write_held_search_entries(Database& conn);

}  // namespace velmora::engine::db
