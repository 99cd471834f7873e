#pragma once
// The artwork generation: a counter raised, in the same transaction, by any
// write that can give an album without local art (embedded or folder) a
// cover to extract from its first present track: the artwork rows, an
// album's row or its artwork, a track of such an album entering, leaving or
// moving in its order, and a change of the file of its first track. Plain
// SQL triggers, whichever connection or program writes. Most scan writes
// (titles, credits, the files of albums with art, a later track's file)
// leave it where it stood.
//
// Like the catalog generation it is armed by a look and disarmed by the
// first raise after it, so only that write pays for more than the check.
// It also keeps the generation at which the post-path extraction last found
// nothing to extract.
#include <cstdint>
#include <optional>

#include "core/error.hpp"

namespace velmora::engine::db {

class Database;

// Table, seed row and triggers; idempotent. A trigger missing or of another
// text is replaced and the counter raised: rows may have changed unseen.
// Triggers of tables not present yet are left out until the next call.
core::Status ensure_artwork_generation(Database& db);

// The counter as it stands and the generation last settled at, read and
// armed in one write: a write after this call raises the counter.
struct ArtworkGenerationLook {
    std::int64_t generation = 0;
    std::optional<std::int64_t> settled;
};
core::Result<std::optional<ArtworkGenerationLook>> look_at_artwork_generation(Database& db);

// Records that the extraction, started at `generation`, found nothing to
// extract; none forgets any earlier record.
core::Status settle_artwork_generation(Database& db, std::optional<std::int64_t> generation);

}  // namespace velmora::engine::db
