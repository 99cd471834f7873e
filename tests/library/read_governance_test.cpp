// Reader pool admission, busy answers, cancellation, lock-contention retries
// against the sqlite3 CLI, and single-flight album pages with deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "engine/db/library_error.hpp"
#include "engine/db/migration_lock.hpp"
#include "held_deadlines.hpp"
#include "library/assembly/read_commands.hpp"
#include "library/read/read_governance.hpp"
#include "support/eventually.hpp"

namespace velmora::library::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exercises the read governor from many threads at once: how it admits, queues, refuses, cancels
// and retries catalog reads, and when it keeps a connection for the next one. Later tests put the
// read commands and their shared flights on top of it, run on a real runtime. Most concurrent
// tests first fill the four slots with reads parked on a latch, wait for the counters to show the
// state they need, and then act. The pair of counters holds running reads first and waiting reads
// second. A latch has to be released before the threads parked on it are joined.
constexpr const char* kBusyScanning =
    R"({"code":"library_busy_scanning","message":"Library catalog is busy — try again shortly","scan_active":true})";
// Differs from the text above only in the code and the scan flag; the scan state decides which of
// the two a caller gets. Both are compared whole, so a change in wording, key order or punctuation
// fails the tests.
constexpr const char* kBusy =
    R"({"code":"library_busy","message":"Library catalog is busy — try again shortly","scan_active":false})";

// The path is plain data, so tests change it only while no read is running. The engine flag is
// atomic and can be flipped at any time.
struct FakeReadiness : CatalogReadiness {
    std::filesystem::path path;
    std::atomic<bool> engine{true};
    std::filesystem::path catalog_db_path() override { return path; }
    bool engine_initialised() override { return engine; }
};

// The governor is held in an optional because it is built in SetUp, once the path is known. It is
// declared after the catalog and the readiness object it refers to, so it is destroyed before
// them.
struct Governed : ::testing::Test {
    TestCatalog cat;
    FakeReadiness readiness;
    std::optional<ReadGovernance> gov;
    void SetUp() override {
        readiness.path = cat.db_path;
        gov.emplace(cat.scan, readiness);
    }
    // Occupies `n` slots with reads that block until `release` counts down.
    std::vector<std::jthread> hold_slots(int n, std::latch& release) {
        // The threads hold a reference to the caller's latch and join when the returned vector is
        // destroyed. The caller must therefore declare the latch before the vector, and count it
        // down before the vector goes away, or the join never ends.
        std::vector<std::jthread> out;
        for (int i = 0; i < n; ++i)
            out.emplace_back([&] {
                auto r = gov->run_catalog_read(false, make_cancel_token(), [&](Database&) -> core::Status {
                    release.wait();
                    return {};
                });
                EXPECT_TRUE(r) << r.error().message;
            });
        // Returns only when the governor counts n running reads, so a read started afterwards
        // really meets a full pool. The comparison is exact and expects no other reads to be
        // running.
        EXPECT_TRUE(
            eventually([&] { return gov->read_pool_counters().first == static_cast<std::uint64_t>(n); }));
        return out;
    }
};

