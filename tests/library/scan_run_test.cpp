// The scan run end to end on a small generated library of tagged files: the
// catalog matches the files, and every exit (completed, refused, cancelled)
// sends exactly one terminal progress event.
#include "library/scan/scan_run.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/db/scan_lock.hpp"
#include "engine/scanner/progress.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "source_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

using test::NoConfiguredSources;
using test::RecordingProgress;

// Member order matters: scan is built from references and pointers to the members above it, so
// they must be constructed before it and, as destruction runs in reverse, outlive it.
struct ScanRig {
    test::CoreRig rig;
    test::MemorySourcesStore sources;
    SourceWalkState walk_state{sources};
    test::RecordingCompletion completion;
    RecordingProgress progress;
    ScanRun scan;
    fs::path music;

    ScanRig()
        : scan({.core = rig.core,
                .sources = sources,
                .progress = progress,
                .walk_state = &walk_state,
                .completion = &completion},
               test::quick_scan_timings()),
          music(fs::canonical(rig.env.root()) / "Music") {
        // Three albums: two in FLAC, one in MP3.
        test::make_settled_albums(music, 3, 3, [](int a) {
            // Album 2 is the MP3 one, so files of Album0 can be addressed by a .flac name.
            return a == 2 ? velmora::test::AudioFormat::Mp3 : velmora::test::AudioFormat::Flac;
        });
    }
    std::vector<ScanSource> request() const { return {{"src-1", music.string(), std::nullopt}}; }
    // Also used to fetch single ids. The results are dereferenced unchecked, so the statement must
    // be valid and yield one integer.
    std::int64_t count(const char* sql) {
        auto engine = rig.core.ensure_local_core();
        return *(*engine)->library().read_conn()->query_int(sql);
    }
};

TEST(IntegrationScanRun, CompletedScanFillsCatalogAndSendsOneReport) {
    ScanRig s;
    const auto other = fs::canonical(s.rig.env.root()) / "Other";
    fs::create_directories(other);
    // Both sources are configured but the request names only src-1, so src-2 shows what a scan
    // does to a source it did not walk.
    s.sources.list = {test::source("src-1", s.music.string()), test::source("src-2", other.string())};
    auto result = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(result) << result.error().message;
    // Three albums of three files each.
    EXPECT_EQ((*result)["total_tracks"], 9);
    // Where the time went, as the command reports it.
    const auto t = s.scan.scan_phase_timings();
    // Each timing in the command's result must equal the value the accessor gives after the scan,
    // under these exact keys.
    const std::pair<const char*, std::uint64_t> timings[] = {
        {"walk_ms", t.walk_ms},
        {"metadata_parse_ms", t.metadata_parse_ms},
        {"db_write_ms", t.db_write_ms},
        {"enrich_ms", t.enrich_ms},
        {"materialize_ms", t.materialize_ms},
        {"mutex_wait_ms", t.mutex_wait_ms},
        {"quiescence_ms", t.quiescence_ms},
        {"retry_pass_ms", t.retry_pass_ms},
        {"fence_abandoned_jobs", t.fence_abandoned_jobs}};
    for (const auto& [key, value] : timings) EXPECT_EQ((*result)[key], value) << key;
    // The walked source's outcome is kept (the walk and the batch agree: one write).
    EXPECT_EQ(s.sources.writes, 1);
    EXPECT_EQ(s.sources.list[0].last_walk_outcome, "indexed");
    EXPECT_TRUE(s.sources.list[0].last_walk_folder_mtime);
    // src-2 was not part of the request, so no outcome may be written for it.
    EXPECT_FALSE(s.sources.list[1].last_walk_outcome);
    // The order is checked too: the snapshot comes before the health check.
    EXPECT_EQ(s.completion.steps, (std::vector<std::string>{"snapshot", "health_check"}));
    EXPECT_EQ((*result)["total_albums"], 3);
    EXPECT_EQ((*result)["walk_outcome"], "walked");
    // Counts the albums that tracks point at, so an album row without tracks would not be counted
    // here.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE id IN (SELECT album_id FROM tracks)"), 3);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks"), 9);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE title = 'Record 2'"), 1);
    auto terminals = s.progress.terminals();
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0]["phase"], "scan_complete");
    EXPECT_EQ(terminals[0]["scan_mode"], "cold");
    EXPECT_EQ(terminals[0]["walk_files_found"], 9);
    EXPECT_EQ(terminals[0]["contract_version"], 1);
    // Both the in-flight flag and the run count must be given back by the time the command
    // returns, or later scans would be refused.
    EXPECT_FALSE(s.scan.scan_command_in_flight());
    EXPECT_EQ(s.scan.active_scan_runs(), 0u);

    // A rescan of the same files adds nothing, again with one report.
    s.progress.payloads.clear();
    // The recorded payloads were emptied first, so the terminal events counted below belong to
    // this second run alone.
    auto again = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["total_tracks"], 9);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks"), 9);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE id IN (SELECT album_id FROM tracks)"), 3);
    ASSERT_EQ(s.progress.terminals().size(), 1u);
    EXPECT_EQ(s.progress.terminals()[0]["phase"], "scan_complete");

    // A file moved into a subfolder (a copy: new modification time) keeps
    // its file row and track.
    const char* track_of_song =
        "SELECT t.id FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.title = 'Song 1' AND a.title = "
        "'Record 0'";
    // The track's id is kept to tell a moved file from one that was removed and added anew: the
    // counts would be the same, the id would not.
    const auto track_id = s.count(track_of_song);
    const fs::path from = s.music / "Album0" / "t1.flac", to = s.music / "Album0" / "moved" / "t1.flac";
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
    fs::remove(from);
    auto moved = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(moved) << moved.error().message;
    // Still nine rows: the new path took over the old row instead of adding a tenth beside it.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM files"), 9);
    EXPECT_EQ(s.count(track_of_song), track_id);
    // One row must carry the new path, the present status and the old track id together.
    EXPECT_EQ(
        s.count(("SELECT COUNT(*) FROM files f JOIN tracks t ON t.file_id = f.id WHERE f.status = 'present' "
                 "AND f.absolute_path = '" +
                 to.string() + "' AND t.id = " + std::to_string(track_id))
                    .c_str()),
        1);
}

