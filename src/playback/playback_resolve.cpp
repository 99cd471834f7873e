#include "playback/playback_resolve.hpp"

#include <fmt/core.h>

#include "core/log.hpp"
#include "upnp/control_url.hpp"
#include "upnp/description.hpp"

namespace velmora::playback {
namespace {

template <class F>
void with_record(renderers::RendererState& state, const std::string& id, F&& f) {
    auto t = state.lock_or_skip();
    if (!t) return;
    auto it = (*t)->renderers.find(id);
    if (it != (*t)->renderers.end()) f(it->second);
}

// Endpoints were checked against the host they were read from: a record
// takes one only while that is still its own address.
bool on_record_host(const renderers::Renderer& r, const std::optional<renderers::DeviceUrl>& url) {
    return url && url->host() == r.ip;
}

bool own_control_url(const renderers::Renderer& r, const std::optional<renderers::DeviceUrl>& url) {
    return on_record_host(r, url) && !upnp::is_sonos_style_control_url(*url, r.ip);
}

}  // namespace

void refresh_endpoints_from_registry(renderers::RendererState& state, const std::string& renderer_id,
                                     RequestEndpoints& request) {
    with_record(state, renderer_id, [&](const renderers::Renderer& r) {
        if (r.control_url) request.control_url = r.control_url;
        if (r.openhome_playlist_url) request.openhome_playlist_url = r.openhome_playlist_url;
        request.transport_type = r.transport_type;
    });
}

void resolve_endpoint_by_probe(renderers::RendererState& state, const std::string& renderer_id,
                               const renderers::ProbeEndpoints& findings, RequestEndpoints& request,
                               std::string_view log_label, std::string_view log_address) {
    const bool bluesound = findings.bluesound;
    if (!bluesound && findings.avt_control_url) {
        VLOG_INFO(kResolveTarget, "{} intelligence probe resolved AVT: {}", log_label,
                  findings.avt_control_url->text());
        request.control_url = findings.avt_control_url;
        with_record(state, renderer_id, [&](renderers::Renderer& r) {
            if (!own_control_url(r, findings.avt_control_url)) return;
            r.control_url = findings.avt_control_url;
            r.can_play = true;
        });
    }
    if (findings.openhome_playlist_url) {
        VLOG_INFO(kResolveTarget, "{} intelligence probe resolved OpenHome: {}", log_label,
                  findings.openhome_playlist_url->text());
        request.openhome_playlist_url = findings.openhome_playlist_url;
        with_record(state, renderer_id, [&](renderers::Renderer& r) {
            if (!on_record_host(r, findings.openhome_playlist_url)) return;
            r.openhome_playlist_url = findings.openhome_playlist_url;
            r.transport_type = renderers::Family::OpenHome;
            r.can_play = true;
        });
    }
    if (bluesound) {
        request.transport_type = renderers::Family::Bluesound;
        VLOG_INFO(kResolveTarget, "{} intelligence probe identified Bluesound at {}", log_label, log_address);
        with_record(state, renderer_id, [&](renderers::Renderer& r) {
            r.transport_type = renderers::Family::Bluesound;
            r.can_play = true;
        });
    }
}

void store_resolved_endpoints(renderers::RendererState& state, const std::string& renderer_id,
                              const std::optional<renderers::DeviceUrl>& control_url,
                              const std::optional<renderers::DeviceUrl>& openhome_playlist_url,
                              const std::optional<renderers::TransportType>& transport_type) {
    with_record(state, renderer_id, [&](renderers::Renderer& r) {
        if (!r.control_url && own_control_url(r, control_url)) {
            r.control_url = control_url;
            r.can_play = true;
        }
        if (!r.openhome_playlist_url && on_record_host(r, openhome_playlist_url)) {
            r.openhome_playlist_url = openhome_playlist_url;
            r.can_play = true;
            if (!r.control_url) r.transport_type = renderers::Family::OpenHome;
        }
        if (transport_type) r.transport_type = *transport_type;
    });
}

}  // namespace velmora::playback