TEST_F(Governed, FifthReadWaitsForASlotAndTakesTheFreedOne) {
    std::latch release(1);
    auto holders = hold_slots(4, release);
    std::atomic<bool> ran{false};
    std::jthread fifth([&] {
        auto r = gov->run_catalog_read(false, make_cancel_token(), [&](Database& db) -> core::Status {
            ran = true;
            auto v = db.query_int("SELECT 1");
            if (!v) return core::fail(v.error().message);
            return {};
        });
        EXPECT_TRUE(r);
    });
    // The state {4, 1} means four running and one waiting. Only then does a false flag prove that
    // the fifth read was held back, and not merely that its thread had not started yet.
    ASSERT_TRUE(eventually([&] {
        return gov->read_pool_counters() == std::pair<std::uint64_t, std::uint64_t>{4, 1};
    }));
    EXPECT_FALSE(ran);
    release.count_down();
    fifth.join();
    EXPECT_TRUE(ran);
    // Clearing the vector joins the four holders, so their slots are surely given back before the
    // counters are compared with zero.
    holders.clear();
    EXPECT_EQ(gov->read_pool_counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A freed slot goes to the read that has waited for it, not to one that
// asks the moment it is freed.
TEST_F(Governed, FreedSlotGoesToTheReadThatWaited) {
    const auto token = make_cancel_token();
    // The slots are taken directly on the test thread, with no read behind them, so each needs its
    // own release call further down.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(gov->acquire_catalog_read_slot(false, *token));
    std::mutex m;
    std::vector<std::string> order;
    auto record = [&](std::string who) {
        std::lock_guard lk(m);
        order.push_back(std::move(who));
    };
    std::jthread waited([&] {
        ASSERT_TRUE(gov->acquire_catalog_read_slot(false, *make_cancel_token()));
        // Recorded while the slot is still held. The late request can only get a slot after this
        // thread gives its own back, so the order in the list is the order of admission and not of
        // thread scheduling.
        record("waited");
        gov->release_catalog_read_slot();
    });
    ASSERT_TRUE(eventually([&] {
        return gov->read_pool_counters() == std::pair<std::uint64_t, std::uint64_t>{4, 1};
    }));
    gov->release_catalog_read_slot();
    // Asks right after the release, when the queued thread may not have woken yet. If the freed
    // slot were simply up for grabs, this call could win it and "late" would come first.
    ASSERT_TRUE(gov->acquire_catalog_read_slot(false, *token));
    record("late");
    gov->release_catalog_read_slot();
    waited.join();
    EXPECT_EQ(order, (std::vector<std::string>{"waited", "late"}));
    // Of the four slots taken at the start one was released for the waiter, and both later holders
    // returned theirs, which leaves three to release.
    for (int i = 0; i < 3; ++i) gov->release_catalog_read_slot();
    EXPECT_EQ(gov->read_pool_counters(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST_F(Governed, InteractiveReadIsRefusedWhenEightWaitDuringAScan) {
    std::latch release(1);
    auto holders = hold_slots(4, release);
    cat.scan.blocks = true;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.emplace_back([&] {
            (void)gov->run_catalog_read(false, make_cancel_token(),
                                        [](Database&) -> core::Status { return {}; });
        });
    ASSERT_TRUE(eventually([&] { return gov->read_pool_counters().second == 8; }));
    auto refused =
        gov->run_catalog_read(true, make_cancel_token(), [](Database&) -> core::Status { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::Error(kBusyScanning, "library_busy_scanning"));
    // Still 8: the refused read was answered at once and never joined the queue.
    EXPECT_EQ(gov->read_pool_counters().second, 8u);
    // Without a scan the same read queues however long the queue is.
    cat.scan.blocks = false;
    std::jthread queued([&] {
        EXPECT_TRUE(
            gov->run_catalog_read(true, make_cancel_token(), [](Database&) -> core::Status { return {}; }));
    });
    ASSERT_TRUE(eventually([&] { return gov->read_pool_counters().second == 9; }));
    // Must come before the end of the scope, where the jthreads are joined: queued and the eight
    // waiters cannot finish until the holders give up their slots.
    release.count_down();
}

TEST_F(Governed, CancelledWaiterLeavesAndIsCountedAbandoned) {
    std::latch release(1);
    auto holders = hold_slots(4, release);
    auto token = make_cancel_token();
    std::promise<core::Status> done;
    std::jthread waiter([&] {
        done.set_value(gov->run_catalog_read(false, token, [](Database&) -> core::Status { return {}; }));
    });
    ASSERT_TRUE(eventually([&] { return gov->read_pool_counters().second == 1; }));
    token->cancel();
    // The holders are still parked, so the answer can only come from the cancelled wait and not
    // from a freed slot. The counters then read {4, 0}, as the waiter has left the queue without
    // touching the running reads.
    auto r = done.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "catalog read cancelled");
    EXPECT_EQ(gov->abandoned_catalog_reads(), 1u);
    EXPECT_EQ(gov->read_pool_counters(), (std::pair<std::uint64_t, std::uint64_t>{4, 0}));
    release.count_down();
}

TEST_F(Governed, TokenStopsALongStatementAndInterruptReachesOnlyItsOwnRead) {
    auto token = make_cancel_token();
    std::promise<core::Status> long_read;
    std::jthread runner([&] {
        long_read.set_value(gov->run_catalog_read(false, token, [](Database& db) -> core::Status {
            // The recursion has no end and COUNT(*) yields no row before it finishes, so this
            // statement can only end by being interrupted.
            auto r = db.query_int(
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
            if (!r) return core::fail(r.error().message);
            return {};
        }));
    });
    // An unrelated read registered after it is left alone by the deadline path.
    auto other = make_cancel_token();
    std::atomic<bool> other_started{false};
    std::latch other_release(1);
    std::promise<core::Status> other_read;
    std::jthread other_runner([&] {
        other_read.set_value(gov->run_catalog_read(false, other, [&](Database& db) -> core::Status {
            other_started = true;
            other_release.wait();
            auto r = db.query_int("SELECT 1");
            if (!r) return core::fail(r.error().message);
            return {};
        }));
    });
    ASSERT_TRUE(eventually([&] { return other_started.load(); }));
    token->cancel();
    // Cancelling marks the read as abandoned by its caller, and the interrupt breaks into the
    // statement it is running. The other read has its own token and is parked in its body at this
    // moment, so it would fail at its SELECT if the interrupt had reached its connection for good.
    token->interrupt();
    auto r = long_read.get_future().get();
    ASSERT_FALSE(r);
    // The body returns SQLite's own error text, but the caller sees the cancellation text: for a
    // cancelled token the governor's answer replaces that of the body.
    EXPECT_EQ(r.error().message, "catalog read cancelled");
    other_release.count_down();
    EXPECT_TRUE(other_read.get_future().get());
}

TEST_F(Governed, CatalogLockedByTheSqliteCliIsRetriedThenRead) {
    // A catalog of its own, in write-ahead-log mode, that the CLI holds exclusively.
    const auto locked = cat.env.support() / "locked.sqlite";
    readiness.path = locked;
    ASSERT_EQ(std::system(
                  ("sqlite3 '" + locked.string() +
                   "' 'PRAGMA journal_mode=WAL; CREATE TABLE library_meta(key TEXT, value TEXT);' >/dev/null")
                      .c_str()),
              0);
    // The pipe keeps the CLI alive between commands, so the test decides when it commits. Its
    // input is buffered on this side, hence a flush after each batch; without it the CLI would not
    // see the commands and the marker would never appear.
    std::string cmd = "sqlite3 '" + locked.string() + "' > /dev/null";
    FILE* cli = popen(cmd.c_str(), "w");
    ASSERT_NE(cli, nullptr);
    // The CLI says when it holds the lock by creating a marker file.
    const auto marker = cat.env.support() / "locked.marker";
    // A busy timeout: the CLI waits for its lock rather than giving up.
    const std::string script =
        ".timeout 120000\nPRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\n"
        "INSERT INTO library_meta(key, value) VALUES('cli', '1');\n.shell touch '" +
        marker.string() + "'\n";
    std::fputs(script.c_str(), cli);
    std::fflush(cli);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    // The second attempt (after one 25 ms pause) lets the CLI commit.
    std::atomic<int> attempts{0};
    std::int64_t n = -1;
    auto r0 = gov->run_catalog_read(false, make_cancel_token(), [&](Database& db) -> core::Status {
        // The governor runs the whole body again for each attempt, so the counter tells them
        // apart. The CLI needs .quit as well as COMMIT, because in exclusive locking mode the lock
        // outlives the transaction and goes only when the connection closes. The second attempt
        // may still find it locked, so the test asks for at least two attempts and not exactly
        // two.
        if (++attempts == 2) {
            std::fputs("COMMIT;\n.quit\n", cli);
            std::fflush(cli);
        }
        auto v = db.query_int("SELECT COUNT(*) FROM library_meta WHERE key = 'cli'");
        // The SQLite error is converted with its code, and that code is what makes the governor
        // see lock contention and try again. Passing on only the message would end the read at the
        // first attempt.
        if (!v) return std::unexpected(engine::db::as_error(v.error()));
        n = *v;
        return {};
    });
    // Waits for the CLI to exit, and stands before the assertions so that the process is reaped
    // even when the read failed.
    pclose(cli);
    ASSERT_TRUE(r0) << r0.error().message;
    EXPECT_EQ(n, 1);
    EXPECT_GE(attempts.load(), 2);
}

// Marks a read's connection with a function only that connection knows.
void mark_connection(Database& db) {
    // SQLite registers functions per connection and stores nothing in the file, so the marker
    // vanishes with the connection and cannot leak into a new one. Registering it twice on a kept
    // connection just replaces it.
    sqlite3_create_function(
        db.raw(), "kept_marker", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 1); }, nullptr, nullptr);
}
bool marked(Database& db) {
    // On a connection without the marker the statement fails as an unknown function, and the
    // failed result converts to false.
    return static_cast<bool>(db.query_int("SELECT kept_marker()"));
}

// Each case marks the connection of a first read, lets something happen, and asks a second read
// whether it sees the mark. The kept column says whether it should. A dropped connection must go
// unnoticed apart from that: the second read has to succeed in every case.
TEST_F(Governed, ReadConnectionIsKeptOnlyWhileItIsSafeToHandOutAgain) {
    cat.exec("CREATE TABLE kept_probe(x INTEGER)");
    const fs::path lock = engine::db::migrate_lock_path(cat.db_path);
    struct Case {
        const char* name;
        // The first read's body on the marked connection: its result.
        std::function<core::Status(Database&)> first;
        // Between the two reads.
        std::function<void()> between;
        bool kept;
    };
    const auto ok = [](Database&) -> core::Status { return {}; };
    const auto nothing = [] {};
    const std::vector<Case> cases = {
        {"a plain read", ok, nothing, true},
        {"a failed read", [](Database&) -> core::Status { return core::fail("no such thing"); }, nothing,
         false},
        {"a read that left a transaction open",
         [](Database& db) -> core::Status {
             (void)db.execute_batch("BEGIN; SELECT COUNT(*) FROM kept_probe;");
             return {};
         },
         [&] { cat.exec("INSERT INTO kept_probe VALUES (1)"); }, false},
        {"a read whose path was forgotten", ok, [&] { gov->forget_catalog_read_path(); }, false},
        {"a read during a peer's migration", ok, [&] { std::ofstream(lock) << "1"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = gov->run_catalog_read(false, make_cancel_token(), [&](Database& db) -> core::Status {
            // Marked before the case's own body runs, so the mark is there even when that body
            // fails.
            mark_connection(db);
            return c.first(db);
        });
        c.between();
        bool reused = false;
        std::int64_t rows = -1;
        auto second = gov->run_catalog_read(false, make_cancel_token(), [&](Database& db) -> core::Status {
            reused = marked(db);
            auto n = db.query_int("SELECT COUNT(*) FROM kept_probe");
            if (!n) return core::fail(n.error().message);
            rows = *n;
            return {};
        });
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(reused, c.kept);
        // Whatever was kept, the second read sees the catalog as it is now.
        EXPECT_EQ(rows, cat.count("SELECT COUNT(*) FROM kept_probe")) << (first ? "" : first.error().message);
        std::error_code ec;
        // The lock file of the migration case must not outlive its round. In the other cases there
        // is nothing to remove, and the error code overload keeps this from throwing.
        fs::remove(lock, ec);
    }
}

TEST_F(Governed, ReplacedCatalogFileIsReadAfresh) {
    const fs::path a = cat.env.support() / "a.sqlite", b = cat.env.support() / "b.sqlite";
    for (const auto& [path, value] : {std::pair{a, 1}, std::pair{b, 2}})
        ASSERT_EQ(std::system(("sqlite3 '" + path.string() +
                               "' \"CREATE TABLE library_meta(key TEXT, value TEXT); " +
                               "INSERT INTO library_meta VALUES ('v', '" + std::to_string(value) + "');\"")
                                  .c_str()),
                  0);
    readiness.path = a;
    auto read_value = [&] {
        std::string v;
        auto r = gov->run_catalog_read(false, make_cancel_token(), [&](Database& db) -> core::Status {
            auto x = db.query_value("SELECT value FROM library_meta WHERE key = 'v'");
            if (!x || !*x) return core::fail("no value");
            v = std::get<std::string>(**x);
            return {};
        });
        EXPECT_TRUE(r) << r.error().message;
        return v;
    };
    EXPECT_EQ(read_value(), "1");
    // The rename puts the second file under the first one's name, but a connection opened earlier
    // still refers to the old file. Reusing it would give 1 again, so the governor has to notice
    // that the path now leads to another file.
    fs::rename(b, a);
    EXPECT_EQ(read_value(), "2");
}

TEST_F(Governed, CancelledOrInterruptedReadsLeaveNoConnectionBehind) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "interrupted after its last statement");
        auto token = make_cancel_token();
        // Both signals are sent from inside the body after its last statement, so no SQL is left
        // for them to stop. What is tested is the decision taken when the body returns.
        auto first = gov->run_catalog_read(false, token, [&](Database& db) -> core::Status {
            mark_connection(db);
            if (cancel) token->cancel();
            token->interrupt();
            return {};
        });
        // An interrupt alone does not spoil a read that has already finished, while a cancelled
        // one fails although its body succeeded. In both cases the connection is given up.
        EXPECT_EQ(static_cast<bool>(first), !cancel);
        // Starts as true, so the check below also fails if the second body never runs.
        bool reused = true;
        auto second = gov->run_catalog_read(false, make_cancel_token(), [&](Database& db) -> core::Status {
            reused = marked(db);
            auto n = db.query_int("SELECT 1");
            if (!n) return core::fail(n.error().message);
            return {};
        });
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_FALSE(reused);
    }
}

TEST_F(Governed, GatesAndClassifiers) {
    EXPECT_FALSE(gov->busy_answer_if_catalog_unavailable());
    readiness.engine = false;
    // With no scan on, a missing engine gives the plain busy answer. The boot gate stays quiet
    // here, since the boot machinery has not been set to Running yet.
    EXPECT_EQ(gov->busy_answer_if_catalog_unavailable(), core::Error(kBusy, "library_busy"));
    EXPECT_FALSE(gov->busy_answer_during_boot_warmup());
    gov->set_boot_machinery_phase(BootMachineryPhase::Running);
    cat.scan.blocks = true;
    EXPECT_EQ(gov->busy_answer_during_boot_warmup(), core::Error(kBusyScanning, "library_busy_scanning"));
    CatalogBootSnapshot one_tile;
    // One album tile is enough to lift the boot gate, as there is now something to show. The other
    // gate still answers busy, because the engine flag is still false.
    one_tile.albums.push_back(SnapshotAlbumTile{.id = "album:1"});
    gov->boot_snapshot().install_loaded(one_tile);
    EXPECT_FALSE(gov->busy_answer_during_boot_warmup());
    EXPECT_EQ(gov->busy_answer_if_catalog_unavailable(), core::Error(kBusyScanning, "library_busy_scanning"));

    // The branches follow the code: a reworded text keeps its branch, and a
    // text that only sounds busy or empty takes neither.
    struct Case {
        core::Error error;
        bool lock, no_rows;
    };
    for (const Case& c : {Case{core::Error("database is locked", "sqlite_busy"), true, false},
                          Case{core::Error("held by another writer", "sqlite_busy"), true, false},
                          Case{core::Error("database table is locked", "sqlite_locked"), true, false},
                          Case{core::Error("nothing there", "no_rows"), false, true},
                          Case{core::Error("DATABASE IS LOCKED"), false, false},
                          Case{core::Error("count failed: Query returned no rows"), false, false},
                          Case{core::Error(kBusy, "library_busy"), false, false}}) {
        EXPECT_EQ(is_lock_contention(c.error), c.lock) << c.error.message;
        EXPECT_EQ(is_no_rows(c.error), c.no_rows) << c.error.message;
    }
}

// A real SQLite failure keeps its result code where it becomes the program's
// error: another connection's write lock is busy, a table an open statement
// reads is locked, a missing row is no_rows.
TEST_F(Governed, SqliteFailuresKeepTheirCodesIntoTheClassifiers) {
    const auto file = cat.env.support() / "codes.sqlite";
    auto holder = Database::open(file.string(), Database::kReadWrite | Database::kCreate);
    auto other = Database::open(file.string(), Database::kReadWrite);
    ASSERT_TRUE(holder && other);
    ASSERT_TRUE(holder->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2); BEGIN IMMEDIATE;"));
    // The holder has the write lock from its own BEGIN IMMEDIATE, so a second connection asking
    // for it gets the busy code. The holder commits right after, which leaves the table free for
    // the next failure.
    auto busy = other->execute_batch("BEGIN IMMEDIATE;");
    ASSERT_FALSE(busy);
    ASSERT_TRUE(holder->execute_batch("COMMIT;"));

    auto reading = holder->prepare("SELECT x FROM t");
    ASSERT_TRUE(reading);
    // One step stops on the first of two rows and keeps the statement active. Dropping the table
    // on the same connection then fails as locked, not busy, because the conflict lies within one
    // connection. The reset ends that state.
    ASSERT_TRUE(reading->step());
    auto locked = holder->execute_batch("DROP TABLE t;");
    ASSERT_FALSE(locked);
    ASSERT_TRUE(reading->reset());

    // The table holds 1 and 2, so nothing is above 5 and the query fails for want of a row. The
    // query after it names a table that does not exist, which must stay a general error and take
    // neither branch.
    auto empty = holder->query_int("SELECT x FROM t WHERE x > 5");
    ASSERT_FALSE(empty);
    auto missing = holder->query_int("SELECT x FROM nowhere");
    ASSERT_FALSE(missing);

    struct Case {
        engine::db::SqliteError cause;
        const char* code;
        bool lock, no_rows;
    };
    for (const Case& c :
         {Case{busy.error(), "sqlite_busy", true, false}, Case{locked.error(), "sqlite_locked", true, false},
          Case{empty.error(), "no_rows", false, true}, Case{missing.error(), "sqlite_error", false, false}}) {
        // fail_step puts the step's name before the message and must carry the code along, since
        // the classifiers go by the code and not the text.
        const core::Error e = engine::db::fail_step("read", c.cause).error();
        EXPECT_EQ(e.message, "read: " + c.cause.message);
        EXPECT_EQ(e.code, c.code) << e.message;
        EXPECT_EQ(is_lock_contention(e), c.lock) << e.message;
        EXPECT_EQ(is_no_rows(e), c.no_rows) << e.message;
    }
}

TEST(AlbumLatency, Buckets) {
    struct Case {
        std::uint64_t ms;
        const char* bucket;
    };
    // Upper bounds belong to their bucket: 100 is still in the first and 101 opens the next, just
    // as 5000 is in 2-5s and 5001 is past it.
    for (auto c : {Case{100, "0-100ms"}, Case{101, "101-250ms"}, Case{1000, "501-1000ms"}, Case{1001, "1-2s"},
                   Case{5000, "2-5s"}, Case{5001, "5s+"}})
        EXPECT_EQ(album_latency_bucket(c.ms), c.bucket) << c.ms;
}

// The commands refer to the governor, so they can only be built after the base SetUp has made it.
// They are declared after rt and so are destroyed before it.
struct Flights : Governed {
    core::Runtime rt{"flights-rt", 2, 8};
    std::optional<LibraryReadCommands> commands;
    void SetUp() override {
        Governed::SetUp();
        cat.exec(kGoldenCatalogSql);
        commands.emplace(rt, *cat.catalog, *gov, readiness);
    }
    std::future<core::Result<core::Json>> albums(std::optional<ListParams> p) {
        auto call = commands->get_albums(std::move(p));
        // Returns without waiting, so that a test can have several requests under way together and
        // collect the answers later.
        return asio::co_spawn(rt.io(), std::move(call), asio::use_future);
    }
};

// The album grid's query runs on the blocking pool, whichever runtime
// thread awaits it.
TEST_F(Flights, AlbumPagesAreReadOnTheBlockingPool) {
    for (int i = 0; i < 4; ++i) {
        // Each round asks for a different offset, and so a different page, which makes four
        // separate queries whose threads can be checked. The list of thread names is shared with
        // the pool, hence the lock below.
        auto page = albums(ListParams{.limit = 10, .offset = static_cast<std::uint32_t>(i)}).get();
        ASSERT_TRUE(page) << page.error().message;
    }
    std::lock_guard lk(cat.observer.threads_m);
    ASSERT_EQ(cat.observer.album_threads.size(), 4u);
    for (const auto& t : cat.observer.album_threads) EXPECT_EQ(t, "flights-rt-blk");
}

TEST_F(Flights, ConcurrentIdenticalAlbumPagesRunTheQueryOnce) {
    std::latch release(1);
    auto holders = hold_slots(4, release);  // the leader waits for a slot
    std::vector<std::future<core::Result<core::Json>>> calls;
    // The first call passes no parameters and the others spell out limit 200 and offset 0. They
    // share one flight only because the missing parameters are filled in before the key is formed.
    calls.push_back(albums(std::nullopt));
    ASSERT_TRUE(eventually([&] { return gov->read_pool_counters().second == 1; }));
    for (int i = 0; i < 4; ++i) calls.push_back(albums(ListParams{.limit = 200, .offset = 0}));
    // The key is the command name and its parameters joined by a colon. The leader does not count
    // as waiting, so five calls give 4 here; releasing the slots earlier could let it finish
    // before the others had joined.
    ASSERT_TRUE(eventually(
        [&] { return commands->flights().registry().waiting("get_albums:limit=200&offset=0") == 4; }));
    release.count_down();
    std::vector<core::Json> answers;
    for (auto& f : calls) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().message;
        answers.push_back(*r);
    }
    EXPECT_EQ(cat.observer.album_pages.load(), 1);
    for (auto& a : answers) EXPECT_EQ(a, answers.front());
    EXPECT_FALSE(answers.front()["albums"].empty());
    // Both counts must return to zero. A flight left in the registry would catch later calls for
    // the same page.
    EXPECT_EQ(gov->interactive_reads_in_flight().load(), 0u);
    EXPECT_EQ(commands->flights().registry().flights(), 0u);
}

TEST_F(Flights, SearchMatchesOverTheWholeCatalogAndLimitCapsMatches) {
    // 600 tracks that sort before the one searched for, beyond a track page.
    cat.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) "
        "SELECT 100 + i, 2, '/music/B/Songs/f' || i || '.mp3', 'Songs/f' || i || '.mp3', 'f' || i || '.mp3', "
        "'mp3', 1, 'T' FROM n;"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, "
        "duration_ms) "
        "SELECT id, id, 'Filler ' || id, 'filler', 3, 1, 1, 1000 FROM files WHERE id > 100;"
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) "
        "VALUES (900, 1, '/music/A/Blue Rooms/03.flac', 'Blue Rooms/03.flac', '03.flac', 'flac', 1, 'T');"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, "
        "duration_ms) "
        "VALUES (900, 900, 'The NEEDLE Song', 'needle', 1, 3, 1, 1000);");
    // The spaces around the term are trimmed and case is ignored, so it finds the title with
    // NEEDLE. That track sorts after 600 others, so a search within only the first page of tracks
    // would miss it.
    auto found = commands->search("  needle ", std::nullopt);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ((*found)["tracks"].size(), 1u) << found->dump();
    EXPECT_EQ((*found)["tracks"][0]["title"], "The NEEDLE Song");
    EXPECT_TRUE((*found)["albums"].empty());
    EXPECT_TRUE((*found)["version"].is_number());

    auto quartet = commands->search("QUARTET", std::nullopt);
    ASSERT_TRUE(quartet) << quartet.error().message;
    ASSERT_EQ((*quartet)["artists"].size(), 1u);
    EXPECT_EQ((*quartet)["artists"][0]["name"], "The Quartet");
    ASSERT_EQ((*quartet)["albums"].size(), 1u);
    // The album is found although its title does not contain the search word.
    EXPECT_EQ((*quartet)["albums"][0]["title"], "Blue Rooms");
    EXPECT_EQ((*quartet)["tracks"].size(), 4u);

    auto capped = commands->search("filler", 5);
    ASSERT_TRUE(capped);
    // All 600 filler tracks match, and the limit cuts the result to 5. It counts matches, not
    // tracks examined.
    EXPECT_EQ((*capped)["tracks"].size(), 5u);

    // A blank term is answered with empty lists, neither with an error nor with the whole catalog.
    auto empty = commands->search(" \t", std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)["tracks"].empty() && (*empty)["albums"].empty() && (*empty)["artists"].empty());
}

