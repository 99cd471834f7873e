// The page's scan command through the dispatcher on a real library: every
// album tile the grid then lists opens, including the rows the post-scan
// passes made (a second disc, a folded compilation, the DSD half of a
// mixed album); an empty source list is refused; a finished scan leaves
// its "Scan completed" record.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "app/library_files.hpp"
#include "app/library_rig.hpp"
#include "app/library_scan_fixture.hpp"
#include "app/library_sources_file.hpp"
#include "engine/db/sqlite.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/tag_fixtures.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::opened_grid;
using test::rows_under;
using velmora::test::AudioTags;

// Two discs that restart their numbering, a compilation without album
// artists over two disc folders, and one album in FLAC and in DSD.
void write_library(const Files& m) {
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 2; ++t)
            m.flac("Duo/Double", fmt::format("d{}t{}", d, t),
                   {{"title", fmt::format("D{}T{}", d, t)},
                    {"artist", "Duo"},
                    {"album", "Double Album"},
                    {"album_artist", "Duo"},
                    {"disc", fmt::format("{}/2", d)},
                    {"track", std::to_string(t)}});
    const char* cd1[] = {"Ann", "Ann", "Ann", "Bob"};
    for (int t = 0; t < 4; ++t)
        m.flac("Now Hits/CD1", fmt::format("a{}", t + 1),
               {{"title", fmt::format("Hit A{}", t + 1)},
                {"artist", cd1[t]},
                {"album", "Now Hits"},
                {"track", std::to_string(t + 1)},
                {"date", "2005"}});
    const char* cd2[] = {"Cem", "Dan", "Eve"};
    for (int t = 0; t < 3; ++t)
        m.flac("Now Hits/CD2", fmt::format("c{}", t + 1),
               {{"title", fmt::format("Hit C{}", t + 1)},
                {"artist", cd2[t]},
                {"album", "Now Hits"},
                {"track", std::to_string(t + 1)},
                {"date", "2005"}});
    for (int t = 1; t <= 2; ++t) {
        m.flac("Solo/Pure", fmt::format("p{}", t),
               {{"title", fmt::format("Pure {}", t)},
                {"artist", "Solo"},
                {"album", "Pure"},
                {"album_artist", "Solo"},
                {"track", std::to_string(t)}});
        m.dsf("Solo/Pure DSD", fmt::format("p{}", t),
              {{"TIT2", fmt::format("Pure {}", t)},
               {"TPE1", "Solo"},
               {"TALB", "Pure"},
               {"TPE2", "Solo"},
               {"TRCK", std::to_string(t)}});
    }
    m.settle();
}

// The scan command tests' home, library and music folder.
class IntegrationLibraryScanCommand : public test::LibraryInHome {
  protected:
    // The page's health answer; null when it cannot be had.
    core::Json health() {
        auto h = rig().call("local_library_get_health_status", core::Json::object());
        return h.ok ? core::Json(h.value) : core::Json();
    }

    // Scans the music folder as the one source s1 and answers the id of the
    // one album tile the grid then shows (empty, with a failure, otherwise).
    std::string scan_one_album() {
        auto scanned = scan_music();
        EXPECT_TRUE(scanned.ok) << scanned.text();
        auto listed = rig().call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
        EXPECT_TRUE(listed.ok) << listed.text();
        if (!listed.ok || listed.value["albums"].size() != 1u) {
            ADD_FAILURE() << "not one album tile: " << listed.value.dump();
            return {};
        }
        return listed.value["albums"][0]["id"].get<std::string>();
    }

    // The engine's catalog connection may grow the catalog no further (a
    // disk that fills) once the walk has recorded every file, or, `staged`,
    // once every file's tags are read and staged, before they are stored as
    // tracks: checked and set while the engine's writers wait for the
    // connection. False while that moment has not come.
    bool fill_catalog_once(std::int64_t files, bool staged) {
        auto engine = rig().library.engine().local_core().ensure_local_core();
        if (!engine) return false;
        auto conn = (*engine)->library().write_conn();
        if (staged) {
            auto rows = conn->query_int("SELECT COUNT(*) FROM staged_tags", {});
            auto tracks = conn->query_int("SELECT COUNT(*) FROM tracks", {});
            if (!rows || !tracks || *rows == 0 || *rows + *tracks < files) return false;
        } else if (auto walked = conn->query_int("SELECT COUNT(*) FROM files", {});
                   !walked || *walked < files) {
            return false;
        }
        auto pages = conn->query_int("PRAGMA page_count", {});
        return pages && conn->query_int(fmt::format("PRAGMA max_page_count = {}", *pages), {});
    }

    void unlimit_catalog() {
        auto engine = rig().library.engine().local_core().ensure_local_core();
        ASSERT_TRUE(engine) << engine.error().message;
        ASSERT_TRUE((*engine)->library().write_conn()->query_int("PRAGMA max_page_count = 1073741823", {}));
    }

