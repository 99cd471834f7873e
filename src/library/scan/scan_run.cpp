/*
 * Runs a library scan over a list of sources, one source at a time, under a catalog-wide scan
 * lock, and adds up what the walks report into one summary. A run takes the lock, binds the
 * engine, syncs the source folders, then resolves, claims and walks the sources in order; a
 * skipped source lets the run go on, while an error or a cancel ends it. Background threads do
 * artwork work after a scan and at startup, and they stay off while the scan lock reads as held.
 * Scan progress is shared state: the run resets it, and the check that holds back interactive
 * reads looks at its phase. Spawning background work and stopping meet on one mutex and one flag,
 * so no pass starts once a stop has begun.
 */
#include "library/scan/scan_run.hpp"

#include <algorithm>

#include "engine/tags/materialize.hpp"

#include "engine/db/repair_scope.hpp"
#include "library/catalog/write_path.hpp"
#include "library/scan/scan_run_state.hpp"

namespace velmora::library {
namespace scan_detail {

// Null when the engine has no artwork part. The drain in run_post_scan_artwork_drain puts the
// result into its handler set as it is, so that set can hold a null artwork handler.
std::shared_ptr<engine::jobs::JobHandler> artwork_job_handler(const EngineHandle& engine) {
    const auto* art = engine->artwork();
    if (!art) return nullptr;
    return engine_job_handler<engine::artwork::ExtractArtworkJobHandler>(engine, *art);
}

std::shared_ptr<engine::jobs::JobHandler> hash_job_handler(const EngineHandle& engine) {
    return std::make_shared<engine::jobs::HashFileJobHandler>(engine->library(), engine->io_helpers());
}

// Copies the engine's walk hooks into a shared const object, so the holders of the result share
// one copy that does not depend on the engine's own. Without hooks the result is empty and the
// given cache is not used either.
engine::tags::HandedArtworkProbes handed_artwork_probes(
    const LocalCoreEngine& engine, std::shared_ptr<engine::scanner::WalkArtProbeCache> cache) {
    const auto* hooks = engine.walk_artwork();
    if (!hooks) return {};
    return {std::make_shared<const engine::scanner::WalkArtworkHooks>(*hooks), std::move(cache)};
}

// Derives the finished tag reads by subtraction: with 100 walked files and 30 still pending in
// these folders the answer is 70. A failed query counts as nothing pending, so it yields the full
// walk count.
std::int64_t tag_reads_completed(const engine::db::LocalLibrary& lib,
                                 const std::vector<std::int64_t>& folders, std::int64_t walk_files) {
    std::int64_t pending = 0;
    // With no folders there is nothing to ask the catalog, and pending stays 0.
    if (!folders.empty())
        if (auto n = engine::db::pending_read_tags_files_for_folders(lib, folders); n && *n > 0) pending = *n;
    return walk_files - pending;
}

}  // namespace scan_detail

// The payload's kind and terminal mark are worked out first because the coalescer needs both. What
// goes out is the batch the coalescer hands back, not the payload itself.
void EventsScanProgressSink::emit_scan_progress(const core::Json& payload) {
    const auto c = classify_emit_payload(payload);
    events_.emit_batch(coalescer_.coalesce_frontend_emit(c.kind, payload, c.terminal));
}

// The two optional texts are written as null when unset rather than left out, so a reader finds
// the same keys in each summary. source_roots is filled by finalize_scan_counters but is not part
// of this JSON.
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
    j["degraded_exit_reason"] =
        s.degraded_exit_reason ? core::Json(*s.degraded_exit_reason) : core::Json(nullptr);
    j["walk_outcome"] = s.walk_outcome ? core::Json(*s.walk_outcome) : core::Json(nullptr);
    return j;
}

// Says "freshness_unchanged" only when no outcome gives evidence of work: each must be complete,
// have found at least one file and have skipped exactly what it found. Two walks with 120 found
// and 120 skipped, and 40 found and 40 skipped, qualify; one removed file in either turns the
// answer to "walked". A forced walk or an empty list is "walked" too.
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

