#pragma once
// The request socket's protocol: one request line in, one compact JSON reply
// line out (keys in ascending byte order). A request is a bare command word,
// matched exactly, or "relay_event " and a JSON object. What each command
// reads or does is the service program's (IpcRequests); the words, the
// relay form and the fixed answers are here.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::service {

struct RelayEvent {
    std::string event;
    core::Json payload;
};

// The relay form of a trimmed request, or none.
std::optional<RelayEvent> parse_relay_event(std::string_view trimmed);

// The service program's side of each command. An error means no reply
// (the connection closes); replies that carry an error text are values.
// Called on the connection's coroutine; none may hold a lock across a wait.
class IpcRequests {
  public:
    virtual ~IpcRequests() = default;
    virtual boost::asio::awaitable<core::Result<core::Json>> status() = 0;
    virtual core::Json version() = 0;
    virtual core::Json instance() = 0;
    virtual core::Result<core::Json> renderers() = 0;
    virtual core::Result<core::Json> tunnel_url() = 0;
    virtual boost::asio::awaitable<core::Json> auth_reload() = 0;
    virtual boost::asio::awaitable<core::Json> prepare_shutdown() = 0;
    virtual boost::asio::awaitable<core::Json> clear_credentials() = 0;
    virtual boost::asio::awaitable<core::Json> ensure_fresh_token() = 0;
};

// The reply object for a trimmed request line.
boost::asio::awaitable<core::Result<core::Json>> dispatch_ipc_request(std::string_view trimmed,
                                                                      IpcRequests& requests);

// The request line's bytes as the protocol reads them: up to the first line
// feed (the feed and one carriage return before it removed), checked to be
// UTF-8 and trimmed of Unicode white space. Error: "request is not valid UTF-8".
core::Result<std::string> request_text(std::string_view line);

// The compact reply and its line feed.
std::string encode_ipc_reply(const core::Json& reply);

}  // namespace velmora::service
