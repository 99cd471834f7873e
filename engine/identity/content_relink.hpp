#pragma once
// Content relink of moved files: a file renamed or moved inside a library
// folder, or into another of the library's folders, keeps its `files` row
// (and so its track and everything on it) instead of being indexed anew. A
// match that is not unique is never guessed; it is recorded as a
// `moved_ambiguous` scan skip.
//
// The walk-time step runs inside the walk's batch transaction on the write
// connection it holds. The folder backfill reads on the read connection,
// hashes with no lock held and takes the write connection for one short
// transaction per relink; it shares the scan-wide hash budget (atomic
// counters of the scan's progress, reset when a scan starts) with concurrent
// folder scans.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::identity {

struct ContentRelinkTimings {
    std::chrono::milliseconds hash_file_limit{8'000};
    std::uint64_t hash_budget_files = 400;
    std::uint64_t hash_budget_bytes = 268'435'455;
    std::size_t hash_read_chunk = 65'536;
};

enum class RelinkReason { UniqueSizeMtime, UniqueSizeName, HashMatch };
std::string_view relink_reason_name(RelinkReason r) noexcept;

// Whether a candidate row no longer stands for a file on disk.
bool is_relink_candidate_gone(std::string_view status, std::string_view absolute_path);
// File names equal after ASCII case folding (other characters exactly).
bool same_file_name(std::string_view a, std::string_view b) noexcept;

// Walk time, after the size-and-time step found nothing: the one vanished row
// of the folder with the same size and file name (counted in `counters`).
db::LibResult<std::optional<std::int64_t>> relink_by_size_and_name(db::Database& conn, std::int64_t folder_id,
                                                                   const scanner::PreparedScanFile& f,
                                                                   std::string_view now,
                                                                   scanner::ScanCounters& counters);

// Lent to the folder scan, which runs the backfill at its start and after
// its reconcile and hands the walk its name match. Counts its relinks and
// hashing in the scan's progress, which outlives it.
class ContentRelink : public jobs::FolderMoveRelinker {
  public:
    explicit ContentRelink(scanner::ScanProgress& progress, ContentRelinkTimings timings = {})
        : progress_(progress), timings_(timings) {}
    // Missing rows whose file reappeared as a new row: the missing row takes
    // over the new path and the new row goes. Within the folder, and with
    // `others` between it and the other sources online.
    db::LibResult<std::uint64_t> relink_folder_moves(const db::LocalLibrary& lib, std::int64_t folder_id,
                                                     std::optional<std::int64_t> added_after = std::nullopt,
                                                     const OtherSources* others = nullptr) override;
    // The walk's step: relink_by_size_and_name.
    db::LibResult<std::optional<std::int64_t>> relink_new_path(db::Database& conn, std::int64_t folder_id,
                                                               const scanner::PreparedScanFile& f,
                                                               std::string_view now) const override;
    db::LibResult<std::uint64_t> relink_moved_files_all_folders(const db::LocalLibrary& lib);
    // BLAKE3 of the file as 64 hex digits within the scan's budget, or the
    // reason it was not hashed.
    std::expected<std::string, std::string> hash_within_budget(const std::string& path) const;

  private:
    struct MissingRow {
        std::int64_t id = 0;
        std::string absolute_path;
        std::int64_t size = 0;
        std::string file_name;
        std::optional<std::string> content_hash;
        std::string relative_path;
    };
    // Where a missing row's file may be now: present rows of `folders` (a
    // JSON array of ids) with an id above `added_after` and, with
    // `added_since`, added after that time. `walk_added`: a walk found them
    // new, so a unique name and size names the file where no hash tells.
    struct MoveTargets {
        std::string folders;
        std::int64_t added_after = 0;
        std::optional<std::string> added_since;
        bool walk_added = false;
        // Rows another source's earlier walks added may be any album's file
        // of that name and size: without a hash, only one at the missing
        // file's own place in its source (its folder moved whole) names it.
        bool same_place = false;
    };
    db::LibResult<std::vector<MissingRow>> missing_rows(const db::LocalLibrary& lib, std::string_view where,
                                                        std::vector<db::SqlValue> params) const;
    db::LibResult<std::uint64_t> relink_missing(const db::LocalLibrary& lib,
                                                const std::vector<MissingRow>& missing,
                                                const MoveTargets& targets);
    // The walk's new files that are other sources' missing ones, and the
    // folder's missing files that other sources added since its last scan;
    // only sources whose roots answer now.
    db::LibResult<std::uint64_t> relink_across_sources(const db::LocalLibrary& lib, std::int64_t folder_id,
                                                       std::int64_t added_after, const OtherSources& others);

    scanner::ScanProgress& progress_;
    ContentRelinkTimings timings_;
};

}  // namespace velmora::engine::identity
