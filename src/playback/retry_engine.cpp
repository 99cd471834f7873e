/*
 * Drives one play request in three layers: awaited_run_playback_strategies runs a chain and may
 * run a second one once the proxy is ready, run_chain steps along the ladder with retries per
 * strategy, and run_timed_attempt waits on a single started attempt. A chain works on a copy of
 * the renderer taken under the registry lock, so no lock is held across a suspension point. A win
 * goes through persist and returns a short text; a chain that runs out of tries ends in one
 * message built from the last error.
 */
#include "playback/retry_engine.hpp"

#include <fmt/core.h>

#include "core/elastic_call.hpp"
#include "core/log.hpp"
#include "core/run_here.hpp"
#include "proxy/server.hpp"
#include "renderers/text.hpp"
#include "upnp/failure_code.hpp"
#include "upnp/soap.hpp"

namespace velmora::playback {
namespace {

constexpr const char* kProxyTarget = "velmora_connector_core::proxy";

std::string opt_text(const std::optional<std::string>& v) {
    return v ? *v : "none";
}

// The OpenHome service answered 501 Not Implemented, as an HTTP status or as
// the UPnP fault code.
bool is_not_implemented(const core::Error& e) {
    return upnp::soap_http_status(e) == 501 || upnp::upnp_fault_number(e) == "501";
}

}  // namespace

// Keeps the references and raw pointers as given, so what they refer to must outlive the engine
// and any chain still suspended in it.
StrategyRetryEngine::StrategyRetryEngine(renderers::RendererState& registry, StreamRegistrar& proxy,
                                         StrategyExecutor& executor, RendererControl& control,
                                         StrategyStore& store, SteadyClock& clock,
                                         OpenHome501Counter& openhome_501, PlaybackFieldReport* field_report,
                                         RetryTimings timings, core::ElasticPool* calls,
                                         std::function<LocalFirewall()> local_firewall)
    : registry_(registry),
      proxy_(proxy),
      executor_(executor),
      control_(control),
      store_(store),
      clock_(clock),
      openhome_501_(openhome_501),
      field_report_(field_report),
      timings_(timings),
      calls_(calls),
      local_firewall_(std::move(local_firewall)) {}

core::Result<std::string> StrategyRetryEngine::run_playback_strategies(const std::string& renderer_id,
                                                                       const PlaybackTrack& track) {
    return core::run_here(awaited_run_playback_strategies(renderer_id, track));
}

// The coroutine holds its parameters by reference, so whoever awaits it must keep renderer_id and
// track alive until it completes.
boost::asio::awaitable<core::Result<std::string>> StrategyRetryEngine::awaited_run_playback_strategies(
    const std::string& renderer_id, const PlaybackTrack& track) {
    // Exchanged before the first suspension, so of several chains started together just one sees
    // true. The first call uses the flag up even when its chain succeeds.
    const bool boot_wake = boot_wake_flag_.exchange(false);
    auto first = co_await run_chain(renderer_id, track);
    if (first || !boot_wake) co_return first;
    const std::string& code = first.error().code;
    if (code != proxy::kProxyNotStarted && code != proxy::kProxyStartTimedOut && code != kStrategyTimedOut)
        co_return first;
    VLOG_INFO(kStrategyTarget, "[retry] boot/wake proxy readiness retry after: {}", first.error().message);
    {
        // The renderer may have been removed while the first chain was suspended, so it is looked
        // up again. The block releases the lock before the waits below.
        auto t = registry_.lock_or_error();
        if (!t) co_return std::unexpected(t.error());
        if (!(*t)->renderers.contains(renderer_id)) co_return renderers::renderer_not_found(renderer_id);
    }
    // For an https source a proxy that does not come up ends the play. For other sources the
    // result of the wait is dropped and the chain is tried anyway.
    if (track.source_uri.starts_with("https://")) {
        const auto ready = co_await core::on_elastic_pool_or_here(
            calls_, [&] { return proxy_.ensure_stream_proxy_running(timings_.proxy_readiness); });
        if (!ready) co_return std::unexpected(ready.error());
    } else {
        (void)co_await core::on_elastic_pool_or_here(
            calls_, [&] { return proxy_.wait_for_live_proxy_port(timings_.proxy_readiness); });
    }
    co_await clock_.wait_for(timings_.boot_wake_pause);
    // The second chain starts with fresh counters and a fresh deadline, so with the defaults the
    // two together can make up to 8 attempts.
    co_return co_await run_chain(renderer_id, track);
}

// Starts the attempt once and waits on it in slices. With the defaults the first slice ends at
// 12000 ms, one 750 ms extension follows unconditionally, and only at about 12750 ms is the
// renderer asked for evidence. Each positive answer buys another slice.
boost::asio::awaitable<AttemptOutcome> StrategyRetryEngine::run_timed_attempt(
    PlaybackStrategy s, const renderers::Renderer& r, const PlaybackTrack& track, const PlaybackRequest& req,
    const AdvanceGuardContext& guard) {
    const auto start = clock_.now();
    const auto& control_url = r.control_url;
    auto pending = executor_.start(s, r, track, req, guard);
    std::optional<std::uint64_t> last_rel_ms;
    for (;;) {
        const auto armed_at = clock_.now() - start;
        // The first deadline is anchored at start; later ones count from now, because start plus
        // the window has already passed.
        const auto deadline = armed_at < timings_.strategy_window
                                  ? start + timings_.strategy_window
                                  : clock_.now() + timings_.evidence_extension;
        // One await per statement, none in a condition: g++ 12 miscompiles those.
        auto out = co_await pending->wait_until(deadline);
        if (out) co_return std::move(*out);
        if (armed_at < timings_.strategy_window) continue;
        // Compared with the time the slice was armed, not the time it ended, so this failure comes
        // one extension after the ceiling is passed, not exactly at 30000 ms.
        if (armed_at >= timings_.strategy_ceiling)
            co_return core::fail(
                fmt::format("Strategy timed out after {} seconds",
                            std::chrono::duration_cast<core::Seconds>(timings_.strategy_ceiling).count()),
                kStrategyTimedOut);
        std::optional<std::string> state;
        std::optional<upnp::PositionInfo> pos;
        // Without a control URL, or when a query fails, the value stays empty. That counts as
        // missing evidence, not as an error of its own.
        if (control_url) {
            auto st = co_await control_.awaited_transport_state(control_url);
            if (st) state = *st;
            auto p = co_await control_.awaited_position_info(control_url);
            if (p) pos = *p;
        }
        // Position growth needs an earlier sample, so the first probe rests on the state alone. If
        // that probe saw TRANSITIONING at 0 ms and the next gets no state but 700 ms, 700 > 0
        // still extends the attempt.
        const bool evidence = (state && (*state == "TRANSITIONING" || *state == "PLAYING")) ||
                              (last_rel_ms && pos && pos->rel_time_ms > *last_rel_ms);
        if (!evidence)
            co_return core::fail(
                fmt::format("Strategy timed out after {} seconds",
                            std::chrono::duration_cast<core::Seconds>(timings_.strategy_window).count()),
                kStrategyTimedOut);
        VLOG_INFO(kStrategyTarget,
                  "[retry] strategy_timeout_evidence_extended renderer='{}' state={} rel_time_ms={}", r.name,
                  opt_text(state), pos ? std::to_string(pos->rel_time_ms) : std::string("none"));
        if (pos) last_rel_ms = pos->rel_time_ms;
    }
}

// The registry half is skipped when the lock or the renderer is not available, while the store is
// written either way. A store error is only logged, since the strategy has already succeeded.
void StrategyRetryEngine::persist(PlaybackStrategy s, const renderers::Renderer& r,
                                  const PlaybackTrack& track, const PlaybackRequest& req) {
    const std::string text = strategy_json_text(s);
    const std::string url = s == PlaybackStrategy::FullMetadataDirectUrl ? track.source_uri : req.stream_url;
    // The lock lives only inside this if, so the store write below runs without it.
    if (auto t = registry_.lock_or_skip()) {
        auto it = (*t)->renderers.find(r.id);
        if (it != (*t)->renderers.end()) {
            it->second.last_successful_strategy = text;
            it->second.last_successful_url = url;
        }
    }
    if (auto st = store_.record_last_successful_strategy(r.id, text); !st)
        VLOG_WARN(kStrategyTarget, "[retry] failed to persist strategy {} for '{}': {}", strategy_name(s),
                  r.name, st.error().message);
}

boost::asio::awaitable<core::Result<std::string>> StrategyRetryEngine::run_chain(
    const std::string& renderer_id, const PlaybackTrack& track) {
    renderers::Renderer working;
    {
        auto t = registry_.lock_or_error();
        if (!t) co_return std::unexpected(t.error());
        auto it = (*t)->renderers.find(renderer_id);
        if (it == (*t)->renderers.end()) co_return renderers::renderer_not_found(renderer_id);
        working = it->second;
        // Settings are laid over the copy; the registry entry keeps its own values.
        renderers::apply_device_settings(working, (*t)->device_settings);
    }
    const std::uint16_t state_port = proxy_.app_state_proxy_port();
    if (track.source_uri.starts_with("https://")) {
        // Must come before live_bound_port below, so that a proxy brought up here is seen with the
        // port it bound.
        const auto ready = co_await core::on_elastic_pool_or_here(
            calls_, [&] { return proxy_.ensure_stream_proxy_running(timings_.proxy_readiness); });
        if (!ready) co_return std::unexpected(ready.error());
    }
    std::uint16_t port = state_port;
    // A live port wins over the stored one: stored 0 and live 5000 give 5000 silently, stored 4000
    // and live 5000 give 5000 with a warning, and live 0 leaves the stored value.
    if (const auto live = proxy_.live_bound_port(); live != 0) {
        if (state_port != 0 && state_port != live)
            VLOG_WARN(kProxyTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}",
                      state_port, live);
        port = live;
    }
    const auto guard = load_advance_guard_context(registry_, renderer_id);
    std::optional<PlaybackStrategy> known_good;
    if (working.last_successful_strategy)
        known_good = parse_strategy_json_text(*working.last_successful_strategy);
    const auto ladder = build_strategy_ladder(working, known_good, openhome_501_);
    if (ladder.empty())
        co_return core::fail(fmt::format("No playback strategies available for '{}'", working.name));
    // Resolved once, so the attempts of this chain share one request.
    auto req = resolve_strategy_stream(working, track, proxy_, port, true);
    if (!req) co_return std::unexpected(req.error());

