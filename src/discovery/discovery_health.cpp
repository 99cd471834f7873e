/*
 * Counts consecutive SSDP passes that found no location and reports the degraded state once per
 * such run. The pair returned by record_ssdp_pass_locations matches the two arguments of
 * record_cycle, which decides whether the log, the diagnostic event and the page event go out.
 * Separately, renderer_rejected_summary turns rejection counts into one log line and one
 * diagnostic event.
 */
#include "discovery/discovery_health.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "discovery/discovery_event_sink.hpp"

namespace velmora::discovery {
namespace {
constexpr const char* kHealthTarget = "velmora_connector_core::discovery_health";
constexpr const char* kRejectTarget = "velmora_connector_core::discovery_rejection_log";
}  // namespace

std::pair<bool, std::uint32_t> DiscoveryHealth::record_ssdp_pass_locations(std::size_t locations) {
    if (locations == 0) {
        // fetch_add returns the old value, hence the + 1. With the threshold at 5, the fifth empty
        // pass gives {true, 5} and the sixth {true, 6}, so the "once" depends on the flag in
        // record_cycle.
        const std::uint32_t n = empty_passes_.fetch_add(1) + 1;
        return {n >= kEmptyPassThreshold, n};
    }
    empty_passes_.store(0);
    // Lowering the flag lets the next run of empty passes be reported again.
    if (auto g = degraded_reported_.lock_or_error()) **g = false;
    return {false, 0};
}

void DiscoveryHealth::reset_empty_pass_counter() {
    empty_passes_.store(0);
    if (auto g = degraded_reported_.lock_or_error()) **g = false;
}

void DiscoveryHealth::record_cycle(bool fire, std::uint32_t streak) {
    if (!fire) return;
    {
        auto g = degraded_reported_.lock_or_error();
        if (g && **g) return;
    }
    // The flag goes up before the report, and its lock is released before the log and the sink are
    // called.
    if (auto g = degraded_reported_.lock_or_error()) **g = true;
    VLOG_ERROR(kHealthTarget,
               "[DiscoveryHealth] {} consecutive zero-response SSDP scans — likely stale instance or broken "
               "discovery listeners",
               streak);
    core::diag_warn("DiscoveryHealth", "consecutive zero-response SSDP scans",
                    core::Json{{"consecutive_zero_responses", streak},
                               {"recovery", "restart_discovery_or_quit_stale_instance"}});
    sink_.discovery_degraded(core::Json{{"consecutive_zero_responses", streak},
                                        {"recovery", "restart_discovery"},
                                        {"message", std::string(kDegradedMessage)}});
}

void renderer_rejected_summary(const upnp::RejectionCounts& log, std::string_view cycle) {
    if (log.total == 0) return;
    std::vector<std::pair<std::string, std::uint32_t>> pairs(log.kinds.begin(), log.kinds.end());
    // Highest count first, ties by kind name, which keeps the line stable between cycles: a=1,
    // c=1, b=3 becomes "b=3 a=1 c=1".
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::string reasons;
    core::Json by_reason = core::Json::object();
    for (const auto& [kind, count] : pairs) {
        if (!reasons.empty()) reasons += ' ';
        reasons += fmt::format("{}={}", kind, count);
        by_reason[kind] = count;
    }
    VLOG_INFO(kRejectTarget, "[discovery] renderer_rejected_summary cycle={} total={} {}", cycle, log.total,
              reasons);
    core::diag_info(
        "discovery", "renderer_rejected_summary",
        core::Json{{"cycle", std::string(cycle)}, {"total", log.total}, {"by_reason", by_reason}});
}

}  // namespace velmora::discovery
