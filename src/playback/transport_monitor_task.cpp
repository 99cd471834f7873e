#include "playback/transport_monitor_task.hpp"

#include <optional>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "playback/exclusive_advance_timer.hpp"
#include "playback/renderer_control.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_advance_guard.hpp"
#include "playback/transport_events.hpp"

namespace velmora::playback {
namespace {

constexpr const char* kTarget = "velmora_connector_core::commands";

bool playing_or_transitioning(const std::string& s) {
    return s == "PLAYING" || s == "TRANSITIONING";
}

// The renderer's reported positions: the last one, the track's duration and
// how many polls in a row it has sat at the track's end.
struct PositionSamples {
    std::optional<std::uint64_t> last_ms;
    std::uint64_t duration_ms = 0;
    std::uint32_t stall_polls = 0;

    // Notes one sample; true when the renderer has sat at the end of a
    // track of known length for a second poll.
    bool note(std::uint64_t p, std::uint64_t dur) {
        if (dur == 0) return false;
        duration_ms = dur;
        if (p + 500 < dur || (last_ms && p > *last_ms))
            stall_polls = 0;
        else if (stall_polls < UINT32_MAX)
            ++stall_polls;
        last_ms = p;
        return p + 500 >= dur && stall_polls >= 2;
    }
};

// The timer's track end with no next track armed: announced as ended and stopped.
void announce_timer_track_end(TransportMonitorDeps& d, const TransportMonitorStart& start,
                              std::uint64_t elapsed_secs, std::uint32_t polls) {
    const std::string& id = start.renderer_id;
    VLOG_INFO(kTarget, "[TransportMonitor] {} timer track-end after {}s (duration={}s, polls={})", id,
              elapsed_secs, start.duration_secs, polls);
    d.track_end.emit_renderer_track_ended(id, "timer", start.duration_secs);
    d.emitter.emit_transport_state_changed(id, "STOPPED");
}

// One position sample to the page, or, when it shows the renderer already
// on the armed track, the hand-over to the boundary verifier.
void report_position(TransportMonitorDeps& d, const std::string& id, const std::string& state,
                     const upnp::PositionInfo& pos) {
    const auto p = pos.rel_time_ms, dur = pos.track_duration_ms;
    // A renderer that moves on to the armed track without ever
    // reporting STOPPED: left armed, the track would be taken for
    // the next one again at its own end.
    const auto armed = d.boundary ? renderer_track_fields(d.registry, id) : std::nullopt;
    if (armed && classify_boundary_sample({state, pos.track_uri, std::nullopt}, armed->renderer_uri,
                                          std::nullopt, 0, 1) == BoundaryVerdict::advanced)
        d.boundary->report_device_hand_over(id, state, pos, false);
    else
        d.emitter.emit_transport_event(
            "renderer-position-changed",
            core::Json{{"rendererId", id},
                       {"relTimeSecs", static_cast<double>(p) / 1000.0},
                       {"trackDurationSecs", static_cast<double>(dur) / 1000.0},
                       {"trackNumber", pos.track},
                       {"trackUri", pos.track_uri},
                       {"trackTitle", pos.title ? core::Json(*pos.title) : core::Json(nullptr)},
                       {"trackArtist", pos.artist ? core::Json(*pos.artist) : core::Json(nullptr)},
                       {"transportState", state}});
}

}  // namespace

void TransportMonitorTask::run(const TransportMonitorStart& start, std::stop_token stop,
                               const std::function<void()>& on_exit) {
    const std::string& id = start.renderer_id;
    const bool timer_mode = start.non_avtransport;
    const auto started_at = d_.clock.now();
    auto last_position_event_at = started_at;
    std::string last_state;
    std::uint32_t polls = 0, idle_polls = 0;
    core::SteadyTime hold_until = core::SteadyTime::min();  // min: no hold
    PositionSamples samples;
    bool timer_fired = false;

    const auto since_ms = [&] { return elapsed_ms(started_at, d_.clock.now()); };
    const auto duration_for_lines = [&] {
        return timer_mode || samples.duration_ms == 0 ? std::uint64_t{start.duration_secs} * 1000
                                                      : samples.duration_ms;
    };
    const auto guard_line = [&](std::string_view reason, const std::string& state, std::uint64_t pos,
                                std::uint64_t dur) {
        VLOG_INFO(kTarget, "{}",
                  format_advance_guard_line(reason, id, state, pos, dur,
                                            d_.track_end.track_wall_elapsed_ms(id), since_ms()));
    };
    const auto holding = [&] { return d_.clock.now() < hold_until; };
    const auto radio_waiting = [&] { return d_.radio && d_.radio->radio_session_waiting(); };
    const auto hand_over = [&](const StagedNextTrack& armed) {
        hold_until = d_.clock.now() + t_.boundary_hold;
        if (d_.boundary)
            d_.boundary->spawn_boundary_verification(id, start.control_url, armed, d_.clock.now());
    };
    const auto finish = [&] {
        on_exit();
        if (d_.field_report) d_.field_report->close_listening(id);
    };

    if (timer_mode)
        VLOG_INFO(kTarget, "[TransportMonitor] {} using timer-based track-end (duration={}s)", id,
                  start.duration_secs);
    for (;;) {
        if (!d_.clock.sleep_for(t_.poll, stop)) return;
        ++polls;
        if (timer_mode) {
            if (start.duration_secs == 0) continue;
            const auto wall = d_.track_end.track_wall_elapsed_ms(id);
            const auto elapsed_secs = (wall != 0 ? wall : since_ms()) / 1000;
            if (elapsed_secs < std::uint64_t{start.duration_secs} + t_.timer_grace_secs) continue;
            if (!timer_fired) {
                auto st = d_.control.transport_state(start.control_url);
                if (stop.stop_requested()) return;
                const std::string state = st ? *st : "UNKNOWN";
                if (playing_or_transitioning(state)) {
                    guard_line("queue_end_advance_suppressed", state, samples.last_ms.value_or(0),
                               duration_for_lines());
                    idle_polls = 0;
                    continue;
                }
                if (auto armed = renderer_track_fields(d_.registry, id)) {
                    guard_line("setnext_boundary_deferred_track_end", state, samples.last_ms.value_or(0),
                               duration_for_lines());
                    hand_over(*armed);
                } else {
                    announce_timer_track_end(d_, start, elapsed_secs, polls);
                }
                timer_fired = true;
            }
            if (radio_waiting()) {
                VLOG_INFO(kTarget,
                          "[TransportMonitor] {} radio WAITING — holding monitor after timer track-end", id);
                idle_polls = 0;
                continue;
            }
            if (holding()) {
                idle_polls = 0;
                continue;
            }
            finish();
            return;
        }

        auto st = d_.control.transport_state(start.control_url);
        if (stop.stop_requested()) return;
        if (!st) {
            VLOG_DEBUG(kTarget, "[TransportMonitor] {} poll error: {}", id, st.error().message);
            continue;
        }
        const std::string state = *st;
        const bool changed = state != last_state;
        if (changed) {
            VLOG_INFO(kTarget, "[TransportMonitor] {} state: {} → {}", id, last_state, state);
            d_.emitter.emit_transport_state_changed(id, state);
            if (state == "STOPPED" && playing_or_transitioning(last_state)) {
                if (auto armed = renderer_track_fields(d_.registry, id)) {
                    guard_line("setnext_boundary_deferred_track_end", state, samples.last_ms.value_or(0),
                               duration_for_lines());
                    idle_polls = 0;
                    hand_over(*armed);
                } else {
                    d_.track_end.emit_renderer_track_ended(id, "state", std::nullopt);
                }
            }
            last_state = state;
        }
        if (playing_or_transitioning(state) &&
            (changed || d_.clock.now() - last_position_event_at >= t_.position_interval)) {
            auto pos = d_.control.position_info(start.control_url);
            if (stop.stop_requested()) return;
            if (pos) {
                const auto p = pos->rel_time_ms, dur = pos->track_duration_ms;
                if (samples.note(p, dur) && state == "PLAYING")
                    guard_line("queue_end_advance_suppressed", state, p, dur);
                report_position(d_, id, state, *pos);
                last_position_event_at = d_.clock.now();
            }
        }
        if (playing_or_transitioning(state)) {
            idle_polls = 0;
            hold_until = core::SteadyTime::min();
            continue;
        }
        if (state != "STOPPED" && state != "NO_MEDIA_PRESENT") {
            idle_polls = 0;
            continue;
        }
        if (holding()) {
            idle_polls = 0;
            continue;
        }
        const auto wall_advance = [&] {
            return d_.track_end.stopped_wall_clock_advance(id, state, samples.last_ms.value_or(0),
                                                           duration_for_lines(), since_ms());
        };
        if (state == "STOPPED" && wall_advance()) {
            idle_polls = 0;
            continue;
        }
        if (++idle_polls < t_.idle_exit_polls) continue;
        if (radio_waiting()) {
            VLOG_INFO(kTarget, "[TransportMonitor] {} radio WAITING — holding monitor (idle polls={})", id,
                      idle_polls);
            idle_polls = 0;
            continue;
        }
        if (state == "STOPPED" && !wall_advance())
            guard_line("monitor_idle_exit_no_advance", state, samples.last_ms.value_or(0),
                       duration_for_lines());
        VLOG_INFO(kTarget, "[play] ended — renderer={} final_state={} polls={}", id, last_state, polls);
        VLOG_INFO(kTarget, "[TransportMonitor] {} idle for {} polls — stopping monitor", id, idle_polls);
        finish();
        return;
    }
}

ThreadedMonitorTasks::~ThreadedMonitorTasks() {
    shutdown();
}

void ThreadedMonitorTasks::shutdown() {
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
    {
        std::lock_guard lk(mutex_);
        closed_ = true;
        threads.swap(threads_);
    }
    threads.clear();  // each jthread asks its task to stop, then joins
}

void ThreadedMonitorTasks::spawn(const char* name, std::stop_token stop,
                                 std::function<void(std::stop_token)> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mutex_);
    if (closed_) return;
    threads_.remove_if([](auto& e) { return e.first->load(); });
    auto thread = core::spawn_named_thread(
        name, [done, stop = std::move(stop), body = std::move(body)](std::stop_token own) {
            // Either the registry's abort or this object's shutdown ends the task.
            std::stop_source either;
            std::stop_callback a(stop, [&] { either.request_stop(); });
            std::stop_callback b(own, [&] { either.request_stop(); });
            body(either.get_token());
            done->store(true);
        });
    threads_.emplace_back(done, std::move(thread));
}

void ThreadedMonitorTasks::spawn_transport_monitor(TransportMonitorStart start, std::stop_token stop,
                                                   std::function<void()> on_exit) {
    spawn("transport-monitor", std::move(stop),
          [this, start = std::move(start), on_exit = std::move(on_exit)](std::stop_token token) {
              task_.run(start, token, on_exit);
          });
}

void ThreadedMonitorTasks::spawn_exclusive_timer(std::string renderer_id, std::uint32_t duration_secs,
                                                 std::stop_token stop, std::function<void()> on_exit) {
    if (!exclusive_timer_) {
        VLOG_WARN(kTarget, "[ExclusiveEvidence] no exclusive output in this build — no timer for {}",
                  renderer_id);
        return;
    }
    spawn("exclusive-timer", std::move(stop),
          [this, renderer_id = std::move(renderer_id), duration_secs, on_exit = std::move(on_exit)](
              std::stop_token token) { exclusive_timer_->run(renderer_id, duration_secs, token, on_exit); });
}

void ThreadedMonitorTasks::spawn_deferred_start(std::function<void()> start) {
    spawn("monitor-start", {}, [start = std::move(start)](std::stop_token) { start(); });
}

}  // namespace velmora::playback
