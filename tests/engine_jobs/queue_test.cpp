// The scan job queue: claim order and races, retry-or-fail on both paths,
// the generation fence, the orphan requeue and the loop detector.
#include <gtest/gtest.h>

#include "engine/jobs/scan_job_queue.hpp"

#include <thread>
#include "jobs_test_support.hpp"

namespace velmora::engine::jobs {
namespace {

using test::Catalog;

// A missing id is bound as NULL, so SQLite picks one, while tests on claim order pass their own.
// The write connection is held until return, so a caller must not hold one of its own. Jobs made
// here share one path and have no file_id.
std::int64_t insert_job(const Catalog& c, const std::string& type, const std::string& status = "pending",
                        int attempts = 0, std::optional<std::int64_t> id = std::nullopt) {
    auto w = c.lib->write_conn();
    auto r = w->execute(
        "INSERT INTO scan_jobs (id, folder_id, file_id, file_path, job_type, status, attempt_count) VALUES "
        "(?1, ?2, NULL, '/m/a.flac', ?3, ?4, ?5)",
        {id ? db::SqlValue(*id) : db::SqlValue(std::monostate{}), c.folder_id, type, status,
         std::int64_t{attempts}});
    EXPECT_TRUE(r) << r.error().text();
    return w->last_insert_rowid();
}

// Reads the row afresh, so a job handed to the retry functions carries the current attempt_count
// and not the one it was inserted with. The fields are taken by position, so the SELECT list and
// the ScanJob initialiser must keep the same order.
ScanJob job_row(const Catalog& c, std::int64_t id) {
    auto conn = c.lib->read_conn();
    auto st = conn->prepare(
        "SELECT id, job_type, folder_id, file_id, file_path, attempt_count, max_attempts FROM scan_jobs "
        "WHERE id = ?1");
    (void)st->bind(1, id);
    (void)st->step();
    return ScanJob{st->int64(0),    st->text(1),  st->opt_int64(2), st->opt_int64(3),
                   st->opt_text(4), st->int64(5), st->int64(6)};
}

// Folds a job into one string, such as "running|0|2|-" for a job held by worker 2 with no error.
// IFNULL is needed because joining a NULL with || makes the whole text NULL. The row must exist,
// since the first result is taken unchecked.
std::string state(const Catalog& c, std::int64_t id) {
    return c.strings(
        "SELECT status || '|' || attempt_count || '|' || IFNULL(worker_id, '-') || '|' || IFNULL(last_error, "
        "'-') "
        "FROM scan_jobs WHERE id = " +
        std::to_string(id))[0];
}

TEST(ScanJobQueue, ClaimsTheOldestPendingJobAndAnEmptyListClaimsNothing) {
    Catalog c;
    // The higher id goes in first, so claiming 3 shows that the order follows the id and not the
    // insertion.
    insert_job(c, "read_tags", "pending", 0, 7);
    insert_job(c, "read_tags", "pending", 0, 3);
    // Two jobs are pending here, so Empty comes from the empty folder list alone: it does not
    // stand for every folder.
    auto none = claim_read_tags_job(*c.lib, FolderIds{}, 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ClaimResult::Kind::Empty);
    auto r = claim_read_tags_job(*c.lib, FolderIds{c.folder_id}, 2);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->kind, ClaimResult::Kind::Claimed);
    EXPECT_EQ(r->job->id, 3);
    // The claim records worker 2 but spends no attempt; the count moves only when a job fails.
    EXPECT_EQ(state(c, 3), "running|0|2|-");
    // Job 7 is still pending in the catalog's own folder, so this Empty shows that the folder
    // filter holds.
    EXPECT_EQ(claim_read_tags_job(*c.lib, FolderIds{c.folder_id + 1}, 2)->kind, ClaimResult::Kind::Empty);
}

// A run claimed at once: the oldest pending read_tags jobs up to the limit,
// in id order, each marked running for the worker; the rest stays pending.
TEST(ScanJobQueue, ARunOfJobsIsClaimedInOneStatementOldestFirst) {
    Catalog c;
    for (std::int64_t id : {9, 4, 6, 2}) insert_job(c, "read_tags", "pending", 0, id);
    // Jobs 1 and 3 have low ids on purpose: if the claim ignored status or job type, they would
    // push 4 or 6 out of the run of three.
    insert_job(c, "read_tags", "complete", 0, 1);
    insert_job(c, "hash_file", "pending", 0, 3);
    auto run = claim_read_tags_jobs(*c.lib, FolderIds{c.folder_id}, 5, 3);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_EQ(run->kind, ClaimResult::Kind::Claimed);
    std::vector<std::int64_t> ids;
    for (const auto& j : run->jobs) ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 6}));
    for (std::int64_t id : {2, 4, 6}) EXPECT_EQ(state(c, id), "running|0|5|-");
    EXPECT_EQ(state(c, 9), "pending|0|-|-");
    // A limit above what is left is no error: the run is just shorter, here job 9 alone.
    auto rest = claim_read_tags_jobs(*c.lib, FolderIds{c.folder_id}, 6, 32);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->jobs.size(), 1u);
    EXPECT_EQ(rest->jobs[0].id, 9);
    auto none = claim_read_tags_jobs(*c.lib, FolderIds{c.folder_id}, 6, 32);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, ClaimResult::Kind::Empty);
}