// Reports the empty walk in the log and as a diagnostic event, marks the source offline, then
// tries a remount. Both store and wake may be null, and the matching step is then left out.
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
    // The offline status goes out before the remount below, which blocks, so it does not wait on
    // the network share.
    if (store) persist_source_status(*store, source_id, false);
    if (!wake) return;
    auto list = sources.load_library_sources();
    if (!list) return;
    for (const auto& s : *list) {
        if (s.id != source_id) continue;
        // Only a source with both an SMB server and a share can be remounted. The result is
        // dropped, and the source stays marked offline here whatever the remount does.
        if (s.smb_server && s.smb_share) (void)wake->nas_wake_remount_blocking(*s.smb_server, *s.smb_share);
        return;
    }
}

// Folds the 64-bit counts of the walk records into the 32-bit fields of the summary. Fields not
// set here, such as metadata_failures and the excluded counts, keep their defaults. The duration
// is measured from the caller's start time to this call.
ScanSummary finalize_scan_counters(const engine::db::LocalLibrary& engine,
                                   std::chrono::steady_clock::time_point started,
                                   const std::vector<WalkOutcome>& outcomes, std::uint64_t extra_errors,
                                   std::vector<std::string> skipped_sources, bool degraded,
                                   std::optional<std::string> degraded_reason,
                                   std::optional<std::uint32_t> given_album_count, bool force_walked) {
    ScanSummary s;
    std::uint32_t found = 0, skipped = 0, changed = 0, failed = 0;
    // Zero and negative values add nothing. A single value above kU32Max replaces the total with
    // kU32Max instead of being narrowed, which would wrap it to a small, believable number.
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
        // Added and updated files are summed before the fold, so 3 added and 4 updated count as 7
        // in one step.
        fold(changed, o.record.files_added + o.record.files_updated, "files_new_or_changed");
        fold(failed, o.record.files_failed, "files_failed");
        // Keyed by source id: a later outcome with the same id replaces the earlier root.
        s.source_roots[o.source_id] = {o.root};
    }
    s.walk_outcome = classify_walk_outcome(outcomes, force_walked);
    // A count given by the caller saves the catalog query. When the query is needed and fails, the
    // summary shows 0 albums and the scan result still stands.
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
    // Joins the per-file failures from the walk records with the errors the caller counted outside
    // them, such as sources whose path could not be resolved.
    s.walk_errors = sat_add(failed, extra_errors);
    s.skipped_sources = std::move(skipped_sources);
    s.orchestrator_degraded = degraded;
    s.degraded_exit_reason = std::move(degraded_reason);
    return s;
}

// Fills gaps in a payload from the live progress. Keys already present win: a payload with
// audio_files 12 keeps 12 even if the snapshot says 15. A payload that is not an object comes back
// untouched, since keys cannot be added to it.
core::Json merge_walk_progress_counters(const engine::scanner::ScanProgress& progress, core::Json payload) {
    const auto snap = progress.snapshot();
    const auto elapsed = progress.walk_elapsed_secs();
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
    // The path follows a looser rule than the counters: an empty or non-string value also counts
    // as missing, so a blank path gives way to the snapshot's.
    auto it = payload.find("current_path");
    if (it == payload.end() || !it->is_string() || it->get<std::string>().empty())
        payload["current_path"] = snap.current_path;
    return payload;
}

// Uses the caller's ScanState when one is given, else builds its own, unpaced. Members are
// initialised in the order the class declares them, not the order written here: own_state_ reads
// timings_.lock and state_ may come from own_state_, so the declarations must keep timings_,
// own_state_, state_ in that order. The timings parameter has been moved from by then, which is
// why timings_ is read.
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
      removals_(c.removals),
      timings_(std::move(timings)),
      own_state_(c.state ? std::nullopt
                         : std::optional<ScanState>(std::in_place, c.core, engine::scanner::unpaced(),
                                                    timings_.lock)),
      state_(c.state ? *c.state : *own_state_) {}

// Not a pure query: it first tries to clear a stale migrate lock and a stale scan lock, so that
// leftovers do not read as a running scan. Failures of that cleanup are ignored, and a lock state
// that cannot be read counts as not held.
bool ScanState::is_scan_lock_held() {
    const auto db = core_.local_core_db_path();
    (void)engine::db::break_stale_migrate_lock(db, lock_);
    (void)engine::db::clear_stale_scan_lock(db, lock_);
    auto held = engine::db::scan_lock_active(db, lock_);
    return held && *held;
}

