/*
 * Each test starts from a ten-folder library that has been walked, drained and committed, then
 * changes one thing on disk or in the database and reads the answer of check_source_freshness.
 * That answer is Unchanged, Incremental with the changed subtrees, or FullWalk. The check compares
 * the folder with two stored records, a fingerprint (file count and sample digest) and a directory
 * tree. Later tests swap the function that reads a directory, to tell a read that hangs from one
 * that fails.
 */
#include "engine/scanner/freshness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/hash.hpp"

#include "engine/scanner/dir_tree.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/scan_walk.hpp"
#include "scanner_test_support.hpp"
#include "support/wall_clock.hpp"

namespace velmora::engine::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FreshnessOutcome::Kind;
using test::Catalog;
using test::write_file;

// A new fixture is built for each test, so rows and files spoiled by one test never reach the
// next. A fatal failure in SetUp keeps the test body from running.
struct Freshness : ::testing::Test {
    Catalog cat;
    ScanProgress progress;
    void SetUp() override {
        // Ten one-byte files in ten folders: the fingerprint counts 10 files, and the directory
        // tree holds 11 entries because the root is one of them.
        for (int d = 0; d < 10; ++d) write_file(cat.music / ("D" + std::to_string(d)) / "t.flac", "x");
        ScannerTimings t;
        t.heartbeat = 1h;
        ASSERT_TRUE(walk_and_apply(*cat.lib, progress, cat.io,
                                   WalkRequest{cat.folder_id, cat.begin_run(), cat.music, {}, 0}, t));
        // The drain comes before the commit because a commit made while a tag read is pending
        // stores neither snapshot, and the tests would have nothing to compare with.
        cat.simulate_drain();
        ASSERT_TRUE(commit_freshness_after_scan(*cat.lib, cat.io, cat.folder_id, cat.music));
    }
    // A check that fails is recorded as a test failure before FullWalk is returned, so a test that
    // expects FullWalk cannot pass on an error.
    Kind check() {
        auto r = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->kind : Kind::FullWalk;
    }
    // A failed statement marks the test as failed but ends only this helper; the calling test runs
    // on.
    void sql(const std::string& s) { ASSERT_TRUE(cat.lib->write_conn()->execute_batch(s)); }
};

TEST_F(Freshness, QuietFolderIsUnchanged) {
    EXPECT_EQ(check(), Kind::Unchanged);
}

TEST_F(Freshness, OutstandingWorkOrUnfinishedRunForcesFullWalk) {
    // Each row breaks one condition by SQL alone and then repairs it, while the files on disk stay
    // as they were.
    struct Case {
        const char* setup;
        const char* undo;
    } cases[] = {
        {"INSERT INTO scan_runs (folder_id, started_at, status) SELECT id, 'x', 'incomplete' FROM folders",
         "DELETE FROM scan_runs WHERE status = 'incomplete'"},
        {"INSERT INTO scan_jobs (folder_id, file_id, job_type, status) SELECT folder_id, id, 'read_tags', "
         "'pending' "
         "FROM files LIMIT 1",
         "DELETE FROM scan_jobs WHERE status = 'pending'"},
        {"DELETE FROM staged_tags WHERE file_id = (SELECT MIN(id) FROM files)",
         "INSERT INTO staged_tags (file_id, folder_id, tags_json) SELECT id, folder_id, '{}' FROM files "
         "WHERE id = (SELECT MIN(id) FROM files)"},
    };
    for (const auto& c : cases) {
        sql(c.setup);
        EXPECT_EQ(check(), Kind::FullWalk) << c.setup;
        sql(c.undo);
    }
    // Unchanged here shows that every undo really restored the state, so no case got its FullWalk
    // from the row before it.
    EXPECT_EQ(check(), Kind::Unchanged);
}

TEST_F(Freshness, SampleFileSizeChangeGivesFullWalk) {
    // The file count stays at ten; one file grows from one byte to six.
    write_file(cat.music / "D3" / "t.flac", "longer");
    EXPECT_EQ(check(), Kind::FullWalk);
}

