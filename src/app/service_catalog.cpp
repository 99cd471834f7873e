#include "app/service_catalog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/desktop_library.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/scan_lock.hpp"
#include "library/catalog/enrichment_reclaim.hpp"

namespace velmora::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";
}

std::filesystem::path ServiceCatalog::db_path() const {
    return library_.engine().catalog_db_path();
}

void ServiceCatalog::start() {
    thread_ = core::spawn_named_thread("catalog-preloop", [this](std::stop_token st) {
        asio::io_context io;
        asio::co_spawn(io, preloop(), asio::detached);
        // A stop ends the pending wait; the frame goes with the context.
        std::stop_callback on_stop(st, [&io] { io.stop(); });
        io.run();
    });
}

void ServiceCatalog::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

asio::awaitable<void> ServiceCatalog::preloop() {
    const auto db = db_path();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto wait = [&pause](std::chrono::milliseconds d) {
        pause.expires_after(d);
        return pause.async_wait(asio::use_awaitable);
    };
    auto& core = library_.engine().local_core();
    auto& write_path = library_.catalog().write_path();
    engine::db::break_stale_migrate_lock(db);
    engine::db::clear_stale_scan_lock(db);
    for (;;) {
        if (auto r = engine::db::MigrationLock::wait_released_for_read(db); !r) {
            VLOG_WARN(kTarget, "[local-core] service waiting for peer migration failed: {}",
                      r.error().message());
            co_await wait(t_.init_retry);
            continue;
        }
        if (auto held = engine::db::MigrationLock::is_held(db); held && *held) {
            co_await wait(t_.migration_poll);
            continue;
        }
        // The engine open runs a pending catalog wipe marker first.
        auto overlay = core.ensure_local_core_overlay();
        if (!overlay) {
            VLOG_WARN(kTarget, "[local-core] service catalog init deferred: {}", overlay.error().message);
            core.release_local_core();
            co_await wait(t_.init_retry);
            continue;
        }
        if (*overlay) {
            // A catalog served read-only (a full disk) is ready for reads,
            // as on the desktop road; writes are refused with the cause.
            (void)write_path.ensure_library_write_path();
            VLOG_WARN(kTarget, "[local-core] service catalog degraded (read-only): {}", **overlay);
            co_return;
        }
        break;
    }
    if (core.wipe_marker_pending())
        VLOG_WARN(kTarget, "[local-core] service pre-loop wipe marker still present after execution attempt");
    // Schema additions, the write-init flags and the ready latch, announced
    // as "service catalog init ready".
    if (auto st = write_path.ensure_library_write_path(); !st)
        VLOG_WARN(kTarget, "[local-core] service overlay init failed: {}", st.error().message);
    // Jobs a dead owner left running go back to pending before the pass can
    // start this process's worker.
    library::reclaim_enrichment_at_startup(write_path);
    // The service answers the catalog routes while the desktop program is
    // closed: the ids it lists must resolve there too.
    library_.backfill_missing_stable_ids();
    library_.quiet_open().run_quiet_open_service_pass([this](std::vector<library::ScanSource> sources) {
        return library_.run_service_library_walk(std::move(sources));
    });
}

void ServiceCatalog::prepare_for_handoff() {
    VLOG_INFO(kTarget, "[local-core] prepare_service_shutdown_for_handoff — releasing catalog handles");
    library_.boot_snapshot().write_boot_catalog_snapshot_on_exit("service_shutdown_handoff");
    library_.engine().local_core().release_local_core();
    const auto db = db_path();
    if (db.has_parent_path()) engine::db::release_own_locks_on_shutdown(db);
}

}  // namespace velmora::app