// The lock is tested first; the phase then covers a walk, reconcile or commit that is under way
// although the lock does not read as held. Other phases do not block reads by themselves.
bool ScanState::scan_blocks_interactive_reads() {
    if (is_scan_lock_held()) return true;
    const auto phase = core_.scan_progress().phase();
    return phase == "walk" || phase == "reconcile" || phase == "commit";
}

std::uint32_t ScanState::interactive_batch_cap(std::uint32_t n) {
    return static_cast<std::uint32_t>(pacing_.interactive_batch_cap(n));
}

void ScanState::scan_backoff_pause() {
    pacing_.scan_backoff_pause();
}

// The background threads capture this, so they must end before the members go away. The stop flag
// is not raised here; a caller who wants the passes cut short calls stop() first.
ScanRun::~ScanRun() {
    join_background_passes();
}

// Raises the flag, cancels a scan that is in flight, then waits for the background passes. The
// cancel is a request only; this method does not wait for the scan itself.
void ScanRun::stop() {
    {
        // Setting the flag under the mutex closes a race with the spawn methods: a spawn either
        // put its thread in background_ before this point, and is joined below, or takes the mutex
        // later, sees the flag and starts nothing.
        std::lock_guard lk(background_m_);
        stopping_.store(true);
    }
    if (scan_command_in_flight()) scan_progress_.request_cancel();
    join_background_passes();
}

// Takes the threads out under the mutex but joins them after releasing it, so a long pass does not
// hold up others who need the mutex. Must not be called from one of these threads, because a
// thread cannot join itself.
void ScanRun::join_background_passes() {
    std::vector<std::jthread> threads;
    {
        std::lock_guard lk(background_m_);
        threads.swap(background_);
    }
    // joined as they go out of scope
}

// The flag check and the adding of the thread share one lock hold; split apart, a stop could slip
// in between and miss the new thread.
void ScanRun::spawn_post_scan_artwork_drain() {
    std::lock_guard lk(background_m_);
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
    // Reads the lock without clearing stale ones, unlike ScanState::is_scan_lock_held. If the lock
    // state cannot be read, the drain goes ahead.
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
    // This set carries the artwork and hash handlers but no tag reader; tag reads have their
    // handler in the set that bind_run_engine makes for a scan.
    const engine::jobs::JobHandlers handlers{.io = (*engine)->io_helpers(),
                                             .artwork = artwork_job_handler(*engine),
                                             .hash_file = hash_job_handler(*engine),
                                             .pacing = &state_.pacing()};
    // stopping_ is handed in by address so that a stop can reach a drain already in progress.
    const auto totals =
        engine::jobs::drain_auxiliary_jobs_post_scan(lib, handlers, timings_.jobs, &stopping_);
    // Listeners are told of a catalog change only if jobs were processed. A drain with errors
    // alone logs a warning and sends nothing, and an idle one is silent.
    if (totals.processed > 0) {
        if (events_) events_->notify_catalog_changed(reason);
        VLOG_INFO(kTarget, "[local-core] {} artwork drain: processed={} errors={}", label, totals.processed,
                  totals.errors);
    } else if (totals.errors > 0) {
        VLOG_WARN(kTarget, "[local-core] {} artwork drain finished with errors={}", label, totals.errors);
    }
}

