#pragma once
// The playback subsystem as one member of the application object: the
// transport event emitter, the strategy engine, the track-end marks, the
// SetNext verification marks, the monitor registries with their monitor
// task, the boundary verification and the plain-advance confirmation,
// built in dependency order over the collaborators the application object
// passes in. The destructor stops and joins every thread it started:
// monitors first (they start verifications), then verifications (they
// start monitors, refused by then), then confirmations and attempts.
#include <functional>
#include <memory>
#include <optional>

#include "playback/boundary_verifier.hpp"
#include "playback/collaborators.hpp"
#include "playback/exclusive_advance_timer.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/playback_loop.hpp"
#include "playback/renderer_control.hpp"
#include "playback/retry_engine.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/strategy.hpp"
#include "playback/strategy_attempt.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitor_task.hpp"
#include "playback/transport_monitors.hpp"

namespace velmora::playback {

struct PlaybackTimings {
    RetryTimings retry;
    TrackEndTimings track_end;
    SetNextTimings setnext;
    PlainAdvanceTimings plain_advance;
    TransportMonitorTimings monitor;
    BoundaryVerifierTimings boundary;
    ExclusiveTimerTimings exclusive_timer;
};

// Optional collaborators may be null.
struct PlaybackCollaborators {
    renderers::RendererState& registry;
    TransportEventPage& page;
    StreamRegistrar& proxy;
    RendererControl& control;
    StrategyStore& store;
    SteadyClock& clock;
    ServiceRelay* relay = nullptr;
    PlaybackFieldReport* field_report = nullptr;
    KeepAwakePolicy* keep_awake = nullptr;
    RadioSessionFlag* radio = nullptr;
    PrefetchDeliveryRecord* prefetch = nullptr;
    RendererReachability* reachability = nullptr;
    // The machine's exclusive-mode output; without it no exclusive timer runs.
    ExclusiveOutput* exclusive = nullptr;
    // The host firewall the failure text names; empty: none named.
    std::function<LocalFirewall()> local_firewall;
};

class PlaybackEngine {
  public:
    explicit PlaybackEngine(const PlaybackCollaborators& c, PlaybackTimings timings = {});
    ~PlaybackEngine();
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    // Where plays run as coroutines (with their call threads).
    PlaybackLoop& loop() noexcept { return loop_; }
    TransportEventEmitter& events() noexcept { return emitter_; }
    TrackEndBookkeeping& track_end() noexcept { return track_end_; }
    SetNextVerifications& setnext_verifications() noexcept { return verifications_; }
    AdvanceGenerations& advance_generations() noexcept { return generations_; }
    StrategyRetryEngine& strategies() noexcept { return retry_; }
    TransportMonitors& monitors() noexcept { return monitors_; }
    PlainAdvanceConfirmer& plain_advance() noexcept { return plain_advance_; }
    OpenHome501Counter& openhome_501() noexcept { return openhome_501_; }

  private:
    PlaybackLoop loop_;  // first built, last gone
    TransportEventEmitter emitter_;
    OpenHome501Counter openhome_501_;
    SetNextVerifications verifications_;
    AdvanceGenerations generations_;
    TrackEndBookkeeping track_end_;
    StrategyAttempt attempt_;
    CoroutineStrategyExecutor executor_;
    StrategyRetryEngine retry_;
    PlainAdvanceConfirmer plain_advance_;
    TransportMonitorTask monitor_task_;
    std::optional<ExclusiveAdvanceTimer> exclusive_timer_;
    TransportMonitors monitors_;
    ThreadedMonitorTasks monitor_tasks_;
    BoundaryVerifier verifier_;
};

}  // namespace velmora::playback
