// Materialisation of staged tags into albums, tracks, artists and their
// links, on a real catalog: what a batch writes and what it answers.
#include "engine/tags/materialize.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "engine/db/stable_ids.hpp"
#include "engine/tags/row_helpers.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "materialize_fixture.hpp"

namespace velmora::engine::tags {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fixture's catalog and helpers
using velmora::test::TagStyle;

TEST(IntegrationMaterialize, GeneratedLibraryBecomesAlbumsAndIsIdempotent) {
    Library lib;
    fs::path m = lib.cat.music;
    for (int i = 1; i <= 3; ++i)
        lib.add(m / "Band" / "Normal", "n" + std::to_string(i),
                {{"title", "N" + std::to_string(i)},
                 {"artist", "Band"},
                 {"album", "Normal"},
                 {"album_artist", "Band"},
                 {"track", std::to_string(i)},
                 {"genre", "Rock"},
                 {"date", "1999"}});
    const char* comp[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i)
        lib.add(m / "Hits", std::string("h") + comp[i],
                {{"title", std::string("H") + comp[i]},
                 {"artist", comp[i]},
                 {"album", "Hits"},
                 {"compilation", "1"}});
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 2; ++t)
            lib.add(m / "Duo" / "Double", fmt::format("d{}t{}", d, t),
                    {{"title", fmt::format("D{}T{}", d, t)},
                     {"artist", "Duo"},
                     {"album", "Double"},
                     {"album_artist", "Duo"},
                     {"disc", fmt::format("{}/2", d)},
                     {"track", std::to_string(t)}});
    const char* mix[] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i)
        lib.add(m / "Mix", std::string("m") + mix[i],
                {{"title", mix[i]}, {"artist", mix[i]}, {"album", "Mix"}});
    const char* mostly[] = {"Y", "Y", "X"};
    for (int i = 0; i < 3; ++i)
        lib.add(m / "Mostly", "y" + std::to_string(i),
                {{"title", "T" + std::to_string(i)}, {"artist", mostly[i]}, {"album", "Mostly"}});
    lib.read_all();

    auto stats = lib.mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->staged_rows, 16u);
    EXPECT_EQ(stats->new_albums, 5u);
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    // Every disc of a set joins one album (the disc split pass later gives
    // the second disc a row of its own).
    EXPECT_EQ(lib.albums(),
              (std::vector<std::string>{"Double|Duo|4|2", "Hits|Various Artists|3|0",
                                        "Mix|Various Artists|3|0", "Mostly|Y|3|0", "Normal|Band|3|0"}));
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), 16);
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(name, ',') FROM (SELECT name FROM artists ORDER BY name)")[0],
        "A,B,Band,C,Duo,Various Artists,X,Y,Z");
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM track_artists WHERE role = 'performer'"), 16);
    EXPECT_EQ(lib.cat.strings("SELECT sort_title FROM tracks WHERE title = 'N2'")[0], "n0000000002");
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'extract_artwork'"), 5);
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album'"), 5);
    // Album artists other than Various Artists: Band, Duo, Y.
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_artist'"), 3);
    EXPECT_EQ(lib.cat.strings("SELECT year FROM albums WHERE title = 'Normal'")[0], "1999");

    // A second read and materialisation changes nothing, and writes no artist row.
    std::string before = lib.snapshot();
    ASSERT_TRUE(lib.cat.lib->write_conn()->execute_batch(
        "CREATE TABLE artist_writes (id INTEGER); CREATE TRIGGER count_artist_writes AFTER UPDATE ON artists "
        "BEGIN INSERT INTO artist_writes VALUES (new.id); END;"));
    lib.read_all();
    auto again = lib.mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->staged_rows, 16u);
    EXPECT_EQ(again->new_albums, 0u);
    EXPECT_EQ(lib.snapshot(), before);
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM artist_writes"), 0);
}

