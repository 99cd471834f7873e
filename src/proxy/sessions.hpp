#pragma once
// The proxy session registry: session id (random UUID) to what the stream
// route serves, and the registrations that hand out signed stream URLs.
// The registry is one Guarded map shared by the application state and the
// server; it is held only for one insertion or look-up. Sessions expire with
// their URLs (8 h) and the registry is bounded (oldest dropped first).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "proxy/multizone_buffer.hpp"
#include "proxy/server.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_family.hpp"

namespace velmora::proxy {

struct NetworkSessionWatches;

enum class StreamConsumer { Browser, Network };
std::string_view consumer_name(StreamConsumer c) noexcept;

enum class TranscodeKind { AiffToFlac };

struct ProxySession {
    std::string source_url;
    std::optional<std::string> renderer_ip;
    std::optional<std::string> warmed_url;
    std::optional<std::string> content_type;
    StreamConsumer consumer = StreamConsumer::Network;
    std::optional<TranscodeKind> transcode;
    bool is_dsd = false;
    std::chrono::steady_clock::time_point registered_at = std::chrono::steady_clock::now();
};

struct ProxiedStreamSpec {
    std::string renderer_name, renderer_ip, manufacturer, model;
    renderers::TransportType transport_type;
    std::string renderer_id;
    std::optional<renderers::DeviceUrl> control_url;
    std::uint16_t proxy_port = 0;
    bool gapless_prefetch = false;

    static ProxiedStreamSpec make(std::string renderer_name, std::string renderer_ip,
                                  std::string manufacturer, std::string model,
                                  renderers::TransportType transport_type, std::string renderer_id,
                                  std::optional<renderers::DeviceUrl> control_url, std::uint16_t proxy_port);
};

ProxySession network_stream_session(std::string upstream_url, std::string renderer_ip);
ProxySession local_file_session(std::string path, StreamConsumer consumer);
ProxySession network_local_file_session(std::string path, std::string consumer_ip,
                                        std::optional<TranscodeKind> transcode);

// Inserts under a new id (purging expired sessions and the oldest beyond the bound).
std::string insert_session(ProxySessions& registry, ProxySession session);
std::optional<ProxySession> lookup_session(ProxySessions& registry, std::string_view id);

// Refuses upstreams that are not absolute http(s) URLs with a host.
core::Status validate_upstream_url(std::string_view url);
// "http://<host>:<port>/stream/<id>", before signing.
std::string stream_base_url(std::string_view host, std::uint16_t port, std::string_view id);

// The registrations below take the listener's keys (LocalServer::keys()),
// which sign the URLs, and its bound port (LocalServer::port(), 0 when not
// listening): URLs name it and stream hosts are probed on it.
// `watches`: the server's fetch records (LocalServer::network_session_watch()).
// `primary_lan`: the server's primary LAN address (LocalServer::primary_lan()).
core::Result<std::string> register_local_file_stream(ProxySessions& registry, const ProxyKeys& keys,
                                                     PrimaryLanAddress& primary_lan,
                                                     NetworkSessionWatches& watches, std::string_view path,
                                                     std::string_view consumer_ip, std::uint16_t bound_port,
                                                     StreamConsumer consumer,
                                                     std::optional<TranscodeKind> transcode);
// Empty when no LAN address could be chosen. Drops every earlier group's
// buffer in `buffers` (the server's, LocalServer::multizone_buffers()).
std::string register_multizone_session(ProxySessions& registry, const ProxyKeys& keys,
                                       PrimaryLanAddress& primary_lan, MultizoneBuffers& buffers,
                                       std::string_view upstream_url, std::string_view renderer_ip,
                                       std::uint16_t port);
// `path` names a calibration file the caller has read and found not empty.
std::optional<std::string> register_calibration_session(ProxySessions& registry, const ProxyKeys& keys,
                                                        PrimaryLanAddress& primary_lan, std::string_view path,
                                                        std::string_view renderer_ip, std::uint16_t port);

std::uint16_t proxy_port_for_url(std::uint16_t port);
// The listener's port when it is bound (warns when the state's differs), else the state's.
std::uint16_t live_proxy_port(std::uint16_t live, std::uint16_t hint);
// Copies the live bound port into the application state's proxy_port; a
// poisoned state lock leaves it alone.
void sync_app_state_proxy_port(ProxyAppState& state, std::uint16_t live);
core::Result<std::string> build_cover_url(const ProxyKeys& keys, PrimaryLanAddress& primary_lan,
                                          std::string_view cover_key, std::string_view renderer_ip,
                                          std::uint16_t port);

std::optional<std::string> session_id_from_proxy_url(std::string_view url);
std::optional<bool> proxy_session_is_dsd(ProxySessions& registry, std::string_view url);
void bind_session_consumer(ProxySessions& registry, NetworkSessionWatches& watches,
                           std::string_view session_id, std::string_view ip);
void arm_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id,
                               std::string_view expected_ip);
bool gapless_prefetch_never_reached(NetworkSessionWatches& watches, std::string_view url);
std::optional<std::string> parse_url_host(std::string_view url);

bool is_dsd_path(std::string_view path);
std::string content_type_for_extension(std::string_view ext);
std::string content_type_for_path(std::string_view path);

// "file://" prefix, compared exactly.
std::optional<std::string_view> strip_file_url_prefix(std::string_view text) noexcept;

}  // namespace velmora::proxy
