// The single statements walk apply runs for a file (the caller holds the
// write connection).
#include "engine/scanner/walk_batch.hpp"

#include <string>

#include <fmt/format.h>

#include "engine/db/path_key.hpp"
#include "engine/scanner/unchanged_file_sql.hpp"

namespace velmora::engine::scanner {

namespace {

db::SqlResult<bool> query_bool(db::Database& conn, std::string_view sql,
                               std::initializer_list<db::SqlValue> p) {
    auto r = conn.query_value(sql, p);
    if (!r) return std::unexpected(r.error());
    return *r && std::holds_alternative<std::int64_t>(**r) && std::get<std::int64_t>(**r) != 0;
}

}  // namespace

db::SqlResult<std::int64_t> enqueue_read_tags_job_counted(db::Database& conn, std::int64_t folder_id,
                                                          std::int64_t file_id, std::string_view path) {
    // One open tag read per file: a rescan, or a walk repeated after a crash,
    // finds the job still pending (or running) and adds none.
    return conn.execute(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "SELECT ?1, ?2, ?3, 'read_tags', 'pending', ?4, ?4 WHERE NOT EXISTS (SELECT 1 FROM scan_jobs "
        "WHERE file_id = ?2 AND job_type = 'read_tags' AND status IN ('pending', 'running'))",
        {folder_id, file_id, std::string(path), db::now_timestamp_text()});
}

db::SqlStatus enqueue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path) {
    if (auto r = enqueue_read_tags_job_counted(conn, folder_id, file_id, path); !r)
        return std::unexpected(r.error());
    return {};
}

db::SqlStatus requeue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path) {
    if (auto r =
            conn.execute("DELETE FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags'", {file_id});
        !r)
        return std::unexpected(r.error());
    return enqueue_read_tags_job(conn, folder_id, file_id, path);
}

db::SqlResult<bool> enqueue_extract_artwork_if_absent(db::Database& conn, std::int64_t folder_id,
                                                      std::int64_t file_id, std::string_view path,
                                                      std::string_view now) {
    auto busy =
        query_bool(conn,
                   "SELECT EXISTS (SELECT 1 FROM scan_jobs j JOIN tracks tj ON tj.file_id = j.file_id "
                   "JOIN tracks tf ON tf.file_id = ?1 WHERE j.job_type = 'extract_artwork' "
                   "AND j.status IN ('pending', 'running') AND tj.album_id = tf.album_id)",
                   {file_id});
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return false;
    auto r = conn.execute(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'extract_artwork', 'pending', ?4, ?4)",
        {folder_id, file_id, std::string(path), std::string(now)});
    if (!r) return std::unexpected(r.error());
    return true;
}

db::SqlResult<bool> needs_skeleton_tag_read(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kSkeletonSql, {file_id});
}

db::SqlResult<bool> album_lacks_artwork(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kNoArtworkSql, {file_id});
}

db::SqlResult<bool> has_incomplete_format_metadata(db::Database& conn, std::int64_t file_id,
                                                   std::string_view ext) {
    const char* sql = incomplete_sql(ext);
    if (!sql) return false;
    return query_bool(conn, sql, {file_id});
}

db::SqlResult<bool> lacks_catalog_membership(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kLacksMembershipSql, {file_id});
}

db::SqlResult<UnchangedFileChecks> unchanged_file_checks(db::Database& conn, std::int64_t file_id,
                                                         std::string_view path, std::string_view ext) {
    // One statement for all five: a rescan asks them of every file. The three
    // texts (by format family) are built once rather than per file.
    auto checks_sql = [](const char* incomplete) {
        return fmt::format(
            "SELECT EXISTS (SELECT 1 FROM scan_skips WHERE resolved_at IS NULL AND file_path = ?2), ({}), "
            "({}), {}, "
            "({})",
            kSkeletonSql, kNoArtworkSql, incomplete ? fmt::format("({})", incomplete) : std::string("0"),
            kLacksMembershipSql);
    };
    static const std::string kChecksSql[] = {checks_sql(nullptr), checks_sql(kDsdIncompleteSql),
                                             checks_sql(kFlacIncompleteSql)};
    const auto incomplete = incomplete_check(ext);
    const std::string& sql = kChecksSql[incomplete == IncompleteCheck::Dsd    ? 1
                                        : incomplete == IncompleteCheck::Flac ? 2
                                                                              : 0];
    auto st = conn.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, file_id); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, std::string(path)); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    auto flag = [&](int col) { return *row && !st->is_null(col) && st->int64(col) != 0; };
    return UnchangedFileChecks{flag(0), flag(1), flag(2), flag(3), flag(4)};
}

}  // namespace velmora::engine::scanner