TEST_F(Flights, ArtworkBytesByIdOrHashAndCapabilities) {
    const std::string a(64, 'a'), b(64, 'b');
    fs::create_directories(cat.env.support() / "local-core" / "artwork");
    // The file is named after the hash, which is how the lookup by hash finds it. The last hex
    // escape ends at the j, since that is no hex digit, so the file is six bytes long and its
    // base64 text needs no padding.
    std::ofstream(cat.env.support() / "local-core" / "artwork" / (a + ".jpg"), std::ios::binary)
        << "\xff\xd8\xffjpg";
    auto by_id = commands->get_artwork_bytes("1");
    ASSERT_TRUE(by_id) << by_id.error().message;
    EXPECT_EQ(core::dump_compact(*by_id), R"({"mime":"image/jpeg","dataBase64":"/9j/anBn"})");
    auto by_hash = commands->get_artwork_bytes(a);
    ASSERT_TRUE(by_hash);
    EXPECT_EQ(*by_hash, *by_id);
    auto missing = commands->get_artwork_bytes(b);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "artwork bytes missing for hash " + b);
    // The row stays and only its path is broken, so the lookup gets as far as opening the file,
    // and the error ends with the system's own text.
    cat.exec("UPDATE artwork SET file_path = '/nonexistent/cover.png' WHERE id = 2");
    auto unreadable = commands->get_artwork_bytes("2");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "read artwork file failed: No such file or directory");

    auto caps = commands->get_capabilities();
    ASSERT_TRUE(caps);
    EXPECT_EQ(core::dump_compact(*caps),
              R"({"artworkManagement":true,"bulkRepair":false,"duplicateManagement":true,"enrichment":true,)"
              R"("folderManagement":true,"scanStatus":true})");
}