// Two stages: staged rows left over are made into albums, then pending artwork jobs are drained. A
// failure in the first stage is logged and the second still runs, but a missing or read-only
// catalog ends the whole pass.
void ScanRun::run_startup_local_core_pass(const std::string& label) {
    if (stopping_.load()) return;
    {
        // This engine result lives only for the block. The drain stage asks for the engine again,
        // so it has to handle an unavailable catalog a second time.
        auto engine = core_.ensure_local_core();
        if (!engine) {
            VLOG_WARN(kTarget, "[local-core] orphan materialization skipped ({}) — catalog unavailable: {}",
                      label, engine.error().message);
            return;
        }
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
    // Ends quietly when the count fails or is zero, which keeps an ordinary start free of drain
    // messages. The drain called below checks the scan lock once more, as a scan may have started
    // since.
    auto pending = engine::jobs::pending_artwork_job_count((*engine)->library());
    if (!pending || *pending < 1) return;
    VLOG_INFO(kTarget, "[local-core] startup artwork drain ({}): {} pending auxiliary job(s)", label,
              *pending);
    run_post_scan_artwork_drain(label, "startup_artwork_drain");
}

// A source's root and the folder to walk (its scan path, or the root); none
// when the source is skipped this run (a storage stall backoff, offline, not
// resolvable, outside the active paths, not a directory), with the skip
// recorded on the run.
std::optional<std::pair<fs::path, fs::path>> ScanRun::resolve_source_walk(
    Run& run, const ScanSource& source, std::uint64_t source_index,
    const core::Result<std::vector<LibrarySourceEntry>>& configured,
    const std::unordered_set<std::string>& active_paths) {
    // Records the skip, and counts an error only for paths that are unusable. Backoff, offline and
    // not-active sources pass false: one offline source and one with an unresolvable root give two
    // skips and one error.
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
        return std::nullopt;
    }
    // If the configured list could not be loaded, the offline check is passed over, and a source
    // missing from the list is not taken as offline. The directory test further down still applies
    // to both.
    if (configured) {
        bool offline = false;
        for (const auto& e : *configured)
            if (e.id == source.id) {
                offline = e.status == "offline" || e.status == "unmounted";
                break;
            }
        if (offline) {
            VLOG_INFO(kTarget, "[local-core] skip unmounted source id={} path={}", source.id, source.path);
            skip(false);
            return std::nullopt;
        }
    }
    std::error_code ec;
    auto normalized = normalize_library_path(source.path);
    if (!normalized) {
        VLOG_WARN(kTarget, "[local-core] skip source id={}: failed to resolve root '{}': {}", source.id,
                  source.path, normalized.error().message);
        skip(true);
        return std::nullopt;
    }
    const fs::path root = *normalized;
    // An empty set of active paths means no restriction. Otherwise it is enough for the root to
    // lie within one of them.
    bool listed = active_paths.empty();
    for (const auto& a : active_paths) listed = listed || path_within_library_root(root.string(), a);
    if (!listed) {
        VLOG_WARN(kTarget, "[local-core] skip source id={}: root '{}' not in active paths", source.id,
                  root.string());
        skip(false);
        return std::nullopt;
    }
    fs::path walk = root;
    if (source.scan_path) {
        auto scan = normalize_library_path(*source.scan_path);
        if (!scan) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: failed to resolve scan path '{}': {}",
                      source.id, *source.scan_path, scan.error().message);
            skip(true);
            return std::nullopt;
        }
        walk = *scan;
        // A scan path narrows the walk to part of its source. One outside the root is refused, as
        // its files would otherwise be walked in the name of a source they do not belong to.
        if (!path_within_library_root(walk.string(), root.string())) {
            VLOG_WARN(kTarget, "[local-core] skip source id={}: scan path '{}' not under root '{}'",
                      source.id, walk.string(), root.string());
            skip(true);
            return std::nullopt;
        }
    }
    // The error_code form does not throw, so a path that cannot be read comes out as false and
    // becomes a skip.
    if (!fs::is_directory(walk, ec)) {
        VLOG_WARN(kTarget, "[local-core] skip source id={}: {} is not a directory: {}", source.id,
                  source.scan_path ? "scan path" : "root", walk.string());
        skip(true);
        return std::nullopt;
    }
    return std::pair{root, walk};
}

// A catalog served read-only (its disk takes no write) is not scanned, nor
// one whose scan lock another run holds: the page hears why. Else the
// lock, held for the run.
core::Result<engine::db::ScanLock> ScanRun::admit_run(Run& run) {
    // Only an overlay text that begins with the read-only notice refuses the run; other overlay
    // texts let it go on to the lock.
    if (auto overlay = core_.ensure_local_core_overlay();
        overlay && *overlay && (*overlay)->starts_with(kCatalogReadOnlyNotice)) {
        run.emit({{"phase", "scan_refused"},
                  {"refusal_reason", **overlay},
                  {"error", **overlay},
                  {"sources_total", run.sources_total},
                  {"errors_count", 1}});
        return core::fail(**overlay);
    }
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
    // Ownership of the lock moves to the caller, and the lock lasts as long as the caller keeps
    // the result.
    return std::move(*lock);
}

