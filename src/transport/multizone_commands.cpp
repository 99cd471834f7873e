#include "transport/multizone_commands.hpp"

#include "core/log.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora::multizone";
}

core::OrderedJson multizone_results_to_json(const std::vector<MultizoneMemberResult>& results) {
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& r : results) {
        core::OrderedJson o;
        o["renderer_id"] = r.renderer_id;
        o["success"] = r.success;
        o["error"] = r.error ? core::OrderedJson(*r.error) : core::OrderedJson(nullptr);
        out.push_back(std::move(o));
    }
    return out;
}

core::Result<std::vector<MultizoneMemberResult>> MultizoneCommands::multizone_play(
    const MultizonePlayRequest& request) {
    return group_.multizone_play(request);
}

void MultizoneCommands::multizone_pause() {
    VLOG_INFO(kTarget, "[Multizone] multizone_pause called");
    group_.cancel_drift_monitor();
}

core::Status MultizoneCommands::multizone_stop() {
    VLOG_INFO(kTarget, "[Multizone] multizone_stop called");
    group_.cancel_drift_monitor();
    std::vector<RendererStopTarget> targets;
    {
        // Every known renderer, group member or not; copied, then released
        // before any device is contacted.
        auto g = registry_.lock_or_error();
        if (!g) return std::unexpected(g.error());
        for (const auto& [id, r] : (*g)->renderers)
            targets.push_back({r.id, r.name, r.transport_type, r.control_url, r.ip});
    }
    group_.stop_all_renderers(targets);
    return {};
}

}  // namespace velmora::transport
