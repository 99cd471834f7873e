// A warm start repairs the enrichment queue a previous process left behind:
// its running jobs go back to pending, orphan jobs go, never-attempted
// albums are queued.
#include "library/catalog/enrichment_reclaim.hpp"

#include <gtest/gtest.h>

#include "library/catalog/local_core.hpp"
#include "library_fixtures.hpp"
#include "support/captured_log.hpp"

namespace velmora::library {
namespace {

// Fills a catalog through one rig, releases that rig's core and lets a second rig warm up on the
// same support directory, then reads back the queue rows and both logs. A missing row, like a
// failed query, becomes "gone", so deletions and status changes go through the same comparison.
// The text log is searched only from the length noted just before the step under test, which keeps
// messages of earlier steps out.
std::string job_status(Database& db, const std::string& where) {
    auto r = db.query_value("SELECT status FROM scan_jobs WHERE " + where);
    if (!r || !*r) return "gone";
    return std::get<std::string>(**r);
}

TEST(EnrichmentReclaimTest, WarmStartReturnsJobsOfTheDeadProcessAndRepairsTheQueue) {
    std::optional<test::CoreRig> first;
    first.emplace();
    // Warming up before the inserts leaves the rows below untouched for the second rig to find.
    first->core.warm_local_core_init();
    {
        auto db = first->write_path.open_catalog_write_connection();
        ASSERT_TRUE(db) << db.error().message;
        // Album 1 has no enrichment_attempted_at, album 2 has one, and job 2 names album 99, which
        // has no row.
        ASSERT_TRUE(db->execute_batch(
            "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (7, 'Band', 'band', "
            "'T', 'T');"
            "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES "
            "(1, 'A', 'a', 7, 'T', 'T');"
            "INSERT INTO albums(id, title, sort_title, album_artist_id, enrichment_attempted_at, created_at, "
            "updated_at) VALUES (2, 'B', 'b', 7, 'T', 'T', 'T');"
            "INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES "
            "(1, 'enrich:album:2', 'enrich_album_qobuz', 'running'),"
            "(2, 'enrich:album:99', 'enrich_album_art', 'pending'),"
            "(3, '/music/a.flac', 'read_tags', 'running');"));
    }
    // The process that claimed job 1 is gone; a new one starts on the same catalog.
    const auto support = first->support_dir;
    first->core.release_local_core();
    test::CoreRig second(support);
    const auto before = velmora::test::captured_text_log().size();
    second.core.warm_local_core_init();
    const auto log = velmora::test::captured_text_log().substr(before);

    auto db = second.write_path.open_catalog_write_connection();
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(job_status(*db, "id = 1"), "pending");
    EXPECT_EQ(job_status(*db, "id = 2"), "gone");
    EXPECT_EQ(job_status(*db, "id = 3"), "running");  // not an enrichment job
    // The test never inserted this job, so its presence proves that the startup queued album 1.
    // Album 2 gets none because it was attempted before; its job 1 has another type, hence the
    // job_type in both queries.
    EXPECT_EQ(job_status(*db, "file_path = 'enrich:album:1' AND job_type = 'enrich_album'"), "pending");
    EXPECT_EQ(job_status(*db, "file_path = 'enrich:album:2' AND job_type = 'enrich_album'"), "gone");
    EXPECT_NE(log.find("[local-core] startup reclaimed 1 stale running enrichment job(s)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[local-core] startup purged 1 orphan pending enrichment job(s)"), std::string::npos);
    EXPECT_NE(log.find("[local-core] startup re-enqueued "), std::string::npos);
    const auto diag = velmora::test::captured_diagnostic_log();
    EXPECT_NE(diag.find("enrichment_reclaim_stale_running"), std::string::npos);
    EXPECT_NE(diag.find("enrichment_resume_after_startup"), std::string::npos);

    // A second start finds nothing to repair and says nothing.
    second.core.release_local_core();
    const auto quiet_from = velmora::test::captured_text_log().size();
    // Calls the repair directly instead of warming up again. Job 1 is already pending and album 1
    // already has its job, so no row qualifies a second time.
    reclaim_enrichment_at_startup(second.write_path);
    EXPECT_EQ(velmora::test::captured_text_log().substr(quiet_from).find("[local-core] startup"),
              std::string::npos);
    EXPECT_EQ(job_status(*db, "id = 1"), "pending");
}

}  // namespace
}  // namespace velmora::library
