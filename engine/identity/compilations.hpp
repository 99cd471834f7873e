#pragma once
// The compilation pass (one compilation held as several albums of one title
// under different album artists becomes one "Various Artists" album) and the
// repair of albums misfiled under Various Artists. Both run on the write
// connection the facade holds, open no transaction (each statement commits by
// itself) and take no lock of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

struct CompilationCandidate {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::int64_t> album_artist_id;
    std::string artist_name;
    std::int64_t track_count = 0;
    std::optional<std::int64_t> artwork_id;
};

// "Disc 1", "disk_02", "CD2", "cd - 3"; not "Disc1", "Discography" or "CD".
bool is_disc_folder_name(std::string_view name);
// The album folder of a file: its parent directory, or the one above when the
// parent is a disc folder; as a path key. None without a parent.
std::optional<std::string> album_folder_key(std::string_view path);

db::SqlResult<std::optional<std::int64_t>> find_various_artists_id(db::Database& conn);
// Over every album, or those of `scope` (all parts of one compilation lie
// in one album folder, so a scope of the albums in its folders holds them).
db::SqlResult<std::uint32_t> detect_compilations(db::Database& conn,
                                                 const std::optional<std::vector<std::int64_t>>& scope = {});
db::SqlResult<std::uint32_t> repair_va_misfiled_albums(
    db::Database& conn, const std::optional<std::vector<std::int64_t>>& album_ids);
db::SqlStatus merge_misfiled_into(db::Database& conn, std::int64_t misfiled, std::int64_t target,
                                  const std::string& now);
db::SqlResult<std::optional<std::int64_t>> find_album_by_title_artist(db::Database& conn,
                                                                      std::string_view title,
                                                                      std::int64_t artist_id,
                                                                      std::int64_t exclude);

}  // namespace velmora::engine::identity
