/*
 * Builds a catalog on disk for library tests and supplies the bodies of its fake cover cache. The
 * constructor lets the engine create the database, opens the library's own objects over the same
 * path and then runs the write path's init, after which tests can use the helpers. The helpers
 * open a fresh connection for each call, so writes made through one are read back through another.
 * The SQL text at the end fills such a catalog with fixed rows whose ids refer to one another.
 */
#include "catalog_fixture.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace velmora::library::test {

// Content decides the name: equal bytes give the same hash and, under the same type, overwrite the
// same file. Equal bytes under a different type share the hash but get a second file with another
// extension.
std::optional<std::string> FakeCoverCache::store_cover_bytes(std::span<const std::uint8_t> data,
                                                             const std::string& mime) {
    // Refuses fewer than 64 bytes and any type string but these three, compared exactly, so
    // "image/jpg" is refused. Nothing is written in that case.
    if (data.size() < 64 || (mime != "image/jpeg" && mime != "image/png" && mime != "image/webp"))
        return std::nullopt;
    std::string hash = core::to_hex(core::sha256(data));
    auto path = cover_cache_path(hash, mime == "image/png" ? "png" : mime == "image/webp" ? "webp" : "jpg");
    // The path has a subfolder named by the first two hash digits, and an output stream does not
    // create folders itself.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are out of its
    // buffer before the hash is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return hash;
}

// Derives the key from the bytes alone: no image is decoded, no file is written and no input is
// refused, so even data that store_cover_bytes rejects gets a key.
std::optional<std::string> FakeCoverCache::ensure_thumbnail(std::span<const std::uint8_t> data) {
    return core::to_hex(core::sha256(data)).substr(0, 16);
}

// The order is fixed: the path comes from the config, the engine creates the database there, and
// connector, reads and catalog each need the one before. They are optionals because the path is
// only known inside this body. Checks are EXPECT since gtest's fatal ASSERT cannot be used in a
// constructor.
TestCatalog::TestCatalog() {
    auto config = engine::db::LibraryConfig::for_support_dir(env.support());
    db_path = config.db_path;
    auto lib = engine::db::LocalLibrary::create(config);
    EXPECT_TRUE(lib) << lib.error().text();
    engine.emplace(std::move(*lib));
    cover_cache.dir = env.support() / "cover_cache";
    connector.emplace(db_path);
    reads.emplace(*connector);
    // The catalog is given the fixture's own fakes, so a test changes its surroundings by setting
    // fields on gate, scan and the others. Those members are declared before catalog and are
    // therefore destroyed after it.
    catalog.emplace(CatalogCollaborators{*connector, gate, scan, machine, observer, sources, *reads,
                                         cover_cache, folders()});
    auto init = catalog->write_path().library_write_init();
    EXPECT_TRUE(init) << init.error().message;
}

// A failed ASSERT returns from this helper only. The calling test is marked as failed but carries
// on with its next statement.
void TestCatalog::exec(const std::string& sql) {
    auto db = write();
    auto r = db.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message;
}

Database TestCatalog::read() {
    auto db = connector->open_catalog_connection(true);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
}

// Goes through the catalog's write path instead of asking the connector directly, so it relies on
// the init done in the constructor.
Database TestCatalog::write() {
    auto db = catalog->write_path().open_catalog_write_connection();
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
}

// Inserts neither the folder nor the album; the caller provides folder 1 and the album row.
void TestCatalog::add_track(std::int64_t album, const std::filesystem::path& path,
                            const std::string& status) {
    auto db = write();
    // The one bound path fills absolute_path, path_key, relative_path and file_name alike. The
    // extension is '.flac' whatever the path ends in.
    ASSERT_TRUE(
        db.execute("INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, "
                   "extension, size_bytes, modified_at) VALUES (1, ?1, ?1, ?1, ?1, '.flac', 1, 'T')",
                   {path.string()}));
    // Has to run on the same connection, right after the file insert: SQLite keeps the last row id
    // per connection, and another insert in between would change it.
    ASSERT_TRUE(
        db.execute("INSERT INTO tracks(file_id, title, sort_title, album_id, status, created_at, "
                   "updated_at) VALUES (?1, 't', 't', ?2, ?3, 'T', 'T')",
                   {db.last_insert_rowid(), album, status}));
}

// Returns -1 when the query fails, which cannot be mistaken for a real count of zero.
std::int64_t TestCatalog::count(const std::string& sql) {
    auto db = read();
    auto r = db.query_int(sql);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : -1;
}

