/*
 * Wraps SQLite connections, statements, transactions and savepoints in owning objects and returns
 * database failures as values with a code and a message. Opening a connection first settles
 * SQLite's process-wide settings, which cannot change once the library has started. The one-call
 * queries borrow a prepared statement from the connection's cache, bind the caller's values, step,
 * copy the result out and hand the statement back on scope exit. Column values belong to the
 * current row, so they are read between one step and the next. A transaction or savepoint that
 * goes out of scope unfinished is rolled back.
 */
#include "engine/db/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/db/journal_vfs.hpp"

namespace velmora::engine::db {

namespace {

// The connection describes only its latest failure, so its message is used only when its current
// code equals the primary part of rc. Otherwise rc itself supplies the code and SQLite's generic
// text for it. A null db takes the same fallback.
SqliteError error_of(sqlite3* db, int rc) {
    SqliteError e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    if (db && sqlite3_errcode(db) == (rc & 0xff)) {
        e.message = sqlite3_errmsg(db);
    } else {
        e.code = rc;
        e.message = sqlite3_errstr(rc);
    }
    return e;
}

// SQLite takes a plain C callback, so ctx carries the address of the std::function that
// set_busy_handler keeps alive. A result of 1 makes SQLite try the lock again; 0 lets the call
// fail as busy. n counts the earlier calls for the same lock.
int busy_trampoline(void* ctx, int n) {
    auto* fn = static_cast<std::function<bool(int)>*>(ctx);
    return (*fn)(n) ? 1 : 0;
}

}  // namespace

// The low byte of an extended code is its primary code, so variants count too:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool SqliteError::is_busy() const noexcept {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Compares the whole extended code, 2067, since the primary code 19 covers every kind of
// constraint. A primary key conflict has its own extended code and gives false here.
bool SqliteError::is_unique_violation() const noexcept {
    return code == SQLITE_CONSTRAINT_UNIQUE;
}

std::string SqliteError::code_name() const {
    // Indexed by the primary result code, SQLITE_ERROR (1) to SQLITE_NOTADB (26).
    static constexpr std::string_view kNames[] = {
        "error",    "internal",  "perm",   "abort",   "busy",       "locked",   "nomem",
        "readonly", "interrupt", "ioerr",  "corrupt", "notfound",   "full",     "cantopen",
        "protocol", "empty",     "schema", "toobig",  "constraint", "mismatch", "misuse",
        "nolfs",    "auth",      "format", "range",   "notadb"};
    // Extended codes share the name of their primary code: 2067 & 0xff is 19, and kNames[18] gives
    // "sqlite_constraint". A code past the table, such as 100, becomes "sqlite_100".
    const int primary = code & 0xff;
    // query_int reports a missing row as SQLITE_DONE, which is how that case gets the no-rows
    // name.
    if (primary == SQLITE_OK || primary == SQLITE_DONE) return std::string(kNoRowsCode);
    if (primary >= 1 && primary <= static_cast<int>(std::size(kNames)))
        return "sqlite_" + std::string(kNames[primary - 1]);
    return fmt::format("sqlite_{}", primary);
}

// Numbers the parameters from first, so a list can follow others in the same statement: n = 3 and
// first = 4 give "?4, ?5, ?6". With n = 0 the text is empty. SQLite numbers parameters from 1, so
// first must be at least 1.
std::string placeholders(std::size_t n, std::size_t first) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += fmt::format("?{}", first + i);
    }
    return out;
}

// Gives a single text that can be bound as one parameter whatever the number of values: 3 and -1
// become "[3,-1]", and an empty span becomes "[]".
std::string json_int_array(std::span<const std::int64_t> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(values[i]);
    }
    out += ']';
    return out;
}

// Slot i holds the text for 2^i rows, so the slots serve 1, 2, 4, 8 rows and so on. text() relies
// on this layout.
RowGroupTexts::RowGroupTexts(const std::function<std::string(std::size_t)>& text) {
    for (std::size_t i = 0; i < texts_.size(); ++i) texts_[i] = text(std::size_t{1} << i);
}

// Halves from the largest group until it fits into what is left. With kLargest a power of two of
// at least 4, 5 rows go as a group of 4 and then one of 1. For left = 0 the result is 0, so a loop
// that subtracts groups has to stop on its own count.
std::size_t RowGroupTexts::next_group(std::size_t left) noexcept {
    std::size_t group = kLargest;
    while (group > left) group /= 2;
    return group;
}

