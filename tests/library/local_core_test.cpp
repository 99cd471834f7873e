/*
 * Drives the catalog engine through start, failure, repair and reset on real SQLite files. The
 * start, healing and reset tests build a CoreRig, prepare its files where needed, call the engine,
 * and compare its state with the recorded page events and the files on disk. A failed start can
 * end in a lasting Failed state, in a new catalog with the old one kept as a fossil, or in a
 * read-only engine while another connection holds the file. The remaining tests check single
 * helpers for deletion, counting, naming and stopping the service.
 */
#include "library/catalog/local_core.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "engine/db/connection.hpp"
#include "engine/db/sqlite.hpp"
#include "library/catalog/catalog_rebuild.hpp"
#include "library_fixtures.hpp"
#include "platform/process/proc.hpp"
#include "support/captured_log.hpp"

namespace fs = std::filesystem;
using velmora::engine::db::Database;

namespace velmora::library {
namespace {
using namespace std::chrono_literals;

// Opens its own connection, so the count does not depend on the engine's state. A failure returns
// -1, which no real count can equal, so it cannot pass for an empty table.
std::int64_t count_rows(const fs::path& db, const char* table) {
    auto conn = Database::open(db.string(), Database::kReadWrite);
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto n = conn->query_int(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(n);
    return n ? *n : -1;
}

// Both parts of the name are needed: a backup's log ends in .sqlite.bak-wal and must not count as
// a second backup. The folder has to exist, or the iterator throws.
std::vector<fs::path> fossils(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.find(".fossil-") != std::string::npos && name.ends_with(".sqlite.bak"))
            out.push_back(e.path());
    }
    return out;
}

// A catalog whose schema lost scan_runs columns that a pending migration
// needs: the open fails with "no such column" and a re-run cannot fix it.
// Three folder rows are in the main file; two more were committed only to
// the write-ahead log when the writer stopped.
void make_broken_catalog(test::CoreRig& rig) {
    const fs::path db = rig.core.local_core_db_path();
    {
        auto lib =
            engine::db::LocalLibrary::create(engine::db::LibraryConfig::for_support_dir(rig.env.support()));
        // A failed assertion in this helper returns only from the helper; the calling test goes on
        // with a half-prepared catalog.
        ASSERT_TRUE(lib) << lib.error().text();
    }
    {
        auto conn = Database::open(db.string(), Database::kReadWrite);
        ASSERT_TRUE(conn);
        // Deleting the migration's record makes it pending again. Without that, the next open
        // would not run it, and the dropped columns would not make it fail.
        ASSERT_TRUE(
            conn->execute_batch("ALTER TABLE scan_runs DROP COLUMN dirs_skipped;"
                                "ALTER TABLE scan_runs DROP COLUMN files_removed;"
                                "DELETE FROM schema_migrations WHERE version = '024_scan_run_incomplete';"
                                "INSERT INTO folders(path) VALUES ('/a'), ('/b'), ('/c');"));
    }
    const fs::path crash = db.parent_path() / "crash";
    fs::create_directories(crash);
    {
        auto conn = Database::open(db.string(), Database::kReadWrite);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(
            conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                "INSERT INTO folders(path) VALUES ('/wal-1'), ('/wal-2');"));
        // The copies are taken while the connection is open, because closing the last one normally
        // moves the log into the main file and deletes it. The copied pair keeps three folder rows
        // in the database and two in the log.
        fs::copy_file(db, crash / "db");
        fs::copy_file(db.string() + "-wal", crash / "wal");
    }
    fs::rename(crash / "db", db);
    // SQLite finds a log by the database's name plus -wal, so both files must return under
    // matching names, after the connection has closed.
    fs::rename(crash / "wal", db.string() + "-wal");
    // The -shm file is only an index of the log, which SQLite builds again from it; an old one
    // would not belong to the restored pair.
    fs::remove(db.string() + "-shm");
    fs::remove_all(crash);
}

TEST(LocalCoreStart, FreshStartIsReadyAndThePageHearsCatalogReady) {
    test::CoreRig rig;
    rig.core.warm_local_core_init();
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Ready);
    EXPECT_TRUE(fs::exists(rig.core.local_core_db_path()));
    auto ready = rig.page.named("local-core:catalog-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].payload, "{}");
    // Readiness is the only event of a clean start, so a stray failure or recovery event would
    // show here.
    EXPECT_EQ(rig.page.events().size(), 1u);
    EXPECT_EQ(rig.latch.value(), 1);
    EXPECT_FALSE(rig.core.engine_init_failure_hint());
}

