#include "proxy/sessions.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "proxy/fetch_watchdog.hpp"
#include "proxy/multizone_buffer.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "proxy/upstream_warmup.hpp"

namespace velmora::proxy {
namespace {}  // namespace

std::string stream_base_url(std::string_view host, std::uint16_t port, std::string_view id) {
    return fmt::format("http://{}:{}/stream/{}", host, port, id);
}

std::string_view consumer_name(StreamConsumer c) noexcept {
    return c == StreamConsumer::Browser ? "Browser" : "Network";
}

ProxiedStreamSpec ProxiedStreamSpec::make(std::string renderer_name, std::string renderer_ip,
                                          std::string manufacturer, std::string model,
                                          renderers::TransportType transport_type, std::string renderer_id,
                                          std::optional<renderers::DeviceUrl> control_url,
                                          std::uint16_t proxy_port) {
    ProxiedStreamSpec s;
    s.renderer_name = std::move(renderer_name);
    s.renderer_ip = std::move(renderer_ip);
    s.manufacturer = std::move(manufacturer);
    s.model = std::move(model);
    s.transport_type = std::move(transport_type);
    s.renderer_id = std::move(renderer_id);
    s.control_url = std::move(control_url);
    s.proxy_port = proxy_port;
    return s;
}

ProxySession network_stream_session(std::string upstream_url, std::string renderer_ip) {
    ProxySession s;
    s.source_url = std::move(upstream_url);
    s.renderer_ip = std::move(renderer_ip);
    s.consumer = StreamConsumer::Network;
    return s;
}

ProxySession local_file_session(std::string path, StreamConsumer consumer) {
    ProxySession s;
    s.content_type = content_type_for_path(path);
    s.is_dsd = is_dsd_path(path);
    s.source_url = "file://" + path;
    s.consumer = consumer;
    return s;
}

ProxySession network_local_file_session(std::string path, std::string consumer_ip,
                                        std::optional<TranscodeKind> transcode) {
    ProxySession s = local_file_session(std::move(path), StreamConsumer::Network);
    s.renderer_ip = std::move(consumer_ip);
    s.transcode = transcode;
    return s;
}

namespace {

using SessionMap = std::map<std::string, std::shared_ptr<ProxySession>>;

// Drops the front registration's session, when it is still the one that
// was registered then; true when a session went.
bool drop_front(SessionMap& map, std::deque<ProxySessions::Registration>& order) {
    const auto& front = order.front();
    auto it = map.find(front.id);
    const bool dropped = it != map.end() && it->second->registered_at == front.at;
    if (dropped) map.erase(it);
    order.pop_front();
    return dropped;
}

// Rebuilds the order from the map once skipped entries outnumber the
// sessions (sessions dropped by look-ups or by hand), so it stays bounded.
void compact_order(const SessionMap& map, std::deque<ProxySessions::Registration>& order) {
    if (order.size() <= 2 * map.size() + 64) return;
    order.clear();
    for (const auto& [id, s] : map) order.push_back({s->registered_at, id});
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
}

}  // namespace

std::string insert_session(ProxySessions& registry, ProxySession session) {
    const auto& lim = registry.limits();
    std::string id = core::uuid_v4();
    auto rec = std::make_shared<ProxySession>(std::move(session));
    auto lk = lock_recovering("proxy_sessions", registry);
    // Read under the lock: registrations enter the order as time runs.
    const auto now = registry.clock().steady();
    rec->registered_at = now;
    auto& order = registry.expiry_order_locked();
    while (!order.empty() && now - order.front().at > lim.lifetime) drop_front(*lk, order);
    while (lim.max_sessions > 0 && lk->size() >= lim.max_sessions) {
        if (!order.empty()) {
            drop_front(*lk, order);
            continue;
        }
        // Sessions put in by hand are in no order: the oldest by walking.
        auto oldest = std::min_element(lk->begin(), lk->end(), [](const auto& a, const auto& b) {
            return a.second->registered_at < b.second->registered_at;
        });
        lk->erase(oldest);
    }
    compact_order(*lk, order);
    order.push_back({now, id});
    (*lk)[id] = std::move(rec);
    return id;
}

std::optional<ProxySession> lookup_session(ProxySessions& registry, std::string_view id) {
    auto lk = lock_recovering("proxy_sessions", registry);
    auto it = lk->find(std::string(id));
    if (it == lk->end()) return std::nullopt;
    if (registry.clock().steady() - it->second->registered_at > registry.limits().lifetime) {
        lk->erase(it);
        return std::nullopt;
    }
    return *it->second;
}

core::Status validate_upstream_url(std::string_view url) {
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return core::fail("upstream URL is not an absolute http(s) URL");
    std::string scheme = core::ascii_lower(u->scheme());
    if ((scheme != "http" && scheme != "https") || u->encoded_host().empty())
        return core::fail("upstream URL is not an absolute http(s) URL");
    return {};
}

std::uint16_t live_proxy_port(std::uint16_t live, std::uint16_t hint) {
    if (live != 0) {
        if (hint != 0 && hint != live)
            VLOG_WARN(kProxyTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}", hint,
                      live);
        return live;
    }
    return hint;
}

