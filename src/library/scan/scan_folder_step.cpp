// One source's handoff to the engine's walk in a library scan run, the
// watch over it and what its result means for the run.
#include <fmt/format.h>

#include "library/scan/scan_run_state.hpp"

namespace velmora::library {

namespace {

// Rows per materialization step while the walk runs: a step holds the
// catalog's writer, which the walk's batches and the drain's results need too.
constexpr std::uint64_t kWalkMaterializeRows = 300;

// During reconcile the snapshot's counters change meaning: entries_seen is the number processed
// and audio_files the total. For a walk named Music at 120 of 400 the text is "Music — reconciling
// 120/400". With a total of 0 the entries form is used instead, so "n/0" is not shown.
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
    // The path that present_under_root matches against the catalog; walk is the label used for
    // logs and progress events.
    std::string root;
    std::string walk;
    std::int64_t folder_id;
    bool force_full;
    // Initialized from owner, so owner has to stay declared before it.
    const ScanRunTimings& t = owner.timings_;
    // The drain's reads at the walk's last look, and whether rows were left
    // staged then for want of a whole batch.
    std::uint64_t walk_reads_seen = 0;
    bool walk_rows_left = false;

    // Runs the source to one of three ends or an error. Scanned means a scan record was handled,
    // even one judged hollow; Skipped means the attempts ran out; Cancelled means a cancel left no
    // record to keep. An error, from a full disk or a failed scan, is returned at once without
    // another attempt.
    core::Result<FolderEnd> operator()() {
        const auto& lib = *run.lib;
        // The run is about to write: it waits for the writer as its walk would.
        if (!std::exchange(run.generation_read, true))
            run.generation_before = armed_catalog_generation(lib, true);
        // Counted before the walk starts, because complete needs to know whether the source held
        // files earlier; after the walk the catalog may already say otherwise.
        const std::int64_t prior_present = present_under_root();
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
        run.supervisor->register_folder(folder_id);
        // The folder's tag reads start while it is still being walked: the
        // walk queues them batch by batch and the drain claims them as they come.
        engine::jobs::enroll_folder(*run.folder_set, folder_id);
        // Spawned only when the run has none, so a later source shares the drain an earlier one
        // started. The folder is enrolled first, so a new drain can find it from its first look.
        if (!run.drain) run.spawn_drain();
        for (std::uint32_t attempt = 1; attempt <= t.handoff_attempts; ++attempt) {
            if (attempt > 1)
                VLOG_WARN(kTarget, "[local-core] retrying folder scan handoff for {} (attempt {})", walk,
                          attempt);
            // The progress object is shared by all sources and attempts of the owner. It is reset
            // before the worker exists, so the reset cannot overwrite what the new walk reports.
            owner.scan_progress_.mark_idle();
            run.reading->on_folder_scan_start();
            auto worker = std::make_unique<engine_walk_worker>(
                lib, owner.scan_progress_, run.engine->io_helpers(), folder_id, force_full, run.relinker,
                owner.phase_totals_, run.walk_artwork, run.art_cache, owner.heartbeat_, owner.state_.pacing(),
                t.walk_io, run.changed_folders, run.walked_dirs);
            // The watch only borrows the worker; ownership stays here until the join below.
            Watch w = watch(*worker->worker);
            // Result recovery: a walk that reported its end gets time to answer,
            // then the catalog's latest finished scan run stands in for it.
            if (!w.result && !w.forced && w.walk_seen) {
                // A cancelled walk comes through here too, since the watch then ends with neither
                // a result nor forced. If it had begun and still delivers a record, that record is
                // completed and the step returns Scanned rather than Cancelled.
                w.result = worker->worker->await_result(t.result_wait);
                if (!w.result) w.result = recover_from_catalog(false);
            }
            // The worker is given up on every path, with or without a result, and before a retry
            // puts a new walk on the same progress object. The wrapper is empty afterwards, so
            // nothing below may touch worker->worker.
            join_walk_worker(std::move(worker->worker), t.walk_join, walk, owner.stragglers_);
            // There are two layers to unwrap: the optional says whether the walk answered at all,
            // and the WalkResult inside it is either a scan record or an error. Hence *w.result is
            // tested again before **w.result is read as the record.
            if (w.result) {
                // Tested before the general failure because a full disk also has to reach the
                // health check, with a count of what was stored.
                if (!*w.result && w.result->error().is_disk_full()) return walk_disk_full(lib);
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
                // After a forced stop no time is spent waiting for the walk's own answer; the
                // catalog's row is used straight away. If there is none, the attempt counts as an
                // error and the loop goes on.
                if (auto r = recover_from_catalog(true); r && *r) {
                    complete(**r, w.stall_flagged, prior_present);
                    if (w.stall_flagged) clear_stall_cancel();
                    return FolderEnd::Scanned;
                }
                // Counted per attempt, so a source that is forced to stop without a row on three
                // attempts adds three.
                ++run.errors_count;
                // Cleared before a retry as well: a cancel still standing would end the next watch
                // on its first pass.
                if (w.stall_flagged) clear_stall_cancel();
                if (attempt == t.handoff_attempts) return FolderEnd::Skipped;
                continue;
            }
            // Reached only when there is neither a record nor a forced stop, so a cancel never
            // discards a result that was already in hand.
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
    // The walk's writes found the disk full: the run ends, and health says
    // why until a scan stores everything again.
    core::Result<FolderEnd> walk_disk_full(const engine::db::LocalLibrary& lib) {
        // The count covers this folder only. The same text goes to the log, the health check and
        // the returned error, so all three tell the same story.
        const auto text = fmt::format(
            "catalog disk full during the walk of {}: {} file(s) stored — free disk space, then scan again",
            walk, Finish::stored_files(lib, {folder_id}));
        VLOG_ERROR(kTarget, "[local-core] scan incomplete: {}", text);
        if (owner.completion_) owner.completion_->schedule_post_scan_health_check(text);
        return core::fail(text);
    }

    struct engine_walk_worker {
        // Held by pointer so that it can be moved into join_walk_worker while the wrapper stays
        // behind.
        std::unique_ptr<WalkWorker> worker;
        engine_walk_worker(const engine::db::LocalLibrary& lib, engine::scanner::ScanProgress& progress,
                           engine::scanner::IoHelpers io, std::int64_t folder, bool force,
                           engine::jobs::FolderMoveRelinker* relinker,
                           engine::scanner::ScanPhaseTotals& totals,
                           std::shared_ptr<const engine::scanner::WalkArtworkHooks> artwork,
                           std::shared_ptr<engine::scanner::WalkArtProbeCache> art_cache,
                           std::shared_ptr<engine::scanner::FinalizeHeartbeat> heartbeat,
                           const engine::scanner::ScanPacing& pacing, engine::scanner::WalkIo walk_io,
                           std::shared_ptr<engine::scanner::ChangedFolders> changed,
                           std::shared_ptr<engine::scanner::RunWalkedDirs> run_dirs)
            : worker(std::make_unique<WalkWorker>([&lib, &progress, io, folder, force, relinker, &totals,
                                                   artwork, art_cache, heartbeat, &pacing, walk_io, changed,
                                                   run_dirs] {
                  engine::jobs::FolderScanOptions options;
                  options.io = walk_io;
                  options.relinker = relinker;
                  options.totals = &totals;
                  // A raw pointer into the shared hooks. The lambda's own copy of the shared_ptr
                  // keeps them alive for the length of the call, so artwork has to stay in the
                  // capture list. The library, progress, totals and pacing are captured by
                  // reference and must outlive the worker's call.
                  options.artwork = artwork.get();
                  options.art_cache = art_cache;
                  options.heartbeat = heartbeat;
                  options.pacing = &pacing;
                  options.changed_folders = changed;
                  options.run_dirs = run_dirs;
                  // What this returns is the value that try_result and await_result later hand to
                  // the watch.
                  return engine::jobs::start_scan(lib, progress, io, folder, force, options);
              })) {}
    };

    // How a watch ended. A set result is the walk's answer; forced means the watch itself stopped
    // the walk, with stop_reason saying why; neither means a cancel was seen. walk_seen decides
    // whether a missing result is worth waiting for, and stall_flagged is set for a storage stall
    // only.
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

    // A failed lookup and a missing row both give nullopt, so a returned value always holds a
    // record and never an error. The forced flag only silences the recovery message, as the caller
    // has already logged the forced stop.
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

    // Polls until the walk answers, a cancel or force-finalize arrives, or progress stands still
    // too long. The result is checked first on each pass, so a walk that has finished wins over a
    // cancel or stall noticed at the same moment.
    Watch watch(WalkWorker& worker) {
        Watch w;
        using Clock = std::chrono::steady_clock;
        auto now = Clock::now();
        // Count and path together make one reading, and a change in either is progress: a count
        // stuck at 1500 while the path moves on does not stall. It starts empty, so the stall
        // clock begins at the first walk snapshot and not while the worker is still starting.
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
            run.touch();
            // The flag lives on the run, not on this step, so the message is sent once even when
            // several sources follow. The watch goes on afterwards.
            if (owner.backoffs_.scan_stuck().load() && !run.stuck_reported) {
                VLOG_ERROR(kTarget, "[local-core] {}", "Scan stuck — restart Velmora");
                run.emit({{"phase", "scan_stuck"},
                          {"error", "Scan stuck — restart Velmora"},
                          {"source_index", source_index},
                          {"sources_total", run.sources_total}});
                run.stuck_reported = true;
            }
            if (run.supervisor->force_finalize()) {
                owner.scan_progress_.request_cancel();
                w.stop_reason = "scan force-finalize requested";
                // Tells operator() to take the catalog's row at once instead of waiting for the
                // walk to answer.
                w.forced = true;
                return w;
            }
            if (owner.scan_progress_.cancel_requested()) {
                owner.scan_progress_.request_cancel();
                // Leaves forced unset, which is how operator() tells a cancel from a stop that the
                // watch decided on.
                return w;
            }
            // One copy serves the whole pass, so the stall checks, log lines and events agree on
            // their numbers.
            const auto snap = owner.scan_progress_.snapshot();
            now = Clock::now();
            if (snap.phase == "walk") {
                w.walk_seen = true;
                std::pair<std::uint64_t, std::string> reading{snap.entries_seen, snap.current_path};
                if (!walk_reading || *walk_reading != reading) {
                    walk_reading = reading;
                    walk_since = now;
                } else if (now - walk_since >= t.walk_stall) {
                    storage_stall(w, snap);
                    return w;
                }
            }
            // Commit proves that this walk has begun, but has no stall limit of its own here.
            if (snap.phase == "commit") w.walk_seen = true;
            if (snap.phase == "reconcile") {
                w.walk_seen = true;
                // Only a rising count is progress here. The flag makes the first reconcile reading
                // start its own clock: without it a first count of 0 would not exceed the initial
                // 0, and the idle time would be measured from the start of the watch.
                if (!reconciling || snap.entries_seen > reconcile_reading) {
                    reconciling = true;
                    reconcile_reading = snap.entries_seen;
                    reconcile_since = now;
                } else if (now - reconcile_since >= t.reconcile_stall) {
                    reconcile_stall(w, snap, now - reconcile_since);
                    return w;
                }
            } else if (snap.phase != "done") {
                // A later return to reconcile then begins with a fresh reading and clock. Done is
                // left out, as it needs no new measurement.
                reconciling = false;
            }
            // Done counts only after this walk has shown another phase, so a done left in the
            // shared progress by an earlier walk is not taken for this one's end.
            if (snap.phase == "done" && w.walk_seen) {
                if (!complete_reported) {
                    VLOG_INFO(
                        kTarget,
                        "[local-core] walk complete phase=done walk_entries={} audio_files={} — one counter, "
                        "awaiting scan result",
                        snap.entries_seen, snap.audio_files);
                    // The total is at least 1, so an empty folder reports 0 of 1 rather than 0 of
                    // 0.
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
                // Looks again before the poll's wait, since the result may have arrived since the
                // top of the pass.
                if ((w.result = worker.try_result())) return w;
                complete_reported = true;
            }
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
            // Sent on every pass. The total is -1, meaning unknown, except in a reconcile with a
            // known count; both arms are int64 so that -1 stays negative in the event.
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
            if ((w.result = await_materializing(worker))) return w;
        }
    }

    // Waits one poll for the walk's result; meanwhile the tags read so far
    // become albums folder by folder, as soon as the walk has listed a
    // folder in full and its reads are in, rather than all after the walk.
    // While reads keep coming only whole batches are written: a batch of
    // fewer rows costs the log about as many pages. Once a look finds no
    // new read, the rows left ready are written as they are.
    std::optional<WalkResult> await_materializing(WalkWorker& worker) {
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed before any work, so time spent writing albums comes out of the
        // poll and does not delay the watch's next checks by a further full wait.
        const auto poll_end = Clock::now() + t.watch_poll;
        for (;;) {
            if (run.drain && run.reading) {
                const auto processed = run.drain->processed();
                // Suppose the count goes from 0 to 120: this look writes whole batches only and
                // sets walk_rows_left. If the next look still finds 120, reading is false but the
                // flag lets it in once more, now writing short batches too, and clears it. A third
                // look at 120 does nothing.
                const bool reading = processed > walk_reads_seen;
                if (reading || walk_rows_left) {
                    walk_reads_seen = processed;
                    walk_rows_left = reading;
                    // The step size is also the test for going on: with a cap of 300, a step that
                    // returns 300 is followed by another, while one that returns 180 ends the
                    // loop. The deadline and a cancel end it as well.
                    const auto rows = static_cast<std::uint32_t>(
                        owner.state_.pacing().interactive_batch_cap(kWalkMaterializeRows));
                    // A full step may have left more ready rows: go on at once.
                    while (incremental_materialize(
                               run.reading->materializer(), {folder_id}, "walk",
                               [&] {
                                   if (owner.events_)
                                       owner.events_->notify_catalog_changed("incremental_materialize");
                               },
                               rows, true, reading) == rows &&
                           Clock::now() < poll_end && !owner.scan_progress_.cancel_requested())
                        run.touch();
                }
            }
            // Rounded down to whole milliseconds, so 0.6 ms left counts as none and the poll ends.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(poll_end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            // Waiting in slices lets new reads be picked up within a poll: with a poll of 1000 ms
            // and slices of 250 ms there are about four looks. A result ends the wait early.
            if (auto r = worker.await_result(std::min(left, t.drain_materialize))) return r;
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
        // The returned count decides the warning, which appears from the third stall on.
        const auto n = owner.backoffs_.record_storage_stall(source.id, snap.current_path);
        if (n > 2)
            VLOG_WARN(kTarget, "[local-core] source id={} hit {} storage stalls — session backoff scheduled",
                      source.id, n);
        owner.scan_progress_.request_cancel();
        // Set along with forced so that operator() lifts the cancel raised just above once it has
        // dealt with the partial result, or before it tries again.
        w.stall_flagged = true;
        w.forced = true;
    }

    void reconcile_stall(Watch& w, const engine::scanner::ScanProgressSnapshot& snap,
                         std::chrono::steady_clock::duration idle) {
        // Keeps the message from reading "0/0"; the diagnostic event below carries the raw count.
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
        // stall_flagged stays false here, unlike after a storage stall, so operator() leaves this
        // cancel standing. No storage backoff is recorded either.
        w.forced = true;
    }

    // The catalog's present files in the source; 0 when it cannot be read.
    std::int64_t present_under_root() const {
        // Comparing a prefix with substr keeps % and _ in a path literal, which LIKE would treat
        // as wildcards. The added slash stops at a directory boundary: for the root /music the
        // first 7 characters must be "/music/", so /music/a counts and /music2 does not.
        auto c = run.lib->read_conn()->query_int(
            "SELECT COUNT(*) FROM files f JOIN folders d ON d.id = f.folder_id WHERE f.status = 'present' "
            "AND (d.path = ?1 OR substr(d.path, 1, length(?1) + 1) = ?1 || '/')",
            {root});
        // A failed count before the walk therefore switches the hollow check off, since that needs
        // at least one file present earlier.
        return c ? *c : 0;
    }

    // A walk that found nothing on a populated source is a hollow mount
    // unless it was a rescan of the changed directories only that completed
    // and left the rest of the source present (an album folder deleted).
    bool looks_hollow(const engine::db::ScanRunRecord& record, std::int64_t prior_present) const {
        if (record.files_found != 0 || prior_present < 1) return false;
        // Take 500 files before and none found: a complete run with 480 still present is accepted,
        // a complete run with 0 present is hollow, and any other status is hollow without counting
        // again.
        return record.status != "complete" || present_under_root() == 0;
    }

    void complete(const engine::db::ScanRunRecord& record, bool stall_flagged, std::int64_t prior_present) {
        // A hollow result is kept out of folder_ids and outcomes and counted as an error, so the
        // rest of the run does not see this source as walked. The walk outcome is not recorded for
        // it either.
        if (looks_hollow(record, prior_present)) {
            record_walk_zero_files_on_populated_source(owner.sources_, owner.status_store_, owner.nas_wake_,
                                                       source.id, root, prior_present);
            ++run.errors_count;
            return;
        }
        run.folder_ids.push_back(folder_id);
        run.outcomes.push_back({source.id, root, record});
        // Failing to store the outcome is only logged; the source stays in the run's results,
        // which were filled in just before.
        if (owner.walk_state_)
            if (auto st = owner.walk_state_->record_source_walk_outcome(source.id, root, record.files_found,
                                                                        record.status, stall_flagged);
                !st)
                VLOG_WARN(kTarget, "[local-core] record walk outcome failed source_id={}: {}", source.id,
                          st.error().message);
    }
};

core::Result<ScanRun::FolderEnd> ScanRun::run_folder_step(Run& run, const ScanSource& source,
                                                          std::uint64_t source_index, const std::string& root,
                                                          const std::string& walk, std::int64_t folder_id,
                                                          bool force_full) {
    // The values are matched to FolderStep's members by position, so the order here must follow
    // the declarations; the remaining members take their defaults. A private data member would
    // stop the type being an aggregate and break this line.
    FolderStep step{*this, run, source, source_index, root, walk, folder_id, force_full};
    return step();
}

}  // namespace velmora::library
