// The materialiser's batches and sweeps on a real catalog: batch sizes and
// the read-ahead, rows set aside, the sweep's gate, ready-only and
// full-only batches and the albums' artwork across batches.
#include "engine/tags/materialize.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/db/scan_registry.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "materialize_fixture.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fixture's catalog and helpers

TEST(IntegrationMaterialize, BatchesOf300AndTheCreatedBeforeLimit) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    for (int i = 0; i < 301; ++i) {
        auto id = cat.add_file(cat.music / "Big" / fmt::format("{:03}.flac", i));
        stage(cat, id, encode_staged_track_tags(simple(fmt::format("T{}", i), "Big", i + 1)));
    }
    auto first = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->materialized, 300u);
    EXPECT_TRUE(first->more);
    EXPECT_EQ(cat.count("SELECT file_id FROM staged_tags"), 301);
    auto second = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    EXPECT_EQ(second->materialized, 1u);
    EXPECT_FALSE(second->more);
    auto empty = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    EXPECT_EQ(empty->materialized, 0u);
    EXPECT_FALSE(empty->more);
    EXPECT_EQ(cat.strings("SELECT track_count FROM albums")[0], "301");

    auto late = cat.add_file(cat.music / "Big" / "late.flac");
    stage(cat, late, encode_staged_track_tags(simple("Late", "Big", 400)));
    auto none =
        mat.materialize_staged_for_context(cat.folder_id, "2000-01-01T00:00:00+00:00", "post-scan-stale");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->staged_rows, 0u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 1);
    auto bounded = mat.materialize_staged_folders_bounded({cat.folder_id}, 300);
    EXPECT_EQ(bounded, 1u);
}

// The next batch is read ahead while one is written. What is staged behind
// it meanwhile (a file read again, a batch that could not be written) is
// still materialised, with the tags staged last.
TEST(IntegrationMaterialize, RowsStagedBehindTheBatchReadAheadAreNotPassedOver) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    MaterializeTimings quick;
    quick.write_wait = std::chrono::milliseconds(1);
    Materializer mat(*cat.lib, state, walked, quick);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(cat.add_file(cat.music / "Six" / fmt::format("{}.flac", i)));
        stage(cat, ids.back(), encode_staged_track_tags(simple(fmt::format("T{}", i), "Six", i + 1)));
    }
    auto first = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 2);  // files 0-1; 2-3 read ahead
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->materialized, 2u);
    stage(cat, ids[0], encode_staged_track_tags(simple("T0 again", "Six", 1)));  // read again
    {
        // A writer holds the lock past the batch's wait: the batch read
        // ahead (files 2-3) is not written and stays staged.
        std::promise<void> locked, release;
        auto is_locked = locked.get_future();
        std::thread holder([&, released = release.get_future()] {
            auto held = cat.lib->write_conn();
            locked.set_value();
            released.wait();
        });
        is_locked.wait();
        auto busy = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 2);
        release.set_value();
        holder.join();
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->materialized, 0u);
        EXPECT_TRUE(busy->more);
    }
    std::uint32_t total = 0;
    for (int round = 0; round < 10; ++round) {
        auto b = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 2);
        ASSERT_TRUE(b) << b.error().text();
        total += b->materialized;
        if (!b->more) break;
    }
    EXPECT_EQ(total, 5u);  // files 2-5 and file 0 again
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    EXPECT_EQ(cat.strings("SELECT title FROM tracks ORDER BY file_id"),
              (std::vector<std::string>{"T0 again", "T1", "T2", "T3", "T4", "T5"}));
    EXPECT_EQ(cat.strings("SELECT track_count FROM albums")[0], "6");
}

