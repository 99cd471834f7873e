#pragma once
// Private to the scan run's files (scan_run.cpp, scan_folder_step.cpp,
// scan_finish.cpp): the state of one run, the run's end step by step, and
// the helpers they share.
#include "library/scan/scan_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine/artwork/album_artwork.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/scan_lock.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/jobs/hash_file_handler.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/jobs/scan_job_queue.hpp"
#include "engine/scanner/freshness.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/stall_signals.hpp"
#include "engine/tags/read_tags_handler.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/catalog/frontend_emit_coalesce.hpp"
#include "library/catalog/local_core.hpp"
#include "library/sources/active_sources.hpp"
#include "library/sources/library_path_util.hpp"
#include "library/sources/nas_wake.hpp"
#include "library/sources/source_health.hpp"
#include "library/sources/source_removals.hpp"

namespace velmora::library {
namespace scan_detail {

namespace fs = std::filesystem;
inline constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
inline constexpr const char* kCommandsTarget = "velmora_connector_core::local_library::commands";
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

inline std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kU32Max, a + std::min<std::uint64_t>(b, kU32Max)));
}

inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

inline std::uint64_t sum(const SetAsideCounts& c) {
    return c.unreadable + c.tag_error + c.timeout + c.permission + c.other;
}

// The extract-artwork handler of an engine with artwork services (none without).
std::shared_ptr<engine::jobs::JobHandler> artwork_job_handler(const EngineHandle& engine);
std::shared_ptr<engine::jobs::JobHandler> hash_job_handler(const EngineHandle& engine);
// The engine's walk-artwork hooks (none without artwork services) and the
// scan's probe cache, which its walks and its tag reads share.
engine::tags::HandedArtworkProbes handed_artwork_probes(
    const LocalCoreEngine& engine, std::shared_ptr<engine::scanner::WalkArtProbeCache> cache);
// Files of the folders whose tag read has ended: the walk's files minus those
// with a pending or running read (a failed count counts as none pending).
std::int64_t tag_reads_completed(const engine::db::LocalLibrary& lib,
                                 const std::vector<std::int64_t>& folders, std::int64_t walk_files);

}  // namespace scan_detail

using namespace scan_detail;

// The state of one run, and the guarantee that the page hears exactly one
// terminal event: the destructor runs the fail-closed epilogue when no other
// terminal event went.
struct ScanRun::Run {
    ScanRun& owner;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::uint64_t sources_total = 1;
    bool terminal_emitted = false;
    bool accounting_reached = false;
    std::optional<ScanTerminalReport> success_report;
    std::uint64_t errors_count = 0;
    std::uint64_t drain_errors = 0;
    std::uint32_t parallel_workers = 1;
    std::int64_t processed = 0;
    // Walk totals, filled at the settle step.
    std::uint32_t walk_files_found = 0, files_skipped = 0, files_new_or_changed = 0;
    std::vector<std::int64_t> folder_ids;
    std::vector<WalkOutcome> outcomes;
    std::vector<std::string> skipped;
    const engine::db::LocalLibrary* lib = nullptr;
    engine::tags::TagReading* reading = nullptr;
    engine::jobs::FolderMoveRelinker* relinker = nullptr;
    // Shared with the walk workers, which may outlive the run.
    std::shared_ptr<const engine::scanner::WalkArtworkHooks> walk_artwork;
    // The run's walk-time artwork probe cache, new for every scan.
    std::shared_ptr<engine::scanner::WalkArtProbeCache> art_cache =
        std::make_shared<engine::scanner::WalkArtProbeCache>();
    // The folders the run's walks wrote in: they limit its local-art pass.
    std::shared_ptr<engine::scanner::ChangedFolders> changed_folders =
        std::make_shared<engine::scanner::ChangedFolders>();
    // The directories the run's walks entered: two sources that reach the
    // same files by two paths (a bind mount) list them once.
    std::shared_ptr<engine::scanner::RunWalkedDirs> walked_dirs =
        std::make_shared<engine::scanner::RunWalkedDirs>();
    // The catalog's armed generation before the run's first walk (none: not known).
    std::optional<std::int64_t> generation_before;
    bool generation_read = false;
    std::unique_ptr<ScanSupervisor> supervisor;
    // The engine the run works on, kept for the run's life.
    EngineHandle engine;
    // Set with the engine.
    std::optional<engine::jobs::JobHandlers> handlers;
    std::shared_ptr<engine::jobs::FolderSet> folder_set = std::make_shared<engine::jobs::FolderSet>();
    std::unique_ptr<engine::jobs::ParallelDrain> drain;
    bool stuck_reported = false;
    // Sources claimed from the removal fence (id, root), released once
    // nothing of the run writes their rows any more.
    std::vector<std::pair<std::string, std::string>> claimed;

