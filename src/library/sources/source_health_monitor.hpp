#pragma once
// The source health monitor: once the window has painted, it fills in the
// SMB server and share of sources on network mounts, then probes every
// library source on its own schedule (once a minute while it answers, every
// 30 s after a failure, every minute again from the fifth failure in a row),
// stores each result in the health map and hands every change to the
// transitions. Sources on one share cost one probe per sweep. A reload of
// the sources file (its watcher moves the version on) refreshes the list;
// a source added then is first probed 5 s later.
//
// A member of the desktop application object. run() is its one task on the
// runtime; probes run on threads of their own, file work on the blocking
// pool. stop() ends the loop at its next tick. The schedule and the list
// belong to the task; the accessors for tests take the same lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/sources/share_probe.hpp"
#include "library/sources/source_health.hpp"
#include "library/sources/source_transition.hpp"

namespace velmora::core {
class EventSink;
class IdlePaintGate;
class Runtime;
}  // namespace velmora::core

namespace velmora::library {

struct SourceHealthMonitorTimings {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds online_every{60000};
    std::chrono::milliseconds offline_every{30000};
    // From this many offline results in a row on.
    std::uint32_t slow_after_failures = 5;
    std::chrono::milliseconds offline_slow_every{60000};
    std::chrono::milliseconds added_first_check{5000};
};

struct SourceHealthMonitorSettings {
    ShareProbeSettings probe{};
    std::filesystem::path mountinfo = kMountInfo;
    SourceHealthMonitorTimings timings{};
};

class SourceHealthMonitor {
  public:
    struct Collaborators {
        core::Runtime& runtime;
        LibrarySourcesStore& sources;
        SourceHealthMap& health;
        // The page ("source-health-changed").
        core::EventSink& events;
        SourceHealthPeers& peers;
        // The deadline runner the file-system probes go through.
        core::IoHelpers probes;
        // None: no window to wait for.
        core::IdlePaintGate* paint_gate = nullptr;
    };
    struct SweepCounts {
        std::size_t sources = 0, fs_ok = 0, ping_fail = 0;
    };
    struct ScheduleEntry {
        core::SteadyTime next_check;
        std::uint32_t failures = 0;
    };

    explicit SourceHealthMonitor(Collaborators c, SourceHealthMonitorSettings s = {}, core::Clock clock = {});

    // The task: first paint, back-fill, start, then a step every tick until
    // stop(). Without a source it only watches for the file's reload each
    // tick, and starts on the first source added; with the last one removed
    // it goes back to that.
    boost::asio::awaitable<void> run();
    void stop() noexcept;

    // Blocking steps of the start, public for tests.
    void smb_server_backfill();
    // The monitored list and a schedule due now; false (and the boot phase
    // recorded as 0 ms) when there is no source.
    bool start_monitoring();
    // One pass of the loop: reload check, sweep of the due sources, the
    // rescans that waited for a scan's end.
    boost::asio::awaitable<void> step();

    std::optional<SweepCounts> last_sweep() const;
    std::optional<ScheduleEntry> schedule_of(const std::string& source_id) const;
    std::size_t monitored() const;
    // The task runs without a source to watch (see run()).
    bool resting() const noexcept { return resting_.load(); }
    SourceTransitions& transitions() noexcept { return transitions_; }

  private:
    boost::asio::awaitable<void> reload_check();
    boost::asio::awaitable<void> sweep();
    boost::asio::awaitable<SourceHealth> local_health(const MonitoredSource& source);
    SourceHealth share_health(const MonitoredSource& source, const ProbeResult& probe);

    Collaborators c_;
    SourceHealthMonitorSettings s_;
    core::Clock clock_;
    SourceTransitions transitions_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resting_{false};
    std::uint64_t seen_version_ = 0;
    core::SteadyTime boot_mark_{};
    bool boot_recorded_ = false;
    mutable std::mutex m_;
    std::vector<MonitoredSource> list_;
    std::map<std::string, ScheduleEntry> schedule_;
    std::optional<SweepCounts> last_sweep_;
};

}  // namespace velmora::library
