#pragma once
// The renderer record: one playback target the registry knows, and the JSON
// form in which it leaves the program (get_renderers, renderers-updated, the
// diagnostic snapshot). Plain values; the registry owns the stored records
// and hands out copies.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "renderers/device_url.hpp"
#include "renderers/renderer_family.hpp"

namespace velmora::renderers {

struct ProtocolInfoEntry {
    std::string raw;
    std::string protocol;
    std::string network;
    std::string mime;
    std::optional<std::string> dlna_pn;
    std::optional<std::string> dlna_flags;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint16_t> bits_per_sample;

    bool operator==(const ProtocolInfoEntry&) const = default;
    core::OrderedJson to_json() const;
};

struct SinkProtocols {
    std::vector<ProtocolInfoEntry> entries;
    std::vector<std::string> mime_types;
    std::vector<std::string> dlna_profiles;
    bool advertises_native_dsd = false;

    bool operator==(const SinkProtocols&) const = default;
    core::OrderedJson to_json() const;
};

struct UpnpServiceInfo {
    std::string service_type;
    std::string control_url;
    std::string event_sub_url;

    bool operator==(const UpnpServiceInfo&) const = default;
    core::OrderedJson to_json() const;
};

struct OpenHomeServices {
    std::optional<UpnpServiceInfo> playlist;
    std::optional<UpnpServiceInfo> product;
    std::optional<UpnpServiceInfo> volume;
    std::optional<UpnpServiceInfo> info;
    std::optional<UpnpServiceInfo> time;
    std::optional<UpnpServiceInfo> transport;

    bool any() const noexcept { return playlist || product || volume || info || time || transport; }
    bool operator==(const OpenHomeServices&) const = default;
    // Keys playlist, volume, product, info, time, transport; absent slots left out.
    core::OrderedJson to_json() const;
};

struct Renderer {
    std::string id;
    std::string name;
    // The description's LOCATION as read strictly; absent when there is none
    // or it does not read. Written out as its text, "" when absent, so a
    // stored location that no longer passes the check reads back as absent.
    std::optional<DeviceUrl> location;
    // Endpoints on this renderer's host, checked when they were read; absent
    // when none was given or it named another host. Written out as their
    // text, "" when absent.
    std::optional<DeviceUrl> control_url;
    std::optional<DeviceUrl> volume_url;
    std::optional<DeviceUrl> cm_url;
    std::string ip;
    std::string model;
    std::string manufacturer;
    TransportType transport_type;
    std::optional<DeviceUrl> openhome_playlist_url;
    std::optional<OpenHomeServices> oh_services;
    std::string oh_playlist_detected;
    std::optional<std::uint16_t> orvanta_ipc_port;
    std::optional<std::uint16_t> raat_port;
    bool raat_probed = false;
    bool is_roon_ready = false;
    bool uses_stop_for_pause = false;
    std::vector<std::string> sink_protocols;
    std::optional<SinkProtocols> caps;
    bool can_play = false;
    bool fixed_volume = false;
    std::string icon_url;
    std::optional<std::string> custom_name;
    std::string audio_device_id;
    std::uint32_t resync_delay_ms = 0;
    bool gapless_enabled = true;
    bool avt_supports_set_next = false;
    std::optional<std::string> intelligence_match;
    std::optional<std::string> intelligence_transport;
    bool discovery_unstable = false;
    std::optional<std::string> discovery_failure_kind;
    std::optional<std::string> discovery_hint;
    bool picker_selectable = true;
    std::optional<std::string> picker_disabled_reason;

    // Kept in memory only; never written.
    std::optional<std::string> current_stream_url;
    std::optional<std::string> current_metadata;
    std::optional<std::string> next_stream_url;
    std::optional<std::string> next_uri;
    std::optional<std::string> next_title;
    std::optional<std::string> next_artist;
    std::optional<std::string> next_album;
    std::optional<std::string> next_art_url;
    std::optional<std::uint32_t> next_format_id;
    std::optional<std::uint32_t> next_duration_secs;
    std::optional<std::string> last_successful_strategy;
    // The URL the last winning playback strategy handed to the renderer.
    std::optional<std::string> last_successful_url;

    bool operator==(const Renderer&) const = default;
    core::OrderedJson to_json() const;
};

// The text of an endpoint as records carry it out: "" when absent.
std::string url_text(const std::optional<DeviceUrl>& url);

// One list as the page receives it: a JSON array of records in list order.
core::OrderedJson renderers_to_json(std::span<const Renderer> list);
// Compact text (command result, event payload).
std::string renderers_compact(std::span<const Renderer> list);
// Indented text, two spaces per level (diagnostic snapshot).
std::string renderers_indented(std::span<const Renderer> list);

}  // namespace velmora::renderers
