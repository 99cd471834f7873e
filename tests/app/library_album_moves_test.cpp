// The page's album where tracks leave it: a file replaced by another format
// of the same track, an album deleted, a source that is unplugged, an
// edited album moved into another source, and files replaced by content
// the reader cannot read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/library_files.hpp"
#include "app/library_rig.hpp"
#include "app/library_scan_fixture.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::rows_under;
using velmora::test::AudioFormat;
using velmora::test::AudioSpec;
using velmora::test::AudioTags;

using Sources = std::vector<std::pair<std::string, fs::path>>;

// One scan command of the named sources (id, folder), in that order.
void scan(test::DesktopLibraryRig& rig, const Sources& sources) {
    core::Json list = core::Json::array();
    for (const auto& [id, path] : sources) list.push_back({{"id", id}, {"path", path.string()}});
    auto r = rig.call("local_library_scan_sources", core::Json{{"sources", list}});
    ASSERT_TRUE(r.ok) << r.text();
}

// Title -> id of each tile (each opens).
std::map<std::string, std::string> grid(test::DesktopLibraryRig& rig) {
    std::map<std::string, std::string> tiles;
    for (const auto& [id, tile] : test::opened_grid(rig)) tiles[tile.first] = id;
    return tiles;
}

// The paths of the tracks the album's page lists.
std::set<std::string> opened(test::DesktopLibraryRig& rig, const std::string& id) {
    std::set<std::string> paths;
    auto album = rig.call("local_library_get_album", core::Json{{"id", id}});
    EXPECT_TRUE(album.ok) << id << " → " << album.text();
    for (const auto& t : album.value["tracks"]) paths.insert(t["file_path"].get<std::string>());
    return paths;
}

class IntegrationLibraryAlbumMoves : public test::LibraryInHome {
  protected:
    void scan(const Sources& sources) { app::scan(rig(), sources); }
    std::map<std::string, std::string> grid() { return app::grid(rig()); }
    std::set<std::string> opened(const std::string& id) { return app::opened(rig(), id); }
    static std::set<std::string> paths(const fs::path& dir, const std::vector<std::string>& names) {
        std::set<std::string> out;
        for (const auto& n : names) out.insert((dir / n).string());
        return out;
    }
    // Scans A and B, then the user edits the album "Moved" (title and
    // year): `before` is the grid as it was before the edit.
    void scan_and_edit_moved(const Files& a, const Files& b, std::map<std::string, std::string>& before) {
        a.settle();
        b.settle();
        ASSERT_NO_FATAL_FAILURE(scan({{"a", a.root}, {"b", b.root}}));
        before = grid();
        ASSERT_EQ(before.size(), 3u) << ::testing::PrintToString(before);
        auto edited =
            rig().call("local_library_update_album",
                       core::Json{{"id", before.at("Moved")}, {"title", "My Moved"}, {"year", 1999}});
        ASSERT_TRUE(edited.ok) << edited.text();
    }
    // `n` tracks of `album` by Band, t1 to t<n>, in `files`' folder `album`.
    static void album(const Files& files, const std::string& album, int n) {
        for (int t = 1; t <= n; ++t) files.flac(album, fmt::format("t{}", t), tags_of(album, t));
    }
    static AudioTags tags_of(const std::string& album, int t) {
        return {{"title", fmt::format("{} {}", album, t)},
                {"artist", "Band"},
                {"album", album},
                {"album_artist", "Band"},
                {"track", std::to_string(t)}};
    }
};

