/*
 * Runs folder, scan run, album and playback calls against small fixtures and checks the returned
 * values. The catalog tests use Opened, which pairs a temporary environment with a fresh library
 * and seeds rows through SQL when the public calls are not enough. The playback test needs no
 * catalog and drives a PlaybackController through its states, so the order of its calls matters.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "support/temp_env.hpp"
#include "support/wall_clock.hpp"

namespace velmora::engine::db {
namespace {

using namespace std::chrono_literals;
using test::Events;

struct Opened {
    velmora::test::TempEnv env;
    // Comes after env, whose directory it is opened in, and is therefore destroyed first.
    LocalLibrary lib = *LocalLibrary::create(test::test_config(env.support()));
    std::filesystem::path dir(const std::string& name) {
        auto p = env.root() / name;
        std::filesystem::create_directories(p);
        return p;
    }
    // The write guard lives only for this call, so the queries that follow can take connections. A
    // failed batch is reported but ends only this function.
    void exec(const std::string& sql) {
        auto w = lib.write_conn();
        auto r = w->execute_batch(sql);
        ASSERT_TRUE(r) << r.error().message;
    }
};

TEST(FolderQueriesTest, AddingTwiceKeepsIdAndReplacesLabel) {
    Opened o;
    velmora::test::SteppedWallClock clock;
    auto music = o.dir("Music");
    auto first = o.lib.add_folder(music, "Main");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->path, std::filesystem::canonical(music).string());
    EXPECT_EQ(first->label, "Main");
    EXPECT_TRUE(first->enabled);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_TRUE(first->created_at.ends_with("+00:00"));
    // Without this step both calls could stamp the same time, and the updated_at comparison below
    // would fail.
    clock.advance(1s);
    // The trailing slash gives another spelling of the same directory. The stored path is
    // canonical, so the row is found again, and the nullopt label replaces "Main".
    auto second = o.lib.add_folder(music.string() + "/", std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->label, std::nullopt);
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_NE(second->updated_at, first->updated_at);
    auto missing = o.lib.get_folder(999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Query returned no rows");
    auto bad = o.lib.add_folder(o.env.root() / "nope", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<LibraryError::Io>());
}

TEST(FolderQueriesTest, MissingFoldersSwitchOffAndBackOn) {
    Opened o;
    auto a = o.dir("A");
    auto file = o.env.root() / "plain";
    std::ofstream(file) << "x";
    auto fa = *o.lib.add_folder(a, std::nullopt);
    // A plain file is accepted as a folder entry here, which lets the test show that existence
    // alone decides whether an entry stays enabled.
    auto ff = *o.lib.add_folder(file, std::nullopt);
    std::filesystem::remove_all(a);
    Events::clear();
    EXPECT_EQ(*o.lib.disable_missing_folders(), 1u);
    EXPECT_FALSE(o.lib.get_folder(fa.id)->enabled);
    EXPECT_TRUE(o.lib.get_folder(ff.id)->enabled);  // a plain file exists: stays on
    auto off = Events::matching("disabled local-core folder — path missing at startup");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].fields["path"], fa.path);
    // The directory is still gone, and the other entry was never disabled, so nothing changes and
    // the count is 0.
    EXPECT_EQ(*o.lib.reenable_available_folders(), 0u);
    std::filesystem::create_directories(a);
    EXPECT_EQ(*o.lib.reenable_available_folders(), 1u);
    EXPECT_TRUE(o.lib.get_folder(fa.id)->enabled);
    auto folders = *o.lib.list_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_LT(folders[0].path, folders[1].path);
}

TEST(FolderQueriesTest, ScanRunsAlbumPagesAndFolderAlbums) {
    Opened o;
    // Run 2 is still running and run 1 is finished. Files 1 and 2 lie in folder 1 with present
    // tracks, while the one track of folder 2 is missing.
    o.exec(R"SQL(
INSERT INTO folders (id, path) VALUES (1, '/a'), (2, '/b');
INSERT INTO scan_runs (id, folder_id, started_at, finished_at, status, files_found) VALUES
  (1, 1, 't1', 't2', 'complete', 5), (2, 1, 't3', NULL, 'running', 0);
INSERT INTO artists (id, name, sort_name) VALUES (1, 'Band', 'Band');
INSERT INTO artwork (id, source, mime_type, file_path, hash) VALUES (42, 'embedded', 'image/jpeg', '/x', 'h');
INSERT INTO albums (id, title, sort_title, album_artist_id, artwork_id, created_at, updated_at) VALUES
  (1, 'B', 'b', 1, 42, 't', 't'), (2, 'A', 'a', NULL, NULL, 't', 't'), (3, 'C', 'c', NULL, NULL, 't', 't');
INSERT INTO files (id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) VALUES
  (1, 1, '/a/1.flac', '1', '1', 'flac', 1, 't'), (2, 1, '/a/2.flac', '2', '2', 'flac', 1, 't'),
  (3, 2, '/b/3.flac', '3', '3', 'flac', 1, 't');
INSERT INTO tracks (file_id, title, sort_title, album_id, status) VALUES
  (1, 't', 't', 2, 'present'), (2, 't', 't', 1, 'present'), (3, 't', 't', 3, 'missing');
)SQL");
    // Without an id this returns the newest run, even one still running. The latest run of a
    // folder is run 1 instead, because run 2 has not finished.
    EXPECT_EQ((*o.lib.scan_run(std::nullopt))->id, 2);
    EXPECT_EQ((*o.lib.latest_scan_run(1))->id, 1);
    EXPECT_EQ((*o.lib.latest_scan_run(1))->files_found, 5);
    EXPECT_FALSE(*o.lib.latest_scan_run(2));
    // Albums come in title order, so A and B fill the page of two and C is cut off.
    auto page = *o.lib.album_browse_page(2, 0);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].title, "A");
    EXPECT_EQ(page[0].artwork_url, std::nullopt);
    EXPECT_EQ(page[1].artist_name, "Band");
    EXPECT_EQ(page[1].artwork_url, "/artwork/42");
    // The tracks lead to albums 2 and 1, returned in ascending order. An empty folder list selects
    // nothing, not everything.
    EXPECT_EQ(*album_ids_for_folders(o.lib, {1}), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(*album_ids_for_folders(o.lib, {2}), std::vector<std::int64_t>{});
    EXPECT_EQ(*album_ids_for_folders(o.lib, {}), std::vector<std::int64_t>{});
}

TEST(PlaybackTest, StateMachine) {
    velmora::test::TempEnv env;
    auto file = env.root() / "song.flac";
    std::ofstream(file) << "x";
    PlaybackController p;
    EXPECT_EQ(p.snapshot(), PlaybackSnapshot{});
    EXPECT_EQ(p.pause()->status.kind, PlaybackStatusKind::Stopped);
    auto loaded = *p.load_track(7, file);
    EXPECT_EQ(loaded.track_id, 7);
    EXPECT_EQ(loaded.status.kind, PlaybackStatusKind::Playing);
    EXPECT_EQ(p.resume()->status.kind, PlaybackStatusKind::Playing);
    EXPECT_EQ(p.pause()->status.kind, PlaybackStatusKind::Paused);
    EXPECT_EQ(p.seek(30)->position, 30);
    // A refused seek leaves the state alone: the position is still 30 afterwards.
    auto bad = p.seek(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid playback position: -1");
    EXPECT_EQ(p.snapshot().position, 30);
    EXPECT_EQ(p.resume()->status.kind, PlaybackStatusKind::Playing);
    // Loading a missing file succeeds as a call and reports the problem in the snapshot. The new
    // track id is taken over and the position goes from 30 back to 0.
    auto gone = *p.load_track(8, env.root() / "gone.flac");
    EXPECT_EQ(gone.track_id, 8);
    EXPECT_EQ(gone.position, 0);
    EXPECT_EQ(gone.status.message, "file does not exist: " + (env.root() / "gone.flac").string());
    // Pausing does not hide the error; stop brings the controller back to its default snapshot.
    EXPECT_EQ(p.pause()->status.kind, PlaybackStatusKind::Error);
    EXPECT_EQ(*p.stop(), PlaybackSnapshot{});
    EXPECT_EQ(p.seek(0)->position, 0);
}

}  // namespace
}  // namespace velmora::engine::db
