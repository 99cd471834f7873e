/*
 * Tests the scan_skips ledger of paths a scan could not handle, together with the scan_jobs queue
 * that retries them. A ledger row is open while resolved_at is NULL: recording a failure updates
 * or adds the open row, a retry queues a read_tags job and closes it, and failing a running job
 * records one. Most tests seed a small catalog, call the free functions on its library and check
 * rows, returned counts and logged events. Some also set the active scan runs, which are kept
 * outside the library and have to be cleared again.
 */
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "engine/db/scan_registry.hpp"
#include "engine/db/scan_skips.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"
#include "support/wall_clock.hpp"

namespace velmora::engine::db {
namespace {

using namespace std::chrono_literals;
using test::Events;

// A catalog seeded with two folders, their files and tracks.
struct Seeded {
    velmora::test::TempEnv env;
    // Opened inside env's support directory, so it has to be declared after env and is destroyed
    // before it.
    LocalLibrary lib = *LocalLibrary::create(test::test_config(env.support()));
    // The tests rely on this layout: in folder 1, file 1 is present with a track, files 2 and 5
    // are present without one, and file 3 is in error. File 4 is the only file of folder 2 and is
    // missing.
    Seeded() {
        exec(R"SQL(
INSERT INTO folders (id, path) VALUES (1, '/m'), (2, '/n');
INSERT INTO files (id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at, status, path_key) VALUES
  (1, 1, '/m/a.flac', 'a.flac', 'a.flac', 'flac', 1, 't', 'present', '/m/a.flac'),
  (2, 1, '/m/b.flac', 'b.flac', 'b.flac', 'flac', 1, 't', 'present', '/m/b.flac'),
  (3, 1, '/m/c.flac', 'c.flac', 'c.flac', 'flac', 1, 't', 'error', '/m/c.flac'),
  (4, 2, '/n/d.flac', 'd.flac', 'd.flac', 'flac', 1, 't', 'missing', '/n/d.flac'),
  (5, 1, '/m/e.flac', 'e.flac', 'e.flac', 'flac', 1, 't', 'present', '/m/e.flac');
INSERT INTO tracks (id, file_id, title, sort_title, status) VALUES (1, 1, 'a', 'a', 'present');
)SQL");
    }
    void exec(const std::string& sql) {
        auto w = lib.write_conn();
        auto r = w->execute_batch(sql);
        ASSERT_TRUE(r) << r.error().message;
    }
    // Returns the integer a query yields, so the tests use it for ids and attempt counts as well
    // as for COUNT. The result is dereferenced unchecked, so the SQL must be valid and yield a
    // row.
    std::int64_t count(const std::string& sql) {
        auto r = lib.read_conn();
        return *r->query_int(sql);
    }
    // Expects a text value: SQL NULL or a number would throw in std::get. Queries that may meet
    // NULL wrap the column in COALESCE.
    std::string text(const std::string& sql) {
        auto r = lib.read_conn();
        auto v = r->query_value(sql);
        return std::get<std::string>(**v);
    }
    // The run and the detail come last here so that they can be left out; without a run the row is
    // recorded with no scan run.
    void record(const std::string& path, const std::string& reason, ScanSkipCategory cat,
                std::optional<std::int64_t> run = std::nullopt, const std::string& detail = "d") {
        ASSERT_TRUE(record_scan_skip(lib, run, path, reason, detail, cat));
    }
};

TEST(ScanSkipLedgerTest, CategoryFromReason) {
    struct Case {
        const char* reason;
        ScanSkipCategory cat;
    };
    // Matching is exact and case-sensitive: "timeout" is a timeout, while "Timeout" falls through
    // to Other, as does an empty reason.
    const Case cases[] = {{"timeout", ScanSkipCategory::Timeout},
                          {"watchdog", ScanSkipCategory::Timeout},
                          {"dir_timeout", ScanSkipCategory::Timeout},
                          {"io_timeout", ScanSkipCategory::Timeout},
                          {"Timeout", ScanSkipCategory::Other},
                          {"tag_parse", ScanSkipCategory::TagError},
                          {"invalid_tag", ScanSkipCategory::TagError},
                          {"not_found", ScanSkipCategory::Unreadable},
                          {"permission_denied", ScanSkipCategory::Permission},
                          {"", ScanSkipCategory::Other}};
    for (const auto& c : cases) EXPECT_EQ(scan_skip_category_from_reason(c.reason), c.cat) << c.reason;
}

TEST(ScanSkipLedgerTest, OneOpenRowPerPathUpdatedInPlace) {
    Seeded s;
    velmora::test::SteppedWallClock clock;
    s.record("/m/a.flac", "tag_read", ScanSkipCategory::TagError, 5, "first");
    auto first_seen = s.text("SELECT first_seen_at FROM scan_skips");
    // Moves the clock so that the second record gets a later last_seen_at, while first_seen_at
    // must keep the value read above.
    clock.advance(1s);
    s.record("/m/a.flac", "io_error", ScanSkipCategory::Unreadable, std::nullopt, "second");
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM scan_skips"), 1);
    auto rows = *list_scan_skips(s.lib, 10, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first_seen_at, first_seen);
    EXPECT_NE(rows[0].last_seen_at, first_seen);
    EXPECT_EQ(rows[0].reason_code, "io_error");
    EXPECT_EQ(rows[0].reason_detail, "second");
    EXPECT_EQ(rows[0].category, "unreadable");
    // The second record had no run, and that replaces run 5: an update takes over the newest
    // values, including a missing one.
    EXPECT_EQ(rows[0].scan_run_id, std::nullopt);
    // Closed rows are history: a new failure opens a new row.
    ASSERT_TRUE(resolve_scan_skip_for_path(s.lib, "/m/a.flac"));
    s.record("/m/a.flac", "tag_read", ScanSkipCategory::TagError);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_skips"), 2);
    // Two rows exist for the path by now, but the first is resolved, so one is open.
    EXPECT_EQ(*unresolved_scan_skip_count(s.lib), 1u);
}

TEST(ScanSkipLedgerTest, PathFilter) {
    Seeded s;
    struct Case {
        const char* path;
        const char* reason;
        bool recorded;
    };
    // With io_error, paths need an audio extension in any letter case, so x.FLAC is kept while
    // cover.jpg, noext, the hidden file and Thumbs.DB are dropped. A directory timeout is kept
    // without an extension, and so is the batch marker, which is no real path. A blank path is
    // dropped even for a directory timeout.
    const Case cases[] = {
        {"   ", "dir_timeout", false},       {"/m/cover.jpg", "io_error", false},
        {"/m/noext", "io_error", false},     {"/m/.hidden.mp3", "io_error", false},
        {"/m/Thumbs.DB", "io_error", false}, {"/m/dir", "dir_timeout", true},
        {"/m/x.FLAC", "io_error", true},     {"<scan_batch:2>", "post_scan_gated_unstable", true}};
    for (const auto& c : cases) {
        // A filtered path is not an error: the call succeeds and simply writes no row.
        ASSERT_TRUE(record_scan_skip(s.lib, std::nullopt, c.path, c.reason, "d", ScanSkipCategory::Other));
        EXPECT_EQ(s.count(fmt::format("SELECT COUNT(*) FROM scan_skips WHERE file_path = '{}'", c.path)),
                  c.recorded ? 1 : 0)
            << c.path;
    }
}

TEST(ScanSkipLedgerTest, ListingOrderLimitAndDetailCap) {
    Seeded s;
    // Inserted directly because the order depends on exact timestamps. Rows 1 and 2 share 'same',
    // which sorts after 'older', so the newest-first listing is 2, 1, 3 with the higher id winning
    // the tie.
    s.exec(
        fmt::format("INSERT INTO scan_skips (id, file_path, reason_code, reason_detail, category, "
                    "first_seen_at, last_seen_at) "
                    "VALUES (1, '/m/1.flac', 'x', '{}', 'other', 't', 'same'), (2, '/m/2.flac', 'x', NULL, "
                    "'other', 't', 'same'),"
                    "(3, '/m/3.flac', 'x', 'd', 'other', 't', 'older')",
                    std::string(600, 'a')));
    // A limit of 0 means no rows, not an unlimited listing.
    EXPECT_TRUE(list_scan_skips(s.lib, 0, 0)->empty());
    auto rows = *list_scan_skips(s.lib, 10, 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_EQ(rows[1].id, 1);
    EXPECT_EQ(rows[2].id, 3);
    // The 600 characters are cut to 511 plus one ellipsis, 512 characters in total. The ellipsis
    // takes three bytes in UTF-8, so the string is 514 bytes long.
    EXPECT_EQ(*rows[1].reason_detail, std::string(511, 'a') + "\xE2\x80\xA6");
    // The cut is made when listing; the stored detail keeps its full length.
    EXPECT_EQ(s.count("SELECT length(reason_detail) FROM scan_skips WHERE id = 1"), 600);
    EXPECT_EQ(list_scan_skips(s.lib, 1, 2)->at(0).id, 3);
    // Missing values are written as null and not left out, and the exact text comparison also
    // fixes the order of the keys.
    auto j = to_json(rows[0]);
    EXPECT_EQ(
        j.dump(),
        R"({"id":2,"scan_run_id":null,"file_path":"/m/2.flac","reason_code":"x","reason_detail":null,"category":"other","first_seen_at":"t","last_seen_at":"same"})");
}

TEST(ScanSkipLedgerTest, RetryQueuesReadJobAndClosesRowTogether) {
    Seeded s;
    s.record("/m/b.flac", "tag_read", ScanSkipCategory::TagError);
    s.record("/m/gone.flac", "tag_read", ScanSkipCategory::TagError);
    auto ids = *list_scan_skips(s.lib, 10, 0);
    // Both rows may carry the same timestamp, so each is found by its path and not by its place in
    // the list.
    std::int64_t b_id = ids[0].file_path == "/m/b.flac" ? ids[0].id : ids[1].id;
    std::int64_t gone_id = ids[0].file_path == "/m/b.flac" ? ids[1].id : ids[0].id;

    // No files row exists for this path, so there is nothing to queue. The call returns false
    // without an error, as it does for an unknown id, and the skip stays open.
    EXPECT_FALSE(*retry_scan_skip(s.lib, gone_id));
    EXPECT_FALSE(*retry_scan_skip(s.lib, 999));
    EXPECT_TRUE(*retry_scan_skip(s.lib, b_id));
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_jobs WHERE file_id = 2 AND job_type = 'read_tags' AND status = "
                "'pending' AND folder_id = 1 AND file_path = '/m/b.flac'"),
        1);
    EXPECT_FALSE(*retry_scan_skip(s.lib, b_id));  // closed now
    EXPECT_EQ(*unresolved_scan_skip_count(s.lib), 1u);

