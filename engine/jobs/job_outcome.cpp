/*
 * Runs claimed scan jobs one at a time and settles how a failed job ends: completed after all,
 * skipped with a recorded reason, or handed back for another attempt. A claim loop passes its job
 * to `run_claimed_job`, which does the file work on a helper, stores the result in one transaction
 * and sends failures to `record_job_outcome`. `abandon_worker_job` settles failures of the
 * parallel workers by a rule set of its own, inside a single transaction. Both choose by the
 * failure's code through the small predicates, so a changed code changes how jobs end, while a
 * changed text does not.
 */
#include "engine/jobs/job_outcome.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/engine_event.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/jobs/tag_read_codes.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/pacing.hpp"

namespace velmora::engine::jobs {

namespace {

constexpr const char* kTarget = "velmora_local::jobs";

db::ScanSkipCategory timeout_or_tag_error(JobFailure f) {
    return f.timed_out() ? db::ScanSkipCategory::Timeout : db::ScanSkipCategory::TagError;
}

// The serial path's answer of one job.
struct SerialAnswer {
    // Done means the result and the job's completion are already committed. Skip and Failed have
    // booked nothing yet; `run_claimed_job` must do that.
    enum class Kind { Done, Skip, Failed } kind = Kind::Done;
    std::string text;
    std::string code{};  // a failure's
};

SerialAnswer failed(const db::LibraryError& e) {
    return {SerialAnswer::Kind::Failed, e.text(), e.code()};
}

// Runs the handler's file work on a helper thread and persists its answer on
// this thread: a helper that outlives its time-out cannot write anything.
SerialAnswer run_serial(const db::LocalLibrary& lib, const JobHandlers& handlers, const ScanJob& job,
                        const JobsTimings& t) {
    // This path and the `scan_file` type are answered before the handler lookup, so neither needs
    // a handler registered.
    if (job.file_path && *job.file_path == kForceFailPath)
        return failed(db::LibraryError{db::LibraryError::ForcedJobFailure{}});
    if (job.job_type == "scan_file") return {SerialAnswer::Kind::Skip, kScanFileHandled};
    auto handler = handlers.for_type(job.job_type);
    if (!handler) return failed(db::LibraryError::invalid_job_type(job.job_type));
    auto timeout = t.timeout_for(job);
    // The lambda copies handler and job because the helper may still be running after this
    // function has returned on a time-out. The answer travels in a `shared_ptr` since
    // `HandlerResult` can hold a `unique_ptr` and so cannot be copied.
    auto answer = scanner::run_on_helpers_coded<std::shared_ptr<HandlerResult>>(
        handlers.io,
        [handler, job]() -> scanner::IoResult<std::shared_ptr<HandlerResult>> {
            return std::make_shared<HandlerResult>(handler->work(job));
        },
        timeout);
    if (!answer) {
        // The work itself never fails: this is the runner's time-out, or a
        // helper that went without an answer.
        auto& e = answer.error();
        // Every code but the time-out is folded into the worker-gone code, so the checks that
        // follow meet one of two codes from the runner.
        if (e.code != scanner::kIoTimedOutCode)
            e = core::Error(scanner::kIoWorkerDisconnected, scanner::kIoWorkerGoneCode);
        return failed(
            {db::LibraryError::TagRead{job_path_text(job), std::move(e.message), std::move(e.code)}});
    }
    HandlerResult& result = **answer;
    if (auto* failure = std::get_if<HandlerFailure>(&result))
        return {SerialAnswer::Kind::Failed, failure->text, failure->code};
    // The write connection is taken only now, after the file work, so a slow or hanging read never
    // holds up other writers.
    auto w = lib.write_conn();
    auto tx = db::Transaction::begin(w.conn());
    if (!tx) return failed(db::LibraryError::sqlite(tx.error()));
    bool completed = false;
    if (auto* payload = std::get_if<std::unique_ptr<JobPayload>>(&result)) {
        if (auto p = handler->persist(w.conn(), job, **payload); !p) return failed(p.error());
        // When true, `persist` has closed the job itself and `complete_job` must not run as well.
        // Either way the stored result and the job's new state go into the same commit, so one is
        // never saved without the other.
        completed = handler->persist_completes_job();
    }
    if (!completed)
        if (auto c = complete_job(w.conn(), job.id); !c) return failed(c.error());
    if (auto c = tx->commit(); !c) return failed(db::LibraryError::sqlite(c.error()));
    return {SerialAnswer::Kind::Done, {}};
}

// A claim loop's answer to Busy: an error on a read-only catalog (every
// claim would answer Busy for ever), else a short pause before claiming again.
db::LibStatus busy_pause(const db::LocalLibrary& lib, const JobsTimings& t) {
    if (lib.read_only())
        return db::lib_fail(
            db::LibraryError::invalid_job_type("catalog is read-only — jobs cannot be claimed"));
    std::this_thread::sleep_for(t.busy_claim_pause);
    return {};
}

}  // namespace

bool failure_is_timeout(JobFailure f) {
    return f.timed_out();
}
// Includes the artwork hash conflict. Code that treats that conflict differently has to test
// `is_artwork_hash_conflict` first, as `record_job_outcome` does.
bool is_constraint_failure(JobFailure f) {
    return f.code == db::kSqliteConstraintCode || is_artwork_hash_conflict(f);
}
bool is_artwork_hash_conflict(JobFailure f) {
    return f.code == db::kArtworkHashConflictCode;
}
bool is_tag_read_failure(JobFailure f) {
    return f.code == db::kTagReadFailedCode || f.code == kUnreadableContentCode || is_tag_parse_failure(f);
}
bool is_tag_parse_failure(JobFailure f) {
    return f.code == db::kTagParseCode;
}
// Any code outside the list counts as lasting, so a newly added code ends hash and artwork jobs on
// their first failure until it is listed here.
bool is_transient_failure(JobFailure f) {
    // Another holder of the database, work past its time-out, and the drain's
    // own lost answers: a later attempt may well succeed.
    for (std::string_view c : {std::string_view(scanner::kIoTimedOutCode), db::kSqliteBusyCode,
                               kAckTimedOutCode, kWriterChannelClosedCode, kPersistRefusedCode})
        if (f.code == c) return true;
    return false;
}
// For `read_tags` only constraint failures are terminal here; its other failures go on to the
// later branches of `record_job_outcome`. Hash and artwork jobs end on anything that is not
// transient.
bool is_terminal_serial(const ScanJob& job, JobFailure f) {
    if (is_constraint_failure(f)) return true;
    bool aux = job.job_type == "hash_file" || is_artwork_job(job);
    return aux && !is_transient_failure(f);
}
bool is_terminal_abandon(const ScanJob& job, JobFailure f) {
    if (is_constraint_failure(f)) return true;
    // This test and the next must stay ahead of the transient check: a lost acknowledgement is in
    // the transient list and would otherwise be retried.
    if (job.job_type == "read_tags" && f.code == kAckTimedOutCode) return true;
    if (is_artwork_job(job) && (f.timed_out() || f.code == kAckTimedOutCode)) return true;
    return !is_transient_failure(f);
}

// Opens no transaction of its own, so the updates of file, tracks and album are atomic only if the
// caller has one open on `conn`.
db::LibStatus mark_tag_read_failure(db::Database& conn, std::int64_t file_id, std::string_view text,
                                    std::string_view code) {
    const std::string now = db::now_timestamp_text();
    if (auto r = conn.execute(
            "UPDATE files SET status = 'error', error_message = ?2, updated_at = ?3 WHERE id = ?1",
            {file_id, std::string(text), now});
        !r)
        return db::sql_fail(r.error());
    // Other failures mark just the file, and its tracks stay present. Only unreadable content
    // takes the tracks out too.
    if (!is_unreadable_content(code)) return {};
    // No present track changed means the album's count still holds, so the recount is left out.
    if (auto r = conn.execute(
            "UPDATE tracks SET status = 'error', updated_at = ?2 WHERE file_id = ?1 AND status = 'present'",
            {file_id, now});
        !r || *r == 0)
        return r ? db::LibStatus{} : db::sql_fail(r.error());
    // Must follow the track update, because it counts by status: an album with 10 present tracks,
    // one of them just set to error, gets 9.
    if (auto r = conn.execute(
            "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks t WHERE t.album_id = albums.id AND "
            "t.status = 'present'), updated_at = ?2 WHERE id = (SELECT album_id FROM tracks WHERE file_id = "
            "?1)",
            {file_id, now});
        !r)
        return db::sql_fail(r.error());
    return {};
}

// True means the album already had artwork and the job is now completed on `conn`, so the caller
// must not skip or retry it. False means nothing was written: not an artwork job, no matching
// file, or an album without artwork.
db::LibResult<bool> link_album_for_artwork_conflict(db::Database& conn, const ScanJob& job) {
    if (!is_artwork_job(job)) return false;
    std::optional<db::SqlValue> album;
    if (job.file_id) {
        auto r = conn.query_value(
            "SELECT t.album_id FROM files f LEFT JOIN tracks t ON t.file_id = f.id WHERE f.id = ?1",
            {*job.file_id});
        if (!r) return db::sql_fail(r.error());
        if (!*r) return false;
        album = **r;
    } else if (job.file_path) {
        // A `path_key` match beats a match on the plain path, and the lowest id breaks ties. With
        // file 3 matching by `absolute_path` and file 9 by `path_key`, file 9 is taken.
        auto r = conn.query_value(
            "SELECT t.album_id FROM files f LEFT JOIN tracks t ON t.file_id = f.id WHERE f.path_key = ?1 OR "
            "(f.path_key IS NULL AND f.absolute_path = ?2) OR f.absolute_path = ?2 ORDER BY CASE WHEN "
            "f.path_key = "
            "?1 THEN 0 ELSE 1 END, f.id LIMIT 1",
            {db::path_key_for(*job.file_path), *job.file_path});
        if (!r) return db::sql_fail(r.error());
        if (!*r) return false;
        album = **r;
    } else {
        return false;
    }
    auto has_art = conn.query_int("SELECT artwork_id IS NOT NULL FROM albums WHERE id = ?1", {*album});
    if (!has_art) return db::sql_fail(has_art.error());
    if (*has_art == 0) return false;
    if (auto c = complete_job(conn, job.id); !c) return std::unexpected(c.error());
    return true;
}

// The order of the branches matters: each relies on the earlier ones having returned. Skips are
// recorded with a reason before the job itself is skipped.
db::LibStatus record_job_outcome(const db::LocalLibrary& lib, const ScanJob& job, JobFailure failure) {
    const std::string_view t = failure.text;
    const std::string text(t);
    if (is_artwork_job(job) && is_artwork_hash_conflict(failure)) {
        {
            // The inner scope gives up the write connection before the calls below, which are
            // passed `lib` rather than this connection.
            auto w = lib.write_conn();
            auto linked = link_album_for_artwork_conflict(w.conn(), job);
            if (!linked) return std::unexpected(linked.error());
            if (*linked) {
                VEVENT_INFO(kTarget, "artwork hash dedup conflict — album linked, job complete",
                            {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}});
                return {};
            }
        }
        record_job_skip(lib, job, "artwork_dedup", t, db::ScanSkipCategory::TagError);
        return skip_job(lib, job, t);
    }
    // An artwork job that failed for good still counts as complete if its album has artwork by
    // now, whatever the failure was.
    if (is_terminal_serial(job, failure)) {
        {
            auto w = lib.write_conn();
            auto linked = link_album_for_artwork_conflict(w.conn(), job);
            if (!linked) return std::unexpected(linked.error());
            if (*linked) return {};
        }
        // Artwork jobs with a hash conflict returned above, so "artwork_dedup" is left here for
        // other job types. The last case is an artwork job, as `is_terminal_serial` lets no other
        // type through without a constraint failure.
        const char* reason = is_artwork_hash_conflict(failure) ? "artwork_dedup"
                             : is_constraint_failure(failure)  ? "constraint"
                             : job.job_type == "hash_file"     ? "hash_error"
                                                               : "tag_parse";
        record_job_skip(lib, job, reason, t, timeout_or_tag_error(failure));
        return skip_job(lib, job, t);
    }
    // `attempt_count` does not include the attempt that just failed. Counts 0 and 1 give 1 and 2
    // and fall through to the retry; count 2 gives 3, which is above 2, and the job is parked.
    if (job.job_type == "read_tags" && is_tag_parse_failure(failure) && job.attempt_count + 1 > 2) {
        VEVENT_WARN(
            kTarget,
            fmt::format(
                "tag_parse_parked — deterministic tag parse failure set aside after {} attempt(s): {}", 3,
                text),
            {{"job_id", std::to_string(job.id)},
             {"job_type", job.job_type},
             {"attempt_count", std::to_string(job.attempt_count + 1)},
             {"path", job.file_path.value_or("")}});
        record_job_skip(lib, job, "tag_parse_parked", t, db::ScanSkipCategory::TagError);
        return skip_job(lib, job, t);
    }
    // The runner's time-out is transient and so passes the terminal check; a timed-out hash is
    // skipped here at once. `abandon_worker_job` instead requeues it while attempts are left.
    if (job.job_type == "hash_file" && failure.timed_out()) {
        record_job_skip(lib, job, "timeout", t, db::ScanSkipCategory::Timeout);
        return skip_job(lib, job, t);
    }
    if (is_artwork_job(job) && (failure.timed_out() || is_tag_read_failure(failure))) {
        bool timeout = failure.timed_out();
        record_job_skip(lib, job, timeout ? "timeout" : "tag_parse", t,
                        timeout ? db::ScanSkipCategory::Timeout : db::ScanSkipCategory::TagError);
        return skip_job(lib, job, t);
    }
    // Reached by, among others, a `read_tags` time-out or early parse failure, and a hash or
    // artwork job that met a busy database.
    return retry_or_fail_job(lib, job, failure);
}

