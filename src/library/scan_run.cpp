#include "library/scan_run.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_set>

#include "core/log.hpp"
#include "engine/db/scan_lock.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/read_tags_handler.hpp"
#include "library/active_sources.hpp"
#include "library/catalog_events.hpp"
#include "library/catalog_services.hpp"
#include "library/library_path_util.hpp"
#include "library/local_core.hpp"

namespace velmora::library {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
constexpr const char* kCommandsTarget = "velmora_connector_core::local_library::commands";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kU32Max, a + std::min<std::uint64_t>(b, kU32Max)));
}

bool terminal_phase(const std::string& p) {
    return p == "error" || p == "cancelled" || p == "scan_refused" || p == "scan_complete";
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

void EventsScanProgressSink::emit_scan_progress(const core::Json& payload) {
    events_.emit(kScanProgressEvent, payload);
}

core::Json to_json(const ScanSummary& s) {
    core::Json j = {{"total_tracks", s.total_tracks},
                    {"total_albums", s.total_albums},
                    {"duration_secs", s.duration_secs},
                    {"walk_errors", s.walk_errors},
                    {"metadata_failures", s.metadata_failures},
                    {"excluded_hidden", s.excluded_hidden},
                    {"excluded_dirs", s.excluded_dirs},
                    {"files_unchanged", s.files_unchanged},
                    {"files_new_or_changed", s.files_new_or_changed},
                    {"incremental_enabled", s.incremental_enabled},
                    {"skipped_sources", s.skipped_sources},
                    {"orchestrator_degraded", s.orchestrator_degraded}};
    j["degraded_exit_reason"] = s.degraded_exit_reason ? core::Json(*s.degraded_exit_reason) : core::Json(nullptr);
    j["walk_outcome"] = s.walk_outcome ? core::Json(*s.walk_outcome) : core::Json(nullptr);
    return j;
}

std::string classify_walk_outcome(const std::vector<WalkOutcome>& outcomes, bool force_walked) {
    if (force_walked || outcomes.empty()) return "walked";
    for (const auto& o : outcomes) {
        const auto& r = o.record;
        if (r.status != "complete" || r.files_found < 1 || r.files_added != 0 || r.files_updated != 0 ||
            r.files_failed != 0 || r.files_removed != 0 || r.files_skipped != r.files_found)
            return "walked";
    }
    return "freshness_unchanged";
}

ScanSummary finalize_scan_counters(const engine::db::LocalLibrary& engine,
                                   std::chrono::steady_clock::time_point started,
                                   const std::vector<WalkOutcome>& outcomes, std::uint64_t extra_errors,
                                   std::vector<std::string> skipped_sources, bool degraded,
                                   std::optional<std::string> degraded_reason,
                                   std::optional<std::uint32_t> given_album_count, bool force_walked) {
    ScanSummary s;
    std::uint32_t found = 0, skipped = 0, changed = 0, failed = 0;
    auto fold = [](std::uint32_t& total, std::int64_t value, const char* name) {
        if (value > static_cast<std::int64_t>(kU32Max)) {
            total = static_cast<std::uint32_t>(kU32Max);
            VLOG_WARN(kTarget, "[local-core] {} overflow during scan finalize — clamping", name);
        } else if (value >= 1) {
            total = sat_add(total, static_cast<std::uint64_t>(value));
        }
    };
    for (const auto& o : outcomes) {
        fold(found, o.record.files_found, "files_found");
        fold(skipped, o.record.files_skipped, "files_skipped");
        fold(changed, o.record.files_added + o.record.files_updated, "files_new_or_changed");
        fold(failed, o.record.files_failed, "files_failed");
        s.source_roots[o.source_id] = {o.root};
    }
    s.walk_outcome = classify_walk_outcome(outcomes, force_walked);
    if (given_album_count) {
        s.total_albums = *given_album_count;
    } else {
        auto albums = count_catalog_albums(engine);
        s.total_albums = albums ? *albums : 0;
    }
    s.duration_secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    s.total_tracks = found;
    s.files_unchanged = skipped;
    s.files_new_or_changed = changed;
    s.walk_errors = sat_add(failed, extra_errors);
    s.skipped_sources = std::move(skipped_sources);
    s.orchestrator_degraded = degraded;
    s.degraded_exit_reason = std::move(degraded_reason);
    return s;
}

core::Json merge_walk_progress_counters(core::Json payload) {
    const auto snap = engine::scanner::scan_progress_snapshot();
    const auto elapsed = engine::scanner::walk_elapsed_secs();
    if (!payload.is_object()) return payload;
    auto add = [&](const char* key, core::Json v) {
        if (!payload.contains(key)) payload[key] = std::move(v);
    };
    add("walk_entries", snap.entries_seen);
    add("entries_seen", snap.entries_seen);
    add("audio_files", snap.audio_files);
    add("iso_skipped", snap.iso_skipped);
    add("elapsed_secs", elapsed);
    add("walk_phase", snap.phase);
    auto it = payload.find("current_path");
    if (it == payload.end() || !it->is_string() || it->get<std::string>().empty())
        payload["current_path"] = snap.current_path;
    return payload;
}

ScanRun::ScanRun(Collaborators c, ScanRunTimings timings)
    : core_(c.core), sources_(c.sources), progress_(c.progress), timings_(std::move(timings)) {}

core::Status ScanRun::check_scan_not_running() {
    if (command_in_flight_.load()) {
        VLOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=in_process_scan_already_active");
        return core::fail("library scan already in progress");
    }
    bool lock_held = false;
    if (auto held = engine::db::scan_lock_active(core_.local_core_db_path(), timings_.lock)) lock_held = *held;
    if (active_runs_.load() != 0 || lock_held) {
        VLOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=cross_process_scan_lock_held");
        return core::fail("library scan already in progress (walk active or cross-process scan lock held)");
    }
    bool expected = false;
    if (!command_in_flight_.compare_exchange_strong(expected, true))
        return core::fail("library scan already in progress");
    return {};
}

core::Result<core::Json> ScanRun::scan_sources(const std::vector<ScanSource>& sources, bool force_full) {
    if (auto st = check_scan_not_running(); !st) return std::unexpected(st.error());
    struct Lower {
        ScanRun& r;
        ~Lower() { r.end_scan_command(); }
    } lower{*this};
    auto summary = run_scan_orchestrator(sources, force_full);
    if (!summary) return std::unexpected(summary.error());
    return to_json(*summary);
}

// The state of one run, and the guarantee that the page hears exactly one
// terminal event: the destructor sends the fail-closed one when no other went.
struct ScanRun::Run {
    ScanRun& owner;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::uint64_t sources_total = 1;
    bool terminal_emitted = false;
    std::uint64_t errors_count = 0;
    std::int64_t walk_files_found = 0;
    std::uint32_t files_skipped = 0;
    std::int64_t processed = 0;

    explicit Run(ScanRun& o) : owner(o) { owner.active_runs_.fetch_add(1); }
    ~Run() {
        if (!terminal_emitted) {
            VLOG_ERROR(kTarget,
                       "[local-core] scan orchestrator dropped without terminal event — emitting fail-closed "
                       "scan_complete");
            emit({{"phase", "scan_complete"},
                  {"orchestrator_degraded", true},
                  {"degraded_exit_reason", "orchestrator fail-closed epilogue"},
                  {"error", "scan orchestrator aborted before terminal emit"},
                  {"walk_files_found", walk_files_found},
                  {"total_files", std::max<std::int64_t>(walk_files_found, 1)},
                  {"current_file", processed},
                  {"skipped_count", files_skipped},
                  {"errors_count", errors_count},
                  {"source_index", sources_total},
                  {"sources_total", sources_total},
                  {"eta_ms", 0},
                  {"files_per_second", 0.0}});
        }
        owner.active_runs_.fetch_sub(1);
    }

    void emit(core::Json payload) {
        const auto phase = payload.value("phase", std::string());
        if (terminal_phase(phase)) {
            if (terminal_emitted) return;  // at most one terminal event per run
            terminal_emitted = true;
            payload["terminal"] = true;
        }
        payload["contract_version"] = 1;
        if (!payload.contains("elapsed_ms")) payload["elapsed_ms"] = elapsed_ms(started);
        owner.progress_.emit_scan_progress(merge_walk_progress_counters(std::move(payload)));
    }

    core::Result<ScanSummary> error(std::string text) {
        VLOG_ERROR(kTarget, "[local-core] scan failed: {}", text);
        emit({{"phase", "error"},
              {"error", text},
              {"sources_total", sources_total},
              {"errors_count", std::max<std::uint64_t>(errors_count, 1)}});
        return core::fail(std::move(text));
    }

    void cancelled(std::uint64_t source_index) {
        emit({{"phase", "cancelled"},
              {"walk_files_found", walk_files_found},
              {"total_files", std::max<std::int64_t>(walk_files_found, 1)},
              {"current_file", processed},
              {"source_index", source_index},
              {"sources_total", sources_total},
              {"errors_count", errors_count}});
    }
};

core::Result<ScanSummary> ScanRun::run_scan_orchestrator(const std::vector<ScanSource>& sources, bool force_full) {
    Run run(*this);
    run.sources_total = sources.empty() ? 1 : sources.size();

    auto lock = engine::db::ScanLock::acquire(core_.local_core_db_path(), timings_.lock);
    if (!lock) {
        auto text = fmt::format("scan lock acquire failed: {}", lock.error().message());
        VLOG_WARN(kTarget, "scan_refused_lock_held reason={}", text);
        run.emit({{"phase", "scan_refused"},
                  {"refusal_reason", text},
                  {"walk_outcome", "refused_lock_held"},
                  {"error", text},
                  {"current_file", 0},
                  {"total_files", -1},
                  {"current_path", ""},
                  {"source_index", 0},
                  {"sources_total", run.sources_total},
                  {"eta_ms", 0},
                  {"files_per_second", 0.0},
                  {"errors_count", 1}});
        return core::fail(std::move(text));
    }

    auto engine = core_.ensure_local_core();
    if (!engine) return run.error(engine.error().message);
    const auto& lib = (*engine)->library();
    auto& reading = (*engine)->tag_reading();
    // Scan-wide state is reset however the run ends.
    struct Finish {
        engine::tags::TagReading& reading;
        ~Finish() {
            reading.on_scan_end();
            engine::scanner::mark_scan_idle();
            engine::scanner::reset_scan_progress();
        }
    } finish{reading};

    std::vector<std::string> paths;
    for (const auto& s : sources) {
        paths.push_back(s.path);
        if (s.scan_path) paths.push_back(*s.scan_path);
    }
    if (auto synced = sync_local_core_folders(core_, sources_, paths); !synced)
        return run.error(fmt::format("failed syncing active source paths: {}", synced.error().message));
    auto active = read_active_sources_file(core_.local_core_sources_path());
    if (!active) return run.error(active.error().message);
    const std::unordered_set<std::string> active_paths(active->active_paths.begin(), active->active_paths.end());

    engine::scanner::reset_scan_progress();
    reading.on_scan_start();

    std::vector<std::string> skipped;
    std::vector<WalkOutcome> outcomes;
    std::vector<std::int64_t> folder_ids;
    std::uint64_t source_index = 0;
    auto folders = lib.list_folders();
    if (!folders) return run.error(folders.error().text());
    auto configured = sources_.load_library_sources();

    for (const auto& source : sources) {
        ++source_index;
        auto skip = [&](bool count_error) {
            skipped.push_back(source.id);
            if (count_error) ++run.errors_count;
        };
        if (configured) {
            for (const auto& e : *configured) {
                if (e.id != source.id) continue;
                if (e.status == "offline" || e.status == "unmounted") {
                    VLOG_INFO(kTarget, "[local-core] skip unmounted source id={} path={}", source.id, source.path);
                    skip(false);
                }
                break;
            }
            if (!skipped.empty() && skipped.back() == source.id) continue;
        }
        std::error_code ec;
        auto normalized = normalize_library_path(source.path);
        if (!normalized) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: failed to resolve root '{}': {}", source.id,
                      source.path, normalized.error().message);
            skip(true);
            continue;
        }
        const fs::path root = *normalized;
        bool listed = active_paths.empty();
        for (const auto& a : active_paths) listed = listed || path_within_library_root(root.string(), a);
        if (!listed) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: root '{}' not in active paths", source.id,
                      root.string());
            skip(false);
            continue;
        }
        fs::path walk = root;
        if (source.scan_path) {
            auto scan = normalize_library_path(*source.scan_path);
            if (!scan) {
                VLOG_WARN(kTarget, "[local-core] skip source id={}: failed to resolve scan path '{}': {}",
                          source.id, *source.scan_path, scan.error().message);
                skip(true);
                continue;
            }
            walk = *scan;
            if (!path_within_library_root(walk.string(), root.string())) {
                VLOG_WARN(kTarget, "[local-core] skip source id={}: scan path '{}' not under root '{}'", source.id,
                          walk.string(), root.string());
                skip(true);
                continue;
            }
        }
        if (!fs::is_directory(walk, ec)) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: {} is not a directory: {}", source.id,
                      source.scan_path ? "scan path" : "root", walk.string());
            skip(true);
            continue;
        }
        std::optional<std::int64_t> folder_id;
        for (const auto& f : *folders)
            if (fs::path(f.path).lexically_normal() == walk.lexically_normal()) folder_id = f.id;
        if (!folder_id) {
            auto added = lib.add_folder(walk, std::nullopt);
            if (!added) return core::fail(fmt::format("failed to add folder {}: {}", walk.string(), added.error().text()));
            folder_id = added->id;
        }
        run.emit({{"phase", "walk"},
                  {"current_path", walk.string()},
                  {"source_index", source_index},
                  {"sources_total", run.sources_total}});
        reading.on_folder_scan_start();
        auto record = engine::jobs::start_scan(lib, *folder_id, force_full);
        if (!record) return core::fail(fmt::format("scan failed for {}: {}", walk.string(), record.error().text()));
        if (engine::scanner::scan_cancel_requested()) {
            run.cancelled(source_index);
            return finalize_scan_counters(lib, run.started, outcomes, run.errors_count, skipped, true,
                                          "cancelled during walk", std::nullopt, force_full);
        }
        run.walk_files_found += std::max<std::int64_t>(record->files_found, 0);
        run.files_skipped = sat_add(run.files_skipped, std::max<std::int64_t>(record->files_skipped, 0));
        folder_ids.push_back(*folder_id);
        outcomes.push_back({source.id, root.string(), *record});
    }

    if (!sources.empty() && outcomes.empty())
        return run.error(fmt::format(
            "no folders could be scanned: {} skipped, {} path error(s). Check that the NAS is mounted and folders "
            "exist.",
            skipped.size(), run.errors_count));

    // Only this scan's folders are drained: jobs of other folders are left alone.
    engine::tags::ReadTagsJobHandler handler(reading.jobs());
    engine::jobs::JobHandlers handlers{.read_tags = &handler};
    if (!folder_ids.empty()) {
        auto set = std::make_shared<engine::jobs::FolderSet>();
        for (auto id : folder_ids) engine::jobs::enroll_folder(*set, id);
        engine::jobs::ParallelDrainConfig config;
        config.workers = std::max(1u, std::thread::hardware_concurrency());
        auto totals = engine::jobs::run_parallel_drain(lib, set, config, handlers, timings_.drain_wait,
                                                       timings_.drain_shutdown, timings_.jobs);
        if (!totals) return run.error(fmt::format("tag-read drain failed: {}", totals.error().text()));
        run.processed = static_cast<std::int64_t>(totals->processed);
        run.errors_count += totals->failed;
    }
    if (engine::scanner::scan_cancel_requested()) {
        run.cancelled(source_index);
        return finalize_scan_counters(lib, run.started, outcomes, run.errors_count, skipped, true,
                                      "cancelled during tag-read drain", std::nullopt, force_full);
    }
    if (!folder_ids.empty()) {
        auto m = reading.materializer().materialize_staged_folders(folder_ids, "scan");
        if (!m) return run.error(fmt::format("materialization failed: {}", m.error().text()));
    }

    auto summary = finalize_scan_counters(lib, run.started, outcomes, run.errors_count, skipped, false,
                                          std::nullopt, std::nullopt, force_full);
    const bool cold = summary.files_unchanged == 0 && summary.files_new_or_changed > 0;
    run.emit({{"phase", "scan_complete"},
              {"scan_mode", cold ? "cold" : "incremental"},
              {"walk_outcome", *summary.walk_outcome},
              {"walk_files_found", run.walk_files_found},
              {"terminal_files", run.processed},
              {"reconciliation_delta", 0},
              {"current_file", run.processed},
              {"current_path", ""},
              {"total_albums", summary.total_albums},
              {"total_tracks", summary.total_tracks},
              {"skipped_count", summary.files_unchanged},
              {"failed_count", run.errors_count},
              {"errors_count", run.errors_count},
              {"indexed_count", run.walk_files_found},
              {"source_index", run.sources_total},
              {"sources_total", run.sources_total},
              {"total_files", std::max<std::int64_t>(run.walk_files_found, 1)},
              {"eta_ms", 0},
              {"files_per_second", 0.0},
              {"post_scan_gated_unstable", false}});
    VLOG_INFO(kTarget, "[local-core] scan complete: {} track(s), {} album(s) in {:.1f}s", summary.total_tracks,
              summary.total_albums, summary.duration_secs);
    return summary;
}

}  // namespace velmora::library
