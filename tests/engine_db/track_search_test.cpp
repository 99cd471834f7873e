// Full-text entries held back by a bulk write: whatever the write does to
// its new tracks before it ends (retitles, deletes), the index it leaves
// passes its own integrity check and finds each track by its title as it
// stands; tracks written outside a hold, and writes after a rollback, are
// indexed as they are written.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db_test_support.hpp"
#include "engine/db/track_search.hpp"

namespace velmora::engine::db {
namespace {

struct SearchCatalog : test::AdditionsCatalog {
    SearchCatalog() {
        exec("INSERT INTO folders(id, path) VALUES (1, '/m');");
        for (int i = 1; i <= 8; ++i)
            exec(
                fmt::format("INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, "
                            "extension, size_bytes, modified_at) VALUES ({0}, 1, '/m/{0}', '{0}', '{0}', "
                            "'flac', 1, 'T')",
                            i));
    }
    void track(int id, const std::string& title) {
        exec(fmt::format("INSERT INTO tracks(id, file_id, title, sort_title) VALUES ({0}, {0}, '{1}', '{1}')",
                         id, title));
    }
    // The ids the index of `table` (tracks or albums) finds for a word, in order.
    std::string found(const std::string& word, const std::string& table = "tracks") {
        auto w = lib.write_conn();
        auto v =
            w->query_value(fmt::format("SELECT COALESCE(group_concat(rowid, ' '), '') FROM (SELECT rowid "
                                       "FROM {0}_fts WHERE {0}_fts MATCH ?1 ORDER BY rowid)",
                                       table),
                           {word});
        EXPECT_TRUE(v) << v.error().message;
        return v && *v ? std::get<std::string>(**v) : "<none>";
    }
    // The statements in one transaction, inside a hold.
    void held_write(const std::vector<std::string>& statements) {
        auto w = lib.write_conn();
        ASSERT_TRUE(w->execute_batch("BEGIN"));
        ASSERT_TRUE(hold_search_entries(*w));
        for (const auto& sql : statements) ASSERT_TRUE(w->execute(sql)) << sql;
        ASSERT_TRUE(write_held_search_entries(*w));
        ASSERT_TRUE(w->execute_batch("COMMIT"));
    }
    void expect_index_sound() {
        auto w = lib.write_conn();
        for (const char* table : {"tracks", "albums"}) {
            auto r = w->execute(
                fmt::format("INSERT INTO {0}_fts({0}_fts, rank) VALUES ('integrity-check', 1)", table));
            EXPECT_TRUE(r) << table << ": " << r.error().message;
            auto held = w->query_int(fmt::format("SELECT COUNT(*) FROM {}_fts_held", table));
            ASSERT_TRUE(held);
            EXPECT_EQ(*held, 0) << table << ": a held entry outlived its write";
        }
    }
};

TEST(TrackSearch, HeldEntriesAreWrittenFromTheRowsAsTheyStandAtTheEnd) {
    SearchCatalog c;
    c.track(1, "old river");  // indexed before any hold
    c.held_write({"INSERT INTO tracks(id, file_id, title, sort_title) VALUES (2, 2, 'blue moon', 'b')",
                  "INSERT INTO tracks(id, file_id, title, sort_title) VALUES (3, 3, 'green field', 'g')",
                  "UPDATE tracks SET title = 'green meadow' WHERE id = 3",
                  "INSERT INTO tracks(id, file_id, title, sort_title) VALUES (4, 4, 'gone song', 'g')",
                  "DELETE FROM tracks WHERE id = 4",
                  // A track indexed before the hold is changed as ever.
                  "UPDATE tracks SET title = 'new river' WHERE id = 1"});
    c.expect_index_sound();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blue", "2"},  {"meadow", "3"}, {"field", ""}, {"gone", ""},
        {"river", "1"}, {"old", ""},     {"new", "1"}};
    for (const auto& [word, ids] : cases) EXPECT_EQ(c.found(word), ids) << word;

