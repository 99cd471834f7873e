#include "shell/baton_bridge_wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "shell/calibration_cache.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
std::string captured_text_log();
}

namespace velmora::shell {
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
    EXPECT_EQ(receiver.wait_for_change(1s), 2u) << "two signals, one wake-up, counter 2";
    EXPECT_EQ(receiver.wait_for_change(50ms), std::nullopt);

    std::thread t([] {
        std::this_thread::sleep_for(50ms);
        signal_baton_auth_lifecycle("sign_in");
    });
    EXPECT_EQ(receiver.wait_for_change(2s), 3u);
    t.join();
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("[BATON] auth lifecycle signal reason=before_setup"), std::string::npos);
    EXPECT_NE(log.find("[BATON] auth lifecycle signal reason=ensure_fresh_token"), std::string::npos);
}

TEST(CatalogWriterRelease, RemovesLatestMatchingEntryAndLogsLongHolds) {
    CatalogWriterState s;
    s.active_mutations = 2;
    s.queue = {{"catalog_mutation", "active"}, {"scan", "waiting"}, {"catalog_mutation", "active"}};
    s.current_holder = "catalog_mutation";
    CatalogWriterTimings t;
    t.long_hold = 200ms;
    const auto before = test::captured_text_log().size();
    release_catalog_writer(s, {"catalog_mutation", std::chrono::steady_clock::now() - 150ms}, t);
    ASSERT_EQ(s.queue.size(), 2u);
    EXPECT_EQ(s.queue[1].label, "scan") << "the later queued entry went";
    EXPECT_EQ(s.active_mutations, 1);
    EXPECT_FALSE(s.current_holder);
    EXPECT_EQ(test::captured_text_log().substr(before).find("catalog writer held_ms"), std::string::npos);

    release_catalog_writer(s, {"other", std::chrono::steady_clock::now() - 250ms}, t);
    EXPECT_EQ(s.queue.size(), 2u) << "no matching entry: queue unchanged";
    EXPECT_EQ(s.active_others, -1);
    EXPECT_NE(test::captured_text_log().substr(before).find("[library] catalog writer held_ms=25"),
              std::string::npos);
}

TEST(CalibrationCache, LoadsOnceAndLogs) {
    test::TempEnv env;
    auto empty = env.root() / "calib-empty.wav";
    std::ofstream(empty).close();
    EXPECT_TRUE(load_calibration_audio(empty).empty());
    EXPECT_NE(
        test::captured_text_log().find("[Proxy] cached calibration audio: 0 bytes from " + empty.string()),
        std::string::npos);
    EXPECT_TRUE(load_calibration_audio(env.root() / "missing.wav").empty());
    EXPECT_NE(test::captured_text_log().find("[Proxy] failed to read calibration file "), std::string::npos);

    auto real = env.root() / "calib.wav";
    std::ofstream(real) << "RIFFdata";
    const auto& first = calibration_audio(real);
    std::ofstream(real) << "changed on disk";
    const auto& second = calibration_audio(env.root() / "missing.wav");
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(std::string(first.begin(), first.end()), "RIFFdata");
}

}  // namespace
}  // namespace velmora::shell
