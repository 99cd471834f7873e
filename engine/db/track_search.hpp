#pragma once
// Full-text entries of the tracks a bulk write inserts, held back until its
// end: the full-text index writes a segment after every statement that
// follows a change to it, so entries added track by track cost one segment
// (and its merges) per track; held, they cost one per batch.
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

// Within the caller's transaction: tracks inserted from now on are noted, not
// indexed. The mark is a row of that transaction, so no other connection ever
// sees it and a rollback (or a crash) takes it away.
SqlStatus hold_track_search_entries(Database& conn);

// Writes the held entries from the rows as they now stand (a held track since
// deleted has none) and ends the hold. Call before the transaction commits.
SqlStatus write_held_track_search_entries(Database& conn);

}  // namespace velmora::engine::db
