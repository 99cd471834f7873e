#pragma once
// The watcher of one network renderer after playback started on it: polls
// the transport every 3 s, reports state changes and positions to the page,
// decides when the track ended (PLAYING to STOPPED, or a wall-clock timer for
// renderers not watched through AVTransport), hands a gapless boundary to the
// SetNext verification, and ends itself after three idle polls. A renderer
// that stops answering is looked for again at each failed poll (it may have
// moved) until it is reported unreachable after a run of them; the STOPPED it
// answers with when it is back (a crash, a power cut, a restart) is not taken
// for the end of the track unless the silence covered the track's end; one
// that stays away for longer than the track had left plus a grace is given
// up.
//
// One task per monitor registration (TransportMonitors keeps at most one);
// it runs on its own named thread ("transport-monitor") and is cancelled
// through its stop token: a stopped task emits nothing further.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "playback/collaborators.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/transport_monitors.hpp"

namespace velmora::playback {

class RendererControl;
class TrackEndBookkeeping;
class TransportEventEmitter;

struct TransportMonitorTimings {
    core::Millis poll{3000};
    core::Millis position_interval{5000};
    core::Millis boundary_hold{7000};
    std::uint32_t idle_exit_polls = 3;
    std::uint32_t timer_grace_secs = 2;
    // Failed polls in a row after which the renderer counts as gone.
    std::uint32_t unreachable_after_failed_polls = 3;
    // How long past the track's remaining time a renderer reported
    // unreachable is still waited for (the whole wait when the length is unknown).
    core::Millis gone_grace{60000};
};

// The page's radio playback flag: a waiting radio session keeps monitors alive.
class RadioSessionFlag {
  public:
    virtual ~RadioSessionFlag() = default;
    virtual bool radio_session_waiting() = 0;
};

// The gapless boundary of a renderer with an armed next track.
class BoundaryHandOff {
  public:
    virtual ~BoundaryHandOff() = default;
    // Starts the SetNext boundary verification (not awaited).
    virtual void spawn_boundary_verification(const std::string& renderer_id,
                                             const std::optional<renderers::DeviceUrl>& control_url,
                                             const StagedNextTrack& armed, core::SteadyTime detected_at) = 0;
    // The renderer is playing the armed track: the device took the hand-over.
    // Clears the armed track and tells the page (a position event owned by
    // the device) and the outcome beacon.
    virtual void report_device_hand_over(const std::string& renderer_id, const std::string& transport_state,
                                         const upnp::PositionInfo& position, bool nudged) = 0;
};

struct TransportMonitorDeps {
    TransportEventEmitter& emitter;
    TrackEndBookkeeping& track_end;
    renderers::RendererState& registry;
    RendererControl& control;
    SteadyClock& clock;
    PlaybackFieldReport* field_report = nullptr;
    RadioSessionFlag* radio = nullptr;
    BoundaryHandOff* boundary = nullptr;
    RendererReachability* reachability = nullptr;
};

class TransportMonitorTask {
  public:
    TransportMonitorTask(const TransportMonitorDeps& deps, TransportMonitorTimings timings = {})
        : d_(deps), t_(timings) {}
    // The task body; `on_exit` runs when the task ends by itself.
    void run(const TransportMonitorStart& start, std::stop_token stop, const std::function<void()>& on_exit);

  private:
    TransportMonitorDeps d_;
    TransportMonitorTimings t_;
};

class ExclusiveAdvanceTimer;

// MonitorTasks that run each watcher and each deferred start on its own
// thread. Threads are joined when reaped or when this object is destroyed
// (after a stop request). Without an exclusive timer (no exclusive output
// in the program) exclusive timers are refused.
class ThreadedMonitorTasks final : public MonitorTasks {
  public:
    ThreadedMonitorTasks(TransportMonitorTask& task, ExclusiveAdvanceTimer* exclusive_timer)
        : task_(task), exclusive_timer_(exclusive_timer) {}
    ~ThreadedMonitorTasks() override;
    // Stops every monitor and joins it; later spawns are refused.
    void shutdown();
    void spawn_transport_monitor(TransportMonitorStart start, std::stop_token stop,
                                 std::function<void()> on_exit) override;
    void spawn_exclusive_timer(std::string renderer_id, std::uint32_t duration_secs, std::stop_token stop,
                               std::function<void()> on_exit) override;
    void spawn_deferred_start(std::function<void()> start) override;

  private:
    // Runs `body` on a named thread until it returns or `stop` (or this
    // object's shutdown) asks it to end.
    void spawn(const char* name, std::stop_token stop, std::function<void(std::stop_token)> body);

    TransportMonitorTask& task_;
    ExclusiveAdvanceTimer* exclusive_timer_;
    std::mutex mutex_;
    bool closed_ = false;
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
};

}  // namespace velmora::playback
