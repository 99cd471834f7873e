#include "relay/baton_bridge_wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::relay {
namespace {
using namespace std::chrono_literals;

TEST(BatonBridgeWake, SignalsCoalesceAndTheReceiverIsTakenOnce) {
    BatonWakeSignal wake;
    wake.signal_auth_lifecycle("before_setup");  // before the bridge listens: only logs
    auto taken = wake.take_receiver();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(wake.take_receiver()) << "one bridge per signal";
    auto& receiver = *taken;
    EXPECT_FALSE(receiver.has_changed());
    {
        auto [dropped, rx] = make_wake_channel();
        { auto gone = std::move(dropped); }
        EXPECT_TRUE(rx.closed()) << "a dropped sender closes its channel";
    }

    wake.signal_auth_lifecycle("daemon_rotation");
    wake.signal_auth_lifecycle("ensure_fresh_token");
    EXPECT_EQ(receiver.wait_for_change(120s), 3u) << "two signals, one wake-up, counter 3";
    EXPECT_EQ(receiver.wait_for_change(50ms), std::nullopt);

    std::thread t([&wake] {
        std::this_thread::sleep_for(50ms);
        wake.signal_auth_lifecycle("sign_in");
    });
    EXPECT_EQ(receiver.wait_for_change(120s), 4u);
    t.join();
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[BATON] auth lifecycle signal reason=before_setup"), std::string::npos);
    EXPECT_NE(log.find("[BATON] auth lifecycle signal reason=ensure_fresh_token"), std::string::npos);
}

}  // namespace
}  // namespace velmora::relay
