// A RAAT device's control port found again and its volume probed, against
// fake devices on loopback addresses of their own: the SOOD answer wins, a
// silent SOOD leaves the get_info validation of the port table, and a volume
// read that keeps failing waits 10 s, then 300 s (a test clock) before it is
// sent again.
#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime.hpp"
#include "devices/raat_client.hpp"
#include "devices/run_here.hpp"
#include "discovery/raat_probe.hpp"
#include "discovery/raat_rediscovery.hpp"
#include "renderers/renderer_state.hpp"
#include "support/captured_log.hpp"
#include "support/checked_url.hpp"
#include "support/fake_raat.hpp"
#include "support/loopback_peers.hpp"

namespace velmora::discovery {
namespace {

using namespace std::chrono_literals;
using test::RaatAnswer;

// A SOOD port no other test uses, on addresses no other test uses.
constexpr std::uint16_t kSood = 19003;

RaatRediscoverySettings quick(std::vector<std::uint16_t> ports = {}) {
    return RaatRediscoverySettings{
        .sood_first = 150ms, .sood_second = 250ms, .sood_port = kSood, .probe_ports = std::move(ports)};
}

std::uint16_t closed_port(const std::string& address) {
    test::FakeRaatDevice gone({.address = address});
    return gone.port();
}

TEST(RaatRediscovery, SoodFirstThenThePortTable) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    core::Runtime runtime{"raat-search-rt", 1, 4};
    devices::RaatClient raat;
    {
        test::FakeRaatDevice dev(
            {.address = "127.61.7.9", .sood_port = kSood, .sood_tcp_port = 36000, .tcp = false});
        EXPECT_EQ(devices::run_here(rediscover_raat_port(runtime, raat, "127.61.7.9", quick())), 36000);
        EXPECT_EQ(dev.sood_queries(), 2u);  // both attempts ran to their end
    }
    // SOOD answers without a port: the table is probed, in its order.
    auto success = [](const test::RaatRequest&) { return RaatAnswer::reply(R"({"status":"Success"})"); };
    test::FakeRaatDevice sood_only({.address = "127.61.7.11", .sood_port = kSood, .tcp = false});
    test::FakeRaatDevice second({.address = "127.61.7.11"}, success);
    test::FakeRaatDevice first({.address = "127.61.7.11"}, success);
    const auto dead = closed_port("127.61.7.11");
    EXPECT_EQ(devices::run_here(rediscover_raat_port(runtime, raat, "127.61.7.11",
                                                     quick({dead, first.port(), second.port()}))),
              first.port());
    EXPECT_EQ(sood_only.sood_queries(), 2u);
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].payload, R"({"request":"get_info"})");

    // Neither a request-typed reply nor a body without "Success" in quotes counts.
    test::FakeRaatDevice wrong_type({.address = "127.61.7.11"}, [](const test::RaatRequest&) {
        RaatAnswer a = RaatAnswer::reply(R"({"status":"Success"})");
        a.type = 0x80000001;
        return a;
    });
    test::FakeRaatDevice unquoted({.address = "127.61.7.11"},
                                  [](const test::RaatRequest&) { return RaatAnswer::reply("{Success}"); });
    EXPECT_EQ(devices::run_here(rediscover_raat_port(runtime, raat, "127.61.7.11",
                                                     quick({wrong_type.port(), unquoted.port(), dead}))),
              std::nullopt);
    EXPECT_NE(
        test::captured_text_log().find("RAAT: no RAAT port found on 127.61.7.11 after SOOD + TCP probe"),
        std::string::npos);
}

TEST(RaatCapabilityProbe, VolumeProbeBacksOffTenThenThreeHundredSeconds) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    core::Runtime runtime{"raat-probe-rt", 1, 4};
    devices::RaatClient raat;
    std::atomic<bool> answers{false};
    test::FakeRaatDevice device({.address = "127.61.7.10"}, [&](const test::RaatRequest&) {
        return answers ? RaatAnswer::reply(R"({"value":30})") : RaatAnswer::drop();
    });
    test::FakeRaatDevice sood(
        {.address = "127.61.7.10", .sood_port = kSood, .sood_tcp_port = device.port(), .tcp = false});
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<long> seconds{0};
    RaatProbeBackoff backoff([&] { return t0 + std::chrono::seconds(seconds.load()); });
    RaatCapabilityProbe probe(runtime, raat, backoff, nullptr, quick());
    const std::string key = "127.61.7.10:" + std::to_string(device.port());

    struct Step {
        long at;
        bool device_answers;
        std::size_t new_requests;  // volume script connections sent
        std::optional<std::uint32_t> failures;
    };
    const Step steps[] = {
        {0, false, 4, 1},    // first failure: 10 s
        {5, false, 0, 1},    // still waiting
        {11, false, 4, 2},   // second failure: 300 s
        {310, false, 0, 2},  // still waiting
        {312, false, 4, 3},  // third: 300 s again
        {613, true, 1, std::nullopt},
    };
    for (const auto& s : steps) {
        seconds = s.at;
        answers = s.device_answers;
        const auto before = device.requests().size();
        const auto r = probe.probe_raat_get_volume("127.61.7.10", "Study", "uuid:study", true);
        EXPECT_EQ(r.raat_port, device.port()) << s.at;
        EXPECT_TRUE(r.raat_probed) << s.at;
        EXPECT_FALSE(r.fixed_volume);
        EXPECT_EQ(device.requests().size() - before, s.new_requests) << s.at;
        EXPECT_EQ(backoff.failures(key), s.failures) << s.at;
    }
    EXPECT_NE(
        test::captured_text_log().find("RAAT get_volume probe backoff active for " + key + " (failures=1)"),
        std::string::npos);
}

TEST(RaatCapabilityProbe, SkipsWithoutTrafficWhenNotNeeded) {
    test::LoopbackPeers loopback;  // the fake players listen on loopback
    core::Runtime runtime{"raat-probe-rt", 1, 2};
    devices::RaatClient raat;
    RaatProbeBackoff backoff;
    renderers::RendererState state;
    {
        auto t = state.lock_or_terminate();
        renderers::Renderer r;
        r.id = "uuid:known";
        r.ip = "127.61.7.12";
        r.location = renderers::DeviceUrl::location("http://127.61.7.12:1400/d.xml");
        r.control_url = test::record_url("http://127.61.7.12:1400/ctl");
        r.can_play = true;
        r.raat_port = 9100;
        r.fixed_volume = true;
        t->renderers[r.id] = r;
    }
    test::FakeRaatDevice sood(
        {.address = "127.61.7.12", .sood_port = kSood, .sood_tcp_port = 9200, .tcp = false});
    RaatCapabilityProbe probe(runtime, raat, backoff, &state, quick());
    const auto known = probe.probe_raat_get_volume("127.61.7.12", "Known", "uuid:known", true);
    EXPECT_EQ(known.raat_port, 9100);
    EXPECT_TRUE(known.raat_probed);
    EXPECT_TRUE(known.fixed_volume);
    const auto not_ready = probe.probe_raat_get_volume("127.61.7.12", "Other", "uuid:other", false);
    EXPECT_FALSE(not_ready.raat_probed);
    EXPECT_FALSE(not_ready.raat_port);
    const auto no_ip = probe.probe_raat_get_volume("", "Nameless", "uuid:x", true);
    EXPECT_FALSE(no_ip.raat_probed);
    EXPECT_EQ(sood.sood_queries(), 0u);
}

}  // namespace
}  // namespace velmora::discovery
