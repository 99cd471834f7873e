/*
 * Runs the change feed against a real catalog database. Triggers turn row changes into
 * catalog_changes rows and move the stored catalog version along; catalog_changes_since then
 * answers a client's last seen version with either the newer rows, sorted into added, removed and
 * updated, or a full resync. The remaining tests cover what keeps those two in step: trimming old
 * rows, bumping the version, and holding it still during a bulk write. Where a test fills the feed
 * table directly, it also sets the stored version by hand.
 */
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "engine/db/catalog_additions.hpp"
#include "library/read/change_feed.hpp"

namespace velmora::library::test {
namespace {

// Keeps the order of the list, so callers can check its first element and whether it is sorted.
std::vector<std::int64_t> versions(const core::Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& c : list) out.push_back(c["version"].get<std::int64_t>());
    return out;
}

TEST(CatalogTriggersTest, RowChangesLandInTheFeedAndMoveTheVersion) {
    TestCatalog c;
    c.exec(
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'T', 'T')");
    auto db = c.read();
    auto row = db.prepare("SELECT version, entity_type, stable_id, op FROM catalog_changes");
    ASSERT_TRUE(row && *row->step());
    EXPECT_EQ(row->text(1), "album");
    // This test gives the album no stable id; the row is still written, with an empty one.
    EXPECT_EQ(row->text(2), "");
    EXPECT_EQ(row->text(3), "insert");
    EXPECT_EQ(*engine::db::read_catalog_version(db), row->int64(0));
    EXPECT_FALSE(*row->step());
    // The seed version lies below the first row: a client holding it starts over.
    EXPECT_TRUE(catalog_changes_since(db, 0)->contains("fullResync"));

    // Five files and one track for each, all on album 1, so that a single DELETE below hits five
    // rows.
    c.exec(
        "INSERT INTO folders(id, path) VALUES (1, '/m');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)"
        " INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at)"
        " SELECT i, 1, '/m/' || i, i, i, 'flac', 1, 'T' FROM n;"
        "INSERT INTO tracks(file_id, title, sort_title, album_id) SELECT id, 't', 't', 1 FROM files;");
    // Read after the inserts, so that just the deletions count as newer.
    auto before = *engine::db::read_catalog_version(db);
    c.exec("DELETE FROM tracks");
    auto after = catalog_changes_since(db, before);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["removed"].size(), 5u);
    // The feed records rows, not statements: one DELETE of five tracks adds five entries and moves
    // the version by five.
    EXPECT_EQ((*after)["version"], before + 5);
}

TEST(CatalogChangeFeedTest, FullAndIncrementalForms) {
    TestCatalog c;
    // Versions 101 to 200, with the op chosen by the number: 102 divides by 3 and is an insert,
    // 103 leaves 1 and is a delete, 104 leaves 2 and is even, so an update, and 101 leaves 2 and
    // is odd, so a rename.
    c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 101 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
        " INSERT INTO catalog_changes(version, entity_type, stable_id, op, at)"
        " SELECT i, 'album', 'local:album:' || i, CASE i % 3 WHEN 0 THEN 'insert' WHEN 1 THEN 'delete' ELSE "
        " CASE WHEN i % 2 = 0 THEN 'update' ELSE 'rename' END END, 1000 FROM n;"
        "UPDATE library_meta SET value = '200' WHERE key = 'catalog_version';");
    auto db = c.read();
    // The oldest row is 101. A client at 101 gets 102 to 200, which is 99 rows; one at 200 is up
    // to date and gets none. A missing version, one below the oldest row (even 100, just before
    // it) and one above the stored version (201) all get a full resync.
    struct Case {
        std::optional<std::int64_t> since;
        bool full;
        std::size_t rows;
    } cases[] = {{std::nullopt, true, 0}, {99, true, 0},   {100, true, 0},
                 {101, false, 99},        {200, false, 0}, {201, true, 0}};
    for (const auto& k : cases) {
        auto d = catalog_changes_since(db, k.since);
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(d->contains("fullResync"), k.full) << k.since.value_or(-1);
        EXPECT_EQ((*d)["version"], 200);
        // A full resync carries no rows at all, so the sum is 0 there.
        EXPECT_EQ((*d)["added"].size() + (*d)["removed"].size() + (*d)["updated"].size(), k.rows);
        if (k.since == 101) {
            EXPECT_EQ(versions((*d)["added"]).front(), 102);
            for (const auto& u : (*d)["updated"]) EXPECT_NE(u["op"], "insert");
            std::set<std::string> ops;
            for (const auto& u : (*d)["updated"]) ops.insert(u["op"].get<std::string>());
            // Both ops share the updated list, and each entry keeps its own op so a client can
            // tell a rename from an update.
            EXPECT_EQ(ops, (std::set<std::string>{"update", "rename"}));
            auto v = versions((*d)["removed"]);
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        }
    }
    // The three lists are present, though empty, even in a full resync.
    EXPECT_EQ(core::dump_compact(*catalog_changes_since(db, std::nullopt)),
              R"({"added":[],"fullResync":true,"removed":[],"updated":[],"version":200})");
}

