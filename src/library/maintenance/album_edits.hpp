#pragma once
// The desktop program's album edit: the user's title, year or album-artist
// change applied in one transaction, folding the album's identity fragments
// (albums of the same normalised title with present files in one of its
// directories) into one user-edited row through the engine's album merge;
// and the reset of terminal enrichment failures. Both run on the catalog
// write connection the calling command holds; no lock of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/library_error.hpp"
#include "engine/identity/album_edits.hpp"

namespace velmora::library {

class CatalogWritePath;

// What the user changed (title, year, album artist); absent means keep.
using AlbumEditRequest = engine::identity::AlbumEdit;

struct AlbumEditOutcome {
    std::int64_t keeper_album_id = 0;
    std::vector<std::int64_t> merged_album_ids;
    std::uint32_t tracks_repointed = 0;
    std::string identity_key;
};

engine::db::LibResult<AlbumEditOutcome> apply_album_edit(engine::db::Database& conn, std::int64_t album_id,
                                                         const AlbumEditRequest& request,
                                                         const std::string& now);
// Clears the terminal enrichment state of albums and artists and queues
// enrichment again; the number of entities queued.
engine::db::LibResult<std::uint32_t> reset_enrichment_failure_counters(engine::db::Database& conn);
// `local_library_retry_all_enrichment_failures`, blocking: the reset on a
// catalog write connection of its own; {"success": true, "requeued": n}.
core::Result<core::Json> run_enrichment_failure_retry(CatalogWritePath& write_path);

}  // namespace velmora::library
