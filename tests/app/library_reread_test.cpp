// The page's "Re-read album" on real audio files: an album whose folder was
// renamed, moved or deleted is no success, its files count as gone and a
// scan of the source finds a moved album again under its id; a two-disc
// compilation keeps its cover through the re-read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/library_files.hpp"
#include "app/library_rig.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::rows_under;

// Title -> id of each tile the grid lists.
std::map<std::string, std::string> grid(test::DesktopLibraryRig& rig) {
    std::map<std::string, std::string> tiles;
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 50}}}});
    EXPECT_TRUE(listed.ok) << listed.text();
    for (const auto& tile : listed.value["albums"])
        tiles[tile["title"].get<std::string>()] = tile["id"].get<std::string>();
    return tiles;
}

void scan(test::DesktopLibraryRig& rig, const fs::path& root) {
    auto r = rig.call("local_library_scan_sources",
                      core::Json{{"sources", {{{"id", "s1"}, {"path", root.string()}}}}});
    ASSERT_TRUE(r.ok) << r.text();
}

struct GoneCase {
    const char* name;
    std::function<void(const fs::path& root)> change;  // what happens to Music/Gone
    bool answers_ok;                                   // some of the album's files are still there
    bool found_by_scan;                                // a scan of the source finds the album again
};

// "Re-read album" after the album's folder changed under the catalog. When
// none of its files is where it was, the answer is an error that says what
// to do, the files count as missing (the album leaves the grid), and a scan
// of the source finds a moved album again under the id the page knew.
TEST(IntegrationLibraryReread, AReReadOfAnAlbumWhoseFolderIsGoneSaysSoAndMarksItsFilesMissing) {
    const GoneCase cases[] = {
        {"renamed", [](const fs::path& r) { fs::rename(r / "Gone", r / "Gone Renamed"); }, false, true},
        {"moved",
         [](const fs::path& r) {
             fs::create_directories(r / "Elsewhere");
             fs::rename(r / "Gone", r / "Elsewhere" / "Gone");
         },
         false, true},
        {"deleted", [](const fs::path& r) { fs::remove_all(r / "Gone"); }, false, false},
        {"one file deleted", [](const fs::path& r) { fs::remove(r / "Gone" / "t2.flac"); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::TempEnv env;
        test::DesktopLibraryRig rig(env);
        ASSERT_NO_FATAL_FAILURE(rig.boot());
        const Files music{fs::canonical(env.home()) / "Music"};
        for (const char* album : {"Kept", "Gone"}) music.band_album(album, true);
        music.settle();
        ASSERT_NO_FATAL_FAILURE(scan(rig, music.root));
        const auto before = grid(rig);
        ASSERT_EQ(before.size(), 2u);
        const auto id = before.at("Gone");

        c.change(music.root);
        auto reread = rig.call("local_library_reread_album", core::Json{{"id", id}});
        ASSERT_EQ(reread.ok, c.answers_ok) << reread.text();
        if (!c.answers_ok) {
            EXPECT_EQ(reread.value, core::Json("the album's files are no longer where they were: scan its "
                                               "source to find them again"));
            EXPECT_EQ(grid(rig), (std::map<std::string, std::string>{{"Kept", before.at("Kept")}}));
        }
        EXPECT_EQ(rows_under(rig, music.root / "Gone", "present files"), c.answers_ok ? 1 : 0);
        EXPECT_EQ(rows_under(rig, music.root / "Kept", "present files"), 2);

        ASSERT_NO_FATAL_FAILURE(scan(rig, music.root));
        auto after = grid(rig);
        if (c.found_by_scan) {
            EXPECT_EQ(after, before);
            auto album = rig.call("local_library_get_album", core::Json{{"id", id}});
            ASSERT_TRUE(album.ok) << album.text();
            EXPECT_EQ(album.value["album"]["title"], "Gone");
        } else {
            EXPECT_EQ(after, (std::map<std::string, std::string>{{"Kept", before.at("Kept")}}));
        }
    }
}

// Two albums scanned whose files share names and sizes (each one's t1.flac
// and t2.flac), before their hashes are known: the re-read of one whose
// folder changed, then a scan of the source.
class IntegrationLibraryReReadThenScan : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(rig.boot());
        music.band_album("Gone", true);
        ASSERT_NO_FATAL_FAILURE(music.namesake_album("Gone", "Kept"));
        music.settle();
        for (const char* name : {"t1.flac", "t2.flac"})
            ASSERT_EQ(fs::file_size(music.root / "Kept" / name), fs::file_size(music.root / "Gone" / name));
        ASSERT_NO_FATAL_FAILURE(scan(rig, music.root));
        before = grid(rig);
        ASSERT_EQ(before.size(), 2u);
    }
    void reread_then_scan() {
        auto reread = rig.call("local_library_reread_album", core::Json{{"id", before.at("Gone")}});
        ASSERT_FALSE(reread.ok) << reread.text();
        ASSERT_NO_FATAL_FAILURE(scan(rig, music.root));
    }
    // Path -> title of each track the album's detail lists.
    std::map<std::string, std::string> tracks_of(const std::string& id) {
        std::map<std::string, std::string> out;
        auto album = rig.call("local_library_get_album", core::Json{{"id", id}});
        EXPECT_TRUE(album.ok) << album.text();
        if (!album.ok) return out;
        for (const auto& t : album.value["tracks"])
            out[t["file_path"].get<std::string>()] = t["title"].get<std::string>();
        return out;
    }
    std::map<std::string, std::string> kept_tracks() const {
        return {{(music.root / "Kept" / "t1.flac").string(), "Kept 1"},
                {(music.root / "Kept" / "t2.flac").string(), "Kept 2"}};
    }

    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig{env};
    const Files music{fs::canonical(env.home()) / "Music"};
    std::map<std::string, std::string> before;
};

