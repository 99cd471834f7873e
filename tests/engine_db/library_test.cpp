#include <stdio.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/time_format.hpp"
#include "db_test_support.hpp"
#include "engine/db/migrate.hpp"
#include "engine/db/migration_state.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

using namespace std::chrono_literals;
using test::Events;

struct Lib {
    velmora::test::TempEnv env;
    LibraryConfig config = test::test_config(env.support());
    LocalLibrary open() {
        auto lib = LocalLibrary::create(config);
        EXPECT_TRUE(lib) << (lib ? "" : lib.error().text());
        return std::move(*lib);
    }
};

TEST(LibraryOpenTest, FullOpenPreparesFoldersAndReportsPhases) {
    velmora::test::TempEnv env;
    auto config = test::test_config(env.root() / "absent" / "support");
    Events::clear();
    auto lib = LocalLibrary::create(config);
    ASSERT_TRUE(lib) << lib.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(config.artwork_dir));
    EXPECT_TRUE(std::filesystem::is_directory(config.thumbs_dir));
    EXPECT_TRUE(std::filesystem::exists(config.db_path));
    EXPECT_FALSE(lib->read_only());
    std::vector<std::string> phases;
    for (auto& e : Events::all())
        if (e.target == "velmora_local::boot_e4" && e.fields.count("message"))
            phases.push_back(e.fields["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"db_open", "migrations_total", "read_connection_open"}));
    // Success leaves no state file and no lock file behind.
    EXPECT_FALSE(std::filesystem::exists(migrate_state_path(config.db_path)));
    EXPECT_FALSE(std::filesystem::exists(config.db_path.string() + ".migrate.lock"));
    EXPECT_TRUE(Events::matching("migration heartbeat").empty());
}

TEST(LibraryOpenTest, FailedMigrationIsRecordedAndReported) {
    Lib l;
    std::filesystem::create_directories(l.config.db_path.parent_path());
    {
        auto db = open_write_connection(l.config.db_path);
        ASSERT_TRUE(db);
        // A catalog whose record claims tables that are not there.
        ASSERT_TRUE(
            db->execute_batch("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT);"
                              "INSERT INTO schema_migrations (version) VALUES ('001_schema'), "
                              "('002_browse_indexes');"));
    }
    Events::clear();
    auto lib = LocalLibrary::create(l.config);
    ASSERT_FALSE(lib);
    const std::string text = lib.error().text();
    EXPECT_TRUE(
        text.starts_with("database migration failed: migration 003_user_edited failed: ensure albums"))
        << text;
    EXPECT_EQ(Events::matching("migrations complete").size(), 1u);
    auto state = MigrationState::load(l.config.db_path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, MigrationStatus::Aborted);
    EXPECT_EQ("database migration failed: " + *state->abort_reason, text);
}

TEST(LibraryOpenTest, ReadOnlyOpenNeedsACatalogAndRefusesWrites) {
    Lib l;
    auto missing = LocalLibrary::open_read_only(l.config);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<LibraryError::Sqlite>());
    EXPECT_FALSE(std::filesystem::exists(l.config.db_path));

    { l.open(); }
    auto ro = LocalLibrary::open_read_only(l.config);
    ASSERT_TRUE(ro) << ro.error().text();
    EXPECT_TRUE(ro->read_only());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ro->try_write_conn_bounded(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // refused at once, not after the wait
    auto w = ro->write_conn();
    auto r = w->execute("INSERT INTO folders (path) VALUES ('/x')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "attempt to write a readonly database");
}

TEST(IntegrationLibraryOpenTest, TwoProcessesOpenAtOnceOneMigrates) {
    velmora::test::TempEnv env;
    auto db = env.support() / "local-core" / "velmora-local.sqlite";
    std::map<std::string, std::string> slow{{"VELMORA_DB_TEST_SLOW_MIGRATION", "1"}};
    auto a = test::spawn_child("open", db, env.root(), slow);
    auto b = test::spawn_child("open", db, env.root(), slow);
    // The migration step runs until both have begun opening and 400 ms more.
    auto seen = [](const std::filesystem::path& p) {
        return velmora::test::eventually([&] { return std::filesystem::exists(p); });
    };
    auto opening = [](const test::Child& c) { return c.ready_file.string() + ".opening"; };
    EXPECT_TRUE(seen(opening(a)));
    EXPECT_TRUE(seen(opening(b)));
    EXPECT_TRUE(seen(db.parent_path() / "migration-step-running"));
    std::this_thread::sleep_for(400ms);
    std::ofstream{db.parent_path() / "migration-step-may-finish"};
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        long applied = -1, ms = -1;
        in >> applied >> ms;
        return std::pair{applied, ms};
    };
    auto [a_applied, a_ms] = read(a.ready_file);
    auto [b_applied, b_ms] = read(b.ready_file);
    EXPECT_EQ(a_applied + b_applied, static_cast<std::int64_t>(catalog_migrations().size()));
    EXPECT_TRUE(a_applied == 0 || b_applied == 0);
    // The one that did not migrate waited for the one that did.
    EXPECT_GE(a_applied == 0 ? a_ms : b_ms, 400);
    EXPECT_EQ(test::integrity_check(db), "ok\n");
    EXPECT_EQ(test::run_command("sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM schema_migrations'"),
              std::to_string(catalog_migrations().size()) + "\n");
}

// SQLite unlinks its temporary files as it opens them; the process's open
// descriptors still name them.
std::size_t open_temporary_files() {
    std::size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.filename().string().starts_with("etilqs_")) ++n;
    }
    return n;
}

