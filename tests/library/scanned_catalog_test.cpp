// A library made of real tagged audio files, walked, read and materialised
// by the engine, then answered by the catalog back ends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scan_walk.hpp"
#include "engine/tags/materialize.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "support/tag_fixtures.hpp"

namespace velmora::library::test {
namespace {

namespace fs = std::filesystem;

// The audio file is made without tags first, and the tags are then written into it at the path the
// first call returns, so the tag reader later works on a real FLAC file.
void add_track(const fs::path& dir, const std::string& name, const velmora::test::AudioTags& tags) {
    auto p = velmora::test::make_plain_audio(dir, name, "flac");
    velmora::test::write_tags(p, velmora::test::TagStyle::Vorbis, tags);
}

// The stages run by hand in the order a scan needs: walk the folder, read each file's tags,
// materialise the staged rows, backfill the stable ids, then query. Each stage works on rows the
// one before it left in the catalog.
TEST(IntegrationScannedCatalog, ScannedLibraryAnswersEveryRead) {
    TestCatalog c;
    engine::scanner::ScanProgress progress;
    const fs::path root = c.env.root() / "music";
    // Both copies carry identical tags and differ only in their folder, which gives 2 folders x 2
    // tracks = 4 files for one album.
    for (const char* copy : {"A", "B"})
        for (int t = 1; t <= 2; ++t)
            add_track(root / copy / "Blue", fmt::format("{:02}", t),
                      {{"title", fmt::format("Song {}", t)},
                       {"artist", "The Band"},
                       {"album_artist", "The Band"},
                       {"album", "Blue"},
                       {"date", "1999"},
                       {"track", std::to_string(t)}});
    // The fifth file has neither an album artist nor a date, so its album has only the track
    // artist to go by.
    add_track(root / "A" / "Other", "01",
              {{"title", "Alone"}, {"artist", "Solo"}, {"album", "Other"}, {"track", "1"}});

    auto folder = c.engine->add_folder(root, std::nullopt);
    ASSERT_TRUE(folder) << folder.error().text();
    std::int64_t run = 0;
    {
        auto w = c.engine->write_conn();
        ASSERT_TRUE(
            w->execute("INSERT INTO scan_runs (folder_id, started_at, status) VALUES (?1, 'T', 'running')",
                       {folder->id}));
        run = w->last_insert_rowid();
    }
    engine::scanner::HelperThreads io(engine::scanner::kIoHelperThreadName,
                                      engine::scanner::IoHelperTimings{}.stop_wait);
    auto walked = engine::scanner::walk_and_apply(
        *c.engine, progress, io, engine::scanner::WalkRequest{folder->id, run, folder->path, {}, 0});
    ASSERT_TRUE(walked) << walked.error().text();
    // The read jobs and the materialiser share this one state, so it is declared before both and
    // outlives them.
    engine::tags::TagScanState state;
    engine::scanner::HelperThreads probes(engine::tags::kProbeThreadName, engine::tags::kProbeLimits);
    engine::tags::ReadTagsJobs jobs(*c.engine, state, probes);
    auto files = c.read();
    auto st = files.prepare("SELECT id FROM files ORDER BY id");
    // The ids are collected before any job runs, so the query is not still being stepped while the
    // jobs write to the catalog.
    std::vector<std::int64_t> ids;
    while (*st->step()) ids.push_back(st->int64(0));
    ASSERT_EQ(ids.size(), 5u);
    for (auto id : ids) ASSERT_TRUE(jobs.run_read_tags_job(id, std::nullopt));
    {
        auto w = c.engine->write_conn();
        // The jobs were called directly above, so the test itself closes the run and its read_tags
        // rows before materialising.
        ASSERT_TRUE(
            w->execute("UPDATE scan_runs SET status = 'complete', finished_at = 'T' WHERE id = ?1", {run}));
        ASSERT_TRUE(
            w->execute_batch("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'read_tags'"));
    }
    engine::tags::Materializer mat(*c.engine, state, progress);
    auto stats = mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(stats) << stats.error().text();
    // On failure the message shows how many rows are still staged and how many became tracks,
    // which tells a failed read from a failed materialise.
    EXPECT_EQ(stats->staged_rows, 5u) << c.count("SELECT COUNT(*) FROM staged_tags") << " staged, "
                                      << c.count("SELECT COUNT(*) FROM tracks") << " tracks";
    // The feed has the new tracks, the version stands at its newest row, and
    // no hold outlives the batch that took it.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes WHERE entity_type = 'track' AND op = 'insert'"),
              5);
    EXPECT_EQ(c.count("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'"),
              c.count("SELECT MAX(version) FROM catalog_changes"));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_version_held"), 0);
    {
        // The queries below hand out ids as strings and take them back, so the backfill comes
        // first, and its write connection is gone before the reads begin.
        auto w = c.write();
        ASSERT_TRUE(c.catalog->stable_ids().backfill_stable_ids(w));
    }

    auto db = c.read();
    auto albums = c.catalog->queries().get_albums(db, std::nullopt);
    ASSERT_TRUE(albums) << albums.error().message;
    ASSERT_EQ((*albums)["total"], 2) << albums->dump(2);
    // The order of the grid is not assumed. The total of 2 asserted above makes index 1 valid, and
    // the reference stays good as long as albums does.
    const auto& blue =
        (*albums)["albums"][0]["title"] == "Blue" ? (*albums)["albums"][0] : (*albums)["albums"][1];
    // The engine files both copies under one album identity; the grid lists it
    // once, with its own version.
    EXPECT_EQ(blue["version_count"], 1);
    EXPECT_EQ(blue["versions"][0]["is_primary"], true);
    EXPECT_EQ(blue["artist_name"], "The Band");
    EXPECT_EQ(blue["format"], "FLAC");

    // One version still holds all 2 x 2 = 4 files: tracks with equal titles and numbers from the
    // two copies are not merged.
    auto detail = c.catalog->queries().load_album_detail(db, blue["id"].get<std::string>());
    ASSERT_TRUE(detail) << detail.error().message;
    EXPECT_EQ((*detail)["tracks"].size(), 4u);
    EXPECT_EQ((*detail)["tracks"][0]["title"], "Song 1");
    auto tracks = c.catalog->queries().list_catalog_tracks(db, std::nullopt);
    EXPECT_EQ((*tracks)["total"], 5);
    // Every answered identifier resolves back to its row.
    for (const auto& t : (*tracks)["tracks"]) {
        auto one = c.catalog->queries().load_track_detail(db, t["id"].get<std::string>());
        EXPECT_TRUE(one) << t["id"];
    }
    auto stats_answer = c.catalog->queries().compute_library_stats(db);
    EXPECT_EQ((*stats_answer)["albums"], 2);
    // All five files are FLAC, so the first entry can be checked without relying on an order.
    EXPECT_EQ((*stats_answer)["by_format"][0]["format"], "FLAC");
}

}  // namespace
}  // namespace velmora::library::test
