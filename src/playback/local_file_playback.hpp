#pragma once
// play_local_file and register_file_url: a file of the local library reaches
// a listener through the stream proxy. The file is probed (a sleeping share
// remounted on the way), checked against the library sources, registered as
// a stream session and started on this computer's page, a UPnP renderer, a
// Bluesound player or the exclusive local output.
//
// Owned by the desktop playback object. A play is a coroutine on the
// playback loop (play_local_file_on_loop): its file checks and registration
// run on the loop's call threads, and its UPnP start waits on the renderer
// through the given AvTransportIo and on timers, holding no thread.
// play_local_file runs the same coroutine on the caller's thread;
// register_file_url blocks. The destructor waits for the plays in flight.
// No state of its own between requests: the now-playing records live in
// the renderer tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/deadline_runner.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/library_file_gate.hpp"
#include "core/timings.hpp"
#include "playback/collaborators.hpp"
#include "playback/device_clients.hpp"
#include "playback/local_file_probe.hpp"
#include "playback/playback_loop.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/avtransport.hpp"
#include "upnp/control_url.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::proxy {
class LocalServer;
}

namespace velmora::playback {

class PlaybackEngine;

struct LocalFilePlayRequest {
    std::string file_path;
    std::string renderer_id;
    std::string title;
    std::string artist;
    std::string album;
    std::uint32_t duration_secs = 0;
    std::optional<std::string> artwork_id;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> bit_depth;
    std::optional<std::uint16_t> channel_count;
    std::optional<std::uint64_t> file_size;
};

// The request from a JSON object of arguments (camelCase, else snake_case
// keys): the local HTTP API and the relay. A number that does not fit its
// field is invalid, never cut to width.
core::Result<LocalFilePlayRequest> local_file_request_from_args(const core::Json& args);

// The stream proxy as these commands use it.
class LocalFileStreams : public StreamSessionFollowUp {
  public:
    // The application state's recorded port; 0 when its lock fails.
    virtual std::uint16_t state_proxy_port() = 0;
    // 0 until a listener is bound.
    virtual std::uint16_t live_bound_port() = 0;
    virtual void sync_app_state_proxy_port() = 0;
    // Blocking, up to `limit`.
    virtual core::Status ensure_stream_proxy_running(core::Millis limit) = 0;
    virtual core::Result<std::string> register_local_file_stream(
        const std::string& path, std::string_view renderer_ip, std::uint16_t port,
        proxy::StreamConsumer consumer, std::optional<proxy::TranscodeKind> transcode) = 0;
    // "http://<host for the renderer>:<port>/cover/<key>?sig=…&exp=…";
    // nothing without a key or when no host can be chosen for the renderer.
    virtual std::optional<std::string> cover_url(const std::optional<std::string>& cover_key,
                                                 std::string_view renderer_ip, std::uint16_t port) = 0;
};

// Over the local HTTP server, its session table and the application state.
class ProxyLocalFileStreams final : public LocalFileStreams {
  public:
    ProxyLocalFileStreams(proxy::LocalServer& server, std::shared_ptr<proxy::ProxySessions> sessions,
                          proxy::ProxyAppState& state)
        : server_(server), sessions_(std::move(sessions)), state_(state) {}
    std::uint16_t state_proxy_port() override;
    std::uint16_t live_bound_port() override;
    void sync_app_state_proxy_port() override;
    core::Status ensure_stream_proxy_running(core::Millis limit) override;
    core::Result<std::string> register_local_file_stream(
        const std::string& path, std::string_view renderer_ip, std::uint16_t port,
        proxy::StreamConsumer consumer, std::optional<proxy::TranscodeKind> transcode) override;
    std::optional<std::string> cover_url(const std::optional<std::string>& cover_key,
                                         std::string_view renderer_ip, std::uint16_t port) override;
    void note_stream_session_renderer(const std::string& session_id, const std::string& renderer_ip) override;
    void network_renderer_fetch_check(const std::string& session_id, const std::string& renderer_ip,
                                      std::optional<std::string> stream_host,
                                      proxy::ProxiedStreamSpec spec) override;

