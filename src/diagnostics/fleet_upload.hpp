#pragma once
// Fleet diagnostics: a loop that polls the maker's fleet service for an
// administrator's request and uploads the fleet report once a day, plus
// incident uploads that other subsystems request (at most one per hour).
//
// The fleet key is a setting without a built-in value: without it nothing is
// polled or uploaded, and it is never logged. Owned by the application
// object of each program; the loop and incident uploads are coroutines on the
// owner's runtime (their waits are timers), the report is built and sent on
// the runtime's blocking pool. stop() ends the loop at its next wait and
// makes later incidents do nothing; it must run before the runtime stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "diagnostics/fleet_report.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::diagnostics {

inline constexpr std::string_view kFleetTarget = "velmora_connector_core::fleet_diagnostics";
inline constexpr std::string_view kFleetPollPath = "/api/fleet/diagnostics/poll";
inline constexpr std::string_view kFleetUploadPath = "/api/fleet/diagnostics/upload";

struct FleetSettings {
    std::string api_base_url;              // the maker's API origin, no trailing '/'
    std::optional<std::string> fleet_key;  // absent: fleet upload off
    std::string ca_file;                   // extra CA bundle (tests)

    // $VELMORA_CLOUD_API_BASE (else the configured API origin) and
    // $VELMORA_FLEET_KEY (unset or empty: no key).
    static FleetSettings from_environment();
};

struct FleetTimings {
    std::chrono::milliseconds start_delay{120'000};
    std::chrono::milliseconds cycle{300'000};
    std::chrono::milliseconds daily{86'400'000};
    std::chrono::milliseconds incident_delay{3'000};
    std::chrono::milliseconds incident_debounce{3'600'000};
    std::chrono::milliseconds poll_timeout{15'000};
    std::chrono::milliseconds upload_timeout{60'000};
    std::chrono::milliseconds connect_timeout{10'000};
};

struct PendingFleetRequest {
    std::string request_id;
    std::string user_id;
};

// The poll answer's pending request; none for anything else (not JSON, a
// repeated key, a request missing one of its two ids).
std::optional<PendingFleetRequest> parse_fleet_poll_answer(std::string_view body);

// The upload's JSON body, keys in their fixed order.
std::string fleet_upload_payload(const FleetHostInfo& host, const FleetVersionState& versions,
                                 std::string_view trigger, const std::optional<PendingFleetRequest>& request,
                                 const std::string& jsonl);

class FleetDiagnostics {
  public:
    // `token` gives the account's access token when one can be had, on
    // this object's runtime (the poll is skipped without one).
    using TokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
    FleetDiagnostics(core::Runtime& runtime, FleetSettings settings, FleetFacts facts, TokenSource token,
                     FleetTimings timings = {});
    ~FleetDiagnostics();
    FleetDiagnostics(const FleetDiagnostics&) = delete;
    FleetDiagnostics& operator=(const FleetDiagnostics&) = delete;

    // Starts the loop once; later calls do nothing.
    void start();
    void stop() noexcept;

    bool upload_enabled() const noexcept;
    // Builds the report and posts it. Errors: "fleet upload off (no fleet
    // key)", "empty snapshot", "upload request failed: <error>", "upload
    // HTTP <status> <reason> — <first 200 characters of the body>".
    boost::asio::awaitable<core::Status> upload_fleet_snapshot(std::string trigger,
                                                               std::optional<PendingFleetRequest> request);
    // Never waits; any thread. The uid counts for "exclusive_init_failed".
    void trigger_incident_upload(std::string_view trigger, std::optional<std::string> uid = std::nullopt);
    IncidentUidCounts& incident_uids() noexcept;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::diagnostics
