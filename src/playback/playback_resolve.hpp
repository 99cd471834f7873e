#pragma once
// Keeps the renderer registry in step with the endpoints a play request
// learns (AVTransport control URL, OpenHome playlist URL, transport type).
// Each operation holds the registry lock for short sections and does
// nothing to the registry when the lock is poisoned or the renderer is gone.
#include <optional>
#include <string>
#include <string_view>

#include <cstdint>
#include <vector>

#include "playback/collaborators.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

inline constexpr const char* kResolveTarget = "velmora_connector_core::playback_resolve";

struct RequestEndpoints {
    std::optional<renderers::DeviceUrl> control_url;
    std::optional<renderers::DeviceUrl> openhome_playlist_url;
    renderers::TransportType transport_type;
};

void refresh_endpoints_from_registry(renderers::RendererState& state, const std::string& renderer_id,
                                     RequestEndpoints& request);
void resolve_endpoint_by_probe(renderers::RendererState& state, const std::string& renderer_id,
                               const renderers::ProbeEndpoints& findings, RequestEndpoints& request,
                               std::string_view log_label, std::string_view log_address);
void store_resolved_endpoints(renderers::RendererState& state, const std::string& renderer_id,
                              const std::optional<renderers::DeviceUrl>& control_url,
                              const std::optional<renderers::DeviceUrl>& openhome_playlist_url,
                              const std::optional<renderers::TransportType>& transport_type);

}  // namespace velmora::playback

// The probes of play-time endpoint resolution (network peers; tests fake them).
namespace velmora::playback {

class EndpointProbes {
  public:
    virtual ~EndpointProbes() = default;
    virtual void on_demand_upnp_upgrade(const std::string& ip, const std::string& id,
                                        renderers::RendererState& state,
                                        const std::vector<std::uint16_t>& ports) = 0;
    virtual void refresh_control_url(renderers::RendererState& state, const std::string& id) = 0;
    virtual std::optional<renderers::DeviceMatch> fetch_device_match(const renderers::Renderer& r,
                                                                     renderers::RendererState& state) = 0;
    virtual renderers::ProbeEndpoints probe_bluesound_then_openhome(
        const std::string& ip, const std::optional<std::string>& transport,
        const std::vector<std::uint16_t>& ports) = 0;
    virtual std::optional<renderers::ProbeEndpoints> probe_upnp_avtransport(
        const std::string& ip, const std::vector<std::uint16_t>& ports) = 0;
    virtual bool probe_bluesound_status(const std::string& ip) = 0;
};

// Over the UPnP description fetch, the device-intelligence probes and the cloud match.
class NetworkEndpointProbes final : public EndpointProbes {
  public:
    // `probes` carries the Bluesound status check (none: no Bluesound detection).
    explicit NetworkEndpointProbes(renderers::ProbeOptions probes = {}) : probes_(std::move(probes)) {}
    void on_demand_upnp_upgrade(const std::string& ip, const std::string& id, renderers::RendererState& state,
                                const std::vector<std::uint16_t>& ports) override;
    void refresh_control_url(renderers::RendererState& state, const std::string& id) override;
    std::optional<renderers::DeviceMatch> fetch_device_match(const renderers::Renderer& r,
                                                             renderers::RendererState& state) override;
    renderers::ProbeEndpoints probe_bluesound_then_openhome(const std::string& ip,
                                                            const std::optional<std::string>& transport,
                                                            const std::vector<std::uint16_t>& ports) override;
    std::optional<renderers::ProbeEndpoints> probe_upnp_avtransport(
        const std::string& ip, const std::vector<std::uint16_t>& ports) override;
    bool probe_bluesound_status(const std::string& ip) override;

  private:
    renderers::ProbeOptions probes_;
};

struct ResolveTimings {
    core::Millis sood_wait{5000};
    core::Millis sood_pass{250};
    core::Millis sood_probe_gap{750};
};

struct ResolutionContext {
    std::string renderer_id;
    RequestEndpoints endpoints;
    renderers::TransportType discovered_transport;
    std::string name;
    std::string ip;
    std::string log_prefix = "[play_uri_inner]";
    std::optional<std::uint16_t> raat_port;
};

core::Result<RequestEndpoints> resolve_playback_endpoints(renderers::RendererState& state,
                                                          EndpointProbes& probes, SteadyClock& clock,
                                                          ResolutionContext ctx,
                                                          const ResolveTimings& timings = {});

}  // namespace velmora::playback
