// The desktop program when its installation goes: the installation's stop
// step (the package's prerm on remove and purge) ends the desktop programs
// started from its folder, and one that keeps running after its file was
// removed starts no tunnel client of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "platform/process/group_child.hpp"
#include "platform/process/proc.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"

// After the others: Xlib's macros clash with theirs.
#include "gui_harness.hpp"

namespace velmora::test {
namespace {

// The program's own file in a folder laid out as an install's lib/velmora.
fs::path install_copy(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(VELMORA_BIN, folder / "velmora");
    fs::copy_file(VELMORA_STOP_SERVICES, folder / "stop-services");
    return folder / "velmora";
}

TEST(GuiInstalledFolder, ItsStopStepEndsTheDesktopProgramsStartedFromIt) {
    if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    TempEnv env;
    const fs::path exe = install_copy(env.root() / "prefix" / "lib" / "velmora");
    Program program(env.root() / "out", {}, {.exe = exe});
    ASSERT_TRUE(wait_window(TestDisplay::get().dpy(), "Velmora", kHang)) << program.err();
    std::error_code ec;
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe", ec), exe);

    const auto stopped = run_tool({(exe.parent_path() / "stop-services").string()});
    EXPECT_TRUE(stopped.ok()) << stopped.err;
    EXPECT_TRUE(program.wait(kHang).has_value())
        << "the desktop program outlived its installation's stop step";
}

// Its file is removed before it starts (it runs from the open file, as a
// program whose package dpkg removed under it): with a tunnel client set
// and no service, it would otherwise start the client at once.
TEST(GuiRemovedProgram, StartsNoTunnelClientOfItsOwn) {
    if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    TempEnv env;
    const fs::path exe = install_copy(env.root() / "gone" / "lib" / "velmora");
    fs::remove(exe.parent_path() / "stop-services");
    const fs::path started = env.root() / "client-started";
    const fs::path client = env.root() / "tunnel-client";
    std::ofstream(client)
        << "#!/bin/sh\necho $$ > " << started.string()
        << "\necho 'INF |  https://left-behind.trycloudflare.com  |' >&2\nexec sleep 1000\n";
    fs::permissions(client, fs::perms::owner_all, fs::perm_options::replace);
    // In a network of its own: a service of this account on the machine's
    // service port would count as the program's, which then leaves remote
    // access to it.
    Program program(env.root() / "out", {{"VELMORA_TUNNEL_CLIENT", client.string()}},
                    {.exe = exe, .removed = true}, ProgramNetwork::Own);
    const fs::path log = env.root() / "data" / "Velmora" / "logs" / "VelmoraConnector_rCURRENT.log";
    const std::string refused =
        "[Setup] in-app tunnel not started: the program at " + exe.string() + " is gone (removed)";
    EXPECT_TRUE(eventually_polled(
        [&] {
            const auto text = read_text(log);
            return text.find(refused) != std::string::npos ||
                   text.find("[Tunnel] starting:") != std::string::npos;
        },
        kHang))
        << read_text(log);
    EXPECT_NE(read_text(log).find(refused), std::string::npos) << read_text(log);
    EXPECT_EQ(read_text(log).find("[Tunnel] starting:"), std::string::npos);
    program.signal(SIGTERM);
    EXPECT_TRUE(program.wait(kHang));
    // A client that did start is the test's to end.
    if (fs::exists(started)) {
        ADD_FAILURE() << "the removed program started its tunnel client";
        platform::kill_group(std::stoi(read_text(started)));
    }
}

}  // namespace
}  // namespace velmora::test