// A spent read_tags job is skipped for what its failure's code says: the
// words "timed out" in a path or a reader's text are no time-out.
TEST(ScanJobQueue, RetryOrFailOnTheSerialAndTheDrainPaths) {
    Catalog c;
    auto hash = insert_job(c, "hash_file", "running");
    auto tags = insert_job(c, "read_tags", "running");
    auto named = insert_job(c, "read_tags", "running");
    auto drain = insert_job(c, "hash_file", "running");
    c.exec("UPDATE scan_jobs SET file_path = '/m/timed out.flac' WHERE id = " + std::to_string(named));
    // A worker is set on each job so that the checks can tell a retry that keeps worker_id from
    // one that clears it.
    c.exec("UPDATE scan_jobs SET worker_id = 0 WHERE id IN (" + std::to_string(hash) + "," +
           std::to_string(tags) + "," + std::to_string(named) +
           ");"
           "UPDATE scan_jobs SET worker_id = 4 WHERE id = " +
           std::to_string(drain));
    const std::string timed_out = "failed to read tags from /m/a.flac: timed out after 180s";
    const std::string unreadable = "failed to read tags from /m/timed out.flac: reader timed out on frame 3";
    // The same three failures end differently by job type: hash_file fails with its count at 3,
    // while read_tags ends as skipped with its count at 2.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(retry_or_fail_job(*c.lib, job_row(c, hash), {"boom", {}}));
        ASSERT_TRUE(retry_or_fail_job(*c.lib, job_row(c, tags), {timed_out, scanner::kIoTimedOutCode}));
        ASSERT_TRUE(retry_or_fail_job(*c.lib, job_row(c, named), {unreadable, "tag_read_failed"}));
        if (i == 0) {
            EXPECT_EQ(state(c, hash), "pending|1|0|boom");  // the serial retry keeps worker_id
            // The drain form works on a connection the caller already holds. It is released at the
            // end of this block, before the next pass writes through the library again.
            auto w = c.lib->write_conn();
            ASSERT_TRUE(retry_or_fail_job_parallel(w.conn(), job_row(c, drain), "boom"));
        }
    }
    EXPECT_EQ(state(c, hash), "failed|3|0|boom");
    EXPECT_EQ(state(c, tags), "skipped|2|0|" + timed_out);
    EXPECT_EQ(state(c, named), "skipped|2|0|" + unreadable);
    EXPECT_EQ(state(c, drain), "pending|1|-|boom");  // the drain's retry clears it
    // Two rows and no more: the failed hash job leaves no skip record. The time-out code gives
    // timeout, and tag_read_failed gives tag_read although its text speaks of a time-out.
    EXPECT_EQ(
        c.strings(
            "SELECT file_path || '|' || reason_code || '|' || category FROM scan_skips ORDER BY file_path"),
        (std::vector<std::string>{"/m/a.flac|timeout|timeout", "/m/timed out.flac|tag_read|tag_error"}));
}