    // After the hold, a retitle and a delete of a once-held track reach the index.
    c.exec("UPDATE tracks SET title = 'blue lagoon' WHERE id = 2; DELETE FROM tracks WHERE id = 3");
    c.expect_index_sound();
    EXPECT_EQ(c.found("lagoon"), "2");
    EXPECT_EQ(c.found("moon"), "");
    EXPECT_EQ(c.found("meadow"), "");
}

TEST(TrackSearch, AlbumEntriesAreHeldAsTrackEntriesAre) {
    SearchCatalog c;
    auto album = [](int id, const char* title) {
        return fmt::format(
            "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES ({}, '{}', 's', 'T', "
            "'T')",
            id, title);
    };
    c.exec(album(1, "old shore"));  // indexed before any hold
    c.held_write({album(2, "blue harbour"), album(3, "green hill"),
                  "UPDATE albums SET title = 'green valley' WHERE id = 3", album(4, "gone record"),
                  "DELETE FROM albums WHERE id = 4",
                  // A later album takes the deleted one's id.
                  album(4, "late bloom"), "UPDATE albums SET title = 'new shore' WHERE id = 1"});
    c.expect_index_sound();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"harbour", "2"}, {"valley", "3"}, {"hill", ""}, {"gone", ""},
        {"bloom", "4"},   {"shore", "1"},  {"old", ""},  {"new", "1"}};
    for (const auto& [word, ids] : cases) EXPECT_EQ(c.found(word, "albums"), ids) << word;
    // After the hold, a retitle reaches the index.
    c.exec("UPDATE albums SET title = 'blue bay' WHERE id = 2");
    c.expect_index_sound();
    EXPECT_EQ(c.found("bay", "albums"), "2");
    EXPECT_EQ(c.found("harbour", "albums"), "");
}

TEST(TrackSearch, AHoldRolledBackLeavesLaterWritesIndexedAsTheyGo) {
    SearchCatalog c;
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(w->execute_batch("BEGIN"));
        ASSERT_TRUE(hold_search_entries(*w));
        ASSERT_TRUE(
            w->execute("INSERT INTO tracks(id, file_id, title, sort_title) VALUES (5, 5, 'lost', 'l')"));
        ASSERT_TRUE(w->execute_batch("ROLLBACK"));
    }
    c.track(6, "kept tune");
    c.expect_index_sound();
    EXPECT_EQ(c.found("kept"), "6");
    EXPECT_EQ(c.found("lost"), "");
}

// A batch's held entries are written by looking up its own tracks: in a
// catalog of thousands, the work stays that of the few it holds (the
// statement once walked every track for each batch).
TEST(TrackSearch, WritingHeldEntriesLooksOnlyAtTheHeldTracks) {
    SearchCatalog c;
    constexpr int kTracks = 3000;
    c.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) SELECT i, 1, '/m/' || i, i, i, 'flac', 1, 'T' FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO tracks(id, file_id, title, sort_title) SELECT i, i, 'song ' || i, 's' FROM n;",
        99 + kTracks));
    std::uint64_t ops = 0;
    {
        auto w = c.lib.write_conn();
        ASSERT_TRUE(w->execute_batch("BEGIN"));
        ASSERT_TRUE(hold_search_entries(*w));
        ASSERT_TRUE(
            w->execute("INSERT INTO tracks(id, file_id, title, sort_title) VALUES (2, 2, 'lone', 'l')"));
        sqlite3_progress_handler(
            w->raw(), 1,
            [](void* n) {
                ++*static_cast<std::uint64_t*>(n);
                return 0;
            },
            &ops);
        ASSERT_TRUE(write_held_search_entries(*w));
        sqlite3_progress_handler(w->raw(), 0, nullptr, nullptr);
        ASSERT_TRUE(w->execute_batch("COMMIT"));
    }
    EXPECT_LT(ops, std::uint64_t{kTracks}) << "the write visited the catalog's other tracks";
    c.expect_index_sound();
    EXPECT_EQ(c.found("lone"), "2");
}

}  // namespace
}  // namespace velmora::engine::db
