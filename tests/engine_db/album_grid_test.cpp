// The album grid follows every kind of catalog write: after each step its
// rows equal a grid recomputed from scratch.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "engine/db/album_grid.hpp"
#include "engine/db/catalog_additions.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

struct GridCatalog : test::AdditionsCatalog {
    std::string rows(const std::string& table) {
        auto w = lib.write_conn();
        auto v = w->query_value(
            "SELECT COALESCE(group_concat(album_id || ':' || artist_sort || ':' || "
            "COALESCE(sort_title, '~'), ' '), '') FROM (SELECT * FROM " +
            table + " ORDER BY artist_sort, sort_title, album_id)");
        EXPECT_TRUE(v) << v.error().message;
        return v && *v ? std::get<std::string>(**v) : "";
    }
    std::string text(const std::string& sql) {
        auto w = lib.write_conn();
        auto v = w->query_value(sql);
        EXPECT_TRUE(v) << v.error().message;
        return v && *v ? std::get<std::string>(**v) : "";
    }
    // Each block's first key and count, and the same with the counts taken
    // from the grid's rows; the first block holds the lowest key.
    std::string blocks(bool recount) {
        const std::string n =
            recount ? "(SELECT COUNT(*) FROM album_grid g WHERE (g.artist_sort, g.sort_title, "
                      "g.album_id) >= (b.artist_sort, b.sort_title, b.album_id) AND NOT EXISTS "
                      "(SELECT 1 FROM album_grid_block c WHERE (c.artist_sort, c.sort_title, "
                      "c.album_id) > (b.artist_sort, b.sort_title, b.album_id) AND (c.artist_sort, "
                      "c.sort_title, c.album_id) <= (g.artist_sort, g.sort_title, g.album_id)))"
                    : "b.n";
        return text("SELECT group_concat(album_id || ':' || n, ' ') FROM (SELECT b.album_id, " + n +
                    " AS n FROM album_grid_block b ORDER BY b.artist_sort, b.sort_title, b.album_id)");
    }
    void expect_blocks_match(const std::string& step) {
        const std::string kept = blocks(false);
        EXPECT_EQ(kept, blocks(true)) << step;
        EXPECT_TRUE(kept.starts_with("-9223372036854775808:")) << step;
    }
    // Album ids of a page through the blocks and through a plain walk.
    std::string page(std::int64_t limit, std::int64_t offset, bool blocks) {
        const std::string l = std::to_string(limit), o = std::to_string(offset);
        return text(
            blocks ? "WITH " + album_grid_page_ctes(l, o) +
                         "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM page)"
                   : "SELECT COALESCE(group_concat(album_id, ' '), '') FROM (SELECT album_id FROM album_grid "
                     "ORDER BY artist_sort, sort_title, album_id LIMIT " +
                         l + " OFFSET " + o + ")");
    }
    // The grid as a full recomputation gives it.
    std::string expected() {
        exec(
            "DROP TABLE IF EXISTS temp.grid_check; CREATE TEMP TABLE grid_check AS "
            "SELECT a.id AS album_id, COALESCE(ar.sort_name, '') AS artist_sort, a.sort_title AS sort_title "
            "FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE " +
            canonical_album_condition("a"));
        return rows("temp.grid_check");
    }
};