TEST_F(Freshness, ChangedShareOfTreeDecidesIncrementalOrFull) {
    // Present count differs from the snapshot: the directory tree decides.
    sql("UPDATE library_meta SET value = json_set(value, '$.present_file_count', 99) WHERE key LIKE "
        "'scan_fingerprint:%'");
    // Directory n always gets the same time, so repeated calls do not add up: touch(5) after
    // touch(3) leaves five changed directories, not eight.
    auto touch = [&](int n) {
        for (int d = 0; d < n; ++d) test::set_mtime(cat.music / ("D" + std::to_string(d)), 1'800'000'000 + d);
    };
    touch(3);
    auto r = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Incremental);
    // Setting a folder's own time leaves its parent's time alone, so the root is not among the
    // three.
    EXPECT_EQ(r->changed_subtrees.size(), 3u);
    touch(5);  // 5 of 11 recorded directories
    EXPECT_EQ(check(), Kind::Incremental);
    // The limit lies between 5 of 11 (about 45 %) and 6 of 11 (about 55 %).
    touch(6);  // 6 of 11
    EXPECT_EQ(check(), Kind::FullWalk);
}

// A scan reads its tree as the walk ends and stores it after its last
// writes: a directory changed in between is walked by the next scan.
TEST_F(Freshness, ATreeReadBeforeTheLastWritesKeepsLaterChangesVisible) {
    auto early = capture_dir_tree(cat.io, cat.music, ScannerTimings{}.dir_tree_io);
    ASSERT_TRUE(early) << early.error().text();
    test::set_mtime(cat.music / "D4", 1'800'000'000);
    // The early tree is passed in to be stored. Had the commit read the tree at this point, D4's
    // new time would be on record and the check below would find no change.
    ASSERT_TRUE(commit_freshness_after_scan(*cat.lib, cat.io, cat.folder_id, cat.music, {}, *early));
    auto stored = load_dir_tree_snapshot(*cat.lib, cat.folder_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, *early);
    // The count no longer agrees, so the tree decides.
    sql("UPDATE library_meta SET value = json_set(value, '$.present_file_count', 99) WHERE key LIKE "
        "'scan_fingerprint:%'");
    auto r = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, Kind::Incremental);
    ASSERT_EQ(r->changed_subtrees.size(), 1u);
    EXPECT_EQ(r->changed_subtrees[0].filename(), "D4");
}

TEST_F(Freshness, SnapshotJsonRoundTripAndBadRowFailsTheCheck) {
    auto snap = load_freshness_snapshot(*cat.lib, cat.folder_id);
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ((*snap)->present_file_count, 10);
    // A 32-byte digest written as hex has 64 characters.
    EXPECT_EQ((*snap)->sample_digest.size(), 64u);
    auto text = serialize_freshness(**snap);
    // rfind with position 0 matches only at the start, so this is a prefix test; it also pins
    // which field is written first.
    EXPECT_EQ(text.rfind("{\"root_modified_at\":", 0), 0u);
    EXPECT_EQ(*parse_freshness(text), **snap);
    EXPECT_FALSE(parse_freshness(text + "x"));
    EXPECT_EQ(parse_freshness(R"({"root_modified_at":"a","present_file_count":1,"sample_digest":"d"})")
                  .error()
                  .text(),
              "missing field `recorded_at`");

    // A stored row that cannot be parsed makes the check fail with an error; it is not treated as
    // a missing snapshot or as a reason for a full walk.
    sql("UPDATE library_meta SET value = '{' WHERE key LIKE 'scan_fingerprint:%'");
    auto r = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text().rfind("database migration failed: invalid scan fingerprint JSON for folder ", 0),
        0u);
}

TEST_F(Freshness, RefreshRestampsOnlyRecordedAt) {
    velmora::test::SteppedWallClock clock;
    auto before = **load_freshness_snapshot(*cat.lib, cat.folder_id);
    // The stepped clock moves the time by a second without waiting, enough for the two stamps to
    // differ.
    clock.advance(1s);
    ASSERT_TRUE(refresh_freshness_snapshot(*cat.lib, cat.folder_id));
    auto after = **load_freshness_snapshot(*cat.lib, cat.folder_id);
    EXPECT_NE(after.recorded_at, before.recorded_at);
    // With the old stamp copied back, one comparison of the whole struct covers all the other
    // fields.
    after.recorded_at = before.recorded_at;
    EXPECT_EQ(after, before);
    // Without a stored row the refresh still succeeds, but it does not create one.
    sql("DELETE FROM library_meta WHERE key LIKE 'scan_fingerprint:%'");
    ASSERT_TRUE(refresh_freshness_snapshot(*cat.lib, cat.folder_id));
    EXPECT_FALSE(*load_freshness_snapshot(*cat.lib, cat.folder_id));
}

