// Volume reads and debounced changes against a scripted renderer, and the
// RAAT breaker through a scripted RAAT client.
#include "transport/volume_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "devices/raat_client.hpp"
#include "renderers/device_connect.hpp"
#include "renderers/peer_policy.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/fake_avtransport.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "upnp/rendering_control.hpp"

namespace velmora::transport {
namespace {

struct ScriptedRaat : RaatVolumeClient {
    std::mutex m;
    std::vector<std::string> calls;
    core::Error set_error;                   // empty message: success
    std::optional<std::uint16_t> only_port;  // set_error applies to this port only
    std::optional<std::uint16_t> rediscovered;
    core::Result<std::uint32_t> get_volume(const std::string&, std::uint16_t p) override {
        std::lock_guard lk(m);
        calls.push_back(fmt::format("get:{}", p));
        if (!set_error.message.empty()) return std::unexpected(set_error);
        return 7u;
    }
    core::Status set_volume(const std::string&, std::uint16_t p, std::uint32_t v) override {
        std::lock_guard lk(m);
        calls.push_back(fmt::format("set:{}:{}", p, v));
        if (!set_error.message.empty() && (!only_port || *only_port == p)) return std::unexpected(set_error);
        return {};
    }
    std::optional<std::uint16_t> rediscover_port(const std::string&) override {
        std::lock_guard lk(m);
        calls.push_back("rediscover");
        return rediscovered;
    }
};

class VolumeCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderers::allow_loopback_peers_for_tests(true);
        add_renderer("r1", "Scripted", dev);
    }
    void add_renderer(const std::string& id, const std::string& name,
                      velmora::test::FakeAvTransport& device) {
        renderers::Renderer r;
        r.id = id;
        r.name = name;
        r.ip = "127.0.0.1";
        r.control_url = test::record_url(device.control_url());
        r.volume_url = test::record_url(device.volume_url());
        registry.lock_or_terminate()->renderers[r.id] = r;
    }
    void TearDown() override { renderers::allow_loopback_peers_for_tests(false); }
    std::vector<std::string> desired() {
        std::vector<std::string> out;
        for (const auto& b : dev.bodies("SetVolume")) {
            auto a = b.find("<DesiredVolume>") + 15;
            out.push_back(b.substr(a, b.find("</DesiredVolume>") - a));
        }
        return out;
    }
    velmora::test::TempEnv env;
    velmora::test::FakeAvTransport dev;
    renderers::RendererState registry;
    upnp::GetVolumeSupport get_volume;
};

TEST_F(VolumeCommandsTest, BurstBecomesOneSetVolumeWithTheLastValue) {
    VolumeCommands vol{registry, get_volume, nullptr};
    const auto before = std::chrono::steady_clock::now();
    for (std::uint32_t v : {10u, 20u, 30u}) {
        vol.schedule_volume_change("r1", v);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(50));  // the slider's pace, not a wait for a result
    }
    EXPECT_GT(vol.grace_until_ms(), 0u);
    vol.wait_idle();
    EXPECT_EQ(desired(), (std::vector<std::string>{"30"}));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
    // Above 100 is sent as 100; a group control URL is rewritten.
    ASSERT_TRUE(vol.apply_volume("r1", 150));
    EXPECT_EQ(desired().back(), "100");
}

// A change asked for while the previous one is still being answered waits
// for that answer: the two never overlap, and the renderer ends on the last.
TEST_F(VolumeCommandsTest, AChangeDuringASlowApplicationWaitsForIt) {
    struct Arrival {
        std::string volume;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex m;
    std::vector<Arrival> arrivals;
    constexpr auto kSlow = std::chrono::milliseconds(1000);
    velmora::test::HttpServer slow;
    slow.route("POST", "/rc", [&](const velmora::test::HttpServerRequest& r) {
        auto a = r.body.find("<DesiredVolume>") + 15;
        std::lock_guard lk(m);
        arrivals.push_back(
            {r.body.substr(a, r.body.find("</DesiredVolume>") - a), std::chrono::steady_clock::now()});
        auto answer = velmora::test::HttpServerResponse::text(200, "<ok/>", "text/xml");
        if (arrivals.size() == 1) answer.delay = kSlow;  // the first answer is slow
        return answer;
    });
    registry.lock_or_terminate()->renderers["r1"].volume_url = test::record_url(slow.url("/rc"));
    VolumeCommands vol{registry, get_volume, nullptr};
    vol.schedule_volume_change("r1", 10);
    ASSERT_TRUE(velmora::test::eventually([&] {
        std::lock_guard lk(m);
        return !arrivals.empty();
    }));
    vol.schedule_volume_change("r1", 20);  // while the first is unanswered
    vol.wait_idle();
    std::lock_guard lk(m);
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].volume, "10");
    EXPECT_EQ(arrivals[1].volume, "20");
    // The second was sent only after the first's answer had been delayed in full.
    EXPECT_GE(arrivals[1].at - arrivals[0].at, kSlow);
}

