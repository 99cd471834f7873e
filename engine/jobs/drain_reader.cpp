// The drain's workers: each claims runs of jobs, reads them on I/O helper
// threads and hands the results to the writer; and the monitor that adapts
// how many read at once.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/engine_event.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/drain_shared.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/pacing.hpp"

namespace velmora::engine::jobs::drain {

namespace {

constexpr std::string_view kChannelClosedText = "parallel scan writer channel closed before ack";

// A write the full disk refuses is logged once, by whoever met it first.
bool quiet_full_disk(ParallelDrain::Shared& s, const db::LibraryError& e) {
    if (!e.is_disk_full()) return false;
    if (s.note_full_disk(e))
        VEVENT_ERROR(kJobsDrainTarget, "catalog disk full — the drain stops claiming", {{"error", e.text()}});
    return true;
}

void cancel_stale_claim(ParallelDrain::Shared& s, const ScanJob& job) {
    if (auto r = cancel_stale_generation_job(s.lib, job, s.timings); !r && !quiet_full_disk(s, r.error()))
        VEVENT_WARN(
            kTarget, "failed to cancel stale-generation job",
            {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"error", r.error().text()}});
}

// A claim whose release the full disk refuses stays running: the next
// scan's reclaim resets it.
void release_orphaned_claim(ParallelDrain::Shared& s, const ScanJob& job, JobFailure failure) {
    const std::string reason(failure.text);
    if (auto r = abandon_worker_job(s.lib, job, failure, s.timings); r) {
        if (!s.disk_full.load())
            VEVENT_WARN(kJobsDrainTarget, "parallel scan worker released orphaned claim",
                        {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"reason", reason}});
    } else if (!quiet_full_disk(s, r.error())) {
        VEVENT_WARN(kJobsDrainTarget, "parallel scan worker failed to release orphaned claim",
                    {{"job_id", std::to_string(job.id)},
                     {"job_type", job.job_type},
                     {"error", r.error().text()},
                     {"reason", reason}});
    }
}

void record_latency(ParallelDrain::Shared& s, Clock::duration d) {
    auto lk = s.latency.lock_or_error();
    if (!lk) return;
    (*lk)->push_back(d);
    while ((*lk)->size() > kLatencyWindow) (*lk)->pop_front();
}

// Ends early on a stop: a shutdown does not wait out an idle worker's pause.
void pause(ParallelDrain::Shared& s, std::chrono::milliseconds d) {
    std::unique_lock lk(s.stop_m);
    s.stop_cv.wait_for(lk, d, [&] { return s.stopping(); });
}

// One claimed job's file work on an I/O helper thread; this worker waits for
// its answer at most the time-out, or until the drain is torn down. The task
// holds its own copy of the handlers.
DrainJobOutcome run_on_helper(ParallelDrain::Shared& s, const ScanJob& job, Clock::time_point started,
                              RunAhead* ahead) {
    const auto& t = s.timings;
    // A handler that bounds its own file calls runs here: a hop to a helper
    // thread and back cost more than the rest of a small file's job.
    if (auto h = s.handlers.for_type(job.job_type); h && h->bounds_own_io()) {
        try {
            return run_job_on_worker(s.handlers, job, &s.tearing_down, ahead);
        } catch (...) {
            // Passed on as the job's failure text.
            DrainJobOutcome o;
            o.job = job;
            o.text = "job handler panicked";
            return o;
        }
    }
    const auto timeout = t.timeout_for(job);
    auto slot = std::make_shared<JobAnswer>();
    auto handlers = s.handlers;
    bool started_helper = s.handlers.io.submit([slot, handlers, job] {
        std::shared_ptr<DrainJobOutcome> o;
        try {
            o = std::make_shared<DrainJobOutcome>(run_job_on_worker(handlers, job));
        } catch (...) {
            // Passed on as the job's failure text.
            o = std::make_shared<DrainJobOutcome>();
            o->job = job;
            o->text = "job handler panicked";
        }
        std::lock_guard lk(slot->m);
        slot->outcome = std::move(o);
        slot->cv.notify_all();
    });
    DrainJobOutcome outcome;
    outcome.job = job;
    if (!started_helper) {
        outcome.text = scanner::kFailedToSpawnThread;
        return outcome;
    }
    std::unique_lock lk(slot->m);
    const auto deadline = started + timeout;
    while (!slot->outcome && !s.tearing_down.load() && Clock::now() < deadline)
        slot->cv.wait_for(lk, std::min<Clock::duration>(deadline - Clock::now(), t.idle_pause));
    if (slot->outcome)
        outcome = std::move(*slot->outcome);
    else {
        outcome.text = scanner::timed_out_text(timeout);
        outcome.code = scanner::kIoTimedOutCode;
    }
    return outcome;
}

