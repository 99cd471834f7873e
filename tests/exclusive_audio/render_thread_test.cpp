// The render start and the render thread on a device the test paces, with
// the render path's clock in the test's hand: when a start is confirmed or
// refused, and which failures end a running session with which text and
// incident upload.
#include "exclusive_audio/render_thread.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "fake_output.hpp"
#include "support/eventually.hpp"

namespace velmora::exclusive_audio {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeDevice;
using test::FakeDevices;
using test::FakeDeviceScript;
using velmora::test::eventually;

// Names the device as start() requests it, "Test DAC", not by the longer endpoint name the fake
// lists.
constexpr const char* kStoppedResponding =
    "Playback stopped — Test DAC stopped responding. Reconnect it or pick another output.";

// The start runs as a coroutine on the runtime while the test thread plays the hardware. A
// FakeDevice wait blocks until a tick or an interrupt, and the fake clock moves only when the test
// advances it, so each test decides what the render thread sees.
class RenderStartTest : public ::testing::Test {
  protected:
    // Hands back the future instead of waiting on it, because the start may need ticks that only
    // the calling thread can deliver.
    std::future<core::Result<RenderHandle>> start(std::shared_ptr<EngineCells> cells) {
        RenderTimings t;
        t.poll = 1ms;
        RenderStart rs;
        rs.open = DeviceOpenRequest{"Test DAC", 44100, 16, {}, std::nullopt};
        return boost::asio::co_spawn(
            runtime.io(),
            start_render_thread(RenderEnvironment{runtime,
                                                  devices,
                                                  clock,
                                                  t,
                                                  {},
                                                  [this](std::string_view trigger) {
                                                      // The callback may run on a thread other than the
                                                      // test's, hence the lock. The trigger is a view, so
                                                      // its text is copied into a string.
                                                      std::lock_guard lk(incidents_m);
                                                      incidents.emplace_back(trigger);
                                                  }},
                                cells, rs),
            boost::asio::use_future);
    }
    // Ticks the device and moves the clock until the start has answered.
    core::Result<RenderHandle> settle(std::future<core::Result<RenderHandle>>& f, bool tick, bool advance) {
        // Each pass gives at most one tick and one second of fake time. device() is null until the
        // first open, and in a loop of cases it may still be the previous case's device; ticking
        // that one is harmless, as FakeDevices keeps it alive.
        EXPECT_TRUE(eventually([&] {
            if (tick && devices.device()) devices.device()->tick();
            if (advance) clock.advance(1s);
            return f.wait_for(0ms) == std::future_status::ready;
        }));
        return f.get();
    }
    // Fills the ring before any render thread exists. `done` tells whether an empty ring later
    // means the end of the stream or just a producer that is behind.
    static std::shared_ptr<EngineCells> cells_with(std::size_t samples, bool done) {
        auto c = std::make_shared<EngineCells>(1 << 16);
        std::vector<float> s(samples);
        for (std::size_t i = 0; i < samples; ++i) s[i] = static_cast<float>(i % 100) / 128.0f;
        c->ring.write_some(s);
        c->producer_done.store(done);
        return c;
    }
    // The stop flag must be set before the interrupt: the fake's wait ignores its timeout, so the
    // interrupt is what wakes the thread, and it has to find the flag when it does. A refused
    // start has no thread to join.
    static void finish(core::Result<RenderHandle>& h, EngineCells& c) {
        if (!h) return;
        c.render_stop.store(true);
        h->device->interrupt();
        h->thread.join();
    }

    // Empties the list as it reads it, so each case sees only its own incidents.
    std::vector<std::string> taken_incidents() {
        std::lock_guard lk(incidents_m);
        return std::exchange(incidents, {});
    }

