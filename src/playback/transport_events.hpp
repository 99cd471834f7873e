#pragma once
// The one way a transport event reaches the page, once per listener. A live
// event goes as a script into the main window, whose shell emits it to every
// listener; when the script cannot be delivered the shell's listeners are
// told straight and the event is relayed to the background service, or,
// with no service running, kept in a bounded queue (the newest 32) and
// replayed after the next page load.
//
// Owned by the application object; any thread may emit. The queue has its
// own lock, held for one push or one take, never across a delivery; so has
// the last state told per renderer, held for one read or write.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "playback/collaborators.hpp"

namespace velmora::playback {

inline constexpr const char* kTransportEventsTarget = "velmora_connector_core::transport_events";
inline constexpr std::size_t kPendingTransportEventLimit = 32;

struct PendingTransportEvent {
    std::string event;
    std::string payload_json;
};

// One line of script that hands the event to the page shell's event module
// and never throws into the page.
std::string build_transport_event_script(std::string_view event, std::string_view payload_json);

class TransportEventEmitter {
  public:
    // `relay` and `field_report` may be null (no service client, no report).
    TransportEventEmitter(TransportEventPage& page, ServiceRelay* relay, PlaybackFieldReport* field_report);

    void emit_transport_event(std::string_view event, const core::Json& payload);
    void queue_pending_transport_event(std::string event, std::string payload_json);
    // Called by the page-load handler once a front-end page finished loading.
    void flush_pending_transport_events();
    std::vector<PendingTransportEvent> pending_snapshot();

    void emit_transport_state_changed(const std::string& renderer_id, const std::string& state);
    // A command's state (a pause's, a stop's): told only when it differs from
    // the last state told for the renderer. True when it was told.
    bool emit_command_state(const std::string& renderer_id, const std::string& state);
    void emit_exclusive_playback_started(const std::string& renderer_id, std::uint32_t sample_rate,
                                         std::uint32_t bit_depth, bool format_transition);
    void emit_exclusive_playback_start_failed(const std::string& renderer_id, const std::string& reason,
                                              std::uint32_t sample_rate, std::uint32_t bit_depth,
                                              bool format_transition);
    void emit_boundary_auto_resume_failed(const std::string& renderer_id, const std::string& message);

    PlaybackFieldReport* field_report() const noexcept { return field_report_; }

  private:
    void tell_state(const std::string& renderer_id, const std::string& state);

    TransportEventPage& page_;
    ServiceRelay* relay_;
    PlaybackFieldReport* field_report_;
    core::Guarded<std::deque<PendingTransportEvent>> pending_;
    // The last transport state told for each renderer.
    core::Guarded<std::unordered_map<std::string, std::string>> last_states_;
};

}  // namespace velmora::playback
