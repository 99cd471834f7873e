#pragma once
// The renderer side of the application state: the registry, the id remap
// table, the active renderer, the per-renderer names and settings, and the
// process-wide tables of the registry and the zone heal. One RendererState
// exists per process; the shell's application state holds it by shared
// pointer and every discovery task and command body reaches it from there.
//
// Locks: `tables` is the application state lock for everything renderer
// related (holder recorded in `holder`); never held across a network wait.
// `tombstones`, `listening`, `attempts` and `device_match_cache` each have
// their own lock and are never taken while `tables` is held, and vice versa.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/deadline_runner.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/lock_holder.hpp"
#include "core/timings.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::renderers {

using renderers::Renderer;

// Per-renderer settings (device_settings.json): delay 0, gapless on, no
// strategy by default.
struct DeviceSettings {
    std::uint32_t resync_delay_ms = 0;
    bool gapless_enabled = true;
    std::optional<std::string> last_successful_strategy;
    bool operator==(const DeviceSettings&) const = default;
};

// Resync delays a renderer may use; anything else is applied as 0.
constexpr bool is_allowed_resync_delay(std::uint32_t ms) noexcept {
    return ms == 0 || ms == 100 || ms == 250 || ms == 500 || ms == 1000;
}

// Copies the stored settings into a live renderer record (any type with the
// members id, resync_delay_ms, gapless_enabled, last_successful_strategy).
template <class R>
void apply_device_settings(R& renderer, const std::unordered_map<std::string, DeviceSettings>& settings) {
    auto it = settings.find(renderer.id);
    if (it == settings.end()) {
        renderer.resync_delay_ms = 0;
        renderer.gapless_enabled = true;
        renderer.last_successful_strategy.reset();
        return;
    }
    renderer.resync_delay_ms =
        is_allowed_resync_delay(it->second.resync_delay_ms) ? it->second.resync_delay_ms : 0;
    renderer.gapless_enabled = it->second.gapless_enabled;
    renderer.last_successful_strategy = it->second.last_successful_strategy;
}

// Map renderer id -> record. Unordered: where several entries qualify, the
// first met in iteration order wins.
using RendererRegistry = std::unordered_map<std::string, Renderer>;

// The local file a renderer was last started with (play_local_file).
struct LocalFileTrack {
    std::string file_path;
    std::string title;
    std::string artist;
    std::string album;
    std::uint32_t duration_secs = 0;
    bool operator==(const LocalFileTrack&) const = default;
};

struct RegistryTables {
    RendererRegistry renderers;
    std::unordered_map<std::string, std::string> renderer_id_remaps;
    std::optional<std::string> active_renderer_id;
    std::unordered_map<std::string, LocalFileTrack> local_file_tracks;
    std::unordered_map<std::string, std::string> device_names;
    std::unordered_map<std::string, DeviceSettings> device_settings;
    // Addresses multicast DNS announcements carried (IPv4 or IPv6 text),
    // probed by the SOOD scan; only grows.
    std::set<std::string> mdns_discovered_ips;
};

// A suggestion from the cloud device catalogue (absent = no usable match).
struct DeviceMatch {
    std::optional<std::string> transport;
    std::optional<std::string> discovery;
    std::optional<std::string> match_level;
    std::optional<bool> proxy_likely;
    std::optional<bool> stop_for_pause_likely;
    bool operator==(const DeviceMatch&) const = default;
};

// Device-match answers by renderer IP, negative ones included, for the life
// of the process.
using DeviceMatchCache = core::Guarded<std::unordered_map<std::string, std::optional<DeviceMatch>>>;

struct ZoneTombstone {
    std::string stale_id;
    std::string durable_key;
    std::string zone_name;
    std::string removal_reason;
    core::SteadyTime recorded_at{};
    core::SteadyTime next_retry_at{};
    std::uint32_t attempts = 0;
};

struct ZoneHealTimings {
    core::Millis first_retry{500};
    core::Millis retry_base{500};  // doubled per attempt up to x16
};

