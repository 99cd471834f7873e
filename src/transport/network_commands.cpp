/*
 * Answers where the stream proxy listens, preferring the port the listener has bound now over the
 * one kept in the app state.
 */
#include "transport/network_commands.hpp"

#include "proxy/server.hpp"
#include "proxy/sessions.hpp"

namespace velmora::transport {

core::Result<std::uint16_t> ProxyInfoCommands::port_without_sync() {
    if (const auto live = listener_.live_bound_port(); live != 0) return live;
    return state_.proxy_port();
}

// The state is synced first, then the port is chosen. get_proxy_info skips the sync, so asking for
// the address leaves the state as it was.
core::Result<std::uint16_t> ProxyInfoCommands::get_proxy_port() {
    proxy::sync_app_state_proxy_port(state_, listener_.live_bound_port());
    return port_without_sync();
}

core::Result<core::OrderedJson> ProxyInfoCommands::get_proxy_info() {
    auto port = port_without_sync();
    if (!port) return std::unexpected(port.error());
    if (*port == 0) return core::fail("Proxy not started", proxy::kProxyNotStarted);
    auto host = listener_.choose_stream_host_ip();
    if (!host) return std::unexpected(host.error());
    core::OrderedJson out;
    out["host_ip"] = *host;
    out["port"] = *port;
    return out;
}

}  // namespace velmora::transport
