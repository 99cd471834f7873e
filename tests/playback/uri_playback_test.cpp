// The play_uri command body: duplicates, the zone switch, the attempt
// schedule, the watcher it starts and the seek after start.
#include <gtest/gtest.h>

#include "playback/fakes.hpp"
#include "playback/playback_engine.hpp"
#include "playback/uri_playback.hpp"
#include "renderers/peer_policy.hpp"
#include "support/fake_avtransport.hpp"

namespace velmora::playback {
namespace {

using std::chrono::milliseconds;

class FakeDevices final : public DevicePlayPaths {
  public:
    std::vector<std::string> calls;
    std::function<core::Status(const PlayUriRequest&)> on_bluesound = [](const PlayUriRequest&) { return core::Status{}; };
    void exclusive_stop() override { calls.push_back("exclusive_stop"); }
    core::Status bluesound_stop(const std::string& ip) override {
        calls.push_back("bluesound_stop " + ip);
        return {};
    }
    core::Status play_bluesound(const renderers::Renderer& r, const PlayUriRequest& req) override {
        calls.push_back("bluesound " + r.id + " " + req.uri);
        return on_bluesound(req);
    }
    core::Status play_local_native(const renderers::Renderer& r, const PlayUriRequest&) override {
        calls.push_back("local " + r.id);
        return {};
    }
};

struct UriPlaybackTest : ::testing::Test {
    renderers::RendererState registry;
    test::FakePage page;
    test::FakeRegistrar proxy;
    test::FakeControl control;
    test::FakeStore store;
    RealSteadyClock engine_clock;
    test::FakeClock clock;  // play_uri's own pauses
    PlaybackEngine engine{{.registry = registry,
                           .page = page,
                           .proxy = proxy,
                           .control = control,
                           .store = store,
                           .clock = engine_clock}};
    FakeDevices devices;
    test::FakeProbes probes;
    UriPlayback playback{registry, engine, control, probes, proxy, clock, &devices, nullptr};

    void add(const std::string& id, std::string transport, std::string control_url = {}) {
        renderers::Renderer r;
        r.id = id;
        r.name = id;
        r.ip = "192.0.2." + std::to_string(registry.lock_or_terminate()->renderers.size() + 10);
        r.transport_type = std::move(transport);
        r.control_url = std::move(control_url);
        registry.lock_or_terminate()->renderers[id] = r;
    }
    PlayUriRequest request(std::string id, std::string uri) {
        return PlayUriRequest{std::move(id), std::move(uri), "T", "A", "B", 6, 200, std::nullopt, std::nullopt};
    }
};

TEST_F(UriPlaybackTest, RequestLevelFailuresRetryAfter500And1500Ms) {
    add("blu", "bluesound");
    devices.on_bluesound = [](const PlayUriRequest&) { return core::Status(core::fail("error sending request")); };
    auto r = playback.play_uri(request("blu", "http://h/a.flac"));
    ASSERT_FALSE(r);
    EXPECT_EQ(std::count_if(devices.calls.begin(), devices.calls.end(),
                            [](auto& c) { return c.starts_with("bluesound blu"); }),
              3);
    EXPECT_EQ(clock.slept(), (std::vector<core::Millis>{milliseconds(500), milliseconds(1500)}));
    devices.calls.clear();
    devices.on_bluesound = [](const PlayUriRequest&) { return core::Status(core::fail("UPnP error: 714")); };
    EXPECT_FALSE(playback.play_uri(request("blu", "http://h/b.flac")));
    EXPECT_EQ(std::count_if(devices.calls.begin(), devices.calls.end(),
                            [](auto& c) { return c.starts_with("bluesound blu"); }),
              1);
}

TEST_F(UriPlaybackTest, DuplicatesWhileAPlayIsInFlight) {
    add("blu", "bluesound");
    std::optional<core::Status> same, other;
    devices.on_bluesound = [&](const PlayUriRequest& req) {
        if (req.uri == "http://h/a.flac" && !same) {
            same = playback.play_uri(request("blu", "http://h/a.flac"));
            other = playback.play_uri(request("blu", "http://h/next.flac"));
        }
        return core::Status{};
    };
    ASSERT_TRUE(playback.play_uri(request("blu", "http://h/a.flac")));
    ASSERT_TRUE(same && other);
    EXPECT_TRUE(*same);  // the identical request is dropped as done
    ASSERT_FALSE(*other);  // a skip is not lost silently
    EXPECT_EQ(other->error().message, "play_uri: another play is starting on blu — this request was not started");
    EXPECT_EQ(std::count_if(devices.calls.begin(), devices.calls.end(),
                            [](auto& c) { return c.starts_with("bluesound"); }),
              1);
    // Nothing stays in flight: the same URI plays again at once.
    EXPECT_TRUE(playback.play_uri(request("blu", "http://h/a.flac")));
    EXPECT_EQ(std::count_if(devices.calls.begin(), devices.calls.end(),
                            [](auto& c) { return c.starts_with("bluesound"); }),
              2);
}

TEST_F(UriPlaybackTest, ZoneSwitchStopsThePreviousRendererOnly) {
    add("a", "upnp", "http://192.0.2.10/AVT");
    add("blu", "bluesound");
    registry.lock_or_terminate()->active_renderer_id = "a";
    ASSERT_TRUE(playback.play_uri(request("blu", "http://h/a.flac")));
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "Stop http://192.0.2.10/AVT"), 1);
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "blu");
    control.calls.clear();
    ASSERT_TRUE(playback.play_uri(request("blu", "http://h/b.flac")));
    EXPECT_TRUE(std::none_of(control.calls.begin(), control.calls.end(), [](auto& c) { return c.starts_with("Stop"); }));
    EXPECT_EQ(devices.calls.front(), "exclusive_stop");
}

