/*
 * Opens IPv4 UDP listeners for multicast discovery and joins their group on the LAN interfaces. A
 * plain descriptor is created, configured, bound and joined first, and only then handed to a
 * udp::socket on the strand; failures before that hand-over close it here. The interface list is
 * asked for at each join, so a listener covers the interfaces present when it was opened.
 */
#include "discovery/multicast_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/socket_priming.hpp"
#include "discovery/ssdp_messages.hpp"
#include "platform/netif/netif.hpp"

namespace velmora::discovery {

namespace {
using netif_addr = std::uint32_t;

// Both addresses come in host byte order. An `iface` of 0 is the wildcard address, which lets the
// kernel choose the interface.
bool join_group(int fd, netif_addr group, netif_addr iface) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(iface);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

// Text that does not parse gives 0, which is no multicast group, so the kernel refuses the join
// and the listener fails to open.
netif_addr group_addr(std::string_view text) {
    return platform::netif::parse_ipv4(text).value_or(0);
}
}  // namespace

bool MulticastSockets::join_multicast_on_lan_interfaces(int fd, std::string_view group,
                                                        std::string_view tag) {
    const netif_addr g = group_addr(group);
    const auto lan = lan_.list_lan_ipv4_with_adapter_names();
    if (lan.empty()) {
        VLOG_WARN(detail::kLoopTarget,
                  "{}: no eligible LAN interfaces for multicast join — falling back to OS default", tag);
        return join_group(fd, g, 0);
    }
    // One working interface is enough: with three interfaces and one failed join, `ok` is 2 and
    // the listener opens.
    int ok = 0;
    for (const auto& e : lan) {
        const std::string addr = platform::netif::ipv4_to_string(e.addr);
        if (join_group(fd, g, e.addr)) {
            VLOG_INFO(detail::kLoopTarget, "{}: joined multicast {} on {} ({})", tag, group, addr, e.adapter);
            ++ok;
        } else {
            VLOG_WARN(detail::kLoopTarget, "{}: multicast join on {} ({}) failed: {}", tag, addr, e.adapter,
                      std::strerror(errno));
        }
    }
    if (ok == 0) {
        VLOG_WARN(detail::kLoopTarget, "{}: all per-interface multicast joins failed", tag);
        return false;
    }
    VLOG_INFO(detail::kLoopTarget, "{}: multicast listening on {} LAN interface(s)", tag, ok);
    return true;
}

core::Result<std::shared_ptr<udp::socket>> MulticastSockets::open_listener_socket(std::uint16_t port,
                                                                                  std::string_view group,
                                                                                  std::string_view tag) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::fail(std::strerror(errno));
    // The text is built before the close, which could overwrite errno.
    auto fail_closed = [fd](std::string what) {
        const std::string text = fmt::format("{}: {}", what, std::strerror(errno));
        ::close(fd);
        return core::fail(text);
    };
    const int one = 1, zero = 0;
    // Has to come before bind; it lets other programs that set it too listen on the same port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail_closed("SO_REUSEADDR");
    // Only the groups this socket joined on its own interfaces, not every
    // group some other socket of the machine joined.
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    // The address stays zero, the wildcard, so the socket hears its port on every local address,
    // unicast datagrams included.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail_closed("bind");
    if (!join_multicast_on_lan_interfaces(fd, group, tag)) {
        ::close(fd);
        return core::fail("multicast join failed");
    }
    auto sock = std::make_shared<udp::socket>(strand_);
    boost::system::error_code ec;
    // Once this succeeds the udp::socket owns the descriptor and closes it; until then it has to
    // be closed by hand.
    sock->assign(udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return core::fail(ec.message());
    }
    return sock;
}

bool MulticastSockets::send_multicast(udp::socket& sock, std::string_view text) {
    return send_ssdp_multicast(sock.native_handle(), text, lan_);
}

}  // namespace velmora::discovery
