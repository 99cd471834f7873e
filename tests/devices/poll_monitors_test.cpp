// The volume poll monitors through their registry: BluOS and RAAT polls
// against fake players on 127.0.0.1 report each change once, a new start
// replaces the monitor of that renderer whatever its kind, and the RAAT poll
// backs off and stops after fifteen failures in a row.
#include <gtest/gtest.h>

#include <mutex>

#include "core/runtime.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/raat_client.hpp"
#include "devices/volume_monitors.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_bluos.hpp"
#include "support/fake_raat.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::devices {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct RecordingPage final : core::EventSink {
    std::mutex m;
    std::vector<std::pair<std::string, int>> volumes;
    void emit(std::string_view event, const core::Json& p) override {
        std::lock_guard lk(m);
        if (event == "volume-changed") volumes.emplace_back(p["rendererId"], p["volume"].get<int>());
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    std::vector<std::pair<std::string, int>> seen() {
        std::lock_guard lk(m);
        return volumes;
    }
};

VolumePollTimings quick() {
    VolumePollTimings t;
    t.bluos_period = 5ms;
    t.raat_interval = 5ms;
    t.raat_backoff_cap = 15ms;
    t.raat_pause_step = 5ms;
    return t;
}

TEST(RaatPollBackoff, GrowsToTheCap) {
    const std::pair<std::uint32_t, long> cases[] = {{1, 10}, {2, 20}, {3, 30}, {4, 30}, {9, 30}, {14, 30}};
    for (auto [failures, seconds] : cases)
        EXPECT_EQ(raat_poll_backoff(failures, 5000ms, 30000ms), core::Millis(seconds * 1000)) << failures;
}

class PollMonitorsTest : public ::testing::Test {
  protected:
    test::LoopbackPeers loopback;
    core::Runtime runtime{"poll-mon-rt", 2, 2};
    PollMonitors registry{runtime};
    RecordingPage page;
};

TEST_F(PollMonitorsTest, BluosPollReportsChangesOnce) {
    test::FakeBluos player;
    BluesoundClient client(player.port());
    auto start = [&] {
        registry.start_poll_monitor("blu", [&](PollClaim claim) {
            return bluesound_poll_monitor(std::move(claim), client, player.ip(), page, quick());
        });
    };
    start();
    auto reads = [&] { return player.count("/Status"); };
    ASSERT_TRUE(eventually([&] { return reads() >= 4; }));
    EXPECT_EQ(page.seen(), (std::vector<std::pair<std::string, int>>{{"blu", 30}}));

    player.set_volume(45);
    ASSERT_TRUE(eventually([&] { return page.seen().size() == 2; }));
    // Unanswered reads, then the same volume again: nothing new.
    player.refuse("/Status", 503);
    auto n = reads();
    ASSERT_TRUE(eventually([&] { return reads() >= n + 3; }));
    player.answer_all();
    n = reads();
    ASSERT_TRUE(eventually([&] { return reads() >= n + 3; }));
    EXPECT_EQ(page.seen().size(), 2u);
    player.set_volume(150);
    ASSERT_TRUE(eventually([&] { return page.seen().size() == 3; }));
    EXPECT_EQ(page.seen().back(), (std::pair<std::string, int>{"blu", 100}));

    // A second start replaces the first: the next change is reported once.
    start();
    ASSERT_TRUE(eventually([&] { return page.seen().size() == 4; }));  // its first read
    player.set_volume(20);
    ASSERT_TRUE(eventually([&] { return page.seen().size() == 5; }));
    n = reads();
    ASSERT_TRUE(eventually([&] { return reads() >= n + 4; }));
    EXPECT_EQ(page.seen().size(), 5u);
    EXPECT_TRUE(registry.is_polling("blu"));
}

