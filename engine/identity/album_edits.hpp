#pragma once
// The album merge that a user's album edit and the identity-fragment repair
// share, and the routing of re-read files into albums the user edited.
// Everything runs on the caller's (write) connection inside the caller's
// transaction; nothing here begins or commits one, nor takes a lock.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/db/library_error.hpp"

namespace velmora::engine::identity {

// What the user changed; absent fields are kept.
struct AlbumEdit {
    std::optional<std::string> title;
    std::optional<std::int64_t> year;
    std::optional<std::int64_t> album_artist_id;
};

struct AlbumIdentityRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::int64_t> album_artist_id;
    std::optional<std::int64_t> year;
    bool user_edited = false;
    std::optional<std::string> identity_key;
    std::int64_t track_count = 0;
    std::optional<std::int64_t> artwork_id;
};

struct AlbumMergeOutcome {
    std::vector<std::int64_t> merged_album_ids;
    std::int64_t keeper_album_id = 0;  // 0: none of the ids exists
    std::uint32_t tracks_repointed = 0;
};

// Applies the edit to the keeper of the named albums (user-edited, then most
// tracks, then with artwork, then lowest id) and folds the others into it.
db::SqlResult<AlbumMergeOutcome> merge_album_into(db::Database& conn,
                                                  const std::vector<std::int64_t>& album_ids,
                                                  const AlbumEdit& edit, const std::string& now);
db::SqlStatus write_album_edit(db::Database& conn, std::int64_t album_id, const AlbumEdit& edit,
                               const std::string& now);
db::SqlStatus refresh_album_identity_key(db::Database& conn, std::int64_t album_id, const std::string& now);
db::SqlResult<std::optional<AlbumIdentityRow>> load_album_identity_rows(db::Database& conn,
                                                                        std::int64_t album_id);
// (album id, album title, absolute path) of every present track.
db::SqlResult<std::vector<std::tuple<std::int64_t, std::string, std::string>>> load_album_track_paths(
    db::Database& conn);

// Path key of a path's parent directory; none without a parent.
std::optional<std::string> parent_folder_key(std::string_view path);
// Parent-directory keys of the album's present tracks.
db::SqlResult<std::set<std::string>> album_track_paths(db::Database& conn, std::int64_t album_id);
// The user-edited album a staged file belongs to: the album its track is in
// when that album is user-edited, else a user-edited album with the same
// normalised title and a present track in the file's folder.
db::SqlResult<std::optional<std::int64_t>> apply_user_album_edits(db::Database& conn, std::int64_t file_id,
                                                                  std::string_view album_title);

}  // namespace velmora::engine::identity
