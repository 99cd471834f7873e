#pragma once
// The parallel drain: N worker threads claim runs of read_tags jobs of a
// folder set (one job at a time while the page reads) and run each job's
// file work with its time-out: on the worker itself when the handler bounds
// its own file calls (the tag read's probe thread), else on an I/O helper
// thread (the handlers' own); one writer thread commits each run in one
// transaction and acknowledges each result to its worker, which hears it
// after reading its next run; results claimed under an older scan
// generation are fenced, never persisted. An optional monitor lowers the
// active workers while per-job latency climbs. Shutdown, quiescence waits and
// the post-scan barrier end a drain.
//
// Owns its threads (named jthreads): workers "scan-drain-N", "scan-drain-writer",
// "scan-drain-monitor". Every one of them is joined when the handle goes (a
// shutdown that timed out leaves them to that join, with stop, refuse_commits
// and a new generation set so nothing they still produce is persisted).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/jobs/scan_job_queue.hpp"
#include "engine/scanner/phase_totals.hpp"

namespace velmora::engine::jobs {

// The folders whose jobs the workers claim; may grow while the drain runs.
struct FolderSet {
    std::shared_mutex m;
    FolderIds ids;
};
void enroll_folder(FolderSet& set, std::int64_t folder_id);
FolderIds folder_set_snapshot(FolderSet& set);

struct ParallelDrainConfig {
    // A new flag per drain; the scan run owns the generation.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> refuse_commits = std::make_shared<std::atomic<bool>>(false);
    // Stamps the scan's last progress; never called under the write lock.
    std::function<void()> progress_hook;
    std::uint32_t workers = 4;
    bool adaptive = true;
    // Job, write-wait, commit and fence totals of the scan (none: not
    // counted); outlives the drain.
    scanner::ScanPhaseTotals* totals = nullptr;
};

// What one job's file work produced (the writer persists it).
struct DrainJobOutcome {
    enum class Kind { Persist, NotNeeded, TagReadFailed, ScanFileHandled, Failed };
    Kind kind = Kind::Failed;
    ScanJob job;
    std::shared_ptr<JobHandler> handler;  // Persist
    std::shared_ptr<JobPayload> payload;  // Persist
    std::optional<std::int64_t> file_id;  // TagReadFailed
    bool mark_file = false;               // TagReadFailed
    std::string text;                     // failure text or skip reason
    std::string code;                     // a failure's code
};

// `abandon`: run the handler's bounded work on this thread, giving up once set;
// `ahead`: the run's reads the handler started ahead.
DrainJobOutcome run_job_on_worker(const JobHandlers& handlers, const ScanJob& job,
                                  const std::atomic<bool>* abandon = nullptr, RunAhead* ahead = nullptr);
db::LibStatus persist_job_result(db::Database& conn, const DrainJobOutcome& outcome);
db::LibStatus classify_job_failure(db::Database& conn, const ScanJob& job, JobFailure failure);

struct DrainTotals {
    std::uint64_t processed = 0;
    std::uint64_t failed = 0;
};

class ParallelDrain {
  public:
    struct Shared;

    static std::unique_ptr<ParallelDrain> spawn(const db::LocalLibrary& lib,
                                                std::shared_ptr<FolderSet> folders,
                                                ParallelDrainConfig config, const JobHandlers& handlers,
                                                const JobsTimings& timings = {});
    ~ParallelDrain();
    ParallelDrain(const ParallelDrain&) = delete;
    ParallelDrain& operator=(const ParallelDrain&) = delete;

    std::uint64_t processed() const noexcept;
    std::uint64_t failed() const noexcept;
    std::uint64_t inflight() const noexcept;
    std::uint64_t writer_pending() const noexcept;
    std::uint32_t active_workers() const noexcept;
    // A drain write (a result, a claim, a claim's release) found the disk
    // full: the drain claims no more.
    bool disk_full() const noexcept;
    void request_stop() noexcept;
    const ParallelDrainConfig& config() const noexcept;

    // Stops the drain within min(timeout, 30 s): waits for in-flight work,
    // else fences it and fails the outstanding acknowledgements.
    db::LibStatus shutdown(std::chrono::milliseconds timeout);
    // True once nothing is in flight and nothing waits at the writer.
    bool wait_io_quiescence(std::chrono::milliseconds timeout) const;

  private:
    explicit ParallelDrain(std::shared_ptr<Shared> s);
    std::shared_ptr<Shared> s_;
};

// The median rule of the concurrency monitor: the new active count, or none.
struct MonitorStep {
    std::optional<std::uint32_t> active;
    bool reduced = false;
};
MonitorStep adapt_step(std::chrono::milliseconds median, std::uint32_t active, std::uint32_t max_workers,
                       bool reduced, const JobsTimings& t);

db::LibResult<bool> fail_jobs_over_watchdog_budget(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                                   const JobsTimings& t = {});
db::LibResult<bool> pending_read_tags_for_folders(const db::LocalLibrary& lib, const FolderIds& folder_ids);
db::LibStatus wait_for_drain_quiescence(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                        const ParallelDrain* drain, std::chrono::milliseconds timeout,
                                        const JobsTimings& t = {});
db::LibStatus quiesce_and_shutdown_drain(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                         std::unique_ptr<ParallelDrain> drain,
                                         std::chrono::milliseconds timeout, const JobsTimings& t = {});
// True when the catalog is not stable and the post-scan gate must be skipped.
bool post_scan_quiescence_barrier(const db::LocalLibrary& lib, const FolderIds& folder_ids,
                                  std::unique_ptr<ParallelDrain> drain,
                                  std::atomic<std::uint64_t>& generation, std::chrono::milliseconds timeout,
                                  const JobsTimings& t = {});
db::LibResult<DrainTotals> run_parallel_drain(const db::LocalLibrary& lib, std::shared_ptr<FolderSet> folders,
                                              ParallelDrainConfig config, const JobHandlers& handlers,
                                              std::chrono::milliseconds wait_timeout,
                                              std::chrono::milliseconds shutdown_timeout,
                                              const JobsTimings& t = {});
struct AuxiliaryDrainTotals {
    std::uint32_t processed = 0;
    std::uint32_t errors = 0;
};
// `stop`, when given and set, ends the drain before its next claim; what is
// left stays pending for the next pass.
AuxiliaryDrainTotals drain_auxiliary_jobs_post_scan(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                                    const JobsTimings& t = {},
                                                    const std::atomic<bool>* stop = nullptr);

}  // namespace velmora::engine::jobs
