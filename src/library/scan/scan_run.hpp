#pragma once
// The library scan run: admission (one scan per process and per catalog),
// folder sync, the walk of every source, the tag-read drain of the scan's own
// folders, materialisation, the books and exactly one terminal progress event
// per run, whatever the exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/fs_walk.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/phase_totals.hpp"
#include "engine/scanner/progress.hpp"
#include "library/catalog/catalog_services.hpp"
#include "library/scan/scan_passes.hpp"
#include "library/scan/scan_progress.hpp"
#include "library/scan/scan_source.hpp"
#include "library/scan/scan_storage_stall.hpp"
#include "library/scan/scan_supervisor.hpp"
#include "library/sources/source_walk_state.hpp"

namespace velmora::engine::db {
class ScanLock;
}  // namespace velmora::engine::db

namespace velmora::library {

class LocalCore;
class LocalCoreEngine;
class CatalogEvents;
class FrontendEmitCoalescer;
struct LibrarySourcesReader;
class NasWake;
class SourceRemovals;

inline constexpr const char* kScanProgressEvent = "local-core:scan-progress";

// Where the run's progress payloads go once the contract and the walk
// counters are applied (the page, through the event sink).
class ScanProgressSink {
  public:
    virtual ~ScanProgressSink() = default;
    virtual void emit_scan_progress(const core::Json& payload) = 0;
};

// The program's sink: the coalescer decides what goes out now, and the
// batch leaves as local-core:scan-progress (catalog-changed for its slot).
class EventsScanProgressSink final : public ScanProgressSink {
  public:
    EventsScanProgressSink(CatalogEvents& events, FrontendEmitCoalescer& coalescer)
        : events_(events), coalescer_(coalescer) {}
    void emit_scan_progress(const core::Json& payload) override;

  private:
    CatalogEvents& events_;
    FrontendEmitCoalescer& coalescer_;
};

// What follows a completed scan outside the run, in this order once the
// catalog change is announced: the boot snapshot of the new catalog, then the
// library health check's re-run, told what the scan read but could not
// store (none: everything landed).
class ScanCompletionSteps {
  public:
    virtual ~ScanCompletionSteps() = default;
    virtual void record_scan_complete_snapshot() = 0;
    virtual void schedule_post_scan_health_check(const std::optional<std::string>& unstored) = 0;
    // Before the health check's re-run: the audio the scan left out as a
    // format it does not read (none: nothing left out).
    virtual void note_scan_left_out(const std::optional<std::string>& /*left_out*/) {}
};

struct WalkOutcome {
    std::string source_id;
    std::string root;
    engine::db::ScanRunRecord record;
};

struct ScanSummary {
    std::uint32_t total_tracks = 0;
    std::uint32_t total_albums = 0;
    float duration_secs = 0;
    std::uint32_t walk_errors = 0;
    std::uint32_t metadata_failures = 0, excluded_hidden = 0, excluded_dirs = 0;
    std::uint32_t files_unchanged = 0;
    std::uint32_t files_new_or_changed = 0;
    bool incremental_enabled = true;
    std::vector<std::string> skipped_sources;
    bool orchestrator_degraded = false;
    // Tags were read that the catalog could not store (a full disk): no success.
    bool catalog_incomplete = false;
    std::optional<std::string> degraded_exit_reason;
    std::optional<std::string> walk_outcome;
    std::map<std::string, std::vector<std::string>> source_roots;
};
core::Json to_json(const ScanSummary& s);

// Folds the walk outcomes into the summary; totals clamp to 32 bits.
ScanSummary finalize_scan_counters(const engine::db::LocalLibrary& engine,
                                   std::chrono::steady_clock::time_point started,
                                   const std::vector<WalkOutcome>& outcomes, std::uint64_t extra_errors,
                                   std::vector<std::string> skipped_sources, bool degraded,
                                   std::optional<std::string> degraded_reason,
                                   std::optional<std::uint32_t> given_album_count, bool force_walked);
std::string classify_walk_outcome(const std::vector<WalkOutcome>& outcomes, bool force_walked);

// A walk found no file under a root where the catalog holds present files: a
// network mount that answers with an empty tree. Logs and records it, marks
// the source "unmounted" (with a store) and, for a source on an SMB share,
// wakes the share (with `wake`) and waits for the wake's end. Blocking.
void record_walk_zero_files_on_populated_source(LibrarySourcesReader& sources, LibrarySourcesStore* store,
                                                NasWake* wake, const std::string& source_id,
                                                const std::string& root, std::int64_t prior_catalog_files);

// Adds the scan's live walk counters to a payload that lacks them.
core::Json merge_walk_progress_counters(const engine::scanner::ScanProgress& progress, core::Json payload);

// Whether a library scan is going in this process or holds the catalog's
// cross-process scan lock. One per program, shared by the scan run (which
// raises and lowers the marks) and every reader that stands aside for a
// scan. Any thread; the marks are atomics. `pacing` (the library's, kept by
// its owner) is lent to every walk, drain and pass of the scans.
class ScanState final : public ScanActivity {
  public:
    explicit ScanState(LocalCore& core,
                       const engine::scanner::ScanPacing& pacing = engine::scanner::unpaced(),
                       engine::db::LockTimings lock = {})
        : core_(core), pacing_(pacing), lock_(lock) {}
    std::atomic<bool> command_in_flight{false};
    std::atomic<std::uint64_t> active_runs{0};

