/*
 * Moves scan_jobs rows between pending, running, complete, skipped and failed, and counts what is
 * left. A claim turns the oldest pending rows into running ones and hands back their fields; the
 * caller then completes, skips, retries or fails the job, or gives the claim back. Functions that
 * take a Database work on the caller's connection and can join its transaction, while those that
 * take a LocalLibrary fetch a connection themselves. Some of these wait for the write connection
 * without a limit, others give up after write_wait with a busy answer. ScanLoopDetector stands
 * apart and watches a pending count for lack of progress.
 */
#include "engine/jobs/scan_job_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/engine_event.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/jobs/drain_log.hpp"

namespace velmora::engine::jobs {

namespace {

constexpr const char* kTarget = "velmora_local::jobs";
// The column order is a contract with read_job, which reads by position; a column added or moved
// here has to change there too.
constexpr const char* kReturning =
    " RETURNING id, job_type, folder_id, file_id, file_path, attempt_count, max_attempts";

std::vector<db::SqlValue> id_values(const FolderIds& ids) {
    return std::vector<db::SqlValue>(ids.begin(), ids.end());
}

// Folder, file and path may be NULL in the row and stay empty optionals, so later steps have to
// cope with a job that has none of them.
ScanJob read_job(const db::Statement& st) {
    return ScanJob{st.int64(0),    st.text(1),  st.opt_int64(2), st.opt_int64(3),
                   st.opt_text(4), st.int64(5), st.int64(6)};
}

using Kinds = std::initializer_list<std::string_view>;

// The oldest ?3 pending ids of the kinds: one ordered range of the
// (status, job_type) index per kind, merged. One range over an IN list of
// kinds made every claim sort all the pending rows of the kinds, so that a
// queue of n jobs cost n² to drain.
std::string oldest_pending_ids(Kinds kinds, const std::string& filter) {
    std::string sql;
    for (auto kind : kinds) {
        if (!sql.empty()) sql += " UNION ALL ";
        // Each kind sits in a subquery of its own because SQLite accepts ORDER BY and LIMIT in a
        // UNION ALL only after the last member. Taking ?3 rows per kind is enough, since the
        // oldest ?3 overall cannot hold more than ?3 of one kind.
        sql += fmt::format(
            "SELECT id FROM (SELECT id FROM scan_jobs WHERE status = 'pending' AND job_type = "
            "'{}'{} ORDER BY id LIMIT ?3)",
            kind, filter);
    }
    // With three kinds and a limit of 1 the members may yield 40, 12 and 31; this last sort and
    // limit keep 12. A single kind is already ordered and cut, so it needs no second pass.
    return kinds.size() == 1 ? sql : sql + " ORDER BY 1 LIMIT ?3";
}

std::string kinds_in(Kinds kinds) {
    std::string sql;
    for (auto kind : kinds) sql += fmt::format("{}'{}'", sql.empty() ? "" : ", ", kind);
    return "IN (" + sql + ")";
}

// The shared shape of the claims: the oldest `limit` pending rows of the
// kinds, guarded by status = 'pending' on the outer rows so a raced claim
// updates nothing. `filter` is appended to the inner WHERE with parameters
// from ?4 on. The claimed jobs come back in id order. The outer guard is
// kept off the status index (+status): on it, every claim walked all the
// pending rows instead of looking up the few ids it claims.
db::LibResult<ClaimBatch> claim(const db::LocalLibrary& lib, Kinds kinds, const std::string& filter,
                                const std::vector<db::SqlValue>& filter_params, std::int64_t worker_id,
                                std::size_t limit, const JobsTimings& t) {
    // Declared outside the block so that the write connection is released before the sorting and
    // the pending check, neither of which needs it.
    std::vector<ScanJob> jobs;
    {
        auto guard = lib.try_write_conn_bounded(t.write_wait);
        // Not getting the write connection in time is an ordinary answer rather than an error, and
        // it says nothing about whether jobs are pending.
        if (!guard) return ClaimBatch{ClaimResult::Kind::Busy, {}};
        std::string sql = fmt::format(
            "UPDATE scan_jobs SET status = 'running', updated_at = ?1, worker_id = ?2 WHERE id IN ({}) AND "
            "+status = 'pending'{}",
            oldest_pending_ids(kinds, filter), kReturning);
        // One text per kind and folder count: cached, not compiled per claim.
        auto st = guard->conn().prepare_cached(sql);
        if (!st) return db::sql_fail(st.error());
        // The order has to match the numbered parameters: ?1 the time, ?2 the worker, ?3 the
        // limit, then the filter's values from ?4. A limit of 0 is raised to 1.
        std::vector<db::SqlValue> params{db::now_timestamp_text(), worker_id,
                                         static_cast<std::int64_t>(std::max<std::size_t>(limit, 1))};
        params.insert(params.end(), filter_params.begin(), filter_params.end());
        if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
        if (auto walked = for_each_row(*st, [&](auto& row) { jobs.push_back(read_job(row)); }); !walked)
            return db::sql_fail(walked.error());
    }
    if (!jobs.empty()) {
        // SQLite promises no order for RETURNING rows, and the ORDER BY in the subquery chooses
        // the ids without ordering the output, so the id order is made here.
        std::sort(jobs.begin(), jobs.end(), [](const ScanJob& a, const ScanJob& b) { return a.id < b.id; });
        return ClaimBatch{ClaimResult::Kind::Claimed, std::move(jobs)};
    }
    // Whether any is pending, over the (status, job_type) index: on the
    // folder index (+folder_id keeps it off) every empty claim read each row
    // a folder ever had, and the workers' checks held the read connections
    // a walk of a large catalog waited for.
    auto conn = lib.read_conn();
    // The claim's filter text cannot be reused because its parameters start at ?4, so the
    // condition is rebuilt from the number of values. This takes a non-empty filter to be a folder
    // list; a filter of another shape would need its own condition here.
    auto st = conn->prepare_cached(fmt::format(
        "SELECT EXISTS (SELECT 1 FROM scan_jobs WHERE status = 'pending' AND job_type {}{})", kinds_in(kinds),
        // the check's parameters start at ?1: renumber the filter
        filter.empty() ? std::string()
                       : " AND +folder_id IN (" + db::placeholders(filter_params.size(), 1) + ")"));
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind_all(filter_params); !b) return db::sql_fail(b.error());
    auto n = one_row(*st, [](auto& row) { return row.int64(0); });
    if (!n) return db::sql_fail(n.error());
    bool pending = n->value_or(0) > 0;
    // Busy means that nothing was claimed although a pending row is visible, for instance one
    // queued after the update released the write connection. Empty is answered when this check
    // finds none.
    return ClaimBatch{pending ? ClaimResult::Kind::Busy : ClaimResult::Kind::Empty, {}};
}

// Claims with a limit of 1 and unpacks the batch. The job is set exactly when the kind is Claimed,
// because claim gives that kind just for a non-empty list.
db::LibResult<ClaimResult> claim_one(const db::LocalLibrary& lib, Kinds kinds, const std::string& filter,
                                     const std::vector<db::SqlValue>& filter_params, std::int64_t worker_id,
                                     const JobsTimings& t) {
    auto r = claim(lib, kinds, filter, filter_params, worker_id, 1, t);
    if (!r) return std::unexpected(r.error());
    ClaimResult one{r->kind, std::nullopt};
    if (!r->jobs.empty()) one.job = std::move(r->jobs.front());
    return one;
}

// The file path is logged only when the environment variable is exactly "1". It is read again for
// each claimed job, so the choice is not fixed at start-up.
void log_read_tags_claim(const ScanJob& job) {
    const char* debug = std::getenv("VELMORA_SCAN_DEBUG_JOBS");
    if (debug && std::string_view(debug) == "1")
        VEVENT_INFO(kTarget, "claimed read_tags job",
                    {{"job_id", std::to_string(job.id)},
                     {"job_type", job.job_type},
                     {"file_path", job.file_path.value_or("")}});
    else
        VEVENT_INFO(kTarget, "claimed read_tags job",
                    {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}});
}