// A renderer that never answers holds up no other renderer's change.
TEST_F(VolumeCommandsTest, AStalledRendererDoesNotDelayAnotherRenderersChange) {
    VolumeTimings timings;
    timings.soap.request = std::chrono::minutes(10);  // only the end of the test frees the stalled call
    VolumeCommands vol{registry, get_volume, nullptr, timings};
    // Declared after `vol`: stopping it first cuts the stalled call short.
    velmora::test::HttpServer stalled;
    std::atomic<int> reached{0};
    stalled.route("POST", "/rc", [&](const velmora::test::HttpServerRequest&) {
        ++reached;
        auto answer = velmora::test::HttpServerResponse::text(200, "<ok/>", "text/xml");
        answer.stall = true;
        return answer;
    });
    velmora::test::FakeAvTransport fast;
    add_renderer("r2", "Fast", fast);
    registry.lock_or_terminate()->renderers["r1"].volume_url = test::record_url(stalled.url("/rc"));
    vol.schedule_volume_change("r1", 10);
    ASSERT_TRUE(velmora::test::eventually([&] { return reached.load() == 1; }));
    vol.schedule_volume_change("r2", 30);
    ASSERT_TRUE(velmora::test::eventually([&] { return fast.bodies("SetVolume").size() == 1; },
                                          std::chrono::seconds(20)))
        << "the second renderer's change waited behind the stalled one";
    EXPECT_NE(fast.bodies("SetVolume")[0].find("<DesiredVolume>30</DesiredVolume>"), std::string::npos);
    EXPECT_EQ(reached.load(), 1);
}

TEST_F(VolumeCommandsTest, GroupRenderingControlRewrite) {
    EXPECT_EQ(rewrite_group_rendering_control("http://h/GroupRenderingControl/x/GroupRenderingControl"),
              "http://h/RenderingControl/x/RenderingControl");
    EXPECT_EQ(rewrite_group_rendering_control("http://h/RenderingControl"), "http://h/RenderingControl");
}

TEST_F(VolumeCommandsTest, ReadsAndRefusals) {
    VolumeCommands vol{registry, get_volume, nullptr};
    dev.set_volume_text(" 250 ");
    EXPECT_EQ(vol.get_volume("r1").value_or(0), 100u);
    dev.set_volume_text("-5");
    EXPECT_EQ(vol.get_volume("r1").error().message, "Could not parse CurrentVolume from response");
    EXPECT_EQ(vol.get_volume("nope").error().message, "Renderer nope not found");
    EXPECT_EQ(vol.apply_volume("nope", 5).error().message, "Renderer nope not found");
    registry.lock_or_terminate()->renderers["r1"].transport_type = renderers::Family::LocalNative;
    EXPECT_EQ(vol.apply_volume("r1", 5).error().message,
              "Volume control is not available for local output device 'Scripted'");
}

// A family this program does not know is refused, never driven over
// RenderingControl as if it were UPnP.
TEST_F(VolumeCommandsTest, UnknownFamilyIsRefusedAndNeverDrivenAsUpnp) {
    VolumeCommands vol{registry, get_volume, nullptr};
    registry.lock_or_terminate()->renderers["r1"].transport_type =
        renderers::TransportType::from_text("sonos-s2");
    const auto read = vol.get_volume("r1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, renderers::kUnknownRendererFamily);
    for (const auto& set : {vol.apply_volume("r1", 5), vol.execute_volume("r1", 5)}) {
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().code, renderers::kUnknownRendererFamily);
        EXPECT_EQ(set.error().message,
                  "Renderer 'Scripted' has transport type 'sonos-s2', which this version cannot drive");
    }
    EXPECT_TRUE(dev.actions().empty());
}