// The full-text entries follow a title that changed, and only then.
TEST(IntegrationMaterialize, FullTextFollowsTitleChanges) {
    Library lib;
    const velmora::test::AudioTags first{{"title", "Alpha"}, {"artist", "Band"}, {"album", "Early"}};
    lib.add(lib.cat.music / "Band", "a", first);
    lib.read_all();
    ASSERT_TRUE(lib.mat.materialize_staged_folders(std::nullopt, "test"));
    auto matches = [&](const char* table, const char* word) {
        return lib.cat.count(fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH '{1}'", table, word));
    };
    EXPECT_EQ(matches("tracks_fts", "Alpha"), 1);
    EXPECT_EQ(matches("albums_fts", "Early"), 1);

    velmora::test::write_tags(lib.cat.music / "Band" / "a.flac", TagStyle::Vorbis,
                              {{"title", "Beta"}, {"artist", "Band"}, {"album", "Early"}});
    lib.read_all();
    ASSERT_TRUE(lib.mat.materialize_staged_folders(std::nullopt, "test"));
    ASSERT_TRUE(lib.cat.lib->write_conn()->execute_batch(
        "UPDATE tracks SET duration_ms = 1234; UPDATE albums SET track_count = 7; "
        "UPDATE artists SET updated_at = 'later'; UPDATE albums SET title = 'Later' WHERE title = 'Early';"));
    EXPECT_EQ(matches("tracks_fts", "Alpha"), 0);
    EXPECT_EQ(matches("tracks_fts", "Beta"), 1);
    EXPECT_EQ(matches("albums_fts", "Early"), 0);
    EXPECT_EQ(matches("albums_fts", "Later"), 1);
    EXPECT_EQ(matches("artists_fts", "Band"), 1);
    for (const char* table : {"tracks_fts", "albums_fts", "artists_fts"})
        EXPECT_TRUE(lib.cat.lib->write_conn()->execute_batch(
            fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check');", table)))
            << table;
}

// A re-read that changes one track rewrites that track's credits and genres
// only: the rows of every other track, the album's artist link and the album
// row itself stay as they were, with their row ids.
TEST(IntegrationMaterialize, OnlyTheLinksThatChangedAreRewritten) {
    Library lib;
    auto tags = [](int i, const std::string& artist, const std::string& genre) {
        return velmora::test::AudioTags{{"title", "N" + std::to_string(i)},
                                        {"artist", artist},
                                        {"album", "Normal"},
                                        {"album_artist", "Band"},
                                        {"track", std::to_string(i)},
                                        {"genre", genre},
                                        {"date", "1999"}};
    };
    for (int i = 1; i <= 3; ++i)
        lib.add(lib.cat.music / "Band" / "Normal", "n" + std::to_string(i), tags(i, "Band", "Rock"));
    lib.read_all();
    ASSERT_TRUE(lib.mat.materialize_staged_folders(std::nullopt, "test"));
    auto rows = [&](const char* table, const char* columns) {
        return lib.cat.strings(fmt::format(
            "SELECT group_concat(r, ' ') FROM (SELECT rowid || '=' || {} AS r FROM {} ORDER BY rowid)",
            columns, table))[0];
    };
    const std::string album_row = lib.cat.strings(
        "SELECT sort_title || '|' || year || '|' || updated_at || '|' || track_count FROM albums")[0];
    const std::string album_links = rows("album_artists", "album_id || '/' || artist_id");
    ASSERT_TRUE(lib.cat.lib->write_conn()->execute_batch(
        "CREATE TABLE writes (what TEXT); "
        "CREATE TRIGGER w1 AFTER UPDATE ON albums BEGIN INSERT INTO writes VALUES ('album ' || new.id); END; "
        "CREATE TRIGGER w2 AFTER DELETE ON album_artists BEGIN INSERT INTO writes VALUES ('album link'); "
        "END; "
        "CREATE TRIGGER w3 AFTER INSERT ON album_artists BEGIN INSERT INTO writes VALUES ('album link'); "
        "END; "
        "CREATE TRIGGER w4 AFTER DELETE ON track_artists BEGIN INSERT INTO writes VALUES ('credit -' || "
        "old.track_id); END; "
        "CREATE TRIGGER w5 AFTER INSERT ON track_artists BEGIN INSERT INTO writes VALUES ('credit +' || "
        "new.track_id); END; "
        "CREATE TRIGGER w6 AFTER DELETE ON track_genres BEGIN INSERT INTO writes VALUES ('genre -' || "
        "old.track_id); END; "
        "CREATE TRIGGER w7 AFTER INSERT ON track_genres BEGIN INSERT INTO writes VALUES ('genre +' || "
        "new.track_id); END;"));

    // Everything read again, the second track retagged.
    velmora::test::write_tags(lib.cat.music / "Band" / "Normal" / "n2.flac", TagStyle::Vorbis,
                              tags(2, "Guest", "Jazz"));
    lib.read_all();
    auto again = lib.mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->staged_rows, 3u);
    const auto n2 = lib.cat.strings("SELECT id FROM tracks WHERE title = 'N2'")[0];
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(what, ',') FROM (SELECT what FROM writes ORDER BY rowid)")[0],
        fmt::format("credit -{0},credit +{0},genre -{0},genre +{0}", n2));
    EXPECT_EQ(
        lib.cat.strings(
            "SELECT sort_title || '|' || year || '|' || updated_at || '|' || track_count FROM albums")[0],
        album_row);
    EXPECT_EQ(rows("album_artists", "album_id || '/' || artist_id"), album_links);
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(a.name, ',') FROM track_artists ta JOIN artists a ON a.id = "
                        "ta.artist_id JOIN tracks t ON t.id = ta.track_id WHERE t.title = 'N2'")[0],
        "Guest");
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(n, ',') FROM (SELECT g.name AS n FROM track_genres tg JOIN "
                        "genres g ON g.id = tg.genre_id ORDER BY tg.track_id)")[0],
        "Rock,Jazz,Rock");
}

