#pragma once
// One attempt of one playback strategy turned into renderer traffic, and
// the executor that runs attempts off the caller's thread so the retry
// engine can stop waiting for one (a dropped attempt runs to its own end;
// whatever it sent stays sent).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/guarded.hpp"
#include "playback/collaborators.hpp"
#include "playback/playback_request.hpp"
#include "playback/renderer_control.hpp"
#include "playback/strategy.hpp"
#include "renderers/renderer_record.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

struct AdvanceGuardContext {
    bool next_track_staged = false;
    std::optional<std::string> last_successful_url;
};
AdvanceGuardContext load_advance_guard_context(renderers::RendererState& state,
                                               const std::string& renderer_id);

// Success carries the advance guard's reason when nothing was sent.
using AttemptOutcome = core::Result<std::optional<std::string>>;

class StrategyAttempt {
  public:
    StrategyAttempt(RendererControl& control, SteadyClock& clock) : control_(control), clock_(clock) {}

    AttemptOutcome execute_strategy(PlaybackStrategy s, const renderers::Renderer& r,
                                    const PlaybackTrack& track, const PlaybackRequest& req,
                                    const AdvanceGuardContext& guard);
    AttemptOutcome play_via_avtransport(const std::string& url, const std::string& metadata,
                                        const renderers::Renderer& r, const PlaybackRequest& req,
                                        const AdvanceGuardContext& guard);

  private:
    // Whether the renderer itself reports `url` as its track and holds it
    // (playing, paused or in transition).
    bool renderer_holds_track(const renderers::Renderer& r, const std::string& url);

    RendererControl& control_;
    SteadyClock& clock_;
    // Format id last handed to each renderer, for the resync wait.
    core::Guarded<std::unordered_map<std::string, std::uint32_t>> resync_formats_;
};

// An attempt in flight.
class PendingAttempt {
  public:
    virtual ~PendingAttempt() = default;
    // The outcome when the attempt finished by `deadline`, else nullopt.
    virtual std::optional<AttemptOutcome> wait_until(core::SteadyTime deadline) = 0;
};

class StrategyExecutor {
  public:
    virtual ~StrategyExecutor() = default;
    virtual std::shared_ptr<PendingAttempt> start(PlaybackStrategy s, const renderers::Renderer& r,
                                                  const PlaybackTrack& track, const PlaybackRequest& req,
                                                  const AdvanceGuardContext& guard) = 0;
};

// Runs each attempt on its own named thread ("strategy-attempt"); threads
// are joined when they are reaped or when the executor is destroyed.
// Waits use the steady clock.
class ThreadedStrategyExecutor final : public StrategyExecutor {
  public:
    explicit ThreadedStrategyExecutor(StrategyAttempt& attempt) : attempt_(attempt) {}
    ~ThreadedStrategyExecutor() override;
    std::shared_ptr<PendingAttempt> start(PlaybackStrategy s, const renderers::Renderer& r,
                                          const PlaybackTrack& track, const PlaybackRequest& req,
                                          const AdvanceGuardContext& guard) override;

  private:
    struct Slot;
    StrategyAttempt& attempt_;
    std::mutex mutex_;
    std::list<std::pair<std::shared_ptr<Slot>, std::jthread>> threads_;
};

}  // namespace velmora::playback
