#pragma once
// One folder scan: start-of-scan repairs, the freshness decision, the walk
// (whole folder or its changed subtrees), reconcile (files not seen become
// missing) and the scan run's closing. Runs on the caller's thread, under the
// scan lock its caller holds; reads the cancel flag of the scan's progress
// (lent by the scan's owner) between items and between reconcile chunks. The drain, materialisation,
// post-scan passes and freshness commit that follow belong to the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/db/local_library.hpp"
#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/fs_walk.hpp"
#include "engine/scanner/new_path_relinker.hpp"
#include "engine/scanner/phase_totals.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scanner_timings.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::jobs {

// Content-identity relink of moved files, lent by the album identity code:
// the walk's name match of a new path, and the backfill of a folder's missing
// rows at the scan's start and after its reconcile.
class FolderMoveRelinker : public scanner::NewPathRelinker {
  public:
    // The library's other sources, as a walk's backfill sees them: a file
    // moved from one source to another keeps its row as within one.
    struct OtherSources {
        // Whether the source's root answers now: an unplugged drive's rows
        // are never a moved file's.
        std::function<bool(std::int64_t folder_id)> online;
        // When the folder's scan before this one started: another source's
        // row added since is a new file; one that was there then, beside
        // the missing file, is a copy. None: no scan before this one.
        std::optional<std::string> last_scan_started;
    };
    // Only present rows with an id above `added_after` count as the new
    // paths of moved files: a file that was there before the walk never moved.
    // Without it (no walk named the new paths) every present row may be one,
    // and only the same content, by hash, makes it the moved file. With
    // `others` (after a walk) the walk's new files may be the files of
    // other sources gone missing, and the folder's missing files those
    // other sources added since its last scan.
    virtual db::LibResult<std::uint64_t> relink_folder_moves(
        const db::LocalLibrary& lib, std::int64_t folder_id,
        std::optional<std::int64_t> added_after = std::nullopt, const OtherSources* others = nullptr) = 0;
};

struct FolderScanOptions {
    scanner::ScannerTimings scanner;
    JobsTimings jobs;
    scanner::WalkIo io;
    // None: the backfill passes and the walk's name match are skipped.
    FolderMoveRelinker* relinker = nullptr;
    // The artwork subsystem's walk-time probe (none: no artwork probe).
    const scanner::WalkArtworkHooks* artwork = nullptr;
    // The scan run's walk-time artwork probe cache (none: not cached).
    std::shared_ptr<scanner::WalkArtProbeCache> art_cache;
    // The scan owner's finalize heartbeat (none: not recorded).
    std::shared_ptr<scanner::FinalizeHeartbeat> heartbeat;
    // The scan's timing totals; the walk adds its time (none: not counted).
    scanner::ScanPhaseTotals* totals = nullptr;
    // The library's interactive-read pacing, lent to the walk and the reconcile.
    const scanner::ScanPacing* pacing = &scanner::unpaced();
    // Where the walk records the folders it wrote in (none: not recorded).
    std::shared_ptr<scanner::ChangedFolders> changed_folders;
    // Only the files directly in these directories of the folder are walked
    // and reconciled, nothing below them (none: the whole folder).
    std::optional<std::vector<std::filesystem::path>> directories;
    // The scan run's entered directories, shared by its folder walks (none:
    // each walk's own).
    std::shared_ptr<scanner::RunWalkedDirs> run_dirs;
};

// The scan's blocking calls other than the walk's listings run on `io`.
db::LibResult<db::ScanRunRecord> run_folder_scan(const db::LocalLibrary& lib, scanner::ScanProgress& progress,
                                                 const scanner::IoHelpers& io, std::int64_t folder_id,
                                                 scanner::ScanMode scan_mode, bool force,
                                                 const FolderScanOptions& options = {});
db::LibResult<db::ScanRunRecord> start_scan(const db::LocalLibrary& lib, scanner::ScanProgress& progress,
                                            const scanner::IoHelpers& io, std::int64_t folder_id, bool force,
                                            const FolderScanOptions& options = {});
// Queues read_tags for the folder's present files without tracks, staged
// tags or an open tag read; the number queued.
db::LibResult<std::uint32_t> recover_stranded_files(const db::LocalLibrary& lib, std::int64_t folder_id);

}  // namespace velmora::engine::jobs
