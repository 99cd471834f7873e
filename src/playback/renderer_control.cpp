#include "playback/renderer_control.hpp"

#include "upnp/openhome.hpp"

namespace velmora::playback {

core::Status UpnpRendererControl::set_av_transport_uri(const std::string& control_url, const std::string& uri,
                                                       const std::string& metadata) {
    return upnp::set_av_transport_uri(control_url, uri, metadata, options_.timings);
}

void UpnpRendererControl::wait_for_uri_loaded(const std::string& control_url) {
    upnp::wait_for_uri_loaded(control_url, options_.timings);
}

core::Status UpnpRendererControl::play(const std::string& control_url) {
    return upnp::soap_play(control_url, options_.timings);
}

core::Status UpnpRendererControl::play_and_confirm(const std::string& control_url, const std::string& uri,
                                                   const std::string& metadata) {
    return upnp::play_and_confirm(control_url, uri, metadata, options_);
}

core::Result<std::string> UpnpRendererControl::transport_state(const std::string& control_url) {
    return upnp::upnp_get_transport_info(control_url, options_.timings);
}

core::Result<upnp::PositionInfo> UpnpRendererControl::position_info(const std::string& control_url) {
    return upnp::get_position_info(control_url, options_.timings);
}

core::Status UpnpRendererControl::openhome_play_single_track(const std::string& playlist_url,
                                                             const std::string& uri,
                                                             const std::string& metadata) {
    return upnp::play_single_track(playlist_url, uri, metadata, options_.timings.soap);
}

core::Status UpnpRendererControl::seek(const std::string& control_url, const std::string& target) {
    return upnp::soap_seek(control_url, target, options_.timings);
}

core::Status UpnpRendererControl::stop(const std::string& control_url) {
    return upnp::soap_stop(control_url, options_.timings);
}

core::Status UpnpRendererControl::openhome_stop(const std::string& playlist_url) {
    return upnp::openhome_stop(playlist_url, options_.timings.soap);
}

core::Status UpnpRendererControl::openhome_seek(const std::string& playlist_url, std::uint32_t seconds) {
    return upnp::openhome_seek_second_absolute(playlist_url, seconds, options_.timings.soap);
}

core::Status UpnpRendererControl::set_next(const std::string& control_url, const std::string& args_xml,
                                           const std::string& renderer_label) {
    return upnp::set_next_av_transport_uri(control_url, args_xml, renderer_label, options_.timings);
}

core::Status UpnpRendererControl::bluesound_play_url(const std::string& ip, const std::string& url,
                                                     const std::string& title, const std::string& artist,
                                                     const std::string& album,
                                                     const std::optional<std::string>& art_url) {
    if (!bluesound_) return core::fail("no Bluesound client was given to this player");
    return bluesound_->play_url(ip, url, title, artist, album, art_url);
}

}  // namespace velmora::playback
