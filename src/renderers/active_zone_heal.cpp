#include "renderers/active_zone_heal.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "renderers/renderer_registry.hpp"

namespace velmora::renderers {

namespace {
constexpr const char* kTarget = "velmora_connector_core::active_zone_heal";
constexpr std::uint32_t kMaxAttempts = 8;

std::int64_t age_ms(const ZoneTombstone& t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(core::default_clock().steady() -
                                                                 t.recorded_at)
        .count();
}

void emit(RendererState& state, std::string_view event, const core::Json& payload) {
    if (state.emit) state.emit(event, payload);
}
}  // namespace

core::Millis heal_retry_delay(std::uint32_t attempts, core::Millis base) noexcept {
    return base * (1u << std::min(attempts, 4u));
}

void report_zone_heal_outcome(std::string_view outcome, std::string_view stale_id,
                              const std::optional<std::string>& canonical_id, std::uint32_t attempts,
                              const ZoneTombstone* tombstone) {
    std::string stale(tombstone ? std::string_view(tombstone->stale_id) : stale_id);
    std::string zone = tombstone ? tombstone->zone_name : "-";
    std::string reason = tombstone ? tombstone->removal_reason : "-";
    std::string key = tombstone ? tombstone->durable_key : "-";
    std::int64_t age = tombstone ? age_ms(*tombstone) : 0;
    VLOG_WARN(kTarget,
              "[ActiveZoneHeal] active_zone_selfheal outcome={} stale_id={} zone={} reason={} age_ms={} "
              "canonical={} "
              "attempts={}",
              outcome, stale, zone, reason, age, canonical_id.value_or("-"), attempts);
    core::Json data = core::Json::object();
    data["outcome"] = std::string(outcome);
    data["stale_id"] = stale;
    data["zone_name"] = zone;
    data["removal_reason"] = reason;
    data["tombstone_age_ms"] = age;
    data["durable_key"] = key;
    data["canonical_id"] = canonical_id ? core::Json(*canonical_id) : core::Json(nullptr);
    data["attempts"] = attempts;
    data["ctx"] = diagnostic_context();
    core::write_diagnostic_event("warn", "transport", "active_zone_selfheal", data);
}

void record_tombstone(RendererState& state, std::string_view stale_id, const Renderer& lost,
                      std::string_view reason) {
    const auto now = core::default_clock().steady();
    ZoneTombstone t{std::string(stale_id),
                    renderer_durable_key(lost),
                    lost.name,
                    std::string(reason),
                    now,
                    now + state.settings.heal.first_retry,
                    0};
    {
        auto g = state.tombstones.lock_or_error();
        if (g) (**g)[t.stale_id] = t;
    }
    core::Json payload = core::Json::object();
    payload["message"] = fmt::format("Lost contact with {} — reconnecting…", lost.name);
    payload["rendererId"] = t.stale_id;
    payload["zoneName"] = lost.name;
    emit(state, "zone-reconnecting", payload);
    report_zone_heal_outcome("tombstone_recorded", t.stale_id, std::nullopt, 0, &t);
    std::string id = t.stale_id;
    // A state not owned by a shared_ptr (a test's) starts no loop: the
    // tombstone waits for a re-registration or a remap.
    if (!state.weak_from_this().expired()) {
        RendererState* s = &state;
        state.start_heal_loop([s, id](std::stop_token stop) { heal_loop(*s, id, stop); });
    }
}

std::optional<std::string> find_tombstone_successor(RendererState& state, std::string_view stale_id) {
    std::string key;
    {
        auto g = state.tombstones.lock_or_error();
        if (!g) return std::nullopt;
        auto it = (*g)->find(std::string(stale_id));
        if (it == (*g)->end()) return std::nullopt;
        key = it->second.durable_key;
    }
    auto g = state.lock_or_skip();
    if (!g) return std::nullopt;
    for (const auto& [k, r] : (*g)->renderers)
        if (renderer_durable_key(r) == key) return k;
    return std::nullopt;
}

void heal_loop(RendererState& state, std::string stale_id, std::stop_token stop) {
    while (true) {
        core::SteadyTime next{};
        {
            auto g = state.tombstones.lock_or_error();
            if (!g) return;
            auto it = (*g)->find(stale_id);
            if (it == (*g)->end() || it->second.attempts > kMaxAttempts - 1) return;
            next = it->second.next_retry_at;
        }
        auto now = core::default_clock().steady();
        if (next > now) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lk(m);
            if (cv.wait_for(lk, stop, next - now, [] { return false; }) || stop.stop_requested()) return;
        }

        ZoneTombstone copy;
        {
            auto g = state.tombstones.lock_or_error();
            if (!g) throw core::BrokenInvariant("tombstone lock");
            auto it = (*g)->find(stale_id);
            if (it == (*g)->end()) return;
            ++it->second.attempts;
            copy = it->second;
        }
        if (auto succ = find_tombstone_successor(state, stale_id)) {
            remap_renderer(state, stale_id, *succ, "heal_loop");
            report_zone_heal_outcome("heal_loop_resolved", stale_id, *succ, copy.attempts, &copy);
            auto g = state.tombstones.lock_or_error();
            if (g) (*g)->erase(stale_id);
            return;
        }
        if (copy.attempts < kMaxAttempts) {
            {
                auto g = state.tombstones.lock_or_error();
                if (!g) throw core::BrokenInvariant("tombstone lock");
                auto it = (*g)->find(stale_id);
                if (it != (*g)->end())
                    it->second.next_retry_at =
                        core::default_clock().steady() +
                        heal_retry_delay(copy.attempts, state.settings.heal.retry_base);
            }
            report_zone_heal_outcome("heal_retry", stale_id, std::nullopt, copy.attempts, &copy);
            continue;
        }
        report_zone_heal_outcome("heal_exhausted", stale_id, std::nullopt, copy.attempts, &copy);
        auto g = state.tombstones.lock_or_error();
        if (g) (*g)->erase(stale_id);
        return;
    }
}