// Drops the number of changed rows: an update whose WHERE matches nothing counts as success.
// Callers of the guarded updates below therefore cannot tell from the status whether a row
// changed.
db::LibStatus exec(db::Database& conn, std::string_view sql, std::initializer_list<db::SqlValue> p) {
    if (auto r = conn.execute(sql, p); !r) return db::sql_fail(r.error());
    return {};
}

}  // namespace

std::string job_path_text(const ScanJob& job) {
    return job.file_path ? *job.file_path : fmt::format("<job {}>", job.id);
}

bool is_artwork_job(const ScanJob& job) noexcept {
    return job.job_type == "extract_artwork" || job.job_type == "artwork_repair";
}

// A type not named here, hash_file included, gets other_timeout. With the defaults that is 150 s,
// against 180 s for a tag read and 195 s for artwork.
std::chrono::milliseconds JobsTimings::timeout_for(const ScanJob& job) const noexcept {
    if (job.job_type == "read_tags") return read_tags_timeout;
    if (is_artwork_job(job)) return artwork_timeout;
    return other_timeout;
}

std::chrono::milliseconds JobsTimings::ack_timeout_for(const ScanJob& job) const noexcept {
    return is_artwork_job(job) ? artwork_ack_timeout : ack_timeout;
}

// Returns null for an unknown type, and also for a known type whose handler was not set, so the
// caller has to test the result before using it.
std::shared_ptr<JobHandler> JobHandlers::for_type(const std::string& job_type) const noexcept {
    if (job_type == "read_tags") return read_tags;
    if (job_type == "extract_artwork" || job_type == "artwork_repair") return artwork;
    if (job_type == "hash_file") return hash_file;
    return nullptr;
}