    // Health comes to say `message`, degraded; or comes back to ok.
    void expect_degraded_health(const core::Json& message) {
        EXPECT_TRUE(velmora::test::eventually(
            [&] { return health().value("message", core::Json()) == message; }, std::chrono::seconds(60)))
            << health().dump();
        EXPECT_EQ(health()["status"], "degraded");
    }
    void expect_health_ok() {
        EXPECT_TRUE(
            velmora::test::eventually([&] { return health()["status"] == "ok"; }, std::chrono::seconds(60)))
            << health().dump();
    }

    // Title -> id of each tile, each opened by its id.
    std::map<std::string, std::string> ids_by_title() {
        std::map<std::string, std::string> ids;
        for (const auto& [id, tile] : opened_grid(rig())) ids[tile.first] = id;
        return ids;
    }

    // The page's open skips: path -> (first seen, row id).
    std::map<std::string, std::pair<std::string, std::int64_t>> open_skips() {
        std::map<std::string, std::pair<std::string, std::int64_t>> out;
        auto page = rig().call("local_library_list_scan_skips", core::Json::object());
        EXPECT_TRUE(page.ok) << page.text();
        if (page.ok)
            for (const auto& s : page.value["skips"])
                out[s["file_path"].get<std::string>()] = {s["first_seen_at"].get<std::string>(),
                                                          s["id"].get<std::int64_t>()};
        return out;
    }
};

TEST_F(IntegrationLibraryScanCommand, EveryListedAlbumOpensAfterAScanThatSplitAndFoldedAlbums) {
    write_library(music);
    library::LibrarySourceEntry source;
    source.id = "s1";
    source.path = music.root.string();
    source.label = "Music";
    ASSERT_TRUE(LibrarySourcesFile(env().support()).write_sources_json({source}, false));

    auto none = rig().call("local_library_scan_sources", core::Json{{"sources", core::Json::array()}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "at least one source is required");
    EXPECT_NE(
        velmora::test::captured_text_log().find("failed command=local_library_scan_sources duration_ms="),
        std::string::npos);

    auto scanned = rig().call("local_library_scan_sources",
                              core::Json{{"sources", {{{"id", "s1"}, {"path", source.path}}}}});
    ASSERT_TRUE(scanned.ok) << scanned.text();
    EXPECT_EQ(scanned.value["source_count"], 1);
    EXPECT_EQ(scanned.value["success"], true);
    EXPECT_EQ(scanned.value["total_tracks"], 15);
    EXPECT_NE(velmora::test::captured_diagnostic_log().find(R"("msg":"Scan completed")"), std::string::npos)
        << velmora::test::captured_diagnostic_log();

    auto listed = rig().call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
    ASSERT_TRUE(listed.ok) << listed.text();
    // Tile title -> the track count and the formats its detail answers,
    // per tile; each tile its own id.
    using Opened = std::pair<std::size_t, std::set<std::string>>;
    std::multiset<std::pair<std::string, Opened>> opened;
    std::set<std::string> ids;
    for (const auto& tile : listed.value["albums"]) {
        ids.insert(tile["id"].get<std::string>());
        auto detail = rig().call("local_library_get_album", core::Json{{"id", tile["id"]}});
        ASSERT_TRUE(detail.ok) << tile.dump() << " → " << detail.text();
        EXPECT_EQ(detail.value["album"]["id"], tile["id"]);
        std::set<std::string> formats;
        for (const auto& t : detail.value["tracks"])
            formats.insert(fs::path(t["file_path"].get<std::string>()).extension().string());
        opened.emplace(tile["title"].get<std::string>(), Opened{detail.value["tracks"].size(), formats});
    }
    EXPECT_EQ(ids.size(), listed.value["albums"].size()) << "two tiles share one id";
    const std::multiset<std::pair<std::string, Opened>> expected = {{"Double Album", {2, {".flac"}}},
                                                                    {"Double Album (Disc 2)", {2, {".flac"}}},
                                                                    {"Now Hits", {7, {".flac"}}},
                                                                    {"Pure", {2, {".dsf"}}},
                                                                    {"Pure", {2, {".flac"}}}};
    EXPECT_EQ(opened, expected);
}

// An album edit while a scan holds the catalog would be lost under it, and
// one of an album that does not exist has nothing to change: both refused.
TEST_F(IntegrationLibraryScanCommand, AlbumEditsDuringAScanOrOfNoAlbumAreRefused) {
    for (int t = 1; t <= 2; ++t)
        music.flac("Solo/Pure", fmt::format("p{}", t),
                   {{"title", fmt::format("Pure {}", t)}, {"artist", "Solo"}, {"album", "Pure"}});
    music.settle();
    const auto id = scan_one_album();
    ASSERT_FALSE(id.empty());

    auto& progress = rig().library.engine().local_core().scan_progress();
    progress.set_phase("walk");
    auto during = rig().call("local_library_update_album", core::Json{{"id", id}, {"title", "Renamed"}});
    progress.reset();
    EXPECT_FALSE(during.ok);
    EXPECT_EQ(during.value, "library scan in progress — edits unavailable until scan completes");
    auto detail = rig().call("local_library_get_album", core::Json{{"id", id}});
    ASSERT_TRUE(detail.ok) << detail.text();
    EXPECT_EQ(detail.value["album"]["title"], "Pure");

    const core::Json unknown_edits[] = {{{"id", "999999"}, {"discCount", 2}},
                                        {{"id", "999999"}, {"genre", "Jazz"}},
                                        {{"id", "999999"}, {"title", "X"}}};
    for (const auto& edit : unknown_edits) {
        auto r = rig().call("local_library_update_album", edit);
        EXPECT_FALSE(r.ok) << edit.dump();
        EXPECT_EQ(r.value, "album not found (999999)") << edit.dump();
    }
    auto after = rig().call("local_library_update_album", core::Json{{"id", id}, {"title", "Renamed"}});
    ASSERT_TRUE(after.ok) << after.text();
}

// A deleted album folder: its files and tracks are kept, missing, for a
// later relink, but the album leaves the grid and the statistics; the
// folder put back brings the album back under the same id.
TEST_F(IntegrationLibraryScanCommand, AnAlbumWhoseFilesAreGoneLeavesTheGridAndComesBackWithThem) {
    for (const char* album : {"Kept", "Gone"}) music.band_album(album, false);
    music.settle();
    const auto aside = home / "Aside";
    // Title -> id of each tile, and the album count of the statistics.
    auto grid = [&] {
        std::map<std::string, std::string> tiles;
        auto listed = rig().call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
        EXPECT_TRUE(listed.ok) << listed.text();
        for (const auto& tile : listed.value["albums"])
            tiles[tile["title"].get<std::string>()] = tile["id"].get<std::string>();
        return tiles;
    };
    auto stats_albums = [&] {
        auto stats = rig().call("local_library_get_stats", core::Json::object());
        EXPECT_TRUE(stats.ok) << stats.text();
        return stats.value["albums"];
    };
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    const auto before = grid();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(stats_albums(), 2);

    fs::rename(music.root / "Gone", aside);
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    EXPECT_EQ(grid(), (std::map<std::string, std::string>{{"Kept", before.at("Kept")}}));
    EXPECT_EQ(stats_albums(), 1);

    fs::rename(aside, music.root / "Gone");
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    EXPECT_EQ(grid(), before);
    EXPECT_EQ(stats_albums(), 2);
}

// A source is a folder to walk: a plain file is refused, alone or among
// others, and the sources file keeps only folders.
TEST_F(IntegrationLibraryScanCommand, APlainFileIsRefusedAsASource) {
    const auto file = home / "song.flac";
    std::ofstream(file) << "not a folder";
    fs::create_directories(home / "Music");
    auto one = rig().call("local_library_add_source", core::Json{{"input", {{"path", file.string()}}}});
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(one.value, "Not a directory: " + file.string());
    auto many = rig().call("local_library_add_sources",
                           core::Json{{"input", {{"sources", {{{"path", file.string()}}}}}}});
    EXPECT_FALSE(many.ok) << many.text();
    auto folder =
        rig().call("local_library_add_source", core::Json{{"input", {{"path", (home / "Music").string()}}}});
    ASSERT_TRUE(folder.ok) << folder.text();
    auto list = LibrarySourcesFile(env().support()).load_library_sources();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].path, (home / "Music").string());
}

