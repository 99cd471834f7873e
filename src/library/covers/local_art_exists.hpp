#pragma once
// Whether an album already has, or can get, a cover from local files: an
// embedded or folder artwork row, a cover image beside its first present
// track, or a picture inside that track's DSD header. Asked before an album
// is queued for a network cover lookup. Blocking (SQLite, file system) on
// the caller's connection.
#include <cstdint>

#include "core/error.hpp"
#include "engine/db/sqlite.hpp"

namespace velmora::library {

core::Result<bool> local_art_exists_for_album(engine::db::Database& conn, std::int64_t album_id);

}  // namespace velmora::library
