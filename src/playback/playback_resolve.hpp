#pragma once
// Keeps the renderer registry in step with the endpoints a play request
// learns (AVTransport control URL, OpenHome playlist URL, transport type).
// Each operation holds the registry lock for short sections and does
// nothing to the registry when the lock is poisoned or the renderer is gone.
#include <optional>
#include <string>
#include <string_view>

#include "renderers/renderer_state.hpp"

namespace velmora::playback {

inline constexpr const char* kResolveTarget = "velmora_connector_core::playback_resolve";
inline constexpr const char* kBluesoundMarker = "__bluesound__";

struct RequestEndpoints {
    std::string control_url;
    std::string openhome_playlist_url;
    std::string transport_type;
};

struct ProbeFindings {
    std::string avtransport_url;  // or kBluesoundMarker
    std::string openhome_playlist_url;
};

void refresh_endpoints_from_registry(renderers::RendererState& state, const std::string& renderer_id,
                                     RequestEndpoints& request);
void resolve_endpoint_by_probe(renderers::RendererState& state, const std::string& renderer_id,
                               const ProbeFindings& findings, RequestEndpoints& request, std::string_view log_label,
                               std::string_view log_address);
void store_resolved_endpoints(renderers::RendererState& state, const std::string& renderer_id,
                              const std::string& control_url, const std::string& openhome_playlist_url,
                              const std::optional<std::string>& transport_type);

}  // namespace velmora::playback
