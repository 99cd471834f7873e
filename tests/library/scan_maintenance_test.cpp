// Catalog maintenance around scans on a small scanned library: the user's
// retry-all of unresolved scan skips, and the fast local-art pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/runtime.hpp"
#include "engine/artwork/local_pass.hpp"
#include "engine/db/scan_lock.hpp"
#include "engine/db/scan_skips.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/maintenance/bulk_retry.hpp"
#include "library/scan/local_art_pass.hpp"
#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

velmora::test::AudioSpec flac(const std::string& title, int album, int track) {
    velmora::test::AudioSpec spec;
    spec.format = velmora::test::AudioFormat::Flac;
    spec.seconds = 0.2;
    spec.tags = {{"title", title},
                 {"artist", "Band " + std::to_string(album)},
                 {"album", "Record " + std::to_string(album)},
                 {"track", std::to_string(track)}};
    return spec;
}

// Three scanned albums of three FLAC files each, none with artwork.
struct ScannedLibrary {
    test::ArtworkWiring wiring;
    test::CoreRig rig;
    test::NoConfiguredSources sources;
    test::RecordingProgress progress;
    ScanRun scan;
    fs::path music;

    ScannedLibrary()
        : rig(test::CoreRig::short_timings(), wiring.services(), &wiring.artwork),
          scan({.core = rig.core, .sources = sources, .progress = progress, .events = &rig.events},
               test::quick_scan_timings()),
          music(fs::canonical(rig.env.root()) / "Music") {
        for (int a = 0; a < 3; ++a)
            for (int t = 1; t <= 3; ++t) {
                auto file =
                    velmora::test::make_audio(music / ("Album" + std::to_string(a)), "t" + std::to_string(t),
                                              flac("Song " + std::to_string(t), a, t));
                // Settled files: a file modified within the scan's own second counts as changed.
                fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
            }
        auto r = scan.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        if (!r) throw std::runtime_error("scan failed: " + r.error().message);
        scan.join_background_passes();
    }
    const engine::db::LocalLibrary& lib() { return (*rig.core.ensure_local_core())->library(); }
    std::int64_t count(const char* sql) { return *lib().read_conn()->query_int(sql); }
};

TEST(IntegrationBulkRetry, SkippedFilesAreReadAgainAndTheirSkipsResolved) {
    ScannedLibrary s;
    ASSERT_EQ(*engine::db::unresolved_scan_skip_count(s.lib()), 0u);
    std::vector<core::Json> objects;
    const BulkRetryProgress sink = [&](const core::Json& o) { objects.push_back(o); };

    // Nothing to retry: no drain and no progress, the album count all the same.
    auto idle = bulk_retry_all(s.rig.core, s.scan.state(), nullptr, sink);
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(idle->total_retried, 0u);
    EXPECT_EQ(idle->drain_processed, 0u);
    EXPECT_EQ(idle->albums_after, 3u);
    EXPECT_TRUE(objects.empty());

    // A file retagged since its read timed out, and a file whose tag read failed.
    const auto retagged = velmora::test::make_audio(s.music / "Album0", "t1", flac("Retitled", 0, 1));
    const auto failed = s.music / "Album1" / "t2.flac";
    ASSERT_TRUE(engine::db::record_scan_skip(s.lib(), std::nullopt, retagged.string(), "timeout", "slow",
                                             engine::db::ScanSkipCategory::Timeout));
    ASSERT_TRUE(engine::db::record_scan_skip(s.lib(), std::nullopt, failed.string(), "tag_parse", "bad frame",
                                             engine::db::ScanSkipCategory::TagError));

    // A scan holding the catalog's lock, or running here, refuses the retry; the skips stay.
    {
        auto held = engine::db::ScanLock::acquire(s.rig.core.local_core_db_path());
        ASSERT_TRUE(held);
        auto refused = bulk_retry_all(s.rig.core, s.scan.state(), nullptr, sink);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, kRetryAllDuringScan);
    }
    s.scan.state().active_runs.store(1);
    auto running = bulk_retry_all(s.rig.core, s.scan.state(), nullptr, sink);
    s.scan.state().active_runs.store(0);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().message, kRetryAllDuringScan);
    EXPECT_EQ(*engine::db::unresolved_scan_skip_count(s.lib()), 2u);
    EXPECT_TRUE(objects.empty());

    auto r = bulk_retry_all(s.rig.core, s.scan.state(), nullptr, sink);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->timeout_retried, 1u);
    EXPECT_EQ(r->tag_error_retried, 1u);
    EXPECT_EQ(r->total_retried, 2u);
    EXPECT_EQ(r->drain_processed, 2u);
    EXPECT_EQ(r->drain_errors, 0u);
    EXPECT_EQ(r->albums_after, 3u);
    EXPECT_EQ(*engine::db::unresolved_scan_skip_count(s.lib()), 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE title = 'Retitled' AND status = 'present'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), 9);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status IN "
                      "('pending', 'running')"),
              0);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["phase"], "bulk_retry_enqueue");
    EXPECT_EQ(objects[0]["timeout_retried"], 1);
    EXPECT_EQ(objects[0]["tag_error_retried"], 1);
    EXPECT_EQ(objects[0]["folder_ids"], core::Json::array({1}));
    EXPECT_EQ(objects[1]["phase"], "bulk_retry_drain");
    EXPECT_EQ(objects[1]["processed"], 2);
    EXPECT_EQ(objects[1]["errors"], 0);
}

