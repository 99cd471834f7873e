/*
 * Arms and withdraws a renderer's next track. Staging finds the renderer, passes the refusal and
 * capability checks, waits out the time just after a Play, builds the stream URL and metadata,
 * sends them, and only then records them in the registry. The registry is looked up again along
 * the way because the waits leave time for it to change. Both methods update the registry's staged
 * fields only after the renderer has accepted the command, so a failed command leaves the earlier
 * fields in place.
 */
#include "playback/next_uri.hpp"

#include <fmt/core.h>

#include "core/log.hpp"
#include "playback/playback_request.hpp"
#include "playback/renderer_control.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/strategy.hpp"
#include "playback/track_end.hpp"
#include "playback/transport_advance_guard.hpp"
#include "renderers/renderer_registry.hpp"
#include "upnp/didl.hpp"
#include "upnp/soap.hpp"

namespace velmora::playback {
namespace {

constexpr const char* kTarget = "velmora_connector_core::commands";

}  // namespace

NextUriStaging::NextUriStaging(renderers::RendererState& registry, StreamRegistrar& proxy,
                               RendererControl& control, TrackEndBookkeeping& track_end, SteadyClock& clock,
                               NextUriTimings timings)
    : registry_(registry),
      proxy_(proxy),
      control_(control),
      track_end_(track_end),
      clock_(clock),
      timings_(timings) {}

// Blocks the caller: the lookup retries and the post-Play delay sleep on this thread. A skipped
// renderer returns success with nothing staged, so success alone does not prove that a next track
// is armed.
core::Status NextUriStaging::set_next_uri(const NextUriRequest& req) {
    auto resolved = renderers::resolve_renderer_id(registry_, req.renderer_id);
    if (!resolved) {
        // Only "not found" is worth waiting for; any other lookup error returns at once.
        if (resolved.error().code != renderers::kRendererNotFound) return std::unexpected(resolved.error());
        const auto first = resolved.error();
        log_advance_retry(req.renderer_id, "renderer_not_found", 1);
        // With the default timings attempts 2, 3 and 4 wait 500, 750 and 1000 ms, so a missing
        // renderer costs 2250 ms of waiting. After that the caller gets the error of the first
        // attempt, not of the last.
        for (std::uint32_t n = 2; n <= timings_.resolve_attempts && !resolved; ++n) {
            clock_.sleep_for(timings_.resolve_retry_step * n);
            resolved = renderers::resolve_renderer_id(registry_, req.renderer_id);
            if (resolved) log_advance_recovered(req.renderer_id, resolved->canonical_id, n);
        }
        if (!resolved) return std::unexpected(first);
    }
    const std::string id = resolved->canonical_id;
    // Comes before the gapless checks, so a refused stream is an error even for a renderer that
    // would have been skipped.
    if (auto refused = refuse_unreachable_loopback_stream(req.uri, resolved->renderer); !refused) {
        VLOG_WARN(kTarget, "[set_next_uri] refused for {}: {}", id, refused.error().message);
        return refused;
    }
    if (!resolved->renderer.control_url) return core::fail("No AVTransport URL for this renderer");
    if (!resolved->renderer.gapless_enabled) {
        VLOG_INFO(kTarget, "[set_next_uri] skipped — gapless disabled for {}", id);
        return {};
    }
    if (!resolved->renderer.avt_supports_set_next) {
        VLOG_INFO(kTarget, "[set_next_uri] skipped — AVTransport SCPD has no SetNextAVTransportURI ({})",
                  resolved->renderer.name);
        return {};
    }
    // Holds the command back until post_play_window has passed since the last Play. If the lookup
    // fails here, the delay is skipped and the next lookup reports the error.
    if (auto again = renderers::resolve_renderer_id(registry_, req.renderer_id)) {
        const std::uint64_t window = again->renderer.avt_supports_set_next
                                         ? static_cast<std::uint64_t>(timings_.post_play_window.count())
                                         : 0;
        // With no recorded Play the elapsed time counts as 0 and the full window is waited. With
        // 400 ms elapsed of 1500, the sleep is 1100 ms.
        const std::uint64_t elapsed = track_end_.ms_since_play_uri(again->canonical_id).value_or(0);
        if (elapsed < window) {
            VLOG_INFO(kTarget, "[set_next_uri] post-Play delay {}ms for '{}' (elapsed since Play OK: {}ms)",
                      window - elapsed, again->renderer.name, elapsed);
            clock_.sleep_for(core::Millis(window - elapsed));
        }
    }
    // The sleep may have lasted over a second, so the strategy, settings and control URL are read
    // afresh.
    auto third = renderers::resolve_renderer_id(registry_, req.renderer_id);
    if (!third) return std::unexpected(third.error());
    renderers::Renderer r = third->renderer;
    {
        // The block ends the lock's scope before the stream is resolved and the renderer is
        // called. The settings go into the local copy r, not into the registry entry.
        auto t = registry_.lock_or_error();
        if (!t) return std::unexpected(t.error());
        renderers::apply_device_settings(r, (*t)->device_settings);
    }
    const std::uint16_t state_port = proxy_.app_state_proxy_port();
    std::uint16_t port = state_port;
    // The port the proxy is really bound to wins over the stored one: stored 8080 and live 9090
    // give 9090. A live port of 0 means there is none, and the stored port stays.
    if (const auto live = proxy_.live_bound_port(); live != 0) {
        if (state_port != 0 && state_port != live)
            VLOG_WARN(kTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}", state_port,
                      live);
        port = live;
    }
    PlaybackStrategy strategy = PlaybackStrategy::FullMetadataProxied;
    // A missing or unparsable stored strategy leaves the proxied full-metadata default.
    if (r.last_successful_strategy)
        if (auto s = parse_strategy_json_text(*r.last_successful_strategy)) strategy = *s;
    const PlaybackTrack track{req.uri,     req.title,     req.artist,       req.album,
                              req.art_url, req.format_id, req.duration_secs};
    auto payload = resolve_next_track_stream(strategy, r, track, proxy_, port, "2", false);
    if (!payload) return std::unexpected(payload.error());
    if (strategy == PlaybackStrategy::FullMetadataDirectUrl)
        VLOG_INFO(kTarget, "[set_next_uri] using known-good strategy {} — direct upstream URL (no LAN proxy)",
                  strategy_name(strategy));
    else if (req.uri.starts_with("https://"))
        VLOG_INFO(kTarget, "[set_next_uri] using strategy {} — HTTPS→HTTP proxy (reason=renderer profile)",
                  strategy_name(strategy));
    VLOG_INFO(kTarget, "[set_next_uri] DIDL ({}ch) strategy={}: {}", payload->metadata.size(),
              strategy_name(strategy), upnp::redact_urls(upnp::utf8_prefix(payload->metadata, 500)));
    // The metadata is itself XML and travels as text inside the SOAP argument, so it must be
    // escaped. The URL needs the same, as a bare & in a query would break the envelope.
    const std::string args =
        fmt::format("<InstanceID>0</InstanceID><NextURI>{}</NextURI><NextURIMetaData>{}</NextURIMetaData>",
                    upnp::xml_escape(payload->url), upnp::xml_escape(payload->metadata));
    VLOG_INFO(kTarget, "set_next_uri: renderer={} title={} artist={}", id, req.title, req.artist);
    if (auto st = control_.set_next(r.control_url, args, r.name); !st) return st;
    // The renderer already holds the track by now, so a lock that cannot be had, or an entry that
    // has vanished, skips the record without turning the call into a failure.
    if (auto t = registry_.lock_or_skip()) {
        auto it = (*t)->renderers.find(id);
        if (it != (*t)->renderers.end()) {
            auto& e = it->second;
            // payload->url is the address given to the renderer, while next_uri keeps the address
            // the caller asked for; the two differ when the stream is proxied.
            e.next_stream_url = payload->url;
            e.next_uri = req.uri;
            e.next_title = req.title;
            e.next_artist = req.artist;
            e.next_album = req.album;
            e.next_art_url = req.art_url;
            e.next_format_id = req.format_id;
            e.next_duration_secs = req.duration_secs;
        }
    }
    return {};
}

