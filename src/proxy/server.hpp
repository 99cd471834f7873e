#pragma once
// The local HTTP server: one listener per process on 0.0.0.0, port 8888 or
// the next free one up to 8900, one task per connection on the app runtime.
// Once listening it runs until the process ends. Also the process-wide
// records the rest of the proxy reads (live port, tunnel address slot, event
// handle, split-brain notice) and the poison-recovering lock helper.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "proxy/proxy_log.hpp"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::proxy {

struct ProxySession;
using ProxySessions = core::Guarded<std::map<std::string, std::shared_ptr<ProxySession>>>;
using TunnelUrlSlot = core::Guarded<std::optional<std::string>>;

inline constexpr std::uint16_t kCanonicalPort = 8888;
inline constexpr std::uint16_t kLastFallbackPort = 8900;

struct ProxyServerTimings {
    // A client must send its request head within this time.
    std::chrono::milliseconds read_deadline{10000};
    // A client that stops acknowledging data (gone, not paused) is dropped
    // after this long (TCP user time-out on relayed and group streams).
    std::chrono::milliseconds dead_peer_timeout{120000};
    std::chrono::milliseconds live_port_poll{50};
    std::chrono::milliseconds after_refusal_wait{2000};
};

struct ProxyServerConfig {
    std::uint16_t first_port = kCanonicalPort;  // 0 with last_port 0: an ephemeral port (tests)
    std::uint16_t last_port = kLastFallbackPort;
    std::size_t max_connections = 512;  // beyond this a connection gets the plain 503
    std::string web_app_origin = "https://velmora.example";
    ProxyServerTimings timings;
};
// Set before the first start; read by every connection.
void set_proxy_server_config(ProxyServerConfig config);
const ProxyServerConfig& proxy_server_config();

// What the server needs from other subsystems; composition roots fill these.
struct ProxyHooks {
    // Canonical-port hand-over: the holder's pid when a stale desktop program
    // still holds 8888 after the termination attempts, nullopt otherwise.
    std::function<std::optional<std::uint32_t>(std::uint32_t own_pid)> reclaim_canonical_port;
    std::function<void()> ensure_firewall_rules_at_startup;
    std::function<void()> probe_daemon_liveness;
    std::function<core::Json()> instance_info_json;
};
void set_proxy_hooks(ProxyHooks hooks);
std::function<core::Json()> instance_info_hook();

// LIVE_PROXY_PORT: 0 until a listener binds; never reset.
std::uint16_t live_bound_port() noexcept;
void store_live_proxy_port(std::uint16_t port) noexcept;

// Returns the bound port, or 0 when refused or no port could be bound.
std::uint16_t start_proxy_listener(std::span<const std::uint8_t> secret,
                                   std::shared_ptr<ProxySessions> sessions,
                                   std::shared_ptr<TunnelUrlSlot> tunnel);
inline std::uint16_t start_local_http_server(std::span<const std::uint8_t> secret,
                                             std::shared_ptr<ProxySessions> sessions,
                                             std::shared_ptr<TunnelUrlSlot> tunnel) {
    return start_proxy_listener(secret, std::move(sessions), std::move(tunnel));
}

// The application-state fields the on-demand start reads and writes, each
// call under the state's lock (with its holder record). Errors carry the
// poisoned-lock text.
class ProxyAppState {
  public:
    virtual ~ProxyAppState() = default;
    virtual core::Result<std::uint16_t> proxy_port() = 0;
    struct StartInputs {
        std::vector<std::uint8_t> secret;
        std::shared_ptr<ProxySessions> sessions;
        std::shared_ptr<TunnelUrlSlot> tunnel;
    };
    virtual core::Result<StartInputs> start_inputs() = 0;
    // Skips silently when the lock is poisoned.
    virtual void store_proxy_port(std::uint16_t port) = 0;
};

// Blocking (up to timeout + 2 s): run it on the blocking pool.
core::Result<std::uint16_t> ensure_stream_proxy_running(ProxyAppState& state,
                                                        std::chrono::milliseconds timeout);
bool wait_for_live_proxy_port(std::chrono::milliseconds timeout);

std::optional<std::string> run_port_instance_guard(std::uint32_t pid);
// The boot task takes the notice of a refused start.
std::optional<std::string> take_split_brain_notice();

void record_proxy_listener_started(std::uint16_t port);
void record_proxy_listener_not_started(std::string_view reason);

void set_proxy_event_handle(std::shared_ptr<commands::AppHandle> handle);
std::shared_ptr<commands::AppHandle> proxy_event_handle();

// The public tunnel address, when remote access is active.
std::optional<std::string> tunnel_address();

// Takes a poisoned lock over and logs it by name.
template <class T>
core::GuardedLock<T> lock_recovering(std::string_view name, core::Guarded<T>& g) {
    bool poisoned = false;
    auto lk = g.lock_take_over(&poisoned);
    if (poisoned) VLOG_WARN(kProxyTarget, "[Proxy] recovering poisoned mutex: {}", name);
    return lk;
}

// Connections open right now (for tests and the bench).
std::size_t open_connection_count() noexcept;

}  // namespace velmora::proxy