// The scan's per-file savepoints, like each write statement of a transaction,
// journal the pages they change; on disk that cost a temporary file each time,
// so the write connection keeps them in memory, large ones included.
TEST(ConnectionTest, WriteConnectionKeepsStatementJournalsInMemory) {
    Lib l;
    auto lib = l.open();
    auto conn = lib.write_conn();
    ASSERT_TRUE(
        conn->execute_batch("CREATE TABLE pad (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                            "INSERT INTO pad (v) SELECT hex(randomblob(500)) FROM n;"));
    // About 2 MB of pages under one savepoint: well past the 64 KiB that
    // SQLite keeps in memory by default before it takes a file.
    ASSERT_TRUE(conn->execute_batch("BEGIN; SAVEPOINT file; UPDATE pad SET v = lower(v);"));
    EXPECT_EQ(open_temporary_files(), 0u);
    ASSERT_TRUE(conn->execute_batch("ROLLBACK TO file; RELEASE file; COMMIT;"));
    // The journal took the pages back as they were.
    EXPECT_EQ(*conn->query_int("SELECT COUNT(*) FROM pad WHERE v = upper(v)"), 2000);
}

TEST(ConnectionTest, FailedHolderIsTakenOverByBothWritePaths) {
    Lib l;
    auto lib = l.open();
    Events::clear();
    auto fail_inside = [&] {
        try {
            auto w = lib.write_conn();
            throw std::runtime_error("worker failed");
        } catch (const std::runtime_error&) {
        }
    };
    std::thread(fail_inside).join();
    {
        auto w = lib.try_write_conn_bounded(200ms);
        ASSERT_TRUE(w);
        EXPECT_TRUE((*w)->execute("INSERT INTO folders (path) VALUES ('/a')"));
    }
    std::thread(fail_inside).join();
    {
        auto w = lib.write_conn();
        EXPECT_TRUE(w->execute("INSERT INTO folders (path) VALUES ('/b')"));
    }
    std::thread([&] {
        try {
            auto r = lib.read_conn();
            throw std::runtime_error("reader failed");
        } catch (const std::runtime_error&) {
        }
    }).join();
    {
        auto r = lib.read_conn();
        EXPECT_EQ(*r->query_int("SELECT COUNT(*) FROM folders"), 2);
    }
    EXPECT_EQ(Events::matching("recovering from poisoned read database connection mutex").size(), 1u);
    // The process-wide notice is logged once however often it happens.
    EXPECT_LE(Events::matching("SQLite connection mutex was poisoned").size(), 1u);
    EXPECT_EQ(Events::matching("recovered poisoned write connection mutex in bounded wait").size(), 1u);
}

TEST(ConnectionTest, BoundedWaitTimesOutNamingTheHolder) {
    Lib l;
    auto lib = l.open();
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        auto w = lib.write_conn();
        held = true;
        velmora::test::eventually([&] { return done.load(); });
    });
    EXPECT_TRUE(velmora::test::eventually([&] { return held.load(); }));
    Events::clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib.try_write_conn_bounded(150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    done = true;
    holder.join();
    auto busy = Events::matching("write mutex busy after ");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_NE(busy[0].message.find("holder=library_test.cpp:"), std::string::npos) << busy[0].message;
    // With nobody holding it the holder reads "unknown".
    Events::clear();
    log_write_lock_wait(7);
    EXPECT_EQ(Events::matching("write mutex busy after 7ms — holder=unknown held_ms=0").size(), 1u);
}

TEST(ConnectionTest, ReadConnectionWarnsWithoutWal) {
    velmora::test::TempEnv env;
    auto db = env.root() / "plain.sqlite";
    test::run_command("sqlite3 '" + db.string() + "' 'PRAGMA journal_mode=DELETE; CREATE TABLE t(x);'");
    Events::clear();
    auto conn = open_read_connection(db);
    ASSERT_TRUE(conn);
    auto warn =
        Events::matching("read connection opened without WAL journal — concurrent scan reads may block");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].fields["journal_mode"], "delete");
    EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (1)"));
}

