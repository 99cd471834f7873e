/*
 * Changes one renderer's gapless, resync or name setting, or lists the renderers with their
 * settings. A setter works under one registry lock: it edits the stored table, mirrors the change
 * into the live record if the renderer is present, and writes the whole table to its file. It then
 * copies what the page needs, releases the lock and publishes. The page list is built outside the
 * lock because the builder is given the state itself.
 */
#include "transport/renderer_settings.hpp"

#include "core/log.hpp"
#include "discovery/renderer_publisher.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora::transport";
using Settings = std::unordered_map<std::string, renderers::DeviceSettings>;

// Keeps the settings table free of entries that say nothing: one equal to a default-constructed
// DeviceSettings is dropped. An entry with another setting still changed, such as a resync delay,
// stays. An unknown id is left alone.
void prune_default(Settings& s, const std::string& id) {
    auto it = s.find(id);
    if (it != s.end() && it->second == renderers::DeviceSettings{}) s.erase(it);
}

std::vector<renderers::Renderer> records(const renderers::RegistryTables& t) {
    std::vector<renderers::Renderer> out;
    for (const auto& [id, r] : t.renderers) out.push_back(r);
    return out;
}
}  // namespace

// Takes its list by value so that no registry reference is used after the lock is gone. The
// settings are optional because a rename has no settings snapshot to give.
void RendererSettingsCommands::publish(std::vector<renderers::Renderer> list,
                                       const std::optional<Settings>& settings) {
    page_.renderers_updated(
        discovery::build_page_renderer_list(state_, remap_stores_, std::move(list), settings));
}

// Works for a renderer that is not present too: the table and file are changed, and only the live
// record is skipped.
core::Status RendererSettingsCommands::set_gapless_enabled(const std::string& id, bool enabled) {
    std::vector<renderers::Renderer> list;
    Settings snapshot;
    {
        auto g = state_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto& t = **g;
        auto live = t.renderers.find(id);
        if (enabled) {
            // Enabling edits an entry only if there is one, then prunes it, so an id without
            // stored settings gains none. Disabling has to create the entry, since the off state
            // must be stored.
            if (auto e = t.device_settings.find(id); e != t.device_settings.end())
                e->second.gapless_enabled = true;
            prune_default(t.device_settings, id);
            if (live != t.renderers.end()) {
                live->second.gapless_enabled = true;
                VLOG_INFO(kTarget, "Enabled gapless playback for {} ({})", id, live->second.name);
            }
        } else {
            t.device_settings[id].gapless_enabled = false;
            if (live != t.renderers.end()) {
                auto& r = live->second;
                r.gapless_enabled = false;
                // A track staged for a gapless change is of no use once gapless is off, so the
                // fields describing the next track are cleared together. Clearing only some would
                // leave a half-described next track.
                r.next_uri.reset(), r.next_stream_url.reset(), r.next_title.reset(), r.next_artist.reset();
                r.next_album.reset(), r.next_art_url.reset(), r.next_format_id.reset(),
                    r.next_duration_secs.reset();
                VLOG_INFO(kTarget, "Disabled gapless playback for {} ({})", id, r.name);
            }
        }
        // Saved while the lock is held, so two setters cannot write their tables in the wrong
        // order. A failed write returns here: the change stands in memory, and nothing is
        // published.
        if (auto st = files_.save_device_settings(t.device_settings); !st) return st;
        snapshot = t.device_settings;
        list = records(t);
    }
    publish(std::move(list), snapshot);
    return {};
}

core::Status RendererSettingsCommands::set_resync_delay(const std::string& id, std::uint32_t delay_ms) {
    // A delay outside the allowed set is not an error: it becomes 0 and takes the clearing branch
    // below, the same as an explicit 0.
    const std::uint32_t v = renderers::is_allowed_resync_delay(delay_ms) ? delay_ms : 0;
    std::vector<renderers::Renderer> list;
    Settings snapshot;
    {
        auto g = state_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto& t = **g;
        auto live = t.renderers.find(id);
        if (v != 0) {
            t.device_settings[id].resync_delay_ms = v;
            if (live != t.renderers.end()) {
                live->second.resync_delay_ms = v;
                VLOG_INFO(kTarget, "Set resync delay for {} ({}) → {}ms", id, live->second.name, v);
            }
        } else {
            if (auto e = t.device_settings.find(id); e != t.device_settings.end())
                e->second.resync_delay_ms = 0;
            prune_default(t.device_settings, id);
            if (live != t.renderers.end()) live->second.resync_delay_ms = 0;
            VLOG_INFO(kTarget, "Cleared resync delay for {}", id);
        }
        if (auto st = files_.save_device_settings(t.device_settings); !st) return st;
        snapshot = t.device_settings;
        list = records(t);
    }
    publish(std::move(list), snapshot);
    return {};
}

// An empty name means no custom name: the entry is erased rather than stored empty, and the live
// record's optional is reset.
core::Status RendererSettingsCommands::rename(const std::string& id, const std::string& custom_name) {
    std::vector<renderers::Renderer> list;
    {
        auto g = state_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto& t = **g;
        auto live = t.renderers.find(id);
        if (!custom_name.empty()) {
            t.device_names[id] = custom_name;
            if (live != t.renderers.end()) {
                live->second.custom_name = custom_name;
                VLOG_INFO(kTarget, "Renamed {} → '{}'", id, custom_name);
            }
        } else {
            t.device_names.erase(id);
            if (live != t.renderers.end()) {
                live->second.custom_name.reset();
                VLOG_INFO(kTarget, "Cleared custom name for {}", id);
            }
        }
        if (auto st = files_.save_device_names(t.device_names); !st) return st;
        list = records(t);
    }
    publish(std::move(list), std::nullopt);
    return {};
}

// Settings and records are copied under the same lock, so the list the page gets pairs records and
// settings of one moment.
core::Result<std::vector<renderers::Renderer>> RendererSettingsCommands::get_renderers() {
    std::vector<renderers::Renderer> list;
    Settings snapshot;
    {
        auto g = state_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        snapshot = (*g)->device_settings;
        list = records(**g);
    }
    return discovery::build_page_renderer_list(state_, remap_stores_, std::move(list), snapshot);
}

}  // namespace velmora::transport
