/*
 * Starts a catalog reset and, on the reset's thread, waits for the wiped catalog to become usable.
 * begin_catalog_reset asks the host for a reset and starts the thread for a new request, while a
 * coalesced one just gets its answer. wait_catalog_ready_after_marker restarts the engine and then
 * polls until the marker is gone, the service is confirmed, the write path opens and the catalog
 * holds no albums. All effects, the clock included, go through CatalogResetHost, so the loop keeps
 * no state beyond its own locals.
 */
#include "library/maintenance/catalog_reset.hpp"

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "library/catalog/catalog_connection.hpp"

namespace velmora::library {

core::Json WipeRequestResponse::to_json() const {
    return core::Json{{"message", message}, {"requestId", request_id}, {"scope", scope}, {"status", status}};
}

core::Json CatalogDeleteCountsValue::to_json() const {
    return core::Json{{"albumsDeleted", 0},  {"artistsDeleted", 0},
                      {"artworkDeleted", 0}, {"catalogVersion", catalog_version},
                      {"filesDeleted", 0},   {"tracksDeleted", 0}};
}

// A coalesced request returns its response with no event and no second thread, since a reset is
// already under way. For a new one the start is announced before the thread is started, so the
// page hears of it ahead of whatever the thread reports.
core::Result<WipeRequestResponse> begin_catalog_reset(CatalogResetHost& host, const ResetScope& scope) {
    auto answer = host.request_catalog_reset(scope);
    if (!answer) return std::unexpected(answer.error());
    if (auto* c = std::get_if<CatalogResetHost::Coalesced>(&*answer)) return c->response;
    const auto& response = std::get<CatalogResetHost::NewRequest>(*answer).response;
    core::write_diagnostic_event(
        "info", "library", "catalog_reset_started",
        core::Json{
            {"request_id", response.request_id}, {"scope", response.scope}, {"status", response.status}});
    host.emit("catalog-reset-started", response.to_json());
    host.start_reset_thread(response.request_id, scope);
    return response;
}

core::Result<CatalogDeleteCountsValue> wait_catalog_ready_after_marker(CatalogResetHost& host,
                                                                       const ResetScope& scope,
                                                                       const CatalogResetTimings& t) {
    host.release_local_core();
    if (auto r = host.restart_engine_for_wipe_marker(); !r) return std::unexpected(r.error());
    // The clock starts after the restart, so the time the restart takes does not count against the
    // deadline.
    const auto started = host.now();
    std::optional<CatalogStats> last_stats;
    std::optional<std::string> last_err;
    bool released_again = false;
    // Elapsed time is cut to whole seconds, so comparing with one less ends the wait at the
    // deadline itself: with 28 the limit is 27, 27.9 s counts as 27 and goes on, 28.0 s gives up.
    const auto deadline_secs = t.deadline.count() - 1;
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(host.now() - started).count();
        if (elapsed > deadline_secs) {
            return core::fail(fmt::format(
                "post-marker catalog ready wait timed out (last_stats={} last_err={})",
                last_stats ? fmt::format("Some({})", to_debug_text(*last_stats)) : std::string("None"),
                last_err ? fmt::format("Some(\"{}\")", *last_err) : std::string("None")));
        }
        if (host.wipe_marker_pending()) {
            host.sleep_for(t.marker_poll);
            continue;
        }
        // Done once, after the marker has gone: a core opened while the wipe was pending must not
        // serve the checks below.
        if (!released_again) {
            host.release_local_core();
            released_again = true;
        }
        // A missing or dead pid goes straight on; a live one must be confirmed through the lock
        // file, or the round starts again.
        if (auto pid = host.read_service_lock_pid(); pid && host.is_pid_alive(*pid)) {
            if (!host.wait_for_service_lockfile(t.service_confirm)) {
                host.sleep_for(t.service_retry);
                continue;
            }
        }
        if (auto r = host.ensure_library_write_path(); !r) {
            last_err = r.error().message;
            // A failed open is kept until the engine is released; one that
            // met a passing lock (a thread of the old engine still closing)
            // is retried by a fresh open.
            if (is_lock_contention(r.error())) host.release_local_core();
            host.sleep_for(t.not_ready_retry);
            continue;
        }
        auto counts = host.read_catalog_counts();
        if (!counts) {
            last_err = counts.error().message;
            host.sleep_for(t.not_ready_retry);
            continue;
        }
        // Albums still present mean the catalog is not the emptied one yet. The last error is
        // cleared because this read succeeded, which keeps a time-out message from naming an
        // outdated one.
        if (counts->albums != 0 || counts->albums_all != 0) {
            last_stats = *counts;
            last_err.reset();
            host.sleep_for(t.not_ready_retry);
            continue;
        }
        break;
    }
    CatalogDeleteCountsValue out;
    if (host.ensure_library_write_path()) {
        auto v = host.read_catalog_version();
        // When the version cannot be read, 1 is reported; the reset itself does not fail for it.
        out.catalog_version = v ? *v : 1;
    }
    if (scope.kind == ResetScope::RemoveAll) {
        auto sources = host.load_library_sources();
        if (sources && !sources->empty())
            return core::fail("remove_all marker wipe left library sources behind");
    }
    return out;
}

}  // namespace velmora::library