TEST(ConnectionTest, CatalogPathWithoutParentIsRefused) {
    for (const char* path : {"/", ""}) {
        auto conn = open_write_connection(path);
        ASSERT_FALSE(conn) << path;
        EXPECT_TRUE(conn.error().is<LibraryError::AppDataDirUnavailable>())
            << path << ": " << conn.error().text();
    }
}

TEST(ConnectionTest, LongHoldsAreReportedFrom2000ms) {
    Events::clear();
    record_write_guard_held(1999, "quiet.cpp:1");
    EXPECT_TRUE(Events::matching("write_guard_held_ms").empty());
    record_write_guard_held(2000, "loud.cpp:2");
    auto e = Events::matching("[scan] write_guard_held_ms=2000 label=loud.cpp:2");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].fields["threshold_ms"], "2000");
}

// The bench reads this sum to show how much of a scan its writers held the
// connection: each hold counts once, whichever write path took it, and
// nothing counts while the connection is free: the sum lies between the
// time measured inside the holds and the time measured around them.
TEST(ConnectionTest, WriteHoldsOfBothPathsAddUpToTheHeldTime) {
    using Clock = std::chrono::steady_clock;
    Lib l;
    auto lib = l.open();
    ASSERT_TRUE(lib.write_conn()->execute_batch("CREATE TABLE pad (v TEXT);"));
    Clock::duration inside{}, around{};
    auto write = [&](Database& conn) {
        const auto t = Clock::now();
        EXPECT_TRUE(conn.execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
            "INSERT INTO pad (v) SELECT hex(randomblob(100)) FROM n;"));
        inside += Clock::now() - t;
    };
    const auto before = lib.write_held();
    for (int round = 0; round < 2; ++round) {
        const auto t = Clock::now();
        if (round == 0) {
            auto w = lib.write_conn();
            write(*w);
        } else {
            auto w = lib.try_write_conn_bounded(200ms);
            ASSERT_TRUE(w);
            write(**w);
        }
        around += Clock::now() - t;
    }
    const auto held = lib.write_held() - before;
    EXPECT_GE(held, inside);
    EXPECT_LE(held, around);
}

TEST(ConnectionTest, ReconcileBusyBackoff) {
    const std::int64_t expected[] = {50, 100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000, 2000};
    std::int64_t total = 0;
    for (int n = 0; n <= 10; ++n) {
        EXPECT_EQ(reconcile_busy_delay(n).count(), expected[n]);
        total += expected[n];
    }
    EXPECT_EQ(total, 13'150);
    EXPECT_TRUE(reconcile_busy_handler(0));
}

TEST(IntegrationConnectionTest, CompetingExclusiveWriterGivesBusyThenCatalogStaysConsistent) {
    Lib l;
    l.config.timings.connections.busy_timeout = 300ms;
    { l.open(); }
    auto db = l.config.db_path;
    // Another program holds an exclusive transaction until we let it go (a
    // minute at most, should this test stop early) and tells us once it has it.
    auto held = l.env.root() / "competitor-holds";
    auto release = l.env.root() / "competitor-may-commit";
    std::string script = "BEGIN EXCLUSIVE;\nINSERT INTO folders (path) VALUES ('/other');\n.shell touch '" +
                         held.string() + "'\n.shell for i in $(seq 6000); do [ -e '" + release.string() +
                         "' ] && break; sleep 0.01; done\nCOMMIT;\n";
    FILE* competitor = ::popen(("sqlite3 '" + db.string() + "' >/dev/null 2>&1").c_str(), "w");
    ASSERT_TRUE(competitor);
    struct LetGo {
        std::filesystem::path release;
        FILE*& competitor;
        void now() {
            if (!competitor) return;
            std::ofstream{release};
            ::pclose(std::exchange(competitor, nullptr));
        }
        ~LetGo() { now(); }
    } let_go{release, competitor};
    std::fputs(script.c_str(), competitor);
    std::fflush(competitor);
    EXPECT_TRUE(velmora::test::eventually([&] { return std::filesystem::exists(held); }));

    // A current catalog opens beside the other writer (WAL readers are not
    // blocked); our write then waits the busy timeout and fails busy.
    auto lib = LocalLibrary::create(l.config);
    ASSERT_TRUE(lib) << lib.error().text();
    {
        auto w = lib->write_conn();
        auto start = std::chrono::steady_clock::now();
        auto r = w->execute("INSERT INTO folders (path) VALUES ('/mine')");
        ASSERT_FALSE(r);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_TRUE(r.error().is_busy());
        EXPECT_EQ(LibraryError::sqlite(r.error()).text(), "database is locked");
    }
    let_go.now();
    // Once the other program commits, the default wait lets writes through.
    l.config.timings.connections.busy_timeout = 15s;
    auto again = LocalLibrary::create(l.config);
    ASSERT_TRUE(again) << again.error().text();
    auto w = again->write_conn();
    EXPECT_TRUE(w->execute("INSERT INTO folders (path) VALUES ('/mine')"));
    EXPECT_EQ(*w->query_int("SELECT COUNT(*) FROM folders"), 2);
    EXPECT_EQ(test::integrity_check(db), "ok\n");
}

}  // namespace
}  // namespace velmora::engine::db