// The engine the run works on and the job handlers its drain runs.
void ScanRun::bind_run_engine(Run& run, const EngineHandle& engine) {
    // run.lib, run.reading and run.relinker are plain pointers into the engine, so the handle is
    // stored on the run beside them.
    auto& reading = engine->tag_reading();
    run.engine = engine;
    run.lib = &engine->library();
    run.reading = &reading;
    run.relinker = &engine->content_relink();
    // The run's writes are noted for its repairs only once the notes exist.
    if (!engine->read_only())
        if (auto st = engine::db::ensure_repair_scope(*run.lib->write_conn()); !st)
            VLOG_WARN(kTarget, "[local-core] {}", st.error().message);
    // The hooks are copied to the run before art is moved into the tag read handler; the other way
    // round, run.walk_artwork would be left empty.
    auto art = handed_artwork_probes(*engine, run.art_cache);
    run.walk_artwork = art.hooks;
    run.handlers.emplace(engine::jobs::JobHandlers{
        .io = engine->io_helpers(),
        .read_tags =
            engine_job_handler<engine::tags::ReadTagsJobHandler>(engine, reading.jobs(), std::move(art)),
        .pacing = &state_.pacing()});
}

// The run's sources made the catalog's folders and the active sources file
// read back: the paths a source's root must lie under.
core::Result<std::unordered_set<std::string>> ScanRun::sync_run_sources(
    Run& run, const std::vector<ScanSource>& sources) {
    // paths takes only what resolves and goes to the folder sync; roots takes each source's path,
    // resolvable or not, and serves to choose the worker count. A source with a missing root and
    // no scan path is thus in roots but not in paths.
    std::vector<std::string> paths, roots;
    for (const auto& s : sources) {
        // A folder that is gone is its source's skip, counted an error below,
        // not the end of the run.
        if (normalize_library_path(s.path)) paths.push_back(s.path);
        roots.push_back(s.path);
        if (s.scan_path && normalize_library_path(*s.scan_path)) paths.push_back(*s.scan_path);
    }
    // A configured worker count of 0 means the count is chosen from the catalog and the roots.
    run.parallel_workers = timings_.parallel_workers ? timings_.parallel_workers
                                                     : engine::scanner::scan_parallelism(*run.lib, roots);
    // The sync must come before the read below, so that the active paths used to admit sources
    // reflect this run's folders.
    if (auto synced = sync_local_core_folders(core_, sources_, paths); !synced)
        return core::fail(fmt::format("failed syncing active source paths: {}", synced.error().message));
    auto active = read_active_sources_file(core_.local_core_sources_path());
    if (!active) return core::fail(active.error().message);
    return std::unordered_set<std::string>(active->active_paths.begin(), active->active_paths.end());
}

