#pragma once
// The user-facing reason a renderer never fetched its stream: adapter
// mismatch (VPN or second adapter), firewall, or one of three general texts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::proxy {

struct FetchFailureDiagnosis {
    std::string guidance;
    std::string failure_step;
    bool repair_available = false;
};

// `first_firewall_finding`: the firewall subsystem's first finding, asked
// only when no adapter mismatch explains the failure; empty: none.
FetchFailureDiagnosis diagnose_fetch_failure(
    std::string_view renderer_name, std::string_view renderer_ip, std::string_view stream_host,
    std::string_view self_probe, const std::optional<core::Json>& probe_summary,
    const std::function<std::optional<std::string>()>& first_firewall_finding = {});
std::optional<std::string> diagnose_adapter_mismatch(std::string_view renderer_ip,
                                                     std::string_view stream_host,
                                                     const std::optional<core::Json>& probe_summary);
std::optional<std::string> diagnose_firewall_block(
    const std::function<std::optional<std::string>()>& first_firewall_finding);
std::string fetch_display_name(std::string_view renderer_name);

}  // namespace velmora::proxy
