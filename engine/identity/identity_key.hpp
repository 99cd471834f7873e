#pragma once
// The album identity key: six fields joined by U+001F that tell pressings,
// discs and PCM/DSD copies of one title apart (albums.identity_key), and the
// small text rules around it. Pure functions except the two one-row reads,
// which run on the caller's connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

inline constexpr char kKeySeparator = '\x1f';

// NFKC, full lower case, white space folded, one leading "the " removed.
std::string normalize_identity_text(std::string_view text);
// (base title, disc >= 2) of a " (Disc N)" suffix.
std::optional<std::pair<std::string, std::int64_t>> parse_disc_suffix(std::string_view title);
std::optional<std::int64_t> year_prefix(std::string_view text);
std::string identity_year_text(std::optional<std::string_view> release_date,
                               std::optional<std::string_view> date, std::optional<std::int64_t> year);
std::string compose_album_identity_key(std::string_view title, std::optional<std::int64_t> album_artist_id,
                                       std::optional<std::int64_t> disc_number, bool is_dsd,
                                       std::string_view year_text,
                                       std::optional<std::string_view> release_group);

struct AlbumPressingFields {
    std::optional<std::string> release_date;
    std::optional<std::string> date;
    std::optional<std::int64_t> year;
    std::optional<std::string> musicbrainz_release_group_id;
};
std::string album_identity_key(std::string_view title, std::optional<std::int64_t> album_artist_id,
                               std::optional<std::int64_t> disc_number, bool is_dsd,
                               const AlbumPressingFields& p);
std::string compilation_base_title(std::string_view title);
// Whether two keys name the same artist, medium, year and release group,
// and (unless `any_title`) the same title, whatever disc each names.
bool same_key_but_disc(std::string_view a, std::string_view b, bool any_title = false);
// Whether an album other than `album_id` with a present track holds `key`:
// a second row under one key is one the grid does not list.
db::SqlResult<bool> key_held_elsewhere(db::Database& conn, std::string_view key, std::int64_t album_id);
std::string disc_split_title(std::string_view title, std::int64_t disc);

db::SqlResult<AlbumPressingFields> load_album_pressing_fields(db::Database& conn, std::int64_t album_id);
db::SqlResult<bool> album_has_present_dsd_tracks(db::Database& conn, std::int64_t album_id);
// The same for every album at once: the albums holding a present DSD track.
db::SqlResult<std::unordered_set<std::int64_t>> albums_with_present_dsd_tracks(db::Database& conn);

}  // namespace velmora::engine::identity
