#pragma once
// Shared records of the local HTTP server (local_server.hpp): its
// configuration, the session and tunnel slot types, and the
// poison-recovering lock helper.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "proxy/proxy_log.hpp"

namespace velmora::proxy {

// Codes of "Proxy not started …": no port to serve a stream from yet, or the
// HTTPS stream proxy did not come up within its wait. Playback retries once
// on either after a boot or wake.
inline constexpr const char* kProxyNotStarted = "proxy_not_started";
inline constexpr const char* kProxyStartTimedOut = "proxy_start_timeout";

struct ProxySession;

struct SessionRegistryLimits {
    std::size_t max_sessions = 4096;
    std::chrono::seconds lifetime{28'800};  // a session outlives no URL of its own
};

// The session registry (session id to record) and the bounds it keeps;
// owned by the application state, shared with the server.
class ProxySessions : public core::Guarded<std::map<std::string, std::shared_ptr<ProxySession>>> {
  public:
    explicit ProxySessions(SessionRegistryLimits limits = {},
                           const core::Clock& clock = core::default_clock())
        : limits_(limits), clock_(clock) {}
    const SessionRegistryLimits& limits() const noexcept { return limits_; }
    const core::Clock& clock() const noexcept { return clock_; }

    // Registrations in the order they were made, which is the order they
    // expire in (one lifetime for all): insertions drop the expired and the
    // oldest from its front instead of walking every session. Entries whose
    // session went another way are skipped when reached. Only touched under
    // the map's lock.
    struct Registration {
        std::chrono::steady_clock::time_point at;
        std::string id;
    };
    std::deque<Registration>& expiry_order_locked() noexcept { return expiry_order_; }

  private:
    const SessionRegistryLimits limits_;
    const core::Clock& clock_;
    std::deque<Registration> expiry_order_;
};
using TunnelUrlSlot = core::Guarded<std::optional<std::string>>;

inline constexpr std::uint16_t kCanonicalPort = 8888;
inline constexpr std::uint16_t kLastFallbackPort = 8900;

// The fetch watch of a network stream: how long a renderer has to come, by
// class, and how long a watch record is kept.
struct FetchWatchTimings {
    std::chrono::milliseconds standard_threshold{10000};
    std::chrono::milliseconds deep_buffer_threshold{45000};
    std::chrono::milliseconds deep_buffer_debounce{5000};
    std::chrono::seconds watch_entry_ttl{3600};
};

// Requests to an upstream (relays, group buffers, gapless warm-ups).
struct UpstreamTimings {
    std::chrono::milliseconds connect_timeout{10000};
    // A relay that receives less than low_speed_bytes/s for low_speed_time ends.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{30};
    std::chrono::milliseconds warmup_timeout{15000};
    int max_redirects = 10;
};
struct UpstreamSettings {
    UpstreamTimings timings;
    std::string ca_file;  // extra trusted CA bundle (tests); verification stays on
};

struct ProxyServerTimings {
    // A client must send its request head within this time.
    std::chrono::milliseconds read_deadline{10000};
    // A client that stops acknowledging data (gone, not paused) is dropped
    // after this long (TCP user time-out on relayed and group streams).
    std::chrono::milliseconds dead_peer_timeout{120000};
    std::chrono::milliseconds live_port_poll{50};
    std::chrono::milliseconds after_refusal_wait{2000};
    // Period of the LAN adapter watch.
    std::chrono::milliseconds lan_watch_period{15000};
    // When the process or the system is out of descriptors, accept waits
    // this long before trying again instead of spinning.
    std::chrono::milliseconds accept_backoff{100};
    // Refusal records (log line, diagnostic event) per peer address.
    std::chrono::milliseconds refusal_record_interval{1000};
    FetchWatchTimings fetch_watch;
};

struct ProxyServerConfig {
    std::uint16_t first_port = kCanonicalPort;  // 0 with last_port 0: an ephemeral port (tests)
    std::uint16_t last_port = kLastFallbackPort;
    // Connections being answered (streams taken over included): a request
    // beyond this gets the plain 503.
    std::size_t max_connections = 512;
    // One address may hold this many (a renderer opens a handful), so one
    // host cannot take the whole cap from the others.
    std::size_t max_connections_per_peer = 64;
    // Loopback callers (the page, the tunnel client) share one address, so
    // they get more; the server-wide cap above still holds. Both limits
    // count connections whose answer is still being written.
    std::size_t max_connections_per_loopback = 256;
    // Connections whose request is still arriving count against none of
    // the above but against this, per local account (the loopback peer's
    // owner; the network's peers count as one): past it, the one of the
    // account holding the most that has waited longest is dropped to make
    // room (as it is when accept finds no descriptor), and this server's
    // own account keeps a quarter no other can take. 0: a quarter of the
    // soft descriptor limit.
    std::size_t max_pending_requests = 0;
    // Threads serving connections, each alone on its own event loop.
    unsigned connection_threads = 4;
    std::string web_app_origin = "https://velmora.example";
    // Further origins of the application's own pages that the local API
    // answers by name (CORS); anything else gets web_app_origin.
    std::vector<std::string> page_origins = {"https://app.velmora.example", "velmora://localhost"};
    ProxyServerTimings timings;
    UpstreamSettings upstream;
};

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

void record_proxy_listener_started(std::uint16_t port);
void record_proxy_listener_not_started(std::string_view reason);

// Takes a poisoned lock over and logs it by name.
template <class T>
core::GuardedLock<T> lock_recovering(std::string_view name, core::Guarded<T>& g) {
    bool poisoned = false;
    auto lk = g.lock_take_over(&poisoned);
    if (poisoned) VLOG_WARN(kProxyTarget, "[Proxy] recovering poisoned mutex: {}", name);
    return lk;
}

}  // namespace velmora::proxy
