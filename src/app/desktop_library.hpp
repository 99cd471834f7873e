#pragma once
// The desktop program's library object, read side: the catalog (write path,
// back ends) and its read governance (reader pool, single-flight registry),
// with the collaborators they need, and the page's catalog read commands
// bound in the dispatcher. A member of the desktop application object.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/catalog_wipe_markers.hpp"
#include "app/cloud_library.hpp"
#include "app/library_sources_file.hpp"
#include "app/page_events.hpp"
#include "commands/registry.hpp"
#include "engine/db/local_library.hpp"
#include "engine/scanner/pacing.hpp"
#include "library/assembly/health_check.hpp"
#include "library/assembly/library_catalog.hpp"
#include "library/assembly/local_core_adapter.hpp"
#include "library/assembly/read_commands.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/catalog_generation_watch.hpp"
#include "library/covers/cover_cache.hpp"
#include "library/covers/cover_fetch.hpp"
#include "library/covers/cover_serving.hpp"
#include "library/covers/evict_enrichment_covers.hpp"
#include "library/covers/thumb_backfill.hpp"
#include "library/enrichment/enrichment_worker.hpp"
#include "library/read/boot_snapshot.hpp"
#include "library/read/read_governance.hpp"
#include "library/read/single_flight.hpp"
#include "library/scan/app_scanner.hpp"
#include "library/scan/boot_catalog_scan.hpp"
#include "library/scan/local_art_pass.hpp"
#include "library/scan/quiet_open.hpp"
#include "library/scan/scan_run.hpp"
#include "library/sources/library_file_access.hpp"
#include "library/sources/nas_wake.hpp"
#include "library/sources/source_canonicalize.hpp"
#include "library/sources/source_removals.hpp"
#include "library/sources/source_walk_state.hpp"

namespace velmora::core {
class IdlePaintGate;
class Runtime;
}  // namespace velmora::core
namespace velmora::engine::db {
class LocalLibrary;
}
namespace velmora::commands {
class AppHandle;
}
namespace velmora::shell {
class SetupHost;
class AppStateLock;
}  // namespace velmora::shell
namespace velmora::daemon {
class ServiceControl;
}

namespace velmora::app {

class LibraryMaintenance;

// The calibration audio that multizone latency measurement plays, shipped
// in resources/ beside the desktop program (in the build and the install).
std::filesystem::path shipped_calibration_audio(const std::filesystem::path& program_dir);

struct DesktopLibraryTimings {
    library::SourceCanonTimings canonicalize{};
    library::NasWakeTimings nas_wake{};
    engine::scanner::PacingTimings pacing{};
    // The cover download's peer settings (album edit, thumbnail backfill).
    library::CoverFetchSettings cover_fetch{};
    library::ThumbBackfillTimings thumb_backfill{};
    // The enrichment services' addresses and the worker's pacing.
    library::EnrichmentSettings enrichment{};
    library::EnrichmentWorkerTimings enrichment_worker{};
};

class DesktopLibrary {
  public:
    // `services` go to the catalog whenever it is opened.
    // `artwork` (kept by the caller) lends each opened catalog's tag reading
    // its walk-artwork applier. Scans and jobs run their blocking calls on `io`.
    // `paint_gate` (kept by the caller; none without a window) holds the
    // deferred work back until the window's first paint. `enrichment_owner`
    // (kept by the caller) says whether this process runs the enrichment
    // worker; it is asked only after a scan. `service` (kept by the caller;
    // none in the background service) is restarted by a catalog reset while
    // it owns the engine.
    DesktopLibrary(core::Runtime& runtime, std::filesystem::path support_dir, engine::scanner::IoHelpers io,
                   engine::db::LibraryServices services, const engine::artwork::ArtworkServices& artwork,
                   library::EnrichmentOwnerProbe& enrichment_owner, DesktopLibraryTimings t = {},
                   library::ShareMountCommand mount = {}, core::IdlePaintGate* paint_gate = nullptr,
                   daemon::ServiceControl* service = nullptr);
    ~DesktopLibrary();

    // Binds the catalog read commands and the engine's retry and reset in
    // `bindings`; the bodies call into this object, which outlives the
    // dispatcher's calls (the application owns both).
    void bind_commands(commands::CommandBindings& bindings);

