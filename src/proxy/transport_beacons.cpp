#include "proxy/transport_beacons.hpp"

#include <fmt/core.h>

#include "core/diagnostic_log.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sanitizer.hpp"

namespace velmora::proxy {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_transport_http";
}

void TransportBeacons::record_transport_path_used(std::uint8_t tier, std::string_view command) {
    VLOG_INFO(kTarget, "[Transport] transport_path_used tier={} command={}", tier, core::log_field(command));
    core::write_diagnostic_event("info", "transport", "transport_path_used",
                                 core::Json{{"command", command}, {"tier", tier}});
}

bool TransportBeacons::should_record_transport_beacon(std::string_view reason, std::string_view command) {
    const auto window =
        command == "get_transport_info" || command == "get_volume" ? t_.polled_window : t_.default_window;
    const std::string key = fmt::format("{}:{}", reason, command);
    const auto now = clock_.steady();
    std::lock_guard lk(mutex_);
    auto it = last_.find(key);
    if (it != last_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < window) {
        VLOG_INFO(kTarget, "[Transport] relay_last_resort_suppressed reason={} command={}", reason,
                  core::log_field(command));
        core::write_diagnostic_event("info", "transport", "relay_last_resort_suppressed",
                                     core::Json{{"command", command}, {"reason", reason}});
        return false;
    }
    last_.insert_or_assign(key, now);
    return true;
}

void TransportBeacons::record_transport_command_failed(std::uint8_t tier, std::string_view command,
                                                       std::string_view error) {
    if (!should_record_transport_beacon("transport_command_failed", command)) return;
    VLOG_WARN(kTarget, "[Transport] transport_command_failed tier={} command={} error={}", tier,
              core::log_field(command), core::log_field(error));
    core::write_diagnostic_event("warn", "transport", "transport_command_failed",
                                 core::Json{{"command", command}, {"error", error}, {"tier", tier}});
}

void TransportBeacons::record_relay_last_resort(std::string_view reason, std::string_view command) {
    if (!should_record_transport_beacon(reason, command)) return;
    VLOG_WARN(kTarget, "[Transport] relay_last_resort reason={} command={}", reason,
              core::log_field(command));
    core::write_diagnostic_event("warn", "transport", "relay_last_resort",
                                 core::Json{{"command", command}, {"reason", reason}});
}

}  // namespace velmora::proxy
