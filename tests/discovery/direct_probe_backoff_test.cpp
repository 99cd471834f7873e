// The direct description probe's back-off while nothing answers: its
// schedule on a fake clock, and an idle discovery loop sweeping a network
// namespace, whose own TCP counters count the probe's connects.
#include "discovery/direct_probe_backoff.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "core/runtime.hpp"
#include "devices/poll_monitors.hpp"
#include "discovery/bluesound_discovery.hpp"
#include "discovery/discovery.hpp"
#include "fakes.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::discovery {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    core::SteadyTime now{};
    core::Clock clock{.steady = [this] { return now; }};
};

const ProbedNetworks kHome{{{0xC0A80114u, 24}}, 0xC0A80114u};    // 192.168.1.20/24
const ProbedNetworks kOffice{{{0x0A000005u, 24}}, 0x0A000005u};  // 10.0.0.5/24

// After the start-up passes find nothing, the wait between probes doubles up
// to ten minutes; new networks, a refresh or a renderer bring every pass back.
TEST(DirectProbeBackoff, DoublesWhileNothingAnswersAndReturnsOnANetworkChange) {
    FakeClock t;
    DirectProbeBackoff b(t.clock, 30s, 600s);
    EXPECT_TRUE(b.probe_due(true, kHome));  // not backed off yet
    b.after_pass(false, true);              // the last start-up pass found nothing
    const struct {
        core::Millis wait;  // the gap before the next probe
    } steps[] = {{60s}, {120s}, {240s}, {480s}, {600s}, {600s}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.wait.count());
        EXPECT_EQ(b.current_gap(), s.wait);
        t.now += s.wait - 1s;
        EXPECT_FALSE(b.probe_due(true, kHome));
        b.after_pass(false, false);  // a pass without the probe changes nothing
        t.now += 1s;
        EXPECT_TRUE(b.probe_due(true, kHome));
        b.after_pass(false, true);
    }
    // Backed off for ten minutes: the next pass on another network probes.
    t.now += 30s;
    EXPECT_FALSE(b.probe_due(true, kHome));
    EXPECT_TRUE(b.probe_due(true, kOffice));
    EXPECT_EQ(b.current_gap(), 30s);
    b.after_pass(false, true);
    EXPECT_EQ(b.current_gap(), 60s);

    // A user's refresh.
    t.now += 30s;
    EXPECT_FALSE(b.probe_due(true, kOffice));
    b.reset();
    EXPECT_TRUE(b.probe_due(true, kOffice));
    b.after_pass(false, true);
    b.after_pass(false, true);
    EXPECT_EQ(b.current_gap(), 120s);

    // A renderer found by the pass, or registered before the next one.
    b.after_pass(true, true);
    EXPECT_EQ(b.current_gap(), 30s);
    EXPECT_TRUE(b.probe_due(true, kOffice));
    b.after_pass(false, true);
    EXPECT_FALSE(b.probe_due(false, kOffice));  // a renderer: Standard, no probe
    EXPECT_TRUE(b.probe_due(true, kOffice));
}

// The namespace's address is one host of the swept /24: each probe sends it
// one SYN per candidate port (each BluOS sweep one to port 11000), and the
// closed ports answer with resets.
std::uint64_t resets_sent(velmora::test::NetnsHarness& ns) {
    const auto n = ns.tcp_counter("OutRsts");
    EXPECT_TRUE(n) << "no OutRsts counter in the namespace";
    return n.value_or(0);
}

struct NullPage final : core::EventSink {
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// The networks the test's discovery sees, switched by the test.
class SwitchableLan final : public LanInterfaces {
  public:
    explicit SwitchableLan(std::vector<std::pair<std::string, LanAddress>> adapters)
        : current_(std::make_unique<FixedLanInterfaces>(std::move(adapters))) {}
    void switch_to(std::vector<std::pair<std::string, LanAddress>> adapters) {
        std::lock_guard lk(m_);
        current_ = std::make_unique<FixedLanInterfaces>(std::move(adapters));
    }
    std::vector<LanAddress> list_lan_ipv4_interfaces() override {
        std::lock_guard lk(m_);
        return current_->list_lan_ipv4_interfaces();
    }
    std::vector<NamedLanAddress> list_lan_ipv4_with_adapter_names() override {
        std::lock_guard lk(m_);
        return current_->list_lan_ipv4_with_adapter_names();
    }
    std::optional<std::uint32_t> local_ipv4_via_default_route() override {
        std::lock_guard lk(m_);
        return current_->local_ipv4_via_default_route();
    }

