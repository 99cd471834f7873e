#pragma once
// The owner (uid) of the local process's peer of a loopback TCP connection,
// asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG): the socket
// whose source is the connection's remote end and whose destination is its
// local end; where those give no answer, looked up in /proc/net/tcp (tcp6).
// One netlink socket, opened by the constructor so that a lookup needs no
// descriptor of its own when the process runs out of them.
//
// Any thread: lookups take turns on one mutex (each is one request and
// one answer of the kernel's).
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace velmora::platform {

class SocketOwnerLookup {
  public:
    SocketOwnerLookup() noexcept;
    ~SocketOwnerLookup();
    SocketOwnerLookup(const SocketOwnerLookup&) = delete;
    SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

    // `local` and `remote`: the connection's ends as this process holds it
    // (AF_INET or AF_INET6). None when the kernel does not know the peer's
    // socket (it is gone, or in another namespace) or cannot be asked.
    std::optional<std::uint32_t> peer_owner(const sockaddr_storage& local, const sockaddr_storage& remote);

  private:
    std::optional<std::uint32_t> ask_kernel(const sockaddr_storage& local, const sockaddr_storage& remote);
    std::mutex mutex_;
    int fd_ = -1;
    std::uint32_t seq_ = 0;
};

// The uid of the peer's socket in `table`, a /proc/net/tcp or tcp6 text;
// none when no line holds it.
std::optional<std::uint32_t> peer_owner_in_table(std::string_view table, const sockaddr_storage& local,
                                                 const sockaddr_storage& remote);

}  // namespace velmora::platform
