/*
 * Turns a tag-read job into a payload on the worker side and writes payloads in batches on the
 * persisting side. Both the direct read (run) and the read taken from a read-ahead (work_ahead)
 * end in payload_of, and a read-ahead that has no answer for a job falls back to run. For a file
 * the walk handed over, the step after the read leaves a picture in a shared slot, payload_of
 * starts or runs the artwork probe on it, and persist_many collects the probe's answer before the
 * tags are staged.
 */
#include "engine/tags/read_tags_handler.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/engine_event.hpp"
#include "engine/scanner/walk_batch.hpp"

namespace velmora::engine::tags {

namespace {

// A source name apart from the "folder:<id>" names the tag reads use, so artwork probes are not
// counted with the reads of a folder.
constexpr const char* kArtworkProbeSource = "artwork-probe";

// The artwork probe of a handed file (it hashes the picture and writes its
// thumbnail and cover files, each synced) run on a probe thread while the
// worker reads the files that follow.
struct ArtworkProbeSlot {
    // Guards `done` and `artwork`; the probe thread sets both under one lock, so whoever sees
    // `done` also sees the final artwork.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<scanner::WalkArtworkProbe> artwork;
};

struct TagsPayload final : jobs::JobPayload {
    ReadTagsOutcome outcome;
    // The tags as staged, encoded on the worker rather than under the write lock.
    std::string staged_json;
    // Filled when payload_of ran the probe itself; with `probing` set, the answer is in the slot
    // instead.
    std::optional<scanner::WalkArtworkProbe> artwork;
    // Set while the artwork probe runs beside the reads.
    std::shared_ptr<ArtworkProbeSlot> probing;

