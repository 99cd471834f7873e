#pragma once
// The read-tags job: find the file, read it on a probe thread under a time
// limit, rescue AIFF and WAV files with filename-only metadata, record the
// folder snapshot for materialisation and stage the record.
//
// This is the handler the job queue plugs in. Two entry points share one
// reading path:
//   - run_read_tags_job: the inline dispatch; stages and commits itself;
//   - run_read_tags_job_parallel: a drain worker; returns the outcome, and
//     the drain's single writer persists it with finish_read_tags_jobs (or
//     mark_file_error for a failure whose `mark_file` is set) inside its
//     batch transaction.
// Any thread may call; the handler holds no connection while a read runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/db/library_error.hpp"
#include "engine/scanner/io_helpers.hpp"
#include "engine/tags/extract.hpp"
#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::db {
class Database;
class LocalLibrary;
}  // namespace velmora::engine::db

namespace velmora::engine::tags {

class TagScanState;
class TagWarningSession;

// Reads one file; extract_track_metadata unless a test hands another.
using TagExtractor =
    std::function<db::LibResult<StagedTrackTags>(const std::filesystem::path&, TagWarningSession*)>;

// The probe threads of tag reads. Joined however long a read takes: a read
// uses the tag subsystem's own state. A dead share holds at most 8 of them
// per library folder; an idle one ends after 10 s.
inline constexpr const char* kProbeThreadName = "io-probe";
inline constexpr scanner::HelperLimits kProbeLimits{
    .hung_after = std::nullopt, .idle_exit = std::chrono::seconds(10), .max_outstanding_per_source = 8};

struct ReadTagsTimings {
    std::chrono::nanoseconds read_timeout = std::chrono::seconds(120);
};

struct ReadTagsOutcome {
    std::int64_t file_id = 0;
    std::filesystem::path path;
    StagedTrackTags record;
    // Asked for with a picture cap: the pictures of the file's tags from the
    // read's own open (none: the read did not open them).
    std::optional<std::vector<EmbeddedPicture>> pictures;
};

// How a drain worker's read goes beyond the tags.
struct ParallelReadOptions {
    // Also take the file's embedded pictures up to that size.
    std::optional<std::size_t> picture_cap;
    // Runs on the read's probe thread right after the read, under its time
    // limit, with the pictures of the read's open (none: the read failed or
    // did not open them) and the file's status from that open: the rest of
    // the file's own I/O. The outcome's pictures are then left empty.
    std::function<void(const std::filesystem::path&, std::optional<std::vector<EmbeddedPicture>>,
                       const scanner::FileStatus&)>
        after_read;
    // Set when the caller goes away: it stops waiting for the read.
    const std::atomic<bool>* abandon = nullptr;
};

struct ReadTagsFailure {
    std::optional<std::int64_t> file_id;
    db::LibraryError error;
    // The file row is to be marked in error with the error's text.
    bool mark_file = false;
};

// One file of a claimed run to read ahead (neither id nor path: not read ahead).
struct AheadRead {
    std::optional<std::int64_t> file_id;
    std::optional<std::string> file_path;
    // The picture cap and the step after the read; `abandon` is the taker's.
    ParallelReadOptions options;
};

// A run's reads going ahead on one probe thread.
struct ReadAheadRun;

class ReadTagsJobs {
  public:
    ReadTagsJobs(const db::LocalLibrary& library, TagScanState& state, scanner::IoHelpers probes,
                 ReadTagsTimings timings = {}, TagExtractor extractor = {});

    db::LibStatus run_read_tags_job(std::optional<std::int64_t> file_id,
                                    std::optional<std::string> file_path);
    // `picture_cap`: also take the file's embedded pictures up to that size.
    std::expected<ReadTagsOutcome, ReadTagsFailure> run_read_tags_job_parallel(
        std::optional<std::int64_t> file_id, std::optional<std::string> file_path,
        std::optional<std::size_t> picture_cap = std::nullopt);
    std::expected<ReadTagsOutcome, ReadTagsFailure> run_read_tags_job_parallel(
        std::optional<std::int64_t> file_id, std::optional<std::string> file_path,
        const ParallelReadOptions& options);

    const db::LocalLibrary& library() const noexcept { return library_; }
    // The probe threads of the reads, lent to work that runs beside them.
    const scanner::IoHelpers& probes() const noexcept { return probes_; }

    // Starts the reads, in order, on one probe thread that goes from file to
    // file without waiting for the taker; none when nothing can be read
    // ahead (refused by the runner, no file found). Only files of the first
    // found file's folder are read ahead.
    std::shared_ptr<ReadAheadRun> start_read_ahead(const std::vector<AheadRead>& reads);
    // Read `index`'s outcome, waited for under the read's time limit (from
    // the read's own start), as `run_read_tags_job_parallel` gives it; none
    // when the run did not read it (stopped, stuck on an earlier file, not
    // read ahead): the caller reads it itself.
    std::optional<std::expected<ReadTagsOutcome, ReadTagsFailure>> take_read_ahead(
        ReadAheadRun& run, std::size_t index, const std::atomic<bool>* abandon);
    // No further read of the run starts.
    static void stop_read_ahead(ReadAheadRun& run);

    // The drain writer's step for read outcomes whose tags are encoded
    // already (in its open transaction): each statement writes them all.
    struct FinishedRead {
        std::int64_t job_id = 0;
        std::int64_t folder_id = 0;
        const ReadTagsOutcome* outcome = nullptr;
        std::string_view staged_json;
    };
    db::LibStatus finish_read_tags_jobs(db::Database& conn, std::span<const FinishedRead> reads);

  private:
    using Read = std::expected<TagRead, db::LibraryError>;
    // The file work of one read, as run on a probe thread.
    std::function<Read()> probe_body(const std::filesystem::path& path, const ParallelReadOptions& options,
                                     std::shared_ptr<std::atomic<bool>> unprepared) const;
    // A runner's own failure (time-out, disconnected, refused), by its code,
    // as the read's error; `not_started` is set for a read that never started.
    db::LibraryError runner_error(const std::filesystem::path& path, core::Error error,
                                  bool& not_started) const;
    // What a read's answer makes of the job (a rescue of AIFF and WAV files).
    std::expected<ReadTagsOutcome, ReadTagsFailure> finish_read(std::int64_t id, std::filesystem::path path,
                                                                Read answer);
    std::expected<ReadTagsOutcome, ReadTagsFailure> read_one(std::optional<std::int64_t> file_id,
                                                             std::optional<std::string> file_path,
                                                             const ParallelReadOptions& options);
    using TrackReader = std::function<db::LibResult<TagRead>(const std::filesystem::path&, TagWarningSession*,
                                                             std::optional<std::size_t>, const TagReadFile*)>;

    const db::LocalLibrary& library_;
    TagScanState& state_;
    scanner::IoHelpers probes_;
    ReadTagsTimings timings_;
    TrackReader reader_;
};

db::LibStatus mark_file_error(db::Database& conn, std::int64_t file_id, std::string_view message);
// Stages in a transaction of its own and commits.
db::LibStatus stage_tags_and_commit(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                                    const StagedTrackTags& tags);

}  // namespace velmora::engine::tags