// Returns nothing: failures, even of the bookkeeping, are logged, so one bad job does not stop the
// caller's loop.
void run_claimed_job(const db::LocalLibrary& lib, const JobHandlers& handlers, const ScanJob& job,
                     const JobsTimings& t) {
    try {
        auto answer = run_serial(lib, handlers, job, t);
        db::LibStatus booked;
        switch (answer.kind) {
            case SerialAnswer::Kind::Done:
                break;
            case SerialAnswer::Kind::Skip:
                booked = skip_job(lib, job, answer.text);
                break;
            case SerialAnswer::Kind::Failed:
                booked = record_job_outcome(lib, job, {answer.text, answer.code});
                break;
        }
        if (!booked)
            VEVENT_ERROR(kTarget, "job completion bookkeeping failed",
                         {{"job_id", std::to_string(job.id)}, {"error", booked.error().text()}});
        // Only successful tag and artwork jobs are followed by the pause; hash jobs, skips and
        // failures go straight on.
        if (answer.kind == SerialAnswer::Kind::Done && (job.job_type == "read_tags" || is_artwork_job(job))) {
            handlers.pacing->pause_after_job(t.after_job_pause);
        }
    } catch (...) {
        VEVENT_ERROR(kTarget, "job worker panicked",
                     {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}});
        // Passes no failure code and bypasses `record_job_outcome`, so an exception is never
        // classed as terminal or as a time-out.
        if (auto r = retry_or_fail_job(lib, job, {"job worker panicked", {}}); !r)
            VEVENT_ERROR(kTarget, "failed to record job panic",
                         {{"job_id", std::to_string(job.id)}, {"mark_error", r.error().text()}});
    }
}

