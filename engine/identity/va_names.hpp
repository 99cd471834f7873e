#pragma once
// Various Artists names and the compilation hints that materialisation asks
// for each staged album.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/sqlite.hpp"

namespace velmora::engine::identity {

inline constexpr std::string_view kVariousArtists = "Various Artists";
inline constexpr std::string_view kUnknownArtist = "Unknown Artist";

bool is_various_artists_name(std::string_view name);
// The album-artist name to credit for a staged album.
std::string compilation_hint_for_folder(bool is_compilation, const std::optional<std::string>& album_artist,
                                        const std::vector<std::string>& track_artists);
// Whether an album title is already shared by several artists in the catalog.
db::SqlResult<bool> va_title_artist_count(db::Database& conn, std::string_view album_title);

}  // namespace velmora::engine::identity
