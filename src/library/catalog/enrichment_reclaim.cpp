/*
 * Runs four repairs of the enrichment queue, one after another, on a single read-write connection
 * obtained from the write path. Each step answers a count or an error: an error is logged and the
 * next step still runs, a positive count is logged and sent to the diagnostic log, and zero stays
 * silent.
 */
#include "library/catalog/enrichment_reclaim.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/enrichment_queue.hpp"
#include "library/catalog/write_path.hpp"

namespace velmora::library {

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
}  // namespace

void reclaim_enrichment_at_startup(CatalogWritePath& write_path) {
    // The warm start has just applied the schema additions and announced the
    // catalog: a plain connection, so readiness is not announced twice.
    auto conn = write_path.connector().open_catalog_connection(false);
    // Without a connection all four repairs are skipped and the caller is not told.
    if (!conn) return;

    // Comes before the purge, which covers pending jobs: a stale running job of a vanished album
    // is first made pending here and can then be removed below.
    if (auto n = engine::identity::requeue_running_enrichment_jobs(*conn); !n) {
        VLOG_WARN(kTarget, "[local-core] stale enrichment reclaim at startup failed: {}", n.error().text());
    } else if (*n > 0) {
        VLOG_WARN(kTarget, "[local-core] startup reclaimed {} stale running enrichment job(s)", *n);
        core::diag_warn("library", "enrichment_reclaim_stale_running", core::Json{{"reclaimed", *n}});
    }

    if (auto n = engine::identity::purge_orphan_enrichment_jobs(*conn); !n) {
        VLOG_WARN(kTarget, "[local-core] orphan enrichment purge at startup failed: {}", n.error().message);
    } else if (*n > 0) {
        VLOG_WARN(kTarget, "[local-core] startup purged {} orphan pending enrichment job(s)", *n);
        core::diag_warn("library", fmt::format("Purged {} orphan enrichment jobs at startup", *n));
    }

    if (auto n = engine::identity::repair_historical_enrichment_failures(*conn); !n) {
        VLOG_WARN(kTarget, "[local-core] historical enrichment failure repair failed: {}", n.error().text());
    } else if (*n > 0) {
        // The suffix completes the word: 1 gives "entity", 3 gives "entities".
        VLOG_WARN(kTarget, "[local-core] startup repaired {} historically-failed enrichment entit{}", *n,
                  *n == 1 ? "y" : "ies");
        core::diag_warn("library", "enrichment_historical_failure_repair", core::Json{{"repaired", *n}});
    }

    // Runs last, so it fills a queue from which stale and orphan jobs have already been cleared.
    if (auto n = engine::identity::backfill_enrichment_jobs(*conn); !n) {
        VLOG_WARN(kTarget, "[local-core] enrichment resume at startup failed: {}", n.error().message);
    } else if (*n > 0) {
        VLOG_INFO(kTarget, "[local-core] startup re-enqueued {} incomplete enrichment job(s)", *n);
        core::diag_info("library", "enrichment_resume_after_startup", core::Json{{"requeued", *n}});
    }
    conn->close();
}

}  // namespace velmora::library
