#include "proxy/server.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "commands/app_handle.hpp"
#include "core/diagnostic_log.hpp"
#include "core/runtime.hpp"
#include "proxy/connection.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

std::atomic<std::uint16_t> g_live_port{0};
std::atomic<std::size_t> g_open_connections{0};

std::mutex g_config_mutex;
ProxyServerConfig g_config;

std::mutex g_hooks_mutex;
ProxyHooks g_hooks;
ProxyHooks hooks() {
    std::lock_guard lk(g_hooks_mutex);
    return g_hooks;
}

std::mutex g_tunnel_mutex;
std::shared_ptr<TunnelUrlSlot> g_tunnel;

std::mutex g_handle_mutex;
std::shared_ptr<commands::AppHandle> g_handle;

core::Guarded<std::optional<std::string>> g_split_brain;

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

struct ConnectionCount {
    ConnectionCount() { g_open_connections.fetch_add(1); }
    ~ConnectionCount() { g_open_connections.fetch_sub(1); }
};

asio::awaitable<void> serve_proxy_connection(tcp::socket socket, std::shared_ptr<ProxySessions> sessions,
                                             std::shared_ptr<ConnectionCount> token) {
    std::string peer_ip, peer_text;
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
        peer_ip = ep.address().to_string();
        peer_text = ep.address().is_v6() ? fmt::format("[{}]:{}", peer_ip, ep.port())
                                         : fmt::format("{}:{}", peer_ip, ep.port());
    }
    SocketConnection conn(std::move(socket));
    conn.token = token;
    token.reset();
    core::Status st;
    try {
        st = co_await route_proxy_request(conn, peer_ip, peer_text, std::move(sessions));
    } catch (const std::exception& e) {
        st = core::fail(e.what());
    }
    if (!st) VLOG_WARN(kProxyTarget, "[Proxy] connection from {} error: {}", peer_text, st.error().message);
    if (!conn.released) {
        conn.socket().shutdown(tcp::socket::shutdown_both, ec);
        conn.socket().close(ec);
    }
}

asio::awaitable<void> run_proxy_accept_loop(tcp::acceptor acceptor, std::shared_ptr<ProxySessions> sessions) {
    auto& io = core::app_runtime().io();
    for (;;) {
        tcp::socket socket(asio::make_strand(io));
        auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            VLOG_WARN(kProxyTarget, "[Proxy] accept error: {}", ec.message());
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        if (g_open_connections.load() >= proxy_server_config().max_connections) {
            // Over the cap: answer at once instead of queueing unbounded tasks.
            boost::system::error_code wec;
            asio::write(socket, asio::buffer(kPlain503.data(), kPlain503.size()), wec);
            socket.close(wec);
            continue;
        }
        auto token = std::make_shared<ConnectionCount>();
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_proxy_connection(std::move(socket), sessions, std::move(token)),
                       asio::detached);
    }
}

}  // namespace

void set_proxy_server_config(ProxyServerConfig config) {
    std::lock_guard lk(g_config_mutex);
    g_config = std::move(config);
}

const ProxyServerConfig& proxy_server_config() {
    // Written before the first start; connections only read it.
    return g_config;
}

void set_proxy_hooks(ProxyHooks h) {
    std::lock_guard lk(g_hooks_mutex);
    g_hooks = std::move(h);
}

std::function<core::Json()> instance_info_hook() {
    return hooks().instance_info_json;
}

std::uint16_t live_bound_port() noexcept {
    return g_live_port.load();
}
void store_live_proxy_port(std::uint16_t port) noexcept {
    g_live_port.store(port);
}
std::size_t open_connection_count() noexcept {
    return g_open_connections.load();
}

std::optional<std::string> tunnel_address() {
    std::shared_ptr<TunnelUrlSlot> slot;
    {
        std::lock_guard lk(g_tunnel_mutex);
        slot = g_tunnel;
    }
    if (!slot) return std::nullopt;
    auto lk = slot->lock_or_error();
    if (!lk) return std::nullopt;
    return **lk;
}

void set_proxy_event_handle(std::shared_ptr<commands::AppHandle> handle) {
    std::lock_guard lk(g_handle_mutex);
    if (g_handle) {
        VLOG_DEBUG(kProxyTarget, "[proxy] event handle already set — ignoring duplicate");
        return;
    }
    g_handle = std::move(handle);
}

std::shared_ptr<commands::AppHandle> proxy_event_handle() {
    std::lock_guard lk(g_handle_mutex);
    return g_handle;
}

std::optional<std::string> run_port_instance_guard(std::uint32_t pid) {
    if (auto lk = g_split_brain.lock_or_error()) (*lk)->reset();
    auto h = hooks();
    if (!h.reclaim_canonical_port) return std::nullopt;
    auto holder = h.reclaim_canonical_port(pid);
    if (!holder) return std::nullopt;
    std::string notice = fmt::format(
        "previous Velmora instance pid={} still holds port {} after update — quit the old copy from Activity "
        "Monitor or restart Velmora",
        *holder, kCanonicalPort);
    if (auto lk = g_split_brain.lock_or_error()) **lk = notice;
    return notice;
}