    // The boot library machinery: marks the warm-up, then on the runtime
    // warm-starts the engine on the blocking pool, opens the gate, announces
    // the boot phases, starts source canonicalisation and (with a configured
    // source) the quiet-open pass, and locates the calibration audio.
    // Returns at once.
    void start_boot_library_machinery(shell::SetupHost& host, commands::AppHandle& app,
                                      std::shared_ptr<shell::AppStateLock> state);
    // Every step of that machinery has run (the stable-id refresh last).
    bool boot_machinery_finished() const noexcept { return boot_finished_.load(); }
    // Gives stable identifiers to the rows of a catalog first scanned before
    // they existed (rows that have one are skipped, so this is cheap), so
    // the ids the album list shows resolve before the next scan. Blocking;
    // failures are logged. Both programs run it once the catalog is open.
    void backfill_missing_stable_ids();
    // The boot catalog scan of uncovered sources (source-health monitor,
    // completed catalog reset). Returns at once.
    void trigger_boot_catalog_scan() { boot_scan_->trigger_boot_catalog_scan(); }
    // The library scan command's body: each source's canonicalisation
    // settled (bounded wait), the scan, then the after-scan work. Blocking.
    core::Result<core::Json> scan_library_sources(const std::vector<library::ScanSource>& sources);

    // The background service's walk of the quiet-open pass: marks the walk
    // scheduled, scans, then starts the after-scan work. Blocking.
    core::Status run_service_library_walk(std::vector<library::ScanSource> sources);

    library::LibraryCatalog& catalog() noexcept { return *catalog_; }
    library::LocalCoreAdapter& engine() noexcept { return engine_; }
    library::ReadGovernance& governance() noexcept { return governance_; }
    // How the scans yield to the page's reads: the window the page opens
    // (`local_library_set_interactive`) and the reads in flight in the pool.
    engine::scanner::ScanPacing& pacing() noexcept { return pacing_; }
    library::LibraryReadCommands& reads() noexcept { return *reads_; }
    const library::CatalogChangeCounters& catalog_changes() const noexcept { return catalog_changes_; }
    library::LibraryHealthCheck& health() noexcept { return *health_; }
    library::ScanRun& scan() noexcept { return *scan_; }
    library::LibrarySourcesStore& sources() noexcept { return sources_; }
    CloudLibrary& cloud() noexcept { return cloud_; }
    library::SourceWalkState& walk_state() noexcept { return walk_state_; }
    // The fence between a source's removal and a scan walking it.
    library::SourceRemovals& source_removals() noexcept { return source_removals_; }
    // Network-share wakes: a walk that finds a populated share empty, and a
    // play of a file on an unreachable share.
    library::NasWake& nas_wake() noexcept { return nas_wake_; }
    // The page that sees wake progress (none before the setup step gives it).
    void attach_nas_wake_page(core::EventSink& page) { nas_wake_events_.attach(page); }
    void detach_nas_wake_page() { nas_wake_events_.detach(); }
    library::SourceCanonicalizer& canonicalizer() noexcept { return *canon_; }
    library::QuietOpen& quiet_open() noexcept { return *quiet_open_; }
    library::BootCatalogScan& boot_catalog_scan() noexcept { return *boot_scan_; }
    // The catalog boot snapshot file: loaded at start-up, written on exit.
    library::BootCatalogSnapshot& boot_snapshot() noexcept { return *boot_snapshot_; }
    // The local-file gate every play and register caller goes through.
    core::LibraryFileGate& file_access() noexcept { return *file_access_; }
    // Blocking: every unresolved timeout and tag-error skip read again, its
    // progress as diagnostic events. The command and the local API route.
    core::Result<core::Json> retry_all_scan_skips();
    library::CoverServing& covers() noexcept { return *covers_; }
    // The maintenance commands (sources, edits, removals, reset) and the
    // sources file's watcher.
    LibraryMaintenance& maintenance() noexcept { return *maintenance_; }
    CatalogWipeMarkers& wipe_markers() noexcept { return wipe_markers_; }
    library::AppScanner& app_scanner() noexcept { return *scanner_; }
    engine::tags::TagWarningSession& artwork_warnings() noexcept { return artwork_warnings_; }
    // A scan command that waits for its sources' canonicalisation counts as
    // running for a cancel, which it honours when the wait ends.
    bool scan_start_pending() const noexcept { return scan_start_waits_.load() > 0; }
    void note_scan_cancel() noexcept { scan_cancels_.fetch_add(1); }
    library::CoverStore& cover_store() noexcept { return cover_store_; }
    // The local-art pass that a scan's materialisation sweep starts.
    library::LocalArtPass& local_art() noexcept { return *local_art_; }
    library::ThumbBackfill& thumb_backfill() noexcept { return *thumb_backfill_; }
    // The background enrichment of albums and artists, started after scans.
    library::EnrichmentWorker& enrichment() noexcept { return *enrichment_; }
    // Blocking: clears (or counts, for a dry run) enrichment-only cover URLs.
    core::Result<library::EnrichmentCoverEvictionResult> evict_enrichment_covers(bool dry_run);

