/*
 * Turns the registry's renderers into the list the page shows, and removes those that announce
 * their departure. publish_renderers() copies the records, tracks arrivals and losses against the
 * previous run, logs finds, marks unstable devices, settles id remaps and display names, and sends
 * the result to the sink. handle_ssdp_byebye() removes matching records, or holds them during a
 * grace time, and publishes again after a removal. It gives up the registry lock before
 * publishing, since publish_renderers() takes that lock itself.
 */
#include "discovery/renderer_publisher.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/discovery_stability.hpp"
#include "discovery/raat_probe.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/text.hpp"
#include "upnp/description.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";
using renderers::Renderer;

// Built from the name before display names are applied, so an added address suffix does not change
// the key.
std::string device_found_key(const Renderer& r) {
    return r.name + "@" + r.ip;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::vector<std::string> q;
    for (const auto& n : names) q.push_back(fmt::format("\"{}\"", n));
    return fmt::format("[{}]", fmt::join(q, ", "));
}

core::Json opt_text(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
}  // namespace

// The order matters: custom names first, then a neutral name for those starting with RAAT, then
// duplicates, so that clashes made by the first two steps are found as well. Two players called
// Kitchen at addresses A and B become Kitchen (A) and Kitchen (B).
void apply_display_names(std::vector<Renderer>& list) {
    for (auto& r : list)
        if (r.custom_name && !r.custom_name->empty()) r.name = *r.custom_name;
    for (auto& r : list)
        if (r.name.starts_with("RAAT")) r.name = fmt::format("Network Player ({})", r.ip);
    std::map<std::string, int> counts;
    // Counted in full before any suffix is added; otherwise the first of two equal names would be
    // left without its address.
    for (const auto& r : list) ++counts[r.name];
    for (auto& r : list)
        if (counts[r.name] >= 2) r.name = fmt::format("{} ({})", r.name, r.ip);
}

// Works on its own copy of the list, so the registry's names are not touched by the display names;
// without settings the records keep the values they came with.
std::vector<Renderer> build_page_renderer_list(
    renderers::RendererState& state, DeviceStoreWriter& stores, std::vector<Renderer> list,
    const std::optional<std::unordered_map<std::string, renderers::DeviceSettings>>& settings) {
    if (settings)
        for (auto& r : list) renderers::apply_device_settings(r, *settings);
    const DiscoveryFace face = build_discovery_face(list);
    apply_renderer_id_remaps(state, stores, face);
    apply_display_names(list);
    return list;
}

void RendererPublisher::publish_renderers() {
    std::vector<Renderer> list;
    std::unordered_map<std::string, renderers::DeviceSettings> settings;
    {
        // Records and settings are copied under one lock so they belong to the same moment; if the
        // lock is not obtained, no update is sent at all.
        auto g = state_.lock_or_skip();
        if (!g) return;
        list.reserve((*g)->renderers.size());
        for (const auto& [id, r] : (*g)->renderers) list.push_back(r);
        settings = (*g)->device_settings;
    }
    for (auto& r : list) renderers::apply_device_settings(r, settings);

    std::set<std::string> current;
    for (const auto& r : list) current.insert(r.id);
    {
        auto g = previous_ids_.lock_or_error();
        if (!g) {
            VLOG_ERROR(kTarget, "previous renderer ids");
            return;
        }
        // With previous ids a, b and current ids b, c, a is recorded lost, c is recorded seen and
        // b is left alone. The set is replaced under the same lock, so two publishers with the
        // same list do not record a change twice.
        for (const auto& id : **g)
            if (!current.contains(id)) stability_.record_lost(id);
        for (const auto& id : current)
            if (!(*g)->contains(id)) stability_.record_seen(id);
        **g = current;
    }

    std::set<std::string> found_keys;
    for (const auto& r : list) found_keys.insert(device_found_key(r));
    for (const auto& r : list) {
        if (stability_.is_unstable(r.id) || stability_.in_backoff(r.id)) continue;
        if (!stability_.removal_grace_elapsed(loss_key(r.ip, r.id), r.name, r.model, r.manufacturer))
            continue;
        core::log_discovery_diagnostic(
            device_found_key(r), fmt::format("Device found: {}", r.name),
            core::Json{{"ip", r.ip},
                       {"type", r.transport_type.text()},
                       {"mfr", r.manufacturer},
                       {"model", r.model},
                       {"roon_ready", r.is_roon_ready},
                       {"raat_port", r.raat_port ? core::Json(*r.raat_port) : core::Json(nullptr)},
                       {"can_play", r.can_play}});
    }
    core::forget_discovery_keys(found_keys);

    for (auto& r : list) {
        const StabilityView v = stability_.stability_view(r.id);
        r.discovery_unstable = v.unstable;
        r.discovery_failure_kind = v.failure_kind;
        if (v.unstable) {
            r.discovery_hint = std::string(kUnstableHint);
            stability_.report_unstable_device(r.id, r.name, r.ip);
        } else {
            r.discovery_hint.reset();
        }
    }

    const DiscoveryFace face = build_discovery_face(list);
    apply_renderer_id_remaps(state_, stores_, face);
    apply_display_names(list);
    sink_.renderers_updated(list);
}