std::uint16_t proxy_port_for_url(std::uint16_t port) {
    if (port == 0) {
        VLOG_WARN(kProxyTarget, "[Proxy] building URL but proxy is not bound yet");
    } else {
        VLOG_INFO(kProxyTarget, "[Proxy] building URL with proxy port {}", port);
    }
    return port;
}

void sync_app_state_proxy_port(ProxyAppState& state, std::uint16_t live) {
    if (live == 0) return;
    auto current = state.proxy_port();
    if (!current || *current == live) return;
    VLOG_INFO(kProxyTarget, "[Proxy] syncing AppState proxy_port {} → live bound port {}", *current, live);
    state.store_proxy_port(live);
}

core::Result<std::string> build_cover_url(const ProxyKeys& keys, PrimaryLanAddress& primary_lan,
                                          std::string_view cover_key, std::string_view renderer_ip,
                                          std::uint16_t port) {
    auto host = choose_stream_host_ip(primary_lan, renderer_ip, port);
    if (!host) return std::unexpected(host.error());
    return fmt::format("http://{}:{}/cover/{}?{}", *host, proxy_port_for_url(port), cover_key,
                       keys.signed_cover_query(cover_key));
}

core::Result<std::string> register_local_file_stream(ProxySessions& registry, const ProxyKeys& keys,
                                                     PrimaryLanAddress& primary_lan,
                                                     NetworkSessionWatches& watches, std::string_view path,
                                                     std::string_view consumer_ip, std::uint16_t bound_port,
                                                     StreamConsumer consumer,
                                                     std::optional<TranscodeKind> transcode) {
    ProxySession rec =
        consumer == StreamConsumer::Network
            ? network_local_file_session(std::string(path), std::string(consumer_ip), transcode)
            : local_file_session(std::string(path), StreamConsumer::Browser);
    const std::string id = insert_session(registry, std::move(rec));
    std::string host;
    if (consumer == StreamConsumer::Network) {
        auto h = choose_stream_host_ip(primary_lan, consumer_ip, bound_port);
        if (!h) return std::unexpected(h.error());
        host = *h;
    } else {
        host = "127.0.0.1";
    }
    const std::uint16_t port = proxy_port_for_url(bound_port);
    if (port == 0)
        return core::fail("Proxy not started — cannot register local file stream", kProxyNotStarted);
    std::string url = keys.build_signed_stream_url(stream_base_url(host, port, id), id);
    auto back = lookup_session(registry, id);
    std::string ctype = back && back->content_type ? *back->content_type : content_type_for_path(path);
    VLOG_INFO(kProxyTarget,
              "[Proxy] registered local file session {} host={} consumer={} content_type={} is_dsd={}", id,
              host, consumer_name(consumer), ctype, back ? back->is_dsd : false);
    core::diag_info(
        "playback", "local file proxy URL generated",
        core::Json{
            {"renderer_ip", consumer == StreamConsumer::Browser ? std::string() : std::string(consumer_ip)},
            {"stream_host", host},
            {"consumer", consumer_name(consumer)},
            {"port", port},
            {"content_type", ctype}});
    if (consumer == StreamConsumer::Network) arm_network_session_watch(watches, id, consumer_ip);
    return url;
}

std::string register_multizone_session(ProxySessions& registry, const ProxyKeys& keys,
                                       PrimaryLanAddress& primary_lan, MultizoneBuffers& buffers,
                                       std::string_view upstream_url, std::string_view renderer_ip,
                                       std::uint16_t port) {
    if (auto ok = validate_upstream_url(upstream_url); !ok) {
        VLOG_ERROR(kProxyTarget, "[Proxy] multizone session refused: {}", ok.error().message);
        return {};
    }
    lock_recovering("MULTIZONE_BUFFERS", buffers)->clear();
    const std::string id =
        insert_session(registry, network_stream_session(std::string(upstream_url), std::string(renderer_ip)));
    auto buffer = std::make_shared<MultizoneBuffer>(std::string(upstream_url));
    (*lock_recovering("MULTIZONE_BUFFERS", buffers))[id] = std::move(buffer);
    auto host = choose_stream_host_ip(primary_lan, renderer_ip, port);
    if (!host) {
        VLOG_ERROR(kProxyTarget, "[Proxy] multizone session LAN IP failed: {}", host.error().message);
        return {};
    }
    std::string url = keys.build_signed_stream_url(stream_base_url(*host, proxy_port_for_url(port), id), id);
    VLOG_INFO(kProxyTarget, "[Proxy] registered multizone session {} (single upstream for all zones)", id);
    return url;
}

