/*
 * Takes described devices into the shared registry and sets off what follows from each.
 * register_described follows a known device to a new address, upgrades a matching entry in place,
 * or inserts a new one. Changes are made under the state lock; publishing and the volume poll come
 * after its release, since a publication takes that lock itself.
 */
#include "discovery/renderer_registration.hpp"

#include "core/log.hpp"
#include "discovery/discovery_shared.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/volume_monitor.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/description.hpp"

namespace velmora::discovery {

// One described renderer into the registry: a SOOD entry of the same
// device upgraded in place, a registered one that moved followed to its
// new address, or a new entry published with its volume poll. True when it
// counts as new.
bool RendererRegistration::register_described(Renderer r, std::set<std::string>& known,
                                              std::set<std::string>& movable) {
    if (!known.insert(r.id).second) {
        // erase returns 1 only once for an id, so only the first description of a movable device
        // may move it; later ones fall through to the duplicate line.
        if (movable.erase(r.id) && follow_move(r)) return false;
        VLOG_DEBUG(detail::kUpnpTarget, "SSDP: duplicate UDN {} ({}) — skipped", r.id, r.name);
        return false;
    }
    bool upgraded = false, inserted = false;
    {
        auto g = state_.lock_or_skip();
        if (!g) return false;
        auto& reg = (*g)->renderers;
        // The twin test comes before the id test: the twin may be held under another id, and
        // looking for r.id alone would then list the device twice.
        if (auto twin = upnp::find_raat_twin_id(reg, r)) {
            VLOG_INFO(detail::kUpnpTarget, "Upgrading SOOD entry {} in-place with SSDP data (UDN={})", *twin,
                      r.id);
            Renderer& e = reg.at(*twin);
            upnp::merge_described_renderer(e, r);
            upnp::log_openhome_detection(e);
            VLOG_INFO(detail::kUpnpTarget,
                      "SOOD entry {} upgraded: can_play={}, avt={}, openhome={}, name={}", *twin, e.can_play,
                      e.control_url.has_value(), e.openhome_playlist_url.has_value(), e.name);
            upgraded = true;
        } else if (!reg.contains(r.id)) {
            // The saved name goes in before the insert, so the first publication already carries
            // it.
            if (auto n = (*g)->device_names.find(r.id); n != (*g)->device_names.end())
                r.custom_name = n->second;
            VLOG_INFO(detail::kUpnpTarget, "Discovered: {} at {} (UDN={})", r.name, r.ip, r.id);
            reg.emplace(r.id, r);
            inserted = true;
        }
    }
    if (upgraded) {
        publisher_.publish_renderers();
        return true;
    }
    if (!inserted) return false;
    renderers::durable_reregistration(state_, r.id);
    publisher_.publish_renderers();
    // Read again, since the record may have changed while the lock was free. If it cannot be read,
    // the poll still starts from r's id and address, with no volume URL and empty names.
    std::optional<Renderer> now;
    if (auto g = state_.lock_or_skip())
        if (auto it = (*g)->renderers.find(r.id); it != (*g)->renderers.end()) now = it->second;
    if (now && now->fixed_volume) {
        VLOG_INFO(detail::kUpnpTarget, "Skipping volume monitor for {} (fixed volume)", r.id);
        return true;
    }
    if (!volumes_) return true;
    start_upnp_volume_poll(
        *volumes_, VolumePollTarget{r.id, r.ip, r.raat_port, now ? now->volume_url : std::nullopt, false,
                                    now ? now->name : std::string(), now ? now->manufacturer : std::string(),
                                    now ? now->model : std::string()});
    return true;
}

// False when the entry is gone or already has this location, which the caller then treats as a
// plain duplicate. The old name and location are copied before the update, for the log line
// written after the lock is released.
bool RendererRegistration::follow_move(const Renderer& r) {
    std::string name, from;
    {
        auto g = state_.lock_or_skip();
        if (!g) return false;
        auto it = (*g)->renderers.find(r.id);
        if (it == (*g)->renderers.end() || it->second.location == r.location) return false;
        name = it->second.name;
        from = renderers::url_text(it->second.location);
        upnp::follow_moved_renderer(it->second, r);
    }
    VLOG_INFO(detail::kUpnpTarget, "SSDP: {} (UDN={}) moved from {} to {} — following it", name, r.id, from,
              renderers::url_text(r.location));
    publisher_.publish_renderers();
    start_volume_for(r.id);
    return true;
}

// Unlike the new-entry path, starts nothing when the record cannot be read.
void RendererRegistration::start_volume_for(const std::string& id) {
    std::optional<Renderer> now;
    if (auto g = state_.lock_or_skip())
        if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) now = it->second;
    if (!now || now->fixed_volume || !volumes_) return;
    start_upnp_volume_poll(*volumes_, VolumePollTarget{now->id, now->ip, now->raat_port, now->volume_url,
                                                       false, now->name, now->manufacturer, now->model});
}

std::set<std::string> RendererRegistration::known_addresses() {
    std::set<std::string> out;
    if (auto g = state_.lock_or_skip())
        for (const auto& [id, r] : (*g)->renderers) out.insert(r.ip);
    return out;
}

// False also when the lock cannot be had; entries of every protocol count.
bool RendererRegistration::has_discovered_renderers() {
    auto g = state_.lock_or_skip();
    return g && !(*g)->renderers.empty();
}

}  // namespace velmora::discovery