// Waits for the writer's answer about one sent job and books it; the job no
// longer counts as in flight.
void settle_sent_job(ParallelDrain::Shared& s, const ScanJob& job, AckSlot& ack) {
    const auto& t = s.timings;
    const auto ack_timeout = t.ack_timeout_for(job);
    std::optional<db::LibStatus> result;
    {
        std::unique_lock lk(ack.m);
        const auto deadline = Clock::now() + ack_timeout;
        while (!ack.answer && !s.tearing_down.load() && Clock::now() < deadline)
            ack.cv.wait_for(lk, std::min<Clock::duration>(deadline - Clock::now(), t.idle_pause));
        result = ack.answer;
    }
    if (!result) {
        s.failed.fetch_add(1);
        VEVENT_WARN(
            kJobsDrainTarget, "parallel scan writer ack timed out",
            {{"job_id", std::to_string(job.id)},
             {"job_type", job.job_type},
             {"timeout_secs",
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ack_timeout).count())}});
        release_orphaned_claim(s, job, {"parallel scan writer ack timed out", kAckTimedOutCode});
    } else if (*result) {
        s.processed.fetch_add(1);
        s.hook();
    } else if (quiet_full_disk(s, result->error())) {
        // Not the file's failure: its claim goes back to pending, or stays
        // running for the next scan's reclaim when even that is refused.
        s.failed.fetch_add(1);
        if (auto r = revert_job_claims(s.lib, {job.id}, s.timings); !r) (void)quiet_full_disk(s, r.error());
    } else {
        s.failed.fetch_add(1);
        VEVENT_WARN(kJobsDrainTarget, "parallel scan writer failed job",
                    {{"job_id", std::to_string(job.id)},
                     {"job_type", job.job_type},
                     {"error", result->error().text()}});
        const auto& e = result->error();
        release_orphaned_claim(s, job, {e.text(), e.code()});
    }
    s.writer_pending.fetch_sub(1);
    s.inflight.fetch_sub(1);
}

using Sent = std::vector<std::pair<ScanJob, std::shared_ptr<AckSlot>>>;

void put_back_claims(ParallelDrain::Shared& s, const std::vector<ScanJob>& jobs, std::size_t from) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = from; i < jobs.size(); ++i) ids.push_back(jobs[i].id);
    if (auto r = revert_job_claims(s.lib, ids, s.timings); !r && !quiet_full_disk(s, r.error()))
        VEVENT_WARN(kJobsDrainTarget, "failed to put unread claims back",
                    {{"count", std::to_string(ids.size())}, {"error", r.error().text()}});
}

// A result whose payload still finished beside the reads (a tag read's
// artwork probe writing its files) when its run ended.
struct Unready {
    ScanJob job;
    DrainJobOutcome outcome;
    std::uint64_t generation = 0;
};
using Carried = std::vector<Unready>;

// Hands one run's results to the writer. The writer counts the whole run as
// promised, so it commits the run together, or what came of it within its
// flush period when a read hangs; a result that ends the run tells it to
// commit at once.
class RunSender {
  public:
    RunSender(ParallelDrain::Shared& s, Sent& sent, std::size_t promised)
        : s_(s), sent_(sent), promised_(promised) {
        s_.writer_queued.fetch_add(promised);
        sent_.reserve(promised);
    }
    bool closed() const { return closed_; }
    // Whether a result sent so far ended the run.
    bool ended() const { return ended_; }
    void send(Unready r, bool ends_run) {
        ended_ = ended_ || ends_run;
        if (closed_) {
            s_.inflight.fetch_sub(1);
            unpromise(1);
            release_orphaned_claim(s_, r.job, {kChannelClosedText, kWriterChannelClosedCode});
            return;
        }
        auto ack = std::make_shared<AckSlot>();
        s_.keep_ack(ack);
        s_.writer_pending.fetch_add(1);
        if (!s_.channel->send(WriterItem{ack, std::move(r.outcome), r.generation, ends_run})) {
            closed_ = true;
            s_.writer_pending.fetch_sub(1);
            s_.inflight.fetch_sub(1);
            unpromise(1);
            release_orphaned_claim(s_, r.job, {kChannelClosedText, kWriterChannelClosedCode});
            return;
        }
        // Sent: the writer's flush takes it off the promise.
        --promised_;
        sent_.emplace_back(std::move(r.job), std::move(ack));
    }
    // Jobs of the run that will not be sent now (cancelled, put back, carried).
    void unpromise(std::size_t n) {
        n = std::min(n, promised_);
        s_.writer_queued.fetch_sub(std::min<std::uint64_t>(n, s_.writer_queued.load()));
        promised_ -= n;
        s_.channel->nudge();
    }
    ~RunSender() {
        if (promised_ > 0) unpromise(promised_);
    }

