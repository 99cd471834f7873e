#pragma once
// After-scan upkeep of file and album rows. File dedupe keeps one `files` row
// per path key (path keys are case-preserving, so only spellings of one path
// meet). The album pass splits albums that mix PCM and DSD tracks, refreshes
// every identity key and counts (never merges) albums sharing a key. Both take
// the write connection in short guards (one group, one album, one row) and
// read on the read connection; no transaction is held across guards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/local_library.hpp"

namespace velmora::engine::identity {

db::LibResult<db::FileDedupeReport> dedupe_files_by_path_key(const db::LocalLibrary& lib);
db::SqlResult<std::int64_t> choose_keeper_file(db::Database& conn, const std::vector<std::int64_t>& ids);
db::SqlResult<std::int64_t> score_keeper_file(db::Database& conn, std::int64_t file_id);
db::SqlResult<std::optional<std::int64_t>> track_id_for_file(db::Database& conn, std::int64_t file_id);
db::SqlResult<std::optional<std::int64_t>> album_id_for_track(db::Database& conn, std::int64_t track_id);
db::SqlStatus merge_duplicate_track(db::Database& conn, std::int64_t dup, std::int64_t keeper,
                                    const std::string& now);
db::SqlResult<std::optional<std::int64_t>> remove_duplicate_file(db::Database& conn, std::int64_t dup,
                                                                 std::int64_t keeper, const std::string& now);

struct AlbumIdentityInputs {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::int64_t> album_artist_id;
    std::optional<std::int64_t> max_disc_number;
    std::optional<std::string> release_date;
    std::optional<std::string> date;
    std::optional<std::int64_t> year;
    std::optional<std::string> release_group;
};

db::LibResult<db::AlbumDedupeReport> dedupe_albums_by_identity(const db::LocalLibrary& lib);
// The catalog migration's form: drop, split and key refresh on one connection.
db::SqlStatus refresh_media_class_identity(db::Database& conn, const std::string& now);
db::SqlStatus drop_album_identity_unique_index(db::Database& conn);
db::SqlResult<std::vector<std::int64_t>> mixed_media_album_ids(db::Database& conn);
db::SqlResult<bool> split_dsd_tracks_from_album(db::Database& conn, std::int64_t album_id,
                                                const std::string& now);
db::SqlResult<std::vector<AlbumIdentityInputs>> load_album_identity_inputs(db::Database& conn);
db::SqlStatus refresh_identity_key_from_inputs(db::Database& conn, const AlbumIdentityInputs& in);

// aif/aifc become aiff in files.extension and in the tracks' container and
// codec; the number of file rows changed.
db::SqlResult<std::uint32_t> normalize_aiff_extensions(db::Database& conn);

}  // namespace velmora::engine::identity