TEST(LocalCoreStart, ConcurrentFirstCallersShareOneEngine) {
    test::CoreRig rig;
    EngineHandle a, b;
    std::jthread t1([&] { a = *rig.core.ensure_local_core(); });
    std::jthread t2([&] { b = *rig.core.ensure_local_core(); });
    // Both threads must have finished before a and b are read, since each thread writes one of
    // them.
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    // A release drops only the slot's reference: the holder keeps a working engine.
    rig.core.release_local_core();
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Uninitialised);
    EXPECT_TRUE(a->library().list_folders());
}

TEST(LocalCoreStart, FailureWithoutMigrationMarkerIsStickyAndAnnounced) {
    test::CoreRig rig;
    // SQLite cannot open a folder as a database, so the start fails before any migration can run.
    fs::create_directories(rig.core.local_core_db_path());  // a folder where the catalog file belongs
    auto r = rig.core.ensure_local_core();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to init LocalLibrary: ")) << r.error().message;
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Failed);
    auto failed = rig.page.named("local_core_init_failed");
    ASSERT_EQ(failed.size(), 1u);
    const LocalCoreInitFailure want{r.error().message, rig.core.local_core_db_path().string(), true};
    EXPECT_EQ(failed[0].payload, want.to_json_text());
    fs::remove(rig.core.local_core_db_path());  // fixed on disk, but Failed is sticky
    // The disk would now allow a start, so the same error shows that the stored failure is
    // returned and no new attempt is made.
    auto again = rig.core.ensure_local_core();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, r.error().message);
    EXPECT_EQ(rig.core.engine_init_failure_hint(), r.error().message);
    EXPECT_TRUE(fossils(rig.core.local_core_root()).empty()) << "no healing without a marker";
    // The retry command starts over and now succeeds.
    ASSERT_TRUE(rig.core.recover_local_core_init());
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Ready);
    EXPECT_EQ(rig.page.named("local_core_init_recovered").size(), 1u);
    // Only the recovery announced readiness; the failed start and the repeated call added no such
    // event.
    EXPECT_EQ(rig.page.named("local-core:catalog-ready").size(), 1u);
}

// Healing follows what failed, not the words around it: a folder that
// cannot be made fails init even when its path names a marker ("schema"),
// and a failed migration heals.
TEST(LocalCoreStart, MarkerInTheFailingPathIsNoMigrationFailure) {
    velmora::test::TempEnv outer;
    const fs::path support = outer.support() / "schema timed out";
    // The outer folder is declared first and so outlives the rig, whose engine keeps its files
    // there.
    test::CoreRig rig(support);
    fs::create_directories(support / "local-core");
    std::ofstream(support / "local-core" / "artwork") << "a file where the artwork folder belongs";
    auto r = rig.core.ensure_local_core();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("failed to init LocalLibrary: I/O error at "))
        << r.error().message;
    // The code tells the kind of failure apart from the message, whose path contains the
    // misleading words.
    EXPECT_EQ(r.error().code, "io_error");
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Failed);
    EXPECT_EQ(rig.page.named("local_core_init_failed").size(), 1u);
    EXPECT_TRUE(fossils(rig.core.local_core_root()).empty()) << "no healing without a migration failure";
}

TEST(LocalCoreHealing, MissingColumnHealsThenRebuildsKeepingEveryCommittedRowInTheFossil) {
    test::CoreRig rig;
    make_broken_catalog(rig);
    const auto before = velmora::test::captured_text_log().size();
    rig.core.warm_local_core_init();
    const auto log = velmora::test::captured_text_log().substr(before);
    // Each search starts at the previous hit, so the steps must appear in this order. A missing
    // step leaves the position alone, and the later ones are still checked.
    std::size_t at = 0;
    for (const char* step :
         {"[local-core] database migration failed path=",
          "[local-core] schema integrity failed missing=[\"scan_runs.dirs_skipped\"]",
          "[local-core] migration heal failed: ", "[local-core] promoted rebuilt catalog; fossil backup at ",
          "[local-core] schema self-heal succeeded — catalog reopened path="}) {
        auto p = log.find(step, at);
        EXPECT_NE(p, std::string::npos) << "in order: " << step;
        if (p != std::string::npos) at = p;
    }
    ASSERT_EQ(rig.core.state_kind(), LocalCoreStateKind::Ready)
        << (rig.core.state_record() ? rig.core.state_record()->error : "");
    EXPECT_EQ(rig.page.named("local-core:catalog-ready").size(), 1u);

    const fs::path db = rig.core.local_core_db_path();
    auto report = verify_catalog_schema(db);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->healthy);
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->library().list_folders()->size(), 0u) << "the new catalog starts empty";

    auto backups = fossils(rig.core.local_core_root());
    ASSERT_EQ(backups.size(), 1u);
    // Three rows from the main file and two from the log make five. A backup that lost its log
    // would show only three.
    EXPECT_EQ(count_rows(backups[0], "folders"), 5) << "rows of the main file and of the write-ahead log";
    EXPECT_FALSE(fs::exists(rebuild_temp_path(db)));
    EXPECT_FALSE(rig.write_path.library_write_path()) << "repair notice cleared after the rebuild";
}

