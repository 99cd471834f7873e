#pragma once
// A claimed scan_jobs row, the answer of a claim, the per-type time-outs and
// the job handler interface through which tag reading, artwork and hashing
// lend the queue their file work.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/db/library_error.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/pacing.hpp"

namespace velmora::engine::db {
class Database;
}

namespace velmora::engine::jobs {

struct ScanJob {
    std::int64_t id = 0;
    std::string job_type;
    std::optional<std::int64_t> folder_id;
    std::optional<std::int64_t> file_id;
    std::optional<std::string> file_path;
    std::int64_t attempt_count = 0;
    std::int64_t max_attempts = 3;
};

struct ClaimResult {
    enum class Kind { Claimed, Empty, Busy };
    Kind kind = Kind::Empty;
    std::optional<ScanJob> job;
};
// A claim of several jobs at once (Claimed: at least one).
struct ClaimBatch {
    ClaimResult::Kind kind = ClaimResult::Kind::Empty;
    std::vector<ScanJob> jobs;
};

inline constexpr const char* kScanFileHandled = "scan_file is handled by start_scan";
inline constexpr const char* kForceFailPath = "__force_fail__";

// "<job N>": the path of a job without file_path.
std::string job_path_text(const ScanJob& job);
bool is_artwork_job(const ScanJob& job) noexcept;

struct JobsTimings {
    // Bounded waits for the write connection of claims, fences, requeues and the writer.
    std::chrono::milliseconds write_wait{15'000};
    // A claim that lost a race or found the lock busy backs off this long.
    std::chrono::milliseconds busy_claim_pause{20};
    // Per-type run time-outs.
    std::chrono::milliseconds read_tags_timeout{180'000};
    std::chrono::milliseconds artwork_timeout{195'000};
    std::chrono::milliseconds other_timeout{150'000};
    // Drain workers.
    std::chrono::milliseconds idle_pause{50};
    std::chrono::milliseconds claim_error_pause{100};
    std::chrono::milliseconds after_job_pause{5};
    // A drain worker's first claim waits this long, or until the drain stops
    // (tests: reads still queued whatever the machine's speed).
    std::chrono::milliseconds first_claim_delay{0};
    // Read_tags jobs a drain worker claims at once, and so writes in one
    // transaction, while nobody reads (one at a time while someone does).
    // Fewer, larger claims and commits leave the write lock to the walk:
    // at 32 the drain fell behind the walk by a third of a 20,000-file library.
    std::size_t claim_batch = 256;
    // A run read longer than this puts its unread rest back to pending.
    std::chrono::milliseconds run_budget{5000};
    std::chrono::milliseconds ack_timeout{30'000};
    std::chrono::milliseconds artwork_ack_timeout{120'000};
    // Drain writer.
    std::chrono::milliseconds writer_flush{250};
    std::size_t writer_batch = 200;
    std::size_t writer_channel = 64;
    // Adaptive concurrency monitor.
    std::chrono::milliseconds monitor_period{2000};
    std::chrono::milliseconds latency_high{8000};
    std::chrono::milliseconds latency_low{4000};
    // Shutdown and quiescence.
    std::chrono::milliseconds shutdown_cap{30'000};
    std::chrono::milliseconds shutdown_poll{10};
    std::chrono::milliseconds quiescence_poll{50};
    std::chrono::milliseconds running_budget{210'000};
    std::chrono::milliseconds force_fail_wait{60'000};
    // Bound on consecutive claim errors of the auxiliary drain.
    std::uint32_t auxiliary_claim_error_limit = 100;
    std::chrono::milliseconds auxiliary_error_pause{50};

    std::chrono::milliseconds timeout_for(const ScanJob& job) const noexcept;
    std::chrono::milliseconds ack_timeout_for(const ScanJob& job) const noexcept;
};

// What a handler's file work produced, kept opaque by the queue: only the
// handler that made it persists it.
class JobPayload {
  public:
    virtual ~JobPayload() = default;
    // False while work that the handler left running beside the file work
    // (a tag read's artwork probe, which writes files) has not finished: a
    // drain worker reads on and sends the result once it is ready.
    virtual bool ready() const { return true; }
    // Waits until ready, or until `abandon` is set; `persist` waits itself
    // for what is still running.
    virtual void wait_ready(const std::atomic<bool>& abandon) { (void)abandon; }
};

struct HandlerFailure {
    std::optional<std::int64_t> file_id;
    std::string text;
    // read_tags: the file row is marked in error with the text.
    bool mark_file = false;
    std::string code{};  // the failure's code (LibraryError::code)
};

// The drain's own failures of a claimed job: the writer's answer never came,
// its channel closed before the job was sent, or a stale scan's commit was
// refused.
inline constexpr std::string_view kAckTimedOutCode = "ack_timed_out";
inline constexpr std::string_view kWriterChannelClosedCode = "writer_channel_closed";
inline constexpr std::string_view kPersistRefusedCode = "persist_refused";

// A failed job as the queue books it: the text is stored (last_error, the
// skip's detail) and shown, the code decides.
struct JobFailure {
    std::string_view text;
    std::string_view code;
    // The job's work ran past its time-out.
    bool timed_out() const noexcept { return code == scanner::kIoTimedOutCode; }
};
struct NothingToDo {};

using HandlerResult = std::variant<std::unique_ptr<JobPayload>, NothingToDo, HandlerFailure>;

// The file work of one job type. `work` runs on an I/O helper thread and
// may only read (the read connection, files); `persist` runs on the thread
// that holds the write connection, inside its transaction, and writes the
// payload that `work` produced. A late answer of a timed-out `work` is
// dropped, so nothing of it reaches the catalog; the helper keeps the
// handler alive until its `work` returns, so a handler owns (or shares)
// everything `work` touches.
// The reads of a claimed run, started ahead on one helper thread that goes
// from file to file without waiting for the worker; `work_ahead` takes each
// job's result from it. Dropping it stops the reads after the current one.
class RunAhead {
  public:
    virtual ~RunAhead() = default;
};

class JobHandler {
  public:
    virtual ~JobHandler() = default;
    virtual HandlerResult work(const ScanJob& job) = 0;
    virtual db::LibStatus persist(db::Database& conn, const ScanJob& job, const JobPayload& payload) = 0;
    // Persists several of this handler's results as `persist` would one
    // after another, sharing statements between them; none when the handler
    // persists one at a time (the writer then calls `persist` for each).
    struct Persisted {
        const ScanJob* job = nullptr;
        const JobPayload* payload = nullptr;
    };
    virtual std::optional<db::LibStatus> persist_many(db::Database& conn,
                                                      std::span<const Persisted> results) {
        (void)conn;
        (void)results;
        return std::nullopt;
    }
    // True when `persist` marks the job complete itself (its writer then
    // writes no second, identical completion).
    virtual bool persist_completes_job() const noexcept { return false; }
    // True when `work_bounded` puts every blocking file call of its own on a
    // time-limited thread: the drain's worker then calls it itself, without
    // handing the job to a helper thread first. It stops waiting once
    // `abandon` is set.
    virtual bool bounds_own_io() const noexcept { return false; }
    virtual HandlerResult work_bounded(const ScanJob& job, const std::atomic<bool>& abandon) {
        (void)abandon;
        return work(job);
    }
    // A handler that bounds its own I/O may read a run's files ahead, in
    // order (none: each job is read when its turn comes).
    virtual std::unique_ptr<RunAhead> read_ahead(const std::vector<ScanJob>& jobs) {
        (void)jobs;
        return nullptr;
    }
    // `work_bounded` with the run's reads ahead (when given).
    virtual HandlerResult work_ahead(const ScanJob& job, const std::atomic<bool>& abandon, RunAhead* ahead) {
        (void)ahead;
        return work_bounded(job, abandon);
    }
};

// The handlers by job type, and the helper threads their `work` runs on; a
// type without a handler fails "invalid job type".
struct JobHandlers {
    scanner::IoHelpers io;
    std::shared_ptr<JobHandler> read_tags;
    std::shared_ptr<JobHandler> artwork;  // extract_artwork and artwork_repair
    std::shared_ptr<JobHandler> hash_file;
    // The library's interactive-read pacing: the pause between jobs while the page reads.
    const scanner::ScanPacing* pacing = &scanner::unpaced();
    std::shared_ptr<JobHandler> for_type(const std::string& job_type) const noexcept;
};

}  // namespace velmora::engine::jobs
