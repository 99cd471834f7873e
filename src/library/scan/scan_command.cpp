// The scan command around the run: admission, the run, the stable
// identifiers of what the run added (a disc or format split makes album
// rows no earlier step named), the "Scan completed" record, and the
// post-scan work.
#include <cmath>

#include "library/scan/scan_run_state.hpp"

namespace velmora::library {

namespace {

// Seconds rounded half away from zero; negative and NaN give 0.
std::uint64_t whole_seconds(float secs) noexcept {
    if (!(secs > 0)) return 0;
    const double rounded = std::round(static_cast<double>(secs));
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

void write_scan_completed(const ScanSummary& s, const engine::scanner::ScanPhaseTimings& t) {
    const std::string message =
        s.orchestrator_degraded
            ? fmt::format("Scan completed (degraded: {})", s.degraded_exit_reason.value_or("unknown"))
            : std::string("Scan completed");
    core::Json data = {{"db_write_ms", t.db_write_ms},
                       {"elapsed_s", whole_seconds(s.duration_secs)},
                       {"enrich_ms", t.enrich_ms},
                       {"fence_abandoned_jobs", t.fence_abandoned_jobs},
                       {"files_new_or_changed", s.files_new_or_changed},
                       {"files_unchanged", s.files_unchanged},
                       {"materialize_ms", t.materialize_ms},
                       {"metadata_parse_ms", t.metadata_parse_ms},
                       {"mutex_wait_ms", t.mutex_wait_ms},
                       {"orchestrator_degraded", s.orchestrator_degraded},
                       {"quiescence_ms", t.quiescence_ms},
                       {"retry_pass_ms", t.retry_pass_ms},
                       {"total_albums", s.total_albums},
                       {"total_tracks", s.total_tracks},
                       {"walk_errors", s.walk_errors},
                       {"walk_ms", t.walk_ms}};
    data["degraded_exit_reason"] =
        s.degraded_exit_reason ? core::Json(*s.degraded_exit_reason) : core::Json(nullptr);
    core::write_diagnostic_event("info", "library", message, data);
}

}  // namespace

core::Status ScanRun::check_scan_not_running() {
    if (state_.command_in_flight.load()) {
        VLOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=in_process_scan_already_active");
        return core::fail("library scan already in progress");
    }
    if (state_.active_runs.load() != 0 || state_.is_scan_lock_held()) {
        VLOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=cross_process_scan_lock_held");
        return core::fail("library scan already in progress (walk active or cross-process scan lock held)");
    }
    bool expected = false;
    if (!state_.command_in_flight.compare_exchange_strong(expected, true))
        return core::fail("library scan already in progress");
    return {};
}

void ScanRun::refresh_stable_ids_after_scan(bool rescan) {
    if (!catalog_) return;
    const auto started = std::chrono::steady_clock::now();
    if (auto st = catalog_->backfill_stable_ids(); !st)
        VLOG_WARN(kCommandsTarget, "stable id refresh after {} failed: {}", rescan ? "rescan" : "scan",
                  st.error().text());
    if (!rescan) engine::scanner::ScanPhaseTotals::add_since(phase_totals_.enrich_ns, started);
}

std::vector<ScanSource> ScanRun::listed_again(const std::vector<ScanSource>& sources) {
    std::vector<ScanSource> out;
    if (!removals_) return out;
    auto list = sources_.load_library_sources();
    if (!list) return out;
    for (const auto& s : sources) {
        if (!removals_->removed_since_run_start(s.id)) continue;
        for (const auto& e : *list)
            if (fs::path(e.path).lexically_normal() == fs::path(s.path).lexically_normal()) {
                out.push_back(ScanSource{e.id, e.path, std::nullopt});
                break;
            }
    }
    return out;
}

void ScanRun::drop_removed_sources(const std::vector<ScanSource>& sources,
                                   const std::vector<ScanSource>& listed) {
    if (!removals_ || !catalog_) return;
    for (const auto& s : sources) {
        if (!removals_->removed_since_run_start(s.id)) continue;
        if (std::any_of(listed.begin(), listed.end(), [&](const ScanSource& l) { return l.id == s.id; }))
            continue;
        // Removed after the run let go of it: the removal cleared its rows,
        // and no scan is left to need its folder row.
        auto root = normalize_library_path(s.path);
        if (auto st = catalog_->drop_source_rows(root ? *root : s.path); !st)
            VLOG_WARN(kCommandsTarget, "dropping rows of removed source id={} failed: {}", s.id,
                      st.error().text());
    }
}

core::Result<core::Json> ScanRun::scan_sources(const std::vector<ScanSource>& sources, bool force_full) {
    if (sources.empty()) return core::fail("at least one source is required");
    if (auto st = check_scan_not_running(); !st) return std::unexpected(st.error());
    // Each run's removal mark is taken as it is accepted: a source removed
    // before the run reads the sources file, and listed again after it,
    // counts as removed during the run and is walked again.
    auto mark_run = [this] {
        if (removals_) removals_->scan_started();
    };
    mark_run();
    // The claim ends with the run: the stable-id refresh stands aside while
    // a scan command is in flight, and gives way to the next one.
    auto summary = [&] {
        struct Lower {
            ScanRun& r;
            ~Lower() { r.end_scan_command(); }
        } lower{*this};
        auto first = run_scan_orchestrator(sources, force_full);
        // A source removed and added back while it was scanned: its rows
        // went with the removal, so it is walked again rather than left empty.
        auto again = first ? listed_again(sources) : std::vector<ScanSource>{};
        drop_removed_sources(sources, again);
        for (int round = 0; !again.empty() && round < 3; ++round) {
            VLOG_INFO(kCommandsTarget, "{} source(s) removed and listed again during the scan — walked again",
                      again.size());
            mark_run();
            auto rescan = run_scan_orchestrator(again, force_full);
            if (!rescan) {
                VLOG_WARN(kCommandsTarget, "walk of sources listed again failed: {}", rescan.error().message);
                break;
            }
            again = listed_again(again);
        }
        return first;
    }();
    if (!summary) return std::unexpected(summary.error());
    // A manual rescan (the one forced run) is the rescan command's.
    const bool rescan = force_full;
    refresh_stable_ids_after_scan(rescan);
    const auto t = scan_phase_timings();
    if (!rescan) write_scan_completed(*summary, t);
    spawn_post_scan_artwork_drain();
    // A run that left tags read but not stored told the page and health how
    // many: its staged rows wait for the next scan rather than a pass that
    // stores them behind that count.
    if (!summary->catalog_incomplete) spawn_startup_local_core_pass();
    auto result = to_json(*summary);
    result["source_count"] = sources.size();
    result["success"] = !summary->catalog_incomplete;
    result["walk_ms"] = t.walk_ms;
    result["metadata_parse_ms"] = t.metadata_parse_ms;
    result["db_write_ms"] = t.db_write_ms;
    result["enrich_ms"] = t.enrich_ms;
    result["materialize_ms"] = t.materialize_ms;
    result["mutex_wait_ms"] = t.mutex_wait_ms;
    result["quiescence_ms"] = t.quiescence_ms;
    result["retry_pass_ms"] = t.retry_pass_ms;
    result["fence_abandoned_jobs"] = t.fence_abandoned_jobs;
    return result;
}

}  // namespace velmora::library
