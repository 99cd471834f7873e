#pragma once
// The page's in-process roads to the local transport command handler:
// the velmora-transport scheme (tier 2) and the paced bridge command
// (tier 3). The scheme answers GET (probe) and OPTIONS (preflight) at once
// and runs every other method as one task on the runtime that answers
// through its responder exactly once. The caller (the shell) has checked
// the requesting page's origin before a request gets here.
//
// Owned by the application object; the dispatcher, beacons and pacing it
// references outlive it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::proxy {

class LocalTransportDispatch;
class TransportBeacons;

struct SchemeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
    std::string body;
};
using SchemeReplySink = std::function<void(SchemeReply)>;

// The renderer registry's in-flight table, as the bridge paces with it.
class CommandPacing {
  public:
    virtual ~CommandPacing() = default;
    // Counts one attempt; the wait before running it (0: none).
    virtual std::chrono::milliseconds record_command_in_flight(const std::string& renderer_id,
                                                               const std::string& command) = 0;
    virtual void clear_command_in_flight(const std::string& renderer_id, const std::string& command) = 0;
};

// Tier 3, the front-end command `local_transport_bridge`: runs a transport
// command through the handler and paces repeated failing attempts per
// renderer and command (1 s, 2 s, then 4 s before each retry).
class TransportBridge {
  public:
    TransportBridge(LocalTransportDispatch& dispatch, CommandPacing& pacing, TransportBeacons& beacons)
        : dispatch_(dispatch), pacing_(pacing), beacons_(beacons) {}
    boost::asio::awaitable<core::Result<core::Json>> local_transport_bridge(std::string command,
                                                                            core::Json args);

  private:
    LocalTransportDispatch& dispatch_;
    CommandPacing& pacing_;
    TransportBeacons& beacons_;
};

// "window.__VELMORA_TRANSPORT_PORT__=<port>;window.__VELMORA_TRANSPORT_TOKEN__="<token>";"
std::string transport_port_script(std::uint16_t port, std::string_view token);

class TransportScheme {
  public:
    // `allowed_origin`: the web application's production origin, named in
    // every answer's Access-Control-Allow-Origin.
    TransportScheme(core::Runtime& runtime, LocalTransportDispatch& dispatch, TransportBeacons& beacons,
                    std::string allowed_origin)
        : runtime_(runtime), dispatch_(dispatch), beacons_(beacons), origin_(std::move(allowed_origin)) {}

    // `page_origin`: the requesting page's origin when the shell admitted it;
    // the answers then name it, so that the page can read the outcome of a
    // command that has run (unread, the page would run it again on its next
    // path). Empty: the fixed origin.
    void handle_transport_scheme_request(const std::string& method, const std::string& uri, std::string body,
                                         SchemeReplySink respond, const std::string& page_origin = {});

  private:
    boost::asio::awaitable<void> run_transport_scheme_invoke(std::string body, std::string origin,
                                                             SchemeReplySink respond);

    core::Runtime& runtime_;
    LocalTransportDispatch& dispatch_;
    TransportBeacons& beacons_;
    std::string origin_;
};

}  // namespace velmora::proxy
