// What a killed background service leaves behind, met by the desktop
// program's start: once its liveness probe finds the service dead, the
// tunnel client groups the service recorded are ended (a client's own
// helpers do not die with the service as the client does).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "daemon/service_files.hpp"
#include "platform/process/group_child.hpp"
#include "platform/process/proc.hpp"
#include "support/temp_env.hpp"

// After the others: Xlib's macros clash with theirs.
#include "gui_harness.hpp"

namespace velmora::test {
namespace {

TEST(GuiProgramStart, EndsTheTunnelGroupsOfADeadService) {
    if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    TempEnv env;
    // The client waits on a helper of its own instead of becoming it.
    const fs::path client = env.root() / "tunnel-client";
    std::ofstream(client) << "#!/bin/sh\nsleep 1000\n";
    fs::permissions(client, fs::perms::owner_all);
    auto group = platform::spawn_group_child({client.string(), "tunnel", "--url", "http://127.0.0.1:9"});
    ASSERT_TRUE(group);
    ::close(group->stderr_fd);
    fs::create_directories(daemon::service_tunnel_pid_file().parent_path());
    std::ofstream(daemon::service_tunnel_pid_file()) << group->pid << "\n";

    // The service it probes for must be dead: one of this account's own on
    // the canonical port must not count.
    Program program(env.root() / "out", {}, ProgramNetwork::Own);
    EXPECT_TRUE(eventually_polled([&] { return !platform::is_pid_alive(group->pid); }, kHang));
    platform::kill_group(group->pid);
    ::waitpid(group->pid, nullptr, 0);
    program.signal(SIGTERM);
    EXPECT_TRUE(program.wait(kHang));
}

}  // namespace
}  // namespace velmora::test
