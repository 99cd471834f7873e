#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace velmora::engine::db
