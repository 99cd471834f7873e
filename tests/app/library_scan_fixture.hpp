#pragma once
// What the library scan tests share beside the music folders and row
// counts of library_files.hpp: the grid as the page opens it.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/library_files.hpp"
#include "app/library_rig.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_fixtures.hpp"

namespace velmora::app::test {

// Tile id -> title and track count of every tile, each opened by its id
// (a tile that does not open fails the test).
inline std::map<std::string, std::pair<std::string, std::size_t>> opened_grid(DesktopLibraryRig& rig) {
    std::map<std::string, std::pair<std::string, std::size_t>> out;
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
    EXPECT_TRUE(listed.ok) << listed.text();
    for (const auto& tile : listed.value["albums"]) {
        auto detail = rig.call("local_library_get_album", core::Json{{"id", tile["id"]}});
        EXPECT_TRUE(detail.ok) << tile.dump() << " → " << detail.text();
        out[tile["id"].get<std::string>()] = {tile["title"].get<std::string>(),
                                              detail.ok ? detail.value["tracks"].size() : 0u};
    }
    return out;
}

}  // namespace velmora::app::test
