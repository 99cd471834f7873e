/*
 * Counts consecutive dead rounds per renderer id and logs the rescue outcomes. record raises the
 * count, clear drops it once the renderer answers, and count reads it without changing it.
 */
#include "discovery/keepalive_rescue.hpp"

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "discovery/discovery_shared.hpp"

namespace velmora::discovery {

void UnicastRescue::keepalive_unicast_rescue(std::string_view name, std::string_view ip, bool dead) {
    const char* outcome = dead ? "dead" : "alive";
    VLOG_INFO(detail::kLoopTarget, "[discovery] keepalive_unicast_rescue device=\"{}\" ip={} outcome={}",
              name, ip, outcome);
    core::diag_info("discovery", "keepalive_unicast_rescue",
                    core::Json{{"device", std::string(name)}, {"ip", std::string(ip)}, {"outcome", outcome}});
}

int UnicastRescue::record(const std::string& id, std::string_view name, std::string_view ip) {
    // Stays 1 when the lock gives no guard, so on_dead holds the renderer rather than moving on to
    // removal.
    std::uint8_t count = 1;
    if (auto g = counts_.lock_or_error()) {
        auto& c = (**g)[id];
        // A new entry starts at 0 and becomes 1. Stopping at 255 keeps the count from wrapping
        // round to 1, which would pass for a first dead round.
        if (c < 255) ++c;
        count = c;
    }
    keepalive_unicast_rescue(name, ip, true);
    return count == 1 ? 1 : 2;
}

void UnicastRescue::clear(const std::string& id) {
    if (auto g = counts_.lock_or_error()) (*g)->erase(id);
}

std::uint8_t UnicastRescue::count(const std::string& id) {
    std::uint8_t count = 1;
    if (auto g = counts_.lock_or_error())
        if (auto it = (*g)->find(id); it != (*g)->end()) count = it->second;
    return count;
}

}  // namespace velmora::discovery
