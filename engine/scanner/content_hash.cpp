/*
 * Turns a file id or path into a catalog row, hashes that file's content and either stores the
 * digest or returns it for the caller to store. Both job variants work in the same order: look the
 * row up under a connection, release it, hash, and stop at the first error. The remaining
 * functions are short catalog operations: one inserts a finished scan run, another recognises runs
 * of that shape, and two answer lookups about a folder and an album.
 */
#include "engine/scanner/content_hash.hpp"

#include "core/hash.hpp"
#include "engine/db/path_key.hpp"
#include "engine/scanner/io_helpers.hpp"

namespace velmora::engine::scanner {

namespace {

struct Resolved {
    std::int64_t id = 0;
    std::string path;
};

// The id wins when both are given, and the path is then ignored. A lookup that matches no row is
// an error, so a caller with a value always has an existing file id.
db::LibResult<Resolved> resolve(db::Database& conn, std::optional<std::int64_t> file_id,
                                const std::optional<std::string>& file_path) {
    if (file_id) {
        auto st = conn.prepare_cached("SELECT absolute_path FROM files WHERE id = ?1");
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, *file_id); !b) return db::sql_fail(b.error());
        auto path = one_row(*st, [](auto& row) { return row.text(0); });
        if (!path) return db::sql_fail(path.error());
        if (!*path) return db::sql_fail(db::SqliteError{0, db::kNoRowsText});
        return Resolved{*file_id, db::to_native_separators(**path)};
    }
    if (file_path) {
        std::string native = db::to_native_separators(*file_path);
        std::string key = db::path_key_for(native);
        // A row may match by key or by its stored path, which also finds rows whose path_key is
        // NULL. Key matches sort first, then the lowest id, so the result is deterministic when
        // several rows match.
        auto st = conn.prepare_cached(
            "SELECT id FROM files WHERE path_key = ?1 OR (path_key IS NULL AND absolute_path = ?2) "
            "OR absolute_path = ?2 ORDER BY CASE WHEN path_key = ?1 THEN 0 ELSE 1 END, id LIMIT 1");
        if (!st) return db::sql_fail(st.error());
        if (auto b = st->bind(1, key); !b) return db::sql_fail(b.error());
        if (auto b = st->bind(2, native); !b) return db::sql_fail(b.error());
        auto id = one_row(*st, [](auto& row) { return row.int64(0); });
        if (!id) return db::sql_fail(id.error());
        if (!*id) return db::sql_fail(db::SqliteError{0, db::kNoRowsText});
        // The path returned is the caller's own in native separators, not the spelling stored in
        // the row.
        return Resolved{**id, native};
    }
    return db::lib_fail({db::LibraryError::InvalidPath{kMissingHashJobFile}});
}

}  // namespace

db::LibResult<std::string> hash_file_content(const IoHelpers& io, const std::string& path,
                                             const ScannerTimings& t) {
    auto r = hash_io_file(io, path, t.hash);
    if (!r) {
        // The timeout is carried as a flag in the Io error, so callers can tell a slow read from a
        // failed one without parsing the message.
        const bool timed_out = r.error().code == kIoTimedOutCode;
        return db::lib_fail({db::LibraryError::Io{path, std::move(r.error().message), 0, timed_out}});
    }
    return core::to_hex(*r);
}

// Also moves updated_at. An id that matches no row updates nothing and still returns success.
db::LibStatus persist_content_hash(db::Database& conn, std::int64_t file_id, const std::string& hash) {
    auto r = conn.execute("UPDATE files SET content_hash = ?2, updated_at = ?3 WHERE id = ?1",
                          {file_id, hash, db::now_timestamp_text()});
    if (!r) return db::sql_fail(r.error());
    return {};
}

db::LibStatus run_hash_file_job(const db::LocalLibrary& lib, const IoHelpers& io,
                                std::optional<std::int64_t> file_id, std::optional<std::string> file_path,
                                const ScannerTimings& t) {
    // The lambda ends the connection's hold as soon as the row is resolved; held any longer, it
    // would span the whole hash.
    db::LibResult<Resolved> file = [&] {
        auto conn = lib.write_conn();
        return resolve(conn.conn(), file_id, file_path);
    }();
    if (!file) return std::unexpected(file.error());
    auto hash = hash_file_content(io, file->path, t);
    if (!hash) return std::unexpected(hash.error());
    auto conn = lib.write_conn();
    return persist_content_hash(conn.conn(), file->id, *hash);
}

