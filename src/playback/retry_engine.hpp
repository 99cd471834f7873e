#pragma once
// Starts playback of one track on one network renderer: walks the
// renderer's strategy ladder (its last winning strategy first) under an
// attempt budget and a chain deadline, retries request-level failures of a
// strategy, extends an attempt while the renderer shows signs of playing,
// and remembers the strategy that worked.
//
// Owned by the playback engine. A chain is a coroutine whose waits are
// timers of the executor it runs on (the playback loop for plays); the plain
// form runs it on the caller's thread. It holds the registry lock only for
// short copies. The boot/wake flag is the one piece of state kept
// across chains: only the first chain of the process may retry once after
// the stream proxy became ready.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/elastic_pool.hpp"
#include "core/error.hpp"
#include "core/timings.hpp"
#include "playback/collaborators.hpp"
#include "playback/failure_message.hpp"
#include "playback/playback_request.hpp"
#include "playback/strategy.hpp"
#include "playback/strategy_attempt.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

struct RetryTimings {
    std::uint32_t max_attempts = 4;
    core::Millis chain_deadline{15000};
    core::Millis strategy_window{12000};
    core::Millis evidence_extension{750};
    core::Millis strategy_ceiling{30000};
    std::array<core::Millis, 2> transient_retry{core::Millis{500}, core::Millis{1000}};
    core::Millis proxy_readiness{10000};
    core::Millis boot_wake_pause{300};
};

class StrategyRetryEngine {
  public:
    // `field_report` may be null; the proxy's readiness waits run on
    // `calls` when given, else in place. `local_firewall` names the host
    // firewall in the failure text (empty: none named).
    StrategyRetryEngine(renderers::RendererState& registry, StreamRegistrar& proxy,
                        StrategyExecutor& executor, RendererControl& control, StrategyStore& store,
                        SteadyClock& clock, OpenHome501Counter& openhome_501,
                        PlaybackFieldReport* field_report, RetryTimings timings = {},
                        core::ElasticPool* calls = nullptr,
                        std::function<LocalFirewall()> local_firewall = {});

    // "<strategy>:<attempts>[:set_uri_suppressed=<reason>]" or the error.
    core::Result<std::string> run_playback_strategies(const std::string& renderer_id,
                                                      const PlaybackTrack& track);
    boost::asio::awaitable<core::Result<std::string>> awaited_run_playback_strategies(
        const std::string& renderer_id, const PlaybackTrack& track);
    // The same engine, restarting playback after a plain advance or a boundary.
    core::Result<std::string> run_playback_strategies_for_advance(const std::string& renderer_id,
                                                                  const PlaybackTrack& track) {
        return run_playback_strategies(renderer_id, track);
    }

  private:
    boost::asio::awaitable<core::Result<std::string>> run_chain(const std::string& renderer_id,
                                                                const PlaybackTrack& track);
    boost::asio::awaitable<AttemptOutcome> run_timed_attempt(PlaybackStrategy s, const renderers::Renderer& r,
                                                             const PlaybackTrack& track,
                                                             const PlaybackRequest& req,
                                                             const AdvanceGuardContext& guard);
    void persist(PlaybackStrategy s, const renderers::Renderer& r, const PlaybackTrack& track,
                 const PlaybackRequest& req);

    renderers::RendererState& registry_;
    StreamRegistrar& proxy_;
    StrategyExecutor& executor_;
    RendererControl& control_;
    StrategyStore& store_;
    SteadyClock& clock_;
    OpenHome501Counter& openhome_501_;
    PlaybackFieldReport* field_report_;
    RetryTimings timings_;
    core::ElasticPool* calls_;
    std::function<LocalFirewall()> local_firewall_;
    std::atomic<bool> boot_wake_flag_{true};
};

}  // namespace velmora::playback