namespace velmora::engine::db {
namespace {

TEST(LibraryOpenTest, HeartbeatRefreshesTheRunRecordWhileMigrating) {
    velmora::test::TempEnv env;
    auto config = test::test_config(env.support());
    config.timings.migration_heartbeat = std::chrono::milliseconds(40);
    std::optional<MigrationState> seen;
    std::chrono::system_clock::time_point hook_start;
    // The step runs until the run record shows a heartbeat written after it
    // began (only the heartbeat writes meanwhile), or a hang's bound passes.
    LibraryServices services;
    services.migrations.repair_va_misfiled_albums = [&](Database&) -> SqlResult<std::uint64_t> {
        hook_start = std::chrono::system_clock::now();
        velmora::test::eventually(
            [&] {
                seen = MigrationState::load(config.db_path);
                return seen && core::parse_rfc3339(seen->heartbeat_at) &&
                       *core::parse_rfc3339(seen->heartbeat_at) > hook_start;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(10));
        return 0;
    };
    auto lib = LocalLibrary::create(config, std::move(services));
    ASSERT_TRUE(lib) << lib.error().text();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, MigrationStatus::InProgress);
    EXPECT_EQ(seen->phase, "migration:014_repair_va_misfiled_albums:repair_va_albums");
    EXPECT_GT(*core::parse_rfc3339(seen->heartbeat_at), hook_start);
}

// A catalog of an earlier build, whose folder index was replaced since,
// opened with too little room left for the new index: it opens as it was
// and gets the new index at an open once there is room.
TEST(LibraryOpenTest, AnIndexTheDiskHasNoRoomForIsMadeAtALaterOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    velmora::test::TempEnv env;
    const auto disk = env.root() / "disk";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const auto config = test::test_config(disk / "support");
    auto index_named = [&](LocalLibrary& lib, const char* name) {
        return *lib.read_conn()->query_int(
            fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '{}'", name));
    };
    {
        auto lib = LocalLibrary::create(config);
        ASSERT_TRUE(lib) << lib.error().text();
        auto w = lib->write_conn();
        ASSERT_TRUE(w->execute_batch(
            "INSERT INTO folders (id, path) VALUES (1, '/m');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
            "INSERT INTO scan_jobs (folder_id, file_path, job_type, status, created_at, updated_at) "
            "SELECT 1, 'gone ' || i, 'read_tags', 'complete', 't', 't' FROM n;"
            "DROP INDEX idx_scan_jobs_folder_status;"
            "CREATE INDEX idx_scan_jobs_folder ON scan_jobs(folder_id);"
            "PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    // About a megabyte left: the catalog opens, the new index does not fit.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(disk.c_str(), &fs), 0);
    const auto fill = disk / "fill";
    {
        std::ofstream out(fill, std::ios::binary);
        const std::string block(1 << 16, '\0');
        for (auto left = std::uint64_t(fs.f_bavail) * fs.f_frsize - (1u << 20); left >= block.size();
             left -= block.size())
            out.write(block.data(), block.size());
    }
    {
        auto lib = LocalLibrary::create(config);
        ASSERT_TRUE(lib) << lib.error().text();
        EXPECT_FALSE(lib->read_only());
        EXPECT_EQ(index_named(*lib, "idx_scan_jobs_folder"), 1);
        EXPECT_EQ(index_named(*lib, "idx_scan_jobs_folder_status"), 0);
    }
    std::filesystem::remove(fill);
    auto lib = LocalLibrary::create(config);
    ASSERT_TRUE(lib) << lib.error().text();
    EXPECT_EQ(index_named(*lib, "idx_scan_jobs_folder_status"), 1);
    EXPECT_EQ(index_named(*lib, "idx_scan_jobs_folder"), 0);
}

}  // namespace
}  // namespace velmora::engine::db
