/*
 * Turns requested renderer ids into group members and keeps the start latency of each. Ids are
 * resolved against the registry under its lock, giving copied targets whose renderer_id is the key
 * into the profile store. Measured offsets are written to that store and to disk, read back for
 * later starts, and converted into start delays that let the slowest member begin first.
 */
#include "multizone/sync_profiles.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "core/log.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::multizone";
constexpr const char* kSyncTarget = "velmora_connector_core::sync";

// The dotted address of an id like "bluesound-192-168-1-20".
std::optional<std::string> address_in_id(std::string_view id) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dash = id.find('-', start);
        parts.push_back(
            id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() < 5) return std::nullopt;
    std::string joined;
    for (auto it = parts.end() - 4; it != parts.end(); ++it) {
        if (!joined.empty()) joined += '.';
        joined += *it;
    }
    in_addr addr{};
    // Filters out ids that merely have enough dashes, such as a UUID, whose last four parts do not
    // form an IPv4 address.
    if (inet_pton(AF_INET, joined.c_str(), &addr) != 1) return std::nullopt;
    return joined;
}
}  // namespace

std::optional<std::pair<std::string, renderers::Renderer>> find_sync_renderer(
    const renderers::RendererRegistry& registry, std::string_view id) {
    // An exact id wins over the address. Either way the caller gets a copy of the entry, not a
    // reference into the registry.
    if (auto it = registry.find(std::string(id)); it != registry.end()) return *it;
    const auto ip = address_in_id(id);
    if (!ip) return std::nullopt;
    for (const auto& [key, r] : registry) {
        if (r.ip != *ip) continue;
        VLOG_INFO(kTarget, "[Multizone] renderer '{}' not found by ID, matched by IP {} → '{}'", id, *ip,
                  key);
        return std::pair{key, r};
    }
    return std::nullopt;
}

// Fails only when the state's lock cannot be taken; if no id resolves, the result is an empty
// list. An id requested twice yields two targets.
core::Result<std::vector<SyncTarget>> resolve_sync_targets(renderers::RendererState& state,
                                                           const std::vector<std::string>& ids) {
    auto g = state.lock_or_error();
    if (!g) return std::unexpected(g.error());
    std::vector<SyncTarget> out;
    for (const auto& id : ids) {
        auto found = find_sync_renderer((*g)->renderers, id);
        if (!found) {
            VLOG_WARN(kTarget, "[Multizone] renderer {} not found in state (checked ID + IP fallback)", id);
            continue;
        }
        const auto& r = found->second;
        if (r.transport_type == renderers::Family::Unknown) {
            VLOG_WARN(kTarget, "[Multizone] renderer '{}' left out: {}", id,
                      renderers::unknown_family(r.name, r.transport_type).error().message);
            continue;
        }
        // Uses the record's own id, not the requested one, since the two can differ after a match
        // by address and profiles are looked up by this value.
        out.push_back({r.id, r.name, r.transport_type, r.control_url, r.ip});
    }
    return out;
}

// True for an empty target list, so a caller that needs members must check for that itself.
bool all_targets_have_profiles(const SharedSyncProfiles& store, const std::vector<SyncTarget>& targets) {
    std::shared_lock lk(store.mutex);
    return std::ranges::all_of(
        targets, [&](const SyncTarget& t) { return store.value.profiles.contains(t.renderer_id); });
}

SyncOffsets stored_offsets_for_targets(const SharedSyncProfiles& store,
                                       const std::vector<SyncTarget>& targets) {
    std::shared_lock lk(store.mutex);
    SyncOffsets out;
    // Targets without a profile are left out of the result. A negative stored offset becomes 0,
    // because casting -20 straight to unsigned would give an enormous latency.
    for (const auto& t : targets)
        if (auto it = store.value.profiles.find(t.renderer_id); it != store.value.profiles.end())
            out[t.renderer_id] = static_cast<std::uint64_t>(std::max<std::int64_t>(it->second.offset_ms, 0));
    return out;
}

void store_measured_offsets(SharedSyncProfiles& store, ProfileFile& file, const SyncOffsets& offsets,
                            const std::vector<SyncTarget>& targets) {
    // Taken once, before the lock, so all profiles updated by this call carry the same stamp.
    const std::string now = file.utc_timestamp_now();
    std::unique_lock lk(store.mutex);
    for (const auto& t : targets) {
        auto v = offsets.find(t.renderer_id);
        // A target that was not measured keeps its earlier profile untouched.
        if (v == offsets.end()) continue;
        auto [it, fresh] = store.value.profiles.try_emplace(t.renderer_id);
        auto& p = it->second;
        if (fresh) p.display_name = t.name;
        // The newest measurement replaces the old offset; nothing is averaged, and the count only
        // records how many were stored.
        p.offset_ms = static_cast<std::int64_t>(v->second);
        p.measurement_count += 1;
        p.last_measured = now;
        p.display_name = t.name;
        VLOG_INFO(kSyncTarget, "[Sync] stored offset: '{}' = {}ms (measurement #{})", t.name, v->second,
                  p.measurement_count);
    }
    // A failed save is only logged: the new offsets stay in memory and still serve later starts in
    // this process.
    if (auto saved = file.save(store.value); !saved)
        VLOG_WARN(kSyncTarget, "[Sync] failed to save profiles to disk: {}", saved.error().message);
}

std::vector<StaggerEntry> build_stagger_schedule(const SyncOffsets& offsets,
                                                 const std::vector<SyncTarget>& targets) {
    // The largest offset is the reference point. With A at 300, B at 120 and C unmeasured, A
    // starts at 0 ms, B at 180 and C at 300, so A and B are heard together at 300. With no offsets
    // at all, every delay is 0.
    std::uint64_t most = 0;
    for (const auto& [id, v] : offsets) most = std::max(most, v);
    std::vector<StaggerEntry> out;
    for (const auto& t : targets) {
        const auto it = offsets.find(t.renderer_id);
        const std::uint64_t own = it == offsets.end() ? 0 : it->second;
        out.push_back({t, own > most ? 0 : most - own});
    }
    // Stable, so members with equal delays keep their request order.
    std::ranges::stable_sort(out, {}, &StaggerEntry::delay_ms);
    return out;
}

}  // namespace velmora::multizone
