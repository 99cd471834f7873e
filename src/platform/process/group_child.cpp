#include "platform/process/group_child.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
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

extern char** environ;

namespace velmora::platform {

namespace {

// The child's side, between fork and exec: async-signal-safe calls only.
// Its own group; death with the spawning thread (SIGKILL), checked once
// more after the request in case the parent was already gone; descriptors
// 0-2 (and 3, the program), everything above close-on-exec; default signal
// handling; then the program. An exec failure's errno goes up `report`.
[[noreturn]] void become_group_child(pid_t parent, const char* program, char* const* args, int out_fd,
                                     int program_fd, int report, bool pipe_is_stdout) noexcept {
    // Above 3, so that placing the program there cannot take it.
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(pipe_is_stdout ? out_fd : null_fd, 1) < 0 ||
        ::dup2(pipe_is_stdout ? null_fd : out_fd, 2) < 0)
        ::_exit(127);
    if (program_fd == 3)
        ::fcntl(3, F_SETFD, 0);
    else if (program_fd >= 0 && ::dup2(program_fd, 3) < 0)
        ::_exit(127);
    ::close_range(program_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The checked descriptor itself is run (fexecve): a script's
    // interpreter reads it as /dev/fd/3, so it stays open.
    if (program_fd >= 0)
        ::execveat(3, "", args, environ, AT_EMPTY_PATH);
    else
        ::execve(program, args, environ);
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

core::Result<GroupChild> spawn_group_child(const std::vector<std::string>& argv, int program_fd,
                                           GroupChildPipe pipe) {
    if (argv.empty()) return core::fail("no program to run");
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::fail(fmt::format("pipe: {}", std::strerror(errno)));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return core::fail(fmt::format("pipe: {}", std::strerror(err)));
    }
    const std::string& program = copy[0];
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        become_group_child(parent, program.c_str(), args.data(), pipe_fds[1], program_fd, report[1],
                           pipe == GroupChildPipe::standard_output);
    const int fork_errno = errno;
    ::close(pipe_fds[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(report[0]);
        return core::fail(std::strerror(fork_errno));
    }
    int exec_errno = 0;
    ssize_t n = 0;
    while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        ::close(pipe_fds[0]);
        return core::fail(std::strerror(exec_errno));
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
