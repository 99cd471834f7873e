/*
 * Watches a renderer after a plain track advance and restarts playback when the new track does not
 * get going. Each spawn claims a generation and starts a thread that samples the transport at
 * scheduled times, has judge_advance_sample rate the sample, and then stops, waits or retries. The
 * generation ties the thread to its advance: a newer claim or a cancel makes the old number stale,
 * and the thread gives up when it next compares. A recent user stop has the same effect.
 */
#include "playback/plain_advance_confirm.hpp"

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "playback/renderer_control.hpp"
#include "playback/retry_engine.hpp"
#include "playback/track_end.hpp"
#include "renderers/renderer_registry.hpp"

namespace velmora::playback {
namespace {

// Takes data by value because the renderer id and context are added before the same object goes to
// both the log and the diagnostic event.
void record(std::string_view name, const std::string& renderer_id, core::Json data) {
    data["renderer_id"] = renderer_id;
    data["ctx"] = renderers::diagnostic_context();
    VLOG_WARN(kPlainAdvanceTarget, "[PlainAdvanceConfirm] {} renderer={} payload={}", name, renderer_id,
              data.dump());
    core::write_diagnostic_event("warn", "transport", name, data);
}

void record_ok(const std::string& id, const std::string& state, std::uint64_t rel_ms,
               std::uint64_t check_ms) {
    record("advance_confirm_ok", id,
           {{"transport_state", state}, {"rel_time_ms", rel_ms}, {"check_ms", check_ms}});
}

void record_exhausted(const std::string& id, const std::string& state, std::uint32_t retries) {
    record("advance_retry_exhausted", id, {{"transport_state", state}, {"retries", retries}});
}

}  // namespace

// Both generation maps draw from one counter, so a number handed out for one kind of advance is
// not reused for the other. The number is returned even when the lock fails and nothing was
// stored.
std::uint64_t AdvanceGenerations::allocate_setnext_generation(const std::string& renderer_id) {
    const auto g = counter_.fetch_add(1);
    if (auto m = setnext_.lock_or_error()) (**m)[renderer_id] = g;
    return g;
}

// Returns the generation it removed. An empty result means that none was stored or that the lock
// failed.
std::optional<std::uint64_t> AdvanceGenerations::clear_setnext_generation(const std::string& renderer_id) {
    auto m = setnext_.lock_or_error();
    if (!m) return std::nullopt;
    auto it = (*m)->find(renderer_id);
    if (it == (*m)->end()) return std::nullopt;
    const auto g = it->second;
    (*m)->erase(it);
    return g;
}

// Erasing the plain entry is what stops a running confirm thread: its next generation check finds
// no match.
void AdvanceGenerations::cancel_advance_generations(const std::string& renderer_id) {
    if (auto m = setnext_.lock_or_error()) (*m)->erase(renderer_id);
    if (auto m = plain_.lock_or_error()) (*m)->erase(renderer_id);
}

// Overwrites the renderer's earlier claim, which makes older confirm threads stale. If the lock
// fails the number is not stored, so the new thread will not match either and ends without acting.
std::uint64_t AdvanceGenerations::claim_plain_advance(const std::string& renderer_id) {
    const auto g = counter_.fetch_add(1);
    if (auto m = plain_.lock_or_error()) (**m)[renderer_id] = g;
    return g;
}

bool AdvanceGenerations::plain_advance_generation_matches(const std::string& renderer_id,
                                                          std::uint64_t generation) {
    auto m = plain_.lock_or_error();
    if (!m) return false;
    auto it = (*m)->find(renderer_id);
    return it != (*m)->end() && it->second == generation;
}

// Rates one sample without touching the renderer. The advanced flag says that the position has
// passed the run's baseline; it is false for the first sample, which sets that baseline.
AdvanceConfirmVerdict judge_advance_sample(const TransportSample& s, bool advanced) {
    using K = AdvanceConfirmVerdict::Kind;
    if (s.transport_state == "PLAYING") {
        // Must come before the position tests, or a track standing at its end would be retried. At
        // 199600 ms of 200000, 199600 + 500 reaches the duration, so the advance is suppressed. A
        // duration of 0 means unknown and skips the test.
        if (s.track_duration_ms != 0 && s.rel_time_ms + 500 >= s.track_duration_ms && !advanced)
            return {K::SuppressedAdvanceGuard, {}};
        // Below 2000 ms a track may just have started, so no movement is needed yet. PLAYING at
        // 45000 ms without movement counts as a dead position.
        if (advanced || s.rel_time_ms < 2000) return {K::Healthy, {}};
        return {K::NeedsRetry, "position_dead"};
    }
    if (s.transport_state == "PAUSED_PLAYBACK") return {K::Healthy, {}};
    if (s.transport_state == "TRANSITIONING") return {K::WaitTransitioning, {}};
    if (s.transport_state == "STOPPED") return {K::NeedsRetry, "stopped"};
    return {K::NeedsRetry, "not_playing"};
}

PlainAdvanceConfirmer::PlainAdvanceConfirmer(AdvanceGenerations& generations, TrackEndBookkeeping& track_end,
                                             RendererControl& control, StrategyRetryEngine& engine,
                                             SteadyClock& clock, PlainAdvanceTimings timings)
    : generations_(generations),
      track_end_(track_end),
      control_(control),
      engine_(engine),
      clock_(clock),
      timings_(timings) {}

// Joins while holding threads_mutex_, so the confirm threads must not take that mutex. Joining
// here also keeps them from using the object after it is gone.
PlainAdvanceConfirmer::~PlainAdvanceConfirmer() {
    std::lock_guard lk(threads_mutex_);
    threads_.clear();  // requests stop and joins
}

bool PlainAdvanceConfirmer::plain_advance_generation_is_current(const std::string& renderer_id,
                                                                std::uint64_t generation) {
    if (track_end_.was_user_stopped_recently(renderer_id)) return false;
    return generations_.plain_advance_generation_matches(renderer_id, generation);
}

void PlainAdvanceConfirmer::spawn_plain_advance_confirm(
    const std::string& renderer_id, const std::optional<renderers::DeviceUrl>& control_url,
    const PlaybackTrack& request) {
    // Claimed on the caller's thread, so the order of the calls decides which advance is current,
    // not the order in which the threads start.
    const auto generation = generations_.claim_plain_advance(renderer_id);
    // Shared by the list entry and the thread, which sets it as its last step. The sweep below
    // removes just the threads that have set it, so joining them takes next to no time.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(threads_mutex_);
    threads_.remove_if([](auto& e) { return e.first->load(); });
    auto thread = core::spawn_named_thread(
        "plain-advance", [this, done, renderer_id, control_url, request, generation](std::stop_token stop) {
            run(renderer_id, control_url, request, generation, stop);
            done->store(true);
        });
    threads_.emplace_back(done, std::move(thread));
}

std::optional<TransportSample> PlainAdvanceConfirmer::sample_transport(
    const std::optional<renderers::DeviceUrl>& control_url) {
    auto state = control_.transport_state(control_url);
    if (!state) return std::nullopt;
    TransportSample s{*state, 0, 0};
    // A failed position query still yields a sample with position and duration 0. PLAYING then
    // rates as healthy, because 0 is below the 2000 ms limit.
    if (auto pos = control_.position_info(control_url)) {
        s.rel_time_ms = pos->rel_time_ms;
        s.track_duration_ms = pos->track_duration_ms;
    }
    return s;
}

// Acts at most twice on the renderer, then reports the outcome. timings_.checks needs at least one
// entry, because the closing sample reads its last one.
void PlainAdvanceConfirmer::run(const std::string& id, const std::optional<renderers::DeviceUrl>& control_url,
                                const PlaybackTrack& request, std::uint64_t generation,
                                std::stop_token stop) {
    using K = AdvanceConfirmVerdict::Kind;
    if (!control_url) return;
    const auto start = clock_.now();
    std::uint32_t retries = 0;
    std::optional<std::uint64_t> baseline;
    for (std::size_t index = 0; index < timings_.checks.size(); ++index) {
        const auto check_ms = static_cast<std::uint64_t>(timings_.checks[index].count());
        // Checks are timed from the common start, so slow renderer calls do not push later checks
        // back. A false answer ends the run without a report.
        if (!clock_.sleep_until(start + timings_.checks[index], stop)) return;
        if (!plain_advance_generation_is_current(id, generation)) {
            VLOG_INFO(kPlainAdvanceTarget, "[PlainAdvanceConfirm] cancelled renderer={} before check {}ms",
                      id, check_ms);
            return;
        }
        auto sample = sample_transport(control_url);
        if (!sample) {
            VLOG_WARN(kPlainAdvanceTarget,
                      "[PlainAdvanceConfirm] transport sample failed renderer={} check_ms={}", id, check_ms);
            // A failed sample uses up this check but not a retry, and sets no baseline.
            continue;
        }
        bool advanced = false;
        // The first successful sample fixes the baseline for the whole run; later positions are
        // compared with it, not with the sample just before.
        if (!baseline)
            baseline = sample->rel_time_ms;
        else
            advanced = sample->rel_time_ms > *baseline;
        const auto verdict = judge_advance_sample(*sample, advanced);
        switch (verdict.kind) {
            case K::Healthy:
                record_ok(id, sample->transport_state, sample->rel_time_ms, check_ms);
                return;
            case K::SuppressedAdvanceGuard:
            case K::SuppressedUserStop:
                VLOG_INFO(
                    kPlainAdvanceTarget, "[PlainAdvanceConfirm] suppressed renderer={} check_ms={} health={}",
                    id, check_ms,
                    verdict.kind == K::SuppressedUserStop ? "SuppressedUserStop" : "SuppressedAdvanceGuard");
                return;
            case K::WaitTransitioning:
                VLOG_INFO(kPlainAdvanceTarget,
                          "[PlainAdvanceConfirm] deferring retry renderer={} TRANSITIONING at {}ms", id,
                          check_ms);
                // Continues the for loop, so the renderer gets until the next check and no retry
                // is spent.
                continue;
            case K::NeedsRetry:
                // Leaves only the switch; the retry steps follow below it.
                break;
        }
        // Unhealthy samples at the first three checks lead to a Play, a re-latch and then
        // "advance_retry_exhausted" with retries 2.
        if (retries > 1) {
            record_exhausted(id, sample->transport_state, retries);
            return;
        }
        // Sampling took time, and a retry now could restart a renderer the user has just stopped
        // or disturb a newer advance.
        if (!plain_advance_generation_is_current(id, generation)) return;
        ++retries;
        core::Json data{
            {"transport_state", sample->transport_state}, {"attempt", retries}, {"check_ms", check_ms}};
        // The choice goes by the check, not by the retry count: if the first check saw
        // TRANSITIONING, a failure at the second goes straight to the re-latch. A failed command
        // is only logged and still counts as a retry.
        if (index == 0) {
            record("advance_retry_play", id, data);
            if (auto st = control_.play(control_url); !st)
                VLOG_WARN(kPlainAdvanceTarget, "[PlainAdvanceConfirm] bare Play failed renderer={}: {}", id,
                          st.error().message);
        } else {
            record("advance_retry_relatch", id, data);
            if (auto r = engine_.run_playback_strategies_for_advance(id, request); !r)
                VLOG_WARN(kPlainAdvanceTarget, "[PlainAdvanceConfirm] re-latch failed renderer={}: {}", id,
                          r.error().message);
        }
    }
    // Reached when the last check ended in a retry, a wait or a failed sample. One more sample,
    // taken without a further pause, decides the report, and nothing is retried after it.
    if (!plain_advance_generation_is_current(id, generation)) return;
    auto last = sample_transport(control_url);
    const auto final_check = static_cast<std::uint64_t>(timings_.checks.back().count());
    if (!last) {
        record_exhausted(id, "unknown", retries);
        return;
    }
    if (last->transport_state == "PAUSED_PLAYBACK") {
        record_ok(id, last->transport_state, last->rel_time_ms, final_check);
        return;
    }
    if (last->transport_state == "PLAYING") {
        // Near the end counts against the advance unless the position has passed the baseline.
        // Without a baseline, nearness alone is enough.
        const bool at_end = last->track_duration_ms != 0 &&
                            last->rel_time_ms + 500 >= last->track_duration_ms &&
                            (!baseline || last->rel_time_ms <= *baseline);
        // With a baseline of 45000, a last position of 45000 is frozen and reported as exhausted,
        // while 1200 passes as a track that has just begun.
        const bool frozen = baseline && last->rel_time_ms >= 2000 && last->rel_time_ms <= *baseline;
        if (at_end || frozen)
            record_exhausted(id, last->transport_state, retries);
        else
            record_ok(id, last->transport_state, last->rel_time_ms, final_check);
        return;
    }
    // STOPPED and other states end here, and so does TRANSITIONING, which gets no further wait at
    // this point.
    record_exhausted(id, last->transport_state, retries);
}

}  // namespace velmora::playback