// Within one batch, tracks of one title and album artist are one album only
// when their year and their release group agree too.
TEST(IntegrationMaterialize, OneBatchKeepsAlbumsApartByYearAndReleaseGroup) {
    Library lib;
    const fs::path m = lib.cat.music / "Same";
    struct Row {
        const char* date;
        const char* group;
    };
    const Row rows[] = {{"1999", ""},     {"2004", ""},     {"1999", ""},    {"2004", ""},
                        {"1999", "rg-b"}, {"1999", "rg-b"}, {"1999", "rg-c"}};
    int n = 0;
    for (const auto& row : rows) {
        ++n;
        velmora::test::AudioTags tags{{"title", fmt::format("Song {}", n)},
                                      {"artist", "Band"},
                                      {"album_artist", "Band"},
                                      {"album", "Same"},
                                      {"date", row.date},
                                      {"track", std::to_string(n)}};
        if (*row.group) tags.push_back({"musicbrainz_releasegroupid", row.group});
        lib.add(m, fmt::format("s{}", n), tags);
    }
    lib.read_all();
    auto b = lib.mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(lib.cat.strings("SELECT group_concat(t.title, ',') FROM tracks t GROUP BY t.album_id ORDER BY "
                              "MIN(t.id)"),
              (std::vector<std::string>{"Song 1,Song 3", "Song 2,Song 4", "Song 5,Song 6", "Song 7"}));
}

