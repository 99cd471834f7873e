#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/db/connection.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/sqlite.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

std::int64_t rows(Database& db) {
    return *db.query_int("SELECT COUNT(*) FROM t");
}

// Inside one transaction: a savepoint keeps its row only when released; an
// early return or an exception rolls it back and the transaction goes on.
TEST(SavepointTest, KeptOnlyWhenReleased) {
    auto db = *Database::open(":memory:", Database::kReadWrite | Database::kCreate);
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(x INTEGER);"));
    enum class End { Release, EarlyReturn, Throw };
    struct Case {
        End end;
        std::int64_t rows_after;
    };
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    std::int64_t expected = 0;
    for (const auto& c :
         {Case{End::Release, 1}, Case{End::EarlyReturn, 0}, Case{End::Throw, 0}, Case{End::Release, 1}}) {
        try {
            auto sp = Savepoint::begin(db, "case_row");
            ASSERT_TRUE(sp);
            ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
            if (c.end == End::Throw) throw std::runtime_error("body failed");
            if (c.end == End::Release) {
                ASSERT_TRUE(sp->release());
            }
        } catch (const std::runtime_error&) {
        }
        expected += c.rows_after;
        EXPECT_EQ(rows(db), expected);
        EXPECT_TRUE(db.in_transaction());
    }
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(rows(db), 2);
    // Outside a transaction a released savepoint commits; a dropped one leaves nothing.
    {
        auto sp = Savepoint::begin(db, "alone");
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows(db), 2);
}

TEST(SqliteErrorTest, BusyByCodeNotByText) {
    struct Case {
        int code;
        const char* text;
        bool busy;
    };
    for (const auto& c : {
             Case{SQLITE_BUSY, "database is locked", true},
             Case{SQLITE_BUSY_SNAPSHOT, "database is locked", true},
             Case{SQLITE_BUSY_TIMEOUT, "anything", true},
             Case{SQLITE_LOCKED, "database table is locked", true},
             Case{SQLITE_LOCKED_SHAREDCACHE, "database table is locked", true},
             Case{SQLITE_ERROR, "database is locked", false},  // the text alone decides nothing
             Case{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed", false},
         }) {
        SqliteError e{c.code, c.text};
        EXPECT_EQ(e.is_busy(), c.busy) << c.code;
        EXPECT_EQ(LibraryError::sqlite(e).is_busy(), c.busy) << c.code;
    }
    EXPECT_FALSE(LibraryError::migration("database is locked").is_busy());
}

// An immediate transaction holds the write lock from BEGIN: a second
// writer's BEGIN IMMEDIATE fails with a busy code until it ends.
TEST(TransactionTest, ImmediateTakesTheWriteLockAtBegin) {
    velmora::test::TempEnv env;
    const auto path = (env.root() / "c.sqlite").string();
    auto a = *Database::open(path, Database::kReadWrite | Database::kCreate);
    auto b = *Database::open(path, Database::kReadWrite);
    ASSERT_TRUE(a.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t(x INTEGER);"));
    ASSERT_TRUE(b.set_busy_timeout(0));
    {
        auto held = Transaction::begin(a, Transaction::Mode::Immediate);
        ASSERT_TRUE(held);
        auto other = Transaction::begin(b, Transaction::Mode::Immediate);
        ASSERT_FALSE(other);
        EXPECT_TRUE(other.error().is_busy()) << other.error().code;
        // A deferred BEGIN takes no lock, so it succeeds; its write then fails busy.
        auto deferred = Transaction::begin(b);
        ASSERT_TRUE(deferred);
        auto write = b.execute("INSERT INTO t VALUES (1)");
        ASSERT_FALSE(write);
        EXPECT_TRUE(write.error().is_busy()) << write.error().code;
    }
    auto after = Transaction::begin(b, Transaction::Mode::Immediate);
    ASSERT_TRUE(after);
    ASSERT_TRUE(b.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(after->commit());
    EXPECT_EQ(*a.query_int("SELECT COUNT(*) FROM t"), 1);
}

// One statement inside a transaction that changes some 16 MB of existing
// pages: its statement journal (kept because the trigger's insert may fail)
// outgrows memory and goes to a temporary file, and the statement still
// commits.
TEST(WriteConnectionTest, AStatementWhoseJournalOutgrowsMemoryCommits) {
    velmora::test::TempEnv env;
    auto db = open_write_connection(env.root() / "big.sqlite");
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT NOT NULL);"
        "CREATE TABLE seen(id INTEGER PRIMARY KEY);"
        "CREATE TRIGGER t_seen AFTER UPDATE ON t BEGIN INSERT INTO seen(id) VALUES (NEW.id); END;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO t SELECT i, printf('%0150d', i) FROM n;"));
    auto tx = Transaction::begin(*db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    auto changed = db->execute("UPDATE t SET a = a || 'x'");
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM seen"), 100000);
    EXPECT_EQ(*db->query_int("SELECT COUNT(*) FROM t WHERE a LIKE '%x'"), 100000);
}

TEST(RowGroupTexts, RowsGoInGroupsOfSixteenEightFourTwoOrOne) {
    const RowGroupTexts texts([](std::size_t n) { return "rows " + std::to_string(n); });
    for (auto [left, groups] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
             {0, {}}, {1, {1}}, {3, {2, 1}}, {10, {8, 2}}, {16, {16}}, {39, {16, 16, 4, 2, 1}}}) {
        std::vector<std::size_t> seen;
        for (std::size_t n = left; n > 0; n -= seen.back()) {
            seen.push_back(RowGroupTexts::next_group(n));
            EXPECT_EQ(texts.text(seen.back()), "rows " + std::to_string(seen.back()));
        }
        EXPECT_EQ(seen, groups) << left;
    }
}

