#pragma once
// The body of one fleet diagnostics upload: compact JSON, keys in declared
// order, none ever left out.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace velmora::commands {

struct FleetDiagnosticsUpload {
    std::string machine_id;
    std::string connector_version;
    std::string gui_version;
    std::string service_version;
    bool versions_match = false;
    bool gui_service_version_mismatch = false;
    std::uint8_t heal_rung_used = 0;
    std::string heal_outcome;
    std::string platform;
    std::string arch;
    std::string primary_lan_ip;
    std::uint16_t proxy_port = 0;
    std::string trigger;                    // "daily" or "admin_request"
    std::optional<std::string> request_id;  // null when none
    std::optional<std::string> user_id;     // null when signed out
    std::string jsonl;

    core::OrderedJson to_json() const;
    std::string to_text() const;  // compact
};

}  // namespace velmora::commands