// What one transaction learns as it goes (which titles several artists
// share, which album tags it applied, which identifiers it wrote) never
// outlives the write that changes it: each case's rows written in one batch
// leave what one-row batches leave, and the album artists shown. A blank
TEST(IntegrationMaterialize, OneBatchAnswersAsOneRowBatchesDo) {
    struct Row {
        std::string album;
        std::string album_artist;
        std::vector<std::string> artists;
        std::optional<double> album_gain = std::nullopt;
    };
    // One file: its tags materialised first, then (or only then) its tags
    // in the batch under test; files are written in this order.
    struct File {
        std::optional<Row> before, batch;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::vector<std::string> albums;  // title|album artist, by id
    };
    const std::vector<Case> cases = {
        {"asked before the title's first album, then a second artist's album",
         {{{}, Row{"Hits", " ", {"C"}}}, {{}, Row{"Hits", "A", {"A"}}}, {{}, Row{"hits ", " ", {"D"}}}},
         {"Hits|C", "Hits|A", "hits |Various Artists"}},
        {"a leading The folds into the title",
         {{Row{"The Hits", "A", {"A"}}, {}},
          {{}, Row{"Hits", " ", {"B"}}},
          {{}, Row{"Hits", "B", {"B"}}},
          {{}, Row{"HITS", " ", {"E"}}}},
         {"The Hits|A", "Hits|B", "HITS|Various Artists"}},
        {"a new track's performers make a third",
         {{{}, Row{"Mix", " ", {"Lead", "Lead", "X"}}},
          {{}, Row{"Mix", " ", {"Lead", "Lead", "Y"}}},
          {{}, Row{"Mix", " ", {"Lead", "Lead", "Z"}}}},
         {"Mix|Lead", "Mix|Various Artists"}},
        {"a re-read takes a performer away",
         {{Row{"Trio", "Band", {"A"}}, {}},
          {Row{"Trio", "Band", {"B"}}, {}},
          {Row{"Trio", "Band", {"C"}}, Row{"Trio", "Band", {"A"}}},
          {{}, Row{"Trio", " ", {"Band", "Band"}}}},
         {"Trio|Band"}},
        {"album tags applied, changed and applied again",
         {{{}, Row{"Gains", "G", {"G"}, 1.5}},
          {{}, Row{"Gains", "G", {"G"}}},
          {{}, Row{"Gains", "G", {"G"}, -2.0}},
          {{}, Row{"Gains", "G", {"G"}, 1.5}}},
         {"Gains|G"}},
    };
    auto tags = [](const Row& row, std::size_t n) {
        StagedTrackTags t;
        t.title = fmt::format("T{}", n);
        t.album = row.album;
        t.album_artist = row.album_artist;
        t.artists = row.artists;
        t.track_number = static_cast<std::int64_t>(n + 1);
        t.replaygain_album_gain = row.album_gain;
        return encode_staged_track_tags(t);
    };
    auto run = [&](const Case& c, std::uint32_t batch_rows) {
        auto cat = std::make_unique<test::Catalog>();
        add_stable_ids_table(*cat);
        TagScanState state;
        scanner::ScanProgress walked;
        Materializer mat(*cat->lib, state, walked);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            ids.push_back(cat->add_file(cat->music / fmt::format("f{:02}", i) / "t.flac"));
            if (c.files[i].before) stage(*cat, ids[i], tags(*c.files[i].before, i));
        }
        EXPECT_TRUE(mat.materialize_staged_folders_bounded({cat->folder_id}, 1000, 1000));
        for (std::size_t i = 0; i < c.files.size(); ++i)
            if (c.files[i].batch) stage(*cat, ids[i], tags(*c.files[i].batch, i));
        for (;;) {
            auto b = mat.materialize_staged_batch(cat->folder_id, std::nullopt, batch_rows);
            EXPECT_TRUE(b) << b.error().text();
            if (!b || !b->more) break;
        }
        return cat;
    };
    auto dump = [](const test::Catalog& cat) {
        return rows_text(
            cat, {"SELECT a.id || ':' || a.title || ':' || ar.name || ':' || "
                  "COALESCE(a.replaygain_album_gain, '-') || ':' || a.track_count FROM albums a "
                  "JOIN artists ar ON ar.id = a.album_artist_id ORDER BY a.id",
                  "SELECT id || ':' || album_id || ':' || is_compilation FROM tracks ORDER BY id",
                  "SELECT track_id || ':' || artist_id || ':' || role FROM track_artists ORDER BY rowid",
                  "SELECT album_id || ':' || artist_id || ':' || role FROM album_artists ORDER BY rowid",
                  "SELECT stable_id || ':' || row_id || ':' || fingerprint FROM stable_ids ORDER BY "
                  "entity_type, row_id",
                  "SELECT id || ':' || status || ':' || COALESCE(error_message, '-') FROM files ORDER BY id",
                  "SELECT COUNT(*) FROM staged_tags"});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto one = run(c, 1000);
        auto single = run(c, 1);
        EXPECT_EQ(dump(*one), dump(*single));
        // Every track is found by its title, whatever the batch, and the
        // album and track indexes hold exactly their tables' rows.
        for (const auto* cat : {one.get(), single.get()}) {
            EXPECT_EQ(cat->strings("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 't*'"),
                      cat->strings("SELECT COUNT(*) FROM tracks"));
            for (const char* fts : {"tracks_fts", "albums_fts"})
                cat->exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('integrity-check', 1)", fts));
        }
        EXPECT_EQ(one->strings("SELECT a.title || '|' || ar.name FROM albums a JOIN artists ar ON ar.id = "
                               "a.album_artist_id ORDER BY a.id"),
                  c.albums);
    }
    // The gains as applied in turn: kept when a row has none.
    EXPECT_EQ(run(cases.back(), 1000)->strings("SELECT replaygain_album_gain FROM albums"),
              std::vector<std::string>{"1.5"});
}

