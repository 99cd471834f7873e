#pragma once
// The instance guard on the canonical port: before a local HTTP server
// binds, decide what to do about another process listening there. A live
// peer, a hand-over in progress or a process that is not ours is left alone
// (bind a fallback port); only a desktop program of ours (same user, its
// executable is ours) that does not answer the handshake is terminated.
// Runs on the caller's thread and blocks it (handshake, termination passes,
// port polls).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/process/proc.hpp"

namespace velmora::shell {

inline constexpr const char* kInstanceGuardTarget = "velmora_connector_core::instance_guard";

enum class GuardOutcome : int {
    Bind = 0,             // nobody else holds it, this process does, or the holder gave it up
    Reclaimed = 1,        // a stale desktop program held it and was terminated
    StaleStillAlive = 2,  // the stale desktop program survived three passes
    LivePeer = 3,         // live peer, refused yield or hand-over in flight: bind a fallback
    Foreign = 4,          // not part of the system: bind a fallback
};

struct Handshake {
    enum class Kind { Answered, NoAnswer, HandoffInFlight } kind = Kind::NoAnswer;
    bool is_service = false;
    pid_t pid = 0;
    std::string version;
};

// What the guard asks of the background-service management. Defaults are
// Linux implementations over /proc, signals and loopback HTTP.
struct InstanceGuardPeers {
    std::function<bool(pid_t)> is_service_pid;
    std::function<Handshake(std::uint16_t)> liveness_handshake;
    std::function<bool(std::uint16_t, std::chrono::milliseconds)> request_yield_canonical;
    // Polite, then forced; true when still alive afterwards.
    std::function<bool(pid_t)> kill_stale_gui;
};

struct InstanceGuardTimings {
    std::chrono::milliseconds port_poll{200};
    std::chrono::milliseconds free_wait{2000};
    std::chrono::milliseconds yield_wait{2000};
    std::chrono::milliseconds handshake_timeout{400};
    platform::TerminateTimings terminate;
};

struct InstanceGuardConfig {
    std::uint16_t canonical_port = 8888;
    // The guard runs inside the background service: a stale desktop program
    // is asked to yield, never terminated.
    bool in_service = false;
    // Executables that make a process "ours": by default this program and the
    // staged service copy in the support directory.
    std::vector<std::filesystem::path> own_executables;
    InstanceGuardTimings timings;
    InstanceGuardPeers peers;
};
// Defaults filled in (peers, executables).
InstanceGuardConfig default_instance_guard_config();

struct GuardResult {
    GuardOutcome outcome = GuardOutcome::Bind;
    pid_t holder = 0;
};

GuardResult reclaim_canonical_port(pid_t own_pid,
                                   const InstanceGuardConfig& config = default_instance_guard_config());

std::optional<pid_t> find_port_listener_pid(std::uint16_t port);
core::Result<platform::ProcessIdentity> process_identity(pid_t pid);
bool is_velmora_gui_process(pid_t pid, const InstanceGuardConfig& config);
// Writes the kill marker, records the exit, terminates; true when still alive.
bool terminate_stale_instance(pid_t pid, const InstanceGuardConfig& config);
bool consume_instance_guard_kill_marker();
std::filesystem::path instance_guard_kill_dir();

// The notice a refused hand-over leaves for the page: set by the owner of
// the guard, taken once.
class InstanceGuardNotice {
  public:
    void set(std::optional<std::string> notice);
    std::optional<std::string> take();

  private:
    std::mutex mutex_;
    std::optional<std::string> notice_;
};

// The Linux defaults of InstanceGuardPeers.
Handshake default_liveness_handshake(std::uint16_t port, std::chrono::milliseconds timeout);
bool default_request_yield_canonical(std::uint16_t port, std::chrono::milliseconds wait);
bool default_is_service_pid(pid_t pid);
bool default_kill_stale_gui(pid_t pid, const platform::TerminateTimings& t);

}  // namespace velmora::shell
