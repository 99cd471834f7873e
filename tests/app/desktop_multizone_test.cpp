// Multi-room group playback in the desktop program, through the dispatcher
// as the page calls it, over scripted renderers on 127.0.0.1: members with
// stored offsets start staggered at once, members without are measured from
// the positions they report, and without calibration streams whose fetches
// could bear the offsets out they then start at once, nothing stored; the
// requested volumes reach each member once; pause and stop end the drift
// monitor, and stop stops every known renderer, also on the local transport
// road.
#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>

#include "app/desktop_harness.hpp"
#include "app/desktop_playback.hpp"
#include "app/page_call.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "library/sources/library_file_access.hpp"
#include "proxy/local_server.hpp"
#include "renderers/peer_policy.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using velmora::test::FakeAvTransport;

class DesktopMultizone : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        shell::AppState s;
        s.renderer_state = std::make_shared<renderers::RendererState>();
        auto add = [&](const char* id, FakeAvTransport* dev) {
            renderers::Renderer r;
            r.id = id;
            r.name = std::string("Room ") + id;
            r.ip = "127.0.0.1";
            if (dev)
                r.control_url = velmora::test::record_url(dev->control_url()),
                r.volume_url = velmora::test::record_url(dev->volume_url());
            s.renderer_state->lock_or_terminate()->renderers[id] = r;
        };
        add("den", &den);
        add("hall", &hall);
        add("attic", nullptr);  // never in a group, no transport path
        profiles = s.device_sync_profiles;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        playback =
            std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
        bind_transport_commands(bindings, [this] { return playback; });
    }
    void TearDown() override {
        playback.reset();
        server.stop();
        renderers::allow_loopback_peers_for_tests(false);
    }
    commands::Answer answer(std::string name, core::Json args) {
        auto fut = test::page_call(dispatcher, page, std::move(name), std::move(args));
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }
    core::Json group(core::Json renderers) const {
        return core::Json{{"renderers", std::move(renderers)},
                          {"uri", "http://127.0.0.1:9/song.flac"},
                          {"title", "Song"},
                          {"artist", "A"},
                          {"album", "B"},
                          {"formatId", 6},
                          {"durationSecs", 200}};
    }
    std::int64_t offset_of(const std::string& id) {
        std::shared_lock lk(profiles->mutex);
        return profiles->value.profiles.at(id).offset_ms;
    }

    velmora::test::TempEnv env;
    FakeAvTransport den, hall;
    std::shared_ptr<multizone::SharedSyncProfiles> profiles;
    core::Runtime runtime{"multizone-app-rt", 2, 4};
    test::PageApp page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    std::shared_ptr<shell::AppStateLock> state;
    proxy::LocalServer server{runtime, test::any_port()};
    test::NoLibraryRoots roots;
    library::LibraryFileAccess file_gate{roots};
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    std::shared_ptr<DesktopPlayback> playback;
};

TEST_F(DesktopMultizone, StoredOffsetsStartTheGroupStaggeredThenPauseAndStopEndIt) {
    profiles->value.profiles["den"].offset_ms = 0;
    profiles->value.profiles["hall"].offset_ms = 150;
    const auto started = answer("multizone_play", group({{{"renderer_id", "den"}, {"volume", 150}},
                                                         {{"renderer_id", "hall"}, {"volume", 0}},
                                                         {{"renderer_id", "gone"}}}));
    ASSERT_TRUE(started.ok) << started.text();
    // The lagging member first; the unknown id gets no outcome.
    EXPECT_EQ(started.text(), R"([{"renderer_id":"hall","success":true,"error":null},)"
                              R"({"renderer_id":"den","success":true,"error":null}])");
    EXPECT_EQ(den.actions().front(), "SetAVTransportURI");
    ASSERT_EQ(den.arrivals("Play").size(), 1u);
    ASSERT_EQ(hall.arrivals("Play").size(), 1u);
    EXPECT_GE(den.arrivals("Play")[0] - hall.arrivals("Play")[0], 150ms);
    // Each requested volume reaches its member once, capped at 100.
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return den.bodies("SetVolume").size() + hall.bodies("SetVolume").size() >= 2; }));
    ASSERT_EQ(den.bodies("SetVolume").size(), 1u);
    ASSERT_EQ(hall.bodies("SetVolume").size(), 1u);
    EXPECT_NE(den.bodies("SetVolume")[0].find("<DesiredVolume>100</DesiredVolume>"), std::string::npos);
    EXPECT_NE(hall.bodies("SetVolume")[0].find("<DesiredVolume>0</DesiredVolume>"), std::string::npos);
    EXPECT_TRUE(playback->multizone_group().drift_monitor_running());
    auto log = velmora::test::captured_text_log();
    for (const char* line :
         {"[Multizone] Behavior 2: STAGGER — all devices have stored offsets",
          "[Sync]   'Room hall' delay=0ms", "[Sync]   'Room den' delay=150ms",
          "[Multizone] drift monitor spawned", "[Multizone] COMPLETE: 2 success, 0 failed"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    const auto paused = answer("multizone_pause", core::Json::object());
    ASSERT_TRUE(paused.ok) << paused.text();
    EXPECT_EQ(paused.text(), "null");
    EXPECT_FALSE(playback->multizone_group().drift_monitor_running());
    EXPECT_TRUE(velmora::test::eventually([] {
        return velmora::test::captured_text_log().find("[Sync] drift monitor cancelled during settle") !=
               std::string::npos;
    }));
    EXPECT_TRUE(den.bodies("Stop").empty());  // pause sends nothing to the renderers

    const auto stopped = answer("multizone_stop", core::Json::object());
    ASSERT_TRUE(stopped.ok) << stopped.text();
    EXPECT_EQ(stopped.text(), "null");
    EXPECT_EQ(den.bodies("Stop").size(), 1u);
    EXPECT_EQ(hall.bodies("Stop").size(), 1u);
    log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("[Sync] stopping 3 renderers"), std::string::npos);
    EXPECT_NE(log.find("[Sync] stop 'Room attic': no transport path available"), std::string::npos);

    // The local transport road reaches the same group; a failed stop is only logged.
    den.fail_next("Stop", 500, "501");
    const auto local = playback->local_transport().dispatch("multizone_stop", nullptr);
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.body.dump(), R"({"ok":true,"result":null})");
    EXPECT_EQ(den.bodies("Stop").size(), 2u);
    EXPECT_NE(velmora::test::captured_text_log().find("[Sync] stop failed for 'Room den'"),
              std::string::npos);
}