// The scan's walk record and the page's removal write the same sources
// file: a record that read the list before the removal must not write the
// removed source back. The walk record runs as fast as it can while the
// page removes the source, round after round.
TEST_F(IntegrationLibraryScanCommand, ASourceRemovedWhileItsWalkIsRecordedStaysRemoved) {
    const auto kept = home / "Kept";
    fs::create_directories(music.root);
    fs::create_directories(kept);
    // The program's own store: its writers share one lock (another writer
    // of the file, as the service is, has no part in this race).
    auto& file = rig().library.sources();
    for (int round = 0; round < 40; ++round) {
        library::LibrarySourceEntry walked{.id = "walked", .path = music.root.string(), .label = "Music"};
        library::LibrarySourceEntry other{.id = "other", .path = kept.string(), .label = "Kept"};
        ASSERT_TRUE(file.write_sources_json({walked, other}, false));
        std::atomic<bool> stop{false};
        std::atomic<int> records{0};
        std::jthread walk([&] {
            // Alternate outcomes, so that every record is a write.
            for (int i = 0; !stop.load(); ++i) {
                (void)rig().library.walk_state().record_source_walk_outcome("walked", music.root.string(),
                                                                            i % 2, "complete", false);
                ++records;
            }
        });
        ASSERT_TRUE(velmora::test::eventually([&] { return records.load() > 2; }));
        auto removed = rig().call("local_library_remove_source", core::Json{{"id", "walked"}});
        ASSERT_TRUE(removed.ok) << removed.text();
        EXPECT_EQ(removed.value["removed"], 1);
        const int after = records.load();
        ASSERT_TRUE(velmora::test::eventually([&] { return records.load() > after + 2; }));
        stop = true;
        walk.join();
        auto list = file.load_library_sources();
        ASSERT_TRUE(list) << list.error().message;
        ASSERT_EQ(list->size(), 1u) << "round " << round;
        EXPECT_EQ((*list)[0].id, "other") << "round " << round;
    }
}

