// The drain's writer: the one thread that commits the workers' results.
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

// Closes a job whose result may no longer be committed: the job is requeued or failed in a
// transaction of its own, then the worker gets the refusal. It takes the write connection itself,
// so callers must have released theirs. A database failure here is only logged, and the
// acknowledgement is sent either way so that the worker does not wait for its time-out.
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
    item.ack->send(db::lib_fail(busy_error("stale scan generation — persist refused", kPersistRefusedCode)));
}

// A result is fenced when commits are refused altogether or when its generation differs from the
// current one. Both values are atomics that other threads may change at any moment, which is why
// callers ask again just before a commit.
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
    // Only noted inside the block, because abandon_fenced_job asks for the write connection that
    // the guard still holds there. It runs after the guard and the transaction have gone.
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
                // The fence is checked a second time after persisting, since the generation may
                // have moved while the statements ran. Leaving without a commit discards what they
                // wrote.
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
    if (!answer && s.note_full_disk(answer.error()))
        VEVENT_ERROR(kTarget, "catalog disk full — the drain stops claiming",
                     {{"job_id", std::to_string(item.outcome.job.id)}, {"error", answer.error().text()}});
    if (abandon)
        abandon_fenced_job(s, item);
    else
        item.ack->send(std::move(answer));
}

// A result that persist_job_result would hand to its handler's `persist`.
bool persisted_by_handler(const DrainJobOutcome& o) {
    // A read_tags result without a folder is left out, so it goes through persist_job_result on
    // its own. This test has to agree with that function's choice, or a batched result would be
    // handled differently from a single one.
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
            // An empty answer means the handler does not take several at once, and the run falls
            // through to the single calls below. It must have written nothing by then, or the
            // results would be persisted twice.
            if (auto many = first.handler->persist_many(conn, run)) {
                if (!*many) return *many;
                // Handlers that do not complete their jobs themselves get it done here, in the
                // same transaction, so a job is not marked complete without its result.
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

// Commits one batch and answers its items, choosing between success, refusal, a busy connection
// and an error. The batch must not be empty, because its first and last jobs are logged. Items are
// moved out of it, so the caller may only clear it afterwards.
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
        // Stale results are sorted out first, so that they do not make the fence check before the
        // commit refuse the current ones. With the generation at 3, a batch stamped 2, 3, 3 loses
        // its first item and keeps two.
        if (item.generation != s.config.generation->load())
            abandon_fenced_job(s, item);
        else
            keep.push_back(std::move(item));
    }
    if (keep.empty()) return;
    s.hook();
    enum class Outcome { Success, Refused, Busy, Error } outcome = Outcome::Success;
    std::string error_text;
    // The batch's error when the disk is full: no item of it is tried alone.
    std::optional<db::LibraryError> full;
    // Keeps the error's text for the log and, for a full disk, the error itself, which later
    // decides between answering at once and trying the items singly.
    auto failed = [&](db::LibraryError e) {
        outcome = Outcome::Error;
        error_text = e.text();
        if (e.is_disk_full()) full = std::move(e);
    };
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
                // Splits the time at the moment the connection is obtained. If it is asked for at
                // 0 ms, obtained at 40 ms and the commit ends at 100 ms, mutex_wait_ms is 40 and
                // commit_ms is 60, the latter including the persisting statements.
                auto begun = Clock::now();
                mutex_wait_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(begun - asked).count());
                if (s.config.totals)
                    scanner::ScanPhaseTotals::add(s.config.totals->mutex_wait_ns, begun - asked);
                auto tx = db::Transaction::begin(guard->conn());
                if (!tx) {
                    failed(db::LibraryError::sqlite(tx.error()));
                } else {
                    if (auto p = persist_job_results(guard->conn(), keep); !p) failed(p.error());
                    // One fenced item is enough to refuse the whole transaction, since its rows
                    // cannot be taken out of it separately. The uncommitted work is discarded and
                    // each kept job is abandoned below.
                    if (outcome == Outcome::Success &&
                        std::any_of(keep.begin(), keep.end(),
                                    [&](const WriterItem& i) { return fenced(s, i); }))
                        outcome = Outcome::Refused;
                    if (outcome == Outcome::Success) {
                        if (auto c = tx->commit(); !c) {
                            failed(db::LibraryError::sqlite(c.error()));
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
    // The guard and the transaction have ended with the try block. That matters here, because
    // abandon_fenced_job and commit_one each ask for the write connection again.
    switch (outcome) {
        case Outcome::Success:
            s.hook();
            // Success is answered only after the commit, so a worker does not count a result that
            // could still be rolled back.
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
            // A busy connection is not followed by single commits: each would ask for the same
            // connection again and could wait up to write_wait, holding up the writer once per
            // item.
            for (auto& item : keep)
                item.ack->send(db::lib_fail(
                    db::LibraryError::write_mutex_busy("scan write mutex busy — batch not persisted")));
            break;
        case Outcome::Error:
            if (full) {
                if (s.note_full_disk(*full))
                    VEVENT_ERROR(kTarget, "catalog disk full — the drain stops claiming",
                                 {{"error", error_text}, {"count", std::to_string(keep.size())}});
                // The items share one cause, so each gets a copy of the disk error without another
                // write being tried.
                for (auto& item : keep) item.ack->send(db::lib_fail(*full));
                break;
            }
            VEVENT_WARN(kTarget, "writer batch commit failed — falling back to per-item commits",
                        {{"error", error_text}, {"count", std::to_string(keep.size())}});
            // The failed batch left nothing behind, so each item starts afresh. If one of ten
            // results cannot be persisted, the other nine can still commit and only that worker
            // gets the error. Each item's fence is checked anew.
            for (auto& item : keep) commit_one(s, item);
            break;
    }
}

}  // namespace

// Gathers results into a batch and flushes when it is big enough, holds a whole run, has
// everything sent so far, or has waited out the flush period. The loop ends only when the channel
// reports that it is closed.
void drain_writer_loop(ParallelDrain::Shared& s) {
    std::vector<WriterItem> batch;
    // The flush period counts from the batch's first result, so that the
    // rest of a worker's run, sent right behind it, joins the same commit.
    auto batch_started = Clock::now();
    bool run_whole = false;
    auto flush = [&] {
        const auto flushed = batch.size();
        drain_writer_flush(s, batch);
        // The subtraction is capped at the count just read, because the counter is unsigned:
        // taking 3 from 2 would wrap to a huge number, and the test for everything sent would then
        // fail.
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
        // The wait is what remains of the period. With a flush period of 50 ms and a first result
        // 20 ms old, the receive waits at most 30 ms. For an empty batch the start time is out of
        // date, so the full period is used instead.
        auto since = Clock::now() - batch_started;
        auto wait =
            since >= s.timings.writer_flush ? Clock::duration::zero() : s.timings.writer_flush - since;
        WriterItem item;
        auto r = s.channel->recv(item, batch.empty() ? s.timings.writer_flush : wait);
        // A time-out matches neither branch; the loop goes round and the tests at its top decide
        // whether the batch is due.
        if (r == WriterChannel::Recv::Item) {
            take(std::move(item));
            // What else already waits, up to a run's end, joins the same commit.
            while (!run_whole && batch.size() < s.timings.writer_batch &&
                   s.channel->recv(item, Clock::duration::zero()) == WriterChannel::Recv::Item)
                take(std::move(item));
        } else if (r == WriterChannel::Recv::Closed) {
            // What was gathered before the channel closed is still committed, so its workers get a
            // real answer.
            if (!batch.empty()) flush();
            break;
        }
    }
    s.channel->receiver_gone();
    {
        // The flag is set under the mutex so that a thread which has just found it false and is
        // about to sleep on done_cv cannot miss the notification.
        std::lock_guard lk(s.done_m);
        s.writer_done = true;
    }
    s.done_cv.notify_all();
}

}  // namespace velmora::engine::jobs::drain