// No folder list means any folder, while an empty list means no folder and answers Empty without
// touching the database. Mixing up the two would turn a claim for nothing into a claim for the
// whole library. Without a worker id the rows are marked with 0.
db::LibResult<ClaimBatch> claim_read_tags_jobs(const db::LocalLibrary& lib,
                                               const std::optional<FolderIds>& folder_ids,
                                               std::optional<std::int64_t> worker_id, std::size_t limit,
                                               const JobsTimings& t) {
    if (folder_ids && folder_ids->empty()) return ClaimBatch{ClaimResult::Kind::Empty, {}};
    std::string filter;
    std::vector<db::SqlValue> params;
    if (folder_ids) {
        // Numbering starts at 4 because the claim statement uses ?1 to ?3 itself; two folders take
        // ?4 and ?5. The number of folders is part of the SQL text, so each count has its own
        // cached statement.
        filter = " AND folder_id IN (" + db::placeholders(folder_ids->size(), 4) + ")";
        params = id_values(*folder_ids);
    }
    auto r = claim(lib, {"read_tags"}, filter, params, worker_id.value_or(0), limit, t);
    if (r)
        for (const auto& job : r->jobs) log_read_tags_claim(job);
    return r;
}

// Goes through the batch form with a limit of 1 rather than through claim_one, so that the folder
// filter, the empty-list rule and the claim log stay in one place.
db::LibResult<ClaimResult> claim_read_tags_job(const db::LocalLibrary& lib,
                                               const std::optional<FolderIds>& folder_ids,
                                               std::optional<std::int64_t> worker_id, const JobsTimings& t) {
    auto r = claim_read_tags_jobs(lib, folder_ids, worker_id, 1, t);
    if (!r) return std::unexpected(r.error());
    ClaimResult one{r->kind, std::nullopt};
    if (!r->jobs.empty()) one.job = std::move(r->jobs.front());
    return one;
}

// Takes the lowest pending id across the three kinds, whatever its folder, and marks it with
// worker 0. Tag reads are left out, so a pending one does not keep this claim from answering
// Empty.
db::LibResult<ClaimResult> claim_auxiliary(const db::LocalLibrary& lib, const JobsTimings& t) {
    auto r = claim_one(lib, {"extract_artwork", "artwork_repair", "hash_file"}, "", {}, 0, t);
    if (r && r->kind == ClaimResult::Kind::Claimed)
        VEVENT_INFO(kTarget, "claimed auxiliary scan job",
                    {{"job_id", std::to_string(r->job->id)}, {"job_type", r->job->job_type}});
    return r;
}

