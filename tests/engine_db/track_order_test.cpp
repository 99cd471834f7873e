// The kept track order follows every kind of catalog write: after each step
// its rows equal an order recomputed from scratch, its block counts equal
// the rows, and a page through the blocks equals a plain walk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db_test_support.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/track_order.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

constexpr const char* kKey = "k1, k2, k3, k4, k5, track_id";

struct OrderCatalog : test::AdditionsCatalog {
    std::string text(const std::string& sql) {
        auto w = lib.write_conn();
        auto v = w->query_value(sql);
        EXPECT_TRUE(v) << v.error().message;
        if (!v || !*v) return "";
        if (auto* s = std::get_if<std::string>(&**v)) return *s;
        if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
        return "";
    }
    std::string rows(const std::string& table) {
        return text(
            fmt::format("SELECT COALESCE(group_concat(track_id || ':' || k1 || ':' || k2 || ':' || k3 || ':' "
                        "|| k4 || ':' || "
                        "k5, ' '), '') FROM (SELECT * FROM {} ORDER BY {})",
                        table, kKey));
    }
    // The order as the track list's sort over the present tracks gives it.
    std::string expected() {
        exec(
            "DROP TABLE IF EXISTS temp.order_check; CREATE TEMP TABLE order_check AS "
            "SELECT t.id AS track_id, COALESCE(ar.name, '') AS k1, COALESCE(al.title, '') AS k2, "
            "COALESCE(t.disc_number, 0) AS k3, COALESCE(t.track_number, 0) AS k4, COALESCE(t.title, '') AS "
            "k5 "
            "FROM tracks t LEFT JOIN albums al ON al.id = t.album_id LEFT JOIN artists ar ON ar.id = "
            "al.album_artist_id WHERE t.status = 'present'");
        return rows("temp.order_check");
    }
    void expect_blocks_match(const std::string& step) {
        const std::string kept = text(fmt::format(
            "SELECT group_concat(track_id || ':' || n, ' ') FROM (SELECT track_id, n FROM track_order_block "
            "ORDER BY {})",
            kKey));
        EXPECT_EQ(kept, recount()) << step;
        EXPECT_TRUE(kept.starts_with("-9223372036854775808:")) << step;
        EXPECT_EQ(text(track_order_total_sql()), text("SELECT COUNT(*) FROM tracks WHERE status = 'present'"))
            << step;
    }
    // Each block's count taken from the rows between its key and the next block's.
    std::string recount() {
        const std::string b = "(b.k1, b.k2, b.k3, b.k4, b.k5, b.track_id)";
        const std::string o = "(o.k1, o.k2, o.k3, o.k4, o.k5, o.track_id)";
        const std::string c = "(c.k1, c.k2, c.k3, c.k4, c.k5, c.track_id)";
        return text(fmt::format(
            "SELECT group_concat(track_id || ':' || n, ' ') FROM (SELECT b.track_id, (SELECT COUNT(*) FROM "
            "track_order o WHERE {1} >= {0} AND NOT EXISTS (SELECT 1 FROM track_order_block c WHERE {2} > "
            "{0} "
            "AND {2} <= {1})) AS n FROM track_order_block b ORDER BY b.k1, b.k2, b.k3, b.k4, b.k5, "
            "b.track_id)",
            b, o, c));
    }
    std::string page(std::int64_t limit, std::int64_t offset, bool blocks) {
        if (!blocks)
            return text(
                fmt::format("SELECT COALESCE(group_concat(track_id, ' '), '') FROM (SELECT track_id "
                            "FROM temp.order_check ORDER BY {} LIMIT {} OFFSET {})",
                            kKey, limit, offset));
        auto w = lib.write_conn();
        auto start = track_order_start(*w, offset);
        EXPECT_TRUE(start) << start.error().message;
        if (!start || !*start) return "";
        std::vector<SqlValue> params{limit, (*start)->skip};
        params.insert(params.end(), (*start)->key.begin(), (*start)->key.end());
        auto st = w->prepare("WITH " + track_order_page_cte() +
                             "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM page)");
        EXPECT_TRUE(st) << st.error().message;
        if (!st || !st->bind_all(params)) return "<bind failed>";
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        return row && *row ? st->opt_text(0).value_or("") : "";
    }
};

