/*
 * Decides who advances playback when a track ends with another one armed: the renderer itself or
 * this program. A spawned worker samples transport state and position until the sample shows a
 * hand-over, the user stops, shutdown begins or time runs out. A hand-over is reported to the page
 * and the field report; a timeout leads through fall_back to either a track end event or
 * auto_resume, which replays the armed track and starts a new transport monitor. Workers share one
 * stop source, and a per-renderer claim keeps two verifications of the same renderer from
 * overlapping.
 */
#include "playback/boundary_verifier.hpp"

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/renderer_control.hpp"
#include "playback/retry_engine.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"
#include "playback/transport_monitors.hpp"
#include "renderers/renderer_capabilities.hpp"

namespace velmora::playback {
namespace {

std::string title_or_q(const StagedNextTrack& a) {
    return a.title ? *a.title : "?";
}

}  // namespace

BoundaryVerifier::~BoundaryVerifier() {
    shutdown();
}

// Requests stop before taking the mutex, so a spawn that gets the lock later sees the request and
// starts nothing. The list is swapped out and joined without the lock, which keeps a concurrent
// spawn from blocking until the workers finish. A second call finds an empty list and does
// nothing.
void BoundaryVerifier::shutdown() {
    stop_.request_stop();
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
    {
        std::lock_guard lk(mutex_);
        threads.swap(threads_);
    }
    threads.clear();  // joins
}

void BoundaryVerifier::end_quietly(const std::string& id) {
    d_.verifications.end_setnext_verification(id);
}

void BoundaryVerifier::spawn_boundary_verification(const std::string& renderer_id,
                                                   const std::optional<renderers::DeviceUrl>& control_url,
                                                   const StagedNextTrack& armed,
                                                   core::SteadyTime detected_at) {
    // Shared between the list entry and the worker, so the flag outlives whichever of them goes
    // first. It is set as the worker's last step, which keeps the join in remove_if short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mutex_);
    // Checked under the mutex: either the stop is seen here, or the new thread is in the list
    // before shutdown swaps it out and joins it.
    if (stop_.stop_requested()) return;
    threads_.remove_if([](auto& e) { return e.first->load(); });
    // Everything is captured by value because the caller's references may be gone by the time the
    // worker runs. The thread's own stop token is ignored; waits listen to stop_ instead.
    auto thread = core::spawn_named_thread(
        "setnext-verify", [this, done, renderer_id, control_url, armed, detected_at](std::stop_token) {
            verify_setnext_boundary(renderer_id, control_url, armed, detected_at);
            done->store(true);
        });
    threads_.emplace_back(done, std::move(thread));
}

// Returns true only when Play was accepted. The state is read afresh because a position query lies
// between the caller's sample and this point, and a renderer that has started playing meanwhile
// must not get another Play.
bool BoundaryVerifier::nudge(const std::string& id, const std::optional<renderers::DeviceUrl>& control_url) {
    auto st = d_.control.transport_state(control_url);
    if (!st) {
        VLOG_DEBUG(kSetNextTarget, "[SetNext boundary] nudge skipped renderer={} GetTransportInfo: {}", id,
                   st.error().message);
        return false;
    }
    if (*st != "STOPPED" && *st != "PAUSED_PLAYBACK") return false;
    VLOG_INFO(kSetNextTarget, "[SetNext boundary] STOPPED+armed — nudging Play renderer={}", id);
    if (auto p = d_.control.play(control_url); !p) {
        VLOG_WARN(kSetNextTarget, "[SetNext boundary] Play nudge failed renderer={}: {}", id,
                  p.error().message);
        return false;
    }
    VLOG_INFO(kSetNextTarget, "[SetNext boundary] Play nudge sent renderer={}", id);
    return true;
}

void BoundaryVerifier::verify_setnext_boundary(const std::string& id,
                                               const std::optional<renderers::DeviceUrl>& control_url,
                                               const StagedNextTrack& armed, core::SteadyTime detected_at) {
    // Comes before the claim is taken, so this exit has none to release.
    if (d_.prefetch && d_.prefetch->prefetch_delivery_never_reached(armed.renderer_uri)) {
        VLOG_INFO(kSetNextTarget,
                  "[SetNext boundary] prefetch device_never_reached_us — plain advance renderer={} title={}",
                  id, title_or_q(armed));
        log_boundary_outcome(id, BoundaryOutcome::fell_back, true, "prefetch_never_reached");
        d_.generations.allocate_setnext_generation(id);
        d_.track_end.emit_renderer_track_ended(
            id, "prefetch-never-reached",
            armed.duration_secs ? std::optional<std::uint32_t>(armed.duration_secs) : std::nullopt);
        return;
    }
    // Claims the renderer. From here on each way out must release the claim, or later boundaries
    // on this renderer would be turned away as already active; the loop's breaks leave that to
    // fall_back.
    if (!d_.verifications.try_begin_setnext_verification(id)) {
        VLOG_INFO(kSetNextTarget,
                  "[SetNext boundary] verification already active renderer={} setnext_armed=true", id);
        return;
    }
    VLOG_INFO(kSetNextTarget,
              "[SetNext boundary] verification started renderer={} setnext_armed=true owner=pending "
              "queued_title={}",
              id, title_or_q(armed));
    const auto started = d_.clock.now();
    bool nudged = false;
    for (;;) {
        // Tested first in each round, so that a stop the user asked for is neither answered with a
        // Play nudge nor treated as a failed hand-over.
        if (d_.track_end.was_user_stopped_recently(id)) {
            VLOG_INFO(kSetNextTarget,
                      "[SetNext boundary] verification aborted renderer={} owner=client outcome=user_stop",
                      id);
            d_.verifications.end_setnext_verification(id);
            return;
        }
        // Taken before the two device queries, so the sample is judged by the time its round
        // began. The limit is only tested between waits: a failed read at 4900 ms still sleeps 300
        // ms, and one at 5200 ms gives up.
        const auto elapsed = elapsed_ms(started, d_.clock.now());
        auto st = d_.control.transport_state(control_url);
        if (!st) {
            VLOG_DEBUG(kSetNextTarget, "[SetNext boundary] GetTransportInfo failed renderer={}: {}", id,
                       st.error().message);
            if (elapsed >= t_.give_up_ms) break;
            // A false return means shutdown, not a timeout: the claim is released and no track end
            // or replay follows.
            if (!d_.clock.sleep_for(t_.sample_interval, stop_.get_token())) return end_quietly(id);
            continue;
        }
        auto pos = d_.control.position_info(control_url);
        if (!pos) {
            VLOG_DEBUG(kSetNextTarget, "[SetNext boundary] GetPositionInfo failed renderer={}: {}", id,
                       pos.error().message);
            if (elapsed >= t_.give_up_ms) break;
            if (!d_.clock.sleep_for(t_.sample_interval, stop_.get_token())) return end_quietly(id);
            continue;
        }
        const BoundarySample sample{*st, pos->track_uri, pos->title};
        // With the default timings, rounds starting near 0 and 300 ms may nudge, while one at 600
        // ms is past the 350 ms window. The flag is set only after an accepted Play, so a failed
        // nudge can be tried again in the next eligible round; until then the sample goes on to
        // normal classification.
        if (sample.transport_state == "STOPPED" && !nudged && elapsed <= t_.nudge_window_ms &&
            nudge(id, control_url)) {
            nudged = true;
            if (!d_.clock.sleep_for(t_.after_nudge, stop_.get_token())) return end_quietly(id);
            continue;
        }
        const auto verdict =
            classify_boundary_sample(sample, armed.renderer_uri, armed.title, elapsed, t_.give_up_ms);
        if (verdict == BoundaryVerdict::give_up) break;
        if (verdict == BoundaryVerdict::keep_waiting) {
            if (!d_.clock.sleep_for(t_.sample_interval, stop_.get_token())) return end_quietly(id);
            continue;
        }
        // The two other verdicts are handled above, so what remains is a renderer that moved on by
        // itself or after the nudge.
        report_device_hand_over(id, sample.transport_state, *pos, nudged);
        d_.verifications.end_setnext_verification(id);
        return;
    }
    fall_back(id, control_url, armed, detected_at);
}

// Also reachable through the BoundaryHandOff interface, without a verification running. It
// therefore leaves the claim alone, and verify_setnext_boundary releases it after the call.
void BoundaryVerifier::report_device_hand_over(const std::string& id, const std::string& transport_state,
                                               const upnp::PositionInfo& position, bool nudged) {
    clear_staged_next_track(d_.registry, id);
    emit_renderer_position_changed(d_.emitter, id, transport_state, position);
    d_.emitter.emit_transport_state_changed(id, transport_state);
    note_setnext_natural_completion(d_.field_report, id, "device", "advanced");
    const auto outcome = nudged ? BoundaryOutcome::nudged : BoundaryOutcome::handoff_ok;
    log_boundary_outcome(id, outcome, true, std::nullopt);
    VLOG_INFO(
        kSetNextTarget,
        "[SetNext boundary] renderer={} setnext_armed=true owner=device outcome={} track_uri={} transport={}",
        id, boundary_outcome_name(outcome), position.track_uri, transport_state);
}

void BoundaryVerifier::fall_back(const std::string& id,
                                 const std::optional<renderers::DeviceUrl>& control_url,
                                 const StagedNextTrack& armed, core::SteadyTime detected_at) {
    VLOG_INFO(
        kSetNextTarget,
        "[SetNext boundary] renderer={} setnext_armed=true owner=client outcome=fallback verification_failed "
        "fallback_fired=true",
        id);
    // Released before any replay, so the returns in auto_resume have no claim to care for.
    d_.verifications.end_setnext_verification(id);
    // Age counts from the detection of the boundary, not from the start of the verification. A
    // boundary 5200 ms old is replayed, as is one of exactly 8000 ms; at 8001 ms, or without a URI
    // to play, the page gets a track end instead.
    if (elapsed_ms(detected_at, d_.clock.now()) > t_.auto_resume_window_ms || armed.uri.empty()) {
        log_boundary_outcome(id, BoundaryOutcome::fell_back, true, "verify_fallback_no_auto_resume");
        d_.track_end.emit_renderer_track_ended(id, "setnext-verify-fallback", std::nullopt);
        return;
    }
    auto_resume(id, control_url, armed);
}

// Replays the armed track from this side. Old monitors are aborted first, and a new one starts
// only once playback is confirmed; the exhausted and unconfirmed paths end with a track end event,
// while shutdown returns silently.
void BoundaryVerifier::auto_resume(const std::string& id,
                                   const std::optional<renderers::DeviceUrl>& control_url,
                                   const StagedNextTrack& armed) {
    d_.monitors.abort_transport_monitors("boundary auto-resume");
    // Positional initialisation: the order must match the fields of PlaybackTrack.
    const PlaybackTrack request{
        armed.uri,     armed.title.value_or(""), armed.artist.value_or(""), armed.album,
        armed.art_url, armed.format_id,          armed.duration_secs};
    std::optional<std::string> winner;
    std::string last_error;
    // Stops at the first strategy that succeeds. Attempts follow each other without a pause, and
    // last_error keeps only the latest failure.
    for (std::uint32_t attempt = 1; attempt <= t_.auto_resume_attempts && !winner; ++attempt) {
        VLOG_INFO(kSetNextTarget, "[boundary_auto_resume] attempt {}/{} renderer={} title={}", attempt,
                  t_.auto_resume_attempts, id, title_or_q(armed));
        auto r = d_.engine.run_playback_strategies_for_advance(id, request);
        if (r)
            winner = *r;
        else
            last_error = r.error().message;
    }
    const auto duration =
        armed.duration_secs ? std::optional<std::uint32_t>(armed.duration_secs) : std::nullopt;
    if (!winner) {
        VLOG_WARN(kSetNextTarget, "[boundary_auto_resume] outcome=failed renderer={} last_error={}", id,
                  last_error);
        d_.emitter.emit_boundary_auto_resume_failed(
            id,
            fmt::format("SetNext boundary handoff failed; connector auto-resume exhausted: {}", last_error));
        log_boundary_outcome(id, BoundaryOutcome::fell_back, true, "auto_resume_exhausted");
        d_.track_end.emit_renderer_track_ended(id, "setnext-verify-fallback", std::nullopt);
        return;
    }
    VLOG_INFO(kSetNextTarget, "[boundary_auto_resume] outcome=success renderer={} strategy={}", id, *winner);
    // A winning strategy does not yet prove that the device plays, so its state is polled every
    // 400 ms for up to 4 s. TRANSITIONING counts as confirmed, and a failed read just means
    // another poll.
    const auto deadline = d_.clock.now() + t_.confirm_limit;
    bool confirmed = false;
    while (d_.clock.now() < deadline) {
        auto st = d_.control.transport_state(control_url);
        if (st && (*st == "PLAYING" || *st == "TRANSITIONING")) {
            confirmed = true;
            break;
        }
        if (!d_.clock.sleep_for(t_.confirm_poll, stop_.get_token())) return;
    }
    // Unlike the exhausted case, this track end carries the armed track's duration, since the
    // device did accept the track.
    if (!confirmed) {
        VLOG_WARN(kSetNextTarget,
                  "[boundary_auto_resume] outcome=unconfirmed renderer={} — SOAP succeeded but transport not "
                  "PLAYING; "
                  "preserving track wall clock",
                  id);
        log_boundary_outcome(id, BoundaryOutcome::fell_back, true, "auto_resume_unconfirmed");
        d_.track_end.emit_renderer_track_ended(id, "boundary-auto-resume-unconfirmed", duration);
        return;
    }
    // Shutdown may arrive during the last poll, after which no new monitor may be started.
    if (stop_.stop_requested()) return;
    log_boundary_outcome(id, BoundaryOutcome::nudged, true, "auto_resumed");
    bool non_avtransport = false;
    // When the lock is skipped, the active renderer stays unchanged and non_avtransport stays
    // false. The lock ends with this block, before clear_staged_next_track is handed the same
    // registry.
    if (auto t = d_.registry.lock_or_skip()) {
        (*t)->active_renderer_id = id;
        auto it = (*t)->renderers.find(id);
        if (it != (*t)->renderers.end())
            non_avtransport = renderers::is_non_avtransport_renderer(id, it->second.transport_type);
    }
    // The staged track is now the current one, so it must not remain staged as the next.
    clear_staged_next_track(d_.registry, id);
    d_.track_end.mark_track_started(id);
    d_.monitors.start_transport_monitor({id, control_url, armed.duration_secs, non_avtransport, false});
    d_.track_end.clear_track_end_marks(id);
    note_setnext_natural_completion(d_.field_report, id, "client", "auto_resumed");
}

}  // namespace velmora::playback
