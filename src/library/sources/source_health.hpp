#pragma once
// What the desktop program knows of each library source's reachability: a
// map from source id to the source's latest probe result. The health
// monitor writes it; the page's health command and the local-file play read
// it. Shared by reference count (the setup step registers it as managed
// state); any thread.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

using HealthClock = std::chrono::steady_clock;

enum class OfflineKind { NotFound, Timeout, PermissionIssue, Other };

struct OfflineReason {
    OfflineKind kind = OfflineKind::NotFound;
    std::string text;  // Other only

    // "NotFound", "Timeout", "PermissionIssue", or {"Other": text}.
    core::OrderedJson to_json() const;
    // The play-failure code: "not_found", "timeout", "permission_issue", "other".
    std::string_view code() const;
    bool operator==(const OfflineReason&) const = default;
};

// One probe's outcome; `since` is when it was made (each probe makes a new
// value, so it is the latest probe, not the last change).
struct SourceHealth {
    std::optional<OfflineReason> offline;  // none: online
    HealthClock::time_point since;

    bool online() const noexcept { return !offline; }
};

// A library source as health and remount see it.
struct MonitoredSource {
    std::string id;
    std::filesystem::path path;
    std::string label;
    std::optional<std::string> smb_server;
    std::optional<std::string> smb_share;
};

// Every source of the sources file in file order; none when it cannot be read.
std::vector<MonitoredSource> sources_for_remount(LibrarySourcesReader& reader);

struct ShareName {
    std::string server;
    std::string share;
    bool operator==(const ShareName&) const = default;
};

// (server, share) of a network-share path ("\\server\share\…" or
// "//server/share/…", separators may be doubled); none for any other path.
std::optional<ShareName> parse_unc_parts(std::string_view path);
// The share that holds `file_path`: the first source holding the file that
// records both SMB fields or lies on a share path; else the file's own path.
std::optional<ShareName> find_source_for_path(const std::string& file_path,
                                              const std::vector<MonitoredSource>& sources);

// Writes "online" or "unmounted" as the status of the source with that id
// in the sources file; nothing when no source has the id or it already has
// that status. A read failure is logged by the loader; a write failure here.
void persist_source_status(LibrarySourcesStore& store, const std::string& source_id, bool online);
// Sets each source's status to "online" when its path answers a metadata
// query now, else "unmounted"; writes the file only when one changed.
// The number of sources changed, or the read or write error.
core::Result<std::size_t> refresh_source_mount_status(LibrarySourcesStore& store);

using SourceHealthEntries = std::map<std::string, SourceHealth>;

// Why the file at `path` may not play: compact JSON naming its source when
// the first source holding it is recorded offline; none otherwise.
std::optional<std::string> classify_play_failure(const std::string& path, const SourceHealthEntries& entries,
                                                 const std::vector<MonitoredSource>& sources,
                                                 HealthClock::time_point now);

class SourceHealthMap {
  public:
    // Adds or replaces; entries are never removed.
    void store(const std::string& source_id, SourceHealth health);
    std::optional<SourceHealth> health_of(const std::string& source_id) const;
    // One member per source id (sorted): {"status":"online"} or
    // {"reason":…,"since_seconds":…,"status":"offline"}.
    core::OrderedJson health_answer(HealthClock::time_point now) const;
    // classify_play_failure over the current entries, under the read lock.
    std::optional<std::string> classify_play_failure(const std::string& path,
                                                     const std::vector<MonitoredSource>& sources,
                                                     HealthClock::time_point now) const;

  private:
    mutable std::shared_mutex mutex_;
    SourceHealthEntries entries_;
};

// Whether the health monitor may run: VELMORA_SOURCE_HEALTH unset or
// anything but "0" and "false" (any letter case).
bool source_health_enabled();

// A new, empty map.
std::shared_ptr<SourceHealthMap> new_source_health_state();

}  // namespace velmora::library
