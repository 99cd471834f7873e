#include "engine/tags/read_tags_handler.hpp"

#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::tags {

namespace {
struct TagsPayload final : jobs::JobPayload {
    ReadTagsOutcome outcome;
    std::optional<scanner::WalkArtworkProbe> artwork;
};
}  // namespace

std::optional<scanner::Picture> pick_handed_picture(const scanner::WalkArtworkHooks& hooks,
                                                    const std::filesystem::path& file,
                                                    std::optional<std::vector<EmbeddedPicture>> pictures) {
    std::optional<scanner::Picture> picture;
    if (pictures) {
        if (hooks.fit_embedded_pictures && !pictures->empty()) {
            std::vector<scanner::Picture> found;
            found.reserve(pictures->size());
            for (auto& p : *pictures)
                found.push_back({"embedded", std::move(p.mime_type), std::move(p.data)});
            picture = hooks.fit_embedded_pictures(std::move(found));
        }
    } else if (hooks.read_embedded_artwork) {
        if (auto e = hooks.read_embedded_artwork(file); e && *e) picture = std::move(**e);
    }
    if (!picture && hooks.harvest_sidecar_covers)
        if (auto s = hooks.harvest_sidecar_covers(file); s && *s) picture = std::move(**s);
    return picture;
}

bool ReadTagsJobHandler::probe_handed(const jobs::ScanJob& job) const {
    return art_.hooks && art_.cache && job.file_path && art_.cache->handed_to_tag_read(*job.file_path);
}

jobs::HandlerResult ReadTagsJobHandler::work(const jobs::ScanJob& job) {
    return run(job, nullptr);
}

jobs::HandlerResult ReadTagsJobHandler::work_bounded(const jobs::ScanJob& job,
                                                     const std::atomic<bool>& abandon) {
    return run(job, &abandon);
}

jobs::HandlerResult ReadTagsJobHandler::run(const jobs::ScanJob& job, const std::atomic<bool>* abandon) {
    ParallelReadOptions options{.abandon = abandon};
    // Written on the probe thread before the read's answer is given.
    auto picked = std::make_shared<std::optional<scanner::Picture>>();
    const bool probe = probe_handed(job);
    if (probe) {
        options.picture_cap = art_.hooks->embedded_picture_cap;
        options.after_read = [hooks = art_.hooks, picked](
                                 const std::filesystem::path& file,
                                 std::optional<std::vector<EmbeddedPicture>> pictures) {
            *picked = pick_handed_picture(*hooks, file, std::move(pictures));
        };
    }
    auto r = jobs_.run_read_tags_job_parallel(job.file_id, job.file_path, options);
    if (!r) return jobs::HandlerFailure{r.error().file_id, r.error().error.text(), r.error().mark_file};
    auto p = std::make_unique<TagsPayload>();
    if (probe && *picked && art_.hooks->probe_artwork_picture)
        p->artwork = art_.hooks->probe_artwork_picture(jobs_.library(), **picked);
    p->outcome = std::move(*r);
    return std::unique_ptr<jobs::JobPayload>(std::move(p));
}

db::LibStatus ReadTagsJobHandler::persist(db::Database& conn, const jobs::ScanJob& job,
                                          const jobs::JobPayload& payload) {
    const auto& tags = static_cast<const TagsPayload&>(payload);
    // Parked before the tags are staged: the file is materialised only after.
    scanner::persist_walk_file_artwork(conn, tags.outcome.file_id, tags.artwork);
    // The drain checks folder_id before it persists a read_tags result.
    return jobs_.finish_read_tags_job(conn, job.id, job.folder_id.value_or(0), tags.outcome);
}

}  // namespace velmora::engine::tags
