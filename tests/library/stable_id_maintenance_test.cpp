/*
 * Checks how catalog rows get stable identifiers, how an identifier is repaired when its row is
 * gone, and how it is retired in favour of another. Each test seeds a temporary catalog with SQL,
 * calls the operation through c.catalog->stable_ids() and reads the tables back. Backfill works on
 * a write connection handed in by the caller and lets the fake scan limit its batches or stop it.
 * Retiring has to change the id row, the map of old ids, the change feed and the catalog version
 * together.
 */
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/stable_ids.hpp"
#include "library/read/change_feed.hpp"

namespace velmora::library::test {
namespace {

namespace db = engine::db;

// Albums 1 and 2 agree in artist, title and year and so share one fingerprint. Track 2 has no
// album and no numbers, and track 3 lacks a disc number. With the artist that makes seven rows to
// identify.
constexpr const char* kTwoIdenticalAlbums = R"SQL(
INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (1, 'Band', 'Band', 'T', 'T');
INSERT INTO albums(id, title, sort_title, album_artist_id, year, created_at, updated_at) VALUES
  (1, 'Same', 'same', 1, 2000, 'T', 'T'), (2, 'Same', 'same', 1, 2000, 'T', 'T'), (3, 'Other', 'other', 1, NULL, 'T', 'T');
INSERT INTO folders(id, path) VALUES (1, '/m');
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) VALUES
  (1, 1, '/m/1', '1', '1', 'flac', 1, 'T'), (2, 1, '/m/2', '2', '2', 'flac', 1, 'T'), (3, 1, '/m/3', '3', '3', 'flac', 1, 'T');
INSERT INTO tracks(id, file_id, title, sort_title, album_id, disc_number, track_number) VALUES
  (1, 1, 'One', 'one', 1, 1, 1), (2, 2, 'Loose', 'loose', NULL, NULL, NULL), (3, 3, 'Two', 'two', 3, NULL, 2);
)SQL";

TEST(StableIdBackfillTest, IdentifiesEveryRowOnceAndMarksTheRun) {
    TestCatalog c;
    c.exec(kTwoIdenticalAlbums);
    c.scan.cap = 2;  // several batches
    {
        auto w = c.write();
        ASSERT_TRUE(c.catalog->stable_ids().backfill_stable_ids(w));
        ASSERT_TRUE(c.catalog->stable_ids().backfill_stable_ids(w));  // a second run changes nothing
    }
    const std::string fp = db::album_fingerprint("Band", "Same", 2000);
    auto r = c.read();
    EXPECT_EQ(*db::fetch_stable_id(r, "album", 1), db::format_stable_id("album", fp));
    // The twin that shares the fingerprint gets an identifier of its own.
    const auto twin = *db::fetch_stable_id(r, "album", 2);
    ASSERT_TRUE(twin);
    EXPECT_NE(*twin, db::format_stable_id("album", fp));
    EXPECT_EQ(twin->rfind("local:album:", 0), 0u) << *twin;
    EXPECT_EQ(*db::fetch_stable_id(r, "track", 1),
              db::format_stable_id("track", db::track_fingerprint(fp, 1, 1, "One")));
    // Without an album the fingerprint takes "unknown" in its place, and missing disc and track
    // numbers count as 0.
    EXPECT_EQ(*db::fetch_stable_id(r, "track", 2),
              db::format_stable_id("track", db::track_fingerprint("unknown", 0, 0, "loose")));
    // The row says "Band" while the expected id is built from "band": letter case does not matter
    // here.
    EXPECT_EQ(*db::fetch_stable_id(r, "artist", 1),
              db::format_stable_id("artist", db::artist_fingerprint("band")));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids"), 7);  // three albums, one artist, three tracks
    EXPECT_EQ(c.count("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'stable_ids_backfilled'"),
              1);
    // Seven rows at two per batch need at least four batches, with three pauses between them.
    EXPECT_GE(c.scan.pauses.load(), 3);
}

TEST(StableIdBackfillTest, AScanStopsItAtABatchBoundary) {
    TestCatalog c;
    c.exec(kTwoIdenticalAlbums);
    c.scan.in_flight = true;
    auto w = c.write();
    // A scan that is already running stops the backfill before its first row, and that is a
    // success, not an error.
    ASSERT_TRUE(c.catalog->stable_ids().backfill_stable_ids(w));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids"), 0);
    c.scan.in_flight = false;
    c.scan.cap = 1;
    c.scan.start_scan_after_pauses = 1;  // admitted after the first committed batch
    ASSERT_TRUE(c.catalog->stable_ids().backfill_stable_ids(w));
    // The batch committed before the scan began stays. The marker must read 0, since six rows are
    // still without an id.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids"), 1);
    EXPECT_EQ(c.count("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'stable_ids_backfilled'"),
              0);
}