TEST(TrackOrder, EveryWriteKeepsTheOrderEqualToARecomputation) {
    OrderCatalog c;
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed'), (2, 'Amy', 'amy');"
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) VALUES (1, 1, '/m/1', '1', '1', 'flac', 1, 'T'), (2, 1, '/m/2', '2', '2', 'flac', 1, "
        "'T'), "
        "(3, 1, '/m/3', '3', '3', 'flac', 1, 'T'), (4, 1, '/m/4', '4', '4', 'flac', 1, 'T');");
    const char* steps[] = {
        "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES "
        "(1, 'B', 'b', 1, 'T', 'T'), (2, 'A', 'a', 2, 'T', 'T'), (3, 'C', 'c', NULL, 'T', 'T')",
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id, disc_number, track_number) VALUES "
        "(1, 1, 'x', 'x', 1, 1, 2), (2, 2, 'y', 'y', 1, 1, 1), (3, 3, 'z', 'z', 2, NULL, NULL), "
        "(4, 4, '', 'w', NULL, 2, 1)",
        // Track fields, a move to another album, then album and artist edits.
        "UPDATE tracks SET track_number = 9 WHERE id = 2",
        "UPDATE tracks SET title = 'a' WHERE id = 1",
        "UPDATE tracks SET album_id = 3 WHERE id = 3",
        "UPDATE albums SET title = 'AA' WHERE id = 1",
        "UPDATE albums SET album_artist_id = 2 WHERE id = 3",
        "UPDATE artists SET name = 'Bob' WHERE id = 2",
        "INSERT INTO artists(id, name, sort_name) VALUES (3, 'Cy', 'cy'); UPDATE albums SET album_artist_id "
        "= 3 "
        "WHERE id = 1",
        // A folder gone takes its tracks out of the list; back, they return.
        "UPDATE tracks SET status = 'missing' WHERE id IN (2, 3)",
        "UPDATE tracks SET title = 'q' WHERE id = 2",
        "UPDATE tracks SET status = 'present' WHERE id = 2",
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) VALUES (5, 1, '/m/5', '5', '5', 'flac', 1, 'T'); INSERT INTO tracks(id, file_id, "
        "title, sort_title, album_id, status) VALUES (5, 5, 'm', 'm', 1, 'missing')",
        // Changes outside the keys leave the rows alone.
        "UPDATE tracks SET duration_ms = 5; UPDATE albums SET track_count = 2; UPDATE artists SET sort_name "
        "= 's'",
        // Deletions of tracks, albums and artists.
        "DELETE FROM artists WHERE id = 3",
        "DELETE FROM albums WHERE id = 3",
        "DELETE FROM tracks WHERE id = 1",
    };
    for (const char* step : steps) {
        c.exec(step);
        EXPECT_EQ(c.rows("track_order"), c.expected()) << step;
        c.expect_blocks_match(step);
    }
    EXPECT_NE(c.rows("track_order"), "");
}

// Enough tracks for blocks to split, move and empty: the kept counts stay
// equal to the rows, and every page through the blocks equals a plain walk.
TEST(TrackOrder, BlocksFollowLargeWritesAndPagesMatchAPlainWalk) {
    OrderCatalog c;
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed'), (2, 'Amy', 'amy');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
        "SELECT i, printf('%05d', (i * 7919) % 301), 'a', CASE i % 3 WHEN 0 THEN NULL ELSE 1 + i % 2 END, "
        "'T', 'T' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) SELECT i, 1, '/m/' || i, 'r', 'f', 'flac', 1, 'T' FROM n;");
    const char* steps[] = {
        // One track at a time, so the blocks split as they grow.
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number) "
        "SELECT i, i, 't' || (i % 17), 't', 1 + i % 300, i % 12 FROM n",
        // Every track of one artist moves in the order.
        "UPDATE artists SET name = 'Aaa' WHERE id = 1",
        // Whole runs go: some blocks empty out.
        "DELETE FROM tracks WHERE album_id IN (SELECT id FROM albums WHERE album_artist_id = 2)",
        "DELETE FROM albums WHERE id % 7 = 0",
    };
    for (const char* step : steps) {
        c.exec(step);
        EXPECT_EQ(c.rows("track_order"), c.expected()) << step;
        c.expect_blocks_match(step);
        for (std::int64_t offset : {0, 1, 255, 256, 511, 512, 1000, 1999, 2600, 3000, 4000})
            EXPECT_EQ(c.page(200, offset, true), c.page(200, offset, false)) << step << " offset " << offset;
    }
    EXPECT_GT(std::stoi(c.text("SELECT COUNT(*) FROM track_order_block")), 3);
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(rebuild_track_order(*w));
    }
    c.expect_blocks_match("rebuild");
    EXPECT_EQ(c.page(200, 1500, true), c.page(200, 1500, false));
}

