/*
 * Decides what the direct probe asks and how often it may run. The free functions build the
 * network snapshot, the candidates and the job list; DirectProbeBackoff is used as a pair around
 * each maintenance pass, probe_due() before it and after_pass() behind it. An empty `next_due_`
 * means that no wait is running.
 */
#include "discovery/direct_probe_backoff.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "platform/netif/netif.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::discovery {

namespace {
std::int64_t whole_seconds(core::Millis d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

ProbedNetworks probed_networks(LanInterfaces& lan) {
    ProbedNetworks n{lan.list_lan_ipv4_interfaces(), lan.local_ipv4_via_default_route()};
    // Sorted so that the same interfaces listed in another order do not compare as a network
    // change.
    std::ranges::sort(n.lan, {}, [](const LanAddress& a) { return std::pair(a.addr, a.prefix); });
    return n;
}

std::vector<std::pair<std::uint16_t, std::string>> direct_probe_candidates() {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (auto& c : upnp::description_url_candidates({}))
        if (c.second == "/description.xml" || c.second == "/xml/device_description.xml")
            out.push_back(std::move(c));
    return out;
}

std::vector<DirectProbeJob> direct_probe_jobs(std::uint32_t local, const std::set<std::string>& known,
                                              std::size_t candidates) {
    std::vector<std::uint32_t> hosts;
    for (std::uint32_t h = 1; h <= 254; ++h) {
        const std::uint32_t addr = (local & 0xFFFFFF00u) | h;
        if (addr == local || known.contains(platform::netif::ipv4_to_string(addr))) continue;
        hosts.push_back(addr);
    }
    std::vector<DirectProbeJob> jobs;
    jobs.reserve(hosts.size() * candidates);
    for (std::size_t c = 0; c < candidates; ++c)
        for (auto addr : hosts) jobs.push_back({addr, c});
    return jobs;
}

bool DirectProbeBackoff::probe_due(bool aggressive, const ProbedNetworks& networks) {
    if (!aggressive) {
        reset();
        return false;
    }
    if (networks_ && *networks_ != networks && next_due_) {
        VLOG_INFO(target_, "{} back to every pass — networks changed", what_);
        reset();
    }
    // Stored even when the probe is not due, so one change clears the back-off once.
    networks_ = networks;
    const auto now = clock_.steady();
    if (!next_due_ || now >= *next_due_) return true;
    VLOG_DEBUG(
        target_, "{} backed off ({}s to the next one)", what_,
        std::max<std::int64_t>(1, whole_seconds(std::chrono::duration_cast<core::Millis>(*next_due_ - now))));
    return false;
}

void DirectProbeBackoff::after_pass(bool found, bool probed) {
    if (found) {
        reset();
        return;
    }
    if (!probed) return;
    // From a 30 s period with a 600 s cap, successive empty probes wait 60, 120, 240, 480, then
    // 600 s, counted from the end of the pass.
    gap_ = std::min(gap_ * 2, cap_);
    next_due_ = clock_.steady() + gap_;
    VLOG_INFO(target_, "{} found nothing — next one in {}s", what_, whole_seconds(gap_));
}

void DirectProbeBackoff::reset() noexcept {
    gap_ = period_;
    next_due_.reset();
}

}  // namespace velmora::discovery
