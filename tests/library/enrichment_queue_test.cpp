// The enrichment rows of a real catalog file: claim order, the race of two
// claimers, completion, the failure budget and the terminal purge.
#include "library/enrichment/enrichment_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "catalog_fixture.hpp"
#include "support/captured_log.hpp"

namespace velmora::library::test {
namespace {

using Kind = EnrichmentEntity::Kind;

// A catalog with a queue on top. The queue is built from cat, so cat must be declared first. The
// clock gives a new second per reading, which lets a test tell from a stored time which reading it
// was; the text is a well-formed time only up to the ninth reading.
struct QueueRig {
    TestCatalog cat;
    int clock = 0;
    EnrichmentQueue queue{cat.catalog->writer(), cat.catalog->write_path(),
                          [this] { return "2026-01-01T00:00:0" + std::to_string(++clock) + "+00:00"; }};
    // Artist 7 owns albums 1 and 2; the tests below refer to these ids.
    QueueRig() {
        cat.exec(
            "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (7, 'Band', 'band', "
            "'T', 'T');"
            "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES "
            "(1, 'A', 'a', 7, 'T', 'T'), (2, 'B', 'b', 7, 'T', 'T');");
    }
    // Inserts the row directly, so a test can set up states and types without going through the
    // queue. A failed ASSERT here leaves only this helper and not the calling test, though the
    // test is still marked as failed.
    void job(std::int64_t id, const std::string& type, const std::string& key,
             const std::string& status = "pending") {
        auto db = cat.write();
        auto r = db.execute("INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (?1, ?2, ?3, ?4)",
                            {id, key, type, status});
        ASSERT_TRUE(r) << r.error().message;
    }
    // "gone" is returned for a missing row and also when the query itself fails.
    std::string status(std::int64_t id) {
        auto db = cat.read();
        auto r = db.query_value("SELECT status FROM scan_jobs WHERE id = ?1", {id});
        if (!r || !*r) return "gone";
        return std::get<std::string>(**r);
    }
    // Reads one value as text: SQL NULL or no row becomes "NULL", and integers become decimal
    // digits, so counts are compared as strings.
    std::string text(const std::string& sql) {
        auto db = cat.read();
        auto r = db.query_value(sql);
        EXPECT_TRUE(r) << r.error().message;
        if (!r || !*r || std::holds_alternative<std::monostate>(**r)) return "NULL";
        if (auto* s = std::get_if<std::string>(&**r)) return *s;
        return std::to_string(std::get<std::int64_t>(**r));
    }
};

TEST(EnrichmentQueueTest, ClaimsByPriorityThenRowOrderAndNeverOtherJobs) {
    QueueRig rig;
    // The ids run against the priorities, so claiming by row id would give 1, 2, 3, 4 and fail.
    // Job 5 is no enrichment job and job 6 is already running, so neither may be claimed.
    rig.job(1, "enrich_album_art", "enrich:album:1");
    rig.job(2, "enrich_album_qobuz", "enrich:album:1");
    rig.job(3, "enrich_artist", "enrich:artist:7");
    rig.job(4, "enrich_artist_wiki", "enrich:artist:7");
    rig.job(5, "read_tags", "/music/x.flac");
    rig.job(6, "enrich_album", "enrich:album:2", "running");
    std::vector<std::int64_t> order;
    for (int i = 0; i < 4; ++i) {
        auto c = rig.queue.claim_enrichment_job();
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(c->has_value());
        order.push_back((*c)->id);
        EXPECT_EQ(rig.status((*c)->id), "running");
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{3, 2, 4, 1}));
    // An empty queue is a success with an empty optional, distinct from an error.
    auto none = rig.queue.claim_enrichment_job();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(rig.status(5), "pending");

