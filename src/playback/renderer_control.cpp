#include "playback/renderer_control.hpp"

#include "core/blocking_call.hpp"
#include "upnp/openhome.hpp"

namespace velmora::playback {

boost::asio::awaitable<core::Status> RendererControl::awaited_set_av_transport_uri(
    const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
    const std::string& metadata) {
    co_return set_av_transport_uri(control_url, uri, metadata);
}

boost::asio::awaitable<void> RendererControl::awaited_wait_for_uri_loaded(
    const std::optional<renderers::DeviceUrl>& control_url) {
    wait_for_uri_loaded(control_url);
    co_return;
}

boost::asio::awaitable<core::Status> RendererControl::awaited_play(
    const std::optional<renderers::DeviceUrl>& control_url) {
    co_return play(control_url);
}

boost::asio::awaitable<core::Status> RendererControl::awaited_play_and_confirm(
    const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
    const std::string& metadata) {
    co_return play_and_confirm(control_url, uri, metadata);
}

boost::asio::awaitable<core::Result<std::string>> RendererControl::awaited_transport_state(
    const std::optional<renderers::DeviceUrl>& control_url) {
    co_return transport_state(control_url);
}

boost::asio::awaitable<core::Result<upnp::PositionInfo>> RendererControl::awaited_position_info(
    const std::optional<renderers::DeviceUrl>& control_url) {
    co_return position_info(control_url);
}

boost::asio::awaitable<core::Status> RendererControl::awaited_seek(
    const std::optional<renderers::DeviceUrl>& control_url, const std::string& target) {
    co_return seek(control_url, target);
}

boost::asio::awaitable<core::Status> RendererControl::awaited_openhome_play_single_track(
    const std::optional<renderers::DeviceUrl>& playlist_url, const std::string& uri,
    const std::string& metadata) {
    co_return openhome_play_single_track(playlist_url, uri, metadata);
}

boost::asio::awaitable<core::Status> RendererControl::awaited_bluesound_play_url(
    const std::string& ip, const std::string& url, const std::string& title, const std::string& artist,
    const std::string& album, const std::optional<std::string>& art_url) {
    co_return bluesound_play_url(ip, url, title, artist, album, art_url);
}

core::Status UpnpRendererControl::set_av_transport_uri(const std::optional<renderers::DeviceUrl>& control_url,
                                                       const std::string& uri, const std::string& metadata) {
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::set_av_transport_uri(url, uri, metadata, options_.timings);
    });
}

void UpnpRendererControl::wait_for_uri_loaded(const std::optional<renderers::DeviceUrl>& control_url) {
    if (auto url = upnp::request_url(control_url)) upnp::wait_for_uri_loaded(*url, options_.timings);
}

core::Status UpnpRendererControl::play(const std::optional<renderers::DeviceUrl>& control_url) {
    return upnp::with_request_url(
        control_url, [&](const renderers::DeviceUrl& url) { return upnp::soap_play(url, options_.timings); });
}

core::Status UpnpRendererControl::play_and_confirm(const std::optional<renderers::DeviceUrl>& control_url,
                                                   const std::string& uri, const std::string& metadata) {
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::play_and_confirm(url, uri, metadata, options_);
    });
}

core::Result<std::string> UpnpRendererControl::transport_state(
    const std::optional<renderers::DeviceUrl>& control_url) {
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::upnp_get_transport_info(url, options_.timings);
    });
}

core::Result<upnp::PositionInfo> UpnpRendererControl::position_info(
    const std::optional<renderers::DeviceUrl>& control_url) {
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::get_position_info(url, options_.timings);
    });
}

core::Status UpnpRendererControl::openhome_play_single_track(
    const std::optional<renderers::DeviceUrl>& playlist_url, const std::string& uri,
    const std::string& metadata) {
    return upnp::with_request_url(playlist_url, [&](const renderers::DeviceUrl& url) {
        return upnp::play_single_track(url, uri, metadata, options_.timings.soap);
    });
}

core::Status UpnpRendererControl::seek(const std::optional<renderers::DeviceUrl>& control_url,
                                       const std::string& target) {
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::soap_seek(url, target, options_.timings);
    });
}

core::Status UpnpRendererControl::stop(const std::optional<renderers::DeviceUrl>& control_url) {
    return upnp::with_request_url(
        control_url, [&](const renderers::DeviceUrl& url) { return upnp::soap_stop(url, options_.timings); });
}

