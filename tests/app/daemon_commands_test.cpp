// The page's background-service commands through the dispatcher, against
// a stand-in service build that keeps the service's lock files and a
// request socket of the test's own that answers "status".
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "app/daemon_commands.hpp"
#include "app/service_peers.hpp"
#include "auth/account.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "daemon/firewall_rules.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "desktop_harness.hpp"
#include "page_call.hpp"
#include "platform/firewall/firewall_backend.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "service_stand_in.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/line_socket_server.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;

// firewalld running with the proxy's ports closed until opened.
struct ClosedFirewall final : platform::FirewallBackend {
    bool open = false;
    bool running() override { return true; }
    boost::asio::awaitable<std::optional<bool>> port_open(std::string) override { co_return open; }
    boost::asio::awaitable<core::Status> open_port(std::string, bool) override {
        open = true;
        co_return core::Status{};
    }
};

struct Harness {
    velmora::test::TempEnv env;
    core::Runtime runtime{"daemon-cmd-rt", 2, 2};
    daemon::ServiceWatch watch;
    fs::path socket = env.root() / "svc.sock";
    daemon::DaemonClient client_socket{socket};
    relay::BatonWakeSignal wake;
    auth::Account account{runtime, watch, client_socket, wake, auth::AuthSettings{}};
    daemon::ServiceControl control;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    test::PageApp page;
    std::shared_ptr<shell::AppStateLock> state = shell::load_device_stores();
    ClosedFirewall firewall_backend;
    daemon::FirewallRules firewall{runtime, firewall_backend, control, {.elevated = [] { return false; }}};
    // This program's own tunnel client: a script that prints an address and waits.
    fs::path client = env.root() / "tunnel-client";
    remote::TunnelSupervisor tunnel{
        runtime, remote::TunnelSettings{client.string(), ".trycloudflare.com", env.support() / "t.pids"},
        nullptr};

    Harness()
        : control(
              runtime, watch,
              {.program_exe = test::ship_stand_in(env.root()), .timings = test::quick_service_timings()}) {
        fs::create_directories(env.support());
        std::ofstream(client)
            << "#!/bin/sh\necho 'INF |  https://calm-owl-2.trycloudflare.com  |' >&2\nexec sleep 1000\n";
        fs::permissions(client, fs::perms::owner_all);
        bind_daemon_commands(bindings, control, this->client_socket, account, tunnel,
                             {.handover = {.poll = 20ms, .limit = 30s}});
        bind_firewall_command(bindings, firewall);
        page.manage("AppStateLock", state);
    }
    ~Harness() {
        if (auto pid = watch.read_service_lock_pid(); pid && watch.is_service_pid(*pid)) {
            watch.force_kill_pid(*pid);
            velmora::test::eventually([&] { return !watch.is_pid_alive(*pid); });
        }
    }
    // The answer's compact text as the page receives it, parsed; the error text on failure.
    core::Result<core::Json> call(const std::string& name, std::string* text = nullptr) {
        auto answer = test::page_call(dispatcher, page, name, core::Json::object()).get();
        if (!answer.ok) return core::fail(answer.value.get<std::string>());
        if (text) *text = answer.value.dump();
        return core::Json::parse(answer.value.dump());
    }
};

TEST(IntegrationDaemonCommands, InstallStatusVerifyStopRepairUninstallThroughTheDispatcher) {
    Harness h;
    std::string text;
    ASSERT_TRUE(h.call("verify_daemon_installation", &text));
    EXPECT_EQ(text, R"({"daemon_running":false,"error":null,"in_app_tunnel":false,"plist_exists":false,)"
                    R"("tunnel_url_registered":false,"update_available":false,"update_version":null})");
    ASSERT_EQ(*h.call("install_daemon"), nullptr);
    auto status = *h.call("get_daemon_status");
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], *h.watch.read_service_lock_pid());
    EXPECT_EQ(status["tunnel_url"], nullptr);
    EXPECT_EQ(status["last_seen"], nullptr);

    {
        velmora::test::LineSocketServer svc(h.socket, [](auto& s, const std::string&) {
            velmora::test::write_all(s, "{\"tunnel_active\":true}\n");
        });
        auto v = *h.call("verify_daemon_installation");
        EXPECT_EQ(v["daemon_running"], true);
        EXPECT_EQ(v["tunnel_url_registered"], true);
        EXPECT_EQ(v["in_app_tunnel"], false);
        EXPECT_EQ(v["error"], nullptr);
    }
    // Running but not answering: the service tunnel counts as none.
    EXPECT_EQ((*h.call("verify_daemon_installation"))["tunnel_url_registered"], false);

    ASSERT_EQ(*h.call("stop_daemon"), nullptr);
    auto v = *h.call("verify_daemon_installation");
    EXPECT_EQ(v["error"], "Background service is installed but not running");
    EXPECT_EQ(v["plist_exists"], true);
    // The program's own tunnel URL makes the error go.
    *h.state->lock_take_over()->tunnel_url->lock_take_over() = "https://example.trycloudflare.com";
    v = *h.call("verify_daemon_installation");
    EXPECT_EQ(v["error"], nullptr);
    EXPECT_EQ(v["in_app_tunnel"], true);
    EXPECT_EQ(v["tunnel_url_registered"], true);

    // Installed and stopped: repair starts it without reinstalling.
    ASSERT_EQ(*h.call("repair_background_service"), nullptr);
    EXPECT_EQ((*h.call("get_daemon_status"))["running"], true);
    ASSERT_EQ(*h.call("start_daemon"), nullptr);
    ASSERT_EQ(*h.call("uninstall_daemon"), nullptr);
    EXPECT_EQ((*h.call("get_daemon_status"))["installed"], false);
    EXPECT_EQ(
        h.call("start_daemon").error().text(),
        "Background service binary is missing or corrupt — toggle remote access off and on to reinstall");
    ASSERT_EQ(*h.call("clear_credentials"), nullptr);
    ASSERT_EQ(*h.call("repair_windows_firewall_access"), nullptr);
    EXPECT_TRUE(h.firewall_backend.open);
    std::ofstream(daemon::daemon_installed_marker_path()) << "installed";
    EXPECT_EQ(*h.call("full_uninstall"), "uninstalled");
    EXPECT_FALSE(fs::exists(h.env.support()));
}

