/*
 * Checks what catalog maintenance removes and what it must leave. One test runs the whole orphan
 * cleanup through the catalog, including its refusal to act while a reset is parked and the feed
 * rows it leaves for clients. Another prunes artwork rows directly and watches which files on disk
 * go with them, and the last checks which files count as lying under a source folder.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "library/maintenance/cleanup.hpp"

namespace velmora::library::test {
namespace {

// Creates the parent folders too, since an ofstream does not.
void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(OrphanCleanupTest, PrunesAlbumsArtistsAndArtworkAndNamesThemInTheFeed) {
    TestCatalog c;
    // Album 1 has a track and keeps artist 1 as its album artist. Album 2 has no track, and being
    // user_edited does not save it. Artist 2 hangs on album 2 and on an album_artists link to
    // album 1, artist 3 on a composer credit alone.
    c.exec(R"SQL(
INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES
  (1, 'Kept', 'Kept', 'T', 'T'), (2, 'Only Linked', 'Only Linked', 'T', 'T'), (3, 'Credited', 'Credited', 'T', 'T');
INSERT INTO albums(id, title, sort_title, album_artist_id, user_edited, created_at, updated_at) VALUES
  (1, 'Has Tracks', 'h', 1, 0, 'T', 'T'), (2, 'Edited Shell', 'e', 2, 1, 'T', 'T');
INSERT INTO album_artists(album_id, artist_id) VALUES (1, 2);
INSERT INTO folders(id, path) VALUES (1, '/m');
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at)
  VALUES (1, 1, '/m/1', '1', '1', 'flac', 1, 'T');
INSERT INTO tracks(id, file_id, title, sort_title, album_id) VALUES (1, 1, 't', 't', 1);
INSERT INTO track_artists(track_id, artist_id, role) VALUES (1, 3, 'composer');
INSERT INTO stable_ids VALUES ('local:album:gone', 'album', 2, 'f', 0), ('local:artist:linked', 'artist', 2, 'f', 0),
  ('local:album:kept', 'album', 1, 'f', 0);
)SQL");
    c.catalog->writer().set_catalog_reset_parked(true);
    // While a reset is parked the cleanup reports success with zero counts and leaves the rows
    // alone, so a caller can't take zeros as proof that there are no orphans.
    EXPECT_EQ(*c.catalog->cleanup().orphan_catalog_cleanup(), (OrphanCounts{0, 0, 0}));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM albums"), 2);
    c.catalog->writer().set_catalog_reset_parked(false);
    auto counts = c.catalog->cleanup().orphan_catalog_cleanup();
    ASSERT_TRUE(counts) << counts.error().message;
    // Album 2 and artist 2. The link to the kept album 1 does not hold artist 2, and the link row
    // goes with it.
    EXPECT_EQ(*counts, (OrphanCounts{1, 1, 0}));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM albums"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM artists"), 2);  // the credited artist stays
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM album_artists"), 0);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM stable_ids"), 1);
    // The feed names what went away.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes WHERE op = 'delete' AND stable_id IN "
                      "('local:album:gone', 'local:artist:linked')"),
              2);
    // A delete with an empty id would not tell a client which entry to drop.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM catalog_changes WHERE op = 'delete' AND stable_id = ''"), 0);
}

TEST(OrphanCleanupTest, ArtworkFilesAreRemovedOnlyInsideOwnFolders) {
    TestCatalog c;
    const auto folders = c.folders();
    const auto cached = folders.cover_cache_dir / "ab" / "cached.jpg";
    const auto by_hash = folders.artwork_dir / (std::string(64, 'c') + ".png");
    const auto outside = c.env.root() / "precious" / "photo.jpg";
    // Begins with the artwork folder as text, but its parent steps lead out to precious/other.jpg,
    // so comparing the start of the path is not enough to tell that it lies outside.
    const auto escape = folders.artwork_dir / ".." / ".." / "precious" / "other.jpg";
    for (const auto& p :
         {cached, by_hash, outside, std::filesystem::path(c.env.root() / "precious" / "other.jpg")})
        touch(p);
    // Row 2 has no path: its file is found in the artwork folder by the hash as its name. Rows 3
    // and 4 point outside the library's own folders, directly and through parent steps. Row 5 is
    // the one an album uses.
    c.exec(
        "INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES "
        "(1, 'external', 'image/jpeg', '" +
        cached.string() +
        "', 'h1', 'T'),"
        "(2, 'folder', 'image/png', '', '" +
        std::string(64, 'c') +
        "', 'T'),"
        "(3, 'embedded', 'image/jpeg', '" +
        outside.string() +
        "', 'h3', 'T'),"
        "(4, 'embedded', 'image/jpeg', '" +
        escape.string() +
        "', 'h4', 'T'),"
        "(5, 'embedded', 'image/jpeg', '', 'h5', 'T');"
        "INSERT INTO albums(id, title, sort_title, artwork_id, created_at, updated_at) VALUES (1, 'a', 'a', "
        "5, 'T', 'T');");
    auto w = c.write();
    auto removed = prune_unreferenced_artwork(w, folders);
    ASSERT_TRUE(removed) << removed.error().message;
    // Rows 1 to 4 go, though the files of 3 and 4 stay: a path outside the own folders protects
    // the file, not the row.
    EXPECT_EQ(*removed, 4);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM artwork"), 1);  // the one an album uses
    EXPECT_FALSE(std::filesystem::exists(cached));
    EXPECT_FALSE(std::filesystem::exists(by_hash));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(c.env.root() / "precious" / "other.jpg"));
}

TEST(FilesUnderSourceTest, ExactFolderBoundary) {
    TestCatalog c;
    // Near misses for a prefix test: Music2 shares the start, music differs in case, and 50xxoff
    // would match 50%_off if its % and _ were taken as LIKE wildcards. File 7 has the source path
    // itself.
    c.exec(R"SQL(
INSERT INTO folders(id, path) VALUES (1, '/m');
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) VALUES
  (1, 1, '/m/Music/a.flac', 'a', 'a', 'flac', 1, 'T'), (2, 1, '/m/Music2/b.flac', 'b', 'b', 'flac', 1, 'T'),
  (3, 1, '/m/music/c.flac', 'c', 'c', 'flac', 1, 'T'), (4, 1, '/m/Music/sub/d.flac', 'd', 'd', 'flac', 1, 'T'),
  (5, 1, '/m/50%_off/e.flac', 'e', 'e', 'flac', 1, 'T'), (6, 1, '/m/50xxoff/f.flac', 'f', 'f', 'flac', 1, 'T'),
  (7, 1, '/m/Music', 'g', 'g', 'flac', 1, 'T');
)SQL");
    auto w = c.write();
    // Spaces around the path and a slash at its end make no difference, and /m/Mus matches nothing
    // because it ends in the middle of a folder name.
    struct Case {
        const char* path;
        std::vector<std::int64_t> ids;
    } cases[] = {{"/m/Music", {1, 4, 7}}, {" /m/Music/ ", {1, 4, 7}}, {"/m/50%_off", {5}}, {"/m/Mus", {}}};
    for (const auto& k : cases) {
        auto ids = files_under_source(w, k.path);
        ASSERT_TRUE(ids) << ids.error().message;
        EXPECT_EQ(*ids, k.ids) << k.path;
    }
    // A blank path is an error, not an empty list.
    EXPECT_EQ(files_under_source(w, "   ").error().message, "source path is empty");
}

}  // namespace
}  // namespace velmora::library::test
