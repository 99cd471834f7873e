#pragma once
// The multi-room group commands: start one stream on several renderers as a
// synchronised group, end the group's drift correction, or end it and stop
// every known renderer. The group playback itself (latency, staggered
// starts, drift monitor) belongs to the multizone subsystem, reached through
// `MultizoneGroup`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/timings.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/soap.hpp"

namespace boost::asio {
class io_context;
}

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
    std::string id, name;
    renderers::TransportType transport_type;
    std::optional<renderers::DeviceUrl> control_url;
    std::string ip;
    bool operator==(const RendererStopTarget&) const = default;
};

// The multizone subsystem as these commands use it. Its operations are
// coroutines on the io_context it names.
class MultizoneGroup {
  public:
    virtual ~MultizoneGroup() = default;
    // The group's per-member results, or its error ("No renderers provided").
    virtual boost::asio::awaitable<core::Result<std::vector<MultizoneMemberResult>>> multizone_play(
        MultizonePlayRequest request) = 0;
    // Ends the running drift monitor, if any. Never fails.
    virtual void cancel_drift_monitor() = 0;
    // Stops every target at once; returns when all stops ended (failures are logged only).
    virtual boost::asio::awaitable<void> stop_all_renderers(std::vector<RendererStopTarget> targets) = 0;
    virtual boost::asio::io_context& io_context() = 0;
};

class MultizoneCommands {
  public:
    MultizoneCommands(renderers::RendererState& registry, MultizoneGroup& group)
        : registry_(registry), group_(group) {}

    boost::asio::awaitable<core::Result<std::vector<MultizoneMemberResult>>> multizone_play(
        MultizonePlayRequest request);
    void multizone_pause();
    boost::asio::awaitable<core::Status> multizone_stop();

    // The same, run on the group's io_context to their end whatever becomes
    // of the awaiting caller (a local API or relay caller that gives up does
    // not cut a group start short).
    boost::asio::awaitable<core::Result<std::vector<MultizoneMemberResult>>> multizone_play_on_group(
        MultizonePlayRequest request);
    boost::asio::awaitable<core::Status> multizone_stop_on_group();

  private:
    renderers::RendererState& registry_;
    MultizoneGroup& group_;
};

}  // namespace velmora::transport
