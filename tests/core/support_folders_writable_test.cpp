// The start check that each support folder takes a new file: a disk that
// refuses writes stops the start, naming the folder and its error; a disk
// that is only full does not (the program starts degraded and says so).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/paths.hpp"
#include "core/private_folders.hpp"
#include "support/temp_env.hpp"

namespace velmora::core {
namespace {
namespace fs = std::filesystem;

enum class Disk { Writable, ReadOnly, NoInodeLeft };

struct Case {
    const char* name;
    Disk disk;
    const char* error;  // the start's refusal, after "support folder <dir>: "; null: no refusal
};

TEST(SupportFoldersWritable, ARefusingDiskStopsTheStartAndAFullOneDoesNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // Mounts of this test's own, in a mount namespace of its own.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const Case cases[] = {{"writable", Disk::Writable, nullptr},
                          {"read-only", Disk::ReadOnly, "Read-only file system (os error 30)"},
                          {"no inode left", Disk::NoInodeLeft, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::TempEnv env;
        const fs::path disk = env.root() / "disk";
        fs::create_directories(disk);
        ASSERT_EQ(::mount("velmora-disk", disk.c_str(), "tmpfs", 0, "size=1m,nr_inodes=32"), 0)
            << std::strerror(errno);
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{disk};
        ::setenv("VELMORA_SUPPORT_DIR", (disk / "support").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (disk / "data").c_str(), 1);
        ::setenv("HOME", (disk / "home").c_str(), 1);
        ASSERT_TRUE(make_support_folders_private());
        if (c.disk == Disk::ReadOnly) {
            ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        }
        if (c.disk == Disk::NoInodeLeft) {
            int last_error = 0;
            for (int i = 0; i < 64 && last_error == 0; ++i) {
                const int fd =
                    ::open((disk / ("fill" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600);
                if (fd < 0)
                    last_error = errno;
                else
                    ::close(fd);
            }
            ASSERT_EQ(last_error, ENOSPC) << "the disk did not fill";
        }

        const Status writable = check_support_folders_writable();
        if (c.error) {
            ASSERT_FALSE(writable);
            EXPECT_EQ(writable.error().text(),
                      "support folder " + support_dir().string() + ": " + std::string(c.error));
        } else {
            EXPECT_TRUE(writable) << writable.error().text();
        }
        EXPECT_FALSE(fs::exists(support_dir() / (".write-probe-" + std::to_string(::getpid()))));
    }
}

}  // namespace
}  // namespace velmora::core
