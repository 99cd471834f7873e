// A starting service ends the service instance that service.lock names,
// and only when that instance runs this support folder's installed copy:
// another program of this user that is merely named velmora-service is
// left alone, and its pid only loses the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "service/service_lockfile.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace velmora::service {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `exe` (a copy of sleep) started; its pid.
pid_t start_copy(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    char arg[] = "600";
    char* argv[] = {const_cast<char*>(exe.c_str()), arg, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
}

TEST(StaleServiceInstance, OnlyTheInstalledCopyNamedInTheLockFileIsEnded) {
    velmora::test::TempEnv env;
    core::Runtime rt{"stale-test", 1, 1};
    daemon::ServiceWatch watch;
    const StaleInstanceTimings quick{.graceful_poll = 20ms, .graceful_polls = 50, .forced_poll = 20ms};
    const struct {
        const char* name;
        fs::path exe;
        bool ended;
    } cases[] = {
        {"another program of the name", env.root() / "elsewhere" / "velmora-service", false},
        {"the installed copy", daemon::installed_service_binary_path(), true},
    };
    fs::create_directories(env.support());
    for (const auto& c : cases) {
        const pid_t pid = start_copy(c.exe);
        ASSERT_GT(pid, 0) << c.name;
        ASSERT_TRUE(velmora::test::eventually([&] { return watch.is_service_pid(pid); })) << c.name;
        std::ofstream(daemon::service_lock_path()) << pid;
        ASSERT_EQ(watch.read_service_lock_pid(), pid) << c.name;
        boost::asio::co_spawn(rt.io(), terminate_stale_service_instance(watch, quick),
                              boost::asio::use_future)
            .get();
        EXPECT_EQ(!watch.is_pid_alive(pid), c.ended) << c.name;
        EXPECT_FALSE(fs::exists(daemon::service_lock_path())) << c.name;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
}  // namespace velmora::service
