/*
 * Queues the catalog's timeout and tag-error skips for another read, drains those jobs on several
 * workers and materializes the folders they touched. bulk_retry_all runs the steps in a fixed
 * order, because each feeds the next: relink, enqueue, list the pending folders, drain them,
 * materialize, count the albums. The result record is filled along the way, and two progress
 * objects go to the caller's sink, one before and one after the drain. A failing enqueue, folder
 * listing or drain ends the run with an error, while relinking and album counts are best effort.
 */
#include "library/maintenance/bulk_retry.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/scan_skips.hpp"
#include "engine/identity/content_relink.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/tags/read_tags_handler.hpp"
#include "library/catalog/catalog_events.hpp"
#include "library/catalog/local_core.hpp"
#include "library/scan/scan_run.hpp"
#include "library/sources/active_sources.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
// Sets the drain's worker count and is also the number shown in the log line.
constexpr std::uint32_t kBulkWorkers = 4;

// A failed count becomes 0, so it cannot fail a retry whose work is already done; a reported 0 may
// therefore mean that the count was not available.
std::uint32_t albums_or_zero(const engine::db::LocalLibrary& lib) {
    auto n = count_catalog_albums(lib);
    return n ? *n : 0;
}

}  // namespace

BulkRetryProgress bulk_retry_diagnostic_sink() {
    return [](const core::Json& object) { core::diag_info("library", "bulk_retry_all", object); };
}

core::Result<BulkRetryResult> bulk_retry_all(LocalCore& core, ScanState& scan, CatalogEvents* events,
                                             const BulkRetryProgress& progress, const RetryPassTimings& t) {
    auto engine = core.ensure_local_core();
    if (!engine) return std::unexpected(engine.error());
    if (scan.active_runs.load() != 0 || scan.is_scan_lock_held()) return core::fail(kRetryAllDuringScan);
    const auto& lib = (*engine)->library();
    auto& reading = (*engine)->tag_reading();

    BulkRetryResult out;
    // A failed relink leaves relinked_n at 0 and the retry goes on.
    if (auto relinked = (*engine)->content_relink().relink_moved_files_all_folders(lib))
        out.relinked_n = *relinked;
    if (out.relinked_n > 0)
        VLOG_INFO(kTarget, "[local-core] retry-all content-identity backfill relinked_n={}", out.relinked_n);

    auto timeouts = engine::db::retry_timeout_scan_skips(lib);
    if (!timeouts) return engine::db::fail_step("timeout retry enqueue failed", timeouts.error());
    out.timeout_retried = *timeouts;
    auto tag_errors = engine::db::retry_tag_error_scan_skips(lib);
    if (!tag_errors) return engine::db::fail_step("tag_error retry enqueue failed", tag_errors.error());
    out.tag_error_retried = *tag_errors;
    // Added in 64 bits and then capped, because a 32-bit sum could wrap: 4,000,000,000 +
    // 1,000,000,000 is reported as 4,294,967,295, not as 705,032,704. A sum wrapping to 0 would
    // also be mistaken below for nothing to do.
    const std::uint64_t sum = std::uint64_t(out.timeout_retried) + out.tag_error_retried;
    out.total_retried =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    // With nothing enqueued there is no drain to run, so the progress sink is not called and the
    // drain counts stay 0.
    if (out.total_retried == 0) {
        out.albums_after = albums_or_zero(lib);
        return out;
    }

    auto folders = engine::db::folders_with_pending_read_tags(lib);
    if (!folders) return engine::db::fail_step("pending folder ids failed", folders.error());
    // The sink may be an empty std::function, and calling one throws, hence the test here and
    // after the drain.
    if (progress)
        progress(core::Json{{"folder_ids", *folders},
                            {"phase", "bulk_retry_enqueue"},
                            {"tag_error_retried", out.tag_error_retried},
                            {"timeout_retried", out.timeout_retried},
                            {"total_retried", out.total_retried}});
    VLOG_INFO(kTarget, "[local-core] bulk retry-all: enqueued {} read_tags job(s), draining at {} worker(s)",
              out.total_retried, kBulkWorkers);

    // With no pending folder the drain is skipped and its counts stay 0, but the second progress
    // object is still sent.
    if (!folders->empty()) {
        auto set = std::make_shared<engine::jobs::FolderSet>();
        // The folders are enrolled before the drain starts, since the set is what tells it where
        // to work.
        for (auto id : *folders) engine::jobs::enroll_folder(*set, id);
        const engine::jobs::JobHandlers handlers{
            .io = (*engine)->io_helpers(),
            .read_tags = engine_job_handler<engine::tags::ReadTagsJobHandler>(*engine, reading.jobs()),
            .pacing = &scan.pacing()};
        engine::jobs::ParallelDrainConfig config;
        config.workers = kBulkWorkers;
        auto totals = engine::jobs::run_parallel_drain(lib, set, std::move(config), handlers,
                                                       t.drain_deadline, t.shutdown_budget, t.jobs);
        if (!totals) return std::unexpected(engine::db::as_error(totals.error()));
        out.drain_processed = totals->processed;
        out.drain_errors = totals->failed;
    }
    // total_albums is counted before the staged folders are materialized, so it can differ from
    // albums_after in the result.
    if (progress)
        progress(core::Json{{"errors", out.drain_errors},
                            {"folder_ids", *folders},
                            {"phase", "bulk_retry_drain"},
                            {"processed", out.drain_processed},
                            {"total_albums", albums_or_zero(lib)}});
    (void)reading.materializer().materialize_staged_folders(*folders, "bulk-retry-all");
    out.albums_after = albums_or_zero(lib);
    if (events) events->notify_catalog_changed("bulk_retry_all");
    return out;
}

}  // namespace velmora::library
