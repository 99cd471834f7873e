// The local transport handler: allowlist, argument keys and widths, answers.
#include "transport/local_transport.hpp"

#include <gtest/gtest.h>

#include "transport_fakes.hpp"

#include "renderers/peer_policy.hpp"
#include "support/checked_url.hpp"
#include "support/fake_avtransport.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {
namespace {

using test::NoHalts;
using test::NoWait;

// Wires a real handler and its command objects to one registered renderer, "r1", whose control and
// volume URLs lead to the fake device. Member order matters: the command objects are built from
// the members above them, and the handler from both. GoogleTest creates a new fixture for each
// test, so the counts of recorded device requests start from nothing.
class LocalTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        renderers::Renderer r;
        r.id = "r1";
        r.name = "Scripted";
        r.ip = "127.0.0.1";
        r.control_url = velmora::test::record_url(dev.control_url());
        r.volume_url = velmora::test::record_url(dev.volume_url());
        registry.lock_or_terminate()->renderers[r.id] = r;
    }
    // The switch is set through a free function and is not part of the fixture, so it has to be
    // turned off again for tests that run later in the same process.
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    velmora::test::FakeAvTransport dev;
    renderers::RendererState registry;
    upnp::GetVolumeSupport get_volume;
    NoHalts halts;
    NoWait wait;
    TransportCommands transport{registry, halts, nullptr, wait};
    // A volume change is sent after a delay; one millisecond keeps wait_idle() short.
    VolumeCommands volume{registry, get_volume, nullptr, VolumeTimings{.debounce = core::Millis{1}}};
    LocalTransportHandler handler{transport, volume};
};