    ASSERT_TRUE(rig.queue.complete_enrichment_job(3));
    EXPECT_EQ(rig.status(3), "complete");
    // The fifth clock reading: the four claims used one each, and the claim that found nothing
    // used none.
    EXPECT_EQ(rig.text("SELECT updated_at FROM scan_jobs WHERE id = 3"), "2026-01-01T00:00:05+00:00");
    // Completing a job that does not exist counts as success.
    EXPECT_TRUE(rig.queue.complete_enrichment_job(999));
}

TEST(EnrichmentQueueTest, TwoClaimersRacingForOneRowGetItOnce) {
    QueueRig rig;
    rig.job(1, "enrich_album", "enrich:album:1");
    // A second program on the same file: its own writer, same catalog.
    CatalogWriter other_writer;
    // The queues share the catalog's write path but not a writer object, so the claim has to be
    // exclusive in the database itself. The second clock returns a constant, which keeps this
    // thread away from the rig's unsynchronised counter.
    EnrichmentQueue other{other_writer, rig.cat.catalog->write_path(), [] { return std::string("T2"); }};
    // Each thread fills its own result, and both are read only after the joins.
    core::Result<std::optional<ClaimedEnrichmentJob>> a, b;
    std::thread t1([&] { a = rig.queue.claim_enrichment_job(); });
    std::thread t2([&] { b = other.claim_enrichment_job(); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    // The loser must get a success without a job, not an error about a busy database.
    EXPECT_EQ(int(a->has_value()) + int(b->has_value()), 1);
    EXPECT_EQ(rig.status(1), "running");
    EXPECT_EQ(rig.cat.count("SELECT COUNT(*) FROM scan_jobs"), 1);
}

TEST(EnrichmentQueueTest, ThirdFailureMakesTheEntityTerminalAndPurgesItsPendingJobs) {
    QueueRig rig;
    // Of these four jobs only the first may be purged: it is pending and belongs to album 1. The
    // others are running, complete or of another album.
    rig.job(1, "enrich_album_art", "enrich:album:1");
    rig.job(2, "enrich_album_qobuz", "enrich:album:1", "running");
    rig.job(3, "enrich_album", "enrich:album:1", "complete");
    rig.job(4, "enrich_album_art", "enrich:album:2");
    const EnrichmentEntity album{Kind::Album, 1};
    // The first two failures raise only the count. Reason and attempt time stay NULL and the
    // pending job survives, so the album can still be tried.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(rig.queue.record_enrichment_failure(album, "timed out"));
        EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), std::to_string(i));
        EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), "NULL");
        EXPECT_EQ(rig.text("SELECT enrichment_attempted_at FROM albums WHERE id = 1"), "NULL");
        EXPECT_EQ(rig.status(1), "pending");
    }
    const std::string long_failure(300, 'x');
    // The captured log keeps growing, so the search starts at the length noted before the call;
    // older lines cannot satisfy it.
    const auto log_from = velmora::test::captured_text_log().size();
    ASSERT_TRUE(rig.queue.record_enrichment_failure(album, long_failure));
    EXPECT_NE(velmora::test::captured_text_log().substr(log_from).find(
                  "[enrichment] terminal failure budget exhausted for albums id=1 reason=xxx"),
              std::string::npos);
    // The stored reason is clipped: 237 bytes of text plus the three UTF-8 bytes of the ellipsis
    // make 240.
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), "3");
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"),
              std::string(237, 'x') + "…");
    // The attempt time is written on the failure that makes the album terminal, here the third
    // clock reading.
    EXPECT_EQ(rig.text("SELECT enrichment_attempted_at FROM albums WHERE id = 1"),
              "2026-01-01T00:00:03+00:00");
    EXPECT_EQ(rig.status(1), "gone");
    EXPECT_EQ(rig.status(2), "running");
    EXPECT_EQ(rig.status(3), "complete");
    EXPECT_EQ(rig.status(4), "pending");
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 2"), "0");

    // Failures of any job type count against the artist the same way.
    rig.job(5, "enrich_artist_wiki", "enrich:artist:7");
    const EnrichmentEntity artist{Kind::Artist, 7};
    // "503" is the reason text, stored unchanged because it is short. The artist's pending
    // biography job goes with the third failure.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.queue.record_enrichment_failure(artist, "503"));
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM artists WHERE id = 7"), "503");
    EXPECT_EQ(rig.status(5), "gone");
}

