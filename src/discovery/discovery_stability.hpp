#pragma once
// Per-renderer memory of disappearances and returns, keep-alive failures and
// back-off, and the grace window of the maker's devices. Decides whether a
// renderer is unstable, whether a renderer or an address is in back-off, and
// whether a lost maker's device may be removed.
//
// Owned by the discovery subsystem; any task may call any operation. Each map
// has its own lock, taken for one operation and never together with another;
// no operation takes the application state lock. The maps are bounded: past
// `max_entries` the entry touched longest ago (observations), the earliest
// instant (back-off, loss times) gives way.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/timings.hpp"

namespace velmora::discovery {

struct StabilityTimings {
    core::Seconds transition_window{600};
    core::Seconds backoff_base{30};
    core::Seconds backoff_cap{300};
    core::Seconds report_interval{60};
    core::Seconds removal_grace{90};
};

inline constexpr std::uint32_t kFlapThreshold = 4;
inline constexpr std::uint32_t kBackoffLevelCeiling = 6;
inline constexpr std::string_view kUnstableHint =
    "Power-cycle the device and confirm it is on the same network as this computer.";

struct Transition {
    core::SteadyTime at{};
    bool lost = false;
};

struct DeviceObservation {
    std::deque<Transition> transitions;
    std::string keepalive_failure;
    std::optional<core::SteadyTime> backoff_until;
    std::optional<core::SteadyTime> last_warned_at;
    std::uint32_t flap_cycles = 0;
    std::uint32_t backoff_level = 0;
    bool unstable = false;
    core::SteadyTime touched{};
};

struct StabilityView {
    bool unstable = false;
    std::optional<std::string> failure_kind;
    bool operator==(const StabilityView&) const = default;
};

// "{ip}@{id}", both trimmed.
std::string loss_key(std::string_view ip, std::string_view id);
// The page's failure class of a keep-alive or playback failure
// ("connection_refused", "timeout", "connection_reset", "dns_failure",
// "missing_location", "http_error", "network_error"): an error by its code
// (the HTTP client's, a SOAP answer's status; none: "network_error", its
// text is not read), a text that carries no code (the keep-alives' own
// failure texts) by the table.
std::string classify_keepalive_error(const core::Error& error);
std::string classify_keepalive_error(std::string_view uncoded_text);

class DiscoveryStability {
  public:
    explicit DiscoveryStability(const core::Clock& clock, StabilityTimings timings = {},
                                std::size_t max_entries = 4096)
        : clock_(clock), t_(timings), max_entries_(max_entries) {}

    bool is_unstable(std::string_view id);
    bool in_backoff(std::string_view id);
    bool ip_in_backoff(std::string_view ip);
    void record_lost(std::string_view id) { record_transition(id, true); }
    void record_seen(std::string_view id) { record_transition(id, false); }
    void record_keepalive_success(std::string_view id);
    // A keep-alive's own failure text (it carries no code).
    void record_keepalive_failure(std::string_view id, std::string_view uncoded_text);
    // Playback lost contact with the renderer: unstable, with the failure's
    // class, until a keep-alive (or playback) reaches it again.
    void record_unreachable(std::string_view id, const core::Error& error);
    StabilityView stability_view(std::string_view id);
    void report_unstable_device(std::string_view id, std::string_view name, std::string_view ip);
    void note_loss_time(std::string_view key);
    bool removal_grace_elapsed(std::string_view key, std::string_view name, std::string_view model,
                               std::string_view manufacturer);
    void clear_loss_time(std::string_view key);

    // For tests: a copy of one record (nullopt when none exists).
    std::optional<DeviceObservation> observation(std::string_view id);
    std::size_t observation_count();

  private:
    using Observations = std::unordered_map<std::string, DeviceObservation>;
    void record_transition(std::string_view id, bool lost);
    DeviceObservation& fetch(Observations& map, std::string_view id, core::SteadyTime now);

    const core::Clock& clock_;
    StabilityTimings t_;
    std::size_t max_entries_;
    core::Guarded<Observations> observations_;
    core::Guarded<std::unordered_map<std::string, core::SteadyTime>> ip_backoff_;
    core::Guarded<std::unordered_map<std::string, core::SteadyTime>> loss_times_;
};

}  // namespace velmora::discovery
