/*
 * Builds the picker's view of a renderer list and carries the id changes that result into the
 * application state. build_discovery_face works on a plain list without locks: it groups entries
 * by address, chooses one primary per shared address, and records every fold in
 * DiscoveryFace::remaps. apply_renderer_id_remaps then takes those pairs and moves names,
 * settings, the active renderer and the listening session to the new ids. hardware_rebind does not
 * use the face; it edits the registry directly when a device turns up under another id. The
 * predicates in the middle decide which branch an entry falls into, so a change to one of them
 * changes what is folded, hidden or disabled.
 */
#include "discovery/discovery_face.hpp"

#include <algorithm>
#include <tuple>

#include "core/log.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/text.hpp"
#include "upnp/description.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kFaceTarget = "velmora_connector_core::discovery_face";
constexpr const char* kZoneTarget = "velmora_connector_core::discovery_zone";

bool starts(std::string_view s, std::string_view p) {
    return s.starts_with(p);
}

// Any one sign is enough: the id prefix, the transport type, or a name that begins with "RAAT".
bool raat_face(const Renderer& r) {
    return renderers::has_raat_id(r.id) || r.transport_type == renderers::Family::Raat ||
           starts(r.name, "RAAT");
}

// Marks the entry but leaves it in the list, so the picker can still show it together with the
// reason.
void disable(Renderer& r, DiscoveryFace& face) {
    r.picker_selectable = false;
    r.picker_disabled_reason = std::string(kRoonOnlyReason);
    face.disabled_ids.push_back(r.id);
    VLOG_WARN(kFaceTarget, "picker_entry_disabled_reason id={} ip={} name={} reason={}", r.id, r.ip, r.name,
              kRoonOnlyReason);
}

// Only records the fold. The caller must also set `hidden` for the entry, or it would stay listed
// although its id is remapped.
void fold(const Renderer& r, const Renderer& primary, DiscoveryFace& face) {
    face.suppressed_ids.push_back(r.id);
    face.remaps[r.id] = primary.id;
    VLOG_WARN(kFaceTarget, "raat_face_suppressed raat_id={} folded_to={}", r.id, primary.id);
    VLOG_WARN(kFaceTarget, "device_faces_folded raat_id={} canonical_id={}", r.id, primary.id);
}

// Among `members` from position `first` on that satisfy `eligible`, the last
// one with the greatest key.
template <class Eligible, class Key>
std::size_t pick_primary(const std::vector<Renderer>& list, const std::vector<std::size_t>& members,
                         std::size_t first, Eligible eligible, Key key) {
    // members[first] is taken as eligible without a test, so callers pass the position that
    // first_of found with the same predicate.
    std::size_t best = members[first];
    for (std::size_t i = first + 1; i < members.size(); ++i) {
        const auto& r = list[members[i]];
        // "Not less" rather than "greater" lets a later entry win a tie: with keys 1, 2, 2 the
        // third member becomes the primary.
        if (eligible(r) && !(key(r) < key(list[best]))) best = members[i];
    }
    return best;
}

std::string raat_suffix(std::string_view id) {
    return renderers::has_raat_id(id) ? std::string(id.substr(renderers::kRaatIdPrefix.size()))
                                      : std::string();
}

std::string key_of(const Renderer& r) {
    return renderers::hardware_key(r.manufacturer, r.model, raat_suffix(r.id), r.name);
}

// Lower-casing lets "UUID:" match as well. The "uuid-" form that is_upnp_identity accepts does not
// count here.
bool has_own_udn(const Renderer& r) {
    return core::ascii_lower(r.id).starts_with("uuid:");
}
}  // namespace

// With a known location any control URL counts. Without one, a URL that is_sonos_style_control_url
// matches for this address is not enough, but an OpenHome playlist URL still is.
bool has_control_endpoint(const Renderer& r) {
    return (r.control_url.has_value() &&
            (r.location.has_value() || !upnp::is_sonos_style_control_url(*r.control_url, r.ip))) ||
           r.openhome_playlist_url.has_value();
}

// Each family has its own test. Bluesound entries need only can_play, and a LocalNative entry
// passes with an audio device id even when can_play is false. The remaining families need both
// can_play and a control endpoint.
bool is_controllable(const Renderer& r) {
    switch (r.transport_type.family()) {
        case renderers::Family::Bluesound:
            return r.can_play;
        case renderers::Family::LocalNative:
            return !r.audio_device_id.empty() || r.can_play;
        case renderers::Family::Upnp:
        case renderers::Family::OpenHome:
        case renderers::Family::Raat:
        case renderers::Family::Orvanta:
        case renderers::Family::Unknown:
            break;
    }
    return has_control_endpoint(r) && r.can_play;
}

// The controllable test comes first, so an entry with RAAT signs that can be played is never
// treated as Roon-only. The last condition catches entries without those signs: a RAAT port, the
// ready flag and no control endpoint.
bool is_roon_only(const Renderer& r) {
    if (is_controllable(r) || r.transport_type == renderers::Family::LocalNative ||
        r.transport_type == renderers::Family::Bluesound)
        return false;
    return raat_face(r) || (r.raat_port && r.is_roon_ready && !has_control_endpoint(r));
}