  private:
    ParallelDrain::Shared& s_;
    Sent& sent_;
    std::size_t promised_;
    bool closed_ = false;
    bool ended_ = false;
};

// Reads one claimed run and hands each result to the writer (`sent`: what
// it was given); the unread rest goes back to pending. Results whose payload
// is not ready when the run ends are `carried` into the worker's next run,
// so that the worker reads on instead of waiting for them; a later run sends
// each once it is ready. Nothing is carried while the page reads, when
// the worker stops, or when `may_carry` is false. True when the writer's
// channel closed.
bool read_claimed_run(ParallelDrain::Shared& s, const std::vector<ScanJob>& jobs, Sent& sent,
                      Carried& carried, bool may_carry) {
    const auto& t = s.timings;
    const std::uint64_t gen = s.config.generation->load();
    s.inflight.fetch_add(jobs.size());
    // Each result goes to the writer as soon as it is ready; what earlier
    // runs left goes with this one once ready.
    Carried earlier = std::move(carried), unready;
    carried.clear();
    RunSender out(s, sent, jobs.size() + earlier.size());
    const auto claimed_at = Clock::now();
    std::size_t next = 0;
    // A stop, a page that starts reading, or a run that takes long (a
    // slow share: its last claims must not age past the running
    // watchdog) ends the run after the job just read; its result is then
    // sent as the run's last, so that the writer commits the run at once.
    auto run_ends_here = [&](std::size_t read) {
        return read + 1 == jobs.size() || s.stopping() || Clock::now() - claimed_at >= t.run_budget ||
               s.handlers.pacing->interactive_read_active();
    };
    // The run's unready results are carried when the worker may read on.
    auto carry = [&] {
        return may_carry && !out.closed() && !s.stopping() && !s.handlers.pacing->interactive_read_active();
    };
    // Each is sent once ready, whatever the others do.
    auto send_ready = [&](Carried& list) {
        std::erase_if(list, [&](Unready& r) {
            if (!r.outcome.payload->ready()) return false;
            out.send(std::move(r), false);
            return true;
        });
    };
    // Waited for and sent; the last ends the run.
    auto send_all = [&](Carried& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            list[i].outcome.payload->wait_ready(s.tearing_down);
            out.send(std::move(list[i]), i + 1 == list.size());
        }
        list.clear();
    };
    // Each hop to a probe thread and back costs two thread wake-ups, more
    // than a small file's read: the run's reads go ahead on one thread.
    std::unique_ptr<RunAhead> ahead;
    if (auto h = jobs.empty() ? nullptr : s.handlers.for_type(jobs.front().job_type);
        h && h->bounds_own_io()) {
        try {
            ahead = h->read_ahead(jobs);
        } catch (...) {
            // Read one by one instead.
        }
    }
    bool run_over = false;
    // A claim of an older generation is cancelled, never read or sent.
    auto went_stale = [&](const ScanJob& job) {
        if (s.config.generation->load() == gen) return false;
        cancel_stale_claim(s, job);
        s.inflight.fetch_sub(1);
        out.unpromise(1);
        run_over = run_ends_here(next);
        return true;
    };
    for (; next < jobs.size(); ++next) {
        if (next > 0 && (out.closed() || run_over)) break;
        const ScanJob& job = jobs[next];
        if (went_stale(job)) continue;
        const auto started = Clock::now();
        DrainJobOutcome outcome = run_on_helper(s, job, started, ahead.get());
        record_latency(s, Clock::now() - started);
        if (s.config.totals) scanner::ScanPhaseTotals::add_since(s.config.totals->metadata_parse_ns, started);
        if (went_stale(job)) continue;
        run_over = run_ends_here(next);
        send_ready(earlier);
        send_ready(unready);
        Unready r{job, std::move(outcome), gen};
        if (r.outcome.payload && !r.outcome.payload->ready())
            unready.push_back(std::move(r));
        else
            out.send(std::move(r), run_over && ((earlier.empty() && unready.empty()) || carry()));
    }
    // Ended part way: the unread rest goes back to pending.
    if (next < jobs.size()) {
        put_back_claims(s, jobs, next);
        s.inflight.fetch_sub(jobs.size() - next);
        out.unpromise(jobs.size() - next);
    }
    // What is still not ready goes with a later run, once something of this
    // one ended it (a probe can take longer than a run's reads), at most a
    // claim's worth.
    send_ready(earlier);
    send_ready(unready);
    std::move(unready.begin(), unready.end(), std::back_inserter(earlier));
    if (carry() && out.ended() && earlier.size() <= std::max<std::size_t>(t.claim_batch, 1)) {
        out.unpromise(earlier.size());
        carried = std::move(earlier);
    } else {
        send_all(earlier);
    }
    return out.closed();
}

}  // namespace

