/*
 * Builds the library side of the desktop program, wires its parts to each other, and offers them
 * as page commands, a service walk and the boot sequence. The small adapter structs at the top let
 * library parts call back into siblings that are built later in the constructor, so they look
 * those up at the time of the call. Page reads go to reads_, while catalog scans from the page and
 * from the source coverage pass share scan_library_sources(), which ends in the scan run and its
 * after-scan hooks. At start-up start_boot_library_machinery() spawns one coroutine that opens the
 * engine, opens the gate, and then deals with the sources, the calibration file and missing stable
 * ids in that order. The blocking work of that coroutine is sent to the blocking pool.
 */
#include "app/desktop_library.hpp"

#include "engine/db/catalog_additions.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/scanner/progress.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/library_command_log.hpp"
#include "app/library_maintenance.hpp"
#include "commands/records_args.hpp"
#include "commands/records_scan.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "engine/db/local_library.hpp"
#include "library/covers/evict_enrichment_covers.hpp"
#include "library/maintenance/album_edits.hpp"
#include "library/maintenance/bulk_retry.hpp"
#include "library/maintenance/cleanup.hpp"
#include "library/sources/source_health.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "shell/setup_tasks.hpp"

namespace velmora::app {

namespace {
constexpr const char* kTarget = "velmora::app";

library::ListParams list_params(const commands::LocalLibraryListParams& p) {
    return library::ListParams{p.filter, p.sort, p.limit, p.offset, p.source_id};
}

// A call without "params" gives nullopt, which the reads can tell apart from params that are
// present but carry no filter or limit.
std::optional<library::ListParams> list_arg(const commands::CallArgs& a) {
    auto p = a.opt<commands::LocalLibraryListParams>("params");
    if (!p) return std::nullopt;
    return list_params(*p);
}

// The page's scan sources as the library's.
std::vector<library::ScanSource> library_sources(std::vector<commands::ScanSource> given) {
    std::vector<library::ScanSource> out;
    out.reserve(given.size());
    for (auto& s : given) out.push_back({std::move(s.id), std::move(s.path), std::move(s.scan_path)});
    return out;
}

// Turns a library result into a command result: the value is copied into the ordered JSON type
// that commands return, and an error passes through unchanged.
commands::CommandResult to_command(core::Result<core::Json> r) {
    if (!r) return std::unexpected(r.error());
    return core::OrderedJson(*r);
}

}  // namespace

// The machine identifier is the stored one, as the remote-access subsystem
// keeps it. Read once, as the local API reads it: every page of albums asks.
struct DesktopLibrary::MachineIds final : library::MachineIdSource {
    // The lock is held across the read, so two first callers do not both fetch the identifier. An
    // empty answer is not remembered: the next call finds id still empty and asks again.
    std::string get_or_create_machine_id() override {
        std::lock_guard lk(mutex);
        if (id.empty()) id = core::get_or_create_machine_id();
        return id;
    }
    std::mutex mutex;
    std::string id;
};

// After a successful scan command: the enrichment worker (built after this)
// and the thumbnail backfill.
struct DesktopLibrary::AfterScan final : library::AfterScanWork {
    AfterScan(DesktopLibrary& l, library::ThumbBackfill& t) : library(l), thumbs(t) {}
    void enrichment_worker_owner_check() override { library.enrichment_->enrichment_worker_owner_check(); }
    // The flag is ignored; the backfill is asked to run whichever value the caller passes.
    void thumb_backfill_task(bool) override { thumbs.thumb_backfill_task(); }
    DesktopLibrary& library;
    library::ThumbBackfill& thumbs;
};

// What the enrichment worker reads of this library and the page.
struct DesktopLibrary::EnrichmentView final : library::EnrichmentWorkerSignals {
    explicit EnrichmentView(DesktopLibrary& l) : library(l) {}
    bool catalog_reset_active() override { return library.catalog_->writer().catalog_reset_parked(); }
    bool scan_blocks_interactive_reads() override {
        return library.scan_state_.scan_blocks_interactive_reads();
    }
    std::pair<std::uint64_t, std::uint64_t> read_pool_counters() override {
        return library.governance_.read_pool_counters();
    }
    std::uint64_t writer_queue_depth() override { return library.catalog_->writer().writer_queue_depth(); }
    // No current holder of the catalog's write lock gives nullopt, which differs from a holder
    // that has had it for zero milliseconds.
    std::optional<std::chrono::milliseconds> write_lock_held_for() override {
        auto holder = engine::db::current_write_lock_holder();
        if (!holder) return std::nullopt;
        return holder->held;
    }
    bool interactive_read_active() override { return library.pacing_.interactive_read_active(); }
    bool interactive_read_pending() override { return library.pacing_.interactive_read_pending(); }
    // The same counter that the pacing_ callback in the constructor tests for being above zero, so
    // the worker and the scan pacing judge interactive load by one number.
    std::uint64_t catalog_reads_in_flight() override {
        return library.governance_.interactive_reads_in_flight().load();
    }
    std::string current_scan_phase() override {
        return library.engine_.local_core().scan_progress().snapshot().phase;
    }
    bool is_scan_lock_held() override { return library.scan_state_.is_scan_lock_held(); }
    // True for the SettledChanged phase alone; any other phase, including one that has not
    // finished, reads as not settled.
    bool quiet_open_settled() override {
        return library.quiet_open_->quiet_open_phase() == library::QuietOpenPhase::SettledChanged;
    }
    DesktopLibrary& library;
};

// After a completed scan: the boot snapshot of the new catalog, then the
// health check's re-run.
struct DesktopLibrary::ScanCompletion final : library::ScanCompletionSteps {
    ScanCompletion(library::BootCatalogSnapshot& s, library::LibraryHealthCheck& h)
        : snapshot(s), health(h) {}
    void record_scan_complete_snapshot() override { snapshot.record_scan_complete_snapshot(); }
    // The storage note is handed over before the check is scheduled, so the scheduled run already
    // has this scan's result to report.
    void schedule_post_scan_health_check(const std::optional<std::string>& unstored) override {
        health.note_scan_storage(unstored);
        health.schedule_post_scan_health_check();
    }
    void note_scan_left_out(const std::optional<std::string>& left_out) override {
        health.note_scan_left_out(left_out);
    }
    library::BootCatalogSnapshot& snapshot;
    library::LibraryHealthCheck& health;
};

// The engine's initialisation failure, as the health check reports it.
struct DesktopLibrary::EngineHealthView final : library::EngineHealth {
    explicit EngineHealthView(library::LocalCore& c) : core(c) {}
    std::optional<std::string> engine_init_failure_hint() override { return core.engine_init_failure_hint(); }
    library::LocalCore& core;
};

// The catalog's share of the scan's post-scan passes.
struct DesktopLibrary::PostScanCatalogView final : library::PostScanCatalog {
    PostScanCatalogView(library::LibraryCatalog& c, library::ArtworkFolders f)
        : catalog(c), folders(std::move(f)) {}
    // Reports one total, so 3 albums and 2 artists removed give 5. The clamp to zero comes before
    // the cast because a negative sum would otherwise wrap: -1 would become 18446744073709551615.
    core::Result<std::uint64_t> orphan_catalog_cleanup() override {
        auto r = catalog.cleanup().orphan_catalog_cleanup();
        if (!r) return std::unexpected(r.error());
        return static_cast<std::uint64_t>(std::max<std::int64_t>(r->albums + r->artists, 0));
    }
    core::Status retire_track_stable_ids(
        const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) override {
        return catalog.stable_ids().retire_track_stable_id(pairs);
    }
    core::Status retire_album_stable_ids(
        const std::vector<std::pair<std::string, std::string>>& pairs) override {
        return catalog.stable_ids().retire_album_stable_id(pairs);
    }
    core::Status backfill_stable_ids() override {
        auto conn = catalog.write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        return catalog.stable_ids().backfill_stable_ids(*conn);
    }
    // Two steps on one write connection, in this order: clearing the rows of the source is what
    // leaves its folders empty, and the second step drops the emptied ones. If the first step
    // fails, the folders are not touched and its error is returned.
    core::Status drop_source_rows(const std::string& source_path) override {
        auto conn = catalog.write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto cleared = library::clear_source_rows(*conn, source_path, folders);
        if (!cleared) return std::unexpected(cleared.error());
        auto dropped = library::drop_emptied_source_folders(*conn, source_path);
        if (!dropped) return std::unexpected(dropped.error());
        return {};
    }
    library::LibraryCatalog& catalog;
    library::ArtworkFolders folders;
};

// The health status's view of the sources: the quiet-open pass's marks and
// the scan run's backoffs (both built after the health check).
struct DesktopLibrary::SourceHealth final : library::SourceHealthView {
    // The health check is given this object before quiet_open_ and scan_ exist. Both are
    // dereferenced inside the calls, so neither method may be called until the constructor has
    // filled them.
    explicit SourceHealth(DesktopLibrary& l) : library(l) {}
    core::Result<std::vector<std::pair<std::string, std::string>>> collect_last_verified() override {
        return library.quiet_open_->collect_last_verified();
    }
    std::vector<library::SourceStall> session_backoffs_snapshot() override {
        return library.scan_->backoffs().session_backoffs_snapshot();
    }
    DesktopLibrary& library;
};

// The boot passes start the same scan command body as the page.
struct DesktopLibrary::ScanCommand final : library::LibraryScanStarter {
    explicit ScanCommand(DesktopLibrary& l) : library(l) {}
    // Passes on success or the error; the JSON summary that the page would get is dropped, as the
    // boot passes have no use for it through this interface.
    core::Status scan_library_sources(const std::vector<library::ScanSource>& sources) override {
        auto r = library.scan_library_sources(sources);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    DesktopLibrary& library;
};

// The initialiser list makes the parts that can be built from the arguments and from each other;
// the body then fills the optional and pointer members step by step. Many of them keep references
// to earlier ones, so a line in the body can move up only if nothing it dereferences is filled
// later. The pacing_ callback captures this and reads governance_ when it is called, not when it
// is made.
DesktopLibrary::DesktopLibrary(core::Runtime& runtime, std::filesystem::path support_dir,
                               engine::scanner::IoHelpers io, engine::db::LibraryServices services,
                               const engine::artwork::ArtworkServices& artwork,
                               library::EnrichmentOwnerProbe& enrichment_owner, DesktopLibraryTimings t,
                               library::ShareMountCommand mount, core::IdlePaintGate* paint_gate,
                               daemon::ServiceControl* service)
    : runtime_(runtime),
      artwork_warnings_(artwork.warnings()),
      machine_ids_(std::make_unique<MachineIds>()),
      sources_(support_dir),
      nas_wake_(runtime, io, sources_, nas_wake_events_, std::move(mount), t.nas_wake),
      engine_(runtime, support_dir, io, std::move(services), {}, &artwork, &snapshot_state_),
      pacing_([this] { return governance_.interactive_reads_in_flight().load() > 0; }, t.pacing),
      scan_state_(engine_.local_core(), pacing_),
      connector_(engine_.catalog_db_path(), {}, &catalog_changes_),
      cover_store_(support_dir, connector_),
      cover_fetch_(t.cover_fetch),
      governance_(scan_state_, engine_, snapshot_state_),
      scan_access_(io, library::AppScannerTimings{}.access_check_timeout),
      wipe_markers_(support_dir, sources_, {}, &snapshot_state_) {
    boot_snapshot_.emplace(snapshot_state_, connector_, scan_state_, engine_.catalog_db_path(), clock_);
    // governance_ appears twice because it fills two of the catalog's collaborator roles. The
    // positions follow the fields of CatalogCollaborators, so a new field there needs its value at
    // the same place here.
    catalog_.emplace(library::CatalogCollaborators{connector_, engine_, scan_state_, *machine_ids_,
                                                   governance_, sources_, governance_, cover_store_,
                                                   library::ArtworkFolders::for_support_dir(support_dir)});
    // Closes a circle: the catalog is built over the engine, and the engine in turn needs the
    // catalog's write path and writer state. It was built without them and receives them here. The
    // next line does the same for governance_.
    engine_.connect_catalog(catalog_->write_path(), catalog_->writer().state(), &governance_, &wipe_markers_,
                            &catalog_changes_);
    governance_.set_writer_state(&catalog_->writer().state());
    // The starting folders for the page's directory picker. A variable that is not set leaves its
    // root at the default value of the field.
    library::PickerRoots roots;
    if (const char* home = std::getenv("HOME")) roots.home = home;
    if (const char* user = std::getenv("USER")) roots.user = user;
    reads_.emplace(runtime, *catalog_, governance_, engine_, std::move(roots));
    covers_.emplace(catalog_->covers(), cover_store_);
    // The backfill works with the same cover store, serving object and writer state as the page's
    // reads and the catalog. The db path is that of the engine, and paint_gate is handed on as the
    // constructor received it.
    thumb_backfill_.emplace(library::ThumbBackfill::Collaborators{.runtime = runtime,
                                                                  .store = cover_store_,
                                                                  .serving = *covers_,
                                                                  .write_path = catalog_->write_path(),
                                                                  .connector = connector_,
                                                                  .scan = scan_state_,
                                                                  .writer = catalog_->writer().state(),
                                                                  .db_path = engine_.catalog_db_path(),
                                                                  .fetch = t.cover_fetch,
                                                                  .paint_gate = paint_gate},
                            t.thumb_backfill);
    // enrichment_ is still empty here. AfterScan holds the library itself, not the worker, and so
    // finds the worker once a scan has finished.
    after_scan_ = std::make_unique<AfterScan>(*this, *thumb_backfill_);
    engine_health_ = std::make_unique<EngineHealthView>(engine_.local_core());
    source_health_ = std::make_unique<SourceHealth>(*this);
    // The two adapters must exist before this line. The source view is passed as a plain pointer,
    // and source_health_ keeps the ownership.
    health_.emplace(runtime, *reads_, *catalog_, governance_, *engine_health_, sources_,
                    library::HealthCheckTimings{}, source_health_.get());
    scanner_.emplace(cover_store_, scan_access_, cloud_, support_dir);
    scan_progress_.emplace(engine_.events(), engine_.coalescer());
    post_scan_catalog_ = std::make_unique<PostScanCatalogView>(
        *catalog_, library::ArtworkFolders::for_support_dir(support_dir));
    scan_completion_ = std::make_unique<ScanCompletion>(*boot_snapshot_, *health_);
    local_art_.emplace(runtime, engine_.local_core(), scan_state_, catalog_->writer(), catalog_->write_path(),
                       engine_.events());
    // The run is handed the adapters made just above for the catalog passes and the completion
    // steps, by pointer; the unique_ptr members keep owning them. Completion goes through
    // scan_completion_, which records the boot snapshot and schedules the health check.
    scan_.emplace(library::ScanRun::Collaborators{.core = engine_.local_core(),
                                                  .sources = sources_,
                                                  .progress = *scan_progress_,
                                                  .catalog = post_scan_catalog_.get(),
                                                  .events = &engine_.events(),
                                                  .local_art = &*local_art_,
                                                  .state = &scan_state_,
                                                  .walk_state = &walk_state_,
                                                  .completion = scan_completion_.get(),
                                                  .status_store = &sources_,
                                                  .nas_wake = &nas_wake_,
                                                  .removals = &source_removals_});
    roots_.emplace(engine_.local_core(), sources_);
    file_access_.emplace(*roots_);
    canon_.emplace(runtime, sources_, canonical_paths_, deadlines_, t.canonicalize);
    // Calls back into scan_library_sources(), which uses quiet_open_, and that member is filled a
    // few lines further down. A scan may therefore not be started through this object while the
    // constructor is still running.
    scan_command_ = std::make_unique<ScanCommand>(*this);
    coverage_.emplace(library::SourceCoverage::Collaborators{.sources = sources_,
                                                             .write_path = catalog_->write_path(),
                                                             .scan = scan_state_,
                                                             .backoffs = scan_->backoffs(),
                                                             .scanner = *scan_command_});
    boot_scan_.emplace(runtime, *coverage_);
    // Built after coverage_ and after_scan_, both of which it uses. It is the way the after-scan
    // work is reached: the scan functions below call its run_after_scan_hooks().
    quiet_open_.emplace(runtime, library::QuietOpen::Collaborators{.coverage = *coverage_,
                                                                   .core = engine_.local_core(),
                                                                   .writer = catalog_->writer(),
                                                                   .after_scan = *after_scan_});
    maintenance_ = std::make_unique<LibraryMaintenance>(runtime, *this, wipe_markers_, sources_, service);
    enrichment_view_ = std::make_unique<EnrichmentView>(*this);
    // Comes last because its signals view reads the scan state, the writer, governance_ and
    // quiet_open_. Moving t.enrichment leaves the other fields of t intact, so the two timings
    // beside it are still whole.
    enrichment_.emplace(library::EnrichmentWorker::Collaborators{.runtime = runtime,
                                                                 .writer = catalog_->writer(),
                                                                 .write_path = catalog_->write_path(),
                                                                 .covers = catalog_->covers(),
                                                                 .signals = *enrichment_view_,
                                                                 .owner = enrichment_owner},
                        std::move(t.enrichment), t.cover_fetch, t.enrichment_worker);
}

// The scan shared by the page command and ScanCommand. It waits for the sources to settle, holds a
// boot snapshot if no scan has the lock, runs the scan, and on success announces the change and
// starts the hooks. The work sits in a lambda so that each of its returns, including the early
// cancel, passes through run.finish().
core::Result<core::Json> DesktopLibrary::scan_library_sources(
    const std::vector<library::ScanSource>& sources) {
    LibraryCommandRun run("local_library_scan_sources");
    auto body = [&]() -> core::Result<core::Json> {
        // A source still being resolved at start-up is scanned once settled; a
        // cancel that comes meanwhile stops the scan before it starts.
        const auto cancels = scan_cancels_.load();
        // A count and not a flag, since two commands can wait here at once: it goes to 1, then 2,
        // and back to 1 while the second still waits. It covers the settling only and is lowered
        // before the scan itself begins.
        scan_start_waits_.fetch_add(1);
        // Waits for one source after another, so the total wait ends when the slowest has settled.
        // The result of each wait is ignored.
        for (const auto& s : sources) (void)canon_->wait_source_settled(s.id);
        scan_start_waits_.fetch_sub(1);
        // Compares with the count read before the wait. If it was 4 then and is 5 now, a cancel
        // came in between and the scan is not started; cancels from before this call are part of
        // the 4 and have no effect.
        if (scan_cancels_.load() != cancels) return core::fail("library scan cancelled before it started");
        // The grid the page is shown while the scan blocks reads, and the one
        // the next start opens with once it has finished.
        if (!scan_->state().is_scan_lock_held()) boot_snapshot_->hold_snapshot_before_scan();
        // The flush sits in a destructor so that the artwork warnings gathered during the scan are
        // summarised on each way out of the body, after a failed scan too. On success it comes
        // after the hooks have been called.
        struct ReportArtWarnings {
            engine::tags::TagWarningSession& w;
            ~ReportArtWarnings() { w.flush_tag_warning_summary(); }
        } report{artwork_warnings_};
        auto done = scan_->scan_sources(sources, false);
        // A failed or refused scan neither announces a change nor starts the enrichment and
        // thumbnail work; its error goes back to the caller as it is.
        if (done) {
            quiet_open_->emit_quiet_open_changed();
            quiet_open_->run_after_scan_hooks();
        }
        return done;
    };
    return run.finish(body());
}

// Differs from the page's scan in its order and its preparation. The change event goes out before
// the walk, and so also when the walk then fails. There is no wait for sources to settle, no check
// for a cancel and no snapshot held beforehand. The after-scan hooks run only when the walk
// succeeded.
core::Status DesktopLibrary::run_service_library_walk(std::vector<library::ScanSource> sources) {
    quiet_open_->emit_quiet_open_changed();
    struct ReportArtWarnings {
        engine::tags::TagWarningSession& w;
        ~ReportArtWarnings() { w.flush_tag_warning_summary(); }
    } report{artwork_warnings_};
    // The scan run itself starts the post-scan and start-up passes.
    auto done = scan_->scan_sources(sources, false);
    if (!done) return std::unexpected(done.error());
    quiet_open_->run_after_scan_hooks();
    return {};
}

// Both workers use references to other members. They are stopped in the destructor's body, while
// those members still exist, and not left to the order in which members are destroyed.
DesktopLibrary::~DesktopLibrary() {
    if (enrichment_) enrichment_->stop();
    if (thumb_backfill_) thumb_backfill_->stop();
}

// Works on the engine's core under the shared scan state and reports through the engine's events.
// The counts come back as JSON, or the error unchanged.
core::Result<core::Json> DesktopLibrary::retry_all_scan_skips() {
    auto r = library::bulk_retry_all(engine_.local_core(), scan_state_, &engine_.events(),
                                     library::bulk_retry_diagnostic_sink());
    if (!r) return std::unexpected(r.error());
    return r->to_json();
}

// Reads one album's folders again in three steps: find the catalog row behind the page's id, let
// the scan run reread that row, then read the new catalog version and the id that now opens the
// album. The write check comes first, so a read-only catalog is refused before any work is done.
core::Result<core::Json> DesktopLibrary::reread_album(const std::string& id) {
    // A catalog served read-only names its cause (a full disk), any other
    // overlay the upgrade that is pending.
    if (auto writable = catalog_->write_path().require_writable_engine(); !writable)
        return std::unexpected(writable.error());
    std::int64_t row = 0;
    {
        // The connection lives in this block only and is gone before the reread starts, so this
        // call does not keep a write connection open while the scan run does its own work.
        auto conn = catalog_->write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        // Two layers to unwrap: the outer one is a failed lookup, whose error is passed on, and
        // the inner one is an id that matches neither an album nor an alias, which becomes the
        // "not found" message.
        auto found = engine::db::resolve_stable_id_or_alias(*conn, "album", id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return core::fail("album not found for id '" + id + "'");
        row = **found;
    }
    auto summary = scan_->reread_album(row);
    if (!summary) return std::unexpected(summary.error());
    std::int64_t version = 0;
    // A retitled album may live under another row now: the page gets the
    // id that opens it.
    std::string opens = id;
    {
        // A fresh connection after the reread, so the version returned is one that includes its
        // changes.
        auto conn = catalog_->write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        auto v = engine::db::read_catalog_version(*conn);
        if (!v) return std::unexpected(v.error());
        version = *v;
        // Say id opened row 12 and the reread left the album at row 40: the stable id of row 40 is
        // looked up and returned. If that lookup fails or finds no id, the id the page sent is
        // kept and the command still succeeds, because the reread itself is done.
        if (summary->album_row != row)
            if (auto now = engine::db::fetch_stable_id(*conn, "album", summary->album_row); now && *now)
                opens = **now;
    }
    // albumId is the stable id as text, for the page to open; albumRowId is the number of the
    // catalog row. After a move both describe the new row, unless its stable id could not be read.
    return core::Json{{"success", true},
                      {"albumId", opens},
                      {"albumRowId", summary->album_row},
                      {"folderIds", summary->folder_ids},
                      {"filesUpdated", summary->files_updated},
                      {"jobsProcessed", summary->jobs_processed},
                      {"albumsRepaired", summary->albums_repaired},
                      {"orphansPruned", summary->orphans_pruned},
                      {"catalogVersion", version}};
}

// Phase, counts and path come from one snapshot, so they belong to the same moment; the elapsed
// time is read separately. A scan counts as in progress when either a scan command is in flight or
// the scan state blocks interactive reads.
commands::CommandResult DesktopLibrary::scan_walk_progress() {
    const auto& progress = engine_.local_core().scan_progress();
    const auto snap = progress.snapshot();
    core::OrderedJson out;
    out["phase"] = snap.phase;
    out["entries_seen"] = snap.entries_seen;
    out["audio_files"] = snap.audio_files;
    out["iso_skipped"] = snap.iso_skipped;
    out["elapsed_secs"] = progress.walk_elapsed_secs();
    out["current_path"] = snap.current_path;
    out["scan_in_progress"] =
        scan_state_.scan_command_in_flight() || scan_state_.scan_blocks_interactive_reads();
    return out;
}

// For a program in /opt/app the result is /opt/app/resources/calibration.flac. The path is only
// joined here; whether the file exists is for the caller to find out.
std::filesystem::path shipped_calibration_audio(const std::filesystem::path& program_dir) {
    return program_dir / "resources" / "calibration.flac";
}

namespace {
constexpr const char* kBootTarget = "velmora_connector_core::local_library::boot_library_machinery";

void locate_calibration_flac(const std::shared_ptr<shell::AppStateLock>& state) {
    std::error_code ec;
    // The link names the running program's own file, so the search does not depend on the working
    // directory. If it cannot be read, the function returns without a log line.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return;
    const auto joined = shipped_calibration_audio(exe.parent_path());
    // Also serves as the existence check: canonical() fails with an error code when the file is
    // missing, and that leads to the warning.
    const auto canonical = std::filesystem::canonical(joined, ec);
    if (ec) {
        VLOG_WARN(kBootTarget, "[Setup] calibration.flac not found at {}", joined.string());
        return;
    }
    VLOG_INFO(kBootTarget, "[Setup] calibration audio: {}", canonical.string());
    if (!state) return;
    // The guard lives for the length of this statement, so the lock is held just for the
    // assignment. If the lock cannot be had, the path stays as it was and the boot goes on.
    if (auto g = state->lock_or_error()) (*g)->calibration_audio_path = canonical;
}
}  // namespace

// A connection that cannot be opened and a refresh that fails end in the same status and the same
// single warning. Nothing is returned, since the boot carries on without the refresh.
void DesktopLibrary::backfill_missing_stable_ids() {
    auto conn = catalog_->write_path().open_catalog_write_connection();
    core::Status st =
        conn ? catalog_->stable_ids().backfill_stable_ids(*conn) : std::unexpected(conn.error());
    if (!st) VLOG_WARN(kBootTarget, "[boot] stable id refresh at start-up failed: {}", st.error().message);
}

// Starts the boot work and returns without waiting for it. The coroutine keeps its own share of
// state but refers to host, app and this object, which must therefore outlive it.
void DesktopLibrary::start_boot_library_machinery(shell::SetupHost& host, commands::AppHandle& app,
                                                  std::shared_ptr<shell::AppStateLock> state) {
    // Set before the coroutine is spawned, so a read that arrives early sees the machinery as
    // running, not as not yet started.
    governance_.set_boot_machinery_phase(library::BootMachineryPhase::Running);
    if (boot_snapshot_->load_boot_catalog_snapshot())
        VLOG_INFO(kBootTarget, "[boot] boot snapshot loaded — get_albums may paint provisional grid");
    namespace asio = boost::asio;
    auto task = [this, &host, &app, state]() -> asio::awaitable<void> {
        (void)host.emit_boot_status(app, "checking_library", "Checking library…");
        // The warm start: the engine opens (healing its catalog when it
        // must) and catalog readiness is announced, on the blocking pool.
        std::function<core::Result<core::Json>()> warm = [this]() -> core::Result<core::Json> {
            engine_.local_core().warm_local_core_init();
            return core::Json(nullptr);
        };
        // The helper wants a deadline; 24 * 365 hours is 8760 hours, a whole year, so in practice
        // the coroutine waits until the work is done. The other blocking steps below use the same
        // value.
        auto out =
            co_await library::run_blocking_until(runtime_, std::chrono::hours(24 * 365), std::move(warm));
        if (out.failure) VLOG_WARN(kBootTarget, "[boot] warm_local_core_init task failed: {}", *out.failure);
        // The gate opens after a failed warm start as well. The failure is logged above and does
        // not hold the page back for good.
        governance_.set_boot_machinery_phase(library::BootMachineryPhase::GateOpen);
        VLOG_INFO(kBootTarget, "[boot] library machinery complete — IPC gate open (catalog-ready)");
        (void)host.emit_boot_status(app, "loading_sources", "Loading library sources…");
        // The source paths, then canonicalisation registers the sources and
        // starts its own task: both read the sources file, so off this thread.
        std::function<core::Result<core::Json>()> sources = [this]() -> core::Result<core::Json> {
            // The list is loaded for its length. A list that cannot be loaded counts as 0 paths,
            // but canonicalisation is started in either case.
            auto list = sources_.load_library_sources();
            canon_->canonicalize_sources_at_setup();
            return core::Json(list ? list->size() : 0);
        };
        auto loaded =
            co_await library::run_blocking_until(runtime_, std::chrono::hours(24 * 365), std::move(sources));
        // Three layers: no value when the task itself failed, then a result that may hold an
        // error, then the JSON number. With 3 sources the number is 3; a failure at either outer
        // layer gives 0, and the quiet open below is skipped.
        const std::size_t paths =
            loaded.value && *loaded.value ? loaded.value->value().get<std::size_t>() : 0;
        // Writes of the sources file by this program, the service or an
        // editor start the scan of what they added.
        if (library::source_health_enabled()) maintenance_->start_sources_watcher();
        // With no source paths there is nothing to look over, so neither the diagnostic event nor
        // the quiet-open pass is started.
        if (paths > 0) {
            core::write_diagnostic_event("info", "system",
                                         fmt::format("Library sources loaded: {} path(s)", paths));
            quiet_open_->spawn_quiet_open();
        }
        // Run on the blocking pool because it resolves paths on disk. Its outcome is dropped: the
        // function logs what it finds, and a missing calibration file does not stop the boot.
        std::function<core::Result<core::Json>()> calibration = [state]() -> core::Result<core::Json> {
            locate_calibration_flac(state);
            return core::Json(nullptr);
        };
        (void)co_await library::run_blocking_until(runtime_, std::chrono::hours(24 * 365),
                                                   std::move(calibration));
        std::function<core::Result<core::Json>()> ids = [this]() -> core::Result<core::Json> {
            backfill_missing_stable_ids();
            return core::Json(nullptr);
        };
        auto filled =
            co_await library::run_blocking_until(runtime_, std::chrono::hours(24 * 365), std::move(ids));
        // A refresh that fails logs its own warning inside the function; this one is for a task
        // that did not run to its end.
        if (filled.failure)
            VLOG_WARN(kBootTarget, "[boot] stable id refresh at start-up failed: {}", *filled.failure);
        // Set as the last step, also when earlier steps failed: it says that the sequence is over,
        // not that each step worked.
        boot_finished_.store(true);
    };
    // The callable itself is handed over, not the awaitable from task(). co_spawn keeps the lambda
    // alive while its coroutine runs; with task() the captures would be gone once this function
    // returned, at the first use after a suspension. Being detached, the coroutine has nobody to
    // pass an error to, which is why its steps log their own.
    asio::co_spawn(runtime_.io(), std::move(task), asio::detached);
}

// Binds each command name to a body that refers to this object or to its members, so the library
// must outlive the bindings. A name that cannot be bound is logged and the others are still bound.
void DesktopLibrary::bind_commands(commands::CommandBindings& bindings) {
    using commands::CallArgs;
    using commands::CallContext;
    using commands::CommandResult;
    namespace asio = boost::asio;
    // Captures of r refer to the object inside reads_, not to this local name, so the bodies can
    // use it after this function has returned. Filling reads_ anew would break them.
    auto& r = *reads_;
    auto bind_plain = [&bindings](std::string_view name, commands::CommandBody body) {
        if (auto st = bindings.bind(name, std::move(body)); !st)
            VLOG_WARN(kTarget, "[library] {}", st.error().message);
    };
    auto bind_co = [&bindings](std::string_view name, commands::CoroutineBody body) {
        if (auto st = bindings.bind(name, std::move(body)); !st)
            VLOG_WARN(kTarget, "[library] {}", st.error().message);
    };
    // Runs the whole scan on the blocking pool; a second scan is refused.
    bind_plain("local_library_scan_sources", [this](const CallArgs& a, CallContext&) {
        return to_command(
            scan_library_sources(library_sources(a.get<std::vector<commands::ScanSource>>("sources"))));
    });
    // The album's folders read again on the command's own task.
    bind_plain("local_library_reread_album", [this](const CallArgs& a, CallContext&) -> CommandResult {
        return to_command(reread_album(a.get<std::string>("id")));
    });
    bind_plain("local_library_retry_all_scan_skips", [this](const CallArgs&, CallContext&) -> CommandResult {
        return to_command(retry_all_scan_skips());
    });
    // The page's interactive-read window: scans shrink their batches and
    // pause between them while it is open.
    bind_plain("local_library_set_interactive", [this](const CallArgs& a, CallContext&) -> CommandResult {
        (void)pacing_.set_interactive_reads_active(a.get<bool>("active"));
        return nullptr;
    });
    // The maintenance part binds its own commands into the same table, so its names must not clash
    // with those bound here.
    maintenance_->bind_commands(bindings);
    bind_plain("local_library_get_scan_walk_progress",
               [this](const CallArgs&, CallContext&) -> CommandResult { return scan_walk_progress(); });
    bind_co("local_library_get_albums",
            [&r](const CallArgs& a, CallContext&) -> asio::awaitable<CommandResult> {
                // The arguments are read before the first suspension, and the body does not touch
                // them again once it has been resumed.
                auto params = list_arg(a);
                auto result = co_await r.get_albums(std::move(params));
                co_return to_command(std::move(result));
            });
    bind_co("local_library_get_stats", [&r](const CallArgs&, CallContext&) -> asio::awaitable<CommandResult> {
        auto result = co_await r.get_stats();
        co_return to_command(std::move(result));
    });
    // The plain bodies below run on the blocking pool (the wrapper's rule
    // for plain bodies of async commands), never on the network threads.
    // The folder scan runs start to end on its blocking worker.
    bind_plain("scan_library", [this](const CallArgs& a, CallContext& c) -> CommandResult {
        // A call without "sources" stays nullopt and is not turned into an empty list, so the
        // scanner can tell "not given" from "none" when it weighs it against "paths".
        std::optional<std::vector<library::ScanSource>> sources;
        if (auto given = a.opt<std::vector<commands::ScanSource>>("sources"))
            sources = library_sources(std::move(*given));
        commands::PageScanEvents events(c.app());
        auto result =
            scanner_->scan_library(std::move(sources), a.opt<std::vector<std::string>>("paths"), events);
        // The cloud learns what the scan found; the command does not wait.
        if (!result.scanned_paths_by_source.empty())
            cloud_.start_post_scan_reconcile(result.summary.skipped_sources,
                                             std::move(result.scanned_paths_by_source), c.app());
        // The cloud step above moved only the scanned paths out of the result; the summary is a
        // separate field and is still whole here.
        return commands::to_json(result.summary);
    });
    // Unlike the reconcile that follows a folder scan, this one is waited for, and its result or
    // error is the command's answer.
    bind_plain("reconcile_source_manual", [this](const CallArgs& a, CallContext& c) -> CommandResult {
        return to_command(cloud_.reconcile_source_manual(
            a.get<std::string>("sourceId"), a.get<std::string>("sourcePath"), scan_access_, c.app()));
    });
    // Cancels the folder scan of scan_library. The catalog scan behind local_library_scan_sources
    // belongs to scan_ and is not reached from here.
    bind_plain("cancel_scan", [this](const CallArgs&, CallContext&) -> CommandResult {
        scanner_->cancel();
        return nullptr;
    });
    bind_plain("local_library_get_album", [&r](const CallArgs& a, CallContext&) {
        return to_command(r.get_album(a.get<std::string>("id")));
    });
    bind_plain("local_library_get_track", [&r](const CallArgs& a, CallContext&) {
        return to_command(r.get_track(a.get<std::string>("id")));
    });
    bind_plain("local_library_get_tracks",
               [&r](const CallArgs& a, CallContext&) { return to_command(r.get_tracks(list_arg(a))); });
    bind_plain("local_library_get_artists",
               [&r](const CallArgs& a, CallContext&) { return to_command(r.get_artists(list_arg(a))); });
    bind_plain("local_library_get_artist", [&r](const CallArgs& a, CallContext&) {
        return to_command(r.get_artist(a.get<std::string>("id")));
    });
    bind_plain("local_library_get_labels",
               [&r](const CallArgs& a, CallContext&) { return to_command(r.get_labels(list_arg(a))); });
    bind_plain("local_library_get_composers",
               [&r](const CallArgs& a, CallContext&) { return to_command(r.get_composers(list_arg(a))); });
    bind_plain("local_library_get_version",
               [&r](const CallArgs&, CallContext&) { return to_command(r.get_version()); });
    // Without "sinceVersion" the read gets nullopt, not version 0.
    bind_plain("local_library_get_diff", [&r](const CallArgs& a, CallContext&) {
        return to_command(r.get_diff(a.opt<std::int64_t>("sinceVersion")));
    });
    bind_plain("local_library_get_cover_stats",
               [&r](const CallArgs&, CallContext&) { return to_command(r.get_cover_stats()); });
    bind_plain("local_library_get_source_summary", [&r](const CallArgs& a, CallContext&) {
        return to_command(r.get_source_summary(a.get<std::string>("sourceId")));
    });
    bind_plain("local_library_search", [&r](const CallArgs& a, CallContext&) {
        auto p = a.get<commands::LocalLibrarySearchParams>("params");
        return to_command(r.search(p.query, p.limit));
    });
    bind_plain("local_library_get_capabilities",
               [&r](const CallArgs&, CallContext&) { return to_command(r.get_capabilities()); });
    // This read already returns a command result, so it does not go through to_command().
    bind_plain("local_library_get_artwork_bytes", [&r](const CallArgs& a, CallContext&) -> CommandResult {
        return r.get_artwork_bytes(a.get<std::string>("artworkId"));
    });
    bind_plain("local_library_get_health_status",
               [this](const CallArgs&, CallContext&) { return to_command(health_->get_health_status()); });
    // A page command of the main window only: no other caller may browse
    // this machine's folders.
    bind_plain("local_library_list_directory", [&r](const CallArgs& a, CallContext& c) -> CommandResult {
        // Any other window gets the not-found text for this command, and the path it sent is not
        // looked at.
        if (c.window_label() != "main") return core::fail(commands::not_found_text(c.command()));
        return r.list_directory(a.get<std::string>("path"));
    });
    // A page command of the main window only: it reads a file the caller names.
    bind_plain("local_library_update_album", [this](const CallArgs& a, CallContext& c) -> CommandResult {
        if (c.window_label() != "main") return core::fail(commands::not_found_text(c.command()));
        return update_album(a, scan_state_);
    });
    bind_cover_commands(bindings);
    auto& core = engine_.local_core();
    // Runs the core's recovery and returns null on success; the page has to read the library again
    // to see the outcome.
    bind_plain("retry_local_core_init", [&core](const CallArgs&, CallContext&) -> CommandResult {
        if (auto st = core.recover_local_core_init(); !st) return std::unexpected(st.error());
        return nullptr;
    });
    bind_plain("reset_local_db", [&core](const CallArgs&, CallContext&) -> CommandResult {
        if (auto st = core.reset_local_core_database(); !st) return std::unexpected(st.error());
        return nullptr;
    });
    bind_plain(
        "local_library_retry_all_enrichment_failures",
        [this](const CallArgs&, CallContext&) -> CommandResult {
            auto r = library::run_enrichment_failure_retry(catalog_->write_path());
            // The failure picture that remains after the reset.
            if (r) enrichment_->queue().failure_tail_report(enrichment_->jobs().settings().mirror_endpoint);
            return to_command(std::move(r));
        });
    bind_plain("local_library_evict_enrichment_covers",
               [this](const CallArgs& a, CallContext&) -> CommandResult {
                   // A call without "dryRun" counts as false and evicts for real; the caller has
                   // to ask for the trial run.
                   auto r = evict_enrichment_covers(a.opt<bool>("dryRun").value_or(false));
                   if (!r) return std::unexpected(r.error());
                   return r->to_json();
               });
}

core::Result<library::EnrichmentCoverEvictionResult> DesktopLibrary::evict_enrichment_covers(bool dry_run) {
    return library::evict_enrichment_covers(catalog_->write_path(), engine_.events(), dry_run);
}

}  // namespace velmora::app