// Updates by id with no condition on the status, so the caller must know that the job is still its
// own. The attempt count and an earlier last_error stay in the row.
db::LibStatus complete_job(db::Database& conn, std::int64_t job_id) {
    if (auto r = exec(conn, "UPDATE scan_jobs SET status = 'complete', updated_at = ?2 WHERE id = ?1",
                      {job_id, db::now_timestamp_text()});
        !r)
        return r;
    VEVENT_DEBUG(kTarget, "completed job", {{"job_id", std::to_string(job_id)}});
    return {};
}

// Ends the job without counting an attempt; the reason goes to last_error. Like complete_job it
// does not test the current status, and it runs on the connection that the caller already holds.
db::LibStatus skip_job_parallel(db::Database& conn, const ScanJob& job, std::string_view reason) {
    if (auto r = exec(
            conn, "UPDATE scan_jobs SET status = 'skipped', last_error = ?2, updated_at = ?3 WHERE id = ?1",
            {job.id, std::string(reason), db::now_timestamp_text()});
        !r)
        return r;
    VEVENT_INFO(
        kTarget, "skipped job",
        {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"reason", std::string(reason)}});
    return {};
}

// Waits for the write connection without a time limit. A caller that already holds it should use
// skip_job_parallel on that connection instead.
db::LibStatus skip_job(const db::LocalLibrary& lib, const ScanJob& job, std::string_view reason) {
    auto w = lib.write_conn();
    return skip_job_parallel(w.conn(), job, reason);
}

// Writes the skip record and leaves the job row alone; ending the job is a separate call. A job
// without a folder is recorded without a scan run, and one without a path under its "<job N>"
// text.
db::LibStatus record_job_skip_parallel(db::Database& conn, const ScanJob& job, std::string_view reason,
                                       std::string_view detail, db::ScanSkipCategory category) {
    std::optional<std::int64_t> run;
    if (job.folder_id) run = db::active_scan_run_for_folder(*job.folder_id);
    return db::upsert_scan_skip(conn, run, job_path_text(job), reason, detail, category);
}

// A failure to record is logged and not returned, so the caller goes on to settle the job even
// when its skip could not be stored.
void record_job_skip(const db::LocalLibrary& lib, const ScanJob& job, std::string_view reason,
                     std::string_view detail, db::ScanSkipCategory category) {
    std::optional<std::int64_t> run;
    if (job.folder_id) run = db::active_scan_run_for_folder(*job.folder_id);
    if (auto r = db::record_scan_skip(lib, run, job_path_text(job), reason, detail, category); !r)
        VEVENT_WARN(kTarget, "failed to record scan skip",
                    {{"job_id", std::to_string(job.id)}, {"record_error", r.error().text()}});
}

namespace {

// The retry half shared by both forms; `clear_worker` for the drain's form.
db::LibStatus retry_job(db::Database& conn, const ScanJob& job, std::string_view failure, bool clear_worker) {
    // Counts from the job as it was claimed, not from the row, so the written value is one more
    // than the claim returned even if the row's count has changed since.
    const std::int64_t n = job.attempt_count + 1;
    auto r =
        exec(conn,
             clear_worker ? "UPDATE scan_jobs SET status = 'pending', attempt_count = ?2, last_error = ?3, "
                            "updated_at = ?4, worker_id = NULL WHERE id = ?1"
                          : "UPDATE scan_jobs SET status = 'pending', attempt_count = ?2, last_error = ?3, "
                            "updated_at = ?4 WHERE id = ?1",
             {job.id, n, std::string(failure), db::now_timestamp_text()});
    if (!r) return r;
    VEVENT_WARN(kTarget, fmt::format("job failed and will retry: {}", failure),
                {{"job_id", std::to_string(job.id)},
                 {"job_type", job.job_type},
                 {"attempt_count", std::to_string(n)}});
    return {};
}

db::LibStatus fail_job(db::Database& conn, const ScanJob& job, std::string_view failure) {
    const std::int64_t n = job.attempt_count + 1;
    auto r =
        exec(conn,
             "UPDATE scan_jobs SET status = 'failed', attempt_count = ?2, last_error = ?3, updated_at = ?4 "
             "WHERE id = ?1",
             {job.id, n, std::string(failure), db::now_timestamp_text()});
    if (!r) return r;
    VEVENT_ERROR(kTarget, fmt::format("job permanently failed: {}", failure),
                 {{"job_id", std::to_string(job.id)},
                  {"job_type", job.job_type},
                  {"attempt_count", std::to_string(n)}});
    return {};
}

}  // namespace

