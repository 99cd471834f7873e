// The page's scan where albums meet and where files change under the
// catalog: a retitled two-disc album keeps both tiles through rescans of
// its files, and a file replaced in place answers its new length.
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

// A tag editor's save: the file's tags and its time change (each round to
// a time of its own, none of them the settled one).
void touch(const fs::path& file, int round) {
    ASSERT_TRUE(velmora::test::run_tool({"metaflac", "--remove-tag=COMMENT",
                                         fmt::format("--set-tag=COMMENT=touched {}", round), file.string()})
                    .ok());
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(50 - round));
}

AudioTags track_tags(const std::string& album, const std::string& album_artist, const std::string& artist,
                     int track) {
    AudioTags tags{{"title", fmt::format("{} {}", album, track)}, {"artist", artist}, {"album", album}};
    if (!album_artist.empty()) tags.emplace_back("album_artist", album_artist);
    tags.emplace_back("track", std::to_string(track));
    return tags;
}

// A two-disc album in one folder, its first disc retitled by the user: a
// scan after a tag editor saved a file of each disc, and one after it saved
// them all, leave both tiles with their ids, titles and tracks.
TEST(IntegrationLibraryScanAlbums, ARetitledTwoDiscAlbumKeepsBothTilesThroughRescansOfItsFiles) {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
    const fs::path dir = "Mixer/Mix Album 004";
    std::vector<fs::path> files;
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 6; ++t) {
            auto tags = track_tags("Mix Album 004", "Mixer", "Mixer", t);
            tags.emplace_back("disc", fmt::format("{}/2", d));
            tags.emplace_back("date", "2004");
            const auto name = fmt::format("{}-{:02} Track", d, t);
            lib.music.flac(dir, name, std::move(tags));
            files.push_back(lib.music.root / dir / (name + ".flac"));
        }
    lib.music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    const auto first = tile_id(lib.rig, "Mix Album 004"), second = tile_id(lib.rig, "Mix Album 004 (Disc 2)");
    auto edited =
        lib.rig.call("local_library_update_album", core::Json{{"id", first}, {"title", "Edited Four"}});
    ASSERT_TRUE(edited.ok) << edited.text();
    const std::map<std::string, std::pair<std::string, std::size_t>> expected = {
        {first, {"Edited Four", 6u}}, {second, {"Mix Album 004 (Disc 2)", 6u}}};
    ASSERT_EQ(test::opened_grid(lib.rig), expected);

    ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / dir / "1-03 Track.flac", 1));
    ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / dir / "2-03 Track.flac", 1));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(test::opened_grid(lib.rig), expected) << "after a file of each disc";
    for (const auto& file : files) ASSERT_NO_FATAL_FAILURE(touch(file, 2));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(test::opened_grid(lib.rig), expected) << "after every file";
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
