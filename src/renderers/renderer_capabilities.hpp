#pragma once
// What a renderer's sink list says it can play, and the per-track decisions
// built on it: the protocolInfo to announce, whether a local file goes
// unchanged, is transcoded to FLAC or refused, and the device-family tests.
// Pure functions; the only side effects are log lines and one diagnostic event.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "renderers/renderer_record.hpp"
#include "renderers/text.hpp"

namespace velmora::renderers {

using renderers::ProtocolInfoEntry;
using renderers::SinkProtocols;

struct FormatRouting {
    std::string routing;
    std::string serve_mime;
    std::optional<std::string> rejection;
    bool transcode_to_flac = false;
    bool operator==(const FormatRouting&) const = default;
};

struct SinkMatch {
    std::string mime;
    std::string protocol_info;
    bool operator==(const SinkMatch&) const = default;
};

SinkProtocols derive_caps_from_sink_protocols(std::span<const std::string> sink);
bool is_dsd_mime(std::string_view mime) noexcept;
bool is_dsd_path(std::string_view path) noexcept;
std::vector<std::string> mime_aliases(std::string_view mime);
std::vector<std::string> mime_candidates(std::string_view mime);
std::optional<std::pair<std::string, std::string>> find_sink_protocol(
    std::string_view mime, const std::optional<SinkProtocols>& caps, std::span<const std::string> sink);
bool sink_protocol_matches(std::string_view mime, const std::optional<SinkProtocols>& caps,
                           std::span<const std::string> sink);
SinkMatch match_sink_protocol(std::string_view mime, const std::optional<SinkProtocols>& caps,
                              std::span<const std::string> sink);
std::size_t advertised_mime_count(const std::optional<SinkProtocols>& caps,
                                  std::span<const std::string> sink);
FormatRouting decide_transcode_for_renderer(std::string_view path, std::string_view mime,
                                            std::string_view renderer_name,
                                            const std::optional<SinkProtocols>& caps,
                                            std::span<const std::string> sink);

bool is_sonos_device(std::string_view name, std::string_view manufacturer, std::string_view id);
bool is_lyngdorf_device(std::string_view id, std::string_view name, std::string_view manufacturer);
bool is_orvanta_family_renderer(std::string_view name, std::string_view manufacturer, std::string_view model,
                                std::string_view id);
bool is_non_avtransport_renderer(std::string_view id, const TransportType& transport_type);

// The maker's own devices, by name, model and manufacturer.
bool is_orvanta_device(std::string_view name, std::string_view model, std::string_view manufacturer);

}  // namespace velmora::renderers
