#include "transport/multizone_commands.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/run_here.hpp"
#include "transport/transport_commands.hpp"

namespace velmora::transport {

namespace {
constexpr const char* kTarget = "velmora::multizone";
constexpr const char* kSyncTarget = "velmora::sync";
}  // namespace

core::Result<std::vector<MultizoneMemberResult>> UnsyncedMultizoneGroup::multizone_play(
    const MultizonePlayRequest& request) {
    if (request.renderers.empty()) return core::fail("No renderers provided");
    return core::fail("multizone group playback is not available in this build");
}

core::Status UnsyncedMultizoneGroup::stop_one(const RendererStopTarget& t) {
    if (t.transport_type == "bluesound") {
        VLOG_INFO(kSyncTarget, "[Sync] stop '{}' via Bluesound HTTP /Stop → {}", t.name, t.ip);
        return devices::run_here(devices::BluesoundClient(t_.bluesound_port).bluesound_stop(t.ip));
    }
    if (t.control_url.empty()) {
        VLOG_WARN(kSyncTarget, "[Sync] stop '{}': no transport path available", t.name);
        return {};
    }
    VLOG_INFO(kSyncTarget, "[Sync] stop '{}' via UPnP SOAP Stop", t.name);
    auto r = upnp::send_soap_action(t.control_url, upnp::kAvTransport, "Stop", "<InstanceID>0</InstanceID>",
                                    t_.soap);
    if (!r) return std::unexpected(r.error());
    return {};
}

void UnsyncedMultizoneGroup::stop_all_renderers(const std::vector<RendererStopTarget>& targets) {
    VLOG_INFO(kSyncTarget, "[Sync] stopping {} renderers", targets.size());
    std::vector<std::jthread> stops;
    stops.reserve(targets.size());
    for (const auto& target : targets)
        stops.push_back(core::spawn_named_thread("group-stop", [this, &target](std::stop_token) {
            if (auto r = stop_one(target))
                VLOG_INFO(kSyncTarget, "[Sync] stop OK for '{}'", target.name);
            else
                VLOG_WARN(kSyncTarget, "[Sync] stop failed for '{}': {}", target.name, r.error().message);
        }));
    // Leaving the scope joins every stop: the slowest one decides the answer.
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