// A source removed while its scan walks and reads it: the walk and drain
// went on writing its rows after the removal's clear. Once the scan ends
// nothing of it is left, its folder row neither, and the other source is
// whole; round after round, the removal lands at a later point of the scan.
TEST_F(IntegrationLibraryScanCommand, ASourceRemovedDuringItsScanLeavesNothingOfIt) {
    const Files kept{home / "Kept"}, gone{home / "Gone"};
    for (int t = 1; t <= 2; ++t)
        kept.flac("Stay", fmt::format("t{}", t),
                  {{"title", fmt::format("Stay {}", t)}, {"artist", "Band"}, {"album", "Stay"}});
    // Enough files that the walk and the tag reads are still going when the removal lands.
    for (int a = 0; a < 6; ++a) {
        const auto dir = fmt::format("Gone {}", a);
        gone.copies(dir, 100, {{"title", "Song"}, {"artist", "Other"}, {"album", dir}});
    }
    kept.settle();
    gone.settle();
    auto& file = rig().library.sources();
    // The point of the scan the removal waits for: files of the source written, then tracks.
    const char* points[] = {"files", "tracks", "files", "tracks"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        library::LibrarySourceEntry g{.id = "gone", .path = gone.root.string(), .label = "Gone"};
        library::LibrarySourceEntry k{.id = "kept", .path = kept.root.string(), .label = "Kept"};
        ASSERT_TRUE(file.write_sources_json({g, k}, false));
        auto scan = std::async(std::launch::async, [&] {
            return rig().call(
                "local_library_scan_sources",
                core::Json{
                    {"sources", {{{"id", "gone"}, {"path", g.path}}, {{"id", "kept"}, {"path", k.path}}}}});
        });
        ASSERT_TRUE(velmora::test::eventually([&] { return rows_under(rig(), gone.root, point) > 0; },
                                              std::chrono::seconds(120)));
        auto removed = rig().call("local_library_remove_source", core::Json{{"id", "gone"}});
        ASSERT_TRUE(removed.ok) << removed.text();
        EXPECT_EQ(removed.value["removed"], 1);
        auto scanned = scan.get();
        ASSERT_TRUE(scanned.ok) << scanned.text();
        EXPECT_EQ(rows_under(rig(), gone.root, "files"), 0);
        EXPECT_EQ(rows_under(rig(), gone.root, "tracks"), 0);
        auto db = catalog();
        ASSERT_TRUE(db) << db.error().message;
        auto folders = [&](const fs::path& root) {
            return db->query_int("SELECT COUNT(*) FROM folders WHERE path = ?1", {root.string()})
                .value_or(-1);
        };
        EXPECT_EQ(folders(gone.root), 0);
        EXPECT_EQ(folders(kept.root), 1);
        auto listed = rig().call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
        ASSERT_TRUE(listed.ok) << listed.text();
        std::vector<std::string> titles;
        for (const auto& tile : listed.value["albums"]) titles.push_back(tile["title"]);
        EXPECT_EQ(titles, std::vector<std::string>{"Stay"});
        auto stats = rig().call("local_library_get_stats", core::Json::object());
        ASSERT_TRUE(stats.ok) << stats.text();
        EXPECT_EQ(stats.value["tracks"], 2);
    }
}

