// A source folder that went away while it was scanned (renamed, removed):
// the reads of its files found nothing, and the walk took what it could no
// longer list for files removed one by one. Neither is a success.
#include <fmt/format.h>

#include "engine/scanner/io_helpers.hpp"
#include "engine/scanner/scanner_timings.hpp"
#include "library/scan/scan_run_state.hpp"

namespace velmora::library {
namespace {

// The folder's files the scan holds as present with no track: with the
// folder gone, none of them will ever be read.
constexpr const char* kUnread =
    "f.folder_id = ?1 AND f.status = 'present' AND NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = "
    "f.id)";

// Marks them missing (a later walk that finds them again brings them back)
// and closes their read skips, which name no file now; answers how many.
engine::db::LibResult<std::int64_t> mark_unread_missing(const engine::db::LocalLibrary& lib,
                                                        std::int64_t folder_id) {
    auto guard = lib.write_conn();
    auto& conn = guard.conn();
    auto tx = engine::db::Transaction::begin(conn);
    if (!tx) return engine::db::sql_fail(tx.error());
    const std::string where = kUnread;
    auto n = conn.query_int("SELECT COUNT(*) FROM files f WHERE " + where, {folder_id});
    if (!n) return engine::db::sql_fail(n.error());
    if (*n == 0) return 0;
    const auto now = engine::db::now_timestamp_text();
    const std::string statements[] = {
        "UPDATE scan_skips SET resolved_at = ?2 WHERE resolved_at IS NULL AND file_path IN (SELECT "
        "f.absolute_path FROM files f WHERE " +
            where + ")",
        "UPDATE files AS f SET status = 'missing', updated_at = ?2 WHERE " + where};
    for (const auto& sql : statements)
        if (auto r = conn.execute(sql, {folder_id, now}); !r) return engine::db::sql_fail(r.error());
    if (auto c = tx->commit(); !c) return engine::db::sql_fail(c.error());
    return *n;
}

}  // namespace

void ScanRun::Finish::gone_sources() {
    for (const auto& o : run.outcomes) {
        const auto id = o.record.folder_id;
        auto path = lib.read_conn()->query_value("SELECT path FROM folders WHERE id = ?1", {id});
        if (!path || !*path || !std::holds_alternative<std::string>(**path)) continue;
        const auto& folder = std::get<std::string>(**path);
        // Only a folder known to be gone: a share that does not answer is
        // the storage stall's to judge.
        if (!engine::scanner::path_vanished(run.engine->io_helpers(), folder,
                                            engine::scanner::ScannerTimings{}.entry_probe))
            continue;
        auto unread = mark_unread_missing(lib, id);
        if (!unread)
            VLOG_WARN(kTarget, "[local-core] unread files of gone folder {} not marked missing: {}", folder,
                      unread.error().text());
        const auto n = unread ? *unread : 0;
        // The folder itself is an error as a folder gone at the scan's start is.
        const auto errors = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1));
        run.errors_count += errors;
        run.drain_errors += errors;
        const auto reason =
            fmt::format("source folder {} went away during the scan: {} file(s) not read", folder, n);
        VLOG_ERROR(kTarget, "[local-core] scan incomplete: {}", reason);
        if (!unstored) unstored = reason;
    }
}

}  // namespace velmora::library
