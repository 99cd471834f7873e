#pragma once
// One life of the relay connection: an access token, the TLS WebSocket
// (15 s to open), `init` and its acknowledgement (10 s), the relay-token
// registration, then the persistent loop that answers transport commands
// and repeats the registration every 45 s as its keepalive. An auth
// lifecycle signal closes the connection so the supervisor reconnects with
// the new credentials. The session always ends with an error: its text
// says why, its code is the outcome the supervisor acts on (see
// relay_protocol.hpp), empty for any other end.
//
// Runs as one task on a strand of the bridge runtime; a reader task on the
// same strand feeds it inbound frames. The peers and the dispatch outlive it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::relay {

class AsyncWake;
class RelayDispatch;

// Where the relay is. The address carries the access token and is never
// logged whole.
struct RelaySettings {
    std::string endpoint = "wss://relay.velmora.example";  // no path, no trailing '/'
    std::string ca_file;                                   // extra trust anchor (tests)
};

struct RelaySessionTimings {
    std::chrono::milliseconds connect_limit{15000};
    std::chrono::milliseconds init_limit{10000};
    std::chrono::milliseconds keepalive{45000};
    std::chrono::milliseconds teardown_wait{250};
};

struct RelaySessionPeers {
    std::function<boost::asio::awaitable<core::Result<std::string>>()> resolve_access_token;
    std::function<std::string()> user_id;  // "" when the credentials cannot be read
    std::function<std::string()> machine_id;
    std::function<std::optional<std::string>()> relay_token;
    RelayDispatch* dispatch = nullptr;
};

inline constexpr const char* kBridgeLogTarget = "velmora_connector_core::baton_bridge";

// Ends with the reason; must run on a strand (the caller's executor).
boost::asio::awaitable<core::Error> run_relay_session(const RelaySettings& settings,
                                                      const RelaySessionPeers& peers, AsyncWake& wake,
                                                      RelaySessionTimings timings = {});

}  // namespace velmora::relay
