#include "remote/tunnel_registration.hpp"

#include <fmt/format.h>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "proxy/catalog_api.hpp"

namespace velmora::remote {

namespace {
core::HttpRequest json_post(const RegistrationSettings& s, std::string path, const core::Json& body,
                            const std::optional<std::string>& token) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = s.api_base_url + path;
    req.headers.emplace_back("Content-Type", "application/json");
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.body = core::dump_compact(body);
    req.connect_timeout = s.connect_timeout;
    req.timeout = s.timeout;
    req.ca_file = s.ca_file;
    return req;
}
}  // namespace

void TunnelRegistrations::announce(const std::string& tunnel_url) {
    spawn_library_tunnel_registration(tunnel_url, std::nullopt);
    spawn_peer_registration(tunnel_url);
}

void TunnelRegistrations::spawn_library_tunnel_registration(const std::string& tunnel_url,
                                                            std::optional<std::string> token) {
    std::string base = proxy::tunnel_base_url(tunnel_url);
    std::string machine_id = peers_.machine_id();
    if (!token) token = peers_.saved_access_token();
    pool_.submit([this, base = std::move(base), machine_id = std::move(machine_id),
                  token = std::move(token)] { register_library_tunnel(base, machine_id, token); });
}

void TunnelRegistrations::spawn_peer_registration(const std::string& tunnel_url) {
    pool_.submit([this, url = tunnel_url, machine_id = peers_.machine_id(),
                  token = peers_.saved_access_token()] { register_peer(url, machine_id, token); });
}

void TunnelRegistrations::register_peer(const std::string& tunnel_url, const std::string& machine_id,
                                        const std::optional<std::string>& token) const {
    const core::Json body{
        {"app_version", peers_.app_version},
        {"has_local_library", peers_.has_local_library ? peers_.has_local_library() : false},
        {"machine_id", machine_id},
        {"machine_name", peers_.machine_name ? peers_.machine_name() : "Unknown"},
        {"tunnel_url", tunnel_url}};
    auto resp = core::http_request(json_post(settings_, "/api/peers/register", body, token));
    if (!resp)
        VLOG_WARN(kTunnelLogTarget, "[Peers] register failed: {}", resp.error().text());
    else if (resp->status < 200 || resp->status > 299)
        VLOG_WARN(kTunnelLogTarget, "[Peers] register returned {} (has_auth={})", resp->status,
                  token.has_value());
    else
        VLOG_INFO(kTunnelLogTarget, "[Peers] registered (machine_id_len={})", machine_id.size());
}

void TunnelRegistrations::register_library_tunnel(const std::string& base_url, const std::string& machine_id,
                                                  const std::optional<std::string>& token) const {
    const core::Json body{{"machine_id", machine_id}, {"tunnel_url", base_url}};
    auto resp = core::http_request(json_post(settings_, "/api/library/tunnel", body, token));
    if (!resp)
        VLOG_WARN(kTunnelLogTarget, "[Tunnel] failed to register with Tessolan: {}", resp.error().text());
    else if (resp->status < 200 || resp->status > 299)
        VLOG_WARN(kTunnelLogTarget, "[Tunnel] Tessolan registration returned {} (has_auth={})", resp->status,
                  token.has_value());
    else
        VLOG_INFO(kTunnelLogTarget,
                  "[Tunnel] registered with Tessolan (machine_id_len={}, tunnel_url_len={})",
                  machine_id.size(), base_url.size());
}

}  // namespace velmora::remote
