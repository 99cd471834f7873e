/*
 * Runs one enrichment job at a time from a coroutine on the runtime, with its blocking database
 * calls sent to an elastic pool. enrichment_worker_owner_check() decides whether this process may
 * run the loop and spawns it. Each cycle waits for its tick, gives way to resets, scans, readers
 * and writers, waits after mirror failures, then claims a job, runs it and reports. Signals are
 * polled, and stop() works by raising stopping_, which the loop and the built-in waits test. Tasks
 * holds the live count and the running flag and may outlive the worker.
 */
#include "library/enrichment/enrichment_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/enrichment/enrichment_matching.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::enrichment";
constexpr std::uint32_t kMaxDoublings = 8;
constexpr std::uint64_t kBusyReaders = 3;
}  // namespace

// The live tasks, shared with their frames so that a frame destroyed after
// the worker is gone touches nothing of it.
struct EnrichmentWorker::Tasks {
    std::mutex m;
    std::condition_variable cv;
    int live = 0;
    std::atomic<bool> running{false};
    struct Live {
        std::shared_ptr<Tasks> tasks;
        explicit Live(std::shared_ptr<Tasks> t) : tasks(std::move(t)) {
            std::lock_guard lk(tasks->m);
            ++tasks->live;
        }
        ~Live() {
            // The count changes under the mutex that stop() holds while testing it, so a task
            // ending between the test and the wait is not missed.
            std::lock_guard lk(tasks->m);
            --tasks->live;
            tasks->cv.notify_all();
        }
    };
};

// Limiting the shift to 8 keeps a long streak from overflowing before the cap applies. With a base
// of 100 ms, streak 1 gives 200 ms and any streak from 8 up gives 25600 ms, each then limited by
// backoff_cap.
core::Millis claim_backoff(std::uint32_t streak, const EnrichmentWorkerTimings& t) {
    const auto doublings = std::min(streak, kMaxDoublings);
    return std::min(core::Millis(t.claim_backoff_base.count() << doublings), t.backoff_cap);
}

// The pacer gets a lambda that looks up sleep_ when it is called, not a copy of it, so the default
// sleep installed in the body below reaches the pacer too. now_ is passed as it is and therefore
// has to be initialised before pacer_.
EnrichmentWorker::EnrichmentWorker(Collaborators c, EnrichmentSettings settings,
                                   CoverFetchSettings cover_fetch, EnrichmentWorkerTimings t,
                                   std::function<core::SteadyTime()> now, EnrichmentSleep sleep)
    : c_(c),
      settings_(std::move(settings)),
      t_(t),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      sleep_(std::move(sleep)),
      tasks_(std::make_shared<Tasks>()),
      queue_(c.writer, c.write_path, now_rfc3339, t.queue),
      pacer_(
          EnrichmentPageSignals{[this] { return c_.signals.interactive_read_pending(); },
                                [this] { return c_.signals.catalog_reads_in_flight(); }},
          now_, [this](core::Millis d) { return sleep_(d); }, t.pacing),
      jobs_(EnrichmentJobs::Collaborators{queue_, pacer_, c.writer, c.write_path, c.covers, pool_}, settings_,
            std::move(cover_fetch), [this] { return stopping_.load(); }) {
    // The coroutine reads its captured `this` from the closure stored in sleep_, so sleep_ must
    // not be reassigned while a wait is suspended.
    if (!sleep_) {
        // Timer steps of at most the reset poll, so a stop ends any wait soon.
        sleep_ = [this](core::Millis d) -> asio::awaitable<void> {
            // The end is fixed once, so late timer steps do not add up. With a poll of 100 ms, a
            // wait of 250 ms runs as 100, 100 and 50.
            const auto end = now_() + d;
            auto step = timer_sleep();
            while (!stopping_.load()) {
                const auto left = std::chrono::duration_cast<core::Millis>(end - now_());
                if (left <= core::Millis{0}) break;
                co_await step(std::min(left, t_.reset_poll));
            }
        };
    }
}

EnrichmentWorker::~EnrichmentWorker() {
    stop();
}

// Blocks the calling thread for about stop_wait at most. The deadline uses the real clock, not
// now_, so an injected clock that stands still cannot hang it. Called from the runtime's only
// thread, it would keep the task from finishing and use up the whole wait.
void EnrichmentWorker::stop() {
    stopping_.store(true);
    // A runtime already stopped never resumes the task: its frame goes with
    // the runtime and touches only the shared count.
    const auto deadline = std::chrono::steady_clock::now() + t_.stop_wait;
    std::unique_lock lk(tasks_->m);
    // The wait is timed because neither a stopped runtime nor the deadline signals the condition
    // variable.
    while (tasks_->live > 0 && !c_.runtime.io().stopped() && std::chrono::steady_clock::now() < deadline)
        tasks_->cv.wait_for(lk, t_.reset_poll);
    // Released before the pool stops, so a frame ending meanwhile can still take the mutex to
    // lower the count.
    lk.unlock();
    pool_.stop();
}