// Finds the first slot whose row count reaches group: 4 stops at i = 2. The text fits exactly only
// for sizes that next_group returns; 3 would also get the text for 4 rows, and anything above the
// last slot gets the last text.
const std::string& RowGroupTexts::text(std::size_t group) const {
    std::size_t i = 0;
    while ((std::size_t{1} << i) < group && i + 1 < texts_.size()) ++i;
    return texts_[i];
}

// Prepares afresh instead of using the cache and binds copies of the parameters. A NULL in the
// first column comes out as 0, as int64 converts it.
SqlResult<std::vector<std::int64_t>> query_int_column(Database& db, std::string_view sql,
                                                      std::span<const SqlValue> params) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
    std::vector<std::int64_t> out;
    if (auto r = for_each_row(*st, [&](const Statement& row) { out.push_back(row.int64(0)); }); !r)
        return std::unexpected(r.error());
    return out;
}

// SQLite changes this number when another connection commits to the database, not on this
// connection's own commits. Two values can be compared only if both came from the same connection.
// A failed query gives nullopt.
std::optional<std::int64_t> data_version(Database& db) {
    auto v = db.query_int("PRAGMA data_version");
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// The statement has to run to its end before the count is read. SQLite updates the count only for
// INSERT, UPDATE and DELETE, so after another kind of statement, such as SAVEPOINT, the number is
// still that of an earlier write.
SqlResult<std::int64_t> changes(Statement& st) {
    if (auto r = for_each_row(st, [](const Statement&) {}); !r) return std::unexpected(r.error());
    return sqlite3_changes64(st.db_);
}

namespace {

// Every write statement of a transaction that may fail part way (one with
// triggers, constraints or SQL functions, nearly all of the catalog's) keeps
// the pages it changes in a statement journal. Held in memory with temporary
// storage in memory, that journal grows by 1 KiB pieces, each allocated and
// freed again per statement: a fifth of the scan's catalog writes went to it.
// With temporary storage on file, a journal up to this size is one piece in
// memory, and only a larger one goes to a temporary file (written there
// through the journal file layer, which the unix one alone would refuse).
constexpr int kStatementJournalInMemory = 8 << 20;

// SQLite's settings for the whole process, made once; whether the statement
// journal setting took.
bool configure_once() {
    // Without memory statistics (which nothing here reads) SQLite's every
    // allocation skips a process-wide mutex that the writer, the readers and
    // the checkpointer would otherwise take turns on. Both settings can only
    // be made before SQLite starts; if something started it first, they stay
    // as they were.
    static const bool journals_in_memory = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // Has to come before sqlite3_initialize: once SQLite runs, sqlite3_config refuses and held
        // becomes false.
        const bool held =
            sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) == SQLITE_OK;
        (void)sqlite3_initialize();
        // The journal file layer is registered only if the spill size was accepted; otherwise the
        // result is false without trying. The static keeps this answer for the life of the
        // process, and threads arriving together wait for the first to finish.
        return held && register_journal_vfs();
    }();
    return journals_in_memory;
}

}  // namespace

bool Database::statement_journals_held_in_memory() noexcept {
    return configure_once();
}

SqlResult<Database> Database::open(const std::string& path, int flags) {
    int f = 0;
    if (flags & kReadOnly) f |= SQLITE_OPEN_READONLY;
    if (flags & kReadWrite) f |= SQLITE_OPEN_READWRITE;
    if (flags & kCreate) f |= SQLITE_OPEN_CREATE;
    if (flags & kUri) f |= SQLITE_OPEN_URI;
    if (flags & kNoMutex) f |= SQLITE_OPEN_NOMUTEX;
    (void)configure_once();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, f, nullptr);
    // SQLite can hand back a connection even when opening fails. It holds the error text, so the
    // error is copied out first and the connection closed after; closing a null one does nothing.
    if (rc != SQLITE_OK) {
        SqliteError e = raw ? error_of(raw, rc) : SqliteError{rc, sqlite3_errstr(rc)};
        sqlite3_close_v2(raw);
        return std::unexpected(std::move(e));
    }
    // From here return codes carry their extended part, so error_of keeps that detail even when it
    // falls back to rc. Comparing with a primary code now needs the 0xff mask.
    sqlite3_extended_result_codes(raw, 1);
    return Database(raw);
}

// The kept statements go with the connection: left behind, the old object
// would finalize them and every pooled connection would prepare afresh.
Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::exchange(o.cache_, {})),
      busy_handler_(std::move(o.busy_handler_)) {}