// Rows of several albums, artists and genres written in one transaction
// leave the catalog (rows, ids, links, queued jobs) that batches of two do.
TEST(IntegrationMaterialize, OneLargeBatchWritesWhatSmallBatchesWrite) {
    // Enough tracks after the albums' first ones for several rows per statement.
    constexpr int kFiles = 40;
    auto fill = [](test::Catalog& cat) {
        add_stable_ids_table(cat);
        for (int i = 0; i < kFiles; ++i) {
            const std::string album = fmt::format("Record {}", i % 3);
            auto id = cat.add_file(cat.music / album / fmt::format("{:02}.flac", i));
            auto t = simple(fmt::format("T{}", i), album, i + 1);
            t.artists = {i % 2 ? "Solo" : "Duo", "Guest"};
            t.composers = {"Writer"};
            t.genres = {i % 2 ? "Rock" : "Jazz"};
            stage(cat, id, encode_staged_track_tags(t));
        }
    };
    auto dump = [](test::Catalog& cat) {
        return rows_text(
            cat,
            {"SELECT id || ':' || title || ':' || album_artist_id || ':' || track_count FROM albums ORDER "
             "BY id",
             "SELECT id || ':' || file_id || ':' || title || ':' || album_id FROM tracks ORDER BY id",
             "SELECT id || ':' || name || ':' || sort_name FROM artists ORDER BY id",
             "SELECT id || ':' || name FROM genres ORDER BY id",
             "SELECT track_id || ':' || artist_id || ':' || role FROM track_artists ORDER BY rowid",
             "SELECT track_id || ':' || genre_id FROM track_genres ORDER BY rowid",
             "SELECT album_id || ':' || artist_id FROM album_artists ORDER BY rowid",
             "SELECT id || ':' || job_type || ':' || status || ':' || COALESCE(file_id, 0) || ':' || "
             "CASE WHEN file_id IS NULL THEN file_path ELSE '' END FROM scan_jobs ORDER BY id",
             "SELECT stable_id || ':' || entity_type || ':' || row_id FROM stable_ids ORDER BY entity_type, "
             "row_id",
             "SELECT rowid || ':' || title FROM tracks_fts ORDER BY rowid"});
    };
    test::Catalog small_cat, large_cat;
    fill(small_cat);
    fill(large_cat);
    TagScanState small_state, large_state;
    scanner::ScanProgress small_walk, large_walk;
    Materializer small(*small_cat.lib, small_state, small_walk);
    Materializer large(*large_cat.lib, large_state, large_walk);
    for (;;) {
        auto b = small.materialize_staged_batch(small_cat.folder_id, std::nullopt, 2);
        ASSERT_TRUE(b) << b.error().text();
        if (!b->more) break;
        EXPECT_EQ(b->materialized, 2u);
    }
    auto one = large.materialize_staged_folders_bounded({large_cat.folder_id}, 1000, 1000);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(*one, std::uint32_t{kFiles});
    EXPECT_EQ(large_state.materialize_batch_counter.load(), 1u);
    EXPECT_EQ(small_state.materialize_batch_counter.load(), std::uint64_t{kFiles / 2});
    EXPECT_EQ(dump(large_cat), dump(small_cat));
    EXPECT_EQ(large_cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album'"), 3);
}

// album artist asks whether the title is shared.
// A file the artwork code knows without an embedded picture settles its
// album's extraction without a job, for the album's tracks in later batches
// too, until the sweep that ends the scan; an album without such a file
// still gets its one job.
TEST(IntegrationMaterialize, AFileKnownWithoutEmbeddedArtSettlesItsAlbumsExtraction) {
    struct KnownWithout final : WalkArtworkApplier {
        std::set<std::string> files;
        db::SqlStatus apply_walk_file_artwork(db::Database&, std::int64_t, std::int64_t) override {
            return {};
        }
        bool known_without_embedded(const fs::path& f) const override { return files.contains(f.string()); }
    } art;
    Library lib;
    lib.add_band_albums({"Known", "Unknown"}, 3);
    lib.read_all();
    const auto known = lib.cat.strings("SELECT absolute_path FROM files ORDER BY id LIMIT 1")[0];
    art.files.insert(known);
    Materializer mat(*lib.cat.lib, lib.state, lib.walked, {}, &art);
    const char* jobs =
        "SELECT a.title || ':' || t.track_number FROM scan_jobs j JOIN tracks t ON t.file_id = j.file_id "
        "JOIN albums a ON a.id = t.album_id WHERE j.job_type = 'extract_artwork' AND j.status = 'pending' "
        "ORDER BY j.id";
    for (;;) {
        auto b = mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt, 1);
        ASSERT_TRUE(b) << b.error().text();
        if (!b->more) break;
    }
    EXPECT_EQ(lib.cat.strings(jobs), (std::vector<std::string>{"Unknown:1"}));

    // After the sweep a track read again is the scan's own: with no job
    // pending for its album, it gets one.
    ASSERT_TRUE(mat.materialize_staged_folders(std::nullopt, "test"));
    lib.cat.exec("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'extract_artwork'");
    ASSERT_TRUE(lib.jobs.run_read_tags_job(lib.files[1], std::nullopt));
    ASSERT_TRUE(mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt, 1));
    EXPECT_EQ(lib.cat.strings(jobs), (std::vector<std::string>{"Known:2"}));
}

