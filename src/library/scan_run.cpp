/*
 * Runs a library scan from end to end: it takes the scan lock, walks the sources' folders on
 * worker threads, drains the tag-read jobs they queue, settles the catalog and reports the result
 * as progress events. The orchestrator keeps the state of one scan in a Run, whose destructor
 * sends a closing event if none went, uses a FolderStep for a source that passes the checks, and
 * ends in finish_run. Album re-reads share the in-flight state with scans, so that either refuses
 * while the other shows as active. Artwork jobs are left to background threads, joined on stop or
 * destruction.
 */
#include "library/scan_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <limits>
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
#include "library/active_sources.hpp"
#include "library/catalog_events.hpp"
#include "library/catalog_services.hpp"
#include "library/frontend_emit_coalesce.hpp"
#include "library/library_path_util.hpp"
#include "library/local_core.hpp"
#include "library/nas_wake.hpp"
#include "library/source_health.hpp"

namespace velmora::library {
namespace {

// The extract-artwork handler of an engine with artwork services (none without).
std::shared_ptr<engine::jobs::JobHandler> artwork_job_handler(const EngineHandle& engine) {
    const auto* art = engine->artwork();
    if (!art) return nullptr;
    return engine_job_handler<engine::artwork::ExtractArtworkJobHandler>(engine, *art);
}

std::shared_ptr<engine::jobs::JobHandler> hash_job_handler(const EngineHandle& engine) {
    return std::make_shared<engine::jobs::HashFileJobHandler>(engine->library(), engine->io_helpers());
}

namespace fs = std::filesystem;
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
constexpr const char* kCommandsTarget = "velmora_connector_core::local_library::commands";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Cuts b first so that the 64-bit sum cannot wrap, then cuts the sum: 4294967290 plus 10 gives
// 4294967295. A negative number converted to b would turn into a huge one and clamp to the
// maximum, so callers cut negatives to 0 before the call.
std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kU32Max, a + std::min<std::uint64_t>(b, kU32Max)));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

std::uint64_t sum(const SetAsideCounts& c) {
    return c.unreadable + c.tag_error + c.timeout + c.permission + c.other;
}

// Files of the folders whose tag read has ended: the walk's files minus those
// with a pending or running read (a failed count counts as none pending).
std::int64_t tag_reads_completed(const engine::db::LocalLibrary& lib,
                                 const std::vector<std::int64_t>& folders, std::int64_t walk_files) {
    std::int64_t pending = 0;
    if (!folders.empty())
        if (auto n = engine::db::pending_read_tags_files_for_folders(lib, folders); n && *n > 0) pending = *n;
    // With 1000 files walked and 30 reads open this gives 970. It falls below 0 when more reads
    // are open than files were walked, which is why the event payloads cut it to 0.
    return walk_files - pending;
}

}  // namespace

void EventsScanProgressSink::emit_scan_progress(const core::Json& payload) {
    const auto c = classify_emit_payload(payload);
    events_.emit_batch(coalescer_.coalesce_frontend_emit(c.kind, payload, c.terminal));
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
    // Unset optionals are written as JSON null, so the two keys are present in either case.
    // scan_sources adds the phase timings to the same object.
    j["degraded_exit_reason"] =
        s.degraded_exit_reason ? core::Json(*s.degraded_exit_reason) : core::Json(nullptr);
    j["walk_outcome"] = s.walk_outcome ? core::Json(*s.walk_outcome) : core::Json(nullptr);
    return j;
}

// Answers "freshness_unchanged" when not one source changed anything: its record is complete,
// found at least one file, and skipped as many as it found. Two sources with 500 of 500 and 80 of
// 80 skipped qualify; a single updated file in either makes the whole scan "walked". A forced scan
// and a scan without outcomes are "walked" too.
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

// Handles a walk that found nothing where the catalog had files, which points to an empty mount
// point rather than to deleted music. FolderStep::complete calls it instead of accepting the
// outcome. Both the store and the wake service are optional.
void record_walk_zero_files_on_populated_source(LibrarySourcesReader& sources, LibrarySourcesStore* store,
                                                NasWake* wake, const std::string& source_id,
                                                const std::string& root, std::int64_t prior_catalog_files) {
    const auto message = fmt::format(
        "Walk found 0 files on populated source '{}' ({} indexed files) — mount likely hollow; marking "
        "offline",
        root, prior_catalog_files);
    VLOG_ERROR(kTarget, "[local-core] {}", message);
    core::write_diagnostic_event(
        "error", "library", message,
        core::Json{{"source_id", source_id}, {"path", root}, {"prior_catalog_files", prior_catalog_files}});
    // The status is stored before the remount attempt, because that call blocks. A later scan that
    // reads the source as offline skips it instead of walking the empty mount again.
    if (store) persist_source_status(*store, source_id, false);
    if (!wake) return;
    auto list = sources.load_library_sources();
    if (!list) return;
    for (const auto& s : *list) {
        if (s.id != source_id) continue;
        // The result is dropped on purpose: the source is already marked offline, and the current
        // scan does not walk it again after a remount.
        if (s.smb_server && s.smb_share) (void)wake->nas_wake_remount_blocking(*s.smb_server, *s.smb_share);
        return;
    }
}

ScanSummary finalize_scan_counters(const engine::db::LocalLibrary& engine,
                                   std::chrono::steady_clock::time_point started,
                                   const std::vector<WalkOutcome>& outcomes, std::uint64_t extra_errors,
                                   std::vector<std::string> skipped_sources, bool degraded,
                                   std::optional<std::string> degraded_reason,
                                   std::optional<std::uint32_t> given_album_count, bool force_walked) {
    ScanSummary s;
    std::uint32_t found = 0, skipped = 0, changed = 0, failed = 0;
    // Adds one record's count to a 32-bit total. Values of 0 and below add nothing, and a single
    // value above the 32-bit range sets the total to the maximum with a warning. Counts of 100, -1
    // and 50 give 150.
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
    // A caller that has already counted the albums passes the number, so that the event and the
    // summary agree and the query is not repeated. Without it the count is made here, and a failed
    // query gives 0 rather than an error.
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
    // Joins the files the walks failed on with the errors the caller passes, which for a Run are
    // the failed drain jobs and not its wider errors_count.
    s.walk_errors = sat_add(failed, extra_errors);
    s.skipped_sources = std::move(skipped_sources);
    s.orchestrator_degraded = degraded;
    s.degraded_exit_reason = std::move(degraded_reason);
    return s;
}

core::Json merge_walk_progress_counters(const engine::scanner::ScanProgress& progress, core::Json payload) {
    const auto snap = progress.snapshot();
    const auto elapsed = progress.walk_elapsed_secs();
    if (!payload.is_object()) return payload;
    // Fills in absent keys, so that a number the caller put into the payload wins over the live
    // snapshot.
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
    // Unlike the other keys, this one is replaced when it is present but empty or not a string. A
    // payload sent with an empty current_path therefore goes out with the path from the snapshot.
    if (it == payload.end() || !it->is_string() || it->get<std::string>().empty())
        payload["current_path"] = snap.current_path;
    return payload;
}

// Uses the caller's ScanState when there is one and otherwise builds an unpaced one of its own.
// state_ refers to whichever was chosen, so a caller's state must outlive this object. Sharing one
// state is what lets several users see the same in-flight flag and run count.
ScanRun::ScanRun(Collaborators c, ScanRunTimings timings)
    : core_(c.core),
      sources_(c.sources),
      progress_(c.progress),
      scan_progress_(c.core.scan_progress()),
      catalog_(c.catalog),
      events_(c.events),
      local_art_(c.local_art),
      walk_state_(c.walk_state),
      completion_(c.completion),
      status_store_(c.status_store),
      nas_wake_(c.nas_wake),
      timings_(std::move(timings)),
      own_state_(c.state ? std::nullopt
                         : std::optional<ScanState>(std::in_place, c.core, engine::scanner::unpaced(),
                                                    timings_.lock)),
      state_(c.state ? *c.state : *own_state_) {}

bool ScanState::is_scan_lock_held() {
    const auto db = core_.local_core_db_path();
    (void)engine::db::break_stale_migrate_lock(db, lock_);
    (void)engine::db::clear_stale_scan_lock(db, lock_);
    // Probed after the two cleanups above, so that a lock left behind does not read as held. Their
    // results are ignored and a failed probe counts as not held; the acquire in
    // run_scan_orchestrator still decides.
    auto held = engine::db::scan_lock_active(db, lock_);
    return held && *held;
}

bool ScanState::scan_blocks_interactive_reads() {
    if (is_scan_lock_held()) return true;
    // reread_album takes no ScanLock of its own, so its folder walks show up through the phase
    // instead. The phases named here are the ones in which a walk reads or writes the catalog on
    // behalf of a scan.
    const auto phase = core_.scan_progress().phase();
    return phase == "walk" || phase == "reconcile" || phase == "commit";
}

std::uint32_t ScanState::interactive_batch_cap(std::uint32_t n) {
    return static_cast<std::uint32_t>(pacing_.interactive_batch_cap(n));
}

void ScanState::scan_backoff_pause() {
    pacing_.scan_backoff_pause();
}

// Tests for a scan and claims the command in one call. On success command_in_flight is up and the
// caller has to lower it through end_scan_command; on a refusal the flag is left as it was.
core::Status ScanRun::check_scan_not_running() {
    if (state_.command_in_flight.load()) {
        VLOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=in_process_scan_already_active");
        return core::fail("library scan already in progress");
    }
    if (state_.active_runs.load() != 0 || state_.is_scan_lock_held()) {
        VLOG_WARN(kCommandsTarget, "scan_refused_lock_held reason=cross_process_scan_lock_held");
        return core::fail("library scan already in progress (walk active or cross-process scan lock held)");
    }
    // The tests above are separate reads, so two callers can both pass them. The exchange lets one
    // through and refuses the other.
    bool expected = false;
    if (!state_.command_in_flight.compare_exchange_strong(expected, true))
        return core::fail("library scan already in progress");
    return {};
}

