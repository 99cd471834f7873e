// A real storage stall: one file of a source is held by a write lease, so the
// walk's read of it blocks in the kernel as on a share that stopped answering.
// The run gives up on that source after the stall limit, backs it off from
// the third stall, leaves the blocked walk threads behind after a bounded
// join, and still scans the healthy source to one scan_complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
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

// Holds a write lease on a file: the first open of it blocks until the lease
// goes (or the kernel's lease break time passes); later read opens find the
// lease already breaking and go through. The break's SIGIO is ignored.
class LeasedFile {
  public:
    explicit LeasedFile(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY)) {
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~LeasedFile() {
        release();
        if (fd_ >= 0) ::close(fd_);
    }
    LeasedFile(const LeasedFile&) = delete;
    LeasedFile& operator=(const LeasedFile&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        held_ = false;
    }

  private:
    int fd_;
    bool held_ = false;
};

struct IgnoreSigio {
    void (*old)(int) = std::signal(SIGIO, SIG_IGN);
    ~IgnoreSigio() { std::signal(SIGIO, old); }
};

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
    ScanRunTimings t = test::quick_scan_timings();
    t.watch_poll = 20ms;
    t.drain_poll = 20ms;
    // Long enough that a busy machine does not stall the healthy walk.
    t.walk_stall = 2s;
    t.walk_join = 300ms;
    ScanRun scan({.core = rig.core, .sources = sources, .progress = progress}, t);

    // The walk reads one file per album folder for its artwork, and blocks on
    // the first leased one whose lease is not breaking yet: four albums for
    // the four attempts that stall.
    const auto root = fs::canonical(rig.env.root());
    std::vector<fs::path> stuck;
    for (int n = 1; n <= 4; ++n)
        stuck.push_back(
            velmora::test::make_audio(root / "Stalled" / ("Album" + std::to_string(n)), "stuck", track(n)));
    for (int n = 1; n <= 2; ++n)
        velmora::test::make_audio(root / "Healthy", "t" + std::to_string(n), track(n));
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);

    IgnoreSigio sigio;
    std::vector<std::unique_ptr<LeasedFile>> leases;
    for (const auto& f : stuck) {
        leases.push_back(std::make_unique<LeasedFile>(f));
        ASSERT_TRUE(leases.back()->held()) << "write lease refused: " << std::strerror(errno);
    }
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
    std::vector<std::string> sorted = stall_paths, expected;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& f : stuck) expected.push_back(f.string());
    EXPECT_EQ(sorted, expected);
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
    for (auto& l : leases) l->release();
    EXPECT_TRUE(test::eventually([&] {
        scan.stragglers().reap_finished();
        return scan.stragglers().size() == 0;
    }));
}

}  // namespace
}  // namespace velmora::library