TEST(EnrichmentQueueTest, MarkTerminalAndMissingRows) {
    QueueRig rig;
    rig.job(1, "enrich_album_art", "enrich:album:2");
    // Marking terminal needs no used-up budget: the failure count stays 0, yet the reason is
    // stored and the pending job is removed.
    ASSERT_TRUE(rig.queue.mark_enrichment_terminal({Kind::Album, 2}, "no_match"));
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 2"), "no_match");
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 2"), "0");
    EXPECT_EQ(rig.status(1), "gone");

    rig.job(2, "enrich_album_art", "enrich:album:99");
    // Recording a failure reads the current count first, so a missing album is an error, and the
    // pending job is left as it was.
    auto missing = rig.queue.record_enrichment_failure({Kind::Album, 99}, "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("read enrichment failure count: "))
        << missing.error().message;
    EXPECT_EQ(rig.status(2), "pending");
    // Marking reads no count. For the missing album it still succeeds and removes the orphaned
    // job.
    ASSERT_TRUE(rig.queue.mark_enrichment_terminal({Kind::Album, 99}, "no_match"));
    EXPECT_EQ(rig.status(2), "gone");
}

TEST(EnrichmentQueueTest, CatalogResetParksEveryWrite) {
    QueueRig rig;
    rig.job(1, "enrich_album", "enrich:album:1");
    // Set after the job exists. From here on the four writing calls of the queue must refuse with
    // the same message.
    rig.cat.catalog->writer().set_catalog_reset_parked(true);
    const std::string parked = "parked for catalog reset";
    auto c = rig.queue.claim_enrichment_job();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, parked);
    EXPECT_EQ(rig.queue.complete_enrichment_job(1).error().message, parked);
    EXPECT_EQ(rig.queue.record_enrichment_failure({Kind::Album, 1}, "x").error().message, parked);
    EXPECT_EQ(rig.queue.mark_enrichment_terminal({Kind::Album, 1}, "x").error().message, parked);
    // A refused call must leave nothing half done: the job is unclaimed and the album row
    // unchanged.
    EXPECT_EQ(rig.status(1), "pending");
    EXPECT_EQ(rig.text("SELECT enrichment_failure_count FROM albums WHERE id = 1"), "0");
    EXPECT_EQ(rig.text("SELECT enrichment_terminal_reason FROM albums WHERE id = 1"), "NULL");
}