TEST(ScanJobQueue, GenerationFenceRequeuesTagReadsAndFailsTheRest) {
    Catalog c;
    auto done = insert_job(c, "read_tags", "complete");
    auto hash = insert_job(c, "hash_file", "running", 1);
    auto tags = insert_job(c, "read_tags", "running", 3);
    {
        auto w = c.lib->write_conn();
        // The fence goes by the job's status and type. The finished job is left alone, the hash
        // job jumps from 1 attempt to 3 and fails, and the tag read drops from 3 to 2, which
        // leaves it another try.
        for (auto id : {done, hash, tags}) ASSERT_TRUE(fence_requeue_or_fail_job(w.conn(), id));
    }
    EXPECT_EQ(state(c, done), "complete|0|-|-");
    EXPECT_EQ(state(c, hash), "failed|3|-|stale_generation");
    EXPECT_EQ(state(c, tags), "pending|2|-|stale_generation");
}

TEST(ScanJobQueue, OrphanRequeueTakesFencedTagReadsOfFilesWithoutTracks) {
    Catalog c;
    c.add_files(2);
    c.exec(
        "UPDATE scan_jobs SET status = 'failed', attempt_count = 3, last_error = 'stale scan generation — "
        "persist refused'");
    // Only the file with the lowest id gets a track, so its job counts as served and stays failed.
    // The other one is requeued with its attempts lowered from 3 to 2.
    c.exec("INSERT INTO tracks (file_id, title, sort_title) SELECT MIN(id), 't', 't' FROM files");
    auto n = requeue_orphaned_read_tags(*c.lib, FolderIds{c.folder_id});
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(
        c.strings("SELECT status || '|' || attempt_count || '|' || last_error FROM scan_jobs ORDER BY id"),
        (std::vector<std::string>{"failed|3|stale scan generation — persist refused",
                                  "pending|2|requeued_after_generation_bump"}));
}

// Work that waits for the write lock past its bound is deferred, not wrong:
// its answer says the lock was busy (a kind of its own, that callers retry),
// never that the job's type is invalid.
TEST(ScanJobQueue, AWriteLockHeldPastTheWaitAnswersBusy) {
    Catalog c;
    // The job has to be inserted before the lock is taken below, because insert_job needs the
    // write connection too.
    const auto job = insert_job(c, "read_tags", "running");
    JobsTimings t;
    t.write_wait = std::chrono::milliseconds(20);
    // Held to the end of the test, so both calls on the other thread run out their 20 ms wait.
    auto held = c.lib->write_conn();
    db::LibStatus reverted, requeued_status;
    std::thread other([&] {
        reverted = revert_job_claim(*c.lib, job, t);
        auto requeued = requeue_orphaned_read_tags(*c.lib, FolderIds{c.folder_id}, t);
        // The count is dropped and only the error kept, so that both answers have one type and can
        // go through the same checks.
        requeued_status = requeued ? db::LibStatus{} : db::LibStatus(std::unexpected(requeued.error()));
    });
    other.join();
    for (const auto* r : {&reverted, &requeued_status}) {
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().is<db::LibraryError::WriteMutexBusy>()) << r->error().text();
        EXPECT_TRUE(r->error().is_busy());
        EXPECT_EQ(r->error().text().find("invalid job type"), std::string::npos) << r->error().text();
    }
}

TEST(ScanJobQueue, LoopDetectorFiresOnceOnTheEighthStagnantReading) {
    // The detector starts from 10, so the first reading of 10 already counts as stagnant and the
    // eighth is index 7. In the second case the drop to 9 restarts the count, and the eight
    // repeats are indexes 2 to 9. In the third the 0 restarts it, and indexes 4 to 11 make eight.
    struct Case {
        std::vector<std::uint64_t> readings;
        int fires_at;  // 0-based index of the reading that fires, -1 for none
    } cases[] = {
        {{10, 10, 10, 10, 10, 10, 10, 10, 10}, 7},
        {{10, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 9},
        {{10, 10, 10, 0, 10, 10, 10, 10, 10, 10, 10, 10}, 11},
    };
    for (const auto& c : cases) {
        scanner::ScanProgress progress;
        ScanLoopDetector d(progress, 10);
        int fired = -1;
        for (std::size_t i = 0; i < c.readings.size(); ++i)
            if (d.observe(c.readings[i])) {
                // Readings go on after the detector has fired, as index 8 does in the first case,
                // and must not fire it again.
                EXPECT_EQ(fired, -1);
                fired = static_cast<int>(i);
            }
        EXPECT_EQ(fired, c.fires_at);
        EXPECT_FALSE(d.observe(10));
        EXPECT_EQ(progress.loop_detected_count(), c.fires_at < 0 ? 0u : 1u);
    }
}

}  // namespace
}  // namespace velmora::engine::jobs
