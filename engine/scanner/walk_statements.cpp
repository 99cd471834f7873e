// The single statements walk apply runs for a file (the caller holds the
// write connection).
#include "engine/scanner/walk_batch.hpp"

#include <string>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/unchanged_file_sql.hpp"

namespace velmora::engine::scanner {

namespace {

// Target of the artwork events below; relink_moved_files logs under one of its own.
constexpr const char* kTarget = "velmora_local::scanner";

// Reads the first value of a query as a flag: a non-zero integer is true, while no row, NULL or a
// value of another type is false. A failed query stays an error, so callers can tell it from a no.
db::SqlResult<bool> query_bool(db::Database& conn, std::string_view sql,
                               std::initializer_list<db::SqlValue> p) {
    auto r = conn.query_value(sql, p);
    if (!r) return std::unexpected(r.error());
    // The type is tested before std::get, which throws on a mismatch.
    return *r && std::holds_alternative<std::int64_t>(**r) && std::get<std::int64_t>(**r) != 0;
}

}  // namespace

// Hands back what execute returns for an insert that adds one row or none. Only pending and
// running jobs hold it back: a file whose earlier tag read ended in another status gets a new job.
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

// Success means that a tag read is queued or was open already; callers that must know which use
// the counted form.
db::SqlStatus enqueue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path) {
    if (auto r = enqueue_read_tags_job_counted(conn, folder_id, file_id, path); !r)
        return std::unexpected(r.error());
    return {};
}

// Deletes the file's tag reads of every status first, running ones included; otherwise the NOT
// EXISTS test of the enqueue would find an open job and add none. These are two statements, joined
// only by a transaction the caller may hold.
db::SqlStatus requeue_read_tags_job(db::Database& conn, std::int64_t folder_id, std::int64_t file_id,
                                    std::string_view path) {
    if (auto r =
            conn.execute("DELETE FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags'", {file_id});
        !r)
        return std::unexpected(r.error());
    return enqueue_read_tags_job(conn, folder_id, file_id, path);
}

// One open artwork job per album, not per file: a pending or running job of any file with a track
// on the same album counts. A file with no track row, or whose tracks have a NULL album_id,
// matches nothing here and so gets its job. True means a job was added.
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

// The same SQL text is a column of unchanged_file_checks, so the single question and the combined
// one give the same answer.
db::SqlResult<bool> needs_skeleton_tag_read(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kSkeletonSql, {file_id});
}

db::SqlResult<bool> album_lacks_artwork(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kNoArtworkSql, {file_id});
}

// An extension for which incomplete_sql has no text is answered false without a query.
db::SqlResult<bool> has_incomplete_format_metadata(db::Database& conn, std::int64_t file_id,
                                                   std::string_view ext) {
    const char* sql = incomplete_sql(ext);
    if (!sql) return false;
    return query_bool(conn, sql, {file_id});
}

db::SqlResult<bool> lacks_catalog_membership(db::Database& conn, std::int64_t file_id) {
    return query_bool(conn, kLacksMembershipSql, {file_id});
}

// Answers for a file already in the catalog, with the path used only for the open scan_skips test.
// The embedded texts have to name the file id as ?1, because ?1 and ?2 are the only parameters
// bound.
db::SqlResult<UnchangedFileChecks> unchanged_file_checks(db::Database& conn, std::int64_t file_id,
                                                         std::string_view path, std::string_view ext) {
    // One statement for all five: a rescan asks them of every file. The three
    // texts (by format family) are built once rather than per file.
    auto checks_sql = [](const char* incomplete) {
        // The column order is the field order of UnchangedFileChecks, which is filled by position
        // below. A format without an incomplete check gets the literal 0, so there are five
        // columns in every variant.
        return fmt::format(
            "SELECT EXISTS (SELECT 1 FROM scan_skips WHERE resolved_at IS NULL AND file_path = ?2), ({}), "
            "({}), {}, "
            "({})",
            kSkeletonSql, kNoArtworkSql, incomplete ? fmt::format("({})", incomplete) : std::string("0"),
            kLacksMembershipSql);
    };
    // The order of these texts is tied to the index chosen below: 0 has no format check, 1 is DSD,
    // 2 is FLAC. An extension that incomplete_check puts in the Flac family therefore runs the
    // third text.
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
    // A NULL column counts as false, as in query_bool.
    auto checks = one_row(*st, [](auto& row) {
        auto flag = [&](int col) { return !row.is_null(col) && row.int64(col) != 0; };
        return UnchangedFileChecks{flag(0), flag(1), flag(2), flag(3), flag(4)};
    });
    if (!checks) return std::unexpected(checks.error());
    return checks->value_or(UnchangedFileChecks{});
}