// A retag that keeps the files' times is seen only by the album's re-read:
// once it answers, the album has the new title, artists and track numbers.
TEST_F(IntegrationLibraryScanCommand, AnAlbumReReadAfterARetagInPlaceAnswersTheNewTags) {
    for (int t = 1; t <= 3; ++t)
        music.flac("Album", fmt::format("t{}", t),
                   {{"title", fmt::format("Old {}", t)},
                    {"artist", "Old Band"},
                    {"album", "Old Title"},
                    {"album_artist", "Old Band"},
                    {"track", std::to_string(t)}});
    music.settle();
    const auto id = scan_one_album();
    ASSERT_FALSE(id.empty());

    // The tag editor's "keep the file times" option.
    for (int t = 1; t <= 3; ++t)
        ASSERT_NO_FATAL_FAILURE(
            music.retag(fs::path("Album") / fmt::format("t{}.flac", t),
                        {"--remove-all-tags", fmt::format("--set-tag=TITLE=New {}", 4 - t),
                         "--set-tag=ARTIST=New Band", "--set-tag=ALBUM=New Title",
                         "--set-tag=ALBUMARTIST=New Band", fmt::format("--set-tag=TRACKNUMBER={}", 4 - t)}));
    auto reread = rig().call("local_library_reread_album", core::Json{{"id", id}});
    ASSERT_TRUE(reread.ok) << reread.text();
    // A new title and album artist: still one tile, and both the id the
    // re-read answers and the one the page had open it.
    auto listed = rig().call("local_library_get_albums", core::Json{{"params", {{"limit", 10}}}});
    ASSERT_TRUE(listed.ok) << listed.text();
    ASSERT_EQ(listed.value["albums"].size(), 1u) << listed.value.dump();
    const auto tile = listed.value["albums"][0]["id"];
    for (const auto& opened : {reread.value["albumId"].get<std::string>(), id}) {
        auto again = rig().call("local_library_get_album", core::Json{{"id", opened}});
        ASSERT_TRUE(again.ok) << opened << " → " << again.text();
        EXPECT_EQ(again.value["album"]["title"], "New Title") << again.value.dump();
        EXPECT_EQ(again.value["album"]["id"], tile);
    }
    auto detail = rig().call("local_library_get_album", core::Json{{"id", tile}});
    ASSERT_TRUE(detail.ok) << detail.text();
    EXPECT_EQ(detail.value["album"]["title"], "New Title") << detail.value.dump();
    EXPECT_EQ(detail.value["album"]["artist_name"], "New Band");
    // Path -> title, artist and number of each track.
    std::map<std::string, core::Json> tracks;
    for (const auto& t : detail.value["tracks"])
        tracks[t["file_path"].get<std::string>()] = {t["title"], t["artist"], t["track_number"]};
    std::map<std::string, core::Json> expected;
    for (int t = 1; t <= 3; ++t)
        expected[(music.root / "Album" / fmt::format("t{}.flac", t)).string()] = {
            fmt::format("New {}", 4 - t), "New Band", 4 - t};
    EXPECT_EQ(tracks, expected);
}

// Re-reading an unchanged album leaves the grid as the scan made it: the
// second disc keeps its own tile, the compilation over two disc folders
// stays one, and every tile keeps its id and opens.
TEST_F(IntegrationLibraryScanCommand, AReReadOfAnUnchangedAlbumKeepsEveryTileAndItsId) {
    write_library(music);
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    const auto before = opened_grid(rig());
    ASSERT_EQ(before.size(), 5u);
    std::map<std::string, std::string> by_title;  // one id per title; "Pure" is one of its two
    for (const auto& [id, tile] : before) by_title[tile.first] = id;
    for (const char* title : {"Double Album", "Double Album (Disc 2)", "Now Hits", "Pure"}) {
        auto reread = rig().call("local_library_reread_album", core::Json{{"id", by_title.at(title)}});
        ASSERT_TRUE(reread.ok) << title << ": " << reread.text();
        EXPECT_EQ(reread.value["albumId"], by_title.at(title));
        EXPECT_EQ(opened_grid(rig()), before) << "after the re-read of " << title;
    }
}

// An album retagged in place into another album that exists: once re-read
// its tracks are that album's, the re-read answers that album's id, and the
// id the page had opens it too.
TEST_F(IntegrationLibraryScanCommand, AReReadOfAnAlbumRetaggedIntoAnotherAnswersTheAlbumItJoined) {
    for (const char* album : {"First", "Second"}) music.band_album(album, true);
    music.settle();
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    const auto ids = ids_by_title();
    ASSERT_EQ(ids.size(), 2u);
    for (int t = 1; t <= 2; ++t)
        ASSERT_NO_FATAL_FAILURE(music.retag(fs::path("First") / fmt::format("t{}.flac", t),
                                            {"--remove-tag=ALBUM", "--set-tag=ALBUM=Second"}));
    auto reread = rig().call("local_library_reread_album", core::Json{{"id", ids.at("First")}});
    ASSERT_TRUE(reread.ok) << reread.text();
    EXPECT_EQ(reread.value["albumId"], ids.at("Second"));
    EXPECT_EQ(
        opened_grid(rig()),
        (std::map<std::string, std::pair<std::string, std::size_t>>{{ids.at("Second"), {"Second", 4u}}}));
    auto old = rig().call("local_library_get_album", core::Json{{"id", ids.at("First")}});
    ASSERT_TRUE(old.ok) << old.text();
    EXPECT_EQ(old.value["album"]["id"], ids.at("Second"));
}