bool EnrichmentWorker::running() const noexcept {
    return tasks_->running.load();
}

bool EnrichmentWorker::service_counts_as_live() {
    auto& o = c_.owner;
    if (o.handoff_latch_raised()) return true;
    auto pid = o.read_service_lock_pid();
    if (!pid || !o.is_pid_alive(*pid)) return false;
    // Read a second time because the lock may have changed hands during the liveness test; the
    // service test applies to the newer pid.
    auto again = o.read_service_lock_pid();
    return again && o.is_service_pid(*again);
}

// A lock naming this process gives ownership only if it counts as a live service. A lock naming
// another process gives it only if that one does not, such as a dead pid left behind. With no pid,
// a raised handoff latch is enough to refuse.
bool EnrichmentWorker::owns_worker() {
    const bool live = service_counts_as_live();
    auto pid = c_.owner.read_service_lock_pid();
    if (!pid) return !live;
    return *pid == ::getpid() ? live : !live;
}

void EnrichmentWorker::enrichment_worker_owner_check() {
    if (!c_.signals.quiet_open_settled()) {
        VLOG_INFO(kTarget, "[enrichment] worker skipped — quiet-open contract (post-scan/refresh only)");
        return;
    }
    if (!c_.owner.session_expired() && owns_worker()) {
        // One worker per process: a later check finds it running.
        if (tasks_->running.exchange(true)) return;
        // The task gets its own shared pointer to Tasks, so its frame can lower the count and
        // clear the flag without reaching through the worker.
        asio::co_spawn(c_.runtime.io(), enrichment_worker(tasks_), asio::detached);
        return;
    }
    // Only picks the name for the log and the event; the decision was made above. An expired
    // session also ends up here, so "gui" may simply mean that no service was found.
    bool service = c_.owner.handoff_latch_raised();
    if (!service) {
        auto pid = c_.owner.read_service_lock_pid();
        service = pid && c_.owner.is_service_pid(*pid);
    }
    const char* owner = service ? "service" : "gui";
    VLOG_INFO(kTarget, "[enrichment] worker skipped — owned by {} process", owner);
    core::write_diagnostic_event(
        "info", "library", "enrichment_worker_skipped",
        core::Json{{"owner", owner}, {"pid", static_cast<std::int64_t>(::getpid())}});
}

bool EnrichmentWorker::write_pressure() {
    if (c_.signals.writer_queue_depth() > 0) return true;
    auto held = c_.signals.write_lock_held_for();
    return held && *held > t_.write_hold_pressure;
}

// Has a side effect: a call under write pressure spends one of the allowed yields, so ask once per
// cycle. Scans and an absence of write pressure reset that budget, while a reset or busy readers
// leave it as it was.
bool EnrichmentWorker::enrichment_should_yield() {
    if (c_.signals.catalog_reset_active()) return true;
    if (c_.signals.scan_blocks_interactive_reads()) {
        write_streak_.store(0);
        return true;
    }
    const auto [running, queued] = c_.signals.read_pool_counters();
    if (queued > 0 || running > kBusyReaders) return true;
    // fetch_add returns the old value, hence the + 1. With a limit of 5, calls one to five yield
    // and the sixth lets a job through; as the streak keeps growing, later calls pass too until it
    // is reset.
    if (write_pressure()) return write_streak_.fetch_add(1) + 1 <= t_.write_yield_limit;
    write_streak_.store(0);
    return false;
}

void EnrichmentWorker::yield_report() {
    {
        // The lock covers only the time check, so logging and the event happen outside it. An
        // empty last_report_ lets the first call through.
        std::lock_guard lk(report_m_);
        const auto now = now_();
        if (last_report_ && now - *last_report_ < t_.yield_report_every) return;
        last_report_ = now;
    }
    // Asks write_pressure() directly, because enrichment_should_yield() would spend another yield.
    // The signals are read afresh and may differ from those that caused the yield.
    const bool pressure = write_pressure();
    const bool scan = c_.signals.scan_blocks_interactive_reads();
    const auto streak = write_streak_.load();
    VLOG_INFO(kTarget, "[enrichment] yielding — scan active={} write_pressure={}", scan, pressure);
    core::write_diagnostic_event("info", "library", "enrichment yielding — scan or write pressure",
                                 core::Json{{"walk_phase", c_.signals.current_scan_phase()},
                                            {"cross_process_scan_lock", c_.signals.is_scan_lock_held()},
                                            {"write_pressure", pressure},
                                            {"writer_queue_depth", c_.signals.writer_queue_depth()},
                                            {"post_scan_write_yields", streak},
                                            {"bounded_resume", !scan && streak >= t_.write_yield_limit}});
}