// Needs only a read connection because it writes nothing: the caller passes the returned id and
// hash to persist_content_hash under its own write connection.
db::LibResult<HashFileResult> run_hash_file_job_parallel(const db::LocalLibrary& lib, const IoHelpers& io,
                                                         std::optional<std::int64_t> file_id,
                                                         std::optional<std::string> file_path,
                                                         const ScannerTimings& t) {
    db::LibResult<Resolved> file = [&] {
        auto conn = lib.read_conn();
        return resolve(*conn, file_id, file_path);
    }();
    if (!file) return std::unexpected(file.error());
    auto hash = hash_file_content(io, file->path, t);
    if (!hash) return std::unexpected(hash.error());
    return HashFileResult{file->id, file->path, *hash};
}

db::LibResult<db::ScanRunRecord> record_scan_run(const db::LocalLibrary& lib, std::int64_t folder_id,
                                                 std::int64_t present_count) {
    std::string now = db::now_timestamp_text();
    std::int64_t id = 0;
    {
        // The row id is read under the same hold as the insert, before another insert on this
        // connection could replace it. The block then releases the connection ahead of the
        // read-back below.
        auto conn = lib.write_conn();
        // ?2 fills both timestamps and ?3 both counts: a present_count of 120 stores 120 found and
        // 120 skipped, with zeros elsewhere. is_unchanged_source_run tests for this pattern, so
        // change the two together.
        auto r = conn->execute(
            "INSERT INTO scan_runs (folder_id, started_at, finished_at, status, files_found, files_added, "
            "files_updated, files_skipped, files_failed, files_removed, dirs_skipped) "
            "VALUES (?1, ?2, ?2, 'complete', ?3, 0, 0, ?3, 0, 0, 0)",
            {folder_id, now, present_count});
        if (!r) return db::sql_fail(r.error());
        id = conn->last_insert_rowid();
    }
    auto run = lib.scan_run(id);
    if (!run) return std::unexpected(run.error());
    if (!*run) return db::lib_fail({db::LibraryError::NotFound{"scan run", id}});
    return **run;
}

// Judges by the stored values alone, so a run over an empty folder qualifies too (0 found, 0
// skipped) if its two timestamps are equal. An unfinished run has no finished_at and never does.
bool is_unchanged_source_run(const db::ScanRunRecord& r) {
    return r.status == "complete" && r.finished_at && *r.finished_at == r.started_at && r.files_added == 0 &&
           r.files_updated == 0 && r.files_removed == 0 && r.files_failed == 0 &&
           r.files_found == r.files_skipped;
}

db::LibResult<std::optional<std::string>> folder_path(const db::LocalLibrary& lib, std::int64_t folder_id) {
    auto conn = lib.read_conn();
    auto r = conn->query_value("SELECT path FROM folders WHERE id = ?1", {folder_id});
    if (!r) return db::sql_fail(r.error());
    // An unknown folder or a path that is not text gives an empty optional, not an error.
    if (!*r || !std::holds_alternative<std::string>(**r)) return std::optional<std::string>{};
    return std::optional<std::string>(std::get<std::string>(**r));
}

db::LibResult<bool> album_has_local_artwork(const db::LocalLibrary& lib, std::int64_t album_id) {
    auto conn = lib.read_conn();
    // The inner join drops albums without an artwork row, so those and unknown album ids yield 0,
    // hence false.
    auto r = conn->query_int(
        "SELECT EXISTS (SELECT 1 FROM albums a JOIN artwork w ON w.id = a.artwork_id "
        "WHERE a.id = ?1 AND w.source IN ('embedded', 'folder'))",
        {album_id});
    if (!r) return db::sql_fail(r.error());
    return *r != 0;
}

}  // namespace velmora::engine::scanner
