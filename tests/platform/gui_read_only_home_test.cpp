// A start whose support folder cannot be written (a home on a read-only
// disk, before the first start or after it): the program names the folder
// and its real error, shows the user why it cannot start, and exits 1 once
// that is read.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/temp_env.hpp"

// After the others: Xlib's macros clash with theirs.
#include "gui_harness.hpp"

namespace velmora::test {
namespace {

struct ReadOnlyHome {
    const char* name;
    bool used_before;  // the folders were made (private) by an earlier start
    friend void PrintTo(const ReadOnlyHome& home, std::ostream* os) { *os << home.name; }
};

class GuiProgramStart : public ::testing::TestWithParam<ReadOnlyHome> {};

TEST_P(GuiProgramStart, AReadOnlyHomeNamesTheFolderAndShowsWhyItCannotStart) {
    if (!TestDisplay::get().ok()) GTEST_SKIP() << "no X display (Xvfb missing)";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only disk needs root";
    TempEnv env;
    const fs::path ro = env.root() / "ro";
    fs::create_directories(ro);
    // A disk of this test's own, in a mount namespace of its own.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const unsigned long first_flags = GetParam().used_before ? 0 : MS_RDONLY;
    ASSERT_EQ(::mount("velmora-ro", ro.c_str(), "tmpfs", first_flags, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{ro};
    if (GetParam().used_before) {
        for (const fs::path& dir : {ro / "support", ro / "data" / "Velmora", ro / "home" / ".velmora"}) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        }
        ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }

    Program program(env.root() / "out", {{"HOME", (ro / "home").string()},
                                         {"XDG_DATA_HOME", (ro / "data").string()},
                                         {"VELMORA_SUPPORT_DIR", (ro / "support").string()}});
    auto w = wait_window(TestDisplay::get().dpy(), "Velmora couldn't start", kHang);
    ASSERT_TRUE(w) << program.err();
    const std::string cause =
        "support folder " + (ro / "support").string() + ": Read-only file system (os error 30)";
    EXPECT_NE(program.err().find(cause), std::string::npos) << program.err();
    EXPECT_FALSE(program.wait(std::chrono::milliseconds(0))) << "it exited before the user read why";
    send_close(TestDisplay::get().dpy(), *w);
    EXPECT_EQ(program.wait(kHang), 1) << program.err();
}

INSTANTIATE_TEST_SUITE_P(Homes, GuiProgramStart,
                         ::testing::Values(ReadOnlyHome{"BeforeTheFirstStart", false},
                                           ReadOnlyHome{"AfterTheFirstStart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
