/*
 * Delivers playback events to the page and falls back step by step when the page does not take
 * them. The emit methods build a JSON payload and pass it to emit_transport_event, which tries a
 * script first, then tells the listeners directly and either relays or queues the event.
 * flush_pending_transport_events later replays what was queued. State events also pass through a
 * map of the last state per renderer, which lets a command's state be dropped when it was already
 * told.
 */
#include "playback/transport_events.hpp"

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"

namespace velmora::playback {
namespace {

std::string serialise(const core::Json& v) {
    return v.dump();
}

}  // namespace

// `payload_json` is pasted in as a script expression, so it must already be serialised JSON. The
// event name is dumped as JSON here, which adds its quotes and escapes.
std::string build_transport_event_script(std::string_view event, std::string_view payload_json) {
    std::string name;
    try {
        name = core::Json(std::string(event)).dump();
    } catch (...) {
        VLOG_DEBUG(kTransportEventsTarget,
                   "[TransportEvent] event name not serialisable — sent as an empty name");
        name = "\"\"";
    }
    std::string out = "(function(){try{var p=";
    out += payload_json;
    out += ";var ev=";
    out += name;
    out +=
        ";var a=window.__VELMORA__;if(a&&a.event&&typeof a.event.emit==='function'){a.event.emit(ev,p);}"
        "}catch(_e){}})();";
    return out;
}

// The page is held by reference and the other two by plain pointer; none is owned, so they must
// outlive the emitter.
TransportEventEmitter::TransportEventEmitter(TransportEventPage& page, ServiceRelay* relay,
                                             PlaybackFieldReport* field_report)
    : page_(page), relay_(relay), field_report_(field_report) {}

// Serialisation failure does not throw to the caller: the script is skipped, but the listeners and
// a running service still get the payload as a JSON value.
void TransportEventEmitter::emit_transport_event(std::string_view event, const core::Json& payload) {
    std::string json;
    bool serialised = true;
    try {
        json = serialise(payload);
    } catch (const std::exception& e) {
        serialised = false;
        VLOG_WARN(kTransportEventsTarget, "[TransportEvent] serialize failed for {}: {}", event, e.what());
    }
    // The script hands the event to the page's shell, whose emit reaches
    // every listener: the listeners are told straight only when no script
    // was taken, or a page that advances on each end would skip a track.
    if (serialised && page_.eval_in_main_window(build_transport_event_script(event, json)) ==
                          TransportEventPage::ScriptDelivery::Accepted)
        return;
    page_.emit_to_listeners(event, payload);
    if (relay_ && relay_->service_running()) {
        VLOG_INFO(kTransportEventsTarget,
                  "[TransportEvent] WebView delivery failed for {} — relaying via daemon IPC", event);
        relay_->relay_event(std::string(event), payload);
        return;
    }
    // The queue stores text, so a payload that cannot be serialised is logged and not kept for
    // replay.
    try {
        json = serialise(payload);
    } catch (const std::exception& e) {
        VLOG_WARN(kTransportEventsTarget, "[TransportEvent] serialize failed for {}: {}", event, e.what());
        return;
    }
    queue_pending_transport_event(std::string(event), std::move(json));
}

// Makes room before adding: with 32 entries waiting, the oldest is dropped and the new one goes
// last. If the lock cannot be had, the event is dropped without a log line.
void TransportEventEmitter::queue_pending_transport_event(std::string event, std::string payload_json) {
    auto q = pending_.lock_or_error();
    if (!q) return;
    while ((*q)->size() >= kPendingTransportEventLimit) (*q)->pop_front();
    (*q)->push_back({std::move(event), std::move(payload_json)});
}

// Copies the queue and leaves it untouched. An empty result can also mean that the lock was not
// obtained.
std::vector<PendingTransportEvent> TransportEventEmitter::pending_snapshot() {
    auto q = pending_.lock_or_error();
    if (!q) return {};
    return {(*q)->begin(), (*q)->end()};
}

// Replays queued events oldest first. The whole queue is swapped out under the lock and delivered
// after its release, because delivery may be slow and putting entries back takes the same lock
// again.
void TransportEventEmitter::flush_pending_transport_events() {
    std::deque<PendingTransportEvent> taken;
    {
        auto q = pending_.lock_or_error();
        if (!q) return;
        taken.swap(**q);
    }
    if (taken.empty()) return;
    VLOG_INFO(kTransportEventsTarget,
              "[TransportEvent] flushing {} pending transport event(s) after page load", taken.size());
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        const auto delivered =
            page_.eval_in_main_window(build_transport_event_script(it->event, it->payload_json));
        // Only a missing window stops the replay. The inner loop moves the same iterator on from
        // the undelivered entry, so events already accepted are not queued again.
        if (delivered == TransportEventPage::ScriptDelivery::NoWindow) {
            // The window went away: keep this entry and the rest for the next load.
            for (; it != taken.end(); ++it)
                queue_pending_transport_event(std::move(it->event), std::move(it->payload_json));
            return;
        }
        if (delivered == TransportEventPage::ScriptDelivery::Accepted) continue;
        // The window exists but did not take the script, so the listeners are told directly. They
        // need a JSON value, hence the parse; text that does not parse is skipped.
        if (auto v = core::parse_json(it->payload_json)) page_.emit_to_listeners(it->event, *v);
    }
}

