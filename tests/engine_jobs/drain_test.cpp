// The parallel drain against a real catalog: 1, 4 and 8 workers leave the
// same rows as the serial path; a result claimed before a generation bump is
// never persisted; shutdown stops within its bound; a stalled drain raises
// the loop signal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>

#include "engine/jobs/job_outcome.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/jobs/scan_job_queue.hpp"
#include "jobs_test_support.hpp"
#include "support/eventually.hpp"

namespace velmora::engine::jobs {
namespace {

using namespace std::chrono_literals;
using test::Catalog;
using test::Events;
using test::SizeHandler;
using velmora::test::eventually;

JobsTimings fast() {
    JobsTimings t;
    t.writer_flush = 20ms;
    t.idle_pause = 5ms;
    t.after_job_pause = 0ms;
    t.quiescence_poll = 10ms;
    return t;
}

// A drain over the catalog's one folder.
std::unique_ptr<ParallelDrain> spawn_drain(Catalog& c, std::shared_ptr<SizeHandler> handler,
                                           std::uint32_t workers, const JobsTimings& t) {
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, c.folder_id);
    ParallelDrainConfig config;
    config.workers = workers;
    return ParallelDrain::spawn(*c.lib, folders, config, JobHandlers{.io = c.io, .read_tags = handler}, t);
}

// A run of two workers over the catalog's one folder, until it is quiet.
db::LibResult<DrainTotals> drain_to_quiet(Catalog& c, std::shared_ptr<SizeHandler> handler,
                                          const JobsTimings& t) {
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, c.folder_id);
    ParallelDrainConfig config;
    config.workers = 2;
    return run_parallel_drain(*c.lib, folders, config,
                              JobHandlers{.io = c.io, .read_tags = std::move(handler)}, 60s, 10s, t);
}

const char* kResult =
    "SELECT f.relative_path || '|' || IFNULL(s.tags_json, '-') || '|' || j.status FROM files f LEFT JOIN "
    "staged_tags "
    "s ON s.file_id = f.id JOIN scan_jobs j ON j.file_id = f.id ORDER BY f.relative_path";

std::vector<std::string> drained_with(int workers) {
    Catalog c;
    c.add_files(60);
    auto handler = std::make_shared<SizeHandler>();
    JobHandlers handlers{.io = c.io, .read_tags = handler};
    if (workers == 0) {
        // One job a step: a step more than there are jobs says none is left.
        bool drained = false;
        for (int step = 0; step <= 60 && !drained; ++step) {
            auto r = drain_jobs_serially(*c.lib, handlers, FolderIds{c.folder_id}, fast());
            EXPECT_TRUE(r) << r.error().text();
            drained = !r || !*r;
        }
        EXPECT_TRUE(drained) << "the serial drain still ran jobs after every job was read";
    } else {
        auto folders = std::make_shared<FolderSet>();
        enroll_folder(*folders, c.folder_id);
        ParallelDrainConfig config;
        config.workers = static_cast<std::uint32_t>(workers);
        auto totals = run_parallel_drain(*c.lib, folders, config, handlers, 60s, 10s, fast());
        EXPECT_TRUE(totals) << totals.error().text();
        if (totals) {
            EXPECT_EQ(totals->processed, 60u);
        }
    }
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'"), 0);
    return c.strings(kResult);
}

TEST(IntegrationParallelDrain, OneFourAndEightWorkersLeaveTheRowsOfTheSerialPath) {
    auto serial = drained_with(0);
    ASSERT_EQ(serial.size(), 60u);
    for (int workers : {1, 4, 8}) EXPECT_EQ(drained_with(workers), serial) << workers << " workers";
}

// Nobody reads the catalog: the pause between jobs is not taken at all.
TEST(IntegrationParallelDrain, NobodyReadingMeansNoPauseBetweenJobs) {
    Catalog c;
    c.add_files(20);
    auto handler = std::make_shared<SizeHandler>();
    auto t = fast();
    t.after_job_pause = 1h;
    auto totals = drain_to_quiet(c, handler, t);
    ASSERT_TRUE(totals) << totals.error().text();
    EXPECT_EQ(totals->processed, 20u);
}