  private:
    std::mutex m_;
    std::unique_ptr<FixedLanInterfaces> current_;
};

// The loop's timings at a hundredth: a 300 ms pass period stands for 30 s.
DiscoveryTimings hundredth() {
    DiscoveryTimings t;
    t.startup_delays = {0ms, 10ms, 20ms, 30ms};
    t.maintenance_period = 300ms;
    t.listen_window = 30ms;
    t.msearch_repeat_gap = 3ms;
    t.sweep_text_gap = 1ms;
    t.pinned_send_gap = 1ms;
    t.pinned_listen = 30ms;
    t.direct_probe_delay = 20ms;
    t.direct_probe_deadline = 8ms;
    t.direct_probe_host_wait = 40ms;
    t.direct_probe_backoff_cap = 6000ms;
    t.sood.listen_window = 30ms;
    return t;
}

// The BluOS sweep at the same hundredth.
BluesoundDiscoveryTimings bluos_hundredth() {
    return BluesoundDiscoveryTimings{
        .startup_delays = {10ms, 30ms, 50ms}, .period = 300ms, .backoff_cap = 6000ms, .health_every = 5};
}

// With an empty registry, the start-up passes probe once and the BluOS
// sweep runs three times; in the ten minutes after, each backs off to three
// runs (after 1, 3 and 7 minutes); new networks bring both back at once. The
// sweep is pointed at a namespace of its own, so each namespace's resets
// count one of the two.
TEST(IntegrationDirectProbeBackoff, AnIdleProgramStopsSweepingAndResumesOnANetworkChange) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns, velmora::test::NetnsOptions{"198.18.13.0", 24});
    VELMORA_NETNS_OR_SKIP(players, velmora::test::NetnsOptions{"198.18.14.0", 24});
    const LanAddress host{platform::netif::parse_ipv4(ns.host_address()).value(),
                          static_cast<std::uint8_t>(ns.prefix())};
    SwitchableLan lan({{ns.host_interface(), host}});
    renderers::RendererState state;
    test::RecordingSink sink;
    test::RecordingStores stores;
    test::FixedPinned pinned;
    test::CountingReclaim reclaim;
    core::Runtime runtime("backoff-test", 2, 4);
    const auto timings = hundredth();
    // Simulated time: every finished pass moves the clock on by one period
    // (the loop's own waits are real, and its passes are slowed by the
    // namespace's address resolution).
    const auto t0 = std::chrono::steady_clock::now();
    core::Clock clock;
    clock.steady = [&] { return t0 + timings.maintenance_period * sink.status_count(); };
    Discovery discovery(DiscoveryDeps{state, sink, nullptr, stores, lan, pinned, reclaim, runtime, clock},
                        timings);
    devices::PollMonitors monitors{runtime};
    NullPage page;
    const devices::BluesoundClient bluos(devices::kBluosPort, devices::BluesoundTimings{.probe = 30ms});
    const std::string prefix = players.host_address().substr(0, players.host_address().rfind('.'));
    BluesoundDiscovery sweep(state, sink, lan, bluos, monitors, page,
                             BluesoundDiscoverySettings{.sweep_enabled = true, .prefix = prefix},
                             bluos_hundredth(), {}, clock);

    constexpr std::size_t kStartup = 4, kTenMinutes = 20;
    const std::uint64_t probe = direct_probe_candidates().size();
    const auto before = resets_sent(ns);
    const auto swept_before = resets_sent(players);
    boost::asio::cancellation_signal cancel;
    std::promise<void> sweep_ended;
    boost::asio::co_spawn(runtime.io(), sweep.bluesound_discovery_loop(),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr) { sweep_ended.set_value(); }));
    discovery.start();
    ASSERT_TRUE(velmora::test::eventually([&] { return sink.status_count() >= kStartup; }));
    // The start-up probe runs on after its pass; the first maintenance pass
    // is backed off, so what the namespace saw by then is the start-up's.
    ASSERT_TRUE(velmora::test::eventually([&] { return resets_sent(ns) - before >= probe; }));
    ASSERT_TRUE(velmora::test::eventually([&] { return sink.status_count() >= kStartup + 1; }));
    const auto startup = resets_sent(ns) - before;
    EXPECT_EQ(startup, probe) << "one direct probe at start-up: one connect per candidate port";
    ASSERT_TRUE(velmora::test::eventually([&] { return resets_sent(players) - swept_before >= 3; }));

    ASSERT_TRUE(velmora::test::eventually([&] { return sink.status_count() >= kStartup + kTenMinutes; }));
    const auto probed_later = resets_sent(ns) - before - startup;
    EXPECT_LE(probed_later, 3 * probe);
    EXPECT_GT(probed_later, 0u) << "the probe never ran again";
    const auto swept_later = resets_sent(players) - swept_before - 3;
    EXPECT_LE(swept_later, 3u) << "the BluOS sweep did not back off";
    EXPECT_GT(swept_later, 0u) << "the BluOS sweep never ran again";
    EXPECT_TRUE(state.lock_or_terminate()->renderers.empty());

    // The next probe and sweep are minutes away; another network brings both to the next period.
    const auto probed = resets_sent(ns);
    const auto swept = resets_sent(players);
    const auto at_switch = sink.status_count();
    // A second adapter on the same /24, so that every sweep stays in the namespace's network.
    lan.switch_to(
        {{ns.host_interface(), host}, {"test-wlan", LanAddress{(host.addr & 0xFFFFFF00u) | 250u, 24}}});
    ASSERT_TRUE(velmora::test::eventually([&] { return resets_sent(ns) > probed; }, 120s));
    EXPECT_LE(sink.status_count(), at_switch + 3);
    ASSERT_TRUE(velmora::test::eventually([&] { return resets_sent(players) > swept; }, 120s));
    EXPECT_LE(sink.status_count(), at_switch + 3);
    boost::asio::post(runtime.io(), [&] { cancel.emit(boost::asio::cancellation_type::all); });
    EXPECT_EQ(sweep_ended.get_future().wait_for(60s), std::future_status::ready);
    discovery.stop();
    monitors.stop();
}

}  // namespace
}  // namespace velmora::discovery
