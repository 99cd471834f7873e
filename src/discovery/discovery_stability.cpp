/*
 * Remembers how steadily each device behaves and derives back-offs, warnings and removal delays
 * from it. Transitions and keep-alive results feed a per-id observation; report_unstable_device
 * copies its back-off to the device's address and warns at a limited rate; loss times are kept
 * separately for the removal grace. The three maps have a lock each, and no method holds two at
 * once. Their size is bounded by evicting the oldest entry, so a record can vanish and start again
 * from its defaults. When a lock cannot be taken, recording is skipped and queries give a fixed
 * answer.
 */
#include "discovery/discovery_stability.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/text.hpp"
#include "upnp/failure_code.hpp"
#include "upnp/soap.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kTarget = "velmora_connector_core::discovery_stability";

// Truncates, so 1.9 seconds counts as 1, and gives 0 when `to` is not after `from`.
std::int64_t whole_secs(core::SteadyTime from, core::SteadyTime to) {
    if (to <= from) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Drops the entry with the smallest value so that one more fits.
template <class Map, class Key>
void make_room(Map& map, std::size_t cap, Key key_of_min) {
    while (!map.empty() && map.size() >= cap) map.erase(key_of_min(map));
}

// Chooses the victim in maps whose value is itself a time. It needs a non-empty map, which
// make_room checks before each call.
struct Earliest {
    template <class Map>
    auto operator()(Map& map) const {
        return std::min_element(map.begin(), map.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    }
};
}  // namespace

// The loss-time methods compare keys as plain strings; trimming keeps stray spaces from producing
// a second key for the same device.
std::string loss_key(std::string_view ip, std::string_view id) {
    return fmt::format("{}@{}", core::trim(ip), core::trim(id));
}

// The transport cause is tried first, and an HTTP status matters only when no cause matched.
std::string classify_keepalive_error(const core::Error& error) {
    const std::string_view cause = upnp::cause_code(error.code);
    if (cause == "connect") return "connection_refused";
    if (cause == "timeout" || cause == "connect_timeout" || cause == "body_timeout") return "timeout";
    if (cause == "send" || cause == "body") return "connection_reset";
    if (cause == "dns") return "dns_failure";
    if (upnp::soap_http_status(error)) return "http_error";
    return "network_error";
}

// The first match wins, so the order counts: "dns lookup timed out" is a timeout, not a
// dns_failure. The space in "http " lets "HTTP 500" match but not a URL scheme.
std::string classify_keepalive_error(std::string_view uncoded_text) {
    const std::string t = core::ascii_lower(uncoded_text);
    auto has = [&](std::string_view n) { return t.find(n) != std::string::npos; };
    if (has("connection refused") || has("actively refused")) return "connection_refused";
    if (has("timed out") || has("timeout")) return "timeout";
    if (has("connection reset") || has("reset by peer") || has("broken pipe")) return "connection_reset";
    if (has("dns") || has("lookup")) return "dns_failure";
    if (has("empty location")) return "missing_location";
    if (has("http ")) return "http_error";
    return "network_error";
}

// The caller must hold the observations lock and use the reference only while holding it. A
// missing entry is created, so even a query such as is_unstable adds a record and counts as a use
// of it.
DeviceObservation& DiscoveryStability::fetch(Observations& map, std::string_view id, core::SteadyTime now) {
    auto it = map.find(std::string(id));
    if (it == map.end()) {
        // Room is made before the insertion, so the new entry cannot be the one evicted. The entry
        // untouched for longest goes, with its transitions and back-off.
        make_room(map, max_entries_, [](Observations& m) {
            return std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
                return a.second.touched < b.second.touched;
            });
        });
        it = map.emplace(std::string(id), DeviceObservation{}).first;
    }
    it->second.touched = now;
    return it->second;
}

bool DiscoveryStability::is_unstable(std::string_view id) {
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return false;
    return fetch(**g, id, now).unstable;
}

