#pragma once
// Materialisation: staged rows of one folder become albums, tracks, artists,
// credits and genres, in batches of at most 300 rows written in one write
// transaction each; and the sweeps that choose folders and drive the batches
// (the read-tags gate, start-up and post-scan recovery, bounded passes).
//
// One Materializer per program, owned with the tag-reading state. Batches run
// on the caller's thread (callers use blocking workers); batches of different
// folders may run at once and meet only at the connections, the registries
// of TagScanState and its counters. The read connection is held only to read
// and count staged rows, the write connection for the whole write phase.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/db/library_error.hpp"

namespace velmora::engine::db {
class Database;
class LocalLibrary;
}  // namespace velmora::engine::db

namespace velmora::engine::scanner {
class ScanProgress;
}  // namespace velmora::engine::scanner

namespace velmora::engine::tags {

class TagScanState;

struct MaterializeTimings {
    std::uint32_t batch_rows = 300;
    std::chrono::milliseconds prepare_budget{2000};
    std::chrono::milliseconds snapshot_wait{3000};
    std::chrono::milliseconds snapshot_poll{5};
    std::chrono::milliseconds write_wait{15'000};
    std::chrono::milliseconds busy_retry{25};
    std::chrono::milliseconds slow_write_guard{60'000};
};

// Walk-time artwork parked for a file is attached to its album (the artwork
// code implements this; without one nothing is attached).
class WalkArtworkApplier {
  public:
    virtual ~WalkArtworkApplier() = default;
    virtual db::SqlStatus apply_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                                                  std::int64_t album_id) = 0;
    // The file's tag read found no fitting embedded picture and the file is
    // unchanged since: an extraction of it would find nothing.
    virtual bool known_without_embedded(const std::filesystem::path&) const { return false; }
};

struct BatchOutcome {
    std::uint32_t materialized = 0;
    bool more = false;
};

struct MaterializeStats {
    std::uint32_t folders = 0;
    std::uint32_t staged_rows = 0;
    std::uint32_t new_albums = 0;
};

class Materializer {
  public:
    // `walked`: the scan's progress, whose walked files give a folder's view
    // and which counts slow write-guard reports.
    Materializer(const db::LocalLibrary& library, TagScanState& state, scanner::ScanProgress& walked,
                 MaterializeTimings timings = {}, WalkArtworkApplier* artwork = nullptr);
    ~Materializer();  // waits for a batch still being read ahead
    Materializer(const Materializer&) = delete;
    Materializer& operator=(const Materializer&) = delete;

    // `batch_rows`: the most rows one write transaction takes; 0: the
    // timings' batch size.
    // `ready_only`: the rows of a folder (a directory) some of whose walked
    // files are still being read stay staged, instead of waiting for those
    // reads as the folder's album-artist view would.
    // `full_only`: a batch is written only when it takes `batch_rows` rows;
    // fewer stay staged for a later batch (an answer of 0 rows, more left).
    // A batch costs the log about as many pages with fewer rows: the
    // catalog's indexes take its rows all over.
    db::LibResult<BatchOutcome> materialize_staged_batch(std::int64_t folder_id,
                                                         std::optional<std::string> created_before,
                                                         std::uint32_t batch_rows = 0,
                                                         bool ready_only = false, bool full_only = false);

    // Sweeps.
    db::LibResult<MaterializeStats> materialize_staged_folders(
        std::optional<std::vector<std::int64_t>> folder_ids, std::string_view context);
    db::LibResult<std::uint32_t> finalize_batch(std::int64_t folder_id);
    db::LibResult<MaterializeStats> materialize_staged_for_context(std::optional<std::int64_t> folder_id,
                                                                   std::optional<std::string> created_before,
                                                                   std::string_view context);
    db::LibResult<MaterializeStats> materialize_staged_on_startup();
    db::LibResult<MaterializeStats> materialize_stale_staged_rows(
        const std::vector<std::pair<std::int64_t, std::string>>& folders);
    db::LibResult<std::uint32_t> materialize_staged_folders_bounded(
        const std::vector<std::int64_t>& folder_ids, std::uint32_t max_rows, std::uint32_t batch_rows = 0,
        bool ready_only = false, bool full_only = false);

  private:
    db::LibResult<std::uint32_t> run_batches(std::int64_t folder_id,
                                             const std::optional<std::string>& created_before);
    db::LibResult<std::uint32_t> album_count(std::int64_t folder_id) const;

    const db::LocalLibrary& library_;
    TagScanState& state_;
    scanner::ScanProgress& walked_;
    MaterializeTimings timings_;
    WalkArtworkApplier* artwork_;
    // Albums of this scan's earlier batches whose extraction was settled
    // without a job (their file was known without embedded art): a later
    // track finds them as it would find the pending job. The sweep that ends
    // a scan's materialisation clears them.
    std::unordered_set<std::int64_t> extraction_settled_;
    // The next batch of a folder, read and decoded on a thread of its own
    // while this one is written.
    struct Ahead;
    std::unique_ptr<Ahead> ahead_;
};

// Whether the folder has staged rows (made before `created_before`, when
// given): a look at the first one, not a count of a folder's every row.
db::SqlResult<bool> has_staged_rows(db::Database& conn, std::int64_t folder_id,
                                    const std::optional<std::string>& created_before);

// How many rows the folder has staged (made before `created_before`, when
// given), counted up to `limit`.
db::SqlResult<std::int64_t> staged_rows_up_to(db::Database& conn, std::int64_t folder_id,
                                              const std::optional<std::string>& created_before,
                                              std::uint32_t limit);

}  // namespace velmora::engine::tags
