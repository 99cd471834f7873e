/*
 * Replaces a catalog with a freshly built one and keeps the old files under a backup name. This
 * process's engine is released and the exclusive migration lock taken first; then the new catalog
 * is built and checked under a temporary name before the live one is touched. Only after that are
 * the live files renamed to the backup and the new file renamed into place. The record of finished
 * renames is what lets a failed swap be rolled back, and the lock is held until the swap is
 * settled.
 */
#include "library/catalog/catalog_rebuild.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/lock_liveness.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_state.hpp"
#include "library/catalog/local_core.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {
constexpr const char* kTarget = "velmora_connector_core::local_core_adapter";

// Swaps the last extension only: "music.sqlite" with "rebuild.tmp.sqlite" gives
// "music.rebuild.tmp.sqlite"; replace_extension adds the dot itself.
fs::path with_extension(const fs::path& db, std::string_view ext) {
    fs::path p = db;
    p.replace_extension(std::string(ext));
    return p;
}

// Appends to the whole file name, because SQLite names its companions that way: "music.sqlite"
// gives "music.sqlite-wal".
fs::path companion(const fs::path& p, std::string_view suffix) {
    return fs::path(p.string() + std::string(suffix));
}

// Does not follow symbolic links, so a dangling link still counts as a taken name.
bool path_present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Rename that never replaces an existing target.
std::error_code move_no_replace(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one step here, so a target that appears at the last moment
    // is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // EINVAL or ENOSYS can mean that the file system or kernel lacks the flag; only then does the
    // code look first and use a plain rename, which by itself would replace the target.
    if (err != EINVAL && err != ENOSYS) return {err, std::generic_category()};
    if (path_present(to)) return std::make_error_code(std::errc::file_exists);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

// The catalog file set (file, -wal, -shm) moved as one; undone on failure.
struct FileSetMove {
    // Renames that succeeded, in order, as (original, new) pairs, so that undo() touches nothing
    // else.
    std::vector<std::pair<fs::path, fs::path>> done;
    std::error_code move(const fs::path& from, const fs::path& to) {
        for (std::string_view s : {"", "-wal", "-shm"}) {
            fs::path f = companion(from, s), t = companion(to, s);
            if (!path_present(f)) continue;
            if (auto ec = move_no_replace(f, t)) return ec;
            done.emplace_back(f, t);
        }
        return {};
    }
    // Walks back in reverse, carries on past a failed rename and answers the first error; clearing
    // the list makes a second call do nothing.
    std::error_code undo() {
        std::error_code first;
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            if (auto ec = move_no_replace(it->second, it->first); ec && !first) first = ec;
        done.clear();
        return first;
    }
};
}  // namespace

fs::path rebuild_temp_path(const fs::path& db) {
    return with_extension(db, "rebuild.tmp.sqlite");
}

fs::path unique_fossil_path(const fs::path& db, core::SystemTime now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    for (int n = 1;; ++n) {
        std::string ext = n == 1 ? fmt::format("fossil-{}.sqlite.bak", stamp)
                                 : fmt::format("fossil-{}-{}.sqlite.bak", stamp, n);
        fs::path p = with_extension(db, ext);
        // The companions are checked too, because a stray -wal under the chosen name would make
        // the set move fail halfway.
        if (!path_present(p) && !path_present(companion(p, "-wal")) && !path_present(companion(p, "-shm")))
            return p;
    }
}