TEST(AlbumGrid, EveryWriteKeepsTheGridEqualToARecomputation) {
    GridCatalog c;
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed'), (2, 'Amy', 'amy');");
    const char* steps[] = {
        // Albums without tracks are not in the grid; the first track brings one in.
        "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
        "VALUES "
        "(1, 'A', 'a', 1, 'k', 'T', 'T'), (2, 'A', 'a', 1, 'k', 'T', 'T'), (3, 'B', 'b', 2, ' ', 'T', 'T'), "
        "(4, 'C', 'c', 2, NULL, 'T', 'T'), (5, 'D', 'd', NULL, 'other', 'T', 'T')",
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) "
        "VALUES (1, 1, '/m/1', '1', '1', 'flac', 1, 'T'), (2, 1, '/m/2', '2', '2', 'flac', 1, 'T'), "
        "(3, 1, '/m/3', '3', '3', 'flac', 1, 'T'), (4, 1, '/m/4', '4', '4', 'flac', 1, 'T'), "
        "(5, 1, '/m/5', '5', '5', 'flac', 1, 'T'), (6, 1, '/m/6', '6', '6', 'flac', 1, 'T')",
        // Album 2 shares album 1's key: only the smaller id with tracks is canonical.
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (1, 1, 't', 't', 2)",
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (2, 2, 't', 't', 1)",
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (3, 3, 't', 't', 3), "
        "(4, 4, 't', 't', 4), (5, 5, 't', 't', 5)",
        // A new album artist, then a new sort name.
        "INSERT INTO artists(id, name, sort_name) VALUES (3, 'Late', 'late'); UPDATE albums SET "
        "album_artist_id = 3 "
        "WHERE id = 5",
        "UPDATE artists SET sort_name = 'aaa' WHERE id = 1",
        // An album that names an artist not there yet (foreign keys off)
        // takes the artist's sort name when the artist comes.
        "PRAGMA foreign_keys = OFF; UPDATE albums SET album_artist_id = 9 WHERE id = 3; "
        "INSERT INTO artists(id, name, sort_name) VALUES (9, 'Nine', 'nine'); PRAGMA foreign_keys = ON",
        // Moving the last track off album 1 hands the key to album 2.
        "UPDATE tracks SET album_id = 3 WHERE id = 2",
        // Key and title edits, a merge into another key's group.
        "UPDATE albums SET identity_key = 'k' WHERE id = 5",
        "UPDATE albums SET sort_title = 'zz', album_artist_id = 2 WHERE id = 4",
        "UPDATE albums SET identity_key = '' WHERE id = 2",
        // Deletions of tracks, albums and artists.
        "DELETE FROM tracks WHERE id = 3",
        "DELETE FROM albums WHERE id = 4",
        "DELETE FROM artists WHERE id = 2",  // its albums lose their artist
        "DELETE FROM albums WHERE id = 1",   // its tracks lose their album
        "DELETE FROM tracks WHERE album_id = 5",
    };
    for (const char* step : steps) {
        c.exec(step);
        EXPECT_EQ(c.rows("album_grid"), c.expected()) << step;
        c.expect_blocks_match(step);
    }
    EXPECT_NE(c.rows("album_grid"), "");
}

// Enough albums for blocks to split, move and empty: the kept counts stay
// equal to the rows, and every page through the blocks equals a plain walk.
TEST(AlbumGrid, BlocksFollowLargeWritesAndPagesMatchAPlainWalk) {
    GridCatalog c;
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed'), (2, 'Amy', 'amy');");
    const char* steps[] = {
        // 3,000 albums with scattered titles, a third without artist.
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
        "SELECT i, 'A', printf('%05d', (i * 7919) % 3001), CASE i % 3 WHEN 0 THEN NULL ELSE 1 + i % 2 END, "
        "CASE WHEN i % 5 = 0 THEN 'k' || (i % 50) END, 'T', 'T' FROM n",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) SELECT i, 1, '/m/' || i, 'r', 'f', 'flac', 1, 'T' FROM n",
        // One track at a time, so the blocks split as they grow.
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) SELECT i, i, 't', 't', i FROM n",
        // Every album of one artist moves in the order.
        "UPDATE artists SET sort_name = 'aaa' WHERE id = 1",
        // An album that names an artist not there yet (foreign keys off)
        // takes the artist's sort name when the artist comes.
        "PRAGMA foreign_keys = OFF; UPDATE albums SET album_artist_id = 9 WHERE id = 3; "
        "INSERT INTO artists(id, name, sort_name) VALUES (9, 'Nine', 'nine'); PRAGMA foreign_keys = ON",
        // Whole runs go: some blocks empty out.
        "DELETE FROM tracks WHERE album_id IN (SELECT id FROM albums WHERE album_artist_id = 2)",
        "DELETE FROM albums WHERE id % 7 = 0",
    };
    for (const char* step : steps) {
        c.exec(step);
        EXPECT_EQ(c.rows("album_grid"), c.expected()) << step;
        c.expect_blocks_match(step);
        for (std::int64_t offset : {0, 1, 255, 256, 511, 512, 1000, 1999, 2600, 3000, 4000})
            EXPECT_EQ(c.page(200, offset, true), c.page(200, offset, false)) << step << " offset " << offset;
    }
    EXPECT_GT(std::stoi(c.text("SELECT CAST(COUNT(*) AS TEXT) FROM album_grid_block")), 3);
    // A rebuild cuts the same rows into even blocks.
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(rebuild_album_grid(*w));
    }
    c.expect_blocks_match("rebuild");
    EXPECT_EQ(c.page(200, 1500, true), c.page(200, 1500, false));
}

