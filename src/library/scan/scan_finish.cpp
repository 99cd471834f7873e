// The end of a library scan run once its sources are walked: the drain of
// tag reads, the settle, the repairs, the accounting and the terminal report.
#include <fmt/format.h>

#include "core/heap.hpp"
#include "engine/scanner/content_hash.hpp"
#include "library/scan/scan_run_state.hpp"

namespace velmora::library {
namespace {

// Rows per post-scan materialization step while nobody reads the catalog.
constexpr std::uint64_t kQuietMaterializeRows = 2000;
// A step beside the drain holds the catalog's writer briefly: the drain's
// claims and results need it between steps.
constexpr std::uint64_t kDrainMaterializeRows = 300;

}  // namespace

core::Result<ScanSummary> ScanRun::finish_run(Run& run, bool force_full) {
    Finish finish{*this, run, force_full};
    return finish();
}

core::Result<ScanSummary> ScanRun::Finish::operator()() {
    for (const auto& o : run.outcomes) {
        if (o.record.files_found >= 1) walk_files += o.record.files_found;
        if (o.record.files_skipped >= 1) unchanged += o.record.files_skipped;
    }
    if (!folders.empty() && !owner.scan_progress_.cancel_requested()) {
        if (auto end = walk_summary()) return std::move(*end);
        if (auto end = drain_tag_reads()) return std::move(*end);
    }
    if (owner.scan_progress_.cancel_requested() && folders.empty()) {
        owner.scan_progress_.reset();
        run.emit({{"phase", "cancelled"},
                  {"current_file", 0},
                  {"total_files", -1},
                  {"current_path", ""},
                  {"eta_ms", 0},
                  {"files_per_second", 0.0},
                  {"errors_count", 0}});
        return run.summary(true, "cancelled during walk", std::nullopt, force_full);
    }
    settle();
    if (auto end = degraded_exit()) return std::move(*end);
    retries_and_materialization();
    unstored_rows();
    gone_sources();
    accounting();
    if (auto end = finalize_and_reconcile()) return std::move(*end);
    if (auto end = attention_totals()) return std::move(*end);
    if (auto end = terminal_report()) return std::move(*end);
    return repairs_and_completion();
}

void ScanRun::Finish::notify(const char* reason) {
    if (owner.events_) owner.events_->notify_catalog_changed(reason);
}

// K. Walk summary: a walk whose files were all unchanged ends here; one whose tag reads could not be queued
// is an error.
ScanRun::Finish::Step ScanRun::Finish::walk_summary() {
    std::map<std::int64_t, std::int64_t> runs;
    for (const auto& o : run.outcomes) runs[o.record.folder_id] = o.record.id;
    engine::db::set_active_scan_runs(runs);
    std::uint64_t pending = 0;
    if (auto n = engine::jobs::pending_job_count_for_folders(lib, folders)) pending = *n;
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

    return std::nullopt;
}

void ScanRun::Finish::emit_drain_progress(std::chrono::steady_clock::time_point drain_started) {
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
}

// Tags read since the last look become albums while the last reads go on:
// the page gets them sooner, and the catalog's writer works while the drain
// waits on its slowest reads. The rows of a directory some of whose files
// are still being read stay staged for a later step or the sweep, rather
// than waiting for those reads with the drain's loop held up.
void ScanRun::Finish::materialize_read_tags(std::uint64_t& last_seen,
                                            std::chrono::steady_clock::time_point& next) {
    const auto now = std::chrono::steady_clock::now();
    const auto seen = run.drain->processed();
    const bool reading = seen > last_seen;
    if ((!reading && !rows_left) || now < next) return;
    last_seen = seen;
    // While reads keep coming only whole batches are written (a batch of
    // fewer rows costs the log about as many pages); once a look finds no
    // new read, the ready rows left are written as they are.
    rows_left = reading;
    next = now + owner.timings_.drain_materialize;
    run.touch();
    const auto rows =
        static_cast<std::uint32_t>(owner.state_.pacing().interactive_batch_cap(kDrainMaterializeRows));
    (void)incremental_materialize(
        run.reading->materializer(), folders, "parallel_tag_read_drain",
        [&] { notify("incremental_materialize"); }, rows, true, reading);
}

// L. The tag-read drain over the scan's own folders only.
ScanRun::Finish::Step ScanRun::Finish::drain_tag_reads() {
    if (tag_reads_pending(lib, folders, walk_files)) {
        const bool overlap = run.drain != nullptr;
        VLOG_INFO(kTarget,
                  "[local-core] continuous tag-read drain — walk_files={} terminal_files={} folders={} "
                  "parallel_workers={} overlap={}",
                  walk_files, tag_reads_completed(lib, folders, walk_files), folders.size(),
                  run.parallel_workers, overlap);
        if (!run.drain) run.spawn_drain();
        const auto ids = folders;
        const auto deadline = std::chrono::steady_clock::now() + owner.timings_.drain_wait;
        const auto drain_started = std::chrono::steady_clock::now();
        bool cancelled = false;
        // Progress goes out once a poll, but the drain's own counters are
        // looked at every check: the scan no longer sits out most of a poll
        // after its last tag read is written. While the drain looks idle the
        // catalog is asked (a read) whether reads remain; the running-job
        // watchdog, which writes, still runs once a poll.
        auto next_poll = std::chrono::steady_clock::now();
        std::uint64_t last_seen = 0;
        auto next_materialize = std::chrono::steady_clock::now();
        // A full disk ends the run at once: waiting on reads whose results
        // cannot be stored would hold the scan (and every edit) for hours.
        bool full = false;
        for (;;) {
            if (owner.scan_progress_.cancel_requested()) {
                cancelled = true;
                break;
            }
            if (run.supervisor->force_finalize()) break;
            if ((full = run.drain->disk_full())) break;
            materialize_read_tags(last_seen, next_materialize);
            const auto now = std::chrono::steady_clock::now();
            const bool idle = run.drain->inflight() == 0 && run.drain->writer_pending() == 0;
            const bool poll = now >= next_poll;
            if (idle || poll) {
                auto q = poll ? engine::jobs::fail_jobs_over_watchdog_budget(lib, ids, owner.timings_.jobs)
                              : engine::jobs::pending_read_tags_for_folders(lib, ids);
                if ((full = !q && q.error().is_disk_full())) break;
                if (q && *q && run.drain->inflight() == 0 && run.drain->writer_pending() == 0) break;
            }
            if (now >= deadline) break;
            if (poll) {
                emit_drain_progress(drain_started);
                next_poll = now + owner.timings_.drain_poll;
            }
            std::this_thread::sleep_for(std::min(owner.timings_.drain_check, owner.timings_.drain_poll));
        }
        run.processed = static_cast<std::int64_t>(run.drain->processed());
        run.drain_errors += run.drain->failed();
        auto albums = count_catalog_albums(lib);
        VLOG_INFO(kTarget, "[local-core] continuous tag-read drain complete — albums={} processed_tags={}",
                  albums ? *albums : 0, run.processed);
        if (cancelled) {
            run.stop_drain();
            run.emit(
                {{"phase", "cancelled"},
                 {"walk_files_found", walk_files},
                 {"terminal_files", std::max<std::int64_t>(tag_reads_completed(lib, folders, walk_files), 0)},
                 {"current_path", ""},
                 {"eta_ms", 0},
                 {"files_per_second", 0.0},
                 {"errors_count", run.drain_errors}});
            owner.scan_progress_.reset();
            return run.summary(true, "cancelled during tag-read drain", std::nullopt, force_full);
        }
        if (full) return disk_full_exit();
    } else if (walk_files >= 1 && unchanged >= walk_files) {
        VLOG_INFO(kTarget, "[local-core] all {} walk file(s) unchanged — no tag-read drain needed",
                  walk_files);
    }
    return std::nullopt;
}

void ScanRun::Finish::stop_and_count_walk() {
    run.errors_count += run.drain_errors;
    run.stop_drain();
    run.release_sources();
    std::uint32_t found = 0, skipped = 0, changed = 0;
    for (const auto& o : run.outcomes) {
        found = sat_add(found, std::max<std::int64_t>(o.record.files_found, 0));
        skipped = sat_add(skipped, std::max<std::int64_t>(o.record.files_skipped, 0));
        changed = sat_add(changed, std::max<std::int64_t>(o.record.files_added + o.record.files_updated, 0));
    }
    run.walk_files_found = found;
    run.files_skipped = skipped;
    run.files_new_or_changed = changed;
}

// The drain's writes found the disk full: the run ends now, no success. The
// claims whose release failed stay running for the next scan's reclaim.
ScanRun::Finish::Step ScanRun::Finish::disk_full_exit() {
    stop_and_count_walk();
    engine::db::forget_active_scan_runs(folders);
    unstored = disk_full_text(lib, folders, unstored_files(lib, folders));
    VLOG_ERROR(kTarget, "[local-core] scan incomplete: {}", *unstored);
    auto albums = count_catalog_albums(lib);
    run.emit_degraded_scan_complete(*unstored, albums ? *albums : 0);
    run.supervisor->stop();
    if (owner.completion_) owner.completion_->schedule_post_scan_health_check(unstored);
    auto summary = run.summary(true, unstored, albums ? *albums : 0, force_full);
    summary.catalog_incomplete = true;
    return summary;
}

// M. Settle: the walk totals, the drain stopped, the quiescence barrier.
void ScanRun::Finish::settle() {
    const engine::scanner::ScopedPhaseTime settle_time(&owner.phase_totals_,
                                                       &engine::scanner::ScanPhaseTotals::quiescence_ns);
    const bool drained = run.drain && run.drain->processed() + run.drain->failed() > 0;
    stop_and_count_walk();
    // The drain's threads are gone and their heaps idle until the next
    // scan's: what its tag reads freed (file buffers, pictures) goes back
    // before the materialisation and the passes take pages of their own.
    if (drained) core::give_back_freed_heap();
    unstable = false;
    if (!folders.empty()) {
        if (run.supervisor->force_finalize()) {
            VLOG_WARN(kTarget,
                      "[local-core] force-finalize — skipping drain quiescence barrier (bounded write path)");
            unstable = true;
        } else {
            unstable = engine::jobs::post_scan_quiescence_barrier(
                lib, folders, nullptr, *run.supervisor->scan_generation(), owner.timings_.barrier,
                owner.timings_.jobs);
        }
    }
}

// N. An unstable barrier ends the run degraded after a bounded repair.
ScanRun::Finish::Step ScanRun::Finish::degraded_exit() {
    if (unstable) {
        const std::string reason = run.supervisor->force_finalize()
                                       ? "force-finalize requested"
                                       : "drain quiescence timeout or unstable barrier";
        degraded_materialize_repair(
            lib, run.reading->materializer(), folders, *run.supervisor, reason, *run.handlers,
            owner.timings_.retry, [&] { notify("degraded_materialize_repair"); }, &owner.phase_totals_);
        auto albums = count_catalog_albums(lib);
        run.emit_degraded_scan_complete(reason, albums ? *albums : 0);
        run.supervisor->stop();
        return run.summary(true, reason, albums ? *albums : 0, force_full);
    }
    return std::nullopt;
}

// O. Retries, materialization and freshness.
void ScanRun::Finish::retries_and_materialization() {
    capture_trees_aside();
    for (auto kind : {RetryPassKind::RefusedCommit, RetryPassKind::Timeout, RetryPassKind::TagError}) {
        run.touch();
        retry_pass(kind, lib, folders, *run.supervisor, owner.timings_.retry_workers, *run.handlers,
                   owner.timings_.retry, &owner.phase_totals_);
    }
    // Bounded steps first: each one is progress the supervisor sees, and the
    // page gets albums before the sweep ends.
    engine::db::forget_active_scan_runs(folders);
    std::optional<engine::scanner::ScopedPhaseTime> materialize_time;
    materialize_time.emplace(&owner.phase_totals_, &engine::scanner::ScanPhaseTotals::materialize_ns);
    // While nobody reads the catalog, a step writes many rows in one
    // transaction (few commits); while the page reads, steps are small and
    // the next waits for its reads in flight to end (bounded), so that it
    // gets the catalog between them.
    const auto& pacing = owner.state_.pacing();
    for (;;) {
        run.touch();
        if (owner.scan_progress_.cancel_requested() || run.supervisor->force_finalize()) break;
        const auto rows = static_cast<std::uint32_t>(pacing.interactive_batch_cap(kQuietMaterializeRows));
        if (incremental_materialize(
                run.reading->materializer(), folders, "post-scan", [&] { notify("incremental_materialize"); },
                rows) == 0)
            break;
        pacing.pause_after_job(std::chrono::milliseconds(0));
    }
    run.touch();
    std::vector<std::pair<std::int64_t, std::string>> stale;
    for (const auto& o : run.outcomes) stale.emplace_back(o.record.folder_id, o.record.started_at);
    run_materialization_sweep(lib, run.reading->materializer(), folders, "post-scan", &stale,
                              owner.local_art_, run.changed_folders.get(), run.generation_before);
    materialize_time.reset();
    commit_freshness();
}

// Walked files of the folders with neither a track nor a read that ended
// in an error or a set-aside: their tags were read, or are still to be,
// but the catalog does not hold them.
std::int64_t ScanRun::Finish::unstored_files(const engine::db::LocalLibrary& lib,
                                             const std::vector<std::int64_t>& folders) {
    auto n = lib.read_conn()->query_int(
        "SELECT COUNT(*) FROM files f WHERE f.folder_id IN (SELECT value FROM json_each(?1)) "
        "AND f.status = 'present' AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id) "
        "AND NOT EXISTS (SELECT 1 FROM scan_skips k WHERE k.file_path = f.absolute_path "
        "AND k.resolved_at IS NULL)",
        {core::Json(folders).dump()});
    return n ? *n : 0;
}

std::int64_t ScanRun::Finish::stored_files(const engine::db::LocalLibrary& lib,
                                           const std::vector<std::int64_t>& folders) {
    auto n = lib.read_conn()->query_int(
        "SELECT COUNT(*) FROM files f WHERE f.folder_id IN (SELECT value FROM json_each(?1)) "
        "AND f.status = 'present' AND EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id)",
        {core::Json(folders).dump()});
    return n ? *n : 0;
}

std::string ScanRun::Finish::disk_full_text(const engine::db::LocalLibrary& lib,
                                            const std::vector<std::int64_t>& folders, std::int64_t unstored) {
    return fmt::format(
        "catalog disk full: {} file(s) read but not stored, {} stored — free disk space, then scan again",
        unstored, stored_files(lib, folders));
}

namespace {
engine::db::LibResult<std::int64_t> staged_rows_left(const engine::db::LocalLibrary& lib,
                                                     const std::vector<std::int64_t>& folders) {
    auto n = lib.read_conn()->query_int(
        "SELECT COUNT(*) FROM staged_tags WHERE folder_id IN (SELECT value FROM json_each(?1))",
        {core::Json(folders).dump()});
    if (!n) return engine::db::sql_fail(n.error());
    return *n;
}
}  // namespace

// Tags read whose catalog write failed stay staged: a scan that ends with
// some is no success, whatever its counts say. One more try tells a write
// that failed once from a disk that stays full, and says which it was.
void ScanRun::Finish::unstored_rows() {
    if (folders.empty()) return;
    auto left = staged_rows_left(lib, folders);
    if (left && *left == 0) return;
    auto again = run.reading->materializer().materialize_staged_folders(folders, "post-scan check");
    left = staged_rows_left(lib, folders);
    if (left && *left == 0) return;
    const auto n = std::max<std::int64_t>(left ? *left : 0, unstored_files(lib, folders));
    if (!again && again.error().is_disk_full())
        unstored = disk_full_text(lib, folders, n);
    else
        unstored = fmt::format("{} file(s) read but not stored in the catalog ({}) — scan again", n,
                               again ? std::string("still staged") : again.error().text());
    VLOG_ERROR(kTarget, "[local-core] scan incomplete: {}", *unstored);
}

namespace {
std::optional<std::string> folder_root(const engine::db::LocalLibrary& lib, std::int64_t id) {
    auto path = lib.read_conn()->query_value("SELECT path FROM folders WHERE id = ?1", {id});
    if (!path || !*path || !std::holds_alternative<std::string>(**path)) return std::nullopt;
    return std::get<std::string>(**path);
}
}  // namespace

// The directory trees of the walked sources are read while the scan's
// writes go on (nothing else reads the disk then) rather than after them.
void ScanRun::Finish::capture_trees_aside() {
    for (const auto& o : run.outcomes) {
        if (engine::scanner::is_unchanged_source_run(o.record)) continue;
        const auto id = o.record.folder_id;
        auto root = folder_root(lib, id);
        if (!root) continue;
        try {
            trees_aside.emplace(
                id, std::async(std::launch::async, [io = run.engine->io_helpers(), root = std::move(*root)] {
                    return engine::scanner::capture_dir_tree(io, root,
                                                             engine::scanner::ScannerTimings{}.dir_tree_io);
                }));
        } catch (const std::system_error&) {
            // No thread to spare: the tree is read when the freshness is committed.
        }
    }
}

void ScanRun::Finish::commit_freshness() {
    for (const auto& o : run.outcomes) {
        const auto id = o.record.folder_id;
        std::optional<engine::scanner::DirTreeSnapshot> tree;
        if (auto aside = trees_aside.extract(id))
            if (auto got = aside.mapped().get()) tree = std::move(*got);
        auto root = folder_root(lib, id);
        if (!root) continue;
        auto& io = run.engine->io_helpers();
        if (auto st =
                engine::scanner::is_unchanged_source_run(o.record)
                    ? engine::scanner::commit_freshness_after_unchanged_scan(lib, io, id, *root)
                    : engine::scanner::commit_freshness_after_scan(lib, io, id, *root, {}, std::move(tree));
            !st)
            VLOG_WARN(kTarget, "[local-core] post-scan freshness commit skipped for folder {}: {}", id,
                      st.error().text());
    }
    trees_aside.clear();
}

// P. Accounting.
void ScanRun::Finish::accounting() {
    if (auto resolved = engine::db::resolve_scan_skips_for_indexed_files(lib); resolved && *resolved > 0)
        VLOG_INFO(kTarget,
                  "[local-core] set-aside accounting: {} recovered skip(s) excluded from user-facing count",
                  *resolved);
    run.accounting_reached = true;
    failed = 0;
    for (const auto& o : run.outcomes) failed += std::max<std::int64_t>(o.record.files_failed, 0);
    run.errors_count += failed;
    scope = {};
    if (auto s = run_repair_scope(lib, folders))
        scope = std::move(*s);
    else
        VLOG_WARN(kTarget, "[local-core] post-scan album scope query failed: {}", s.error().message);
    VLOG_INFO(kTarget, "[local-core] post-scan scoped repairs: {} album(s) in {} scanned folder(s)",
              scope.albums.size(), folders.size());
}

// Q. Finalize and reconcile.
ScanRun::Finish::Step ScanRun::Finish::finalize_and_reconcile() {
    files_found = static_cast<std::int64_t>(run.walk_files_found);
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
    if (auto r = engine::db::find_stranded_files(lib, folders, files_found, run.files_skipped,
                                                 static_cast<std::int64_t>(failed))) {
        rec = std::move(*r);
    } else {
        VLOG_WARN(kTarget, "[local-core] scan reconciliation query failed: {}", r.error().text());
        rec.expected = rec.accounted = files_found;
    }
    if (rec.delta != 0 || !rec.missing_files.empty()) {
        std::string ids;
        for (std::size_t i = 0; i < rec.missing_files.size() && i < 20; ++i)
            ids += (i ? ", " : "") + std::to_string(rec.missing_files[i].first);
        VLOG_ERROR(
            kTarget,
            "[local-core] scan reconciliation FAILED: expected={} accounted={} delta={} pending_read={} "
            "missing_file_ids=[{}]",
            rec.expected, rec.accounted, rec.delta, rec.pending_read, ids);
        const auto detail = fmt::format("reconciliation delta={} expected={} accounted={} pending_read={}",
                                        rec.delta, rec.expected, rec.accounted, rec.pending_read);
        if (auto g = engine::db::record_reconciliation_gaps(lib, rec.missing_files, detail); !g)
            VLOG_WARN(kTarget, "[local-core] failed to record reconciliation_gap skips: {}",
                      g.error().text());
    }
    if (auto done = run.phase_progress("reconciling_totals", force_full)) return *done;
    return std::nullopt;
}

// R. Attention totals.
ScanRun::Finish::Step ScanRun::Finish::attention_totals() {
    terminal = tag_reads_completed(lib, folders, files_found);
    if (auto c = engine::db::scan_skip_category_counts(lib)) all = *c;
    {
        engine::db::IdList run_ids;
        for (const auto& o : run.outcomes) run_ids.push_back(o.record.id);
        if (auto c = engine::db::scan_skip_category_counts_for_runs(lib, run_ids)) this_run = *c;
    }
    unresolved_total = sum(all);
    set_aside_this_run = sum(this_run);
    const std::uint64_t threshold = files_found / 100 >= 51 ? files_found / 100 : 50;
    if (unresolved_total > threshold)
        VLOG_WARN(kTarget,
                  "[local-core] scan set-aside count unexpectedly high: count={} walk_files={} threshold={} "
                  "— possible "
                  "misclassification",
                  unresolved_total, files_found, threshold);
    indexed = std::max<std::int64_t>(
        run.files_skipped,
        files_found - static_cast<std::int64_t>(std::min<std::uint64_t>(unresolved_total, files_found)));
    std::int64_t outstanding = 0;
    if (auto c = engine::db::open_job_count_for_folders(lib, folders)) outstanding = *c;
    relinked_n = owner.scan_progress_.relinked_file_count();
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
    const auto held_ms = static_cast<std::uint64_t>(lib.longest_write_hold().count());
    const auto loops = owner.scan_progress_.loop_detected_count();
    owner.metrics_.record_scan_metrics(false, rec.delta, run.parallel_workers, set_aside_this_run, held_ms,
                                       loops);
    core::write_diagnostic_event("info", "library", "Local scan fleet metrics",
                                 core::Json{{"scan_post_scan_gated_unstable", false},
                                            {"scan_reconciliation_delta", rec.delta},
                                            {"scan_parallel_workers", run.parallel_workers},
                                            {"scan_set_aside_count", set_aside_this_run},
                                            {"scan_set_aside_total", unresolved_total},
                                            {"scan_write_guard_held_ms_max", held_ms},
                                            {"scan_loop_detected_count", loops}});
    return std::nullopt;
}

// S. Report.
ScanRun::Finish::Step ScanRun::Finish::terminal_report() {
    auto albums_before = count_catalog_albums(lib);
    total_albums = albums_before ? *albums_before : 0;
    if (auto done = run.phase_progress("counting_albums", force_full)) return *done;
    ScanTerminalReport report;
    std::int64_t files_error = 0;
    if (auto n = engine::db::error_file_count(lib)) files_error = *n;
    report.session_backoffs = owner.backoffs_.session_backoffs_snapshot();
    if (auto a = engine::db::folder_issue_counts(lib, folders)) report.per_source_attention = std::move(*a);
    if (auto art = lib.artwork_source_counts()) {
        report.art_source_embedded = art->embedded;
        report.art_source_sidecar = art->folder;
        report.art_source_mirror = art->url_only;
        report.art_source_none = art->none;
    }
    report.relinked_n = relinked_n;
    report.walk_outcome = classify_walk_outcome(run.outcomes, force_full);
    report.scan_mode = run.files_skipped == 0 && run.files_new_or_changed != 0 ? "cold" : "incremental";
    report.walk_files_found = files_found;
    report.terminal_files = terminal;
    report.reconciliation_delta = rec.delta;
    report.current_file = run.processed;
    report.total_albums = total_albums;
    report.total_tracks = run.walk_files_found;
    report.skipped_count = run.files_skipped;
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
    run.success_report = report;
    run.emit_terminal_report(std::move(report));
    run.success_report.reset();
    return std::nullopt;
}

namespace {
// The folders whose every audio file is of a format the scan does not read.
std::optional<std::string> left_out_text(const engine::scanner::ScanCounters& c) {
    const auto files = c.unread_left.load();
    if (files == 0) return std::nullopt;
    return fmt::format(
        "{} audio file(s) left out in {} folder(s): the scan does not read their format (WavPack, APE, WMA, "
        "AAC)",
        files, c.unread_dirs.load());
}
}  // namespace

// T. Post-scan repairs and completion.
core::Result<ScanSummary> ScanRun::Finish::repairs_and_completion() {
    if (run.supervisor->force_finalize())
        VLOG_WARN(kTarget,
                  "[local-core] force-finalize was requested — v114 gate runs only if drain quiescence "
                  "barrier reached "
                  "Stable");
    {
        const engine::scanner::ScopedPhaseTime timed(&owner.phase_totals_,
                                                     &engine::scanner::ScanPhaseTotals::enrich_ns);
        const auto repaired = run_post_scan_repairs(lib, scope, owner.catalog_, owner.state_.pacing());
        if (repaired.scoped_done)
            if (auto st = settle_run_repair_scope(lib, scope); !st)
                VLOG_WARN(kTarget, "[local-core] post-scan repair scope not settled: {}", st.error().message);
    }
    if (owner.walk_state_) {
        std::vector<SourceWalkResult> walked;
        for (const auto& o : run.outcomes)
            walked.push_back({o.source_id, o.root, o.record.status, o.record.files_found});
        if (auto st = owner.walk_state_->record_scan_walk_outcomes(walked); !st)
            VLOG_WARN(kTarget, "[local-core] record scan walk outcomes failed: {}", st.error().message);
    }
    notify("scan_complete");
    const auto left_out = left_out_text(owner.scan_progress_.counters());
    if (left_out) VLOG_WARN(kTarget, "[local-core] {}", *left_out);
    if (owner.completion_) {
        owner.completion_->record_scan_complete_snapshot();
        owner.completion_->note_scan_left_out(left_out);
        owner.completion_->schedule_post_scan_health_check(unstored);
    }
    auto albums_after = count_catalog_albums(lib);
    auto summary =
        run.summary(unstored.has_value(), unstored, albums_after ? *albums_after : total_albums, force_full);
    summary.catalog_incomplete = unstored.has_value();
    VLOG_INFO(kTarget, "[local-core] scan complete: {} track(s), {} album(s) in {:.1f}s",
              summary.total_tracks, summary.total_albums, summary.duration_secs);
    return summary;
}

}  // namespace velmora::library
