#pragma once
// Batched writes of walked files: one write transaction per chunk, one
// savepoint per file, a busy budget that splits a chunk under write
// contention, the adaptive batch limit, the commit with its busy schedule,
// the throttled passive WAL checkpoint and the slow write-guard gauge.
// Runs on the scan's thread; writes only under the write-connection guard,
// released between chunks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::scanner {

// Applies the pending batch chunk by chunk until it is empty, a chunk is
// split at its busy budget (the remainder waits at the batch's front), or
// the scan is cancelled.
db::LibStatus walk_apply(WalkContext& ctx, std::string_view label);

// Commits the open transaction under the commit busy schedule; the
// connection's ordinary busy timeout is restored afterwards.
db::SqlStatus commit_walk_batch(db::Transaction& txn, std::string_view label, const ScannerTimings& t,
                                std::chrono::milliseconds restore_busy_timeout);
db::LibStatus commit_empty_walk_batch(WalkContext& ctx, std::string_view label);
// `progress` keeps the throttle and the ordinal for the life of its owner.
void checkpoint_after_walk_batch(ScanProgress& progress, db::Database& conn, const WalkBatchState& state,
                                 const ScannerTimings& t);
// The throttle's half of it: counts the batch and answers whether a
// checkpoint is due (then it counts as taken).
bool walk_checkpoint_due(ScanProgress& progress, const ScannerTimings& t);
void run_walk_checkpoint(db::Database& conn, std::uint64_t batches_committed);

// The walk's throttled passive checkpoints, run on a thread and a connection
// of their own: a checkpoint copies the log into the catalog for several
// milliseconds, which neither the walk nor a writer waiting for the write
// lock (the tag-read drain's) has to wait out. A checkpoint due while one
// still runs is folded into the next.
class WalkCheckpointer {
  public:
    WalkCheckpointer(db::LocalLibrary lib, ScanProgress& progress, ScannerTimings t);
    ~WalkCheckpointer();  // runs the one still asked for, then joins
    WalkCheckpointer(const WalkCheckpointer&) = delete;
    WalkCheckpointer& operator=(const WalkCheckpointer&) = delete;

    // After a committed batch, without the write lock; never blocks on a checkpoint.
    void after_batch(std::uint64_t batches_committed);
    // Checkpoints run so far (tests).
    std::uint64_t runs() const;

  private:
    void loop();

    db::LocalLibrary lib_;
    ScanProgress& progress_;
    ScannerTimings t_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::uint64_t> asked_;  // batches committed when asked
    std::uint64_t runs_ = 0;
    bool stop_ = false;
    std::thread thread_;  // started by the first checkpoint due
};
void warn_slow_write_guard(ScanProgress& progress, std::uint64_t held_ms, std::string_view label,
                           const ScannerTimings& t);

// Single statements of walk apply (the caller holds the connection).
// Queues a pending read_tags job unless the file already has one pending or
// running; the rows added (0 or 1).
db::SqlResult<std::int64_t> enqueue_read_tags_job_counted(db::Database& conn, std::int64_t folder_id,
                                                          std::int64_t file_id, std::string_view path);
db::SqlStatus enqueue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path);
db::SqlStatus requeue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path);
db::SqlResult<bool> enqueue_extract_artwork_if_absent(db::Database& conn, std::int64_t folder_id,
                                                      std::int64_t file_id, std::string_view path,
                                                      std::string_view now);
db::SqlResult<bool> needs_skeleton_tag_read(db::Database& conn, std::int64_t file_id);
db::SqlResult<bool> album_lacks_artwork(db::Database& conn, std::int64_t file_id);
db::SqlResult<bool> has_incomplete_format_metadata(db::Database& conn, std::int64_t file_id,
                                                   std::string_view ext);
db::SqlResult<bool> lacks_catalog_membership(db::Database& conn, std::int64_t file_id);
// The five questions above about an unchanged file, in one statement.
struct UnchangedFileChecks {
    bool open_skip = false;
    bool needs_skeleton_read = false;
    bool album_lacks_artwork = false;
    bool incomplete_format_metadata = false;
    bool lacks_catalog_membership = false;
};
db::SqlResult<UnchangedFileChecks> unchanged_file_checks(db::Database& conn, std::int64_t file_id,
                                                         std::string_view path, std::string_view ext);
void persist_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                               const std::optional<WalkArtworkProbe>& p);
db::SqlStatus relink_file_folder(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                                 const PreparedScanFile& f, std::string_view now);
// A single missing (or vanished) row of the folder with the same size and
// modified time under another path is re-pointed to the file. A present row
// counts as vanished only when its path is in `moved_away` (checked on a
// helper thread while walk_apply held no write lock).
db::LibResult<std::optional<std::int64_t>> relink_moved_files(
    db::Database& conn, std::int64_t folder_id, const PreparedScanFile& f, std::string_view now,
    const std::unordered_set<std::string>& moved_away = {});
db::LibResult<SeenPathKeys> load_present_path_keys(const db::LocalLibrary& lib, std::int64_t folder_id);

// A file row as each_row_directly_in hands it on; the views last for the call.
struct DirectoryRow {
    std::int64_t id = 0;
    std::int64_t folder_id = 0;
    std::string_view path_key;
    std::string_view status;
    std::int64_t size = 0;
    std::string_view modified_at;
};
// Calls fn for each file row (any folder, any status) whose path key lies
// directly in one of `dirs` (path keys), directory by directory in key
// order. What lies below a subdirectory is passed over by one seek: the
// root's direct files cost a seek per subdirectory, not a read of every row
// of the library.
db::SqlStatus each_row_directly_in(db::Database& conn, const std::vector<std::string>& dirs,
                                   const std::function<void(const DirectoryRow&)>& fn);

}  // namespace velmora::engine::scanner
