#include "playback/proxy_registrar.hpp"

#include "proxy/sessions.hpp"

namespace velmora::playback {

core::Result<std::optional<std::string>> ProxyStreamRegistrar::register_network_stream(
    std::string_view upstream_url, std::string_view renderer_ip, std::uint16_t proxy_port,
    const proxy::ProxiedStreamSpec& spec) {
    auto url = server_.register_network_stream(*sessions_, upstream_url, renderer_ip, proxy_port, spec);
    if (!url) return std::unexpected(url.error());
    if (url->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(*url)};
}

core::Status ProxyStreamRegistrar::ensure_stream_proxy_running(core::Millis limit) {
    auto port = server_.ensure_running(state_, limit);
    if (!port) return std::unexpected(port.error());
    return {};
}

bool ProxyStreamRegistrar::wait_for_live_proxy_port(core::Millis limit) {
    return server_.wait_for_port(limit);
}

std::uint16_t ProxyStreamRegistrar::live_bound_port() {
    return server_.port();
}

std::uint16_t ProxyStreamRegistrar::app_state_proxy_port() {
    return state_.proxy_port().value_or(0);
}

std::optional<proxy::ProxySession> ProxyStreamRegistrar::session(std::string_view id) {
    if (!sessions_) return std::nullopt;
    return proxy::lookup_session(*sessions_, id);
}

std::optional<std::string> ProxyStreamRegistrar::tunnel_url() {
    return server_.tunnel_address();
}

core::Result<std::string> ProxyStreamRegistrar::register_local_file_stream(std::string_view path,
                                                                           std::string_view renderer_ip,
                                                                           std::uint16_t proxy_port) {
    if (!sessions_)
        return core::fail("Proxy not started — cannot register local file stream", proxy::kProxyNotStarted);
    return proxy::register_local_file_stream(*sessions_, server_.keys(), server_.primary_lan(),
                                             server_.network_session_watch(), path, renderer_ip, proxy_port,
                                             proxy::StreamConsumer::Network, std::nullopt);
}

}  // namespace velmora::playback
