#include "renderers/device_connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "renderers/peer_policy.hpp"

namespace velmora::renderers {

namespace {
core::Error refused(std::string_view what) {
    return core::Error(fmt::format("connect refused: peer address not allowed ({})", what), kPeerRefused);
}

// The system's answer to a connect, read once where it arrives.
core::Error connect_failed(int err) {
    std::string code;
    if (err == ECONNREFUSED) code = kConnectionRefused;
    if (err == ECONNRESET || err == ENETRESET) code = kConnectionReset;
    if (err == EHOSTUNREACH || err == ENETUNREACH) code = kHostUnreachable;
    return core::Error(std::strerror(err), std::move(code));
}

std::string address_text(const sockaddr& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw = a.sa_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
    if (!::inet_ntop(a.sa_family, raw, buf, sizeof buf)) return "?";
    return buf;
}
}  // namespace

DeviceSocket::~DeviceSocket() {
    if (fd_ >= 0) ::close(fd_);
}

core::Result<DeviceSocket> device_connect(const DeviceEndpoint& endpoint, std::chrono::milliseconds limit) {
    if (!peer_host_allowed(endpoint.host())) return std::unexpected(refused(endpoint.host()));
    std::string host = endpoint.host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(endpoint.port()).c_str(), &hints, &found);
        rc != 0 || !found)
        return core::fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> res(found, &::freeaddrinfo);
    // The address connected to is judged, not the text: "127.1" or a name
    // that resolves to loopback passes the first look.
    if (!peer_address_allowed(*res->ai_addr)) return std::unexpected(refused(address_text(*res->ai_addr)));
    DeviceSocket sock(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) return core::fail(std::strerror(errno));
    const int rc = ::connect(sock.fd(), res->ai_addr, res->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) return std::unexpected(connect_failed(errno));
    if (rc != 0) {
        pollfd p{sock.fd(), POLLOUT, 0};
        int n = 0;
        do {
            n = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) return core::fail("connect timeout", kConnectTimedOut);
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (n < 0 || err != 0) return std::unexpected(connect_failed(n < 0 ? errno : err));
    }
    return sock;
}

}  // namespace velmora::renderers