// A track's identifier comes from its title as normalised for identifiers:
// width, case, white space and a leading article do not tell tracks apart,
// and a track without a title is named by its file.
TEST(IntegrationMaterialize, TrackIdsAreThoseDerivedFromTheirWrittenTitles) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    add_stable_ids_table(cat);
    const std::vector<std::optional<std::string>> titles{
        "The  \xEF\xBC\xB3ong", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", std::nullopt};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        auto tags = simple("", "Album", static_cast<std::int64_t>(i + 1));
        tags.title = titles[i];
        stage(cat, cat.add_file(cat.music / "A" / fmt::format("{}.flac", i)), encode_staged_track_tags(tags));
    }
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    const auto album_fp = db::album_fingerprint("Solo", "Album", std::nullopt);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < titles.size(); ++i)
        expected.push_back(db::format_stable_id(
            "track", db::track_fingerprint(album_fp, std::nullopt, static_cast<std::int64_t>(i + 1),
                                           titles[i].value_or(std::to_string(i)))));
    EXPECT_EQ(cat.strings("SELECT s.stable_id FROM tracks t JOIN stable_ids s ON s.entity_type = 'track' "
                          "AND s.row_id = t.id ORDER BY t.track_number"),
              expected);
    EXPECT_EQ(cat.strings("SELECT title FROM tracks ORDER BY track_number").back(), "2");
    // The normalised text drops what the raw title carries.
    EXPECT_EQ(db::normalize_fingerprint_text(*titles[0]), "song");
}

// Each file a batch writes is present, without an error, at its row's
// time, whatever it was before: present, present with an old error, missing
// or in error.
TEST(IntegrationMaterialize, WrittenFilesArePresentAtTheirRowsTime) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    add_stable_ids_table(cat);
    const std::vector<std::pair<const char*, const char*>> before = {
        {"present", "NULL"}, {"present", "'old error'"}, {"missing", "NULL"}, {"error", "'unreadable'"}};
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto id = cat.add_file(cat.music / "S" / fmt::format("{}.flac", i));
        cat.exec(
            fmt::format("UPDATE files SET status = '{}', error_message = {}, updated_at = '2001-01-01' "
                        "WHERE id = {}",
                        before[i].first, before[i].second, id));
        stage(cat, id, encode_staged_track_tags(simple(fmt::format("T{}", i), "S", static_cast<int>(i) + 1)));
    }
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.strings("SELECT f.status || ':' || COALESCE(f.error_message, '-') || ':' || "
                          "(f.updated_at = t.updated_at) FROM files f JOIN tracks t ON t.file_id = f.id "
                          "ORDER BY f.id"),
              std::vector<std::string>(before.size(), "present:-:1"));
}

TEST(IntegrationMaterialize, ReReadsUserEditsAndStableIds) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    add_stable_ids_table(cat);
    auto one = cat.add_file(cat.music / "W" / "1.flac");
    auto two = cat.add_file(cat.music / "W" / "2.flac");
    stage(cat, one, encode_staged_track_tags(simple("One", "The Wall", 1)));
    stage(cat, two, encode_staged_track_tags(simple("Two", "The Wall", 2)));
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'track'"), 2);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album'"), 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'artist'"), 1);

    // A corrected track number replaces the stored one; a user-edited track
    // keeps its own.
    stage(cat, one, encode_staged_track_tags(simple("One", "The Wall", 7)));
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.strings("SELECT track_number FROM tracks WHERE file_id = " + std::to_string(one))[0], "7");
    cat.exec("UPDATE tracks SET user_edited = 1, title = 'Mine' WHERE file_id = " + std::to_string(one));
    stage(cat, one, encode_staged_track_tags(simple("One", "The Wall", 9)));
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.strings("SELECT title || ':' || track_number FROM tracks WHERE file_id = " +
                          std::to_string(one))[0],
              "Mine:7");

    // The user renamed the album and its artist link; a new file of the same
    // folder with the old title follows the edit and gets its own credits.
    cat.exec("UPDATE albums SET user_edited = 1, title = 'the  wall'");
    cat.exec("INSERT INTO artists (name, sort_name) VALUES ('Edited', 'Edited')");
    cat.exec("UPDATE album_artists SET artist_id = (SELECT id FROM artists WHERE name = 'Edited')");
    auto three = cat.add_file(cat.music / "W" / "3.flac");
    auto t3 = simple("Three", "The  Wall", 3);
    t3.artists = {"Guest"};
    t3.genres = {"Prog"};
    stage(cat, three, encode_staged_track_tags(t3));
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM albums"), 1);
    EXPECT_EQ(
        cat.strings("SELECT a.title FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.file_id = " +
                    std::to_string(three))[0],
        "the  wall");
    EXPECT_EQ(cat.strings("SELECT ar.name FROM album_artists aa JOIN artists ar ON ar.id = aa.artist_id")[0],
              "Edited");
    EXPECT_EQ(
        cat.strings(
            "SELECT ar.name || ':' || ta.role FROM track_artists ta JOIN artists ar ON ar.id = ta.artist_id "
            "JOIN tracks t ON t.id = ta.track_id WHERE t.file_id = " +
            std::to_string(three))[0],
        "Guest:performer");
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM track_genres"), 1);
}

