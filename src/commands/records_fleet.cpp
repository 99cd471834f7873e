#include "commands/records_fleet.hpp"

namespace velmora::commands {

core::OrderedJson FleetDiagnosticsUpload::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["machine_id"] = machine_id;
    j["connector_version"] = connector_version;
    j["gui_version"] = gui_version;
    j["service_version"] = service_version;
    j["versions_match"] = versions_match;
    j["gui_service_version_mismatch"] = gui_service_version_mismatch;
    j["heal_rung_used"] = heal_rung_used;
    j["heal_outcome"] = heal_outcome;
    j["platform"] = platform;
    j["arch"] = arch;
    j["primary_lan_ip"] = primary_lan_ip;
    j["proxy_port"] = proxy_port;
    j["trigger"] = trigger;
    core::put_nullable(j, "request_id", request_id);
    core::put_nullable(j, "user_id", user_id);
    j["jsonl"] = jsonl;
    return j;
}

std::string FleetDiagnosticsUpload::to_text() const {
    return core::dump_compact(to_json());
}

}  // namespace velmora::commands