// Files named as audio that hold none are skipped as having no decodable
// audio frame, never listed as present tracks beside the playable ones.
TEST(IntegrationScanRun, BytesNamedAsAiffOrWavAreSkippedAndNotTracks) {
    ScanRig s;
    std::vector<std::uint8_t> noise(100'000);
    // The bytes are the same on every run. The product is taken before the shift, and the cast
    // keeps the low eight bits: index 0 gives 0 and index 1 gives 187. With a leading zero byte,
    // no file starts with the FORM or RIFF mark of its format.
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    for (const char* name : {"noise.aif", "noise.aiff", "noise.wav"})
        velmora::test::write_bytes(s.music / "Album0" / name, noise);
    auto result = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(result) << result.error().message;
    // The nine real tracks remain, although Album0 now holds three files more.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks"), 9);
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM tracks WHERE file_id IN (SELECT id FROM files WHERE absolute_path "
                "LIKE '%noise%')"),
        0);
    // The skipped files do have rows, as the next check shows, but not with the present status.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM files WHERE absolute_path LIKE '%noise%' AND status = 'present'"),
              0);
    // The pattern has no trailing wildcard, so the stored message must end with these words, for
    // each of the three files.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM files WHERE absolute_path LIKE '%noise%' AND error_message LIKE "
                      "'%no decodable audio frame'"),
              3);
}

// The scan reclaims and drains only its own folders' tag reads: a read that
// another holder runs in a folder outside the scan is left as it is.
TEST(IntegrationScanRun, TagReadsOfOtherFoldersAreLeftRunning) {
    ScanRig s;
    {
        // The block ends the life of the write connection before the scan starts.
        auto engine = s.rig.core.ensure_local_core();
        ASSERT_TRUE(engine);
        auto w = (*engine)->library().write_conn();
        ASSERT_TRUE(w->execute("INSERT INTO folders (path) VALUES ('/elsewhere')"));
        const auto folder = w->last_insert_rowid();
        // Stands for a tag read that another holder is in the middle of, in a folder that is not
        // part of the request.
        ASSERT_TRUE(
            w->execute("INSERT INTO scan_jobs (folder_id, file_path, job_type, status) VALUES (?1, "
                       "'/elsewhere/a.flac', 'read_tags', 'running')",
                       {folder}));
    }
    auto result = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["total_tracks"], 9);
    // The status alone could read running again after the job had been reclaimed and retaken, so
    // the untouched attempt count is checked with it.
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_jobs WHERE file_path = '/elsewhere/a.flac' AND status = 'running' "
                "AND attempt_count = 0"),
        1);
}

