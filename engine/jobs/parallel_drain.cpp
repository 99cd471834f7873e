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
#include "engine/jobs/job_outcome.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/pacing.hpp"

namespace velmora::engine::jobs {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "velmora_local::parallel_drain";
constexpr const char* kJobsDrainTarget = "velmora_local::jobs::parallel_drain";
constexpr std::size_t kLatencyWindow = 32;

db::LibraryError busy_error(std::string text) {
    return db::LibraryError::invalid_job_type(std::move(text));
}

// One-slot acknowledgement: the writer (or the shutdown) answers once; the
// worker waits for it with a time-out. Later answers are ignored.
struct AckSlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<db::LibStatus> answer;
    void send(db::LibStatus s) {
        std::lock_guard lk(m);
        if (answer) return;
        answer = std::move(s);
        cv.notify_all();
    }
};

// One job's answer from its helper thread; dropped when nobody waits.
struct JobAnswer {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<DrainJobOutcome> outcome;
};

struct WriterItem {
    std::shared_ptr<AckSlot> ack;
    DrainJobOutcome outcome;
    std::uint64_t generation = 0;
    // The last result of a worker's run: the run is whole at the writer.
    bool ends_run = false;
};

// The bounded writer channel: many senders, one receiver. Closed once every
// sender is gone and the queue is empty.
class WriterChannel {
  public:
    WriterChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}
    bool send(WriterItem item) {
        std::unique_lock lk(m_);
        not_full_.wait(lk, [&] { return q_.size() < capacity_ || receiver_gone_; });
        if (receiver_gone_) return false;
        q_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    enum class Recv { Item, Timeout, Closed };
    Recv recv(WriterItem& out, Clock::duration wait) {
        std::unique_lock lk(m_);
        not_empty_.wait_for(lk, wait, [&] { return !q_.empty() || senders_ == 0 || nudged_; });
        nudged_ = false;
        if (!q_.empty()) {
            out = std::move(q_.front());
            q_.pop_front();
            not_full_.notify_one();
            return Recv::Item;
        }
        return senders_ == 0 ? Recv::Closed : Recv::Timeout;
    }
    void drop_sender() {
        std::lock_guard lk(m_);
        if (senders_ > 0) --senders_;
        not_empty_.notify_all();
    }
    // Wakes the receiver to look again at what it waits for (a promise of
    // results that shrank).
    void nudge() {
        std::lock_guard lk(m_);
        nudged_ = true;
        not_empty_.notify_all();
    }
    void receiver_gone() {
        std::lock_guard lk(m_);
        receiver_gone_ = true;
        not_full_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<WriterItem> q_;
    std::size_t capacity_;
    std::size_t senders_;
    bool receiver_gone_ = false;
    bool nudged_ = false;
};

void name_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

struct ParallelDrain::Shared {
    db::LocalLibrary lib;
    std::shared_ptr<FolderSet> folders;
    ParallelDrainConfig config;
    JobHandlers handlers;
    JobsTimings timings;
    std::atomic<std::uint64_t> processed{0}, failed{0}, inflight{0}, writer_pending{0};
    // Results sent to the writer and not yet in one of its flushes.
    std::atomic<std::uint64_t> writer_queued{0};
    std::atomic<std::uint32_t> active_workers{0};
    core::Guarded<std::vector<std::shared_ptr<AckSlot>>> pending_acks;
    core::Guarded<std::deque<Clock::duration>> latency;
    std::unique_ptr<WriterChannel> channel;
    std::atomic<bool> own_sender{true};
    // Set when the handle goes while threads still run: they stop waiting.
    std::atomic<bool> tearing_down{false};
    // Monitor wake-up on stop.
    std::mutex stop_m;
    std::condition_variable stop_cv;

    std::optional<std::jthread> writer;
    std::vector<std::jthread> workers;
    std::optional<std::jthread> monitor;
    std::atomic<bool> writer_done{false};
    // The writer's end, waited for at shutdown (a poll sat out most of its
    // period after the last sender went).
    std::mutex done_m;
    std::condition_variable done_cv;

    Shared(db::LocalLibrary l, JobHandlers h) : lib(std::move(l)), handlers(std::move(h)) {}
    bool stopping() const { return config.stop->load(); }
    void hook() const {
        if (config.progress_hook) config.progress_hook();
    }
    // Answered slots are dropped as the list doubles, so that a long drain
    // does not keep one per job it ever ran.
    std::size_t prune_acks_at = 256;
    void keep_ack(std::shared_ptr<AckSlot> ack) {
        auto lk = pending_acks.lock_or_error();
        if (!lk) return;
        auto& slots = **lk;
        slots.push_back(std::move(ack));
        if (slots.size() < prune_acks_at) return;
        std::erase_if(slots, [](const std::shared_ptr<AckSlot>& a) {
            std::lock_guard l(a->m);
            return a->answer.has_value();
        });
        prune_acks_at = std::max<std::size_t>(256, 2 * slots.size());
    }
    void fail_pending_acks(const std::string& text) {
        std::vector<std::shared_ptr<AckSlot>> slots;
        if (auto lk = pending_acks.lock_or_error()) slots.swap(**lk);
        for (auto& s : slots) s->send(db::lib_fail(busy_error(text)));
    }
};

namespace {

void abandon_fenced_job(ParallelDrain::Shared& s, const WriterItem& item) {
    if (s.config.totals) s.config.totals->fence_abandoned_jobs.fetch_add(1, std::memory_order_relaxed);
    db::LibStatus r;
    if (auto guard = s.lib.try_write_conn_bounded(s.timings.write_wait)) {
        auto tx = db::Transaction::begin(guard->conn());
        if (!tx) {
            r = db::sql_fail(tx.error());
        } else if (auto f = fence_requeue_or_fail_job(guard->conn(), item.outcome.job.id); !f) {
            r = f;
        } else if (auto c = tx->commit(); !c) {
            r = db::sql_fail(c.error());
        }
    } else {
        r = db::lib_fail(db::LibraryError::write_mutex_busy("scan write mutex busy — fence abandon skipped"));
    }
    if (!r)
        VEVENT_WARN(kTarget, "failed to terminalize fence-abandoned job",
                    {{"job_id", std::to_string(item.outcome.job.id)}, {"error", r.error().text()}});
    item.ack->send(db::lib_fail(busy_error("stale scan generation — persist refused")));
}

bool fenced(const ParallelDrain::Shared& s, const WriterItem& item) {
    return s.config.refuse_commits->load() || item.generation != s.config.generation->load();
}

// One item in a transaction of its own (the fallback of a failed batch).
void commit_one(ParallelDrain::Shared& s, const WriterItem& item) {
    if (fenced(s, item)) {
        abandon_fenced_job(s, item);
        return;
    }
    db::LibStatus answer;
    bool abandon = false;
    try {
        auto guard = s.lib.try_write_conn_bounded(s.timings.write_wait);
        if (!guard) {
            answer = db::lib_fail(
                db::LibraryError::write_mutex_busy("scan write mutex busy — item not persisted"));
        } else {
            auto tx = db::Transaction::begin(guard->conn());
            if (!tx) {
                answer = db::sql_fail(tx.error());
            } else if (auto p = persist_job_result(guard->conn(), item.outcome); !p) {
                answer = p;
            } else if (fenced(s, item)) {
                abandon = true;
            } else if (auto c = tx->commit(); !c) {
                answer = db::sql_fail(c.error());
            }
        }
    } catch (...) {
        // Passed on to the waiting item as its error.
        answer = db::lib_fail(busy_error("writer item commit panicked"));
    }
    if (abandon)
        abandon_fenced_job(s, item);
    else
        item.ack->send(std::move(answer));
}

// A result that persist_job_result would hand to its handler's `persist`.
bool persisted_by_handler(const DrainJobOutcome& o) {
    return o.kind == DrainJobOutcome::Kind::Persist && (o.job.job_type != "read_tags" || o.job.folder_id);
}

// The batch's results in order; a run of results of one handler that
// persists several at once shares its statements.
db::LibStatus persist_job_results(db::Database& conn, const std::vector<WriterItem>& items) {
    std::vector<JobHandler::Persisted> run;
    for (std::size_t i = 0; i < items.size();) {
        const DrainJobOutcome& first = items[i].outcome;
        std::size_t end = i + 1;
        if (persisted_by_handler(first))
            while (end < items.size() && persisted_by_handler(items[end].outcome) &&
                   items[end].outcome.handler == first.handler)
                ++end;
        if (end - i >= 2) {
            run.clear();
            for (std::size_t k = i; k < end; ++k)
                run.push_back({&items[k].outcome.job, items[k].outcome.payload.get()});
            if (auto many = first.handler->persist_many(conn, run)) {
                if (!*many) return *many;
                if (!first.handler->persist_completes_job())
                    for (std::size_t k = i; k < end; ++k)
                        if (auto c = complete_job(conn, items[k].outcome.job.id); !c) return c;
                i = end;
                continue;
            }
        }
        for (; i < end; ++i)
            if (auto p = persist_job_result(conn, items[i].outcome); !p) return p;
    }
    return {};
}

void drain_writer_flush(ParallelDrain::Shared& s, std::vector<WriterItem>& batch) {
    s.hook();
    if (s.config.refuse_commits->load()) {
        VEVENT_INFO(kTarget, "writer batch flush",
                    {{"batch_len", std::to_string(batch.size())},
                     {"first_job_id", std::to_string(batch.front().outcome.job.id)},
                     {"last_job_id", std::to_string(batch.back().outcome.job.id)},
                     {"mutex_wait_ms", "0"},
                     {"commit_ms", "0"},
                     {"refuse_commits", "true"}});
        for (auto& item : batch) abandon_fenced_job(s, item);
        return;
    }
    std::vector<WriterItem> keep;
    for (auto& item : batch) {
        if (item.generation != s.config.generation->load())
            abandon_fenced_job(s, item);
        else
            keep.push_back(std::move(item));
    }
    if (keep.empty()) return;
    s.hook();
    enum class Outcome { Success, Refused, Busy, Error } outcome = Outcome::Success;
    std::string error_text;
    std::uint64_t mutex_wait_ms = 0, commit_ms = 0;
    try {
        if (s.config.refuse_commits->load()) {
            outcome = Outcome::Refused;
        } else {
            auto asked = Clock::now();
            auto guard = s.lib.try_write_conn_bounded(s.timings.write_wait);
            if (!guard) {
                outcome = Outcome::Busy;
            } else {
                auto begun = Clock::now();
                mutex_wait_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(begun - asked).count());
                if (s.config.totals)
                    scanner::ScanPhaseTotals::add(s.config.totals->mutex_wait_ns, begun - asked);
                auto tx = db::Transaction::begin(guard->conn());
                if (!tx) {
                    outcome = Outcome::Error;
                    error_text = db::LibraryError::sqlite(tx.error()).text();
                } else {
                    if (auto p = persist_job_results(guard->conn(), keep); !p) {
                        outcome = Outcome::Error;
                        error_text = p.error().text();
                    }
                    if (outcome == Outcome::Success &&
                        std::any_of(keep.begin(), keep.end(),
                                    [&](const WriterItem& i) { return fenced(s, i); }))
                        outcome = Outcome::Refused;
                    if (outcome == Outcome::Success) {
                        if (auto c = tx->commit(); !c) {
                            outcome = Outcome::Error;
                            error_text = db::LibraryError::sqlite(c.error()).text();
                        } else {
                            commit_ms = static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun)
                                    .count());
                            if (s.config.totals)
                                scanner::ScanPhaseTotals::add_since(s.config.totals->db_write_ns, begun);
                        }
                    }
                }
            }
        }
    } catch (...) {
        // Handled below as the batch's error.
        outcome = Outcome::Error;
        error_text = busy_error("writer batch panicked").text();
    }
    VEVENT_INFO(kTarget, "writer batch flush",
                {{"batch_len", std::to_string(keep.size())},
                 {"first_job_id", std::to_string(keep.front().outcome.job.id)},
                 {"last_job_id", std::to_string(keep.back().outcome.job.id)},
                 {"mutex_wait_ms", std::to_string(outcome == Outcome::Success ? mutex_wait_ms : 0)},
                 {"commit_ms", std::to_string(commit_ms)},
                 {"refuse_commits", s.config.refuse_commits->load() ? "true" : "false"}});
    switch (outcome) {
        case Outcome::Success:
            s.hook();
            for (auto& item : keep) item.ack->send({});
            break;
        case Outcome::Refused:
            for (auto& item : keep) abandon_fenced_job(s, item);
            break;
        case Outcome::Busy:
            VEVENT_WARN(kTarget,
                        "writer batch flush: write mutex busy — failing batch acks without persisting",
                        {{"batch_len", std::to_string(keep.size())},
                         {"first_job_id", std::to_string(keep.front().outcome.job.id)},
                         {"last_job_id", std::to_string(keep.back().outcome.job.id)},
                         {"wait_secs", "15"}});
            for (auto& item : keep)
                item.ack->send(db::lib_fail(
                    db::LibraryError::write_mutex_busy("scan write mutex busy — batch not persisted")));
            break;
        case Outcome::Error:
            VEVENT_WARN(kTarget, "writer batch commit failed — falling back to per-item commits",
                        {{"error", error_text}, {"count", std::to_string(keep.size())}});
            for (auto& item : keep) commit_one(s, item);
            break;
    }
}

