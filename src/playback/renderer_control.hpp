#pragma once
// The renderer traffic the strategy engine and its watchers send, as one
// interface so the engine is tested against scripted peers as well as real
// ones. The plain calls block: run them off the network threads. The
// awaited calls are what strategy attempts use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/elastic_pool.hpp"
#include "core/error.hpp"
#include "core/http_multi.hpp"
#include "playback/device_clients.hpp"
#include "renderers/device_url.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::playback {

class RendererControl {
  public:
    virtual ~RendererControl() = default;
    virtual core::Status set_av_transport_uri(const std::optional<renderers::DeviceUrl>& control_url,
                                              const std::string& uri, const std::string& metadata) = 0;
    virtual void wait_for_uri_loaded(const std::optional<renderers::DeviceUrl>& control_url) = 0;
    virtual core::Status play(const std::optional<renderers::DeviceUrl>& control_url) = 0;
    virtual core::Status play_and_confirm(const std::optional<renderers::DeviceUrl>& control_url,
                                          const std::string& uri, const std::string& metadata) = 0;
    virtual core::Result<std::string> transport_state(
        const std::optional<renderers::DeviceUrl>& control_url) = 0;
    virtual core::Result<upnp::PositionInfo> position_info(
        const std::optional<renderers::DeviceUrl>& control_url) = 0;
    virtual core::Status openhome_play_single_track(const std::optional<renderers::DeviceUrl>& playlist_url,
                                                    const std::string& uri, const std::string& metadata) = 0;
    // Seek (REL_TIME target "HH:MM:SS") and Stop of AVTransport; Stop of an OpenHome playlist.
    virtual core::Status seek(const std::optional<renderers::DeviceUrl>& control_url,
                              const std::string& target) = 0;
    virtual core::Status stop(const std::optional<renderers::DeviceUrl>& control_url) = 0;
    virtual core::Status openhome_stop(const std::optional<renderers::DeviceUrl>& playlist_url) = 0;
    virtual core::Status openhome_seek(const std::optional<renderers::DeviceUrl>& playlist_url,
                                       std::uint32_t seconds) = 0;
    // SetNextAVTransportURI with ready-made arguments (empty NextURI clears).
    virtual core::Status set_next(const std::optional<renderers::DeviceUrl>& control_url,
                                  const std::string& args_xml, const std::string& renderer_label) = 0;
    // BluOS play of a stream URL with its metadata.
    virtual core::Status bluesound_play_url(const std::string& ip, const std::string& url,
                                            const std::string& title, const std::string& artist,
                                            const std::string& album,
                                            const std::optional<std::string>& art_url) = 0;

    // The awaited forms. By default each runs its plain call where it is
    // awaited (scripted peers answer at once); a control that talks to real
    // renderers holds no thread while they answer or while it waits.
    virtual boost::asio::awaitable<core::Status> awaited_set_av_transport_uri(
        const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
        const std::string& metadata);
    virtual boost::asio::awaitable<void> awaited_wait_for_uri_loaded(
        const std::optional<renderers::DeviceUrl>& control_url);
    virtual boost::asio::awaitable<core::Status> awaited_play(
        const std::optional<renderers::DeviceUrl>& control_url);
    virtual boost::asio::awaitable<core::Status> awaited_play_and_confirm(
        const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
        const std::string& metadata);
    virtual boost::asio::awaitable<core::Result<std::string>> awaited_transport_state(
        const std::optional<renderers::DeviceUrl>& control_url);
    virtual boost::asio::awaitable<core::Result<upnp::PositionInfo>> awaited_position_info(
        const std::optional<renderers::DeviceUrl>& control_url);
    virtual boost::asio::awaitable<core::Status> awaited_seek(
        const std::optional<renderers::DeviceUrl>& control_url, const std::string& target);
    virtual boost::asio::awaitable<core::Status> awaited_openhome_play_single_track(
        const std::optional<renderers::DeviceUrl>& playlist_url, const std::string& uri,
        const std::string& metadata);
    virtual boost::asio::awaitable<core::Status> awaited_bluesound_play_url(
        const std::string& ip, const std::string& url, const std::string& title, const std::string& artist,
        const std::string& album, const std::optional<std::string>& art_url);
};