namespace {
// Claims with `claim` until it answers Claimed or Empty, then runs the job.
template <class Claim>
db::LibResult<bool> claim_and_run(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                  const JobsTimings& t, Claim claim) {
    // Runs at most one job per call. True says a job was run, even if it failed; false says there
    // was none to claim.
    for (;;) {
        auto c = claim();
        if (!c) return std::unexpected(c.error());
        if (c->kind == ClaimResult::Kind::Empty) return false;
        if (c->kind == ClaimResult::Kind::Busy) {
            if (auto p = busy_pause(lib, t); !p) return std::unexpected(p.error());
            continue;
        }
        run_claimed_job(lib, handlers, *c->job, t);
        return true;
    }
}
}  // namespace

// Despite the name, one call handles a single job, so the caller repeats it until it answers
// false.
db::LibResult<bool> drain_jobs_serially(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                        const FolderIds& folder_ids, const JobsTimings& t) {
    if (folder_ids.empty()) return false;
    return claim_and_run(lib, handlers, t, [&] { return claim_read_tags_job(lib, folder_ids, 0, t); });
}

// Runs the job it claims, with the same answers as `drain_jobs_serially`.
db::LibResult<bool> claim_auxiliary_job(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                        const JobsTimings& t) {
    return claim_and_run(lib, handlers, t, [&] { return claim_auxiliary(lib, t); });
}

