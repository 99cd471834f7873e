#include "service/shutdown_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velmora::service {

ShutdownWatch::ShutdownWatch() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ShutdownWatch::~ShutdownWatch() {
    if (event_fd_ >= 0) ::close(event_fd_);
}

void ShutdownWatch::request_shutdown() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
}

bool ShutdownWatch::requested() const noexcept {
    pollfd p{event_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

std::string ShutdownWatch::wait(const sigset_t& signals) {
    const int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    for (;;) {
        pollfd fds[2] = {{event_fd_, POLLIN, 0}, {sfd, POLLIN, 0}};
        const int n = ::poll(fds, sfd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[0].revents & POLLIN)) break;
        signalfd_siginfo info{};
        if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            ::close(sfd);
            return info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
        }
    }
    if (sfd >= 0) ::close(sfd);
    return "prepare_shutdown";
}

}  // namespace velmora::service