// Closes the current connection before taking over the other, so its kept statements are finalized
// with it. No CachedStatement may be on loan from either object at that moment, since it holds the
// address of its Database.
Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::exchange(o.cache_, {});
        // Only the owning pointer moves. The function stays at its heap address, which is the one
        // SQLite was given.
        busy_handler_ = std::move(o.busy_handler_);
    }
    return *this;
}

Database::~Database() {
    close();
}

// Can be called again without effect, which the destructor relies on after an explicit close. Kept
// statements are finalized first, because sqlite3_close_v2 puts off the real close while any
// statement of the connection is left.
void Database::close() noexcept {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    // Comes after the close because SQLite holds a raw pointer to this function.
    busy_handler_.reset();
}

SqliteError Database::last_error() const {
    if (!db_) return SqliteError{SQLITE_MISUSE, "connection is closed"};
    return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

// Runs every statement in the text, stopping at the first that fails; the effects of those before
// it stay unless a surrounding transaction is rolled back.
SqlStatus Database::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        SqliteError e{sqlite3_extended_errcode(db_), err ? err : sqlite3_errstr(rc)};
        // SQLite allocated err, so it has to be freed with sqlite3_free, and only after the error
        // has copied the text.
        sqlite3_free(err);
        return std::unexpected(std::move(e));
    }
    return {};
}

// Compiles only the first statement of the text; several at once belong in execute_batch.
SqlResult<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    // Blank text or a lone comment compiles without error but yields no statement, so it is turned
    // into an error here.
    if (!st) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
    return Statement(db_, st);
}

// Statement texts kept per connection: sized for every statement of a
// scan's write connection (walk, drain, materialisation, passes); past the
// cap each run prepares anew.
constexpr std::size_t kStatementCacheSize = 256;

// A null slot in cache_ means the statement for that text is on loan, so a nested run of the same
// SQL gets a copy of its own instead of resetting the outer one in mid-read. Nothing is evicted:
// texts stay until close, so SQL with varying literals uses up the cap.
SqlResult<CachedStatement> Database::prepare_cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && it->second)
        return CachedStatement(this, &it->second, Statement(db_, std::exchange(it->second, nullptr)));
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    // The text is in use already (a nested run), or the cache is full: this
    // copy is finalized after use.
    if (it != cache_.end() || cache_.size() >= kStatementCacheSize)
        return CachedStatement(nullptr, nullptr, std::move(*st));
    // The slot starts out empty because the new statement is on loan from the outset; give_back
    // fills it. A text that fails to compile leaves no entry.
    it = cache_.emplace(std::string(sql), nullptr).first;
    return CachedStatement(this, &it->second, std::move(*st));
}

// Resetting ends the statement's read or write, and clearing drops bindings that may point into
// the caller's memory, which can be gone by the next use.
void Database::give_back(sqlite3_stmt** slot, sqlite3_stmt* st) noexcept {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // db_ is tested first: close() empties the cache, and slot would then point into an entry that
    // no longer exists.
    if (!db_ || *slot) {
        sqlite3_finalize(st);
        return;
    }
    *slot = st;
}

// Clearing st_ before handing the handle over keeps it from being finalized a second time with
// this object. A copy without an owner is left to the ordinary finalizing.
CachedStatement::~CachedStatement() {
    if (!owner_ || !st_) return;
    owner_->give_back(slot_, std::exchange(st_, nullptr));
}

// Borrowing is enough for the parameters, as the statement is back in the cache with its bindings
// cleared before this call returns. The result is the row count as changes() reads it.
SqlResult<std::int64_t> Database::execute(std::string_view sql, std::span<const SqlValue> params) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all_borrowed(params); !b) return std::unexpected(b.error());
    return changes(*st);
}

SqlResult<std::int64_t> Database::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    return execute(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

// Tells three outcomes apart: an error, no row (an empty optional) and a NULL in the first column
// (an optional holding the null SqlValue). Rows after the first are not read.
SqlResult<std::optional<SqlValue>> Database::query_value(std::string_view sql,
                                                         std::initializer_list<SqlValue> params) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all_borrowed(std::span<const SqlValue>(params.begin(), params.size())); !b)
        return std::unexpected(b.error());
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<SqlValue>{};
    return std::optional<SqlValue>(st->value(0));
}

// Unlike query_value, treats a missing row as an error, while a NULL comes back as 0.
SqlResult<std::int64_t> Database::query_int(std::string_view sql, std::initializer_list<SqlValue> params) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all_borrowed(std::span<const SqlValue>(params.begin(), params.size())); !b)
        return std::unexpected(b.error());
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(SqliteError{SQLITE_DONE, kNoRowsText});
    return st->int64(0);
}