// Writes only through `conn`, so the skip record and the job's new state share the caller's
// transaction. Job types other than these are retried or failed instead.
db::LibStatus skip_abandoned_job(db::Database& conn, const ScanJob& job, std::string_view t) {
    if (job.job_type == "read_tags" || job.job_type == "hash_file" || is_artwork_job(job)) {
        std::optional<std::int64_t> run;
        // Without a folder, or with no active run for it, the skip is recorded with no run.
        if (job.folder_id) run = db::active_scan_run_for_folder(*job.folder_id);
        if (auto r = db::upsert_scan_skip(conn, run, job_path_text(job), "timeout", t,
                                          db::ScanSkipCategory::Timeout);
            !r)
            return r;
        return skip_job_parallel(conn, job, t);
    }
    return retry_or_fail_job_parallel(conn, job, t);
}

// The job stays as it was on any error, since its changes count only after the commit at the end;
// the caller can then try again.
db::LibStatus abandon_worker_job(const db::LocalLibrary& lib, const ScanJob& job, JobFailure failure,
                                 const JobsTimings& timings) {
    const std::string_view t = failure.text;
    // Waits no longer than `write_wait`. On a busy connection the error says the abandon is
    // deferred, and nothing has been changed.
    auto guard = lib.try_write_conn_bounded(timings.write_wait);
    if (!guard)
        return db::lib_fail(
            db::LibraryError::write_mutex_busy("scan write mutex busy — worker abandon deferred"));
    db::Database& conn = guard->conn();
    auto tx = db::Transaction::begin(conn);
    if (!tx) return db::sql_fail(tx.error());
    auto running =
        conn.query_int("SELECT COUNT(*) FROM scan_jobs WHERE id = ?1 AND status = 'running'", {job.id});
    if (!running) return db::sql_fail(running.error());
    // The job is no longer running, so it was settled elsewhere; going on would overwrite that
    // outcome.
    if (*running == 0) return {};
    if (is_terminal_abandon(job, failure)) {
        auto linked = link_album_for_artwork_conflict(conn, job);
        if (!linked) return std::unexpected(linked.error());
        if (*linked) {
            VEVENT_INFO(
                kTarget, "artwork abandon resolved — album already linked, job complete",
                {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"reason", std::string(t)}});
        } else if (auto s = skip_abandoned_job(conn, job, t); !s) {
            return s;
        }
    } else if (job.attempt_count + 1 < job.max_attempts) {
        // With `max_attempts` 3, counts 0 and 1 are requeued (1 and 2 are below 3), while count 2
        // gives 3 and goes to the skip below.
        if (auto r = retry_or_fail_job_parallel(conn, job, t); !r) return r;
        VEVENT_WARN(kTarget, "parallel scan worker abandon — job re-queued for retry",
                    {{"job_id", std::to_string(job.id)},
                     {"job_type", job.job_type},
                     {"attempt_count", std::to_string(job.attempt_count + 1)}});
    } else if (auto s = skip_abandoned_job(conn, job, t); !s) {
        return s;
    }
    if (auto c = tx->commit(); !c) return db::sql_fail(c.error());
    return {};
}

}  // namespace velmora::engine::jobs
