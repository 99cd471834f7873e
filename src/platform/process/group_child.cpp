#include "platform/process/group_child.hpp"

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

core::Result<GroupChild> spawn_group_child(const std::vector<std::string>& argv, int program_fd) {
    if (argv.empty()) return core::fail("no program to run");
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::fail(fmt::format("pipe: {}", std::strerror(errno)));

    SpawnActions fds;
    fds.null_input().null_output(false).give(pipe_fds[1], 2);
    // The checked descriptor itself is run (as fexecve does): descriptor 3
    // of the child, reached through its own /proc entry, so the file that
    // was checked is the one that runs even if the path changes meanwhile.
    // A script's interpreter reads it there, so it stays open.
    std::string program = args[0];
    if (program_fd >= 0) {
        fds.give(program_fd, 3);
        program = "/proc/self/fd/3";
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), fds.only_up_to(program_fd >= 0 ? 4 : 3), &attr,
                                 args.data(), environ);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return core::fail(std::strerror(rc));
    }
    return GroupChild{pid, pipe_fds[0]};
}

void kill_group(int pid) noexcept {
    if (pid > 0) ::kill(-pid, SIGKILL);
}

boost::asio::awaitable<core::Result<int>> wait_group_child(int pid) {
    namespace asio = boost::asio;
    // A cancelled wait still reaps the child.
    co_await asio::this_coro::throw_if_cancelled(false);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
        boost::system::error_code ec;
        co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) kill_group(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        co_return core::fail(std::strerror(errno));
    }
    if (WIFEXITED(status)) co_return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) co_return 128 + WTERMSIG(status);
    co_return -1;
}

}  // namespace velmora::platform
