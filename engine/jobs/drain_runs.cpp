// The drain's entry points: a whole drain run, the post-scan drain of the
// auxiliary jobs, and the quiescence waits and barrier around a drain.
#include "engine/jobs/parallel_drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/engine_event.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/drain_log.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/scanner/io_helpers.hpp"

namespace velmora::engine::jobs {

namespace {

using Clock = std::chrono::steady_clock;
using drain::kTarget;

}  // namespace

// Adds the folder at most once and keeps the order of enrolment. The exclusive lock covers both
// the search and the push, so two threads enrolling the same id cannot both find it absent.
void enroll_folder(FolderSet& set, std::int64_t folder_id) {
    std::unique_lock lk(set.m);
    if (std::find(set.ids.begin(), set.ids.end(), folder_id) == set.ids.end()) set.ids.push_back(folder_id);
}

// The result is a copy made under the shared lock, so callers can use it in slow database calls
// without holding up enrolment. Ids added afterwards do not show in it.
FolderIds folder_set_snapshot(FolderSet& set) {
    std::shared_lock lk(set.m);
    return set.ids;
}

// True means that no read_tags file is pending for these folders. An empty list counts as that
// without a query.
db::LibResult<bool> pending_read_tags_for_folders(const db::LocalLibrary& lib, const FolderIds& folder_ids) {
    if (folder_ids.empty()) return true;
    auto n = db::pending_read_tags_files_for_folders(lib, folder_ids);
    if (!n) return std::unexpected(n.error());
    return *n < 1;
}

// Tells whether the folders are quiet, and changes the database on the way: running jobs over
// t.running_budget are failed before the count is trusted. The sweep's own result is dropped
// because the recount after it decides. With 5 files pending and a sweep that clears 3, the
// recount gives 2 and the answer is false; a failed count is an error, not false.
db::LibResult<bool> fail_jobs_over_watchdog_budget(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                                   const JobsTimings& t) {
    if (folder_ids.empty()) return true;
    constexpr const char* kReason = "scan job exceeded running watchdog budget";
    auto n = db::pending_read_tags_files_for_folders(lib, folder_ids);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
        (void)db::fail_stale_running_jobs(lib, folder_ids, t.running_budget, kReason);
        n = db::pending_read_tags_files_for_folders(lib, folder_ids);
        if (!n) return std::unexpected(n.error());
        if (*n > 0) return false;
    }
    (void)db::fail_stale_running_jobs(lib, folder_ids, t.running_budget, kReason);
    n = db::pending_read_tags_files_for_folders(lib, folder_ids);
    if (!n) return std::unexpected(n.error());
    return *n <= 0;
}

// Polls until the SQL side is quiet and, when a drain is given, its in-flight and writer counters
// are both zero. With a null drain only the database is asked. A database error ends the wait at
// once instead of being retried until the deadline.
db::LibStatus wait_for_drain_quiescence(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                        const ParallelDrain* drain, std::chrono::milliseconds timeout,
                                        const JobsTimings& t) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto q = fail_jobs_over_watchdog_budget(lib, folder_ids, t);
        if (!q) return std::unexpected(q.error());
        if (*q && (!drain || (drain->inflight() == 0 && drain->writer_pending() == 0))) return {};
        // The deadline is tested after the check, so even a zero timeout gets one full look and
        // can still succeed.
        if (Clock::now() >= deadline)
            return db::lib_fail(db::LibraryError::invalid_job_type("scan drain quiescence timeout"));
        std::this_thread::sleep_for(t.quiescence_poll);
    }
}

// Takes ownership of the drain, so on each return, early errors included, the handle ends here.
// The timeout is given to the wait and again to the shutdown, so it does not bound the two
// together.
db::LibStatus quiesce_and_shutdown_drain(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                         std::unique_ptr<ParallelDrain> drain,
                                         std::chrono::milliseconds timeout, const JobsTimings& t) {
    // The stop request comes first; without it the workers could go on claiming jobs while the
    // wait looks for quiet.
    if (drain) drain->request_stop();
    if (auto w = wait_for_drain_quiescence(lib, folder_ids, drain.get(), timeout, t); !w) return w;
    if (drain)
        if (auto s = drain->shutdown(timeout); !s) return s;
    // Asked again because the wait's answer dates from before the shutdown, and the threads may
    // have changed job rows since.
    auto q = fail_jobs_over_watchdog_budget(lib, folder_ids, t);
    if (!q) return std::unexpected(q.error());
    if (!*q)
        return db::lib_fail(
            db::LibraryError::invalid_job_type("scan drain SQL not quiescent after shutdown"));
    return {};
}

