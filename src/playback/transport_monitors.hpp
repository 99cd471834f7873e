#pragma once
// The registries of the watchers that run while a renderer plays: at most
// one transport monitor at a time (starting one aborts every other, the
// renderer's own earlier one included), the exclusive wall-clock timers,
// and the count of running transport monitors that the keep-awake policy
// reads. The task bodies belong to the URI playback code; they are started
// through MonitorTasks and cancelled through their stop source.
//
// Owned by the playback engine. Each registry has its own lock; no registry
// lock is held across a spawn or together with the renderer registry lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/guarded.hpp"
#include "playback/collaborators.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

class TrackEndBookkeeping;

inline constexpr const char* kCommandsTarget = "velmora_connector_core::commands";

struct TransportMonitorStart {
    std::string renderer_id;
    std::optional<renderers::DeviceUrl> control_url;
    std::uint32_t duration_secs = 0;
    bool non_avtransport = false;
    bool setnext_capable = false;
    // The state the page already holds for the renderer (a resumed track's
    // PLAYING); the monitor reports only what differs from it.
    std::string page_state;
};

// Starts the watcher tasks. `on_exit` must be called when the task ends by
// itself (not when it was stopped); it removes the task's own entry.
class MonitorTasks {
  public:
    virtual ~MonitorTasks() = default;
    virtual void spawn_transport_monitor(TransportMonitorStart start, std::stop_token stop,
                                         std::function<void()> on_exit) = 0;
    virtual void spawn_exclusive_timer(std::string renderer_id, std::uint32_t duration_secs,
                                       std::stop_token stop, std::function<void()> on_exit) = 0;
    // Runs one monitor start as a task of its own (not awaited).
    virtual void spawn_deferred_start(std::function<void()> start) = 0;
};

class TransportMonitors {
  public:
    // `keep_awake` may be null.
    TransportMonitors(renderers::RendererState& registry, MonitorTasks& tasks, TrackEndBookkeeping& track_end,
                      KeepAwakePolicy* keep_awake);

    void start_transport_monitor(TransportMonitorStart start);
    void stop_renderer_monitors(const std::string& renderer_id);
    // A pause that took effect: the monitors stop, the transport monitor's
    // start is kept until the track resumes, is stopped or another starts.
    void pause_renderer_monitors(const std::string& renderer_id);
    // A play that took effect: the paused track's monitor runs again for the
    // rest of the track, its end no longer held back by the pause. False
    // when no track of the renderer was paused.
    bool resume_paused_monitor(const std::string& renderer_id);
    // A play that took effect on a renderer with no monitor running and a
    // track last started on it (stopped, or ended and played again): that
    // track is watched from its start, with the length it was started with.
    // False when a monitor runs or no track was started on the renderer.
    bool replay_loaded_track(const std::string& renderer_id);
    void abort_transport_monitors(std::string_view reason);
    void abort_exclusive_evidence_monitor(std::string_view reason);
    void start_exclusive_evidence_monitor(const std::string& renderer_id, std::uint32_t duration_secs);
    void begin_track_monitoring(const std::string& renderer_id, std::uint32_t duration_secs,
                                std::string_view reason);
    // The same two starts as tasks of their own, for callers that must not
    // wait for them (the local-file play path).
    void spawn_local_file_monitor(const std::string& renderer_id, std::uint32_t duration_secs,
                                  std::string reason);
    void spawn_exclusive_evidence_monitor(const std::string& renderer_id, std::uint32_t duration_secs);

    std::uint32_t active_transport_monitor_count() const noexcept { return count_.load(); }
    std::size_t transport_monitor_entries();
    bool has_transport_monitor(const std::string& renderer_id);

  private:
    struct Entry {
        std::uint64_t serial = 0;
        std::stop_source stop;
        std::optional<TransportMonitorStart> start;  // transport monitors only
    };
    using Registry = core::Guarded<std::unordered_map<std::string, Entry>>;
    void subtract(std::uint32_t n);
    void apply_keep_awake();
    void on_transport_monitor_exit(const std::string& renderer_id, std::uint64_t serial);
    // A play took effect: the page already shows the track as playing.
    void start_playing_monitor(TransportMonitorStart start);
    // The monitors running now stop; a paused track stays kept.
    void stop_running_monitors(const std::string& renderer_id);
    // The renderer's endpoints as the registry holds them now; none without a control URL.
    std::optional<TransportMonitorStart> start_from_registry(const std::string& renderer_id,
                                                             std::uint32_t duration_secs);

    renderers::RendererState& registry_;
    MonitorTasks& tasks_;
    TrackEndBookkeeping& track_end_;
    KeepAwakePolicy* keep_awake_;
    Registry transport_;
    Registry exclusive_;
    core::Guarded<std::unordered_map<std::string, TransportMonitorStart>> paused_;
    // The length of the track last started on each renderer.
    core::Guarded<std::unordered_map<std::string, std::uint32_t>> last_started_;
    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint64_t> serial_{1};
};

}  // namespace velmora::playback