TEST(EnrichmentQueueTest, FollowUpJobsAndCounts) {
    QueueRig rig;
    // The cover must be a real file in the same folder as the track of album 1, since that is what
    // makes the cover job unnecessary.
    const auto folder = rig.cat.env.support() / "music" / "A";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "cover.jpg") << "jpeg";
    rig.cat.exec(
        "INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T')");
    rig.cat.add_track(1, folder / "01.flac");
    // Albums 1 and 2 get a release id, album 3 an empty one. Artist 8 has a MusicBrainz id and
    // artist 7 does not.
    rig.cat.exec(
        "UPDATE albums SET musicbrainz_release_id = 'r1' WHERE id = 1;"
        "UPDATE albums SET musicbrainz_release_id = 'r2' WHERE id = 2;"
        "INSERT INTO albums(id, title, sort_title, musicbrainz_release_id, created_at, updated_at) VALUES "
        "(3, 'C', 'c', '', 'T', 'T');"
        "INSERT INTO artists(id, name, sort_name, musicbrainz_id, created_at, updated_at) VALUES "
        "(8, 'Solo', 'solo', 'm8', 'T', 'T');");
    // Counts enrichment rows in any status, so completed ones are included.
    auto jobs = [&] {
        return rig.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE file_path LIKE 'enrich:%'");
    };
    ASSERT_TRUE(rig.queue.enqueue_album_enrichment(1));  // folder art: no cover job
    EXPECT_EQ(rig.text("SELECT group_concat(job_type) FROM scan_jobs WHERE file_path = 'enrich:album:1'"),
              "enrich_album_qobuz");
    ASSERT_TRUE(rig.queue.enqueue_album_enrichment(2));
    EXPECT_EQ(
        rig.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:2' AND job_type IN "
                      "('enrich_album_qobuz', 'enrich_album_art') AND status = 'pending'"),
        2);
    ASSERT_TRUE(rig.queue.enqueue_album_enrichment(3));   // empty release id
    ASSERT_TRUE(rig.queue.enqueue_album_enrichment(42));  // no such album
    ASSERT_TRUE(rig.queue.enqueue_artist_wiki(7));        // no MusicBrainz id
    ASSERT_TRUE(rig.queue.enqueue_artist_wiki(8));
    // One job for album 1, two for album 2 and one for artist 8. The three calls without a usable
    // id or row succeed and add nothing.
    EXPECT_EQ(jobs(), 4);
    rig.cat.exec("UPDATE scan_jobs SET status = 'complete' WHERE file_path = 'enrich:album:2'");
    // Repeating the calls adds no rows, whether the existing job is complete (album 2) or still
    // pending (artist 8). The count of two pending jobs at the end also shows that the completed
    // ones were not set back to pending.
    ASSERT_TRUE(rig.queue.enqueue_album_enrichment(2));
    ASSERT_TRUE(rig.queue.enqueue_artist_wiki(8));
    EXPECT_EQ(jobs(), 4);

    rig.job(20, "enrich_album", "enrich:album:3");
    rig.job(21, "enrich_album", "enrich:album:77");  // album gone
    rig.job(22, "enrich_artist", "enrich:artist:7", "running");
    // Removes job 20, which is pending for album 3. Job 23 comes in afterwards and so stays in the
    // table, but is not counted as retryable because its album is terminal. Job 21 is left out
    // because album 77 does not exist.
    ASSERT_TRUE(rig.queue.mark_enrichment_terminal({Kind::Album, 3}, "no_match"));
    rig.job(23, "enrich_album_art", "enrich:album:3");  // queued after the album became terminal
    auto counts = rig.queue.count_enrichment_jobs();
    // Pending: album 1 streaming, artist 8 biography.
    EXPECT_EQ(counts.retryable_pending, 2u);
    EXPECT_EQ(counts.running, 1u);
}

