#pragma once
// The desktop program's side of the background service's request socket:
// one connection per request, one request line out, one JSON reply line
// back. The service listens on a Unix-domain socket in the user's private
// runtime folder; the client only talks to a peer of the same user.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::daemon {

struct PipeClientTimings {
    std::chrono::milliseconds busy_retry{50};
    unsigned open_attempts = 8;
    std::chrono::milliseconds reply_wait{2000};
};

// "velmora-connector-<user>" in the runtime folder, <user> being $USER with
// only A-Z, a-z, 0-9, '_' and '-' kept ("default" when nothing is left).
core::Result<std::filesystem::path> ipc_socket_endpoint();

// Any thread may call; each request is its own connection on the awaiting
// coroutine's executor. Errors: "connect to daemon: <e>", "write to daemon:
// <e>", "no response from daemon", "parse daemon reply: <e>".
class DaemonClient {
  public:
    // An empty endpoint is resolved with ipc_socket_endpoint() per request.
    explicit DaemonClient(std::filesystem::path endpoint = {}, PipeClientTimings timings = {})
        : endpoint_(std::move(endpoint)), timings_(timings) {}

    boost::asio::awaitable<core::Result<core::Json>> send_daemon_request(std::string line) const;

  private:
    std::filesystem::path endpoint_;
    PipeClientTimings timings_;
};

// True for the failures that mean the channel itself is unavailable (as
// opposed to a reply the service gave).
bool is_ipc_unavailable_error(std::string_view text);

}  // namespace velmora::daemon
