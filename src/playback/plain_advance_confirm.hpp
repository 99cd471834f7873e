#pragma once
// Watches a plain advance (the page's play_uri after a failed gapless
// hand-over) for a few seconds and nudges a renderer that did not really
// start: a bare Play after the first check, the strategy engine again after
// the second. The generation maps decide whether a confirmation is still
// wanted: a newer spawn, a user stop or a pause makes a running one stale.
//
// Confirmations run on their own named threads ("plain-advance"), which the
// confirmer stops and joins when it is destroyed.
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/guarded.hpp"
#include "playback/collaborators.hpp"
#include "playback/playback_request.hpp"

namespace velmora::playback {

class RendererControl;
class StrategyRetryEngine;
class TrackEndBookkeeping;

inline constexpr const char* kPlainAdvanceTarget = "plain_advance_confirm";

class AdvanceGenerations {
  public:
    std::uint64_t allocate_setnext_generation(const std::string& renderer_id);
    std::optional<std::uint64_t> clear_setnext_generation(const std::string& renderer_id);
    void cancel_advance_generations(const std::string& renderer_id);
    std::uint64_t claim_plain_advance(const std::string& renderer_id);
    // False for 10 s after a user stop or pause (checked by the caller).
    bool plain_advance_generation_matches(const std::string& renderer_id, std::uint64_t generation);

  private:
    using Map = core::Guarded<std::unordered_map<std::string, std::uint64_t>>;
    std::atomic<std::uint64_t> counter_{1};
    Map setnext_;
    Map plain_;
};

struct TransportSample {
    std::string transport_state;
    std::uint64_t rel_time_ms = 0;
    std::uint64_t track_duration_ms = 0;
};

struct AdvanceConfirmVerdict {
    enum class Kind {
        Healthy,
        NeedsRetry,
        SuppressedUserStop,
        SuppressedAdvanceGuard,
        WaitTransitioning
    } kind;
    std::string reason;  // NeedsRetry only
};
AdvanceConfirmVerdict judge_advance_sample(const TransportSample& s, bool position_advanced);

struct PlainAdvanceTimings {
    std::array<core::Millis, 2> checks{core::Millis{3000}, core::Millis{8000}};
};

class PlainAdvanceConfirmer {
  public:
    PlainAdvanceConfirmer(AdvanceGenerations& generations, TrackEndBookkeeping& track_end,
                          RendererControl& control, StrategyRetryEngine& engine, SteadyClock& clock,
                          PlainAdvanceTimings timings = {});
    ~PlainAdvanceConfirmer();

    bool plain_advance_generation_is_current(const std::string& renderer_id, std::uint64_t generation);
    // Claims a generation and starts the confirmation; returns at once.
    void spawn_plain_advance_confirm(const std::string& renderer_id,
                                     const std::optional<renderers::DeviceUrl>& control_url,
                                     const PlaybackTrack& request);
    // The confirmation itself (exposed so tests drive it on a fake clock).
    void run(const std::string& renderer_id, const std::optional<renderers::DeviceUrl>& control_url,
             const PlaybackTrack& request, std::uint64_t generation, std::stop_token stop = {});

    std::optional<TransportSample> sample_transport(const std::optional<renderers::DeviceUrl>& control_url);

  private:
    AdvanceGenerations& generations_;
    TrackEndBookkeeping& track_end_;
    RendererControl& control_;
    StrategyRetryEngine& engine_;
    SteadyClock& clock_;
    PlainAdvanceTimings timings_;
    std::mutex threads_mutex_;
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
};

}  // namespace velmora::playback
