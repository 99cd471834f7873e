/*
 * Finds out whether a Roon Ready device has a RAAT port and tries one volume read on it.
 * probe_raat_get_volume() first asks the registry through lookup_resolved_raat_port(), then
 * searches the network, and passes a found port to volume_probe(). That consults the shared
 * back-off table before the read and records the outcome after it, so repeated failures space out
 * the reads.
 */
#include "discovery/raat_probe.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "devices/raat_client.hpp"
#include "devices/run_here.hpp"
#include "discovery/discovery_face.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

namespace {
constexpr const char* kUpnpTarget = "velmora_connector_core::upnp";
constexpr const char* kRaatTarget = "velmora_connector_core::raat";
}  // namespace

std::optional<std::string> RaatProbeBackoff::check(const std::string& key) {
    std::lock_guard lk(m_);
    auto it = table_.find(key);
    // The wait is over at the exact moment next_allowed, not just after it; the entry stays, so a
    // further failure continues the old count.
    if (it == table_.end() || now_() >= it->second.next_allowed) return std::nullopt;
    return fmt::format("RAAT get_volume probe backoff active for {} (failures={})", key, it->second.failures);
}

std::pair<std::uint32_t, core::Seconds> RaatProbeBackoff::record_failure(const std::string& key) {
    std::lock_guard lk(m_);
    const auto now = now_();
    // An existing entry keeps its count. With the default timings a first failure at 0 s blocks
    // until 10 s; a second at 10 s blocks until 310 s.
    auto [it, fresh] = table_.try_emplace(key, Entry{now, now, 0});
    auto& e = it->second;
    // Stays at the maximum: wrapping to 0 would earn the short first wait again.
    if (e.failures != UINT32_MAX) ++e.failures;
    e.last_failure = now;
    const auto wait = e.failures <= 1 ? t_.first : t_.later;
    e.next_allowed = now + wait;
    return {e.failures, wait};
}

void RaatProbeBackoff::record_success(const std::string& key) {
    std::lock_guard lk(m_);
    // Erased rather than zeroed, so the next failure counts as the first.
    table_.erase(key);
}

std::optional<std::uint32_t> RaatProbeBackoff::failures(const std::string& key) {
    std::lock_guard lk(m_);
    auto it = table_.find(key);
    if (it == table_.end()) return std::nullopt;
    return it->second.failures;
}

// There are two levels of none: an outer none means the question is still open and a search is
// due, an inner none means an earlier probe settled that there is no port. The chosen pointer
// leads into the registry, so the guard is held until the pair is copied out.
std::optional<std::pair<std::optional<std::uint16_t>, bool>> lookup_resolved_raat_port(
    renderers::RendererState& state, std::string_view id, std::string_view ip) {
    auto g = state.lock_or_skip();
    if (!g) return std::nullopt;
    const renderers::Renderer* chosen = nullptr;
    auto qualifies = [](const renderers::Renderer& r) { return r.control_url.has_value() && r.can_play; };
    if (auto it = (*g)->renderers.find(std::string(id)); it != (*g)->renderers.end()) {
        // A record under this id decides alone; another record at the same address is not tried
        // instead.
        if (!qualifies(it->second)) return std::nullopt;
        chosen = &it->second;
    } else {
        for (const auto& [k, r] : (*g)->renderers)
            if (r.ip == ip && qualifies(r)) {
                chosen = &r;
                break;
            }
    }
    if (!chosen || !has_control_endpoint(*chosen)) return std::nullopt;
    if (!chosen->raat_port && !chosen->raat_probed) return std::nullopt;
    return std::pair{chosen->raat_port, chosen->fixed_volume};
}

core::Status RaatCapabilityProbe::volume_probe(const std::string& ip, std::uint16_t port) {
    const auto key = fmt::format("{}:{}", ip, port);
    core::Status outcome;
    // A blocked call is not recorded as a failure, so asking during the wait neither raises the
    // count nor prolongs the wait.
    if (auto blocked = backoff_.check(key)) {
        outcome = core::fail(std::move(*blocked));
    } else if (auto v = raat_.raat_get_volume(ip, port)) {
        backoff_.record_success(key);
        VLOG_INFO(kRaatTarget, "[RAAT] has_variable_volume({}) = true (volume read succeeded)", ip);
        return {};
    } else {
        const auto [failures, wait] = backoff_.record_failure(key);
        VLOG_INFO(kRaatTarget, "[RAAT] get_volume probe failed for {} (failures={}) — next probe after {}s",
                  key, failures, wait.count());
        outcome = std::unexpected(v.error());
    }
    VLOG_INFO(kRaatTarget, "[RAAT] has_variable_volume({}) = true (default — get_volume failed: {})", ip,
              outcome.error().message);
    return outcome;
}

upnp::RaatProbeResult RaatCapabilityProbe::probe_raat_get_volume(const std::string& ip,
                                                                 const std::string& name,
                                                                 const std::string& renderer_id,
                                                                 bool roon_ready) {
    if (ip.empty()) return {};
    if (!roon_ready) {
        VLOG_INFO(kUpnpTarget, "Skipping RAAT probe for {} (not roon_ready)", name);
        return {};
    }
    if (state_)
        if (auto known = lookup_resolved_raat_port(*state_, renderer_id, ip)) {
            VLOG_INFO(kUpnpTarget, "Skipping RAAT re-probe for {} (ip={}) — already resolved (raat_port={})",
                      name, ip, known->first ? fmt::format("Some({})", *known->first) : std::string("None"));
            return upnp::RaatProbeResult{std::nullopt, known->first, known->second, true};
        }
    VLOG_INFO(kUpnpTarget, "Discovering RAAT port for {} (ip={})...", name, ip);
    const auto port = devices::run_here(rediscover_raat_port(runtime_, raat_, ip, search_));
    if (!port) {
        VLOG_WARN(kRaatTarget, "RAAT probe found no port for {} — will use UPnP SOAP volume", name);
        // Finding no port is an answer too and is marked like a found one, with the closing true.
        return upnp::RaatProbeResult{std::nullopt, std::nullopt, false, true};
    }
    VLOG_INFO(kRaatTarget, "RAAT port found for {}: {}", name, *port);
    (void)volume_probe(ip, *port);  // only its log and back-off record count
    return upnp::RaatProbeResult{std::nullopt, *port, false, true};
}

}  // namespace velmora::discovery