void drain_writer_loop(ParallelDrain::Shared& s) {
    std::vector<WriterItem> batch;
    // The flush period counts from the batch's first result, so that the
    // rest of a worker's run, sent right behind it, joins the same commit.
    auto batch_started = Clock::now();
    bool run_whole = false;
    auto flush = [&] {
        const auto flushed = batch.size();
        drain_writer_flush(s, batch);
        s.writer_queued.fetch_sub(std::min<std::uint64_t>(flushed, s.writer_queued.load()));
        batch.clear();
        run_whole = false;
    };
    auto take = [&](WriterItem&& item) {
        if (batch.empty()) batch_started = Clock::now();
        run_whole = run_whole || item.ends_run;
        batch.push_back(std::move(item));
    };
    for (;;) {
        // A whole run is committed at once, with whatever else already
        // waits: its worker goes on reading meanwhile and hears the answer
        // after its next run, so waiting for other workers' runs would only
        // hold it up. Once every result sent (a worker's run counts as sent
        // from its first result) is in the batch nothing more can come, so
        // that flushes at once too; a run whose read hangs is committed in
        // parts, one per flush period.
        const bool all_sent_here = !batch.empty() && batch.size() >= s.writer_queued.load();
        if (batch.size() >= s.timings.writer_batch || run_whole || all_sent_here ||
            (!batch.empty() && Clock::now() - batch_started >= s.timings.writer_flush)) {
            flush();
            continue;
        }
        auto since = Clock::now() - batch_started;
        auto wait =
            since >= s.timings.writer_flush ? Clock::duration::zero() : s.timings.writer_flush - since;
        WriterItem item;
        auto r = s.channel->recv(item, batch.empty() ? s.timings.writer_flush : wait);
        if (r == WriterChannel::Recv::Item) {
            take(std::move(item));
            // What else already waits, up to a run's end, joins the same commit.
            while (!run_whole && batch.size() < s.timings.writer_batch &&
                   s.channel->recv(item, Clock::duration::zero()) == WriterChannel::Recv::Item)
                take(std::move(item));
        } else if (r == WriterChannel::Recv::Closed) {
            if (!batch.empty()) flush();
            break;
        }
    }
    s.channel->receiver_gone();
    {
        std::lock_guard lk(s.done_m);
        s.writer_done = true;
    }
    s.done_cv.notify_all();
}

