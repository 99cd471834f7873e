/*
 * Checks which port the local server reports and what becomes of a start that is refused. A server
 * already listening answers with its live port whatever the app state holds, and a poisoned state
 * hands its error through. When a guard reports another holder of the canonical port, the start
 * binds nothing and leaves one notice in the server; the test or the boot task takes it, and the
 * second taker finds nothing.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "proxy/boot_start.hpp"
#include "proxy/local_server.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/sessions.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

// App state held in memory. Poisoning fails only the read through proxy_port(); the plain field
// stays readable, so a test can still see whether anything was stored.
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
    // The stale port has to differ from the live one, or the check below could pass by accident:
    // 8888 as a rule, 8889 when the server itself sits on 8888.
    s.port = static_cast<std::uint16_t>(live == 8888 ? 8889 : 8888);
    auto r = test::server().local->ensure_running(s, std::chrono::milliseconds(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, live);
    EXPECT_EQ(s.starts_asked, 0);  // no second listener
    EXPECT_TRUE(test::server().local->wait_for_port(std::chrono::milliseconds(10)));
    EXPECT_FALSE(
        test::server().local->wait_for_port(std::chrono::milliseconds(0)));  // zero timeout: false at once
}

TEST(EnsureStreamProxy, SyncCopiesLivePortIntoState) {
    velmora::test::TempEnv env;
    const auto live = test::server().port;
    FakeState s;
    s.port = static_cast<std::uint16_t>(live == 8888 ? 8889 : 8888);
    sync_app_state_proxy_port(s, live);
    EXPECT_EQ(s.port, live);
    FakeState poisoned;
    poisoned.poisoned = true;
    // The fake's store does not look at the poisoned flag, so a port still at 1 proves that the
    // sync skipped the store, not that the fake refused it.
    poisoned.port = 1;
    sync_app_state_proxy_port(poisoned, live);  // left alone
    EXPECT_EQ(poisoned.port, 1);
}

TEST(EnsureStreamProxy, PoisonedStateIsRefused) {
    FakeState s;
    s.poisoned = true;
    core::Runtime runtime("ensure-rt", 1, 1);
    // This server is never started, so it has no live port to answer with and the poisoned state
    // is what decides.
    LocalServer server(runtime, test::test_config());
    auto r = server.ensure_running(s, std::chrono::milliseconds(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmora::proxy

namespace velmora::proxy {
namespace {

// Reports process 4242 as the holder whatever port is asked about. A returned pid means the port
// could not be won back, which makes start() give up.
class StaleHolder : public CanonicalPortGuard {
  public:
    std::optional<std::uint32_t> reclaim_canonical_port(std::uint32_t) override { return 4242; }
};

TEST(SplitBrain, RefusedStartBindsNothingAndLeavesNotice) {
    velmora::test::TempEnv env;
    core::Runtime runtime("split-rt", 1, 1);
    StaleHolder holder;
    LocalServer server(runtime, test::test_config(), LocalServerPeers{.port_guard = &holder});
    std::array<std::uint8_t, 32> secret{};
    EXPECT_EQ(server.start(secret, std::make_shared<ProxySessions>(), std::make_shared<TunnelUrlSlot>()), 0);
    EXPECT_EQ(server.port(), 0);
    EXPECT_EQ(
        server.take_split_brain_notice(),
        "previous Velmora instance pid=4242 still holds port 8888 after update — quit the old copy from "
        "Activity Monitor or restart Velmora");
    EXPECT_EQ(server.take_split_brain_notice(), std::nullopt);  // taken once
}

}  // namespace
}  // namespace velmora::proxy

namespace velmora::proxy {
namespace {

// Keeps events in the order sent. A targeted emit loses its target and lands in the same list, so
// the count covers both ways of sending.
struct RecordingSink : core::EventSink {
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view e, const core::Json& p) override { events.emplace_back(std::string(e), p); }
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
};

// The boot task hands a refused start's notice to the page, once.
TEST(SplitBrain, BootStartSendsTheNoticeToThePage) {
    velmora::test::TempEnv env;
    core::Runtime runtime("split-boot-rt", 1, 1);
    StaleHolder holder;
    LocalServer server(runtime, test::test_config(), LocalServerPeers{.port_guard = &holder});
    RecordingSink page;
    std::array<std::uint8_t, 32> secret{};
    EXPECT_EQ(start_server_at_boot(server, secret, std::make_shared<ProxySessions>(),
                                   std::make_shared<TunnelUrlSlot>(), &page),
              0);
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0].first, "velmora://split-brain-refused");
    EXPECT_EQ(page.events[0].second,
              (core::Json{{"message",
                           "previous Velmora instance pid=4242 still holds port 8888 after update — quit the "
                           "old copy from Activity Monitor or restart Velmora"}}));
    // Already empty, because the boot task took the notice itself in order to send it.
    EXPECT_EQ(server.take_split_brain_notice(), std::nullopt);
}

}  // namespace
}  // namespace velmora::proxy
