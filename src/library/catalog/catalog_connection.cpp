#include "library/catalog/catalog_connection.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "engine/db/connection.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/migration_lock.hpp"
#include "library/catalog/catalog_generation_watch.hpp"

namespace velmora::library {

core::Status apply_catalog_pragmas(Database& db, std::chrono::milliseconds busy_timeout) {
    if (auto r = db.set_busy_timeout(static_cast<int>(busy_timeout.count())); !r)
        return engine::db::fail_step("sqlite busy_timeout failed", r.error());
    // WAL mode stays with the file, but the other three settings belong to this connection and
    // must be made on each new one.
    if (auto r = db.execute_batch("PRAGMA journal_mode=WAL;\n         PRAGMA synchronous=NORMAL;\n         "
                                  "PRAGMA foreign_keys=ON;\n"
                                  "         PRAGMA wal_autocheckpoint=200;");
        !r)
        return engine::db::fail_step("sqlite pragmas failed", r.error());
    // The log is cut back by the connection that starts it again, this one
    // as often as the engine's: a log that readers kept from starting again
    // had grown to eight times the catalog and kept that size.
    if (auto r =
            db.execute_batch(fmt::format("PRAGMA journal_size_limit = {};", engine::db::kWalSizeLimitBytes));
        !r)
        return engine::db::fail_step("sqlite pragmas failed", r.error());
    return {};
}

core::Result<Database> FileCatalogConnector::open_catalog_connection(bool read_only) {
    (void)engine::db::break_stale_migrate_lock(path_, t_.migration_lock);
    if (read_only) {
        if (auto w = engine::db::MigrationLock::wait_released_for_read(path_, t_.migration_lock); !w)
            return core::fail(fmt::format("waiting for peer library migration: {}", w.error().message()));
        auto db = Database::open(path_.string(), Database::kReadOnly | Database::kUri);
        if (!db) return engine::db::fail_step(fmt::format("failed to open {}", path_.string()), db.error());
        // Swapped in before the settings below, so the timeout and query_only land on the
        // connection that is returned.
        if (auto whole = engine::db::reader_of_unlockable_catalog(*db, path_)) db = std::move(*whole);
        if (auto r = db->set_busy_timeout(static_cast<int>(t_.read_busy_timeout.count())); !r)
            return engine::db::fail_step("sqlite busy_timeout failed", r.error());
        if (auto r = db->execute_batch("PRAGMA query_only = ON;"); !r)
            return engine::db::fail_step("sqlite query_only failed", r.error());
        return std::move(*db);
    }
    std::error_code ec;
    // The error code is not looked at: if the folder is still missing, the open below fails and
    // reports it.
    std::filesystem::create_directories(path_.parent_path(), ec);
    auto db = Database::open(path_.string(), Database::kReadWrite | Database::kCreate | Database::kUri);
    if (!db) return engine::db::fail_step(fmt::format("failed to open {}", path_.string()), db.error());
    if (auto r = apply_catalog_pragmas(*db, t_.write_busy_timeout); !r) return std::unexpected(r.error());
    // The local server's kept answers follow every commit made here.
    if (changes_) changes_->count_commits(*db);
    return std::move(*db);
}

bool is_lock_contention(const core::Error& error) noexcept {
    return error.code == engine::db::kSqliteBusyCode || error.code == engine::db::kSqliteLockedCode;
}

// The body may run more than once, so it must start its results afresh on each call. The default
// 40 attempts have 39 pauses of 25 ms between them, 975 ms in all, on top of SQLite's own busy
// waits. Errors other than contention are returned at once.
core::Status RetryingCatalogReads::run_catalog_read(const std::function<core::Status(Database&)>& body,
                                                    bool) {
    core::Status last;
    for (int attempt = 0; attempt < t_.max_attempts; ++attempt) {
        if (attempt) std::this_thread::sleep_for(t_.contention_pause);
        auto db = connector_.open_catalog_connection(true);
        if (!db) {
            if (!is_lock_contention(db.error())) return std::unexpected(db.error());
            last = std::unexpected(db.error());
            continue;
        }
        last = body(*db);
        if (last || !is_lock_contention(last.error())) return last;
    }
    return core::fail("catalog read lock contention — writer busy, try again shortly");
}

// A given limit is raised to at least 1, while the default and the offset are used as they come:
// limit 0 and offset 50 give {1, 50}.
Paging effective_paging(const std::optional<ListParams>& p, std::int64_t default_limit) noexcept {
    Paging out{default_limit, 0};
    if (p && p->limit) out.limit = std::max<std::int64_t>(1, *p->limit);
    if (p && p->offset) out.offset = *p->offset;
    return out;
}

}  // namespace velmora::library