// A track's walk-time artwork reaches its album for as long as the album has
// none, even behind an extraction job pending from an earlier batch; an
// album's extraction is queued once, and none once it has artwork.
TEST(IntegrationMaterialize, WalkArtworkReachesAnAlbumUntilItHasSome) {
    struct AttachFor final : WalkArtworkApplier {
        std::set<std::string> with_art;
        db::SqlStatus apply_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                                              std::int64_t album_id) override {
            auto path = conn.query_value("SELECT absolute_path FROM files WHERE id = ?1", {file_id});
            if (!path) return std::unexpected(path.error());
            if (!*path || !with_art.contains(std::get<std::string>(**path))) return {};
            const std::string hash = fmt::format("hash-{}", file_id);
            if (auto r = conn.execute("INSERT INTO artwork (source, mime_type, file_path, hash) VALUES "
                                      "('embedded', 'image/png', ?1, ?1)",
                                      {hash});
                !r)
                return std::unexpected(r.error());
            if (auto r =
                    conn.execute("UPDATE albums SET artwork_id = ?1 WHERE id = ?2 AND artwork_id IS NULL",
                                 {conn.last_insert_rowid(), album_id});
                !r)
                return std::unexpected(r.error());
            return {};
        }
    } art;
    Library lib;
    lib.add_band_albums({"Pending", "Covered"}, 4);
    lib.read_all();
    const auto path_of = [&](std::size_t i) {
        return lib.cat.strings(fmt::format("SELECT absolute_path FROM files WHERE id = {}", lib.files[i]))[0];
    };
    // The third track of each album has walk artwork; the first track of
    // "Pending" is written alone first, so its extraction job is pending
    // when the album's next tracks come.
    art.with_art = {path_of(2), path_of(6)};
    Materializer mat(*lib.cat.lib, lib.state, lib.walked, {}, &art);
    auto first = mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt, 1);
    ASSERT_TRUE(first) << first.error().text();
    for (;;) {
        auto b = mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt);
        ASSERT_TRUE(b) << b.error().text();
        if (!b->more) break;
    }
    EXPECT_EQ(
        lib.cat.strings("SELECT a.title || ':' || COALESCE(w.hash, '-') FROM albums a LEFT JOIN artwork w "
                        "ON w.id = a.artwork_id ORDER BY a.title"),
        (std::vector<std::string>{fmt::format("Covered:hash-{}", lib.files[6]),
                                  fmt::format("Pending:hash-{}", lib.files[2])}));
    EXPECT_EQ(lib.cat.strings("SELECT a.title || ':' || t.track_number FROM scan_jobs j JOIN tracks t ON "
                              "t.file_id = j.file_id JOIN albums a ON a.id = t.album_id WHERE j.job_type = "
                              "'extract_artwork' ORDER BY j.id"),
              (std::vector<std::string>{"Pending:1", "Covered:1"}));
}

TEST(IntegrationMaterialize, UndecodableRowMarksTheFileAndRequeuesItOnce) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    auto good = cat.add_file(cat.music / "A" / "good.flac");
    auto bad = cat.add_file(cat.music / "A" / "bad.flac");
    stage(cat, good, encode_staged_track_tags(simple("Good", "A", 1)));
    stage(cat, bad, "{}");
    auto r = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->materialized, 1u);
    EXPECT_FALSE(r->more);
    auto err =
        cat.strings("SELECT status || '|' || error_message FROM files WHERE id = " + std::to_string(bad))[0];
    EXPECT_EQ(
        err,
        fmt::format("error|invalid job type: staged tags decode file_id={}: missing field `artists`", bad));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending'"),
              1);
    // The re-read staged the same broken text again: marked, not re-queued.
    cat.exec("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'read_tags'");
    stage(cat, bad, "{}");
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM tracks"), 1);
}

TEST(IntegrationMaterialize, SweepGateAndActiveScans) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    auto id = cat.add_file(cat.music / "G" / "1.flac");
    stage(cat, id, encode_staged_track_tags(simple("One", "G", 1)));
    cat.exec(
        fmt::format("INSERT INTO scan_jobs (folder_id, file_id, job_type, status) VALUES ({}, {}, "
                    "'read_tags', 'pending')",
                    cat.folder_id, id));
    auto held = mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->staged_rows, 0u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 1);
    auto empty_list = mat.materialize_staged_folders(std::vector<std::int64_t>{}, "test");
    EXPECT_EQ(empty_list->folders, 0u);

    cat.exec("UPDATE scan_jobs SET status = 'complete'");
    db::set_active_scan_runs({{cat.folder_id, 77}});
    test::Events::clear();
    EXPECT_EQ(mat.materialize_staged_folders(std::nullopt, "test")->staged_rows, 0u);
    EXPECT_TRUE(test::Events::matching("sweep blocked").empty());
    EXPECT_EQ(mat.finalize_batch(cat.folder_id), 0u);
    EXPECT_EQ(
        test::Events::matching(
            fmt::format("[local-core] materialization sweep blocked folder_id={} scan_run=77", cat.folder_id))
            .size(),
        1u);
    db::clear_active_scan_runs();
    auto done = mat.materialize_staged_on_startup();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->staged_rows, 1u);
    EXPECT_EQ(done->new_albums, 1u);
    EXPECT_FALSE(state.finalize_in_progress.load());
}