// The result is inverted from what the name suggests: false means the database is stable, true
// means it is not and the caller must skip the gate. It escalates in three steps: a normal
// shutdown, a retry after force-failing running jobs, then a last force-fail and wait.
bool post_scan_quiescence_barrier(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                  std::unique_ptr<ParallelDrain> drain,
                                  std::atomic<std::uint64_t>& generation, std::chrono::milliseconds timeout,
                                  const JobsTimings& t) {
    auto first = quiesce_and_shutdown_drain(lib, folder_ids, std::move(drain), timeout, t);
    if (first) {
        VEVENT_INFO(kTarget,
                    "drain quiescence barrier satisfied — post-scan repair (incl. v114 gate) on stable DB",
                    {});
        return false;
    }
    VEVENT_ERROR(kTarget,
                 "drain quiescence barrier FAILED — bumping generation fence and reclaiming running jobs",
                 {{"first_error", first.error().text()}});
    // The fence moves before the jobs are force-failed, so a late result stamped with the old
    // generation is refused by the writer instead of overwriting the failed state.
    generation.fetch_add(1);
    if (auto r = db::force_fail_stuck_running_jobs(lib, folder_ids, "scan quiescence barrier retry",
                                                   t.force_fail_wait);
        !r)
        VEVENT_WARN(kTarget, "quiescence retry mass-fail failed", {{"error", r.error().text()}});
    // The handle was given away in the first attempt, so the retry passes null and looks only at
    // the database, bounded by t.shutdown_cap.
    auto retry = quiesce_and_shutdown_drain(lib, folder_ids, nullptr, t.shutdown_cap, t);
    if (retry) {
        VEVENT_INFO(kTarget,
                    "drain quiescence recovered on retry — post-scan repair (incl. v114 gate) on stable DB",
                    {});
        return false;
    }
    VEVENT_ERROR(kTarget,
                 "drain quiescence STILL not achieved — safe path: force-fail outstanding, skip v114 gate",
                 {{"retry_error", retry.error().text()}});
    generation.fetch_add(1);
    if (auto r = db::force_fail_stuck_running_jobs(lib, folder_ids, "scan quiescence safe-path force-fail",
                                                   t.force_fail_wait);
        !r)
        VEVENT_WARN(kTarget, "safe-path force-fail failed", {{"error", r.error().text()}});
    if (wait_for_drain_quiescence(lib, folder_ids, nullptr, t.shutdown_cap, t)) return false;
    // The marker is best effort: failing to record it is logged, and the answer stays true.
    if (auto m = db::record_unstable_gate_marker(lib, folder_ids); !m)
        VEVENT_WARN(kTarget, "failed to record post_scan_gated_unstable marker",
                    {{"error", m.error().text()}});
    return true;
}

db::LibResult<DrainTotals> run_parallel_drain(const db::LocalLibrary& lib, std::shared_ptr<FolderSet> folders,
                                              ParallelDrainConfig config, const JobHandlers& handlers,
                                              std::chrono::milliseconds wait_timeout,
                                              std::chrono::milliseconds shutdown_timeout,
                                              const JobsTimings& t) {
    // The wait below covers the folders enrolled at this moment, while the drain holds the shared
    // set itself.
    auto ids = folder_set_snapshot(*folders);
    auto drain = ParallelDrain::spawn(lib, folders, std::move(config), handlers, t);
    // A failed wait still stops the workers: the handle's end stops and joins them.
    if (auto w = wait_for_drain_quiescence(lib, ids, drain.get(), wait_timeout, t); !w)
        return std::unexpected(w.error());
    // The counters are read after the wait has seen nothing in flight or pending at the writer,
    // and before the shutdown. If the shutdown fails, its error is returned and these totals are
    // dropped.
    DrainTotals totals{drain->processed(), drain->failed()};
    if (auto s = drain->shutdown(shutdown_timeout); !s) return std::unexpected(s.error());
    return totals;
}

// Runs on the calling thread, one job at a time, until no job is left, stop is set or too many
// claims fail in a row. A null stop means it cannot be interrupted. A failed first count returns
// zero totals, just as an empty queue does.
AuxiliaryDrainTotals drain_auxiliary_jobs_post_scan(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                                    const JobsTimings& t, const std::atomic<bool>* stop) {
    constexpr const char* kJobs = "velmora_local::jobs";
    AuxiliaryDrainTotals totals;
    auto pending = pending_artwork_job_count(lib);
    if (!pending || *pending < 1) return totals;
    VEVENT_INFO(kJobs, "post-scan auxiliary drain: begin", {{"pending", std::to_string(*pending)}});
    std::uint32_t consecutive_errors = 0;
    for (;;) {
        if (stop && stop->load()) break;
        auto r = claim_auxiliary_job(lib, handlers, t);
        // A claim has three answers: false for nothing left, true for a job done, and an error.
        if (r && !*r) break;
        if (r) {
            // Only an unbroken row of errors counts toward the limit. With a limit of 3, error,
            // error, success, error leaves totals.errors at 3 but this counter at 1, so the drain
            // goes on.
            consecutive_errors = 0;
            if (totals.processed < UINT32_MAX) ++totals.processed;
            handlers.pacing->pause_after_job(t.after_job_pause);
            continue;
        }
        if (totals.errors < UINT32_MAX) ++totals.errors;
        VEVENT_WARN(kJobs, "post-scan auxiliary drain job failed", {{"error", r.error().text()}});
        // Bounded: a catalog that refuses every claim ends the drain.
        if (++consecutive_errors >= t.auxiliary_claim_error_limit) break;
        std::this_thread::sleep_for(t.auxiliary_error_pause);
    }
    auto remaining = pending_artwork_job_count(lib);
    VEVENT_INFO(kJobs, "post-scan auxiliary drain: complete",
                {{"processed", std::to_string(totals.processed)},
                 {"errors", std::to_string(totals.errors)},
                 {"remaining", std::to_string(remaining ? *remaining : 0)}});
    return totals;
}

}  // namespace velmora::engine::jobs
