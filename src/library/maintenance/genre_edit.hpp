#pragma once
// Makes the genre links of an album's tracks follow an edited genre text
// ("Rock; Jazz / Blues," names three genres).
#include <cstdint>
#include <string>

#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

// All tracks are relinked or none: the edit runs in a savepoint on the
// caller's write connection.
core::Status set_album_track_genres(Database& db, std::int64_t album_id, const std::string& genre_text);

}  // namespace velmora::library
