// A storage stall: the listings of one source's album folders block like a
// share that stopped answering. The run gives up on that source after the
// stall limit, backs it off from the third stall, leaves the blocked walk
// threads behind after a bounded join, and still scans the healthy source to
// one scan_complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "source_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora::library {
namespace {

// Listings of folders under `blocked` wait until the storage answers again;
// every other listing reads the disk.
struct DeadShare {
    std::string blocked;
    std::mutex m;
    std::condition_variable cv;
    bool answering = false;
    void answer() {
        std::lock_guard lk(m);
        answering = true;
        cv.notify_all();
    }
};

engine::scanner::WalkIo walk_io_over(std::shared_ptr<DeadShare> share) {
    engine::scanner::WalkIo io;
    io.read_dir = [share](const fs::path& dir, const std::string& label) {
        if (dir.string().starts_with(share->blocked)) {
            std::unique_lock lk(share->m);
            share->cv.wait(lk, [&] { return share->answering; });
        }
        return engine::scanner::read_dir_body(dir, label);
    };
    return io;
}

velmora::test::AudioSpec track(int n) {
    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    spec.tags = {{"title", "Song " + std::to_string(n)},
                 {"artist", "Band"},
                 {"album", "Record"},
                 {"track", std::to_string(n)}};
    return spec;
}

TEST(IntegrationScanStall, StalledSourceIsBackedOffAndTheHealthySourceStillScans) {
    test::ArtworkWiring wiring;
    test::CoreRig rig(test::CoreRig::short_timings(), wiring.services(), &wiring.artwork);
    test::MemorySourcesStore sources;
    test::RecordingProgress progress;
    const auto root = fs::canonical(rig.env.root());
    auto share = std::make_shared<DeadShare>();
    share->blocked = (root / "Stalled" / "Album").string();
    ScanRunTimings t = test::quick_scan_timings();
    t.watch_poll = 20ms;
    t.drain_poll = 20ms;
    // Long enough that a busy machine does not stall the healthy walk.
    t.walk_stall = 2s;
    t.walk_join = 300ms;
    t.walk_io = walk_io_over(share);
    ScanRun scan({.core = rig.core, .sources = sources, .progress = progress}, t);

    for (int n = 1; n <= 4; ++n)
        velmora::test::make_audio(root / "Stalled" / ("Album" + std::to_string(n)), "stuck", track(n));
    for (int n = 1; n <= 2; ++n)
        velmora::test::make_audio(root / "Healthy", "t" + std::to_string(n), track(n));
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);

    // The stalled source three times over: the two attempts of each of the
    // first two stall (the third stall starts the backoff), the third is skipped.
    const ScanSource stalled{"stalled", (root / "Stalled").string(), std::nullopt};
    const std::vector<ScanSource> request{
        stalled, stalled, stalled, {"healthy", (root / "Healthy").string(), {}}};
    auto result = scan.scan_sources(request, false);
    ASSERT_TRUE(result) << result.error().message;

    // Every blocked walk was left behind after its bounded join; none returned.
    EXPECT_EQ(scan.stragglers().size(), 4u);
    EXPECT_EQ((*result)["total_tracks"], 2);
    EXPECT_FALSE((*result)["orchestrator_degraded"].get<bool>());

    std::vector<std::string> stall_paths;
    std::vector<std::string> backoff_details;
    for (const auto& p : progress.payloads) {
        if (p["phase"] != "storage_stall") continue;
        if (p.value("storage_stall_backoff", false)) {
            EXPECT_EQ(p["source_index"], 3);
            backoff_details.push_back(p["error"]);
        } else {
            stall_paths.push_back(p["storage_stall_path"]);
            EXPECT_EQ(p["error"], "Storage isn't responding at " + stall_paths.back());
        }
    }
    for (const auto& p : stall_paths) EXPECT_TRUE(p.starts_with((root / "Stalled").string())) << p;
    ASSERT_EQ(stall_paths.size(), 4u);
    // The skip shows the latest stall's message.
    EXPECT_EQ(backoff_details, std::vector<std::string>{"Storage isn't responding at " + stall_paths.back()});
    EXPECT_TRUE(scan.backoffs().session_backoff_active("stalled"));
    EXPECT_FALSE(scan.backoffs().session_backoff_active("healthy"));

    const auto terminals = progress.terminals();
    ASSERT_EQ(terminals.size(), 1u);
    EXPECT_EQ(terminals[0]["phase"], "scan_complete");
    EXPECT_EQ(terminals[0]["reconciliation_delta"], 0);
    ASSERT_EQ(terminals[0]["session_backoffs"].size(), 1u);
    EXPECT_EQ(terminals[0]["session_backoffs"][0]["source_id"], "stalled");
    EXPECT_EQ(terminals[0]["session_backoffs"][0]["stall_count"], 4);
    {
        auto engine = rig.core.ensure_local_core();
        ASSERT_TRUE(engine);
        EXPECT_EQ(*(*engine)->library().read_conn()->query_int(
                      "SELECT COUNT(*) FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path "
                      "LIKE '%/Healthy/%'"),
                  2);
    }

    // Storage answers again: the walks left behind end and are joined.
    share->answer();
    EXPECT_TRUE(test::eventually([&] {
        scan.stragglers().reap_finished();
        return scan.stragglers().size() == 0;
    }));
}

}  // namespace
}  // namespace velmora::library
