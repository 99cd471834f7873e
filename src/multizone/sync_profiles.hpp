#pragma once
// The per-renderer start latencies of multi-room groups: the group member
// record, the stored sync profiles with their shared lock, and the stagger
// schedule made from offsets. The store is one per process (the application
// state's handle); lookups take its read lock, updates its write lock and
// save the file while they hold it, so two saves never overlap. The lock is
// never held across a network wait.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::multizone {

struct DeviceSyncProfile {
    std::string display_name;
    std::int64_t offset_ms = 0;
    std::uint32_t measurement_count = 0;
    std::string last_measured;
    std::string last_corrected;
    // Read but never written.
    std::optional<std::string> udn;
    std::optional<std::string> friendly_name;
    std::optional<std::int64_t> last_measured_epoch;
};
struct DeviceSyncProfiles {
    std::map<std::string, DeviceSyncProfile> profiles;
};
// Updated without the application state's lock.
struct SharedSyncProfiles {
    mutable std::shared_mutex mutex;
    DeviceSyncProfiles value;
};

// Where updated profiles are written (device_sync_profiles.json) and the
// time stamps they carry.
class ProfileFile {
  public:
    virtual ~ProfileFile() = default;
    virtual core::Status save(const DeviceSyncProfiles& profiles) = 0;
    // "YYYY-MM-DDTHH:MM:SSZ".
    virtual std::string utc_timestamp_now() = 0;
};

// One group member, copied from the registry when a group operation starts.
struct SyncTarget {
    std::string renderer_id;
    std::string name;
    renderers::TransportType transport_type;          // Bluesound: BluOS; any other family: AVTransport
    std::optional<renderers::DeviceUrl> control_url;  // absent: no UPnP control path
    std::string ip;
    bool operator==(const SyncTarget&) const = default;
};

inline bool is_bluesound(const SyncTarget& t) noexcept {
    return t.transport_type == renderers::Family::Bluesound;
}

using SyncOffsets = std::map<std::string, std::uint64_t>;

struct StaggerEntry {
    SyncTarget target;
    std::uint64_t delay_ms = 0;  // from the start of the staggered start
    bool operator==(const StaggerEntry&) const = default;
};

// The key and record under exactly `id`, else the first renderer whose ip is
// the dotted address made of the id's last four "-" parts (ids of five or
// more parts), else nothing.
std::optional<std::pair<std::string, renderers::Renderer>> find_sync_renderer(
    const renderers::RendererRegistry& registry, std::string_view id);
// The targets found, in request order; missing ids are logged and skipped.
core::Result<std::vector<SyncTarget>> resolve_sync_targets(renderers::RendererState& state,
                                                           const std::vector<std::string>& ids);

bool all_targets_have_profiles(const SharedSyncProfiles& store, const std::vector<SyncTarget>& targets);
SyncOffsets stored_offsets_for_targets(const SharedSyncProfiles& store,
                                       const std::vector<SyncTarget>& targets);
void store_measured_offsets(SharedSyncProfiles& store, ProfileFile& file, const SyncOffsets& offsets,
                            const std::vector<SyncTarget>& targets);

// Most lagging member first (delay 0); the member with offset 0 waits
// longest; a member without an offset waits as long as the largest offset.
std::vector<StaggerEntry> build_stagger_schedule(const SyncOffsets& offsets,
                                                 const std::vector<SyncTarget>& targets);

}  // namespace velmora::multizone
