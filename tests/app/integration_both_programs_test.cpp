// The two programs together, as a user has them: the desktop program's
// commands install, start and stop the real background service shipped
// beside it (from the build folder, and from a `cmake --install` into a
// temporary prefix), the service answers on its socket and serves the
// catalog, outlives the desktop program, is found again by the next one,
// and leaves no tunnel child and no port behind when remote access goes off;
// and once the installation is removed, no service runs or starts again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop_library.hpp"
#include "app/remote_access_commands.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "daemon/instance_liveness.hpp"
#include "daemon/pipe_client.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_source.hpp"
#include "daemon/service_staging.hpp"
#include "daemon/service_watch.hpp"
#include "desktop_harness.hpp"
#include "discovery/network_interfaces.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/process/proc.hpp"
#include "proxy/local_server.hpp"
#include "remote/tunnel_supervisor.hpp"
#include "service_stand_in.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/dispatcher.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/listener_flags.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::app {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// No network at all: the enable's renderer search has nowhere to go.
class NoLan final : public discovery::LanInterfaces {
  public:
    std::vector<discovery::LanAddress> list_lan_ipv4_interfaces() override { return {}; }
    std::vector<discovery::NamedLanAddress> list_lan_ipv4_with_adapter_names() override { return {}; }
    std::optional<std::uint32_t> local_ipv4_via_default_route() override { return std::nullopt; }
};