// A re-read reads the album's own files and the new ones beside them, not
// the rest of the source: an album in a folder below keeps its old tags
// (a retag kept the times) and its id, until the next re-read of it.
TEST_F(IntegrationLibraryScanCommand, AReReadReadsOnlyTheAlbumsOwnDirectories) {
    auto tags = [](const std::string& album, int t) {
        return AudioTags{{"title", fmt::format("{} {}", album, t)},
                         {"artist", "Band"},
                         {"album", album},
                         {"album_artist", "Band"},
                         {"track", std::to_string(t)}};
    };
    for (int t = 1; t <= 2; ++t) {
        music.flac("Band", fmt::format("l{}", t), tags("Loose", t));
        music.flac("Band/Other", fmt::format("o{}", t), tags("Other", t));
    }
    music.settle();
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    const auto ids = ids_by_title();
    ASSERT_EQ(ids.size(), 2u);

    // Both albums retagged in place, and a third track beside the loose ones.
    for (const fs::path path : {"Band/l1.flac", "Band/l2.flac", "Band/Other/o1.flac", "Band/Other/o2.flac"})
        ASSERT_NO_FATAL_FAILURE(music.retag(
            path,
            {"--remove-tag=ALBUM", "--set-tag=ALBUM=Retagged " + path.parent_path().filename().string()}));
    music.flac("Band", "l3",
               {{"title", "Loose 3"},
                {"artist", "Band"},
                {"album", "Retagged Band"},
                {"album_artist", "Band"},
                {"track", "3"}});
    auto reread = rig().call("local_library_reread_album", core::Json{{"id", ids.at("Loose")}});
    ASSERT_TRUE(reread.ok) << reread.text();
    EXPECT_EQ(reread.value["filesUpdated"], 3);
    std::map<std::string, std::pair<std::string, std::size_t>> expected = {
        {reread.value["albumId"].get<std::string>(), {"Retagged Band", 3u}},
        {ids.at("Other"), {"Other", 2u}}};
    EXPECT_EQ(opened_grid(rig()), expected);
    // The album below is read once it is re-read itself.
    auto other = rig().call("local_library_reread_album", core::Json{{"id", ids.at("Other")}});
    ASSERT_TRUE(other.ok) << other.text();
    expected.erase(ids.at("Other"));
    expected[other.value["albumId"].get<std::string>()] = {"Retagged Other", 2u};
    EXPECT_EQ(opened_grid(rig()), expected);
}

// An edited album whose file is replaced by the same track in another
// format (same name but for its extension, same tags) keeps the file in it:
// the album keeps its id, the user's title and year.
TEST_F(IntegrationLibraryScanCommand, AnEditedAlbumKeepsAFileReEncodedUnderTheSameName) {
    const AudioTags tags{
        {"title", "Only"}, {"artist", "Solo"}, {"album", "Single"}, {"album_artist", "Solo"}, {"track", "1"}};
    music.flac("Single", "01", tags);
    music.settle();
    const auto id = scan_one_album();
    ASSERT_FALSE(id.empty());
    auto edited = rig().call("local_library_update_album",
                             core::Json{{"id", id}, {"title", "My Single"}, {"year", 1990}});
    ASSERT_TRUE(edited.ok) << edited.text();

    fs::remove(music.root / "Single/01.flac");
    velmora::test::AudioSpec spec;
    spec.format = velmora::test::AudioFormat::Mp3;
    spec.seconds = 0.2;
    spec.tags = tags;
    velmora::test::make_audio(music.root / "Single", "01", spec);
    music.settle();
    EXPECT_EQ(scan_one_album(), id);
    auto detail = rig().call("local_library_get_album", core::Json{{"id", id}});
    ASSERT_TRUE(detail.ok) << detail.text();
    EXPECT_EQ(detail.value["album"]["title"], "My Single");
    EXPECT_EQ(detail.value["album"]["year"], 1990);
    // Beside the gone file's track, kept for a later relink.
    std::set<std::string> paths;
    for (const auto& t : detail.value["tracks"]) paths.insert(t["file_path"].get<std::string>());
    EXPECT_TRUE(paths.contains((music.root / "Single/01.mp3").string())) << detail.value.dump();
}