bool DiscoveryStability::in_backoff(std::string_view id) {
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return false;
    const auto& o = fetch(**g, id, now);
    return o.backoff_until && *o.backoff_until > now;
}

bool DiscoveryStability::ip_in_backoff(std::string_view ip) {
    const auto now = clock_.steady();
    auto g = ip_backoff_.lock_or_error();
    if (!g) return false;
    auto it = (*g)->find(std::string(ip));
    // Expired entries are not removed here; comparing with `now` makes them harmless until they
    // are overwritten or evicted.
    return it != (*g)->end() && it->second > now;
}

void DiscoveryStability::record_transition(std::string_view id, bool lost) {
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return;
    auto& o = fetch(**g, id, now);
    // Transitions are appended in time order, so the expired ones are all at the front.
    while (!o.transitions.empty() && now - o.transitions.front().at > t_.transition_window)
        o.transitions.pop_front();
    o.transitions.push_back({now, lost});
    std::uint32_t cycles = 0;
    // A cycle is a loss directly followed by a recovery: lost, back, lost, back gives 2, while
    // lost, lost, back gives 1.
    for (std::size_t i = 1; i < o.transitions.size(); ++i)
        if (!o.transitions[i].lost && o.transitions[i - 1].lost) ++cycles;
    o.flap_cycles = cycles;
    if (cycles >= kFlapThreshold) {
        // Each further transition raises the level while the count is at the threshold, losses
        // included. Levels 1 to 4 wait 2, 4, 8 and 16 times the base, within the cap; higher
        // levels wait no longer but need more successes to settle.
        o.backoff_level = std::min(o.backoff_level + 1, kBackoffLevelCeiling);
        const auto backoff =
            std::min<core::Seconds>(t_.backoff_base * (1u << std::min(o.backoff_level, 4u)), t_.backoff_cap);
        o.backoff_until = now + backoff;
        o.unstable = true;
    }
}

void DiscoveryStability::record_keepalive_success(std::string_view id) {
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return;
    auto& o = fetch(**g, id, now);
    if (o.unstable) {
        const std::uint32_t before = o.backoff_level;
        if (o.backoff_level > 0) --o.backoff_level;
        // Each success takes one level off, and the one that starts at level 1 or 0 clears the
        // state. From level 3 that takes three successes. Dropping the transitions keeps old flaps
        // from triggering a new back-off at once.
        if (before <= 1) {
            o.unstable = false;
            o.backoff_until.reset();
            o.flap_cycles = 0;
            o.transitions.clear();
        }
    }
    o.keepalive_failure.clear();
}

// Notes only the kind of failure; unlike record_unreachable it does not mark the device unstable.
void DiscoveryStability::record_keepalive_failure(std::string_view id, std::string_view uncoded_text) {
    std::string kind = classify_keepalive_error(uncoded_text);
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return;
    fetch(**g, id, now).keepalive_failure = std::move(kind);
}

void DiscoveryStability::record_unreachable(std::string_view id, const core::Error& error) {
    std::string kind = classify_keepalive_error(error);
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return;
    auto& o = fetch(**g, id, now);
    o.keepalive_failure = std::move(kind);
    // Sets no back-off and leaves the level alone, so from level 0 a single keep-alive success
    // clears it.
    o.unstable = true;
}

StabilityView DiscoveryStability::stability_view(std::string_view id) {
    const auto now = clock_.steady();
    auto g = observations_.lock_or_error();
    if (!g) return {};
    const auto& o = fetch(**g, id, now);
    // A recorded failure kind is not shown while the device counts as stable.
    if (!o.unstable) return {};
    return {true, o.keepalive_failure.empty() ? std::nullopt : std::optional(o.keepalive_failure)};
}