// One source of the run: resolved (or skipped), claimed from the removal
// fence, its folder found or added, and walked. A walk cancelled is
// reported here, where its path is known.
core::Result<ScanRun::FolderEnd> ScanRun::scan_run_source(
    Run& run, const ScanSource& source, std::uint64_t source_index,
    const std::vector<engine::db::FolderRecord>& folders,
    const core::Result<std::vector<LibrarySourceEntry>>& configured,
    const std::unordered_set<std::string>& active_paths, bool force_full) {
    auto resolved = resolve_source_walk(run, source, source_index, configured, active_paths);
    if (!resolved) return FolderEnd::Skipped;
    const auto& [root, walk] = *resolved;
    // The claim comes after the source has resolved and before its folder is looked up or added,
    // so a source removed meanwhile gets no folder from this run. A refused claim is a skip
    // without an error; a granted one is noted in run.claimed with its root.
    if (removals_) {
        const bool listed = configured && std::any_of(configured->begin(), configured->end(),
                                                      [&](const auto& e) { return e.id == source.id; });
        if (!removals_->claim_for_scan(source.id, listed)) {
            VLOG_INFO(kTarget, "[local-core] skip source id={}: removed during this scan", source.id);
            run.skipped.push_back(source.id);
            return FolderEnd::Skipped;
        }
        run.claimed.emplace_back(source.id, root.string());
    }
    std::optional<std::int64_t> folder_id;
    // Compares normalised path text without touching the disk, so "/music/a/../b" matches
    // "/music/b" but a symlink does not match its target. The folder is that of the walk path,
    // which may lie below the source's root.
    for (const auto& f : folders)
        if (fs::path(f.path).lexically_normal() == walk.lexically_normal()) folder_id = f.id;
    if (!folder_id) {
        auto added = run.lib->add_folder(walk, std::nullopt);
        if (!added)
            return core::fail(
                fmt::format("failed to add folder {}: {}", walk.string(), added.error().text()));
        folder_id = added->id;
    }
    // We hold the scan lock: a tag read of this folder still marked
    // running belongs to a scanner that is gone (killed mid-drain).
    if (auto r = engine::jobs::reclaim_folder_read_tags_claims(*run.lib, *folder_id); !r)
        VLOG_WARN(kTarget, "[local-core] reclaim of folder {} tag reads failed: {}", *folder_id,
                  r.error().text());
    auto end =
        run_folder_step(run, source, source_index, root.string(), walk.string(), *folder_id, force_full);
    if (end && *end == FolderEnd::Cancelled) {
        scan_progress_.reset();
        run.emit({{"phase", "cancelled"},
                  {"current_file", 0},
                  {"total_files", -1},
                  {"current_path", walk.string()},
                  {"eta_ms", 0},
                  {"files_per_second", 0.0},
                  {"errors_count", 0}});
    }
    return end;
}

core::Result<ScanSummary> ScanRun::run_scan_orchestrator(const std::vector<ScanSource>& sources,
                                                         bool force_full) {
    backoffs_.clear_session_backoffs();
    stragglers_.reap_finished();
    Run run(*this);
    // An empty source list is reported as a total of 1, so progress events do not carry a total of
    // zero.
    run.sources_total = sources.empty() ? 1 : sources.size();

    // Taken before the engine is opened and kept in a local. Locals are destroyed in reverse
    // order, so the closing work of Finish, declared later, runs while the engine handle and the
    // lock are still held.
    auto lock = admit_run(run);
    if (!lock) return std::unexpected(lock.error());

    auto engine = core_.ensure_local_core();
    if (!engine) return run.error(engine.error().message);
    const auto& lib = (*engine)->library();
    auto& reading = (*engine)->tag_reading();
    bind_run_engine(run, *engine);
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

    auto active_paths = sync_run_sources(run, sources);
    if (!active_paths) return run.error(active_paths.error().message);

    // Clears figures kept from an earlier run before the first walk, so that this run's counts and
    // longest write hold start afresh.
    scan_progress_.reset();
    phase_totals_.reset();
    lib.restart_longest_write_hold();
    reading.on_scan_start();

    std::uint64_t source_index = 0;
    auto folders = lib.list_folders();
    if (!folders) return run.error(folders.error().text());
    // A failed load is not fatal. It is passed on as it is: the offline check is then left out,
    // and the removal fence is told the source is not listed.
    auto configured = sources_.load_library_sources();

    for (const auto& source : sources) {
        // Raised before use, so events number the sources from 1: the first of three is 1 of 3.
        ++source_index;
        auto end =
            scan_run_source(run, source, source_index, *folders, configured, *active_paths, force_full);
        // An error ends the whole run and later sources are not tried; a skipped source just moves
        // the loop on.
        if (!end) return std::unexpected(end.error());
        // A cancel returns a summary, not an error, so the outcomes of sources already walked are
        // still reported. It is marked degraded, with the cancel as its reason.
        if (*end == FolderEnd::Cancelled)
            return run.summary(true, "cancelled during walk", std::nullopt, force_full);
    }

    // If sources were given and none has an outcome, the run fails instead of reporting an empty
    // library as a success. With two sources offline and one unresolvable, the text says 3 skipped
    // and 1 path error. An empty source list does not fail here and goes on to finish_run.
    if (!sources.empty() && run.outcomes.empty())
        return run.error(
            fmt::format("no folders could be scanned: {} skipped, {} path error(s). Check that the NAS is "
                        "mounted and folders "
                        "exist.",
                        run.skipped.size(), run.errors_count));
    return finish_run(run, force_full);
}

}  // namespace velmora::library
