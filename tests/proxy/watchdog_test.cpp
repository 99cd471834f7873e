#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/event_sink.hpp"
#include "proxy/fetch_diagnosis.hpp"
#include "proxy/fetch_watchdog.hpp"
#include "proxy/proxy_fixture.hpp"
#include "support/temp_env.hpp"

namespace velmora::proxy {
namespace {

class RecordingHandle : public core::EventSink {
  public:
    void emit(std::string_view event, const core::Json& payload) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(event), payload);
    }
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
    std::vector<std::pair<std::string, core::Json>> take() {
        std::lock_guard lk(m);
        return std::exchange(events, {});
    }
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
};

class FetchWatch : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    RecordingHandle events;
    FetchWatchHooks hooks{.events = &events};
    FetchWatchTimings timings{.standard_threshold = std::chrono::milliseconds(100),
                              .deep_buffer_threshold = std::chrono::milliseconds(100),
                              .deep_buffer_debounce = std::chrono::milliseconds(300)};
    void SetUp() override { (void)test::server(); }
    NetworkSessionWatches watches;
    PrimaryLanAddress primary_lan;
    void watch(ProxyFetchWatch w) { watch_proxy_fetch(watches, primary_lan, std::move(w), hooks, timings); }
    static ProxiedStreamSpec spec(std::string name, std::string transport = "upnp") {
        ProxiedStreamSpec s;
        s.renderer_name = std::move(name);
        s.renderer_ip = "100.127.255.77";
        s.transport_type = renderers::TransportType::from_text(std::move(transport));
        s.renderer_id = "uuid:x";
        s.proxy_port = test::server().port;
        return s;
    }
};

TEST_F(FetchWatch, RendererThatNeverFetchesRaisesTheAlarm) {
    arm_network_session_watch(watches, "sess-never", "100.127.255.77");
    watch(ProxyFetchWatch{"sess-never", "100.127.255.77", spec("Kitchen"), "127.0.0.1"});
    auto seen = events.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "proxy_fetch_failed");
    const auto& p = seen[0].second;
    EXPECT_EQ(p["renderer_name"], "Kitchen");
    EXPECT_EQ(p["stream_host"], "127.0.0.1");
    EXPECT_EQ(p["self_probe"], "ok");  // our own listener answers on the advertised host
    EXPECT_EQ(p["failure_step"], "stream_service_unreachable");
    EXPECT_EQ(p["renderer_class"], "standard");
    EXPECT_TRUE(p["stream_host_probe_summary"].is_array());
    EXPECT_EQ(read_network_session_watch(watches, "sess-never").fetched, false);
}

TEST_F(FetchWatch, FetchFromExpectedAddressKeepsItQuiet) {
    arm_network_session_watch(watches, "sess-ok", "100.127.255.78");
    set_gapless_prefetch_delivery(watches, "sess-ok", GaplessPrefetchDelivery::Pending);
    record_stream_fetch(watches, "sess-ok", "::ffff:100.127.255.78", std::nullopt);
    auto r = read_network_session_watch(watches, "sess-ok");
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(gapless_prefetch_delivery(watches, "sess-ok"), GaplessPrefetchDelivery::Delivered);
    record_stream_fetch(watches, "sess-ok", "::FFFF:100.127.255.78",
                        std::nullopt);  // upper case is no match, still a fetch
    EXPECT_EQ(read_network_session_watch(watches, "sess-ok").fetch_from_ip, "::FFFF:100.127.255.78");
    watch(ProxyFetchWatch{"sess-ok", "100.127.255.78", spec("Den"), "127.0.0.1"});
    EXPECT_TRUE(events.take().empty());
    EXPECT_FALSE(
        read_network_session_watch(watches, "sess-ok").reached);  // the entry is gone after the watch
}

TEST_F(FetchWatch, DeepBufferRendererFetchingInTheWindowIsSuppressed) {
    // The fetch comes after the first check; the window after it is wide
    // enough that only a hang makes the fetch miss it.
    timings.deep_buffer_debounce = std::chrono::milliseconds(3000);
    arm_network_session_watch(watches, "sess-deep", "100.127.255.79");
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        record_stream_fetch(watches, "sess-deep", "100.127.255.79", std::nullopt);
    });
    watch(ProxyFetchWatch{"sess-deep", "100.127.255.79", spec("Hall", "openhome"), "127.0.0.1"});
    late.join();
    EXPECT_TRUE(events.take().empty());
}

TEST(FetchDiagnosis, GeneralTexts) {
    auto t7 = diagnose_fetch_failure("  ", "192.0.2.5", "192.0.2.1", "ok", std::nullopt);
    EXPECT_EQ(t7.failure_step, "stream_service_unreachable");
    EXPECT_TRUE(t7.guidance.starts_with("Your network player has not started downloading audio yet."));
    auto t5 = diagnose_fetch_failure(
        "Den", "192.0.2.5", "192.0.2.1", "fail",
        core::Json::array({{{"ip", "x"}, {"source", "primary-lan"}, {"self_probe", "ok"}}}));
    EXPECT_EQ(t5.failure_step, "ap_isolation_suspected");
    EXPECT_TRUE(t5.guidance.starts_with("Den at 192.0.2.5 accepted playback"));
    auto t6 = diagnose_fetch_failure("Den", "host.name", "192.0.2.1", "fail", core::Json::array());
    EXPECT_EQ(t6.failure_step, "stream_service_unreachable");
    EXPECT_NE(t6.guidance.find("not reachable on any network interface"), std::string::npos);
    EXPECT_FALSE(t6.repair_available);
}

}  // namespace
}  // namespace velmora::proxy
