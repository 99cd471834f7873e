#pragma once
// The field report: per-renderer listening counters that transport code
// feeds as states change, and one report per renderer and run, sent either
// at the renderer's first playback failure or at the end of its first armed
// listening session, whichever comes first.
//
// Owned by the desktop program's application state (its `field_reports`
// member). Recording operations run on whichever thread reports the event;
// each holds the registry lock for its own read-modify-write. Lock order:
// the reported set, then the counters; the counters' lock is released before
// the renderer registry's active-listening lock is taken. Uploads are
// detached tasks on the owner's runtime (the request on its blocking pool).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::renderers {
struct Renderer;
class RendererState;
}  // namespace velmora::renderers

namespace velmora::diagnostics {

inline constexpr std::string_view kFieldReportTarget = "velmora_connector_core::field_report";
inline constexpr std::string_view kFieldReportPath = "/api/devices/field-report";

struct FieldReport {
    std::string renderer_name;
    std::optional<std::string> renderer_manufacturer;
    std::optional<std::string> renderer_model;
    std::string renderer_udn;
    std::string transport_type;
    std::string discovery_method;
    bool playback_succeeded = false;
    std::optional<std::string> failure_reason;
    std::string connector_version;
    std::string machine_id_hash;
    std::uint64_t playback_duration_ms = 0;
    std::uint32_t consecutive_track_completions = 0;
    bool has_listening_evidence = false;

    std::string to_json_text() const;  // compact, keys in their fixed order
};

FieldReport build_field_report(const renderers::Renderer& renderer, bool succeeded,
                               std::optional<std::string> failure_reason, std::uint64_t duration_ms,
                               std::uint32_t completions, std::string_view machine_id);

struct FieldReportSettings {
    std::string api_base_url;  // the maker's API origin, no trailing '/'
    std::string ca_file;       // extra CA bundle (tests)
    std::chrono::milliseconds timeout{5000};
};

// What the registry needs of the rest of the program.
struct FieldReportPeers {
    // The renderer registry (null before discovery made it).
    std::function<std::shared_ptr<renderers::RendererState>()> renderers;
    std::function<std::optional<std::string>()> auth_token;  // the saved access token
    std::function<std::string()> machine_id;
    // Milliseconds on a monotonic clock (tests pass a fake).
    std::function<std::uint64_t()> now_ms;
};

class FieldReportRegistry {
  public:
    FieldReportRegistry(core::Runtime& runtime, FieldReportSettings settings, FieldReportPeers peers);

    void record_transport_state(const std::string& renderer_id, std::string_view state);
    void note_track_end(const std::string& renderer_id);
    void note_user_stop(const std::string& renderer_id);
    void end_listening_session(const std::string& renderer_id);
    // After a playback attempt: success arms the listening session; the
    // first failure of a renderer in this run sends its failure report.
    void record_outcome(const renderers::Renderer& renderer, bool succeeded, std::string_view failure_reason);
    // The end of a listening session: sends the session report once, or only
    // ends the session of a renderer that is no longer registered.
    void field_report_for_renderer(const std::string& renderer_id);

    bool listening_session_armed(const std::string& renderer_id) const;
    bool listening_clock_running(const std::string& renderer_id) const;
    std::pair<std::uint64_t, std::uint32_t> listening_totals(const std::string& renderer_id) const;

  private:
    struct Entry {
        std::optional<std::uint64_t> span_start_ms;
        std::uint64_t listened_ms = 0;
        std::uint32_t completions = 0;
        bool armed = false;
    };
    void close_span(Entry& e) const;
    void arm_listening_session(const std::string& renderer_id);
    void send_session_report(const renderers::Renderer& renderer);
    void upload(FieldReport report);
    void set_active(const std::string& renderer_id, bool active);

    core::Runtime& runtime_;
    const FieldReportSettings settings_;
    const FieldReportPeers peers_;
    mutable core::Guarded<std::map<std::string, Entry>> entries_;
    // Renderers whose report was started in this run.
    core::Guarded<std::set<std::string>> reported_;
};

}  // namespace velmora::diagnostics