namespace velmora::playback {
namespace {

std::string port_list(const std::vector<std::uint16_t>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + std::to_string(ports[i]);
    return out + "]";
}

bool has_endpoint(const RequestEndpoints& e) {
    return e.control_url || e.openhome_playlist_url;
}

}  // namespace

void NetworkEndpointProbes::on_demand_upnp_upgrade(const std::string& ip, const std::string& id,
                                                   renderers::RendererState& state,
                                                   const std::vector<std::uint16_t>& ports) {
    upnp::ControlUrlOptions opt;
    opt.probes = probes_;
    upnp::on_demand_upnp_upgrade(ip, id, state, ports, opt);
}

void NetworkEndpointProbes::refresh_control_url(renderers::RendererState& state, const std::string& id) {
    upnp::refresh_control_url(state, id);
}

std::optional<renderers::DeviceMatch> NetworkEndpointProbes::fetch_device_match(
    const renderers::Renderer& r, renderers::RendererState& state) {
    if (!state.device_match_cache) return std::nullopt;
    return renderers::fetch_device_match(r, *state.device_match_cache, state.settings.cloud_api_base);
}

renderers::ProbeEndpoints NetworkEndpointProbes::probe_bluesound_then_openhome(
    const std::string& ip, const std::optional<std::string>& transport,
    const std::vector<std::uint16_t>& ports) {
    return renderers::probe_bluesound_then_openhome(ip, transport, ports, probes_);
}

std::optional<renderers::ProbeEndpoints> NetworkEndpointProbes::probe_upnp_avtransport(
    const std::string& ip, const std::vector<std::uint16_t>& ports) {
    return renderers::probe_upnp_avtransport(ip, ports, probes_);
}

bool NetworkEndpointProbes::probe_bluesound_status(const std::string& ip) {
    return renderers::probe_bluesound_status(ip, probes_);
}

core::Result<RequestEndpoints> resolve_playback_endpoints(renderers::RendererState& state,
                                                          EndpointProbes& probes, SteadyClock& clock,
                                                          ResolutionContext ctx,
                                                          const ResolveTimings& timings) {
    auto& ep = ctx.endpoints;
    const std::string& id = ctx.renderer_id;
    const std::string& pre = ctx.log_prefix;
    if (ep.transport_type == renderers::Family::LocalNative ||
        ctx.discovered_transport == renderers::Family::LocalNative)
        return core::fail(fmt::format(
            "local-native renderer '{}' requires exclusive playback — UPnP control on loopback is not used",
            ctx.name));
    if (has_endpoint(ep) || ep.transport_type == renderers::Family::Bluesound) {
        store_resolved_endpoints(state, id, ep.control_url, ep.openhome_playlist_url, std::nullopt);
        return ep;
    }
    std::vector<std::uint16_t> ports;
    if (ctx.raat_port && *ctx.raat_port != 0) ports.push_back(*ctx.raat_port);
    VLOG_INFO(kResolveTarget, "{} {} has no control_url — running on-demand UPnP probe (hint_ports={})", pre,
              ctx.name, port_list(ports));
    const bool raat_by_id = renderers::has_raat_id(id) || ctx.discovered_transport == renderers::Family::Raat;
    if (!ctx.ip.empty()) {
        probes.on_demand_upnp_upgrade(ctx.ip, id, state, ports);
        refresh_endpoints_from_registry(state, id, ep);
    }
    if (!has_endpoint(ep) && !ctx.ip.empty()) {
        std::optional<renderers::Renderer> record;
        if (auto t = state.lock_or_skip()) {
            auto it = (*t)->renderers.find(id);
            if (it != (*t)->renderers.end()) record = it->second;
        }
        if (record) {
            if (auto match = probes.fetch_device_match(*record, state)) {
                VLOG_INFO(kResolveTarget, "{} intelligence guidance: transport={}", pre,
                          match->transport.value_or(""));
                if (auto t = state.lock_or_skip()) {
                    auto it = (*t)->renderers.find(id);
                    if (it != (*t)->renderers.end()) renderers::apply_intelligence_match(it->second, *match);
                }
                const auto found = probes.probe_bluesound_then_openhome(ctx.ip, match->transport, ports);
                resolve_endpoint_by_probe(state, id, found, ep, pre, ctx.ip);
            }
        }
        bool suggests_upgrade = false;
        if (auto t = state.lock_or_skip()) {
            auto it = (*t)->renderers.find(id);
            suggests_upgrade =
                it != (*t)->renderers.end() && renderers::intelligence_suggests_upgrade(it->second);
        }
        if (suggests_upgrade && raat_by_id) {
            VLOG_INFO(kResolveTarget,
                      "{} intelligence guidance unusable (no control URL) — falling back to discovered "
                      "transport_type={} hint_ports={} device='{}'",
                      pre, ctx.discovered_transport.text(), port_list(ports), ctx.name);
            if (auto t = state.lock_or_skip()) {
                auto it = (*t)->renderers.find(id);
                if (it != (*t)->renderers.end()) it->second.intelligence_transport.reset();
            }
            if (!has_endpoint(ep)) {
                if (auto found = probes.probe_upnp_avtransport(ctx.ip, ports)) {
                    VLOG_INFO(kResolveTarget,
                              "{} discovered-transport UPnP probe succeeded on hint port(s) {}", pre,
                              port_list(ports));
                    ep.control_url = found->avt_control_url;
                    ep.openhome_playlist_url = found->openhome_playlist_url;
                    store_resolved_endpoints(state, id, ep.control_url, ep.openhome_playlist_url,
                                             std::nullopt);
                }
            }
            if (!has_endpoint(ep)) {
                probes.on_demand_upnp_upgrade(ctx.ip, id, state, ports);
                refresh_endpoints_from_registry(state, id, ep);
            }
        }
        refresh_endpoints_from_registry(state, id, ep);
    }
    if (!has_endpoint(ep) && ep.transport_type != renderers::Family::Bluesound && !ctx.ip.empty() &&
        (renderers::has_raat_id(id) || ep.transport_type == renderers::Family::Raat)) {
        VLOG_INFO(kResolveTarget,
                  "{} SOOD device '{}' has no avt_url yet — waiting for UPnP upgrade (up to 5s)", pre,
                  ctx.name);
        const auto start = clock.now();
        auto last_probe = start - core::Seconds(1);
        for (;;) {
            clock.sleep_for(timings.sood_pass);
            if (clock.now() - last_probe >= timings.sood_probe_gap) {
                probes.on_demand_upnp_upgrade(ctx.ip, id, state, ports);
                probes.refresh_control_url(state, id);
                last_probe = clock.now();
            }
            refresh_endpoints_from_registry(state, id, ep);
            if (has_endpoint(ep) || ep.transport_type == renderers::Family::Bluesound) {
                VLOG_INFO(kResolveTarget, "{} UPnP upgrade completed for '{}' after {}ms", pre, ctx.name,
                          elapsed_ms(start, clock.now()));
                break;
            }
            if (clock.now() - start > timings.sood_wait) {
                VLOG_WARN(kResolveTarget, "{} UPnP upgrade timeout for SOOD device '{}'", pre, ctx.name);
                break;
            }
        }
    }
    if (!has_endpoint(ep) && ep.transport_type != renderers::Family::Bluesound && !ctx.ip.empty() &&
        probes.probe_bluesound_status(ctx.ip)) {
        ep.transport_type = renderers::Family::Bluesound;
        VLOG_INFO(kResolveTarget, "{} Bluesound HTTP detected at {} — routing to Bluesound path", pre,
                  ctx.ip);
        if (auto t = state.lock_or_skip()) {
            auto it = (*t)->renderers.find(id);
            if (it != (*t)->renderers.end()) {
                it->second.transport_type = renderers::Family::Bluesound;
                it->second.can_play = true;
            }
        }
    }
    if (has_endpoint(ep) || ep.transport_type == renderers::Family::Bluesound) {
        store_resolved_endpoints(state, id, ep.control_url, ep.openhome_playlist_url,
                                 ep.transport_type == renderers::Family::Bluesound
                                     ? std::optional(ep.transport_type)
                                     : std::nullopt);
        return ep;
    }
    if (raat_by_id) {
        VLOG_WARN(kResolveTarget,
                  "{} SOOD device '{}' — no playback endpoint after probes (discovered_transport={})", pre,
                  ctx.name, ctx.discovered_transport.text());
        return core::fail(
            "This device won't accept playback — power-cycle it and confirm it's on the same network.");
    }
    VLOG_WARN(kResolveTarget, "{} device '{}' has no playback endpoint", pre, ctx.name);
    return core::fail(
        fmt::format("No playback path available for '{}'. It may only support volume control, or it may need "
                    "a firmware update.",
                    ctx.name));
}

}  // namespace velmora::playback