TEST(CatalogChangeFeedTest, TrimKeepsTheNewestTenThousandRows) {
    TestCatalog c;
    // The version column is left out, so SQLite numbers the rows itself, from 1 to 10000.
    c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
        " INSERT INTO catalog_changes(entity_type, stable_id, op, at) SELECT 'track', '', 'update', 1 FROM "
        "n;");
    auto w = c.write();
    // Exactly at the limit nothing is trimmed.
    ASSERT_TRUE(trim_catalog_changes(w));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes"), 10000);
    c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)"
        " INSERT INTO catalog_changes(entity_type, stable_id, op, at) SELECT 'track', '', 'update', 1 FROM "
        "n;");
    ASSERT_TRUE(trim_catalog_changes(w));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes"), 10000);
    // Of 10005 rows the five oldest, 1 to 5, are gone.
    EXPECT_EQ(c.count("SELECT MIN(version) FROM catalog_changes"), 6);
    // A client that saw only the trimmed rows starts over.
    auto db = c.read();
    EXPECT_TRUE(catalog_changes_since(db, 4)->contains("fullResync"));
    // The client below asks from 10000, and a version above the stored one would get a full
    // resync, so the stored version is first set to that of the newest row.
    c.exec("UPDATE library_meta SET value = '10005' WHERE key = 'catalog_version'");
    auto inc = catalog_changes_since(db, 10000);
    EXPECT_FALSE(inc->contains("fullResync"));
    // Rows 10001 to 10005.
    EXPECT_EQ((*inc)["updated"].size(), 5u);
}

TEST(CatalogChangeFeedTest, NoRowSharesTheVersionAnsweredAfterABump) {
    TestCatalog c;
    c.exec(
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'T', 'T')");
    auto w = c.write();
    // The bump moves the version without a feed row, so the number it returns belongs to no
    // change. The next trigger has to number its row above it.
    auto bumped = engine::db::bump_catalog_version(w);
    ASSERT_TRUE(bumped) << bumped.error().message;
    // The page stores the bumped version; the next change must come after it.
    c.exec(
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (2, 'B', 'b', 'T', 'T')");
    auto db = c.read();
    auto d = catalog_changes_since(db, *bumped);
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->contains("fullResync"));
    ASSERT_EQ((*d)["added"].size(), 1u);
    // The feed answers with rows strictly newer than the client's version, so a row numbered equal
    // to the bump would never reach a client that stored it.
    EXPECT_GT((*d)["added"][0]["version"].get<std::int64_t>(), *bumped);
}

