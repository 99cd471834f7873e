#include "playback/playback_resolve.hpp"

#include "core/log.hpp"
#include "renderers/peer_policy.hpp"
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

bool own_control_url(const renderers::Renderer& r, const std::string& url) {
    return renderers::url_host_matches(url, r.ip) && !upnp::is_sonos_style_control_url(url, r.ip);
}

}  // namespace

void refresh_endpoints_from_registry(renderers::RendererState& state, const std::string& renderer_id,
                                     RequestEndpoints& request) {
    with_record(state, renderer_id, [&](const renderers::Renderer& r) {
        if (!r.control_url.empty()) request.control_url = r.control_url;
        if (!r.openhome_playlist_url.empty()) request.openhome_playlist_url = r.openhome_playlist_url;
        request.transport_type = r.transport_type;
    });
}

void resolve_endpoint_by_probe(renderers::RendererState& state, const std::string& renderer_id,
                               const ProbeFindings& findings, RequestEndpoints& request, std::string_view log_label,
                               std::string_view log_address) {
    bool bluesound = false;
    if (!findings.avtransport_url.empty()) {
        if (findings.avtransport_url == kBluesoundMarker) {
            bluesound = true;
        } else {
            VLOG_INFO(kResolveTarget, "{} intelligence probe resolved AVT: {}", log_label, findings.avtransport_url);
            request.control_url = findings.avtransport_url;
            with_record(state, renderer_id, [&](renderers::Renderer& r) {
                if (!own_control_url(r, findings.avtransport_url)) return;
                r.control_url = findings.avtransport_url;
                r.can_play = true;
            });
        }
    }
    if (!findings.openhome_playlist_url.empty()) {
        VLOG_INFO(kResolveTarget, "{} intelligence probe resolved OpenHome: {}", log_label,
                  findings.openhome_playlist_url);
        request.openhome_playlist_url = findings.openhome_playlist_url;
        with_record(state, renderer_id, [&](renderers::Renderer& r) {
            if (!renderers::url_host_matches(findings.openhome_playlist_url, r.ip)) return;
            r.openhome_playlist_url = findings.openhome_playlist_url;
            r.transport_type = "openhome";
            r.can_play = true;
        });
    }
    if (bluesound) {
        request.transport_type = "bluesound";
        VLOG_INFO(kResolveTarget, "{} intelligence probe identified Bluesound at {}", log_label, log_address);
        with_record(state, renderer_id, [&](renderers::Renderer& r) {
            r.transport_type = "bluesound";
            r.can_play = true;
        });
    }
}

void store_resolved_endpoints(renderers::RendererState& state, const std::string& renderer_id,
                              const std::string& control_url, const std::string& openhome_playlist_url,
                              const std::optional<std::string>& transport_type) {
    with_record(state, renderer_id, [&](renderers::Renderer& r) {
        if (!control_url.empty() && r.control_url.empty() && own_control_url(r, control_url)) {
            r.control_url = control_url;
            r.can_play = true;
        }
        if (!openhome_playlist_url.empty() && r.openhome_playlist_url.empty()) {
            r.openhome_playlist_url = openhome_playlist_url;
            r.can_play = true;
            if (r.control_url.empty()) r.transport_type = "openhome";
        }
        if (transport_type) r.transport_type = *transport_type;
    });
}

}  // namespace velmora::playback
