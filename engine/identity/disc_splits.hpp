#pragma once
// The disc split pass: an album whose discs restart their track numbering
// gets one album row per later disc ("Title (Disc N)"), with the parent's
// album artist, artwork and pressing fields; the parent keeps the first disc.
// Runs on the write connection the facade holds, without a transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

struct DiscSplitParent {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::int64_t> album_artist_id;
    std::optional<std::int64_t> artwork_id;
    std::optional<std::string> cover_art_thumb_hash;
};

db::SqlResult<std::uint32_t> split_albums_by_disc(db::Database& conn,
                                                  const std::optional<std::vector<std::int64_t>>& scope);
db::SqlResult<std::optional<std::int64_t>> find_disc_album(db::Database& conn, const DiscSplitParent& parent,
                                                           std::int64_t disc);
db::SqlResult<std::int64_t> get_or_create_disc_album(db::Database& conn, const DiscSplitParent& parent,
                                                     std::int64_t disc, const std::string& now);
db::SqlResult<std::int64_t> move_disc_tracks(db::Database& conn, std::int64_t parent_id,
                                             std::int64_t disc_album, const std::string& now,
                                             std::int64_t disc);
db::SqlStatus copy_parent_artist_to_disc_album(db::Database& conn, std::optional<std::int64_t> artist,
                                               std::int64_t disc_album, const std::string& now);
db::SqlStatus copy_parent_artwork_to_disc_album(db::Database& conn, std::int64_t parent_id,
                                                std::int64_t disc_album, const std::string& now);

}  // namespace velmora::engine::identity