// While a folder's last tag reads are still running, a ready-only batch
// writes the folders already read and leaves the others staged at once,
// instead of waiting for their reads; once they are read, the folder view
// is whole and decides as a sweep would.
TEST(IntegrationMaterialize, AReadyOnlyBatchLeavesFoldersStillBeingReadStaged) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    MaterializeTimings patient;
    patient.snapshot_wait = std::chrono::hours(1);  // a batch that waited would never end
    Materializer mat(*cat.lib, state, walked, patient);
    auto add = [&](const std::string& album, int i, const std::string& artist) {
        fs::path p = cat.music / album / fmt::format("{}.flac", i);
        walked.register_walked_audio_file(p);
        StagedTrackTags t;
        t.title = fmt::format("T{}", i);
        t.album = album;
        t.artists = {artist};
        return std::pair{cat.add_file(p), t};
    };
    auto read = [&](const std::pair<std::int64_t, StagedTrackTags>& f) {
        const auto path = cat.strings(fmt::format("SELECT absolute_path FROM files WHERE id = {}", f.first));
        state.record_folder_tag_snapshot(path.at(0), f.second);
        StagedTrackTags t = f.second;
        apply_path_fallbacks(t, path.at(0));
        stage(cat, f.first, encode_staged_track_tags(t));
    };
    const std::vector<std::pair<std::int64_t, StagedTrackTags>> open = {
        add("Open", 0, "Y"), add("Open", 1, "X"), add("Open", 2, "X")};
    const auto done = add("Done", 0, "D");
    read(done);
    read(open[0]);
    read(open[1]);
    cat.exec(fmt::format(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "SELECT folder_id, id, absolute_path, 'read_tags', 'pending', 'now', 'now' FROM files WHERE id = {}",
        open[2].first));

    // Batches of two: the rows left staged come first and must not hide the one after them.
    auto first = mat.materialize_staged_folders_bounded({cat.folder_id}, 300, 2, true);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(cat.strings("SELECT title FROM albums"), std::vector<std::string>{"Done"});
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 2);

    read(open[2]);
    cat.exec(fmt::format("UPDATE scan_jobs SET status = 'complete' WHERE file_id = {}", open[2].first));
    auto second = mat.materialize_staged_folders_bounded({cat.folder_id}, 300, 300, true);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, 3u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    // The whole folder voted: two files of X against one of Y.
    EXPECT_EQ(cat.strings("SELECT ar.name || ':' || a.track_count FROM albums a JOIN artists ar ON ar.id = "
                          "a.album_artist_id WHERE a.title = 'Open'"),
              std::vector<std::string>{"X:3"});
}

// A full-only batch is written only once it takes a whole batch of rows:
// fewer staged, or fewer of a folder already read, stay staged (more left),
// and the first batch that fills is the one a plain batch would write.
TEST(IntegrationMaterialize, AFullOnlyBatchWaitsForAWholeBatchOfReadyRows) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    auto add = [&](const std::string& album, int i) {
        fs::path p = cat.music / album / fmt::format("{}.flac", i);
        walked.register_walked_audio_file(p);
        const auto id = cat.add_file(p);
        stage(cat, id, encode_staged_track_tags(simple(fmt::format("T{}", i), album, i + 1)));
        return id;
    };
    auto step = [&] {
        auto n = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 3, true, true);
        EXPECT_TRUE(n) << n.error().text();
        return n ? std::pair{n->materialized, n->more} : std::pair{0u, false};
    };
    add("Read", 0);
    add("Read", 1);
    EXPECT_EQ(step(), (std::pair{0u, true}));  // two staged of three
    // A third row staged, but its folder is still being read.
    const auto open = add("Open", 0);
    cat.exec(fmt::format(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "SELECT folder_id, id, absolute_path, 'read_tags', 'pending', 'now', 'now' FROM files WHERE id = {}",
        open));
    EXPECT_EQ(step(), (std::pair{0u, true}));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 3);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM tracks"), 0);
    add("Read", 2);
    EXPECT_EQ(step(), (std::pair{3u, true}));
    EXPECT_EQ(cat.strings("SELECT title || ':' || track_count FROM albums"),
              std::vector<std::string>{"Read:3"});
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 1);
}

}  // namespace
}  // namespace velmora::engine::tags
