/*
 * Plays one local file on a chosen output: it checks the file, registers it as a stream session
 * with the proxy, and starts the output on the session's URL. awaited_play_local_file first has
 * prepare_play do the blocking checks, which give either a finished answer (an error, or a start
 * already made there) or a Route that upnp_start carries on with. The renderer registry is shared,
 * so upnp_start works from a copied record and drops its lock before it awaits the renderer.
 * Monitors and now-playing records are set once a start has succeeded.
 */
#include "playback/local_file_playback.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/audio_mime.hpp"
#include "core/deadline_runner.hpp"
#include "core/diagnostic_log.hpp"
#include "core/elastic_call.hpp"
#include "core/log.hpp"
#include "core/run_here.hpp"
#include "core/runtime.hpp"
#include "platform/shares/mapped_drives.hpp"
#include "playback/playback_engine.hpp"
#include "playback/playback_lookups.hpp"
#include "playback/playback_request.hpp"
#include "proxy/local_server.hpp"
#include "proxy/sessions.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "upnp/control_url_await.hpp"
#include "upnp/didl.hpp"

namespace velmora::playback {

namespace {
constexpr const char* kTarget = "velmora_connector_core::commands::play_local_file";
constexpr const char* kRegisterTarget = "velmora_connector_core::commands::register_file_url";
constexpr const char* kShareUnavailable = "file unavailable — check that your music share is connected";
// The path's display label on the page: ALSA in place of WASAPI.
constexpr const char* kExclusiveLabel = "ALSA Exclusive";

// The ids are compared exactly; another spelling such as "Local" is taken for a renderer id and
// looked up in the registry.
bool is_this_computer(std::string_view id) {
    return id == "local" || id == "this-computer" || id == "this_computer";
}

// Writes an absent value as JSON null, so the key stays present in the logged event.
core::Json nullable(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
template <class T>
core::Json nullable_num(const std::optional<T>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

// Arguments by camelCase key, else snake_case; absent and null read as none.
const core::Json* arg(const core::Json& args, std::string_view camel, std::string_view snake) {
    // The snake_case key is tried only when the camelCase key is missing: a camelCase key that
    // holds null already reads as none. The returned pointer looks into args and must not outlive
    // them.
    if (!args.is_object()) return nullptr;
    auto it = args.find(camel);
    if (it == args.end()) it = args.find(snake);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

// Keeps three cases apart: an error for a value that is not a string, an empty optional for an
// absent one, and the text itself, which may be empty.
core::Result<std::optional<std::string>> text_arg(const core::Json& args, std::string_view camel,
                                                  std::string_view snake) {
    auto* v = arg(args, camel, snake);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return core::fail(fmt::format("invalid {}", camel));
    return std::optional<std::string>(v->get<std::string>());
}

template <class T>
core::Result<std::optional<T>> uint_arg(const core::Json& args, std::string_view camel,
                                        std::string_view snake) {
    auto* v = arg(args, camel, snake);
    if (!v) return std::optional<T>{};
    // JSON integers are held signed or unsigned. A signed one is accepted only if it is not
    // negative, because reading -1 as uint64 below would give a huge number. 44100.0 is held as a
    // float and is refused.
    if (!v->is_number_integer() ||
        (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0))
        return core::fail(fmt::format("invalid {}", camel));
    const auto n = v->get<std::uint64_t>();
    // The limit is that of T, so the cast below cannot cut a value: 300 for an 8-bit depth is
    // above 255 and is refused, not stored as 44.
    if (n > std::numeric_limits<T>::max()) return core::fail(fmt::format("invalid {}", camel));
    return std::optional<T>(static_cast<T>(n));
}
}  // namespace

core::Result<LocalFilePlayRequest> local_file_request_from_args(const core::Json& args) {
    LocalFilePlayRequest req;
    // Ties a pair of keys to the field it fills, so one loop reads all the texts. The out pointers
    // refer to req, which lives until the function returns.
    struct Text {
        const char *camel, *snake;
        std::string* out;
    };
    // The file and the renderer are required; the tags default to empty and
    // the duration to 0, as for every other command of this road.
    for (const Text& t :
         {Text{"filePath", "file_path", &req.file_path}, Text{"rendererId", "renderer_id", &req.renderer_id},
          Text{"title", "title", &req.title}, Text{"artist", "artist", &req.artist},
          Text{"album", "album", &req.album}}) {
        auto v = text_arg(args, t.camel, t.snake);
        if (!v) return std::unexpected(v.error());
        // The field's address tells the required entries from the optional ones. Only absence is
        // refused here; an empty string passes.
        if (!*v && (t.out == &req.file_path || t.out == &req.renderer_id))
            return core::fail(fmt::format("missing {}", t.camel));
        *t.out = std::move(*v).value_or("");
    }
    auto duration = uint_arg<std::uint32_t>(args, "durationSecs", "duration_secs");
    if (!duration) return std::unexpected(duration.error());
    req.duration_secs = duration->value_or(0);
    auto art = text_arg(args, "artworkId", "artwork_id");
    auto rate = uint_arg<std::uint32_t>(args, "sampleRate", "sample_rate");
    auto depth = uint_arg<std::uint8_t>(args, "bitDepth", "bit_depth");
    auto channels = uint_arg<std::uint16_t>(args, "channelCount", "channel_count");
    auto size = uint_arg<std::uint64_t>(args, "fileSize", "file_size");
    // The values are read first and tested afterwards, so with several bad ones the first in this
    // order is reported: artwork, rate, depth, channels, size.
    if (!art) return std::unexpected(art.error());
    if (!rate) return std::unexpected(rate.error());
    if (!depth) return std::unexpected(depth.error());
    if (!channels) return std::unexpected(channels.error());
    if (!size) return std::unexpected(size.error());
    req.artwork_id = *art;
    req.sample_rate = *rate;
    req.bit_depth = *depth;
    req.channel_count = *channels;
    req.file_size = *size;
    return req;
}

// --- the stream proxy ------------------------------------------------------

std::uint16_t ProxyLocalFileStreams::state_proxy_port() {
    // Port 0 stands for none, the same meaning the callers give to the live port.
    return state_.proxy_port().value_or(0);
}
std::uint16_t ProxyLocalFileStreams::live_bound_port() {
    return server_.port();
}
void ProxyLocalFileStreams::sync_app_state_proxy_port() {
    proxy::sync_app_state_proxy_port(state_, server_.port());
}
// Passes on only the error of ensure_running; network_path reads the port afterwards through
// live_bound_port.
core::Status ProxyLocalFileStreams::ensure_stream_proxy_running(core::Millis limit) {
    auto r = server_.ensure_running(state_, limit);
    if (!r) return std::unexpected(r.error());
    return {};
}
// Adds what the session needs from the running server: its keys, the primary LAN address and the
// session watch. The calls below pair an empty renderer_ip with the Browser consumer, and a
// renderer's own address with Network.
core::Result<std::string> ProxyLocalFileStreams::register_local_file_stream(
    const std::string& path, std::string_view renderer_ip, std::uint16_t port, proxy::StreamConsumer consumer,
    std::optional<proxy::TranscodeKind> transcode) {
    return proxy::register_local_file_stream(*sessions_, server_.keys(), server_.primary_lan(),
                                             server_.network_session_watch(), path, renderer_ip, port,
                                             consumer, transcode);
}
std::optional<std::string> ProxyLocalFileStreams::cover_url(const std::optional<std::string>& cover_key,
                                                            std::string_view renderer_ip,
                                                            std::uint16_t port) {
    return renderer_cover_url(server_.keys(), server_.primary_lan(), cover_key, renderer_ip, port);
}
void ProxyLocalFileStreams::note_stream_session_renderer(const std::string& session_id,
                                                         const std::string& renderer_ip) {
    proxy::bind_session_consumer(*sessions_, server_.network_session_watch(), session_id, renderer_ip);
}
void ProxyLocalFileStreams::network_renderer_fetch_check(const std::string& session_id,
                                                         const std::string& renderer_ip,
                                                         std::optional<std::string> stream_host,
                                                         proxy::ProxiedStreamSpec spec) {
    server_.start_fetch_watch(session_id, renderer_ip, std::move(stream_host), spec);
}

// --- the commands ----------------------------------------------------------

struct LocalFilePlayback::Route {
    std::string renderer_id;
    // A copy of the registry's record, so the start can use it without the lock while the registry
    // changes.
    renderers::Renderer snapshot;
    renderers::FormatRouting decision;
    bool is_dsd_file = false;
    bool advertises_dsd = false;
    std::uint16_t port = 0;
    // Stays empty on the exclusive path, which registers a session of its own.
    std::string url;
    std::string transport_label;
    proxy::ProxiedStreamSpec spec;
};

// Without an avtransport peer, io_ falls back to the object's own blocking_io_. The other peers
// are tested for null where they are used, so a player without a catalog, health, remount, output
// or report peer still runs.
LocalFilePlayback::LocalFilePlayback(core::Runtime& runtime, renderers::RendererState& registry,
                                     PlaybackEngine& engine, LocalFileStreams& streams,
                                     core::LibraryFileGate& files, SteadyClock& clock, LocalFilePeers peers,
                                     LocalFileTimings timings)
    : runtime_(runtime),
      registry_(registry),
      engine_(engine),
      streams_(streams),
      files_(files),
      clock_(clock),
      peers_(peers),
      timings_(std::move(timings)),
      io_(peers.avtransport ? *peers.avtransport : static_cast<upnp::AvTransportIo&>(blocking_io_)),
      calls_(&engine.loop().calls()),
      probes_("file-probe", timings_.probe_threads) {}

LocalFilePlayback::~LocalFilePlayback() {
    // Blocks until the plays that entered in_flight_ have left: a play on the loop keeps running
    // after its caller is cancelled, and still uses this object's members.
    in_flight_.wait_idle();
}

// The probe gives an empty optional when it had no answer, and that goes back as it is, with no
// remount. Only an answered failure that counts as an offline source leads to one remount and one
// second probe, so there are at most two probes.
template <class Probe>
std::optional<core::Result<LocalFileProbe>> LocalFilePlayback::play_time_remount(const std::string& path,
                                                                                 const char* caller,
                                                                                 Probe probe) {
    auto first = probe();
    if (!first || *first || !is_source_offline_error(path, first->error()) || !peers_.remount) return first;
    VLOG_INFO(kTarget, "[{}] network share unreachable — attempting play-time remount for {}", caller, path);
    // After a failed remount the first probe's error is returned, so the caller hears about the
    // file and not about the remount.
    if (auto m = peers_.remount->remount_share_for(path); !m) return first;
    return probe();
}

core::Result<LocalFileProbe> LocalFilePlayback::play_time_remount(const std::string& path,
                                                                  const char* caller) {
    // The dereference relies on the lambda, which wraps a probe without a time limit and so gives
    // an answer each time.
    return *play_time_remount(path, caller, [&] { return std::optional(probe_local_file(path)); });
}

// Each probe runs on the deadline runner, counted against the file system
// that holds the file; this caller stops waiting at the bound, and a probe
// still blocked keeps its runner thread, never one of a shared pool.
std::optional<core::Result<LocalFileProbe>> LocalFilePlayback::probe_within_bound(const std::string& path) {
    // Calls are counted by mount point, so files on one stuck share add up to one source. A path
    // without a known mount is its own source.
    const auto mount = platform::mount_point_for_path(path);
    const core::HelperCall call{.source = "file:" + (mount ? mount->string() : path)};
    // The path is captured by value because the probe can outlive this call once the wait is given
    // up.
    auto r = core::run_on_helpers_coded<core::Result<LocalFileProbe>>(
        probes_, [path]() -> core::IoResult<core::Result<LocalFileProbe>> { return probe_local_file(path); },
        timings_.transport_probe_bound, call);
    if (r) return std::move(*r);
    // A lost worker counts as an answer, though a failed one. A time-out, or a probe that could
    // not be started, gives the empty optional that bounded_probe turns into the share text.
    if (r.error().code == core::kIoWorkerGoneCode) return core::fail("file probe task failed: no answer");
    if (r.error().code == core::kIoTimedOutCode)
        VLOG_WARN(kTarget, "[play_local_file] file probe timed out after {}s for {}",
                  std::chrono::duration_cast<std::chrono::seconds>(timings_.transport_probe_bound).count(),
                  path);
    else
        VLOG_WARN(kTarget, "[play_local_file] file probe not started for {}: {}", path, r.error().message);
    return std::nullopt;
}

core::Result<LocalFileProbe> LocalFilePlayback::bounded_probe(const std::string& path) {
    // The bound holds for one probe, so with a remount in between the wait can reach twice
    // transport_probe_bound plus the time of the remount.
    auto answered = play_time_remount(path, "play_local_file", [&] { return probe_within_bound(path); });
    if (!answered) return core::fail(kShareUnavailable);
    auto r = std::move(*answered);
    if (!r) {
        const std::string& code = r.error().code;
        // Offline, missing and unreachable files get the same share text; other errors go back
        // unchanged for the caller to map.
        if (is_source_offline_error(path, r.error()) || code == kFileNotFound ||
            code == kNetworkShareUnreachable)
            return core::fail(kShareUnavailable);
    }
    return r;
}

core::Result<LocalFilePlayResult> LocalFilePlayback::play_local_file(const LocalFilePlayRequest& req,
                                                                     bool via_local_transport) {
    // The blocking form runs the same coroutine that play_local_file_on_loop spawns, so both take
    // the same steps.
    return core::run_here(awaited_play_local_file(req, via_local_transport));
}

boost::asio::awaitable<core::Result<LocalFilePlayResult>> LocalFilePlayback::play_local_file_on_loop(
    const LocalFilePlayRequest& req, bool via_local_transport) {
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    // The play runs to its end on the loop even when its caller is cancelled.
    auto play = boost::asio::co_spawn(engine_.loop().io(), awaited_play_local_file(req, via_local_transport),
                                      core::detached_from_caller_cancellation());
    co_return co_await std::move(play);
}

boost::asio::awaitable<core::Result<LocalFilePlayResult>> LocalFilePlayback::awaited_play_local_file(
    LocalFilePlayRequest req, bool via_local_transport) {
    // Counted before the first wait and left by the guard on each way out, so the destructor waits
    // for this play until its body is done. The request is taken by value because a detached play
    // may outlast the caller's copy.
    in_flight_.enter();
    struct Leave {
        InFlight& flight;
        ~Leave() { flight.leave(); }
    } leave{in_flight_};
    // The checks touch files, shares and the proxy: a call thread, not the loop.
    auto prepared = co_await core::on_elastic_pool_or_here(
        calls_, [&] { return prepare_play(req, via_local_transport); });
    // A result here means that the play is already decided, well or badly; only a Route leads on
    // to the UPnP steps.
    if (auto* answer = std::get_if<core::Result<LocalFilePlayResult>>(&prepared))
        co_return std::move(*answer);
    co_return co_await upnp_start(req, std::get<Route>(prepared));
}

// The order of the checks matters. The catalog gate refuses before the file is touched, the probe
// comes before the other calls that could hang on a dead share, and the library gate comes last,
// so that both kinds of output start from the path it resolved.
LocalFilePlayback::Prepared LocalFilePlayback::prepare_play(const LocalFilePlayRequest& req,
                                                            bool via_local_transport) {
    const std::string& path = req.file_path;
    if (peers_.catalog)
        if (auto refusal = peers_.catalog->provisional_catalog_gate("play")) return core::fail(*refusal);
    VLOG_INFO(kTarget, "[play_local_file] CALLED — file={} renderer={} title={}", path, req.renderer_id,
              req.title);
    // Read here for the log event only; the paths below read the ports again before they use one.
    const std::uint16_t state_port = streams_.state_proxy_port();
    const std::uint16_t live = streams_.live_bound_port();
    core::diag_info("playback", "play_local_file entry",
                    core::Json{{"renderer_id", req.renderer_id},
                               {"file_path_truncated", truncate_tail(path, 120)},
                               {"has_proxy_port", state_port != 0},
                               {"proxy_port", live != 0 ? live : state_port},
                               {"live_proxy_port", live}});

    // The local transport gets the bounded probe and its share text; other callers wait as long as
    // the file system takes.
    auto probe = via_local_transport ? bounded_probe(path) : play_time_remount(path, "play_local_file");
    if (!probe) {
        record_local_file_play_result(false, std::nullopt, probe.error().text());
        return core::fail(map_share_error_message(path, probe.error()));
    }
    core::diag_info("playback", "play_local_file file probe",
                    core::Json{{"exists", probe->exists},
                               {"readable", probe->readable},
                               {"size_bytes", nullable_num(probe->size_bytes)},
                               {"elapsed_ms", probe->elapsed_ms}});

    // Runs after the probe has succeeded, so an offline mark changes nothing but the log: a file
    // that opened is played regardless.
    if (peers_.health && peers_.health->enabled()) {
        if (auto r = peers_.health->classify_play_failure(path)) {
            std::optional<core::Json> parsed;
            // Parsed without exceptions, since the reason need not be JSON. Text that does not
            // parse leaves the optional empty, and the name falls back to the unknown one.
            if (auto j = core::Json::parse(*r, nullptr, false); !j.is_discarded()) parsed = std::move(j);
            const std::string name = source_name_or_unknown(health_entry_source_name(std::move(parsed)));
            VLOG_INFO(
                kTarget,
                "[play_local_file] source marked offline but file opened (FDA OK) — proceeding; stale health "
                "state for {}",
                name);
            core::diag_info("playback", "source health gate overridden — file readable",
                            core::Json{{"source_name", name}, {"cached_reason", *r}});
        } else {
            core::diag_info("playback", "source health check passed", core::Json{{"ok", true}});
        }
    }

    // stat follows symbolic links, so a link whose target has gone fails here too.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const std::string e = fmt::format("[play_local_file] ERROR: file does not exist on disk: {}", path);
        VLOG_ERROR(kTarget, "{}", e);
        record_local_file_play_result(false, std::nullopt, "file_not_found");
        return core::fail(e);
    }
    VLOG_INFO(kTarget, "[play_local_file] file exists on disk ✓");

    // Every caller (page, local HTTP, relay) passes the same library gate;
    // the session then holds the resolved path, not the text received.
    auto real = files_.check_library_file(path, "play_local_file");
    if (!real) {
        record_local_file_play_result(false, std::nullopt, real.error().text());
        return std::unexpected(real.error());
    }
    // The resolved path is handed on from here, while req.file_path stays the text the caller sent
    // and is what the now-playing record keeps.
    if (is_this_computer(req.renderer_id)) return system_audio_path(req, real->string());
    return network_path(req, real->string(), via_local_transport);
}

core::Result<LocalFilePlayResult> LocalFilePlayback::system_audio_path(const LocalFilePlayRequest&,
                                                                       const std::string& real) {
    const std::uint16_t state_port = streams_.state_proxy_port();
    const std::uint16_t live = streams_.live_bound_port();
    // The port the server is bound to wins over the one kept in the application state, which may
    // be old: state 9000 with live 9001 gives 9001, state 9000 with live 0 gives 9000.
    const std::uint16_t port = live != 0 ? live : state_port;
    if (state_port != 0 && state_port != port)
        VLOG_WARN(kTarget, "[play_local_file] AppState proxy_port {} corrected to live bound port {}",
                  state_port, port);
    if (port == 0) {
        record_local_file_play_result(false, std::nullopt, "proxy_not_started");
        return core::fail("Proxy not started", proxy::kProxyNotStarted);
    }
    // The player is this computer, so there is no renderer address to pass and no conversion is
    // asked for.
    auto url =
        streams_.register_local_file_stream(real, "", port, proxy::StreamConsumer::Browser, std::nullopt);
    if (!url) return std::unexpected(url.error());
    auto host = proxy::parse_url_host(*url);
    VLOG_INFO(kTarget, "[play_local_file] local renderer — session registered");
    record_local_file_play_result(true, *url, std::nullopt);
    return LocalFilePlayResult{true, *url, "System Audio", std::nullopt, host, std::nullopt};
}

LocalFilePlayback::Prepared LocalFilePlayback::network_path(const LocalFilePlayRequest& req,
                                                            const std::string& real,
                                                            bool via_local_transport) {
    Route route;
    route.renderer_id = req.renderer_id;
    {
        auto snap = renderer_snapshot_by_id(registry_.lock_or_error(), req.renderer_id);
        if (!snap) {
            auto missing = renderers::renderer_not_found(req.renderer_id);
            core::diag_info(
                "playback", "renderer lookup",
                core::Json{{"found", false}, {"control_url_present", false}, {"transport_type", nullptr}});
            record_local_file_play_result(false, std::nullopt, missing.error().message);
            return missing;
        }
        route.snapshot = std::move(*snap);
    }
    const auto& r = route.snapshot;
    // The two facts the event carries are the ones its keys name.
    core::diag_info("playback", "renderer lookup",
                    core::Json{{"found", true},
                               {"control_url_present", r.control_url.has_value()},
                               {"transport_type", r.transport_type.text()}});

    // Synced before the port is read, so the application state follows the server. A live port of
    // 0 means that no server is bound yet: it is started with a bounded wait and the port is read
    // again, and if that still gives 0 the play ends.
    streams_.sync_app_state_proxy_port();
    route.port = streams_.live_bound_port();
    if (route.port == 0) {
        if (auto ok = streams_.ensure_stream_proxy_running(timings_.proxy_ready_wait); !ok) {
            record_local_file_play_result(false, std::nullopt, ok.error().text());
            return std::unexpected(ok.error());
        }
        route.port = streams_.live_bound_port();
    }
    if (route.port == 0) {
        record_local_file_play_result(false, std::nullopt, "proxy_not_started");
        return core::fail("Proxy not started", proxy::kProxyNotStarted);
    }
    // Name, address and control URL come from one snapshot here; finish_network_renderer_play
    // receives the spec when a network start ends, well or badly.
    route.spec = proxy::ProxiedStreamSpec::make(r.name, r.ip, r.manufacturer, r.model, r.transport_type,
                                                req.renderer_id, r.control_url, route.port);
    const std::string mime = core::audio_mime_type_for_extension(real);
    // Routing weighs the resolved file's type against what is known of the renderer. It comes
    // before registration, so a refused format leaves no stream session behind.
    route.decision = renderers::decide_transcode_for_renderer(real, mime, r.name, r.caps, r.sink_protocols);
    route.is_dsd_file = proxy::is_dsd_path(real);
    // False both when the renderer does not offer native DSD and when its capabilities are
    // unknown; didl_for logs the two cases apart.
    route.advertises_dsd = r.caps && r.caps->advertises_native_dsd;
    VLOG_INFO(kTarget,
              "[play_local_file] routing decision: label={} serve_mime={} transcode={} is_dsd_file={} "
              "renderer_advertises_native_dsd={}",
              route.decision.routing, route.decision.serve_mime, route.decision.transcode_to_flac,
              route.is_dsd_file, route.advertises_dsd);
    if (route.decision.rejection) {
        const std::string& refusal = *route.decision.rejection;
        VLOG_WARN(kTarget, "[play_local_file] {}", refusal);
        core::diag_info("playback", "DSD routing rejected",
                        core::Json{{"reason", refusal}, {"renderer", r.name}, {"file_path", real}});
        record_local_file_play_result(false, std::nullopt, refusal);
        return core::fail(refusal);
    }
    // The switch has no default, so a compiler that warns about unhandled enum values points here
    // when a family is added. Local output and the unknown family are answered inside it; the
    // others go on to the network session below.
    switch (r.transport_type.family()) {
        case renderers::Family::LocalNative:
            return exclusive_start(req, real, route, via_local_transport);
        case renderers::Family::Unknown: {
            auto refused = renderers::unknown_family(r.name, r.transport_type);
            record_local_file_play_result(false, std::nullopt, refused.error().message);
            return refused;
        }
        case renderers::Family::Upnp:
        case renderers::Family::OpenHome:
        case renderers::Family::Raat:
        case renderers::Family::Orvanta:
        case renderers::Family::Bluesound:
            break;
    }

    std::optional<proxy::TranscodeKind> transcode;
    // Set only when the routing asks for it; otherwise the session is registered without a
    // conversion.
    if (route.decision.transcode_to_flac) transcode = proxy::TranscodeKind::AiffToFlac;
    auto url = streams_.register_local_file_stream(real, r.ip, route.port, proxy::StreamConsumer::Network,
                                                   transcode);
    if (!url) return std::unexpected(url.error());
    route.url = std::move(*url);
    VLOG_INFO(kTarget, "[play_local_file] network renderer — session registered (routing: {})",
              route.decision.routing);
    route.transport_label = std::string(renderers::transport_kind_label(r.transport_type.family()));
    // Finished here, in the blocking stage, because play_url is a plain call that may block. The
    // explicit Result makes it the answer alternative of Prepared, so the caller does not go on to
    // the UPnP steps.
    if (r.transport_type == renderers::Family::Bluesound)
        return core::Result<LocalFilePlayResult>(bluesound_start(req, route));
    return route;
}

void LocalFilePlayback::record_now_playing(const LocalFilePlayRequest& req,
                                           const std::optional<std::string>& uri,
                                           const std::optional<std::string>& metadata) {
    // One attempt: a busy lock skips the records rather than delay the answer.
    auto lk = registry_.tables.try_lock_take_over();
    if (!lk) return;
    // A play that passes no URI leaves the renderer's stored URL and metadata as they were, while
    // the active renderer and the track are written either way. upnp_start later reads that track
    // as the previous file.
    if (uri) {
        if (auto it = (*lk)->renderers.find(req.renderer_id); it != (*lk)->renderers.end()) {
            it->second.current_stream_url = uri;
            it->second.current_metadata = metadata;
        }
    }
    (*lk)->active_renderer_id = req.renderer_id;
    (*lk)->local_file_tracks[req.renderer_id] =
        renderers::LocalFileTrack{req.file_path, req.title, req.artist, req.album, req.duration_secs};
}

LocalFilePlayResult LocalFilePlayback::bluesound_start(const LocalFilePlayRequest& req, const Route& route) {
    const auto& r = route.snapshot;
    // Holds the failure to report when there is no client; a real call replaces it, so the code
    // below tests one status.
    core::Status played = core::fail("no Bluesound client was given to this player");
    if (peers_.bluesound)
        played = peers_.bluesound->play_url(r.ip, route.url, req.title, req.artist, req.album, std::nullopt);
    // A device that refuses is not an error of the command: the answer is a filled result with the
    // failed flag, which still carries the URL and the label.
    if (!played) {
        record_local_file_play_result(false, route.url, played.error().text());
        return finish_network_renderer_play(streams_, route.url, route.transport_label, std::nullopt, r.ip,
                                            false, played.error().text(), route.spec);
    }
    record_now_playing(req, std::nullopt, std::nullopt);
    // Started only after the device took the URL, so a failed play adds no monitor.
    engine_.monitors().begin_track_monitoring(req.renderer_id, req.duration_secs,
                                              "play_local_file bluesound");
    record_local_file_play_result(true, route.url, std::nullopt);
    return finish_network_renderer_play(streams_, route.url, route.transport_label, std::nullopt, r.ip, true,
                                        std::nullopt, route.spec);
}

core::Result<LocalFilePlayResult> LocalFilePlayback::exclusive_start(const LocalFilePlayRequest& req,
                                                                     const std::string& real,
                                                                     const Route& route,
                                                                     bool via_local_transport) {
    // Looks the renderer up again instead of using the route's snapshot, so one removed in the
    // meantime is reported as not found and the engine gets the current record.
    auto lock = registry_.lock_or_error();
    if (!lock) return std::unexpected(lock.error());
    auto record = renderer_snapshot_by_id(std::move(lock), req.renderer_id);
    if (!record) return renderers::renderer_not_found(req.renderer_id);
    VLOG_INFO(kTarget, "[play_local_file] local-native exclusive path for '{}' — {}", record->name,
              "WASAPI Exclusive");
    std::optional<proxy::TranscodeKind> transcode;
    if (route.decision.transcode_to_flac) transcode = proxy::TranscodeKind::AiffToFlac;
    // The reader is this computer's own engine, hence the Browser consumer and no renderer
    // address, but a conversion is still passed on.
    auto url =
        streams_.register_local_file_stream(real, "", route.port, proxy::StreamConsumer::Browser, transcode);
    if (!url) return std::unexpected(url.error());
    // Missing values become 44100 Hz and 16 bits. The same pair is reported, with no format
    // change, when the engine gives no transition.
    const std::uint32_t rate = req.sample_rate.value_or(44100);
    const std::uint32_t bits = req.bit_depth.value_or(16);
    const bool dsd = proxy::is_dsd_path(real);
    core::Status started = core::fail("no exclusive output engine was given to this player");
    if (peers_.exclusive)
        started = peers_.exclusive->start_local_native_exclusive(*url, *record, rate, bits, dsd);
    // Has to come after the start call, or it could not describe the switch this play caused.
    const std::optional<ExclusiveFormatTransition> transition =
        peers_.exclusive ? peers_.exclusive->last_exclusive_transition() : std::nullopt;
    const ExclusiveFormatTransition shown = transition.value_or(ExclusiveFormatTransition{rate, bits, false});
    if (started) {
        // A play from the local transport raises no start events and gets only the returned
        // result; the records and monitors below are set for both kinds of caller.
        if (!via_local_transport)
            engine_.events().emit_exclusive_playback_started(req.renderer_id, shown.sample_rate,
                                                             shown.bit_depth, shown.format_changed);
        // The lock is tried once: when it is busy, the active renderer and the field report entry
        // are skipped and the play still counts as started.
        if (auto lk = registry_.tables.try_lock_take_over()) {
            (*lk)->active_renderer_id = req.renderer_id;
            // The contains test guards at(), which throws for a renderer that has left the table
            // since the lookup.
            if (peers_.field_report && (*lk)->renderers.contains(req.renderer_id))
                peers_.field_report->record_outcome((*lk)->renderers.at(req.renderer_id), true, "");
        }
        engine_.monitors().start_exclusive_evidence_monitor(req.renderer_id, req.duration_secs);
        engine_.track_end().clear_track_end_marks(req.renderer_id);
        record_local_file_play_result(true, *url, std::nullopt);
        return LocalFilePlayResult{true, *url, kExclusiveLabel, std::nullopt, "127.0.0.1", std::nullopt};
    }
    // The error is mapped once, and the same text goes to the event, the field report, the play
    // record and the result.
    const std::string e = map_share_error_message(real, started.error());
    if (!via_local_transport) {
        engine_.events().emit_exclusive_playback_start_failed(req.renderer_id, e, shown.sample_rate,
                                                              shown.bit_depth, shown.format_changed);
        engine_.events().emit_transport_state_changed(req.renderer_id, "STOPPED");
    }
    if (auto lk = registry_.tables.try_lock_take_over())
        if (peers_.field_report && (*lk)->renderers.contains(req.renderer_id))
            peers_.field_report->record_outcome((*lk)->renderers.at(req.renderer_id), false, e);
    record_local_file_play_result(false, *url, e);
    return LocalFilePlayResult{false, *url, kExclusiveLabel, std::nullopt, "127.0.0.1", e};
}

// Views, not strings: g++ 12 destroys a coroutine's converted temporary
// arguments twice, and callers pass literals.
boost::asio::awaitable<core::Result<std::string>> LocalFilePlayback::av_action(const std::string& renderer_id,
                                                                               std::string_view action,
                                                                               std::string_view args) {
    // The copies are made when the body starts to run, which for an awaitable is at the co_await
    // and not at the call. The views must be valid until then, so callers await the call directly.
    const std::string name(action), xml(args);
    co_return co_await upnp::avtransport_action_with_url_refresh(io_, calls_, registry_, renderer_id, name,
                                                                 xml, timings_.control);
}

boost::asio::awaitable<core::Status> LocalFilePlayback::stop_before_set_uri(const std::string& renderer_id,
                                                                            std::string_view reason) {
    VLOG_INFO(kTarget, "[play_local_file] Stop before SetAVTransportURI ({}) renderer={}", reason,
              renderer_id);
    // The callers need only success or failure, so the text of the answer is dropped.
    auto r = co_await av_action(renderer_id, "Stop", "<InstanceID>0</InstanceID>");
    if (!r) co_return std::unexpected(r.error());
    co_return core::Status{};
}

// The DIDL-Lite of a local file: limited renderers get hi-res bytes
// unchanged under a 44.1 kHz/16-bit declaration.
std::string LocalFilePlayback::didl_for(const LocalFilePlayRequest& req, const Route& route) {
    const auto& r = route.snapshot;
    const std::string& id = req.renderer_id;
    std::optional<std::uint32_t> effective_sr = req.sample_rate;
    std::optional<std::uint32_t> depth;
    if (req.bit_depth) depth = *req.bit_depth;
    bool downsample = false;
    // Above 48000 Hz or above 16 bits counts as hi-res: 48000/16 is declared as it is, while
    // 96000/24 and 44100/24 are both declared as 44100/16. Transcoded files are left out by the
    // test, and a file with neither value given is not treated as hi-res.
    if (!route.decision.transcode_to_flac && renderers::is_sonos_device(r.name, r.manufacturer, id) &&
        ((req.sample_rate && *req.sample_rate >= 48001) || (req.bit_depth && *req.bit_depth >= 17))) {
        downsample = true;
        VLOG_WARN(
            kTarget,
            "[play_local_file] limited renderer '{}' — hi-res file ({}Hz/{}bit); bytes passthrough, DIDL "
            "declares 44.1kHz/16-bit",
            r.name, req.sample_rate.value_or(0), req.bit_depth.value_or(0));
        effective_sr = 44100;
        depth = 16;
    }
    // The event keeps the track's own rate beside the declared one. Unknown capabilities are
    // logged as null, not as false.
    core::diag_info("playback", "DIDL downsample decision",
                    core::Json{{"downsample", downsample},
                               {"reason", downsample ? "limited_renderer_hires" : "passthrough"},
                               {"format_routing", route.decision.routing},
                               {"serve_mime", route.decision.serve_mime},
                               {"is_dsd_file", route.is_dsd_file},
                               {"track_sample_rate", nullable_num(req.sample_rate)},
                               {"effective_sr", nullable_num(effective_sr)},
                               {"renderer_advertises_native_dsd",
                                r.caps ? core::Json(route.advertises_dsd) : core::Json(nullptr)}});
    // Matched by the type that is served, not the file's own, so a transcoded file is declared as
    // what the renderer receives.
    const auto sink = renderers::match_sink_protocol(route.decision.serve_mime, r.caps, r.sink_protocols);
    std::optional<std::string> art_key;
    if (req.artwork_id) {
        std::string key = *req.artwork_id;
        const auto b = key.find_first_not_of(" \t\r\n");
        const auto e = key.find_last_not_of(" \t\r\n");
        // A key made of white space alone sets no cover; otherwise the ends are trimmed, so " a1 "
        // becomes "a1".
        if (b != std::string::npos) art_key = key.substr(b, e - b + 1);
    }
    upnp::DidlItem item;
    item.item_id = std::string(1, '1');  // not the literal: g++ 12 warns falsely (-Wrestrict)
    item.title = req.title;
    item.artist = req.artist;
    item.album = req.album;
    item.album_art_url = streams_.cover_url(art_key, r.ip, route.port);
    item.protocol_info = sink.protocol_info;
    item.duration_attr = upnp::didl_duration_attr(req.duration_secs);
    item.resource_url = route.url;
    item.sample_frequency = effective_sr;
    item.bits_per_sample = depth;
    if (req.channel_count) item.channels = *req.channel_count;
    // The request's size belongs to the source file. It is left out when the proxy transcodes,
    // because the number of bytes sent then differs.
    if (!route.decision.transcode_to_flac) item.size = req.file_size;
    return upnp::build_didl_lite_metadata(item);
}

boost::asio::awaitable<core::Result<LocalFilePlayResult>> LocalFilePlayback::upnp_start(
    const LocalFilePlayRequest& req, const Route& route) {
    const auto& r = route.snapshot;
    const std::string& id = req.renderer_id;
    // Builds a failed result that still carries the URL, the label and the outcome of
    // SetAVTransportURI, if there is one yet. The text is recorded before it is moved into the
    // result, so the two statements cannot be swapped.
    auto fail_with = [&](std::string e, std::optional<SetUriOutcome> outcome) {
        record_local_file_play_result(false, route.url, e);
        return finish_network_renderer_play(streams_, route.url, route.transport_label, std::move(outcome),
                                            r.ip, false, std::move(e), route.spec);
    };
    auto control_url = co_await upnp::resolve_control_url(calls_, registry_, id, timings_.control);
    if (!control_url) co_return fail_with(control_url.error().text(), std::nullopt);
    // Comes after the control URL is known, so a renderer that cannot be resolved leaves the
    // running monitors alone, and before the new URI is loaded, so that they do not watch the
    // change of track.
    engine_.monitors().abort_transport_monitors("play_local_file URI load");

    const std::string didl = didl_for(req, route);
    VLOG_INFO(kTarget, "[play_local_file] DIDL ({}ch): {}", didl.size(), didl.substr(0, 500));
    const std::string args = upnp::set_uri_args(route.url, didl);

    // The maker's own devices are stopped first when busy.
    std::optional<std::string> previous;
    std::uint32_t resync_delay_ms = 0;
    {
        // One short lock covers both values and ends with the block, so it is not held across the
        // waits below. The previous track has to be read now, because record_now_playing
        // overwrites it at the end.
        auto lk = registry_.lock_or_error();
        if (!lk) co_return std::unexpected(lk.error());
        if (auto it = (*lk)->local_file_tracks.find(id); it != (*lk)->local_file_tracks.end())
            previous = it->second.file_path;
        if (auto it = (*lk)->renderers.find(id); it != (*lk)->renderers.end())
            resync_delay_ms = it->second.resync_delay_ms;
    }
    // Needs a known previous track: a first play on a renderer is not a switch, and neither is DSD
    // after DSD.
    const bool pcm_to_dsd = route.is_dsd_file && previous && !proxy::is_dsd_path(*previous);
    const bool family = renderers::is_orvanta_family_renderer(r.name, r.manufacturer, r.model, id);
    if (family) {
        // Only a renderer that reports itself playing or in transition is stopped. If the state
        // cannot be read the stop is skipped and the load goes on; the retry after a fault can
        // still stop the device.
        auto state = co_await upnp::upnp_get_transport_info(io_, *control_url, timings_.avtransport);
        if (!state) {
            VLOG_DEBUG(kTarget, "[play_local_file] skip pre-Stop — GetTransportInfo unavailable: {}",
                       state.error().text());
        } else if (*state == "TRANSITIONING" || *state == "PLAYING") {
            // A failed stop is not fatal here: it skips the wait, and the load is tried all the
            // same.
            if (co_await stop_before_set_uri(id, "busy-renderer")) {
                auto settle = timings_.stop_settle;
                // With a settle time of 300 ms and a resync delay of 500 ms, for example, DSD
                // after PCM waits 800 ms and other changes wait 300 ms.
                if (pcm_to_dsd && resync_delay_ms != 0) {
                    settle += core::Millis(resync_delay_ms);
                    VLOG_INFO(kTarget, "[play_local_file] PCM→DSD switch — extra resync {}ms after Stop",
                              resync_delay_ms);
                }
                co_await clock_.wait_for(settle);
            }
        } else {
            VLOG_DEBUG(kTarget, "[play_local_file] skip pre-Stop — transport state={}", *state);
        }
    }

    auto set = co_await av_action(id, "SetAVTransportURI", args);
    if (!set) {
        // A nonzero class is a fault that the renderer answered with, which a stop may clear.
        // Other errors, and faults from devices outside this family, are not retried.
        const int cls = classify_playback_error(set.error());
        if (cls != 0 && family) {
            VLOG_INFO(kTarget, "[play_local_file] SetAVTransportURI fault ({}) — Stop then one retry",
                      cls == 2 ? "UpnpFault" : "SoapFault");
            if (auto stopped = co_await stop_before_set_uri(id, "set-uri-fault-retry"); !stopped) {
                // The stop's error replaces that of the load, and is what the failure text below
                // reports.
                set = std::unexpected(stopped.error());
            } else {
                co_await clock_.wait_for(timings_.stop_settle);
                set = co_await av_action(id, "SetAVTransportURI", args);
            }
        }
    }
    const std::string ctl = truncate_tail(control_url->text(), 120);
    const auto stream_host = proxy::parse_url_host(route.url);
    // Starts as ok and is replaced only when the load fails. A later failure of Play or of the
    // confirmation passes it on unchanged, so the result shows that the load itself worked.
    SetUriOutcome outcome{"ok", std::nullopt};
    if (!set) {
        const std::string& e = set.error().text();
        // Only the detail is shortened, with a limit of 200; the failure text returned below keeps
        // the whole error.
        outcome = SetUriOutcome{fault_status_label(set.error()), truncate_tail(e, 200)};
        VLOG_INFO(kTarget, "[play_local_file] SetAVTransportURI FAILED: {}", e);
        core::diag_info("playback", "SetAVTransportURI FAILED",
                        core::Json{{"control_url", ctl},
                                   {"stream_uri_host", nullable(stream_host)},
                                   {"status", outcome.status},
                                   {"response_truncated", *outcome.detail}});
        co_return fail_with(fmt::format("SetAVTransportURI failed: {}", e), outcome);
    }
    VLOG_INFO(kTarget, "[play_local_file] SetAVTransportURI OK serve_mime={} proxy_is_dsd={}",
              route.decision.serve_mime, route.is_dsd_file);
    core::diag_info(
        "playback", "SetAVTransportURI OK",
        core::Json{{"control_url", ctl}, {"stream_uri_host", nullable(stream_host)}, {"status", "ok"}});

    // The registry's control URL is preferred to the one resolved at the start, which may be out
    // of date by now; the earlier one serves when the lookup gives none.
    renderers::DeviceUrl play_url = *control_url;
    if (auto summary = upnp::lookup_renderer_summary(registry_, id); summary && summary->control_url)
        play_url = *summary->control_url;
    // Gives the renderer time to take the URI in. The outcome is not tested, so Play is sent in
    // either case.
    co_await upnp::wait_for_uri_loaded(io_, play_url, timings_.avtransport);
    core::Status played;
    if (auto p = co_await av_action(id, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"); !p) {
        played = std::unexpected(p.error());
        // Fault 701 is AVTransport's "transition not available", as a device may answer while it
        // is still changing state. soap_play then takes over with play_url, and its result
        // replaces the fault.
        if (upnp::upnp_fault_number(p.error()) == "701")
            played = co_await upnp::soap_play(io_, play_url, timings_.avtransport);
    }
    if (!played) {
        VLOG_INFO(kTarget, "[play_local_file] Play FAILED: {}", played.error().text());
        co_return fail_with(fmt::format("Play failed: {}", played.error().text()), outcome);
    }
    VLOG_INFO(kTarget, "[play_local_file] Play OK");
    // An accepted Play does not prove that the stream runs, so the play counts as started only
    // once this confirmation succeeds.
    if (auto confirmed = co_await upnp::play_and_confirm(io_, play_url, route.url, didl, timings_.confirm);
        !confirmed)
        co_return fail_with(confirmed.error().text(), outcome);

    // Comes after the last step that can fail, so a failed play does not overwrite the stored URL,
    // metadata and track. The metadata is stored XML-escaped, unlike the text given to the
    // confirmation.
    record_now_playing(req, route.url, upnp::xml_escape(didl));
    engine_.monitors().begin_track_monitoring(id, req.duration_secs, "play_local_file");
    record_local_file_play_result(true, route.url, std::nullopt);
    co_return finish_network_renderer_play(streams_, route.url, route.transport_label, outcome, r.ip, true,
                                           std::nullopt, route.spec);
}

core::Result<std::string> LocalFilePlayback::register_file_url(const std::string& file_path) {
    VLOG_INFO(kRegisterTarget, "[register_file_url] file={}", file_path);
    // Bounded as the local API's play is: the command runs on the shared
    // blocking pool, which a share that never answers must not keep.
    if (auto probe = bounded_probe(file_path); !probe) {
        VLOG_WARN(kRegisterTarget, "[register_file_url] file access failed after remount attempt: {}",
                  probe.error().text());
        return core::fail(map_share_error_message(file_path, probe.error()));
    }
    auto real = files_.check_library_file(file_path, "register_file_url");
    if (!real) return std::unexpected(real.error());
    const std::uint16_t state_port = streams_.state_proxy_port();
    const std::uint16_t live = streams_.live_bound_port();
    std::uint16_t port = state_port;
    // The state port serves only while the server reports no live port: state 9000 with live 9001
    // registers on 9001. Unlike network_path, this command does not start the server, so with both
    // ports at 0 it ends in an error.
    if (live != 0) {
        if (state_port != 0 && state_port != live)
            VLOG_WARN(kRegisterTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}",
                      state_port, live);
        port = live;
    }
    if (port == 0) return core::fail("Proxy not started", proxy::kProxyNotStarted);
    auto url = streams_.register_local_file_stream(real->string(), "", port, proxy::StreamConsumer::Browser,
                                                   std::nullopt);
    if (!url) return std::unexpected(url.error());
    VLOG_INFO(kRegisterTarget, "[register_file_url] session registered (loopback for local WebView)");
    return *url;
}

}  // namespace velmora::playback
