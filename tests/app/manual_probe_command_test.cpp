// The page's manual probe of a loopback address, through the dispatcher and
// the program's discovery: no step of it may reach this machine's own
// services. Listeners on every port the probe tries (the description URLs,
// the RAAT ports, the SSDP and SOOD ports) sit on 127.0.0.1 of a network
// stack of the test's own, so fixed ports are free and nothing else reaches
// them.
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
#include "discovery/sood_messages.hpp"
#include "discovery/ssdp_messages.hpp"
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

// A socket on 127.0.0.1:<port> of the given type; counts what reached it:
// connections (which the kernel queues whether or not anyone accepts) or
// datagrams, since the last call.
class PortWatch {
  public:
    PortWatch(int type, std::uint16_t port) : type_(type) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ready_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 (type != SOCK_STREAM || ::listen(fd_, 64) == 0);
    }
    ~PortWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;
    bool ready() const noexcept { return ready_; }
    int take() {
        int n = 0;
        char buf[2048];
        for (;; ++n) {
            if (type_ != SOCK_STREAM) {
                if (::recv(fd_, buf, sizeof buf, 0) < 0) return n;
                continue;
            }
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return n;
            ::close(c);
        }
    }

  private:
    int type_;
    int fd_ = -1;
    bool ready_ = false;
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
        watches[port] = std::make_unique<PortWatch>(SOCK_STREAM, port);
        ASSERT_TRUE(watches[port]->ready()) << port;
    }

    // The SSDP search and the SOOD query go to these.
    PortWatch ssdp(SOCK_DGRAM, discovery::kSsdpPort), sood(SOCK_DGRAM, discovery::kSoodPort);
    ASSERT_TRUE(ssdp.ready() && sood.ready());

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
    for (auto& [port, watch] : watches) EXPECT_EQ(watch->take(), 0) << "port " << port;
    EXPECT_EQ(ssdp.take(), 0);
    EXPECT_EQ(sood.take(), 0);

    // The listeners are where the probe goes: with loopback peers let
    // through, the same probe reaches the first RAAT port.
    velmora::test::LoopbackPeers loopback;
    (void)probe();
    EXPECT_GE(watches.at(discovery::kRaatProbePorts[0])->take(), 1);
    EXPECT_GE(ssdp.take(), 1);
    EXPECT_GE(sood.take(), 1);
}

}  // namespace
}  // namespace velmora::app