// A RAAT failure counts as a dead port by its code; its words decide nothing.
TEST(RaatConnectFailure, ByCode) {
    const struct {
        core::Error error;
        bool dead;
    } cases[] = {
        {{"RAAT connect timeout: 10.0.0.2:9000", renderers::kConnectTimedOut}, true},
        {{"RAAT connect failed (10.0.0.2:9000): Connection refused", renderers::kConnectionRefused}, true},
        {{"RAAT connect failed (10.0.0.2:9000): Connection reset by peer", renderers::kConnectionReset},
         true},
        {{"the player went away", renderers::kConnectionRefused}, true},
        {{"RAAT connect failed (10.0.0.2:9000): No route to host", renderers::kHostUnreachable}, true},
        {{"RAAT connect failed (x): connect refused: peer address not allowed (x)", renderers::kPeerRefused},
         true},
        {{"RAAT read response failed: RAAT read length timeout", std::string(devices::kRaatReadTimeout)},
         true},
        {{"RAAT write keepalive: Connection reset by peer", std::string(devices::kRaatConnectionReset)},
         true},
        {{"RAAT update_volume refused: ScriptError", std::string(devices::kRaatScriptRefused)}, true},
        {{"RAAT connect failed (x): Connection refused", ""}, false},
        {{"RAAT read timeout", ""}, false},
        {{"RAAT: all get_volume scripts failed for 10.0.0.2:9000", ""}, false},
        {{"RAAT write keepalive: Broken pipe", std::string(devices::kRaatSocketError)}, false},
        {{"RAAT read response failed: RAAT invalid frame_len: 4", std::string(devices::kRaatInvalidFrame)},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_connect_failure(c.error), c.dead) << c.error.message;
}

TEST_F(VolumeCommandsTest, DeadRaatPortIsSkippedUntilTheBreakerCloses) {
    registry.lock_or_terminate()->renderers["r1"].raat_port = 9000;
    ScriptedRaat raat;
    raat.set_error = {"connection refused", renderers::kConnectionRefused};
    VolumeCommands vol{registry, get_volume, &raat, VolumeTimings{.breaker_open = core::Seconds{30}}};
    ASSERT_TRUE(vol.apply_volume("r1", 40));  // RAAT dead, UPnP used
    EXPECT_EQ(raat.calls, (std::vector<std::string>{"set:9000:40", "rediscover"}));
    EXPECT_FALSE(registry.lock_or_terminate()->renderers["r1"].raat_port.has_value());
    registry.lock_or_terminate()->renderers["r1"].raat_port = 9000;
    raat.calls.clear();
    ASSERT_TRUE(vol.apply_volume("r1", 41));
    EXPECT_TRUE(raat.calls.empty());  // breaker open
    EXPECT_EQ(desired(), (std::vector<std::string>{"40", "41"}));
    // A non-connect RAAT failure answers get_volume with its text.
    VolumeCommands fresh{registry, get_volume, &raat};
    raat.set_error = core::Error("bad answer");
    EXPECT_EQ(fresh.get_volume("r1").error().message, "bad answer");
}

// The group's volume kick and the page's volume commands each keep their
// own RAAT breaker: a dead port seen by one is still tried by the other.
TEST_F(VolumeCommandsTest, TheGroupExecutorKeepsABreakerOfItsOwn) {
    registry.lock_or_terminate()->renderers["r1"].raat_port = 9000;
    ScriptedRaat raat;
    raat.set_error = {"connection refused", renderers::kConnectionRefused};
    raat.rediscovered = 9000;  // the same dead port again: retried, then marked
    VolumeCommands vol{registry, get_volume, &raat};
    EXPECT_EQ(vol.grace_until_ms(), 0u);
    ASSERT_TRUE(vol.execute_volume("r1", 40));  // RAAT dead, UPnP used
    EXPECT_GT(vol.grace_until_ms(), 0u);        // volume polls hold off
    EXPECT_EQ(raat.calls, (std::vector<std::string>{"set:9000:40", "rediscover", "set:9000:40"}));
    raat.calls.clear();
    ASSERT_TRUE(vol.execute_volume("r1", 41));
    EXPECT_TRUE(raat.calls.empty());  // the executor's breaker is open
    ASSERT_TRUE(vol.apply_volume("r1", 42));
    EXPECT_EQ(raat.calls, (std::vector<std::string>{"set:9000:42", "rediscover", "set:9000:42"}));
    raat.calls.clear();
    ASSERT_TRUE(vol.apply_volume("r1", 43));
    EXPECT_TRUE(raat.calls.empty());  // now the commands' breaker is open too
    EXPECT_EQ(desired(), (std::vector<std::string>{"40", "41", "42", "43"}));
}

// The group's volume kick: a dead RAAT port is found again, a connection
// failure opens the breaker, other RAAT errors fall through, a Roon Ready
// device without a port is probed at most every 30 s, 150 is sent as 100.
TEST_F(VolumeCommandsTest, VolumeExecutionPathsAndTheirLines) {
    ScriptedRaat raat;
    VolumeCommands vol{registry, get_volume, &raat};
    auto set = [&](auto&& edit) { edit(registry.lock_or_terminate()->renderers["r1"]); };

    // A refused port, a new one found that takes the volume: no breaker left.
    set([](auto& r) { r.raat_port = 9000; });
    raat.set_error = {"connection refused", renderers::kConnectionRefused};
    raat.only_port = 9000;
    raat.rediscovered = 9100;
    ASSERT_TRUE(vol.execute_volume("r1", 150));
    ASSERT_TRUE(vol.execute_volume("r1", 20));
    EXPECT_EQ(raat.calls,
              (std::vector<std::string>{"set:9000:100", "rediscover", "set:9100:100", "set:9100:20"}));
    EXPECT_TRUE(desired().empty());

    // The same refusal twice within the breaker's time: RAAT is skipped.
    raat.calls.clear();
    raat.only_port = 9100;
    raat.rediscovered = std::nullopt;
    ASSERT_TRUE(vol.execute_volume("r1", 30));  // re-discovery finds nothing: port cleared, UPnP
    EXPECT_FALSE(registry.lock_or_terminate()->renderers["r1"].raat_port.has_value());
    set([](auto& r) { r.raat_port = 9100; });
    ASSERT_TRUE(vol.execute_volume("r1", 31));
    EXPECT_EQ(raat.calls, (std::vector<std::string>{"set:9100:30", "rediscover"}));

    // Not a connection failure: UPnP, no breaker entry.
    VolumeCommands other{registry, get_volume, &raat};
    raat.calls.clear();
    raat.set_error = core::Error("script error");
    ASSERT_TRUE(other.execute_volume("r1", 32));
    ASSERT_TRUE(other.execute_volume("r1", 33));
    EXPECT_EQ(raat.calls, (std::vector<std::string>{"set:9100:32", "set:9100:33"}));

    // Roon Ready without a port: probed once, then on cooldown.
    VolumeCommands third{registry, get_volume, &raat};
    raat.calls.clear();
    set([](auto& r) {
        r.raat_port.reset();
        r.is_roon_ready = true;
    });
    ASSERT_TRUE(third.execute_volume("r1", 34));
    ASSERT_TRUE(third.execute_volume("r1", 35));
    EXPECT_EQ(raat.calls, (std::vector<std::string>{"rediscover"}));
    EXPECT_TRUE(registry.lock_or_terminate()->renderers["r1"].raat_probed);

    // A group volume URL goes to the plain service.
    set([&](auto& r) {
        r.is_roon_ready = false;
        r.volume_url = test::record_url(dev.server().url("/GroupRenderingControl/control"));
    });
    ASSERT_TRUE(third.execute_volume("r1", 36));  // the fake answers RenderingControl only
    EXPECT_EQ(desired(), (std::vector<std::string>{"30", "31", "32", "33", "34", "35", "36"}));

    VolumeCommands unknown{registry, get_volume, &raat};
    EXPECT_EQ(unknown.execute_volume("nope", 5).error().message, "Renderer nope not found");
    EXPECT_GT(unknown.grace_until_ms(), 0u);  // volume polls hold off all the same
    const auto log = velmora::test::captured_text_log();
    for (const char* line :
         {"[volume] execute_volume: device=r1 (Scripted) vol=150 ip=127.0.0.1 transport=upnp "
          "raat_port=Some(9000) "
          "is_roon_ready=false raat_probed=false fixed_volume=false",
          "[volume] RAAT failed on 127.0.0.1:9000 (connection refused) — marking dead, re-discovering...",
          "[volume] RAAT port 9000 → 9100 — retrying",
          "[volume] RAAT re-discovery found no port for 127.0.0.1 — clearing raat_port",
          "[volume] RAAT non-connect error: script error — falling through",
          "[volume] raat_port=None but is_roon_ready=true, should_probe=true",
          "[volume] RAAT probe on cooldown for r1",
          "[volume] RAAT probe failed for 127.0.0.1 — falling through to UPnP SOAP"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("[volume] → UPnP SOAP path: " + dev.volume_url()), std::string::npos);
}

}  // namespace
}  // namespace velmora::transport
