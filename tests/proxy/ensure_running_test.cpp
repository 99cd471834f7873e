#include <gtest/gtest.h>

#include <chrono>

#include "proxy/proxy_fixture.hpp"
#include "proxy/server.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

class FakeState : public ProxyAppState {
public:
    std::uint16_t port = 0;
    bool poisoned = false;
    int starts_asked = 0;
    core::Result<std::uint16_t> proxy_port() override {
        if (poisoned) return core::fail(core::kPoisonedText);
        return port;
    }
    core::Result<StartInputs> start_inputs() override {
        ++starts_asked;
        return StartInputs{};
    }
    void store_proxy_port(std::uint16_t p) override { port = p; }
};

TEST(EnsureStreamProxy, LivePortWinsOverStaleStatePort) {
    velmora::test::TempEnv env;
    const auto live = test::server().port;
    FakeState s;
    s.port = static_cast<std::uint16_t>(live == 8888 ? 8889 : 8888);
    auto r = ensure_stream_proxy_running(s, std::chrono::milliseconds(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, live);
    EXPECT_EQ(s.starts_asked, 0);  // no second listener
    EXPECT_TRUE(wait_for_live_proxy_port(std::chrono::milliseconds(10)));
    EXPECT_FALSE(wait_for_live_proxy_port(std::chrono::milliseconds(0)));  // zero timeout: false at once
}

TEST(EnsureStreamProxy, PoisonedStateIsRefused) {
    FakeState s;
    s.poisoned = true;
    auto r = ensure_stream_proxy_running(s, std::chrono::milliseconds(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmora::proxy
