/*
 * Keeps the scanner's file index in SQLite. Opening creates the folder, sets up the connection and
 * then the schema; a recovery wrapper deletes and recreates the file when the failure was
 * corruption. Both kinds of write share one routine that runs a statement many times in a single
 * transaction. Writes and lookups take the same mutex because they share one connection and its
 * cached statements. SQLite errors are reduced to their primary code, on which the choice to
 * recover rests.
 */
#include "library/scan/library_index_db.hpp"

#include <sqlite3.h>

#include <system_error>

#include "core/log.hpp"

namespace velmora::library {
namespace {

namespace db = engine::db;

constexpr const char* kTarget = "velmora_connector_core::library_index";

// Runs at every open, so each statement must be harmless when its object already exists. The
// primary key on file_path is what the upsert's conflict clause and the lookup rely on.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS schema_version ( version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL );
CREATE TABLE IF NOT EXISTS file_index ( file_path TEXT PRIMARY KEY NOT NULL, source_id TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL, size_bytes INTEGER NOT NULL, last_scanned_at INTEGER NOT NULL,
  scan_run_id TEXT NOT NULL );
CREATE INDEX IF NOT EXISTS idx_file_index_source ON file_index(source_id);
CREATE INDEX IF NOT EXISTS idx_file_index_scan_run ON file_index(source_id, scan_run_id);
)";

// A known path is updated in place, its source_id included, so a file now reached through another
// source keeps a single row. The placeholders follow the order of values built in upsert_batch.
constexpr const char* kUpsert =
    "INSERT INTO file_index (file_path, source_id, mtime_ns, size_bytes, last_scanned_at, scan_run_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(file_path) DO UPDATE SET source_id = excluded.source_id, "
    "mtime_ns = excluded.mtime_ns, size_bytes = excluded.size_bytes, last_scanned_at = "
    "excluded.last_scanned_at, "
    "scan_run_id = excluded.scan_run_id";
// Changes only the run and the time; size and modification time stay as recorded. A path with no
// row matches nothing, which SQLite does not treat as an error.
constexpr const char* kMarkSeen =
    "UPDATE file_index SET scan_run_id = ?1, last_scanned_at = ?2 WHERE file_path = ?3";
constexpr const char* kLookup =
    "SELECT file_path, source_id, mtime_ns, size_bytes, last_scanned_at, scan_run_id FROM file_index "
    "WHERE file_path = ?1";

std::int64_t unix_now_secs() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return s < 0 ? 0 : s;
}

LibraryIndexError index_error(const db::SqliteError& e) {
    // SQLite keeps the primary code in the low byte of an extended one: SQLITE_CORRUPT_INDEX, 779,
    // becomes 11, SQLITE_CORRUPT. Without the mask is_corrupt would miss such variants.
    return {LibraryIndexError::Kind::Sqlite, e.message, e.code & 0xff};
}

}  // namespace

std::string LibraryIndexError::message() const {
    return (kind == Kind::Sqlite ? "sqlite: " : "io: ") + text;
}

// Io errors never count as corrupt, nor do SQLite codes such as busy or locked, so open_or_recover
// does not delete the file for them.
bool LibraryIndexError::is_corrupt() const noexcept {
    return kind == Kind::Sqlite && (sqlite_code == SQLITE_CORRUPT || sqlite_code == SQLITE_NOTADB);
}

LibraryIndex::LibraryIndex(std::filesystem::path path, std::unique_ptr<db::Database> conn)
    : path_(std::move(path)), db_(std::move(conn)) {}

LibraryIndex::~LibraryIndex() = default;

// Stops at the first step that fails and returns its error. The half-prepared index is then
// destroyed with its connection, so a caller may delete the files afterwards.
IndexResult<std::unique_ptr<LibraryIndex>> LibraryIndex::open(const std::filesystem::path& folder,
                                                              LibraryIndexTimings timings) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(LibraryIndexError{LibraryIndexError::Kind::Io, ec.message(), 0});
    const auto path = folder / kLibraryIndexFileName;
    // kNoMutex leaves out SQLite's own locking of the connection, so every use after opening has
    // to hold m_.
    auto conn = db::Database::open(path.string(), db::Database::kReadWrite | db::Database::kCreate |
                                                      db::Database::kUri | db::Database::kNoMutex);
    if (!conn) return std::unexpected(index_error(conn.error()));
    std::unique_ptr<LibraryIndex> index(
        new LibraryIndex(path, std::make_unique<db::Database>(std::move(*conn))));
    (void)index->db_->set_busy_timeout(static_cast<int>(timings.busy_timeout.count()));
    // WAL mode is stored in the database file, but the other three settings belong to the
    // connection and must be repeated at each open.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                               "PRAGMA foreign_keys = ON", "PRAGMA temp_store = MEMORY"})
        if (auto st = index->db_->execute_batch(pragma); !st) return std::unexpected(index_error(st.error()));
    if (auto st = index->migrate(); !st) return std::unexpected(st.error());
    return index;
}