// One library: an album whose third file was replaced by the same track in
// another format (same stem), an album deleted, and an unplugged drive's
// album (its tracks kept present). After the scan and the album's re-read,
// the first opens with the four files there are, the deleted one's id
// answers as a gone album does, and the drive's album opens as before.
TEST_F(IntegrationLibraryAlbumMoves, AnAlbumOpensWithItsPresentTracksOnlyAndOneWithNoneIsGone) {
    const Files drive{home / "Drive"};
    album(music, "Four", 4);
    album(music, "Gone", 2);
    album(drive, "Away", 2);
    music.settle();
    drive.settle();
    const Sources sources{{"m", music.root}, {"d", drive.root}};
    ASSERT_NO_FATAL_FAILURE(scan(sources));
    const auto tiles = grid();
    ASSERT_EQ(tiles.size(), 3u) << ::testing::PrintToString(tiles);

    fs::remove(music.root / "Four" / "t3.flac");
    AudioSpec ogg;
    ogg.format = AudioFormat::Ogg;
    ogg.seconds = 0.2;
    ogg.tags = tags_of("Four", 3);
    velmora::test::make_audio(music.root / "Four", "t3", ogg);
    fs::remove_all(music.root / "Gone");
    fs::rename(drive.root, home / "Drive unplugged");
    music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(sources));
    const auto four = paths(music.root / "Four", {"t1.flac", "t2.flac", "t3.ogg", "t4.flac"});
    EXPECT_EQ(opened(tiles.at("Four")), four);
    auto reread = rig().call("local_library_reread_album", core::Json{{"id", tiles.at("Four")}});
    ASSERT_TRUE(reread.ok) << reread.text();
    EXPECT_EQ(opened(tiles.at("Four")), four);

    auto gone = rig().call("local_library_get_album", core::Json{{"id", tiles.at("Gone")}});
    EXPECT_FALSE(gone.ok) << gone.text();
    EXPECT_EQ(gone.value, core::Json(fmt::format("album not found for id '{}'", tiles.at("Gone"))));
    EXPECT_EQ(opened(tiles.at("Away")), paths(drive.root / "Away", {"t1.flac", "t2.flac"}));
    EXPECT_EQ(grid(),
              (std::map<std::string, std::string>{{"Away", tiles.at("Away")}, {"Four", tiles.at("Four")}}));
}

// Sources A and B: the user edits an album of A (title and year), then
// moves its folder into B. Whichever order the scans take, the album keeps
// its id and edit at its new paths, and nothing of it stays behind in A.
TEST_F(IntegrationLibraryAlbumMoves, AnEditedAlbumMovedToAnotherSourceKeepsItsIdAndEdit) {
    struct Order {
        const char* name;
        std::vector<std::vector<const char*>> scans;  // the sources of each scan command after the move
    };
    const Order orders[] = {
        {"both sources together", {{"a", "b"}}},
        {"both together, B first", {{"b", "a"}}},
        {"B alone first, then A", {{"b"}, {"a"}}},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        ASSERT_NO_FATAL_FAILURE(start_over());
        const Files a{home / "A"}, b{home / "B"};
        const std::map<std::string, fs::path> roots{{"a", a.root}, {"b", b.root}};
        album(a, "Moved", 3);
        album(a, "Stays", 2);
        // Another album of B whose files have the moved ones' names and
        // sizes (the same audio, tags of the same length): no moved file's.
        for (int t = 1; t <= 2; ++t) {
            const auto name = fmt::format("t{}.flac", t);
            fs::create_directories(b.root / "Other");
            fs::copy_file(a.root / "Moved" / name, b.root / "Other" / name);
            ASSERT_TRUE(velmora::test::run_tool({"metaflac", "--remove-tag=TITLE", "--remove-tag=ALBUM",
                                                 fmt::format("--set-tag=TITLE=Other {}", t),
                                                 "--set-tag=ALBUM=Other", (b.root / "Other" / name).string()})
                            .ok());
            ASSERT_EQ(fs::file_size(b.root / "Other" / name), fs::file_size(a.root / "Moved" / name));
        }
        std::map<std::string, std::string> before;
        ASSERT_NO_FATAL_FAILURE(scan_and_edit_moved(a, b, before));
        const auto id = before.at("Moved");

        fs::rename(a.root / "Moved", b.root / "Moved");
        for (const auto& ids : order.scans) {
            Sources sources;
            for (const char* s : ids) sources.emplace_back(s, roots.at(s));
            ASSERT_NO_FATAL_FAILURE(scan(sources));
        }
        EXPECT_EQ(grid(),
                  (std::map<std::string, std::string>{
                      {"My Moved", id}, {"Other", before.at("Other")}, {"Stays", before.at("Stays")}}));
        auto album = rig().call("local_library_get_album", core::Json{{"id", id}});
        ASSERT_TRUE(album.ok) << album.text();
        EXPECT_EQ(album.value["album"]["title"], "My Moved");
        EXPECT_EQ(album.value["album"]["year"], 1999);
        EXPECT_EQ(opened(id), paths(b.root / "Moved", {"t1.flac", "t2.flac", "t3.flac"}));
        EXPECT_EQ(rows_under(rig(), a.root / "Moved", "files"), 0);
    }
}