TEST_F(UriPlaybackTest, UnknownRendererFailsWithoutTouchingADevice) {
    auto r = playback.play_uri(request("ghost", "http://h/a.flac"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Renderer ghost not found");
    EXPECT_TRUE(control.calls.empty());
}

TEST(SeekTarget, TwoDigitFields) {
    EXPECT_EQ(seek_target(2), "00:00:02");
    EXPECT_EQ(seek_target(90), "00:01:30");
    EXPECT_EQ(seek_target(3661), "01:01:01");
    EXPECT_EQ(seek_target(360000), "100:00:00");
}

// Against a scripted AVTransport renderer on loopback, through the strategy engine.
class IntegrationUriPlayback : public UriPlaybackTest {
  protected:
    void SetUp() override { renderers::allow_loopback_peers_for_tests(true); }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
};

TEST_F(IntegrationUriPlayback, PlaysSeeksAndStartsTheMonitor) {
    velmora::test::FakeAvTransport dev;
    dev.set_states({"STOPPED"});
    dev.on_action("Play", {"PLAYING"});
    UpnpRendererControl real;
    add("r", "upnp", dev.control_url());
    registry.lock_or_terminate()->renderers["r"].ip = "127.0.0.1";
    // The fixture's engine talks to the fake control; this one to the renderer.
    PlaybackEngine real_engine{{.registry = registry,
                                .page = page,
                                .proxy = proxy,
                                .control = real,
                                .store = store,
                                .clock = engine_clock}};
    UriPlayback uri{registry, real_engine, real, probes, proxy, clock, &devices, nullptr};
    auto req = request("r", "http://127.0.0.1:9/a.flac");
    req.start_seconds = 3661;
    auto r = uri.play_uri(req);
    ASSERT_TRUE(r) << r.error().message;
    const auto seeks = dev.bodies("Seek");
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NE(seeks[0].find("<Target>01:01:01</Target>"), std::string::npos);
    EXPECT_TRUE(real_engine.monitors().has_transport_monitor("r"));
    EXPECT_EQ(registry.lock_or_terminate()->active_renderer_id, "r");
    EXPECT_EQ(store.stored, (std::vector<std::pair<std::string, std::string>>{{"r", "\"FullMetadataProxied\""}}));
}

}  // namespace
}  // namespace velmora::playback

namespace velmora::playback {
namespace {

TEST_F(UriPlaybackTest, OpenHomeOnlyRendererPlaysItsPlaylistThroughTheProxyForHttps) {
    add("oh", "openhome");
    registry.lock_or_terminate()->renderers["oh"].openhome_playlist_url = "http://192.0.2.10/Playlist";
    proxy.live = 8888;
    auto req = request("oh", "https://cdn.example/a.flac");
    req.start_seconds = 30;
    auto r = playback.play_uri(req);
    ASSERT_FALSE(r);  // the fake playlist answers 501
    EXPECT_EQ(r.error().message, "OpenHome playback failed: SOAP error 501: Not Implemented");
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"register https://cdn.example/a.flac"}));
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "OpenHome"), 1);
    EXPECT_EQ(std::count(control.calls.begin(), control.calls.end(), "OpenHomeSeek 30"), 0);
}

}  // namespace
}  // namespace velmora::playback