    explicit Run(ScanRun& o) : owner(o) { owner.state_.active_runs.fetch_add(1); }
    ~Run() {
        stop_drain();
        release_sources();
        if (!terminal_emitted) {
            VLOG_ERROR(kTarget,
                       "[local-core] scan orchestrator dropped without terminal event — emitting fail-closed "
                       "scan_complete");
            fail_closed_epilogue();
        }
        if (supervisor) supervisor->stop();
        owner.state_.active_runs.fetch_sub(1);
    }

    void stop_drain() {
        if (!drain) return;
        drain->request_stop();
        if (auto st = drain->shutdown(owner.timings_.drain_shutdown); !st)
            VLOG_ERROR(kTarget, "[local-core] parallel tag-read drain bounded shutdown failed: {}",
                       st.error().text());
        drain.reset();
    }

    // A source removed while the run walked and read it: its rows, which
    // the walk and drain went on writing after the removal's clear, go now,
    // and the run counts it no more.
    void release_sources() {
        for (const auto& [id, root] : std::exchange(claimed, {})) {
            if (!owner.removals_ || !owner.removals_->release_from_scan(id)) continue;
            VLOG_INFO(kTarget, "[local-core] source id={} removed during its scan — dropping its rows", id);
            if (owner.catalog_)
                if (auto st = owner.catalog_->drop_source_rows(root); !st)
                    VLOG_WARN(kTarget, "[local-core] dropping rows of removed source id={} failed: {}", id,
                              st.error().text());
            for (auto it = outcomes.begin(); it != outcomes.end();) {
                if (it->source_id != id) {
                    ++it;
                    continue;
                }
                std::erase(folder_ids, it->record.folder_id);
                it = outcomes.erase(it);
            }
        }
    }

    void emit(core::Json payload) {
        payload = scan_progress_payload(std::move(payload));
        if (payload.value("terminal", false)) {
            if (terminal_emitted) return;  // at most one terminal event per run
            terminal_emitted = true;
        }
        if (!payload.contains("elapsed_ms")) payload["elapsed_ms"] = elapsed_ms(started);
        owner.progress_.emit_scan_progress(
            merge_walk_progress_counters(owner.scan_progress_, std::move(payload)));
    }

    void touch() {
        if (supervisor) supervisor->touch();
    }

    void spawn_drain() {
        engine::jobs::ParallelDrainConfig config;
        config.generation = supervisor->scan_generation();
        config.refuse_commits = supervisor->reclaim_in_progress();
        config.progress_hook = [s = supervisor.get()] { s->touch(); };
        config.workers = parallel_workers;
        config.totals = &owner.phase_totals_;
        drain = engine::jobs::ParallelDrain::spawn(*lib, folder_set, std::move(config), *handlers,
                                                   owner.timings_.jobs);
    }

    core::Result<ScanSummary> error(std::string text) {
        VLOG_ERROR(kTarget, "[local-core] scan failed: {}", text);
        emit({{"phase", "error"},
              {"error", text},
              {"sources_total", sources_total},
              {"errors_count", std::max<std::uint64_t>(errors_count, 1)}});
        return core::fail(std::move(text));
    }

    void emit_terminal_report(ScanTerminalReport report) {
        if (terminal_emitted) return;
        emit(scan_terminal_report_payload(report));
        VLOG_INFO(kTarget, "[local-core] scan terminal scan_complete event emitted");
    }

    DegradedScanFigures figures(std::uint32_t albums) const {
        DegradedScanFigures f;
        f.elapsed_ms = static_cast<std::uint64_t>(elapsed_ms(started));
        f.sources_total = sources_total;
        f.parallel_workers = parallel_workers;
        f.errors_count = errors_count;
        f.processed = processed;
        f.walk_files_found = walk_files_found;
        f.files_skipped = files_skipped;
        f.files_new_or_changed = files_new_or_changed;
        f.total_albums = albums;
        if (lib) {
            if (auto n = engine::db::pending_read_tags_files_for_folders(*lib, folder_ids); n && *n > 0)
                f.pending = *n;
            if (auto c = engine::db::scan_skip_category_counts(*lib)) f.set_aside = *c;
        }
        f.relinked = owner.scan_progress_.relinked_file_count();
        return f;
    }

    void emit_degraded_scan_complete(const std::string& reason, std::uint32_t albums) {
        auto f = figures(albums);
        VLOG_WARN(kTarget, "[local-core] emitting degraded scan_complete — orchestrator fail-closed ({})",
                  reason);
        clear_scan_runtime_state();
        emit(degraded_scan_complete_payload(f, reason));
    }

    void clear_scan_runtime_state() {
        if (reading) reading->on_scan_end();
        owner.scan_progress_.mark_idle();
        owner.scan_progress_.reset();
        engine::db::clear_active_scan_runs();
    }

