#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "discovery/discovery_impl.hpp"

namespace velmora::discovery {

void Discovery::Impl::keepalive_unicast_rescue(std::string_view name, std::string_view ip, bool dead) {
    const char* outcome = dead ? "dead" : "alive";
    VLOG_INFO(kLoopTarget, "[discovery] keepalive_unicast_rescue device=\"{}\" ip={} outcome={}", name, ip,
              outcome);
    core::diag_info("discovery", "keepalive_unicast_rescue",
                    core::Json{{"device", std::string(name)}, {"ip", std::string(ip)}, {"outcome", outcome}});
}

int Discovery::Impl::record_unicast_rescue(const std::string& id, std::string_view name,
                                           std::string_view ip) {
    std::uint8_t count = 1;
    if (auto g = rescue_counts.lock_or_error()) {
        auto& c = (**g)[id];
        if (c < 255) ++c;
        count = c;
    }
    keepalive_unicast_rescue(name, ip, true);
    return count == 1 ? 1 : 2;
}

void Discovery::Impl::clear_unicast_rescue(const std::string& id) {
    if (auto g = rescue_counts.lock_or_error()) (*g)->erase(id);
}

}  // namespace velmora::discovery