// Creates the tables and stamps version 1 once. There is no transaction around the steps, but each
// can be repeated: a run cut short before the stamp is completed by the next open, and OR IGNORE
// covers another connection stamping first.
IndexResult<void> LibraryIndex::migrate() {
    if (auto st = db_->execute_batch(kSchema); !st) return std::unexpected(index_error(st.error()));
    auto count = db_->query_int("SELECT COUNT(*) FROM schema_version WHERE version = ?1", {std::int64_t{1}});
    if (!count) return std::unexpected(index_error(count.error()));
    if (*count >= 1) return {};
    if (auto r = db_->execute("INSERT OR IGNORE INTO schema_version (version, applied_at) VALUES (?1, ?2)",
                              {std::int64_t{1}, unix_now_secs()});
        !r)
        return std::unexpected(index_error(r.error()));
    return {};
}

// Never reports an error to the caller: null means that this scan has to do without the index.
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
    std::error_code ec;
    // The WAL and shared-memory files belong to the damaged database and must go with it. Results
    // of the removal are not examined; the second open decides whether recovery worked.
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

// Holds the mutex for the whole batch, so params must not call back into this index: the mutex is
// not recursive. Any failure returns before the commit is reached.
IndexResult<void> LibraryIndex::write_batch(
    const char* sql, std::size_t count, const std::function<std::vector<db::SqlValue>(std::size_t)>& params) {
    std::lock_guard lk(m_);
    // One transaction for all rows means one commit instead of one per file, which dominates the
    // cost of many small writes.
    auto txn = db::Transaction::begin(*db_);
    if (!txn) return std::unexpected(index_error(txn.error()));
    auto st = db_->prepare_cached(sql);
    if (!st) return std::unexpected(index_error(st.error()));
    for (std::size_t i = 0; i < count; ++i) {
        const auto values = params(i);
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // comes before each binding. It also covers a cached statement left over from an earlier
        // use.
        if (auto r = st->reset(); !r) return std::unexpected(index_error(r.error()));
        if (auto b = st->bind_all(values); !b) return std::unexpected(index_error(b.error()));
        if (auto r = changes(*st); !r) return std::unexpected(index_error(r.error()));
    }
    (void)st->reset();
    // SQLite will not commit while a write statement is still pending, hence the reset just above.
    if (auto c = txn->commit(); !c) return std::unexpected(index_error(c.error()));
    return {};
}

IndexResult<void> LibraryIndex::upsert_batch(std::span<const FileIndexRow> rows) {
    // An empty batch returns without taking the lock or opening a transaction.
    if (rows.empty()) return {};
    return write_batch(kUpsert, rows.size(), [&](std::size_t i) {
        const auto& r = rows[i];
        return std::vector<db::SqlValue>{r.file_path,  r.source_id,       r.mtime_ns,
                                         r.size_bytes, r.last_scanned_at, r.scan_run_id};
    });
}

IndexResult<void> LibraryIndex::mark_seen(const std::string& scan_run_id,
                                          std::span<const std::string> paths) {
    if (paths.empty()) return {};
    // Read once, so all paths of the batch carry the same time.
    const std::int64_t now = unix_now_secs();
    return write_batch(kMarkSeen, paths.size(), [&](std::size_t i) {
        return std::vector<db::SqlValue>{scan_run_id, now, paths[i]};
    });
}

// An unknown path is a success holding no row; an unexpected result means the query itself failed.
IndexResult<std::optional<FileIndexRow>> LibraryIndex::lookup(const std::string& file_path) {
    std::lock_guard lk(m_);
    auto st = db_->prepare_cached(kLookup);
    if (!st) return std::unexpected(index_error(st.error()));
    if (auto b = st->bind(1, file_path); !b) return std::unexpected(index_error(b.error()));
    // Columns count from 0 in the order of kLookup's SELECT list, while the bound parameter above
    // counts from 1. Reordering the query means reordering these reads.
    auto found = one_row(*st, [](auto& row) {
        return FileIndexRow{row.text(0), row.text(1), row.int64(2), row.int64(3), row.int64(4), row.text(5)};
    });
    if (!found) return std::unexpected(index_error(found.error()));
    return std::move(*found);
}

}  // namespace velmora::library