// Over the UPnP client (AVTransport and OpenHome Playlist) and, for BluOS
// play, the BluOS client when one is given (else that play is refused).
// Owns the HTTP multi its awaited AVTransport calls go through and the call
// threads its awaited OpenHome and BluOS calls (blocking clients) run on;
// both end with it.
class UpnpRendererControl : public RendererControl {
  public:
    explicit UpnpRendererControl(upnp::PlayConfirmOptions options = {}, BluesoundClient* bluesound = nullptr)
        : options_(std::move(options)), bluesound_(bluesound) {}
    core::Status set_av_transport_uri(const std::optional<renderers::DeviceUrl>& control_url,
                                      const std::string& uri, const std::string& metadata) override;
    void wait_for_uri_loaded(const std::optional<renderers::DeviceUrl>& control_url) override;
    core::Status play(const std::optional<renderers::DeviceUrl>& control_url) override;
    core::Status play_and_confirm(const std::optional<renderers::DeviceUrl>& control_url,
                                  const std::string& uri, const std::string& metadata) override;
    core::Result<std::string> transport_state(
        const std::optional<renderers::DeviceUrl>& control_url) override;
    core::Result<upnp::PositionInfo> position_info(
        const std::optional<renderers::DeviceUrl>& control_url) override;
    core::Status openhome_play_single_track(const std::optional<renderers::DeviceUrl>& playlist_url,
                                            const std::string& uri, const std::string& metadata) override;
    core::Status seek(const std::optional<renderers::DeviceUrl>& control_url,
                      const std::string& target) override;
    core::Status stop(const std::optional<renderers::DeviceUrl>& control_url) override;
    core::Status openhome_stop(const std::optional<renderers::DeviceUrl>& playlist_url) override;
    core::Status openhome_seek(const std::optional<renderers::DeviceUrl>& playlist_url,
                               std::uint32_t seconds) override;
    core::Status set_next(const std::optional<renderers::DeviceUrl>& control_url, const std::string& args_xml,
                          const std::string& renderer_label) override;
    core::Status bluesound_play_url(const std::string& ip, const std::string& url, const std::string& title,
                                    const std::string& artist, const std::string& album,
                                    const std::optional<std::string>& art_url) override;

    boost::asio::awaitable<core::Status> awaited_set_av_transport_uri(
        const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
        const std::string& metadata) override;
    boost::asio::awaitable<void> awaited_wait_for_uri_loaded(
        const std::optional<renderers::DeviceUrl>& control_url) override;
    boost::asio::awaitable<core::Status> awaited_play(
        const std::optional<renderers::DeviceUrl>& control_url) override;
    boost::asio::awaitable<core::Status> awaited_play_and_confirm(
        const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
        const std::string& metadata) override;
    boost::asio::awaitable<core::Result<std::string>> awaited_transport_state(
        const std::optional<renderers::DeviceUrl>& control_url) override;
    boost::asio::awaitable<core::Result<upnp::PositionInfo>> awaited_position_info(
        const std::optional<renderers::DeviceUrl>& control_url) override;
    boost::asio::awaitable<core::Status> awaited_seek(const std::optional<renderers::DeviceUrl>& control_url,
                                                      const std::string& target) override;
    boost::asio::awaitable<core::Status> awaited_openhome_play_single_track(
        const std::optional<renderers::DeviceUrl>& playlist_url, const std::string& uri,
        const std::string& metadata) override;
    boost::asio::awaitable<core::Status> awaited_bluesound_play_url(
        const std::string& ip, const std::string& url, const std::string& title, const std::string& artist,
        const std::string& album, const std::optional<std::string>& art_url) override;

    // The way its awaited AVTransport calls reach renderers, for other plays
    // that wait on renderers with their own timings.
    upnp::AvTransportIo& avtransport_io() noexcept { return io_; }

  private:
    upnp::PlayConfirmOptions options_;
    BluesoundClient* bluesound_;
    core::HttpMulti http_{"renderer-http"};
    upnp::AwaitedAvTransportIo io_{http_};
    core::ElasticPool calls_{"renderer-call", 0, 16};
};

}  // namespace velmora::playback