// A worker claims a run of jobs at once (one while someone reads), reads
// them one after another and hands each result to the writer, which
// commits the run in one transaction. The worker hears the writer's answers
// about a run only after it has read its next one, so that commits and
// reads overlap; at most two runs per worker are unanswered, besides the
// results still waiting for their artwork probe, which later runs carry. A
// claimed job is done or back to pending whatever happens: a stop puts the
// unread rest back, a kill leaves them running for the next scan to reclaim.
void drain_worker_loop(ParallelDrain::Shared& s, std::uint32_t index) {
    const auto& t = s.timings;
    if (t.first_claim_delay.count() > 0) pause(s, t.first_claim_delay);
    Sent previous;
    Carried carried;
    auto settle = [&](Sent& run) {
        for (auto& [job, ack] : run) settle_sent_job(s, job, *ack);
        run.clear();
    };
    // Before the worker idles, pauses or ends, nothing of it is left unanswered.
    auto settle_all = [&] {
        if (!carried.empty()) {
            Sent late;
            read_claimed_run(s, {}, late, carried, false);
            settle(late);
        }
        settle(previous);
    };
    auto idle = [&](std::chrono::milliseconds d) {
        settle_all();
        pause(s, d);
    };
    while (!s.stopping()) {
        if (index >= s.active_workers.load()) {
            idle(t.idle_pause);
            continue;
        }
        auto folders = folder_set_snapshot(*s.folders);
        if (folders.empty()) {
            idle(t.idle_pause);
            continue;
        }
        const std::size_t limit =
            s.handlers.pacing->interactive_read_active() ? 1 : std::max<std::size_t>(t.claim_batch, 1);
        auto claimed = claim_read_tags_jobs(s.lib, folders, static_cast<std::int64_t>(index) + 1, limit, t);
        if (!claimed) {
            s.failed.fetch_add(1);
            if (quiet_full_disk(s, claimed.error())) break;
            VEVENT_ERROR(kJobsDrainTarget, "parallel scan claim failed",
                         {{"worker_id", std::to_string(index)}, {"error", claimed.error().text()}});
            idle(t.claim_error_pause);
            continue;
        }
        if (claimed->kind == ClaimResult::Kind::Empty) {
            idle(t.idle_pause);
            continue;
        }
        if (claimed->kind == ClaimResult::Kind::Busy) {
            // A read-only catalog answers Busy at once for ever: pace it.
            idle(t.busy_claim_pause);
            continue;
        }
        const std::vector<ScanJob> jobs = std::move(claimed->jobs);
        if (s.stopping()) {
            put_back_claims(s, jobs, 0);
            break;
        }
        Sent sent;
        const bool closed = read_claimed_run(s, jobs, sent, carried, true);
        settle(previous);
        previous = std::move(sent);
        if (closed) break;
        if (s.handlers.pacing->interactive_read_active()) {
            // The page gets the catalog between jobs: nothing of this worker
            // is left unanswered during the pause.
            settle_all();
            s.handlers.pacing->pause_after_job(t.after_job_pause);
        }
    }
    settle_all();
    s.channel->drop_sender();
}

void adapt_drain_concurrency(ParallelDrain::Shared& s) {
    const std::uint32_t max_workers = s.config.workers;
    bool reduced = false;
    std::unique_lock lk(s.stop_m);
    while (!s.stop_cv.wait_for(lk, s.timings.monitor_period, [&] { return s.stopping(); })) {
        std::vector<Clock::duration> samples;
        if (auto l = s.latency.lock_or_error()) samples.assign((*l)->begin(), (*l)->end());
        if (samples.empty()) continue;
        std::sort(samples.begin(), samples.end());
        auto median = std::chrono::duration_cast<std::chrono::milliseconds>(samples[samples.size() / 2]);
        auto active = s.active_workers.load();
        auto step = adapt_step(median, active, max_workers, reduced, s.timings);
        std::uint32_t base = active >= 5 ? active : 4;
        if (step.active && *step.active != active) {
            s.active_workers = *step.active;
            VEVENT_INFO(kTarget,
                        *step.active < active
                            ? "adaptive concurrency: reduced workers — read latency climbing"
                            : "adaptive concurrency: restored workers — read latency recovered",
                        {{"from", std::to_string(base)},
                         {"to", std::to_string(*step.active)},
                         {"median_read_ms", std::to_string(median.count())}});
        }
        reduced = step.reduced;
    }
}

}  // namespace velmora::engine::jobs::drain
