/*
 * Shapes the JSON the page receives about a scan and keeps the figures of the last recorded scan.
 * The payload builders turn plain structs into JSON and share no state. Those that end a scan set
 * the phase "scan_complete" but no terminal flag, which the normalising function adds when the
 * payload passes through it. Only the metrics store holds state: its mutex covers both the write
 * and the copy handed out.
 */
#include "library/scan/scan_progress.hpp"

#include <algorithm>
#include <limits>

namespace velmora::library {
namespace {

// A JSON integer of 0 or more.
std::optional<std::int64_t> count_member(const core::Json& j, const char* key) {
    // A missing key, a negative number, a fraction or a string gives none, so the caller can try
    // another key. Unsigned values beyond the signed range are capped at its maximum; a bare cast
    // would turn them negative.
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0) return v;
    }
    return std::nullopt;
}

std::int64_t not_below_zero(std::int64_t v) {
    return std::max<std::int64_t>(v, 0);
}

core::Json set_aside_json(const SetAsideCounts& c) {
    return to_page_json(c);
}

}  // namespace

// Works on its own copy of the payload. A phase it does not know keeps its name, and a missing or
// non-string one is written back as an empty string.
core::Json scan_progress_payload(core::Json p) {
    if (!p.is_object()) return p;
    p["contract_version"] = 1;
    const std::string phase =
        p.contains("phase") && p["phase"].is_string() ? p["phase"].get<std::string>() : "";
    // Read before the flag is erased further down: it decides whether "done" means the end of the
    // walk ("walk_complete") or stays "done".
    const bool walk_finished =
        p.contains("walk_finished") && p["walk_finished"].is_boolean() && p["walk_finished"].get<bool>();
    std::string normal = phase;
    if (phase == "enumerating") {
        normal = "walk";
        p["walk_subphase"] = "enumerate";
    } else if (phase == "reconciling") {
        normal = "walk";
        p["walk_subphase"] = "reconcile";
    } else if (phase == "done") {
        normal = walk_finished ? "walk_complete" : "done";
    } else if (phase == "scanning") {
        normal = "tag_read";
    }
    // Tests the renamed phase. Neither "done" nor "walk_complete" counts as terminal here.
    if (normal == "error" || normal == "cancelled" || normal == "scan_refused" || normal == "scan_complete")
        p["terminal"] = true;
    p["phase"] = normal;
    const bool walkish = normal == "walk" || normal == "walk_complete";
    if (normal == "walk_complete") p.erase("walk_finished");
    std::optional<std::int64_t> n;
    // The first key with a usable count wins. With walk_entries -1 and entries_seen 40, the count
    // is 40 and walk_entries is overwritten with it.
    for (const char* key : {"walk_entries", "entries_seen", "entries_found"})
        if (!n) n = count_member(p, key);
    // Outside the walk phases current_file is not taken for a walk count, so a tag_read payload
    // with only that member gains no walk_entries.
    if (!n && walkish) n = count_member(p, "current_file");
    if (!n) return p;
    p["walk_entries"] = *n;
    if (!p.contains("entries_seen")) p["entries_seen"] = *n;
    if (walkish) p["current_file"] = *n;
    // At the end of the walk current_file and total_files are the same number, so progress reads
    // as full.
    if (normal == "walk_complete") p["total_files"] = *n;
    return p;
}

core::Json to_page_json(const SourceStall& s) {
    core::Json j = {{"source_id", s.source_id},
                    {"backoff_remaining_secs", s.backoff_remaining_secs},
                    {"stall_count", s.stall_count}};
    // The key is present even without a detail, as null.
    j["detail"] = s.detail ? core::Json(*s.detail) : core::Json(nullptr);
    return j;
}

// total_files is at least 1, even for an empty walk, while walk_files_found still reports 0.
// reconciliation_delta is passed on with its sign.
core::Json scan_terminal_report_payload(const ScanTerminalReport& r) {
    return core::Json{
        {"art_source",
         {{"embedded", r.art_source_embedded},
          {"mirror", r.art_source_mirror},
          {"none", r.art_source_none},
          {"sidecar", r.art_source_sidecar}}},
        {"current_file", not_below_zero(r.current_file)},
        {"current_path", ""},
        {"elapsed_ms", r.elapsed_ms},
        {"errors_count", r.errors_count},
        {"eta_ms", 0},
        {"failed_count", r.failed_count},
        {"files_error_count", not_below_zero(r.files_error_count)},
        {"files_per_second", 0.0},
        {"indexed_count", not_below_zero(r.indexed_count)},
        {"per_source_attention", records_to_json(r.per_source_attention)},
        {"phase", "scan_complete"},
        {"post_scan_gated_unstable", r.post_scan_gated_unstable},
        {"reconciliation_delta", r.reconciliation_delta},
        {"relinked_n", r.relinked_n},
        {"scan_mode", r.scan_mode},
        {"session_backoffs", records_to_json(r.session_backoffs)},
        {"set_aside", set_aside_json(r.set_aside)},
        {"set_aside_this_run", r.set_aside_this_run},
        {"set_aside_total", r.set_aside_total},
        {"skipped_count", r.skipped_count},
        {"source_index", r.sources_total},
        {"sources_total", r.sources_total},
        {"tag_attention_count", r.tag_attention_count},
        {"terminal_files", not_below_zero(r.terminal_files)},
        {"total_albums", r.total_albums},
        {"total_files", r.walk_files_found >= 2 ? r.walk_files_found : 1},
        {"total_tracks", r.total_tracks},
        {"walk_files_found", not_below_zero(r.walk_files_found)},
        {"walk_outcome", r.walk_outcome},
    };
}

