#pragma once
// The read-tags job as the job queue's handler: the file work is
// run_read_tags_job_parallel (read connection only), the write side is
// finish_read_tags_job inside the persisting thread's transaction.
#include "engine/jobs/scan_job.hpp"
#include "engine/tags/read_tags_job.hpp"

namespace velmora::engine::tags {

class ReadTagsJobHandler final : public jobs::JobHandler {
  public:
    explicit ReadTagsJobHandler(ReadTagsJobs& jobs) : jobs_(jobs) {}
    jobs::HandlerResult work(const jobs::ScanJob& job) override;
    db::LibStatus persist(db::Database& conn, const jobs::ScanJob& job,
                          const jobs::JobPayload& payload) override;

  private:
    ReadTagsJobs& jobs_;
};

}  // namespace velmora::engine::tags