TEST(IntegrationMaterialize, FolderViewDecidesTheAlbumArtist) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    struct Case {
        std::string album;
        std::vector<std::vector<std::string>> artists;  // per file
        std::vector<bool> compilation;
        std::string expected;  // album rows as "album artist:tracks", by album artist
    };
    std::vector<Case> cases = {
        {"Votes", {{"Y"}, {"Y"}, {"X"}}, {false, false, false}, "Y:3"},
        {"Tie", {{"X"}, {"Y"}}, {false, false}, "X:1,Y:1"},
        {"Three", {{"A"}, {"B"}, {"C"}}, {false, false, false}, "Various Artists:3"},
        {"Flagged", {{"A"}, {"A"}}, {true, false}, "Various Artists:2"},
        {"Unknown", {{"Y"}, {"Y"}, {}}, {false, false, false}, "Y:3"},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.artists.size(); ++i) {
            fs::path p = cat.music / c.album / fmt::format("{}.flac", i);
            walked.register_walked_audio_file(p);
            StagedTrackTags t;
            t.title = fmt::format("T{}", i);
            t.album = c.album;
            t.artists = c.artists[i];
            t.is_compilation = c.compilation[i];
            state.record_folder_tag_snapshot(p.string(), t);
            apply_path_fallbacks(t, p);
            stage(cat, cat.add_file(p), encode_staged_track_tags(t));
        }
    }
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    for (const auto& c : cases) {
        auto rows = cat.strings(
            "SELECT group_concat(x, ',') FROM (SELECT ar.name || ':' || a.track_count AS x FROM albums a "
            "JOIN artists ar "
            "ON ar.id = a.album_artist_id WHERE a.title = '" +
            c.album + "' ORDER BY ar.name)");
        EXPECT_EQ(rows[0], c.expected) << c.album;
    }
    // The file without performers took the folder's album artist as its own.
    EXPECT_EQ(
        cat.strings(
            "SELECT ar.name FROM track_artists ta JOIN artists ar ON ar.id = ta.artist_id JOIN tracks t "
            "ON t.id = ta.track_id JOIN albums a ON a.id = t.album_id WHERE a.title = 'Unknown' AND t.title "
            "= 'T2'")[0],
        "Y");
}

TEST(RowHelpers, SortNamesYearsAndKeys) {
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"The Beatles", "Beatles"},
                                                                           {"A Tribe", "Tribe"},
                                                                           {"The", "The"},
                                                                           {"  the the ", "the"},
                                                                           {"An Pierlé", "Pierlé"},
                                                                           {"Abba", "Abba"}})
        EXPECT_EQ(artist_sort_name(in), out) << in;
    EXPECT_EQ(natural_sort_key("Track 10"), "track 0000000010");
    EXPECT_EQ(natural_sort_key("Disc 2 Track 3"), "disc 0000000002 track 0000000003");
    EXPECT_EQ(natural_sort_key("The 7 Seas"), "0000000007 seas");
    EXPECT_EQ(natural_sort_key("x 99999999999999999999999"), "x 99999999999999999999999");
    StagedTrackTags t;
    t.original_date = "c. 1975";
    t.date = "1975-01-01";
    EXPECT_EQ(album_year(t), 1975);
    t.original_date = "unknown";
    EXPECT_FALSE(album_year(t).has_value());
    EXPECT_EQ(release_date_text(t), std::optional<std::string>("unknown"));
}

}  // namespace
}  // namespace velmora::engine::tags
