// The album merge and the desktop album edit built on it, on a real catalog.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "engine/db/connection.hpp"
#include "support/eventually.hpp"

#include "engine/identity/album_edits.hpp"
#include "identity_test_support.hpp"
#include "library/maintenance/album_edits.hpp"

namespace velmora::engine::identity {
namespace {

using test::Rows;
using test::TrackSpec;

// The write connection lives for this one call only. The default edit sets no title, year or
// artist, so the outcome shows the merge alone.
db::SqlResult<AlbumMergeOutcome> merge(const Rows& c, std::vector<std::int64_t> ids, AlbumEdit edit = {}) {
    auto w = c.lib->write_conn();
    return merge_album_into(*w, ids, edit, "t1");
}

TEST(AlbumMerge, KeeperRanking) {
    struct Case {
        const char* name;
        int tracks_a, tracks_b;
        bool edited_a, art_b;
        int keeper;  // 0: a, 1: b
    };
    // Each case takes away what settled the one before: 3 tracks beat 10 only through the edit
    // flag, 4 beat 2 once neither is edited, artwork decides at 2 to 2, and with nothing else to
    // tell them apart the lower id wins.
    for (const Case& k :
         {Case{"user-edited wins over more tracks", 3, 10, true, false, 0},
          Case{"more tracks", 2, 4, false, false, 1}, Case{"artwork breaks a tie", 2, 2, false, true, 1},
          Case{"lower id breaks a tie", 2, 2, false, false, 0}}) {
        SCOPED_TRACE(k.name);
        Rows c;
        auto a = c.album("A", std::nullopt, "user_edited", k.edited_a ? "1" : "0");
        auto b = c.album("A", std::nullopt);
        for (int i = 0; i < k.tracks_a; ++i) c.track(a);
        for (int i = 0; i < k.tracks_b; ++i) c.track(b);
        if (k.art_b)
            c.exec("UPDATE albums SET artwork_id = " + std::to_string(c.artwork("folder")) +
                   " WHERE id = " + std::to_string(b));
        auto out = merge(c, {a, b});
        ASSERT_TRUE(out);
        std::int64_t keeper = k.keeper == 0 ? a : b;
        EXPECT_EQ(out->keeper_album_id, keeper);
        EXPECT_EQ(out->merged_album_ids, std::vector<std::int64_t>{k.keeper == 0 ? b : a});
        EXPECT_EQ(out->tracks_repointed, static_cast<std::uint32_t>(k.keeper == 0 ? k.tracks_b : k.tracks_a));
        EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums"), 1);
        EXPECT_EQ(c.value("SELECT track_count FROM albums"), k.tracks_a + k.tracks_b);
        // The merge marks the survivor as user-edited even with an empty edit: in the last case a
        // starts with 0 and ends with 1.
        EXPECT_EQ(c.value("SELECT user_edited FROM albums"), 1);
    }
}

TEST(AlbumMerge, FoldsEverythingIntoTheKeeper) {
    Rows c;
    auto old_artist = c.artist("Old");
    auto new_artist = c.artist("New");
    auto keeper = c.album("Vu", old_artist);
    c.track(keeper);
    c.track(keeper);
    auto art = c.artwork("embedded");
    auto other = c.album("Vu", std::nullopt, "artwork_id, cover_art_thumb_hash, cover_art_url",
                         std::to_string(art) + ", 'thumb', 'http://cover'");
    c.track(other, {.user_edited = true});
    // The missing track does not count in the ranking, so the keeper wins with 2 present tracks to
    // 1. If it did count, the albums would tie at 2 and the artwork would make the other one the
    // keeper.
    c.track(other, {.status = "missing"});
    c.exec(
        "INSERT INTO scan_jobs (file_path, job_type, status, created_at, updated_at) VALUES ('enrich:album:" +
        std::to_string(other) + "', 'enrich_album', 'pending', 't', 't')");

    auto out = merge(c, {keeper, other}, {"Déjà Vu", 1999, new_artist});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->keeper_album_id, keeper);
    EXPECT_EQ(out->tracks_repointed, 2u);  // the user-edited and the missing track too
    // A NULL operand makes the whole || chain NULL, so one unset column fails the comparison. The
    // sort title is the new title in lower case, accented letters included.
    EXPECT_EQ(
        c.text("SELECT title || '|' || sort_title || '|' || year || '|' || album_artist_id || '|' || "
               "artwork_id || '|' || cover_art_thumb_hash || '|' || cover_art_url || '|' || track_count "
               "FROM albums"),
        "Déjà Vu|déjà vu|1999|" + std::to_string(new_artist) + "|" + std::to_string(art) +
            "|thumb|http://cover|3");  // present tracks only
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM album_artists WHERE album_id = " + std::to_string(keeper)), 2);
    // The job was keyed by the id of the merged album; left behind, it would name a row that is
    // gone.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM scan_jobs"), 0);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM tracks WHERE album_id = " + std::to_string(keeper)), 4);
    EXPECT_NE(c.text("SELECT identity_key FROM albums"), "<null>");
}

TEST(AlbumMerge, NothingToMergeWritesNothing) {
    Rows c;
    auto a = c.album("A", std::nullopt, "track_count", "7");
    c.track(a);
    // The album has one track, so a recount would turn the 7 into 1 and show in the dump.
    c.exec("UPDATE albums SET track_count = 7");
    std::string before = c.dump();
    auto none = merge(c, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->keeper_album_id, 0);
    auto missing = merge(c, {a + 100});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->keeper_album_id, 0);
    EXPECT_EQ(c.dump(), before);