    // When closing the row fails, the queued job goes with it.
    s.record("/m/e.flac", "tag_read", ScanSkipCategory::TagError);
    auto e_id = s.count("SELECT id FROM scan_skips WHERE file_path = '/m/e.flac'");
    // Fires only when resolved_at is updated, so the failure hits the closing step and not the
    // insert of the job.
    s.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF resolved_at ON scan_skips BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;");
    auto r = retry_scan_skip(s.lib, e_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refused");
    // The job insert and the closing of the row form one unit: after the failure there is no job
    // and the skip is still open, so it can be retried.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_jobs WHERE file_id = 5"), 0);
    EXPECT_EQ(
        s.count(fmt::format("SELECT COUNT(*) FROM scan_skips WHERE id = {} AND resolved_at IS NULL", e_id)),
        1);
}

TEST(ScanSkipLedgerTest, CountsAndIndexedResolution) {
    Seeded s;
    s.record("/m/a.flac", "tag_read", ScanSkipCategory::TagError, 7);
    s.record("/m/b.flac", "timeout", ScanSkipCategory::Timeout, 8);
    s.record("/m/c.flac", "x", ScanSkipCategory::Other, 8);
    // The checks are switched off for one insert to get an unknown category into the table, and on
    // again because the setting stays with the connection.
    s.exec(
        "PRAGMA ignore_check_constraints = ON; INSERT INTO scan_skips (file_path, reason_code, category, "
        "first_seen_at, last_seen_at) VALUES ('/m/z.flac', 'x', 'legacy', 't', 't'); "
        "PRAGMA ignore_check_constraints = OFF;");
    // One tag error, one timeout and two others: the row of c.flac and the one with the unknown
    // category, which is counted as other. Restricted to run 8, only the timeout and c.flac
    // remain.
    EXPECT_EQ(*scan_skip_category_counts(s.lib), (ScanSkipCategoryCounts{0, 1, 1, 0, 2}));
    EXPECT_EQ(*scan_skip_category_counts_for_runs(s.lib, {8}), (ScanSkipCategoryCounts{0, 0, 1, 0, 1}));
    // An empty run list gives zero counts and does not fall back to the whole ledger.
    EXPECT_EQ(*scan_skip_category_counts_for_runs(s.lib, {}), ScanSkipCategoryCounts{});
    Events::clear();
    // Only /m/a.flac has a present track.
    EXPECT_EQ(*resolve_scan_skips_for_indexed_files(s.lib), 1u);
    EXPECT_EQ(Events::matching("resolved scan_skips for successfully indexed files")[0].fields["recovered"],
              "1");
    // Four rows were open and the one for a.flac was closed. Files b and c have no track, and
    // z.flac has no files row.
    EXPECT_EQ(*unresolved_scan_skip_count(s.lib), 3u);
}

TEST(ScanSkipRetryTest, PassesRetryTheirCategoryOnce) {
    Seeded s;
    s.record("/m/b.flac", "timeout", ScanSkipCategory::Timeout);
    s.record("/m/gone.flac", "timeout", ScanSkipCategory::Timeout);
    s.record("/m/e.flac", "tag_read", ScanSkipCategory::TagError);
    Events::clear();
    // Of the two timeouts only b.flac has a files row, so one is retried and gone.flac stays open.
    // The tag error of e.flac belongs to another category and is left alone.
    EXPECT_EQ(*retry_timeout_scan_skips(s.lib), 1u);
    EXPECT_EQ(Events::matching("post-scan timeout retry pass enqueued read_tags job(s)")[0].fields["retried"],
              "1");
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_skips WHERE file_path = '/m/gone.flac' AND resolved_at IS NULL"),
        1);
    // The tag error lies in folder 1, so neither folder 2 nor an empty list reaches it.
    EXPECT_EQ(*retry_tag_error_skips_for_folders(s.lib, {2}), 0u);
    EXPECT_EQ(*retry_tag_error_skips_for_folders(s.lib, {}), 0u);
    EXPECT_EQ(*retry_tag_error_skips_for_folders(s.lib, {1}), 1u);
    Events::clear();
    // The folder pass has just closed the row, so nothing is left to retry, and a pass that
    // retries nothing logs nothing.
    EXPECT_EQ(*retry_tag_error_scan_skips(s.lib), 0u);
    EXPECT_TRUE(Events::all().empty());
}

TEST(ScanSkipRetryTest, ForceFailReturnsReadsAndFailsTheRest) {
    Seeded s;
    // Maps folder 1 to run 77, which the skips recorded below have to carry. Jobs themselves hold
    // no run id in this test.
    set_active_scan_runs({{1, 77}});
    s.exec(R"SQL(
INSERT INTO scan_jobs (id, folder_id, file_id, file_path, job_type, status, attempt_count, max_attempts) VALUES
  (1, 1, 1, '/m/a.flac', 'read_tags', 'running', 3, 3),
  (2, 1, 2, '/m/b.flac', 'read_tags', 'running', 1, 3),
  (3, 1, 5, '/m/e.flac', 'extract_artwork', 'running', 0, 3),
  (4, NULL, NULL, 'enrich:album:1', 'enrich_album', 'running', 0, 3),
  (5, 2, 4, '/n/d.flac', 'read_tags', 'running', 0, 3);
)SQL");
    Events::clear();
    // Jobs 1, 2 and 3 belong to folder 1. Job 4 has no folder and job 5 lies in folder 2, so both
    // keep running.
    EXPECT_EQ(*force_fail_stuck_running_jobs(s.lib, {1}, "scan quiescence barrier retry", 1s), 3u);
    // Job 1 had used 3 of 3 attempts and goes back to 2, which leaves one attempt for the retry.
    // Job 2 stood at 1 and keeps that value.
    EXPECT_EQ(
        s.text("SELECT status || ':' || attempt_count || ':' || last_error FROM scan_jobs WHERE id = 1"),
        "pending:2:scan quiescence barrier retry");
    EXPECT_EQ(s.count("SELECT attempt_count FROM scan_jobs WHERE id = 2"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_jobs WHERE worker_id IS NULL AND id IN (1, 2)"), 2);
    // Only read jobs go back to the queue. The artwork job fails for good, with its attempts
    // raised from 0 to the maximum of 3.
    EXPECT_EQ(s.text("SELECT status || ':' || attempt_count FROM scan_jobs WHERE id = 3"), "failed:3");
    EXPECT_EQ(s.text("SELECT status FROM scan_jobs WHERE id = 4"), "running");
    EXPECT_EQ(s.text("SELECT status FROM scan_jobs WHERE id = 5"), "running");
    // All three jobs leave an open skip, including the two reads that were returned to the queue.
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_skips WHERE reason_code = 'watchdog' AND category = 'timeout' AND "
                "scan_run_id = 77 AND resolved_at IS NULL"),
        3);
    EXPECT_EQ(Events::matching("force-failed stuck running scan job(s)")[0].fields["reclaimed"], "3");
    EXPECT_EQ(*force_fail_stuck_running_jobs(s.lib, {}, "x", 1s), 0u);
    // The mapping is not tied to this catalog and would otherwise reach later tests in the same
    // process.
    clear_active_scan_runs();
}

TEST(ScanSkipRetryTest, BusyWriterMakesForceFailStandDown) {
    Seeded s;
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        auto w = s.lib.write_conn();
        held = true;
        velmora::test::eventually([&] { return done.load(); });
    });
    // Waits until the other thread really has the lock; without this the calls below could find it
    // free.
    EXPECT_TRUE(velmora::test::eventually([&] { return held.load(); }));
    Events::clear();
    // A busy writer is not treated as an error: the call gives up after the bounded wait and
    // returns 0. The logged event is what tells this from having found no jobs.
    EXPECT_EQ(*force_fail_stuck_running_jobs(s.lib, {1}, "parallel scan shutdown join timeout", 100ms), 0u);
    auto skipped = Events::matching("force-fail skipped — write mutex busy after bounded wait");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].fields["error"], "parallel scan shutdown join timeout");
    // The supervisor variant puts the busy lock in its result, so the caller can tell it from a
    // reclaim of zero jobs.
    EXPECT_EQ(force_fail_running_jobs_for_supervisor(s.lib, {1}, "scan supervisor: idle 180s", 50ms)->kind,
              ForceFailOutcome::WriteBusy);
    // The holder keeps the lock while it waits for this flag, so it is set before the join.
    done = true;
    holder.join();
    // With the lock free again an empty folder list counts as a completed reclaim of 0 jobs, not
    // as WriteBusy.
    auto ok = *force_fail_running_jobs_for_supervisor(s.lib, {}, "scan supervisor: idle 180s", 50ms);
    EXPECT_EQ(ok.kind, ForceFailOutcome::Reclaimed);
    EXPECT_EQ(ok.reclaimed, 0u);
}

