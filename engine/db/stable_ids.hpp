#pragma once
// Stable identifiers of albums, artists and tracks: "local:<type>:<16 hex>",
// made from what an entity is (artist, title, year, position) so that they
// survive rescans, rebuilds and duplicate merges. The library engine (when it
// materialises rows) and the app side (backfill, queries) both mint them here:
// there is exactly one fingerprint implementation.
//
// Pure helpers take no database; lookups run on the caller's connection and
// open nothing themselves.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::engine::db {

class Database;

// NFKC, full lower-casing, white-space runs folded to one space, one leading
// "the " removed.
std::string normalize_fingerprint_text(std::string_view text);
// First 16 lower-case hex digits of the SHA-1 of the text.
std::string fingerprint_digest(std::string_view text);
std::string album_fingerprint(std::string_view artist, std::string_view title,
                              std::optional<std::int64_t> year);
std::string artist_fingerprint(std::string_view name);
// The album fingerprint is used as given ("unknown" when the track has none).
std::string track_fingerprint(std::string_view album_fp, std::optional<std::int64_t> disc,
                              std::optional<std::int64_t> number, std::string_view title);
// The same from a title already normalised by normalize_fingerprint_text.
std::string track_fingerprint_normalized(std::string_view album_fp, std::optional<std::int64_t> disc,
                                         std::optional<std::int64_t> number, std::string_view normalized);
std::string format_stable_id(std::string_view entity_type, std::string_view fingerprint);

// Identifier or row number (edit commands): a decimal text is the row id
// itself; otherwise the stored identifier. "{type} not found ({id}): {db}".
core::Result<std::int64_t> resolve_stable_id(Database& db, std::string_view entity_type, std::string_view id);
// Stored identifier, then alias, then legacy map; never a row number.
core::Result<std::optional<std::int64_t>> resolve_stable_id_or_alias(Database& db,
                                                                     std::string_view entity_type,
                                                                     std::string_view id);
core::Result<std::optional<std::int64_t>> resolve_legacy_id(Database& db, std::string_view id,
                                                            std::string_view entity_type);
core::Result<std::optional<std::string>> fetch_stable_id(Database& db, std::string_view entity_type,
                                                         std::int64_t row_id);
// An album whose tracks moved to another row (a re-read of a retagged album)
// keeps its identifier: carried to that row when the row is new (its own
// identifier, just made, was never answered), otherwise mapped to the row's
// identifier in the legacy map. One savepoint. The identifier that opens
// `to_row` afterwards; none when neither row has one.
core::Result<std::optional<std::string>> carry_album_stable_id(Database& db, std::int64_t from_row,
                                                               std::int64_t to_row, bool to_row_is_new);
// At most 500 ids per statement; rows without a stored identifier are absent.
core::Result<std::map<std::int64_t, std::string>> fetch_stable_ids_batch(
    Database& db, std::string_view entity_type, std::span<const std::int64_t> row_ids);

// What the engine's materialisation knows of one materialised track.
struct MaterializedIdentity {
    std::string artist_name;
    std::string album_artist_name;
    std::string album_title;
    std::optional<std::int64_t> album_year;
    std::optional<std::int64_t> disc_number;
    std::optional<std::int64_t> track_number;
    std::string track_title;
    std::int64_t artist_row_id = 0;
    std::int64_t album_row_id = 0;
    std::int64_t track_row_id = 0;
    std::int64_t now_unix = 0;
    // normalize_fingerprint_text(track_title), when the caller worked it out
    // already (before taking the write lock).
    std::optional<std::string> normalized_track_title;
};
// INSERT OR IGNORE of the artist, album and track identifiers; nothing when
// the catalog has no stable_ids table yet. Database errors are returned.
core::Status record_materialized_stable_ids(Database& db, const MaterializedIdentity& m);

// The same writes for the rows of one materialisation batch, inside its one
// write transaction on `db`: whether the table exists is asked once, and an
// artist or album identifier this writer has written already is not written
// again (the second INSERT OR IGNORE could only be ignored: nothing in a
// batch deletes identifiers). Owned by the batch, on the batch's thread.
//
// Track identifiers wait for flush(), which the batch calls before it
// commits: they are written in identifier order, a group of rows per
// statement. Identifiers are hashes, so one at a time they landed on random
// pages of the table's key index, and a large catalog's index outgrows the
// page cache. Nothing in a batch reads a track's identifier before it
// commits (the change-log trigger of a new track runs before either write).
class MaterializedIdWriter {
  public:
    explicit MaterializedIdWriter(Database& db) noexcept : db_(db) {}
    core::Status record(const MaterializedIdentity& m);
    // Writes the track identifiers recorded since the last flush.
    core::Status flush();

  private:
    // Inserts unless (entity, row, fingerprint) was written by this writer.
    core::Status insert_once(std::string_view entity, std::int64_t row_id, const std::string& fp,
                             std::int64_t now);

    Database& db_;
    std::optional<bool> table_;
    std::map<std::string, std::string, std::less<>> artist_fps_;  // name: fingerprint
    std::map<std::tuple<std::string, std::string, std::optional<std::int64_t>>, std::string> album_fps_;
    std::set<std::pair<std::int64_t, std::string>> artists_, albums_;  // (row id, fingerprint) written
    struct PendingTrack {
        std::string stable_id;
        std::int64_t row_id = 0;
        std::string fingerprint;
        std::int64_t now = 0;
    };
    std::vector<PendingTrack> tracks_;  // in the order recorded
};

}  // namespace velmora::engine::db