TEST(LocalCoreHealing, CatalogHeldOpenElsewhereIsNotReplacedAndServesReadOnly) {
    test::CoreRig rig;
    make_broken_catalog(rig);
    const fs::path db = rig.core.local_core_db_path();
    auto holder = Database::open(db.string(), Database::kReadWrite);  // another holder of the catalog
    ASSERT_TRUE(holder);
    // SQLite puts off much of the work of opening a file, so a first read makes this connection
    // really use the catalog before the engine starts.
    ASSERT_TRUE(holder->query_int("SELECT COUNT(*) FROM folders"));

    rig.core.warm_local_core_init();
    ASSERT_EQ(rig.core.state_kind(), LocalCoreStateKind::ReadOnlyOverlay);
    EXPECT_TRUE(fossils(rig.core.local_core_root()).empty()) << "nothing was moved";
    auto pending = rig.page.named("local_core_migration_pending");
    ASSERT_EQ(pending.size(), 1u);
    auto record = rig.core.state_record();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->error.starts_with("failed to init LocalLibrary: ")) << record->error;
    EXPECT_EQ(pending[0].payload, record->to_json_text());
    EXPECT_TRUE(rig.page.named("local-core:catalog-ready").empty()) << "no readiness while read-only";
    // A ready start leaves 1 here, so whoever reads the latch can tell the read-only state from a
    // ready one.
    EXPECT_EQ(rig.latch.value(), 2);
    // The write path reports the same error as the state record, so writers learn why the catalog
    // cannot take changes.
    EXPECT_EQ(rig.write_path.library_write_path(), record->error);
    auto engine = rig.core.ensure_local_core();
    ASSERT_TRUE(engine);
    EXPECT_TRUE((*engine)->read_only());
    EXPECT_EQ((*engine)->library().list_folders()->size(), 5u) << "the old rows are served as they are";
    // Drops the test's own reference to the engine, so that during the retry the connection opened
    // above is the holder that matters.
    engine->reset();

    // Still held: the retry stays read-only and says so.
    auto retry = rig.core.recover_local_core_init();
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().message, "library upgrade still pending: " + rig.core.state_record()->error);
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::ReadOnlyOverlay);
    // All five rows are still in the original file, so neither the start nor the retry replaced
    // it.
    EXPECT_EQ(count_rows(db, "folders"), 5);
}

TEST(LocalCoreReset, DeletesCatalogAndCompanionsUnlessSomeoneHoldsIt) {
    test::CoreRig rig;
    rig.core.warm_local_core_init();
    const fs::path db = rig.core.local_core_db_path();
    {
        // The handle lives only in this block. Its end gives up the engine, and that lets the
        // second reset below succeed.
        auto engine = rig.core.ensure_local_core();
        ASSERT_TRUE(engine);
        fs::create_directories(rig.env.root() / "kept");
        ASSERT_TRUE((*engine)->library().add_folder(rig.env.root() / "kept", std::nullopt));
        // A handed-out engine is another holder: the reset refuses and deletes nothing.
        auto refused = rig.core.reset_local_core_database();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(
            refused.error().message.starts_with("failed deleting " + db.string() + ": catalog is still open"))
            << refused.error().message;
        EXPECT_TRUE(fs::exists(db));
    }
    // The folder added above is still there, so the refused reset left the contents alone as well
    // as the file.
    EXPECT_EQ(count_rows(db, "folders"), 1);
    ASSERT_TRUE(rig.core.reset_local_core_database());
    EXPECT_EQ(rig.page.named("local_core_reset_complete").size(), 1u);
    const core::Json done{{"db_path", db.string()}};
    EXPECT_EQ(rig.page.named("local_core_reset_complete")[0].payload, done.dump());
    // The count can be read because the reset has already put a new, empty catalog in place; -1
    // here would mean that none could be opened.
    EXPECT_EQ(count_rows(db, "folders"), 0);
    EXPECT_EQ(rig.core.state_kind(), LocalCoreStateKind::Ready);
}

