// The catalog opener: stale migration locks broken, read-only opens waiting
// out a live peer's migration, read-write opens never waiting, and the
// settings of each mode.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/db/connection.hpp"
#include "engine/db/migration_lock.hpp"
#include "library/catalog/catalog_connection.hpp"
#include "library/catalog/catalog_generation.hpp"
#include "support/pinned_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::library::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uint32_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

struct Opener : ::testing::Test {
    velmora::test::TempEnv env;
    fs::path db;
    CatalogConnectionTimings t;
    void SetUp() override {
        db = env.support() / "local-core" / "velmora-local.sqlite";
        t.migration_lock.wait = 300ms;
        t.migration_lock.poll = 10ms;
    }
};

TEST_F(Opener, ReadWriteCreatesAWalCatalogAndReadOnlyOpensItQueryOnly) {
    FileCatalogConnector connector(db, t);
    auto missing = connector.open_catalog_connection(true);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("failed to open " + db.string() + ": "))
        << missing.error().message;

    auto rw = connector.open_catalog_connection(false);
    ASSERT_TRUE(rw) << rw.error().message;
    auto mode = rw->query_value("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode);
    EXPECT_EQ(std::get<std::string>(**mode), "wal");
    EXPECT_EQ(rw->query_int("PRAGMA foreign_keys").value_or(-1), 1);
    EXPECT_EQ(rw->query_int("PRAGMA synchronous").value_or(-1), 1);  // NORMAL
    EXPECT_EQ(rw->query_int("PRAGMA wal_autocheckpoint").value_or(-1), 200);
    ASSERT_TRUE(rw->execute_batch("CREATE TABLE t(x)"));

    auto ro = connector.open_catalog_connection(true);
    ASSERT_TRUE(ro) << ro.error().message;
    EXPECT_FALSE(ro->execute_batch("INSERT INTO t VALUES (1)"));
}

TEST_F(Opener, ALivePeerMigrationHoldsReadOnlyOpensButNotWriters) {
    FileCatalogConnector connector(db, t);
    ASSERT_TRUE(connector.open_catalog_connection(false));
    auto held = engine::db::MigrationLock::acquire(db, t.migration_lock);
    ASSERT_TRUE(held);
    auto ro = connector.open_catalog_connection(true);
    ASSERT_FALSE(ro);
    EXPECT_TRUE(ro.error().message.starts_with("waiting for peer library migration: ")) << ro.error().message;
    EXPECT_TRUE(connector.open_catalog_connection(false));
}

TEST_F(Opener, ADeadHoldersLockIsBrokenWithoutWaiting) {
    FileCatalogConnector connector(db, t);
    ASSERT_TRUE(connector.open_catalog_connection(false));
    const auto lock = engine::db::migrate_lock_path(db);
    std::ofstream(lock) << dead_pid() << "\n";
    t.migration_lock.wait = 1h;  // only breaking the lock lets the open through
    FileCatalogConnector patient(db, t);
    auto ro = patient.open_catalog_connection(true);
    ASSERT_TRUE(ro) << ro.error().message;
    EXPECT_FALSE(fs::exists(lock));
}

// The generation the local API renders its answers by: unchanged without a
// commit, new after a commit by another connection and after the file was
// replaced; none while there is no catalog.
TEST_F(Opener, GenerationChangesWithEveryCommitAndAReplacedFile) {
    FileCatalogConnector connector(db, t);
    CatalogGeneration generation(db);
    EXPECT_EQ(generation.read(), std::nullopt);
    {
        auto w = connector.open_catalog_connection(false);
        ASSERT_TRUE(w) << w.error().message;
        ASSERT_TRUE(w->execute_batch("CREATE TABLE t(x);"));
    }
    const auto first = generation.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(generation.read(), first);
    {
        auto w = connector.open_catalog_connection(false);
        ASSERT_TRUE(w) << w.error().message;
        ASSERT_TRUE(w->execute("INSERT INTO t VALUES (1)"));
    }
    const auto second = generation.read();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(generation.read(), second);

    // A reset puts a new file in place.
    const fs::path fresh = db.parent_path() / "fresh.sqlite";
    {
        FileCatalogConnector other(fresh, t);
        auto f = other.open_catalog_connection(false);
        ASSERT_TRUE(f) << f.error().message;
        ASSERT_TRUE(f->execute_batch("CREATE TABLE t(x); PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    fs::remove(fs::path(db.string() + "-wal"));
    fs::remove(fs::path(db.string() + "-shm"));
    fs::rename(fresh, db);
    const auto third = generation.read();
    ASSERT_TRUE(third);
    EXPECT_NE(third, second);
}

// A log that a reader kept from starting again while it grew (a scan's, as
// a rule) is cut back by the catalog connection that starts it again.
TEST_F(Opener, ALogThatGrewWhilePinnedIsCutBackByTheConnectionThatStartsItAgain) {
    FileCatalogConnector connector(db, t);
    auto writer = connector.open_catalog_connection(false);
    auto reader = connector.open_catalog_connection(false);
    ASSERT_TRUE(writer && reader);
    const auto size =
        velmora::test::log_size_after_restart(*writer, *reader, db, engine::db::kWalSizeLimitBytes);
    EXPECT_GE(size, 0);
    EXPECT_LE(size, engine::db::kWalSizeLimitBytes);
}

}  // namespace
}  // namespace velmora::library::test
