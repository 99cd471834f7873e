// The page's scan command on a real library while the sources change
// under it: a source removed while its walk is recorded, removed or removed
// and added back during its scan, and a source folder renamed away during
// its scan.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app/library_rig.hpp"
#include "app/library_scan_fixture.hpp"
#include "engine/db/sqlite.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/tag_fixtures.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::IntegrationLibraryScanCommand;
using test::rows_under;

// The scan's walk record and the page's removal write the same sources
// file: a record that read the list before the removal must not write the
// removed source back. The walk record runs as fast as it can while the
// page removes the source, round after round.
TEST_F(IntegrationLibraryScanCommand, ASourceRemovedWhileItsWalkIsRecordedStaysRemoved) {
    ASSERT_NO_FATAL_FAILURE(rig.boot());
    const auto music = fs::canonical(env.home()) / "Music";
    const auto kept = fs::canonical(env.home()) / "Kept";
    fs::create_directories(music);
    fs::create_directories(kept);
    // The program's own store: its writers share one lock (another writer
    // of the file, as the service is, has no part in this race).
    auto& file = rig.library.sources();
    for (int round = 0; round < 40; ++round) {
        library::LibrarySourceEntry walked{.id = "walked", .path = music.string(), .label = "Music"};
        library::LibrarySourceEntry other{.id = "other", .path = kept.string(), .label = "Kept"};
        ASSERT_TRUE(file.write_sources_json({walked, other}, false));
        std::atomic<bool> stop{false};
        std::atomic<int> records{0};
        std::jthread walk([&] {
            // Alternate outcomes, so that every record is a write.
            for (int i = 0; !stop.load(); ++i) {
                (void)rig.library.walk_state().record_source_walk_outcome("walked", music.string(), i % 2,
                                                                          "complete", false);
                ++records;
            }
        });
        ASSERT_TRUE(velmora::test::eventually([&] { return records.load() > 2; }));
        auto removed = rig.call("local_library_remove_source", core::Json{{"id", "walked"}});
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
// nothing of it is left, and the other source is whole; round after round,
// the removal lands at a later point of the scan.
TEST_F(IntegrationLibraryScanCommand, ASourceRemovedDuringItsScanLeavesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(rig.boot());
    const auto home = fs::canonical(env.home());
    const Files kept{home / "Kept"}, gone{home / "Gone"};
    for (int t = 1; t <= 2; ++t)
        kept.flac("Stay", fmt::format("t{}", t),
                  {{"title", fmt::format("Stay {}", t)}, {"artist", "Band"}, {"album", "Stay"}});
    // Enough files that the walk and the tag reads are still going when the removal lands.
    for (int a = 0; a < 6; ++a) {
        const auto dir = fmt::format("Gone {}", a);
        gone.flac(dir, "t0", {{"title", "Song"}, {"artist", "Other"}, {"album", dir}});
        for (int t = 1; t < 100; ++t)
            fs::copy_file(gone.root / dir / "t0.flac", gone.root / dir / fmt::format("t{}.flac", t));
    }
    kept.settle();
    gone.settle();
    auto& file = rig.library.sources();
    // The point of the scan the removal waits for: files of the source written, then tracks.
    const char* points[] = {"files", "tracks", "files", "tracks"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        library::LibrarySourceEntry g{.id = "gone", .path = gone.root.string(), .label = "Gone"};
        library::LibrarySourceEntry k{.id = "kept", .path = kept.root.string(), .label = "Kept"};
        ASSERT_TRUE(file.write_sources_json({g, k}, false));
        auto scan = std::async(std::launch::async, [&] {
            return rig.call(
                "local_library_scan_sources",
                core::Json{
                    {"sources", {{{"id", "gone"}, {"path", g.path}}, {{"id", "kept"}, {"path", k.path}}}}});
        });
        ASSERT_TRUE(velmora::test::eventually([&] { return rows_under(rig, gone.root, point) > 0; },
                                              std::chrono::seconds(120)));
        auto removed = rig.call("local_library_remove_source", core::Json{{"id", "gone"}});
        ASSERT_TRUE(removed.ok) << removed.text();
        EXPECT_EQ(removed.value["removed"], 1);
        auto scanned = scan.get();
        ASSERT_TRUE(scanned.ok) << scanned.text();
        EXPECT_EQ(rows_under(rig, gone.root, "files"), 0);
        EXPECT_EQ(rows_under(rig, gone.root, "tracks"), 0);
        auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
        ASSERT_TRUE(listed.ok) << listed.text();
        std::vector<std::string> titles;
        for (const auto& tile : listed.value["albums"]) titles.push_back(tile["title"]);
        EXPECT_EQ(titles, std::vector<std::string>{"Stay"});
        auto stats = rig.call("local_library_get_stats", core::Json::object());
        ASSERT_TRUE(stats.ok) << stats.text();
        EXPECT_EQ(stats.value["tracks"], 2);
    }
}

// A source removed and added back while its scan walks it is walked again
// by that scan: once the scan answers it is whole, round after round.
TEST_F(IntegrationLibraryScanCommand, ASourceRemovedAndAddedBackDuringItsScanIsWholeAfterIt) {
    constexpr int kAlbums = 6, kTracks = 100;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        velmora::test::TempEnv env;
        test::DesktopLibraryRig rig(env);
        ASSERT_NO_FATAL_FAILURE(rig.boot());
        const Files back{fs::canonical(env.home()) / "Back"};
        for (int a = 0; a < kAlbums; ++a) {
            const auto dir = fmt::format("Back {}", a);
            back.flac(dir, "t0", {{"title", "Song"}, {"artist", "Band"}, {"album", dir}});
            for (int t = 1; t < kTracks; ++t)
                fs::copy_file(back.root / dir / "t0.flac", back.root / dir / fmt::format("t{}.flac", t));
        }
        back.settle();
        ASSERT_TRUE(rig.library.sources().write_sources_json(
            {{.id = "back", .path = back.root.string(), .label = "Back"}}, false));
        auto scan = std::async(std::launch::async, [&] {
            return rig.call("local_library_scan_sources",
                            core::Json{{"sources", {{{"id", "back"}, {"path", back.root.string()}}}}});
        });
        // The removal lands while the source is walked.
        ASSERT_TRUE(velmora::test::eventually([&] { return rows_under(rig, back.root, "files") > 0; },
                                              std::chrono::seconds(120)));
        auto removed = rig.call("local_library_remove_source", core::Json{{"id", "back"}});
        ASSERT_TRUE(removed.ok) << removed.text();
        auto added = rig.call("local_library_add_source",
                              core::Json{{"input", {{"path", back.root.string()}, {"id", "back"}}}});
        ASSERT_TRUE(added.ok) << added.text();
        auto scanned = scan.get();
        ASSERT_TRUE(scanned.ok) << scanned.text();
        EXPECT_EQ(rows_under(rig, back.root, "files"), kAlbums * kTracks);
        EXPECT_EQ(rows_under(rig, back.root, "tracks"), kAlbums * kTracks);
        auto stats = rig.call("local_library_get_stats", core::Json::object());
        ASSERT_TRUE(stats.ok) << stats.text();
        EXPECT_EQ(stats.value["tracks"], kAlbums * kTracks);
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
        velmora::test::TempEnv env;
        test::DesktopLibraryRig rig(env);
        ASSERT_NO_FATAL_FAILURE(rig.boot());
        const auto home = fs::canonical(env.home());
        const Files moved{home / "Moved"};
        for (int a = 0; a < kAlbums; ++a) {
            const auto dir = fmt::format("Album {}", a);
            moved.flac(dir, "t0", {{"title", "Song"}, {"artist", "Band"}, {"album", dir}});
            for (int t = 1; t < kTracks; ++t)
                fs::copy_file(moved.root / dir / "t0.flac", moved.root / dir / fmt::format("t{}.flac", t));
        }
        moved.settle();
        ASSERT_TRUE(rig.library.sources().write_sources_json(
            {{.id = "moved", .path = moved.root.string(), .label = "Moved"}}, false));
        const core::Json sources = {{"sources", {{{"id", "moved"}, {"path", moved.root.string()}}}}};
        auto scan =
            std::async(std::launch::async, [&] { return rig.call("local_library_scan_sources", sources); });
        ASSERT_TRUE(velmora::test::eventually([&] { return rows_under(rig, moved.root, "files") >= walked; },
                                              std::chrono::seconds(120)));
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
        auto health = [&] {
            auto h = rig.call("local_library_get_health_status", core::Json::object());
            return h.ok ? core::Json(h.value) : core::Json();
        };
        EXPECT_TRUE(velmora::test::eventually(
            [&] { return health().value("message", core::Json()) == reason; }, std::chrono::seconds(60)))
            << health().dump();
        EXPECT_EQ(health()["status"], "degraded");
        auto db =
            engine::db::Database::open(rig.library.engine().catalog_db_path().string(), SQLITE_OPEN_READONLY);
        ASSERT_TRUE(db);
        auto unread = db->query_int(
            "SELECT COUNT(*) FROM files f WHERE f.absolute_path LIKE ?1 AND f.status = "
            "'present' AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id)",
            {moved.root.string() + "/%"});
        ASSERT_TRUE(unread);
        EXPECT_EQ(*unread, 0) << "present files of the gone folder with no track";
        auto again = rig.call("local_library_scan_sources", sources);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.value,
                  core::Json("no folders could be scanned: 1 skipped, 1 path error(s). Check that "
                             "the NAS is mounted and folders exist."));
    }
}

}  // namespace
}  // namespace velmora::app
