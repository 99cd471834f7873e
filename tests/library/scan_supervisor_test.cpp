// The scan supervisor against a real catalog: an idle run's stuck reads are
// reclaimed (back to pending behind a new generation), and the backstop
// force-finalizes a run that outlives its deadline.
#include "library/scan/scan_supervisor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/scanner/progress.hpp"
#include "engine/scanner/scan_walk.hpp"
#include "library/scan/scan_storage_stall.hpp"
#include "library_fixtures.hpp"
#include "support/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora::library {
namespace {

// Two supervisors run one after the other over the same catalog, registry, heartbeat and progress.
// The first shows that stuck reads return to the queue, the second that the deadline ends a run.
// Each has its own block, so the first is destroyed before the second starts.
TEST(IntegrationScanSupervisor, IdleRunIsReclaimedAndTheBackstopForceFinalizes) {
    test::CoreRig rig;
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    const auto& lib = (*engine)->library();
    const auto music = rig.env.root() / "music";
    fs::create_directories(music);
    for (int i = 0; i < 2; ++i) std::ofstream(music / ("t" + std::to_string(i) + ".flac")) << "fLaC";
    auto folder = lib.add_folder(music, std::nullopt);
    ASSERT_TRUE(folder);
    std::int64_t run = 0;
    {
        // The write connection lives only in this block, so the test holds none while the walk
        // below runs.
        auto w = lib.write_conn();
        ASSERT_TRUE(
            w->execute("INSERT INTO scan_runs (folder_id, started_at, status) VALUES (?1, 'x', 'running')",
                       {folder->id}));
        run = w->last_insert_rowid();
    }
    auto& progress = rig.core.scan_progress();
    ASSERT_TRUE(engine::scanner::walk_and_apply(lib, progress, (*engine)->io_helpers(),
                                                {folder->id, run, folder->path, std::nullopt, 0}));
    // Two reads that a wedged worker left running.
    ASSERT_TRUE(lib.write_conn()->execute(
        "UPDATE scan_jobs SET status = 'running' WHERE job_type = 'read_tags'", {}));
    auto count = [&](const char* sql) { return *lib.read_conn()->query_int(sql); };
    // Without two running rows here, the wait for zero below would pass at once and prove nothing.
    ASSERT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'"), 2);

    SessionBackoffRegistry registry;
    engine::scanner::FinalizeHeartbeat heartbeat;
    {
        ScanSupervisorTimings t;
        t.escalation_tick = 20ms;
        // A zero limit lets the run count as idle straight away, so a 20 ms tick is enough to
        // reach the reclaim.
        t.idle_limit = 0s;
        t.reclaim_wait = 2s;
        ScanSupervisor sup(lib, registry, heartbeat, progress, t);
        sup.register_folder(folder->id);
        EXPECT_TRUE(velmora::test::eventually(
            [&] { return count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'") == 0; }));
        // A lower bound, because ticks go on every 20 ms and the test does not fix how many
        // reclaims happen.
        EXPECT_GE(sup.scan_generation()->load(), 1u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags'"),
                  2);
    }
    {
        ScanSupervisorTimings t;
        t.backstop_deadline = 10ms;
        t.escalation_tick = std::chrono::hours(1);  // stop still ends it at once
        ScanSupervisor sup(lib, registry, heartbeat, progress, t);
        // Progress is shared with the first supervisor, so this shows that its reclaim did not
        // cancel the scan and that the later true comes from the backstop.
        EXPECT_FALSE(progress.cancel_requested());
        EXPECT_TRUE(velmora::test::eventually([&] { return sup.force_finalize(); }));
        // The count starts afresh in this supervisor, and with an hour between ticks it can be
        // exact.
        EXPECT_TRUE(velmora::test::eventually([&] { return sup.scan_generation()->load() == 1; }));
        EXPECT_TRUE(progress.cancel_requested());
        EXPECT_TRUE(sup.reclaim_in_progress()->load());
        sup.stop();
    }
}

}  // namespace
}  // namespace velmora::library
