/*
 * Decides whether the end of a track is announced, and keeps the per-renderer time marks that
 * decision rests on. User stops and pauses leave a mark that silences track ends for a while, and
 * a halt in flight silences them for as long as it is held. An end that passes this check must
 * also fall outside the dedupe window and not meet a running SetNext verification. Ends inferred
 * from elapsed time go through the same gate as reported ones. The mark maps are locked one at a
 * time, and a lock that cannot be had is treated as a missing mark.
 */
#include "playback/track_end.hpp"

#include "core/log.hpp"
#include "playback/plain_advance_confirm.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/transport_advance_guard.hpp"
#include "playback/transport_events.hpp"

namespace velmora::playback {
namespace {
constexpr const char* kTarget = "velmora_connector_core::transport_events";
}

// The generations pointer may be null, and the stop and pause paths check for that. The referenced
// objects must outlive this one.
TrackEndBookkeeping::TrackEndBookkeeping(SteadyClock& clock, TransportEventEmitter& emitter,
                                         SetNextVerifications& verifications, AdvanceGenerations* generations,
                                         TrackEndTimings timings)
    : clock_(clock),
      emitter_(emitter),
      verifications_(verifications),
      generations_(generations),
      timings_(timings) {}

void TrackEndBookkeeping::stamp(Marks& m, const std::string& id, core::SteadyTime t) {
    if (auto lk = m.lock_or_error()) (**lk)[id] = t;
}

std::optional<core::SteadyTime> TrackEndBookkeeping::read(Marks& m, const std::string& id) {
    auto lk = m.lock_or_error();
    if (!lk) return std::nullopt;
    auto it = (*lk)->find(id);
    if (it == (*lk)->end()) return std::nullopt;
    return it->second;
}

void TrackEndBookkeeping::mark_track_started(const std::string& id) {
    stamp(track_started_at_, id, clock_.now());
}

// 0 also stands for "no start known", which is why the event leaves out wallElapsedMs when it is
// 0.
std::uint64_t TrackEndBookkeeping::track_wall_elapsed_ms(const std::string& id) {
    auto t = read(track_started_at_, id);
    return t ? elapsed_ms(*t, clock_.now()) : 0;
}

// Drops both the dedupe mark and the user-stop mark, so neither can silence the next end. Halts
// still in flight are left alone and go on suppressing.
void TrackEndBookkeeping::clear_track_end_marks(const std::string& id) {
    if (auto lk = last_track_ended_at_.lock_or_error()) (*lk)->erase(id);
    if (auto lk = user_stopped_at_.lock_or_error()) (*lk)->erase(id);
}

void TrackEndBookkeeping::note_user_stop(const std::string& id) {
    if (auto* report = emitter_.field_report()) report->note_user_stop(id);
    if (generations_) generations_->cancel_advance_generations(id);
    stamp(user_stopped_at_, id, clock_.now());
}

// Shares the stop mark, so a pause silences track ends in the same way, and note_user_resume later
// reads from it how long the pause lasted. Unlike a stop, it is not passed to the field report.
void TrackEndBookkeeping::note_user_pause(const std::string& id) {
    if (generations_) generations_->cancel_advance_generations(id);
    stamp(user_stopped_at_, id, clock_.now());
}

// Moves the start mark forward by the length of the pause, so that wall time counts playing time
// only. Started at 0 s, paused at 60 s and resumed at 90 s, the start becomes 30 s, and at 100 s
// the track has run for 70 s.
void TrackEndBookkeeping::note_user_resume(const std::string& id) {
    std::optional<core::SteadyTime> paused_at;
    if (auto lk = user_stopped_at_.lock_or_error()) {
        auto it = (*lk)->find(id);
        if (it != (*lk)->end()) {
            // Taking the mark away ends the quiet window at once and keeps a second resume from
            // shifting the start again.
            paused_at = it->second;
            (*lk)->erase(it);
        }
    }
    if (!paused_at) return;
    const auto stood = clock_.now() - *paused_at;
    if (auto lk = track_started_at_.lock_or_error()) {
        auto it = (*lk)->find(id);
        if (it != (*lk)->end()) it->second += stood;
    }
}

// A count rather than a flag, so overlapping halts keep the hold until the last one is released.
void TrackEndBookkeeping::hold_for_user_halt(const std::string& id) {
    if (auto lk = halts_in_flight_.lock_or_error()) ++(**lk)[id];
}

void TrackEndBookkeeping::release_user_halt_hold(const std::string& id) {
    auto lk = halts_in_flight_.lock_or_error();
    if (!lk) return;
    auto it = (*lk)->find(id);
    // The entry must go at zero, because user_halt_in_flight tests only whether it exists. A
    // release without a hold does nothing.
    if (it != (*lk)->end() && --it->second == 0) (*lk)->erase(it);
}

bool TrackEndBookkeeping::user_halt_in_flight(const std::string& id) {
    auto lk = halts_in_flight_.lock_or_error();
    return lk && (*lk)->contains(id);
}

// The hold covers a halt that is still under way, whatever the age of the mark; the mark covers
// the time after it. An age exactly equal to the window no longer counts as recent.
bool TrackEndBookkeeping::was_user_stopped_recently(const std::string& id) {
    if (user_halt_in_flight(id)) return true;
    auto t = read(user_stopped_at_, id);
    return t && clock_.now() - *t < timings_.user_stop_window;
}

void TrackEndBookkeeping::mark_play_uri_time(const std::string& id) {
    stamp(play_uri_loaded_at_, id, clock_.now());
}

// Empty means no load was ever marked, which a caller can tell apart from 0, a load just now.
std::optional<std::uint64_t> TrackEndBookkeeping::ms_since_play_uri(const std::string& id) {
    auto t = read(play_uri_loaded_at_, id);
    if (!t) return std::nullopt;
    return elapsed_ms(*t, clock_.now());
}

bool TrackEndBookkeeping::emit_renderer_track_ended(const std::string& id, std::string_view source,
                                                    std::optional<std::uint32_t> duration_secs) {
    if (was_user_stopped_recently(id)) {
        VLOG_INFO(
            kTarget,
            "[TransportMonitor] suppressed renderer-track-ended renderer={} source={} (user stop/pause)", id,
            source);
        return false;
    }
    // Read before the dedupe lock so no two map locks are ever held together.
    const bool verifying = verifications_.is_setnext_verification_active(id);
    enum class Gate { Emit, Deduped, Verifying } gate = Gate::Emit;
    {
        // Check and stamp share one lock, so two sources reporting the same end at the same moment
        // cannot both pass. If the lock fails, the end is still emitted, only without dedupe.
        auto lk = last_track_ended_at_.lock_or_error();
        const auto now = clock_.now();
        if (lk) {
            auto it = (*lk)->find(id);
            if (it != (*lk)->end() && now - it->second < timings_.dedupe_window) gate = Gate::Deduped;
        }
        // An end held back by a verification is not stamped, so it opens no dedupe window and a
        // later report can still get through.
        if (gate == Gate::Emit && verifying) gate = Gate::Verifying;
        if (gate == Gate::Emit && lk) (**lk)[id] = now;
    }
    if (gate == Gate::Deduped) {
        VLOG_INFO(kTarget, "[TransportMonitor] deduped renderer-track-ended renderer={} source={}", id,
                  source);
        return false;
    }
    if (gate == Gate::Verifying) {
        VLOG_INFO(kTarget,
                  "[TransportMonitor] suppressed renderer-track-ended renderer={} source={} (SetNext "
                  "boundary verify "
                  "active)",
                  id, source);
        return false;
    }
    if (auto* report = emitter_.field_report()) report->note_track_end(id);
    core::Json payload{{"rendererId", id}, {"source", source}};
    if (duration_secs) payload["durationSecs"] = *duration_secs;
    const auto wall = track_wall_elapsed_ms(id);
    if (wall != 0) payload["wallElapsedMs"] = wall;
    VLOG_INFO(kTarget,
              "[TransportMonitor] emitted renderer-track-ended renderer={} source={} wall_elapsed={}ms", id,
              source, wall);
    emitter_.emit_transport_event("renderer-track-ended", payload);
    return true;
}

// Treats a stopped renderer as finished once the track has had time to play out. With a slack of
// 2000 ms, for instance, a track of 200000 ms qualifies from 198000 ms of wall time. The result is
// true only if the event really went out.
bool TrackEndBookkeeping::stopped_wall_clock_advance(const std::string& id, std::string_view state,
                                                     std::uint64_t position_ms, std::uint64_t duration_ms,
                                                     std::uint64_t since_play_uri_ms) {
    const auto wall = track_wall_elapsed_ms(id);
    if (state != "STOPPED" || duration_ms == 0) return false;
    // The slack is added to the wall time rather than taken from the duration, which would wrap
    // around for a track shorter than the slack.
    if (duration_ms > wall + timings_.stopped_wall_clock_slack_ms) return false;
    // Logged before the gate, so this line can appear without an event following it.
    VLOG_INFO(kTarget, "{}",
              format_advance_guard_line("stopped_wall_clock_advance", id, state, position_ms, duration_ms,
                                        wall, since_play_uri_ms));
    // Whole seconds, rounded down: 215900 ms is reported as 215.
    return emit_renderer_track_ended(id, "stopped-wall-clock",
                                     static_cast<std::uint32_t>(duration_ms / 1000));
}

}  // namespace velmora::playback
