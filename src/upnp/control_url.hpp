#pragma once
// Which AVTransport control URL to post to for a renderer, with repair of
// the registry entry when it has none (description refresh, on-demand
// upgrade, cloud device-match guidance, direct probes), and one retry of an
// AVTransport action after a fresh resolution when the first attempt failed
// at the connection level. Blocking; the tables lock is taken per step and
// never held across a network wait.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/timings.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/description_fetch.hpp"
#include "upnp/soap.hpp"

namespace velmora::upnp {

// The application state's resolver map, handed to resolution under the
// state's lock. Resolution keeps nothing between calls (a renderer that later
// gains a control URL is found by the next resolution), so it stays empty.
class ControlUrlResolverMap {
  public:
    core::Guarded<std::map<std::string, std::string>> entries;
};

struct RendererEndpointSummary {
    std::optional<renderers::DeviceUrl> control_url;
    std::optional<renderers::DeviceUrl> openhome_playlist_url;
    std::string ip;
    renderers::TransportType transport_type;
    std::string name;
    bool control_url_trusted = false;
};

struct ControlUrlOptions {
    core::Millis raat_settle{3000};
    core::Millis settle_step{250};
    // Bound on one description fetch of a refresh or an on-demand upgrade,
    // its capability probes included.
    core::Millis fetch_limit{2000};
    SoapTimings soap;
    DescriptionFetchOptions description;
    renderers::ProbeOptions probes;
    // Replaceable steps (the discovery side may install its own).
    std::function<bool(renderers::RendererState&, const std::string& id)> refresh_control_url;
    std::function<void(const std::string& ip, const std::string& id, renderers::RendererState&,
                       const std::vector<std::uint16_t>& known_ports)>
        on_demand_upnp_upgrade;
};

// The request never got an answer: the HTTP client could not build it, send
// it, connect, resolve the name, agree on TLS or hear back in time (its codes
// builder, send, connect, dns, tls and the time-outs). A SOAP or UPnP fault,
// a refused address, a cancelled call or a broken body is not one.
bool is_connection_error(const core::Error& e);
bool control_url_trusted(const renderers::Renderer& r);
core::Result<RendererEndpointSummary> lookup_renderer_summary(renderers::RendererState& state,
                                                              std::string_view id);
core::Result<std::optional<renderers::DeviceUrl>> lookup_control_url(renderers::RendererState& state,
                                                                     std::string_view id);
bool has_control_endpoint(renderers::RendererState& state, std::string_view id);
void re_resolve_control_url(renderers::RendererState& state, const std::string& id, core::Millis wait,
                            const ControlUrlOptions& opt = {});
core::Result<renderers::DeviceUrl> resolve_control_url(renderers::RendererState& state, std::string_view id,
                                                       const ControlUrlOptions& opt = {});
core::Result<std::string> avtransport_action_with_url_refresh(renderers::RendererState& state,
                                                              std::string_view id, std::string_view action,
                                                              std::string_view args_xml,
                                                              const ControlUrlOptions& opt = {});

// Default repair steps: read the description again (from the entry's
// LOCATION, else candidate URLs on its IP) and fold it into the entry.
bool refresh_control_url(renderers::RendererState& state, const std::string& id,
                         const ControlUrlOptions& opt = {});
void on_demand_upnp_upgrade(const std::string& ip, const std::string& id, renderers::RendererState& state,
                            const std::vector<std::uint16_t>& known_ports, const ControlUrlOptions& opt = {});

}  // namespace velmora::upnp