// With 10 walk files, 3 set aside, 2 errors and 4 pending, failed_count is 5, indexed_count 7 and
// terminal_files 6. A negative pending counts as 0, so terminal_files cannot exceed the walk's
// files.
core::Json degraded_scan_complete_payload(const DegradedScanFigures& f, const std::string& reason) {
    const std::uint64_t s = f.set_aside.unreadable + f.set_aside.tag_error + f.set_aside.timeout +
                            f.set_aside.permission + f.set_aside.other;
    const auto w = static_cast<std::int64_t>(f.walk_files_found);
    // Capped before the cast: a wrapped negative value would raise indexed_count instead of
    // lowering it.
    const auto s_signed =
        static_cast<std::int64_t>(std::min<std::uint64_t>(s, std::numeric_limits<std::int64_t>::max()));
    // A run that skipped nothing but also found nothing new or changed, such as an empty walk,
    // reports "incremental".
    const bool cold = f.files_skipped == 0 && f.files_new_or_changed != 0;
    // The page never sees a negative count: more pending reads or set-aside
    // files than walk files read as 0.
    return core::Json{
        {"current_file", not_below_zero(f.processed)},
        {"current_path", ""},
        {"degraded_exit_reason", reason},
        {"elapsed_ms", f.elapsed_ms},
        {"errors_count", f.errors_count},
        {"eta_ms", 0},
        {"failed_count", s + f.errors_count},
        {"files_per_second", 0.0},
        {"indexed_count", not_below_zero(w - s_signed)},
        {"orchestrator_degraded", true},
        {"parallel_workers", f.parallel_workers},
        {"phase", "scan_complete"},
        {"post_scan_gated_unstable", true},
        {"reconciliation_delta", 0},
        {"relinked_n", f.relinked},
        {"scan_mode", cold ? "cold" : "incremental"},
        {"set_aside", set_aside_json(f.set_aside)},
        {"skipped_count", f.files_skipped},
        {"source_index", f.sources_total},
        {"sources_total", f.sources_total},
        {"terminal_files", not_below_zero(w - std::max<std::int64_t>(f.pending, 0))},
        {"total_albums", f.total_albums},
        {"total_files", w == 0 ? 1 : w},
        {"total_tracks", w},
        {"walk_files_found", w},
    };
}

core::Json minimal_degraded_payload(std::uint64_t elapsed_ms) {
    return core::Json{{"elapsed_ms", elapsed_ms},
                      {"orchestrator_degraded", true},
                      {"phase", "scan_complete"},
                      {"post_scan_gated_unstable", true}};
}

// While recorded is false, the zeros are defaults and not a scan's results.
core::Json ScanMetrics::to_json() const {
    return core::Json{{"scan_reconciliation_delta", reconciliation_delta},
                      {"scan_set_aside_count", set_aside_count},
                      {"scan_write_guard_held_ms_max", write_guard_held_ms_max},
                      {"scan_loop_detected_count", loop_detected_count},
                      {"scan_parallel_workers", parallel_workers},
                      {"scan_post_scan_gated_unstable", post_scan_gated_unstable},
                      {"recorded", recorded}};
}

// The values follow the field order of ScanMetrics, not the parameter order. Three of them share
// one type, so swapping those would still compile. The last value sets recorded, and each call
// replaces the whole set.
void ScanMetricsStore::record_scan_metrics(bool gated, std::int64_t delta, std::uint32_t workers,
                                           std::uint64_t set_aside, std::uint64_t held_ms,
                                           std::uint64_t loops) {
    std::lock_guard lk(m_);
    metrics_ = {delta, set_aside, held_ms, loops, workers, gated, true};
}

// Returns a copy made under the lock, so a reader never sees figures of two scans mixed.
ScanMetrics ScanMetricsStore::scan_metrics_snapshot() const {
    std::lock_guard lk(m_);
    return metrics_;
}

}  // namespace velmora::library
