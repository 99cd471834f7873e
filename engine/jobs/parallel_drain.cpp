/*
 * Starts, watches and ends the threads of one drain. Spawn builds the shared state and the writer
 * channel first, then the optional monitor, the writer and the workers, which reach that state
 * through a plain pointer, so the handle has to keep it alive until they are joined. Three signals
 * end a drain: stop, the pair of refuse_commits and a raised generation that keeps late results
 * out of the catalog, and the dropped channel senders that let the writer finish. Shutdown tries
 * this within a deadline; the destructor joins without one.
 */
#include "engine/jobs/parallel_drain.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/engine_event.hpp"
#include "core/guarded.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/drain_shared.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/pacing.hpp"

namespace velmora::engine::jobs {

using namespace drain;

// Halves the workers under high latency and doubles them back once it falls; the band between the
// two limits changes nothing, so the count does not swing. With the default limits and a maximum
// of 16, 16 workers at a median of 9000 ms drop to 8, stay at 8 with reduced still true at 5000
// ms, and return to 16 with reduced false at 3000 ms.
MonitorStep adapt_step(std::chrono::milliseconds median, std::uint32_t active, std::uint32_t max_workers,
                       bool reduced, const JobsTimings& t) {
    const std::uint32_t base = active >= 5 ? active : 4;
    if (median >= t.latency_high && active >= 5) return {std::max<std::uint32_t>(base / 2, 4), true};
    if (reduced) {
        if (median <= t.latency_low && base < max_workers) {
            auto to = std::min(2 * base, max_workers);
            // Stays reduced while doubling falls short of the maximum: from 4 with a maximum of
            // 12, the first step gives 8 and true, the next gives min(16, 12) = 12 and false.
            return {to, 2 * base < max_workers};
        }
        return {std::nullopt, true};
    }
    return {std::nullopt, false};
}

ParallelDrain::ParallelDrain(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

std::unique_ptr<ParallelDrain> ParallelDrain::spawn(const db::LocalLibrary& lib,
                                                    std::shared_ptr<FolderSet> folders,
                                                    ParallelDrainConfig config, const JobHandlers& handlers,
                                                    const JobsTimings& timings) {
    auto s = std::make_shared<Shared>(lib, handlers);
    s->folders = std::move(folders);
    s->config = std::move(config);
    s->timings = timings;
    // A configured count of zero becomes one, and the corrected value goes back into the config,
    // so config() reports what really runs.
    const std::uint32_t n = std::max<std::uint32_t>(1, s->config.workers);
    s->config.workers = n;
    s->active_workers = n;
    // Every worker's sender plus the drain's own. A worker sends a whole run
    // before it waits for the writer's answers, so the channel holds every
    // worker's run: otherwise the workers stop reading whenever the writer
    // waits for the write lock (behind a walk chunk or a materialisation step).
    const std::size_t capacity =
        std::max(timings.writer_channel, std::size_t{n} * std::max<std::size_t>(timings.claim_batch, 1));
    // One sender per worker and one for the handle, counted before a thread starts. With the
    // default timings and 4 workers the capacity is max(64, 4 * 256) = 1024.
    s->channel = std::make_unique<WriterChannel>(capacity, n + 1);
    Shared* raw = s.get();
    if (n >= 5 && s->config.adaptive)
        s->monitor.emplace([raw] {
            name_thread("scan-drain-mon");
            adapt_drain_concurrency(*raw);
        });
    s->writer.emplace([raw] {
        name_thread("scan-drain-writer");
        drain_writer_loop(*raw);
    });
    for (std::uint32_t i = 0; i < n; ++i)
        s->workers.emplace_back([raw, i] {
            name_thread(fmt::format("scan-drain-{}", i));
            drain_worker_loop(*raw, i);
        });
    return std::unique_ptr<ParallelDrain>(new ParallelDrain(std::move(s)));
}

ParallelDrain::~ParallelDrain() {
    // Whatever happened before, the drain's threads end with it. Threads still
    // running (a failed wait or shutdown) stop waiting for their jobs and
    // acknowledgements, and nothing they still produce is persisted.
    request_stop();
    // After a successful shutdown the writer is done, so the generation shared with the scan is
    // not raised again and the joins below have nothing left to wait for.
    if (!s_->writer_done.load()) {
        s_->tearing_down = true;
        s_->config.refuse_commits->store(true);
        s_->config.generation->fetch_add(1);
        s_->fail_pending_acks("parallel scan drain released");
    }
    // The exchange makes the drop happen once, whether or not shutdown ran before. The writer ends
    // when the last sender is gone, so keeping this one would block its join.
    if (s_->own_sender.exchange(false)) s_->channel->drop_sender();
    for (auto& w : s_->workers) w = {};
    s_->writer.reset();
    s_->monitor.reset();
}

std::uint64_t ParallelDrain::processed() const noexcept {
    return s_->processed.load();
}
std::uint64_t ParallelDrain::failed() const noexcept {
    return s_->failed.load();
}
std::uint64_t ParallelDrain::inflight() const noexcept {
    return s_->inflight.load();
}
std::uint64_t ParallelDrain::writer_pending() const noexcept {
    return s_->writer_pending.load();
}
std::uint32_t ParallelDrain::active_workers() const noexcept {
    return s_->active_workers.load();
}
bool ParallelDrain::disk_full() const noexcept {
    return s_->disk_full.load();
}
const ParallelDrainConfig& ParallelDrain::config() const noexcept {
    return s_->config;
}

void ParallelDrain::request_stop() noexcept {
    s_->config.stop->store(true);
    // Taking stop_m between the store and the notify means that a waiter testing the flag under
    // this mutex either sees it set or is already asleep and gets woken.
    std::lock_guard lk(s_->stop_m);
    s_->stop_cv.notify_all();
}

bool ParallelDrain::wait_io_quiescence(std::chrono::milliseconds timeout) const {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (inflight() == 0 && writer_pending() == 0) return true;
        std::this_thread::sleep_for(s_->timings.shutdown_poll);
    }
    return inflight() == 0 && writer_pending() == 0;
}

db::LibStatus ParallelDrain::shutdown(std::chrono::milliseconds timeout) {
    auto& s = *s_;
    // The quiescence wait and the wait for the writer share this one deadline: with the default
    // cap a request for 60 s becomes 30 s, and what the first wait uses is lost to the second.
    const auto deadline = Clock::now() + std::min(timeout, s.timings.shutdown_cap);
    request_stop();
    while (Clock::now() < deadline && (inflight() > 0 || writer_pending() > 0))
        std::this_thread::sleep_for(s.timings.shutdown_poll);
    auto mass_fail = [&] {
        s.config.refuse_commits->store(true);
        s.config.generation->fetch_add(1);
        if (auto r = db::force_fail_stuck_running_jobs(s.lib, folder_set_snapshot(*s.folders),
                                                       "parallel scan shutdown join timeout",
                                                       s.timings.force_fail_wait);
            !r)
            VEVENT_WARN(kTarget, "shutdown join timeout mass-fail failed", {{"error", r.error().text()}});
    };
    if (inflight() > 0 || writer_pending() > 0) {
        VEVENT_WARN(
            kTarget,
            "parallel scan shutdown: io quiescence wait timed out — aborting writer and failing pending acks",
            {{"writer_pending", std::to_string(writer_pending())}, {"inflight", std::to_string(inflight())}});
        // The fence is raised before the acknowledgements fail: in the other order a worker could
        // hear of a failure while the writer still accepted its result.
        s.config.refuse_commits->store(true);
        s.config.generation->fetch_add(1);
        s.fail_pending_acks("parallel scan shutdown: io quiescence timeout");
    }
    if (s.own_sender.exchange(false)) s.channel->drop_sender();
    // Workers end at their next iteration, the writer once every sender is
    // gone: the writer's end means every thread of the drain has ended.
    {
        std::unique_lock lk(s.done_m);
        s.done_cv.wait_until(lk, deadline, [&] { return s.writer_done.load(); });
    }
    if (!s.writer_done.load()) {
        VEVENT_WARN(kTarget, "parallel scan writer join timed out — detaching", {});
        s.fail_pending_acks("parallel scan writer shutdown timeout");
        mass_fail();
        return db::lib_fail(busy_error("parallel scan writer join timeout"));
    }
    s.writer.reset();
    for (auto& w : s.workers) w = {};
    request_stop();
    s.monitor.reset();
    return {};
}

}  // namespace velmora::engine::jobs