TEST(EnrichmentQueueTest, FailureTailSamplesTheWorstAlbumsWithTracks) {
    QueueRig rig;
    // With no failures recorded, the report must write no diagnostic entry.
    const auto quiet_from = velmora::test::captured_diagnostic_log().size();
    rig.queue.failure_tail_report("https://mirror.test/api/mirror/search");
    EXPECT_EQ(velmora::test::captured_diagnostic_log().substr(quiet_from).find("enrichment_failure_tail"),
              std::string::npos);

    rig.cat.exec(
        "INSERT INTO folders(id, path, label, created_at, updated_at) VALUES (1, '/m', 'm', 'T', 'T');"
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (3, 'C', 'c', 'T', 'T'), "
        "(4, 'D', 'd', 'T', 'T'), (5, 'E', 'e', 'T', 'T');"
        "UPDATE albums SET enrichment_failure_count = 3, enrichment_terminal_reason = 'gone' WHERE id IN (2, "
        "5);"
        "UPDATE albums SET enrichment_failure_count = 1 WHERE id = 3;"
        "UPDATE albums SET enrichment_failure_count = 2 WHERE id = 4;");
    // Album 1 gets a track but has no failures, and album 4 has failures but no track; both must
    // be missing from the sample.
    for (std::int64_t album : {1, 2, 3, 5}) rig.cat.add_track(album, "/m/" + std::to_string(album) + ".flac");
    rig.job(1, "enrich_album", "enrich:album:1");
    rig.job(2, "enrich_album_art", "enrich:album:2");  // terminal: not retryable
    // Albums 2 and 5 carry a terminal reason. Albums 3 and 4 have failures but are not terminal.
    EXPECT_EQ(rig.queue.count_terminal_album_failures(), 2u);

    const auto log_from = velmora::test::captured_text_log().size();
    const auto diag_from = velmora::test::captured_diagnostic_log().size();
    rig.queue.failure_tail_report("https://mirror.test/api/mirror/search");
    EXPECT_NE(velmora::test::captured_text_log().substr(log_from).find(
                  "[enrichment] failure tail — terminal_albums=2 retryable_pending=1 "
                  "mirror_endpoint=https://mirror.test/api/mirror/search samples="),
              std::string::npos);
    // The sample runs by falling failure count: 2 and 5 with three failures, then 3 with one.
    // Albums 3 and 5 have no artist, which appears as an empty string, as does the missing reason
    // of album 3. The comparison is plain text, so it also depends on the JSON keys being in
    // alphabetical order.
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_from);
    // Album 4 has no track; 2 and 5 tie on the count, the lower id first.
    EXPECT_NE(
        diag.find(
            R"("data":{"max_failures_before_terminal":3,"mirror_endpoint":"https://mirror.test/api/mirror/search",)"
            R"("retryable_pending_jobs":1,"sample_albums":[)"
            R"({"album_id":2,"artist":"Band","failure_count":3,"terminal_reason":"gone","title":"B"},)"
            R"({"album_id":5,"artist":"","failure_count":3,"terminal_reason":"gone","title":"E"},)"
            R"({"album_id":3,"artist":"","failure_count":1,"terminal_reason":"","title":"C"}],)"
            R"("terminal_album_failures":2})"),
        std::string::npos)
        << diag;
}

TEST(EnrichmentQueueTest, KeysAndReasonClipping) {
    struct Case {
        std::string key;
        std::optional<EnrichmentEntity> want;
    };
    // The number may carry a sign and must fit a signed 64-bit integer: both limits parse, and one
    // above the maximum gives nullopt instead of wrapping round. A sign without digits, a space,
    // trailing characters or another entity kind are refused.
    const Case cases[] = {
        {"enrich:album:12", EnrichmentEntity{Kind::Album, 12}},
        {"enrich:artist:+7", EnrichmentEntity{Kind::Artist, 7}},
        {"enrich:album:-3", EnrichmentEntity{Kind::Album, -3}},
        {"enrich:album:9223372036854775807", EnrichmentEntity{Kind::Album, INT64_MAX}},
        {"enrich:album:-9223372036854775808", EnrichmentEntity{Kind::Album, INT64_MIN}},
        {"enrich:album:9223372036854775808", std::nullopt},
        {"enrich:album:", std::nullopt},
        {"enrich:album:+", std::nullopt},
        {"enrich:album:1a", std::nullopt},
        {"enrich:album: 1", std::nullopt},
        {"enrich:track:1", std::nullopt},
        {"/music/a.flac", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_enrichment_entity_key(c.key), c.want) << c.key;
    // key() writes the canonical form without a plus sign, so "enrich:artist:+7" does not come
    // back as the same text.
    EXPECT_EQ((EnrichmentEntity{Kind::Artist, 7}).key(), "enrich:artist:7");

    // The limit is 240 bytes with the ellipsis included; text of exactly 240 stays whole.
    EXPECT_EQ(clip_reason_text(std::string(240, 'a')), std::string(240, 'a'));
    EXPECT_EQ(clip_reason_text(std::string(300, 'a')), std::string(237, 'a') + "…");
    // "é" (2 bytes) at bytes 236-237: the cut falls before it.
    const auto split = std::string(236, 'a') + "é" + std::string(50, 'b');
    // Keeping 237 bytes would split the two-byte character, so the cut moves back to 236. With the
    // ellipsis the result has 239 bytes, one under the limit.
    EXPECT_EQ(clip_reason_text(split), std::string(236, 'a') + "…");
    EXPECT_LE(clip_reason_text(split).size(), 240u);
}

}  // namespace
}  // namespace velmora::library::test
