#pragma once
// The scan_jobs queue: claims, completion, skips, retry-or-fail, giving a
// claim back, orphan reclaim, the generation fence, the requeue of fenced
// read_tags rows, the job counts a scan run polls and its stall detector.
// Every transition is one statement under the library's write connection;
// operations given a Database& run inside the caller's hold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/progress.hpp"

namespace velmora::engine::jobs {

using FolderIds = std::vector<std::int64_t>;

// Claims the oldest pending read_tags job (of the folders, when given).
db::LibResult<ClaimResult> claim_read_tags_job(const db::LocalLibrary& lib,
                                               const std::optional<FolderIds>& folder_ids,
                                               std::optional<std::int64_t> worker_id,
                                               const JobsTimings& t = {});
// Claims the oldest `limit` pending read_tags jobs (of the folders, when
// given) in one statement; they come back in id order.
db::LibResult<ClaimBatch> claim_read_tags_jobs(const db::LocalLibrary& lib,
                                               const std::optional<FolderIds>& folder_ids,
                                               std::optional<std::int64_t> worker_id, std::size_t limit,
                                               const JobsTimings& t = {});
// The oldest pending extract_artwork, artwork_repair or hash_file job.
db::LibResult<ClaimResult> claim_auxiliary(const db::LocalLibrary& lib, const JobsTimings& t = {});

db::LibStatus complete_job(db::Database& conn, std::int64_t job_id);
db::LibStatus skip_job(const db::LocalLibrary& lib, const ScanJob& job, std::string_view reason);
db::LibStatus skip_job_parallel(db::Database& conn, const ScanJob& job, std::string_view reason);
// Records the job's scan skip; a failure is only logged.
void record_job_skip(const db::LocalLibrary& lib, const ScanJob& job, std::string_view reason,
                     std::string_view detail, db::ScanSkipCategory category);
db::LibStatus record_job_skip_parallel(db::Database& conn, const ScanJob& job, std::string_view reason,
                                       std::string_view detail, db::ScanSkipCategory category);
// Retries the job while it has attempts left; then a read_tags job is
// skipped ("timeout" when its work timed out, else "tag_read"), any other
// job failed.
db::LibStatus retry_or_fail_job(const db::LocalLibrary& lib, const ScanJob& job, JobFailure failure);
db::LibStatus retry_or_fail_job_parallel(db::Database& conn, const ScanJob& job, std::string_view failure);
db::LibStatus revert_job_claim(const db::LocalLibrary& lib, std::int64_t job_id, const JobsTimings& t = {});
// Puts claimed jobs still running back to pending, in one statement.
db::LibStatus revert_job_claims(const db::LocalLibrary& lib, const std::vector<std::int64_t>& job_ids,
                                const JobsTimings& t = {});
db::LibResult<std::uint64_t> reclaim_orphaned_running_jobs(const db::LocalLibrary& lib);
// Tag reads of the folder left "running" by a scanner that is gone: back to
// pending at once. Called by a scan that holds the cross-process scan lock,
// so no live scanner can own them; without this they would wait out the
// running budget and then be skipped, their files never read.
db::LibResult<std::uint64_t> reclaim_folder_read_tags_claims(const db::LocalLibrary& lib,
                                                             std::int64_t folder_id);
db::LibStatus cancel_stale_generation_job(const db::LocalLibrary& lib, const ScanJob& job,
                                          const JobsTimings& t = {});
db::LibStatus fence_requeue_or_fail_job(db::Database& conn, std::int64_t job_id);
db::LibResult<std::uint32_t> requeue_orphaned_read_tags(const db::LocalLibrary& lib,
                                                        const FolderIds& folder_ids,
                                                        const JobsTimings& t = {});
db::LibResult<std::uint64_t> pending_job_count_for_folders(const db::LocalLibrary& lib,
                                                           const FolderIds& folder_ids);
db::LibResult<std::uint64_t> pending_artwork_job_count(const db::LocalLibrary& lib);

// Stall watch over one drain's pending-job count; owned by one thread.
// Reports to the scan's progress, which outlives it.
struct ScanLoopDetector {
    scanner::ScanProgress& progress;
    std::uint64_t best_pending = 0;
    std::uint32_t stagnant_polls = 0;
    bool fired = false;
    static constexpr std::uint32_t kThreshold = 8;

    ScanLoopDetector(scanner::ScanProgress& p, std::uint64_t start) : progress(p), best_pending(start) {}
    // True only on the reading that fires (reported through the progress's
    // report_loop_detected).
    bool observe(std::uint64_t pending);
};

}  // namespace velmora::engine::jobs