    // A live holder owns the scan lock (stale migration and scan locks are
    // broken first); a failed check answers false.
    bool is_scan_lock_held();
    bool scan_command_in_flight() override { return command_in_flight.load(); }
    // The lock is held, or the engine is walking, reconciling or committing.
    bool scan_blocks_interactive_reads() override;
    std::uint32_t interactive_batch_cap(std::uint32_t n) override;
    void scan_backoff_pause() override;
    const engine::scanner::ScanPacing& pacing() const noexcept { return pacing_; }

  private:
    LocalCore& core_;
    const engine::scanner::ScanPacing& pacing_;
    engine::db::LockTimings lock_;
};

struct ScanRunTimings {
    engine::db::LockTimings lock{};
    std::chrono::milliseconds drain_wait{std::chrono::hours(6)};
    std::chrono::milliseconds drain_shutdown{std::chrono::seconds(30)};
    std::chrono::milliseconds barrier{std::chrono::seconds(30)};
    engine::jobs::JobsTimings jobs{};
    // Walk watch.
    std::chrono::milliseconds watch_poll{250};
    std::chrono::milliseconds walk_stall{std::chrono::seconds(180)};
    std::chrono::milliseconds reconcile_stall{std::chrono::seconds(90)};
    std::chrono::milliseconds heartbeat{std::chrono::seconds(5)};
    std::chrono::milliseconds result_wait{std::chrono::seconds(60)};
    std::chrono::milliseconds walk_join{std::chrono::seconds(5)};
    std::uint32_t handoff_attempts = 2;
    // Tag-read drain polls (progress, watchdog) and checks (is it done).
    std::chrono::milliseconds drain_poll{250};
    std::chrono::milliseconds drain_check{5};
    // While the drain runs, the tags read so far are materialised at most this often.
    std::chrono::milliseconds drain_materialize{50};
    ScanSupervisorTimings supervisor{};
    RetryPassTimings retry{};
    std::uint32_t retry_workers = 4;
    // Album re-read: consecutive job failures that end its drain.
    std::uint32_t reread_failure_limit = 50;
    // 0: the engine's choice (VELMORA_SCAN_PARALLEL, else by storage).
    std::uint32_t parallel_workers = 0;
    // The walks' listing and entry reads (tests hand ones that hang like a dead share).
    engine::scanner::WalkIo walk_io{};
};

struct RereadAlbumSummary {
    std::vector<std::int64_t> folder_ids;
    std::int64_t album_id = 0;
    // The row that holds the album after the re-read (a retitled album may
    // have moved to a new one).
    std::int64_t album_row = 0;
    std::uint64_t files_updated = 0;
    std::uint64_t jobs_processed = 0;
    std::uint64_t orphans_pruned = 0;
    std::uint32_t albums_repaired = 0;
};

inline constexpr const char* kRereadDuringScan =
    "library scan in progress — album re-read unavailable until scan completes";
// None of the album's files is in its directories any more (renamed, moved
// or deleted): only a scan of the source can find where they went.
inline constexpr const char* kRereadFilesGone =
    "the album's files are no longer where they were: scan its source to find them again";

class ScanRun {
  public:
    struct Collaborators {
        LocalCore& core;
        LibrarySourcesReader& sources;
        ScanProgressSink& progress;
        // Optional: orphan clean-up and stable-identifier retirement.
        PostScanCatalog* catalog = nullptr;
        // Optional: catalog-changed notices.
        CatalogEvents* events = nullptr;
        // Optional: the local-art pass after the materialization sweep.
        LocalArtPassStarter* local_art = nullptr;
        // Optional: the program's scan state; else the run keeps its own.
        ScanState* state = nullptr;
        // Optional: each walked source's outcome in the library sources file.
        SourceWalkState* walk_state = nullptr;
        // Optional: the snapshot and health check after a completed scan.
        ScanCompletionSteps* completion = nullptr;
        // Optional: where a source whose walk came back empty is marked
        // unmounted, and the wake of its network share.
        LibrarySourcesStore* status_store = nullptr;
        NasWake* nas_wake = nullptr;
        // Optional: the fence against a source removed while it is scanned
        // (its rows go with the catalog's drop_source_rows).
        SourceRemovals* removals = nullptr;
    };
    explicit ScanRun(Collaborators c, ScanRunTimings timings = {});
    ~ScanRun();

    // Admission of a scan command: refuses while one is in flight, a run is
    // going or another process holds the catalog's scan lock; else marks a
    // command in flight (lowered by end_scan_command).
    core::Status check_scan_not_running();
    void end_scan_command() noexcept { state_.command_in_flight.store(false); }

