#pragma once
// File-server discovery for the folder picker: one phase is a short
// multicast DNS browse for file-sharing services and, beside it, a scan of
// one local /24 for hosts that accept SMB connections, each named by its
// NetBIOS name. Results land in the discovery store the picker rows read.
//
// Owned by the application object. A phase runs on its own threads with
// blocking sockets ("smb-discovery", "smb-mdns", "smb-scan" and up to 32
// "smb-probe" workers at a time), outside the task runtime. Locks: the phase
// lock is taken before the store lock when both are held; the scan's own
// result lock is never held with another. stop() ends running phases at
// their next step (a batch of probes or the browse window at most) and joins
// every thread.
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/timings.hpp"
#include "discovery/network_interfaces.hpp"

namespace velmora::discovery {

struct MdnsService;

struct DiscoveredSmbHost {
    std::string name;                  // shown to the user
    std::string path;                  // "\\host" or "\\192.168.1.40"
    std::optional<std::string> model;  // from multicast DNS only
    bool operator==(const DiscoveredSmbHost&) const = default;
};

struct SmbDiscoveryTimings {
    core::Millis browse_window{2000};
    core::Seconds min_spacing{30};  // between unforced phase starts
    core::Millis smb_connect_timeout{250};
    core::Millis netbios_timeout{300};
};

inline constexpr std::array<const char*, 4> kSmbServiceTypes = {
    "_smb._tcp.local.", "_adisk._tcp.local.", "_device-info._tcp.local.", "_afpovertcp._tcp.local."};
inline constexpr int kSubnetScanConcurrency = 32;

struct SmbDiscoveryDeps {
    AdapterSource adapters = platform::netif::list_adapters;
    // Empty: every interface. Tests name their namespace's link.
    std::vector<std::string> mdns_allow_interfaces;
    const core::Clock* clock = &core::default_clock();
};

// What the picker reads: whether a phase runs, and copies of both lists.
struct SmbDiscoverySnapshot {
    bool running = false;
    std::vector<DiscoveredSmbHost> mdns;
    std::vector<DiscoveredSmbHost> subnet;
};

class SmbDiscovery {
  public:
    explicit SmbDiscovery(SmbDiscoveryDeps deps = {}, SmbDiscoveryTimings timings = {});
    ~SmbDiscovery();
    SmbDiscovery(const SmbDiscovery&) = delete;
    SmbDiscovery& operator=(const SmbDiscovery&) = delete;

    // Starts a phase unless one runs or, without `force`, one started less
    // than 30 s ago. Returns at once.
    void start_network_discovery(bool force);
    // Empties the store and starts a phase at once; a running phase goes on.
    void force_refresh_network_discovery();
    SmbDiscoverySnapshot snapshot();
    void stop() noexcept;

  private:
    enum class Phase { Idle, Running, Finished };
    void run_phase();
    void mdns_browse();
    void subnet_scan();
    void accept_mdns_service(const MdnsService& s, std::vector<std::string>& accepted_hosts);
    void reap_finished_phases();

    SmbDiscoveryDeps deps_;
    SmbDiscoveryTimings timings_;

    std::mutex phase_mutex_;  // "discovery phase lock"
    Phase phase_ = Phase::Idle;
    core::SteadyTime phase_started_{};

    std::mutex store_mutex_;  // "discovery store lock"
    std::vector<DiscoveredSmbHost> mdns_hosts_;
    std::vector<DiscoveredSmbHost> subnet_hosts_;

    std::mutex threads_mutex_;
    struct PhaseThread {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<PhaseThread> phases_;
    bool stopped_ = false;

    std::atomic<bool> stopping_{false};
    // Wakes a browse window for an event or at stop.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
};

}  // namespace velmora::discovery
