#pragma once
// Thin RAII layer over SQLite that keeps SQLite's own error texts.
// A Database is used by one thread at a time (the facade's connection mutexes
// see to that); Statements borrow their Database and must not outlive it.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::engine::db {

// An SQLite failure: the primary/extended result code and the text SQLite
// gave (or the wrapper's own text for misuse such as a missing row).
struct SqliteError {
    int code = 0;
    std::string message;
    const std::string& text() const noexcept { return message; }
    bool is_busy() const noexcept;
    // SQLITE_CONSTRAINT_UNIQUE: a row repeats a UNIQUE column's value.
    bool is_unique_violation() const noexcept;
    // The snake_case code of the failure: "sqlite_<primary result code>"
    // ("sqlite_busy", "sqlite_locked", ...), or kNoRowsCode for the
    // wrapper's missing row (a failure that carries SQLITE_OK or SQLITE_DONE).
    std::string code_name() const;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;
using SqlStatus = std::expected<void, SqliteError>;

inline constexpr const char* kNoRowsText = "Query returned no rows";
inline constexpr std::string_view kNoRowsCode = "no_rows";
inline constexpr std::string_view kSqliteBusyCode = "sqlite_busy";
inline constexpr std::string_view kSqliteLockedCode = "sqlite_locked";
// UNIQUE, FOREIGN KEY, NOT NULL and CHECK failures alike.
inline constexpr std::string_view kSqliteConstraintCode = "sqlite_constraint";
// The wrapper's missing row.
inline SqliteError no_rows_error() {
    return SqliteError{0, kNoRowsText};
}

// A bound or read value.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

class Statement;
class CachedStatement;

class Database {
  public:
    enum OpenFlags : int {
        kReadOnly = 0x1,
        kReadWrite = 0x2,
        kCreate = 0x4,
        kUri = 0x40,
        kNoMutex = 0x8000,
    };
    static SqlResult<Database> open(const std::string& path, int flags);
    // Whether a statement's rollback journal stays in memory in one piece up
    // to several megabytes when temporary storage is on file (set before
    // SQLite started; false when something started it first).
    static bool statement_journals_held_in_memory() noexcept;

    Database() = default;
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    bool is_open() const noexcept { return db_ != nullptr; }
    void close() noexcept;
    sqlite3* raw() const noexcept { return db_; }

    // Runs a batch of statements (no parameters).
    SqlStatus execute_batch(std::string_view sql);
    // Prepares one statement.
    SqlResult<Statement> prepare(std::string_view sql);
    // Prepares through the connection's statement cache: the statement is
    // reset and kept for the next caller of the same text when the handle
    // goes. Handles must not outlive the Database or a move of it.
    SqlResult<CachedStatement> prepare_cached(std::string_view sql);
    // Prepares, binds, steps to completion; the number of rows changed.
    SqlResult<std::int64_t> execute(std::string_view sql, std::span<const SqlValue> params = {});
    SqlResult<std::int64_t> execute(std::string_view sql, std::initializer_list<SqlValue> params);
    // First column of the first row; std::nullopt when there is no row.
    SqlResult<std::optional<SqlValue>> query_value(std::string_view sql,
                                                   std::initializer_list<SqlValue> params = {});
    // First column of the first row as integer (kNoRowsText when no row).
    SqlResult<std::int64_t> query_int(std::string_view sql, std::initializer_list<SqlValue> params = {});

    std::int64_t last_insert_rowid() const noexcept;
    // Rows inserted, updated or deleted by this connection since it opened.
    std::int64_t total_changes() const noexcept;
    bool in_transaction() const noexcept;
    SqlStatus set_busy_timeout(int ms);
    // Installs a handler (count of earlier calls -> retry?); an empty function
    // removes it. Replaces any busy timeout while installed.
    SqlStatus set_busy_handler(std::function<bool(int)> handler);

    SqliteError last_error() const;

  private:
    friend class CachedStatement;
    explicit Database(sqlite3* db) : db_(db) {}
    void give_back(sqlite3_stmt** slot, sqlite3_stmt* st) noexcept;
    sqlite3* db_ = nullptr;
    // One slot per statement text, kept for the connection's life; a null
    // slot is checked out. Taking and returning a statement moves no key.
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
    std::unique_ptr<std::function<bool(int)>> busy_handler_;
};

class Statement {
  public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    SqlStatus bind(int index, const SqlValue& v);
    // Binds a text without copying it: it must outlive every step of this
    // binding (until the statement is re-bound, reset or goes back to its cache).
    SqlStatus bind_text_borrowed(int index, std::string_view text);
    SqlStatus bind_all(std::span<const SqlValue> params);
    int parameter_count() const noexcept;
    // true when a row is ready, false when done.
    SqlResult<bool> step();
    SqlStatus reset();

    bool is_null(int col) const noexcept;
    std::int64_t int64(int col) const noexcept;
    double real(int col) const noexcept;
    std::string text(int col) const;
    // The column's text without a copy; valid until the next step or reset.
    std::string_view text_view(int col) const noexcept;
    std::optional<std::int64_t> opt_int64(int col) const noexcept;
    std::optional<std::string> opt_text(int col) const;
    // The column as stored: NULL, integer, real, or else its text.
    SqlValue value(int col) const;
    // Required column: a NULL gives SQLite-style column type error.
    SqlResult<std::int64_t> req_int64(int col) const;
    SqlResult<std::string> req_text(int col) const;
    int column_count() const noexcept;

