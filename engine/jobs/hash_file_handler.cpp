/*
 * Splits a hash job into reading and writing: `work` hashes the file and packs file id and hash
 * into a `HashPayload`, which `persist` writes through the connection it is handed.
 */
#include "engine/jobs/hash_file_handler.hpp"

#include "engine/scanner/content_hash.hpp"

namespace velmora::engine::jobs {
namespace {

struct HashPayload final : JobPayload {
    scanner::HashFileResult result;
};

}  // namespace

HandlerResult HashFileJobHandler::work(const ScanJob& job) {
    auto r = scanner::run_hash_file_job_parallel(lib_, io_, job.file_id, job.file_path, t_);
    if (!r) return HandlerFailure{job.file_id, r.error().text(), false, r.error().code()};
    auto payload = std::make_unique<HashPayload>();
    payload->result = std::move(*r);
    return std::unique_ptr<JobPayload>(std::move(payload));
}

db::LibStatus HashFileJobHandler::persist(db::Database& conn, const ScanJob&, const JobPayload& payload) {
    // The cast is unchecked, so the payload must come from this class's own `work`.
    const auto& p = static_cast<const HashPayload&>(payload);
    return scanner::persist_content_hash(conn, p.result.file_id, p.result.content_hash);
}

}  // namespace velmora::engine::jobs