// Makes a single lookup with no retry and uses renderer_id itself as the registry key, without the
// canonical id that set_next_uri works with.
core::Status NextUriStaging::clear_next_uri(const std::string& renderer_id) {
    auto found = registry_.copy_renderer(renderer_id);
    if (!found) return std::unexpected(found.error());
    const auto& r = *found;
    if (!r.control_url) return core::fail("No AVTransport URL for this renderer");
    if (!r.gapless_enabled) {
        VLOG_INFO(kTarget, "[clear_next_uri] skipped — gapless disabled for {}", renderer_id);
        return {};
    }
    if (!r.avt_supports_set_next) {
        VLOG_INFO(kTarget, "[clear_next_uri] skipped — AVTransport SCPD has no SetNextAVTransportURI ({})",
                  r.name);
        return {};
    }
    // Empty NextURI and NextURIMetaData elements withdraw the track. If the command fails, the
    // staged fields stay, since the renderer may still hold it.
    if (auto st = control_.set_next(
            r.control_url, "<InstanceID>0</InstanceID><NextURI></NextURI><NextURIMetaData></NextURIMetaData>",
            r.name);
        !st)
        return st;
    if (auto t = registry_.lock_or_skip()) {
        auto it = (*t)->renderers.find(renderer_id);
        if (it != (*t)->renderers.end()) clear_staged_fields(it->second);
    }
    return {};
}

}  // namespace velmora::playback