    const auto chain_start = clock_.now();
    // Tested between attempts, not during one: an attempt begun at 14 s may run on past the 15 s
    // deadline.
    const auto chain_expired = [&] { return clock_.now() - chain_start > timings_.chain_deadline; };
    std::vector<PlaybackStrategy> started;
    core::Error last_error;
    // every_timed_out starts true, so it means something only together with attempts > 0, as
    // tested when the facts are built.
    bool full_transient = false, full_other = false, every_timed_out = true;
    std::uint32_t attempts = 0;
    std::size_t index = 0;
    const std::string& name = working.name;

    while (index < ladder.size()) {
        if (attempts >= timings_.max_attempts) {
            VLOG_WARN(kStrategyTarget, "[retry] max attempts ({}) reached for '{}'", timings_.max_attempts,
                      name);
            break;
        }
        if (chain_expired()) {
            VLOG_WARN(kStrategyTarget, "[retry] chain timeout for '{}'", name);
            break;
        }
        const PlaybackStrategy s = ladder[index];
        started.push_back(s);
        std::uint32_t transient_retries = 0;
        for (;;) {
            // Tested again here because the last try or the transient pause may have used up the
            // budget or the deadline. The outer loop then finds the ladder finished or repeats the
            // test and stops.
            if (attempts >= timings_.max_attempts || chain_expired()) {
                ++index;
                break;
            }
            ++attempts;
            VLOG_INFO(kStrategyTarget, "[retry] attempt {}/{} for '{}': strategy={} transient_retry={}",
                      attempts, timings_.max_attempts, name, strategy_name(s), transient_retries);
            auto out = co_await run_timed_attempt(s, working, track, *req, guard);
            if (out) {
                VLOG_INFO(kStrategyTarget, "[retry] strategy {} SUCCEEDED for '{}' (attempt {})",
                          strategy_name(s), name, attempts);
                // When full metadata failed with class 0 errors alone, a win by a simpler strategy
                // is not saved, so a passing fault does not make it the known-good one for the
                // next play.
                if (full_transient && !full_other &&
                    (s == PlaybackStrategy::SimpleMetadataProxied || s == PlaybackStrategy::BareUriProxied))
                    VLOG_INFO(
                        kStrategyTarget,
                        "[retry] not persisting {} for '{}' — full-metadata failed transient-only earlier",
                        strategy_name(s), name);
                else
                    persist(s, working, track, *req);
                // attempts counts tries over the whole chain, so a second strategy that wins at
                // once after one failed try reports 2.
                std::string text = fmt::format("{}:{}", strategy_name(s), attempts);
                if (*out) text += ":set_uri_suppressed=" + **out;
                co_return text;
            }
            last_error = out.error();
            // The step that failed matters to the page's text only; the rest reads the cause.
            const core::Error e = upnp::without_step(last_error);
            VLOG_WARN(kStrategyTarget, "[retry] strategy {} FAILED for '{}': {}", strategy_name(s), name,
                      e.message);
            every_timed_out = every_timed_out && is_timeout_error(e);
            // The same counter is handed to build_strategy_ladder, so the record is there for
            // later chains.
            if (s == PlaybackStrategy::OpenHomePlaylist && is_not_implemented(e))
                openhome_501_.record_openhome_501(working.id, name);
            const int cls = classify_playback_error(e);
            if (is_full_metadata(s)) (cls == 0 ? full_transient : full_other) = true;
            // By default the same strategy is repeated after 500 ms and again after 1000 ms. It
            // can thus spend three of the four attempts, leaving one for the next on the ladder.
            if (cls == 0 && transient_retries < timings_.transient_retry.size()) {
                const auto delay = timings_.transient_retry[transient_retries];
                ++transient_retries;
                VLOG_INFO(kStrategyTarget,
                          "[retry] transient error on {} for '{}' — retrying same strategy in {}ms ({}/{})",
                          strategy_name(s), name, delay.count(), transient_retries,
                          timings_.transient_retry.size());
                co_await clock_.wait_for(delay);
                continue;
            }
            ++index;
            break;
        }
    }

    std::string names;
    for (auto s : started) {
        if (!names.empty()) names += ",";
        names += strategy_name(s);
    }
    // The firewall lookup asks the system bus: off the loop's thread.
    const FailureFacts facts{attempts > 0 && every_timed_out, local_firewall_};
    // The count passed is of strategies started, not of attempts. The locals captured by reference
    // stay alive in the suspended coroutine frame.
    auto message = co_await core::on_elastic_pool_or_here(
        calls_, [&] { return build_playback_failure_message(working, last_error, started.size(), facts); });
    if (field_report_) {
        std::optional<renderers::Renderer> record;
        // Reports the current registry entry rather than the copy with device settings laid over
        // it. A renderer removed meanwhile is not reported, and the lock is released before
        // record_outcome.
        if (auto t = registry_.lock_or_skip()) {
            auto it = (*t)->renderers.find(renderer_id);
            if (it != (*t)->renderers.end()) record = it->second;
        }
        if (record)
            field_report_->record_outcome(
                *record, false, fmt::format("all_strategies_exhausted({}): {}", names, last_error.message));
    }
    co_return core::fail(std::move(message));
}

}  // namespace velmora::playback