TEST(IntegrationLocalArtPass, AlbumsGetTheCoverBesideTheirFiles) {
    ScannedLibrary s;
    core::Runtime rt("local-art-rt", 1, 2);
    CatalogWriter writer;
    LocalArtPass pass(rt, s.rig.core, s.scan.state(), writer, s.rig.write_path, s.rig.events);
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), 0);

    // A cover added beside the first album after its scan; the third album's first file is gone.
    velmora::test::make_jpeg(s.music / "Album0", "cover", 64, 64, "green");
    fs::remove(s.music / "Album2" / "t1.flac");

    // Refused during a catalog reset or a scan, before any work.
    writer.set_catalog_reset_parked(true);
    s.scan.state().active_runs.store(1);
    auto parked = pass.run_local_art_pass(std::nullopt, "test");
    writer.set_catalog_reset_parked(false);
    auto scanning = pass.run_local_art_pass(std::nullopt, "test");
    s.scan.state().active_runs.store(0);
    ASSERT_FALSE(parked);
    EXPECT_EQ(parked.error().message, "parked for catalog reset");
    ASSERT_FALSE(scanning);
    EXPECT_EQ(scanning.error().message, "scan in progress");

    // An album filter keeps only the named candidates: an unknown id finds
    // nothing, the album without a cover is looked at alone.
    auto none = pass.run_local_art_pass(std::vector<std::int64_t>{999}, "test");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->candidates, 0u);
    EXPECT_EQ(none->covers_pending_cloud, 3u);
    const auto record1 = s.count("SELECT id FROM albums WHERE title = 'Record 1'");
    auto one = pass.run_local_art_pass(std::vector<std::int64_t>{record1, 999}, "test");
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->candidates, 1u);
    EXPECT_EQ(one->skipped_no_local_art, 1u);
    EXPECT_EQ(one->covers_from_local, 0u);

    auto r = pass.run_local_art_pass(std::nullopt, "test");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->candidates, 3u);
    EXPECT_EQ(r->covers_from_local, 1u);
    EXPECT_EQ(r->skipped_no_local_art, 1u);
    EXPECT_EQ(r->skipped_missing_path, 1u);
    EXPECT_EQ(r->covers_pending_cloud, 2u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE w.source = "
                      "'folder' AND a.title = 'Record 0'"),
              1);

    // The album with art is no longer a candidate.
    auto again = pass.run_local_art_pass(std::nullopt, "test");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->candidates, 2u);
    EXPECT_EQ(again->covers_from_local, 0u);
}

