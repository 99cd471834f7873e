/*
 * Turns the renderer id a command carries into a registered record, and keeps names, settings and
 * the active zone attached when a device comes back under another id. Look-up goes from the exact
 * id through recorded remaps and durable matches to tombstones; a durable match is stored with
 * remap_renderer, so the next look-up follows the remap instead of scanning. Re-registration uses
 * the same remap to fold older entries into the new one. The tables lock is held in short scopes
 * and released before calling anything that takes it again, while the listening id and the command
 * attempts sit behind locks of their own.
 */
#include "renderers/renderer_registry.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/active_zone_heal.hpp"
#include "renderers/text.hpp"

namespace velmora::renderers {

namespace {
constexpr const char* kTarget = "velmora_connector_core::renderer_registry";

void emit(RendererState& state, std::string_view event, const core::Json& payload) {
    // The callback stays empty until the shell sets it, and calling an empty std::function throws.
    if (state.emit) state.emit(event, payload);
}

std::string session_id() {
    // The static is initialised once, even with several threads arriving together, so every
    // diagnostic event of one process carries the same 16 hex digits.
    static const std::string id = [] {
        std::random_device rd;
        return fmt::format("{:08x}{:08x}", rd(), rd());
    }();
    return id;
}
}  // namespace

core::Json diagnostic_context() {
    core::Json ctx = core::Json::object();
    ctx["machine_id"] = core::machine_id_for_diagnostics();
    ctx["session"] = session_id();
    return ctx;
}

// Trimming comes first so that the prefix is recognised behind leading blanks: " uuid:AB-1 "
// becomes "ab-1".
std::string normalize_renderer_id(std::string_view id) {
    auto t = core::trim(id);
    if (t.starts_with("uuid:")) t.remove_prefix(5);
    return core::ascii_lower(t);
}

bool normalized_ids_match(std::string_view a, std::string_view b) noexcept {
    // An empty id names no device, so two blank ids do not match each other.
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    // A USN is "<udn>::<type>": only the whole UDN before "::" may match.
    auto usn_of = [](std::string_view usn, std::string_view udn) {
        // The size test demands at least one character after the "::". With UDN "ab-1", "ab-1::x"
        // matches, while "ab-10::x" and "ab-1::" do not.
        return usn.size() > udn.size() + 2 && usn.starts_with(udn) && usn.substr(udn.size(), 2) == "::";
    };
    return usn_of(a, b) || usn_of(b, a);
}

// A non-blank suffix decides the key alone and keeps its letter case. Otherwise maker "Foo", model
// "M1" and name "Den" give "hw:foo:m1:den". The name alone is not enough: with maker and model
// both blank the result is empty and the caller must fall back.
std::string hardware_key(std::string_view manufacturer, std::string_view model, std::string_view suffix,
                         std::string_view name) {
    auto s = core::trim(suffix);
    if (!s.empty()) return "hw:" + std::string(s);
    auto mf = core::trim(manufacturer);
    auto md = core::trim(model);
    if (mf.empty() && md.empty()) return {};
    return "hw:" + core::ascii_lower(mf) + ":" + core::ascii_lower(md) + ":" +
           core::ascii_lower(core::trim(name));
}

// Goes from the most to the least stable identity, and the prefix keeps the kinds apart, so an IP
// can never equal a UDN. An id of "uuid:AB-1" gives "udn:ab-1". RAAT ids and local outputs skip
// that form and use the hardware key, then the IP, then the id itself.
std::string renderer_durable_key(const Renderer& r) {
    std::string n = normalize_renderer_id(r.id);
    if (!n.empty() && !has_raat_id(n) && r.transport_type != Family::LocalNative) return "udn:" + n;
    std::string_view suffix;
    if (has_raat_id(r.id)) suffix = std::string_view(r.id).substr(kRaatIdPrefix.size());
    std::string hw = hardware_key(r.manufacturer, r.model, suffix, r.name);
    if (!hw.empty()) return hw;
    if (!r.ip.empty()) return "ip:" + std::string(core::trim(r.ip));
    return "id:" + n;
}

void report_registry_orphan(std::string_view stale_id, std::string_view reason) {
    VLOG_WARN(kTarget, "[RendererRegistry] registry_orphan_detected stale_id={} reason={}", stale_id, reason);
    core::Json data = core::Json::object();
    data["stale_id"] = std::string(stale_id);
    data["reason"] = std::string(reason);
    data["ctx"] = diagnostic_context();
    core::write_diagnostic_event("warn", "discovery", "registry_orphan_detected", data);
}

// Fills stale_id in the result whenever the record was found under another id than the one asked
// for, so the caller can tell that its id is out of date. A poisoned lock comes back as an error
// here rather than ending the task.
core::Result<RendererResolution> resolve_renderer_id(RendererState& state, std::string_view id) {
    const std::string asked(id);
    const std::string d = normalize_renderer_id(asked);
    std::optional<std::pair<std::string, Renderer>> found;
    const char* remap_reason = nullptr;
    {
        auto g = state.lock_or_error();
        if (!g) return std::unexpected(g.error());
        auto& t = **g;
        if (auto it = t.renderers.find(asked); it != t.renderers.end())
            return RendererResolution{asked, it->second, std::nullopt};

        // Recorded id changes, followed in full; a cycle stops at the repeat.
        std::set<std::string> visited{asked};
        // With remaps A to B and B to A, asking for A moves to B, then stops because A was already
        // visited; B is the candidate.
        std::string cur = asked;
        while (true) {
            auto it = t.renderer_id_remaps.find(cur);
            if (it == t.renderer_id_remaps.end() || !visited.insert(it->second).second) break;
            cur = it->second;
        }
        if (cur != asked) {
            // A remap may lead to an id that is not registered at the moment; the search then goes
            // on with the durable matches.
            if (auto it = t.renderers.find(cur); it != t.renderers.end()) {
                VLOG_WARN(kTarget, "[RendererRegistry] renderer_id_resolved stale={} canonical={}", asked,
                          cur);
                return RendererResolution{cur, it->second, asked};
            }
        }

        // Durable id: exact normalised ids (or UDN against its USN), never
        // a loose substring, so "-1" cannot resolve to "-10".
        if (!d.empty()) {
            // The map is unordered, so if several records qualify, whichever iteration meets first
            // is taken.
            for (const auto& [k, r] : t.renderers) {
                if (normalized_ids_match(normalize_renderer_id(k), d)) {
                    found.emplace(k, r);
                    remap_reason = "durable_id_match";
                    break;
                }
            }
        }
        // This pass compares keys derived from the record's own id and fields, whereas the pass
        // above looks at the key the record is stored under.
        if (!found) {
            std::string wanted = (has_raat_id(asked) ? "id:" : "udn:") + d;
            for (const auto& [k, r] : t.renderers) {
                if (renderer_durable_key(r) == wanted) {
                    found.emplace(k, r);
                    remap_reason = "durable_key_match";
                    break;
                }
            }
        }
    }
    // The record was copied out and the lock released above because remap_renderer locks the
    // tables again.
    if (found) {
        remap_renderer(state, asked, found->first, remap_reason);
        return RendererResolution{found->first, std::move(found->second), asked};
    }

    // Tombstones have their own lock, which must not be taken while the tables are held. The
    // successor has to be registered still; otherwise the request counts as a miss.
    if (auto succ = find_tombstone_successor(state, asked)) {
        auto g = state.lock_or_error();
        if (g) {
            if (auto it = (*g)->renderers.find(*succ); it != (*g)->renderers.end())
                return RendererResolution{*succ, it->second, asked};
        }
    }

    report_registry_orphan(asked, "lookup_miss");
    lookup_miss_heal(state, asked);
    return renderer_not_found(asked);
}

// Records that old_id now means new_id and moves what was stored under the old id. It does not
// touch the registry entries themselves; durable_reregistration erases the stale one afterwards. A
// poisoned tables lock throws BrokenInvariant.
void remap_renderer(RendererState& state, std::string_view old_id, std::string_view new_id,
                    std::string_view reason) {
    if (old_id.empty() || new_id.empty() || old_id == new_id) return;
    const std::string from(old_id), to(new_id);
    {
        auto g = state.lock_or_terminate("state lock");
        auto& t = *g;
        // An already recorded pair ends here, so repeating a remap writes no second diagnostic and
        // sends no second event.
        if (auto it = t.renderer_id_remaps.find(from); it != t.renderer_id_remaps.end() && it->second == to)
            return;
        t.renderer_id_remaps[from] = to;
        if (t.active_renderer_id == from) t.active_renderer_id = to;
        // The value is moved out before the erase destroys its node. A name already stored under
        // the new id is overwritten, and the settings below follow the same rule.
        if (auto it = t.device_names.find(from); it != t.device_names.end()) {
            std::string v = std::move(it->second);
            t.device_names.erase(it);
            t.device_names[to] = std::move(v);
        }
        if (auto it = t.device_settings.find(from); it != t.device_settings.end()) {
            DeviceSettings v = std::move(it->second);
            t.device_settings.erase(it);
            t.device_settings[to] = std::move(v);
        }
    }
    VLOG_WARN(kTarget, "[RendererRegistry] renderer_remapped from={} to={} reason={}", from, to, reason);
    core::Json data = core::Json::object();
    data["from"] = from;
    data["to"] = to;
    data["reason"] = std::string(reason);
    data["ctx"] = diagnostic_context();
    core::write_diagnostic_event("warn", "discovery", "renderer_remapped", data);

    // Runs after the tables lock is released, because the listening lock must not be nested with
    // it. The listening zone moves only if the new id has a record.
    if (active_listening_renderer(state) == from) {
        bool has_new = false;
        {
            auto g = state.lock_or_terminate("state lock");
            has_new = g->renderers.contains(to);
        }
        if (has_new) set_active_listening_renderer(state, to);
    }
    on_renderer_remapped(state, from, to);
    core::Json payload = core::Json::object();
    payload["from"] = from;
    payload["reason"] = std::string(reason);
    payload["to"] = to;
    emit(state, "renderer-id-remapped", payload);
}

// The record must already be registered under id; without it nothing happens. Other entries with
// the same durable key or the same normalised id count as stale copies of this device.
void durable_reregistration(RendererState& state, std::string_view id) {
    const std::string n_id(id);
    Renderer r;
    std::vector<std::string> stale;
    {
        auto g = state.lock_or_terminate("state lock");
        auto it = g->renderers.find(n_id);
        if (it == g->renderers.end()) return;
        r = it->second;
        const std::string k = renderer_durable_key(r);
        const std::string n = normalize_renderer_id(n_id);
        // Keys are only collected here: erasing would disturb the iteration, and remap_renderer
        // needs the lock that is held.
        for (const auto& [key, other] : g->renderers) {
            if (key == n_id) continue;
            const std::string nk = normalize_renderer_id(key);
            if (renderer_durable_key(other) == k || (!nk.empty() && nk == n)) stale.push_back(key);
        }
    }
    for (const auto& s : stale) {
        // The remap comes before the erase so that a concurrent look-up of the stale id finds
        // either the old entry or the way to the new one.
        remap_renderer(state, s, n_id, "durable_reregistration");
        bool removed = false;
        {
            auto g = state.lock_or_terminate("state lock");
            removed = g->renderers.erase(s) > 0;
        }
        if (removed)
            VLOG_WARN(kTarget, "[RendererRegistry] removed stale registry entry id={} canonical={} ip={}", s,
                      n_id, r.ip);
    }
    // Called even when no stale entry was found, with the copy of the record taken at the start.
    heal_reregistration(state, n_id, r);
}

// Must be called while the record is still registered, since the tombstone is built from a copy of
// it. The record itself is not removed here, and a renderer that is not active leaves no trace.
void mark_renderer_lost(RendererState& state, std::string_view id, std::string_view reason) {
    const std::string lost_id(id);
    Renderer copy;
    {
        auto g = state.lock_or_skip();
        if (!g) return;
        auto it = (*g)->renderers.find(lost_id);
        if (it == (*g)->renderers.end()) return;
        copy = it->second;
    }
    bool active = active_listening_renderer(state) == lost_id;
    // Either notion of active is enough; the two are read one after the other because their locks
    // must not overlap.
    if (!active) {
        auto g = state.lock_or_skip();
        if (!g) return;
        active = (*g)->active_renderer_id == lost_id;
    }
    if (!active) return;
    report_registry_orphan(lost_id, reason);
    record_tombstone(state, lost_id, copy, reason);
}

std::vector<Renderer> registry_snapshot(RendererState& state) {
    std::vector<Renderer> out;
    auto g = state.lock_or_skip();
    if (!g) return out;
    out.reserve((*g)->renderers.size());
    for (const auto& [k, r] : (*g)->renderers) out.push_back(r);
    return out;
}

// Returns nullopt both when no renderer is set and when the lock is poisoned.
std::optional<std::string> active_listening_renderer(RendererState& state) {
    auto g = state.listening.lock_or_error();
    if (!g) return std::nullopt;
    return **g;
}

void set_active_listening_renderer(RendererState& state, std::string_view id) {
    auto g = state.listening.lock_or_error();
    if (!g) return;
    **g = std::string(id);
}

// Counts attempts per renderer and command until clear_command_in_flight drops the entry. The
// first gives 500 ms and is not repeated; the second, third and fourth give 1000, 2000 and 4000
// ms, and later ones stay at 4000. A poisoned lock yields the defaults of a first attempt.
CommandAttempt record_command_in_flight(RendererState& state, std::string_view id, std::string_view command) {
    auto g = state.attempts.lock_or_error();
    if (!g) return {};
    auto& c = (**g)[{std::string(id), std::string(command)}];
    // The count stops at its maximum: wrapping to 0 would make the exponent below underflow into
    // an invalid shift.
    if (c < std::numeric_limits<std::uint32_t>::max()) ++c;
    const std::uint32_t e = std::min<std::uint32_t>(c, 4) - 1;
    return CommandAttempt{c >= 2, 500ull << e};
}

// Forgets the count, so the next attempt of this command on this renderer starts again at 500 ms.
void clear_command_in_flight(RendererState& state, std::string_view id, std::string_view command) {
    auto g = state.attempts.lock_or_error();
    if (!g) return;
    (*g)->erase({std::string(id), std::string(command)});
}

}  // namespace velmora::renderers