TEST_F(Freshness, PendingTagReadWithholdsBothSnapshots) {
    // SetUp has already stored snapshots. They are removed first, so anything found below could
    // only come from this commit.
    sql("DELETE FROM library_meta WHERE key LIKE 'scan_%'");
    sql("INSERT INTO scan_jobs (folder_id, file_id, job_type, status) SELECT folder_id, id, 'read_tags', "
        "'pending' "
        "FROM files LIMIT 1");
    ASSERT_TRUE(commit_freshness_after_scan(*cat.lib, cat.io, cat.folder_id, cat.music));
    EXPECT_FALSE(*load_freshness_snapshot(*cat.lib, cat.folder_id));
    EXPECT_FALSE(*load_dir_tree_snapshot(*cat.lib, cat.folder_id));
}

// One directory of the recorded tree stops answering (its read blocks on a
// FIFO like a dead share): the comparison times out and the answer is a full
// walk, not a hang and not a failed scan.
TEST_F(Freshness, HungDirectoryTreeCaptureMeansFullWalk) {
    write_file(cat.music / "D4" / "new.flac");  // the sample still matches; the tree is consulted
    auto fifo = test::make_fifo(cat.env.root() / "dead.fifo");
    // Only D7 blocks, since opening a FIFO for reading waits until a writer opens it; other
    // directories go to the real reader.
    DirTreeReader hung = [fifo](const std::string& dir) -> IoResult<DirTreeRead> {
        if (fs::path(dir).filename() == "D7") {
            int fd = ::open(fifo.c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
        }
        return read_capture_dir(dir);
    };
    ScannerTimings t;
    t.dir_tree_io = 300ms;
    test::Events::clear();
    auto r = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music, t, hung);
    // Released before the assertions, because a failed ASSERT leaves the test at once and the
    // helper would stay blocked.
    test::release_fifo(fifo);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, Kind::FullWalk);
    EXPECT_EQ(test::Events::matching("freshness: directory-tree capture timed out — full walk").size(), 1u);

    // Called directly, the comparison returns the time-out as an error; turning it into a full
    // walk is the work of check_source_freshness.
    auto diff = diff_dir_tree(cat.io, cat.music, DirTreeSnapshot{}, 300ms, hung);
    test::release_fifo(fifo);
    ASSERT_FALSE(diff);
    EXPECT_TRUE(is_io_timeout(diff.error()));
}

// A directory read that fails on its own is the scan's error, whatever its
// text says: only the helper's time-out means a full walk.
TEST_F(Freshness, FailedDirectoryReadIsNoTimeOutWhateverItsText) {
    write_file(cat.music / "D4" / "new.flac");
    DirTreeReader failing = [](const std::string& dir) -> IoResult<DirTreeRead> {
        // The text imitates the runner's own time-out message, so a classification by text would
        // take this failure for a hang.
        if (fs::path(dir).filename() == "D7") return std::unexpected("timed out after 3s");
        return read_capture_dir(dir);
    };
    test::Events::clear();
    auto r = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music, ScannerTimings{}, failing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().ends_with("D7: timed out after 3s")) << r.error().text();
    EXPECT_TRUE(test::Events::matching("freshness: directory-tree capture timed out — full walk").empty());
    auto diff = diff_dir_tree(cat.io, cat.music, DirTreeSnapshot{}, 60s, failing);
    ASSERT_FALSE(diff);
    EXPECT_FALSE(is_io_timeout(diff.error()));
}

// No walk has run here, so there are no files to sample and the digest is the BLAKE3 hash of the
// root path's text. Two empty folders with different paths therefore differ.
TEST(FreshnessDigest, EmptyFolderHashesItsRootPath) {
    Catalog cat;
    auto a = freshness_sample_digest(*cat.lib, cat.io, cat.folder_id, "/music/one");
    auto b = freshness_sample_digest(*cat.lib, cat.io, cat.folder_id, "/music/two");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, core::to_hex(core::blake3(core::as_bytes("/music/one"))));
}

}  // namespace
}  // namespace velmora::engine::scanner