// A pass over every album keeps the candidates it read while nothing writes
// to the catalog; a write that gives an album artwork takes it out of the
// next pass, and a cover added beside an album's files is still found.
TEST(IntegrationLocalArtPass, APassReadsItsCandidatesAgainAfterACatalogWrite) {
    ScannedLibrary s;
    core::Runtime rt("local-art-rt", 1, 2);
    CatalogWriter writer;
    LocalArtPass pass(rt, s.rig.core, s.scan.state(), writer, s.rig.write_path, s.rig.events);
    auto run = [&] {
        auto r = pass.run_local_art_pass(std::nullopt, "test");
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : LocalArtPassMetrics{};
    };
    for (int round = 0; round < 2; ++round) {
        const auto r = run();
        EXPECT_EQ(r.candidates, 3u) << round;
        EXPECT_EQ(r.skipped_no_local_art, 3u) << round;
        EXPECT_EQ(r.covers_pending_cloud, 3u) << round;
    }

    const auto record1 = s.count("SELECT id FROM albums WHERE title = 'Record 1'");
    {
        auto w = s.lib().write_conn();
        ASSERT_TRUE(
            w->execute("INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES (77, "
                       "'folder', 'image/png', '/elsewhere/cover.png', 'h77')"));
        ASSERT_TRUE(w->execute("UPDATE albums SET artwork_id = 77 WHERE id = ?1", {record1}));
    }
    auto r = run();
    EXPECT_EQ(r.candidates, 2u);
    EXPECT_EQ(r.covers_pending_cloud, 2u);

    velmora::test::make_jpeg(s.music / "Album0", "cover", 64, 64, "green");
    r = run();
    EXPECT_EQ(r.candidates, 2u);
    EXPECT_EQ(r.covers_from_local, 1u);
    EXPECT_EQ(r.covers_pending_cloud, 1u);
    EXPECT_EQ(run().candidates, 1u);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(IntegrationLocalArtPass, SweepsDuringAScanStartOnePassOverEveryAlbumOnceTheScanEnds) {
    ScannedLibrary s;
    core::Runtime rt("local-art-rt", 1, 2);
    CatalogWriter writer;
    LocalArtPass pass(rt, s.rig.core, s.scan.state(), writer, s.rig.write_path, s.rig.events,
                      {.scan_end_poll = std::chrono::milliseconds(5)});
    velmora::test::make_jpeg(s.music / "Album0", "cover", 64, 64, "green");
    velmora::test::make_png(s.music / "Album2", "folder", 64, 64, "blue");
    const std::string line = "[artwork] fast local-art pass (post_materialize_sweep) complete";
    const auto before = occurrences(velmora::test::captured_text_log(), line);

    // Two sweeps of one scan: one task waits, and nothing is written while the scan runs.
    s.scan.state().active_runs.store(1);
    pass.local_art_pass_task("post_materialize_sweep");
    pass.local_art_pass_task("post_materialize_sweep");
    EXPECT_TRUE(pass.waiting());
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), 0);

    // The scan ends: one pass over all albums, not only a sweep's folders
    // (its diagnostic event is written after its log line).
    s.scan.state().active_runs.store(0);
    const std::string event = "\"context\":\"post_materialize_sweep\",\"covers_from_local\":2";
    ASSERT_TRUE(test::eventually([&] {
        return velmora::test::captured_diagnostic_log().find(event) != std::string::npos && !pass.waiting();
    }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE w.source = "
                      "'folder'"),
              2);
    EXPECT_EQ(occurrences(velmora::test::captured_text_log(), line), before + 1);
}

