/*
 * Polls the exclusive output engine in a loop and turns its flags into track-end, start-failure
 * and transport-state events. A tick sleeps, takes one snapshot, updates the field report, takes
 * at most one of three outcome branches, and then counts idle ticks towards the task's own exit.
 * The handled flags let one outcome be announced per run, so a later tick cannot repeat it.
 */
#include "playback/exclusive_advance_timer.hpp"

#include <optional>

#include "core/log.hpp"
#include "playback/device_clients.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_events.hpp"

namespace velmora::playback {
namespace {
constexpr const char* kTarget = "velmora_connector_core::commands";
}

void ExclusiveAdvanceTimer::run(const std::string& id, std::uint32_t duration_secs, std::stop_token stop,
                                const std::function<void()>& on_exit) {
    const auto session_started_at = d_.clock.now();
    std::uint32_t inactive_ticks = 0;
    bool playback_seen = false, playing_reported = false, track_end_handled = false,
         start_failure_handled = false;
    const auto duration = duration_secs != 0 ? std::optional<std::uint32_t>(duration_secs) : std::nullopt;
    const auto record = [&](const char* state) {
        if (d_.field_report) d_.field_report->record_transport_state(id, state);
    };

    for (;;) {
        if (!d_.clock.sleep_for(t_.tick, stop)) return;
        const auto s = d_.output.snapshot_exclusive_state();
        // The snapshot may block, so a stop that arrives meanwhile is caught here before anything
        // is recorded or emitted.
        if (stop.stop_requested()) return;
        const bool playing_now = s.is_playing && !s.is_buffering;
        // An engine that is idle but has not set its end flag still counts as unfinished: it is
        // recorded as paused and keeps the task alive.
        const bool unfinished = s.is_playing || s.is_buffering || !s.ended;
        const auto elapsed_secs = elapsed_ms(session_started_at, d_.clock.now()) / 1000;
        // Stays set for the rest of the run: it tells a track that ended from one that did not
        // begin.
        if (s.playback_started || playing_now) playback_seen = true;

        if (playing_now) {
            if (!playing_reported) record("PLAYING");
            playing_reported = true;
            inactive_ticks = 0;
        } else {
            record(unfinished ? "PAUSED_PLAYBACK" : "STOPPED");
            playing_reported = false;
        }

        if (s.ended && playback_seen && !track_end_handled) {
            d_.track_end.emit_renderer_track_ended(id, "exclusive", duration);
            d_.emitter.emit_transport_state_changed(id, "STOPPED");
            track_end_handled = true;
        } else if (!track_end_handled && !start_failure_handled && !playback_seen &&
                   elapsed_secs >= static_cast<std::uint64_t>(t_.never_started.count())) {
            // Without a transition from the engine the event carries rate 0, depth 0 and no format
            // change.
            const auto transition =
                d_.output.last_exclusive_transition().value_or(ExclusiveFormatTransition{});
            d_.emitter.emit_exclusive_playback_start_failed(id, kNeverStartedReason, transition.sample_rate,
                                                            transition.bit_depth, transition.format_changed);
            d_.emitter.emit_transport_state_changed(id, "STOPPED");
            // Setting both flags also shuts the two track-end branches, so playback that begins
            // late raises no track end in this run.
            track_end_handled = start_failure_handled = true;
        } else if (!track_end_handled && playback_seen && !playing_now && duration_secs != 0 &&
                   elapsed_secs >= std::uint64_t{duration_secs} + t_.end_grace_secs) {
            // With a 180 second track and the default grace of 2, this opens at 182 elapsed
            // seconds; an unknown duration (0) does not get here.
            VLOG_INFO(kTarget,
                      "[ExclusiveEvidence] {} timer EOS after {}s (duration={}s) — playback had started", id,
                      elapsed_secs, duration_secs);
            d_.track_end.emit_renderer_track_ended(id, "exclusive-timer", duration);
            d_.emitter.emit_transport_state_changed(id, "STOPPED");
            track_end_handled = true;
        }

        if (unfinished) {
            inactive_ticks = 0;
        } else if (++inactive_ticks > t_.idle_ticks_before_exit) {
            // With the default limit of 2, the first two idle ticks only count and the third in a
            // row exits.
            on_exit();
            if (d_.field_report) d_.field_report->close_listening(id);
            return;
        }
    }
}

}  // namespace velmora::playback