// The other album's files were there all along: none is where a deleted
// file went. The deleted album stays gone, its files missing, and the other
// keeps its tracks under its id.
TEST_F(IntegrationLibraryReReadThenScan, ADeletedAlbumStaysGoneAndItsNamesakesKeepTheirTracks) {
    fs::remove_all(music.root / "Gone");
    ASSERT_NO_FATAL_FAILURE(reread_then_scan());
    EXPECT_EQ(grid(rig), (std::map<std::string, std::string>{{"Kept", before.at("Kept")}}));
    EXPECT_EQ(tracks_of(before.at("Kept")), kept_tracks());
    EXPECT_EQ(rows_under(rig, music.root / "Gone", "present files"), 0);
    EXPECT_EQ(rows_under(rig, music.root / "Gone", "tracks"), 2);
}

// A renamed folder's files are found at their new paths by the scan, under
// the album's id, beside the namesakes.
TEST_F(IntegrationLibraryReReadThenScan, ARenamedAlbumIsFoundAgainBesideItsNamesakes) {
    fs::rename(music.root / "Gone", music.root / "Gone Renamed");
    ASSERT_NO_FATAL_FAILURE(reread_then_scan());
    EXPECT_EQ(grid(rig), before);
    EXPECT_EQ(tracks_of(before.at("Kept")), kept_tracks());
    EXPECT_EQ(
        tracks_of(before.at("Gone")),
        (std::map<std::string, std::string>{{(music.root / "Gone Renamed" / "t1.flac").string(), "Gone 1"},
                                            {(music.root / "Gone Renamed" / "t2.flac").string(), "Gone 2"}}));
}

// A compilation over two disc folders, each track with its front cover:
// the re-read moves it to a row of its own again, and the cover moves with
// it.
TEST(IntegrationLibraryReread, AReReadOfATwoDiscCompilationKeepsItsCover) {
    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig(env);
    ASSERT_NO_FATAL_FAILURE(rig.boot());
    const Files music{fs::canonical(env.home()) / "Music"};
    const auto cover = velmora::test::make_jpeg(env.root(), "cover", 64, 64, "green");
    const char* artists[2][3] = {{"Ann", "Bob", "Cem"}, {"Dan", "Eve", "Fay"}};
    for (int d = 0; d < 2; ++d)
        for (int t = 0; t < 3; ++t) {
            velmora::test::AudioSpec spec;
            spec.seconds = 0.2;
            spec.picture = velmora::test::read_bytes(cover);
            spec.tags = {{"title", fmt::format("Hit {}{}", d + 1, t + 1)},
                         {"artist", artists[d][t]},
                         {"album", "Now Hits"},
                         {"disc", std::to_string(d + 1)},
                         {"track", std::to_string(t + 1)},
                         {"date", "2005"}};
            velmora::test::make_audio(music.root / "Now Hits" / fmt::format("CD{}", d + 1),
                                      fmt::format("t{}", t + 1), spec);
        }
    music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(rig, music.root));
    const auto tiles = grid(rig);
    ASSERT_EQ(tiles.size(), 1u) << ::testing::PrintToString(tiles);
    const auto id = tiles.begin()->second;
    auto cover_of = [&](const std::string& album_id) {
        auto album = rig.call("local_library_get_album", core::Json{{"id", album_id}});
        EXPECT_TRUE(album.ok) << album.text();
        return std::pair{album.value["album"]["embedded_cover_hash"], album.value["tracks"].size()};
    };
    const auto before = cover_of(id);
    ASSERT_NE(before.first, "") << "the scan gave the compilation no cover";
    ASSERT_EQ(before.second, 6u);

    auto reread = rig.call("local_library_reread_album", core::Json{{"id", id}});
    ASSERT_TRUE(reread.ok) << reread.text();
    EXPECT_EQ(grid(rig), tiles);
    EXPECT_EQ(cover_of(id), before);
}

}  // namespace
}  // namespace velmora::app
