#pragma once
// The enrichment worker: one long task per process that claims enrichment
// jobs one at a time and runs them, standing back while the page reads, a
// scan runs, catalog writers queue, a catalog reset goes on or the metadata
// mirror keeps failing. Only the process that owns the catalog runs it: the
// background service while it is alive, otherwise the desktop program.
//
// Owned by the library object. The owner check may be called from any
// thread; the task runs on the runtime's io executor and puts every SQLite
// and HTTP call on the worker's own pool ("enrichment"), which stop() joins.
// At most one task per process: a check that passes while it runs starts
// nothing. The streaks are atomics; the yield report's instant has a mutex.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/elastic_pool.hpp"
#include "core/timings.hpp"
#include "library/covers/cover_fetch.hpp"
#include "library/enrichment/enrichment_jobs.hpp"
#include "library/enrichment/enrichment_pacing.hpp"
#include "library/enrichment/enrichment_queue.hpp"
#include "library/enrichment/enrichment_support.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class AlbumCovers;
class CatalogWriter;
class CatalogWritePath;

// What the worker reads of the library and the page. Cheap, never blocking.
class EnrichmentWorkerSignals {
  public:
    virtual ~EnrichmentWorkerSignals() = default;
    virtual bool catalog_reset_active() = 0;
    // The scan lock is held or the engine walks, reconciles or commits.
    virtual bool scan_blocks_interactive_reads() = 0;
    // (running, queued) of the catalog reader pool.
    virtual std::pair<std::uint64_t, std::uint64_t> read_pool_counters() = 0;
    virtual std::uint64_t writer_queue_depth() = 0;
    // How long the engine's write connection has been held by its holder.
    virtual std::optional<std::chrono::milliseconds> write_lock_held_for() = 0;
    virtual bool interactive_read_active() = 0;
    virtual bool interactive_read_pending() = 0;
    virtual std::uint64_t catalog_reads_in_flight() = 0;
    virtual std::string current_scan_phase() = 0;
    virtual bool is_scan_lock_held() = 0;
    // A scan of this process has settled the quiet-open contract.
    virtual bool quiet_open_settled() = 0;
};

// Who may run the worker: the background service's lock file and process,
// the hand-off latch and the account's session.
class EnrichmentOwnerProbe {
  public:
    virtual ~EnrichmentOwnerProbe() = default;
    virtual bool handoff_latch_raised() = 0;
    virtual std::optional<pid_t> read_service_lock_pid() = 0;
    virtual bool is_pid_alive(pid_t pid) = 0;
    virtual bool is_service_pid(pid_t pid) = 0;
    virtual bool session_expired() = 0;
};

struct EnrichmentWorkerTimings {
    core::Millis cycle{750};
    core::Millis yield_sleep{1500};
    core::Millis interactive_pause{400};
    core::Millis reset_poll{100};
    core::Millis after_job_reads{400};
    core::Millis after_job_window{250};
    core::Millis claim_backoff_base{2000};
    core::Millis backoff_cap{120000};
    core::Millis yield_report_every{15000};
    // A write connection held longer than this is write pressure.
    core::Millis write_hold_pressure{2000};
    std::uint32_t write_yield_limit = 40;
    // How long stop() waits for the task to see the stop.
    core::Millis stop_wait{15000};
    EnrichmentPacingTimings pacing{};
    EnrichmentQueueTimings queue{};
};

// 4, 8, 16, 32, 64 s, then 120 s.
core::Millis claim_backoff(std::uint32_t streak, const EnrichmentWorkerTimings& t = {});

class EnrichmentWorker {
  public:
    struct Collaborators {
        core::Runtime& runtime;
        CatalogWriter& writer;
        CatalogWritePath& write_path;
        AlbumCovers& covers;
        EnrichmentWorkerSignals& signals;
        EnrichmentOwnerProbe& owner;
    };
    // `now` and `sleep` drive the cycles (a fake clock in tests); by default
    // the monotonic clock and timers that end early at stop().
    EnrichmentWorker(Collaborators c, EnrichmentSettings settings, CoverFetchSettings cover_fetch,
                     EnrichmentWorkerTimings t = {}, std::function<core::SteadyTime()> now = {},
                     EnrichmentSleep sleep = {});
    ~EnrichmentWorker();
    EnrichmentWorker(const EnrichmentWorker&) = delete;
    EnrichmentWorker& operator=(const EnrichmentWorker&) = delete;

    // After a successful scan: starts the task when this process owns the
    // worker and none runs yet, else logs why not.
    void enrichment_worker_owner_check();
    // Whether this process runs the worker (the service while it lives).
    bool owns_worker();
    // Whether the worker stands back this cycle.
    bool enrichment_should_yield();
    // Blocking: the "enrichment_progress" event.
    void enrichment_status(std::string_view hint);
    bool write_pressure();

    // Ends the task (at its next wait) and joins the pool. Idempotent.
    void stop();
    bool running() const noexcept;

    EnrichmentQueue& queue() noexcept { return queue_; }
    EnrichmentPacer& pacer() noexcept { return pacer_; }
    EnrichmentJobs& jobs() noexcept { return jobs_; }
    std::uint32_t claim_failure_streak() const noexcept { return claim_streak_.load(); }
    std::uint32_t write_yield_streak() const noexcept { return write_streak_.load(); }
    std::uint64_t cycles() const noexcept { return cycles_.load(); }
    std::uint64_t jobs_run() const noexcept { return jobs_run_.load(); }

  private:
    struct Tasks;
    boost::asio::awaitable<void> enrichment_worker(std::shared_ptr<Tasks> tasks);
    boost::asio::awaitable<void> sleep_unless_catalog_reset(core::Millis d);
    bool service_counts_as_live();
    void yield_report();

    Collaborators c_;
    EnrichmentSettings settings_;
    EnrichmentWorkerTimings t_;
    std::function<core::SteadyTime()> now_;
    EnrichmentSleep sleep_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<Tasks> tasks_;
    core::ElasticPool pool_{"enrichment", 0, 4};
    EnrichmentQueue queue_;
    EnrichmentPacer pacer_;
    EnrichmentJobs jobs_;
    std::atomic<std::uint32_t> claim_streak_{0};
    std::atomic<std::uint32_t> write_streak_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> jobs_run_{0};
    std::mutex report_m_;
    std::optional<core::SteadyTime> last_report_;
};

}  // namespace velmora::library
