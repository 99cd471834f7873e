#pragma once
// The page's transport bootstrap: the script evaluated in every page the
// permission set admits. It hands the page its transport identity (port,
// session token, machine id, relay token; a truthy value the page already
// holds stays) and routes the page's fifteen transport commands through the
// ladder of paths: the loopback HTTP route (loopback pages only), the
// velmora-transport scheme, the bridge command, the command itself, and the
// cloud relay last. Transport commands reach the ladder however the page
// sends them: through the shell's invoke (wrapped again when the page assigns
// a new script API object) or as messages posted to the native sender. The
// page records its own transport beacons (path used, command failed, relay
// last resort, rate-limited like the program's) and its playback events
// (buffered while they cannot be sent, re-sent after each 15 s heartbeat)
// through `diagnostic_log_js`.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::proxy {

// "velmora-transport://localhost/invoke"
inline constexpr std::string_view kTransportSchemeInvokeUrl = "velmora-transport://localhost/invoke";

// `relay_endpoint`: the cloud relay's transport route (the API origin +
// "/api/transport/relay"). Never fails.
std::string transport_bootstrap_script(std::uint16_t port, std::string_view session_token,
                                       std::string_view machine_id, std::string_view relay_token,
                                       std::string_view relay_endpoint);

}  // namespace velmora::proxy