core::Status UpnpRendererControl::openhome_stop(const std::optional<renderers::DeviceUrl>& playlist_url) {
    return upnp::with_request_url(playlist_url, [&](const renderers::DeviceUrl& url) {
        return upnp::openhome_stop(url, options_.timings.soap);
    });
}

core::Status UpnpRendererControl::openhome_seek(const std::optional<renderers::DeviceUrl>& playlist_url,
                                                std::uint32_t seconds) {
    return upnp::with_request_url(playlist_url, [&](const renderers::DeviceUrl& url) {
        return upnp::openhome_seek_second_absolute(url, seconds, options_.timings.soap);
    });
}

core::Status UpnpRendererControl::set_next(const std::optional<renderers::DeviceUrl>& control_url,
                                           const std::string& args_xml, const std::string& renderer_label) {
    return upnp::with_request_url(control_url, [&](const renderers::DeviceUrl& url) {
        return upnp::set_next_av_transport_uri(url, args_xml, renderer_label, options_.timings);
    });
}

core::Status UpnpRendererControl::bluesound_play_url(const std::string& ip, const std::string& url,
                                                     const std::string& title, const std::string& artist,
                                                     const std::string& album,
                                                     const std::optional<std::string>& art_url) {
    if (!bluesound_) return core::fail("no Bluesound client was given to this player");
    return bluesound_->play_url(ip, url, title, artist, album, art_url);
}

boost::asio::awaitable<core::Status> UpnpRendererControl::awaited_set_av_transport_uri(
    const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
    const std::string& metadata) {
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await upnp::set_av_transport_uri(io_, *url, uri, metadata, options_.timings);
}

boost::asio::awaitable<void> UpnpRendererControl::awaited_wait_for_uri_loaded(
    const std::optional<renderers::DeviceUrl>& control_url) {
    if (auto url = upnp::request_url(control_url))
        co_await upnp::wait_for_uri_loaded(io_, *url, options_.timings);
}

boost::asio::awaitable<core::Status> UpnpRendererControl::awaited_play(
    const std::optional<renderers::DeviceUrl>& control_url) {
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await upnp::soap_play(io_, *url, options_.timings);
}

boost::asio::awaitable<core::Status> UpnpRendererControl::awaited_play_and_confirm(
    const std::optional<renderers::DeviceUrl>& control_url, const std::string& uri,
    const std::string& metadata) {
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await upnp::play_and_confirm(io_, *url, uri, metadata, options_);
}

boost::asio::awaitable<core::Result<std::string>> UpnpRendererControl::awaited_transport_state(
    const std::optional<renderers::DeviceUrl>& control_url) {
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await upnp::upnp_get_transport_info(io_, *url, options_.timings);
}

boost::asio::awaitable<core::Result<upnp::PositionInfo>> UpnpRendererControl::awaited_position_info(
    const std::optional<renderers::DeviceUrl>& control_url) {
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await upnp::get_position_info(io_, *url, options_.timings);
}

boost::asio::awaitable<core::Status> UpnpRendererControl::awaited_seek(
    const std::optional<renderers::DeviceUrl>& control_url, const std::string& target) {
    auto url = upnp::request_url(control_url);
    if (!url) co_return std::unexpected(url.error());
    co_return co_await upnp::soap_seek(io_, *url, target, options_.timings);
}

// The OpenHome and BluOS clients block: their calls run on the call threads.
boost::asio::awaitable<core::Status> UpnpRendererControl::awaited_openhome_play_single_track(
    const std::optional<renderers::DeviceUrl>& playlist_url, const std::string& uri,
    const std::string& metadata) {
    co_return co_await core::on_elastic_pool(
        calls_, [&] { return openhome_play_single_track(playlist_url, uri, metadata); });
}

boost::asio::awaitable<core::Status> UpnpRendererControl::awaited_bluesound_play_url(
    const std::string& ip, const std::string& url, const std::string& title, const std::string& artist,
    const std::string& album, const std::optional<std::string>& art_url) {
    co_return co_await core::on_elastic_pool(
        calls_, [&] { return bluesound_play_url(ip, url, title, artist, album, art_url); });
}

}  // namespace velmora::playback
