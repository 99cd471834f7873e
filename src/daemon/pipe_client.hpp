#pragma once
// The desktop program's side of the background service's request socket:
// one connection per request, one request line out, one JSON reply line
// back. The service listens on a Unix-domain socket in the user's private
// runtime folder; the client only talks to a peer of the same user.
#include <chrono>
#include <cstddef>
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
    // A longer reply is an error, not an unbounded read.
    std::size_t max_reply_bytes = 1024 * 1024;
};

// "velmora-connector-<user>" in the runtime folder, <user> being $USER with
// only A-Z, a-z, 0-9, '_' and '-' kept ("default" when nothing is left).
core::Result<std::filesystem::path> ipc_socket_endpoint();

// Told of every request that got a JSON reply (the update-integrity check
// runs after the service answered). Called on the requesting coroutine's
// thread; must return at once.
class IpcReplyObserver {
  public:
    virtual ~IpcReplyObserver() = default;
    virtual void on_daemon_reply(std::string_view request) = 0;
};

// Any thread may call; each request is its own connection on the awaiting
// coroutine's executor. Errors: "ipc_channel_unavailable: connect to daemon
// pipe: busy" (every try refused or the backlog full), "ipc_channel_unavailable:
// connect to daemon pipe: <e>", "write to daemon: <e>", "no response from
// daemon", "daemon response timed out", "daemon response is longer than
// <n> bytes", "daemon response is not valid UTF-8", "parse daemon response:
// <e>".
class DaemonClient {
  public:
    // An empty endpoint is resolved with ipc_socket_endpoint() per request.
    explicit DaemonClient(std::filesystem::path endpoint = {}, PipeClientTimings timings = {},
                          IpcReplyObserver* observer = nullptr)
        : endpoint_(std::move(endpoint)), timings_(timings), observer_(observer) {}

    boost::asio::awaitable<core::Result<core::Json>> send_daemon_request(std::string line) const;
    // Hands a transport event the page could not take to the service
    // ("relay_event {"event":..,"payload":..}"); a failure is logged and dropped.
    boost::asio::awaitable<void> relay_transport_event_to_daemon(std::string event, core::Json payload) const;

  private:
    std::filesystem::path endpoint_;
    PipeClientTimings timings_;
    IpcReplyObserver* observer_;
};

// The code of the failures that mean the channel itself is unavailable (as
// opposed to a reply the service gave).
inline constexpr std::string_view kIpcChannelUnavailable = "ipc_channel_unavailable";
bool is_ipc_unavailable(const core::Error& error);
// The error a service's reply names ({"error": name}), read once where the
// reply arrives: a name that says the service could not reach its own
// channel is the unavailable code.
core::Error ipc_reply_error(std::string name);

}  // namespace velmora::daemon
