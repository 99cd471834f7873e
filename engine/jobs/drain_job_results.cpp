// One claimed job run on a drain worker, and its result or failure written.
#include "engine/jobs/parallel_drain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/engine_event.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/drain_log.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/scanner/io_helpers.hpp"

namespace velmora::engine::jobs {

using drain::kJobsDrainTarget;

// Does the job's file work without a database connection; what must be written travels in the
// outcome to persist_job_result. Early failures leave the outcome's kind at its default.
DrainJobOutcome run_job_on_worker(const JobHandlers& handlers, const ScanJob& job,
                                  const std::atomic<bool>* abandon, RunAhead* ahead) {
    DrainJobOutcome out;
    out.job = job;
    auto failed = [&out](const db::LibraryError& e) {
        out.text = e.text();
        out.code = e.code();
        return out;
    };
    // Tested before the job type, so a job of any type can be made to fail.
    if (job.file_path && *job.file_path == kForceFailPath)
        return failed(db::LibraryError{db::LibraryError::ForcedJobFailure{}});
    if (job.job_type == "scan_file") {
        out.kind = DrainJobOutcome::Kind::ScanFileHandled;
        out.text = kScanFileHandled;
        return out;
    }
    auto handler = handlers.for_type(job.job_type);
    if (!handler) return failed(db::LibraryError::invalid_job_type(job.job_type));
    // Without an abandon flag the caller does the timing, waiting while this runs on a helper
    // thread. With one, the handler runs on the worker's own thread and gets the flag to bound its
    // calls, plus the run's read-ahead if there is one.
    auto result = !abandon ? handler->work(job)
                  : ahead  ? handler->work_ahead(job, *abandon, ahead)
                           : handler->work_bounded(job, *abandon);
    if (auto* payload = std::get_if<std::unique_ptr<JobPayload>>(&result)) {
        out.kind = DrainJobOutcome::Kind::Persist;
        out.handler = std::move(handler);
        // Shared ownership keeps the outcome copyable, which the failed lambda above needs.
        out.payload = std::shared_ptr<JobPayload>(std::move(*payload));
    } else if (std::holds_alternative<NothingToDo>(result)) {
        out.kind = DrainJobOutcome::Kind::NotNeeded;
    } else {
        auto& f = std::get<HandlerFailure>(result);
        // Tag reads get their own kind so that persist_job_result can also mark the file.
        out.kind = job.job_type == "read_tags" ? DrainJobOutcome::Kind::TagReadFailed
                                               : DrainJobOutcome::Kind::Failed;
        // The file the handler names wins over the one on the job.
        out.file_id = f.file_id ? f.file_id : job.file_id;
        out.mark_file = f.mark_file;
        out.text = std::move(f.text);
        out.code = std::move(f.code);
    }
    return out;
}

// The first matching rule decides: artwork conflicts, then terminal failures, then time-outs and
// parse errors that are skipped at once. What is left is retried or failed, or skipped when a tag
// read runs out of attempts.
db::LibStatus classify_job_failure(db::Database& conn, const ScanJob& job, JobFailure failure) {
    const std::string_view t = failure.text;
    const bool timeout = failure.timed_out();
    auto skip = [&](std::string_view reason, db::ScanSkipCategory cat) -> db::LibStatus {
        // The skip is recorded before the job is closed; if recording fails, the job is not marked
        // skipped.
        if (auto r = record_job_skip_parallel(conn, job, reason, t, cat); !r) return r;
        return skip_job_parallel(conn, job, t);
    };
    if (is_artwork_job(job) && is_artwork_hash_conflict(failure)) {
        auto linked = link_album_for_artwork_conflict(conn, job);
        if (!linked) return std::unexpected(linked.error());
        // Once the album is linked the failure is settled, with no skip or retry.
        if (*linked) return {};
        return skip("artwork_dedup", db::ScanSkipCategory::TagError);
    }
    if (is_terminal_serial(job, failure)) {
        auto linked = link_album_for_artwork_conflict(conn, job);
        if (!linked) return std::unexpected(linked.error());
        if (*linked) return {};
        // Artwork jobs with a hash conflict have returned above, so "artwork_dedup" here comes
        // from other job types.
        const char* reason = is_artwork_hash_conflict(failure) ? "artwork_dedup"
                             : is_constraint_failure(failure)  ? "constraint"
                             : job.job_type == "hash_file"     ? "hash_error"
                                                               : "tag_parse";
        // Reason and category are chosen separately: a terminal hash_file time-out is filed as
        // "hash_error" under Timeout.
        return skip(reason, timeout ? db::ScanSkipCategory::Timeout : db::ScanSkipCategory::TagError);
    }
    if (is_artwork_job(job)) {
        if (timeout) return skip("timeout", db::ScanSkipCategory::Timeout);
        if (is_tag_read_failure(failure)) return skip("tag_parse", db::ScanSkipCategory::TagError);
    } else if (job.job_type == "hash_file" && timeout) {
        return skip("timeout", db::ScanSkipCategory::Timeout);
    }
    // An attempt_count of 0 or 1 goes on to the retry rule; at 2, the third try, the job is parked
    // whatever its max_attempts.
    if (job.job_type == "read_tags" && is_tag_parse_failure(failure) && job.attempt_count + 1 > 2) {
        VEVENT_WARN(kJobsDrainTarget,
                    fmt::format("tag_parse_parked — deterministic tag parse failure set aside: {}", t),
                    {{"job_id", std::to_string(job.id)},
                     {"attempt_count", std::to_string(job.attempt_count + 1)},
                     {"path", job.file_path.value_or("")}});
        return skip("tag_parse_parked", db::ScanSkipCategory::TagError);
    }
    // Other job types leave the retry limit to the callee. A tag read with max_attempts 3 is
    // retried at attempt_count 1 (2 < 3) and skipped at 2.
    if (job.attempt_count + 1 < job.max_attempts || job.job_type != "read_tags")
        return retry_or_fail_job_parallel(conn, job, t);
    const char* reason = failure.timed_out() ? "timeout" : "tag_read";
    return skip(reason, db::scan_skip_category_from_reason(reason));
}

db::LibStatus persist_job_result(db::Database& conn, const DrainJobOutcome& o) {
    switch (o.kind) {
        case DrainJobOutcome::Kind::Persist:
            // Checked before the handler writes anything, so a job without a folder leaves no
            // partial result.
            if (o.job.job_type == "read_tags" && !o.job.folder_id)
                return db::lib_fail(db::LibraryError::invalid_job_type("read_tags job missing folder_id"));
            if (auto r = o.handler->persist(conn, o.job, *o.payload); !r) return r;
            // Some handlers close the job within persist; completing it again here would repeat
            // that write.
            if (o.handler->persist_completes_job()) return {};
            return complete_job(conn, o.job.id);
        case DrainJobOutcome::Kind::NotNeeded:
            return complete_job(conn, o.job.id);
        case DrainJobOutcome::Kind::TagReadFailed:
            // The file is marked first; if that fails, the job is left unclassified and the error
            // goes back to the caller.
            if (o.file_id && o.mark_file)
                if (auto r = mark_tag_read_failure(conn, *o.file_id, o.text, o.code); !r) return r;
            return classify_job_failure(conn, o.job, {o.text, o.code});
        case DrainJobOutcome::Kind::ScanFileHandled:
            return skip_job_parallel(conn, o.job, o.text);
        case DrainJobOutcome::Kind::Failed:
            return classify_job_failure(conn, o.job, {o.text, o.code});
    }
    return {};
}

}  // namespace velmora::engine::jobs
