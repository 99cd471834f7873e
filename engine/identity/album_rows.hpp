#pragma once
// Small catalog steps shared by materialisation and the album passes (merge,
// compilations, disc and PCM/DSD splits, dedupe): counts, album content moves,
// enrichment job upkeep and artist rows. All run on the caller's connection,
// inside whatever transaction the caller holds; none takes a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

// The sort form of an artist name: trimmed, one leading "The ", "A " or "An "
// (ASCII case ignored) cut off.
std::string artist_sort_name(std::string_view name);
// Creates the artist when missing (name stored as given); an existing one
// only gets its updated_at. The artist's id.
db::SqlResult<std::int64_t> ensure_artist(db::Database& conn, std::string_view name, const std::string& now);

// Counts from the present tracks; a row whose counts hold is not written, so
// passes that run again change nothing.
// track_count from the present tracks.
db::SqlStatus recompute_album_track_count(db::Database& conn, std::int64_t album_id, const std::string& now);
// track_count and disc_count (highest present disc number) from the present tracks.
db::SqlStatus recompute_album_counts(db::Database& conn, std::int64_t album_id, const std::string& now);

// Pending enrich_album job for the album and, unless the artist is a Various
// Artists name, enrich_artist for the artist, each only when never attempted.
db::SqlStatus queue_enrichment_for_album(db::Database& conn, std::int64_t artist_id, std::int64_t album_id,
                                         const std::string& now);
// The same with the album's own album artist (no artist: the album job only).
db::SqlStatus queue_album_enrichment_jobs(db::Database& conn, std::int64_t album_id, const std::string& now);
db::SqlResult<std::uint32_t> delete_pending_album_enrichment(db::Database& conn, std::int64_t album_id);
// Queues enrichment for every album and artist never attempted; the number
// of entities that gained a pending job.
db::SqlResult<std::uint32_t> backfill_enrichment_jobs(db::Database& conn);
// Pending enrichment jobs whose album or artist row is gone.
db::SqlResult<std::uint32_t> purge_orphan_enrichment_jobs(db::Database& conn);

// Moves the not-user-edited tracks of `from` to `to`, copies its album-artist
// links, and fills `to`'s missing artwork from `from` when `to` has none.
db::SqlStatus move_album_contents(db::Database& conn, std::int64_t from, std::int64_t to,
                                  const std::string& now);
// Removes the album's row of stable_ids (nothing when that table is absent).
db::SqlStatus delete_album_stable_id(db::Database& conn, std::int64_t album_id);

// Comma-separated signed ids; parts that do not parse are skipped.
std::vector<std::int64_t> parse_id_list(std::string_view text);
// Ids of an id query's first column, in row order.
db::SqlResult<std::vector<std::int64_t>> query_ids(db::Database& conn, std::string_view sql,
                                                   const std::vector<db::SqlValue>& params = {});

}  // namespace velmora::engine::identity
