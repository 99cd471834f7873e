// The cross-process refresh lock with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/refresh_lock.hpp"
#include "child_process.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the coroutine on the runtime's io context and blocks the calling thread until it
// finishes. Call it from the test's thread: on an io thread it would block the thread that may
// have to complete the work.
core::Result<AcquiredRefreshLock> acquire(core::Runtime& rt, RefreshLockTimings t) {
    return boost::asio::co_spawn(rt.io(), acquire_refresh_lock(rt, t), boost::asio::use_future).get();
}

// Lets a test show that the lock file was kept and not deleted and recreated, since the path alone
// would look the same. If stat fails, the test is marked failed and the zeroed struct gives 0.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

// Holds the lock until killed; "held" tells the parent.
TEST(RefreshLockChild, HoldUntilKilled) {
    // In a normal run of the whole binary this body would otherwise pause forever.
    if (!test::in_auth_child()) GTEST_SKIP();
    core::Runtime rt("lock-child", 1, 1);
    auto lock = acquire(rt, {});
    ASSERT_TRUE(lock);
    // Written only after the lock is taken, so the parent can treat the file's existence as proof
    // that the lock is held.
    std::ofstream(std::getenv("VELMORA_TEST_HELD_FILE")) << "held";
    // pause returns after a handled signal, hence the loop; the lock stays in scope for as long as
    // it runs.
    for (;;) ::pause();
}

TEST(IntegrationRefreshLock, KilledHolderFreesTheLockAtOnceAndTheFileStays) {
    velmora::test::TempEnv env;
    core::Runtime rt("lock-test", 1, 2);
    const fs::path held = env.root() / "held";
    pid_t child =
        test::spawn_auth_child("RefreshLockChild.HoldUntilKilled", {{"VELMORA_TEST_HELD_FILE", held}});
    ASSERT_GT(child, 0);
    // A valid pid only means that the child was started, so the parent waits for the file before
    // it looks at the lock.
    ASSERT_TRUE(velmora::test::eventually([&] { return fs::exists(held); }));
    EXPECT_EQ(read_lock_holder_pid(refresh_lock_path()), static_cast<std::uint32_t>(child));
    const ino_t before = inode_of(refresh_lock_path());

    // One attempt only: held elsewhere, with the would-block text.
    RefreshLockTimings once{.deadline = 0ms, .retry = 1ms};
    auto busy = acquire(rt, once);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().text().starts_with("auth.refresh.lock: ")) << busy.error().text();

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // kill returns before the child is gone. Once it has been reaped its descriptors are closed,
    // so the single attempt below cannot race with its exit.
    test::wait_child(child);
    auto got = acquire(rt, once);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(inode_of(refresh_lock_path()), before);
    // The file named the child until now; the new holder must replace that id with its own.
    EXPECT_EQ(read_lock_holder_pid(refresh_lock_path()), static_cast<std::uint32_t>(::getpid()));

    // A normal release leaves nothing to report; a dead holder's id is
    // reported, and the file is never deleted.
    got->guard.release();
    EXPECT_FALSE(read_lock_holder_pid(refresh_lock_path()));
    EXPECT_FALSE(break_stale_refresh_lock());
    // Imitates a holder that died without releasing: the child has been reaped, so its pid no
    // longer names a live process.
    std::ofstream(refresh_lock_path(), std::ios::trunc) << child << "\n";
    EXPECT_TRUE(break_stale_refresh_lock());
    EXPECT_EQ(inode_of(refresh_lock_path()), before);
}

TEST(RefreshLock, HolderIdAndLiveness) {
    velmora::test::TempEnv env;
    const fs::path f = env.root() / "lock";
    const struct {
        const char* content;
        std::optional<std::uint32_t> pid;
    } cases[] = {{"+123\r\n", 123},
                 {"0\n", std::nullopt},
                 {"", std::nullopt},
                 {"12x\n", std::nullopt},
                 {" 77 \nrest", 77}};
    // A plus sign and surrounding blanks, including a carriage return, are accepted, and only the
    // first line counts, so " 77 \nrest" gives 77. Zero, an empty file and trailing letters give
    // no pid.
    for (const auto& c : cases) {
        std::ofstream(f, std::ios::trunc) << c.content;
        EXPECT_EQ(read_lock_holder_pid(f), c.pid) << c.content;
    }
    EXPECT_TRUE(lock_holder_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(lock_holder_alive(0));
    pid_t gone = ::fork();
    // _exit skips the exit handlers and stream flushing that the forked copy inherited from the
    // test process.
    if (gone == 0) ::_exit(0);
    test::wait_child(gone);
    EXPECT_FALSE(lock_holder_alive(static_cast<std::uint32_t>(gone)));
}

TEST(RefreshLock, ThreadsOfOneProcessExcludeEachOther) {
    velmora::test::TempEnv env;
    core::Runtime rt("lock-test", 1, 2);
    auto first = acquire(rt, {});
    ASSERT_TRUE(first);
    // A lock owned by the process as a whole, such as a POSIX record lock, would let this second
    // attempt through.
    auto second = acquire(rt, {.deadline = 0ms, .retry = 1ms});
    EXPECT_FALSE(second);
    first->guard.release();
    EXPECT_TRUE(acquire(rt, {.deadline = 0ms, .retry = 1ms}));
}

}  // namespace
}  // namespace velmora::auth