// The RAAT id prefix rules an entry out even when it has a location or control URL. Otherwise
// either of those is enough, as is an id that starts with "uuid-" or contains "uuid:" at any
// position.
bool is_upnp_identity(const Renderer& r) {
    if (renderers::has_raat_id(r.id)) return false;
    if (r.transport_type == renderers::Family::LocalNative ||
        r.transport_type == renderers::Family::Bluesound || r.transport_type == renderers::Family::Raat)
        return false;
    return r.location.has_value() || r.control_url.has_value() || starts(r.id, "uuid-") ||
           r.id.find("uuid:") != std::string::npos;
}

DiscoveryFace build_discovery_face(std::vector<Renderer>& list) {
    DiscoveryFace face;
    // Clears marks left from an earlier build, so an entry that has become playable does not stay
    // disabled.
    for (auto& r : list) {
        r.picker_selectable = true;
        r.picker_disabled_reason.reset();
    }
    // Holds indices into `list`, in list order, so the list must not be resized or reordered until
    // the final rebuild. Entries without an address stay out, because an empty address says
    // nothing about two entries being one device.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!list[i].ip.empty()) groups[list[i].ip].push_back(i);
    std::vector<bool> hidden(list.size(), false);

    for (const auto& [ip, members] : groups) {
        if (members.size() == 1) {
            if (is_roon_only(list[members[0]])) disable(list[members[0]], face);
            continue;
        }
        // Returns a position within `members`, not an index into `list`; pick_primary and the last
        // branch both rely on that.
        auto first_of = [&](auto pred) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (pred(list[members[i]])) return i;
            return std::nullopt;
        };
        // Something at this address can be played. The key ranks an id without the RAAT prefix
        // first, then a control endpoint, then a control URL. A Bluesound entry with key (1,0,0)
        // therefore beats a RAAT id with (0,1,1).
        if (auto k = first_of(is_controllable)) {
            const std::size_t primary =
                pick_primary(list, members, *k, is_controllable, [](const Renderer& r) {
                    return std::make_tuple(!renderers::has_raat_id(r.id), has_control_endpoint(r),
                                           r.control_url.has_value());
                });
            for (std::size_t m : members) {
                // Only Roon-only members are folded, so a second controllable entry at the same
                // address stays listed.
                if (m == primary || !is_roon_only(list[m])) continue;
                fold(list[m], list[primary], face);
                hidden[m] = true;
            }
        } else if (auto k = first_of(is_upnp_identity)) {
            // Nothing here is controllable, but some entry has a UPnP identity. A name without the
            // "RAAT" start ranks first, then a control URL, then the longer name: "Kitchen
            // Speaker" (15) wins over "Kitchen" (7) when the rest is equal.
            const std::size_t primary =
                pick_primary(list, members, *k, is_upnp_identity, [](const Renderer& r) {
                    return std::make_tuple(!starts(r.name, "RAAT"), r.control_url.has_value(), r.name.size());
                });
            for (std::size_t m : members) {
                if (m == primary) continue;
                if (is_roon_only(list[m])) {
                    fold(list[m], list[primary], face);
                    hidden[m] = true;
                } else if (is_upnp_identity(list[m])) {
                    // A duplicate UPnP identity is hidden without a remap, so names and settings
                    // stored under its id are not moved.
                    hidden[m] = true;
                }
            }
            // Reached only when no member is controllable, so the survivor is shown but not
            // selectable.
            disable(list[primary], face);
        } else {
            // One entry stands for the address: the first Roon-only one, or the first member when
            // there is none. The others are hidden without a remap.
            std::size_t kept = members[first_of(is_roon_only).value_or(0)];
            for (std::size_t m : members)
                if (m != kept) hidden[m] = true;
            disable(list[kept], face);
        }
    }
    // Entries that were left out of the grouping are judged on their own here; they are never
    // folded or hidden.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].ip.empty() && is_roon_only(list[i])) disable(list[i], face);

    std::vector<Renderer> kept;
    kept.reserve(list.size());
    // Moving elements out leaves gutted entries behind, so nothing may use the old list or its
    // indices after this loop. The order of the survivors is kept.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!hidden[i]) kept.push_back(std::move(list[i]));
    list = std::move(kept);
    return face;
}