TEST(ScanSkipRetryTest, StaleRunningJobsAreSkippedPastTheBudget) {
    Seeded s;
    // Job 1 was last updated long ago and is stale. Job 2 lies in the future, so it is not stale
    // even with a budget of 0 seconds. Job 3 is as old as job 1, but it is an enrich job without a
    // file and is left alone.
    s.exec(R"SQL(
INSERT INTO scan_jobs (id, folder_id, file_id, file_path, job_type, status, max_attempts, worker_id, updated_at) VALUES
  (1, 1, 1, '/m/a.flac', 'read_tags', 'running', 3, 2, '2000-01-01T00:00:00+00:00'),
  (2, 1, 2, '/m/b.flac', 'hash_file', 'running', 3, 2, '2999-01-01T00:00:00+00:00'),
  (3, 1, NULL, 'enrich:artist:1', 'enrich_artist', 'running', 3, 2, '2000-01-01T00:00:00+00:00');
)SQL");
    Events::clear();
    EXPECT_EQ(*fail_stale_running_jobs(s.lib, {1}, 0s, "scan job exceeded running watchdog budget"), 1u);
    // A stale job ends as skipped, with its attempts at the maximum and its worker cleared.
    // COALESCE is needed because joining NULL with || would make the whole text NULL.
    EXPECT_EQ(
        s.text("SELECT status || ':' || attempt_count || ':' || COALESCE(worker_id, 'null') FROM scan_jobs "
               "WHERE id = 1"),
        "skipped:3:null");
    EXPECT_EQ(s.text("SELECT status FROM scan_jobs WHERE id = 2"), "running");
    EXPECT_EQ(s.text("SELECT status FROM scan_jobs WHERE id = 3"), "running");
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_skips WHERE file_path = '/m/a.flac' AND reason_code = 'watchdog'"),
        1);
    EXPECT_EQ(Events::matching("force-failed stale running scan job(s)")[0].fields["stale_failed"], "1");
}