TEST_F(Flights, DeadlineGivesEveryFollowerTheTimeoutTextAndCancelsTheWork) {
    HeldDeadlines deadlines;
    SingleFlightReads flights(rt, *gov, deadlines);
    auto seen_token = std::make_shared<std::promise<CancelHandle>>();
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Shared with the held work, which may still be leaving its wait after
    // the test has ended; released on every way out of the test.
    auto release = std::make_shared<std::latch>(1);
    struct ReleaseAtExit {
        std::shared_ptr<std::latch> l;
        ~ReleaseAtExit() { l->count_down(); }
    } release_at_exit{release};
    auto run = [&] {
        return asio::co_spawn(rt.io(),
                              flights.read("get_albums", "limit=1&offset=0", 1s, false,
                                           [seen_token, runs, release](const CancelHandle& t,
                                                                       bool) -> core::Result<core::Json> {
                                               // Only the first run hands out its token, because
                                               // setting a promise twice throws. If a follower
                                               // wrongly started the work again, the run count
                                               // would show it without an exception on the way.
                                               if (runs->fetch_add(1) == 0) seen_token->set_value(t);
                                               release->wait();
                                               return core::Json::object();
                                           }),
                              asio::use_future);
    };
    auto leader = run();
    // Waits until the work is really running, so the next two calls find an open flight and become
    // followers.
    auto token = seen_token->get_future().get();
    auto f1 = run();
    auto f2 = run();
    ASSERT_TRUE(eventually([&] { return flights.registry().waiting("get_albums:limit=1&offset=0") == 2; }));
    ASSERT_EQ(deadlines.count(), 1u);  // followers arm no deadline of their own
    deadlines.expire_all();
    // Followers get the leader's code too: callers decide on it, not on the text.
    const core::Error expected("get_albums timed out after 1s — work cancelled", "timed_out");
    for (auto* f : {&leader, &f1, &f2}) {
        auto r = f->get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), expected);
    }
    EXPECT_TRUE(token->cancelled());
    EXPECT_EQ(runs->load(), 1);
    EXPECT_EQ(gov->abandoned_catalog_reads(), 1u);
    // The flight is closed although its work is still parked on the latch, so a new call would
    // start afresh instead of joining an abandoned one.
    EXPECT_EQ(flights.registry().flights(), 0u);
}

