#pragma once
// The local HTTP server: one listener on 0.0.0.0, port 8888 or the next free
// one up to 8900, one coroutine per connection on the server's own
// connection threads (blocking work goes to the runtime's blocking pool).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "proxy/fetch_watchdog.hpp"
#include "proxy/multizone_buffer.hpp"
#include "proxy/routes.hpp"
#include "proxy/server.hpp"
#include "proxy/tokens.hpp"

namespace velmora::core {
class Runtime;
class EventSink;
}  // namespace velmora::core

namespace velmora::proxy {

struct ProxiedStreamSpec;

// What the server needs of the instance guard: the holder's pid when a stale
// desktop program still holds 8888 after the termination attempts, nullopt
// otherwise.
class CanonicalPortGuard {
  public:
    virtual ~CanonicalPortGuard() = default;
    virtual std::optional<std::uint32_t> reclaim_canonical_port(std::uint32_t own_pid) = 0;
};

// The answer of GET /instance.
class InstanceInfoSource {
  public:
    virtual ~InstanceInfoSource() = default;
    virtual core::Json instance_info() = 0;
};

// Inbound rules for the listener.
class FirewallSetup {
  public:
    virtual ~FirewallSetup() = default;
    virtual void ensure_rules_at_startup() = 0;
};

// Asked before an on-demand start whether the background service runs.
class DaemonLivenessProbe {
  public:
    virtual ~DaemonLivenessProbe() = default;
    virtual void probe_daemon_liveness() = 0;
};

// Collaborators of the server; each may be absent (logged once at start).
class AiffConversions;
class NetworkFlacTranscoder;
class BrowserAiffTranscoder;

struct LocalServerPeers {
    CanonicalPortGuard* port_guard = nullptr;
    InstanceInfoSource* instance_info = nullptr;
    FirewallSetup* firewall = nullptr;
    DaemonLivenessProbe* daemon_probe = nullptr;
    // Decoder and resampler of the page's AIFF transcode.
    AiffConversions* aiff = nullptr;
    // AIFF to FLAC for network renderers that cannot play AIFF; absent: such
    // a stream answers with its error path.
    NetworkFlacTranscoder* network_flac = nullptr;
    // What the fetch watches of network streams use of other subsystems.
    FetchWatchHooks fetch_watch;
    // The page's and the library's routes.
    LocalRoutes routes;
};

// Owns its acceptor, connection count, route table, configuration, the
// tunnel address slot, the threads that serve taken-over sockets (relays,
// group streams) and the LAN adapter watch.
//
// Routes come with the peers at construction. start() may run on any thread (it
// can block for the canonical-port hand-over); connections run on the
// server's connection threads. stop() closes the acceptor, cancels every
// connection, shuts taken-over sockets down, and returns once all of them
// are gone and every thread of the server has been joined. The runtime must
// outlive the server.
class LocalServer {
  public:
    LocalServer(core::Runtime& runtime, ProxyServerConfig config, LocalServerPeers peers = {});
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Returns the bound port, or 0 when refused or no port could be bound.
    // While listening, returns the bound port at once.
    std::uint16_t start(std::span<const std::uint8_t> secret, std::shared_ptr<ProxySessions> sessions,
                        std::shared_ptr<TunnelUrlSlot> tunnel);
    void stop();

    // 0 until listening and after stop().
    std::uint16_t port() const noexcept;
    // The page's AIFF transcode (and its per-session cache).
    BrowserAiffTranscoder& browser_transcoder() noexcept;
    std::size_t open_connection_count() const noexcept;
    const ProxyServerConfig& config() const noexcept;
    core::Runtime& runtime() const noexcept;
    // The secret that signs stream and cover URLs and the transport session
    // token; set by the first start().
    ProxyKeys& keys() noexcept;
    // The buffers of multi-room groups this server serves (MULTIZONE_BUFFERS).
    MultizoneBuffers& multizone_buffers() noexcept;
    // What the network sessions of this server fetched (NETWORK_SESSION_WATCH,
    // GAPLESS_PREFETCH_DELIVERY).
    NetworkSessionWatches& network_session_watch() noexcept;
    // The primary LAN address put into stream URLs (PRIMARY_LAN_IP).
    PrimaryLanAddress& primary_lan() noexcept;
    std::optional<std::string> tunnel_address() const;
    // The boot task takes the notice of a refused start.
    std::optional<std::string> take_split_brain_notice();
    std::optional<std::string> run_port_instance_guard(std::uint32_t pid);

    // The on-demand start. Blocking (up to timeout + 2 s): run it on the
    // blocking pool.
    core::Result<std::uint16_t> ensure_running(ProxyAppState& state, std::chrono::milliseconds timeout);
    bool wait_for_port(std::chrono::milliseconds timeout) const;

    // Registers a network stream for a renderer and returns its signed URL;
    // the fetch watch runs on a thread of this server (ended by stop()).
    // Refuses upstreams that are not absolute http(s) URLs.
    core::Result<std::string> register_network_stream(ProxySessions& registry, std::string_view upstream_url,
                                                      std::string_view renderer_ip, std::uint16_t port_hint,
                                                      const ProxiedStreamSpec& spec);
    // The fetch watch of a registered session, on a thread of this server.
    void start_fetch_watch(std::string session_id, std::string renderer_ip,
                           std::optional<std::string> stream_host, const ProxiedStreamSpec& spec);

  private:
    std::unique_ptr<ServerState> impl_;
};

}  // namespace velmora::proxy
