// The local transport handler: allowlist, argument keys and widths, answers.
#include "transport/local_transport.hpp"

#include <gtest/gtest.h>

#include "transport_fakes.hpp"

#include "renderers/peer_policy.hpp"
#include "support/fake_avtransport.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {
namespace {

using test::NoHalts;
using test::NoWait;

class LocalTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        upnp::reset_get_volume_unsupported_hosts();
        renderers::Renderer r;
        r.id = "r1";
        r.name = "Scripted";
        r.ip = "127.0.0.1";
        r.control_url = dev.control_url();
        r.volume_url = dev.volume_url();
        registry.lock_or_terminate()->renderers[r.id] = r;
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    velmora::test::FakeAvTransport dev;
    renderers::RendererState registry;
    NoHalts halts;
    NoWait wait;
    TransportCommands transport{registry, halts, nullptr, wait};
    VolumeCommands volume{registry, nullptr, VolumeTimings{.debounce = core::Millis{1}}};
    LocalTransportHandler handler{transport, volume};
};

TEST_F(LocalTransportTest, AnswersAndRefusals) {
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
    EXPECT_EQ(handler.run("set_volume", core::Json{{"rendererId", "r1"}, {"volume", "30"}}).error().message,
              "missing volume");
    EXPECT_EQ(handler.run("seek", core::Json{{"rendererId", "r1"}, {"seconds", -1}}).error().message,
              "missing seconds");
    a = handler.dispatch("get_volume", core::Json{{"rendererId", "r1"}});
    EXPECT_EQ(a.body.dump(), R"({"ok":true,"result":25})");
}

// A value wider than its argument is refused, not cut to its low bits.
TEST_F(LocalTransportTest, ValuesWiderThanTheArgumentAreInvalid) {
    EXPECT_EQ(handler.run("set_volume", core::Json{{"rendererId", "r1"}, {"volume", 300}}).error().message,
              "missing volume");
    EXPECT_EQ(handler.run("seek", core::Json{{"rendererId", "r1"}, {"seconds", 4294967296ll}}).error().message,
              "missing seconds");
    ASSERT_TRUE(handler.run("set_volume", core::Json{{"rendererId", "r1"}, {"volume", 80}}));
    volume.wait_idle();
    const auto b = dev.bodies("SetVolume");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(b[0].find("<DesiredVolume>80</DesiredVolume>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::transport
