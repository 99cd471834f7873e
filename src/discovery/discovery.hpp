#pragma once
// The network discovery subsystem: the discovery loop (start-up passes, then
// a maintenance pass on a period), the SSDP NOTIFY listener, the SSDP passes
// with their M-SEARCH sweep and description fetches, and the publishing of
// the registry to the page.
//
// Owned by the application object, which hands in every collaborator; all of
// them must outlive it. Its coroutines run on one strand of the runtime's
// io_context; description fetches run on the blocking pool. stop() (also run
// by the destructor) cancels every task it started and waits for them.
// The keep-alive loops re-probe what is registered and take out renderers
// that stopped answering; they start and stop on their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/timings.hpp"
#include "devices/raat_client.hpp"
#include "discovery/discovery_stability.hpp"
#include "discovery/manual_probe.hpp"
#include "discovery/sood.hpp"
#include "renderers/intelligence.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

class DiscoveryEventSink;
class DeviceStoreWriter;
class DiscoveryHealth;
class LanInterfaces;
class RaatCapabilityProbe;
class RendererPublisher;
class VolumeMonitors;
class StartupPasses;

struct DiscoveryTimings {
    // Pause before each start-up pass, from the end of the previous one.
    std::vector<core::Millis> startup_delays{core::Millis{0}, core::Millis{1000}, core::Millis{2000},
                                             core::Millis{3000}};
    core::Millis maintenance_period{30000};
    core::Millis listen_window{3000};
    core::Millis msearch_repeat_gap{300};
    core::Millis sweep_text_gap{100};
    core::Millis sweep_pace{5};  // after every 50 unicast sends
    core::Millis notify_error_pause{1000};
    core::Millis pinned_send_gap{100};
    core::Millis pinned_listen{3000};
    core::Millis direct_probe_delay{2000};
    core::Millis direct_probe_deadline{800};  // per candidate URL
    // The first connect to each host: time for its address to fail to
    // resolve (three unanswered requests a second apart), so an absent host
    // costs one connect, not one per candidate.
    core::Millis direct_probe_host_wait{4000};
    core::Millis direct_probe_backoff_cap{600000};  // longest wait between probes while nothing answers
    core::Millis recovery_scan_gap{500};
    core::Seconds recovery_backoff_base{5};  // doubled per failure level up to x16
    core::Seconds recovery_backoff_cap{60};
    core::Millis keepalive_period{120000};  // RAAT and Bluesound renderers
    core::Millis port80_probe_timeout{3000};
    core::Millis sood_alive_window{3000};
    core::Millis keepalive_recovery_period{30000};
    core::Millis location_probe_timeout{2000};
    // Least time between two descriptions of one renderer out of turn (its
    // monitor lost it, it announced a new location): against announcement storms.
    core::Millis prompt_describe_gap{5000};
    StabilityTimings stability;
    SoodTimings sood;
    ManualProbeTimings manual;
    devices::RaatTimings raat;
};

// Bounds on what one pass or the NOTIFY listener lets outside input grow.
inline constexpr std::size_t kMaxPendingNotify = 256;
inline constexpr std::size_t kMaxConcurrentDescriptions = 16;
inline constexpr std::size_t kMaxConcurrentDirectProbes = 64;
inline constexpr std::uint8_t kKeepaliveFailureLimit = 3;

// The pinned renderer addresses (pinned_device_ips.json); the shell owns the file.
class PinnedAddresses {
  public:
    virtual ~PinnedAddresses() = default;
    virtual std::vector<std::string> load_pinned_ips() = 0;
    // Adds the address when it is not pinned yet.
    virtual void pin_device_ip(const std::string& ip) = 0;
};

// Reclaims the canonical port from a stale earlier copy of the program.
class StaleInstanceReclaim {
  public:
    virtual ~StaleInstanceReclaim() = default;
    virtual void reclaim_stale_instance() = 0;
};

enum class RecoveryOutcome { Resolved, CompletedUnresolved, Coalesced, SkippedBackoff };
const char* recovery_outcome_name(RecoveryOutcome o) noexcept;

struct PassOutcome {
    std::size_t locations = 0;  // unique LOCATIONs collected
    bool has_renderers = false;
    upnp::RejectionCounts rejections;  // descriptions this pass turned down, by kind
};

struct DiscoveryDeps {
    renderers::RendererState& state;
    DiscoveryEventSink& sink;
    VolumeMonitors* volumes;  // null: the transport side supplies no monitors in this program
    DeviceStoreWriter& stores;
    LanInterfaces& lan;
    PinnedAddresses& pinned;
    StaleInstanceReclaim& reclaim;
    core::Runtime& runtime;
    const core::Clock& clock;
    // Shared with the description fetch: the SOOD re-probe's volume probe
    // keeps the same back-off table. Optional.
    RaatCapabilityProbe* raat_probe = nullptr;
    // The follow-up probes of SOOD players (the Bluesound check among them).
    renderers::ProbeOptions probes{};
    // What a boot watchdog's relaunch need not search again. Optional.
    StartupPasses* startup_passes = nullptr;
};

class Discovery {
  public:
    Discovery(DiscoveryDeps deps, DiscoveryTimings timings = {}, upnp::DescriptionFetchOptions fetch = {});
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Spawns the discovery loop (once; later calls do nothing).
    void start();
    // Spawns the keep-alive loops, which re-probe the registered renderers
    // on their periods (once; later calls do nothing). Independent of start().
    void start_keepalive();
    // Ends the keep-alive loops and waits for them; they do not start again.
    // Not from a runtime thread.
    void stop_keepalive() noexcept;
    // Ends every task, the keep-alive loops included, and waits for them.
    void stop() noexcept;

    // One SSDP pass outside the loop (the network warm-up); blocks the
    // calling thread, which must not be a runtime thread.
    core::Result<PassOutcome> run_pass(bool aggressive);
    // The probes a pass spawns, run once and awaited (tests, recovery); each
    // returns the number of renderers it registered. Same threading rule.
    std::size_t run_pinned_probe();
    std::size_t run_direct_probe();
    // One SOOD scan, awaited; answers the renderers it added. Same threading rule.
    std::uint32_t run_sood_scan();
    // The re-probe of Roon Ready renderers without a RAAT port that ends a
    // scan which found new players, run on its own. Same threading rule.
    void run_raat_reprobe();

    // The discovery recovery behind warm_local_network_access: single-flight
    // (a request during a run waits for it), refused during the back-off that
    // follows a run that found nothing. Same threading rule as run_pass.
    RecoveryOutcome warm_local_network_access();
    std::optional<core::Millis> recovery_backoff_remaining();

    // The manual probe of one typed address: the registered device's name or
    // the not-found text. Same threading rule as run_pass.
    core::Result<std::string> manual_device_probe(const std::string& ip);

    // A registered renderer playback lost contact with is looked for again
    // at once (a search, its new location described), at most once per
    // prompt_describe_gap; not awaited. Any thread.
    void search_again(const std::string& renderer_id);

    // One round of the UPnP/OpenHome keep-alive (start() runs them on a
    // period); same threading rule as run_pass.
    void run_keepalive_recovery_round();
    // One round of the RAAT/Bluesound keep-alive; same threading rule.
    void run_keepalive_round();

    RendererPublisher& publisher() noexcept;
    SoodDiscovery& sood() noexcept;
    DiscoveryHealth& health() noexcept;
    DiscoveryStability& stability() noexcept;

    struct Impl;  // defined in discovery_impl.hpp

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::discovery
