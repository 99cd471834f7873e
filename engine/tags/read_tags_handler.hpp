#pragma once
// The read-tags job as the job queue's handler: the file work is
// run_read_tags_job_parallel (read connection only), the write side is
// finish_read_tags_jobs inside the persisting thread's transaction.
//
// A scan's handler also carries out the walk-time artwork probes its walks
// handed to the tag reads: the embedded picture comes from the tag read's own
// open of the file, else the folder's sidecar cover is harvested, and the
// probe is parked in walk_file_artwork in the transaction that stages the
// file's tags, so materialisation finds it as it did when the walk read it.
#include <memory>
#include <optional>

#include "engine/jobs/scan_job.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "engine/tags/read_tags_job.hpp"

namespace velmora::engine::tags {

// None of either: no probe is carried out.
struct HandedArtworkProbes {
    std::shared_ptr<const scanner::WalkArtworkHooks> hooks;
    std::shared_ptr<scanner::WalkArtProbeCache> cache;
};

// The picture of one file whose tag read gave `pictures` (none: not read in
// that open, so the embedded picture is read on its own), else its folder's
// sidecar cover: file I/O, run right after the read on its probe thread.
std::optional<scanner::Picture> pick_handed_picture(const scanner::WalkArtworkHooks& hooks,
                                                    const std::filesystem::path& file,
                                                    std::optional<std::vector<EmbeddedPicture>> pictures);

class ReadTagsJobHandler final : public jobs::JobHandler {
  public:
    explicit ReadTagsJobHandler(ReadTagsJobs& jobs, HandedArtworkProbes art = {})
        : jobs_(jobs), art_(std::move(art)) {}
    jobs::HandlerResult work(const jobs::ScanJob& job) override;
    db::LibStatus persist(db::Database& conn, const jobs::ScanJob& job,
                          const jobs::JobPayload& payload) override;
    std::optional<db::LibStatus> persist_many(db::Database& conn,
                                              std::span<const Persisted> results) override;
    // The job is completed inside `persist`, before it asks whether its folder has more.
    bool persist_completes_job() const noexcept override { return true; }
    // Every file call (the read, the picture) runs on the read's probe thread.
    bool bounds_own_io() const noexcept override { return true; }
    jobs::HandlerResult work_bounded(const jobs::ScanJob& job, const std::atomic<bool>& abandon) override;
    // A run's files are read ahead on one probe thread, in order.
    std::unique_ptr<jobs::RunAhead> read_ahead(const std::vector<jobs::ScanJob>& jobs) override;
    jobs::HandlerResult work_ahead(const jobs::ScanJob& job, const std::atomic<bool>& abandon,
                                   jobs::RunAhead* ahead) override;

  private:
    // A handed file's picture, picked on the read's probe thread.
    using Picked = std::shared_ptr<std::optional<scanner::Picture>>;
    bool probe_handed(const jobs::ScanJob& job) const;
    // Sets the options a handed file's read needs; its picture's slot.
    Picked read_options(const jobs::ScanJob& job, ParallelReadOptions& options) const;
    jobs::HandlerResult run(const jobs::ScanJob& job, const std::atomic<bool>* abandon);
    jobs::HandlerResult payload_of(std::expected<ReadTagsOutcome, ReadTagsFailure> r, const Picked& picked,
                                   const std::atomic<bool>* abandon);

    ReadTagsJobs& jobs_;
    HandedArtworkProbes art_;
};

}  // namespace velmora::engine::tags