// A worker's run of jobs is written in one transaction: 60 jobs claimed 32
// at a time make two writer commits of 32 and 28. While a page read is in
// flight the worker takes one job at a time, so the page gets the catalog
// between them; a run that outlasts its budget puts its unread rest back.
TEST(IntegrationParallelDrain, AWorkersRunOfJobsIsCommittedTogetherUnlessSomeoneReads) {
    struct Case {
        const char* name;
        bool reading;
        std::chrono::milliseconds run_budget;
        std::vector<std::string> flushes;
    };
    const Case cases[] = {
        {"idle", false, 10min, {"32", "28"}},
        {"reading", true, 10min, std::vector<std::string>(60, "1")},
        {"over budget", false, 0ms, std::vector<std::string>(60, "1")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Catalog c;
        c.add_files(60);
        auto handler = std::make_shared<SizeHandler>();
        auto t = fast();
        t.claim_batch = 32;
        t.run_budget = k.run_budget;
        t.writer_flush = 10min;  // only a whole run flushes
        auto folders = std::make_shared<FolderSet>();
        enroll_folder(*folders, c.folder_id);
        ParallelDrainConfig config;
        config.workers = 1;
        const bool reading = k.reading;
        const scanner::ScanPacing pacing([reading] { return reading; }, {std::chrono::minutes(10), 1ms, 1ms});
        Events::clear();
        auto totals =
            run_parallel_drain(*c.lib, folders, config,
                               JobHandlers{.io = c.io, .read_tags = handler, .pacing = &pacing}, 60s, 10s, t);
        ASSERT_TRUE(totals) << totals.error().text();
        EXPECT_EQ(totals->processed, 60u);
        EXPECT_EQ(handler->calls.load(), 60);
        std::vector<std::string> lens;
        for (auto& e : Events::matching("writer batch flush")) lens.push_back(e.fields["batch_len"]);
        EXPECT_EQ(lens, k.flushes);
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'"), 0);
    }
}

// While the writer waits for the write lock, the workers read their whole
// runs: the results wait in the writer's channel instead of stopping the
// reads. A channel of 4 slots would stop them after some 16 reads.
TEST(IntegrationParallelDrain, WorkersReadTheirRunsWhileTheWriterWaitsForTheLock) {
    constexpr int kRun = 50;
    Catalog c;
    c.add_files(2 * kRun);
    auto handler = std::make_shared<SizeHandler>();
    std::atomic<bool> go{false};
    handler->on_work = [&](const ScanJob&) { go.wait(false); };
    auto t = fast();
    t.claim_batch = kRun;
    t.writer_batch = 10;
    t.writer_channel = 4;
    t.writer_flush = 10min;
    auto drain = spawn_drain(c, handler, 2, t);
    // However the test ends, the reads are let go before the drain stops.
    struct LetGo {
        std::atomic<bool>& go;
        ~LetGo() {
            go = true;
            go.notify_all();
        }
    } let_go{go};
    // Both workers have claimed their runs and wait in their first read.
    ASSERT_TRUE(eventually([&] { return handler->calls.load() == 2; }));
    {
        auto guard = c.lib->write_conn();
        go = true;
        go.notify_all();
        EXPECT_TRUE(eventually([&] { return handler->calls.load() == 2 * kRun; }, 10s))
            << handler->calls.load() << " reads while the writer waited";
    }
    ASSERT_TRUE(eventually(
        [&] { return c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'") == 2 * kRun; }));
    drain->request_stop();
    ASSERT_TRUE(drain->shutdown(10s));
}

// A worker's result claimed under the old generation: fenced, not persisted.
TEST(IntegrationParallelDrain, ResultOfAnOldGenerationIsNeverPersisted) {
    Catalog c;
    c.add_files(1);
    auto handler = std::make_shared<SizeHandler>();
    std::atomic<bool> release{false};
    auto config = ParallelDrainConfig{};
    config.workers = 1;
    auto generation = config.generation;
    handler->on_work = [&](const ScanJob&) {
        generation->fetch_add(1);  // a new scan began while this job ran
        velmora::test::eventually([&] { return release.load(); });
    };
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, c.folder_id);
    auto drain =
        ParallelDrain::spawn(*c.lib, folders, config, JobHandlers{.io = c.io, .read_tags = handler}, fast());
    EXPECT_TRUE(velmora::test::eventually([&] { return handler->calls != 0; }));
    handler->on_work = nullptr;
    release = true;
    // The fenced job goes back to pending and is then read under the new generation.
    EXPECT_TRUE(velmora::test::eventually(
        [&] { return c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'") != 0; }));
    ASSERT_TRUE(drain->shutdown(5s));
    EXPECT_EQ(handler->calls.load(), 2);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), 1);
    EXPECT_EQ(c.count("SELECT attempt_count FROM scan_jobs"), 0);
    EXPECT_EQ(Events::matching("scan job cancelled — stale generation").size(), 1u);
}

// A new generation that begins after the writer has sorted out its batch's
// old results but before it commits: the batch is still fenced, and the job
// is read again under the new generation.
TEST(IntegrationParallelDrain, AGenerationBumpedJustBeforeTheCommitFencesTheBatch) {
    Catalog c;
    c.add_files(1);
    auto handler = std::make_shared<SizeHandler>();
    auto config = ParallelDrainConfig{};
    config.workers = 1;
    auto generation = config.generation;
    // The first call is the writer's, at its first flush (a worker calls only
    // once a result is stored); its second follows the batch's pre-filter.
    std::mutex m;
    std::optional<std::thread::id> writer;
    int writer_calls = 0;
    config.progress_hook = [&] {
        std::lock_guard lk(m);
        if (!writer) writer = std::this_thread::get_id();
        if (*writer == std::this_thread::get_id() && ++writer_calls == 2) generation->fetch_add(1);
    };
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, c.folder_id);
    auto drain =
        ParallelDrain::spawn(*c.lib, folders, config, JobHandlers{.io = c.io, .read_tags = handler}, fast());
    EXPECT_TRUE(velmora::test::eventually(
        [&] { return c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'") != 0; }));
    ASSERT_TRUE(drain->shutdown(5s));
    EXPECT_EQ(handler->calls.load(), 2);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), 1);
}

// A worker whose job never answers: the shutdown ends within its bound,
// fences what is in flight and the stuck job is released.
TEST(IntegrationParallelDrain, ShutdownOfAStalledDrainIsBoundedAndFencesInFlightWork) {
    Catalog c;
    c.add_files(1);
    auto handler = std::make_shared<SizeHandler>();
    std::atomic<bool> release{false};
    handler->on_work = [&](const ScanJob&) { velmora::test::eventually([&] { return release.load(); }); };
    auto t = fast();
    t.read_tags_timeout = 200ms;
    auto drain = spawn_drain(c, handler, 2, t);
    EXPECT_TRUE(velmora::test::eventually([&] { return handler->calls != 0; }));
    // The job's time-out is judged by the writer: retried with the time-out text.
    EXPECT_TRUE(
        velmora::test::eventually([&] { return c.count("SELECT attempt_count FROM scan_jobs") != 0; }));
    EXPECT_EQ(c.strings("SELECT last_error FROM scan_jobs")[0], "timed out after 0s");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(drain->shutdown(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    release = true;
    drain.reset();
}

// The drain's writer judges a failed job on its code, as the serial path
// does: a text whose words match but whose code does not is decided by its
// code.
TEST(ParallelDrain, AFailedJobIsJudgedOnItsCode) {
    const std::string malformed = "failed to read tags from x: malformed frame";
    struct Case {
        const char* type;
        std::int64_t attempts;  // before this one
        std::string failure;
        std::string_view code;
        const char* status;
        std::vector<std::string> skips;
    } cases[] = {
        {"read_tags", 2, malformed, db::kTagParseCode, "skipped", {"tag_parse_parked|tag_error"}},
        {"read_tags", 2, malformed, db::kTagReadFailedCode, "skipped", {"tag_read|tag_error"}},
        {"read_tags", 0, malformed, db::kTagParseCode, "pending", {}},
        {"extract_artwork",
         0,
         "timed out after 5s",
         scanner::kIoTimedOutCode,
         "skipped",
         {"timeout|timeout"}},
        {"extract_artwork", 0, "timed out after 5s", "io_error", "skipped", {"tag_parse|tag_error"}},
        {"extract_artwork",
         0,
         "UNIQUE constraint failed: artwork.hash",
         db::kArtworkHashConflictCode,
         "skipped",
         {"artwork_dedup|tag_error"}},
        {"hash_file",
         0,
         "FOREIGN KEY constraint failed",
         db::kSqliteConstraintCode,
         "skipped",
         {"constraint|tag_error"}},
        {"hash_file", 0, "UNIQUE constraint failed: x.y", "io_error", "skipped", {"hash_error|tag_error"}},
        {"hash_file", 0, "database is locked", db::kSqliteBusyCode, "pending", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type + (": " + k.failure) + " / " + std::string(k.code));
        Catalog c;
        c.exec("DELETE FROM scan_jobs");
        c.exec(fmt::format(
            "INSERT INTO scan_jobs (folder_id, file_path, job_type, status, attempt_count) VALUES "
            "({}, '/m/x.flac', '{}', 'running', {})",
            c.folder_id, k.type, k.attempts));
        ScanJob j{std::stoll(c.strings("SELECT id FROM scan_jobs")[0]),
                  k.type,
                  c.folder_id,
                  std::nullopt,
                  "/m/x.flac",
                  k.attempts,
                  3};
        {
            auto w = c.lib->write_conn();
            ASSERT_TRUE(classify_job_failure(w.conn(), j, {k.failure, k.code}));
        }
        EXPECT_EQ(c.strings("SELECT status || '|' || last_error FROM scan_jobs"),
                  std::vector<std::string>{k.status + ("|" + k.failure)});
        EXPECT_EQ(c.strings("SELECT reason_code || '|' || category FROM scan_skips"), k.skips);
    }
}

// On the drain too a spent tag read is skipped for what its failure was:
// "timeout" for a read that kept timing out, "tag_read" for one that
// failed otherwise, though its file's name says "timed out".
TEST(IntegrationParallelDrain, SpentTagReadIsSkippedForWhatItsFailureWas) {
    Catalog c;
    c.add_files(2);
    const auto hangs = (c.music / "Album0" / "t0.flac").string();
    const auto named = (c.music / "timed out.flac").string();  // no such file
    c.exec("UPDATE scan_jobs SET file_path = '" + named + "' WHERE file_path LIKE '%t1.flac'");
    auto handler = std::make_shared<SizeHandler>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto hung = std::make_shared<std::atomic<int>>(0), late = std::make_shared<std::atomic<int>>(0);
    handler->on_work = [release, hung, late, hangs](const ScanJob& job) {
        if (job.file_path != hangs) return;
        ++*hung;
        eventually([&] { return release->load(); });
        ++*late;
    };
    auto t = fast();
    t.read_tags_timeout = 200ms;
    auto totals = drain_to_quiet(c, handler, t);
    *release = true;
    EXPECT_TRUE(totals) << totals.error().text();
    EXPECT_TRUE(eventually([&] { return late->load() == hung->load(); }));
    EXPECT_EQ(c.strings("SELECT file_path || '|' || reason_code || '|' || category FROM scan_skips ORDER BY "
                        "file_path"),
              (std::vector<std::string>{hangs + "|timeout|timeout", named + "|tag_read|tag_error"}));
}

TEST(ParallelDrain, MonitorHalvesAndRestoresActiveWorkers) {
    JobsTimings t;
    struct Case {
        std::chrono::milliseconds median;
        std::uint32_t active, max;
        bool reduced;
        std::optional<std::uint32_t> to;
        bool reduced_after;
    } cases[] = {
        {8000ms, 8, 8, false, 4, true}, {4000ms, 4, 8, true, 8, false},   {7900ms, 4, 8, true, {}, true},
        {9000ms, 5, 5, false, 4, true}, {9000ms, 4, 8, false, {}, false},
    };
    for (const auto& c : cases) {
        auto step = adapt_step(c.median, c.active, c.max, c.reduced, t);
        EXPECT_EQ(step.active, c.to) << c.median.count();
        EXPECT_EQ(step.reduced, c.reduced_after) << c.median.count();
    }
}

// The stall signal: a pending count that stops falling fires scan_loop_detected once.
TEST(ParallelDrain, StalledPendingCountRaisesTheScanLoopSignal) {
    Events::clear();
    scanner::ScanProgress progress;
    ScanLoopDetector d(progress, 5);
    for (int i = 0; i < 12; ++i) d.observe(5);
    EXPECT_EQ(progress.loop_detected_count(), 1u);
    auto e = Events::matching(
        "[scan] scan_loop_detected pending_jobs=5 detail=pending_jobs=5 best_pending=5 stagnant_polls=8");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].fields["event"], "scan_loop_detected");
}

}  // namespace
}  // namespace velmora::engine::jobs

namespace velmora::engine::jobs {
namespace {

// A drain released after a failed wait, with a job that never answers: its
// threads stop at once, and nothing the job produces later is persisted.
TEST(IntegrationParallelDrain, ReleasedDrainStopsItsWorkersAndFencesTheirWork) {
    Catalog c;
    c.add_files(1);
    auto handler = std::make_shared<SizeHandler>();
    std::atomic<bool> release{false};
    handler->on_work = [&](const ScanJob&) { velmora::test::eventually([&] { return release.load(); }); };
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, c.folder_id);
    ParallelDrainConfig config;
    config.workers = 1;
    auto generation = config.generation;
    auto drain =
        ParallelDrain::spawn(*c.lib, folders, config, JobHandlers{.io = c.io, .read_tags = handler}, fast());
    auto waited = wait_for_drain_quiescence(*c.lib, {c.folder_id}, drain.get(), 100ms, fast());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "invalid job type: scan drain quiescence timeout");
    auto start = std::chrono::steady_clock::now();
    drain.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the job's 180 s time-out
    EXPECT_EQ(generation->load(), 1u);
    release = true;
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), 0);
    EXPECT_EQ(c.strings("SELECT status || '|' || last_error FROM scan_jobs")[0], "pending|stale_generation");
}