    bool ready() const override {
        if (!probing) return true;
        std::lock_guard lk(probing->m);
        return probing->done;
    }
    // Can return with the probe still running, once `abandon` is set. Nothing signals `cv` when
    // that flag changes, hence the sliced wait: the flag is noticed within about 50 ms.
    void wait_ready(const std::atomic<bool>& abandon) override {
        if (!probing) return;
        // Looked at between slices of the wait.
        constexpr auto kAbandonSlice = std::chrono::milliseconds(50);
        std::unique_lock lk(probing->m);
        while (!probing->done && !abandon.load()) probing->cv.wait_for(lk, kAbandonSlice);
    }
    // The probe's answer, waited for when it still runs.
    std::optional<scanner::WalkArtworkProbe> artwork_probe() const {
        if (!probing) return artwork;
        std::unique_lock lk(probing->m);
        probing->cv.wait(lk, [&] { return probing->done; });
        return probing->artwork;
    }
};

// None when the runner refuses it (too many still run): the caller probes
// itself.
std::shared_ptr<ArtworkProbeSlot> start_artwork_probe(const scanner::IoHelpers& probes,
                                                      std::shared_ptr<const scanner::WalkArtworkHooks> hooks,
                                                      const db::LocalLibrary& lib,
                                                      std::shared_ptr<const scanner::Picture> picture) {
    auto slot = std::make_shared<ArtworkProbeSlot>();
    // The closure owns all it touches (slot, picture and hooks by shared pointer, the library by
    // copy), so it can finish after the payload or the caller's references are gone.
    auto refused = probes.submit_for(kArtworkProbeSource, [slot, picture, hooks, lib] {
        std::optional<scanner::WalkArtworkProbe> w;
        try {
            w = hooks->probe_artwork_picture(lib, *picture);
        } catch (...) {
            // A probe that threw finds no artwork, as one that failed does.
            VEVENT_DEBUG("velmora_local::scanner::tags", "[tags] artwork probe threw; no artwork");
        }
        // Outside the try block, so `done` is set after a throw as well; otherwise artwork_probe
        // would wait forever.
        std::lock_guard lk(slot->m);
        slot->artwork = std::move(w);
        slot->done = true;
        slot->cv.notify_all();
    });
    // A refused closure never runs and would never set `done`, so the slot must not reach a
    // payload.
    if (refused) return nullptr;
    return slot;
}

}  // namespace

std::optional<scanner::Picture> pick_handed_picture(const scanner::WalkArtworkHooks& hooks,
                                                    const std::filesystem::path& file,
                                                    std::optional<std::vector<EmbeddedPicture>> pictures) {
    std::optional<scanner::Picture> picture;
    // An empty list and no list differ here: an empty list means the read looked and found no
    // picture, so the file is not opened again for one, while no list leads to a separate read of
    // the embedded artwork.
    if (pictures) {
        if (hooks.fit_embedded_pictures && !pictures->empty()) {
            std::vector<scanner::Picture> found;
            found.reserve(pictures->size());
            // The source name "embedded" is what read_options later tests to tell an embedded
            // picture from a folder cover.
            for (auto& p : *pictures)
                found.push_back({"embedded", std::move(p.mime_type), std::move(p.data)});
            picture = hooks.fit_embedded_pictures(std::move(found));
        }
    } else if (hooks.read_embedded_artwork) {
        // Two layers are checked: the call may have failed, or have worked and found nothing.
        // Either way the folder's cover is tried next.
        if (auto e = hooks.read_embedded_artwork(file); e && *e) picture = std::move(**e);
    }
    if (!picture && hooks.harvest_sidecar_covers)
        if (auto s = hooks.harvest_sidecar_covers(file); s && *s) picture = std::move(**s);
    return picture;
}

// The cache is asked by path, so a job that carries just a file id gets no artwork probe.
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

ReadTagsJobHandler::Picked ReadTagsJobHandler::read_options(const jobs::ScanJob& job,
                                                            ParallelReadOptions& options) const {
    if (!probe_handed(job)) return nullptr;
    // Written on the probe thread before the read's answer is given.
    auto picked = std::make_shared<std::optional<scanner::Picture>>();
    options.picture_cap = art_.hooks->embedded_picture_cap;
    // Captures the hooks, the slot and a copy of the path rather than the handler or the job, as
    // the read may run on after the worker has stopped waiting for it.
    options.after_read = [hooks = art_.hooks, picked, handed = *job.file_path](
                             const std::filesystem::path& file,
                             std::optional<std::vector<EmbeddedPicture>> pictures,
                             const scanner::FileStatus& status) {
        // Only a read that parsed the file's pictures can tell that none fits.
        const bool parsed = pictures.has_value();
        *picked = pick_handed_picture(*hooks, file, std::move(pictures));
        // A folder cover does not count as embedded art: a parsed file whose picture came from its
        // folder is still remembered as having none of its own. After a failed read `parsed` is
        // false and nothing is remembered.
        if (hooks->remember_missing_art && parsed && !(*picked && (*picked)->source == "embedded"))
            hooks->remember_missing_art(handed, status);
    };
    return picked;
}

jobs::HandlerResult ReadTagsJobHandler::run(const jobs::ScanJob& job, const std::atomic<bool>* abandon) {
    ParallelReadOptions options{.abandon = abandon};
    auto picked = read_options(job, options);
    return payload_of(jobs_.run_read_tags_job_parallel(job.file_id, job.file_path, options), picked, abandon);
}

jobs::HandlerResult ReadTagsJobHandler::payload_of(std::expected<ReadTagsOutcome, ReadTagsFailure> r,
                                                   const Picked& picked, const std::atomic<bool>* abandon) {
    if (!r)
        return jobs::HandlerFailure{r.error().file_id, r.error().error.text(), r.error().mark_file,
                                    r.error().error.code()};
    auto p = std::make_unique<TagsPayload>();
    if (picked && *picked && art_.hooks->probe_artwork_picture) {
        // A drain worker (it waits with `abandon`) reads on meanwhile.
        auto picture = std::make_shared<const scanner::Picture>(std::move(**picked));
        // The picture is shared, not moved into the probe, so it is still there for the probe on
        // this thread when the runner refuses.
        if (abandon) p->probing = start_artwork_probe(jobs_.probes(), art_.hooks, jobs_.library(), picture);
        if (!p->probing) p->artwork = art_.hooks->probe_artwork_picture(jobs_.library(), *picture);
    }
    p->outcome = std::move(*r);
    p->staged_json = encode_staged_track_tags(p->outcome.record);
    return std::unique_ptr<jobs::JobPayload>(std::move(p));
}

namespace {

// `job_ids`, `picked` and the run's entries line up by index: the job at index 2 has its slot and
// its answer at index 2.
struct TagsRunAhead final : jobs::RunAhead {
    std::shared_ptr<ReadAheadRun> run;
    std::vector<std::int64_t> job_ids;
    std::vector<std::shared_ptr<std::optional<scanner::Picture>>> picked;
    // Keeps further reads from starting once the batch is dropped; the probe thread holds its own
    // reference to the run, so a read in progress still has its entry.
    ~TagsRunAhead() override {
        if (run) ReadTagsJobs::stop_read_ahead(*run);
    }
};

}  // namespace

std::unique_ptr<jobs::RunAhead> ReadTagsJobHandler::read_ahead(const std::vector<jobs::ScanJob>& jobs) {
    // A single job gains nothing from reading ahead.
    if (jobs.size() < 2) return nullptr;
    std::vector<AheadRead> reads(jobs.size());
    auto ahead = std::make_unique<TagsRunAhead>();
    ahead->picked.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto& job = jobs[i];
        ahead->job_ids.push_back(job.id);
        // Skipped jobs keep an empty AheadRead, which start_read_ahead passes over, so the indexes
        // stay aligned and work_ahead sends these jobs through run.
        if (job.job_type != "read_tags" || (job.file_path && *job.file_path == jobs::kForceFailPath))
            continue;
        reads[i].file_id = job.file_id;
        reads[i].file_path = job.file_path;
        ahead->picked[i] = read_options(job, reads[i].options);
    }
    ahead->run = jobs_.start_read_ahead(reads);
    if (!ahead->run) return nullptr;
    return ahead;
}

