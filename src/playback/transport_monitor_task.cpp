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
    // A renderer that moves on to the armed track without ever
    // reporting STOPPED: left armed, the track would be taken for
    // the next one again at its own end.
    const auto armed = d.boundary ? renderer_track_fields(d.registry, id) : std::nullopt;
    if (armed && classify_boundary_sample({state, pos.track_uri, std::nullopt}, armed->renderer_uri,
                                          std::nullopt, 0, 1) == BoundaryVerdict::advanced)
        d.boundary->report_device_hand_over(id, state, pos, false);
    else
        d.emitter.emit_transport_event("renderer-position-changed",
                                       renderer_position_payload(id, state, pos));
}

// One monitor's run: the state its polls share, and one step per poll.
class MonitorRun {
  public:
    MonitorRun(TransportMonitorDeps& d, const TransportMonitorTimings& t, const TransportMonitorStart& start,
               std::stop_token stop, const std::function<void()>& on_exit)
        : d_(d),
          t_(t),
          start_(start),
          id_(start.renderer_id),
          stop_(std::move(stop)),
          on_exit_(on_exit),
          started_at_(d.clock.now()),
          last_position_event_at_(started_at_),
          last_state_(start.page_state) {}

    void run() {
        if (start_.non_avtransport)
            VLOG_INFO(kTarget, "[TransportMonitor] {} using timer-based track-end (duration={}s)", id_,
                      start_.duration_secs);
        for (;;) {
            if (!d_.clock.sleep_for(t_.poll, stop_)) return;
            ++polls_;
            const Step step = start_.non_avtransport ? timer_poll() : transport_poll();
            if (step == Step::Stopped) return;
            if (step == Step::Finished) {
                on_exit_();
                if (d_.field_report) d_.field_report->close_listening(id_);
                return;
            }
        }
    }

  private:
    enum class Step { Continue, Finished, Stopped };

    std::uint64_t since_ms() { return elapsed_ms(started_at_, d_.clock.now()); }
    std::uint64_t duration_for_lines() const {
        return start_.non_avtransport || samples_.duration_ms == 0
                   ? std::uint64_t{start_.duration_secs} * 1000
                   : samples_.duration_ms;
    }
    void guard_line(std::string_view reason, const std::string& state, std::uint64_t pos, std::uint64_t dur) {
        VLOG_INFO(kTarget, "{}",
                  format_advance_guard_line(reason, id_, state, pos, dur,
                                            d_.track_end.track_wall_elapsed_ms(id_), since_ms()));
    }
    bool holding() { return hold_until_ && d_.clock.now() < *hold_until_; }
    // Read at each use: a renderer that moved (a new lease) is followed to
    // the address discovery found it at.
    std::optional<renderers::DeviceUrl> control_url() {
        if (auto g = d_.registry.lock_or_skip())
            if (auto it = (*g)->renderers.find(id_); it != (*g)->renderers.end() && it->second.control_url)
                return it->second.control_url;
        return start_.control_url;
    }
    bool radio_waiting() { return d_.radio && d_.radio->radio_session_waiting(); }
    void hand_over(const StagedNextTrack& armed) {
        hold_until_ = d_.clock.now() + t_.boundary_hold;
        if (d_.boundary) d_.boundary->spawn_boundary_verification(id_, control_url(), armed, d_.clock.now());
    }

    Step timer_poll();
    Step transport_poll();
    // A failed poll; after a run of them the page hears that the renderer is
    // gone. Finished once it has been gone for longer than the track had
    // left plus a grace: a device that was unplugged holds no monitor (and
    // with it the machine's keep-awake) for ever.
    Step note_failed_poll(const core::Error& error);
    // The first answer after failed polls.
    void note_answer_after_failures();
    // A STOPPED right after the renderer did not answer, with more of the
    // track left than the silence lasted: the renderer went away (crashed,
    // lost power, restarted), the track did not end.
    bool stopped_by_an_outage();
    // `previous`: the state the renderer was last known in, the one before
    // an outage when it is back from one.
    void on_state_change(const std::string& state, const std::string& previous);
    Step after_state(const std::string& state);

    TransportMonitorDeps& d_;
    const TransportMonitorTimings& t_;
    const TransportMonitorStart& start_;
    const std::string& id_;
    std::stop_token stop_;
    const std::function<void()>& on_exit_;
    const core::SteadyTime started_at_;
    core::SteadyTime last_position_event_at_;  // when the last position was read
    std::string last_state_;                   // as the page last heard it
    // The renderer's state when it was reported unreachable, until its first
    // answer: its end-of-track judgement needs it, the page heard STOPPED.
    std::optional<std::string> state_before_outage_;
    core::SteadyTime unreachable_since_{};
    std::uint32_t polls_ = 0, idle_polls_ = 0, failed_polls_ = 0, failures_before_answer_ = 0;
    bool reported_unreachable_ = false;
    bool outage_ = false;  // stopped by going away, until it plays again
    std::optional<core::SteadyTime> hold_until_;
    PositionSamples samples_;
    bool timer_fired_ = false;
};

