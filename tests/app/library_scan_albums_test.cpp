// The page's scan where files change under the catalog: a file replaced
// in place answers its new length.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/library_rig.hpp"
#include "app/library_scan_fixture.hpp"
#include "core/hash.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using velmora::test::AudioSpec;
using velmora::test::AudioTags;

void scan(test::DesktopLibraryRig& rig, const fs::path& root) {
    auto r = rig.call("local_library_scan_sources",
                      core::Json{{"sources", {{{"id", "s1"}, {"path", root.string()}}}}});
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_EQ(r.value["success"], true) << r.value.dump();
}

// A short FLAC file that carries a front cover of one colour, made in
// `pictures` (outside the music folder, where it would be a folder cover).
AudioSpec with_cover(const fs::path& pictures, const std::string& colour) {
    AudioSpec spec = test::short_flac();
    fs::create_directories(pictures);
    spec.picture = velmora::test::read_bytes(velmora::test::make_jpeg(pictures, colour, 32, 32, colour));
    return spec;
}

// A desktop library over its own support folder (booted by the test), the
// music folder it scans and the pictures its files carry.
struct Library {
    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig{env};
    const Files music{fs::canonical(env.home()) / "Music"};
    AudioSpec cover(const std::string& colour) const { return with_cover(env.root() / "pictures", colour); }
};

// The id of the one tile with this title.
std::string tile_id(test::DesktopLibraryRig& rig, const std::string& title) {
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
    EXPECT_TRUE(listed.ok) << listed.text();
    std::vector<std::string> ids;
    for (const auto& tile : listed.value["albums"])
        if (tile["title"] == title) ids.push_back(tile["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 1u) << title << " in " << listed.value.dump();
    return ids.empty() ? std::string() : ids.front();
}

AudioTags track_tags(const std::string& album, const std::string& album_artist, const std::string& artist,
                     int track) {
    AudioTags tags{{"title", fmt::format("{} {}", album, track)}, {"artist", artist}, {"album", album}};
    if (!album_artist.empty()) tags.emplace_back("album_artist", album_artist);
    tags.emplace_back("track", std::to_string(track));
    return tags;
}

// A 2.5 s FLAC replaced in place by a 0.75 s re-encode at another rate,
// tags kept: once scanned, or once its album is re-read, the album answers
// the new file's length with its rate.
TEST(IntegrationLibraryScanAlbums, AFileReplacedInPlaceAnswersItsNewLength) {
    for (const bool reread : {false, true}) {
        SCOPED_TRACE(reread ? "re-read album" : "scan");
        Library lib;
        ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
        const auto tags = track_tags("Replaced", "Band", "Band", 1);
        auto spec = test::short_flac();
        spec.seconds = 2.5;
        spec.sample_rate = 88200;
        lib.music.flac("Replaced", "01", tags, spec);
        lib.music.settle();
        ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        const auto id = tile_id(lib.rig, "Replaced");
        // The album's length in milliseconds and its track's rate.
        auto length = [&]() -> std::pair<std::int64_t, std::int64_t> {
            auto detail = lib.rig.call("local_library_get_album", core::Json{{"id", id}});
            EXPECT_TRUE(detail.ok) << detail.text();
            if (!detail.ok || detail.value["tracks"].size() != 1u) {
                ADD_FAILURE() << "not one track: " << detail.value.dump();
                return {};
            }
            return {detail.value["album"]["total_duration"].get<std::int64_t>(),
                    detail.value["tracks"][0]["sample_rate"].get<std::int64_t>()};
        };
        ASSERT_EQ(length(), (std::pair<std::int64_t, std::int64_t>{2500, 88200}));

        spec.seconds = 0.75;
        spec.sample_rate = 96000;
        lib.music.flac("Replaced", "01", tags, spec);
        if (reread) {
            auto r = lib.rig.call("local_library_reread_album", core::Json{{"id", id}});
            ASSERT_TRUE(r.ok) << r.text();
        } else {
            ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        }
        EXPECT_EQ(length(), (std::pair<std::int64_t, std::int64_t>{750, 96000}));
    }
}

}  // namespace
}  // namespace velmora::app