core::Result<core::Json> ScanRun::scan_sources(const std::vector<ScanSource>& sources, bool force_full) {
    if (auto st = check_scan_not_running(); !st) return std::unexpected(st.error());
    // Lowers the in-flight flag on every way out. It is declared after the check, because a
    // refused call must not lower the flag of the scan that caused the refusal.
    struct Lower {
        ScanRun& r;
        ~Lower() { r.end_scan_command(); }
    } lower{*this};
    auto summary = run_scan_orchestrator(sources, force_full);
    if (!summary) return std::unexpected(summary.error());
    // Started after the orchestrator returned, since the artwork drain gives up when it finds the
    // scan lock held. A cancelled scan returns a summary and not an error, so both passes also
    // follow a cancellation.
    spawn_post_scan_artwork_drain();
    spawn_startup_local_core_pass();
    auto result = to_json(*summary);
    const auto t = scan_phase_timings();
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

ScanRun::~ScanRun() {
    join_background_passes();
}

void ScanRun::stop() {
    {
        // Raised under the mutex that the spawn methods hold while they test the flag and add
        // their thread. Thus a pass is either in the list before the join below or is not started
        // at all.
        std::lock_guard lk(background_m_);
        stopping_.store(true);
    }
    // The running artwork drain sees stopping_ through the pointer it was given; a walk does not,
    // so a scan in progress is ended through its cancel flag.
    if (scan_command_in_flight()) scan_progress_.request_cancel();
    join_background_passes();
}

void ScanRun::join_background_passes() {
    // The threads are moved out under the lock and joined without it, so that a spawn need not
    // wait for a whole drain. A second call finds the list empty. The destructor does not raise
    // stopping_, so without a prior stop() it waits until the passes end by themselves.
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(background_m_);
        threads.swap(background_);
    }
    // joined as they go out of scope
}

core::Result<RereadAlbumSummary> ScanRun::reread_album(std::int64_t album_id) {
    // A re-read under a running scan would race its walk and drain over the
    // same folders.
    if (state_.command_in_flight.load() || state_.active_runs.load() != 0 || state_.is_scan_lock_held())
        return core::fail(kRereadDuringScan);
    // Keeps a scan out for as long as the re-read lasts: check_scan_not_running refuses while the
    // count is not 0. The guard right after it lowers the count on every return below.
    state_.active_runs.fetch_add(1);
    struct Done {
        ScanState& s;
        ~Done() { s.active_runs.fetch_sub(1); }
    } done{state_};

    auto engine = core_.ensure_local_core();
    if (!engine) return core::fail(engine.error().message);
    const auto& lib = (*engine)->library();
    RereadAlbumSummary out;
    out.album_id = album_id;
    {
        // The block gives the read connection back before the folder scans begin. The query names
        // the folders that hold the album's present files, each once: an album split over two disc
        // folders yields two ids, and both are scanned again in full, with whatever other albums
        // they contain.
        auto conn = lib.read_conn();
        const engine::db::SqlValue id[] = {album_id};
        auto rows =
            engine::db::query_int_column(*conn,
                                         "SELECT DISTINCT f.folder_id\n             FROM tracks t\n          "
                                         "   INNER JOIN files f ON f.id = "
                                         "t.file_id\n             WHERE t.album_id = ?1\n               AND "
                                         "t.status = 'present'\n          "
                                         "     AND f.status = 'present'\n             ORDER BY f.folder_id",
                                         id);
        if (!rows) return core::fail(fmt::format("folder_ids_for_album failed: {}", rows.error().message));
        out.folder_ids = std::move(*rows);
    }
    // An album without present files is an error here, because the folder loop would do nothing
    // and the caller would be told of a re-read that did not happen.
    if (out.folder_ids.empty())
        return core::fail(fmt::format("album {} has no present files — nothing to reread", album_id));
    VLOG_INFO(kTarget, "[local-core] reread_album album_id={} folder_ids=[{}]", album_id,
              fmt::join(out.folder_ids, ", "));
    (void)engine::db::retry_tag_error_skips_for_folders(lib, out.folder_ids);
    // One probe cache for the reread's folders, as for one scan.
    auto art_cache = std::make_shared<engine::scanner::WalkArtProbeCache>();
    for (auto folder : out.folder_ids) {
        // Clears the phase the previous folder's walk left behind. The first folder whose scan
        // fails ends the re-read with an error, before jobs are drained.
        scan_progress_.mark_idle();
        engine::jobs::FolderScanOptions options;
        options.relinker = &(*engine)->content_relink();
        options.artwork = (*engine)->walk_artwork();
        options.art_cache = art_cache;
        options.heartbeat = heartbeat_;
        options.pacing = &state_.pacing();
        auto r = engine::jobs::run_folder_scan(lib, scan_progress_, (*engine)->io_helpers(), folder, 2, true,
                                               options);
        if (!r)
            return core::fail(
                fmt::format("force retag scan for folder {} failed: {}", folder, r.error().text()));
        // Sums added and updated files and cuts a negative sum to 0, which would otherwise become
        // a huge number when converted to unsigned.
        out.files_updated +=
            static_cast<std::uint64_t>(std::max<std::int64_t>(r->files_added + r->files_updated, 0));
        VLOG_INFO(kTarget, "[local-core] reread_album folder_id={} added={} updated={} skipped={}", folder,
                  r->files_added, r->files_updated, r->files_skipped);
    }
    // Jobs still marked running by a drain that is gone are released first, so that the serial
    // drain below can take them.
    if (auto r = engine::jobs::reclaim_orphaned_running_jobs(lib); !r)
        return core::fail(fmt::format("reclaim running jobs failed: {}", r.error().text()));
    const engine::jobs::JobHandlers handlers{
        .io = (*engine)->io_helpers(),
        .read_tags =
            engine_job_handler<engine::tags::ReadTagsJobHandler>(*engine, (*engine)->tag_reading().jobs()),
        .artwork = artwork_job_handler(*engine),
        .hash_file = hash_job_handler(*engine),
        .pacing = &state_.pacing()};
    // Handles one job per round on this thread. Failures count in a row: with a limit of 3, the
    // sequence error, error, success, error leaves the count at 1. The loop ends when no job is
    // left or the limit is reached, and in both cases the re-read goes on with what was processed.
    for (std::uint32_t failures = 0; failures < timings_.reread_failure_limit;) {
        auto ran = engine::jobs::drain_jobs_serially(lib, handlers, out.folder_ids, timings_.jobs);
        if (!ran) {
            VLOG_WARN(kTarget, "[local-core] reread_album job error: {}", ran.error().text());
            ++failures;
            continue;
        }
        if (!*ran) break;
        failures = 0;
        ++out.jobs_processed;
    }
    // Stays empty when the query fails, and then both repairs below are left out, so neither is
    // run with an empty scope.
    std::vector<std::int64_t> scope;
    if (auto s = engine::db::album_ids_for_folders(lib, out.folder_ids))
        scope = std::move(*s);
    else
        VLOG_WARN(kTarget, "[local-core] reread album scope query failed: {}", s.error().text());
    VLOG_INFO(kTarget, "[local-core] reread_album scoped post-scan: {} album(s) across {} folder(s)",
              scope.size(), out.folder_ids.size());
    if (!scope.empty()) {
        const engine::db::AlbumScope scoped = scope;
        if (auto n = lib.repair_va_misfiled_albums(scoped); !n) {
            VLOG_WARN(kTarget, "[local-core] reread_album VA repair failed: {}", n.error().text());
        } else {
            out.albums_repaired = *n;
            if (*n)
                VLOG_INFO(
                    kTarget,
                    "[local-core] reread_album repaired {} album(s) misfiled under Various Artists (scoped)",
                    *n);
        }
        if (auto r = lib.clear_stale_cover_urls(scoped); !r)
            VLOG_WARN(kTarget, "[local-core] reread_album artwork repair failed: {}", r.error().text());
        else if (r->repaired || r->enrichment_overwrites_reverted)
            VLOG_INFO(kTarget,
                      "[local-core] reread_album artwork precedence repaired={} reverted={} (scoped)",
                      r->repaired, r->enrichment_overwrites_reverted);
    }
    // Comes after the repairs, which can move tracks between albums and so leave some without
    // content. Its failure is logged and does not fail the re-read, since the new tags are already
    // stored.
    if (catalog_) {
        if (auto pruned = catalog_->orphan_catalog_cleanup(); !pruned)
            VLOG_WARN(kTarget, "[local-core] reread_album orphan cleanup failed: {}", pruned.error().message);
        else
            out.orphans_pruned = *pruned;
    }
    VLOG_INFO(kTarget,
              "[local-core] reread_album complete album_id={} jobs_processed={} albums_repaired={} "
              "orphans_pruned={}",
              album_id, out.jobs_processed, out.albums_repaired, out.orphans_pruned);
    return out;
}

void ScanRun::spawn_post_scan_artwork_drain() {
    std::lock_guard lk(background_m_);
    // Tested under background_m_, the lock under which stop() raises the flag; a test outside it
    // could add a thread after the join had taken the list.
    if (stopping_.load()) return;
    background_.emplace_back([this] {
        core::set_thread_name("post-scan-drain");
        run_post_scan_artwork_drain("post-scan", "post_scan_artwork_drain");
    });
}

void ScanRun::spawn_startup_local_core_pass() {
    std::lock_guard lk(background_m_);
    if (stopping_.load()) return;
    background_.emplace_back([this] {
        core::set_thread_name("startup-pass");
        run_startup_local_core_pass("startup");
    });
}