TEST(ScanSkipRetryTest, UnstableGateMarkerPerBatchSize) {
    Seeded s;
    // Folder 1 has no active run, so the marker for folders 1 and 2 takes run 9 from folder 2.
    set_active_scan_runs({{2, 9}});
    ASSERT_TRUE(record_unstable_gate_marker(s.lib, {1, 2}));
    // The marker path is built from the number of folders, not their ids: this call meets the open
    // row of the one before and updates it, so the batch size 2 has a single row.
    ASSERT_TRUE(record_unstable_gate_marker(s.lib, {2, 1}));
    ASSERT_TRUE(record_unstable_gate_marker(s.lib, {1, 2, 3}));
    ASSERT_TRUE(record_unstable_gate_marker(s.lib, {}));
    clear_active_scan_runs();
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_skips WHERE file_path = '<scan_batch:2>' AND scan_run_id = 9"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_skips WHERE file_path = '<scan_batch:3>'"), 1);
    EXPECT_EQ(
        s.text("SELECT reason_detail FROM scan_skips WHERE file_path = '<scan_batch:3>'"),
        "drain quiescence UnstableSkipGate — v114 gate, reconciliation, and post-scan mutators skipped");
}

TEST(ScanAccountingTest, ReconciliationBalancesAndListsStrandedFiles) {
    Seeded s;
    auto clean = *find_stranded_files(s.lib, {1}, 10, 0, 0);
    EXPECT_EQ(clean.remainder, 10);
    EXPECT_EQ(clean.accounted, 10);
    EXPECT_EQ(clean.delta, 0);
    // Files 2 and 5 have no track at this point either, yet with a delta of 0 the list is empty.
    EXPECT_TRUE(clean.missing_files.empty());

    // The two open jobs both belong to file 2, with an empty and a NULL path. The job of file 5 is
    // already complete.
    s.exec(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status) VALUES "
        "(1, 2, '', 'read_tags', 'pending'), (1, 2, NULL, 'read_tags', 'running'), (1, 5, '/m/e.flac', "
        "'read_tags', 'complete');");
    auto rec = *find_stranded_files(s.lib, {1}, 10, 1, 1);
    // The two open jobs of file 2 count as one pending read, and the complete job adds nothing.
    EXPECT_EQ(rec.pending_read, 1);
    EXPECT_EQ(rec.delta, 1);
    ASSERT_EQ(rec.missing_files.size(), 2u);
    // The path comes from the files row, as neither job of this file carries one.
    EXPECT_EQ(rec.missing_files[0], (std::pair<std::int64_t, std::string>{2, "/m/b.flac"}));
    EXPECT_EQ(rec.missing_files[1], (std::pair<std::int64_t, std::string>{5, "/m/e.flac"}));
    // A present file without a track but with an open row is accounted for.
    s.record("/m/e.flac", "tag_read", ScanSkipCategory::TagError);
    EXPECT_EQ(find_stranded_files(s.lib, {1}, 10, 1, 1)->missing_files.size(), 1u);
    auto saturated = *find_stranded_files(s.lib, {}, INT64_MIN, INT64_MAX, 0);
    // Taking INT64_MAX from INT64_MIN would overflow, so the remainder stops at the lowest value.
    EXPECT_EQ(saturated.remainder, INT64_MIN);
}