core::Result<engine::db::LocalLibrary> rebuild_catalog_with_fossil_backup(
    const fs::path& db, const engine::db::LibraryConfig& options, std::string_view reason,
    CatalogRebuildDeps& deps) {
    core::write_diagnostic_event("warn", "library", "local library catalog rebuild — fossil backup",
                                 core::Json{{"db_path", db.string()}, {"reason", std::string(reason)}});
    VLOG_INFO(kTarget, "[local-core] prepare_exclusive_catalog_access_for_rebuild path={}", db.string());
    deps.release.release_for_rebuild();
    if (deps.standard_db_path.has_parent_path())
        engine::db::release_own_locks_on_shutdown(deps.standard_db_path);
    {
        // The run record of the failed migration goes; the migration lock
        // file is left to the lock itself, which breaks only a dead or
        // wedged holder's lock (deleting a live holder's file would let two
        // processes migrate at once).
        std::error_code ec;
        fs::remove(engine::db::migrate_state_path(db), ec);
    }
    auto taken = take_exclusive_catalog(db, deps.peers, deps.timings);
    if (!taken) return std::unexpected(taken.error());
    // Optional so that it can be dropped before the reopen; an error return from the build or the
    // swap keeps it until the function ends, rollback included.
    std::optional<engine::db::MigrationLock> lock;
    lock.emplace(std::move(*taken));

    const fs::path temp = rebuild_temp_path(db);
    fs::path fossil;
    FileSetMove fossil_move;
    bool promoted = false;

    auto build_and_swap = [&]() -> core::Status {
        (void)delete_catalog_files(temp);
        {
            // Same configuration as the caller's except for the path; built goes out of scope with
            // this block, before the file is inspected and renamed.
            auto opts = options;
            opts.db_path = temp;
            auto built = engine::db::LocalLibrary::create(opts);
            if (!built) return engine::db::fail_step("build rebuilt catalog", built.error());
        }
        if (!path_present(temp)) return core::fail("rebuilt catalog missing");
        {
            auto conn = engine::db::open_read_connection(temp);
            if (!conn) return engine::db::fail_step("open rebuilt catalog", conn.error());
            auto report = engine::db::inspect_schema_integrity(*conn);
            conn->close();
            if (!report.healthy)
                return core::fail(
                    fmt::format("rebuilt catalog schema invalid missing={}", quoted_list(report.missing)));
        }
        fossil = unique_fossil_path(db, deps.now());
        if (path_present(db)) {
            // Never move a catalog that someone still has open: their
            // writes would land in the backup, or be lost.
            if (auto closed = require_catalog_closed(db, deps.peers); !closed)
                return engine::db::fail_step("backup live catalog before promote", closed.error());
            // May stop partway: if the main file moved but -wal could not, undo() puts the main
            // file back before the error is returned.
            if (auto ec = fossil_move.move(db, fossil)) {
                auto undo = fossil_move.undo();
                (void)undo;
                return core::fail(fmt::format("backup live catalog before promote: {}", ec.message()));
            }
        }
        // Fails if something has appeared at db since the backup, instead of overwriting it. Only
        // the main file is renamed; companions left under the temporary name are deleted below.
        if (auto ec = move_no_replace(temp, db)) {
            if (!fossil_move.done.empty()) {
                if (auto r = fossil_move.undo())
                    VLOG_ERROR(kTarget, "[local-core] promote failed ({}) and restore from backup failed: {}",
                               ec.message(), r.message());
                else
                    VLOG_WARN(kTarget, "[local-core] promote failed ({}) — restored live catalog from backup",
                              ec.message());
            }
            (void)delete_catalog_files(temp);
            return core::fail(fmt::format("promote rebuilt catalog: {}", ec.message()));
        }
        promoted = true;
        if (auto d = delete_catalog_files(temp); !d) return d;
        VLOG_WARN(kTarget, "[local-core] promoted rebuilt catalog; fossil backup at {} ({})", fossil.string(),
                  reason);
        return {};
    };

    if (auto st = build_and_swap(); !st) {
        (void)delete_catalog_files(temp);
        // With promoted set, the failure came from deleting the temporary files. The new catalog
        // must go first, since undo() does not rename onto an existing file.
        if (promoted && !fossil_move.done.empty()) {
            // The old catalog goes back in place: a half-finished swap must
            // not leave the user on an empty catalog.
            (void)delete_catalog_files(db);
            if (auto r = fossil_move.undo())
                VLOG_ERROR(kTarget, "[local-core] restore from backup failed: {}", r.message());
        }
        if (!path_present(db))
            VLOG_ERROR(kTarget, "[local-core] fossil rebuild failed and live catalog missing: {}",
                       st.error().message);
        else
            VLOG_WARN(kTarget, "[local-core] fossil rebuild failed — original catalog preserved at {}: {}",
                      db.string(), st.error().message);
        return engine::db::fail_step("rebuild after fossil backup failed", st.error());
    }
    lock.reset();  // the reopen takes the migration lock itself
    // Uses the caller's options unchanged. A failure here is reported without rollback: the new
    // catalog and the backup both stay.
    auto reopened = engine::db::LocalLibrary::create(options);
    if (!reopened) return engine::db::fail_step("reopen catalog after rebuild", reopened.error());
    return std::move(*reopened);
}

}  // namespace velmora::library
