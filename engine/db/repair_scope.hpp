#pragma once
// The albums the scoped post-scan repairs must look at again. Triggers note,
// in the same transaction as the write and whoever writes (a scan, an edit,
// enrichment), every album whose row, tracks or track credits were
// inserted, updated or deleted or whose artists were renamed, and the folded
// title of every album renamed or deleted (an album's repair can depend on
// the other albums of its title). A scan's repairs claim what is noted, and the claim is dropped
// only once they ran to their end: a crash or a failed pass leaves it for
// the next scan. A catalog on which the notes were just set up, having had
// writes nobody noted, is marked as wholly to repair.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::engine::db {

class Database;

// Tables and triggers; idempotent. Setting them up marks every album
// (replacing a trigger of an earlier text does not).
core::Status ensure_repair_scope(Database& db);

// The notes of the albums of the tracks a derived-rows hold noted, as the
// triggers would have made them.
SqlStatus write_held_repair_scope(Database& conn);

struct NotedRepairs {
    // Every album is to be repaired (notes were missing for a while).
    bool every_album = false;
    std::vector<std::int64_t> albums;
    // Folded titles (lower(trim(title))) of the noted albums and of the
    // albums renamed or deleted since.
    std::vector<std::string> titles;
};

// Claims the notes made so far and reads them (claimed or not: a claim left
// by a run that did not finish is taken again). A write after the claim
// notes its album anew, for the next run.
core::Result<NotedRepairs> claim_repair_scope(Database& db);

// The repairs over the claim ran to their end: drops the claimed notes of
// `repaired` albums and of albums with no present track left (no scope holds
// them); with `whole_catalog` (the run's folders were every folder) all
// claimed notes, the every-album mark and the titles too.
core::Status settle_repair_scope(Database& db, const std::vector<std::int64_t>& repaired, bool whole_catalog);

}  // namespace velmora::engine::db
