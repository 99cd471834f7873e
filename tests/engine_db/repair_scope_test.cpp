// What the catalog notes for the scoped repairs: each write, whoever makes
// it, names the albums it touched (and the old titles of albums renamed or
// deleted); a claim is dropped only by a settle, and a write after the claim
// is noted again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "engine/db/repair_scope.hpp"

namespace velmora::engine::db {
namespace {

struct NotedCatalog : test::AdditionsCatalog {
    NotedCatalog() {
        exec(
            "INSERT INTO folders(id, path) VALUES (1, '/m');"
            "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Solo', 'solo'), (2, 'Other', 'other');"
            "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES "
            "(1, 'Hits', 'hits', 1, 'T', 'T'), (2, ' Blue ', 'blue', 2, 'T', 'T'), (3, 'Red', 'red', 2, 'T', "
            "'T');"
            "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, "
            "size_bytes, "
            "modified_at) VALUES (1, 1, '/m/1', '1', '1', 'flac', 1, 'T'), (2, 1, '/m/2', '2', '2', 'flac', "
            "1, "
            "'T'), (3, 1, '/m/3', '3', '3', 'flac', 1, 'T');"
            "INSERT INTO tracks(id, file_id, title, sort_title, album_id, status) VALUES (1, 1, 't', 't', 1, "
            "'present'), (2, 2, 't', 't', 2, 'present'), (3, 3, 't', 't', 3, 'present');"
            "INSERT INTO track_artists(track_id, artist_id) VALUES (1, 1), (2, 2);");
        // The setup's own notes (and the mark a new catalog carries) go.
        claim();
        settle({}, true);
    }
    NotedRepairs claim() {
        auto w = lib.write_conn();
        auto n = claim_repair_scope(*w);
        EXPECT_TRUE(n) << n.error().message;
        return n ? *n : NotedRepairs{};
    }
    void settle(const std::vector<std::int64_t>& repaired, bool whole) {
        auto w = lib.write_conn();
        auto st = settle_repair_scope(*w, repaired, whole);
        ASSERT_TRUE(st) << st.error().message;
    }
};

TEST(RepairScope, EachWriteNotesTheAlbumsItTouched) {
    struct Case {
        const char* write;
        std::vector<std::int64_t> albums;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"UPDATE albums SET year = 1999 WHERE id = 3", {3}, {"red"}},
        {"UPDATE albums SET title = 'Greatest' WHERE id = 1", {1}, {"greatest", "hits"}},
        // Its tracks lose it as well.
        {"DELETE FROM albums WHERE id = 3", {3}, {"red"}},
        {"INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (7, 'New', 'new', 'T', "
         "'T')",
         {7},
         {"new"}},
        {"UPDATE tracks SET title = 'u' WHERE id = 2", {2}, {"blue"}},
        // A track moved from one album to another touches both.
        {"UPDATE tracks SET album_id = 3 WHERE id = 2", {2, 3}, {"blue", "red"}},
        {"DELETE FROM files WHERE id = 1", {1}, {"hits"}},
        {"DELETE FROM track_artists WHERE track_id = 2", {2}, {"blue"}},
        {"INSERT INTO track_artists(track_id, artist_id) VALUES (3, 1)", {3}, {"red"}},
        // A renamed artist touches the albums it heads or performs on.
        {"UPDATE artists SET name = 'Solo Act' WHERE id = 1", {1}, {"hits"}},
        {"UPDATE artists SET sort_name = 'x' WHERE id = 2", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        NotedCatalog cat;
        cat.exec(c.write);
        auto noted = cat.claim();
        EXPECT_FALSE(noted.every_album);
        EXPECT_EQ(noted.albums, c.albums);
        std::sort(noted.titles.begin(), noted.titles.end());
        EXPECT_EQ(noted.titles, c.titles);
    }
}

TEST(RepairScope, AClaimStaysUntilSettledAndAWriteAfterItIsNotedAgain) {
    NotedCatalog cat;
    cat.exec("UPDATE albums SET year = 1 WHERE id IN (1, 2)");
    EXPECT_EQ(cat.claim().albums, (std::vector<std::int64_t>{1, 2}));
    // Claimed but not settled (the repairs did not end well): claimed again.
    EXPECT_EQ(cat.claim().albums, (std::vector<std::int64_t>{1, 2}));
    // Written after the claim: kept by the settle of the claim.
    cat.exec("UPDATE albums SET year = 2 WHERE id = 1");
    cat.settle({1, 2}, false);
    EXPECT_EQ(cat.claim().albums, std::vector<std::int64_t>{1});
    // A settle over some folders keeps the claimed albums it did not repair.
    cat.exec("UPDATE albums SET year = 3 WHERE id = 2");
    cat.claim();
    cat.settle({2}, false);
    EXPECT_EQ(cat.claim().albums, std::vector<std::int64_t>{1});
    cat.settle({}, true);
    EXPECT_TRUE(cat.claim().albums.empty());
}

TEST(RepairScope, NotesSetUpAnewMarkEveryAlbumUntilAWholeCatalogSettle) {
    NotedCatalog cat;
    cat.exec("DROP TRIGGER trg_repair_scope_albums_update; UPDATE albums SET year = 1 WHERE id = 1");
    {
        auto w = cat.lib.write_conn();
        ASSERT_TRUE(ensure_repair_scope(*w));
    }
    EXPECT_TRUE(cat.claim().every_album);
    cat.settle({1, 2, 3}, false);
    EXPECT_TRUE(cat.claim().every_album);
    cat.settle({}, true);
    EXPECT_FALSE(cat.claim().every_album);
}

}  // namespace
}  // namespace velmora::engine::db
