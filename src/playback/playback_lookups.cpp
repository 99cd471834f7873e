/*
 * Turns inputs that may be absent into plain copies for the playback commands. A failed lock, an
 * unknown id or a missing field gives an empty result, not an error; only state_lock_or_error
 * reports the failure itself.
 */
#include "playback/playback_lookups.hpp"

#include "proxy/sessions.hpp"

namespace velmora::playback {

std::optional<std::string> health_entry_source_name(std::optional<core::Json> entry) {
    if (!entry || !entry->is_object()) return std::nullopt;
    auto it = entry->find("source_name");
    // A key that holds a number or null counts as missing, the same as no key.
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string source_name_or_unknown(const std::optional<std::string>& name) {
    // Only an absent name is replaced; a present but empty one stays empty.
    return name.value_or("unknown");
}

std::shared_ptr<renderers::DeviceMatchCache> release_state_with_handle(TablesLock lock,
                                                                       renderers::RendererState& state) {
    if (!lock) return nullptr;
    // The pointer is copied while the lock is still held, and the caller's share keeps the cache
    // alive afterwards.
    return state.device_match_cache;
}

std::optional<renderers::Renderer> renderer_snapshot_by_id(TablesLock lock, std::string_view id) {
    if (!lock) return std::nullopt;
    auto it = (*lock)->renderers.find(std::string(id));
    if (it == (*lock)->renderers.end()) return std::nullopt;
    return it->second;
}

std::optional<renderers::DeviceUrl> renderer_control_url_by_id(TablesLock lock, std::string_view id) {
    // The lock is handed on to the snapshot lookup, so the URL is read from a private copy of the
    // renderer, not from the table.
    auto r = renderer_snapshot_by_id(std::move(lock), id);
    if (!r) return std::nullopt;
    return r->control_url;
}

std::optional<LocalFileRendererView> local_file_renderer_view(
    const std::optional<renderers::Renderer>& r, std::shared_ptr<proxy::ProxySessions> sessions) {
    if (!r) return std::nullopt;
    // Filled by position: ip, name, manufacturer and model are all strings, so a swapped pair
    // would still compile. Keep this order equal to the struct's.
    return LocalFileRendererView{r->ip,   r->control_url,  r->transport_type, r->sink_protocols,  r->caps,
                                 r->name, r->manufacturer, r->model,          std::move(sessions)};
}

std::optional<std::string> renderer_cover_url(const proxy::ProxyKeys& keys,
                                              proxy::PrimaryLanAddress& primary_lan,
                                              const std::optional<std::string>& key,
                                              std::string_view renderer_ip, std::uint16_t port_hint) {
    if (!key) return std::nullopt;
    auto url = proxy::build_cover_url(keys, primary_lan, *key, renderer_ip, port_hint);
    if (!url) return std::nullopt;
    return *url;
}

std::optional<PlayUriRendererView> play_uri_renderer_view(const std::optional<renderers::Renderer>& r) {
    if (!r) return std::nullopt;
    return PlayUriRendererView{r->transport_type, r->ip, r->control_url, r->openhome_playlist_url};
}

TablesLock state_lock_or_error(TablesLock lock) {
    // The lock's own error is dropped for this fixed text. On success the tables stay locked for
    // as long as the caller keeps the result.
    if (!lock) return core::fail("poisoned lock: another task failed inside");
    return lock;
}

}  // namespace velmora::playback