    // One album and a year: the stored count stays as it was.
    auto one = merge(c, {a}, {std::nullopt, 2020, std::nullopt});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->keeper_album_id, a);
    EXPECT_EQ(c.text("SELECT title || '|' || year || '|' || user_edited || '|' || track_count FROM albums"),
              "A|2020|1|7");
}

TEST(AlbumEdit, FoldsFragmentsOfOneTitleAndFolder) {
    Rows c;
    // The three titles differ only in case, leading article and spacing, so the folder alone has
    // to keep the third album apart.
    auto quiet = c.album("The Quiet Room", std::nullopt);
    auto fragment = c.album("quiet  room", std::nullopt);
    auto elsewhere = c.album("Quiet Room", std::nullopt);
    for (int i = 0; i < 2; ++i) c.track(quiet, {.dir = "q"});
    for (int i = 0; i < 3; ++i) c.track(fragment, {.dir = "q"});
    c.track(elsewhere, {.dir = "other"});

    auto w = c.lib->write_conn();
    // The edit names quiet, but that row is folded into the larger fragment. Callers must go on
    // with keeper_album_id, since the id they passed in may no longer exist.
    auto out = library::apply_album_edit(*w, quiet, {std::nullopt, 2011, std::nullopt}, "t1");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->keeper_album_id, fragment);  // more tracks
    EXPECT_EQ(out->merged_album_ids, std::vector<std::int64_t>{quiet});
    EXPECT_EQ(out->tracks_repointed, 2u);
    // The title the user did not touch comes from the member with most tracks.
    auto row = load_album_identity_rows(*w, fragment);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->title, "quiet  room");
    EXPECT_EQ((*row)->year, 2011);
    EXPECT_TRUE((*row)->user_edited);
    EXPECT_EQ((*row)->identity_key, out->identity_key);
    EXPECT_TRUE(load_album_identity_rows(*w, elsewhere).value().has_value());

    // An id without a row fails and leaves the catalog as it was.
    auto gone = library::apply_album_edit(*w, 9999, {"X", std::nullopt, std::nullopt}, "t2");
    // The bare merge answers an unknown id with success and keeper 0; the edit reports an error.
    // It must also end its transaction, or the next statement on this connection would run inside
    // it.
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), db::kNoRowsText);
    EXPECT_FALSE(w->in_transaction());
}

// A scan holds the writer when the edit starts and commits while the edit
// waits: the edit takes its turn and applies instead of failing at once
// because the scan's commit overtook what it had read.
TEST(AlbumEdit, WaitsItsTurnForAWriterHoldingTheCatalog) {
    Rows c;
    auto album = c.album("A", std::nullopt);
    c.track(album);
    auto scan = db::open_write_connection(c.lib->config().db_path);
    auto edit = db::open_write_connection(c.lib->config().db_path);
    ASSERT_TRUE(scan && edit);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, and the update gives the later commit a
    // real change that outdates earlier reads.
    ASSERT_TRUE(scan->execute_batch("BEGIN IMMEDIATE; UPDATE files SET size_bytes = size_bytes + 1;"));
    struct Waits {
        std::atomic<bool> waiting{false};
        std::atomic<bool> done{false};
    } waits;
    // SQLite calls the handler when the edit finds the lock taken, which is how the test knows
    // that it is waiting. Each call sleeps at least 1 ms; returning 0 after 60,000 retries would
    // end the wait with a busy error.
    sqlite3_busy_handler(
        edit->raw(),
        [](void* w, int n) -> int {
            static_cast<Waits*>(w)->waiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return n < 60'000;
        },
        &waits);
    // Commits only once the edit is seen waiting. The done flag lets the thread finish if the edit
    // returns without ever waiting. Being declared after waits and both connections, the thread is
    // joined before they are destroyed.
    std::jthread scanner([&] {
        velmora::test::eventually([&] { return waits.waiting.load() || waits.done.load(); });
        (void)scan->execute_batch("COMMIT");
    });
    auto out = library::apply_album_edit(*edit, album, {std::nullopt, 1999, std::nullopt}, "t1");
    waits.done = true;
    scanner.join();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(c.value("SELECT year FROM albums WHERE id = " + std::to_string(album)), 1999);
}

TEST(AlbumEdit, EnrichmentResetQueuesAgain) {
    Rows c;
    auto artist = c.artist("Band");
    auto a = c.album("A", artist, "enrichment_terminal_reason, enrichment_failure_count", "'gave up', 3");
    c.exec("UPDATE artists SET enrichment_terminal_reason = 'gave up'");
    auto w = c.lib->write_conn();
    auto n = library::reset_enrichment_failure_counters(*w);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);  // the album; its artist's job comes with it uncounted
    auto jobs = w->query_int("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'");
    EXPECT_EQ(*jobs, 2);
    // The first call cleared the failure state, so nothing is left to reset.
    auto again = library::reset_enrichment_failure_counters(*w);
    EXPECT_EQ(*again, 0u);
    (void)a;
}

}  // namespace
}  // namespace velmora::engine::identity