jobs::HandlerResult ReadTagsJobHandler::work_ahead(const jobs::ScanJob& job, const std::atomic<bool>& abandon,
                                                   jobs::RunAhead* ahead) {
    if (auto* a = dynamic_cast<TagsRunAhead*>(ahead)) {
        auto at = std::find(a->job_ids.begin(), a->job_ids.end(), job.id);
        if (at != a->job_ids.end()) {
            const auto index = static_cast<std::size_t>(at - a->job_ids.begin());
            // No answer means the file was not read ahead. run then builds new options with a new
            // picture slot, so it shares none with a read that may still be going on.
            if (auto r = jobs_.take_read_ahead(*a->run, index, &abandon))
                return payload_of(std::move(*r), a->picked[index], &abandon);
        }
    }
    return run(job, &abandon);
}

db::LibStatus ReadTagsJobHandler::persist(db::Database& conn, const jobs::ScanJob& job,
                                          const jobs::JobPayload& payload) {
    const Persisted one{&job, &payload};
    // persist_many here returns a status on each path, so the optional can be dereferenced.
    return *persist_many(conn, std::span(&one, 1));
}

std::optional<db::LibStatus> ReadTagsJobHandler::persist_many(db::Database& conn,
                                                              std::span<const Persisted> results) {
    std::vector<ReadTagsJobs::FinishedRead> reads;
    reads.reserve(results.size());
    for (const auto& [job, payload] : results) {
        // Payloads must be the ones payload_of built, and must stay alive through the call below:
        // `reads` points at their outcomes.
        const auto& tags = static_cast<const TagsPayload&>(*payload);
        // Parked before the tags are staged: the file is materialised only after.
        scanner::persist_walk_file_artwork(conn, tags.outcome.file_id, tags.artwork_probe());
        // The drain checks folder_id before it persists a read_tags result.
        reads.push_back({job->id, job->folder_id.value_or(0), &tags.outcome, tags.staged_json});
    }
    return jobs_.finish_read_tags_jobs(conn, reads);
}

}  // namespace velmora::engine::tags