// The row helpers: every row in order, an early stop, a callback's error and
// a step error all reach the caller; one_row tells a row from none.
TEST(RowHelpersTest, StepRowsForTheirCallers) {
    auto db = *Database::open(":memory:", Database::kReadWrite | Database::kCreate);
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1),(2),(3);"));
    auto st = db.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(st);
    std::vector<std::int64_t> seen;
    ASSERT_TRUE(for_each_row(*st, [&](const Statement& r) { seen.push_back(r.int64(0)); }));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));

    ASSERT_TRUE(st->reset());
    seen.clear();
    ASSERT_TRUE(for_each_row(*st, [&](const Statement& r) {
        seen.push_back(r.int64(0));
        return r.int64(0) < 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

    ASSERT_TRUE(st->reset());
    auto failed = for_each_row(*st, [](const Statement& r) -> SqlStatus {
        if (r.int64(0) == 2) return std::unexpected(SqliteError{1, "row two refused"});
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "row two refused");

    // A step error (a runtime constraint) stops the walk with SQLite's text.
    auto bad = db.prepare("SELECT CAST(json_extract('x', '$') AS INTEGER)");
    ASSERT_TRUE(bad);
    auto step_error = for_each_row(*bad, [](const Statement&) {});
    ASSERT_FALSE(step_error);
    EXPECT_EQ(step_error.error().message, "malformed JSON");

    auto one = db.prepare("SELECT x FROM t WHERE x = ?1");
    ASSERT_TRUE(one);
    ASSERT_TRUE(one->bind(1, std::int64_t{3}));
    auto found = one_row(*one, [](const Statement& r) { return r.int64(0) * 10; });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<std::int64_t>(30));
    ASSERT_TRUE(one->reset());
    ASSERT_TRUE(one->bind(1, std::int64_t{9}));
    auto none = one_row(*one, [](const Statement& r) { return r.int64(0); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto upd = db.prepare("UPDATE t SET x = x + 10 WHERE x >= 2");
    ASSERT_TRUE(upd);
    auto changed = changes(*upd);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 2);
}

// The statements a connection keeps go with it when it moves (a pooled
// connection is moved in and out of its pool on every read): the moved-to
// object hands back the same compiled statement, and a moved-from object
// finalizes nothing of it.
TEST(StatementCacheTest, KeptStatementsFollowAMovedConnection) {
    constexpr const char* kSql = "SELECT x FROM t";
    Database assigned;
    sqlite3_stmt* kept = nullptr;
    {
        auto opened = Database::open(":memory:", Database::kReadWrite | Database::kCreate);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->execute_batch("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7);"));
        ASSERT_EQ(*opened->query_int(kSql), 7);
        kept = sqlite3_next_stmt(opened->raw(), nullptr);
        ASSERT_NE(kept, nullptr);
        Database moved(std::move(*opened));
        assigned = std::move(moved);
    }  // the original and the one between are gone
    EXPECT_EQ(sqlite3_next_stmt(assigned.raw(), nullptr), kept);
    auto again = assigned.prepare_cached(kSql);
    ASSERT_TRUE(again);
    EXPECT_EQ(sqlite3_next_stmt(assigned.raw(), nullptr), kept);
    auto more = again->step();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(again->int64(0), 7);
}

}  // namespace
}  // namespace velmora::engine::db
