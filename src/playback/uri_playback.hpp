#pragma once
// The play_uri command body: drops duplicate requests, stops the renderer
// that played before on a zone switch, runs up to three attempts of one
// play (the path choice of play_uri_inner) with fixed pauses, then records
// the outcome, the active renderer, the watcher of the renderer and the
// plain-advance confirmation.
//
// Owned by the playback engine's owner. A play is a coroutine: on the
// playback loop (play_uri_on_loop) it holds no thread while its renderer
// answers or while it pauses; its steps that block (device clients,
// endpoint probes, stopping the previous zone) run on the loop's call
// threads. play_uri runs the same coroutine on the caller's thread. The
// destructor waits for the plays in flight. The two in-flight tables have
// their own locks, each held for one check-and-store.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/elastic_pool.hpp"
#include "core/guarded.hpp"
#include "playback/collaborators.hpp"
#include "playback/device_clients.hpp"
#include "playback/playback_loop.hpp"
#include "playback/playback_request.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

class EndpointProbes;
class PlaybackEngine;
class RendererControl;

struct PlayUriTimings {
    core::Millis inflight_window{3000};
    std::array<core::Millis, 3> attempt_pauses{core::Millis{0}, core::Millis{500}, core::Millis{1500}};
    std::uint32_t seek_attempts = 3;
    core::Millis seek_retry{500};
    // Before the start-position seek: the renderer's position is read this
    // often until it moves (a renderer that has not prerolled ignores a
    // seek), at most for `seek_ready_limit`, then the seek goes out anyway.
    core::Millis seek_ready_poll{100};
    core::Millis seek_ready_limit{2800};
};

struct PlayUriRequest {
    std::string renderer_id;
    std::string uri;
    std::string title;
    std::string artist;
    std::string album;
    std::uint32_t format_id = 6;
    std::uint32_t duration_secs = 0;
    std::optional<std::string> art_url;
    std::optional<std::uint32_t> start_seconds;
};

// "HH:MM:SS", each at least two digits (hours are never capped).
std::string seek_target(std::uint32_t seconds);

// The clients of the other device families; a null one makes its path
// fail with a text saying so.
struct DeviceClients {
    BluesoundClient* bluesound = nullptr;
    ExclusiveOutput* exclusive = nullptr;
};

class UriPlayback {
  public:
    UriPlayback(renderers::RendererState& registry, PlaybackEngine& engine, RendererControl& control,
                EndpointProbes& probes, StreamRegistrar& proxy, SteadyClock& clock, DeviceClients devices,
                PlaybackFieldReport* field_report, PlayUriTimings timings = {});

    ~UriPlayback();
    UriPlayback(const UriPlayback&) = delete;
    UriPlayback& operator=(const UriPlayback&) = delete;

    core::Status play_uri(const PlayUriRequest& req);
    // `req` must outlive the await.
    boost::asio::awaitable<core::Status> play_uri_on_loop(const PlayUriRequest& req);

  private:
    using InflightUris = std::unordered_map<std::string, std::pair<std::string, core::SteadyTime>>;
    using InflightPlays = std::unordered_map<std::string, core::SteadyTime>;

    core::Status device_path_missing(std::string_view path) const;
    std::uint16_t proxy_port();
    boost::asio::awaitable<core::Status> awaited_play_uri(PlayUriRequest req);
    // `record`: the renderer as this attempt reads it (absent: not in the registry).
    boost::asio::awaitable<core::Status> play_uri_inner(const PlayUriRequest& req,
                                                        std::optional<renderers::Renderer> record);
    boost::asio::awaitable<core::Status> stop_previous_renderer(const std::string& renderer_id);
    boost::asio::awaitable<void> seek_after_start(const PlayUriRequest& req,
                                                  std::optional<renderers::DeviceUrl> control_url);
    boost::asio::awaitable<void> wait_until_position_moves(
        const std::optional<renderers::DeviceUrl>& control_url);
    core::Status play_openhome(const renderers::Renderer& r, const PlayUriRequest& req);
    std::optional<std::string> own_tunnel_shortcut(const std::string& uri, const std::string& renderer_ip,
                                                   std::uint16_t proxy_port);
    core::Status play_bluesound(const renderers::Renderer& r, const PlayUriRequest& req);
    core::Status play_local_native(const PlayUriRequest& req, const renderers::Renderer& r);
    void report_exclusive_outcome(const PlayUriRequest& req, const core::Status& result);
    void start_watchers(const PlayUriRequest& req);

    renderers::RendererState& registry_;
    PlaybackEngine& engine_;
    RendererControl& control_;
    EndpointProbes& probes_;
    StreamRegistrar& proxy_;
    SteadyClock& clock_;
    DeviceClients devices_;
    PlaybackFieldReport* field_report_;
    PlayUriTimings timings_;
    core::Guarded<InflightUris> inflight_uris_;
    core::Guarded<InflightPlays> inflight_plays_;
    core::ElasticPool* calls_;
    InFlight in_flight_;
};

}  // namespace velmora::playback
