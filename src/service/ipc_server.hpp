#pragma once
// The service's request socket: a Unix stream socket (0600) in the user's
// private runtime folder, one request line and one reply line per
// connection. Peers of another uid are refused before anything is read; a
// request line is capped, each connection has a read deadline and the
// number served at once is capped.
//
// start() and stop() from the owner's thread; the accept loop and one
// coroutine per connection run on the runtime's io threads. stop() closes
// the listener, ends every connection and removes the socket file; the
// runtime must outlive the server's coroutines (the owner stops it next).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace velmora::core {
class Runtime;
}

namespace velmora::service {

class IpcRequests;

inline constexpr const char* kIpcTarget = "velmora_connector_core::ipc";

struct IpcServerLimits {
    std::size_t max_line = 1 << 20;
    std::chrono::milliseconds read_deadline{10000};
    std::size_t max_connections = 32;
};

class IpcServer {
  public:
    // An empty endpoint is daemon::ipc_socket_endpoint().
    IpcServer(core::Runtime& runtime, IpcRequests& requests, std::filesystem::path endpoint = {},
              IpcServerLimits limits = {});
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // False (logged) when the socket cannot be made, among others because a
    // live server already answers on it; the service then runs without it.
    bool start();
    void stop();
    const std::filesystem::path& endpoint() const noexcept;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::service