void cancel_stale_claim(const ParallelDrain::Shared& s, const ScanJob& job) {
    if (auto r = cancel_stale_generation_job(s.lib, job, s.timings); !r)
        VEVENT_WARN(
            kTarget, "failed to cancel stale-generation job",
            {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"error", r.error().text()}});
}

void release_orphaned_claim(const ParallelDrain::Shared& s, const ScanJob& job, const std::string& reason) {
    if (auto r = abandon_worker_job(s.lib, job, reason, s.timings); r)
        VEVENT_WARN(kJobsDrainTarget, "parallel scan worker released orphaned claim",
                    {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"reason", reason}});
    else
        VEVENT_WARN(kJobsDrainTarget, "parallel scan worker failed to release orphaned claim",
                    {{"job_id", std::to_string(job.id)},
                     {"job_type", job.job_type},
                     {"error", r.error().text()},
                     {"reason", reason}});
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
    else
        outcome.text = scanner::timed_out_text(timeout);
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
        release_orphaned_claim(s, job, "parallel scan writer ack timed out");
    } else if (*result) {
        s.processed.fetch_add(1);
        s.hook();
    } else {
        s.failed.fetch_add(1);
        VEVENT_WARN(kJobsDrainTarget, "parallel scan writer failed job",
                    {{"job_id", std::to_string(job.id)},
                     {"job_type", job.job_type},
                     {"error", result->error().text()}});
        release_orphaned_claim(s, job, result->error().text());
    }
    s.writer_pending.fetch_sub(1);
    s.inflight.fetch_sub(1);
}

