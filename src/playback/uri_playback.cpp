#include "playback/uri_playback.hpp"

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_log.hpp"
#include "core/elastic_call.hpp"
#include "core/log.hpp"
#include "core/run_here.hpp"
#include "playback/playback_engine.hpp"
#include "playback/playback_request.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/renderer_control.hpp"
#include "playback/setnext_boundary.hpp"
#include "playback/transport_advance_guard.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "upnp/soap.hpp"

namespace velmora::playback {
namespace {

constexpr const char* kTarget = "velmora_connector_core::commands";

std::string or_empty(const std::string& s) {
    return s.empty() ? "EMPTY" : s;
}

std::optional<renderers::Renderer> current_record(renderers::RendererState& registry, const std::string& id) {
    auto t = registry.lock_or_skip();
    if (!t) return std::nullopt;
    auto it = (*t)->renderers.find(id);
    if (it == (*t)->renderers.end()) return std::nullopt;
    return it->second;
}

// A plain advance is confirmed over AVTransport: only its families.
bool confirms_plain_advance(renderers::Family family) {
    switch (family) {
        case renderers::Family::Upnp:
        case renderers::Family::Raat:
        case renderers::Family::Orvanta:
            return true;
        case renderers::Family::OpenHome:
        case renderers::Family::Bluesound:
        case renderers::Family::LocalNative:
        case renderers::Family::Unknown:
            return false;
    }
    return false;
}

// Marks one play in flight for the owner's destructor.
struct InFlightMark {
    explicit InFlightMark(InFlight& f) : flight(f) { flight.enter(); }
    ~InFlightMark() { flight.leave(); }
    InFlightMark(const InFlightMark&) = delete;
    InFlightMark& operator=(const InFlightMark&) = delete;
    InFlight& flight;
};

}  // namespace

std::string seek_target(std::uint32_t s) {
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

UriPlayback::UriPlayback(renderers::RendererState& registry, PlaybackEngine& engine, RendererControl& control,
                         EndpointProbes& probes, StreamRegistrar& proxy, SteadyClock& clock,
                         DeviceClients devices, PlaybackFieldReport* field_report, PlayUriTimings timings)
    : registry_(registry),
      engine_(engine),
      control_(control),
      probes_(probes),
      proxy_(proxy),
      clock_(clock),
      devices_(devices),
      field_report_(field_report),
      timings_(timings),
      calls_(&engine.loop().calls()) {}

UriPlayback::~UriPlayback() {
    in_flight_.wait_idle();
}

core::Status UriPlayback::device_path_missing(std::string_view path) const {
    return core::fail(fmt::format("no {} client was given to this player", path));
}

core::Status UriPlayback::play_uri(const PlayUriRequest& req) {
    return core::run_here(awaited_play_uri(req));
}

boost::asio::awaitable<core::Status> UriPlayback::play_uri_on_loop(const PlayUriRequest& req) {
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    // The play runs to its end on the loop even when its caller is cancelled.
    auto play = boost::asio::co_spawn(engine_.loop().io(), awaited_play_uri(req),
                                      core::detached_from_caller_cancellation());
    co_return co_await std::move(play);
}

boost::asio::awaitable<core::Status> UriPlayback::awaited_play_uri(PlayUriRequest req) {
    const InFlightMark mark(in_flight_);
    const std::string& id = req.renderer_id;
    // The record as the play found it; read again only after a step that may
    // change it: an attempt (endpoints resolved), the strategies, the play.
    const auto snapshot = current_record(registry_, id);
    if (snapshot)
        if (auto refused = refuse_unreachable_loopback_stream(req.uri, *snapshot); !refused) {
            VLOG_WARN(kTarget, "play_uri: refused for {}: {}", id, refused.error().message);
            co_return refused;
        }
    const auto now = clock_.now();
    std::optional<std::pair<std::string, core::SteadyTime>> displaced;
    {
        auto t = inflight_uris_.lock_or_error();
        if (!t) co_return std::unexpected(t.error());
        auto it = (*t)->find(id);
        if (it != (*t)->end() && it->second.first == req.uri &&
            now - it->second.second < timings_.inflight_window) {
            VLOG_WARN(kTarget, "play_uri: DROPPED — identical uri already in flight for {} ({}ms ago)", id,
                      elapsed_ms(it->second.second, now));
            co_return core::Status{};
        }
        if (it != (*t)->end()) displaced = it->second;
        (**t)[id] = {req.uri, now};
    }
    {
        auto t = inflight_plays_.lock_or_error();
        if (!t) co_return std::unexpected(t.error());
        auto it = (*t)->find(id);
        if (it != (*t)->end()) {
            const auto age = elapsed_ms(it->second, now);
            if (now - it->second < timings_.inflight_window) {
                VLOG_WARN(kTarget, "play_uri: DROPPED — play already in flight for {} ({}ms ago)", id, age);
                // A skip must not be lost silently, nor leave its URI behind as in flight.
                if (auto u = inflight_uris_.lock_or_error()) {
                    if (displaced)
                        (**u)[id] = *displaced;
                    else
                        (*u)->erase(id);
                }
                co_return core::fail(fmt::format(
                    "play_uri: another play is starting on {} — this request was not started", id));
            }
            VLOG_WARN(kTarget, "play_uri: stale pending entry for {} ({}ms) — overriding", id, age);
        }
        (**t)[id] = now;
    }
    if (devices_.exclusive)
        co_await core::on_elastic_pool_or_here(calls_, [this] {
            devices_.exclusive->exclusive_stop();
            return true;
        });
    const bool plain_advance_pending = engine_.advance_generations().clear_setnext_generation(id).has_value();

    const std::string name = snapshot ? snapshot->name : id;
    const std::string ip = snapshot ? snapshot->ip : std::string();
    core::write_diagnostic_event("info", "transport", fmt::format("play_uri → {}", name),
                                 core::Json{{"command", "play_uri"},
                                            {"renderer", name},
                                            {"ip", ip},
                                            {"title", req.title},
                                            {"artist", req.artist},
                                            {"url_length", req.uri.size()},
                                            {"format_id", req.format_id},
                                            {"duration_secs", req.duration_secs}});
    // One await per statement, none in a condition: g++ 12 miscompiles those.
    const auto stopped = co_await stop_previous_renderer(id);
    if (!stopped) co_return stopped;
    engine_.monitors().abort_transport_monitors("play_uri URI load");

    core::Status result = core::fail("play_uri: no attempt ran");
    for (std::size_t n = 0; n < timings_.attempt_pauses.size(); ++n) {
        if (timings_.attempt_pauses[n].count() > 0) co_await clock_.wait_for(timings_.attempt_pauses[n]);
        auto attempt = play_uri_inner(req, n == 0 ? snapshot : current_record(registry_, id));
        result = co_await std::move(attempt);
        if (result || classify_playback_error(result.error()) != 0 || n + 1 == timings_.attempt_pauses.size())
            break;
        VLOG_WARN(kTarget, "play_uri: transient failure attempt {} for {} — retrying: {}", n + 1, id,
                  result.error().message);
    }

    // The play may have changed the record (endpoints, family): the rest reads it as the play left it.
    const auto played = current_record(registry_, id);
    if (field_report_ && played)
        field_report_->record_outcome(*played, result.has_value(), result ? "" : result.error().message);
    if (auto t = inflight_plays_.lock_or_error()) (*t)->erase(id);
    if (auto t = inflight_uris_.lock_or_error()) (*t)->erase(id);

    if (played && played->transport_type == renderers::Family::LocalNative)
        report_exclusive_outcome(req, result);
    if (result) start_watchers(req);

    if (plain_advance_pending && played && confirms_plain_advance(played->transport_type.family()))
        engine_.plain_advance().spawn_plain_advance_confirm(
            id, played->control_url,
            PlaybackTrack{req.uri, req.title, req.artist, req.album, req.art_url, req.format_id,
                          req.duration_secs});
    co_return result;
}

boost::asio::awaitable<core::Status> UriPlayback::stop_previous_renderer(const std::string& id) {
    std::optional<std::string> previous_id;
    std::optional<renderers::Renderer> previous;
    {
        auto t = registry_.lock_or_error();
        if (!t) co_return std::unexpected(t.error());
        const auto& active = (*t)->active_renderer_id;
        if (!active || *active == id) co_return core::Status{};
        previous_id = *active;
        auto it = (*t)->renderers.find(*active);
        if (it != (*t)->renderers.end()) previous = it->second;
    }
    if (field_report_) field_report_->close_listening(*previous_id);
    if (!previous) co_return core::Status{};
    VLOG_INFO(kTarget, "play_uri: zone switch — stopping previous renderer (type={})",
              previous->transport_type.text());
    // The device clients block: a call thread.
    auto st = co_await core::on_elastic_pool_or_here(calls_, [&]() -> core::Status {
        switch (previous->transport_type.family()) {
            case renderers::Family::Bluesound:
                return devices_.bluesound ? devices_.bluesound->stop(previous->ip)
                                          : device_path_missing("Bluesound");
            case renderers::Family::Unknown:
                return renderers::unknown_family(previous->name, previous->transport_type);
            case renderers::Family::Upnp:
            case renderers::Family::OpenHome:
            case renderers::Family::Raat:
            case renderers::Family::Orvanta:
            case renderers::Family::LocalNative:
                break;
        }
        if (previous->control_url.has_value()) return control_.stop(previous->control_url);
        if (previous->openhome_playlist_url.has_value())
            return control_.openhome_stop(previous->openhome_playlist_url);
        return {};
    });
    if (!st) VLOG_WARN(kTarget, "play_uri: failed to stop previous renderer: {}", st.error().message);
    co_return core::Status{};
}

void UriPlayback::report_exclusive_outcome(const PlayUriRequest& req, const core::Status& result) {
    const std::string& id = req.renderer_id;
    const auto format = exclusive_stream_format(req.uri, req.format_id);
    ExclusiveFormatTransition shown{format.sample_rate, format.bit_depth, false};
    if (devices_.exclusive)
        if (auto recorded = devices_.exclusive->last_exclusive_transition()) shown = *recorded;
    if (result) {
        engine_.events().emit_exclusive_playback_started(id, shown.sample_rate, shown.bit_depth,
                                                         shown.format_changed);
    } else {
        engine_.events().emit_exclusive_playback_start_failed(id, result.error().message, shown.sample_rate,
                                                              shown.bit_depth, shown.format_changed);
        engine_.events().emit_transport_state_changed(id, "STOPPED");
    }
}

void UriPlayback::start_watchers(const PlayUriRequest& req) {
    const std::string& id = req.renderer_id;
    engine_.track_end().mark_play_uri_time(id);
    std::optional<renderers::DeviceUrl> control_url;
    renderers::TransportType transport;
    {
        auto t = registry_.lock_or_error();
        if (!t) {
            // The renderer plays: answering an error would make the page retry a
            // track that is already playing; only its watcher is missing.
            VLOG_WARN(kTarget,
                      "play_uri: {} plays but the state lock is poisoned — transport monitor not started",
                      id);
            return;
        }
        (*t)->active_renderer_id = id;
        // The renderer now plays a stream: a seek reload must not fall back
        // to the library file it played before.
        (*t)->local_file_tracks.erase(id);
        auto it = (*t)->renderers.find(id);
        if (it != (*t)->renderers.end()) {
            auto& r = it->second;
            clear_staged_fields(r);
            control_url = r.control_url;
            transport = r.transport_type;
        }
    }
    if (control_url) {
        engine_.monitors().start_transport_monitor({id, control_url, req.duration_secs,
                                                    renderers::is_non_avtransport_renderer(id, transport),
                                                    false});
        engine_.track_end().clear_track_end_marks(id);
    } else if (transport == renderers::Family::LocalNative) {
        engine_.monitors().start_exclusive_evidence_monitor(id, req.duration_secs);
        engine_.track_end().clear_track_end_marks(id);
    }
}

boost::asio::awaitable<core::Status> UriPlayback::play_uri_inner(const PlayUriRequest& req,
                                                                 std::optional<renderers::Renderer> record) {
    const std::string& id = req.renderer_id;
    VLOG_INFO(kTarget, "[play_uri_inner] START renderer_id={}, uri={}", id, upnp::redact_urls(req.uri));
    if (!record) {
        // A poisoned lock answers its own error rather than "not found".
        if (auto t = registry_.lock_or_error(); !t) co_return std::unexpected(t.error());
        VLOG_WARN(kTarget, "[play_uri_inner] EARLY EXIT: renderer {} not found in state", id);
        co_return renderers::renderer_not_found(id);
    }
    renderers::Renderer& r = *record;
    VLOG_INFO(
        kTarget,
        "[play_uri_inner] Found renderer: name='{}', transport_type='{}', avt_url='{}', oh_playlist='{}', "
        "can_play={}, ip={}",
        r.name, r.transport_type.text(), or_empty(renderers::url_text(r.control_url)),
        or_empty(renderers::url_text(r.openhome_playlist_url)), r.can_play, r.ip);
    VLOG_INFO(kTarget, "[play_uri_inner] manufacturer='{}', model='{}', sink_protocols={}", r.manufacturer,
              r.model, r.sink_protocols.size());
    VLOG_INFO(kTarget, "play_uri: title={} artist={} format_id={} duration={}s", req.title, req.artist,
              req.format_id, req.duration_secs);
    // The device clients and the endpoint probes block: call threads.
    switch (r.transport_type.family()) {
        case renderers::Family::LocalNative:
            co_return co_await core::on_elastic_pool_or_here(calls_,
                                                             [&] { return play_local_native(req, r); });
        case renderers::Family::Unknown:
            co_return renderers::unknown_family(r.name, r.transport_type);
        case renderers::Family::Upnp:
        case renderers::Family::OpenHome:
        case renderers::Family::Raat:
        case renderers::Family::Orvanta:
        case renderers::Family::Bluesound:
            break;
    }
    const renderers::TransportType discovered_transport = r.transport_type;
    if (!r.control_url && !r.openhome_playlist_url && r.transport_type != renderers::Family::Bluesound) {
        auto ep = co_await core::on_elastic_pool_or_here(calls_, [&] {
            return resolve_playback_endpoints(registry_, probes_, clock_,
                                              {id,
                                               {r.control_url, r.openhome_playlist_url, r.transport_type},
                                               discovered_transport,
                                               r.name,
                                               r.ip,
                                               "[play_uri_inner]",
                                               r.raat_port});
        });
        if (!ep) co_return std::unexpected(ep.error());
        r.control_url = ep->control_url;
        r.openhome_playlist_url = ep->openhome_playlist_url;
        r.transport_type = ep->transport_type;
    }
    if (r.openhome_playlist_url.has_value() && !r.control_url)
        co_return co_await core::on_elastic_pool_or_here(calls_, [&] { return play_openhome(r, req); });
    if (r.transport_type == renderers::Family::Bluesound)
        co_return co_await core::on_elastic_pool_or_here(calls_, [&] { return play_bluesound(r, req); });

    const PlaybackTrack track{req.uri,     req.title,     req.artist,       req.album,
                              req.art_url, req.format_id, req.duration_secs};
    auto label = co_await engine_.strategies().awaited_run_playback_strategies(id, track);
    if (!label) co_return std::unexpected(label.error());
    VLOG_INFO(kTarget, "[play_uri_inner] retry engine succeeded: {}", *label);
    // The strategies may have refreshed the control URL: read as they left it.
    std::optional<renderers::DeviceUrl> control_url;
    if (auto after = current_record(registry_, id)) control_url = after->control_url;
    co_await seek_after_start(req, control_url);
    if (auto reason = split_set_uri_suppressed_marker(*label)) {
        VLOG_INFO(kTarget,
                  "[play_uri_inner] SUCCESS — renderer '{}' ({}) SetURI skipped after current-URI equality "
                  "verified "
                  "reason={} (strategy: {})",
                  r.name, id, *reason, *label);
        co_return core::Status{};
    }
    if (!control_url) {
        VLOG_INFO(kTarget, "[play_uri_inner] SUCCESS — renderer '{}' ({}) (strategy: {})", r.name, id,
                  *label);
        co_return core::Status{};
    }
    const auto st = co_await control_.awaited_transport_state(control_url);
    if (st)
        VLOG_INFO(kTarget, "[play_uri_inner] SUCCESS — renderer '{}' ({}) GetTransportInfo={} (strategy: {})",
                  r.name, id, *st, *label);
    else
        VLOG_WARN(
            kTarget,
            "[play_uri_inner] SUCCESS — renderer '{}' ({}) strategy: {} (GetTransportInfo unavailable: {})",
            r.name, id, *label, st.error().message);
    co_return core::Status{};
}

std::uint16_t UriPlayback::proxy_port() {
    std::uint16_t port = proxy_.app_state_proxy_port();
    if (const auto live = proxy_.live_bound_port(); live != 0) {
        if (port != 0 && port != live)
            VLOG_WARN(kTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}", port, live);
        port = live;
    }
    return port;
}

core::Status UriPlayback::play_local_native(const PlayUriRequest& req, const renderers::Renderer& r) {
    const std::string& id = req.renderer_id;
    VLOG_INFO(kTarget, "[play_uri_inner] local-native exclusive path for '{}' — skipping UPnP", r.name);
    if (!devices_.exclusive) return device_path_missing("Local exclusive");
    const auto format = exclusive_stream_format(req.uri, req.format_id);
    const bool dsd = is_dsd_source(proxy_, req.uri, format.sample_rate);
    if (auto st = devices_.exclusive->start_local_native_exclusive(req.uri, r, format.sample_rate,
                                                                   format.bit_depth, dsd);
        !st)
        return st;
    if (auto t = registry_.lock_or_skip()) (*t)->active_renderer_id = id;
    return {};
}

core::Status UriPlayback::play_bluesound(const renderers::Renderer& r, const PlayUriRequest& req) {
    const auto port = proxy_port();
    VLOG_INFO(kTarget, "[play_uri_inner] Taking BLUESOUND path for '{}' → {}", r.name, r.ip);
    VLOG_INFO(kTarget,
              "[BS:DIAG] renderer_id='{}'  renderer_name='{}'  ip={}  proxy_port={}  FORCE_DIRECT={}",
              req.renderer_id, r.name, r.ip, port, true);
    if (!devices_.bluesound) return device_path_missing("Bluesound");
    if (auto st = devices_.bluesound->clear_queue(r.ip))
        VLOG_INFO(kTarget, "[play_uri_inner] Bluesound queue cleared for '{}'", r.name);
    else
        VLOG_DEBUG(kTarget, "Bluesound queue clear non-critical: {}", st.error().message);
    VLOG_INFO(kTarget, "[BS:DIAG] URL_TYPE=FORCE_DIRECT — raw Qobuz URL, no proxy, no rewrite");
    // The player gets the page's URL exactly as given.
    const std::string& effective = req.uri;
    VLOG_INFO(kTarget, "[BS:DIAG] original_uri prefix: {}",
              upnp::redact_urls(upnp::utf8_prefix(req.uri, 50)));
    VLOG_INFO(kTarget, "[BS:DIAG] effective_url prefix: {}",
              upnp::redact_urls(upnp::utf8_prefix(effective, 60)));
    if (auto st =
            devices_.bluesound->play_url(r.ip, effective, req.title, req.artist, req.album, req.art_url);
        !st)
        return st;
    if (req.start_seconds && *req.start_seconds >= 2) {
        VLOG_INFO(kTarget, "play_uri: Bluesound seek to {}s after play confirmed", *req.start_seconds);
        if (auto st = devices_.bluesound->seek(r.ip, *req.start_seconds); !st)
            VLOG_WARN(kTarget, "play_uri: Bluesound seek failed: {}", st.error().message);
    }
    return {};
}

core::Status UriPlayback::play_openhome(const renderers::Renderer& r, const PlayUriRequest& req) {
    VLOG_INFO(kTarget, "[play_uri_inner] Taking OPENHOME path for '{}' → {}", r.name,
              renderers::url_text(r.openhome_playlist_url));
    const std::uint16_t port = proxy_port();
    std::string uri = req.uri;
    if (req.uri.starts_with("https://") && port != 0) {
        if (auto lan = own_tunnel_shortcut(req.uri, r.ip, port)) {
            VLOG_INFO(kTarget, "[OpenHome] Own-tunnel shortcut (no double-hop)");
            uri = *lan;
        } else {
            const auto spec = proxy::ProxiedStreamSpec::make(r.name, r.ip, r.manufacturer, r.model,
                                                             r.transport_type, r.id, r.control_url, port);
            auto url = proxy_.register_network_stream(req.uri, r.ip, port, spec);
            if (!url) return std::unexpected(url.error());
            if (*url) {
                uri = **url;
                VLOG_INFO(kTarget, "[OpenHome] HTTPS→HTTP proxy: {}", upnp::redact_urls(uri));
            }
        }
    }
    const PlaybackTrack track{uri,         req.title,     req.artist,       req.album,
                              req.art_url, req.format_id, req.duration_secs};
    PlaybackRequest request;
    request.format_id = req.format_id;
    // Lossy streams state no bit depth; every other format states its own.
    const std::string didl = full_didl_for(track, request, uri, "1", "http-get:*:audio/flac:*", "");
    VLOG_INFO(kTarget, "[play_uri_inner:openhome] DIDL ({}ch): {}", didl.size(),
              upnp::redact_urls(upnp::utf8_prefix(didl, 500)));
    if (auto st = control_.openhome_play_single_track(r.openhome_playlist_url, uri, didl); !st)
        return core::fail(fmt::format("OpenHome playback failed: {}", st.error().message), st.error().code);
    if (req.start_seconds && *req.start_seconds >= 2) {
        VLOG_INFO(kTarget, "[OpenHome] Seeking to {}s after play", *req.start_seconds);
        if (auto st = control_.openhome_seek(r.openhome_playlist_url, *req.start_seconds); !st)
            VLOG_WARN(kTarget, "[OpenHome] Seek failed: {}", st.error().message);
    }
    if (auto t = registry_.lock_or_skip()) (*t)->active_renderer_id = req.renderer_id;
    return {};
}

std::optional<std::string> UriPlayback::own_tunnel_shortcut(const std::string& uri,
                                                            const std::string& renderer_ip,
                                                            std::uint16_t proxy_port) {
    const auto tunnel = proxy_.tunnel_url();
    if (!tunnel || tunnel->empty()) return std::nullopt;
    const std::string prefix = *tunnel + "/stream/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view rest = std::string_view(uri).substr(prefix.size());
    const std::string id(rest.substr(0, rest.find('/')));
    if (id.empty()) return std::nullopt;
    const auto session = proxy_.session(id);
    if (!session) return std::nullopt;
    const auto path = proxy::strip_file_url_prefix(session->source_url);
    if (!path) return std::nullopt;
    VLOG_INFO(kTarget, "[tunnel-shortcut] Resolved own tunnel session {} to local file", id);
    auto lan = proxy_.register_local_file_stream(*path, renderer_ip, proxy_port);
    if (!lan) return std::nullopt;
    return *lan;
}

boost::asio::awaitable<void> UriPlayback::seek_after_start(const PlayUriRequest& req,
                                                           std::optional<renderers::DeviceUrl> control_url) {
    if (!req.start_seconds || *req.start_seconds < 2) co_return;
    if (!control_url) co_return;
    co_await wait_until_position_moves(control_url);
    const auto target = seek_target(*req.start_seconds);
    for (std::uint32_t n = 1; n <= timings_.seek_attempts; ++n) {
        auto st = co_await control_.awaited_seek(control_url, target);
        if (st) {
            VLOG_INFO(kTarget, "play_uri: seek to {} succeeded (attempt {})", target, n);
            co_return;
        }
        VLOG_WARN(kTarget, "play_uri: seek to {} failed (attempt {}): {}", target, n, st.error().message);
        if (n < timings_.seek_attempts) co_await clock_.wait_for(timings_.seek_retry);
    }
}

// PLAYING is reported as soon as the renderer accepted Play; one that is
// still prerolling drops a seek without a fault, so the seek waits for the
// position to leave zero.
boost::asio::awaitable<void> UriPlayback::wait_until_position_moves(
    const std::optional<renderers::DeviceUrl>& control_url) {
    const auto deadline = clock_.now() + timings_.seek_ready_limit;
    while (true) {
        auto pos = co_await control_.awaited_position_info(control_url);
        if (pos && pos->rel_time_ms > 0) co_return;
        if (clock_.now() + timings_.seek_ready_poll > deadline) {
            VLOG_WARN(kTarget, "play_uri: position still at the start after {}ms — seeking anyway",
                      timings_.seek_ready_limit.count());
            co_return;
        }
        co_await clock_.wait_for(timings_.seek_ready_poll);
    }
}

}  // namespace velmora::playback
