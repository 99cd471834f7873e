// Registration of a network stream for a renderer: the session, its signed
// URL, the upstream warm-up of a gapless next track and the fetch watch,
// which runs on a thread of the server.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/connection.hpp"
#include "proxy/fetch_watchdog.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "proxy/upstream_warmup.hpp"

namespace velmora::proxy {

core::Result<std::string> LocalServer::register_network_stream(ProxySessions& registry,
                                                               std::string_view upstream_url,
                                                               std::string_view renderer_ip,
                                                               std::uint16_t port_hint,
                                                               const ProxiedStreamSpec& spec) {
    // file:// and other schemes would let a caller read local files or reach
    // other services through the relay.
    if (auto ok = validate_upstream_url(upstream_url); !ok) return std::unexpected(ok.error());
    const std::string id =
        insert_session(registry, network_stream_session(std::string(upstream_url), std::string(renderer_ip)));
    const std::uint16_t port = proxy_port_for_url(live_proxy_port(impl_->port.load(), port_hint));
    auto host = choose_stream_host_ip(impl_->primary_lan, renderer_ip, port);
    if (!host) return std::unexpected(host.error());
    if (port == 0)
        return core::fail("Proxy not started — cannot register stream for network renderer",
                          kProxyNotStarted);
    std::string url = impl_->keys.build_signed_stream_url(stream_base_url(*host, port, id), id);
    VLOG_INFO(kProxyTarget, "[Proxy] registered session {} → http://{}:{}/stream/{}", id, *host, port, id);
    const std::string sid = session_id_from_proxy_url(url).value_or(id);
    if (spec.gapless_prefetch) {
        set_gapless_prefetch_delivery(impl_->network_session_watch, sid, GaplessPrefetchDelivery::Pending);
        start_upstream_warmup(impl_->runtime, registry, sid, impl_->config.upstream);
    }
    arm_network_session_watch(impl_->network_session_watch, sid, renderer_ip);
    start_fetch_watch(sid, std::string(renderer_ip), parse_url_host(url), spec);
    return url;
}

void LocalServer::start_fetch_watch(std::string session_id, std::string renderer_ip,
                                    std::optional<std::string> stream_host, const ProxiedStreamSpec& spec) {
    impl_->spawn_thread(
        "proxy-fetch-watch",
        [w = ProxyFetchWatch{std::move(session_id), std::move(renderer_ip), spec, std::move(stream_host)},
         &watches = impl_->network_session_watch, &primary = impl_->primary_lan,
         &hooks = impl_->peers.fetch_watch,
         &timings = impl_->config.timings.fetch_watch](std::stop_token st) mutable {
            try {
                watch_proxy_fetch(watches, primary, std::move(w), hooks, timings, st);
            } catch (const std::exception& e) {
                core::report_panic("proxy-fetch-watch", e.what());
            }
        });
}

}  // namespace velmora::proxy