std::optional<std::string> take_split_brain_notice() {
    auto lk = g_split_brain.lock_or_error();
    if (!lk) return std::nullopt;
    return std::exchange(**lk, std::nullopt);
}

void record_proxy_listener_started(std::uint16_t port) {
    VLOG_INFO(kProxyTarget, "[Proxy] startup: pid={} bound_port={} listening=true", own_pid(), port);
    core::diag_info("Proxy", "proxy listener started",
                    core::Json{{"pid", own_pid()}, {"bound_port", port}, {"listening", true}});
}

void record_proxy_listener_not_started(std::string_view reason) {
    VLOG_ERROR(kProxyTarget, "[Proxy] startup: pid={} did not bind — {}", own_pid(), reason);
    core::diag_error("Proxy", "proxy listener not started",
                     core::Json{{"pid", own_pid()}, {"listening", false}, {"reason", reason}});
}

std::uint16_t start_proxy_listener(std::span<const std::uint8_t> secret,
                                   std::shared_ptr<ProxySessions> sessions,
                                   std::shared_ptr<TunnelUrlSlot> tunnel) {
    set_proxy_secret(secret);
    mint_transport_session_token(secret);
    {
        std::lock_guard lk(g_tunnel_mutex);
        if (!g_tunnel) g_tunnel = std::move(tunnel);
    }
    if (auto notice = run_port_instance_guard(own_pid())) {
        VLOG_ERROR(kProxyTarget, "[Proxy] SPLIT-BRAIN REFUSED: {}", *notice);
        core::diag_error("Proxy", "split_brain_refused", core::Json{{"detail", *notice}});
        record_proxy_listener_not_started(*notice);
        return 0;
    }
    const auto cfg = proxy_server_config();
    auto& io = core::app_runtime().io();
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t bound = 0;
    for (std::uint32_t port = cfg.first_port;; ++port) {
        boost::system::error_code ec;
        tcp::acceptor a(io);
        const tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
        a.open(ep.protocol(), ec);
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            bound = a.local_endpoint().port();
            acceptor.emplace(std::move(a));
            break;
        }
        if (port < cfg.last_port) {
            VLOG_WARN(kProxyTarget, "[Proxy] port {} in use, trying {} ({})", port, port + 1, ec.message());
            continue;
        }
        std::string reason =
            fmt::format("failed to bind any port {}-{}: {}", cfg.first_port, cfg.last_port, ec.message());
        VLOG_ERROR(kProxyTarget, "[Proxy] {}", reason);
        record_proxy_listener_not_started(reason);
        return 0;
    }
    VLOG_INFO(kProxyTarget, "[Proxy] listening on 0.0.0.0:{}", bound);
    g_live_port.store(bound);
    record_proxy_listener_started(bound);
    refresh_primary_lan_ip();
    VLOG_INFO(kProxyTarget, "[Proxy] primary LAN IP at startup: {}", primary_lan_ip());
    watch_lan_interfaces();
    if (auto h = hooks(); h.ensure_firewall_rules_at_startup) h.ensure_firewall_rules_at_startup();
    asio::co_spawn(io, run_proxy_accept_loop(std::move(*acceptor), std::move(sessions)), asio::detached);
    return bound;
}

bool wait_for_live_proxy_port(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || g_live_port.load() != 0) return now < deadline;
        std::this_thread::sleep_for(proxy_server_config().timings.live_port_poll);
    }
}

core::Result<std::uint16_t> ensure_stream_proxy_running(ProxyAppState& state,
                                                        std::chrono::milliseconds timeout) {
    auto app_port = state.proxy_port();
    if (!app_port) return std::unexpected(app_port.error());
    const std::uint16_t live = g_live_port.load();
    if (live != 0 && *app_port != 0 && live != *app_port)
        VLOG_WARN(kProxyTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}", *app_port,
                  live);
    if (std::uint16_t p = live != 0 ? live : *app_port; p != 0) return p;
    if (wait_for_live_proxy_port(timeout)) return g_live_port.load();
    auto inputs = state.start_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    if (auto h = hooks(); h.probe_daemon_liveness) h.probe_daemon_liveness();
    VLOG_INFO(kProxyTarget, "[Proxy] playback requested HTTPS proxy — starting stream proxy");
    const std::uint16_t port = start_proxy_listener(inputs->secret, inputs->sessions, inputs->tunnel);
    if (port != 0) {
        state.store_proxy_port(port);
        return port;
    }
    if (wait_for_live_proxy_port(proxy_server_config().timings.after_refusal_wait)) return g_live_port.load();
    return core::fail("Proxy not started — timed out waiting for HTTPS stream proxy after boot");
}

}  // namespace velmora::proxy
