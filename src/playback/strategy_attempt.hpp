#pragma once
// One attempt of one playback strategy turned into renderer traffic, and
// the executor that runs attempts off the caller's thread so the retry
// engine can stop waiting for one (a dropped attempt runs to its own end;
// whatever it sent stays sent).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/guarded.hpp"
#include "playback/collaborators.hpp"
#include "playback/playback_loop.hpp"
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

    // Every renderer call and wait is awaited (the arguments must outlive it).
    boost::asio::awaitable<AttemptOutcome> execute_strategy(PlaybackStrategy s, const renderers::Renderer& r,
                                                            const PlaybackTrack& track,
                                                            const PlaybackRequest& req,
                                                            const AdvanceGuardContext& guard);
    boost::asio::awaitable<AttemptOutcome> play_via_avtransport(const std::string& url,
                                                                const std::string& metadata,
                                                                const renderers::Renderer& r,
                                                                const PlaybackRequest& req,
                                                                const AdvanceGuardContext& guard);

  private:
    // Whether the renderer itself reports `url` as its track and holds it
    // (playing, paused or in transition).
    boost::asio::awaitable<bool> renderer_holds_track(const renderers::Renderer& r, const std::string& url);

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
    virtual boost::asio::awaitable<std::optional<AttemptOutcome>> wait_until(core::SteadyTime deadline) = 0;
};

class StrategyExecutor {
  public:
    virtual ~StrategyExecutor() = default;
    virtual std::shared_ptr<PendingAttempt> start(PlaybackStrategy s, const renderers::Renderer& r,
                                                  const PlaybackTrack& track, const PlaybackRequest& req,
                                                  const AdvanceGuardContext& guard) = 0;
};

// Runs each attempt as a coroutine on the playback loop: an attempt waiting
// on its renderer holds no thread. A waiter is woken when its attempt ends
// or its deadline passes, whichever comes first. The destructor waits for
// the attempts still in flight (the loop must outlive it).
class CoroutineStrategyExecutor final : public StrategyExecutor {
  public:
    CoroutineStrategyExecutor(StrategyAttempt& attempt, PlaybackLoop& loop)
        : attempt_(attempt), loop_(loop) {}
    ~CoroutineStrategyExecutor() override;
    std::shared_ptr<PendingAttempt> start(PlaybackStrategy s, const renderers::Renderer& r,
                                          const PlaybackTrack& track, const PlaybackRequest& req,
                                          const AdvanceGuardContext& guard) override;

  private:
    struct Slot;
    StrategyAttempt& attempt_;
    PlaybackLoop& loop_;
    InFlight in_flight_;
};

}  // namespace velmora::playback
