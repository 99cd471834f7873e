// The enrichment queue: what an album queues, the backfill, the purge of
// dead keys and the repair of entities whose enrichment kept failing.
#include <gtest/gtest.h>

#include "../engine_jobs/jobs_test_support.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/enrichment_queue.hpp"

namespace velmora::engine::identity {
namespace {

using jobs::test::Catalog;

std::vector<std::string> jobs_of(const Catalog& c) {
    return c.strings(
        "SELECT job_type || '|' || file_path || '|' || status FROM scan_jobs ORDER BY file_path, job_type");
}

struct Enrichment : ::testing::Test {
    Catalog c;
    void SetUp() override {
        c.exec(R"SQL(
INSERT INTO artists (id, name, sort_name) VALUES (1, 'Band', 'Band'), (2, '  V.A.  ', 'V.A.'), (3, 'Solo', 'Solo'),
  (4, 'Known', 'Known');
UPDATE artists SET musicbrainz_id = 'mb' WHERE id = 4;
INSERT INTO albums (id, title, sort_title, album_artist_id, created_at, updated_at) VALUES
  (10, 'A', 'A', 1, 'x', 'x'), (11, 'B', 'B', 2, 'x', 'x'), (12, 'C', 'C', 1, 'x', 'x');
UPDATE albums SET musicbrainz_release_id = 'rel' WHERE id = 12;
)SQL");
    }
    void queue(std::int64_t album) {
        auto w = c.lib->write_conn();
        ASSERT_TRUE(queue_album_enrichment_jobs(w.conn(), album, "now"));
    }
};

TEST_F(Enrichment, AlbumQueuesItselfAndItsArtistButNeverAVariousArtistsName) {
    queue(12);  // identified album, unidentified artist: the artist only
    queue(11);  // Various Artists: the album only
    queue(10);
    queue(10);  // a second time adds nothing
    EXPECT_EQ(jobs_of(c), (std::vector<std::string>{"enrich_album|enrich:album:10|pending",
                                                    "enrich_album|enrich:album:11|pending",
                                                    "enrich_artist|enrich:artist:1|pending"}));
    auto w = c.lib->write_conn();
    EXPECT_EQ(*pending_album_enrichment_count(w.conn(), 10), 1u);
    auto n = backfill_enrichment_jobs(w.conn());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);  // artist 3 has no album of its own: it gains its job
    EXPECT_EQ(*delete_pending_album_enrichment(w.conn(), 10), 1u);
}

// Jobs of the other enrichment types pending under the same key neither
// count as the backfill's nor hide the job it adds.
TEST_F(Enrichment, BackfillCountsTheEntitiesItQueuedBesideOtherPendingJobsOfTheirKeys) {
    c.exec(R"SQL(
INSERT INTO scan_jobs (file_path, job_type, status) VALUES ('enrich:album:10', 'enrich_album_art', 'pending'),
  ('enrich:album:10', 'enrich_album_qobuz', 'pending'), ('enrich:artist:3', 'enrich_artist_wiki', 'pending'),
  ('enrich:album:11', 'enrich_album', 'pending');
)SQL");
    auto w = c.lib->write_conn();
    auto n = backfill_enrichment_jobs(w.conn());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 2u);  // album 10 and artist 3; album 11 had its job, album 12 is identified
    EXPECT_EQ(
        *w->query_int("SELECT COUNT(*) FROM scan_jobs WHERE job_type IN ('enrich_album', 'enrich_artist') "
                      "AND status = 'pending'"),
        4);  // albums 10 and 11, artists 1 and 3
    EXPECT_EQ(*backfill_enrichment_jobs(w.conn()), 0u);
}

TEST_F(Enrichment, PurgeTakesPendingRowsOfDeletedEntitiesAndRepairClosesRepeatedFailures) {
    c.exec(R"SQL(
INSERT INTO scan_jobs (file_path, job_type, status) VALUES ('enrich:album:99', 'enrich_album_art', 'pending'),
  ('enrich:album:99', 'enrich_album_qobuz', 'pending'), ('enrich:album:99', 'enrich_album', 'running'),
  ('enrich:album:10', 'enrich_album', 'complete'), ('enrich:album:10', 'enrich_album_art', 'complete'),
  ('enrich:album:10', 'enrich_album_qobuz', 'complete'), ('enrich:artist:1', 'enrich_artist', 'complete'),
  ('enrich:artist:1', 'enrich_artist_wiki', 'complete');
)SQL");
    auto w = c.lib->write_conn();
    EXPECT_EQ(*purge_orphan_enrichment_jobs(w.conn()), 2u);
    EXPECT_EQ(*requeue_running_enrichment_jobs(w.conn()), 1u);
    auto repaired = repair_historical_enrichment_failures(w.conn());
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(*repaired, 1u);  // album 10 (three completed rows); artist 1 has two
    EXPECT_EQ(*repair_historical_enrichment_failures(w.conn()), 0u);
    EXPECT_EQ(*w->query_int("SELECT enrichment_failure_count FROM albums WHERE id = 10"), 3);
    EXPECT_EQ(*w->query_int("SELECT enrichment_terminal_reason IS NULL FROM artists WHERE id = 1"), 1);
}

}  // namespace
}  // namespace velmora::engine::identity