// Returns nothing on purpose of control flow: a missing path or a failed write is logged and the
// caller goes on with the file. Without a probe nothing is touched.
void persist_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                               const std::optional<WalkArtworkProbe>& p) {
    if (!p) return;
    std::string path(core::trim(p->artwork_file_path, core::kLineSpace));
    // A cover already in the catalog (another album's, met by its hash) is
    // written nowhere again: the probe names the row, whose file it shares.
    // Dropped, its album got no cover until the pass after the walk read
    // the file once more.
    if (path.empty() && p->existing_artwork_id) {
        // Id and hash must both match, so a row that has the id but holds another picture is not
        // shared. A failed query, no row or a NULL path leaves the path empty, which ends in the
        // warning below.
        auto known = conn.query_value("SELECT file_path FROM artwork WHERE id = ?1 AND hash = ?2",
                                      {*p->existing_artwork_id, p->hash});
        if (known && *known && std::holds_alternative<std::string>(**known))
            path = core::trim(std::get<std::string>(**known), core::kLineSpace);
        VEVENT_DEBUG(kTarget, "walk artwork of a cover already in the catalog — sharing its row",
                     {{"file_id", std::to_string(file_id)},
                      {"artwork_id", std::to_string(*p->existing_artwork_id)},
                      {"found", path.empty() ? "false" : "true"}});
    }
    if (path.empty()) {
        VEVENT_WARN(kTarget, "walk artwork missing path — crediting file with no-art",
                    {{"file_id", std::to_string(file_id)}});
        // Nothing is written or removed here, so a row stored for this file earlier stays as it
        // was.
        return;
    }
    auto opt_int = [](const std::optional<std::int64_t>& v) -> db::SqlValue {
        return v ? db::SqlValue(*v) : db::SqlValue(std::monostate{});
    };
    // One row per file: a later probe replaces every column of the earlier one. Unknown dimensions
    // and a missing thumb key are stored as NULL.
    auto r = conn.execute(
        "INSERT INTO walk_file_artwork (file_id, source, mime_type, hash, dimensions_w, dimensions_h, "
        "thumb_key, "
        "artwork_file_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(file_id) DO UPDATE SET source = excluded.source, mime_type = excluded.mime_type, "
        "hash = excluded.hash, dimensions_w = excluded.dimensions_w, dimensions_h = excluded.dimensions_h, "
        "thumb_key = excluded.thumb_key, artwork_file_path = excluded.artwork_file_path, "
        "created_at = excluded.created_at",
        {file_id, p->source, p->mime_type, p->hash, opt_int(p->width), opt_int(p->height),
         p->thumb_key ? db::SqlValue(*p->thumb_key) : db::SqlValue(std::monostate{}), path,
         db::now_timestamp_text()});
    if (!r)
        VEVENT_WARN(kTarget, "walk artwork persist failed — crediting file with no-art",
                    {{"file_id", std::to_string(file_id)}, {"error", r.error().text()}});
}

// Moves the row to the new path under its old id, so tracks and other rows that refer to the file
// id stay attached. All path columns change together, path_key included, since lookups by key
// would otherwise still find the old place.
db::SqlStatus relink_file_folder(db::Database& conn, std::int64_t file_id, std::int64_t folder_id,
                                 const PreparedScanFile& f, std::string_view now) {
    auto r = conn.execute(
        "UPDATE files SET folder_id = ?2, absolute_path = ?3, path_key = ?4, relative_path = ?5, file_name = "
        "?6, "
        "extension = ?7, size_bytes = ?8, modified_at = ?9, status = 'present', last_scanned_at = ?10, "
        "updated_at = ?10, error_message = NULL WHERE id = ?1",
        {file_id, folder_id, f.absolute_path, db::path_key_for(f.absolute_path), f.relative_path, f.file_name,
         f.extension, f.size, f.modified_at, std::string(now)});
    if (!r) return std::unexpected(r.error());
    // The file's tracks may have been marked missing along with it; a file without tracks updates
    // no row, which is no error.
    auto t = conn.execute("UPDATE tracks SET status = 'present', updated_at = ?2 WHERE file_id = ?1",
                          {file_id, std::string(now)});
    if (!t) return std::unexpected(t.error());
    return {};
}

