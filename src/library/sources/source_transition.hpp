#pragma once
// What happens when a library source goes offline or comes back: its status
// in the sources file, a diagnostic event, a rescan of a source that came
// back, a log line and the page's "source-health-changed" event. A source
// that comes back while a scan runs is rescanned once no scan runs.
//
// Owned by the source health monitor. The transition does file work: call
// it off the runtime's io threads. Rescans run on the blocking pool; the
// deferred set is guarded, any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/sources/source_health.hpp"

namespace velmora::core {
class EventSink;
class Runtime;
}  // namespace velmora::core

namespace velmora::library {

inline constexpr const char* kSourceHealthChangedEvent = "source-health-changed";

// What the monitor needs of the rest of the library.
class SourceHealthPeers {
  public:
    virtual ~SourceHealthPeers() = default;
    // A library scan runs in this process or holds the catalog's scan lock.
    virtual bool scan_active() = 0;
    // One source scanned again (no scan path); blocking.
    virtual core::Result<core::Json> rescan_source(const std::string& source_id) = 0;
    // Moves on every reload of the sources file by its watcher.
    virtual std::uint64_t sources_version() = 0;
};

// NotFound, PermissionIssue, else Other with the error's text.
OfflineReason offline_reason_from_io_error(std::error_code error);
// Offline now; a share source whose server did not answer and whose mount
// did not open says so, every other case takes the error's reason.
SourceHealth offline_status_from_error(std::error_code error, const MonitoredSource& source, bool is_unc,
                                       bool ping_ok, bool fs_ok, HealthClock::time_point now);
// The text form of a reason in diagnostic data: NotFound, …, Other("text").
std::string offline_reason_text(const OfflineReason& reason);

class SourceTransitions {
  public:
    SourceTransitions(core::Runtime& runtime, LibrarySourcesStore& sources, core::EventSink& events,
                      SourceHealthPeers& peers)
        : runtime_(runtime), sources_(sources), events_(events), peers_(peers) {}

    // True when the source has just come back online. Only a change from
    // offline to online, or from none or online to offline, has effects.
    bool source_status_transition(const MonitoredSource& source, const SourceHealth& health,
                                  const std::optional<SourceHealth>& previous, HealthClock::time_point now);
    // Starts the rescans deferred behind a scan once no scan runs.
    void run_deferred_rescans();
    std::vector<std::string> deferred_rescans() const;

  private:
    void spawn_rescan(const std::string& source_id);
    void defer(const std::string& source_id);

    core::Runtime& runtime_;
    LibrarySourcesStore& sources_;
    core::EventSink& events_;
    SourceHealthPeers& peers_;
    mutable std::mutex m_;
    std::set<std::string> deferred_;
};

}  // namespace velmora::library
