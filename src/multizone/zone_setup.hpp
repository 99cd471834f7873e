#pragma once
// Per-member work of a group start: `setup_zone` hands one UPnP renderer the
// track (MIME type by device family, DIDL-Lite metadata, SetAVTransportURI,
// settle) without starting it; `staggered_play` prepares every UPnP member
// at once, then commands each member in schedule order at its delay;
// `simultaneous_play` starts every member at once (calibration audio, or a
// group that could not be measured).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "multizone/sync_profiles.hpp"
#include "renderers/device_url.hpp"
#include "transport/multizone_commands.hpp"

namespace velmora::multizone {

struct GroupIo;
using transport::MultizoneMemberResult;

struct GroupTrack {
    std::string uri, title, artist, album;
    std::optional<std::string> art_url;
    std::uint32_t format_id = 0;
    std::uint32_t duration_secs = 0;
    // A member's own URI in place of `uri`, by member id (each member's
    // calibration stream is its own, so the proxy tells who fetched when).
    std::map<std::string, std::string> member_uri;
};
// The track as one member is handed it.
GroupTrack track_for_member(const GroupTrack& track, const std::string& renderer_id);

struct ZoneSetup {
    std::string renderer_id;  // as asked, not the registry key matched by address
    std::optional<renderers::DeviceUrl> control_url;
    std::string name;
    bool needs_long_settle = false;  // Rygel, or the maker's own family
    bool is_sonos = false;
};

// The device-family tests on the renderer's name, manufacturer and model
// (lower-cased here), the requested id and the resolved control URL.
struct DeviceFamily {
    bool maker = false, sonos = false, rygel = false;
};
DeviceFamily device_family(std::string_view name, std::string_view manufacturer, std::string_view model,
                           std::string_view requested_id, std::string_view control_url);

struct ZoneFormat {
    std::string mime;
    std::uint32_t effective_format = 0;
    std::uint32_t sample_frequency = 44100;
    std::optional<std::uint32_t> bits_per_sample;
};
// The MIME type a device of this kind accepts for the page's format code,
// and the stream properties announced for it.
ZoneFormat zone_format(std::uint32_t format_id, bool is_sonos);
// The SetAVTransportURI arguments: escaped URI and escaped metadata.
std::string set_uri_body(std::string_view uri, std::string_view metadata);

// Errors: "poisoned lock: ...", "Renderer <id> not found", the control URL
// resolution's text, "SetAVTransportURI failed for '<name>': <error>".
boost::asio::awaitable<core::Result<ZoneSetup>> setup_zone(GroupIo& io, std::string renderer_id,
                                                           GroupTrack track);

// One outcome per member: failed setups first (with the member's id), then
// one per command in firing order. Never fails as a whole.
boost::asio::awaitable<std::vector<MultizoneMemberResult>> staggered_play(GroupIo& io,
                                                                          std::vector<StaggerEntry> schedule,
                                                                          GroupTrack track);

// Failed UPnP preparations, then UPnP Play outcomes, then Bluesound outcomes.
boost::asio::awaitable<std::vector<MultizoneMemberResult>> simultaneous_play(GroupIo& io,
                                                                             std::vector<SyncTarget> targets,
                                                                             GroupTrack track, bool repeat);

}  // namespace velmora::multizone
