#pragma once
// User-edited album routing: a re-read file whose album title matches a
// user-edited album that already has a present track in the same folder goes
// to that album instead of one built from its tags. Runs on the caller's
// connection (materialisation's write connection, inside its batch).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/db/library_error.hpp"

namespace velmora::engine::identity {

std::optional<std::string> parent_folder_key(std::string_view path);
db::SqlResult<std::set<std::string>> album_track_paths(db::Database& conn, std::int64_t album_id);
db::SqlResult<std::optional<std::int64_t>> apply_user_album_edits(db::Database& conn, std::int64_t file_id,
                                                                  std::string_view album_title);

}  // namespace velmora::engine::identity
