#pragma once
// Identity fragments: one album of one directory held as several album rows
// whose identity keys differ (catalogs from before the identity key settled).
// The catalog's one-time repair step folds each group through the album merge.
// Runs on the caller's connection inside the caller's transaction.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/db/migrate.hpp"

namespace velmora::engine::identity {

// Albums grouped by (directory of a present track, normalised title) whose
// rows carry two or more distinct identity keys. Keys that differ only in
// disc or media class are real siblings (discs of a set, a PCM and a DSD
// copy) and never form a group together. Ascending ids per group.
db::SqlResult<std::vector<std::vector<std::int64_t>>> find_identity_fragment_groups(db::Database& conn);
// Number of fragment groups, saturating.
db::SqlResult<std::uint32_t> count_identity_fragment_groups(db::Database& conn);
// Folds every fragment group into one user-edited row with the album merge.
db::SqlResult<db::FragmentRepairCounts> repair_identity_fragments(db::Database& conn, const std::string& now);

}  // namespace velmora::engine::identity
