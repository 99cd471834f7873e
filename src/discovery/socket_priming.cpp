#include "discovery/socket_priming.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/ssdp_messages.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;

bool send_ssdp_multicast(int fd, std::string_view text, LanInterfaces& lan) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kSsdpPort);
    ::inet_pton(AF_INET, std::string(kSsdpGroup).c_str(), &target.sin_addr);
    auto send = [&] {
        return ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&target),
                        sizeof target) == static_cast<ssize_t>(text.size());
    };
    const auto adapters = lan.list_lan_ipv4_with_adapter_names();
    if (adapters.empty()) return send();
    bool any = false;
    for (const auto& e : adapters) {
        in_addr ifa{};
        ifa.s_addr = htonl(e.addr);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
        any = send() || any;
    }
    return any;
}

asio::awaitable<void> prime_discovery_sockets(LanInterfaces& lan) {
    VLOG_INFO("velmora_connector_core::upnp", "[Network] priming discovery sockets (SSDP + SOOD)");
    udp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) co_return;
    send_ssdp_multicast(sock.native_handle(), kRendererSearch, lan);
}

}  // namespace velmora::discovery
