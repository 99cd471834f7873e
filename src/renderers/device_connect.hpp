#pragma once
// The one way the program opens a TCP connection to a device or to a host
// discovery found (RAAT exchanges, the RAAT volume, the SMB probes): to a
// checked DeviceEndpoint, never to text. The peer rules are applied here as
// device_request applies them to HTTP: the host as written must be one a
// peer may have, and the address it resolves to is judged again before the
// connect, so a name or a numeric spelling that reaches this machine's own
// services is refused with nothing sent. Blocking (run it on the blocking
// pool); any thread.
#include <chrono>
#include <utility>

#include "core/error.hpp"
#include "renderers/device_endpoint.hpp"

namespace velmora::renderers {

// The code of a connect that did not complete within its limit; callers
// compare it rather than the text.
inline constexpr const char* kConnectTimedOut = "connect_timeout";
// The code of a connect the peer rules refused, with nothing sent.
inline constexpr const char* kPeerRefused = "refused";
// The codes of a connect the network answered: nobody listens on the port,
// the peer reset it, or (host or network unreachable) nobody holds the address.
inline constexpr const char* kConnectionRefused = "connection_refused";
inline constexpr const char* kConnectionReset = "connection_reset";
inline constexpr const char* kHostUnreachable = "unreachable";

// A connected, non-blocking TCP socket; closed on destruction. Owned by
// one thread at a time.
class DeviceSocket {
  public:
    explicit DeviceSocket(int fd) noexcept : fd_(fd) {}
    DeviceSocket(DeviceSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    DeviceSocket& operator=(DeviceSocket&&) = delete;
    ~DeviceSocket();
    int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

// The connected socket. Errors: "connect refused: peer address not allowed
// (<host or address>)" (code kPeerRefused), "connect timeout" (code
// kConnectTimedOut), "failed to lookup address information: <text>", or
// the system's text of a failed connect (code kConnectionRefused,
// kConnectionReset, kHostUnreachable or none).
core::Result<DeviceSocket> device_connect(const DeviceEndpoint& endpoint, std::chrono::milliseconds limit);

}  // namespace velmora::renderers