MonitorRun::Step MonitorRun::timer_poll() {
    if (start_.duration_secs == 0) return Step::Continue;
    const auto wall = d_.track_end.track_wall_elapsed_ms(id_);
    const auto elapsed_secs = (wall != 0 ? wall : since_ms()) / 1000;
    if (elapsed_secs < std::uint64_t{start_.duration_secs} + t_.timer_grace_secs) return Step::Continue;
    if (!timer_fired_) {
        auto st = d_.control.transport_state(control_url());
        if (stop_.stop_requested()) return Step::Stopped;
        const std::string state = st ? *st : "UNKNOWN";
        if (playing_or_transitioning(state)) {
            guard_line("queue_end_advance_suppressed", state, samples_.last_ms.value_or(0),
                       duration_for_lines());
            idle_polls_ = 0;
            return Step::Continue;
        }
        if (auto armed = renderer_track_fields(d_.registry, id_)) {
            guard_line("setnext_boundary_deferred_track_end", state, samples_.last_ms.value_or(0),
                       duration_for_lines());
            hand_over(*armed);
        } else {
            announce_timer_track_end(d_, start_, elapsed_secs, polls_);
        }
        timer_fired_ = true;
    }
    if (radio_waiting()) {
        VLOG_INFO(kTarget, "[TransportMonitor] {} radio WAITING — holding monitor after timer track-end",
                  id_);
        idle_polls_ = 0;
        return Step::Continue;
    }
    if (holding()) {
        idle_polls_ = 0;
        return Step::Continue;
    }
    return Step::Finished;
}

MonitorRun::Step MonitorRun::note_failed_poll(const core::Error& error) {
    ++failed_polls_;
    VLOG_DEBUG(kTarget, "[TransportMonitor] {} poll error: {}", id_, error.message);
    // Found where it moved to before it counts as gone, the page never
    // hears a renderer that plays on stopped.
    if (!reported_unreachable_ && d_.reachability) d_.reachability->renderer_poll_failed(id_);
    if (reported_unreachable_) {
        const std::uint64_t dur = duration_for_lines(), at = samples_.last_ms.value_or(0);
        const std::uint64_t left = dur > at ? dur - at : 0;
        const std::uint64_t gone = elapsed_ms(unreachable_since_, d_.clock.now());
        if (gone <= left + static_cast<std::uint64_t>(t_.gone_grace.count())) return Step::Continue;
        VLOG_WARN(kTarget,
                  "[TransportMonitor] {} unreachable for {}s, longer than the {}s the track had left and "
                  "{}s more — stopping monitor",
                  id_, gone / 1000, left / 1000, t_.gone_grace.count() / 1000);
        return Step::Finished;
    }
    if (failed_polls_ < t_.unreachable_after_failed_polls) return Step::Continue;
    reported_unreachable_ = true;
    unreachable_since_ = d_.clock.now();
    VLOG_WARN(kTarget, "[TransportMonitor] {} unreachable after {} failed polls: {}", id_, failed_polls_,
              error.message);
    if (d_.reachability) d_.reachability->renderer_unreachable(id_, error);
    // The page stops showing the track as playing; nothing here ends it.
    d_.emitter.emit_transport_state_changed(id_, "STOPPED");
    state_before_outage_ = last_state_;
    last_state_ = "STOPPED";
    outage_ = true;
    return Step::Continue;
}

void MonitorRun::note_answer_after_failures() {
    failures_before_answer_ = failed_polls_;
    failed_polls_ = 0;
    if (failures_before_answer_ == 0) return;
    VLOG_INFO(kTarget, "[TransportMonitor] {} answers again after {} failed polls", id_,
              failures_before_answer_);
    if (reported_unreachable_ && d_.reachability) d_.reachability->renderer_reachable(id_);
    reported_unreachable_ = false;
}

bool MonitorRun::stopped_by_an_outage() {
    if (failures_before_answer_ == 0) return false;
    const std::uint64_t dur = duration_for_lines(), at = samples_.last_ms.value_or(0);
    // Had it played on from the last position read through the silence, it
    // could (with one poll's slack) have reached the end: then it did.
    const std::uint64_t slack = static_cast<std::uint64_t>(t_.poll.count());
    const std::uint64_t played_since = elapsed_ms(last_position_event_at_, d_.clock.now());
    if (dur != 0 && at + played_since + slack >= dur) return false;
    VLOG_INFO(kTarget,
              "[TransportMonitor] {} STOPPED after {} failed polls at {}ms of {}ms — renderer outage, not a "
              "track end",
              id_, failures_before_answer_, at, dur);
    return true;
}

