#pragma once
// The playback subsystem as one member of the application object: the
// transport event emitter, the strategy engine, the track-end marks, the
// SetNext verification marks, the monitor registries and the plain-advance
// confirmation, built in dependency order over the collaborators the
// application object passes in. Destroyed in reverse order; the attempt and
// confirmation threads are joined then.
#include <memory>

#include "playback/collaborators.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/renderer_control.hpp"
#include "playback/retry_engine.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/strategy.hpp"
#include "playback/strategy_attempt.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitors.hpp"

namespace velmora::playback {

struct PlaybackTimings {
    RetryTimings retry;
    TrackEndTimings track_end;
    SetNextTimings setnext;
    PlainAdvanceTimings plain_advance;
};

struct PlaybackCollaborators {
    renderers::RendererState& registry;
    TransportEventPage& page;
    ServiceRelay* relay = nullptr;
    PlaybackFieldReport* field_report = nullptr;
    StreamRegistrar& proxy;
    RendererControl& control;
    StrategyStore& store;
    MonitorTasks& monitor_tasks;
    KeepAwakePolicy* keep_awake = nullptr;
    SteadyClock& clock;
};

class PlaybackEngine {
  public:
    explicit PlaybackEngine(const PlaybackCollaborators& c, PlaybackTimings timings = {});
    PlaybackEngine(const PlaybackEngine&) = delete;
    PlaybackEngine& operator=(const PlaybackEngine&) = delete;

    TransportEventEmitter& events() noexcept { return emitter_; }
    TrackEndBookkeeping& track_end() noexcept { return track_end_; }
    SetNextVerifications& setnext_verifications() noexcept { return verifications_; }
    AdvanceGenerations& advance_generations() noexcept { return generations_; }
    StrategyRetryEngine& strategies() noexcept { return retry_; }
    TransportMonitors& monitors() noexcept { return monitors_; }
    PlainAdvanceConfirmer& plain_advance() noexcept { return plain_advance_; }
    OpenHome501Counter& openhome_501() noexcept { return openhome_501_; }

  private:
    TransportEventEmitter emitter_;
    OpenHome501Counter openhome_501_;
    SetNextVerifications verifications_;
    AdvanceGenerations generations_;
    TrackEndBookkeeping track_end_;
    StrategyAttempt attempt_;
    ThreadedStrategyExecutor executor_;
    StrategyRetryEngine retry_;
    TransportMonitors monitors_;
    PlainAdvanceConfirmer plain_advance_;
};

}  // namespace velmora::playback