// Works in three stages: the state maps under the state lock, the saves from copies with the lock
// released, then the listening session. A slow store therefore does not hold up other users of the
// state.
void apply_renderer_id_remaps(renderers::RendererState& state, DeviceStoreWriter& stores,
                              const DiscoveryFace& face) {
    if (face.remaps.empty()) return;
    bool names_changed = false, settings_changed = false;
    {
        auto g = state.lock_or_terminate("state lock");
        // Every pair is recorded first, even when its target is not registered yet, so the mapping
        // is known although nothing can be moved for that pair below.
        for (const auto& [old_id, new_id] : face.remaps)
            if (old_id != new_id) g->renderer_id_remaps[old_id] = new_id;
        for (const auto& [old_id, new_id] : face.remaps) {
            if (old_id == new_id) continue;
            auto target = g->renderers.find(new_id);
            // Names, settings and the active id move only when the target is registered. Until
            // then they stay under the old id.
            if (target != g->renderers.end()) {
                if (auto n = g->device_names.extract(old_id)) {
                    // A name already stored under the new id is replaced by the one that moves.
                    // The settings below are treated the same way.
                    g->device_names[new_id] = std::move(n.mapped());
                    names_changed = true;
                }
                if (auto s = g->device_settings.extract(old_id)) {
                    g->device_settings[new_id] = std::move(s.mapped());
                    settings_changed = true;
                }
                if (g->active_renderer_id == old_id) g->active_renderer_id = new_id;
                // Runs even when no name moved in this call, so a name stored earlier under the
                // new id also reaches the record.
                if (auto n = g->device_names.find(new_id); n != g->device_names.end())
                    target->second.custom_name = n->second;
                VLOG_WARN(kFaceTarget, "pinned_zone_remapped from={} to={}", old_id, new_id);
            } else if (g->active_renderer_id == old_id) {
                VLOG_WARN(kFaceTarget, "pinned_zone_remapped from={} to={} reason=target_pending", old_id,
                          new_id);
            }
        }
    }
    if (names_changed) {
        std::unordered_map<std::string, std::string> copy;
        if (auto g = state.lock_or_skip()) copy = (*g)->device_names;
        stores.save_device_names(copy);
    }
    if (settings_changed) {
        std::unordered_map<std::string, renderers::DeviceSettings> copy;
        if (auto g = state.lock_or_skip()) copy = (*g)->device_settings;
        stores.save_device_settings(copy);
    }
    bool moved = false;
    for (const auto& [old_id, new_id] : face.remaps) {
        if (old_id == new_id || renderers::active_listening_renderer(state) != old_id) continue;
        bool present = false;
        if (auto g = state.lock_or_skip()) present = (*g)->renderers.contains(new_id);
        if (present) {
            renderers::set_active_listening_renderer(state, new_id);
        } else if (auto l = state.listening.lock_or_error(); l && **l == old_id) {
            (*l)->reset();
        }
        moved = true;
    }
    if (moved) VLOG_WARN(kFaceTarget, "pinned_zone_remapped active_listening_session updated");
}

// Candidates are first collected under one lock and then removed one by one, so the map is not
// changed while it is being walked.
std::string hardware_rebind(renderers::RendererState& state, const Renderer& n) {
    const std::string key = key_of(n);
    // Without a key there is nothing to match on, and an empty key would equal that of every other
    // entry lacking one.
    if (key.empty()) return n.id;
    std::vector<std::pair<std::string, std::string>> candidates;  // id, ip
    {
        auto g = state.lock_or_terminate("state lock");
        for (const auto& [id, r] : g->renderers) {
            // Skips the device itself, found either by its map key or by a record with the same id
            // and address.
            if (id == n.id || (r.id == n.id && r.ip == n.ip)) continue;
            const bool same_key = key_of(r) == key;
            // Second way to match, for entries whose keys differ: same non-empty name, make and
            // model (the last two ignoring case) at another address.
            const bool same_named = !n.name.empty() && r.name == n.name &&
                                    core::ascii_lower(r.manufacturer) == core::ascii_lower(n.manufacturer) &&
                                    core::ascii_lower(r.model) == core::ascii_lower(n.model) && r.ip != n.ip;
            if (!same_key && !same_named) continue;
            // Two players of one make with default names are two devices.
            if (has_own_udn(r) && has_own_udn(n) && r.ip != n.ip) continue;
            candidates.emplace_back(id, r.ip);
        }
    }
    for (const auto& [old_id, old_ip] : candidates) {
        {
            auto g = state.lock_or_terminate("state lock");
            // The lock was released after collecting, so the entry may be gone by now. In that
            // case its name, settings and id are left alone.
            if (!g->renderers.erase(old_id)) continue;
            VLOG_WARN(kZoneTarget,
                      "[DiscoveryZone] rebind hardware_key={} removed stale zone id={} ip={} → id={} ip={}",
                      key, old_id, old_ip, n.id, n.ip);
            if (auto nm = g->device_names.extract(old_id)) g->device_names[n.id] = std::move(nm.mapped());
            if (auto st = g->device_settings.extract(old_id))
                g->device_settings[n.id] = std::move(st.mapped());
        }
        // Called after the block above has released the state lock.
        renderers::remap_renderer(state, old_id, n.id, "hardware_rebind");
    }
    if (!candidates.empty())
        VLOG_INFO(kZoneTarget, "[DiscoveryZone] rebind complete hardware_key={} canonical_id={} ip={}", key,
                  n.id, n.ip);
    return n.id;
}

}  // namespace velmora::discovery
