/*
 * Gives the calling process a fresh network namespace and then raises its loopback, which starts
 * out down. Each step returns its error text at once, so an empty string means that all of them
 * succeeded.
 */
#include "support/own_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::test {
namespace {

bool write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

std::string enter_own_network() noexcept {
    // Read before unshare: in a new user namespace the ids show as the overflow id until the maps
    // are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
        // The kernel refuses an unprivileged gid_map until setgroups is denied, so the order
        // matters. Uid 1000 writes "1000 1000 1": itself, mapped to itself, for one id.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("mapping ids in the new user namespace: ") + std::strerror(errno);
    }
    return bring_loopback_up();
}

std::string bring_loopback_up() noexcept {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that setting IFF_UP keeps the others.
    const bool up =
        ::ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &req) == 0);
    // Saved because close may change errno.
    const int err = errno;
    ::close(s);
    if (!up) return std::string("bringing lo up: ") + std::strerror(err);
    return {};
}

}  // namespace velmora::test
