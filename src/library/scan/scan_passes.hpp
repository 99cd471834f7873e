#pragma once
// The passes a scan run drives around its tag-read drain: the three retry
// passes, the materialization sweep and the degraded repair, and the ten
// post-scan repair passes. None fails towards its caller: every failure is
// logged as a warning (a caught exception as an error naming the pass) and
// the run goes on. All run on the scan run's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engine/db/local_library.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/scanner/changed_folders.hpp"

namespace velmora::engine::tags {
class Materializer;
}

namespace velmora::library {

class ScanSupervisor;

// The catalog layer's share of the post-scan passes (the application's
// catalog implements it).
class PostScanCatalog {
  public:
    virtual ~PostScanCatalog() = default;
    // Albums plus artists removed.
    virtual core::Result<std::uint64_t> orphan_catalog_cleanup() = 0;
    virtual core::Status retire_track_stable_ids(
        const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) = 0;
    virtual core::Status retire_album_stable_ids(
        const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
    // Stable identifiers for every row still without one.
    virtual core::Status backfill_stable_ids() = 0;
    // The rows of every file under a source removed while it was scanned,
    // and what is left without them.
    virtual core::Status drop_source_rows(const std::string& source_path) = 0;
};

// Runs the local art pass over the albums still without local artwork,
// later and on its own (the application schedules it): those with present
// files directly in `folders`, or every one (none).
class LocalArtPassStarter {
  public:
    virtual ~LocalArtPassStarter() = default;
    virtual void local_art_pass_task(std::string reason,
                                     std::optional<std::vector<std::string>> folders = std::nullopt) = 0;
};

struct RetryPassTimings {
    std::chrono::milliseconds drain_deadline{std::chrono::seconds(3600)};
    std::chrono::milliseconds shutdown_budget{std::chrono::seconds(120)};
    engine::jobs::JobsTimings jobs{};
};

enum class RetryPassKind { RefusedCommit, Timeout, TagError };

// Puts the pass's jobs back to pending and drains the given folders at once.
// Its whole time (also when it had nothing to do) goes to the retry-pass
// total, and its drain's job and write times to theirs.
void retry_pass(RetryPassKind kind, const engine::db::LocalLibrary& lib,
                const std::vector<std::int64_t>& folders, ScanSupervisor& supervisor, std::uint32_t workers,
                const engine::jobs::JobHandlers& handlers, const RetryPassTimings& t,
                engine::scanner::ScanPhaseTotals* totals = nullptr);

// A bounded materialization step (at most about `rows` staged rows, in one
// write transaction) of folders whose tag reads have completed; the rows
// materialized. `changed` is told when rows were. `ready_only`: while tags
// are still being read, the rows of a directory not read to its end stay
// staged. `full_only`: a batch is written only once it takes `rows` rows.
std::uint32_t incremental_materialize(engine::tags::Materializer& m, const std::vector<std::int64_t>& folders,
                                      const std::string& label, const std::function<void()>& changed,
                                      std::uint32_t rows = 300, bool ready_only = false,
                                      bool full_only = false);

// Materializes the run's folders and the staged rows earlier runs left
// (folder id, cutoff), then starts the local-art pass. `changed`: the folders
// the run's walks wrote in, which limit the pass (none: every album);
// `generation_before`: the catalog's armed generation before the run's first
// walk. A run that wrote in no folder and left that generation as it was
// starts no pass: no album could have gained a cover. One that changed the
// catalog elsewhere (retries, rows of earlier runs, removals) gets a pass over
// every album.
void run_materialization_sweep(const engine::db::LocalLibrary& lib, engine::tags::Materializer& m,
                               const std::vector<std::int64_t>& folders, const std::string& label,
                               const std::vector<std::pair<std::int64_t, std::string>>* stale,
                               LocalArtPassStarter* local_art,
                               const engine::scanner::ChangedFolders* changed = nullptr,
                               std::optional<std::int64_t> generation_before = std::nullopt);

// The catalog's generation, armed so that the next write raises it; none
// when the catalog keeps none, or, unless `wait_for_writer`, when a writer
// holds on for a second.
std::optional<std::int64_t> armed_catalog_generation(const engine::db::LocalLibrary& lib,
                                                     bool wait_for_writer = false);

// The degraded exit's repair: one refused-commit retry, then bounded
// materialization cycles; the rows materialized. `changed` is told of each
// cycle that materialized rows.
std::uint32_t degraded_materialize_repair(const engine::db::LocalLibrary& lib, engine::tags::Materializer& m,
                                          const std::vector<std::int64_t>& folders,
                                          ScanSupervisor& supervisor, const std::string& label,
                                          const engine::jobs::JobHandlers& handlers,
                                          const RetryPassTimings& t, const std::function<void()>& changed,
                                          engine::scanner::ScanPhaseTotals* totals = nullptr);

struct PostScanRemovals {
    std::uint32_t removed_files = 0;
    std::uint32_t removed_albums = 0;
    // The three scoped passes ran to their end (or had nothing to do).
    bool scoped_done = false;
};

// The albums of the run's folders (`in_folders`, ascending) that the scoped
// passes look at: every one while the catalog's notes do not cover every
// write, else those noted as written since the repairs last ended well, and
// the Various Artists albums whose title the misfiled-album repair weighs
// against a noted title (the rows of a title decide for each of them).
struct RunRepairScope {
    std::vector<std::int64_t> albums;
    bool every_album = false;
    // The notes were claimed (a scope that could not be read settles none).
    bool claimed = false;
    // The run's folders are every folder of the catalog.
    bool whole_catalog = false;
    // `albums` holds every album the scoped repairs may need to mend.
    bool complete = false;
};
core::Result<RunRepairScope> run_repair_scope(const engine::db::LocalLibrary& lib,
                                              const std::vector<std::int64_t>& in_folders);

// The repairs over `scope` ended well: its notes go (all of them when the
// run's folders were every folder of the catalog).
core::Status settle_run_repair_scope(const engine::db::LocalLibrary& lib, const RunRepairScope& scope);

// The ten repair passes in their fixed order; three of them are limited to
// `scope.albums` (the albums the run's writes touched) and skipped when it is
// empty.
PostScanRemovals run_post_scan_repairs(const engine::db::LocalLibrary& lib, const RunRepairScope& scope,
                                       PostScanCatalog* catalog, const engine::scanner::ScanPacing& pacing);

// The artwork extraction pass after path repairs, with its log and
// diagnostic event. The scan run calls it from its own post-scan passes, so
// its own in-flight scan command does not hold it back.
// A scope limits it to those albums (an album re-read's).
core::Status run_artwork_post_path_repair(const engine::db::LocalLibrary& lib,
                                          const engine::scanner::ScanPacing& pacing,
                                          const engine::db::AlbumScope& scope = std::nullopt);

}  // namespace velmora::library