// attempt_count + 1 is the number of runs including the one that just failed. With a maximum of 3,
// counts of 0 and 1 go back to pending as 1 and 2, and a count of 2 gives 3 < 3, which is false,
// so the third failure is final. A final failure marks other types failed but skips a tag read,
// with a skip record for the scan.
db::LibStatus retry_or_fail_job(const db::LocalLibrary& lib, const ScanJob& job, JobFailure failure) {
    if (job.attempt_count + 1 < job.max_attempts) {
        auto w = lib.write_conn();
        return retry_job(w.conn(), job, failure.text, false);
    }
    if (job.job_type != "read_tags") {
        auto w = lib.write_conn();
        return fail_job(w.conn(), job, failure.text);
    }
    // The failure's code decides the reason, and the reason in turn the category; the text is just
    // kept as detail. The job's attempt count is not raised on this path: after the third failure
    // it still reads 2, where fail_job would write 3.
    const char* reason = failure.timed_out() ? "timeout" : "tag_read";
    record_job_skip(lib, job, reason, failure.text, db::scan_skip_category_from_reason(reason));
    return skip_job(lib, job, failure.text);
}

// Uses the same attempt limit on the caller's connection, but clears the worker on a retry and
// ends a tag read as failed too. A caller that wants a skip has to choose it before calling this.
db::LibStatus retry_or_fail_job_parallel(db::Database& conn, const ScanJob& job, std::string_view failure) {
    if (job.attempt_count + 1 < job.max_attempts) return retry_job(conn, job, failure, true);
    return fail_job(conn, job, failure);
}

// Gives a claim back without charging an attempt or touching last_error. The status guard leaves a
// job alone that was settled or requeued in the meantime. If the write connection stays busy the
// row remains running and the caller gets an error.
db::LibStatus revert_job_claim(const db::LocalLibrary& lib, std::int64_t job_id, const JobsTimings& t) {
    auto guard = lib.try_write_conn_bounded(t.write_wait);
    if (!guard)
        return db::lib_fail(
            db::LibraryError::write_mutex_busy("scan write mutex busy — revert claim deferred"));
    return exec(
        guard->conn(),
        "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, updated_at = ?2 WHERE id = ?1 AND "
        "status = 'running'",
        {job_id, db::now_timestamp_text()});
}

// Puts the whole list back in one statement, so the claims are returned together or, on an error,
// not at all. An empty list succeeds without waiting for the write connection. The ids bind from
// ?2, after the time.
db::LibStatus revert_job_claims(const db::LocalLibrary& lib, const std::vector<std::int64_t>& job_ids,
                                const JobsTimings& t) {
    if (job_ids.empty()) return {};
    auto guard = lib.try_write_conn_bounded(t.write_wait);
    if (!guard)
        return db::lib_fail(
            db::LibraryError::write_mutex_busy("scan write mutex busy — revert claim deferred"));
    std::vector<db::SqlValue> params{db::now_timestamp_text()};
    params.insert(params.end(), job_ids.begin(), job_ids.end());
    auto r = guard->conn().execute(
        "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, updated_at = ?1 WHERE status = 'running' "
        "AND id IN (" +
            db::placeholders(job_ids.size(), 2) + ")",
        std::span<const db::SqlValue>(params));
    if (!r) return db::sql_fail(r.error());
    return {};
}

