#pragma once
// The scan-progress contract every scan payload passes before it reaches the
// page, the scan terminal report, the degraded scan_complete payload and the
// last scan's metrics. Pure builders, except the metrics store (one per
// program, owned by the scan run; any thread reads it).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "library/catalog/local_core_records.hpp"

namespace velmora::library {

// Normalises a producer's payload to contract version 1: phase names, the
// terminal flag and the walk count members. Non-objects pass unchanged.
core::Json scan_progress_payload(core::Json payload);

// A source under a storage-stall backoff, as the page sees it.
struct SourceStall {
    std::string source_id;
    std::optional<std::string> detail;
    std::uint64_t backoff_remaining_secs = 0;
    std::uint32_t stall_count = 0;
};
core::Json to_page_json(const SourceStall& s);

struct ScanTerminalReport {
    std::string scan_mode = "incremental";
    std::string walk_outcome = "walked";
    std::int64_t walk_files_found = 0;
    std::int64_t terminal_files = 0;
    std::int64_t reconciliation_delta = 0;
    std::int64_t current_file = 0;
    std::uint32_t total_albums = 0;
    std::uint32_t total_tracks = 0;
    std::uint32_t skipped_count = 0;
    std::uint64_t failed_count = 0;
    SetAsideCounts set_aside;
    std::uint64_t set_aside_this_run = 0;
    std::uint64_t set_aside_total = 0;
    std::uint64_t tag_attention_count = 0;
    std::int64_t indexed_count = 0;
    std::uint64_t sources_total = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t errors_count = 0;
    bool post_scan_gated_unstable = false;
    std::int64_t files_error_count = 0;
    std::vector<SourceStall> session_backoffs;
    std::vector<SourceAttention> per_source_attention;
    std::uint64_t relinked_n = 0;
    std::uint64_t art_source_embedded = 0, art_source_sidecar = 0, art_source_mirror = 0, art_source_none = 0;
};
// The report's own members (the progress path adds the rest). Counts the
// page shows never go below 0.
core::Json scan_terminal_report_payload(const ScanTerminalReport& r);

// What the degraded scan_complete reports of the run.
struct DegradedScanFigures {
    std::uint64_t elapsed_ms = 0;
    std::uint64_t sources_total = 1;
    std::uint64_t parallel_workers = 0;
    std::uint64_t errors_count = 0;
    std::int64_t processed = 0;
    std::uint32_t walk_files_found = 0, files_skipped = 0, files_new_or_changed = 0;
    std::int64_t pending = 0;
    SetAsideCounts set_aside;
    std::uint64_t relinked = 0;
    std::uint32_t total_albums = 0;
};
core::Json degraded_scan_complete_payload(const DegradedScanFigures& f, const std::string& reason);
// When the engine cannot be reached at all.
core::Json minimal_degraded_payload(std::uint64_t elapsed_ms);

struct ScanMetrics {
    std::int64_t reconciliation_delta = 0;
    std::uint64_t set_aside_count = 0;
    std::uint64_t write_guard_held_ms_max = 0;
    std::uint64_t loop_detected_count = 0;
    std::uint32_t parallel_workers = 0;
    bool post_scan_gated_unstable = false;
    bool recorded = false;
    core::Json to_json() const;
};

class ScanMetricsStore {
  public:
    void record_scan_metrics(bool post_scan_gated_unstable, std::int64_t reconciliation_delta,
                             std::uint32_t parallel_workers, std::uint64_t set_aside_count,
                             std::uint64_t write_guard_held_ms_max, std::uint64_t loop_detected_count);
    ScanMetrics scan_metrics_snapshot() const;

  private:
    mutable std::mutex m_;
    ScanMetrics metrics_;
};

}  // namespace velmora::library
