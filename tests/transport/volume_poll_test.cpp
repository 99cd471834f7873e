// The volume poll against a scripted renderer: one event per change, the
// stop after three HTTP 500 answers, and the slot of a replaced poll.
#include "transport/volume_poll.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/raat_client.hpp"
#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {
namespace {

using std::chrono::milliseconds;

// Keeps each event as one string, the event name, a space and the JSON payload, so a test compares
// name and content at once. The poll emits while the test thread is reading, so the mutex guards
// every access to events.
struct RecordingPage : core::EventSink {
    std::mutex m;
    std::vector<std::string> events;
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(m);
        events.push_back(std::string(event) + " " + payload.dump());
    }
    // Drops the first argument and leaves the locking to emit: std::mutex is not recursive, so
    // taking it here as well would deadlock.
    void emit_to(std::string_view, std::string_view event, const core::Json& payload) override {
        emit(event, payload);
    }
    // Returns a copy made under the lock, so the caller can look through it while further events
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return events;
    }
};

// runtime must stay declared before registry, which is built from it and so has to be destroyed
// first. Each test holds its VolumePollMonitors as a local, which is gone before any of these
// members.
class VolumePollTest : public ::testing::Test {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    velmora::test::FakeAvTransport dev;
    RecordingPage page;
    upnp::GetVolumeSupport get_volume;
    core::Runtime runtime{"volume-poll-rt", 2, 2};
    devices::PollMonitors registry{runtime};
    devices::RaatClient raat;
};

TEST_F(VolumePollTest, ReportsEachChangeOnce) {
    VolumePollMonitors polls{page, get_volume, registry,
                             raat, {},         VolumePollTimings{.period = milliseconds(20)}};
    // The padding is trimmed and the value capped, so 120 is reported as 100.
    dev.set_volume_text(" 120 ");
    polls.start_getvolume_monitor("r1", test::checked_url(dev.volume_url()));
    const std::string first = R"(volume-changed {"rendererId":"r1","volume":100})";
    ASSERT_TRUE(velmora::test::eventually([&] { return !page.seen().empty(); }));
    // Several more reads of the same value emit nothing.
    auto reads = [&] { return dev.bodies("GetVolume").size(); };
    ASSERT_TRUE(velmora::test::eventually([&] { return reads() >= 5; }));
    // Comparing the whole list catches a repeated event as well as a wrong one.
    EXPECT_EQ(page.seen(), (std::vector<std::string>{first}));
    dev.set_volume_text("+7");  // a second control point changed it
    ASSERT_TRUE(velmora::test::eventually([&] { return page.seen().size() == 2; }));
    EXPECT_EQ(page.seen()[1], R"(volume-changed {"rendererId":"r1","volume":7})");
}

TEST_F(VolumePollTest, ThreeHttp500AnswersStopThePoll) {
    VolumePollMonitors polls{page, get_volume, registry,
                             raat, {},         VolumePollTimings{.period = milliseconds(5)}};
    dev.set_get_volume_http500(true);
    polls.start_getvolume_monitor("r1", test::checked_url(dev.volume_url()));
    // The read count is part of the condition so that a "not polling" answer from before the third
    // read cannot end the wait.
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return dev.bodies("GetVolume").size() >= 3 && !polls.is_polling("r1"); }));
    EXPECT_EQ(dev.bodies("GetVolume").size(), 3u);
    EXPECT_TRUE(page.seen().empty());
}

TEST_F(VolumePollTest, ReplacedPollLeavesTheNewSlotHeld) {
    VolumePollMonitors polls{page, get_volume, registry,
                             raat, {},         VolumePollTimings{.period = milliseconds(10)}};
    polls.start_getvolume_monitor("r1", test::checked_url(dev.volume_url()));
    // Replace it only after its first report, which a replaced poll withholds.
    ASSERT_TRUE(velmora::test::eventually([&] { return polls.is_polling("r1") && page.seen().size() == 1; }));
    polls.start_getvolume_monitor("r1", test::checked_url(dev.volume_url()));
    // The new poll starts with an emission of the current volume.
    ASSERT_TRUE(velmora::test::eventually([&] { return page.seen().size() >= 2; }));
    // Counting from here shows that reads go on after the replacement. They also give the replaced
    // poll time to finish, so a slot wrongly released on its way out would show in the last check.
    const auto before = dev.bodies("GetVolume").size();
    ASSERT_TRUE(velmora::test::eventually([&] { return dev.bodies("GetVolume").size() >= before + 3; }));
    EXPECT_TRUE(polls.is_polling("r1"));
}

}  // namespace
}  // namespace velmora::transport