// The catalog stops growing once every file's tags are read, before they
// are stored: the scan answers no success and says the disk is full,
// the library health says so too, and the next scan with space stores
// every track and is a success again.
TEST_F(IntegrationLibraryScanCommand, AScanWhoseCatalogFillsIsNoSuccessAndTheNextOneIsExact) {
    // One folder: its tags are stored only once all of them are read.
    constexpr int kAlbums = 1, kTracks = 300;
    for (int a = 0; a < kAlbums; ++a) {
        const auto dir = fmt::format("Album {}", a);
        music.copies(dir, kTracks,
                     {{"title", "Song"}, {"artist", fmt::format("Band {}", a)}, {"album", dir}});
    }
    music.settle();
    const auto sources = sources_of(music.root);
    auto scan = scan_in_background(sources);
    ASSERT_TRUE(velmora::test::eventually([&] { return fill_catalog_once(kAlbums * kTracks, true); },
                                          std::chrono::seconds(120)));
    auto full = scan.get();
    ASSERT_TRUE(full.ok) << full.text();
    ASSERT_LT(rows_under(rig(), music.root, "tracks"), kAlbums * kTracks) << "the catalog never filled";
    EXPECT_EQ(full.value["success"], false) << full.value.dump();
    ASSERT_TRUE(full.value["degraded_exit_reason"].is_string()) << full.value.dump();
    const auto reason = full.value["degraded_exit_reason"].get<std::string>();
    EXPECT_NE(reason.find("disk full"), std::string::npos) << reason;
    EXPECT_NE(reason.find("scan again"), std::string::npos) << reason;
    expect_degraded_health(core::Json(reason));

    ASSERT_NO_FATAL_FAILURE(unlimit_catalog());
    auto again = rig().call("local_library_scan_sources", sources);
    ASSERT_TRUE(again.ok) << again.text();
    EXPECT_EQ(again.value["success"], true) << again.value.dump();
    EXPECT_TRUE(again.value["degraded_exit_reason"].is_null()) << again.value.dump();
    EXPECT_EQ(rows_under(rig(), music.root, "tracks"), kAlbums * kTracks);
    auto stats = rig().call("local_library_get_stats", core::Json::object());
    ASSERT_TRUE(stats.ok) << stats.text();
    EXPECT_EQ(stats.value["tracks"], kAlbums * kTracks);
    expect_health_ok();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A disk that fills while tags are read ends the scan at once, with no
// success, whether it stays full or space comes back a moment after the
// first write it refused: the page hears how many files are not stored,
// health says so, the log says it once rather than for every claim, and
// the next scan with space stores every track.
TEST_F(IntegrationLibraryScanCommand, ADiskThatFillsWhileTagsAreReadEndsTheScanAtOnce) {
    // The disk is filled once the walk has recorded every file; on a busy
    // machine the tag reads may all be stored before this test gets the
    // writer, and then nothing was refused: that round is arranged again.
    constexpr int kArrangements = 6;
    int rounds = 0;
    for (const bool freed : {false, true})
        for (int arrangement = 1;; ++arrangement) {
            SCOPED_TRACE(freed ? "space freed after the first refused write" : "disk kept full");
            if (rounds++ > 0) {
                ASSERT_NO_FATAL_FAILURE(start_over());
            }
            constexpr int kAlbums = 8, kTracks = 250, kFiles = kAlbums * kTracks;
            for (int a = 0; a < kAlbums; ++a) {
                const auto dir = fmt::format("Album {}", a);
                music.copies(dir, kTracks,
                             {{"title", "Song"}, {"artist", fmt::format("Band {}", a)}, {"album", dir}});
            }
            music.settle();
            const auto log_before = velmora::test::captured_text_log().size();
            const auto sources = sources_of(music.root);
            auto scan = scan_in_background(sources);
            ASSERT_TRUE(velmora::test::eventually([&] { return fill_catalog_once(kFiles, false); },
                                                  std::chrono::seconds(120)));
            auto log_since = [&] { return velmora::test::captured_text_log().substr(log_before); };
            if (freed) {
                // Space comes back once the drain's first write is refused (a
                // refused step of the walk's materialisation is tried again and
                // ends no scan); a scan that answers first had none refused.
                ASSERT_TRUE(velmora::test::eventually(
                    [&] {
                        return log_since().find("the drain stops claiming") != std::string::npos ||
                               scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                    },
                    std::chrono::seconds(60)));
                ASSERT_NO_FATAL_FAILURE(unlimit_catalog());
            }
            // Bounded well below the drain's own wait: only a scan that waits
            // on reads it cannot store reaches it.
            if (scan.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "the scan did not answer";
                ASSERT_NO_FATAL_FAILURE(unlimit_catalog());
                (void)rig().call("local_library_cancel_scan", core::Json::object());
            }
            auto full = scan.get();
            ASSERT_TRUE(full.ok) << full.text();
            ASSERT_NO_FATAL_FAILURE(unlimit_catalog());
            // With space back and the scan's after-work ended, the catalog
            // holds what the page was told.
            rig().library.scan().join_background_passes();
            const auto stored = rows_under(rig(), music.root, "tracks");
            if (stored == kFiles && full.value["success"] == true && arrangement < kArrangements) {
                // Every track was stored before the disk filled: the scan rightly succeeded.
                std::cerr << "every tag read was stored before the disk filled; arranging again\n";
                continue;
            }
            ASSERT_LT(stored, kFiles) << "the catalog never filled";
            EXPECT_EQ(full.value["success"], false) << full.value.dump();
            ASSERT_TRUE(full.value["degraded_exit_reason"].is_string()) << full.value.dump();
            const auto reason = full.value["degraded_exit_reason"].get<std::string>();
            EXPECT_EQ(reason,
                      fmt::format("catalog disk full: {} file(s) read but not stored, {} stored — free "
                                  "disk space, then scan again",
                                  kFiles - stored, stored));
            expect_degraded_health(core::Json(reason));
            const auto refusals = count_of(log_since(), "disk is full");
            EXPECT_GE(refusals, 1u);
            EXPECT_LE(refusals, 8u);

            auto again = rig().call("local_library_scan_sources", sources);
            ASSERT_TRUE(again.ok) << again.text();
            EXPECT_EQ(again.value["success"], true) << again.value.dump();
            EXPECT_EQ(rows_under(rig(), music.root, "tracks"), kFiles);
            expect_health_ok();
            break;
        }
}

// A file whose name is not UTF-8 cannot be kept as the path that names it:
// it is an error entry the page lists, not a track that can never play.
TEST_F(IntegrationLibraryScanCommand, AFileNameThatIsNotUtf8IsAnErrorEntry) {
    music.flac("Album", "01", {{"title", "Good"}, {"artist", "Band"}, {"album", "Album"}});
    fs::copy_file(music.root / "Album" / "01.flac", music.root / "Album" / "bad\xff\xfename.flac");
    music.settle();
    ASSERT_NO_FATAL_FAILURE(scan_music_ok());
    EXPECT_EQ(rows_under(rig(), music.root, "tracks"), 1);
    EXPECT_EQ(rows_under(rig(), music.root, "files"), 1);
    const auto skips = open_skips();
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips.begin()->first, (music.root / "Album" / "bad\xef\xbf\xbd\xef\xbf\xbdname.flac").string());
}

