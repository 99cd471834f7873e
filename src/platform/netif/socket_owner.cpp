#include "platform/netif/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace velmora::platform {
namespace {

// Fills the port and address of `id` from `end` (network order both).
bool put_end(const sockaddr_storage& end, __be16& port, __be32 (&addr)[4]) {
    if (end.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        port = in.sin_port;
        std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
        return true;
    }
    if (end.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
        port = in6.sin6_port;
        std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
        return true;
    }
    return false;
}

// One end as the kernel's table writes it: each 32-bit word of the address
// as the host reads it, then the port, in upper-case hex ("0100007F:1F90").
std::string table_end(const sockaddr_storage& end) {
    __be16 port = 0;
    __be32 addr[4] = {};
    if (!put_end(end, port, addr)) return {};
    std::string out;
    const int words = end.ss_family == AF_INET6 ? 4 : 1;
    for (int i = 0; i < words; ++i) out += fmt::format("{:08X}", static_cast<std::uint32_t>(addr[i]));
    return out + fmt::format(":{:04X}", ntohs(port));
}

}  // namespace

std::optional<std::uint32_t> peer_owner_in_table(std::string_view table, const sockaddr_storage& local,
                                                 const sockaddr_storage& remote) {
    // The peer's socket holds our remote end as its local address.
    const std::string want_local = table_end(remote), want_remote = table_end(local);
    if (want_local.empty() || want_remote.empty()) return std::nullopt;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        std::istringstream fields(line);
        std::string sl, own, rem, st, queues, timer, retransmits;
        std::uint32_t uid = 0;
        if (!(fields >> sl >> own >> rem >> st >> queues >> timer >> retransmits >> uid)) continue;
        if (own == want_local && rem == want_remote) return uid;
    }
    return std::nullopt;
}

SocketOwnerLookup::SocketOwnerLookup() noexcept {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return;
    // The kernel answers at once; the bound only meets a kernel that does not.
    timeval bound{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

SocketOwnerLookup::~SocketOwnerLookup() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> SocketOwnerLookup::peer_owner(const sockaddr_storage& local,
                                                           const sockaddr_storage& remote) {
    if (auto uid = ask_kernel(local, remote)) return uid;
    const char* table = local.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
    std::ifstream in(table);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return peer_owner_in_table(text, local, remote);
}

std::optional<std::uint32_t> SocketOwnerLookup::ask_kernel(const sockaddr_storage& local,
                                                           const sockaddr_storage& remote) {
    if (local.ss_family != remote.ss_family) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<__u8>(local.ss_family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // The peer's socket: its source is our remote end, its destination our local one.
    if (!put_end(remote, msg.req.id.idiag_sport, msg.req.id.idiag_src) ||
        !put_end(local, msg.req.id.idiag_dport, msg.req.id.idiag_dst))
        return std::nullopt;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    std::lock_guard lk(mutex_);
    if (fd_ < 0) return std::nullopt;
    msg.nlh.nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // An answer a lookup before gave up on: skipped.
            if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;  // NLMSG_ERROR: no such socket
            return reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        }
    }
}

}  // namespace velmora::platform
