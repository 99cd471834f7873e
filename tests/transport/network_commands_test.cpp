// Where the page learns the stream proxy's port and address.
#include "transport/network_commands.hpp"

#include <gtest/gtest.h>

#include "proxy/server.hpp"

namespace velmora::transport {
namespace {

// With poisoned set, reads fail and writes are dropped without a sign. stores counts only the
// writes that were accepted.
struct FakeState : proxy::ProxyAppState {
    std::uint16_t port = 0;
    bool poisoned = false;
    int stores = 0;
    core::Result<std::uint16_t> proxy_port() override {
        if (poisoned) return core::fail("poisoned lock: another task failed inside");
        return port;
    }
    core::Result<StartInputs> start_inputs() override { return core::fail("unused"); }
    void store_proxy_port(std::uint16_t p) override {
        if (poisoned) return;
        port = p;
        ++stores;
    }
};
struct FakeListener : ProxyListener {
    // Zero means that no listener is bound.
    std::uint16_t live = 0;
    std::optional<std::string> host = "192.168.1.5";
    std::uint16_t live_bound_port() override { return live; }
    core::Result<std::string> choose_stream_host_ip() override {
        if (!host)
            return core::fail("No LAN IPv4 available for local-probe — cannot build reachable proxy URL");
        return *host;
    }
};

TEST(ProxyInfoCommands, PortsAndAddress) {
    FakeState state;
    FakeListener listener;
    ProxyInfoCommands cmds{state, listener};
    // With neither a listener nor a stored port, the plain port query succeeds with 0, while the
    // info query treats the same state as an error with its own code.
    EXPECT_EQ(cmds.get_proxy_port().value(), 0);
    EXPECT_EQ(cmds.get_proxy_info().error().message, "Proxy not started");
    EXPECT_EQ(cmds.get_proxy_info().error().code, proxy::kProxyNotStarted);

    // Once a port is stored, the info query answers from it even though no listener is bound.
    state.port = 41000;
    EXPECT_EQ(cmds.get_proxy_info().value().dump(), R"({"host_ip":"192.168.1.5","port":41000})");

    // A bound listener wins; only get_proxy_port hands its port to the state.
    listener.live = 42000;
    EXPECT_EQ(cmds.get_proxy_info().value()["port"], 42000);
    EXPECT_EQ(state.port, 41000);
    EXPECT_EQ(cmds.get_proxy_port().value(), 42000);
    EXPECT_EQ(state.port, 42000);
    // The 41000 above was assigned to the field directly, so the one counted store is the 42000
    // from get_proxy_port.
    EXPECT_EQ(state.stores, 1);

    // A bound port alone is not enough: without a host address the chooser's error is passed on
    // unchanged.
    listener.host.reset();
    EXPECT_EQ(cmds.get_proxy_info().error().message,
              "No LAN IPv4 available for local-probe — cannot build reachable proxy URL");
}

// With live at 0 both commands fall back to the state, and its lock error must reach the caller
// instead of passing for port 0.
TEST(ProxyInfoCommands, PoisonedStateWhileNoListenerIsBound) {
    FakeState state;
    state.poisoned = true;
    FakeListener listener;
    ProxyInfoCommands cmds{state, listener};
    EXPECT_EQ(cmds.get_proxy_port().error().message, "poisoned lock: another task failed inside");
    EXPECT_EQ(cmds.get_proxy_info().error().message, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmora::transport
