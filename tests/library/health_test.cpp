/*
 * Checks the catalog's health counters and the retrying read wrapper against real SQLite
 * databases. The first test adds awkward rows to the golden catalog and reads the counters back
 * over a connection opened beforehand. The second puts a counting connector in front of the real
 * one and lets the read body fail in chosen ways, so the number of runs and opens shows when a
 * read is repeated. What decides is the error's code, not its wording.
 */
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "engine/db/library_error.hpp"

namespace velmora::library::test {
namespace {

TEST(CatalogHealthProbesTest, CountersAndSample) {
    TestCatalog c;
    auto db = c.read();
    // The outer result is a success and the inner value is empty: a catalog without albums is no
    // error.
    EXPECT_EQ(*sample_album_stable_id(db), std::nullopt);
    c.exec(kGoldenCatalogSql);
    // The blank stable id sorts before the real ones, so the sample has to skip it. Of the two
    // legacy rows one maps to a blank and counts as unmapped. Folder 1's newest run is complete,
    // which discards the 4 skipped earlier; for folder 2 only run 4 counts, giving 2 and not 9 or
    // 11.
    c.exec(R"SQL(
INSERT INTO stable_ids VALUES ('   ', 'album', 0, 'x', 0);
INSERT INTO legacy_id_map VALUES ('a', 'b', 'album', 0), ('c', ' ', 'album', 0);
INSERT INTO scan_runs(id, folder_id, started_at, status, dirs_skipped) VALUES
  (1, 1, 'T', 'incomplete', 4), (2, 1, 'T', 'complete', 0), (3, 2, 'T', 'complete', 9), (4, 2, 'T', 'incomplete', 2);
DELETE FROM library_meta WHERE key = 'catalog_version';
)SQL");
    EXPECT_EQ(*sample_album_stable_id(db), "local:album:00000000000000a1");
    auto h = read_library_health_counters(db);
    ASSERT_TRUE(h) << h.error().message;
    // The version row was deleted above, so this 1 is the default for a missing entry.
    EXPECT_EQ(h->catalog_version, 1);
    EXPECT_EQ(h->albums, 3);
    EXPECT_EQ(h->tracks, 4);
    EXPECT_EQ(h->legacy_id_rows, 2);
    EXPECT_EQ(h->legacy_id_unmapped, 1);
    EXPECT_EQ(h->dirs_skipped_incomplete, 2);  // only folder 2's newest run is incomplete
    EXPECT_TRUE(h->has_complete_scan);
    EXPECT_EQ(*count_enabled_folders(db), 2u);
    EXPECT_EQ(*probe_catalog_readable(db), 1);
    // Goes through the catalog object instead of the connection used so far and has to find the
    // same album.
    auto sample = c.catalog->sample_album_stable_id_when_ready();
    EXPECT_EQ(*sample, "local:album:00000000000000a1");
}

// Passes each open on to the real connector and counts it. It keeps only a reference, so the real
// one must outlive it.
struct ScriptedConnector : CatalogConnector {
    CatalogConnector& real;
    explicit ScriptedConnector(CatalogConnector& r) : real(r) {}
    int opens = 0;
    core::Result<Database> open_catalog_connection(bool ro) override {
        ++opens;
        return real.open_catalog_connection(ro);
    }
};

TEST(CatalogReadsTest, ContentionRunsTheBodyAgainOnAFreshConnection) {
    TestCatalog c;
    ScriptedConnector connector(*c.connector);
    RetryingCatalogReads reads(connector, {std::chrono::milliseconds(1), 5});
    int runs = 0;
    auto ok = reads.run_catalog_read(
        [&](Database&) -> core::Status {
            // Fails on runs 1 and 2 and succeeds on run 3. Three opens for three runs show that a
            // connection is not reused after contention.
            return ++runs < 3
                       ? core::Status(core::fail("count tracks failed: database is locked", "sqlite_busy"))
                       : core::Status{};
        },
        true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(connector.opens, 3);
    runs = 0;
    auto other = reads.run_catalog_read(
        [&](Database&) -> core::Status { return ++runs, core::fail("no such table: x"); }, true);
    EXPECT_EQ(other.error().message, "no such table: x");
    EXPECT_EQ(runs, 1);
    // This body never succeeds, so the call ends only when the retries are used up. The caller
    // then gets a fixed message in place of the last error's own text.
    auto busy = reads.run_catalog_read(
        [&](Database&) -> core::Status { return core::fail("held elsewhere", "sqlite_locked"); }, true);
    EXPECT_EQ(busy.error().message, "catalog read lock contention — writer busy, try again shortly");
    // A text that reads as contention without its code is no contention.
    runs = 0;
    auto worded = reads.run_catalog_read(
        [&](Database&) -> core::Status { return ++runs, core::fail("database is locked"); }, true);
    EXPECT_EQ(worded.error().message, "database is locked");
    EXPECT_EQ(runs, 1);

    // A table locked under an open statement (SQLITE_LOCKED, "database table
    // is locked") is contention like a busy file: the read runs again.
    runs = 0;
    auto locked = reads.run_catalog_read(
        [&](Database&) -> core::Status {
            // The second run succeeds at once, so a count of two means that the first run's error
            // was taken as contention.
            if (++runs > 1) return {};
            auto mem = Database::open(":memory:", Database::kReadWrite | Database::kCreate);
            if (!mem) return std::unexpected(engine::db::as_error(mem.error()));
            if (auto r = mem->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"); !r)
                return std::unexpected(engine::db::as_error(r.error()));
            auto reading = mem->prepare("SELECT x FROM t");
            // One step on a table of two rows leaves the SELECT unfinished, and that is what locks
            // the table against the DROP on the same connection. The statement has to stay in
            // scope until then. Fixture failures carry no code, so they are not retried and
            // surface in the final check.
            if (!reading || !reading->step()) return core::fail("fixture: no open statement");
            auto dropped = mem->execute_batch("DROP TABLE t;");
            if (dropped) return core::fail("fixture: the table was not locked");
            // Builds the error from SQLite's own failure, so the test also covers the translation
            // into the code that the retry looks for.
            return engine::db::fail_step("drop table", dropped.error());
        },
        true);
    EXPECT_TRUE(locked) << locked.error().message;
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velmora::library::test