// Environment the service inherits from the desktop program that starts it.
class EnvSetting {
  public:
    EnvSetting(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvSetting() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// One run of the desktop program from `program_dir`: its service
// management, its own listening server and tunnel client, and the
// remote-access commands through the dispatcher.
struct Desktop {
    explicit Desktop(const fs::path& program_dir, const fs::path& tunnel_client)
        : control(runtime, watch,
                  {.program_exe = program_dir / "velmora", .timings = test::quick_service_timings()}),
          staging(runtime, watch, control, liveness, {.resource_dir = program_dir}),
          tunnel(runtime,
                 remote::TunnelSettings{tunnel_client.string(), ".trycloudflare.com",
                                        core::support_dir() / "tunnel-client.pids"},
                 nullptr) {
        port = server.start(std::vector<std::uint8_t>(32, 7), std::make_shared<proxy::ProxySessions>(),
                            std::make_shared<proxy::TunnelUrlSlot>());
        shell::AppState s;
        s.proxy_port = port;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        bind_remote_access_commands(bindings, RemoteAccessPeers{tunnel, client, control, lan});
    }
    commands::Answer call(std::string name) {
        auto promise = std::make_shared<std::promise<commands::Answer>>();
        auto fut = promise->get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.payload = core::Json::object();
        inv.window_label = "main";
        inv.answer =
            commands::AnswerChannel([promise](commands::Answer a) { promise->set_value(std::move(a)); });
        dispatcher.dispatch(page, std::move(inv));
        EXPECT_EQ(fut.wait_for(120s), std::future_status::ready);
        return fut.get();
    }
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return boost::asio::co_spawn(runtime.io(), std::move(aw), boost::asio::use_future).get();
    }

    core::Runtime runtime{"desktop-e2e", 2, 2};
    daemon::ServiceWatch watch;
    daemon::ServiceControl control;
    daemon::InstanceLiveness liveness{runtime, watch, "gui"};
    daemon::ServiceStaging staging;
    daemon::DaemonClient client;
    NoLan lan;
    test::PageApp page;
    std::shared_ptr<shell::AppStateLock> state;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
    remote::TunnelSupervisor tunnel;
    proxy::LocalServer server{runtime, test::any_port()};
    std::uint16_t port = 0;
};

fs::path write_tunnel_client(const fs::path& dir) {
    const fs::path p = dir / "tunnel-client";
    std::ofstream(p) << "#!/bin/sh\necho 'INF |  https://calm-owl-2.trycloudflare.com  |' >&2\n"
                        "exec sleep 1000\n";
    ::chmod(p.c_str(), 0700);
    return p;
}

// The service's answer to "status" through the desktop program's client;
// an empty object while it does not answer.
core::Json service_status(Desktop& d) {
    auto reply = d.run(d.client.send_daemon_request("status"));
    return reply && reply->is_object() ? *reply : core::Json::object();
}

// One album in one library folder, as the user added it.
void add_library(const fs::path& root) {
    const fs::path music = root / "music";
    fs::create_directories(music / "Album");
    velmora::test::make_audio(
        music / "Album", "t1",
        velmora::test::AudioSpec{
            .tags = {{"title", "Song 1"}, {"artist", "The Band"}, {"album", "First Light"}, {"track", "1"}}});
    fs::create_directories(core::support_dir());
    const core::Json sources{
        {"sources", {{{"id", "src-1"}, {"path", music.string()}, {"label", "Music"}, {"status", "online"}}}}};
    std::ofstream(core::support_dir() / "library_sources.json") << sources.dump();
}

// The status of the service's album list and the first album's title.
std::pair<int, std::string> catalog_albums(std::uint16_t port, const std::string& token) {
    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/catalog/albums?limit=50";
    req.headers = {{"Authorization", "Bearer " + token}};
    auto resp = core::http_request(req);
    if (!resp) return {0, ""};
    auto body = core::parse_json(resp->body).value_or(core::Json());
    std::string title;
    if (body.contains("albums") && body["albums"].is_array() && !body["albums"].empty())
        title = body["albums"][0].value("title", "");
    return {resp->status, title};
}

bool serves_the_album(std::uint16_t port, const fs::path& token_file) {
    return catalog_albums(port, velmora::test::read_text(token_file)) ==
           std::pair<int, std::string>{200, "First Light"};
}

std::vector<int> recorded_pids(const fs::path& file) {
    std::vector<int> out;
    std::ifstream in(file);
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
}

bool gone(int pid) {
    return !platform::is_pid_alive(pid);
}

// The program folder of a `cmake --install` into `prefix`.
fs::path install_into(const fs::path& prefix) {
    auto r =
        velmora::test::run_tool({VELMORA_CMAKE, "--install", VELMORA_BUILD_DIR, "--prefix", prefix.string()});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    return prefix / "lib" / "velmora";
}

// A service (and the tunnel client it started) that a failed test left
// running ends with the test.
struct EndLeftovers {
    ~EndLeftovers() {
        daemon::ServiceWatch watch;
        for (pid_t pid : watch.list_service_pids()) watch.force_kill_pid(pid);
        remote::sweep_stale_tunnel_children(daemon::service_tunnel_pid_file());
    }
};

class IntegrationBothPrograms : public ::testing::TestWithParam<bool> {};

TEST_P(IntegrationBothPrograms, TheDesktopProgramRunsItsRealServiceWhichOutlivesItAndStopsWithRemoteAccess) {
    velmora::test::TempEnv env;
    const fs::path program_dir =
        GetParam() ? install_into(env.root() / "prefix") : fs::path(VELMORA_PROGRAM_DIR);
    ASSERT_TRUE(daemon::find_shipped_service_binary(program_dir)) << program_dir;
    // The multizone measurement's calibration audio is shipped beside the program.
    EXPECT_TRUE(
        velmora::test::run_tool({"flac", "-s", "-t", app::shipped_calibration_audio(program_dir).string()})
            .ok());
    const fs::path client = write_tunnel_client(env.root());
    const fs::path token_file = env.root() / "session-token";
    EnvSetting tunnel_client("VELMORA_TUNNEL_CLIENT", client.string());
    EnvSetting token("VELMORA_TEST_TOKEN_FILE", token_file.string());
    EnvSetting cloud("VELMORA_CLOUD_API_BASE", "http://127.0.0.1:9");
    EndLeftovers leftovers;
    add_library(env.root());

    pid_t service_pid = 0;
    std::uint16_t service_port = 0;
    std::uint16_t first_desktop_port = 0;
    {
        Desktop first(program_dir, client);
        first_desktop_port = first.port;
        ASSERT_NE(first.port, 0);
        ASSERT_EQ(first.call("auto_enable_remote_access").text(), "null");
        const auto status = first.control.daemon_status();
        ASSERT_TRUE(status.installed);
        ASSERT_TRUE(status.running);
        service_pid = static_cast<pid_t>(*status.pid);
        // The installed copy of the shipped service runs, at the shipped version.
        EXPECT_EQ(platform::process_exe(service_pid).value_or(fs::path()),
                  daemon::installed_service_binary_path());
        EXPECT_EQ(
            velmora::test::run_tool({daemon::installed_service_binary_path().string(), "--version"}).out,
            velmora::test::run_tool(
                {(program_dir / "binaries").string() + "/" + VELMORA_SHIPPED_NAME, "--version"})
                .out);
        // It answers on its socket, and its own tunnel client brings the address.
        ASSERT_TRUE(
            velmora::test::eventually([&] { return service_status(first).value("tunnel_active", false); }));
        service_port = service_status(first).value("proxy_port", std::uint16_t{0});
        ASSERT_NE(service_port, 0);
        // Neither program's listener reaches a program it starts.
        EXPECT_EQ(velmora::test::listener_close_on_exec(::getpid(), first.port), true);
        EXPECT_EQ(velmora::test::listener_close_on_exec(service_pid, service_port), true);
        EXPECT_FALSE(first.tunnel.running());
        ASSERT_TRUE(velmora::test::eventually([&] { return fs::exists(token_file); }));
        EXPECT_TRUE(velmora::test::eventually([&] { return serves_the_album(service_port, token_file); }));
        EXPECT_NE(catalog_albums(service_port, "wrong").first, 200);
    }
    // The desktop program has closed: its port is free, the service serves on.
    EXPECT_FALSE(platform::port_has_listener(first_desktop_port));
    ASSERT_TRUE(platform::is_pid_alive(service_pid));
    EXPECT_TRUE(serves_the_album(service_port, token_file));
    const auto tunnel_children = recorded_pids(daemon::service_tunnel_pid_file());
    ASSERT_EQ(tunnel_children.size(), 1u);

    Desktop second(program_dir, client);
    // The next start finds the running, current service and starts no other.
    ASSERT_TRUE(second.run(second.staging.stage_service()));
    EXPECT_EQ(second.watch.read_service_lock_pid(), service_pid);
    EXPECT_TRUE(second.run(second.liveness.probe_daemon_liveness()).running);
    EXPECT_EQ(service_status(second).value("pid", 0), service_pid);

    ASSERT_EQ(second.call("shutdown_remote_access").text(), "null");
    EXPECT_TRUE(gone(service_pid));
    EXPECT_TRUE(velmora::test::eventually([&] { return gone(tunnel_children.front()); }));
    EXPECT_TRUE(velmora::test::eventually([&] { return !platform::port_has_listener(service_port); }));
    EXPECT_FALSE(second.control.daemon_status().running);
}

// The OOM killer's SIGKILL gives a service no chance to end its tunnel
// client: the client dies with it, rather than forwarding the public
// address to a port nothing serves until the next service start.
TEST(IntegrationServiceKilled, ItsTunnelClientDiesWithIt) {
    velmora::test::TempEnv env;
    const fs::path client = write_tunnel_client(env.root());
    EnvSetting tunnel_client("VELMORA_TUNNEL_CLIENT", client.string());
    EnvSetting token("VELMORA_TEST_TOKEN_FILE", (env.root() / "session-token").string());
    EnvSetting cloud("VELMORA_CLOUD_API_BASE", "http://127.0.0.1:9");
    EndLeftovers leftovers;
    Desktop desktop(VELMORA_PROGRAM_DIR, client);
    ASSERT_EQ(desktop.call("auto_enable_remote_access").text(), "null");
    const auto service_pid = static_cast<pid_t>(desktop.control.daemon_status().pid.value_or(0));
    ASSERT_TRUE(
        velmora::test::eventually([&] { return service_status(desktop).value("tunnel_active", false); }));
    const auto tunnel_children = recorded_pids(daemon::service_tunnel_pid_file());
    ASSERT_EQ(tunnel_children.size(), 1u);

    ASSERT_TRUE(desktop.watch.force_kill_pid(service_pid));
    EXPECT_TRUE(velmora::test::eventually([&] { return gone(tunnel_children.front()); }, 10s));
}

// The package's prerm runs the installation's stop step before its files
// go: the running copy and its tunnel client end, and the copy the
// autostart entry names, started at the next sign-in, finds its
// installation gone, removes the entry and exits.
TEST(IntegrationInstalledPrefix, RemovedProgramsLeaveNoServiceRunningOrStartingAtSignIn) {
    velmora::test::TempEnv env;
    const fs::path program_dir = install_into(env.root() / "prefix");
    const fs::path client = write_tunnel_client(env.root());
    EnvSetting tunnel_client("VELMORA_TUNNEL_CLIENT", client.string());
    EnvSetting token("VELMORA_TEST_TOKEN_FILE", (env.root() / "session-token").string());
    EnvSetting cloud("VELMORA_CLOUD_API_BASE", "http://127.0.0.1:9");
    EndLeftovers leftovers;
    pid_t service_pid = 0;
    {
        Desktop desktop(program_dir, client);
        ASSERT_EQ(desktop.call("auto_enable_remote_access").text(), "null");
        service_pid = static_cast<pid_t>(desktop.control.daemon_status().pid.value_or(0));
        ASSERT_TRUE(
            velmora::test::eventually([&] { return service_status(desktop).value("tunnel_active", false); }));
    }
    const auto tunnel_children = recorded_pids(daemon::service_tunnel_pid_file());
    ASSERT_EQ(tunnel_children.size(), 1u);
    const auto sign_in = platform::read_autostart_exec(daemon::kServiceAutostartName);
    ASSERT_TRUE(sign_in);

    EXPECT_TRUE(velmora::test::run_tool({(program_dir / "stop-services").string()}).ok());
    EXPECT_TRUE(gone(service_pid));
    EXPECT_TRUE(velmora::test::eventually([&] { return gone(tunnel_children.front()); }));
    fs::remove_all(program_dir);

    // A service that did start would run until this bound ends it.
    std::ofstream(core::support_dir() / "library_sources.json") << R"({"sources":[]})";
    EXPECT_EQ(velmora::test::run_tool({"timeout", "60", sign_in->string()}).exit_code, 0);
    EXPECT_FALSE(fs::exists(platform::autostart_entry_path(daemon::kServiceAutostartName)));
    EXPECT_TRUE(daemon::ServiceWatch().list_service_pids().empty());
    // The copy and its source record go; the user's settings stay.
    EXPECT_FALSE(fs::exists(*sign_in));
    EXPECT_FALSE(fs::exists(daemon::service_source_record_path()));
    EXPECT_TRUE(fs::exists(core::support_dir() / "library_sources.json"));
}

INSTANTIATE_TEST_SUITE_P(FromBuildAndInstall, IntegrationBothPrograms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Installed" : "BuildFolder"; });

}  // namespace
}  // namespace velmora::app
