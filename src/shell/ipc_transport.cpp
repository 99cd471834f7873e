/*
 * Judges whether a page URL belongs to the application and builds the connection record for the
 * local transport. Both the page URL and the configured origins pass through origin_of, so they
 * are compared in the same normalized form. ipc_transport_config derives the record's flags from
 * port and token, and to_json serializes it. The probe command answers from its argument alone,
 * and no state is kept between calls.
 */
#include "shell/ipc_transport.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kLogTarget = "velmora_connector_core::ipc_transport";
constexpr std::string_view kTransportSchemePrefix = "velmora-transport://";

std::string lower(std::string_view s) {
    return core::ascii_lower(s);
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;  // effective port, "" for the scheme's default
};

std::optional<Origin> origin_of(std::string_view text) {
    auto u = boost::urls::parse_uri(text);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
    // userinfo ("https://app@evil") never names the application's host
    if (u->has_userinfo()) return std::nullopt;
    Origin o{lower(u->scheme()), lower(u->encoded_host()), std::string(u->port())};
    if ((o.scheme == "https" && o.port == "443") || (o.scheme == "http" && o.port == "80")) o.port.clear();
    return o;
}

}  // namespace

bool is_tier1_safe_origin(std::string_view url, const TransportOrigins& origins) {
    std::string_view text = core::trim_unicode(url);
    if (!origins.page_scheme.empty() && text.starts_with(origins.page_scheme) &&
        text.substr(origins.page_scheme.size()).starts_with("://"))
        return true;
    if (text.starts_with(kTransportSchemePrefix)) return true;
    auto page = origin_of(text);
    if (!page) return false;
    // Only plain http qualifies here; an https page on the same host has to be listed in
    // web_app_origins.
    if (!origins.page_http_host.empty() && page->scheme == "http" &&
        page->host == lower(origins.page_http_host))
        return true;
    for (const auto& allowed : origins.web_app_origins) {
        // A configured entry that does not parse matches nothing, and a path in it is ignored.
        auto a = origin_of(allowed);
        if (a && a->scheme == page->scheme && a->host == page->host && a->port == page->port) return true;
    }
    return false;
}

core::OrderedJson IpcTransportConfig::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["port"] = port;
    // An absent optional is written as null, so the key is present either way.
    j["token"] = token ? core::OrderedJson(*token) : core::OrderedJson(nullptr);
    j["force_post_message"] = force_post_message;
    j["macos_product_version"] =
        macos_product_version ? core::OrderedJson(*macos_product_version) : core::OrderedJson(nullptr);
    j["platform"] = platform;
    j["cloud_relay_enabled"] = cloud_relay_enabled;
    j["local_transport_enabled"] = local_transport_enabled;
    j["machine_id"] = machine_id;
    j["relay_token"] = relay_token ? core::OrderedJson(*relay_token) : core::OrderedJson(nullptr);
    j["proxy_port"] = proxy_port;
    j["app_boot_unix_ms"] = app_boot_unix_ms;
    j["custom_scheme_registered"] = custom_scheme_registered;
    j["tier1_loopback_safe"] = tier1_loopback_safe;
    return j;
}

IpcTransportConfig ipc_transport_config(std::uint16_t port, const std::string& token, std::string machine_id,
                                        std::optional<std::string> relay_token,
                                        std::uint64_t app_boot_unix_ms) {
    IpcTransportConfig c;
    c.port = port;
    c.proxy_port = port;
    if (!token.empty()) c.token = token;
    // Both parts are needed. A token with port 0 still appears in the record, but the transport
    // stays disabled; port 8889 with an empty token gives a null token and false.
    c.local_transport_enabled = !token.empty() && port != 0;
    c.tier1_loopback_safe = c.local_transport_enabled;
    c.machine_id = std::move(machine_id);
    c.relay_token = std::move(relay_token);
    c.app_boot_unix_ms = app_boot_unix_ms;
    return c;
}

core::Json ipc_transport_probe(const std::string* probe_id) {
    // A null probe_id is answered with an empty string, not an error.
    std::string id = probe_id ? *probe_id : std::string();
    VLOG_INFO(kLogTarget, "[IPC] transport probe ok probe_id={}", id);
    core::Json out = core::Json::object();
    out["force_post_message"] = false;
    out["ok"] = true;
    out["probe_id"] = std::move(id);
    return out;
}

void bind_ipc_transport_commands(commands::CommandBindings& bindings) {
    bind_or_warn(bindings, "ipc_transport_probe",
                 [](const commands::CallArgs& a, commands::CallContext&) -> core::Result<core::OrderedJson> {
                     auto id = a.opt<std::string>("probeId");
                     // The pointer refers to the local id and is valid only during this call; the
                     // probe copies the text.
                     return ipc_transport_probe(id ? &*id : nullptr);
                 });
}

}  // namespace velmora::shell