TEST(ScanAccountingTest, GapsAttentionAndJobCounts) {
    Seeded s;
    set_active_scan_runs({{1, 12}});
    // Returns the number of gaps handed in, not of rows written: cover.jpg is counted although the
    // path filter drops it.
    EXPECT_EQ(
        *record_reconciliation_gaps(s.lib, {{2, "/m/b.flac"}, {999, "/m/gone.flac"}, {1, "/m/cover.jpg"}},
                                    "walk found it, catalog lost it"),
        3u);
    clear_active_scan_runs();
    // The run is found through the file: file 2 is in folder 1, whose active run is 12. The
    // unknown file 999 leads to no folder, so its row gets no run.
    EXPECT_EQ(s.count("SELECT scan_run_id FROM scan_skips WHERE file_path = '/m/b.flac' AND reason_code = "
                      "'reconciliation_gap' AND category = 'other'"),
              12);
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM scan_skips WHERE file_path = '/m/gone.flac' AND scan_run_id IS NULL"),
        1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM scan_skips WHERE file_path = '/m/cover.jpg'"), 0);

    // The recorded_at value in this entry becomes last_verified_at for folder 1. Folder 2 has no
    // such entry and reports none.
    s.exec(
        "INSERT INTO library_meta (key, value) VALUES ('scan_fingerprint:1', "
        "'{\"recorded_at\":\"2026-01-01T00:00:00+00:00\",\"present_file_count\":3}');"
        "UPDATE folders SET label = 'Main' WHERE id = 1;");
    // The unknown folder 42 is left out without an error, and folder 1 comes first although 2 was
    // asked for first.
    auto rows = *folder_issue_counts(s.lib, {2, 1, 42});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].folder_id, 1);
    // Two skips are open, but the one for gone.flac has neither a files row nor a run and is not
    // counted for the folder.
    EXPECT_EQ(rows[0].unresolved_skips, 1);
    EXPECT_EQ(rows[0].file_errors, 1);
    EXPECT_EQ(rows[0].last_verified_at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(rows[1].missing_files, 1);
    EXPECT_EQ(rows[1].last_verified_at, std::nullopt);
    EXPECT_EQ(to_json(rows[0]).dump(),
              R"({"folder_id":1,"label":"Main","root_path":"/m","unresolved_skips":1,"file_errors":1,)"
              R"("missing_files":0,"last_verified_at":"2026-01-01T00:00:00+00:00"})");
    EXPECT_EQ(*error_file_count(s.lib), 1);

    s.exec(
        "INSERT INTO scan_jobs (folder_id, file_id, job_type, status) VALUES (2, 4, 'read_tags', 'pending'),"
        "(1, 1, 'read_tags', 'running'), (1, 2, 'hash_file', 'complete'), (1, 2, 'extract_artwork', "
        "'skipped'),"
        "(1, NULL, 'extract_artwork', 'failed'), (NULL, NULL, 'enrich_album', 'pending');");
    // A running read counts as pending work too: folder 1 is listed for its running job and folder
    // 2 for its pending one.
    EXPECT_EQ(*folders_with_pending_read_tags(s.lib), (IdList{1, 2}));
    EXPECT_EQ(*pending_read_tags_files_for_folders(s.lib, {1, 2}), 2);
    // The pair holds pending first, then running. The complete, skipped and failed jobs of folder
    // 1 are in neither number.
    EXPECT_EQ(*pending_running_counts_for_folders(s.lib, {1}), (std::pair<std::int64_t, std::int64_t>{0, 1}));
    EXPECT_EQ(*open_job_count_for_folders(s.lib, {1}), 1);
    // One running job in folder 1 and one pending in folder 2. The pending enrich job has no
    // folder and is not counted.
    EXPECT_EQ(*open_job_count_for_folders(s.lib, {1, 2}), 2);
    EXPECT_EQ(*open_job_count_for_folders(s.lib, {}), 0);
    EXPECT_EQ(*pending_read_tags_files_for_folders(s.lib, {}), 0);
    EXPECT_TRUE(folder_issue_counts(s.lib, {})->empty());
}

}  // namespace
}  // namespace velmora::engine::db