// Covers running jobs of every type and folder and does not look at the worker, so it may run only
// while nobody is working on a claim; otherwise a live job would become claimable a second time.
// Attempt counts stay as they were.
db::LibResult<std::uint64_t> reclaim_orphaned_running_jobs(const db::LocalLibrary& lib) {
    auto w = lib.write_conn();
    auto r = w->execute(
        "UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL WHERE status = 'running'",
        {db::now_timestamp_text()});
    if (!r) return db::sql_fail(r.error());
    if (*r > 0) VEVENT_WARN(kTarget, "reclaimed orphaned running jobs", {{"count", std::to_string(*r)}});
    return static_cast<std::uint64_t>(*r);
}

// The narrow form of the reclaim: running artwork and hash jobs, and tag reads of other folders,
// keep their claims. It still requires that no worker is reading tags for this folder.
db::LibResult<std::uint64_t> reclaim_folder_read_tags_claims(const db::LocalLibrary& lib,
                                                             std::int64_t folder_id) {
    auto w = lib.write_conn();
    auto r = w->execute(
        "UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL WHERE status = 'running' "
        "AND job_type = 'read_tags' AND folder_id = ?2",
        {db::now_timestamp_text(), folder_id});
    if (!r) return db::sql_fail(r.error());
    if (*r > 0)
        VEVENT_WARN(kTarget, "reclaimed tag reads of a scanner that is gone",
                    {{"count", std::to_string(*r)}, {"folder_id", std::to_string(folder_id)}});
    return static_cast<std::uint64_t>(*r);
}

// The job_type conditions exclude each other, so at most one of the two updates changes the row. A
// tag read becomes pending again, and a used-up count is lowered to leave one more run: 3 of 3
// becomes 2, while 1 stays 1. Another type fails for good with its count at the maximum. Rows
// already complete, skipped or failed match neither update.
db::LibStatus fence_requeue_or_fail_job(db::Database& conn, std::int64_t job_id) {
    const auto now = db::now_timestamp_text();
    if (auto r =
            exec(conn,
                 "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, attempt_count = CASE WHEN "
                 "attempt_count >= max_attempts THEN max_attempts - 1 ELSE attempt_count END, last_error = "
                 "'stale_generation', updated_at = ?2 WHERE id = ?1 AND job_type = 'read_tags' AND status IN "
                 "('running', 'pending')",
                 {job_id, now});
        !r)
        return r;
    return exec(conn,
                "UPDATE scan_jobs SET status = 'failed', attempt_count = max_attempts, last_error = "
                "'stale_generation', updated_at = ?2 WHERE id = ?1 AND job_type <> 'read_tags' AND status IN "
                "('running', 'pending')",
                {job_id, now});
}

// Fences one job on a connection of its own. The block releases the write connection before
// logging, and a busy connection is returned as an error with the row unchanged.
db::LibStatus cancel_stale_generation_job(const db::LocalLibrary& lib, const ScanJob& job,
                                          const JobsTimings& t) {
    {
        auto guard = lib.try_write_conn_bounded(t.write_wait);
        if (!guard)
            return db::lib_fail(db::LibraryError::write_mutex_busy(
                "scan write mutex busy — stale generation cancel deferred"));
        if (auto r = fence_requeue_or_fail_job(guard->conn(), job.id); !r) return r;
    }
    VEVENT_INFO(
        kTarget, "scan job cancelled — stale generation",
        {{"job_id", std::to_string(job.id)}, {"job_type", job.job_type}, {"reason", "stale_generation"}});
    return {};
}