// A drain run by itself, with no scan above it to watch for a full disk
// (a retry pass): once a write of its finds the catalog full, it claims no
// more, rather than read every file whose tags it cannot store. Its wait
// then ends at its bound with the other jobs still pending, unread.
TEST(IntegrationParallelDrain, ADrainWhoseWriteFindsTheDiskFullClaimsNoMore) {
    constexpr int kFiles = 600;
    Catalog c;
    c.add_files(kFiles);
    // The catalog grows no further: some of the tags fit, the rest do not.
    {
        auto w = c.lib->write_conn();
        auto pages = w->query_int("PRAGMA page_count", {});
        ASSERT_TRUE(pages && w->query_int(fmt::format("PRAGMA max_page_count = {}", *pages), {}));
    }
    auto handler = std::make_shared<SizeHandler>();
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, c.folder_id);
    ParallelDrainConfig config;
    config.workers = 1;
    auto t = fast();
    t.claim_batch = 1;
    auto totals = run_parallel_drain(*c.lib, folders, config, JobHandlers{.io = c.io, .read_tags = handler},
                                     5s, 10s, t);
    ASSERT_FALSE(totals) << "every file's tags were stored: the catalog never filled";
    EXPECT_EQ(totals.error().text(), "invalid job type: scan drain quiescence timeout");
    const auto stored = c.count("SELECT COUNT(*) FROM staged_tags");
    // The run under way when the write failed, and none after it.
    EXPECT_LE(handler->calls.load(), stored + 3) << stored << " of " << kFiles << " stored";
    EXPECT_GE(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'"), kFiles - stored - 3);
}

