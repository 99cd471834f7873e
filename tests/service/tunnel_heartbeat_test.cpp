// The tunnel heartbeat against a cloud of our own on loopback: a published
// token registers the tunnel and sends a peer heartbeat with it; 401s ask
// the refresh loop for a refresh unless the session is dead; without a
// tunnel address nothing is sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/access_token_file.hpp"
#include "auth/account.hpp"
#include "auth/refresh_signals.hpp"
#include "auth/token_watch.hpp"
#include "core/runtime.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_watch.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "service/tunnel_heartbeat.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velmora {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct HeartbeatRig {
    test::TempEnv env;
    test::HttpServer cloud;
    int status = 200;
    core::Runtime runtime{"hb-test", 2, 2};
    daemon::ServiceWatch watch_files;
    daemon::DaemonClient client;
    relay::BatonWakeSignal wake;
    auth::Account account{runtime, watch_files, client, wake, auth::AuthSettings{}};
    auth::TokenWatch watch{runtime.io().get_executor()};
    auth::RefreshSignals signals{runtime.io().get_executor()};
    service::TunnelHeartbeat::TunnelSlot tunnel;
    bool library = true;
    service::TunnelHeartbeat heartbeat{
        runtime,
        account,
        watch,
        tunnel,
        signals,
        [this] { return library; },
        service::HeartbeatSettings{.api_base = cloud.base_url(), .period = 1h}};
    HeartbeatRig() {
        cloud.route_prefix("POST", "/api/", [this](const test::HttpServerRequest&) {
            return test::HttpServerResponse::json(status, "{}");
        });
    }
    ~HeartbeatRig() { runtime.stop(); }
    void beat(const std::string& token) {
        asio::co_spawn(runtime.io(), heartbeat.send_tunnel_heartbeat(token), asio::use_future).get();
    }
    // Signals queued for the refresh loop.
    int pending_signals() {
        int n = 0;
        while (asio::co_spawn(runtime.io(), signals.wait_for(0ms), asio::use_future).get()) ++n;
        return n;
    }
};

TEST(IntegrationTunnelHeartbeat, APublishedTokenRegistersTheTunnelAndSendsAPeerHeartbeat) {
    HeartbeatRig r;
    **r.tunnel.lock_or_error() = std::string("https://abc.tunnel.example/");
    asio::co_spawn(r.runtime.io(), r.heartbeat.run(), asio::detached);
    r.watch.send(std::string("access-1"));
    ASSERT_TRUE(r.cloud.wait_for_requests(2, 60s));
    const auto reqs = r.cloud.requests();
    EXPECT_EQ(reqs[0].path, "/api/library/tunnel");
    EXPECT_EQ(reqs[1].path, "/api/peers/heartbeat");
    for (const auto& q : reqs) EXPECT_EQ(q.header("authorization"), "Bearer access-1");
    auto reg = core::parse_json(reqs[0].body).value_or(core::Json());
    EXPECT_EQ(reg.value("tunnel_url", ""), "https://abc.tunnel.example/");
    EXPECT_TRUE(reg["machine_id"].is_string());
    auto beat = core::parse_json(reqs[1].body).value_or(core::Json());
    EXPECT_EQ(beat.value("has_local_library", false), true);
    EXPECT_TRUE(
        test::eventually([] { return auth::load_auth_token() == std::optional<std::string>("access-1"); }));
    r.watch.close();
    EXPECT_TRUE(test::eventually([] {
        return test::captured_text_log().find("[Tunnel] token watch channel closed — stopping heartbeat") !=
               std::string::npos;
    }));
}

TEST(IntegrationTunnelHeartbeat, UnauthorizedAnswersSignalARefreshUnlessTheSessionIsDead) {
    HeartbeatRig r;
    r.status = 401;
    r.library = false;
    r.beat("access-1");
    EXPECT_EQ(r.cloud.request_count(), 0u);  // no tunnel address yet: nothing is sent
    **r.tunnel.lock_or_error() = std::string("https://abc.tunnel.example/");
    r.beat("access-1");
    EXPECT_EQ(r.cloud.request_count(), 2u);
    EXPECT_EQ(
        core::parse_json(r.cloud.requests()[1].body).value_or(core::Json()).value("has_local_library", true),
        false);
    EXPECT_EQ(r.pending_signals(), 2);
    r.account.session().mark_session_expired("test");
    r.beat("access-1");
    r.beat("access-1");
    EXPECT_EQ(r.cloud.request_count(), 6u);
    EXPECT_EQ(r.pending_signals(), 0);
    const auto log = test::captured_text_log();
    const std::string entered = "[Tunnel] refresh suppression entered";
    EXPECT_NE(log.find(entered), std::string::npos);
    EXPECT_EQ(log.find(entered), log.rfind(entered));  // once, not at every heartbeat
}

}  // namespace
}  // namespace velmora