void ScanRun::run_post_scan_artwork_drain(const std::string& label, const std::string& reason) {
    // Asks for the lock without clearing stale ones first, unlike ScanState::is_scan_lock_held. A
    // probe that fails counts as not held and the drain goes on.
    if (auto held = engine::db::scan_lock_active(core_.local_core_db_path(), timings_.lock); held && *held) {
        VLOG_WARN(kTarget, "[local-core] {} artwork drain skipped — scan lock still held", label);
        return;
    }
    auto engine = core_.ensure_local_core();
    if (!engine) {
        VLOG_WARN(kTarget, "[local-core] {} artwork drain skipped: {}", label, engine.error().message);
        return;
    }
    const auto& lib = (*engine)->library();
    // No read_tags handler is given: this pass is for the artwork and hash jobs that the scan's
    // own drain has no handlers for. The artwork handler is null for an engine without artwork
    // services.
    const engine::jobs::JobHandlers handlers{.io = (*engine)->io_helpers(),
                                             .artwork = artwork_job_handler(*engine),
                                             .hash_file = hash_job_handler(*engine),
                                             .pacing = &state_.pacing()};
    // The flag's address lets stop() end the drain between jobs, so that joining this thread does
    // not have to wait for the whole queue.
    const auto totals =
        engine::jobs::drain_auxiliary_jobs_post_scan(lib, handlers, timings_.jobs, &stopping_);
    // The page is told of a change when at least one job was processed; a pass with nothing but
    // errors is logged and sends no event.
    if (totals.processed > 0) {
        if (events_) events_->notify_catalog_changed(reason);
        VLOG_INFO(kTarget, "[local-core] {} artwork drain: processed={} errors={}", label, totals.processed,
                  totals.errors);
    } else if (totals.errors > 0) {
        VLOG_WARN(kTarget, "[local-core] {} artwork drain finished with errors={}", label, totals.errors);
    }
}

// Runs in two steps, staged rows first and then artwork. The engine handle of the first step is
// dropped at the end of its block and a new one is asked for later, so the second step works with
// the engine that is current by then.
void ScanRun::run_startup_local_core_pass(const std::string& label) {
    if (stopping_.load()) return;
    {
        auto engine = core_.ensure_local_core();
        if (!engine) {
            VLOG_WARN(kTarget, "[local-core] orphan materialization skipped ({}) — catalog unavailable: {}",
                      label, engine.error().message);
            return;
        }
        // A read-only catalog takes no writes, so neither the materialization nor the artwork
        // drain is tried.
        if ((*engine)->read_only()) {
            VLOG_INFO(kTarget, "[local-core] orphan materialization skipped ({}) — library migration pending",
                      label);
            return;
        }
        if (auto m = (*engine)->tag_reading().materializer().materialize_staged_on_startup())
            VLOG_INFO(
                kTarget,
                "[local-core] startup orphan materialization ({}): folders={} staged_rows={} new_albums={}",
                label, m->folders, m->staged_rows, m->new_albums);
        else
            VLOG_WARN(kTarget, "[local-core] startup orphan materialization ({}) failed: {}", label,
                      m.error().text());
    }
    // A scan may have started while the rows were materialized. Its lock makes this pass leave the
    // artwork alone; scan_sources starts a drain of its own after the scan.
    if (auto held = engine::db::scan_lock_active(core_.local_core_db_path(), timings_.lock); held && *held) {
        VLOG_INFO(kTarget, "[local-core] startup artwork drain skipped ({}) — scan lock held", label);
        return;
    }
    auto engine = core_.ensure_local_core();
    if (!engine) {
        VLOG_WARN(kTarget, "[local-core] startup artwork drain skipped ({}) — catalog unavailable: {}", label,
                  engine.error().message);
        return;
    }
    auto pending = engine::jobs::pending_artwork_job_count((*engine)->library());
    // Without pending jobs, or when the count fails, the pass ends here with no log line. The
    // drain called below looks at the lock again.
    if (!pending || *pending < 1) return;
    VLOG_INFO(kTarget, "[local-core] startup artwork drain ({}): {} pending auxiliary job(s)", label,
              *pending);
    run_post_scan_artwork_drain(label, "startup_artwork_drain");
}

// The state of one run, and the guarantee that the page hears exactly one
// terminal event: the destructor runs the fail-closed epilogue when no other
// terminal event went.
struct ScanRun::Run {
    ScanRun& owner;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Stays 1 for an empty source list, so that the page does not get a total of 0.
    std::uint64_t sources_total = 1;
    bool terminal_emitted = false;
    // Set by finish_run after the sweep. Together with success_report it lets the epilogue send
    // the real figures in place of a degraded report.
    bool accounting_reached = false;
    std::optional<ScanTerminalReport> success_report;
    // Collects problems of every stage for the events: path errors, failed walk attempts, drain
    // failures and files the walks failed on. drain_errors holds the drain's part alone, because
    // the summary adds the walks' failed files to it itself and would count them twice if it were
    // given the full number.
    std::uint64_t errors_count = 0;
    std::uint64_t drain_errors = 0;
    std::uint32_t parallel_workers = 1;
    std::int64_t processed = 0;
    // Walk totals, filled at the settle step.
    std::uint32_t walk_files_found = 0, files_skipped = 0, files_new_or_changed = 0;
    std::vector<std::int64_t> folder_ids;
    std::vector<WalkOutcome> outcomes;
    std::vector<std::string> skipped;
    // Points into the engine that the engine member below keeps open. It is null until the engine
    // was opened, and the epilogue tests for that before it queries the catalog.
    const engine::db::LocalLibrary* lib = nullptr;
    engine::tags::TagReading* reading = nullptr;
    engine::jobs::FolderMoveRelinker* relinker = nullptr;
    // Shared with the walk workers, which may outlive the run.
    std::shared_ptr<const engine::scanner::WalkArtworkHooks> walk_artwork;
    // The run's walk-time artwork probe cache, new for every scan.
    std::shared_ptr<engine::scanner::WalkArtProbeCache> art_cache =
        std::make_shared<engine::scanner::WalkArtProbeCache>();
    std::unique_ptr<ScanSupervisor> supervisor;
    // The engine the run works on, kept for the run's life.
    EngineHandle engine;
    // Set with the engine.
    std::optional<engine::jobs::JobHandlers> handlers;
    // Shared with the running drain, so that folders enrolled for later sources are taken up
    // without a new drain.
    std::shared_ptr<engine::jobs::FolderSet> folder_set = std::make_shared<engine::jobs::FolderSet>();
    std::unique_ptr<engine::jobs::ParallelDrain> drain;
    bool stuck_reported = false;

    explicit Run(ScanRun& o) : owner(o) { owner.state_.active_runs.fetch_add(1); }
    // The order matters. The drain stops first, because its progress hook calls the supervisor and
    // its workers still change the catalog that the epilogue counts. The supervisor is stopped
    // after the epilogue, and the run count falls last, so that a new scan is refused until all of
    // it has ended.
    ~Run() {
        stop_drain();
        if (!terminal_emitted) {
            VLOG_ERROR(kTarget,
                       "[local-core] scan orchestrator dropped without terminal event — emitting fail-closed "
                       "scan_complete");
            fail_closed_epilogue();
        }
        if (supervisor) supervisor->stop();
        owner.state_.active_runs.fetch_sub(1);
    }

    // Asks the workers to stop and waits for a limited time; a time-out is logged and not passed
    // on. The drain object is gone afterwards, so its processed and failed counts have to be read
    // before the call. A second call does nothing.
    void stop_drain() {
        if (!drain) return;
        drain->request_stop();
        if (auto st = drain->shutdown(owner.timings_.drain_shutdown); !st)
            VLOG_ERROR(kTarget, "[local-core] parallel tag-read drain bounded shutdown failed: {}",
                       st.error().text());
        drain.reset();
    }

    // Sends one event to the page. Whether it is terminal is read from the payload
    // scan_progress_payload returns, not from the caller's. The first terminal payload sets the
    // flag and later ones are dropped, while events that are not terminal still pass after it.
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

    // Needs the supervisor and the handlers to be set. The drain shares the generation and the
    // reclaim flag, which the supervisor uses to hold off commits while it fails jobs. The
    // progress hook keeps a plain pointer to the supervisor, so the drain must end before the
    // supervisor does, as ~Run sees to.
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

    // Ends the run with an "error" event and the same text as the returned error. At least one
    // error is reported, since a failure such as an engine that did not open has not been counted
    // anywhere.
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
        // Without an engine the catalog figures keep their defaults. A query that fails does the
        // same, so that a closing report can be sent even when the catalog does not answer.
        if (lib) {
            if (auto n = engine::db::pending_read_tags_files_for_folders(*lib, folder_ids); n && *n > 0)
                f.pending = *n;
            if (auto c = engine::db::scan_skip_category_counts(*lib)) f.set_aside = *c;
        }
        f.relinked = owner.scan_progress_.relinked_file_count();
        return f;
    }

    void emit_degraded_scan_complete(const std::string& reason, std::uint32_t albums) {
        // The figures are taken before the clear, because the relinked count comes from the
        // progress object that the clear resets.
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

    // Picks the best closing event still possible. If accounting was reached and a report is
    // stored, that report goes out as it is. Otherwise, with a catalog at hand, a degraded report
    // with an album count is sent. A run that ended before the engine opened sends the minimal
    // payload, which holds little more than the elapsed time.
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
        // Set here as well, so that the epilogue counts as done even if its payload was not
        // classed as terminal.
        terminal_emitted = true;
    }

    ScanSummary summary(bool degraded, std::optional<std::string> reason, std::optional<std::uint32_t> albums,
                        bool force_full) const {
        return finalize_scan_counters(*lib, started, outcomes, drain_errors, skipped, degraded,
                                      std::move(reason), albums, force_full);
    }

    // A finishing stage: publishes it, or ends the run as cancelled.
    std::optional<ScanSummary> phase_progress(const char* stage, bool force_full) {
        // Returns nothing when the run may go on. On a cancel it sends the "cancelled" event,
        // clears the scan state and returns the summary the caller has to return at once. The flag
        // is read once, before the progress object is reset, so that the phase sent and the branch
        // taken agree.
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
        // Never 0: a cancelled scan with no or one file found reports a total of 1, so that the
        // page can divide by it.
        p["total_files"] = walk_files_found < 2 ? 1u : walk_files_found;
        p["total_tracks"] = walk_files_found;
        emit(std::move(p));
        clear_scan_runtime_state();
        return summary(true, fmt::format("cancelled during {}", stage), std::nullopt, force_full);
    }
};

