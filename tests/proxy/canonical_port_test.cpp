#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "proxy/proxy_fixture.hpp"
#include "proxy/routes.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

bool port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::uint16_t start_in_range() {
    auto cfg = proxy_server_config();
    cfg.first_port = kCanonicalPort;
    cfg.last_port = kLastFallbackPort;
    set_proxy_server_config(cfg);
    std::array<std::uint8_t, 32> secret{};
    return start_proxy_listener(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>());
}

// Takes 8888 when it is free, else the next free port; 8888 may be held by
// anything on this machine, so both outcomes are checked.
TEST(IntegrationCanonicalPortProxy, TakesCanonicalOrNextFreePort) {
    velmora::test::TempEnv env;
    const auto saved_config = proxy_server_config();
    const auto saved_port = live_bound_port();
    const std::uint16_t first = start_in_range();
    ASSERT_NE(first, 0);
    ASSERT_GE(first, kCanonicalPort);
    ASSERT_LE(first, kLastFallbackPort);
    EXPECT_EQ(live_bound_port(), first);
    EXPECT_EQ(test::raw_request(first, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
    if (first != kCanonicalPort) {
        EXPECT_FALSE(port_free(kCanonicalPort)) << "8888 was free but not taken";
    }
    // With the first listener holding its port, a second start falls back further.
    const std::uint16_t second = start_in_range();
    ASSERT_NE(second, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(test::raw_request(second, "GET /health HTTP/1.1\r\n\r\n"), kHealthAnswer);
    // Other tests of this process build URLs for the shared test listener.
    set_proxy_server_config(saved_config);
    store_live_proxy_port(saved_port);
}

}  // namespace
}  // namespace velmora::proxy