TEST(IntegrationScanRun, SecondScanIsRefusedWhileOneRuns) {
    ScanRig s;
    std::optional<core::Status> second;
    // The callback runs from within the first scan, which makes this check overlap with it without
    // a second thread. Only the first walk payload triggers it.
    s.progress.on_payload = [&](const core::Json& p) {
        if (p["phase"] == "walk" && !second) second = s.scan.check_scan_not_running();
    };
    auto first = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(first) << first.error().message;
    // Shows that a walk payload arrived at all; without one the refusal below would be tested on
    // nothing.
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().message, "library scan already in progress");
    // The refused check sends no event of its own, so the one terminal is that of the first scan.
    ASSERT_EQ(s.progress.terminals().size(), 1u);
    EXPECT_EQ(s.progress.terminals()[0]["phase"], "scan_complete");
}

TEST(IntegrationScanRun, HeldScanLockRefusesWithOneRefusedEvent) {
    ScanRig s;
    auto engine = s.rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    // A lock taken here, outside the scan, plays the part of another process that is scanning the
    // same catalog.
    auto held = engine::db::ScanLock::acquire(s.rig.core.local_core_db_path());
    ASSERT_TRUE(held);
    auto command = s.scan.scan_sources(s.request(), false);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().message,
              "library scan already in progress (walk active or cross-process scan lock held)");
    // The command is turned away before a run begins, so it sends no progress at all, not even a
    // refusal.
    EXPECT_TRUE(s.progress.payloads.empty());
    EXPECT_FALSE(s.scan.scan_command_in_flight());

    // Calling the orchestrator directly goes past the command's own check and reaches the lock
    // itself. At this level the refusal is reported, as the one terminal event.
    auto run = s.scan.run_scan_orchestrator(s.request(), false);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message.starts_with("scan lock acquire failed: ")) << run.error().message;
    auto terminals = s.progress.terminals();
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0]["phase"], "scan_refused");
    EXPECT_EQ(terminals[0]["walk_outcome"], "refused_lock_held");
    // A run that fails at the lock must still give its count back.
    EXPECT_EQ(s.scan.active_scan_runs(), 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks"), 0);
}

TEST(IntegrationScanRun, CancelDuringWalkSendsOneCancelledEvent) {
    ScanRig s;
    // The cancel is requested from inside the walk, so it takes effect during that phase whatever
    // the speed of the machine.
    s.progress.on_payload = [&s](const core::Json& p) {
        if (p["phase"] == "walk") s.rig.core.scan_progress().request_cancel();
    };
    // A cancelled scan is a successful result marked as degraded, not an error; callers have to
    // look at the reason.
    auto result = s.scan.scan_sources(s.request(), false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE((*result)["orchestrator_degraded"].get<bool>());
    EXPECT_EQ((*result)["degraded_exit_reason"], "cancelled during walk");
    auto terminals = s.progress.terminals();
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0]["phase"], "cancelled");
    // The request is cleared when the run ends; left set, it would cancel the next scan as well.
    EXPECT_FALSE(s.rig.core.scan_progress().cancel_requested());
}