namespace {

// Scanned means that a record was judged, even if complete() then refused it because the mount was
// empty. Skipped lets the scan go on with the next source, and Cancelled ends it. An engine error
// is not among them; it comes back as a failed Result.
enum class FolderEnd { Scanned, Skipped, Cancelled };

// While reconciling, entries_seen counts the files processed and audio_files is the total, as in
// "/music — reconciling 120/800". Otherwise the text counts entries: "/music — 340 entries (2 disc
// images skipped)". A reconcile whose total is still 0 falls back to the second form.
std::string walk_text(const std::string& walk, const engine::scanner::ScanProgressSnapshot& snap) {
    if (snap.phase == "reconcile" && snap.audio_files != 0)
        return fmt::format("{} — reconciling {}/{}", walk, snap.entries_seen, snap.audio_files);
    if (snap.iso_skipped != 0)
        return fmt::format("{} — {} entries ({} disc images skipped)", walk, snap.entries_seen,
                           snap.iso_skipped);
    return fmt::format("{} — {} entries", walk, snap.entries_seen);
}

}  // namespace

// One source's handoff to the engine's walk, the watch over it and what its
// result means for the run.
struct ScanRun::FolderStep {
    ScanRun& owner;
    Run& run;
    const ScanSource& source;
    std::uint64_t source_index;
    std::string root;
    std::string walk;
    std::int64_t folder_id;
    bool force_full;
    const ScanRunTimings& t = owner.timings_;

    core::Result<FolderEnd> operator()() {
        const auto& lib = *run.lib;
        // Counted before the walk, which can change the status of files. For the root "/m/Rock"
        // the first 8 characters of a path have to be "/m/Rock/", so "/m/Rock/Live" counts and
        // "/m/Rock2" does not; comparing with substr also keeps a % or _ in a folder name from
        // acting as a pattern. If the query fails the count stays 0, and complete() then does not
        // apply its empty-mount test.
        std::int64_t prior_present = 0;
        if (auto c = lib.read_conn()->query_int(
                "SELECT COUNT(*) FROM files f JOIN folders d ON d.id = f.folder_id WHERE f.status = "
                "'present' "
                "AND (d.path = ?1 OR substr(d.path, 1, length(?1) + 1) = ?1 || '/')",
                {root});
            c)
            prior_present = *c;
        VLOG_INFO(kTarget, "[local-core] scan source id={} root={} walk={}", source.id, root, walk);
        run.emit({{"phase", "enumerating"},
                  {"current_file", 0},
                  {"total_files", -1},
                  {"current_path", walk},
                  {"source_index", source_index},
                  {"sources_total", run.sources_total},
                  {"eta_ms", -1},
                  {"files_per_second", 0.0},
                  {"errors_count", 0}});
        // Has to come before the walk, since the supervisor's escalation does nothing for a run
        // without registered folders.
        run.supervisor->register_folder(folder_id);
        // The folder's tag reads start while it is still being walked: the
        // walk queues them batch by batch and the drain claims them as they come.
        engine::jobs::enroll_folder(*run.folder_set, folder_id);
        // The first source to get here starts the drain, and the later ones share it.
        if (!run.drain) run.spawn_drain();
        for (std::uint32_t attempt = 1; attempt <= t.handoff_attempts; ++attempt) {
            if (attempt > 1)
                VLOG_WARN(kTarget, "[local-core] retrying folder scan handoff for {} (attempt {})", walk,
                          attempt);
            // A phase left over from an earlier walk would be read by the watch as this walk's, so
            // it is set back before the worker starts.
            owner.scan_progress_.mark_idle();
            run.reading->on_folder_scan_start();
            auto worker = std::make_unique<engine_walk_worker>(
                lib, owner.scan_progress_, run.engine->io_helpers(), folder_id, force_full, run.relinker,
                owner.phase_totals_, run.walk_artwork, run.art_cache, owner.heartbeat_,
                owner.state_.pacing());
            // Blocks until the walk answers, stalls, is cancelled or is force-finalized. For a
            // cancel after the walk was seen to run, the recovery below still tries to get a
            // record.
            Watch w = watch(*worker->worker);
            // Result recovery: a walk that reported its end gets time to answer,
            // then the catalog's latest finished scan run stands in for it.
            if (!w.result && !w.forced && w.walk_seen) {
                w.result = worker->worker->await_result(t.result_wait);
                if (!w.result) w.result = recover_from_catalog(false);
            }
            // Done before the result is judged. A worker that does not end within walk_join moves
            // to the straggler list of the ScanRun and may still be walking while the steps below
            // go on; the result was taken out of it already.
            join_walk_worker(std::move(worker->worker), t.walk_join, walk, owner.stragglers_);
            if (w.result) {
                // An error answered by the engine ends the whole scan, without a retry and without
                // going on to other sources. No event is sent here; the destructor of the Run
                // sends the closing one.
                if (!*w.result)
                    return core::fail(fmt::format("failed to start local-core scan for {}: {}", root,
                                                  w.result->error().text()));
                complete(**w.result, w.stall_flagged, prior_present);
                if (w.stall_flagged) clear_stall_cancel();
                return FolderEnd::Scanned;
            }
            if (w.forced) {
                VLOG_ERROR(kTarget, "[local-core] {} — proceeding with partial scan_run if available",
                           w.stop_reason.empty() ? "walk interrupted" : w.stop_reason);
                // The watch gave up, so the latest record in the catalog stands in for the result,
                // whatever its status. classify_walk_outcome reports a record that is not
                // "complete" as "walked".
                if (auto r = recover_from_catalog(true); r && *r) {
                    complete(**r, w.stall_flagged, prior_present);
                    if (w.stall_flagged) clear_stall_cancel();
                    return FolderEnd::Scanned;
                }
                ++run.errors_count;
                // Lowers the cancel that storage_stall raised. A cancel from the user, a
                // force-finalize or a reconcile stall is left raised here.
                if (w.stall_flagged) clear_stall_cancel();
                if (attempt == t.handoff_attempts) return FolderEnd::Skipped;
                continue;
            }
            // Comes before the test for the last attempt, so that a cancelled walk is neither
            // tried again nor counted as an error.
            if (owner.scan_progress_.cancel_requested()) return FolderEnd::Cancelled;
            if (attempt == t.handoff_attempts) {
                VLOG_ERROR(
                    kTarget,
                    "[local-core] folder scan handoff failed for {} after {} attempts — skipping folder",
                    walk, t.handoff_attempts);
                ++run.errors_count;
                return FolderEnd::Skipped;
            }
        }
        return FolderEnd::Skipped;
    }

  private:
    struct engine_walk_worker {
        std::unique_ptr<WalkWorker> worker;
        // The thread can outlast both the step and the run, so the closure holds nothing of
        // theirs. Folder number and flag are copied, and the artwork hooks, probe cache and
        // heartbeat are held through shared pointers. The library, progress object, totals and
        // pacing are references and the relinker is a plain pointer; what they refer to must stay
        // alive until the worker ends.
        engine_walk_worker(const engine::db::LocalLibrary& lib, engine::scanner::ScanProgress& progress,
                           engine::scanner::IoHelpers io, std::int64_t folder, bool force,
                           engine::jobs::FolderMoveRelinker* relinker,
                           engine::scanner::ScanPhaseTotals& totals,
                           std::shared_ptr<const engine::scanner::WalkArtworkHooks> artwork,
                           std::shared_ptr<engine::scanner::WalkArtProbeCache> art_cache,
                           std::shared_ptr<engine::scanner::FinalizeHeartbeat> heartbeat,
                           const engine::scanner::ScanPacing& pacing)
            : worker(std::make_unique<WalkWorker>([&lib, &progress, io, folder, force, relinker, &totals,
                                                   artwork, art_cache, heartbeat, &pacing] {
                  engine::jobs::FolderScanOptions options;
                  options.relinker = relinker;
                  options.totals = &totals;
                  // A plain pointer, valid because the closure owns the shared pointer for as long
                  // as start_scan runs.
                  options.artwork = artwork.get();
                  options.art_cache = art_cache;
                  options.heartbeat = heartbeat;
                  options.pacing = &pacing;
                  return engine::jobs::start_scan(lib, progress, io, folder, force, options);
              })) {}
    };

    // How the watch ended. With a result, the walk answered. With forced set, the watch gave up
    // and stop_reason says why. With neither, the scan was cancelled. stall_flagged marks a
    // storage stall, whose cancel the step has to lower again, and walk_seen says that this walk
    // showed a phase of its own.
    struct Watch {
        std::optional<WalkResult> result;
        bool forced = false;
        bool walk_seen = false;
        bool stall_flagged = false;
        std::string stop_reason;
    };

    // A stall is this source's own trouble: once its partial result is kept,
    // the cancel it raised to stop the walk must not end the healthy sources.
    void clear_stall_cancel() { owner.scan_progress_.clear_cancel(); }

    // Returns the folder's latest scan record as if the walk had answered with it, or nothing when
    // the lookup fails or there is no record. The flag affects the log alone.
    std::optional<WalkResult> recover_from_catalog(bool forced) {
        auto row = run.lib->latest_scan_run(folder_id);
        if (!row) {
            VLOG_WARN(kTarget, "[local-core] folder scan_run DB lookup failed for folder_id={}: {}",
                      folder_id, row.error().text());
            return std::nullopt;
        }
        if (!*row) return std::nullopt;
        if (!forced)
            VLOG_INFO(kTarget,
                      "[local-core] recovered scan_run id={} status={} for folder_id={} from DB after walk "
                      "terminal",
                      (*row)->id, (*row)->status, folder_id);
        return WalkResult(**row);
    }

