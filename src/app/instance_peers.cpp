#include "app/instance_peers.hpp"

#include <unistd.h>

#include "core/version.hpp"
#include "shell/instance_guard.hpp"

namespace velmora::app {

std::optional<std::uint32_t> InstancePeers::reclaim_canonical_port(std::uint32_t own_pid) {
    auto config = shell::default_instance_guard_config();
    config.in_service = std::string_view(role_) == "service";
    auto r = shell::reclaim_canonical_port(static_cast<pid_t>(own_pid), config);
    if (r.outcome == shell::GuardOutcome::StaleStillAlive) return static_cast<std::uint32_t>(r.holder);
    return std::nullopt;
}

core::Json InstancePeers::instance_info() {
    core::Json info = core::Json::object();
    // No instance hand-off record is written by this build.
    info["handoff"] = false;
    info["ok"] = true;
    info["pid"] = static_cast<std::uint32_t>(::getpid());
    info["role"] = role_;
    info["version"] = std::string(core::kVelmoraVersion);
    return info;
}

}  // namespace velmora::app
