#pragma once
// The fleet report's body: one snapshot line of versions, host facts and
// health counters, then the structured diagnostic log, then selected text-log
// lines, joined within a byte budget. Every line is compact JSON with its
// keys in ascending byte order; every line is passed through the fleet
// sanitiser (string values of JSON lines, keys kept) before it may leave the
// machine. Reads files synchronously: call from the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace velmora::diagnostics {

inline constexpr std::size_t kFleetBodyBudget = 5'242'880;
inline constexpr std::size_t kFleetTextLogLines = 400;
inline constexpr std::size_t kFleetTextLogLineChars = 500;
inline constexpr std::string_view kFleetRuleName = "Velmora Audio Proxy (Inbound)";

struct FleetHostInfo {
    std::string platform = "linux";
    std::string arch;
    std::string primary_lan_ip;
    std::string machine_id;
    std::uint16_t proxy_port = 0;
};

struct FleetVersionState {
    std::string connector_version;
    std::string service_version = "0.0.0";
    bool versions_match = false;
    std::uint8_t heal_rung_used = 0;
    std::string heal_outcome = "healed";
};

// The fixed state of the background service: it runs no probes.
FleetVersionState service_fleet_version_state();

// Scan figures of the last scan of this process (absent when none ran).
struct FleetScanFacts {
    bool post_scan_gated_unstable = false;
    std::int64_t reconciliation_delta = 0;
    std::uint32_t parallel_workers = 0;
    std::uint64_t set_aside_count = 0;
};

// What the snapshot reads of other subsystems; the application object fills
// it. Every member may be empty (the snapshot then writes its default).
struct FleetFacts {
    std::function<FleetHostInfo()> host;
    std::function<FleetVersionState()> versions;  // may block (version probes)
    std::function<std::optional<FleetScanFacts>()> scan;
    std::function<std::string()> auth_health_status;  // "healthy", "degraded", "reauth_required"
    std::function<std::uint64_t()> auth_reauth_required_count;
    std::function<std::map<std::string, std::uint64_t>()> webview_reload_counts;
    std::function<std::uint64_t()> webview_reload_session_total;
    std::function<std::optional<std::string>()> firewall_install_marker;
    std::function<bool()> firewall_rule_present;
    // Where the report reads its lines; empty: the program's own places.
    std::vector<std::filesystem::path> diagnostic_logs;
    std::filesystem::path logs_dir;
    std::size_t budget = kFleetBodyBudget;
};

// Devices whose exclusive-output initialisation failed, counted per uid for
// the life of the owner. Any thread.
class IncidentUidCounts {
  public:
    void count(std::string_view uid);
    std::map<std::string, std::uint64_t> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};

// The first `n` UTF-8 characters of `text`.
std::string first_chars(std::string_view text, std::size_t n);

// uname's machine name ("x86_64").
std::string host_arch();

std::string build_fleet_snapshot(const FleetHostInfo& host, const FleetVersionState& versions,
                                 const FleetFacts& facts,
                                 const std::map<std::string, std::uint64_t>& incidents, core::SystemTime now);

// JSON lines get their string values sanitised (keys kept, keys sorted);
// other lines are sanitised as text.
std::string sanitize_fleet_json_line(std::string_view line);
std::vector<std::string> read_diagnostic_log_lines(const std::vector<std::filesystem::path>& files);
// The newest `max_lines` matching lines of the two newest text logs, oldest
// first, each as a {cat:"raw",level,msg,ts} line.
std::vector<std::string> collect_text_log_lines(const std::filesystem::path& logs_dir, std::size_t max_lines,
                                                core::SystemTime now);
std::string_view log_line_level(std::string_view line);
std::vector<std::string> error_lines(const std::vector<std::string>& lines);
std::vector<std::string> warn_lines(const std::vector<std::string>& lines);
std::vector<std::string> playback_info_lines(const std::vector<std::string>& lines);
std::vector<std::string> other_info_lines(const std::vector<std::string>& lines);
std::string join_lines_within_budget(const std::vector<std::string>& lines,
                                     std::size_t budget = kFleetBodyBudget);

// Snapshot line, diagnostic log lines, text-log lines, within the budget.
std::string build_fleet_report_body(const FleetHostInfo& host, const FleetVersionState& versions,
                                    const FleetFacts& facts,
                                    const std::map<std::string, std::uint64_t>& incidents);

}  // namespace velmora::diagnostics