TEST_F(Flights, DroppedLeaderPublishesItsFailureToFollowers) {
    SingleFlightReads flights(rt, *gov);
    auto release = std::make_shared<std::latch>(1);
    struct ReleaseAtExit {
        std::shared_ptr<std::latch> l;
        ~ReleaseAtExit() { l->count_down(); }
    } release_at_exit{release};
    auto work = [release](const CancelHandle&, bool) -> core::Result<core::Json> {
        release->wait();
        return core::Json::object();
    };
    std::future<core::Result<core::Json>> follower;
    {
        // The leader runs on a context of its own, so it can be destroyed alone while the follower
        // lives on rt. The context is turned by hand just until the flight is registered; the work
        // itself is parked on the latch.
        asio::io_context leader_ctx;
        asio::co_spawn(leader_ctx, flights.read("get_stats", "stats", 1h, false, work), asio::detached);
        while (flights.registry().flights() == 0) leader_ctx.run_one();
        follower =
            asio::co_spawn(rt.io(), flights.read("get_stats", "stats", 1h, false, work), asio::use_future);
        ASSERT_TRUE(eventually([&] { return flights.registry().waiting("get_stats:stats") == 1; }));
    }  // the leader's coroutine is destroyed unfinished
    // A follower left waiting would otherwise hold the test until ctest kills it.
    ASSERT_EQ(follower.wait_for(10s), std::future_status::ready) << "the follower was never answered";
    auto r = follower.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "get_stats task join: leader dropped");
    EXPECT_EQ(flights.registry().flights(), 0u);
}

