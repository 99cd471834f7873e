#pragma once
#include <string>
#include <string_view>

namespace velmora::library {

// The album tracks statement with the composer expression spliced in.
std::string build_album_tracks_query(std::string_view composer_expr);

}  // namespace velmora::library
