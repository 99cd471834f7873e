#pragma once
// The playback request of one strategy chain (which URL the renderer gets,
// its protocolInfo and DLNA duration), the URL and metadata each strategy
// sends, the three classes of attempt errors, and the text the user sees
// when every strategy failed. Pure apart from the proxy registration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "playback/collaborators.hpp"
#include "playback/strategy.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::playback {

struct PlaybackTrack {
    std::string source_uri;
    std::string title;
    std::string artist;
    std::string album;
    std::optional<std::string> album_art_url;
    std::uint32_t format_id = 6;
    std::uint32_t duration_secs = 0;
};

struct PlaybackRequest {
    std::string stream_url;
    std::string source_url;
    std::string protocol_info;
    std::string duration_attribute;
    std::uint32_t format_id = 6;
};

struct AudioParameters {
    std::uint32_t sample_frequency;
    std::optional<std::uint32_t> bits_per_sample;
};

// A stream on this computer's loopback address can reach a renderer only
// when that renderer runs on this computer too: refused for any other.
core::Status refuse_unreachable_loopback_stream(std::string_view uri, const renderers::Renderer& r);

bool is_sonos_family(const renderers::Renderer& r);
bool wants_plain_protocol_info(const renderers::Renderer& r);
std::string mime_for_format(std::uint32_t format_id);
AudioParameters audio_parameters_for_format(std::uint32_t format_id);

// register_flag false marks the proxy registration as a gapless prefetch.
core::Result<PlaybackRequest> resolve_strategy_stream(const renderers::Renderer& r,
                                                      const PlaybackTrack& track, StreamRegistrar& proxy,
                                                      std::uint16_t proxy_port, bool register_flag);

const std::string& strategy_stream_url(PlaybackStrategy s, const PlaybackRequest& req);

// Full DIDL-Lite for a strategy's URL (item id "1" for the current track).
std::string full_didl_for(const PlaybackTrack& track, const PlaybackRequest& req, std::string_view url,
                          std::string_view item_id, std::string_view protocol_info,
                          std::string_view duration_attribute);

struct NextTrackStream {
    std::string url;
    std::string metadata;
    PlaybackStrategy strategy;
};
core::Result<NextTrackStream> resolve_next_track_stream(PlaybackStrategy s, const renderers::Renderer& r,
                                                        const PlaybackTrack& track, StreamRegistrar& proxy,
                                                        std::uint16_t proxy_port, std::string_view item_id,
                                                        bool register_flag);

std::string build_simple_didl_metadata(std::string_view title, std::string_view url);

// Code of "Strategy timed out after N seconds": an attempt that neither
// finished nor showed the renderer moving within its window.
inline constexpr const char* kStrategyTimedOut = "strategy_timeout";

// An attempt's failure by its code: 0 request-level (the request got no
// answer, see upnp::is_connection_error, or the attempt or the HTTPS proxy
// ran out of time), 2 the renderer answered with a UPnP error, 1 other.
int classify_playback_error(const core::Error& e);

}  // namespace velmora::playback