// A wake-up that lands before the waiter has begun to wait still wakes it,
// and one waiter is woken once however often the signal fires.
TEST(WakeSignal, FiredBeforeOrAfterTheWaitBeginsCompletesIt) {
    for (bool fire_first : {true, false}) {
        asio::io_context ctx;
        auto signal = std::make_shared<WakeSignal>(ctx.get_executor());
        int woken = 0;
        if (fire_first) signal->fire();
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                boost::system::error_code ec;
                // The completion's error code goes into ec instead of being thrown, so the line
                // after the wait is reached however the wait ends.
                co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                ++woken;
            },
            asio::detached);
        // poll() runs what is ready and returns without blocking. A waiter whose signal has not
        // fired therefore stays suspended, and the count is still 0.
        ctx.poll();
        EXPECT_EQ(woken, fire_first ? 1 : 0) << fire_first;
        signal->fire();
        signal->fire();
        ctx.poll();
        EXPECT_EQ(woken, 1) << fire_first;
        EXPECT_TRUE(signal->fired());
    }
}

// Work that finishes at once, answered on a runtime with two io threads: the
// work's wake-up may land before its waiter has begun to wait, and every
// waiter must still get its value long before the deadline.
TEST(RunBlockingUntil, InstantWorkAlwaysAnswersItsWaiter) {
    core::Runtime rt{"instant-rt", 2, 4};
    constexpr int kCalls = 2000;
    std::atomic<int> answered{0};
    std::promise<void> all;
    for (int i = 0; i < kCalls; ++i) {
        asio::co_spawn(
            rt.io(),
            [&, i]() -> asio::awaitable<void> {
                std::function<core::Result<core::Json>()> fn = [i]() -> core::Result<core::Json> {
                    return core::Json(i);
                };
                // With a deadline a year away, a lost wake-up cannot be hidden by a timeout. It
                // shows as a call that never answers, and the 120 second wait below reports how
                // many did.
                auto out = co_await run_blocking_until(rt, std::chrono::hours(24 * 365), std::move(fn));
                EXPECT_TRUE(out.value && *out.value && (*out.value)->get<int>() == i);
                // fetch_add returns the value before the addition, so only the call that sees 1999
                // reaches 2000 and sets the promise, exactly once whichever thread it is on.
                if (answered.fetch_add(1) + 1 == kCalls) all.set_value();
            },
            asio::detached);
    }
    ASSERT_EQ(all.get_future().wait_for(120s), std::future_status::ready) << answered.load() << " answered";
    // rt is declared before the counter and the promise and would outlive them. It is stopped
    // here, while everything the coroutines refer to still exists.
    rt.stop();
}

}  // namespace
}  // namespace velmora::library::test
