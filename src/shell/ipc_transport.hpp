#pragma once
// The page's transport helpers: the origin check that decides which pages
// may receive the local transport bootstrap (session token, machine id,
// relay token), and the `ipc_transport_probe` command.
//
// Only the application's own origins pass: its own page scheme, its own
// page host over http (when the shell serves one), the local transport
// scheme, and the configured web-app origins (exact scheme, host and port).
// Loopback hosts do not pass: any local process can serve a page there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {
class CommandBindings;
}

namespace velmora::shell {

struct TransportOrigins {
    std::string page_scheme = "velmora";  // the shell's own pages: velmora://localhost/...
    std::string page_http_host;           // empty: the shell serves no http page host
    // Full origins of the application's web app, e.g. "https://app.example.com".
    std::vector<std::string> web_app_origins;
};

// Whether `url` is one of the shell's own pages or of the web app's origins.
bool is_tier1_safe_origin(std::string_view url, const TransportOrigins& origins);

// What the page needs to use the local transport, as get_ipc_transport_config
// answers it; members in this order.
struct IpcTransportConfig {
    std::uint16_t port = 0;  // live bound port; 0 while not listening
    std::optional<std::string> token;
    bool force_post_message = false;
    std::optional<std::string> macos_product_version;
    std::string platform = "linux";
    bool cloud_relay_enabled = false;
    bool local_transport_enabled = false;  // token minted and port not 0
    std::string machine_id;
    std::optional<std::string> relay_token;
    std::uint16_t proxy_port = 0;
    std::uint64_t app_boot_unix_ms = 0;
    bool custom_scheme_registered = true;
    bool tier1_loopback_safe = false;
    core::OrderedJson to_json() const;
};
// The record for a port and a token (empty: none minted yet).
IpcTransportConfig ipc_transport_config(std::uint16_t port, const std::string& token, std::string machine_id,
                                        std::optional<std::string> relay_token,
                                        std::uint64_t app_boot_unix_ms);

// The probe's answer: {"force_post_message":false,"ok":true,"probe_id":...}.
core::Json ipc_transport_probe(const std::string* probe_id);

// Binds `ipc_transport_probe`.
void bind_ipc_transport_commands(commands::CommandBindings& bindings);

}  // namespace velmora::shell
