/*
 * Tracks which renderers have a running track-end watcher and starts, stops, pauses and resumes
 * those watchers. Starting one first stops the watchers of every renderer, then stores an entry
 * with a fresh serial and hands its stop token to the task runner; a task that ends calls back
 * with that serial to remove its entry. Pausing moves the start parameters aside so that a resume
 * can start a new watcher from them, while a replay rebuilds them from the registry and the last
 * recorded duration. Transport watchers are counted for the keep-awake policy, exclusive timers
 * are not. Methods that call one another drop a map's lock before the callee takes it again.
 */
#include "playback/transport_monitors.hpp"

#include <optional>

#include <fmt/core.h>

#include "core/log.hpp"
#include "playback/track_end.hpp"
#include "renderers/renderer_capabilities.hpp"

namespace velmora::playback {

TransportMonitors::TransportMonitors(renderers::RendererState& registry, MonitorTasks& tasks,
                                     TrackEndBookkeeping& track_end, KeepAwakePolicy* keep_awake)
    : registry_(registry), tasks_(tasks), track_end_(track_end), keep_awake_(keep_awake) {}

void TransportMonitors::apply_keep_awake() {
    if (keep_awake_) keep_awake_->apply_keep_awake_policy(count_.load());
}

// Clamps at zero instead of wrapping: with a count of 1, subtracting 2 leaves 0. A failed exchange
// reloads cur, so each retry computes from the current count.
void TransportMonitors::subtract(std::uint32_t n) {
    auto cur = count_.load();
    while (!count_.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
    }
}

void TransportMonitors::start_transport_monitor(TransportMonitorStart start) {
    // Copied out because start is moved into the spawn call below, while the exit callback still
    // needs the id.
    const std::string id = start.renderer_id;
    abort_transport_monitors("new active: " + id);
    // A new active track: no paused one is resumed into a second monitor.
    if (auto p = paused_.lock_or_error()) (*p)->clear();
    // Nothing here erases this record on stop or abort, so replay_loaded_track can find the
    // duration after the monitor is gone.
    if (auto l = last_started_.lock_or_error()) (**l)[id] = start.duration_secs;
    // The entry keeps its own copy of the start parameters; pause_renderer_monitors reads them
    // back from the map.
    Entry entry{serial_.fetch_add(1), {}, start};
    const auto serial = entry.serial;
    // Copies of a stop_source share one stop state, so the copy stored in the map fires this token
    // too.
    const auto token = entry.stop.get_token();
    // Registered before the task runs, so a task that ends at once finds
    // and removes its own entry.
    std::optional<std::stop_source> replaced;
    if (auto m = transport_.lock_or_error()) {
        auto [it, fresh] = (*m)->try_emplace(id, entry);
        if (!fresh) {
            replaced = it->second.stop;
            it->second = entry;
        }
    }
    // A monitor a concurrent start registered meanwhile is never left
    // running; it was counted and the new one takes its place in the count.
    if (replaced) {
        VLOG_INFO(kCommandsTarget, "Aborting transport monitor for {} ({})", id, "replaced");
        replaced->request_stop();
    } else {
        // Must come before the spawn. If a task ended first, its subtract(1) would clamp at 0 and
        // this add would then leave a count of 1 with no entry behind it.
        count_.fetch_add(1);
    }
    apply_keep_awake();
    tasks_.spawn_transport_monitor(std::move(start), token,
                                   [this, id, serial] { on_transport_monitor_exit(id, serial); });
}

// The serial tells a late exit from the current monitor. If monitor 7 was replaced by 8 for the
// same renderer, the exit of 7 finds serial 8 and leaves both entry and count alone, since 7 was
// already accounted for when it was replaced.
void TransportMonitors::on_transport_monitor_exit(const std::string& renderer_id, std::uint64_t serial) {
    auto m = transport_.lock_or_error();
    if (!m) return;
    auto it = (*m)->find(renderer_id);
    if (it == (*m)->end() || it->second.serial != serial) return;
    (*m)->erase(it);
    subtract(1);
    apply_keep_awake();
}

void TransportMonitors::abort_transport_monitors(std::string_view reason) {
    abort_exclusive_evidence_monitor(reason);
    auto m = transport_.lock_or_error();
    if (!m) return;
    const auto n = static_cast<std::uint32_t>((*m)->size());
    for (auto& [id, entry] : **m) {
        VLOG_INFO(kCommandsTarget, "Aborting transport monitor for {} ({})", id, reason);
        // Only a request: the task may still be running when this returns. Should its exit
        // callback still come, it finds no entry with its serial and does not subtract again.
        entry.stop.request_stop();
    }
    (*m)->clear();
    if (n > 0) {
        subtract(n);
        apply_keep_awake();
    }
}

// Also drops the paused start, so a stopped renderer cannot be resumed; pausing uses
// stop_running_monitors directly to avoid that.
void TransportMonitors::stop_renderer_monitors(const std::string& renderer_id) {
    if (auto p = paused_.lock_or_error()) (*p)->erase(renderer_id);
    stop_running_monitors(renderer_id);
}

void TransportMonitors::stop_running_monitors(const std::string& renderer_id) {
    if (auto m = exclusive_.lock_or_error()) {
        auto it = (*m)->find(renderer_id);
        if (it != (*m)->end()) {
            it->second.stop.request_stop();
            (*m)->erase(it);
        }
    }
    // A renderer without a transport entry returns early below, so the count drops only for an
    // entry that was really removed.
    auto m = transport_.lock_or_error();
    if (!m) return;
    auto it = (*m)->find(renderer_id);
    if (it == (*m)->end()) return;
    VLOG_INFO(kCommandsTarget, "Aborting transport monitor for {}", renderer_id);
    it->second.stop.request_stop();
    (*m)->erase(it);
    subtract(1);
    apply_keep_awake();
}

// The start is copied before stop_running_monitors erases the entry holding it, and the lock is
// released first because that call takes it again. An exclusive timer is stopped as well but not
// kept for resuming.
void TransportMonitors::pause_renderer_monitors(const std::string& renderer_id) {
    std::optional<TransportMonitorStart> start;
    if (auto m = transport_.lock_or_error()) {
        auto it = (*m)->find(renderer_id);
        if (it != (*m)->end()) start = it->second.start;
    }
    stop_running_monitors(renderer_id);
    // A second pause while paused (a repeated media key) finds no monitor:
    // the track the first one kept is still the one to resume.
    if (!start) return;
    if (auto p = paused_.lock_or_error()) (**p)[renderer_id] = std::move(*start);
}

bool TransportMonitors::resume_paused_monitor(const std::string& renderer_id) {
    std::optional<TransportMonitorStart> start;
    // Taken out under the lock, which must be free again before start_playing_monitor, because
    // starting clears the whole paused map.
    if (auto p = paused_.lock_or_error()) {
        auto it = (*p)->find(renderer_id);
        if (it != (*p)->end()) {
            start = std::move(it->second);
            (*p)->erase(it);
        }
    }
    if (!start) return false;
    VLOG_INFO(kCommandsTarget, "[TransportMonitor] {} resumed — monitoring the rest of the track",
              renderer_id);
    start_playing_monitor(std::move(*start));
    // Unlike a replay, a resume continues the same track, so the track is not marked as started
    // and its end marks are not cleared here.
    track_end_.note_user_resume(renderer_id);
    return true;
}

void TransportMonitors::start_playing_monitor(TransportMonitorStart start) {
    start.page_state = "PLAYING";
    start_transport_monitor(std::move(start));
}

bool TransportMonitors::replay_loaded_track(const std::string& renderer_id) {
    if (has_transport_monitor(renderer_id)) return false;
    // Optional because 0 is a valid recorded duration: a recorded 0 still replays, while a
    // renderer never started returns false.
    std::optional<std::uint32_t> duration_secs;
    if (auto l = last_started_.lock_or_error()) {
        auto it = (*l)->find(renderer_id);
        if (it != (*l)->end()) duration_secs = it->second;
    }
    if (!duration_secs) return false;
    auto start = start_from_registry(renderer_id, *duration_secs);
    if (!start) return false;
    VLOG_INFO(kCommandsTarget, "[TransportMonitor] {} plays its loaded track again — monitoring it",
              renderer_id);
    start_playing_monitor(std::move(*start));
    // Played from its start again: a new track as far as its end is concerned.
    track_end_.mark_track_started(renderer_id);
    track_end_.clear_track_end_marks(renderer_id);
    return true;
}

void TransportMonitors::abort_exclusive_evidence_monitor(std::string_view reason) {
    auto m = exclusive_.lock_or_error();
    if (!m) return;
    const auto n = (*m)->size();
    for (auto& [id, entry] : **m) {
        VLOG_INFO(kCommandsTarget, "Aborting exclusive evidence monitor for {} ({})", id, reason);
        entry.stop.request_stop();
    }
    (*m)->clear();
    if (n > 0) VLOG_DEBUG(kCommandsTarget, "[ExclusiveEvidence] cleared {} monitor(s): {}", n, reason);
}

// Replaces any earlier exclusive timer, whichever renderer it belonged to. The entry is stored
// before the spawn, and the exit callback erases it only if the serial still matches, so an old
// timer cannot remove its successor.
void TransportMonitors::start_exclusive_evidence_monitor(const std::string& renderer_id,
                                                         std::uint32_t duration_secs) {
    abort_exclusive_evidence_monitor("new exclusive session");
    Entry entry{serial_.fetch_add(1), {}};
    const auto serial = entry.serial;
    const auto token = entry.stop.get_token();
    if (auto m = exclusive_.lock_or_error()) {
        auto [it, fresh] = (*m)->try_emplace(renderer_id, entry);
        if (!fresh) {
            it->second.stop.request_stop();
            it->second = entry;
        }
    }
    tasks_.spawn_exclusive_timer(renderer_id, duration_secs, token, [this, renderer_id, serial] {
        if (auto m = exclusive_.lock_or_error()) {
            auto it = (*m)->find(renderer_id);
            if (it != (*m)->end() && it->second.serial == serial) (*m)->erase(it);
        }
    });
}

// Gives nullopt when the registry lock is not obtained, the renderer is not listed or it has no
// control URL. SetNext counts as usable only if gapless is enabled and the device supports it.
std::optional<TransportMonitorStart> TransportMonitors::start_from_registry(const std::string& renderer_id,
                                                                            std::uint32_t duration_secs) {
    std::optional<renderers::DeviceUrl> control_url;
    renderers::TransportType transport_type;
    bool setnext_capable = false;
    {
        auto t = registry_.lock_or_skip();
        if (t) {
            auto it = (*t)->renderers.find(renderer_id);
            if (it != (*t)->renderers.end()) {
                control_url = it->second.control_url;
                transport_type = it->second.transport_type;
                setnext_capable = it->second.gapless_enabled && it->second.avt_supports_set_next;
            }
        }
    }
    // Past this check the renderer was found, so transport_type has been assigned before it is
    // read below.
    if (!control_url) return std::nullopt;
    const bool non_avtransport = renderers::is_non_avtransport_renderer(renderer_id, transport_type);
    return TransportMonitorStart{renderer_id, control_url, duration_secs, non_avtransport, setnext_capable};
}

void TransportMonitors::begin_track_monitoring(const std::string& renderer_id, std::uint32_t duration_secs,
                                               std::string_view reason) {
    // Runs before the lookup, so the old monitors stop even if this renderer has no control URL
    // and gets no new one.
    abort_transport_monitors(reason);
    auto start = start_from_registry(renderer_id, duration_secs);
    if (!start) {
        VLOG_WARN(kCommandsTarget, "[TransportMonitor] {} skipped after {} — no control URL", renderer_id,
                  reason);
        return;
    }
    // Only logged; the monitor is started with duration 0 all the same.
    if (duration_secs == 0 && start->non_avtransport)
        VLOG_INFO(kCommandsTarget,
                  "[TransportMonitor] {} duration unknown after {} — no timer track-end; frontend wall-clock "
                  "fallback",
                  renderer_id, reason);
    start_transport_monitor(std::move(*start));
    track_end_.mark_track_started(renderer_id);
    track_end_.clear_track_end_marks(renderer_id);
}

void TransportMonitors::spawn_local_file_monitor(const std::string& renderer_id, std::uint32_t duration_secs,
                                                 std::string reason) {
    // The closure owns the reason string because begin_track_monitoring takes only a view of it.
    // It also captures this, so the object must outlive the deferred call.
    tasks_.spawn_deferred_start([this, renderer_id, duration_secs, reason = std::move(reason)] {
        begin_track_monitoring(renderer_id, duration_secs, reason);
    });
}

void TransportMonitors::spawn_exclusive_evidence_monitor(const std::string& renderer_id,
                                                         std::uint32_t duration_secs) {
    tasks_.spawn_deferred_start(
        [this, renderer_id, duration_secs] { start_exclusive_evidence_monitor(renderer_id, duration_secs); });
}

std::size_t TransportMonitors::transport_monitor_entries() {
    auto m = transport_.lock_or_error();
    return m ? (*m)->size() : 0;
}

// A failed lock reads as no monitor, the same answer as for a renderer without an entry.
bool TransportMonitors::has_transport_monitor(const std::string& renderer_id) {
    auto m = transport_.lock_or_error();
    return m && (*m)->contains(renderer_id);
}

}  // namespace velmora::playback