  private:
    proxy::LocalServer& server_;
    std::shared_ptr<proxy::ProxySessions> sessions_;
    proxy::ProxyAppState& state_;
};

// The catalog's readiness gate: a refusal text while the catalog is provisional.
class CatalogPlayGate {
  public:
    virtual ~CatalogPlayGate() = default;
    virtual std::optional<std::string> provisional_catalog_gate(std::string_view action) = 0;
};

// Cached health of the library sources: a JSON text naming the source of
// `path` when its cached health is not healthy.
class SourceHealthView {
  public:
    virtual ~SourceHealthView() = default;
    // False when source health is switched off: the cache is not consulted.
    virtual bool enabled() = 0;
    virtual std::optional<std::string> classify_play_failure(const std::string& path) = 0;
};

// Remounts the network share that holds `path` (one remount per share at a
// time; blocking, bounded by the remount's own timings).
class ShareRemount {
  public:
    virtual ~ShareRemount() = default;
    virtual core::Status remount_share_for(const std::string& path) = 0;
};

struct LocalFileTimings {
    core::Millis transport_probe_bound{3000};  // local HTTP and relay callers only
    // The probes' runner: how long its stop waits for a blocked probe, and
    // how long an idle probe thread stays.
    core::HelperLimits probe_threads{.hung_after = std::chrono::seconds(5),
                                     .idle_exit = std::chrono::seconds(10)};
    core::Millis proxy_ready_wait{8000};
    core::Millis stop_settle{300};  // after a pre-Stop, and before the SetAVTransportURI retry
    upnp::ControlUrlOptions control;
    upnp::AvTransportTimings avtransport;
    upnp::PlayConfirmOptions confirm;
};

// Optional peers: null ones are absent (no catalog gate, no health cache,
// no remount, no BluOS client, no exclusive output, no field report).
struct LocalFilePeers {
    CatalogPlayGate* catalog = nullptr;
    SourceHealthView* health = nullptr;
    ShareRemount* remount = nullptr;
    BluesoundClient* bluesound = nullptr;
    ExclusiveOutput* exclusive = nullptr;
    PlaybackFieldReport* field_report = nullptr;
    // Where UPnP renderers' answers are awaited (the renderer control's HTTP
    // multi); without one they are sent on the thread that runs the play.
    upnp::AvTransportIo* avtransport = nullptr;
};

class LocalFilePlayback {
  public:
    LocalFilePlayback(core::Runtime& runtime, renderers::RendererState& registry, PlaybackEngine& engine,
                      LocalFileStreams& streams, core::LibraryFileGate& files, SteadyClock& clock,
                      LocalFilePeers peers = {}, LocalFileTimings timings = {});
    ~LocalFilePlayback();
    LocalFilePlayback(const LocalFilePlayback&) = delete;
    LocalFilePlayback& operator=(const LocalFilePlayback&) = delete;

    // The answer once a renderer path ran with a registered stream; an error
    // text when the request stops before. `via_local_transport`: the local
    // HTTP API or the relay (bounded probe, no page events).
    core::Result<LocalFilePlayResult> play_local_file(const LocalFilePlayRequest& req,
                                                      bool via_local_transport);
    // The same play run on the playback loop; `req` must outlive the await.
    boost::asio::awaitable<core::Result<LocalFilePlayResult>> play_local_file_on_loop(
        const LocalFilePlayRequest& req, bool via_local_transport);
    // A loopback stream URL of the file for the page's own player.
    core::Result<std::string> register_file_url(const std::string& file_path);

  private:
    struct Route;
    // Where the checks leave a play: its answer, or the route of a UPnP start.
    using Prepared = std::variant<core::Result<LocalFilePlayResult>, Route>;
    boost::asio::awaitable<core::Result<LocalFilePlayResult>> awaited_play_local_file(
        LocalFilePlayRequest req, bool via_local_transport);
    Prepared prepare_play(const LocalFilePlayRequest& req, bool via_local_transport);
    // The probe, and when it finds the share offline a remount and a second
    // probe; none when a probe did not answer.
    template <class Probe>
    std::optional<core::Result<LocalFileProbe>> play_time_remount(const std::string& path, const char* caller,
                                                                  Probe probe);
    core::Result<LocalFileProbe> play_time_remount(const std::string& path, const char* caller);
    std::optional<core::Result<LocalFileProbe>> probe_within_bound(const std::string& path);
    core::Result<LocalFileProbe> bounded_probe(const std::string& path);
    core::Result<LocalFilePlayResult> system_audio_path(const LocalFilePlayRequest& req,
                                                        const std::string& real);
    Prepared network_path(const LocalFilePlayRequest& req, const std::string& real, bool via_local_transport);
    core::Result<LocalFilePlayResult> exclusive_start(const LocalFilePlayRequest& req,
                                                      const std::string& real, const Route& route,
                                                      bool via_local_transport);
    LocalFilePlayResult bluesound_start(const LocalFilePlayRequest& req, const Route& route);
    std::string didl_for(const LocalFilePlayRequest& req, const Route& route);
    boost::asio::awaitable<core::Result<LocalFilePlayResult>> upnp_start(const LocalFilePlayRequest& req,
                                                                         const Route& route);
    boost::asio::awaitable<core::Result<std::string>> av_action(const std::string& renderer_id,
                                                                std::string_view action,
                                                                std::string_view args);
    boost::asio::awaitable<core::Status> stop_before_set_uri(const std::string& renderer_id,
                                                             std::string_view reason);
    void record_now_playing(const LocalFilePlayRequest& req, const std::optional<std::string>& uri,
                            const std::optional<std::string>& metadata);

    core::Runtime& runtime_;
    renderers::RendererState& registry_;
    PlaybackEngine& engine_;
    LocalFileStreams& streams_;
    core::LibraryFileGate& files_;
    SteadyClock& clock_;
    LocalFilePeers peers_;
    LocalFileTimings timings_;
    upnp::BlockingAvTransportIo blocking_io_;
    upnp::AvTransportIo& io_;
    core::ElasticPool* calls_;
    // The bounded probes' threads ("file-probe"); a probe still blocked at
    // the stop is left behind, holding only its own path.
    core::HelperThreads probes_;
    InFlight in_flight_;
};

}  // namespace velmora::playback