void MonitorRun::on_state_change(const std::string& state, const std::string& previous) {
    VLOG_INFO(kTarget, "[TransportMonitor] {} state: {} → {}", id_, previous, state);
    if (state != last_state_) d_.emitter.emit_transport_state_changed(id_, state);
    if (state == "STOPPED" && playing_or_transitioning(previous) && stopped_by_an_outage()) {
        outage_ = true;
    } else if (state == "STOPPED" && playing_or_transitioning(previous)) {
        outage_ = false;  // the silence held the track's real end
        if (auto armed = renderer_track_fields(d_.registry, id_)) {
            guard_line("setnext_boundary_deferred_track_end", state, samples_.last_ms.value_or(0),
                       duration_for_lines());
            idle_polls_ = 0;
            hand_over(*armed);
        } else {
            d_.track_end.emit_renderer_track_ended(id_, "state", std::nullopt);
        }
    }
    last_state_ = state;
}

MonitorRun::Step MonitorRun::transport_poll() {
    auto st = d_.control.transport_state(control_url());
    if (stop_.stop_requested()) return Step::Stopped;
    if (!st) return note_failed_poll(st.error());
    note_answer_after_failures();
    // A pause or stop the user asked for is in flight: its answer, not this
    // read, says what the page hears. One that takes effect stops this
    // monitor before its hold ends, hence the stop token read after the
    // hold; one refused leaves the state to the next poll.
    if (d_.track_end.user_halt_in_flight(id_)) return Step::Continue;
    if (stop_.stop_requested()) return Step::Stopped;
    const std::string state = *st;
    const bool changed = state != last_state_;
    const std::string previous = state_before_outage_.value_or(last_state_);
    // The first answer after an outage is judged against the state before it.
    if (changed || state_before_outage_) on_state_change(state, previous);
    state_before_outage_.reset();
    if (playing_or_transitioning(state) &&
        (changed || d_.clock.now() - last_position_event_at_ >= t_.position_interval)) {
        auto pos = d_.control.position_info(control_url());
        if (stop_.stop_requested()) return Step::Stopped;
        if (pos) {
            const auto p = pos->rel_time_ms, dur = pos->track_duration_ms;
            if (samples_.note(p, dur) && state == "PLAYING")
                guard_line("queue_end_advance_suppressed", state, p, dur);
            report_position(d_, id_, state, *pos);
            last_position_event_at_ = d_.clock.now();
        }
    }
    return after_state(state);
}

MonitorRun::Step MonitorRun::after_state(const std::string& state) {
    if (playing_or_transitioning(state)) {
        idle_polls_ = 0;
        hold_until_.reset();
        outage_ = false;
        return Step::Continue;
    }
    if ((state != "STOPPED" && state != "NO_MEDIA_PRESENT") || holding()) {
        idle_polls_ = 0;
        return Step::Continue;
    }
    // After an outage the wall clock says nothing about the track's end.
    const auto wall_advance = [&] {
        return !outage_ && d_.track_end.stopped_wall_clock_advance(id_, state, samples_.last_ms.value_or(0),
                                                                   duration_for_lines(), since_ms());
    };
    if (state == "STOPPED" && wall_advance()) {
        idle_polls_ = 0;
        return Step::Continue;
    }
    if (++idle_polls_ < t_.idle_exit_polls) return Step::Continue;
    if (radio_waiting()) {
        VLOG_INFO(kTarget, "[TransportMonitor] {} radio WAITING — holding monitor (idle polls={})", id_,
                  idle_polls_);
        idle_polls_ = 0;
        return Step::Continue;
    }
    if (state == "STOPPED" && !outage_ && !wall_advance())
        guard_line("monitor_idle_exit_no_advance", state, samples_.last_ms.value_or(0), duration_for_lines());
    VLOG_INFO(kTarget, "[play] ended — renderer={} final_state={} polls={}", id_, last_state_, polls_);
    VLOG_INFO(kTarget, "[TransportMonitor] {} idle for {} polls — stopping monitor", id_, idle_polls_);
    return Step::Finished;
}

}  // namespace

void TransportMonitorTask::run(const TransportMonitorStart& start, std::stop_token stop,
                               const std::function<void()>& on_exit) {
    MonitorRun(d_, t_, start, std::move(stop), on_exit).run();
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