// A member that refuses Play is named to the page by the fault's code and
// description, not by the renderer's whole answer.
TEST_F(DesktopMultizone, AMemberThatRefusesPlayIsReportedByItsFault) {
    profiles->value.profiles["den"].offset_ms = 0;
    profiles->value.profiles["hall"].offset_ms = 150;
    hall.fail_next("Play", 500, "501", "Action Failed");
    const auto started =
        answer("multizone_play", group({{{"renderer_id", "den"}}, {{"renderer_id", "hall"}}}));
    ASSERT_TRUE(started.ok) << started.text();
    const auto outcomes = core::Json::parse(started.text());
    ASSERT_EQ(outcomes.size(), 2u) << started.text();
    EXPECT_EQ(outcomes[0]["renderer_id"], "hall");
    EXPECT_EQ(outcomes[0]["success"], false);
    const std::string error = outcomes[0]["error"];
    EXPECT_TRUE(error.starts_with("SOAP error 500")) << error;
    EXPECT_TRUE(error.ends_with(": UPnP error 501: Action Failed")) << error;
    EXPECT_EQ(error.find('<'), std::string::npos) << error;
    EXPECT_EQ(outcomes[1]["success"], true);
}

TEST_F(DesktopMultizone, ArgumentsAndEmptyGroups) {
    const auto empty = answer("multizone_play", group(core::Json::array()));
    EXPECT_FALSE(empty.ok);
    EXPECT_NE(empty.text().find("No renderers provided"), std::string::npos);
    auto args = group({{{"renderer_id", "den"}}});
    args.erase("formatId");
    const auto missing = answer("multizone_play", args);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text().find("command multizone_play missing required key formatId"), std::string::npos);
    // Ids that resolve to nothing: an empty answer, no monitor.
    const auto none = answer("multizone_play", group({{{"renderer_id", "gone"}}}));
    ASSERT_TRUE(none.ok) << none.text();
    EXPECT_EQ(none.text(), "[]");
    EXPECT_FALSE(playback->multizone_group().drift_monitor_running());
    EXPECT_TRUE(den.actions().empty());
    const auto local = playback->local_transport().dispatch(
        "multizone_play", core::Json{{"uri", "u"}, {"renderers", core::Json::array()}});
    EXPECT_EQ(local.status, 500);
    EXPECT_EQ(local.body["error"], "No renderers provided");
}

// Members without profiles play the track under the calibration title and
// are measured from the positions they report (the hall runs 1.5 s behind the
// den). With no calibration audio there is no stream of each member's own
// whose fetch could bear the offset out: nothing is stored and the track
// starts on both at once.
TEST_F(DesktopMultizone, MeasuredOffsetsWithoutOwnCalibrationStreamsStartTheGroupAtOnce) {
    den.play_with_latency(0ms);
    hall.play_with_latency(1500ms);
    const auto started =
        answer("multizone_play", group({{{"renderer_id", "den"}}, {{"renderer_id", "hall"}}}));
    ASSERT_TRUE(started.ok) << started.text();
    EXPECT_EQ(started.text(), R"([{"renderer_id":"den","success":true,"error":null},)"
                              R"({"renderer_id":"hall","success":true,"error":null}])");
    {
        std::shared_lock lk(profiles->mutex);
        EXPECT_TRUE(profiles->value.profiles.empty());
    }
    // One calibration start, stopped, then the real start: two URIs and two Plays each.
    for (auto* dev : {&den, &hall}) {
        const auto uris = dev->bodies("SetAVTransportURI");
        ASSERT_EQ(uris.size(), 2u);
        EXPECT_NE(uris[0].find("Velmora Calibration"), std::string::npos);
        EXPECT_NE(uris[1].find("Song"), std::string::npos);
        EXPECT_EQ(dev->bodies("Stop").size(), 1u);
        ASSERT_EQ(dev->arrivals("Play").size(), 2u);
    }
    const auto log = velmora::test::captured_text_log();
    for (const char* line :
         {"[Multizone] Behavior 1: MEASURE — measuring device latencies",
          "[Sync] MEASURE: calibration audio not available — using real track",
          "[Sync] MEASURE: tick results for 2 devices:", "[Sync] MEASURE: 'Room hall' offset ",
          "[Sync] MEASURE: stopping calibration audio on all devices",
          "[Sync] MEASURE: no stream request from 'Room den' to bear out its offset — playing "
          "without sync"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace velmora::app
