#pragma once
// The small reads the playback commands make under the renderer tables'
// lock before they talk to a renderer: each copies what it needs and lets
// the lock go before returning, so no caller holds it across network I/O.
// A lock result passed in by value is released when the lookup returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proxy/server.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::playback {

using TablesLock = core::Result<renderers::LockedTables>;

// The entry's "source_name" when it is a JSON string.
std::optional<std::string> health_entry_source_name(std::optional<core::Json> entry);
std::string source_name_or_unknown(const std::optional<std::string>& name);

// A new reference to the device-match cache, when the lock was taken.
std::shared_ptr<renderers::DeviceMatchCache> release_state_with_handle(TablesLock lock,
                                                                       renderers::RendererState& state);
std::optional<renderers::Renderer> renderer_snapshot_by_id(TablesLock lock, std::string_view id);
std::optional<renderers::DeviceUrl> renderer_control_url_by_id(TablesLock lock, std::string_view id);

struct LocalFileRendererView {
    std::string ip;
    std::optional<renderers::DeviceUrl> control_url;
    renderers::TransportType transport_type;
    std::vector<std::string> sink_protocols;
    std::optional<renderers::SinkProtocols> caps;
    std::string name, manufacturer, model;
    std::shared_ptr<proxy::ProxySessions> proxy_sessions;
};
std::optional<LocalFileRendererView> local_file_renderer_view(const std::optional<renderers::Renderer>& r,
                                                              std::shared_ptr<proxy::ProxySessions> sessions);

struct PlayUriRendererView {
    renderers::TransportType transport_type;
    std::string ip;
    std::optional<renderers::DeviceUrl> control_url, openhome_playlist_url;
};
// "http://<host for the renderer>:<port>/cover/<key>" signed with `keys`;
// nothing without a key or when no host can be chosen for the renderer.
std::optional<std::string> renderer_cover_url(const proxy::ProxyKeys& keys,
                                              proxy::PrimaryLanAddress& primary_lan,
                                              const std::optional<std::string>& key,
                                              std::string_view renderer_ip, std::uint16_t port_hint);

std::optional<PlayUriRendererView> play_uri_renderer_view(const std::optional<renderers::Renderer>& r);

// A failed lock becomes "poisoned lock: another task failed inside".
TablesLock state_lock_or_error(TablesLock lock);

}  // namespace velmora::playback