// A bulk write that holds the version leaves the feed and the version as
// row-by-row upkeep does: the same rows, the version at the highest of them
// (or where a bump put it, when the write adds none), nothing after a
// rollback; and the writes after it move the version as ever.
TEST(CatalogChangeFeedTest, AHeldVersionEndsWhereRowByRowUpkeepLeavesIt) {
    const std::vector<std::string> rows = {
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (2, 'B', 'b', 'T', 'T')",
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'N', 'n')",
        "UPDATE albums SET title = 'A2' WHERE id = 1", "DELETE FROM albums WHERE id = 2"};
    struct Case {
        const char* name;
        bool bump;
        std::vector<std::string> writes;
        bool commit;
    };
    const Case cases[] = {{"rows", false, rows, true},
                          {"rows after a bump", true, rows, true},
                          {"no rows after a bump", true, {}, true},
                          {"rolled back", false, rows, false}};
    for (const auto& k : cases) {
        // Indexed by held: seen[0] is row-by-row upkeep, seen[1] the held run. Each collects two
        // states, one after the transaction ends and one after a further write.
        std::vector<std::string> seen[2];
        for (const bool held : {false, true}) {
            // A fresh catalog for each run, so that both start from the same version and their
            // numbers can be compared.
            TestCatalog c;
            c.exec(
                "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'T', "
                "'T')");
            auto w = c.write();
            // Done before BEGIN, so the transaction starts with a version above the newest feed
            // row. With no writes to follow, the held run must leave it there and not fall back to
            // that row.
            if (k.bump) {
                ASSERT_TRUE(engine::db::bump_catalog_version(w));
            }
            ASSERT_TRUE(w.execute_batch("BEGIN"));
            if (held) {
                // The hold starts inside the transaction and is written back before it ends, so a
                // rollback undoes both along with the writes.
                ASSERT_TRUE(engine::db::hold_catalog_version(w));
            }
            for (const auto& sql : k.writes) ASSERT_TRUE(w.execute(sql)) << sql;
            if (held) {
                ASSERT_TRUE(engine::db::write_held_catalog_version(w));
            }
            ASSERT_TRUE(w.execute_batch(k.commit ? "COMMIT" : "ROLLBACK"));
            auto state = [&] {
                auto db = c.read();
                // The subquery fixes the order in which rows are joined. COALESCE turns the NULL
                // that group_concat gives for no rows into an empty string, since a string is
                // taken from the value below.
                auto feed = db.query_value(
                    "SELECT COALESCE(group_concat(version || ' ' || entity_type || ' ' || op, ', '), '') "
                    "FROM "
                    "(SELECT * FROM catalog_changes ORDER BY version)");
                EXPECT_TRUE(feed && *feed);
                return fmt::format("version {} feed [{}]", *engine::db::read_catalog_version(db),
                                   std::get<std::string>(**feed));
            };
            seen[held].push_back(state());
            // One more ordinary write shows that the version moves again once the hold has ended,
            // after a commit and after a rollback.
            c.exec(
                "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (3, 'C', 'c', 'T', "
                "'T')");
            seen[held].push_back(state());
            EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_version_held"), 0) << k.name;
        }
        EXPECT_EQ(seen[1], seen[0]) << k.name;
    }
}

TEST(CatalogVersionTest, ReadAndBumpTable) {
    TestCatalog c;
    auto w = c.write();
    // Reading is stricter than bumping. A missing key reads as 1 and bumps to 1, not 2. Text that
    // is not a plain number makes the read fail, yet the bump still succeeds: it counts 'abc' as 0
    // and gives 1, and ' 7' as 7 and gives 8.
    struct Case {
        const char* stored;  // nullptr: key missing
        std::optional<std::int64_t> read;
        const char* error;
        std::int64_t bumped;
    } cases[] = {
        {nullptr, 1, nullptr, 1},
        {"41", 41, nullptr, 42},
        {"-5", -5, nullptr, -4},
        {"abc", std::nullopt, "catalog_version parse failed for 'abc': invalid digit found in string", 1},
        {" 7", std::nullopt, "catalog_version parse failed for ' 7': invalid digit found in string", 8}};
    for (const auto& k : cases) {
        ASSERT_TRUE(w.execute("DELETE FROM library_meta WHERE key = 'catalog_version'"));
        if (k.stored) {
            ASSERT_TRUE(w.execute("INSERT INTO library_meta(key, value) VALUES ('catalog_version', ?1)",
                                  {std::string(k.stored)}));
        }
        auto r = engine::db::read_catalog_version(w);
        if (k.read) {
            EXPECT_EQ(*r, *k.read);
        } else {
            EXPECT_EQ(r.error().message, k.error);
        }
        // Runs on the same stored text as the read above, also when that read has failed.
        EXPECT_EQ(*engine::db::bump_catalog_version(w), k.bumped) << (k.stored ? k.stored : "missing");
    }
}

}  // namespace
}  // namespace velmora::library::test