    // Polls the walk until there is something to act on. Each round looks for a result, then for a
    // force-finalize, then for a cancel, then for a stall in the current phase, and then publishes
    // progress and waits up to one poll for the result. Two timers run apart, because a walk and a
    // reconcile show progress in different ways.
    Watch watch(WalkWorker& worker) {
        Watch w;
        using Clock = std::chrono::steady_clock;
        auto now = Clock::now();
        std::optional<std::pair<std::uint64_t, std::string>> walk_reading;
        auto walk_since = now;
        // Reconcile progress: the last processed count (none: not reconciling).
        bool reconciling = false;
        std::uint64_t reconcile_reading = 0;
        auto reconcile_since = now;
        auto heartbeat_at = now;
        bool complete_reported = false;
        for (;;) {
            if ((w.result = worker.try_result())) return w;
            // Each round counts as progress, so the supervisor's idle limit does not strike during
            // a watched walk. A walk that hangs is found by the stall limits below.
            run.touch();
            // Raised by the supervisor after repeated force-fails that changed nothing. The
            // message goes out once per run, and the watch carries on.
            if (owner.backoffs_.scan_stuck().load() && !run.stuck_reported) {
                VLOG_ERROR(kTarget, "[local-core] {}", "Scan stuck — restart Velmora");
                run.emit({{"phase", "scan_stuck"},
                          {"error", "Scan stuck — restart Velmora"},
                          {"source_index", source_index},
                          {"sources_total", run.sources_total}});
                run.stuck_reported = true;
            }
            // Tested before the cancel flag, because the supervisor raises both; the other order
            // would take a forced stop for a plain cancel.
            if (run.supervisor->force_finalize()) {
                owner.scan_progress_.request_cancel();
                w.stop_reason = "scan force-finalize requested";
                w.forced = true;
                return w;
            }
            if (owner.scan_progress_.cancel_requested()) {
                owner.scan_progress_.request_cancel();
                return w;
            }
            const auto snap = owner.scan_progress_.snapshot();
            now = Clock::now();
            if (snap.phase == "walk") {
                w.walk_seen = true;
                std::pair<std::uint64_t, std::string> reading{snap.entries_seen, snap.current_path};
                // A change of the entry count or of the current path restarts the timer, so a
                // large folder that keeps the same path for long is not a stall while its count
                // still rises. Both have to stand still for walk_stall.
                if (!walk_reading || *walk_reading != reading) {
                    walk_reading = reading;
                    walk_since = now;
                } else if (now - walk_since >= t.walk_stall) {
                    storage_stall(w, snap);
                    return w;
                }
            }
            if (snap.phase == "commit") w.walk_seen = true;
            if (snap.phase == "reconcile") {
                w.walk_seen = true;
                // Only a higher count restarts this timer. A new path alone does not, since the
                // count is the measure of the files handled in this phase.
                if (!reconciling || snap.entries_seen > reconcile_reading) {
                    reconciling = true;
                    reconcile_reading = snap.entries_seen;
                    reconcile_since = now;
                } else if (now - reconcile_since >= t.reconcile_stall) {
                    reconcile_stall(w, snap, now - reconcile_since);
                    return w;
                }
            } else if (snap.phase != "done") {
                // Leaving the phase forgets the old count, so that a later reconcile that starts
                // again from 0 is not measured against it. "done" is left out, as nothing follows
                // it that needs a new start.
                reconciling = false;
            }
            // Without walk_seen, a "done" left from an earlier walk could be announced as the end
            // of this one.
            if (snap.phase == "done" && w.walk_seen) {
                if (!complete_reported) {
                    VLOG_INFO(
                        kTarget,
                        "[local-core] walk complete phase=done walk_entries={} audio_files={} — one counter, "
                        "awaiting scan result",
                        snap.entries_seen, snap.audio_files);
                    run.emit({{"phase", "done"},
                              {"walk_finished", true},
                              {"current_file", snap.entries_seen},
                              {"total_files", std::max<std::uint64_t>(snap.entries_seen, 1)},
                              {"walk_entries", snap.entries_seen},
                              {"entries_seen", snap.entries_seen},
                              {"entries_found", snap.entries_seen},
                              {"audio_files", snap.audio_files},
                              {"current_path", walk},
                              {"source_index", source_index},
                              {"sources_total", run.sources_total},
                              {"eta_ms", 0},
                              {"files_per_second", 0.0},
                              {"errors_count", 0}});
                }
                // The phase turns to "done" before the answer arrives, so the answer is looked for
                // again here, and otherwise the loop goes on. The flag set next keeps the
                // announcement from being repeated.
                if ((w.result = worker.try_result())) return w;
                complete_reported = true;
            }
            // Concerns the log alone; the page gets its event every round.
            if (now - heartbeat_at >= t.heartbeat) {
                if (snap.phase == "reconcile")
                    VLOG_INFO(kTarget, "[local-core] reconcile heartbeat processed={}/{} removed_phase={}",
                              snap.entries_seen, snap.audio_files, snap.current_path);
                else
                    VLOG_INFO(
                        kTarget,
                        "[local-core] walk heartbeat phase={} path={} entries={} audio={} iso_skipped={}",
                        snap.phase, snap.current_path, snap.entries_seen, snap.audio_files, snap.iso_skipped);
                heartbeat_at = now;
            }
            const bool in_reconcile = snap.phase == "reconcile";
            // The total is -1, meaning not known, during the walk. In a reconcile with a known
            // number of audio files that number is the total, so that 120 of 800 can be shown.
            run.emit({{"phase", in_reconcile ? "reconciling" : "enumerating"},
                      {"current_file", snap.entries_seen},
                      {"total_files", in_reconcile && snap.audio_files != 0
                                          ? static_cast<std::int64_t>(snap.audio_files)
                                          : std::int64_t(-1)},
                      {"walk_entries", snap.entries_seen},
                      {"entries_seen", snap.entries_seen},
                      {"audio_files", snap.audio_files},
                      {"current_path", walk_text(walk, snap)},
                      {"source_index", source_index},
                      {"sources_total", run.sources_total},
                      {"eta_ms", -1},
                      {"files_per_second", 0.0},
                      {"errors_count", 0}});
            // Waits one poll, or less when the result comes.
            if ((w.result = worker.await_result(t.watch_poll))) return w;
        }
    }

    void storage_stall(Watch& w, const engine::scanner::ScanProgressSnapshot& snap) {
        const auto message = fmt::format("Storage isn't responding at {}", snap.current_path);
        w.stop_reason = message;
        VLOG_ERROR(kTarget, "[local-core] {}", message);
        core::write_diagnostic_event("error", "library", message,
                                     core::Json{{"entries", snap.entries_seen}, {"phase", snap.phase}});
        run.emit({{"phase", "storage_stall"},
                  {"error", message},
                  {"storage_stall_path", snap.current_path},
                  {"source_index", source_index},
                  {"sources_total", run.sources_total},
                  {"errors_count", 1}});
        const auto n = owner.backoffs_.record_storage_stall(source.id, snap.current_path);
        // The literal 2 equals the registry's default threshold. The registry makes its own
        // comparison to set the backoff; this one only chooses whether to log it.
        if (n > 2)
            VLOG_WARN(kTarget, "[local-core] source id={} hit {} storage stalls — session backoff scheduled",
                      source.id, n);
        // Asks the walk to stop. The flag is shared by the whole scan, so stall_flagged records
        // that this source raised it, and the step lowers it before the next source.
        owner.scan_progress_.request_cancel();
        w.stall_flagged = true;
        w.forced = true;
    }

    // Treated as trouble with the catalog's write lock and not with the storage. The source's
    // stall count is therefore not raised, and stall_flagged stays false, so the step leaves the
    // cancel in place.
    void reconcile_stall(Watch& w, const engine::scanner::ScanProgressSnapshot& snap,
                         std::chrono::steady_clock::duration idle) {
        const auto total = std::max<std::uint64_t>(snap.audio_files, 1);
        const auto message = fmt::format(
            "reconcile stalled after {}s at {}/{} — possible write-lock contention",
            std::chrono::duration_cast<std::chrono::seconds>(idle).count(), snap.entries_seen, total);
        w.stop_reason = message;
        VLOG_ERROR(kTarget, "[local-core] {}", message);
        core::write_diagnostic_event(
            "error", "library", message,
            core::Json{{"entries", snap.entries_seen}, {"total", snap.audio_files}, {"phase", snap.phase}});
        run.emit({{"phase", "error"},
                  {"error", message},
                  {"current_file", snap.entries_seen},
                  {"total_files", -1},
                  {"current_path", walk},
                  {"source_index", source_index},
                  {"sources_total", run.sources_total},
                  {"eta_ms", 0},
                  {"files_per_second", 0.0},
                  {"errors_count", 1}});
        owner.scan_progress_.request_cancel();
        w.forced = true;
    }

    void complete(const engine::db::ScanRunRecord& record, bool stall_flagged, std::int64_t prior_present) {
        // A catalog with 1200 present files under the root and a walk that found 0 is refused: the
        // source is marked offline and neither its folder nor its record reaches finish_run. A
        // source that had no files before is an ordinary empty folder and is accepted.
        if (record.files_found == 0 && prior_present >= 1) {
            record_walk_zero_files_on_populated_source(owner.sources_, owner.status_store_, owner.nas_wake_,
                                                       source.id, root, prior_present);
            ++run.errors_count;
            return;
        }
        // The two lists grow together. finish_run queries the catalog by the folder ids and takes
        // its totals from the outcomes, so an entry in one without the other would make the sums
        // disagree.
        run.folder_ids.push_back(folder_id);
        run.outcomes.push_back({source.id, root, record});
        if (owner.walk_state_)
            if (auto st = owner.walk_state_->record_source_walk_outcome(source.id, root, record.files_found,
                                                                        record.status, stall_flagged);
                !st)
                VLOG_WARN(kTarget, "[local-core] record walk outcome failed source_id={}: {}", source.id,
                          st.error().message);
    }
};