TEST_F(PollMonitorsTest, RaatPollRecoversQuietlyAndStopsAfterFifteenFailures) {
    std::atomic<int> fail_reads{0};
    test::FakeRaatDevice device({}, [&](const test::RaatRequest&) {
        if (fail_reads.load() > 0) return test::RaatAnswer::drop();
        return test::RaatAnswer::reply(R"({"value":30})");
    });
    RaatClient raat;
    auto first = quick();
    registry.start_poll_monitor("raat-1", [&](PollClaim claim) {
        return raat_poll_monitor(std::move(claim), runtime, raat, "127.0.0.1", device.port(), page, {},
                                 first);
    });
    ASSERT_TRUE(eventually([&] { return device.requests().size() >= 3; }));
    EXPECT_EQ(page.seen(), (std::vector<std::pair<std::string, int>>{{"raat-1", 30}}));

    // Three failed reads (four scripts each), then the same volume: no event.
    const auto before = device.requests().size();
    fail_reads = 1;
    ASSERT_TRUE(eventually([&] { return device.requests().size() >= before + 12; }));
    fail_reads = 0;
    ASSERT_TRUE(eventually([&] {
        return test::captured_text_log().find("[RAAT-poll] raat-1 recovered after") != std::string::npos;
    }));
    EXPECT_EQ(page.seen().size(), 1u);

    // Never answering: the fifteenth failure in a row stops and releases it.
    fail_reads = 1;
    ASSERT_TRUE(eventually([&] {
        return test::captured_text_log().find("[RAAT-poll] monitor stopped for raat-1") != std::string::npos;
    }));
    EXPECT_NE(
        test::captured_text_log().find("[RAAT-poll] raat-1 failed 15 times in a row — stopping monitor"),
        std::string::npos);
    EXPECT_FALSE(registry.is_registered("raat-1"));
    EXPECT_FALSE(registry.is_polling("raat-1"));
    EXPECT_EQ(page.seen().size(), 1u);
}

TEST_F(PollMonitorsTest, RaatPollSendsNothingWhileAVolumeChangeHoldsItOff) {
    test::FakeRaatDevice device(
        {}, [](const test::RaatRequest&) { return test::RaatAnswer::reply(R"({"value":30})"); });
    RaatClient raat;
    auto unix_ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Held off until an hour from now; each look at the hold is counted.
    std::atomic<std::uint64_t> until{unix_ms() + 3'600'000};
    std::atomic<int> looks{0};
    registry.start_poll_monitor("raat-2", [&](PollClaim claim) {
        return raat_poll_monitor(
            std::move(claim), runtime, raat, "127.0.0.1", device.port(), page,
            [&] {
                ++looks;
                return until.load();
            },
            quick());
    });
    ASSERT_TRUE(eventually([&] { return looks.load() >= 5; }));
    EXPECT_TRUE(device.requests().empty());  // five looks at the hold, no read
    until = 0;
    ASSERT_TRUE(eventually([&] { return !page.seen().empty(); }));
    EXPECT_EQ(page.seen(), (std::vector<std::pair<std::string, int>>{{"raat-2", 30}}));

    // A new change holds the reads off again (a read begun before it ends
    // before the next look); a hold already past does not.
    until = unix_ms() + 3'600'000;
    const int set_at = looks.load();
    ASSERT_TRUE(eventually([&] { return looks.load() >= set_at + 2; }));
    const auto held_at = device.requests().size();
    ASSERT_TRUE(eventually([&] { return looks.load() >= set_at + 7; }));
    EXPECT_EQ(device.requests().size(), held_at);
    until = unix_ms() - 1;
    ASSERT_TRUE(eventually([&] { return device.requests().size() > held_at; }));
    registry.stop();
}

TEST_F(PollMonitorsTest, ARaatStartReplacesTheBluosPollOfTheSameRenderer) {
    test::FakeBluos player;
    BluesoundClient client(player.port());
    registry.start_poll_monitor("zone", [&](PollClaim claim) {
        return bluesound_poll_monitor(std::move(claim), client, player.ip(), page, quick());
    });
    ASSERT_TRUE(eventually([&] { return page.seen().size() == 1; }));
    test::FakeRaatDevice device(
        {}, [](const test::RaatRequest&) { return test::RaatAnswer::reply(R"({"value":7})"); });
    RaatClient raat;
    registry.start_poll_monitor("zone", [&](PollClaim claim) {
        return raat_poll_monitor(std::move(claim), runtime, raat, "127.0.0.1", device.port(), page, {},
                                 quick());
    });
    ASSERT_TRUE(eventually([&] { return page.seen().size() == 2; }));
    EXPECT_EQ(page.seen().back(), (std::pair<std::string, int>{"zone", 7}));
    // The BluOS poll has ended: at most the read it had begun follows.
    const auto bluos_reads = player.count("/Status");
    const auto raat_reads = device.requests().size();
    ASSERT_TRUE(eventually([&] { return device.requests().size() >= raat_reads + 5; }));
    EXPECT_LE(player.count("/Status"), bluos_reads + 1);
    EXPECT_TRUE(registry.is_polling("zone"));
}

}  // namespace
}  // namespace velmora::devices
