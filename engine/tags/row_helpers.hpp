#pragma once
// Artist and album row steps that materialisation (and the disc split and
// sweeps) use: artist upsert with sort name, natural sort keys, the album
// update from a staged record, album counts, enrichment queueing and the
// per-folder album count. All run on the caller's connection inside the
// caller's transaction; none takes a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/db/sqlite.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::tags {

db::SqlResult<std::int64_t> upsert_artist(db::Database& conn, std::string_view name, const std::string& now);
using identity::artist_sort_name;
std::string natural_sort_key(std::string_view text);
std::string resolve_album_sort_title(const StagedTrackTags& tags, std::string_view album_title);
std::optional<std::int64_t> album_year(const StagedTrackTags& tags);
std::optional<std::string> release_date_text(const StagedTrackTags& tags);
db::SqlStatus update_album_from_tags(db::Database& conn, std::int64_t album_id, std::string_view album_title,
                                     const StagedTrackTags& tags, const std::string& now);
using identity::queue_enrichment_for_album;
using identity::recompute_album_counts;
db::SqlResult<std::uint32_t> count_folder_albums(db::Database& conn, std::int64_t folder_id);

// An album of the title and album artist (?1, ?2) written before albums had
// identity keys. Every new album asks it and finds none, so it searches the
// title, which few albums share: an album artist (the various-artists row)
// can have thousands of albums.
inline constexpr const char* kKeylessAlbumSql =
    "SELECT id FROM albums WHERE title = ?1 AND +album_artist_id = ?2 "
    "AND (identity_key IS NULL OR trim(identity_key) = '') LIMIT 1";

}  // namespace velmora::engine::tags
