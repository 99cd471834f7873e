#include "relay/baton_bridge_wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::relay {
namespace {
using namespace std::chrono_literals;

TEST(BatonBridgeWake, SignalsCoalesceAndFirstSenderWins) {
    signal_baton_auth_lifecycle("before_setup");  // only logs
    auto [sender, receiver] = make_wake_channel();
    ASSERT_TRUE(install_baton_wake_sender(std::move(sender)));
    auto [late, late_rx] = make_wake_channel();
    EXPECT_FALSE(install_baton_wake_sender(std::move(late)));
    EXPECT_TRUE(late_rx.closed()) << "a dropped sender closes its channel";

    EXPECT_FALSE(receiver.has_changed());
    signal_baton_auth_lifecycle("daemon_rotation");
    signal_baton_auth_lifecycle("ensure_fresh_token");
    EXPECT_EQ(receiver.wait_for_change(120s), 2u) << "two signals, one wake-up, counter 2";
    EXPECT_EQ(receiver.wait_for_change(50ms), std::nullopt);

    std::thread t([] {
        std::this_thread::sleep_for(50ms);
        signal_baton_auth_lifecycle("sign_in");
    });
    EXPECT_EQ(receiver.wait_for_change(120s), 3u);
    t.join();
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[BATON] auth lifecycle signal reason=before_setup"), std::string::npos);
    EXPECT_NE(log.find("[BATON] auth lifecycle signal reason=ensure_fresh_token"), std::string::npos);
}

}  // namespace
}  // namespace velmora::relay
