// The remote-access and headless-service commands through the page's
// dispatcher: fixed answers, the stored and saved tokens, the run-at-login
// entry, and remote access switched on (this program's own tunnel client,
// a script of the test's own) and off again, leaving no child behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "app/page_call.hpp"
#include "app/remote_access_commands.hpp"
#include "auth/access_token_file.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/runtime.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/ssdp_messages.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/process/group_child.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "service_stand_in.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class QuietPage final : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

// This test process's own loopback address: the enable's renderer search
// goes out of it alone, so nothing leaves the machine and tests running
// side by side are told apart by the sender.
std::string own_loopback() {
    const int pid = ::getpid();
    return fmt::format("127.63.{}.{}", (pid / 250) % 250 + 1, pid % 250 + 1);
}

class LoopbackLan final : public discovery::LanInterfaces {
  public:
    std::vector<discovery::LanAddress> list_lan_ipv4_interfaces() override { return {{addr(), 8}}; }
    std::vector<discovery::NamedLanAddress> list_lan_ipv4_with_adapter_names() override {
        return {{addr(), "lo"}};
    }
    std::optional<std::uint32_t> local_ipv4_via_default_route() override { return addr(); }

  private:
    static std::uint32_t addr() {
        in_addr a{};
        ::inet_pton(AF_INET, own_loopback().c_str(), &a);
        return ntohl(a.s_addr);
    }
};

// A member of the SSDP group on loopback: the datagrams from `sender`.
class SsdpGroupListener {
  public:
    explicit SsdpGroupListener(std::string sender) : sender_(std::move(sender)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1, zero = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1900);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        ::inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
        bound_ = bound_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ~SsdpGroupListener() { ::close(fd_); }
    bool ready() const { return bound_; }
    // Every datagram received so far from the sender.
    std::vector<std::string> drain() {
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            if (text == sender_) got_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }

  private:
    std::string sender_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> got_;
};

using velmora::test::read_text;

struct Rig {
    // Without `ship_service` (a stand-in build) no background service can be installed.
    explicit Rig(std::string client = {}, std::uint16_t port = 48200, fs::path ship_service = {},
                 daemon::ServiceControlTimings timings = test::quick_service_timings())
        : control(runtime, service,
                  {.program_exe = ship_service.empty() ? env.root() / "app" / "velmora"
                                                       : test::ship_stand_in(env.root(), ship_service),
                   .timings = timings}),
          tunnel(runtime,
                 remote::TunnelSettings{std::move(client), ".trycloudflare.com", env.support() / "t.pids"},
                 nullptr) {
        shell::AppState s;
        s.proxy_port = port;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        bind_remote_access_commands(bindings, RemoteAccessPeers{tunnel, daemon, control, lan});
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
    LoopbackLan lan;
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
        // With no client set or found the page is told the tunnel is disabled.
        Rig none;
        auto got = none.call("auto_enable_remote_access");
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.value, remote::kTunnelClientNotFoundText);
    }
    Rig rig(client.string());
    EXPECT_EQ(rig.call("get_tunnel_url").text(), "null");
    SsdpGroupListener group(own_loopback());
    ASSERT_TRUE(group.ready());
    EXPECT_EQ(rig.call("auto_enable_remote_access").text(), "null");
    // One renderer search went to the SSDP group.
    ASSERT_TRUE(velmora::test::eventually([&] { return !group.drain().empty(); }));
    EXPECT_EQ(group.drain(), std::vector<std::string>{std::string(discovery::kRendererSearch)});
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

// At start-up the program runs its own tunnel client only when no
// background service runs; the page hears each address.
TEST(RemoteAccessCommands, AtStartTheProgramRunsItsOwnTunnelOnlyWithoutARunningService) {
    velmora::test::TempEnv scripts;
    const fs::path client = scripts.root() / "tunnel-client";
    std::ofstream(client)
        << "#!/bin/sh\necho 'INF |  https://calm-owl-2.trycloudflare.com  |' >&2\nexec sleep 1000\n";
    ::chmod(client.c_str(), 0700);
    struct Page final : commands::AppHandle {
        std::mutex m;
        std::vector<std::string> events;
        void emit(std::string_view e, const core::Json& p) override {
            std::lock_guard lk(m);
            events.push_back(std::string(e) + " " + p.dump());
        }
        void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
        std::vector<std::string> seen() {
            std::lock_guard lk(m);
            return events;
        }
    };
    for (const bool service_running : {true, false}) {
        SCOPED_TRACE(service_running ? "service running" : "no service");
        Rig rig(client.string());
        Page page;
        auto slot = std::make_shared<core::Guarded<std::optional<std::string>>>();
        ASSERT_TRUE(start_boot_tunnel(rig.tunnel, service_running, 48200, slot, page));
        EXPECT_EQ(rig.tunnel.running(), !service_running);
        if (service_running) continue;
        ASSERT_TRUE(velmora::test::eventually([&] { return !page.seen().empty(); }));
        EXPECT_EQ(page.seen(),
                  std::vector<std::string>{R"(tunnel-url-changed "https://calm-owl-2.trycloudflare.com")"});
        EXPECT_EQ(**slot->lock_or_error(),
                  std::optional<std::string>("https://calm-owl-2.trycloudflare.com"));
        rig.tunnel.stop();
    }
}

TEST(RemoteAccessCommands, EnablingInstallsTheServiceWhichOwnsTheTunnelAndShutdownStopsIt) {
    velmora::test::TempEnv scripts;
    const fs::path client = scripts.root() / "tunnel-client";
    std::ofstream(client) << "#!/bin/sh\nexec sleep 1000\n";
    ::chmod(client.c_str(), 0700);
    Rig rig(client.string(), 48200, STAND_IN_SERVICE_A);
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

// A service that does not stop when asked is killed after the bound; the
// tunnel client it started, in a process group of its own, would outlive
// it and keep the public address up: the groups it recorded end too.
TEST(RemoteAccessCommands, AServiceKilledAfterTheBoundLeavesNoTunnelClientRunning) {
    velmora::test::TempEnv scripts;
    const fs::path client = scripts.root() / "tunnel-client";
    std::ofstream(client) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    ::chmod(client.c_str(), 0700);
    auto timings = test::quick_service_timings();
    timings.graceful_bound = 300ms;
    Rig rig(client.string(), 48200, STAND_IN_SERVICE_B, timings);
    ASSERT_EQ(rig.call("auto_enable_remote_access").text(), "null");
    const auto status = rig.control.daemon_status();
    ASSERT_TRUE(status.running);
    // The service's tunnel child as the service starts and records it.
    auto child = platform::spawn_group_child({client.string(), "tunnel", "--url", "http://127.0.0.1:48200"});
    ASSERT_TRUE(child);
    ::close(child->stderr_fd);
    std::ofstream(daemon::service_tunnel_pid_file()) << child->pid << "\n";
    ASSERT_TRUE(velmora::test::eventually([&] {
        return read_text(fs::path("/proc") / std::to_string(child->pid) / "cmdline").find("tunnel") !=
               std::string::npos;
    }));

    EXPECT_EQ(rig.call("shutdown_remote_access").text(), "null");
    EXPECT_FALSE(rig.service.is_pid_alive(static_cast<pid_t>(*status.pid)));
    EXPECT_TRUE(velmora::test::eventually([&] { return !rig.service.is_pid_alive(child->pid); }));
    platform::kill_group(child->pid);
    ::waitpid(child->pid, nullptr, 0);
}

}  // namespace
}  // namespace velmora::app