// A move touches the grid only when an album gains its first present track
// or loses its last; the rows stay equal to a recomputation either way.
TEST(AlbumGrid, AMoveWritesTheGridOnlyWhenAnAlbumGainsOrLosesItsLastPresentTrack) {
    GridCatalog c;
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed');"
        "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
        "VALUES (1, 'A', 'a', 1, 'k', 'T', 'T'), (2, 'A', 'a', 1, 'k', 'T', 'T'), "
        "(3, 'B', 'b', 1, ' ', 'T', 'T'), (4, 'C', 'c', 1, 'x', 'T', 'T');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) SELECT i, 1, '/m/' || i, i, i, 'flac', 1, 'T' FROM n;"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (1, 1, 't', 't', 1), "
        "(2, 2, 't', 't', 1), (3, 3, 't', 't', 2), (4, 4, 't', 't', 2), (5, 5, 't', 't', 3), "
        "(6, 6, 't', 't', 3);"
        "CREATE TEMP TABLE grid_writes(n INTEGER); INSERT INTO grid_writes VALUES (0);"
        "CREATE TEMP TRIGGER gw_i AFTER INSERT ON main.album_grid BEGIN UPDATE grid_writes SET n = n + 1; "
        "END;"
        "CREATE TEMP TRIGGER gw_d AFTER DELETE ON main.album_grid BEGIN UPDATE grid_writes SET n = n + 1; "
        "END;"
        "CREATE TEMP TRIGGER gw_u AFTER UPDATE ON main.album_grid BEGIN UPDATE grid_writes SET n = n + 1; "
        "END;");
    struct Step {
        const char* sql;
        bool may_write;
    };
    const Step steps[] = {
        {"UPDATE tracks SET album_id = 3 WHERE id = 1", false},  // both keep a present track
        {"UPDATE tracks SET album_id = 3 WHERE id = 2", true},   // album 1's last: album 2 takes the key
        {"UPDATE tracks SET album_id = 4 WHERE id = 3", true},   // album 4's first
        {"UPDATE tracks SET album_id = 1 WHERE id = 4", true},   // album 2's last to its key sibling
        {"UPDATE tracks SET status = 'missing' WHERE id = 5", false},
        {"UPDATE tracks SET album_id = 2 WHERE id = 5", false},  // a missing track moves no presence
        {"UPDATE tracks SET album_id = 2, status = 'present' WHERE id = 6", true},  // not canonical
        {"UPDATE tracks SET album_id = 4 WHERE id = 6", true},  // album 2's last (track 5 is missing)
        {"UPDATE tracks SET album_id = NULL WHERE id = 3", false},
        {"UPDATE tracks SET album_id = NULL WHERE id IN (1, 2)", true},  // album 3's last ones
        {"UPDATE tracks SET album_id = 3 WHERE id IN (1, 2, 6)", true},
    };
    for (const auto& step : steps) {
        c.exec("UPDATE grid_writes SET n = 0");
        c.exec(step.sql);
        EXPECT_EQ(c.rows("album_grid"), c.expected()) << step.sql;
        if (!step.may_write) {
            EXPECT_EQ(c.text("SELECT CAST(n AS TEXT) FROM grid_writes"), "0") << step.sql;
        }
        c.expect_blocks_match(step.sql);
    }
    EXPECT_NE(c.rows("album_grid"), "");
}

TEST(AlbumGrid, AMissingTriggerMakesTheNextSetupRebuildTheRows) {
    GridCatalog c;
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed');"
        "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
        "VALUES (1, 'A', 'a', 1, 'k', 'T', 'T');"
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) VALUES (1, 1, '/m/1', '1', '1', 'flac', 1, 'T');"
        "DROP TRIGGER trg_album_grid_track_insert;"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (1, 1, 't', 't', 1);");
    EXPECT_EQ(c.rows("album_grid"), "");  // the write went past the grid
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(ensure_album_grid(*w));
    }
    EXPECT_EQ(c.rows("album_grid"), "1:zed:a");
    EXPECT_EQ(c.rows("album_grid"), c.expected());
    c.expect_blocks_match("setup");
}

}  // namespace
}  // namespace velmora::engine::db