void lookup_miss_heal(RendererState& state, std::string_view stale_id) {
    {
        auto g = state.tombstones.lock_or_error();
        if (g && (*g)->contains(std::string(stale_id))) return;
    }
    const std::string n = normalize_renderer_id(stale_id);
    if (n.empty()) return;
    std::optional<std::string> key;
    {
        auto g = state.lock_or_skip();
        if (!g) return;
        for (const auto& [k, r] : (*g)->renderers) {
            if (normalized_ids_match(normalize_renderer_id(k), n)) {
                key = k;
                break;
            }
        }
    }
    if (!key) return;
    remap_renderer(state, stale_id, *key, "lookup_miss_heal");
    report_zone_heal_outcome("lookup_healed", stale_id, key, 0, nullptr);
}

void heal_reregistration(RendererState& state, std::string_view id, const Renderer& r) {
    const std::string n_id(id);
    const std::string key = renderer_durable_key(r);
    const std::string n = normalize_renderer_id(n_id);
    std::vector<std::string> settled;
    {
        auto g = state.tombstones.lock_or_error();
        if (!g) throw core::BrokenInvariant("tombstone lock");
        for (auto it = (*g)->begin(); it != (*g)->end();) {
            if (it->second.durable_key == key || normalize_renderer_id(it->second.stale_id) == n) {
                settled.push_back(it->first);
                report_zone_heal_outcome("resolved", it->first, n_id, it->second.attempts, nullptr);
                it = (*g)->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& s : settled) remap_renderer(state, s, n_id, "heal_reregistration");
    for (const auto& s : settled) {
        core::Json payload = core::Json::object();
        payload["from"] = s;
        payload["to"] = n_id;
        payload["zoneName"] = r.name;
        emit(state, "zone-reconnected", payload);
    }
}

void on_renderer_remapped(RendererState& state, std::string_view old_id, std::string_view new_id) {
    bool removed = false;
    {
        auto g = state.tombstones.lock_or_error();
        if (!g) return;
        removed = (*g)->erase(std::string(old_id)) > 0;
    }
    if (removed) report_zone_heal_outcome("remapped", old_id, std::string(new_id), 0, nullptr);
}

}  // namespace velmora::renderers
