/*
 * Keeps one row per file path in a SQLite database, with the file's mtime, its size and the scan
 * run that last saw it. open_or_recover calls open, which creates the folder, sets the connection
 * up and runs migrate; a corrupt database is deleted and opened afresh once. Writes go through
 * write_batch as one transaction, while lookup reads a single row. Three prepared statements,
 * compiled on first use, share the connection, so m_ is held whenever they run.
 */
#include "library/library_index_db.hpp"

#include <sqlite3.h>

#include <system_error>

#include "core/log.hpp"

namespace velmora::library {
namespace {

constexpr const char* kTarget = "velmora_connector_core::library_index";

// Runs at every open, hence IF NOT EXISTS throughout. An existing table is left as it is, so a
// column changed here does not reach databases already on disk.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS schema_version ( version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL );
CREATE TABLE IF NOT EXISTS file_index ( file_path TEXT PRIMARY KEY NOT NULL, source_id TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL, size_bytes INTEGER NOT NULL, last_scanned_at INTEGER NOT NULL,
  scan_run_id TEXT NOT NULL );
CREATE INDEX IF NOT EXISTS idx_file_index_source ON file_index(source_id);
CREATE INDEX IF NOT EXISTS idx_file_index_scan_run ON file_index(source_id, scan_run_id);
)";

// file_path is the conflict key: a path found again under another source_id moves to that source
// instead of gaining a second row.
constexpr const char* kUpsert =
    "INSERT INTO file_index (file_path, source_id, mtime_ns, size_bytes, last_scanned_at, scan_run_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(file_path) DO UPDATE SET source_id = excluded.source_id, "
    "mtime_ns = excluded.mtime_ns, size_bytes = excluded.size_bytes, last_scanned_at = "
    "excluded.last_scanned_at, "
    "scan_run_id = excluded.scan_run_id";
constexpr const char* kMarkSeen =
    "UPDATE file_index SET scan_run_id = ?1, last_scanned_at = ?2 WHERE file_path = ?3";
constexpr const char* kLookup =
    "SELECT file_path, source_id, mtime_ns, size_bytes, last_scanned_at, scan_run_id FROM file_index "
    "WHERE file_path = ?1";

std::int64_t unix_now_secs() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s < 0 ? 0 : s;
}

// Must run before another call on db replaces its error text. The mask turns an extended code into
// the primary one that is_corrupt compares: 267 (SQLITE_CORRUPT_VTAB) & 0xff is 11,
// SQLITE_CORRUPT.
LibraryIndexError db_error(sqlite3* db, int rc) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return {LibraryIndexError::Kind::Sqlite, std::move(text), rc & 0xff};
}

IndexResult<void> exec(sqlite3* db, const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(db, rc));
    return {};
}

// Hands back the statement kept in slot, ready for binding; the caller holds m_. A failed prepare
// leaves slot null, so the next call tries again.
IndexResult<sqlite3_stmt*> cached(sqlite3* db, sqlite3_stmt*& slot, const char* sql) {
    if (!slot) {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
        if (rc != SQLITE_OK) {
            slot = nullptr;
            return std::unexpected(db_error(db, rc));
        }
    }
    // sqlite3_reset keeps the old bindings, so they are cleared separately. Its result is ignored
    // because it repeats the error of the previous step.
    sqlite3_reset(slot);
    sqlite3_clear_bindings(slot);
    return slot;
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

}  // namespace

std::string LibraryIndexError::message() const {
    return (kind == Kind::Sqlite ? "sqlite: " : "io: ") + text;
}

// Decides whether open_or_recover may delete the database. A busy one gives false and is kept.
bool LibraryIndexError::is_corrupt() const noexcept {
    return kind == Kind::Sqlite && (sqlite_code == SQLITE_CORRUPT || sqlite_code == SQLITE_NOTADB);
}

LibraryIndex::~LibraryIndex() {
    // Finalizing null does nothing, so statements never used need no check. They go before the
    // connection, which sqlite3_close_v2 would otherwise keep alive behind them.
    sqlite3_finalize(upsert_);
    sqlite3_finalize(mark_);
    sqlite3_finalize(lookup_);
    sqlite3_close_v2(db_);
}

IndexResult<std::unique_ptr<LibraryIndex>> LibraryIndex::open(const std::filesystem::path& folder,
                                                              LibraryIndexTimings timings) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(LibraryIndexError{LibraryIndexError::Kind::Io, ec.message(), 0});
    const auto path = folder / kLibraryIndexFileName;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
        auto err = db_error(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    // From here index owns db, and every early return below closes it through the destructor.
    std::unique_ptr<LibraryIndex> index(new LibraryIndex(path, db));
    sqlite3_busy_timeout(db, static_cast<int>(timings.busy_timeout.count()));
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                               "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY"})
        if (auto st = exec(db, pragma); !st) return std::unexpected(st.error());
    if (auto st = index->migrate(); !st) return std::unexpected(st.error());
    return index;
}

IndexResult<void> LibraryIndex::migrate() {
    if (auto st = exec(db_, kSchema); !st) return st;
    sqlite3_stmt* q = nullptr;
    int rc =
        sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM schema_version WHERE version = ?1", -1, &q, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
    sqlite3_bind_int64(q, 1, 1);
    rc = sqlite3_step(q);
    const std::int64_t count = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_finalize(q);
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db_, rc));
    if (count >= 1) return {};
    // OR IGNORE covers two processes that both counted 0: the second insert changes nothing and
    // still ends with SQLITE_DONE.
    rc = sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?1, ?2)",
                            -1, &q, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
    sqlite3_bind_int64(q, 1, 1);
    sqlite3_bind_int64(q, 2, unix_now_secs());
    rc = sqlite3_step(q);
    sqlite3_finalize(q);
    if (rc != SQLITE_DONE) return std::unexpected(db_error(db_, rc));
    return {};
}