std::int64_t Database::last_insert_rowid() const noexcept {
    return sqlite3_last_insert_rowid(db_);
}

// Counts up over the life of the connection, so the difference between two readings tells how many
// rows were written in between.
std::int64_t Database::total_changes() const noexcept {
    return db_ ? static_cast<std::int64_t>(sqlite3_total_changes64(db_)) : 0;
}

// SQLite leaves autocommit mode on BEGIN or on an outermost SAVEPOINT, and returns to it by itself
// when some errors roll the transaction back.
bool Database::in_transaction() const noexcept {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

// SQLite has one busy handler per connection, so a timeout replaces a handler set through
// set_busy_handler, and the other way round.
SqlStatus Database::set_busy_timeout(int ms) {
    busy_handler_.reset();
    int rc = sqlite3_busy_timeout(db_, ms);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

SqlStatus Database::set_busy_handler(std::function<bool(int)> handler) {
    int rc;
    if (!handler) {
        rc = sqlite3_busy_handler(db_, nullptr, nullptr);
        busy_handler_.reset();
    } else {
        // Kept on the heap so that its address holds when the Database object is moved.
        auto fn = std::make_unique<std::function<bool(int)>>(std::move(handler));
        rc = sqlite3_busy_handler(db_, &busy_trampoline, fn.get());
        // The old function is freed only now, after SQLite has been pointed at the new one.
        busy_handler_ = std::move(fn);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (st_) sqlite3_finalize(st_);
        db_ = o.db_;
        st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (st_) sqlite3_finalize(st_);
}

SqlStatus Statement::bind(int index, const SqlValue& v) {
    return bind_value(index, v, false);
}

// The bytes must stay in place and unchanged until the parameter is bound again, reset() clears it
// or the statement is finalized. A view with a null data pointer, such as a default-made one,
// binds NULL and not an empty string.
SqlStatus Statement::bind_text_borrowed(int index, std::string_view text) {
    int rc = sqlite3_bind_text64(st_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

// Parameter indexes start at 1. With borrow set, SQLite keeps only the pointer to the text;
// otherwise it makes its own copy. Numbers are stored by value either way.
SqlStatus Statement::bind_value(int index, const SqlValue& v, bool borrow) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(st_, index);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(st_, index, *i);
    } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st_, index, *d);
    } else {
        const auto& s = std::get<std::string>(v);
        rc = sqlite3_bind_text64(st_, index, s.data(), s.size(), borrow ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

namespace {

SqlStatus bind_count_error(std::size_t got, int expected) {
    return std::unexpected(SqliteError{
        SQLITE_RANGE,
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, expected)});
}

}  // namespace

// The count is checked because SQLite would read an unbound parameter as NULL without complaint.
// SQLite reports the highest parameter number, so a statement whose only parameters are "?4, ?5,
// ?6" needs six values.
SqlStatus Statement::bind_all(std::span<const SqlValue> params) {
    int expected = sqlite3_bind_parameter_count(st_);
    if (expected != static_cast<int>(params.size())) return bind_count_error(params.size(), expected);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto b = bind_value(static_cast<int>(i) + 1, params[i], false); !b) return b;
    }
    return {};
}

SqlStatus Statement::bind_all_borrowed(std::span<const SqlValue> params) {
    int expected = sqlite3_bind_parameter_count(st_);
    if (expected != static_cast<int>(params.size())) return bind_count_error(params.size(), expected);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto b = bind_value(static_cast<int>(i) + 1, params[i], true); !b) return b;
    }
    return {};
}

int Statement::parameter_count() const noexcept {
    return sqlite3_bind_parameter_count(st_);
}

// True means a row is ready to read, false that the statement has finished. On failure the code
// and message are copied before the reset, which is itself a call on the connection.
SqlResult<bool> Statement::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    SqliteError e{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
    sqlite3_reset(st_);
    return std::unexpected(std::move(e));
}

