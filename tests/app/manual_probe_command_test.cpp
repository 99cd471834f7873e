// The page's manual probe of a loopback address, through the dispatcher and
// the program's discovery: no step of it may open a connection to this
// machine's own services. Listeners on every port the probe tries (the
// description URLs and the RAAT ports) sit on 127.0.0.1 of a network stack
// of the test's own, so fixed ports are free and nothing else reaches them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <set>

#include "app/desktop_harness.hpp"
#include "app/discovery_commands.hpp"
#include "app/page_call.hpp"
#include "commands/registry.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/manual_probe.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/page_events.hpp"
#include "renderers/renderer_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/loopback_peers.hpp"
#include "support/private_network.hpp"
#include "support/temp_env.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

struct NoStores final : discovery::DeviceStoreWriter {
    void save_device_names(const std::unordered_map<std::string, std::string>&) override {}
    void save_device_settings(const std::unordered_map<std::string, renderers::DeviceSettings>&) override {}
};
struct NoPins final : discovery::PinnedAddresses {
    std::vector<std::string> load_pinned_ips() override { return {}; }
    void pin_device_ip(const std::string&) override {}
};
struct NoReclaim final : discovery::StaleInstanceReclaim {
    void reclaim_stale_instance() override {}
};

// A listener on 127.0.0.1:<port>; counts the connections that reached it.
class PortWatch {
  public:
    explicit PortWatch(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    }
    ~PortWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;
    bool listening() const noexcept { return listening_; }
    // Connections completed since the last call (the kernel queues them
    // whether or not anyone accepts).
    int take_connections() {
        int n = 0;
        while (true) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return n;
            ::close(c);
            ++n;
        }
    }

  private:
    int fd_ = -1;
    bool listening_ = false;
};

discovery::DiscoveryTimings quick_probe() {
    discovery::DiscoveryTimings t;
    t.manual.sood_listen = 200ms;
    t.manual.msearch_gap = 10ms;
    t.manual.msearch_listen = 200ms;
    t.manual.candidate_limit = 300ms;
    t.manual.raat_connect = 300ms;
    t.raat.info_connect = 300ms;
    t.raat.info_read = 300ms;
    return t;
}

TEST(IntegrationManualProbeCommand, ALoopbackAddressIsProbedWithoutAnyConnection) {
    velmora::test::PrivateNetwork net;
    if (!net.available()) GTEST_SKIP() << net.reason();
    velmora::test::TempEnv env;

    std::set<std::uint16_t> ports(std::begin(discovery::kRaatProbePorts),
                                  std::end(discovery::kRaatProbePorts));
    for (const auto& [port, path] : upnp::description_url_candidates({})) ports.insert(port);
    std::map<std::uint16_t, std::unique_ptr<PortWatch>> watches;
    for (auto port : ports) {
        watches[port] = std::make_unique<PortWatch>(port);
        ASSERT_TRUE(watches[port]->listening()) << port;
    }

    core::Runtime runtime{"probe-cmd-rt", 2, 4};
    renderers::RendererState state;
    test::PageApp page;
    page.manage(std::string(commands::kAppStateName),
                std::make_shared<shell::AppStateLock>(shell::AppState{}));
    discovery::PageDiscoveryEvents events(page);
    NoStores stores;
    NoPins pins;
    NoReclaim reclaim;
    discovery::FixedLanInterfaces lan({});
    discovery::Discovery discovery(discovery::DiscoveryDeps{state, events, nullptr, stores, lan, pins,
                                                            reclaim, runtime, core::default_clock()},
                                   quick_probe());
    commands::CommandBindings bindings;
    bind_discovery_commands(bindings, [&] { return &discovery; }, {});
    shell::Dispatcher dispatcher{runtime, bindings};
    auto probe = [&] {
        auto fut = test::page_call(dispatcher, page, "probe_device_ip", {{"ip", "127.0.0.1"}});
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    };

    const auto answer = probe();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              "No device found at 127.0.0.1. Verify the IP address and ensure the device is powered on.");
    for (auto& [port, watch] : watches) EXPECT_EQ(watch->take_connections(), 0) << "port " << port;

    // The listeners are where the probe goes: with loopback peers let
    // through, the same probe reaches the first RAAT port.
    velmora::test::LoopbackPeers loopback;
    (void)probe();
    EXPECT_GE(watches.at(discovery::kRaatProbePorts[0])->take_connections(), 1);
}

}  // namespace
}  // namespace velmora::app
