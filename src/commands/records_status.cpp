#include "commands/records_status.hpp"

#include <fmt/format.h>

namespace velmora::commands {

namespace {
template <class J>
J daemon_status(const DaemonStatus& s) {
    J j = J::object();
    j["installed"] = s.installed;
    j["running"] = s.running;
    core::put_nullable(j, "pid", s.pid);
    core::put_nullable(j, "tunnel_url", s.tunnel_url);
    core::put_nullable(j, "last_seen", s.last_seen);
    return j;
}

template <class J>
J offline_reason(const OfflineReason& r) {
    switch (r.kind) {
        case OfflineReason::Kind::NotFound:
            return "NotFound";
        case OfflineReason::Kind::Timeout:
            return "Timeout";
        case OfflineReason::Kind::PermissionIssue:
            return "PermissionIssue";
        case OfflineReason::Kind::Other:
            break;
    }
    J j = J::object();
    j["Other"] = r.other;
    return j;
}

}  // namespace

core::OrderedJson DaemonStatus::to_json() const {
    return daemon_status<core::OrderedJson>(*this);
}
core::Json DaemonStatus::to_value() const {
    return daemon_status<core::Json>(*this);
}

SignInServiceState SignInServiceState::from_status(bool installed, bool running) noexcept {
    return SignInServiceState{installed, running, true, installed && !running};
}

core::OrderedJson SignInServiceState::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["daemon_installed"] = daemon_installed;
    j["daemon_running"] = daemon_running;
    j["seed_ipc_available"] = seed_ipc_available;
    j["service_unreachable"] = service_unreachable;
    return j;
}

core::OrderedJson ProxyInfo::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["host_ip"] = host_ip;
    j["port"] = port;
    return j;
}

core::OrderedJson OfflineReason::to_json() const {
    return offline_reason<core::OrderedJson>(*this);
}
core::Json OfflineReason::to_value() const {
    return offline_reason<core::Json>(*this);
}

core::OrderedJson SourceHealthChange::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["source_id"] = source_id;
    j["status"] = status;
    j["reason"] = reason ? reason->to_json() : core::OrderedJson(nullptr);
    j["since_seconds"] = since_seconds;
    return j;
}

core::OrderedJson DeviceFieldReport::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["renderer_name"] = renderer_name;
    core::put_nullable(j, "renderer_manufacturer", renderer_manufacturer);
    core::put_nullable(j, "renderer_model", renderer_model);
    core::put_nullable(j, "renderer_udn", renderer_udn);
    core::put_nullable(j, "transport_type", transport_type);
    core::put_nullable(j, "discovery_method", discovery_method);
    j["playback_attempted"] = playback_attempted;
    j["playback_succeeded"] = playback_succeeded;
    core::put_nullable(j, "failure_reason", failure_reason);
    j["connector_version"] = connector_version;
    j["machine_id_hash"] = machine_id_hash;
    j["playback_duration_ms"] = playback_duration_ms;
    j["consecutive_track_completions"] = consecutive_track_completions;
    j["has_listening_evidence"] = has_listening_evidence;
    return j;
}

}  // namespace velmora::commands