// A file that fails its tag read at every scan keeps one skip row, first
// seen at the first failure, however often the scans' retries try it again.
TEST_F(IntegrationLibraryScanCommand, ABrokenFileKeepsOneSkipRowFirstSeenAtItsFirstFailure) {
    music.flac("Album", "01", {{"title", "Good"}, {"artist", "Band"}, {"album", "Album"}});
    {
        std::ofstream broken(music.root / "Album" / "02.flac", std::ios::binary);
        broken << "fLaC" << std::string(4096, '\x7f');
    }
    music.settle();
    const auto sources = sources_of(music.root);
    const auto broken = (music.root / "Album" / "02.flac").string();
    std::optional<std::pair<std::string, std::int64_t>> first;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto scan = rig().call("local_library_scan_sources", sources);
        ASSERT_TRUE(scan.ok) << scan.text();
        const auto skips = open_skips();
        ASSERT_EQ(skips.count(broken), 1u) << "no skip for the broken file";
        if (!first) first = skips.at(broken);
        EXPECT_EQ(skips.at(broken), *first);
        auto db = catalog();
        ASSERT_TRUE(db);
        EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM scan_skips WHERE file_path = ?1", {broken}), 1);
    }
}

// A source folder renamed away while its scan walks and reads it: the files
// it no longer holds are errors of the scan, which answers no success and
// leaves health degraded; none of them stays a present file without a
// track, and the next scan of the gone folder says it cannot scan it rather
// than failing on the path. The rename lands 300 files in, then once every
// file is walked.
TEST_F(IntegrationLibraryScanCommand, ASourceRenamedDuringItsScanIsNoSuccessAndLeavesNoEmptyFiles) {
    constexpr int kAlbums = 8, kTracks = 200;
    for (const std::int64_t walked : {300, kAlbums * kTracks}) {
        SCOPED_TRACE(walked);
        if (walked != 300) {
            ASSERT_NO_FATAL_FAILURE(start_over());
        }
        const Files moved{home / "Moved"};
        for (int a = 0; a < kAlbums; ++a) {
            const auto dir = fmt::format("Album {}", a);
            moved.copies(dir, kTracks, {{"title", "Song"}, {"artist", "Band"}, {"album", dir}});
        }
        moved.settle();
        ASSERT_TRUE(rig().library.sources().write_sources_json(
            {{.id = "moved", .path = moved.root.string(), .label = "Moved"}}, false));
        const core::Json sources = {{"sources", {{{"id", "moved"}, {"path", moved.root.string()}}}}};
        auto scan = scan_in_background(sources);
        ASSERT_TRUE(velmora::test::eventually(
            [&] { return rows_under(rig(), moved.root, "files") >= walked; }, std::chrono::seconds(120)));
        fs::rename(moved.root, home / "Renamed");
        auto scanned = scan.get();
        ASSERT_TRUE(scanned.ok) << scanned.text();
        EXPECT_EQ(scanned.value["success"], false) << scanned.value.dump();
        EXPECT_EQ(scanned.value["orchestrator_degraded"], true) << scanned.value.dump();
        const auto reason = scanned.value.value("degraded_exit_reason", core::Json());
        EXPECT_TRUE(reason.is_string() && reason.get<std::string>().starts_with(
                                              "source folder " + moved.root.string() + " went away"))
            << scanned.value.dump();
        EXPECT_GT(scanned.value["walk_errors"].get<std::int64_t>(), 0) << scanned.value.dump();
        expect_degraded_health(reason);
        auto db = catalog();
        ASSERT_TRUE(db);
        auto unread = db->query_int(
            "SELECT COUNT(*) FROM files f WHERE f.absolute_path LIKE ?1 AND f.status = "
            "'present' AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id)",
            {moved.root.string() + "/%"});
        ASSERT_TRUE(unread);
        EXPECT_EQ(*unread, 0) << "present files of the gone folder with no track";
        auto again = rig().call("local_library_scan_sources", sources);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.value,
                  core::Json("no folders could be scanned: 1 skipped, 1 path error(s). Check that "
                             "the NAS is mounted and folders exist."));
    }
}

}  // namespace
}  // namespace velmora::app
