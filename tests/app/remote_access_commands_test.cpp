// The remote-access and headless-service commands through the page's
// dispatcher: fixed answers, the stored and saved tokens, the run-at-login
// entry, and remote access switched on (this program's own tunnel client,
// a script of the test's own) and off again, leaving no child behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/page_call.hpp"
#include "app/remote_access_commands.hpp"
#include "auth/access_token_file.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"
#include "platform/autostart/autostart.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "service_stand_in.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class QuietPage final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Rig {
    // Without `ship_service` no background service can be installed.
    explicit Rig(std::string client = {}, std::uint16_t port = 48200, bool ship_service = false)
        : control(
              runtime, service,
              {.program_exe = ship_service ? test::ship_stand_in(env.root()) : env.root() / "app" / "velmora",
               .timings = test::quick_service_timings()}),
          tunnel(runtime,
                 remote::TunnelSettings{std::move(client), ".trycloudflare.com", env.support() / "t.pids"},
                 nullptr) {
        shell::AppState s;
        s.proxy_port = port;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        bind_remote_access_commands(bindings, RemoteAccessPeers{tunnel, daemon, control});
    }
    ~Rig() {
        // A service a failed test left running ends with it.
        if (auto pid = service.read_service_lock_pid(); pid && service.is_service_pid(*pid)) {
            service.force_kill_pid(*pid);
            (void)velmora::test::eventually([&] { return !service.is_pid_alive(*pid); });
        }
    }
    commands::Answer call(std::string name, core::Json args = core::Json::object(),
                          std::string window = "main") {
        auto promise = std::make_shared<std::promise<commands::Answer>>();
        auto fut = promise->get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.payload = std::move(args);
        inv.window_label = std::move(window);
        inv.answer =
            commands::AnswerChannel([promise](commands::Answer a) { promise->set_value(std::move(a)); });
        dispatcher.dispatch(page, std::move(inv));
        EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
        return fut.get();
    }

    velmora::test::TempEnv env;
    core::Runtime runtime{"remote-cmd-test", 2, 2};
    QuietPage page;
    std::shared_ptr<shell::AppStateLock> state;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    daemon::DaemonClient daemon{env.root() / "no-service.sock"};
    daemon::ServiceWatch service;
    daemon::ServiceControl control;
    remote::TunnelSupervisor tunnel;
};

TEST(RemoteAccessCommands, FixedAnswersTheStoredAccountAndTheSavedToken) {
    Rig rig;
    EXPECT_EQ(rig.call("check_headless_service_status").text(),
              R"({"plist_exists":false,"service_loaded":false})");
    // No background service: null, never an error.
    EXPECT_EQ(rig.call("query_daemon_tunnel_url").text(), "null");
    auto missing = rig.call("read_auth_json");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.text().starts_with("\"read auth.json")) << missing.text();
    std::ofstream(rig.env.support() / "auth.json")
        << R"({"refresh_token":"v1.abcdefghijkl","user_id":"u1","email":"a@b.c"})";
    EXPECT_EQ(rig.call("read_auth_json").text(),
              R"({"email":"a@b.c","refresh_token":"v1.abcdefghijkl","user_id":"u1"})");
    // The refresh token goes to the main window only.
    EXPECT_FALSE(rig.call("read_auth_json", core::Json::object(), "popup").ok);

    EXPECT_EQ(rig.call("set_auth_token", {{"token", "access-7"}}).text(), "null");
    EXPECT_EQ(auth::load_auth_token(), "access-7");
    EXPECT_FALSE(rig.call("set_auth_token").ok);
}

TEST(RemoteAccessCommands, TheRunAtLoginEntryIsWrittenAndRemoved) {
    Rig rig;
    const fs::path entry = rig.env.root() / "config" / "autostart" / "VelmoraConnector.desktop";
    EXPECT_EQ(rig.call("start_headless_service").text(), "null");
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(platform::read_autostart_exec("VelmoraConnector").value_or(""), fs::path(exe));
    EXPECT_EQ(rig.call("stop_headless_service").text(), "null");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(rig.call("stop_headless_service").text(), R"("autostart entry VelmoraConnector not found")");
}

TEST(RemoteAccessCommands, RemoteAccessRunsOneTunnelClientAndShutdownLeavesNone) {
    velmora::test::TempEnv scripts;
    const fs::path client = scripts.root() / "tunnel-client";
    std::ofstream(client)
        << "#!/bin/sh\necho 'INF |  https://calm-owl-2.trycloudflare.com  |' >&2\nexec sleep 1000\n";
    ::chmod(client.c_str(), 0700);
    {
        // Without a port nothing starts.
        Rig idle(client.string(), 0);
        EXPECT_EQ(idle.call("auto_enable_remote_access").text(), "null");
        EXPECT_FALSE(idle.tunnel.running());
    }
    {
        // Without a configured client the page is told remote access is unavailable.
        Rig none;
        auto got = none.call("auto_enable_remote_access");
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.value, remote::kNoTunnelClientText);
    }
    Rig rig(client.string());
    EXPECT_EQ(rig.call("get_tunnel_url").text(), "null");
    EXPECT_EQ(rig.call("auto_enable_remote_access").text(), "null");
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return rig.call("get_tunnel_url").text() == R"("https://calm-owl-2.trycloudflare.com")"; }));
    const auto pid = rig.tunnel.child_pid();
    ASSERT_TRUE(pid);
    // Enabled again while the address is known: no second client.
    EXPECT_EQ(rig.call("auto_enable_remote_access").text(), "null");
    EXPECT_EQ(rig.tunnel.child_pid(), pid);

    EXPECT_EQ(rig.call("shutdown_remote_access").text(), "null");
    EXPECT_EQ(rig.call("get_tunnel_url").text(), "null");
    EXPECT_FALSE(rig.tunnel.running());
    EXPECT_TRUE(velmora::test::eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid)); }));
}

TEST(RemoteAccessCommands, EnablingInstallsTheServiceWhichOwnsTheTunnelAndShutdownStopsIt) {
    velmora::test::TempEnv scripts;
    const fs::path client = scripts.root() / "tunnel-client";
    std::ofstream(client) << "#!/bin/sh\nexec sleep 1000\n";
    ::chmod(client.c_str(), 0700);
    Rig rig(client.string(), 48200, true);
    EXPECT_EQ(rig.call("auto_enable_remote_access").text(), "null");
    // The service was installed and runs, so this program starts no tunnel.
    const auto status = rig.control.daemon_status();
    EXPECT_TRUE(status.installed);
    ASSERT_TRUE(status.running);
    ASSERT_TRUE(status.pid);
    EXPECT_FALSE(rig.tunnel.running());
    EXPECT_EQ(platform::read_autostart_exec("velmora-service").value_or(""),
              rig.env.support() / "velmora-service");

    EXPECT_EQ(rig.call("shutdown_remote_access").text(), "null");
    EXPECT_FALSE(rig.service.is_pid_alive(static_cast<pid_t>(*status.pid)));
    EXPECT_FALSE(rig.control.daemon_status().running);
    // Its installation stays.
    EXPECT_TRUE(rig.control.daemon_status().installed);
}

}  // namespace
}  // namespace velmora::app
