#include "engine/tags/read_tags_handler.hpp"

namespace velmora::engine::tags {

namespace {
struct TagsPayload final : jobs::JobPayload {
    ReadTagsOutcome outcome;
};
}  // namespace

jobs::HandlerResult ReadTagsJobHandler::work(const jobs::ScanJob& job) {
    auto r = jobs_.run_read_tags_job_parallel(job.file_id, job.file_path);
    if (!r) return jobs::HandlerFailure{r.error().file_id, r.error().error.text(), r.error().mark_file};
    auto p = std::make_unique<TagsPayload>();
    p->outcome = std::move(*r);
    return std::unique_ptr<jobs::JobPayload>(std::move(p));
}

db::LibStatus ReadTagsJobHandler::persist(db::Database& conn, const jobs::ScanJob& job,
                                          const jobs::JobPayload& payload) {
    // The drain checks folder_id before it persists a read_tags result.
    return jobs_.finish_read_tags_job(conn, job.id, job.folder_id.value_or(0),
                                      static_cast<const TagsPayload&>(payload).outcome);
}

}  // namespace velmora::engine::tags