// An unplugged drive's files are no moved file's: the album's folder left
// A (whose scan found its files missing), A was unplugged, and the folder
// turned up in B. B's scan takes it for a new album; the edited one keeps
// its missing files for A's return.
TEST_F(IntegrationLibraryAlbumMoves, FilesOfAnUnpluggedSourceAreNoMovedFilesOrigin) {
    const Files a{home / "A"}, b{home / "B"};
    album(a, "Moved", 3);
    album(a, "Stays", 2);
    album(b, "Other", 2);
    std::map<std::string, std::string> before;
    ASSERT_NO_FATAL_FAILURE(scan_and_edit_moved(a, b, before));
    const auto id = before.at("Moved");

    fs::rename(a.root / "Moved", home / "Aside");
    ASSERT_NO_FATAL_FAILURE(scan({{"a", a.root}}));
    ASSERT_EQ(rows_under(rig(), a.root / "Moved", "present files"), 0);
    fs::rename(a.root, home / "A unplugged");
    fs::rename(home / "Aside", b.root / "Moved");
    ASSERT_NO_FATAL_FAILURE(scan({{"b", b.root}}));
    const auto after = grid();
    ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
    ASSERT_TRUE(after.contains("Moved")) << ::testing::PrintToString(after);
    EXPECT_NE(after.at("Moved"), id);
    EXPECT_EQ(opened(after.at("Moved")), paths(b.root / "Moved", {"t1.flac", "t2.flac", "t3.flac"}));
    EXPECT_EQ(rows_under(rig(), a.root / "Moved", "files"), 3);
}

// Two files of an album replaced by content the reader cannot read: Ogg
// data under the FLAC file's name, and an Ogg whose cover ffmpeg wrote as
// a Theora stream. After the rescan the album offers what a fresh scan of
// the same folder offers: the one file it can read.
TEST_F(IntegrationLibraryAlbumMoves, FilesReplacedByContentTheReaderCannotReadLeaveTheAlbumAsAFreshScanDoes) {
    music.flac("Mixed", "t1", tags_of("Mixed", 1));
    music.flac("Mixed", "t2", tags_of("Mixed", 2));
    AudioSpec ogg;
    ogg.format = AudioFormat::Ogg;
    ogg.seconds = 0.2;
    ogg.tags = tags_of("Mixed", 3);
    velmora::test::make_audio(music.root / "Mixed", "t3", ogg);
    music.settle();
    ASSERT_NO_FATAL_FAILURE(scan({{"m", music.root}}));
    const auto id = grid().at("Mixed");
    ASSERT_EQ(opened(id).size(), 3u);

    const auto work = env().root() / "replacements";
    ogg.tags = tags_of("Mixed", 2);
    fs::copy_file(velmora::test::make_audio(work, "t2", ogg), music.root / "Mixed" / "t2.flac",
                  fs::copy_options::overwrite_existing);
    const auto cover = velmora::test::make_jpeg(work, "cover", 32, 32, "red");
    const auto theora = work / "t3.ogg";
    auto made = velmora::test::run_tool(
        {"ffmpeg",    "-loglevel",    "error",        "-y",
         "-f",        "lavfi",        "-i",           "sine=frequency=440:duration=0.3",
         "-i",        cover.string(), "-map",         "0:a",
         "-map",      "1:v",          "-c:a",         "libvorbis",
         "-c:v",      "libtheora",    "-metadata",    "title=Mixed 3",
         "-metadata", "album=Mixed",  theora.string()});
    ASSERT_TRUE(made.ok()) << made.err;
    fs::copy_file(theora, music.root / "Mixed" / "t3.ogg", fs::copy_options::overwrite_existing);
    const auto readable = paths(music.root / "Mixed", {"t1.flac"});

    ASSERT_NO_FATAL_FAILURE(scan({{"m", music.root}}));
    EXPECT_EQ(opened(id), readable);
    auto listed = rig().call("local_library_get_albums", core::Json{{"params", {{"limit", 50}}}});
    ASSERT_TRUE(listed.ok) << listed.text();
    ASSERT_EQ(listed.value["albums"].size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value["albums"][0]["track_count"], 1);

    // A fresh library over the same files.
    velmora::test::TempEnv other;
    test::DesktopLibraryRig fresh(other);
    ASSERT_NO_FATAL_FAILURE(fresh.boot());
    const auto copy = fs::canonical(other.home()) / "Music";
    fs::copy(music.root, copy, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(app::scan(fresh, {{"m", copy}}));
    const auto tiles = app::grid(fresh);
    ASSERT_EQ(tiles.size(), 1u) << ::testing::PrintToString(tiles);
    const auto fresh_paths = app::opened(fresh, tiles.begin()->second);
    EXPECT_EQ(fresh_paths, paths(copy / "Mixed", {"t1.flac"}));
}

}  // namespace
}  // namespace velmora::app
