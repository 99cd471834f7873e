/*
 * Spawns a program with its standard streams on /dev/null and turns its end into one number. The
 * coroutine waits for the pidfd to become readable and only then calls waitpid, which collects the
 * status and frees the pid.
 */
#include "platform/process/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process/spawn_actions.hpp"

extern char** environ;

namespace velmora::platform {

namespace {

// An exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

core::Result<int> reap(pid_t pid) {
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        return core::fail(fmt::format("wait for child failed: {}", std::strerror(errno)));
    }
    return status_of(status);
}

}  // namespace

boost::asio::awaitable<core::Result<int>> run_child_for_status(std::vector<std::string> argv) {
    namespace asio = boost::asio;
    if (argv.empty()) co_return core::fail("no program to run");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These pointers lead into argv, which the coroutine holds by value, so they stay valid
    // through the spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    SpawnActions fds;
    fds.null_input().null_output();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], fds.only_up_to(), nullptr, args.data(), environ);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    if (rc != 0) co_return core::fail(fmt::format("could not start {}: {}", argv[0], std::strerror(rc)));

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd (a kernel older than 5.3) the exit is awaited in place.
    if (pidfd < 0) co_return reap(pid);
    // The stream descriptor takes over the pidfd and closes it when the coroutine ends. The pid
    // cannot be reused meanwhile, as the child stays unreaped until reap().
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
    boost::system::error_code ec;
    co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait abandons the child: it is ended and reaped, so none is left behind.
    if (ec) ::kill(pid, SIGKILL);
    co_return reap(pid);
}

}  // namespace velmora::platform