TEST(IntegrationScanRun, StopEndsTheBackgroundPassesAndStartsNoNewOne) {
    ScanRig s;
    ASSERT_TRUE(s.scan.scan_sources(s.request(), false));
    // Passes started by the scan must be over first, or they could take the job queued below and
    // blur what the explicit call does.
    s.scan.join_background_passes();
    // Queues one pending hash job for the file with the lowest id. An assertion that fails in here
    // leaves only the lambda, not the test.
    const auto queue_hash_job = [&s] {
        auto engine = s.rig.core.ensure_local_core();
        ASSERT_TRUE((*engine)->library().write_conn()->execute(
            "INSERT INTO scan_jobs (file_id, file_path, job_type, status) "
            "SELECT id, absolute_path, 'hash_file', 'pending' FROM files ORDER BY id LIMIT 1",
            {}));
    };
    const char* pending =
        "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'hash_file' AND status = 'pending'";
    // Without a stop the pass takes the job.
    queue_hash_job();
    // Shows that the pass does take such a job, without which the unchanged count after the stop
    // would prove nothing.
    s.scan.run_post_scan_artwork_drain("post-scan", "post_scan_artwork_drain");
    ASSERT_EQ(s.count(pending), 0);

    queue_hash_job();
    s.scan.stop();
    EXPECT_FALSE(s.rig.core.scan_progress().cancel_requested());  // no scan was running
    // After the stop, the direct call and both spawning calls must leave the queue alone; the join
    // makes sure that nothing is still running when the job is counted.
    s.scan.run_post_scan_artwork_drain("post-scan", "post_scan_artwork_drain");
    s.scan.spawn_post_scan_artwork_drain();
    s.scan.spawn_startup_local_core_pass();
    s.scan.join_background_passes();
    // The second job is still waiting, so none of the three calls picked it up.
    EXPECT_EQ(s.count(pending), 1);
}

TEST(IntegrationScanRun, AlbumRereadRetagsItsFolderAndIsRefusedDuringAScan) {
    ScanRig s;
    ASSERT_TRUE(s.scan.scan_sources(s.request(), false));
    s.scan.join_background_passes();
    const auto album = s.count("SELECT id FROM albums WHERE title = 'Record 1'");
    // An id without any present file is an error that names the album, not an empty success.
    auto missing = s.scan.reread_album(999999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "album 999999 has no present files — nothing to reread");

    auto reread = s.scan.reread_album(album);
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(reread->album_id, album);
    ASSERT_EQ(reread->folder_ids.size(), 1u);
    // The album's own files are read again, not the rest of its folder.
    EXPECT_EQ(reread->files_updated, 3u);
    // A lower bound, since the drain may process other jobs besides the three tag reads.
    EXPECT_GE(reread->jobs_processed, 3u);
    // Reading the files again must neither duplicate tracks nor leave them marked as anything but
    // present.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), 9);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE id IN (SELECT album_id FROM tracks)"), 3);
    EXPECT_EQ(s.scan.active_scan_runs(), 0u);

    // While another holder runs a scan, the re-read stays away.
    auto held = engine::db::ScanLock::acquire(s.rig.core.local_core_db_path());
    // Held to the end of the test, so the re-read meets a taken lock although no scan is running
    // in this rig.
    ASSERT_TRUE(held);
    auto refused = s.scan.reread_album(album);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kRereadDuringScan);
}

TEST(IntegrationScanRun, NoScannableFolderEndsWithOneError) {
    ScanRig s;
    // The only requested folder does not exist, so there is nothing to walk: the command fails,
    // and the event sent is an error rather than a refusal or a completed scan.
    auto result = s.scan.scan_sources({{"gone", (s.music / "missing").string(), std::nullopt}}, false);
    ASSERT_FALSE(result);
    auto terminals = s.progress.terminals();
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0]["phase"], "error");
}

}  // namespace
}  // namespace velmora::library

