#pragma once
// StreamRegistrar over the local HTTP server's session table: proxied
// strategies register their source there and hand the renderer the signed
// LAN URL the server answers under.
#include <memory>

#include "playback/collaborators.hpp"
#include "proxy/local_server.hpp"

namespace velmora::playback {

class ProxyStreamRegistrar final : public StreamRegistrar {
  public:
    ProxyStreamRegistrar(proxy::LocalServer& server, std::shared_ptr<proxy::ProxySessions> sessions,
                         proxy::ProxyAppState& state)
        : server_(server), sessions_(std::move(sessions)), state_(state) {}

    core::Result<std::optional<std::string>> register_network_stream(
        std::string_view upstream_url, std::string_view renderer_ip, std::uint16_t proxy_port,
        const proxy::ProxiedStreamSpec& spec) override;
    core::Status ensure_stream_proxy_running(core::Millis limit) override;
    bool wait_for_live_proxy_port(core::Millis limit) override;
    std::uint16_t live_bound_port() override;
    std::uint16_t app_state_proxy_port() override;
    std::optional<proxy::ProxySession> session(std::string_view id) override;
    std::optional<std::string> tunnel_url() override;
    core::Result<std::string> register_local_file_stream(std::string_view path, std::string_view renderer_ip,
                                                         std::uint16_t proxy_port) override;

  private:
    proxy::LocalServer& server_;
    std::shared_ptr<proxy::ProxySessions> sessions_;
    proxy::ProxyAppState& state_;
};

}  // namespace velmora::playback