// Rows are picked for their edge cases. Albums 1, 2 and 4 share an identity key but differ in
// year, and 4 has no tracks. Album 3 has a blank genre and no year, only a release date.
// Extensions include ' FLAC' with a leading space and an empty one. Durations lie off whole
// seconds: 2500, 61999 and 999 ms truncate to 2, 61 and 0 but round to 3, 62 and 1. Each
// track_count is written by hand and must match the tracks below when rows are added.
const char* const kGoldenCatalogSql = R"SQL(
INSERT INTO folders(id, path, label, created_at, updated_at) VALUES
  (1, '/music/A', 'A', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'),
  (2, '/music/B', 'B', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');
INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES
  (1, 'The Quartet', 'Quartet', 'T', 'T'),
  (2, 'Ada Composer', 'Composer, Ada', 'T', 'T'),
  (3, 'Guest Singer', 'Singer, Guest', 'T', 'T');
UPDATE artists SET image_url = 'https://img.example/q.jpg', image_source = 'mb', biography = 'Jazz group.' WHERE id = 1;
INSERT INTO artwork(id, source, mime_type, file_path, hash, created_at) VALUES
  (1, 'embedded', 'image/jpeg', '', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'T'),
  (2, 'folder', 'image/png', '', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'T');
INSERT INTO albums(id, title, sort_title, album_artist_id, year, track_count, artwork_id, musicbrainz_release_id,
                   identity_key, cover_art_thumb_hash, created_at, updated_at, genre, label, release_date) VALUES
  (1, 'Blue Rooms', 'blue rooms', 1, 1999, 2, 1, 'mb-1', 'quartet|blue rooms', '1111111111111111',
   '2026-01-01T00:00:00.000Z', '2026-01-02T00:00:00.000Z', 'Jazz', 'Night Label', '1999-05-01'),
  (2, 'Blue Rooms', 'blue rooms', 1, 2001, 1, NULL, 'mb-2', 'quartet|blue rooms', NULL,
   '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', NULL, NULL, NULL),
  (3, 'Songs', 'songs', 2, NULL, 1, 2, NULL, '', NULL,
   '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '  ', NULL, '2003-02-01'),
  (4, 'Empty Shell', 'empty shell', 1, 2010, 0, NULL, NULL, 'quartet|blue rooms', NULL,
   '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', NULL, NULL, NULL);
UPDATE albums SET record_label = ' Night Label' WHERE id = 1;
UPDATE albums SET record_label = 'Night Label', cover_art_url = 'https://img.example/songs.jpg' WHERE id = 3;
INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) VALUES
  (1, 1, '/music/A/Blue Rooms/01.flac', 'Blue Rooms/01.flac', '01.flac', 'flac', 1000, 'T'),
  (2, 1, '/music/A/Blue Rooms/02.flac', 'Blue Rooms/02.flac', '02.flac', ' FLAC', 2000, 'T'),
  (3, 2, '/music/B/Blue Rooms/01.aif', 'Blue Rooms/01.aif', '01.aif', 'aif', 3000, 'T'),
  (4, 2, '/music/B/Songs/a.mp3', 'Songs/a.mp3', 'a.mp3', '', 4000, 'T');
INSERT INTO tracks(id, file_id, title, sort_title, album_id, track_number, disc_number, duration_ms, sample_rate,
                   bit_depth, codec, container) VALUES
  (1, 1, 'Opening', 'opening', 1, 1, 1, 2500, 44100, 16, 'flac', 'flac'),
  (2, 2, 'Closing', 'closing', 1, 2, 1, 61999, 96000, 24, 'flac', 'flac'),
  (3, 3, 'Opening', 'opening', 2, 1, 1, 2600, 48000, 24, 'pcm', 'aiff'),
  (4, 4, 'Free Song', 'free song', 3, NULL, NULL, 999, 44100, NULL, 'alac', 'mp4');
UPDATE tracks SET lyrics = 'la la' WHERE id = 1;
INSERT INTO track_artists(track_id, artist_id, role) VALUES (1, 2, 'composer'), (2, 2, 'composer'), (4, 3, 'performer');
INSERT INTO genres(id, name) VALUES (1, 'Pop'), (2, 'Folk');
INSERT INTO track_genres(track_id, genre_id) VALUES (4, 1), (4, 2);
INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) VALUES
  ('local:album:00000000000000a1', 'album', 1, '00000000000000a1', 0),
  ('local:artist:0000000000000001', 'artist', 1, '0000000000000001', 0),
  ('local:track:00000000000000t1', 'track', 1, '00000000000000t1', 0);
)SQL";

}  // namespace velmora::library::test