TEST_F(LocalTransportTest, AnswersAndRefusals) {
    // dispatch() gives an HTTP-like status and a JSON body, while run() gives the bare result or
    // error. This call uses the snake_case key, and "resume" has to reach the device as a Play
    // action.
    auto a = handler.dispatch("resume", core::Json{{"renderer_id", "r1"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"result":null})");
    EXPECT_EQ(dev.bodies("Play").size(), 1u);
    a = handler.dispatch("reboot", core::Json{{"rendererId", "r1"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body.dump(), R"({"error":"unsupported local transport command: reboot","ok":false})");
    // The relay and the bridge call run(): the allowlist holds there too.
    EXPECT_EQ(handler.run("rename_renderer", core::Json{{"rendererId", "r1"}}).error().message,
              "unsupported local transport command: rename_renderer");
    // camelCase wins; its wrong type makes the argument absent.
    EXPECT_EQ(handler.run("stop", core::Json{{"rendererId", 5}, {"renderer_id", "r1"}}).error().message,
              "missing rendererId");
    // The string "30" is not converted to a number. A value of the wrong type gives the same
    // message as an absent one.
    EXPECT_EQ(handler.run("set_volume", core::Json{{"rendererId", "r1"}, {"volume", "30"}}).error().message,
              "missing volume");
    EXPECT_EQ(handler.run("seek", core::Json{{"rendererId", "r1"}, {"seconds", -1}}).error().message,
              "missing seconds");
    a = handler.dispatch("get_volume", core::Json{{"rendererId", "r1"}});
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"result":25})");
}

// Keeps the calls of all three methods in one list, so a test can check their order and their
// decoded arguments together.
struct RecordingStreams : LocalStreamPlays {
    std::vector<std::pair<std::string, playback::PlayUriRequest>> calls;
    core::Status play_uri(const playback::PlayUriRequest& r) override {
        calls.emplace_back("play_uri", r);
        return {};
    }
    core::Status set_next_uri(const playback::PlayUriRequest& r) override {
        calls.emplace_back("set_next_uri", r);
        return {};
    }
    core::Status clear_next_uri(const std::string& id) override {
        // This method receives only an id, so it is wrapped in an otherwise default request to fit
        // the list. Recording comes before the failure for "gone", so a failed call is counted
        // too.
        calls.emplace_back("clear_next_uri", playback::PlayUriRequest{.renderer_id = id});
        if (id == "gone") return core::fail("Renderer gone not found");
        return {};
    }
};

TEST_F(LocalTransportTest, StreamCommandsReadBothKeyFormsAndTheirDefaults) {
    RecordingStreams streams;
    // Shares the fixture's command objects but adds the streams. The fixture's own handler has
    // none, which the last check of this test relies on.
    LocalTransportHandler with_streams{transport, volume, nullptr, nullptr, &streams};
    ASSERT_TRUE(with_streams.run("play_uri", core::Json{{"renderer_id", "r1"},
                                                        {"uri", "http://h/a.flac"},
                                                        {"format_id", 5},
                                                        {"art_url", "http://h/a.jpg"},
                                                        {"start_seconds", 30}}));
    auto a = with_streams.dispatch("set_next_uri", core::Json{{"rendererId", "r1"},
                                                              {"uri", "http://h/b.flac"},
                                                              {"title", "B"},
                                                              {"durationSecs", 200},
                                                              {"startSeconds", 9}});
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"result":null})");
    ASSERT_TRUE(with_streams.run("clear_next_uri", core::Json{{"rendererId", "r1"}}));
    EXPECT_EQ(with_streams.dispatch("clear_next_uri", core::Json{{"rendererId", "gone"}}).body.dump(),
              R"({"error":"Renderer gone not found","ok":false})");
    // One play_uri, one set_next_uri and two clear_next_uri calls, the second of which failed.
    ASSERT_EQ(streams.calls.size(), 4u);
    const auto& [play, p] = streams.calls[0];
    EXPECT_EQ(play, "play_uri");
    EXPECT_EQ(p.renderer_id, "r1");
    EXPECT_EQ(p.uri, "http://h/a.flac");
    EXPECT_EQ(p.title, "");  // absent texts are empty, absent numbers 0
    EXPECT_EQ(p.format_id, 5u);
    EXPECT_EQ(p.duration_secs, 0u);
    EXPECT_EQ(p.art_url, "http://h/a.jpg");
    EXPECT_EQ(p.start_seconds, 30u);
    const auto& [next, n] = streams.calls[1];
    EXPECT_EQ(next, "set_next_uri");
    EXPECT_EQ(n.title, "B");
    EXPECT_EQ(n.format_id, 0u);
    EXPECT_EQ(n.duration_secs, 200u);
    // An absent art_url stays unset, whereas the absent format_id above became 0.
    EXPECT_FALSE(n.art_url);
    // The request did carry startSeconds 9, so this shows that the value is ignored, not that it
    // was never sent.
    EXPECT_FALSE(n.start_seconds);  // a next track has no start position
    EXPECT_EQ(streams.calls[2].first, "clear_next_uri");
    EXPECT_EQ(streams.calls[2].second.renderer_id, "r1");
    // The renderer is decoded first, then the URI.
    EXPECT_EQ(with_streams.run("play_uri", core::Json::object()).error().message, "missing rendererId");
    EXPECT_EQ(with_streams.run("set_next_uri", core::Json{{"rendererId", "r1"}}).error().message,
              "missing uri");
    // Still four: the two calls refused for missing arguments never reached the streams.
    EXPECT_EQ(streams.calls.size(), 4u);
    // Without the stream subsystem the commands are unsupported, not dropped.
    EXPECT_EQ(handler.run("play_uri", core::Json{{"rendererId", "r1"}, {"uri", "u"}}).error().message,
              "unsupported local transport command: play_uri");
}

// A value wider than its argument is refused, not cut to its low bits.
TEST_F(LocalTransportTest, ValuesWiderThanTheArgumentAreInvalid) {
    // Cut to eight bits, 300 would become 44 (300 - 256), which looks like an ordinary volume and
    // would hide the mistake.
    EXPECT_EQ(handler.run("set_volume", core::Json{{"rendererId", "r1"}, {"volume", 300}}).error().message,
              "missing volume");
    // 4294967296 is 2 to the power 32, so its low 32 bits are all zero: a cut value would quietly
    // seek to the start of the track.
    EXPECT_EQ(
        handler.run("seek", core::Json{{"rendererId", "r1"}, {"seconds", 4294967296ll}}).error().message,
        "missing seconds");
    ASSERT_TRUE(handler.run("set_volume", core::Json{{"rendererId", "r1"}, {"volume", 80}}));
    // run() may return before the delayed change has been sent, so the device's requests are read
    // only after the queue is idle.
    volume.wait_idle();
    const auto b = dev.bodies("SetVolume");
    // Exactly one request also proves that the refused 300 sent nothing to the device.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("<DesiredVolume>80</DesiredVolume>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::transport