TEST(StableIdReconcileTest, Table) {
    TestCatalog c;
    c.exec(kTwoIdenticalAlbums);
    const std::string fp = db::album_fingerprint("Band", "Same", 2000);
    // The first entry points at album 99, which does not exist, but its fingerprint fits albums 1
    // and 2. "live" points at an existing album, and that is enough even though 'x' is not that
    // album's fingerprint. "gone" has neither a row nor a match, and "odd" has a kind other than
    // album, artist or track.
    c.exec(
        "INSERT INTO stable_ids VALUES ('local:album:" + fp + "', 'album', 99, '" + fp +
        "', 0), ('live', 'album', 3, 'x', 0), ('gone', 'album', 98, 'nope', 0), ('odd', 'genre', 1, 'x', 0)");
    // changed is true when the entry was re-pointed or deleted. No value in row_after means that
    // the entry is gone or was never there.
    struct Case {
        std::string id;
        bool changed;
        std::optional<std::int64_t> row_after;
    } cases[] = {{"not-stored", false, std::nullopt},
                 {"live", false, 3},
                 {"local:album:" + fp, true, 1},  // re-pointed to the first live row with that fingerprint
                 {"gone", true, std::nullopt},
                 {"odd", true, std::nullopt}};
    for (const auto& k : cases) {
        auto r = c.catalog->stable_ids().reconcile_stable_id(k.id);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, k.changed) << k.id;
        auto q = c.read();
        auto row = q.query_value("SELECT row_id FROM stable_ids WHERE stable_id = ?1", {k.id});
        EXPECT_EQ(row->has_value() ? std::optional(std::get<std::int64_t>(**row)) : std::nullopt, k.row_after)
            << k.id;
    }
}

TEST(StableIdRetirementTest, AlbumPairsMapDeleteAndBump) {
    TestCatalog c;
    c.exec("INSERT INTO stable_ids VALUES ('old', 'album', 2, 'f', 0), ('new', 'album', 1, 'g', 0)");
    auto r = c.read();
    const auto before = *engine::db::read_catalog_version(r);
    // An empty list leaves the catalog version alone; the one pair below raises it by one.
    ASSERT_TRUE(c.catalog->stable_ids().retire_album_stable_id({}));
    EXPECT_EQ(*engine::db::read_catalog_version(r), before);
    ASSERT_TRUE(c.catalog->stable_ids().retire_album_stable_id({{"old", "new"}}));
    EXPECT_EQ(*engine::db::read_catalog_version(r), before + 1);
    // The old id still resolves after its own entry is deleted, now to row 1, the row of "new".
    EXPECT_EQ(*db::resolve_stable_id_or_alias(r, "album", "old"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids WHERE stable_id = 'old'"), 0);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes WHERE stable_id = 'old' AND op = 'delete'"), 1);
}

TEST(StableIdRetirementTest, TrackPairsSkipUnidentifiedAndMapToSelf) {
    TestCatalog c;
    c.exec("INSERT INTO stable_ids VALUES ('t5', 'track', 5, 'f', 0), ('t7', 'track', 7, 'g', 0)");
    // Album pairs name stable ids, track pairs name row ids. Track 6 has no id and is skipped.
    // Track 5 has one but its successor 8 does not, so t5 is mapped to itself, and its entry is
    // deleted all the same.
    ASSERT_TRUE(c.catalog->stable_ids().retire_track_stable_id({{6, 7}, {5, 8}}));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM legacy_id_map"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM legacy_id_map WHERE legacy_id = 't5' AND local_stable_id = 't5'"),
              1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids WHERE row_id = 5"), 0);
}

TEST(StableIdRetirementTest, AFailingPairLeavesNothingBehind) {
    TestCatalog c;
    // The trigger refuses to delete a2 only, so nothing stands in the way of the first pair and
    // the second one fails.
    c.exec(
        "INSERT INTO stable_ids VALUES ('a1', 'album', 1, 'f', 0), ('a2', 'album', 2, 'g', 0), ('s', "
        "'album', 3, 'h', 0);"
        "CREATE TRIGGER refuse_a2 BEFORE DELETE ON stable_ids WHEN OLD.stable_id = 'a2' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END;");
    auto r = c.read();
    const auto before = *engine::db::read_catalog_version(r);
    auto st = c.catalog->stable_ids().retire_album_stable_id({{"a1", "s"}, {"a2", "s"}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "stable_ids album delete failed: refused");
    // The first pair is undone as well: no mapping, no recorded delete, all three ids still there
    // and the version as before. The pairs of one call stand or fall together.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM legacy_id_map"), 0);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes WHERE op = 'delete'"), 0);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids"), 3);
    EXPECT_EQ(*engine::db::read_catalog_version(r), before);
}

}  // namespace
}  // namespace velmora::library::test