    core::Runtime runtime{"render-test", 2, 2};
    FakeDevices devices;
    FakeClock clock;
    // The incident uploads asked for.
    std::mutex incidents_m;
    std::vector<std::string> incidents;
};

TEST_F(RenderStartTest, AnswersOnceAudioReachedTheDeviceOrWithTheReason) {
    struct Case {
        const char* what;
        FakeDeviceScript script;
        std::size_t samples;
        bool producer_failed;
        std::optional<std::string> error;  // none: the start succeeds
    };
    FakeDeviceScript start_fails;
    start_fails.start_rc = -EIO;
    FakeDeviceScript silent;
    // Waits answer 0 at once whatever is ticked. The clock stands still in this case, so the
    // refusal can't depend on fake time running out.
    silent.wait_rc = 0;
    FakeDeviceScript wait_breaks;
    wait_breaks.wait_rc = -EIO;
    const std::vector<Case> cases = {
        {"audio queued", {}, 4000, false, std::nullopt},
        {"start refused", start_fails, 4000, false, kStoppedResponding},
        {"no device events", silent, 4000, false, kStoppedResponding},
        {"failing waits", wait_breaks, 4000, false, kStoppedResponding},
        {"nothing to play",
         {},
         0,
         false,
         "Exclusive playback did not start — no audio reached the DAC within the confirmation window."},
        {"producer gave up",
         {},
         0,
         true,
         "Exclusive playback did not start — no audio reached the DAC within the confirmation window."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        devices.script = c.script;
        auto cells = cells_with(c.samples, false);
        // Set before the start, so an empty ring with a failed producer is refused without the
        // clock having to move.
        cells->producer_failed.store(c.producer_failed);
        auto f = start(cells);
        // Only the case with nothing ever coming needs the clock to run out.
        auto h = settle(f, true, c.samples == 0 && !c.producer_failed);
        if (c.error) {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().message, *c.error);
            // A refused start returns no handle, so by the time it answers, the render side must
            // already have finished and let go of the device.
            EXPECT_TRUE(cells->render_finished.load());
            EXPECT_TRUE(cells->device_released.load());
        } else {
            ASSERT_TRUE(h) << h.error().message;
            EXPECT_TRUE(cells->playback_started.load());
            EXPECT_TRUE(cells->playing.load());
        }
        finish(h, *cells);
    }
}

TEST_F(RenderStartTest, RunningSessionStopsOnDeviceFailuresWithTheirText) {
    struct Case {
        int write_rc;
        int writes;
        std::string error;
    };
    // -EIO is tolerated until 50 writes in a row have failed, while -ENODEV ends the session on
    // the first. The expected write counts also prove that nothing is written after the failure.
    const std::vector<Case> cases = {
        {-EIO, 50, "exclusive_render_failed: 50 consecutive render failures (ALSA: Input/output error)"},
        {-ENODEV, 1, "exclusive_render_failed: ReleaseBuffer failed (ALSA: No such device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        devices.script = {};
        devices.script.write_rc = c.write_rc;
        // The fake offers 240 frames at a time, 480 samples, so 50 writes of that size use 24000
        // of these 32768 and the ring doesn't run dry first.
        auto cells = cells_with(1 << 15, false);
        auto f = start(cells);
        auto h = settle(f, true, false);
        ASSERT_TRUE(h) << h.error().message;  // samples were taken before the first write
        FakeDevice* dev = devices.device();
        // One tick answers one wait, so reaching the fiftieth failure takes many passes.
        ASSERT_TRUE(eventually([&] {
            dev->tick();
            return cells->render_finished.load();
        }));
        // Read before the join, so the thread must have set the error, asked for the upload and
        // stopped the device before it raises `render_finished`.
        EXPECT_EQ(cells->error(), c.error);
        EXPECT_EQ(taken_incidents(), std::vector<std::string>{"exclusive_render_failed"});
        EXPECT_EQ(dev->write_count(), c.writes);
        EXPECT_FALSE(cells->playing.load());
        EXPECT_TRUE(dev->stopped.load());
        h->thread.join();
    }
}

TEST_F(RenderStartTest, PauseWritesSilenceAndTheEndReleasesTheDevice) {
    // 960 samples are 480 stereo frames. The producer is marked done, so only the pause keeps the
    // session from ending.
    auto cells = cells_with(960, true);
    cells->paused.store(true);  // as if paused at once: silence, the ring kept
    auto f = start(cells);
    FakeDevice* dev = nullptr;
    // A paused session answers events with silence and never ends.
    ASSERT_TRUE(eventually([&] {
        if ((dev = devices.device())) dev->tick();
        return dev && dev->write_count() >= 5;
    }));
    // Zero bytes are silence in all the sample kinds the fake supports, so the check holds
    // whichever one was chosen.
    for (auto b : dev->bytes()) ASSERT_EQ(b, 0);
    EXPECT_EQ(cells->ring.fill(), 960u);
    EXPECT_FALSE(cells->ended.load());
    cells->paused.store(false);
    auto h = settle(f, true, false);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_TRUE(eventually([&] {
        dev->tick();
        return cells->render_finished.load();
    }));
    EXPECT_TRUE(cells->ended.load());
    EXPECT_TRUE(dev->stopped.load());
    // Counts samples rather than frames, and leaves out the silence written during the pause.
    EXPECT_EQ(cells->samples_played.load(), 960u);
    h->thread.join();
}

}  // namespace
}  // namespace velmora::exclusive_audio