core::Result<ScanSummary> ScanRun::run_scan_orchestrator(const std::vector<ScanSource>& sources,
                                                         bool force_full) {
    // Gives each source a new start and resets the stuck flag and the miss count, so that trouble
    // in an earlier run does not count against this one.
    backoffs_.clear_session_backoffs();
    stragglers_.reap_finished();
    // Built before the lock is taken, so that each return below, also the refusal, passes through
    // its destructor. It raises active_runs from here on.
    Run run(*this);
    run.sources_total = sources.empty() ? 1 : sources.size();

    // The earlier check only probed the lock. Between the probe and this line another process may
    // have started a scan, and the acquire settles which of them runs.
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
    run.engine = *engine;
    run.lib = &lib;
    run.reading = &reading;
    run.relinker = &(*engine)->content_relink();
    // The hooks are copied into shared ownership because a straggling walk may still use them
    // after the run has ended.
    if (const auto* hooks = (*engine)->walk_artwork())
        run.walk_artwork = std::make_shared<const engine::scanner::WalkArtworkHooks>(*hooks);
    // Tag reading is the one job kind handled during the scan. Artwork and hash jobs wait for the
    // background drain, so they do not hold up the albums.
    run.handlers.emplace(engine::jobs::JobHandlers{
        .io = (*engine)->io_helpers(),
        .read_tags = engine_job_handler<engine::tags::ReadTagsJobHandler>(*engine, reading.jobs()),
        .pacing = &state_.pacing()});
    // Scan-wide state is reset however the run ends (after the run's guard).
    struct Finish {
        engine::tags::TagReading& reading;
        engine::scanner::ScanProgress& progress;
        ~Finish() {
            reading.on_scan_end();
            progress.mark_idle();
            progress.reset();
            engine::db::clear_active_scan_runs();
        }
    };
    std::optional<Finish> finish;
    finish.emplace(Finish{reading, scan_progress_});
    run.supervisor =
        std::make_unique<ScanSupervisor>(lib, backoffs_, *heartbeat_, scan_progress_, timings_.supervisor);
    run.supervisor->touch();

    std::vector<std::string> paths, roots;
    // paths lists roots and partial scan folders for the sync, while roots has the source roots
    // alone and is what the choice of the worker count looks at.
    for (const auto& s : sources) {
        paths.push_back(s.path);
        roots.push_back(s.path);
        if (s.scan_path) paths.push_back(*s.scan_path);
    }
    run.parallel_workers =
        timings_.parallel_workers ? timings_.parallel_workers : engine::scanner::scan_parallelism(lib, roots);
    if (auto synced = sync_local_core_folders(core_, sources_, paths); !synced)
        return run.error(fmt::format("failed syncing active source paths: {}", synced.error().message));
    auto active = read_active_sources_file(core_.local_core_sources_path());
    if (!active) return run.error(active.error().message);
    const std::unordered_set<std::string> active_paths(active->active_paths.begin(),
                                                       active->active_paths.end());

    // Removes the counts of an earlier scan, so that the timings scan_sources returns belong to
    // this run.
    scan_progress_.reset();
    phase_totals_.reset();
    reading.on_scan_start();

    std::uint64_t source_index = 0;
    auto folders = lib.list_folders();
    if (!folders) return run.error(folders.error().text());
    // A failure to load the list does not end the scan; the offline test in the loop is then left
    // out.
    auto configured = sources_.load_library_sources();

    for (const auto& source : sources) {
        // Raised before the checks, so a skipped source still takes its number and the page sees
        // positions from 1 to sources_total.
        ++source_index;
        // A path that cannot be used counts as an error. A source that is backed off, offline or
        // not active is an expected case and is listed as skipped without one.
        auto skip = [&](bool count_error) {
            run.skipped.push_back(source.id);
            if (count_error) ++run.errors_count;
        };
        if (backoffs_.session_backoff_active(source.id)) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: storage stall backoff active this session",
                      source.id);
            if (auto detail = backoffs_.session_backoff_detail(source.id))
                run.emit({{"phase", "storage_stall"},
                          {"error", *detail},
                          {"source_index", source_index},
                          {"sources_total", run.sources_total},
                          {"storage_stall_backoff", true}});
            skip(false);
            continue;
        }
        if (configured) {
            bool offline = false;
            for (const auto& e : *configured)
                if (e.id == source.id) {
                    offline = e.status == "offline" || e.status == "unmounted";
                    break;
                }
            if (offline) {
                VLOG_INFO(kTarget, "[local-core] skip unmounted source id={} path={}", source.id,
                          source.path);
                skip(false);
                continue;
            }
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
        // An empty list of active paths admits every source. Otherwise the root has to lie within
        // at least one of them.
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
            // Compared after both paths were normalized, so that a scan path with dots in it
            // cannot lead the walk out of its source.
            if (!path_within_library_root(walk.string(), root.string())) {
                VLOG_WARN(kTarget, "[local-core] skip source id={}: scan path '{}' not under root '{}'",
                          source.id, walk.string(), root.string());
                skip(true);
                continue;
            }
        }
        // The error code overload does not throw, so a path that cannot be reached is skipped like
        // one that is not a directory.
        if (!fs::is_directory(walk, ec)) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: {} is not a directory: {}", source.id,
                      source.scan_path ? "scan path" : "root", walk.string());
            skip(true);
            continue;
        }
        std::optional<std::int64_t> folder_id;
        // Compares normalized forms, so that "/m/a/../b" finds the folder stored as "/m/b" instead
        // of adding it a second time.
        for (const auto& f : *folders)
            if (fs::path(f.path).lexically_normal() == walk.lexically_normal()) folder_id = f.id;
        if (!folder_id) {
            auto added = lib.add_folder(walk, std::nullopt);
            if (!added)
                return core::fail(
                    fmt::format("failed to add folder {}: {}", walk.string(), added.error().text()));
            folder_id = added->id;
        }
        // We hold the scan lock: a tag read of this folder still marked
        // running belongs to a scanner that is gone (killed mid-drain).
        if (auto r = engine::jobs::reclaim_folder_read_tags_claims(lib, *folder_id); !r)
            VLOG_WARN(kTarget, "[local-core] reclaim of folder {} tag reads failed: {}", *folder_id,
                      r.error().text());
        FolderStep step{*this,         run,           source,     source_index,
                        root.string(), walk.string(), *folder_id, force_full};
        auto end = step();
        // No event was sent for this error; the closing one comes from the destructor of the Run.
        if (!end) return std::unexpected(end.error());
        if (*end == FolderEnd::Cancelled) {
            scan_progress_.reset();
            run.emit({{"phase", "cancelled"},
                      {"current_file", 0},
                      {"total_files", -1},
                      {"current_path", walk.string()},
                      {"eta_ms", 0},
                      {"files_per_second", 0.0},
                      {"errors_count", 0}});
            // A cancelled walk is a result and not an error: the caller gets a degraded summary
            // with the totals of the sources finished before it.
            return run.summary(true, "cancelled during walk", std::nullopt, force_full);
        }
    }

    // Reached when each source was skipped or refused. A source refused for an empty mount appears
    // in the error count and not among the skipped. An empty source list is no error and goes on
    // to finish_run.
    if (!sources.empty() && run.outcomes.empty())
        return run.error(
            fmt::format("no folders could be scanned: {} skipped, {} path error(s). Check that the NAS is "
                        "mounted and folders "
                        "exist.",
                        run.skipped.size(), run.errors_count));
    return finish_run(run, force_full);
}