// Workers idle with nothing to claim: the stop ends their pause, so the
// shutdown returns without waiting it out (here it is longer than the
// shutdown's own bound, which would fail it).
TEST(IntegrationParallelDrain, AStopEndsTheIdlePauseOfWorkersWithNothingToClaim) {
    Catalog c;
    auto handler = std::make_shared<SizeHandler>();
    auto t = fast();
    t.idle_pause = 1h;
    auto drain = spawn_drain(c, handler, 2, t);
    auto st = drain->shutdown(30s);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(handler->calls.load(), 0);
}

}  // namespace
}  // namespace velmora::engine::jobs

namespace velmora::engine::jobs {
namespace {

// The post-scan barrier: a settled folder passes at once, without a new
// generation; a read left running by a wedged worker is put back to pending
// behind a new generation (so its late result is fenced) and, like reads
// nobody drains, leaves the folder unstable after the safe path.
TEST(IntegrationQuiescenceBarrier, StableWedgedAndUnstableFolders) {
    auto t = fast();
    t.force_fail_wait = 2s;
    t.shutdown_cap = 200ms;
    struct Case {
        const char* name;
        const char* arrange;  // SQL over the folder's queued jobs
        bool unstable;
        std::uint64_t generation_bumps;
    };
    const Case cases[] = {
        {"settled", "UPDATE scan_jobs SET status = 'complete'", false, 0},
        {"wedged", "UPDATE scan_jobs SET status = 'running'", true, 2},
        {"undrained", "UPDATE scan_jobs SET status = 'pending'", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Catalog cat;
        cat.add_files(3);
        ASSERT_TRUE(cat.lib->write_conn()->execute(c.arrange, {}));
        std::atomic<std::uint64_t> generation{7};
        const bool unstable =
            post_scan_quiescence_barrier(*cat.lib, FolderIds{cat.folder_id}, nullptr, generation, 100ms, t);
        EXPECT_EQ(unstable, c.unstable);
        EXPECT_EQ(generation.load(), 7 + c.generation_bumps);
        EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'"), 0);
        EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'"), c.unstable ? 3 : 0);
    }
}

}  // namespace
}  // namespace velmora::engine::jobs
