#pragma once
// Running claimed jobs and judging their failures: the failure-text tests,
// the serial path (claim, run on a helper thread with the per-type time-out,
// persist the answer under the write connection, judge a failure), the album
// link of an artwork conflict, and the abandon of a drain worker's job.
#include <cstdint>
#include <string_view>

#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/jobs/scan_job_queue.hpp"

namespace velmora::engine::jobs {

// What a job's failure means, read from its code.
bool failure_is_timeout(JobFailure f);
bool is_constraint_failure(JobFailure f);
bool is_artwork_hash_conflict(JobFailure f);
bool is_transient_failure(JobFailure f);
bool is_terminal_serial(const ScanJob& job, JobFailure f);
bool is_terminal_abandon(const ScanJob& job, JobFailure f);
bool is_tag_read_failure(JobFailure f);
bool is_tag_parse_failure(JobFailure f);

// A tag read that failed on the file: the file is in error. Where its bytes
// are no audio the reader takes, its track's old facts stop being current
// too (a fresh scan of it has none) and its album is counted again; a time-out
// or an I/O error keeps them for the retry.
db::LibStatus mark_tag_read_failure(db::Database& conn, std::int64_t file_id, std::string_view text,
                                    std::string_view code);

db::LibResult<bool> link_album_for_artwork_conflict(db::Database& conn, const ScanJob& job);
db::LibStatus record_job_outcome(const db::LocalLibrary& lib, const ScanJob& job, JobFailure failure);
// Runs one claimed job; every failure is judged and logged, nothing escapes.
void run_claimed_job(const db::LocalLibrary& lib, const JobHandlers& handlers, const ScanJob& job,
                     const JobsTimings& t = {});
// One step of the serial tag-read drain: true when a job ran, false when none
// is pending. A read-only catalog is an error rather than an endless Busy.
db::LibResult<bool> drain_jobs_serially(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                        const FolderIds& folder_ids, const JobsTimings& t = {});
db::LibResult<bool> claim_auxiliary_job(const db::LocalLibrary& lib, const JobHandlers& handlers,
                                        const JobsTimings& t = {});

db::LibStatus skip_abandoned_job(db::Database& conn, const ScanJob& job, std::string_view failure);
db::LibStatus abandon_worker_job(const db::LocalLibrary& lib, const ScanJob& job, JobFailure failure,
                                 const JobsTimings& t = {});

}  // namespace velmora::engine::jobs