using Sent = std::vector<std::pair<ScanJob, std::shared_ptr<AckSlot>>>;

void put_back_claims(const ParallelDrain::Shared& s, const std::vector<ScanJob>& jobs, std::size_t from) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = from; i < jobs.size(); ++i) ids.push_back(jobs[i].id);
    if (auto r = revert_job_claims(s.lib, ids, s.timings); !r)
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
            release_orphaned_claim(s_, r.job, "parallel scan writer channel closed before ack");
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
            release_orphaned_claim(s_, r.job, "parallel scan writer channel closed before ack");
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

}  // namespace

MonitorStep adapt_step(std::chrono::milliseconds median, std::uint32_t active, std::uint32_t max_workers,
                       bool reduced, const JobsTimings& t) {
    const std::uint32_t base = active >= 5 ? active : 4;
    if (median >= t.latency_high && active >= 5) return {std::max<std::uint32_t>(base / 2, 4), true};
    if (reduced) {
        if (median <= t.latency_low && base < max_workers) {
            auto to = std::min(2 * base, max_workers);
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
    const std::uint32_t n = std::max<std::uint32_t>(1, s->config.workers);
    s->config.workers = n;
    s->active_workers = n;
    // Every worker's sender plus the drain's own. A worker sends a whole run
    // before it waits for the writer's answers, so the channel holds every
    // worker's run: otherwise the workers stop reading whenever the writer
    // waits for the write lock (behind a walk chunk or a materialisation step).
    const std::size_t capacity =
        std::max(timings.writer_channel, std::size_t{n} * std::max<std::size_t>(timings.claim_batch, 1));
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
    if (!s_->writer_done.load()) {
        s_->tearing_down = true;
        s_->config.refuse_commits->store(true);
        s_->config.generation->fetch_add(1);
        s_->fail_pending_acks("parallel scan drain released");
    }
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
const ParallelDrainConfig& ParallelDrain::config() const noexcept {
    return s_->config;
}

void ParallelDrain::request_stop() noexcept {
    s_->config.stop->store(true);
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