void DiscoveryStability::report_unstable_device(std::string_view id, std::string_view name,
                                                std::string_view ip) {
    std::optional<core::SteadyTime> until;
    {
        auto g = observations_.lock_or_error();
        if (!g) return;
        until = fetch(**g, id, clock_.steady()).backoff_until;
    }
    // Done before the stability and rate checks below, so the address gets its back-off even when
    // no warning is due.
    if (until) {
        auto g = ip_backoff_.lock_or_error();
        if (g) {
            auto& map = **g;
            // Overwriting a known address does not grow the map, so nothing is evicted for it.
            if (!map.contains(std::string(ip))) make_room(map, max_entries_, Earliest{});
            map[std::string(ip)] = *until;
        }
    }
    const auto now = clock_.steady();
    std::uint32_t cycles = 0;
    std::string failure;
    std::int64_t backoff_left = 0;
    {
        auto g = observations_.lock_or_error();
        if (!g) return;
        // Looked up again because the lock was released in between and the entry may have changed
        // or been evicted.
        auto& o = fetch(**g, id, now);
        if (!o.unstable) return;
        if (o.last_warned_at && whole_secs(*o.last_warned_at, now) < t_.report_interval.count()) return;
        // Stamped under the same lock as the interval check, so two threads cannot both pass it
        // for one device.
        o.last_warned_at = now;
        cycles = o.flap_cycles;
        failure = o.keepalive_failure.empty() ? "unknown" : o.keepalive_failure;
        if (o.backoff_until && *o.backoff_until > now) backoff_left = whole_secs(now, *o.backoff_until);
    }
    VLOG_WARN(kTarget,
              "[DiscoveryStability] {} @ {} unstable — {} flap cycles in 10m, keepalive={} backoff={}s", name,
              ip, cycles, failure, backoff_left);
    core::diag_warn("discovery", fmt::format("Device unstable: {} @ {}", name, ip),
                    core::Json{{"device_key", std::string(id)},
                               {"ip", std::string(ip)},
                               {"flap_cycles", cycles},
                               {"keepalive_failure", failure},
                               {"backoff_secs", backoff_left},
                               {"hint", std::string(kUnstableHint)}});
}

void DiscoveryStability::note_loss_time(std::string_view key) {
    const auto now = clock_.steady();
    auto g = loss_times_.lock_or_error();
    if (!g) return;
    auto& map = **g;
    // The first loss time stands; repeated losses do not restart the grace until clear_loss_time
    // removes the entry.
    if (map.contains(std::string(key))) return;
    make_room(map, max_entries_, Earliest{});
    map.emplace(std::string(key), now);
}

// Only devices that is_orvanta_device recognises are held back; for others the answer is true at
// once. It is also true when no loss was noted.
bool DiscoveryStability::removal_grace_elapsed(std::string_view key, std::string_view name,
                                               std::string_view model, std::string_view manufacturer) {
    if (!renderers::is_orvanta_device(name, model, manufacturer)) return true;
    const auto now = clock_.steady();
    auto g = loss_times_.lock_or_error();
    if (!g) return true;
    auto it = (*g)->find(std::string(key));
    if (it == (*g)->end()) return true;
    // Compares whole seconds: with a grace of 60, 59.9 seconds counts as 59 and the device is
    // still kept.
    return whole_secs(it->second, now) >= t_.removal_grace.count();
}

void DiscoveryStability::clear_loss_time(std::string_view key) {
    auto g = loss_times_.lock_or_error();
    if (g) (*g)->erase(std::string(key));
}

// Returns a copy and, unlike fetch, neither creates an entry nor refreshes its last use.
std::optional<DeviceObservation> DiscoveryStability::observation(std::string_view id) {
    auto g = observations_.lock_or_error();
    if (!g) return std::nullopt;
    auto it = (*g)->find(std::string(id));
    if (it == (*g)->end()) return std::nullopt;
    return it->second;
}

std::size_t DiscoveryStability::observation_count() {
    auto g = observations_.lock_or_error();
    return g ? (*g)->size() : 0;
}

}  // namespace velmora::discovery