// Ending the pass object while its pass runs waits for that pass: the task
// uses the object until its end.
TEST(IntegrationLocalArtPass, EndingWhileAPassRunsWaitsForIt) {
    ScannedLibrary s;
    core::Runtime rt("local-art-rt", 1, 2);
    CatalogWriter writer;
    auto pass =
        std::make_unique<LocalArtPass>(rt, s.rig.core, s.scan.state(), writer, s.rig.write_path, s.rig.events,
                                       LocalArtPassTimings{.scan_end_poll = std::chrono::milliseconds(5)});
    for (int i = 0; i < 3; ++i)
        velmora::test::make_jpeg(s.music / ("Album" + std::to_string(i)), "cover", 512, 512, "green");
    const std::string line = "[artwork] fast local-art pass (ended_mid_pass) complete";
    ASSERT_EQ(occurrences(velmora::test::captured_text_log(), line), 0u);
    pass->local_art_pass_task("ended_mid_pass");
    // Caught while running (a pass that already ended shows nothing here).
    ASSERT_TRUE(test::eventually([&] {
        return (pass->busy() && !pass->waiting()) ||
               occurrences(velmora::test::captured_text_log(), line) > 0;
    }));
    pass.reset();
    EXPECT_EQ(occurrences(velmora::test::captured_text_log(), line), 1u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), 3);
}

// Hands each request to the real pass and keeps what it asked for.
class RecordingStarter final : public LocalArtPassStarter {
  public:
    LocalArtPass* pass = nullptr;
    std::vector<std::optional<std::vector<std::string>>> requests;
    void local_art_pass_task(std::string reason, std::optional<std::vector<std::string>> folders) override {
        requests.push_back(folders);
        pass->local_art_pass_task(std::move(reason), std::move(folders));
    }
};