struct RegistrySettings {
    // Cloud API base URL for the device match ("" = no cloud configured).
    std::string cloud_api_base;
    ZoneHealTimings heal;
};

class RendererState;

// Holds `tables` with the holder recorded; released (record cleared first)
// when destroyed.
class LockedTables {
  public:
    RegistryTables& operator*() const noexcept { return *lock_; }
    RegistryTables* operator->() const noexcept { return &*lock_; }

  private:
    friend class RendererState;
    LockedTables(core::GuardedLock<RegistryTables> lock, core::LockHolderRecord& rec,
                 std::source_location loc)
        : lock_(std::move(lock)), scope_(std::make_unique<core::LockHolderScope>(rec, "app_state", loc)) {}
    core::GuardedLock<RegistryTables> lock_;
    std::unique_ptr<core::LockHolderScope> scope_;
};

// Code of "Renderer <id> not found": no record under that id (yet). Callers
// that wait for a renderer to come back decide on it.
inline constexpr std::string_view kRendererNotFound = "renderer_not_found";
std::unexpected<core::Error> renderer_not_found(std::string_view id);

class RendererState : public std::enable_shared_from_this<RendererState> {
  public:
    explicit RendererState(RegistrySettings settings = {}) : settings(std::move(settings)) {}
    RendererState(const RendererState&) = delete;
    RendererState& operator=(const RendererState&) = delete;

    // Poisoned: "poisoned lock: another task failed inside".
    core::Result<LockedTables> lock_or_error(std::source_location loc = std::source_location::current());
    // Poisoned: ends the task (BrokenInvariant) with `expect`.
    LockedTables lock_or_terminate(const char* expect = "state lock",
                                   std::source_location loc = std::source_location::current());
    // Poisoned: nullopt (the step is skipped).
    std::optional<LockedTables> lock_or_skip(std::source_location loc = std::source_location::current());
    // A command's look-up: a copy of the record under this exact id, taken
    // and released at once. Poisoned: "poisoned lock: another task failed
    // inside"; absent: "Renderer <id> not found".
    core::Result<Renderer> copy_renderer(const std::string& id,
                                         std::source_location loc = std::source_location::current());

    RegistrySettings settings;
    core::Guarded<RegistryTables> tables;
    core::LockHolderRecord holder;
    std::shared_ptr<DeviceMatchCache> device_match_cache = std::make_shared<DeviceMatchCache>();

    // Events to the page (renderer-id-remapped, zone-reconnecting,
    // zone-reconnected); empty until the shell wires the application handle.
    std::function<void(std::string_view event, const core::Json& payload)> emit;
    // Runs a tombstone's heal loop on a named thread ("renderer-heal") the
    // state owns; the loop's waits end early at a stop request. Nothing
    // starts after stop_heal_loops(). Any thread.
    void start_heal_loop(std::function<void(std::stop_token)> loop);
    // Runs `work` on a thread named `name` that the state owns and joins
    // like the heal loops. False once stop_heal_loops() ran: nothing started.
    bool start_owned_thread(std::string name, std::function<void(std::stop_token)> work);
    // Asks every heal loop to end and joins them, and stops the description
    // calls; idempotent. The application calls it on stop; the destructor
    // does it too.
    void stop_heal_loops();
    // The deadline runner of description fetches that a caller waits for
    // under a limit (the control URL refresh): a fetch that runs over ends on
    // its own thread, bounded per host. Its tasks use the state's options, so
    // a stop joins them (each is bounded by its HTTP time-outs).
    core::HelperThreads description_calls{"renderer-describe", core::HelperLimits{}};
    ~RendererState();

    // Process-wide tables of the registry and the zone heal.
    core::Guarded<std::map<std::string, ZoneTombstone>> tombstones;
    core::Guarded<std::optional<std::string>> listening;
    core::Guarded<std::map<std::pair<std::string, std::string>, std::uint32_t>> attempts;

  private:
    struct HealThread {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex heal_mutex_;
    bool heals_stopped_ = false;
    std::vector<HealThread> heal_threads_;
};

}  // namespace velmora::renderers
