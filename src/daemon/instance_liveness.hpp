#pragma once
// Who is on the other side of the canonical port, and whether the
// background service runs, without ever ending a process: the /instance
// answer and its reader, the liveness handshake, the service liveness probe
// (lock file, port holder, /instance) and the instance hand-off record with
// which a replacement of the service tells every instance guard to stand
// down.
//
// The hand-off phase of this process is one atomic byte. The loopback
// requests block for at most their 400 ms limits; the probe's pauses are
// timers, its checks run on the runtime's blocking pool. Owned by the
// application object.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::daemon {

class ServiceWatch;

inline constexpr const char* kLivenessTarget = "velmora_connector_core::instance_liveness";

struct InstanceInfo {
    std::string version;
    std::uint32_t pid = 0;
    bool is_service = false;
    bool handoff = false;
};

enum class HandoffPhase : std::uint8_t { Drain = 1, Handoff = 2, Respawn = 3 };
std::string_view handoff_phase_name(HandoffPhase p) noexcept;

struct HandoffRecord {
    std::string phase;
    std::uint64_t started_ms = 0;
    std::uint32_t initiator_pid = 0;
    std::string reason;
    std::string to_json_text() const;  // compact, declared order
};

// The phase of a current hand-off record on disk (a stale one is deleted),
// for a process that runs no hand-off itself.
std::optional<HandoffPhase> handoff_phase_on_disk(
    std::chrono::milliseconds current = std::chrono::milliseconds(45000));

struct HandshakeOutcome {
    enum class Kind { Peer, NoAnswer, HandoffInFlight } kind = Kind::NoAnswer;
    InstanceInfo peer;
};

enum class LivenessSource { Lockfile, PortHolder, HttpInstance };
std::string_view liveness_source_name(LivenessSource s) noexcept;

struct DaemonLiveness {
    bool running = false;
    std::uint32_t pid = 0;
    std::optional<LivenessSource> source;
};

struct LivenessTimings {
    std::chrono::milliseconds io_limit{400};
    std::array<std::chrono::milliseconds, 4> probe_delays{
        std::chrono::milliseconds(0), std::chrono::milliseconds(80), std::chrono::milliseconds(200),
        std::chrono::milliseconds(450)};
    std::chrono::milliseconds handoff_current{45000};
    std::chrono::milliseconds yield_poll{100};
};

inline constexpr std::uint16_t kCanonicalPort = 8888;

class InstanceLiveness {
  public:
    // role: "gui" or "service", as this process's /instance answer names it.
    // `service_found_dead` runs (on the blocking pool) each time the probe
    // gives up on the service: the desktop program ends there what a killed
    // service leaves running, since this module ends no process itself.
    InstanceLiveness(core::Runtime& runtime, const ServiceWatch& watch, std::string role,
                     std::uint16_t canonical_port = kCanonicalPort, LivenessTimings timings = {},
                     std::function<void()> service_found_dead = {});

    // GET or POST on 127.0.0.1:<port>; the body of a 200 answer, trimmed.
    std::optional<std::string> loopback_http_request(std::uint16_t port, std::string_view method,
                                                     std::string_view path) const;
    std::optional<InstanceInfo> fetch_instance_info(std::uint16_t port) const;
    core::Json instance_info_json() const;
    HandshakeOutcome liveness_handshake(std::uint16_t port) const;
    // Asks the peer to give up the port, then waits for it to be free.
    boost::asio::awaitable<bool> request_yield_canonical(std::uint16_t port,
                                                         std::chrono::milliseconds wait) const;
    DaemonLiveness daemon_liveness_once() const;
    boost::asio::awaitable<DaemonLiveness> probe_daemon_liveness() const;

    void begin_instance_handoff(HandoffPhase phase, std::string_view reason);
    void set_handoff_phase(HandoffPhase phase);
    void end_instance_handoff();
    std::optional<HandoffPhase> current_handoff_phase() const;
    static std::optional<HandoffRecord> read_handoff_record();

    std::uint16_t canonical_port() const noexcept { return port_; }

  private:
    core::Runtime& runtime_;
    const ServiceWatch& watch_;
    std::string role_;
    std::uint16_t port_;
    LivenessTimings timings_;
    std::function<void()> service_found_dead_;
    std::atomic<std::uint8_t> phase_{0};
};

}  // namespace velmora::daemon
