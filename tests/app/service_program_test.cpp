// The background service program as a user runs it: it starts its local HTTP
// server, answers health and instance queries, and stops cleanly on SIGTERM:
// the exit is recorded and every thread it started has ended; what a
// killed writer left of a state file is gone once it has started.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

extern char** environ;

namespace velmora {
namespace {

// The port the service logged, or 0 while it has not yet.
unsigned logged_port(const std::string& log) {
    const std::string key = "[Service] proxy ready on port ";
    auto at = log.find(key);
    if (at == std::string::npos) return 0;
    return static_cast<unsigned>(std::stoul(log.substr(at + key.size())));
}

TEST(IntegrationServiceProgram, ServesHealthAndInstanceAndStopsOnSigterm) {
    test::TempEnv env;
    const auto log_path = core::logs_dir() / "VelmoraConnector_rCURRENT.log";

    // Temporaries of state writes a kill cut short: the start removes those
    // whose process is gone, never a live writer's.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const auto stale = core::support_dir() / "local-core" /
                       (".catalog_boot_snapshot.json.tmp." + std::to_string(gone) + ".0");
    const auto live =
        core::support_dir() / (".instance_handoff.json.tmp." + std::to_string(::getpid()) + ".0");
    // As the boot snapshot's writer before the atomic one left it.
    const auto stale_old =
        core::support_dir() / "local-core" / ("catalog_boot_snapshot.json.tmp." + std::to_string(gone));
    std::filesystem::create_directories(stale.parent_path());
    std::ofstream(stale) << "{";
    std::ofstream(stale_old) << "{";
    std::ofstream(live) << "{";

    const auto threads_file = env.root() / "exit-threads.txt";
    ::setenv("VELMORA_TEST_EXIT_THREADS", threads_file.c_str(), 1);
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(VELMORA_SERVICE_BIN), nullptr};
    ASSERT_EQ(posix_spawn(&pid, VELMORA_SERVICE_BIN, nullptr, nullptr, argv, environ), 0);
    ::unsetenv("VELMORA_TEST_EXIT_THREADS");

    unsigned port = 0;
    velmora::test::eventually_polled(
        [&] { return (port = logged_port(velmora::test::read_text(log_path))) != 0; });
    ASSERT_NE(port, 0u) << velmora::test::read_text(log_path);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(stale_old));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_GE(port, 8888u);
    EXPECT_LE(port, 8900u);

    core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    auto health = core::http_request(req);
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->status, 200);

    req.url = "http://127.0.0.1:" + std::to_string(port) + "/instance";
    auto instance = core::http_request(req);
    ASSERT_TRUE(instance) << instance.error().message;
    auto info = core::parse_json(instance->body);
    ASSERT_TRUE(info) << instance->body;
    EXPECT_EQ((*info)["role"], "service");
    EXPECT_EQ((*info)["pid"], static_cast<int>(pid));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto log = velmora::test::read_text(log_path);
    EXPECT_NE(log.find("[Service] shutdown complete"), std::string::npos);
    EXPECT_NE(log.find("[exit] reason=service_normal_shutdown detail=run_service_returned"),
              std::string::npos)
        << log;
    // Every thread the service started was joined: only the main thread is left.
    EXPECT_EQ(velmora::test::read_text(threads_file), "velmora-service\n");
}

}  // namespace
}  // namespace velmora