std::optional<std::string> register_calibration_session(ProxySessions& registry, const ProxyKeys& keys,
                                                        PrimaryLanAddress& primary_lan, std::string_view path,
                                                        std::string_view renderer_ip, std::uint16_t port) {
    const std::string id =
        insert_session(registry, local_file_session(std::string(path), StreamConsumer::Network));
    auto host = choose_stream_host_ip(primary_lan, renderer_ip, port);
    if (!host) return std::nullopt;
    std::string url = keys.build_signed_stream_url(stream_base_url(*host, proxy_port_for_url(port), id), id);
    VLOG_INFO(kProxyTarget, "[Proxy] registered calibration session {}", id);
    return url;
}

std::optional<std::string> session_id_from_proxy_url(std::string_view url) {
    auto u = boost::urls::parse_absolute_uri(url);
    if (!u) return std::nullopt;
    std::vector<std::string> segs;
    for (auto seg : u->segments())
        if (!seg.empty()) segs.push_back(seg);
    if (segs.size() < 2 || segs[0] != "stream") return std::nullopt;
    return segs[1];
}

std::optional<bool> proxy_session_is_dsd(ProxySessions& registry, std::string_view url) {
    auto id = session_id_from_proxy_url(url);
    if (!id) return std::nullopt;
    auto lk = registry.lock_or_error();
    if (!lk) return std::nullopt;
    auto it = (*lk)->find(*id);
    if (it == (*lk)->end()) return std::nullopt;
    return it->second->is_dsd;
}

void bind_session_consumer(ProxySessions& registry, NetworkSessionWatches& watches,
                           std::string_view session_id, std::string_view ip) {
    if (auto lk = registry.lock_or_error()) {
        auto it = (*lk)->find(std::string(session_id));
        if (it != (*lk)->end() && !it->second->renderer_ip) {
            auto copy = std::make_shared<ProxySession>(*it->second);
            copy->renderer_ip = std::string(ip);
            it->second = std::move(copy);
        }
    }
    arm_network_session_watch(watches, session_id, ip);
}

bool gapless_prefetch_never_reached(NetworkSessionWatches& watches, std::string_view url) {
    auto id = session_id_from_proxy_url(url);
    if (!id) return false;
    return gapless_prefetch_delivery(watches, *id) == GaplessPrefetchDelivery::DeviceNeverReachedUs;
}

std::optional<std::string> parse_url_host(std::string_view url) {
    auto u = boost::urls::parse_uri_reference(url);
    if (!u || !u->has_authority()) return std::nullopt;
    std::string host(u->encoded_host_and_port());
    if (u->has_port()) host = std::string(u->encoded_host());
    if (u->host_type() == boost::urls::host_type::ipv6)
        host = "[" + std::string(u->encoded_host_address()) + "]";
    if (host.empty()) return std::nullopt;
    return host;
}

bool is_dsd_path(std::string_view path) {
    std::string l = core::ascii_lower(path);
    return l.ends_with(".dsf") || l.ends_with(".dff") || l.ends_with(".dsdiff");
}

std::string content_type_for_extension(std::string_view ext) {
    const std::string e = core::ascii_lower(ext);
    if (e == "wav") return "audio/wav";
    if (e == "wv") return "audio/x-wavpack";
    if (e == "mp3") return "audio/mpeg";
    if (e == "aif" || e == "aiff" || e == "aifc") return "audio/aiff";
    if (e == "m4a" || e == "aac" || e == "alac") return "audio/mp4";
    if (e == "ogg") return "audio/ogg";
    if (e == "opus") return "audio/ogg; codecs=opus";
    if (e == "wma") return "audio/x-ms-wma";
    if (e == "dsf") return "audio/x-dsf";
    if (e == "dff") return "audio/x-dff";
    if (e == "flac" || e == "mqa") return "audio/flac";
    if (e == "ape") return "audio/x-ape";
    return "audio/wav";
}

std::string content_type_for_path(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "audio/wav";
    return content_type_for_extension(name.substr(dot + 1));
}

std::optional<std::string_view> strip_file_url_prefix(std::string_view text) noexcept {
    if (!text.starts_with("file://")) return std::nullopt;
    return text.substr(7);
}

}  // namespace velmora::proxy