// Clears the bindings even if the reset reports an error; afterwards a parameter reads as NULL
// until it is bound again.
SqlStatus Statement::reset() {
    int rc = sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

SqlValue Statement::value(int col) const {
    switch (sqlite3_column_type(st_, col)) {
        case SQLITE_NULL:
            return SqlValue{};
        case SQLITE_INTEGER:
            return SqlValue{int64(col)};
        case SQLITE_FLOAT:
            return SqlValue{real(col)};
        // Text and blobs both end up here, so a blob comes back as a string of its raw bytes.
        default:
            return SqlValue{text(col)};
    }
}

bool Statement::is_null(int col) const noexcept {
    return sqlite3_column_type(st_, col) == SQLITE_NULL;
}
std::int64_t Statement::int64(int col) const noexcept {
    return sqlite3_column_int64(st_, col);
}
double Statement::real(int col) const noexcept {
    return sqlite3_column_double(st_, col);
}

// The order matters: sqlite3_column_text may convert the value, and sqlite3_column_bytes then
// gives the length of the converted text. Using that length keeps embedded zero bytes.
std::string Statement::text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

// Keeps NULL apart from a stored 0, which int64 alone cannot do.
std::optional<std::int64_t> Statement::opt_int64(int col) const noexcept {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

// The view points into SQLite's own buffer and ends with the next step, a reset or the statement
// itself. Use text() for anything kept longer.
std::string_view Statement::text_view(int col) const noexcept {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

static const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

// Checks the stored type before reading, since int64 would quietly convert: a NULL would become 0
// and the text "12" would become 12. Here both are errors, as is a real 1.0.
SqlResult<std::int64_t> Statement::req_int64(int col) const {
    int t = sqlite3_column_type(st_, col);
    if (t != SQLITE_INTEGER)
        return std::unexpected(
            SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                     type_name(t), col, sqlite3_column_name(st_, col))});
    return int64(col);
}

SqlResult<std::string> Statement::req_text(int col) const {
    int t = sqlite3_column_type(st_, col);
    if (t != SQLITE_TEXT)
        return std::unexpected(
            SqliteError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                     type_name(t), col, sqlite3_column_name(st_, col))});
    return text(col);
}

int Statement::column_count() const noexcept {
    return sqlite3_column_count(st_);
}

// Immediate takes the write lock at once, so a busy database shows up here and not at the first
// write. BEGIN fails inside an open transaction; a Savepoint is the one that nests.
SqlResult<Transaction> Transaction::begin(Database& db, Mode mode) {
    if (auto r = db.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE;" : "BEGIN;"); !r)
        return std::unexpected(r.error());
    return Transaction(db);
}

// Finishes the object whatever the outcome, so a second commit is an error. If COMMIT fails and
// leaves the transaction open, as when busy, it is rolled back and the caller has to redo the
// work. The returned error is that of the COMMIT.
SqlStatus Transaction::commit() {
    Database* db = std::exchange(db_, nullptr);
    if (!db) return std::unexpected(SqliteError{21, "transaction already finished"});
    auto r = db->execute_batch("COMMIT;");
    if (!r && db->in_transaction()) (void)db->execute_batch("ROLLBACK;");
    return r;
}

void Transaction::rollback() noexcept {
    Database* db = std::exchange(db_, nullptr);
    // SQLite may have rolled back already after an error, and a ROLLBACK without a transaction
    // would fail.
    if (db && db->in_transaction()) (void)db->execute_batch("ROLLBACK;");
}

Transaction::~Transaction() {
    rollback();
}

// The name becomes part of the SQL text unquoted, so it must be a plain identifier. Each different
// name also takes places in the statement cache.
SqlResult<Savepoint> Savepoint::begin(Database& db, std::string_view name) {
    std::string n(name);
    if (auto r = db.execute("SAVEPOINT " + n); !r) return std::unexpected(r.error());
    return Savepoint(db, std::move(n));
}

// Releasing an outermost savepoint commits, so it can fail as a commit does. db_ stays set until
// it succeeds, because rollback() needs it to undo the work after a failure.
SqlStatus Savepoint::release() {
    if (!db_) return std::unexpected(SqliteError{21, "savepoint already finished"});
    auto r = db_->execute("RELEASE SAVEPOINT " + name_);
    if (!r) {
        rollback();
        return std::unexpected(r.error());
    }
    db_ = nullptr;
    return {};
}

void Savepoint::rollback() noexcept {
    Database* db = std::exchange(db_, nullptr);
    if (!db) return;
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed to
    // remove it. Building the SQL strings can throw, and an exception leaving a noexcept function
    // would end the process.
    try {
        (void)db->execute("ROLLBACK TO SAVEPOINT " + name_);
        (void)db->execute("RELEASE SAVEPOINT " + name_);
    } catch (...) {
        // Rollback runs from destructors: a failure leaves the transaction to SQLite, which rolls it back at
        // close.
        VEVENT_DEBUG("velmora_local::db", "[db] savepoint rollback threw; left to SQLite");
    }
}

Savepoint::~Savepoint() {
    rollback();
}

}  // namespace velmora::engine::db