// Tells the state even when it repeats the last one. Storing it first lets a later
// emit_command_state with the same state see that it was told.
void TransportEventEmitter::emit_transport_state_changed(const std::string& renderer_id,
                                                         const std::string& state) {
    (*last_states_.lock_take_over())[renderer_id] = state;
    tell_state(renderer_id, state);
}

// The field report gets the state before delivery is tried, so it is recorded whether or not the
// page can be reached.
void TransportEventEmitter::tell_state(const std::string& renderer_id, const std::string& state) {
    if (field_report_) field_report_->record_transport_state(renderer_id, state);
    emit_transport_event("transport-state-changed",
                         core::Json{{"rendererId", renderer_id}, {"state", state}});
}

// If the last state told was PLAYING, a PAUSED goes out and returns true; a second PAUSED returns
// false and sends nothing.
bool TransportEventEmitter::emit_command_state(const std::string& renderer_id, const std::string& state) {
    {
        auto g = last_states_.lock_take_over();
        // Comparing and storing under one lock keeps two threads with the same new state from both
        // telling it. A renderer not seen before is inserted and always told. The block ends
        // before tell_state, so the lock is not held during delivery.
        auto [it, fresh] = g->try_emplace(renderer_id, state);
        if (!fresh && it->second == state) return false;
        it->second = state;
    }
    tell_state(renderer_id, state);
    return true;
}

void TransportEventEmitter::emit_exclusive_playback_started(const std::string& renderer_id,
                                                            std::uint32_t sample_rate,
                                                            std::uint32_t bit_depth, bool format_transition) {
    VLOG_INFO(kTransportEventsTarget,
              "[ExclusivePlayback] playback_started renderer={} rate={} bits={} format_transition={}",
              renderer_id, sample_rate, bit_depth, format_transition);
    emit_transport_event("exclusive-playback-started", core::Json{{"rendererId", renderer_id},
                                                                  {"sampleRate", sample_rate},
                                                                  {"bitDepth", bit_depth},
                                                                  {"formatTransition", format_transition}});
}

// Leaves three traces: an error line, a diagnostic record and the page event.
void TransportEventEmitter::emit_exclusive_playback_start_failed(const std::string& renderer_id,
                                                                 const std::string& reason,
                                                                 std::uint32_t sample_rate,
                                                                 std::uint32_t bit_depth,
                                                                 bool format_transition) {
    VLOG_ERROR(kTransportEventsTarget,
               "[ExclusivePlayback] playback_start_failed renderer={} reason={} rate={} bits={} "
               "format_transition={}",
               renderer_id, reason, sample_rate, bit_depth, format_transition);
    core::Json data{{"rendererId", renderer_id},
                    {"reason", reason},
                    {"sampleRate", sample_rate},
                    {"bitDepth", bit_depth},
                    {"formatTransition", format_transition}};
    core::write_diagnostic_event("error", "exclusive", "Exclusive playback failed to start", data);
    // Added after the diagnostic record is written, so the flag goes out with the page event but
    // is not part of that record.
    data["suppressWallClockAdvance"] = true;
    emit_transport_event("exclusive-playback-start-failed", data);
}

void TransportEventEmitter::emit_boundary_auto_resume_failed(const std::string& renderer_id,
                                                             const std::string& message) {
    VLOG_WARN(kTransportEventsTarget, "[boundary_auto_resume] failed renderer={} message={}", renderer_id,
              message);
    emit_transport_event("boundary-auto-resume-failed",
                         core::Json{{"rendererId", renderer_id}, {"message", message}});
}

}  // namespace velmora::playback