std::unique_ptr<LibraryIndex> LibraryIndex::open_or_recover(const std::filesystem::path& folder,
                                                            LibraryIndexTimings timings) {
    auto first = open(folder, timings);
    if (first) return std::move(*first);
    VLOG_WARN(kTarget, "[LibraryIndex] open failed: {}. Attempting recovery.", first.error().message());
    // A locked or unreachable index still holds good rows: scan without it
    // this time rather than forget every file.
    if (!first.error().is_corrupt()) {
        VLOG_ERROR(kTarget, "[LibraryIndex] recovery failed: {}. Falling back to full scans.",
                   first.error().message());
        return nullptr;
    }
    // The failed open has already closed its connection. The -wal and -shm files go too, since a
    // leftover log belongs to the deleted database. Removal errors are not checked here: the
    // second open decides the outcome.
    std::error_code ec;
    for (const char* name : {"library_index.db", "library_index.db-wal", "library_index.db-shm"})
        std::filesystem::remove(folder / name, ec);
    auto second = open(folder, timings);
    if (!second) {
        VLOG_ERROR(kTarget, "[LibraryIndex] recovery failed: {}. Falling back to full scans.",
                   second.error().message());
        return nullptr;
    }
    VLOG_INFO(kTarget, "[LibraryIndex] recovery succeeded — fresh index created.");
    return std::move(*second);
}

// Writes all count rows or none. bind is called once per row with its index and must set every
// parameter, as an unset one is NULL.
IndexResult<void> LibraryIndex::write_batch(const char* sql, sqlite3_stmt*& slot, std::size_t count,
                                            const std::function<void(sqlite3_stmt*, std::size_t)>& bind) {
    std::lock_guard lk(m_);
    if (auto st = exec(db_, "BEGIN DEFERRED"); !st) return st;
    auto fail = [&](LibraryIndexError e) -> IndexResult<void> {
        // On some errors, such as a full disk, SQLite may have rolled back by itself; autocommit
        // is then on again and another ROLLBACK would fail.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(std::move(e));
    };
    auto st = cached(db_, slot, sql);
    if (!st) return fail(st.error());
    for (std::size_t i = 0; i < count; ++i) {
        sqlite3_reset(*st);
        sqlite3_clear_bindings(*st);
        bind(*st, i);
        const int rc = sqlite3_step(*st);
        if (rc != SQLITE_DONE) {
            auto err = db_error(db_, rc);
            sqlite3_reset(*st);
            return fail(std::move(err));
        }
    }
    sqlite3_reset(*st);
    // A busy COMMIT leaves the transaction open; without the rollback in fail the next BEGIN would
    // be refused.
    if (auto c = exec(db_, "COMMIT"); !c) return fail(c.error());
    return {};
}

// With the same path twice in rows, the later one wins.
IndexResult<void> LibraryIndex::upsert_batch(std::span<const FileIndexRow> rows) {
    if (rows.empty()) return {};
    return write_batch(kUpsert, upsert_, rows.size(), [&](sqlite3_stmt* st, std::size_t i) {
        const auto& r = rows[i];
        bind_text(st, 1, r.file_path);
        bind_text(st, 2, r.source_id);
        sqlite3_bind_int64(st, 3, r.mtime_ns);
        sqlite3_bind_int64(st, 4, r.size_bytes);
        sqlite3_bind_int64(st, 5, r.last_scanned_at);
        bind_text(st, 6, r.scan_run_id);
    });
}

// A path without a row updates nothing and is no error: of three paths with one unknown, two are
// marked and the call succeeds. All share one timestamp.
IndexResult<void> LibraryIndex::mark_seen(const std::string& scan_run_id,
                                          std::span<const std::string> paths) {
    if (paths.empty()) return {};
    const std::int64_t now = unix_now_secs();
    return write_batch(kMarkSeen, mark_, paths.size(), [&](sqlite3_stmt* st, std::size_t i) {
        bind_text(st, 1, scan_run_id);
        sqlite3_bind_int64(st, 2, now);
        bind_text(st, 3, paths[i]);
    });
}

// A missing path is a success holding an empty optional, distinct from an error. file_path is the
// primary key, so one step finds all there is.
IndexResult<std::optional<FileIndexRow>> LibraryIndex::lookup(const std::string& file_path) {
    std::lock_guard lk(m_);
    auto st = cached(db_, lookup_, kLookup);
    if (!st) return std::unexpected(st.error());
    bind_text(*st, 1, file_path);
    const int rc = sqlite3_step(*st);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(*st);
        return std::optional<FileIndexRow>{};
    }
    if (rc != SQLITE_ROW) {
        auto err = db_error(db_, rc);
        sqlite3_reset(*st);
        return std::unexpected(std::move(err));
    }
    FileIndexRow row{column_text(*st, 0),          column_text(*st, 1),          sqlite3_column_int64(*st, 2),
                     sqlite3_column_int64(*st, 3), sqlite3_column_int64(*st, 4), column_text(*st, 5)};
    // The reset ends the read; the row's texts are copied out first because it invalidates
    // SQLite's pointers.
    sqlite3_reset(*st);
    return std::optional<FileIndexRow>(std::move(row));
}

}  // namespace velmora::library
