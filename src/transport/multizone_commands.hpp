#pragma once
// The multi-room group commands: start one stream on several renderers as a
// synchronised group, end the group's drift correction, or end it and stop
// every known renderer. The group playback itself (latency, staggered
// starts, drift monitor) belongs to the multizone subsystem, reached through
// `MultizoneGroup`. Blocking: run on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/timings.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/soap.hpp"

namespace velmora::transport {

struct MultizoneMember {
    std::string renderer_id;
    std::optional<std::uint32_t> volume;
};

struct MultizonePlayRequest {
    std::vector<MultizoneMember> renderers;
    std::string uri, title, artist, album;
    std::uint32_t format_id = 0;
    std::uint32_t duration_secs = 0;
    std::optional<std::string> art_url;
};

struct MultizoneMemberResult {
    std::string renderer_id;
    bool success = false;
    std::optional<std::string> error;
};
// {"renderer_id","success","error"} in that order.
core::OrderedJson multizone_results_to_json(const std::vector<MultizoneMemberResult>& results);

struct RendererStopTarget {
    std::string id, name, transport_type, control_url, ip;
    bool operator==(const RendererStopTarget&) const = default;
};

// The multizone subsystem as these commands use it.
class MultizoneGroup {
  public:
    virtual ~MultizoneGroup() = default;
    // The group's per-member results, or its error ("No renderers provided").
    virtual core::Result<std::vector<MultizoneMemberResult>> multizone_play(
        const MultizonePlayRequest& request) = 0;
    // Ends the running drift monitor, if any. Never fails.
    virtual void cancel_drift_monitor() = 0;
    // Stops every target at once; returns when all stops ended (failures are logged only).
    virtual void stop_all_renderers(const std::vector<RendererStopTarget>& targets) = 0;
};

struct GroupStopTimings {
    std::uint16_t bluesound_port = 11000;
    upnp::SoapTimings soap;
};

// The multizone subsystem as this build has it: synchronised group playback
// (latency measurement, staggered starts, drift correction) is not built, so
// no group is ever formed and no drift monitor ever runs. Stopping every
// renderer needs none of it and is done for real.
class UnsyncedMultizoneGroup final : public MultizoneGroup {
  public:
    explicit UnsyncedMultizoneGroup(GroupStopTimings timings = {}) : t_(timings) {}
    core::Result<std::vector<MultizoneMemberResult>> multizone_play(
        const MultizonePlayRequest& request) override;
    void cancel_drift_monitor() override {}
    // One named thread per target, all joined before returning.
    void stop_all_renderers(const std::vector<RendererStopTarget>& targets) override;

  private:
    core::Status stop_one(const RendererStopTarget& target);
    GroupStopTimings t_;
};

class MultizoneCommands {
  public:
    MultizoneCommands(renderers::RendererState& registry, MultizoneGroup& group)
        : registry_(registry), group_(group) {}

    core::Result<std::vector<MultizoneMemberResult>> multizone_play(const MultizonePlayRequest& request);
    void multizone_pause();
    core::Status multizone_stop();

  private:
    renderers::RendererState& registry_;
    MultizoneGroup& group_;
};

}  // namespace velmora::transport