// For example uuid:abc::urn:x is cut to uuid:abc and then normalised. The prefix matches in upper
// or lower case; upnp:rootdevice lacks it and yields no id.
std::optional<std::string> usn_device_id(std::string_view usn) {
    std::string_view head = core::trim(usn);
    if (auto sep = head.find("::"); sep != std::string_view::npos) head = head.substr(0, sep);
    if (!core::ascii_lower(head.substr(0, 5)).starts_with("uuid:")) return std::nullopt;
    std::string id = renderers::normalize_renderer_id(head);
    if (id.empty()) return std::nullopt;
    return id;
}

void RendererPublisher::handle_ssdp_byebye(const std::optional<std::string>& usn,
                                           const std::optional<std::string>& location) {
    const std::optional<std::string> usn_id = usn ? usn_device_id(*usn) : std::nullopt;
    const std::string loc = location ? std::string(core::trim(*location)) : std::string();
    std::vector<std::string> matched;
    {
        auto g = state_.lock_or_skip();
        if (!g) return;
        for (const auto& [id, r] : (*g)->renderers) {
            if (r.transport_type != renderers::Family::Upnp &&
                r.transport_type != renderers::Family::OpenHome)
                continue;
            const std::string_view r_loc =
                r.location ? std::string_view(r.location->text()) : std::string_view();
            // Both must be non-empty, or a farewell without a location would match every record
            // that lacks one. The device id is compared when the locations differ or are missing.
            if (!loc.empty() && !r_loc.empty() && r_loc == loc) {
                matched.push_back(id);
            } else if (usn_id && renderers::normalize_renderer_id(id) == *usn_id) {
                matched.push_back(id);
            }
        }
    }
    std::sort(matched.begin(), matched.end());
    matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    if (matched.empty()) {
        VLOG_DEBUG(kTarget, "SSDP byebye: no matching renderer to remove");
        return;
    }
    std::vector<std::string> held, removed;
    for (const auto& id : matched) {
        Renderer r;
        {
            // The lock was released after matching, so the record is looked up afresh and may be
            // gone. During the grace time it stays in the registry and only the loss time is
            // noted.
            auto g = state_.lock_or_skip();
            if (!g) continue;
            auto it = (*g)->renderers.find(id);
            if (it == (*g)->renderers.end()) continue;
            r = it->second;
            const std::string key = loss_key(r.ip, r.id);
            if (!stability_.removal_grace_elapsed(key, r.name, r.model, r.manufacturer)) {
                stability_.note_loss_time(key);
                held.push_back(r.name);
                VLOG_INFO(kTarget, "SSDP byebye: deferring removal of {} @ {} (orvanta unseen grace {}s)",
                          r.name, r.ip, 90);
                continue;
            }
        }
        renderers::mark_renderer_lost(state_, id, "ssdp_byebye");
        std::optional<Renderer> gone;
        {
            auto g = state_.lock_or_skip();
            if (!g) continue;
            // Extract moves the record out in one step. If another thread removed it in the
            // meantime, it is neither counted nor logged here.
            if (auto n = (*g)->renderers.extract(id)) gone = std::move(n.mapped());
        }
        if (!gone) continue;
        removed.push_back(gone->name);
        core::diag_warn("discovery", fmt::format("Device lost: {} (SSDP byebye)", gone->name),
                        core::Json{{"ip", gone->ip},
                                   {"reason", "ssdp_byebye"},
                                   {"usn", opt_text(usn)},
                                   {"location", opt_text(location)}});
    }
    if (!held.empty())
        VLOG_DEBUG(kTarget, "SSDP byebye: {} orvanta-class renderer(s) held in zone during grace",
                   held.size());
    if (!removed.empty()) {
        VLOG_INFO(kTarget, "SSDP byebye: removed {} renderer(s): {}", removed.size(), quoted_list(removed));
        publish_renderers();
    }
}

void RendererPublisher::log_skipped_device(std::string_view location, std::string_view reason) {
    // Stays true when the set can't be locked, so the message is then a warning. Otherwise only
    // the location counts: a second skip of it goes to debug level, even with another reason.
    bool first = true;
    if (auto g = skipped_locations_.lock_or_error()) first = (*g)->insert(std::string(location)).second;
    if (first)
        VLOG_WARN(kTarget, "SSDP: Skipping device at {}: {}", location, reason);
    else
        VLOG_DEBUG(kTarget, "SSDP: Skipping device at {}: {}", location, reason);
}

// Applies the same rule as the capability probe, so both agree on when a device needs no new
// search.
std::optional<std::pair<std::optional<std::uint16_t>, bool>> RendererPublisher::cached_raat_probe_result(
    std::string_view id, std::string_view ip) {
    return lookup_resolved_raat_port(state_, id, ip);
}

}  // namespace velmora::discovery