TEST(LocalCoreFiles, DeleteCatalogFilesTakesOnlyWhatExists) {
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "c.sqlite";
    // Only this companion exists; the main file and the log are absent, and their absence must not
    // count as a failure.
    std::ofstream(db.string() + "-shm") << "x";
    ASSERT_TRUE(delete_catalog_files(db));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));
}

TEST(TagReadsPending, SecondCountCatchesAReadQueuedMeanwhile) {
    using engine::db::LibResult;
    struct Case {
        std::vector<LibResult<std::int64_t>> counts;
        std::int64_t expected;
        bool pending;
    };
    const auto err = std::unexpected(engine::db::LibraryError{engine::db::LibraryError::WriteMutexBusy{}});
    // One positive count is enough, as in {3}. After a zero the count is taken again: {0, 1} is
    // pending because a read arrived in between, {0, 0} is not. A failed first count leaves the
    // decision to the second, and two failures mean not pending.
    const Case cases[] = {
        {{3}, 10, true},
        {{0, 1}, 10, true},
        {{0, 0}, 10, false},
        {{-4, 0}, 10, false},
        {{err, 2}, 10, true},
        {{err, err}, 10, false},
        {{1}, std::numeric_limits<std::int64_t>::min(), false},  // saturates: no smaller difference
    };
    for (const auto& c : cases) {
        std::size_t i = 0;
        // Answers come from the case's list in turn, and any call past its end gets 0, so a case
        // lists only the counts that matter. The position starts again for each case.
        auto count = [&]() -> LibResult<std::int64_t> { return i < c.counts.size() ? c.counts[i++] : 0; };
        EXPECT_EQ(tag_reads_pending_counted(count, c.expected), c.pending) << "case " << (&c - cases);
    }
}

TEST(CatalogRebuild, FossilNamesNeverRepeat) {
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "velmora-local.sqlite";
    // A fixed time makes the names exact and forces a clash: the three calls below would otherwise
    // all ask for the same name.
    const auto t =
        std::chrono::system_clock::time_point(std::chrono::seconds(1767622953));  // 2026-01-05T14:22:33Z
    const fs::path first = unique_fossil_path(db, t);
    EXPECT_EQ(first.filename(), "velmora-local.fossil-20260105T142233.sqlite.bak");
    std::ofstream(first) << "old";
    const fs::path second = unique_fossil_path(db, t);
    EXPECT_EQ(second.filename(), "velmora-local.fossil-20260105T142233-2.sqlite.bak");
    // Only a log with the second name exists, not the backup itself. The name still counts as
    // taken, since a new backup placed there would be paired with a log that is not its own.
    std::ofstream(second.string() + "-wal") << "wal";
    EXPECT_EQ(unique_fossil_path(db, t).filename(), "velmora-local.fossil-20260105T142233-3.sqlite.bak");
    EXPECT_EQ(rebuild_temp_path(db).filename(), "velmora-local.rebuild.tmp.sqlite");
}

TEST(CatalogPeersStop, OnlyOurServiceIsSignalled) {
    velmora::test::TempEnv env;
    fs::create_directories(env.support());
    // A real child gives a live process id that is known not to be the service. If the program
    // cannot be started, the child leaves through _exit and does not go on running the test.
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // This must stop the test if fork failed: the id would be -1, and kill with -1 signals every
    // process the user may signal.
    ASSERT_GT(child, 0);
    ServiceCatalogPeers peers(env.support());
    std::ofstream(peers.service_lock_path()) << child << "\n";
    ASSERT_EQ(peers.read_service_lock_pid(), child);
    EXPECT_FALSE(peers.is_our_service(child)) << "a sleep process is not our service";
    auto out = peers.graceful_stop_service();
    // The result speaks of the service, not of the process named in the lock: it counts as exited
    // although the child still runs, and no force was used.
    EXPECT_TRUE(out.exited);
    EXPECT_FALSE(out.forced);
    // This has to be checked before the test ends the child itself below, where waitpid also
    // collects it so that no dead process is left behind.
    EXPECT_TRUE(platform::is_pid_alive(child)) << "a process that is not ours is never signalled";
    EXPECT_FALSE(fs::exists(peers.service_lock_path())) << "the stale lock goes";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace velmora::library