    // The command body: admission (an empty list is refused), the run, the
    // stable-identifier refresh, the "Scan completed" record (not for the
    // forced run of a manual rescan), the in-flight mark lowered.
    core::Result<core::Json> scan_sources(const std::vector<ScanSource>& sources, bool force_full);
    core::Result<ScanSummary> run_scan_orchestrator(const std::vector<ScanSource>& sources, bool force_full);

    std::uint64_t active_scan_runs() const noexcept { return state_.active_runs.load(); }
    bool scan_command_in_flight() const noexcept { return state_.command_in_flight.load(); }
    ScanState& state() noexcept { return state_; }
    SessionBackoffRegistry& backoffs() noexcept { return backoffs_; }
    const ScanMetricsStore& metrics() const noexcept { return metrics_; }
    // Where the last (or running) scan spent its time.
    engine::scanner::ScanPhaseTimings scan_phase_timings() const noexcept { return phase_totals_.snapshot(); }
    // Walk workers that outlived their join; joined when they end.
    WalkStragglers& stragglers() noexcept { return stragglers_; }

    // After a successful scan command: the auxiliary jobs the scan queued
    // (artwork, content hashes) and staged rows left by earlier runs, each
    // pass on a thread of its own ("post-scan-drain", "startup-pass").
    void spawn_post_scan_artwork_drain();
    void spawn_startup_local_core_pass();
    void run_post_scan_artwork_drain(const std::string& label, const std::string& reason);
    void run_startup_local_core_pass(const std::string& label);
    // Joins the background pass threads started so far.
    void join_background_passes();
    // Program exit: a running scan is asked to cancel, the background passes
    // end before their next job and are joined, and no new pass starts.
    void stop();

    // Reads one album's folders again from disk (every file re-tagged), runs
    // their jobs on the caller's thread and repairs their albums. Refused
    // while a scan runs; counts as a running scan while it works, so no scan
    // starts under it.
    core::Result<RereadAlbumSummary> reread_album(std::int64_t album_id);

  private:
    // One run's state (scan_run_state.hpp), one source's walk
    // (scan_folder_step.cpp) and the run's end (scan_finish.cpp).
    struct Run;
    struct FolderStep;
    struct Finish;
    enum class FolderEnd : int;
    core::Result<FolderEnd> run_folder_step(Run& run, const ScanSource& source, std::uint64_t source_index,
                                            const std::string& root, const std::string& walk,
                                            std::int64_t folder_id, bool force_full);
    core::Result<ScanSummary> finish_run(Run& run, bool force_full);
    // Stable identifiers for the rows the run made; a failure is logged, the
    // scan stands.
    void refresh_stable_ids_after_scan(bool rescan);
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> resolve_source_walk(
        Run& run, const ScanSource& source, std::uint64_t source_index,
        const core::Result<std::vector<LibrarySourceEntry>>& configured,
        const std::unordered_set<std::string>& active_paths);
    // The orchestrator's phases (scan_run.cpp): admission, the engine, the
    // sources synced, one source walked.
    core::Result<engine::db::ScanLock> admit_run(Run& run);
    void bind_run_engine(Run& run, const std::shared_ptr<LocalCoreEngine>& engine);
    core::Result<std::unordered_set<std::string>> sync_run_sources(Run& run,
                                                                   const std::vector<ScanSource>& sources);
    core::Result<FolderEnd> scan_run_source(Run& run, const ScanSource& source, std::uint64_t source_index,
                                            const std::vector<engine::db::FolderRecord>& folders,
                                            const core::Result<std::vector<LibrarySourceEntry>>& configured,
                                            const std::unordered_set<std::string>& active_paths,
                                            bool force_full);
    LocalCore& core_;
    LibrarySourcesReader& sources_;
    // Of `sources`, those removed during the run just ended that the
    // sources file lists again: their rows went with the removal.
    // The command's sources removed during it and not listed again: their
    // folder rows (and any row left) go.
    void drop_removed_sources(const std::vector<ScanSource>& sources, const std::vector<ScanSource>& listed);
    std::vector<ScanSource> listed_again(const std::vector<ScanSource>& sources);
    ScanProgressSink& progress_;
    // The library engine owner's, lent to every walk and read by the supervisor.
    engine::scanner::ScanProgress& scan_progress_;
    PostScanCatalog* catalog_;
    CatalogEvents* events_;
    LocalArtPassStarter* local_art_;
    SourceWalkState* walk_state_;
    ScanCompletionSteps* completion_;
    LibrarySourcesStore* status_store_;
    NasWake* nas_wake_;
    SourceRemovals* removals_;
    ScanRunTimings timings_;
    std::optional<ScanState> own_state_;
    ScanState& state_;
    SessionBackoffRegistry backoffs_;
    ScanMetricsStore metrics_;
    engine::scanner::ScanPhaseTotals phase_totals_;
    // Beaten by every walk's committed chunk, read by the run's supervisor;
    // shared with walks that may outlive a run.
    std::shared_ptr<engine::scanner::FinalizeHeartbeat> heartbeat_ =
        std::make_shared<engine::scanner::FinalizeHeartbeat>();
    WalkStragglers stragglers_;
    std::mutex background_m_;
    std::vector<std::jthread> background_;
    std::atomic<bool> stopping_{false};
};

}  // namespace velmora::library