// Turns the walks' records into a finished catalog and one report. The order is: drain the tag
// reads, stop the drain, wait for quiet, retry, materialize, account, report, repair. It returns
// early with a degraded summary when the jobs do not settle or the user cancels.
core::Result<ScanSummary> ScanRun::finish_run(Run& run, bool force_full) {
    const auto& lib = *run.lib;
    const auto& folders = run.folder_ids;
    std::int64_t walk_files = 0, unchanged = 0;
    // Adds up in 64 bits and leaves out counts below 1, so that a negative number in one record
    // cannot reduce the total of the others.
    for (const auto& o : run.outcomes) {
        if (o.record.files_found >= 1) walk_files += o.record.files_found;
        if (o.record.files_skipped >= 1) unchanged += o.record.files_skipped;
    }

    // K. Walk summary.
    if (!folders.empty() && !scan_progress_.cancel_requested()) {
        std::map<std::int64_t, std::int64_t> runs;
        for (const auto& o : run.outcomes) runs[o.record.folder_id] = o.record.id;
        engine::db::set_active_scan_runs(runs);
        std::uint64_t pending = 0;
        if (auto n = engine::jobs::pending_job_count_for_folders(lib, folders)) pending = *n;
        // The drain has been working since the first walk, so an empty queue can also mean that
        // the jobs were queued and are already done. Its counts tell the two cases apart.
        const std::uint64_t drained = run.drain ? run.drain->processed() + run.drain->failed() : 0;
        if (walk_files >= 1 && pending == 0 && drained == 0) {
            if (unchanged >= walk_files) {
                VLOG_INFO(kTarget,
                          "[local-core] walk found {} file(s), all {} unchanged — no tag-read jobs needed",
                          walk_files, unchanged);
                run.emit({{"phase", "done"},
                          {"walk_finished", true},
                          {"walk_files_found", walk_files},
                          {"terminal_files", walk_files},
                          {"current_file", walk_files},
                          {"total_files", walk_files},
                          {"skipped_count", unchanged},
                          {"jobs_queued", 0},
                          {"current_path", ""},
                          {"source_index", run.sources_total},
                          {"sources_total", run.sources_total},
                          {"eta_ms", 0},
                          {"files_per_second", 0.0},
                          {"errors_count", 0}});
            } else if (tag_reads_completed(lib, folders, walk_files) < walk_files - unchanged) {
                // No job is queued and none was handled, yet files still wait for a read. With
                // 1000 files walked, 400 unchanged and 450 open reads, 550 are complete where at
                // least 600 should be, so the jobs cannot have been stored and a drain would have
                // nothing to work on.
                const auto message = fmt::format(
                    "Walk found {} file(s) but tag-read jobs could not be queued — a SQLite error occurred "
                    "during "
                    "the walk phase (often a schema mismatch or locked database, not disk space). Restart "
                    "Velmora; "
                    "if it persists, use Settings → Repair Local Library.",
                    walk_files);
                VLOG_ERROR(kTarget, "[local-core] {}", message);
                run.emit({{"phase", "error"},
                          {"error", message},
                          {"current_file", 0},
                          {"total_files", walk_files},
                          {"skipped_count", unchanged},
                          {"jobs_queued", 0},
                          {"current_path", ""},
                          {"eta_ms", 0},
                          {"files_per_second", 0.0},
                          {"errors_count", 1}});
                return core::fail(message);
            }
        }

        // L. Tag-read drain over the scan's own folders only.
        if (tag_reads_pending(lib, folders, walk_files)) {
            // The usual case is a drain already running from the walk phase; then this part only
            // waits for it.
            const bool overlap = run.drain != nullptr;
            VLOG_INFO(kTarget,
                      "[local-core] continuous tag-read drain — walk_files={} terminal_files={} folders={} "
                      "parallel_workers={} overlap={}",
                      walk_files, tag_reads_completed(lib, folders, walk_files), folders.size(),
                      run.parallel_workers, overlap);
            if (!run.drain) run.spawn_drain();
            const auto ids = folders;
            const auto deadline = std::chrono::steady_clock::now() + timings_.drain_wait;
            const auto drain_started = std::chrono::steady_clock::now();
            bool cancelled = false;
            // Leaves on a cancel, on a force-finalize, when the work is finished or when
            // drain_wait has passed. Only the cancel returns from the method; after the others the
            // barrier below judges whether the jobs have settled.
            for (;;) {
                if (scan_progress_.cancel_requested()) {
                    cancelled = true;
                    break;
                }
                if (run.supervisor->force_finalize()) break;
                auto q = engine::jobs::fail_jobs_over_watchdog_budget(lib, ids, timings_.jobs);
                // A true answer from the job check is not enough. A job may still be in flight or
                // its result may wait for the writer, so both of those counts have to be 0 too.
                if (q && *q && run.drain->inflight() == 0 && run.drain->writer_pending() == 0) break;
                if (std::chrono::steady_clock::now() >= deadline) break;
                const auto processed = static_cast<std::int64_t>(run.drain->processed());
                const double secs =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_started).count();
                run.emit({{"phase", "scanning"},
                          {"walk_files_found", walk_files},
                          {"current_file", processed},
                          {"total_files", std::max<std::int64_t>(walk_files - unchanged, 1)},
                          {"skipped_count", unchanged},
                          {"current_path", ""},
                          {"source_index", run.sources_total},
                          {"sources_total", run.sources_total},
                          {"files_per_second", secs > 0 ? processed / secs : 0.0},
                          {"parallel_workers", run.parallel_workers},
                          {"errors_count", run.drain->failed()}});
                std::this_thread::sleep_for(timings_.drain_poll);
            }
            // Read before stop_drain, which destroys the drain together with its counts.
            run.processed = static_cast<std::int64_t>(run.drain->processed());
            run.drain_errors += run.drain->failed();
            auto albums = count_catalog_albums(lib);
            VLOG_INFO(kTarget,
                      "[local-core] continuous tag-read drain complete — albums={} processed_tags={}",
                      albums ? *albums : 0, run.processed);
            if (cancelled) {
                // The workers stop before the event is put together, so that its number of
                // finished files no longer moves.
                run.stop_drain();
                run.emit({{"phase", "cancelled"},
                          {"walk_files_found", walk_files},
                          {"terminal_files",
                           std::max<std::int64_t>(tag_reads_completed(lib, folders, walk_files), 0)},
                          {"current_path", ""},
                          {"eta_ms", 0},
                          {"files_per_second", 0.0},
                          {"errors_count", run.drain_errors}});
                scan_progress_.reset();
                return run.summary(true, "cancelled during tag-read drain", std::nullopt, force_full);
            }
        } else if (walk_files >= 1 && unchanged >= walk_files) {
            VLOG_INFO(kTarget, "[local-core] all {} walk file(s) unchanged — no tag-read drain needed",
                      walk_files);
        }
    }
    // Ends a run that was cancelled before any folder was accepted. With accepted folders a cancel
    // skips the drain above but still passes through the settling and materializing below, and
    // ends at the first phase_progress call, so that what was read is not left half stored.
    if (scan_progress_.cancel_requested() && folders.empty()) {
        scan_progress_.reset();
        run.emit({{"phase", "cancelled"},
                  {"current_file", 0},
                  {"total_files", -1},
                  {"current_path", ""},
                  {"eta_ms", 0},
                  {"files_per_second", 0.0},
                  {"errors_count", 0}});
        return run.summary(true, "cancelled during walk", std::nullopt, force_full);
    }

    // M. Settle.
    std::optional<engine::scanner::ScopedPhaseTime> settle_time;
    // Held in an optional so that the measured span can end before the function does; the reset
    // below books it as the settling time.
    settle_time.emplace(&phase_totals_, &engine::scanner::ScanPhaseTotals::quiescence_ns);
    run.errors_count += run.drain_errors;
    {
        // The same sums as at the top, this time clamped to 32 bits, because the events and the
        // summary carry them in that width.
        std::uint32_t found = 0, skipped = 0, changed = 0;
        for (const auto& o : run.outcomes) {
            found = sat_add(found, std::max<std::int64_t>(o.record.files_found, 0));
            skipped = sat_add(skipped, std::max<std::int64_t>(o.record.files_skipped, 0));
            changed =
                sat_add(changed, std::max<std::int64_t>(o.record.files_added + o.record.files_updated, 0));
        }
        run.walk_files_found = found;
        run.files_skipped = skipped;
        run.files_new_or_changed = changed;
    }
    // The workers have to be gone before the barrier looks at the jobs; otherwise they could go on
    // claiming new ones while it waits for quiet.
    run.stop_drain();
    bool unstable = false;
    if (!folders.empty()) {
        // A force-finalize means that the catalog was already found stuck, so the wait is left out
        // and the run goes straight to the degraded exit.
        if (run.supervisor->force_finalize()) {
            VLOG_WARN(kTarget,
                      "[local-core] force-finalize — skipping drain quiescence barrier (bounded write path)");
            unstable = true;
        } else {
            unstable = engine::jobs::post_scan_quiescence_barrier(
                lib, folders, nullptr, *run.supervisor->scan_generation(), timings_.barrier, timings_.jobs);
        }
    }

    settle_time.reset();

    // N. Degraded exit.
    auto notify = [this](const char* reason) {
        if (events_) events_->notify_catalog_changed(reason);
    };
    if (unstable) {
        // The flag is read again, so that a force-finalize raised during the barrier is named as
        // the reason instead of a time-out.
        const std::string reason = run.supervisor->force_finalize()
                                       ? "force-finalize requested"
                                       : "drain quiescence timeout or unstable barrier";
        degraded_materialize_repair(
            lib, run.reading->materializer(), folders, *run.supervisor, reason, *run.handlers, timings_.retry,
            [&] { notify("degraded_materialize_repair"); }, &phase_totals_);
        // Counted once for the event and the summary. After the repair the run ends here:
        // freshness, accounting, repairs and the completion calls are not reached, so unsettled
        // folders are not recorded as finished.
        auto albums = count_catalog_albums(lib);
        run.emit_degraded_scan_complete(reason, albums ? *albums : 0);
        run.supervisor->stop();
        return run.summary(true, reason, albums ? *albums : 0, force_full);
    }

    // O. Retries, materialization and freshness.
    for (auto kind : {RetryPassKind::RefusedCommit, RetryPassKind::Timeout, RetryPassKind::TagError}) {
        // A retry pass can take long, so the idle time starts anew before each one. The passes run
        // one after the other in the order given above.
        run.touch();
        retry_pass(kind, lib, folders, *run.supervisor, timings_.retry_workers, *run.handlers, timings_.retry,
                   &phase_totals_);
    }
    // Bounded steps first: each one is progress the supervisor sees, and the
    // page gets albums before the sweep ends.
    engine::db::forget_active_scan_runs(folders);
    std::optional<engine::scanner::ScopedPhaseTime> materialize_time;
    materialize_time.emplace(&phase_totals_, &engine::scanner::ScanPhaseTotals::materialize_ns);
    // Repeats the bounded step until it reports 0. A cancel or a force-finalize ends the loop
    // early, and the sweep below still runs.
    for (;;) {
        run.touch();
        if (scan_progress_.cancel_requested() || run.supervisor->force_finalize()) break;
        if (incremental_materialize(run.reading->materializer(), folders, "post-scan",
                                    [&] { notify("incremental_materialize"); }) == 0)
            break;
    }
    run.touch();
    std::vector<std::pair<std::int64_t, std::string>> stale;
    for (const auto& o : run.outcomes) stale.emplace_back(o.record.folder_id, o.record.started_at);
    run_materialization_sweep(lib, run.reading->materializer(), folders, "post-scan", &stale, local_art_);
    materialize_time.reset();
    for (std::size_t i = 0; i < run.outcomes.size(); ++i) {
        const auto id = run.outcomes[i].record.folder_id;
        auto path = lib.read_conn()->query_value("SELECT path FROM folders WHERE id = ?1", {id});
        // A failed query, a missing row and a value that is not text all leave the folder without
        // a freshness mark, and the loop goes on.
        if (!path || !*path || !std::holds_alternative<std::string>(**path)) continue;
        if (auto st = engine::scanner::commit_freshness_after_scan(lib, run.engine->io_helpers(), id,
                                                                   std::get<std::string>(**path));
            !st)
            VLOG_WARN(kTarget, "[local-core] post-scan freshness commit skipped for folder {}: {}", id,
                      st.error().text());
    }

    // P. Accounting.
    if (auto resolved = engine::db::resolve_scan_skips_for_indexed_files(lib); resolved && *resolved > 0)
        VLOG_INFO(kTarget,
                  "[local-core] set-aside accounting: {} recovered skip(s) excluded from user-facing count",
                  *resolved);
    // From here on the figures are complete enough for the epilogue to send the stored report,
    // once there is one.
    run.accounting_reached = true;
    std::uint64_t failed = 0;
    for (const auto& o : run.outcomes) failed += std::max<std::int64_t>(o.record.files_failed, 0);
    // The drain's failures were added at the settle step, so that only the files the walks failed
    // on are missing.
    run.errors_count += failed;
    std::vector<std::int64_t> scope;
    if (auto s = engine::db::album_ids_for_folders(lib, folders))
        scope = *s;
    else
        VLOG_WARN(kTarget, "[local-core] post-scan album scope query failed: {}", s.error().text());
    VLOG_INFO(kTarget, "[local-core] post-scan scoped repairs: {} album(s) in {} scanned folder(s)",
              scope.size(), folders.size());

    // Q. Finalize and reconcile.
    const auto files_found = static_cast<std::int64_t>(run.walk_files_found);
    run.emit({{"phase", "finalize"},
              {"walk_files_found", files_found},
              {"terminal_files", std::max<std::int64_t>(tag_reads_completed(lib, folders, files_found), 0)},
              {"skipped_count", run.files_skipped},
              {"source_index", run.sources_total},
              {"sources_total", run.sources_total},
              {"current_path", ""},
              {"eta_ms", 0},
              {"files_per_second", 0.0},
              {"errors_count", run.errors_count}});
    engine::db::ScanReconciliation rec;
    if (auto r = engine::db::find_stranded_files(lib, folders, files_found, run.files_skipped,
                                                 static_cast<std::int64_t>(failed))) {
        rec = std::move(*r);
    } else {
        VLOG_WARN(kTarget, "[local-core] scan reconciliation query failed: {}", r.error().text());
        // A failed query is treated as a balanced account, so that a query error is not reported
        // as lost files.
        rec.expected = rec.accounted = files_found;
    }
    if (rec.delta != 0 || !rec.missing_files.empty()) {
        std::string ids;
        // Names 20 ids at most in the log, while all missing files are recorded below.
        for (std::size_t i = 0; i < rec.missing_files.size() && i < 20; ++i)
            ids += (i ? ", " : "") + std::to_string(rec.missing_files[i].first);
        VLOG_ERROR(
            kTarget,
            "[local-core] scan reconciliation FAILED: expected={} accounted={} delta={} pending_read={} "
            "missing_file_ids=[{}]",
            rec.expected, rec.accounted, rec.delta, rec.pending_read, ids);
        const auto detail = fmt::format("reconciliation delta={} expected={} accounted={} pending_read={}",
                                        rec.delta, rec.expected, rec.accounted, rec.pending_read);
        // Recorded before the set-aside counts are read, so that these files show up among them.
        if (auto g = engine::db::record_reconciliation_gaps(lib, rec.missing_files, detail); !g)
            VLOG_WARN(kTarget, "[local-core] failed to record reconciliation_gap skips: {}",
                      g.error().text());
    }
    // One of three points at which a cancel still ends the run. A returned summary has to be
    // passed on at once, because the closing event has been sent and the state cleared.
    if (auto done = run.phase_progress("reconciling_totals", force_full)) return *done;

    // R. Attention totals.
    const auto terminal = tag_reads_completed(lib, folders, files_found);
    // The first covers the whole catalog, including files set aside by earlier scans; the second
    // covers the records of this run. The page needs both, since an old problem is not news of
    // this scan.
    SetAsideCounts all, this_run;
    if (auto c = engine::db::scan_skip_category_counts(lib)) all = *c;
    {
        engine::db::IdList run_ids;
        for (const auto& o : run.outcomes) run_ids.push_back(o.record.id);
        if (auto c = engine::db::scan_skip_category_counts_for_runs(lib, run_ids)) this_run = *c;
    }
    const auto unresolved_total = sum(all);
    const auto set_aside_this_run = sum(this_run);
    // One percent of the files, but at least 50: 3000 files give 50 and 20000 give 200. It affects
    // the warning alone.
    const std::uint64_t threshold = files_found / 100 >= 51 ? files_found / 100 : 50;
    if (unresolved_total > threshold)
        VLOG_WARN(kTarget,
                  "[local-core] scan set-aside count unexpectedly high: count={} walk_files={} threshold={} "
                  "— possible "
                  "misclassification",
                  unresolved_total, files_found, threshold);
    // Found files minus unresolved ones, and at least the unchanged ones, which are indexed for
    // certain. With 1000 found, 900 unchanged and 30 unresolved it is 970; with 500 unresolved,
    // many from other folders, the difference is 500 and the result 900. The inner minimum keeps
    // the difference from going below 0.
    const std::int64_t indexed = std::max<std::int64_t>(
        run.files_skipped,
        files_found - static_cast<std::int64_t>(std::min<std::uint64_t>(unresolved_total, files_found)));
    std::int64_t outstanding = 0;
    if (auto c = engine::db::job_status_counts_for_folders(lib, folders)) outstanding = c->pending_or_running;
    const auto relinked_n = scan_progress_.relinked_file_count();
    VLOG_INFO(
        kTarget,
        "[local-core] scan complete: {} indexed, {} unchanged, {} files need attention (tag errors) — "
        "walk_files={} set_aside_this_run={} unresolved_total={} (unreadable={} tag_error={} timeout={} "
        "permission={} other={}) relinked_n={} outstanding={} wall_clock={:.1f}s",
        indexed, run.files_skipped, this_run.tag_error, files_found, set_aside_this_run, unresolved_total,
        all.unreadable, all.tag_error, all.timeout, all.permission, all.other, relinked_n, outstanding,
        elapsed_ms(run.started) / 1000.0);
    if (this_run.tag_error > 0)
        VLOG_INFO(kTarget, "[local-core] {} files need attention (tag errors) this run", this_run.tag_error);
    if (auto done = run.phase_progress("checking_attention_items", force_full)) return *done;
    const auto held_ms = engine::db::max_write_guard_held_ms();
    const auto loops = scan_progress_.loop_detected_count();
    // The first argument is false because an unstable run has left by the degraded exit before
    // this point.
    metrics_.record_scan_metrics(false, rec.delta, run.parallel_workers, set_aside_this_run, held_ms, loops);
    core::write_diagnostic_event("info", "library", "Local scan fleet metrics",
                                 core::Json{{"scan_post_scan_gated_unstable", false},
                                            {"scan_reconciliation_delta", rec.delta},
                                            {"scan_parallel_workers", run.parallel_workers},
                                            {"scan_set_aside_count", set_aside_this_run},
                                            {"scan_set_aside_total", unresolved_total},
                                            {"scan_write_guard_held_ms_max", held_ms},
                                            {"scan_loop_detected_count", loops}});

    // S. Report.
    auto albums_before = count_catalog_albums(lib);
    const std::uint32_t total_albums = albums_before ? *albums_before : 0;
    // The last point at which a cancel has effect; after it the run ends with the full report.
    if (auto done = run.phase_progress("counting_albums", force_full)) return *done;
    ScanTerminalReport report;
    std::int64_t files_error = 0;
    if (auto n = engine::db::error_file_count(lib)) files_error = *n;
    report.session_backoffs = backoffs_.session_backoffs_snapshot();
    if (auto a = engine::db::folder_issue_counts(lib, folders)) report.per_source_attention = std::move(*a);
    if (auto art = lib.artwork_source_counts()) {
        report.art_source_embedded = art->embedded;
        report.art_source_sidecar = art->folder;
        report.art_source_mirror = art->url_only;
        report.art_source_none = art->none;
    }
    report.relinked_n = relinked_n;
    report.walk_outcome = classify_walk_outcome(run.outcomes, force_full);
    // "cold" needs at least one new or changed file and no unchanged one. An empty scan with 0 of
    // both is "incremental".
    report.scan_mode = run.files_skipped == 0 && run.files_new_or_changed != 0 ? "cold" : "incremental";
    report.walk_files_found = files_found;
    report.terminal_files = terminal;
    report.reconciliation_delta = rec.delta;
    report.current_file = run.processed;
    report.total_albums = total_albums;
    report.total_tracks = run.walk_files_found;
    report.skipped_count = run.files_skipped;
    // A plain sum of three counts: 4 files with an error status, 3 run errors and 2 files set
    // aside in this run give 9.
    report.failed_count = static_cast<std::uint64_t>(std::max<std::int64_t>(files_error, 0)) +
                          run.errors_count + set_aside_this_run;
    report.set_aside = this_run;
    report.set_aside_this_run = set_aside_this_run;
    report.set_aside_total = unresolved_total;
    report.tag_attention_count = this_run.tag_error;
    report.indexed_count = indexed;
    report.sources_total = run.sources_total;
    report.elapsed_ms = static_cast<std::uint64_t>(elapsed_ms(run.started));
    report.errors_count = run.errors_count;
    report.files_error_count = files_error;
    // Kept until the event has gone, so that the epilogue can send the same figures if this method
    // is left by an exception while the event is being built.
    run.success_report = report;
    run.emit_terminal_report(std::move(report));
    run.success_report.reset();

    // T. Post-scan repairs and completion.
    if (run.supervisor->force_finalize())
        VLOG_WARN(kTarget,
                  "[local-core] force-finalize was requested — v114 gate runs only if drain quiescence "
                  "barrier reached "
                  "Stable");
    {
        const engine::scanner::ScopedPhaseTime timed(&phase_totals_,
                                                     &engine::scanner::ScanPhaseTotals::enrich_ns);
        // Runs after the closing event, so the page does not wait for it. The scope limits the
        // repairs to albums of the scanned folders.
        run_post_scan_repairs(lib, scope, catalog_);
    }
    if (walk_state_) {
        std::vector<SourceWalkResult> walked;
        for (const auto& o : run.outcomes)
            walked.push_back({o.source_id, o.root, o.record.status, o.record.files_found});
        // complete() stored the sources one by one as their walks ended; this call gets the
        // accepted ones of the whole scan together.
        if (auto st = walk_state_->record_scan_walk_outcomes(walked); !st)
            VLOG_WARN(kTarget, "[local-core] record scan walk outcomes failed: {}", st.error().message);
    }
    notify("scan_complete");
    if (completion_) {
        completion_->record_scan_complete_snapshot();
        completion_->schedule_post_scan_health_check();
    }
    // Counted again because the repairs may have merged or removed albums since the report. If the
    // query fails, the number from the report is used.
    auto albums_after = count_catalog_albums(lib);
    auto summary = run.summary(false, std::nullopt, albums_after ? *albums_after : total_albums, force_full);
    VLOG_INFO(kTarget, "[local-core] scan complete: {} track(s), {} album(s) in {:.1f}s",
              summary.total_tracks, summary.total_albums, summary.duration_secs);
    return summary;
}

}  // namespace velmora::library