// Revives tag reads that failed because a commit was refused or their generation was stale, not
// because of the file. The last_error texts make that distinction, so changing those messages
// elsewhere would stop rows from matching. A file that already has a track is left out, as is a
// row without a file id. As in the fence, a count of 3 of 3 becomes 2.
db::LibResult<std::uint32_t> requeue_orphaned_read_tags(const db::LocalLibrary& lib,
                                                        const FolderIds& folder_ids, const JobsTimings& t) {
    if (folder_ids.empty()) return 0u;
    auto guard = lib.try_write_conn_bounded(t.write_wait);
    if (!guard)
        return db::lib_fail(db::LibraryError::write_mutex_busy(
            "scan write mutex busy — orphaned read_tags recovery deferred"));
    auto sql = fmt::format(
        "UPDATE scan_jobs SET status = 'pending', worker_id = NULL, attempt_count = CASE WHEN attempt_count "
        ">= "
        "max_attempts THEN max_attempts - 1 ELSE attempt_count END, last_error = "
        "'requeued_after_generation_bump', updated_at = ?1 WHERE job_type = 'read_tags' AND status = "
        "'failed' "
        "AND folder_id IN ({}) AND file_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tracks t WHERE "
        "t.file_id = "
        "scan_jobs.file_id) AND (last_error IN ('persist_refused_during_reclaim', 'stale_generation', "
        "'abandoned_by_fence') OR last_error LIKE '%persist refused%' OR last_error LIKE '%stale scan "
        "generation%')",
        db::placeholders(folder_ids.size(), 2));
    std::vector<db::SqlValue> params{db::now_timestamp_text()};
    for (auto id : folder_ids) params.emplace_back(id);
    auto r = guard->conn().execute(sql, params);
    if (!r) return db::sql_fail(r.error());
    if (*r > 0)
        VEVENT_INFO(drain::kTarget,
                    "requeued orphaned read_tags job(s) after generation bump / refused persist",
                    {{"count", std::to_string(*r)}});
    // The row count is capped at the largest 32-bit value before the cast, which would otherwise
    // wrap.
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*r, UINT32_MAX));
}

// Counts running jobs as well as pending ones, of all types, so zero means that no claimed work is
// open in these folders either. It reads through the write connection and may therefore have to
// wait for a writer.
db::LibResult<std::uint64_t> pending_job_count_for_folders(const db::LocalLibrary& lib,
                                                           const FolderIds& folder_ids) {
    if (folder_ids.empty()) return 0u;
    auto w = lib.write_conn();
    auto st = w->prepare(
        "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running') AND folder_id IN (" +
        db::placeholders(folder_ids.size()) + ")");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind_all(id_values(folder_ids)); !b) return db::sql_fail(b.error());
    auto n = one_row(*st, [](auto& row) { return row.int64(0); });
    if (!n) return db::sql_fail(n.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n->value_or(0)));
}

// Counts the same three kinds that claim_auxiliary takes, hash_file included, over all folders.
// Running jobs count too, so the result can be above zero while a claim finds nothing.
db::LibResult<std::uint64_t> pending_artwork_job_count(const db::LocalLibrary& lib) {
    auto conn = lib.read_conn();
    auto n = conn->query_int(
        "SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running') AND job_type IN "
        "('extract_artwork', 'artwork_repair', 'hash_file')");
    if (!n) return db::sql_fail(n.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *n));
}

// Reports a stall once, when kThreshold polls in a row bring no new lowest pending count. After
// that fired makes each further call return false.
bool ScanLoopDetector::observe(std::uint64_t pending) {
    if (fired) return false;
    // Progress means falling below the best count so far, not below the last poll. With a best of
    // 40, polls of 45, 41 and 40 all count as stagnant, and 39 starts the count again.
    if (pending < best_pending) {
        best_pending = pending;
        stagnant_polls = 0;
        return false;
    }
    // An empty queue cannot fall any lower, so without this test a finished drain would look like
    // a stall.
    if (pending == 0) {
        stagnant_polls = 0;
        return false;
    }
    if (stagnant_polls < UINT32_MAX) ++stagnant_polls;
    if (stagnant_polls < kThreshold) return false;
    fired = true;
    progress.report_loop_detected(pending, fmt::format("pending_jobs={} best_pending={} stagnant_polls={}",
                                                       pending, best_pending, kThreshold));
    return true;
}

}  // namespace velmora::engine::jobs