// Once the installed service reports a tunnel of its own, this program's
// tunnel client stops: two would announce two public addresses.
TEST(IntegrationDaemonCommands, TheInAppTunnelStopsOnceTheInstalledServiceOwnsTheTunnel) {
    Harness h;
    auto slot = std::make_shared<proxy::TunnelUrlSlot>();
    ASSERT_TRUE(h.tunnel.start(48200, slot));
    ASSERT_TRUE(velmora::test::eventually([&] { return h.tunnel.child_pid().has_value(); }));
    const int child = *h.tunnel.child_pid();
    velmora::test::LineSocketServer svc(h.socket, [](auto& s, const std::string& line) {
        velmora::test::write_all(s, line == "status" ? "{\"tunnel_active\":true}\n" : "{}\n");
    });
    ASSERT_EQ(*h.call("install_daemon"), nullptr);
    EXPECT_FALSE(h.tunnel.running());
    EXPECT_TRUE(velmora::test::eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }));
}

// The start page's sign-in state follows the service's installed and
// running state, each step through the dispatcher.
TEST(IntegrationDaemonCommands, SignInServiceStateFollowsTheServiceStatus) {
    Harness h;
    const struct {
        std::string step;
        std::function<void()> act;
        std::string answer;
    } cases[] = {
        {"never installed", [] {},
         R"({"daemon_installed":false,"daemon_running":false,"seed_ipc_available":true,"service_unreachable":false})"},
        {"installed and started", [&] { ASSERT_EQ(*h.call("install_daemon"), nullptr); },
         R"({"daemon_installed":true,"daemon_running":true,"seed_ipc_available":true,"service_unreachable":false})"},
        {"installed, stopped", [&] { ASSERT_EQ(*h.call("stop_daemon"), nullptr); },
         R"({"daemon_installed":true,"daemon_running":false,"seed_ipc_available":true,"service_unreachable":true})"},
        {"running without its marker",
         [&] {
             ASSERT_EQ(*h.call("start_daemon"), nullptr);
             fs::remove(daemon::daemon_installed_marker_path());
         },
         R"({"daemon_installed":false,"daemon_running":true,"seed_ipc_available":true,"service_unreachable":false})"},
    };
    for (const auto& c : cases) {
        c.act();
        std::string text;
        ASSERT_TRUE(h.call("get_sign_in_service_state", &text)) << c.step;
        EXPECT_EQ(text, c.answer) << c.step;
    }
}

}  // namespace
}  // namespace velmora::app

namespace velmora::app {
namespace {

TEST(IntegrationDaemonEventRelay, AnEventThePageCouldNotTakeReachesTheServiceAsOneLine) {
    velmora::test::TempEnv env;
    core::Runtime runtime{"relay-rt", 1, 1};
    daemon::ServiceWatch watch;
    const auto socket = env.root() / "svc.sock";
    daemon::DaemonClient client{socket};
    DaemonEventRelay relay(runtime, watch, client);
    // No lock file: no running service to relay to.
    EXPECT_FALSE(relay.service_running());
    std::mutex m;
    std::vector<std::string> lines;
    velmora::test::LineSocketServer svc(socket, [&](auto& s, const std::string& line) {
        {
            std::lock_guard lk(m);
            lines.push_back(line);
        }
        velmora::test::write_all(s, "{}\n");
    });
    relay.relay_event("transport:state", core::Json{{"state", "PLAYING"}, {"id", "r1"}});
    ASSERT_TRUE(velmora::test::eventually([&] {
        std::lock_guard lk(m);
        return !lines.empty();
    }));
    std::lock_guard lk(m);
    EXPECT_EQ(lines[0], R"(relay_event {"event":"transport:state","payload":{"id":"r1","state":"PLAYING"}})");
}

}  // namespace
}  // namespace velmora::app
