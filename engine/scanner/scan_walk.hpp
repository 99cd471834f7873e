#pragma once
// The walk half of a folder scan: walk the folder (whole, or its changed
// subtrees), prepare and apply every audio file in batches, retry the
// directories whose listing timed out once, and write the final batch in
// full. Reconcile and the scan run's closing belong to the caller, which
// receives the counters and the set of path keys applied.
//
// Runs on the caller's thread; reads the cancel flag of the scan's progress
// (lent by the scan's owner) before every item and between chunks, and keeps
// the progress's phase, path and walk counters.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/db/local_library.hpp"
#include "engine/scanner/changed_folders.hpp"
#include "engine/scanner/fs_walk.hpp"
#include "engine/scanner/new_path_relinker.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/scanner_timings.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "engine/scanner/walk_types.hpp"

namespace velmora::engine::scanner {

struct WalkRequest {
    std::int64_t folder_id = 0;
    std::int64_t scan_run_id = 0;
    std::filesystem::path root;
    // Present for an incremental walk.
    std::optional<std::vector<std::filesystem::path>> changed_subtrees;
    ScanMode scan_mode = 0;
    // Lent by the scan's owner for the walk's duration; none: no name match.
    const NewPathRelinker* relinker = nullptr;
    // The artwork subsystem's walk-time probe (none: no artwork probe).
    const WalkArtworkHooks* artwork = nullptr;
    // The scan run's walk-time artwork probe cache (none: not cached).
    std::shared_ptr<WalkArtProbeCache> art_cache;
    // The scan owner's finalize heartbeat (none: not recorded).
    std::shared_ptr<FinalizeHeartbeat> heartbeat;
    // The library's interactive-read pacing, lent for the walk.
    const ScanPacing* pacing = &unpaced();
    // Where the walk records the folders it wrote in (none: not recorded).
    std::shared_ptr<ChangedFolders> changed_folders;
    // The subtrees are walked without their subdirectories.
    bool shallow = false;
    // The scan run's entered directories (none: this walk's own only).
    std::shared_ptr<RunWalkedDirs> run_dirs;
    // A shallow walk of directories named after every present file of the
    // folder outside them was compared with its row (see
    // WalkContext::compared_outside).
    bool rest_compared = false;
};

struct WalkOutcome {
    ScanRunCounts counts;
    SeenPathKeys seen_path_keys;
    bool cancelled = false;
    std::chrono::nanoseconds elapsed{0};
};

// Blocking calls other than the walk's own listings run on `helpers`.
db::LibResult<WalkOutcome> walk_and_apply(const db::LocalLibrary& lib, ScanProgress& progress,
                                          const IoHelpers& helpers, const WalkRequest& request,
                                          const ScannerTimings& timings = {}, const WalkIo& io = {});

}  // namespace velmora::engine::scanner
