// A bulk write that holds the derived rows (track order, album grid, repair
// notes) leaves them as the triggers leave them for the same writes made
// without the hold, and only the holding transaction ever sees the hold.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "engine/db/album_grid.hpp"
#include "engine/db/derived_rows_hold.hpp"
#include "engine/db/track_order.hpp"

namespace velmora::engine::db {
namespace {

struct Catalog : test::AdditionsCatalog {
    std::string text(const std::string& sql) {
        auto w = lib.write_conn();
        auto v = w->query_value(sql);
        EXPECT_TRUE(v) << v.error().message;
        return v && *v ? std::get<std::string>(**v) : "";
    }
    // Every derived row, in key order.
    std::string derived() {
        return text(
                   "SELECT 'grid ' || COALESCE(group_concat(r, ' '), '') FROM (SELECT album_id || ':' || "
                   "artist_sort || ':' || COALESCE(sort_title, '~') AS r FROM album_grid ORDER BY "
                   "album_id)") +
               "\n" +
               text(
                   "SELECT 'order ' || COALESCE(group_concat(r, ' '), '') FROM (SELECT track_id || ':' || k1 "
                   "|| "
                   "':' || k2 || ':' || k3 || ':' || k4 || ':' || k5 AS r FROM track_order ORDER BY "
                   "track_id)") +
               "\n" +
               text(
                   "SELECT 'notes ' || COALESCE(group_concat(r, ' '), '') FROM (SELECT album_id || ':' || "
                   "claimed AS r FROM catalog_repair_albums ORDER BY album_id)");
    }
    // Each block's kept count against the rows it spans, for both orders.
    void expect_blocks_counted(const std::string& step) {
        for (const auto& [block, rows, key] :
             {std::tuple{"album_grid_block", "album_grid", "artist_sort, sort_title, album_id"},
              std::tuple{"track_order_block", "track_order", "k1, k2, k3, k4, k5, track_id"}}) {
            const std::string k = key;
            auto of = [&](const char* alias) {
                std::string out = "(";
                std::size_t from = 0;
                for (;;) {
                    auto comma = k.find(", ", from);
                    out += std::string(alias) + "." + k.substr(from, comma - from);
                    if (comma == std::string::npos) break;
                    out += ", ";
                    from = comma + 2;
                }
                return out + ")";
            };
            const std::string recount = fmt::format(
                "SELECT COALESCE(group_concat(c, ' '), '') FROM (SELECT b.n = (SELECT COUNT(*) FROM {1} g "
                "WHERE "
                "{2} >= {3} AND NOT EXISTS (SELECT 1 FROM {0} c WHERE {4} > {3} AND {4} <= {2})) AS c FROM "
                "{0} b)",
                block, rows, of("g"), of("b"), of("c"));
            const std::string kept = text(recount);
            EXPECT_EQ(kept.find('0'), std::string::npos) << step << " " << block << " " << kept;
            EXPECT_EQ(
                text(fmt::format("SELECT CAST((SELECT COUNT(*) FROM {}) = (SELECT SUM(n) FROM {}) AS TEXT)",
                                 rows, block)),
                "1")
                << step << " " << block;
        }
    }
};

constexpr const char* kSetup =
    "INSERT INTO folders(id, path) VALUES (1, '/m');"
    "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Zed', 'zed'), (2, 'Amy', 'amy');"
    "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) VALUES "
    "(1, 'A', 'a', 1, 'k', 'T', 'T'), (2, 'A', 'a', 1, 'k', 'T', 'T'), (3, 'B', 'b', 2, ' ', 'T', 'T'), "
    "(4, 'C', 'c', 2, NULL, 'T', 'T'), (5, 'D', 'd', NULL, 'other', 'T', 'T'), (6, 'E', 'e', 1, 'e', 'T', "
    "'T');"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
    "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
    "modified_at) SELECT i, 1, '/m/' || i, 'r', 'f', 'flac', 1, 'T' FROM n;"
    // Album 6 is on the grid already, its note claimed by a repair under way.
    "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number) VALUES (1, 1, 'e1', 'e1', 6, "
    "1);"
    "UPDATE catalog_repair_albums SET claimed = 1;";

// The writes of one bulk batch, statement by statement.
constexpr const char* kBatch[] = {
    // Album 2 gets the first track of key 'k', then album 1, the smaller id, takes the key's place.
    "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number) VALUES (2, 2, 'a2', 'a2', 2, "
    "1)",
    "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number) VALUES "
    "(3, 3, 'a1', 'a1', 1, 1, 2), (4, 4, 'b', 'b', 3, 1, NULL), (5, 5, 'none', 'none', NULL, 1, NULL)",
    // A track gone missing, one moved and one retitled while held, a further one of album 6.
    "INSERT INTO tracks(id, file_id, title, sort_title, album_id, status) VALUES (6, 6, 'm', 'm', 4, "
    "'missing')",
    "INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (7, 7, 'mv', 'mv', 4), "
    "(8, 8, 'old', 'old', 5), (9, 9, 'e2', 'e2', 6)",
    "UPDATE tracks SET album_id = 3 WHERE id = 7",
    "UPDATE tracks SET title = 'new' WHERE id = 8",
    // Credits of a held track and of one written before.
    "INSERT INTO track_artists(track_id, artist_id) VALUES (2, 1), (1, 2)",
    // The album and artist rows change under the held tracks.
    "UPDATE albums SET sort_title = 'dd', album_artist_id = 2 WHERE id = 5",
    "UPDATE artists SET sort_name = 'aaa', name = 'Aaa' WHERE id = 1",
    // Enough rows for the blocks of both orders to split.
    "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
    "INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number) "
    "SELECT i, i, printf('t%05d', (i * 7919) % 1201), 't', 1 + i % 6, i % 13 FROM n",
};

TEST(DerivedRowsHold, AHeldBatchLeavesTheRowsTheTriggersLeaveForTheSameWrites) {
    Catalog live, held;
    for (auto* c : {&live, &held}) c->exec(kSetup);
    for (const char* step : kBatch) live.exec(step);
    {
        auto w = held.lib.write_conn();
        auto tx = Transaction::begin(*w, Transaction::Mode::Immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(hold_derived_rows(*w));
        // The hold is the writer's alone: another connection sees no mark.
        EXPECT_EQ(*held.lib.read_conn()->query_int("SELECT COUNT(*) FROM derived_rows_held"), 0);
        for (const char* step : kBatch) ASSERT_TRUE(w->execute_batch(step)) << step;
        // Nothing was written for the held tracks that nothing else touched.
        EXPECT_EQ(*w->query_int("SELECT COUNT(*) FROM track_order WHERE track_id >= 100"), 0);
        ASSERT_TRUE(write_held_derived_rows(*w));
        EXPECT_EQ(*w->query_int("SELECT COUNT(*) FROM derived_rows_held"), 0);
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(held.derived(), live.derived());
    held.expect_blocks_counted("held");
    live.expect_blocks_counted("live");
    // Against the rows recomputed from scratch, too.
    const std::string stored = held.derived();
    {
        auto w = held.lib.write_conn();
        ASSERT_TRUE(rebuild_album_grid(*w));
        ASSERT_TRUE(rebuild_track_order(*w));
    }
    EXPECT_EQ(held.derived(), stored);
    // A write after the batch, on a connection that holds nothing, fires the triggers.
    held.exec(
        "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
        "VALUES (7, 'F', 'f', 2, 'f', 'T', 'T'); INSERT INTO tracks(id, file_id, title, sort_title, "
        "album_id) VALUES (1300, 1300, 'f', 'f', 7)");
    EXPECT_EQ(held.text("SELECT CAST(COUNT(*) AS TEXT) FROM album_grid WHERE album_id = 7"), "1");
    EXPECT_EQ(held.text("SELECT CAST(COUNT(*) AS TEXT) FROM track_order WHERE track_id = 1300"), "1");
    EXPECT_EQ(held.text("SELECT CAST(COUNT(*) AS TEXT) FROM catalog_repair_albums WHERE album_id = 7"), "1");
}

}  // namespace
}  // namespace velmora::engine::db
