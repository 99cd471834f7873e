/*
 * Decides what a renderer is told to play and how a failed attempt is classed.
 * resolve_strategy_stream first settles the URL, format and protocolInfo, registering HTTPS
 * sources with the proxy; strategy_stream_url and the DIDL builders then derive what one strategy
 * sends from that request. resolve_next_track_stream runs the same path in one call for the
 * following track. Metadata must use the request's format id, not the track's, since resolving may
 * have changed it.
 */
#include "playback/playback_request.hpp"

#include <array>

#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "core/text.hpp"
#include "proxy/server.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/text.hpp"
#include "upnp/control_url.hpp"
#include "upnp/didl.hpp"
#include "upnp/failure_code.hpp"

namespace velmora::playback {
namespace {

using renderers::contains;
using renderers::contains_any;

}  // namespace

namespace {
// "localhost", 127.0.0.0/8, ::1 and their IPv4-mapped form, as a URL or a
// renderer record writes them.
bool is_loopback_host(std::string host) {
    host = core::ascii_lower(host);
    // URLs write IPv6 hosts in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
    // Names are not looked up, so another name that resolves to loopback is not recognised.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}
}  // namespace

core::Status refuse_unreachable_loopback_stream(std::string_view uri, const renderers::Renderer& r) {
    // This computer's own output fetches the stream itself.
    if (r.transport_type == renderers::Family::LocalNative) return {};
    const std::string host = renderers::url_host(uri);
    // An unknown stream host or renderer address is let through, as nothing can be proved about
    // it. A loopback stream passes when the renderer's own address is loopback too, and is refused
    // when that is a LAN address.
    if (host.empty() || !is_loopback_host(host) || r.ip.empty() || is_loopback_host(r.ip)) return {};
    return core::fail(fmt::format(
        "The stream address {} is this computer's own (loopback): the renderer '{}' at {} cannot reach it",
        host, r.name, r.ip));
}

bool is_sonos_family(const renderers::Renderer& r) {
    const auto name = core::ascii_lower(r.name);
    // Name and manufacturer are compared in lower case, but the id is matched as written, so only
    // an upper-case RINCON counts there.
    return contains(name, "sonos") || contains(name, "rincon") ||
           contains(core::ascii_lower(r.manufacturer), "sonos") || contains(r.id, "RINCON");
}

bool wants_plain_protocol_info(const renderers::Renderer& r) {
    // One match is enough. The lowered fields need lower-case search words, while the control URL
    // keeps its case and is searched for "Rygel" with a capital.
    const auto name = core::ascii_lower(r.name), manufacturer = core::ascii_lower(r.manufacturer),
               model = core::ascii_lower(r.model);
    return contains(manufacturer, "orvanta") || contains(manufacturer, "hembrali") ||
           contains(model, "bridge") || contains(name, "marnesse") || contains(name, "kivo73") ||
           contains(renderers::url_text(r.control_url), "Rygel") || contains(model, "rygel") ||
           contains(model, "gstrenderer");
}

std::string mime_for_format(std::uint32_t format_id) {
    return format_id == 5 || format_id == 7 ? "audio/mpeg" : "audio/flac";
}

// These values go into the DIDL metadata. A format without a bit depth, such as 5, leaves it
// unset, and ids not listed fall back to 44100 Hz and 16 bits.
AudioParameters audio_parameters_for_format(std::uint32_t format_id) {
    switch (format_id) {
        case 27:
            return {192000, 24};
        case 18:
            return {96000, 24};
        case 5:
            return {44100, std::nullopt};
        default:
            return {44100, 16};
    }
}

core::Result<PlaybackRequest> resolve_strategy_stream(const renderers::Renderer& r,
                                                      const PlaybackTrack& track, StreamRegistrar& proxy,
                                                      std::uint16_t proxy_port, bool register_flag) {
    PlaybackRequest req;
    req.source_url = track.source_uri;
    // Done before anything else reads the format: a Sonos given format 27 gets 6, so its metadata
    // says 44100 Hz and 16 bits, not 192000 and 24. The source URL stays as it was.
    req.format_id = track.format_id == 27 && is_sonos_family(r) ? 6 : track.format_id;
    const std::string mime = mime_for_format(req.format_id);
    // Only HTTPS sources go through the proxy. For any other source stream_url equals source_url,
    // so the direct and the proxied strategies send the same address.
    if (track.source_uri.starts_with("https://")) {
        // Port 0 stands for a proxy that is not running. The error carries its own code so that
        // callers can tell it from other failures.
        if (proxy_port == 0)
            return core::fail("Proxy not started — cannot play HTTPS stream to network renderer",
                              proxy::kProxyNotStarted);
        auto spec = proxy::ProxiedStreamSpec::make(r.name, r.ip, r.manufacturer, r.model, r.transport_type,
                                                   r.id, r.control_url, proxy_port);
        spec.gapless_prefetch = !register_flag;
        auto url = proxy.register_network_stream(track.source_uri, r.ip, proxy_port, spec);
        if (!url) return std::unexpected(url.error());
        // A registration can succeed and still yield no URL. That must fail here, or the renderer
        // would be sent an empty address.
        if (!*url) return core::fail("HTTPS stream requires proxy but no proxy URL was registered");
        req.stream_url = **url;
    } else {
        req.stream_url = track.source_uri;
    }
    // The renderer's own sink entry wins, then the plain form for the devices that want it, then
    // the DLNA form. With format 5, no sink match and no plain wish, the text starts
    // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3".
    if (auto m = renderers::find_sink_protocol(mime, r.caps, r.sink_protocols))
        req.protocol_info = m->second;
    else if (wants_plain_protocol_info(r))
        req.protocol_info = fmt::format("http-get:*:{}:*", mime);
    else
        req.protocol_info =
            fmt::format("http-get:*:{}:DLNA.ORG_PN={};DLNA.ORG_FLAGS=01500000000000000000000000000000", mime,
                        contains(mime, "mpeg") ? "MP3" : "FLAC");
    req.duration_attribute = upnp::didl_duration_attr(track.duration_secs);
    return req;
}

const std::string& strategy_stream_url(PlaybackStrategy s, const PlaybackRequest& req) {
    // Both branches return a reference into req, so the request must outlive its use.
    return s == PlaybackStrategy::FullMetadataDirectUrl ? req.source_url : req.stream_url;
}

std::string full_didl_for(const PlaybackTrack& track, const PlaybackRequest& req, std::string_view url,
                          std::string_view item_id, std::string_view protocol_info,
                          std::string_view duration_attribute) {
    upnp::DidlItem item;
    item.item_id = std::string(item_id);
    item.title = track.title;
    item.artist = track.artist;
    item.album = track.album;
    item.album_art_url = track.album_art_url;
    item.protocol_info = std::string(protocol_info);
    item.duration_attr = std::string(duration_attribute);
    item.resource_url = std::string(url);
    // Taken from the request's format so that the stated rate and depth agree with the MIME type
    // chosen while resolving.
    const auto audio = audio_parameters_for_format(req.format_id);
    item.sample_frequency = audio.sample_frequency;
    item.bits_per_sample = audio.bits_per_sample;
    item.channels = 2;
    return upnp::build_didl_lite_metadata(item);
}

core::Result<NextTrackStream> resolve_next_track_stream(PlaybackStrategy s, const renderers::Renderer& r,
                                                        const PlaybackTrack& track, StreamRegistrar& proxy,
                                                        std::uint16_t proxy_port, std::string_view item_id,
                                                        bool register_flag) {
    // Each call resolves afresh, so an HTTPS track is registered with the proxy even when the
    // strategy then sends the direct URL.
    auto req = resolve_strategy_stream(r, track, proxy, proxy_port, register_flag);
    if (!req) return std::unexpected(req.error());
    // The URL is copied out because req ends with this function.
    NextTrackStream out{strategy_stream_url(s, *req), {}, s};
    // The metadata must name the same URL that is sent, hence out.url in both builders.
    // BareUriProxied leaves the metadata empty, and every remaining strategy gets the full DIDL.
    if (s == PlaybackStrategy::SimpleMetadataProxied)
        out.metadata = build_simple_didl_metadata(track.title, out.url);
    else if (s != PlaybackStrategy::BareUriProxied)
        out.metadata =
            full_didl_for(track, *req, out.url, item_id, req->protocol_info, req->duration_attribute);
    return out;
}

std::string build_simple_didl_metadata(std::string_view title, std::string_view url) {
    return upnp::build_simple_didl(title, url);
}

// The order of the tests matters: a UPnP answer is class 2 before any timeout or connection test
// is made, and whatever neither test recognises ends as 1.
int classify_playback_error(const core::Error& e) {
    // The step that failed and the renderer's report do not change the class.
    const core::Error cause = upnp::without_step(e);
    const std::string_view code = upnp::cause_code(cause.code);
    // "upnp_error": a UPnP error answer that names no errorCode.
    if (upnp::is_upnp_fault(cause) || code == "upnp_error") return 2;
    // Timeouts are recognised by code, not by message text, so rewording a message does not move
    // an error to another class.
    if (upnp::is_connection_error(cause) || code == kStrategyTimedOut || code == proxy::kProxyStartTimedOut)
        return 0;
    return 1;
}

}  // namespace velmora::playback