namespace velmora::library {
namespace {

// Sets just the fields that the outcome label and the counters are tested on; by default the walk
// is complete and added nothing.
engine::db::ScanRunRecord record(std::int64_t found, std::int64_t skipped, std::int64_t added = 0,
                                 std::string status = "complete") {
    engine::db::ScanRunRecord r;
    r.status = std::move(status);
    r.files_found = found;
    r.files_skipped = skipped;
    r.files_added = added;
    return r;
}

TEST(ScanCounters, WalkOutcomeLabel) {
    struct Case {
        std::vector<WalkOutcome> outcomes;
        bool force;
        const char* label;
    };
    // freshness_unchanged needs an unforced scan with at least one outcome, each of them complete,
    // with files found and all of them skipped. One source that found no files is enough to make
    // the whole scan walked, as are one added file or a cancelled walk.
    const Case cases[] = {
        {{}, false, "walked"},
        {{{"a", "/m", record(3, 3)}}, false, "freshness_unchanged"},
        {{{"a", "/m", record(3, 3)}}, true, "walked"},
        {{{"a", "/m", record(3, 3)}, {"b", "/n", record(0, 0)}}, false, "walked"},
        {{{"a", "/m", record(3, 2, 1)}}, false, "walked"},
        {{{"a", "/m", record(3, 3, 0, "cancelled")}}, false, "walked"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_walk_outcome(c.outcomes, c.force), c.label);
}

TEST(IntegrationScanCounters, TotalsClampToThirtyTwoBitsAndNegativesAddNothing) {
    test::CoreRig rig;
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    const auto start = std::chrono::steady_clock::now();
    auto s = finalize_scan_counters((*engine)->library(), start,
                                    {{"a", "/m", record(5'000'000'000, -4)}, {"b", "/n", record(7, 2)}},
                                    10'000'000'000ull, {"x"}, false, std::nullopt, 4u, false);
    // Five billion files exceed the 32-bit limit and stop at its largest value instead of wrapping
    // round.
    EXPECT_EQ(s.total_tracks, 4'294'967'295u);
    // The -4 of the first source counts as nothing, leaving the 2 of the second; added as it is,
    // it would give -2.
    EXPECT_EQ(s.files_unchanged, 2u);
    EXPECT_EQ(s.walk_errors, 4'294'967'295u);
    EXPECT_EQ(s.total_albums, 4u);
    EXPECT_EQ(s.skipped_sources, std::vector<std::string>{"x"});
    EXPECT_EQ(s.source_roots.at("b"), std::vector<std::string>{"/n"});
    // Each walk fits in 32 bits on its own, but their sum of six billion does not, so the clamp
    // has to hold for the running total; wrapped, it would read 1,705,032,704.
    auto two =
        finalize_scan_counters((*engine)->library(), start,
                               {{"a", "/m", record(3'000'000'000, 0)}, {"a", "/k", record(3'000'000'000, 0)}},
                               0, {}, false, std::nullopt, std::nullopt, false);
    EXPECT_EQ(two.total_tracks, 4'294'967'295u);
    // Without a given album count the total is zero.
    EXPECT_EQ(two.total_albums, 0u);
    // Two outcomes of one source id do not gather their roots: the later one replaces the earlier.
    EXPECT_EQ(two.source_roots.at("a"), std::vector<std::string>{"/k"});
}

// The phase totals are nanoseconds reported as truncated milliseconds; a
// retry pass adds its time even when it had nothing to do.
TEST(IntegrationScanPhaseTimings, RetryPassCountsItsTimeAlsoWhenSkipped) {
    engine::scanner::ScanPhaseTotals totals;
    totals.walk_ns = 2'999'999;
    totals.fence_abandoned_jobs = 3;
    EXPECT_EQ(totals.snapshot().walk_ms, 2u);
    // This member is a number of jobs, so it comes through the snapshot without the division
    // applied to the times.
    EXPECT_EQ(totals.snapshot().fence_abandoned_jobs, 3u);
    totals.reset();
    EXPECT_EQ(totals.snapshot(), engine::scanner::ScanPhaseTimings{});

    test::CoreRig rig;
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    // The registry and the heartbeat are handed to the supervisor, so they are declared before it
    // and outlive it.
    SessionBackoffRegistry registry;
    engine::scanner::FinalizeHeartbeat heartbeat;
    ScanSupervisor supervisor((*engine)->library(), registry, heartbeat, rig.core.scan_progress());
    retry_pass(RetryPassKind::Timeout, (*engine)->library(), {}, supervisor, 4,
               engine::jobs::JobHandlers{.io = (*engine)->io_helpers()}, {}, &totals);
    // Compared in nanoseconds, since so short a pass could round down to zero milliseconds in a
    // snapshot.
    EXPECT_GT(totals.retry_pass_ns.load(), 0u);
    // No tag was parsed, which shows that the time counted above is that of a pass without work.
    EXPECT_EQ(totals.metadata_parse_ns.load(), 0u);
}

}  // namespace
}  // namespace velmora::library
