#pragma once
// The SetNext boundary verification: after the transport monitor saw the
// current track end on a renderer with an armed next track, finds out
// within 5 s whether the renderer moved on by itself, gives a renderer that
// stopped at the boundary one Play nudge, and otherwise falls back to the
// page (a track end) or, for a recent boundary, re-plays the armed track
// through the strategy engine and restarts the transport monitor.
//
// Each verification runs on its own named thread ("setnext-verify"),
// joined when reaped or when the verifier is destroyed.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "playback/collaborators.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/transport_monitor_task.hpp"

namespace velmora::playback {

class AdvanceGenerations;
class RendererControl;
class StrategyRetryEngine;
class TrackEndBookkeeping;
class TransportEventEmitter;
class TransportMonitors;

struct BoundaryVerifierTimings {
    std::uint64_t give_up_ms = 5000;
    std::uint64_t nudge_window_ms = 350;
    core::Millis sample_interval{300};
    core::Millis after_nudge{50};
    std::uint64_t auto_resume_window_ms = 8000;
    std::uint32_t auto_resume_attempts = 2;
    core::Millis confirm_limit{4000};
    core::Millis confirm_poll{400};
};

// Whether the stream proxy saw the renderer never fetch a staged next track.
class PrefetchDeliveryRecord {
  public:
    virtual ~PrefetchDeliveryRecord() = default;
    virtual bool prefetch_delivery_never_reached(const std::string& url) = 0;
};

struct BoundaryVerifierDeps {
    TransportEventEmitter& emitter;
    TrackEndBookkeeping& track_end;
    SetNextVerifications& verifications;
    AdvanceGenerations& generations;
    renderers::RendererState& registry;
    RendererControl& control;
    StrategyRetryEngine& engine;
    TransportMonitors& monitors;
    SteadyClock& clock;
    PlaybackFieldReport* field_report = nullptr;
    PrefetchDeliveryRecord* prefetch = nullptr;
};

class BoundaryVerifier final : public BoundaryHandOff {
  public:
    BoundaryVerifier(const BoundaryVerifierDeps& deps, BoundaryVerifierTimings timings = {})
        : d_(deps), t_(timings) {}
    ~BoundaryVerifier() override;
    // Stops running verifications at their next wait and joins them; later
    // spawns are refused.
    void shutdown();

    void spawn_boundary_verification(const std::string& renderer_id,
                                     const std::optional<renderers::DeviceUrl>& control_url,
                                     const StagedNextTrack& armed, core::SteadyTime detected_at) override;
    // The task body (tests drive it on a fake clock).
    void verify_setnext_boundary(const std::string& renderer_id,
                                 const std::optional<renderers::DeviceUrl>& control_url,
                                 const StagedNextTrack& armed, core::SteadyTime detected_at);
    void report_device_hand_over(const std::string& renderer_id, const std::string& transport_state,
                                 const upnp::PositionInfo& position, bool nudged) override;

  private:
    void fall_back(const std::string& id, const std::optional<renderers::DeviceUrl>& control_url,
                   const StagedNextTrack& armed, core::SteadyTime detected_at);
    void auto_resume(const std::string& id, const std::optional<renderers::DeviceUrl>& control_url,
                     const StagedNextTrack& armed);
    bool nudge(const std::string& id, const std::optional<renderers::DeviceUrl>& control_url);
    void end_quietly(const std::string& id);

    BoundaryVerifierDeps d_;
    BoundaryVerifierTimings t_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
};

}  // namespace velmora::playback