// Queries the database and blocks, so the loop runs it on the pool. Counts that could not be read
// appear as 0.
void EnrichmentWorker::enrichment_status(std::string_view hint) {
    const auto counts = queue_.count_enrichment_jobs();
    const auto terminal = queue_.count_terminal_album_failures();
    const auto s = pacer_.mirror_failure_streak();
    core::write_diagnostic_event(
        "info", "library", "enrichment_progress",
        core::Json{{"pending_jobs", counts.retryable_pending},
                   {"running_jobs", counts.running},
                   {"retryable_pending_jobs", counts.retryable_pending},
                   {"terminal_album_failures", terminal},
                   {"banner_active", counts.running > 0 || counts.retryable_pending > 0},
                   {"mirror_backoff_active", s > 0},
                   {"mirror_failure_streak", s},
                   {"mirror_backoff_ms", s > 0 ? mirror_backoff(s, t_.pacing).count() : 0},
                   {"hint", std::string(hint)},
                   {"scan_active", c_.signals.scan_blocks_interactive_reads()},
                   {"write_pressure", write_pressure()}});
}

asio::awaitable<void> EnrichmentWorker::sleep_unless_catalog_reset(core::Millis d) {
    const auto deadline = now_() + d;
    while (!stopping_.load() && !c_.signals.catalog_reset_active()) {
        const auto left = std::chrono::duration_cast<core::Millis>(deadline - now_());
        if (left <= core::Millis{0}) break;
        co_await sleep_(std::min(left, t_.reset_poll));
    }
}

asio::awaitable<void> EnrichmentWorker::enrichment_worker(std::shared_ptr<Tasks> tasks) {
    Tasks::Live live(tasks);
    // Declared after `live` and so destroyed before it: once stop() sees the count at 0, `running`
    // is already false.
    struct Ended {
        std::shared_ptr<Tasks> tasks;
        ~Ended() { tasks->running.store(false); }
    } ended{tasks};
    // Checked again because the task starts some time after it was spawned, and the lock may have
    // changed by then.
    if (c_.owner.session_expired() || !owns_worker()) {
        VLOG_WARN(kTarget, "[enrichment] worker exit — not the owning process");
        co_return;
    }
    VLOG_INFO(kTarget, "[enrichment] background worker started pid={}", ::getpid());
    co_await core::on_elastic_pool(pool_, [this] {
        queue_.failure_tail_report(settings_.mirror_endpoint);
        return 0;
    });
    auto next_tick = now_();
    while (!stopping_.load()) {
        // Ticks missed by a long cycle come at once, one per cycle.
        if (const auto now = now_(); now < next_tick)
            co_await sleep_(std::chrono::duration_cast<core::Millis>(next_tick - now));
        next_tick += t_.cycle;
        if (stopping_.load()) break;
        cycles_.fetch_add(1);
        if (c_.signals.catalog_reset_active()) {
            co_await sleep_unless_catalog_reset(t_.reset_poll);
            continue;
        }
        if (enrichment_should_yield()) {
            yield_report();
            co_await sleep_(t_.yield_sleep);
            continue;
        }
        if (c_.signals.interactive_read_active()) {
            co_await sleep_unless_catalog_reset(t_.interactive_pause);
            continue;
        }
        // Waits before claiming, so no row sits in 'running' during the mirror's backoff.
        if (const auto s = pacer_.mirror_failure_streak(); s > 0)
            co_await sleep_unless_catalog_reset(mirror_backoff(s, t_.pacing));
        // The waits above may have ended because of a stop; without this test a row would be
        // claimed just as the worker shuts down.
        if (stopping_.load()) break;
        auto claim = co_await core::on_elastic_pool(pool_, [this] { return queue_.claim_enrichment_job(); });
        if (!claim) {
            const auto n = claim_streak_.fetch_add(1) + 1;
            const auto backoff = claim_backoff(n, t_);
            VLOG_WARN(kTarget, "[enrichment] claim failed streak={} backoff_ms={}: {}", n, backoff.count(),
                      claim.error().message);
            co_await sleep_(backoff);
            continue;
        }
        if (!*claim) continue;
        claim_streak_.store(0);
        auto ran = co_await jobs_.run_enrichment_job(std::move(**claim));
        // A job error is logged and the loop goes on; it does not touch the claim streak, which
        // concerns the queue alone.
        if (!ran) VLOG_WARN(kTarget, "[enrichment] job processing error: {}", ran.error().message);
        jobs_run_.fetch_add(1);
        co_await core::on_elastic_pool(pool_, [this] {
            enrichment_status("job_complete");
            return 0;
        });
        // Reads already in flight take precedence over merely pending ones, so at most one of
        // these two pauses follows a job.
        if (c_.signals.catalog_reads_in_flight() > 0)
            co_await sleep_(t_.after_job_reads);
        else if (c_.signals.interactive_read_pending())
            co_await sleep_(t_.after_job_window);
    }
}

}  // namespace velmora::library
