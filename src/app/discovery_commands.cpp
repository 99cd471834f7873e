#include "app/discovery_commands.hpp"

#include <fmt/format.h>

#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "discovery/discovery.hpp"
#include "discovery/network_interfaces.hpp"
#include "shell/device_state.hpp"

namespace velmora::app {

using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;

void bind_discovery_commands(commands::CommandBindings& bindings,
                             std::function<discovery::Discovery*()> current,
                             std::function<void()> refreshed) {
    bind_or_warn(bindings, "warm_local_network_access",
                 [current, refreshed](const CallArgs&, CallContext&) -> CommandResult {
                     // The page learns what the burst found through renderers-updated.
                     auto* d = current();
                     if (!d) return nullptr;
                     using discovery::RecoveryOutcome;
                     const auto outcome = d->warm_local_network_access();
                     if (refreshed && (outcome == RecoveryOutcome::Resolved ||
                                       outcome == RecoveryOutcome::CompletedUnresolved))
                         refreshed();
                     return nullptr;
                 });
    bind_or_warn(bindings, "probe_device_ip", [current](const CallArgs& a, CallContext&) -> CommandResult {
        auto* d = current();
        if (!d) return core::fail("renderer discovery is not ready yet");
        auto name = d->manual_device_probe(a.get<std::string>("ip"));
        if (!name) return std::unexpected(name.error());
        return core::OrderedJson(*name);
    });
    bind_pinned_address_commands(bindings);
}

void bind_pinned_address_commands(commands::CommandBindings& bindings) {
    bind_or_warn(bindings, "get_pinned_ips", [](const CallArgs&, CallContext&) -> CommandResult {
        core::OrderedJson out = core::OrderedJson::array();
        for (auto& ip : shell::load_pinned_ips()) out.push_back(std::move(ip));
        return out;
    });
    bind_or_warn(bindings, "set_pinned_ips", [](const CallArgs& a, CallContext&) -> CommandResult {
        const auto ips = a.get<std::vector<std::string>>("ips");
        VLOG_INFO("velmora_connector_core::upnp", "set_pinned_ips: {} IPs: {}", ips.size(),
                  core::Json(ips).dump());
        for (const auto& ip : ips)
            if (!discovery::is_address_or_host_name(ip))
                return core::fail(fmt::format("invalid address: {}", core::Json(ip).dump()));
        if (auto st = shell::save_pinned_ips(ips); !st) return std::unexpected(st.error());
        return nullptr;
    });
}

}  // namespace velmora::app