// One album of one artist, and two files for its tracks.
constexpr const char* kOneAlbum =
    "INSERT INTO folders(id, path) VALUES (1, '/m');"
    "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed');"
    "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
    "VALUES (1, 'A', 'a', 1, 'T', 'T');"
    "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
    "modified_at) VALUES (1, 1, '/m/1', '1', '1', 'flac', 1, 'T'), (2, 1, '/m/2', '2', '2', 'flac', 1, 'T');";

TEST(TrackOrder, AMissingTriggerMakesTheNextSetupRebuildTheRows) {
    OrderCatalog c;
    c.exec(kOneAlbum);
    c.exec(
        "DROP TRIGGER trg_track_order_track_insert;"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (1, 1, 't', 't', 1);");
    EXPECT_EQ(c.rows("track_order"), "");  // the write went past the order
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(ensure_track_order(*w));
    }
    EXPECT_EQ(c.rows("track_order"), "1:Zed:A:0:0:t");
    EXPECT_EQ(c.rows("track_order"), c.expected());
    c.expect_blocks_match("setup");
}

// A catalog from an earlier build: its triggers of another text give way to
// this build's, and the rows they kept (which may list missing tracks) are
// recomputed once.
TEST(TrackOrder, TriggersOfAnEarlierTextAreReplacedAndTheirRowsRecomputed) {
    OrderCatalog c;
    c.exec(kOneAlbum);
    c.exec(
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (1, 1, 't', 't', 1);"
        "DROP TRIGGER trg_track_order_track_insert;"
        "CREATE TRIGGER trg_track_order_track_insert AFTER INSERT ON tracks FOR EACH ROW BEGIN "
        "INSERT INTO track_order(track_id, k1, k2, k3, k4, k5) VALUES (NEW.id, 'old', 'old', 0, 0, 'old'); "
        "END;"
        // Set apart from what a recomputation would give.
        "UPDATE track_order SET k5 = 'kept' WHERE track_id = 1;");
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(ensure_track_order(*w));
    }
    c.exec("INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (2, 2, 'u', 'u', 1);");
    EXPECT_EQ(c.rows("track_order"), "1:Zed:A:0:0:t 2:Zed:A:0:0:u");
    c.expect_blocks_match("replaced");
    // A current catalog is left as it is: no schema change at every open.
    const std::string schema = c.text("PRAGMA schema_version");
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(ensure_track_order(*w));
    }
    c.exec("UPDATE track_order SET k5 = 'kept' WHERE track_id = 1;");
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(ensure_track_order(*w));
    }
    EXPECT_EQ(c.text("PRAGMA schema_version"), schema);
    EXPECT_EQ(c.rows("track_order"), "1:Zed:A:0:0:kept 2:Zed:A:0:0:u");
}

// An earlier build's catalog large enough that recomputing its order in one
// statement journals more than memory holds: the start-up's schema step
// replaces the triggers and recomputes every row all the same.
TEST(TrackOrder, ALargeCatalogOfAnEarlierTextIsRecomputedAtStartUp) {
    OrderCatalog c;
    constexpr int kTracks = 60000;
    c.exec(fmt::format(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed');"
        "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
        "VALUES (1, 'A', 'a', 1, 'T', 'T');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) SELECT i, 1, '/m/' || i, i, i, 'flac', 1, 'T' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) "
        "SELECT i, i, printf('%0200d', i), 't', 1 FROM n;"
        "DROP TRIGGER trg_track_order_track_insert;"
        "CREATE TRIGGER trg_track_order_track_insert AFTER INSERT ON tracks FOR EACH ROW BEGIN "
        "INSERT INTO track_order(track_id, k1, k2, k3, k4, k5) VALUES (NEW.id, 'old', 'old', 0, 0, 'old'); "
        "END;",
        kTracks));
    c.exec("UPDATE track_order SET k1 = 'kept' WHERE track_id = 7;");
    {
        auto w = c.lib.write_conn();
        auto r = apply_catalog_schema_additions(*w);
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(c.text("SELECT COUNT(*) FROM track_order WHERE k1 = 'Zed'"), std::to_string(kTracks));
    EXPECT_EQ(c.text(track_order_total_sql()), std::to_string(kTracks));
    EXPECT_EQ(c.page(3, kTracks - 3, true), fmt::format("{} {} {}", kTracks - 2, kTracks - 1, kTracks));
}

}  // namespace
}  // namespace velmora::engine::db