  protected:
    friend class Database;
    friend class CachedStatement;
    friend SqlResult<std::int64_t> changes(Statement& st);
    Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    // Binds texts without copying them: the values must outlive the run of
    // the statement (the one-call helpers of Database, whose parameters do).
    SqlStatus bind_all_borrowed(std::span<const SqlValue> params);
    SqlStatus bind_value(int index, const SqlValue& v, bool borrow);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

// A Statement that goes back to its connection's cache when destroyed.
class CachedStatement : public Statement {
  public:
    CachedStatement(CachedStatement&& o) noexcept
        : Statement(std::move(o)),
          owner_(std::exchange(o.owner_, nullptr)),
          slot_(std::exchange(o.slot_, nullptr)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

  private:
    friend class Database;
    // Without an owner the statement is not kept (the Statement finalizes it).
    CachedStatement(Database* owner, sqlite3_stmt** slot, Statement st)
        : Statement(std::move(st)), owner_(owner), slot_(slot) {}
    Database* owner_;
    sqlite3_stmt** slot_;
};

// A transaction: deferred (the connection's default) or immediate (the write
// lock taken at BEGIN, so a stale read snapshot can never block the upgrade).
// Dropping it uncommitted (an error return, an exception) rolls it back. Not
// nestable; use a Savepoint inside one.
class Transaction {
  public:
    enum class Mode { Deferred, Immediate };
    static SqlResult<Transaction> begin(Database& db, Mode mode = Mode::Deferred);
    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    // A failed COMMIT rolls back what is left of the transaction.
    SqlStatus commit();
    // Rolls back now; a no-op once finished.
    void rollback() noexcept;
    Database& db() const noexcept { return *db_; }

  private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_ = nullptr;
};

// A named savepoint. release() keeps its changes; dropping it unreleased
// (an error return, an exception) rolls back to it and releases it, so the
// enclosing transaction goes on without its changes. `name` must be a plain
// SQL identifier chosen by the caller, never outside input.
class Savepoint {
  public:
    static SqlResult<Savepoint> begin(Database& db, std::string_view name);
    Savepoint(Savepoint&& o) noexcept : db_(std::exchange(o.db_, nullptr)), name_(std::move(o.name_)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    // A failed RELEASE rolls back to the savepoint and releases it.
    SqlStatus release();
    void rollback() noexcept;

  private:
    Savepoint(Database& db, std::string name) : db_(&db), name_(std::move(name)) {}
    Database* db_ = nullptr;
    std::string name_;
};

// Steps `st` to its end, calling `fn(st)` with each row ready. `fn` returns
// nothing, or a bool (false stops early), or an SqlStatus (an error stops and
// is returned). The one way callers walk rows: no call site writes the loop.
template <class Stmt, class Fn>
SqlStatus for_each_row(Stmt& st, Fn&& fn) {
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        using R = decltype(fn(st));
        if constexpr (std::is_void_v<R>) {
            fn(st);
        } else if constexpr (std::is_same_v<R, bool>) {
            if (!fn(st)) return {};
        } else {
            if (auto r = fn(st); !r) return std::unexpected(r.error());
        }
    }
}

// Steps `st` once: `fn(st)`'s value when a row came, std::nullopt when none.
template <class Stmt, class Fn>
auto one_row(Stmt& st, Fn&& fn) -> SqlResult<std::optional<decltype(fn(st))>> {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<decltype(fn(st))>{};
    return std::optional<decltype(fn(st))>{fn(st)};
}

// Steps a writing statement to its end: the rows it changed.
SqlResult<std::int64_t> changes(Statement& st);

// A statement that writes several rows: rows go in groups of 16, 8, 4, 2 or
// 1, so that five statement texts cover any count and a run of rows pays a
// statement's own cost (cursors, statement journal, triggers' tables) once
// per group.
class RowGroupTexts {
  public:
    static constexpr std::size_t kLargest = 16;
    // `text(n)`: the statement for n rows.
    explicit RowGroupTexts(const std::function<std::string(std::size_t)>& text);
    // The size of the next group when `left` rows remain (none left: 0).
    static std::size_t next_group(std::size_t left) noexcept;
    // The text for a group of next_group's size.
    const std::string& text(std::size_t group) const;
    // The statement over `n` items, a group at a time: `bind(st, item,
    // slot)` binds one item's values at its slot of the group; `row(st)`
    // takes each row the statement gives back.
    template <class Bind, class Row>
    SqlStatus write(Database& conn, std::size_t n, Bind bind, Row row) const {
        for (std::size_t base = 0; base < n;) {
            const std::size_t k = next_group(n - base);
            auto st = conn.prepare_cached(text(k));
            if (!st) return std::unexpected(st.error());
            for (std::size_t i = 0; i < k; ++i)
                if (auto b = bind(*st, base + i, i); !b) return b;
            if (auto r = for_each_row(*st, row); !r) return r;
            base += k;
        }
        return {};
    }
    template <class Bind>
    SqlStatus write(Database& conn, std::size_t n, Bind bind) const {
        return write(conn, n, bind, [](CachedStatement&) {});
    }

  private:
    std::array<std::string, 5> texts_;
};

// Numbered placeholders "?1, ?2, ?3" for an IN list of n values bound from
// parameter `first` on; numbered so that they never shift other parameters.
std::string placeholders(std::size_t n, std::size_t first = 1);

// Integers as one JSON array text, "[1,2,3]", for a single parameter read by
// json_each: one statement text for any count, which a connection keeps
// compiled.
std::string json_int_array(std::span<const std::int64_t> values);

// The first column of every row, as integers, in the order returned.
SqlResult<std::vector<std::int64_t>> query_int_column(Database& db, std::string_view sql,
                                                      std::span<const SqlValue> params = {});

// PRAGMA data_version of `db`: it moves with every commit of another
// connection (never with the connection's own); none when it cannot be read.
std::optional<std::int64_t> data_version(Database& db);

}  // namespace velmora::engine::db