    void fail_closed_epilogue() {
        if (terminal_emitted) return;
        if (accounting_reached && success_report) {
            auto report = std::move(*success_report);
            success_report.reset();
            emit_terminal_report(std::move(report));
            if (terminal_emitted) return;
        }
        if (lib) {
            auto albums = count_catalog_albums(*lib);
            emit_degraded_scan_complete("orchestrator fail-closed epilogue", albums ? *albums : 0);
        } else {
            emit(minimal_degraded_payload(static_cast<std::uint64_t>(elapsed_ms(started))));
        }
        terminal_emitted = true;
    }

    ScanSummary summary(bool degraded, std::optional<std::string> reason, std::optional<std::uint32_t> albums,
                        bool force_full) const {
        return finalize_scan_counters(*lib, started, outcomes, drain_errors, skipped, degraded,
                                      std::move(reason), albums, force_full);
    }

    // A finishing stage: publishes it, or ends the run as cancelled.
    std::optional<ScanSummary> phase_progress(const char* stage, bool force_full) {
        const auto terminal = tag_reads_completed(*lib, folder_ids, walk_files_found);
        const bool cancelled = owner.scan_progress_.cancel_requested();
        core::Json p = {{"phase", cancelled ? "cancelled" : "finalize"},
                        {"finalize_stage", stage},
                        {"walk_files_found", walk_files_found},
                        {"terminal_files", std::max<std::int64_t>(terminal, 0)},
                        {"skipped_count", files_skipped},
                        {"source_index", sources_total},
                        {"sources_total", sources_total},
                        {"current_path", ""},
                        {"eta_ms", 0},
                        {"files_per_second", 0.0},
                        {"errors_count", errors_count}};
        if (!cancelled) {
            emit(std::move(p));
            return std::nullopt;
        }
        owner.scan_progress_.reset();
        p["current_file"] = std::max<std::int64_t>(processed, 0);
        p["total_files"] = walk_files_found < 2 ? 1u : walk_files_found;
        p["total_tracks"] = walk_files_found;
        emit(std::move(p));
        clear_scan_runtime_state();
        return summary(true, fmt::format("cancelled during {}", stage), std::nullopt, force_full);
    }
};

enum class ScanRun::FolderEnd : int { Scanned, Skipped, Cancelled };

// The end of a run once its sources are walked, step by step (scan_finish.cpp):
// each step goes on, or ends the run with its summary. Values one step
// finds and a later one reports are members.
struct ScanRun::Finish {
    using Step = std::optional<core::Result<ScanSummary>>;

    ScanRun& owner;
    Run& run;
    bool force_full;
    const engine::db::LocalLibrary& lib = *run.lib;
    const std::vector<std::int64_t>& folders = run.folder_ids;
    std::int64_t walk_files = 0, unchanged = 0;
    bool unstable = false;
    std::uint64_t failed = 0;
    // The albums the scoped repairs look at (`scope.albums`).
    RunRepairScope scope;
    std::int64_t files_found = 0;
    engine::db::ScanReconciliation rec;
    std::int64_t terminal = 0;
    SetAsideCounts all, this_run;
    std::uint64_t unresolved_total = 0, set_aside_this_run = 0;
    std::int64_t indexed = 0;
    std::uint64_t relinked_n = 0;
    std::uint32_t total_albums = 0;
    // What the scan read but could not store, as the page is told it.
    std::optional<std::string> unstored;
    // Walked sources' directory trees, read aside while the scan materialises.
    std::map<std::int64_t, std::future<engine::db::LibResult<engine::scanner::DirTreeSnapshot>>> trees_aside;
    // The drain's last look left rows staged for want of a whole batch.
    bool rows_left = false;

    core::Result<ScanSummary> operator()();
    void notify(const char* reason);
    Step walk_summary();
    Step drain_tag_reads();
    void emit_drain_progress(std::chrono::steady_clock::time_point drain_started);
    void materialize_read_tags(std::uint64_t& last_seen, std::chrono::steady_clock::time_point& next);
    void stop_and_count_walk();
    Step disk_full_exit();
    static std::int64_t unstored_files(const engine::db::LocalLibrary& lib,
                                       const std::vector<std::int64_t>& folders);
    // Present files of the folders that have their track.
    static std::int64_t stored_files(const engine::db::LocalLibrary& lib,
                                     const std::vector<std::int64_t>& folders);
    // The page's and health's text for a catalog disk that took no more
    // writes: how many files are not stored, and how many are.
    static std::string disk_full_text(const engine::db::LocalLibrary& lib,
                                      const std::vector<std::int64_t>& folders, std::int64_t unstored);
    void settle();
    Step degraded_exit();
    void retries_and_materialization();
    void unstored_rows();
    // Scanned folders gone by the end of their reads (scan_gone_sources.cpp).
    void gone_sources();
    void capture_trees_aside();
    void commit_freshness();
    void accounting();
    Step finalize_and_reconcile();
    Step attention_totals();
    Step terminal_report();
    core::Result<ScanSummary> repairs_and_completion();
};

}  // namespace velmora::library