// Takes a new path for a moved file when exactly one row of the folder has its size and modified
// time and is known to be gone from its old path. Returns that row's id, or none with nothing
// changed.
db::LibResult<std::optional<std::int64_t>> relink_moved_files(
    db::Database& conn, std::int64_t folder_id, const PreparedScanFile& f, std::string_view now,
    const std::unordered_set<std::string>& moved_away) {
    std::string key = db::path_key_for(f.absolute_path);
    // The path and key tests leave out the row of this very file, also when its path is spelled
    // differently but has the same key. NULL needs its own test, as a comparison with NULL is
    // never true in SQL.
    auto st = conn.prepare_cached(
        "SELECT id, absolute_path, status FROM files WHERE folder_id = ?1 AND size_bytes = ?2 AND "
        "modified_at = ?3 "
        "AND status IN ('missing', 'present') AND absolute_path <> ?4 AND (path_key IS NULL OR path_key <> "
        "?5)");
    if (!st) return db::sql_fail(st.error());
    db::SqlValue params[] = {folder_id, f.size, f.modified_at, f.absolute_path, key};
    if (auto b = st->bind_all(params); !b) return db::sql_fail(b.error());
    std::vector<std::pair<std::int64_t, std::string>> keep;
    auto rows_read = for_each_row(*st, [&](auto& row) {
        std::string status = row.text(2);
        std::string path = row.text(1);
        // A present row counts only if the move checks found its file gone; otherwise a copy that
        // kept its size and time would take over the row of an original still in place.
        if (status == "missing" || moved_away.count(path)) keep.emplace_back(row.int64(0), path);
    });
    if (!rows_read) return db::sql_fail(rows_read.error());
    // Two missing rows of 5000 bytes with the same time are ambiguous, so neither is relinked. The
    // update waits until the rows are read, so the table is not changed under the query.
    if (keep.size() != 1) return std::optional<std::int64_t>{};
    if (auto r = relink_file_folder(conn, keep[0].first, folder_id, f, now); !r)
        return db::sql_fail(r.error());
    VEVENT_DEBUG("velmora_local::scanner::content_relink", "size+mtime unique relink",
                 {{"file_id", std::to_string(keep[0].first)},
                  {"path", f.absolute_path},
                  {"reason", "size_mtime_unique"}});
    return std::optional<std::int64_t>(keep[0].first);
}

// The set mixes two kinds of text: the path key, or the absolute path for a row without one.
// Whoever looks a file up in it has to fall back the same way.
db::LibResult<SeenPathKeys> load_present_path_keys(const db::LocalLibrary& lib, std::int64_t folder_id) {
    auto conn = lib.read_conn();
    auto st = conn->prepare_cached(
        "SELECT CASE WHEN path_key IS NULL OR path_key = '' THEN absolute_path ELSE path_key END FROM files "
        "WHERE folder_id = ?1 AND status = 'present'");
    if (!st) return db::sql_fail(st.error());
    if (auto b = st->bind(1, folder_id); !b) return db::sql_fail(b.error());
    SeenPathKeys out;
    if (auto walked = for_each_row(*st, [&](auto& row) { out.insert(row.text(0)); }); !walked)
        return db::sql_fail(walked.error());
    return out;
}

// Hands over rows of every library folder and status, so callers filter for themselves.
// Directories are given as path keys without a trailing slash; one listed twice is reported twice,
// and rows without a path key are not met. The text views in DirectoryRow point into the current
// row, so `fn` must copy what it keeps.
db::SqlStatus each_row_directly_in(db::Database& conn, const std::vector<std::string>& dirs,
                                   const std::function<void(const DirectoryRow&)>& fn) {
    for (const auto& dir : dirs) {
        // Every key under "dir/" sorts between "dir/" and "dir0" ('0'
        // follows '/'), and so does every key under "dir/sub/" between
        // "dir/sub/" and "dir/sub0": a key below a subdirectory moves the
        // start past that subdirectory's keys.
        const std::string under = dir + "/";
        std::string from = under;
        // One query per subdirectory that has keys, plus a last one. For "/m/a" with "1.flac",
        // "sub/2.flac", "sub/3.flac" and "t.flac", the first pass hands over "1.flac" and stops at
        // "sub/2.flac"; the second starts at "/m/a/sub0" and hands over "t.flac", never reading
        // "sub/3.flac".
        for (bool more = true; more;) {
            more = false;
            auto st = conn.prepare_cached(
                "SELECT id, folder_id, path_key, status, size_bytes, modified_at FROM files WHERE path_key "
                ">= "
                "?1 AND path_key < ?2 AND path_key <> ?3 ORDER BY path_key");
            if (!st) return std::unexpected(st.error());
            // Only the lower bound moves between passes; the upper one stays at the end of the
            // directory.
            const db::SqlValue params[] = {from, dir + "0", under};
            if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
            auto walked = for_each_row(*st, [&](auto& row) {
                const std::string_view key = row.text_view(2);
                // The search starts after "dir/", so a slash found there means the key lies in a
                // subdirectory.
                if (const auto slash = key.find('/', under.size()); slash != std::string_view::npos) {
                    from = std::string(key.substr(0, slash)) + "0";
                    more = true;
                    // Ends this pass; the new start sorts after the key just read, so each pass
                    // moves forward and the loop ends.
                    return false;
                }
                fn(DirectoryRow{row.int64(0), row.int64(1), key, row.text_view(3), row.int64(4),
                                row.text_view(5)});
                return true;
            });
            // An error ends the whole run, though `fn` has already been given the rows before it.
            if (!walked) return walked;
        }
    }
    return {};
}

}  // namespace velmora::engine::scanner