// The scan's own local-art pass looks only where the scan wrote: a rescan
// that changed nothing starts none, and a cover put beside one album's files
// brings a pass over that folder alone.
TEST(IntegrationLocalArtPass, AScanStartsThePassOnlyForTheFoldersItChanged) {
    test::ArtworkWiring wiring;
    test::CoreRig rig(test::CoreRig::short_timings(), wiring.services(), &wiring.artwork);
    test::NoConfiguredSources sources;
    test::RecordingProgress progress;
    ScanState state(rig.core);
    RecordingStarter starter;
    ScanRun scan({.core = rig.core,
                  .sources = sources,
                  .progress = progress,
                  .events = &rig.events,
                  .local_art = &starter,
                  .state = &state},
                 test::quick_scan_timings());
    core::Runtime rt("local-art-rt", 1, 2);
    CatalogWriter writer;
    LocalArtPass pass(rt, rig.core, state, writer, rig.write_path, rig.events,
                      {.scan_end_poll = std::chrono::milliseconds(5)});
    starter.pass = &pass;
    const auto music = fs::canonical(rig.env.root()) / "Music";
    for (int a = 0; a < 3; ++a)
        for (int t = 1; t <= 2; ++t) {
            auto file =
                velmora::test::make_audio(music / ("Album" + std::to_string(a)), "t" + std::to_string(t),
                                          flac("Song " + std::to_string(t), a, t));
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    const auto settle = [&](const fs::path& dir) {
        fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    };
    for (int a = 0; a < 3; ++a) settle(music / ("Album" + std::to_string(a)));
    settle(music);
    const auto scan_once = [&] {
        auto r = scan.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        ASSERT_TRUE(r) << r.error().message;
        scan.join_background_passes();
        ASSERT_TRUE(test::eventually([&] { return !pass.busy(); }));
    };
    const auto as_set = [](const std::optional<std::vector<std::string>>& v) {
        return v ? std::set<std::string>(v->begin(), v->end()) : std::set<std::string>{"<every album>"};
    };

    scan_once();
    ASSERT_EQ(starter.requests.size(), 1u);
    EXPECT_EQ(as_set(starter.requests[0]),
              (std::set<std::string>{(music / "Album0").string(), (music / "Album1").string(),
                                     (music / "Album2").string()}));

    scan_once();
    EXPECT_EQ(starter.requests.size(), 1u) << "a rescan that changed nothing started a pass";

    velmora::test::make_jpeg(music / "Album1", "cover", 64, 64, "green");
    scan_once();
    ASSERT_EQ(starter.requests.size(), 2u);
    EXPECT_EQ(as_set(starter.requests[1]), (std::set<std::string>{(music / "Album1").string()}));
    const auto lib = [&]() -> const engine::db::LocalLibrary& {
        return (*rig.core.ensure_local_core())->library();
    };
    EXPECT_EQ(
        *lib().read_conn()->query_int(
            "SELECT COUNT(*) FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE a.title = 'Record 1' "
            "AND w.source IN ('folder', 'embedded')"),
        1);
}

// Two sweeps' requests while one task waits: its pass looks at the folders
// of both, and at no other album.
TEST(IntegrationLocalArtPass, AWaitingTaskTakesTheFoldersOfEveryRequestItCovers) {
    ScannedLibrary s;
    core::Runtime rt("local-art-rt", 1, 2);
    CatalogWriter writer;
    LocalArtPass pass(rt, s.rig.core, s.scan.state(), writer, s.rig.write_path, s.rig.events,
                      {.scan_end_poll = std::chrono::milliseconds(5)});
    for (int a = 0; a < 3; ++a)
        velmora::test::make_jpeg(s.music / ("Album" + std::to_string(a)), "cover", 64, 64, "green");
    s.scan.state().active_runs.store(1);
    pass.local_art_pass_task("two_sweeps", std::vector<std::string>{(s.music / "Album0").string()});
    pass.local_art_pass_task("two_sweeps", std::vector<std::string>{(s.music / "Album2").string()});
    ASSERT_TRUE(pass.waiting());
    s.scan.state().active_runs.store(0);
    const std::string event = "\"candidates\":2,\"context\":\"two_sweeps\",\"covers_from_local\":2";
    ASSERT_TRUE(test::eventually([&] {
        return velmora::test::captured_diagnostic_log().find(event) != std::string::npos && !pass.busy();
    }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE w.source = "
                      "'folder' AND a.title IN ('Record 0', 'Record 2')"),
              2);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE title = 'Record 1' AND artwork_id IS NOT NULL"), 0);
}

// A folder's albums are those with a present file directly in it: not those
// of a subfolder, nor of a folder whose name only starts the same.
TEST(IntegrationLocalArtPass, TheAlbumsOfAFolderAreThoseOfFilesDirectlyInIt) {
    ScannedLibrary s;
    const auto id = [&](int album) {
        return s.count(
            ("SELECT id FROM albums WHERE title = 'Record " + std::to_string(album) + "'").c_str());
    };
    const struct {
        std::vector<std::string> dirs;
        std::vector<std::int64_t> albums;
    } cases[] = {
        {{(s.music / "Album1").string()}, {id(1)}},
        {{(s.music / "Album0").string(), (s.music / "Album2").string()}, {id(0), id(2)}},
        {{s.music.string()}, {}},
        {{(s.music / "Album").string()}, {}},
        {{(s.music / "Album1" / "t1.flac").string()}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto got = engine::artwork::albums_in_directories(s.lib(), c.dirs);
        ASSERT_TRUE(got) << got.error().text();
        auto want = c.albums;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(*got, want) << (c.dirs.empty() ? "" : c.dirs.front());
    }
}

TEST(IntegrationLocalArtPass, ChunksOfThirtyTwoAlbumsEachCounted) {
    ScannedLibrary s;
    const auto& art = *(*s.rig.core.ensure_local_core())->artwork();
    // 33 ids: one chunk of 32 and one of 1; unknown albums have no usable track.
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 33; ++i) ids.push_back(100000 + i);
    auto r = engine::artwork::run_fast_local_art_pass(art, ids);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->candidates, 33u);
    EXPECT_EQ(r->skipped_missing_path, 33u);
    auto empty = engine::artwork::run_fast_local_art_pass(art, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->candidates, 0u);
    EXPECT_EQ(empty->covers_pending_cloud, 3u);
}

}  // namespace
}  // namespace velmora::library