  private:
    // `local_library_reread_album`: the album named by the page read again.
    core::Result<core::Json> reread_album(const std::string& id);
    // `local_library_get_scan_walk_progress`: the engine's live walk counters.
    commands::CommandResult scan_walk_progress();
    // `local_library_update_album`: the page's edit of one album.
    commands::CommandResult update_album(const commands::CallArgs& a, library::ScanActivity& scan);
    // The cover read commands.
    void bind_cover_commands(commands::CommandBindings& bindings);

    struct MachineIds;
    core::Runtime& runtime_;
    // Walk-time artwork records its tag warnings here; a scan's end reports them.
    engine::tags::TagWarningSession& artwork_warnings_;
    std::unique_ptr<MachineIds> machine_ids_;
    // The configured library sources, as the scanner, the catalog, the
    // local-file gate and the boot source passes read (and write) them.
    LibrarySourcesFile sources_;
    PageEvents nas_wake_events_;
    library::NasWake nas_wake_;
    // The boot snapshot state: the engine declares the catalog live to it and
    // the read gates consult it.
    library::BootSnapshotState snapshot_state_;
    // The catalog's commits and change notices, for the local server's
    // generation; outlives the connections and events that count into it.
    library::CatalogChangeCounters catalog_changes_;
    // The engine handle and its events; the catalog's engine gate.
    library::LocalCoreAdapter engine_;
    // Lent to every scan; its probe asks the reader pool below, which it
    // never calls before the pool is built (no scan runs before).
    engine::scanner::ScanPacing pacing_;
    // Whether a library scan is going; the catalog's readers stand aside for it.
    library::ScanState scan_state_;
    library::SourceRemovals source_removals_;
    library::FileCatalogConnector connector_;
    // The cover cache and thumbnail store every cover path writes to.
    library::CoverStore cover_store_;
    library::CoverFetchSettings cover_fetch_;
    library::ReadGovernance governance_;
    core::Clock clock_;
    std::optional<library::BootCatalogSnapshot> boot_snapshot_;
    std::optional<library::LibraryCatalog> catalog_;
    std::optional<library::LibraryReadCommands> reads_;
    // The cover routes' and cover commands' lookups.
    std::optional<library::CoverServing> covers_;
    // The grid's thumbnails settled after each successful scan.
    std::optional<library::ThumbBackfill> thumb_backfill_;
    struct AfterScan;
    std::unique_ptr<AfterScan> after_scan_;
    struct EngineHealthView;
    std::unique_ptr<EngineHealthView> engine_health_;
    struct SourceHealth;
    std::unique_ptr<SourceHealth> source_health_;
    std::optional<library::LibraryHealthCheck> health_;
    // The cloud's track counts before a scan and its reconciles after one.
    CloudLibrary cloud_{CloudLibrarySettings::from_deployment()};
    // The folder scanner behind `scan_library` and `cancel_scan`.
    library::ThreadedAccessCheck scan_access_;
    std::optional<library::AppScanner> scanner_;
    // The library scan: its progress goes to the page through the engine's events.
    std::optional<library::EventsScanProgressSink> scan_progress_;
    struct PostScanCatalogView;
    std::unique_ptr<PostScanCatalogView> post_scan_catalog_;
    struct ScanCompletion;
    std::unique_ptr<ScanCompletion> scan_completion_;
    // Local covers for every album still without one, after each scan sweep.
    std::optional<library::LocalArtPass> local_art_;
    std::optional<library::ScanRun> scan_;
    // Library sources: the configured list joined with the engine's active folders.
    std::optional<library::EngineLibraryRoots> roots_;
    std::optional<library::LibraryFileAccess> file_access_;
    // Boot-time source work: walk state, canonicalisation, coverage, the
    // boot catalog scan and the quiet-open pass.
    library::SourceWalkState walk_state_{sources_, clock_};
    library::FsPathCanonicalizer canonical_paths_;
    library::SteadyDeadlineArming deadlines_;
    std::optional<library::SourceCanonicalizer> canon_;
    struct ScanCommand;
    std::unique_ptr<ScanCommand> scan_command_;
    std::optional<library::SourceCoverage> coverage_;
    std::optional<library::BootCatalogScan> boot_scan_;
    std::optional<library::QuietOpen> quiet_open_;
    CatalogWipeMarkers wipe_markers_;
    std::atomic<int> scan_start_waits_{0};
    std::atomic<std::uint64_t> scan_cancels_{0};
    std::atomic<bool> boot_finished_{false};
    std::unique_ptr<LibraryMaintenance> maintenance_;
    struct EnrichmentView;
    std::unique_ptr<EnrichmentView> enrichment_view_;
    std::optional<library::EnrichmentWorker> enrichment_;
};

}  // namespace velmora::app
