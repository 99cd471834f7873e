#pragma once
// Status records that leave the back end: the background service's status,
// the sign-in service state, the stream proxy's address, source health,
// playback strategy names and the per-device field report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "playback/playback_strategy.hpp"

namespace velmora::commands {

struct DaemonStatus {
    bool installed = false;
    bool running = false;
    std::optional<std::uint32_t> pid;       // null when unknown
    std::optional<std::string> tunnel_url;  // null when none
    std::optional<std::string> last_seen;   // null when never

    core::OrderedJson to_json() const;  // the answer of get_daemon_status
    core::Json to_value() const;        // inside the diagnostic export snapshot
};

// The answer of `get_sign_in_service_state`, from the service's status.
struct SignInServiceState {
    bool daemon_installed = false;
    bool daemon_running = false;
    bool seed_ipc_available = true;
    bool service_unreachable = false;

    static SignInServiceState from_status(bool installed, bool running) noexcept;
    core::OrderedJson to_json() const;
};

struct ProxyInfo {
    std::string host_ip;
    std::uint16_t port = 0;

    core::OrderedJson to_json() const;
};

// Why a source is offline: a name, or Other with a text ({"Other": "..."}).
struct OfflineReason {
    enum class Kind : std::uint8_t { NotFound, Timeout, PermissionIssue, Other };
    Kind kind = Kind::NotFound;
    std::string other;  // the text of Other

    core::OrderedJson to_json() const;
    core::Json to_value() const;
    bool operator==(const OfflineReason&) const = default;
};

struct SourceHealthChange {
    std::string source_id;
    std::string status;                   // "online" or "offline"
    std::optional<OfflineReason> reason;  // null when online
    std::uint64_t since_seconds = 0;

    core::OrderedJson to_json() const;
};

// Defined with the playback strategies.
using playback::kPlaybackStrategyNames;
using playback::parse_strategy_text;
using playback::PlaybackStrategy;
using playback::strategy_name;
using playback::strategy_text;

struct DeviceFieldReport {
    std::string renderer_name;
    std::optional<std::string> renderer_manufacturer;  // null when unknown, as are the next ones
    std::optional<std::string> renderer_model;
    std::optional<std::string> renderer_udn;
    std::optional<std::string> transport_type;
    std::optional<std::string> discovery_method;
    bool playback_attempted = false;
    bool playback_succeeded = false;
    std::optional<std::string> failure_reason;
    std::string connector_version;
    std::string machine_id_hash;
    std::uint64_t playback_duration_ms = 0;
    std::uint32_t consecutive_track_completions = 0;
    bool has_listening_evidence = false;

    core::OrderedJson to_json() const;
};

}  // namespace velmora::commands
