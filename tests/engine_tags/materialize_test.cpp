// Materialisation of staged tags into albums, tracks and artists, and the
// sweeps around it, on a real catalog.
#include "engine/tags/materialize.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/db/scan_registry.hpp"
#include "engine/db/stable_ids.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/tags/read_tags_job.hpp"
#include "engine/tags/row_helpers.hpp"
#include "engine/tags/tag_mapping.hpp"
#include "engine/tags/tag_scan_state.hpp"
#include "support/tag_fixtures.hpp"
#include "tags_test_support.hpp"

namespace velmora::engine::tags {
namespace {

// The rows the queries give, one per line: a catalog compared as text.
std::string rows_text(const test::Catalog& cat, std::initializer_list<const char*> queries) {
    std::string out;
    // The text follows the order of the queries and of their rows, so two dumps compare equal only
    // when both were made with the same list and each query fixes its own row order.
    for (const char* sql : queries)
        for (const auto& row : cat.strings(sql)) out += row + "\n";
    return out;
}

namespace fs = std::filesystem;
using velmora::test::TagStyle;

// One catalog with a reader and a materialiser that share one TagScanState. Members are
// initialised in the order they are declared, so cat, walked, state and probes must stay above
// jobs and mat, which are built from them; on destruction jobs and mat go first.
struct Library {
    test::Catalog cat;
    scanner::ScanProgress walked;
    TagScanState state;
    scanner::HelperThreads probes{kProbeThreadName, kProbeLimits};
    ReadTagsJobs jobs{*cat.lib, state, probes};
    Materializer mat{*cat.lib, state, walked};
    // Ids in the order add was called, so files[i] belongs to the i-th file added; tests index it
    // that way.
    std::vector<std::int64_t> files;

    // The audio file must exist before tags can be written into it, and its catalog row comes
    // last. The name is given without its extension: "a" becomes a.flac on disk, the path tests
    // use when they retag a file.
    void add(const fs::path& dir, const std::string& name, const velmora::test::AudioTags& tags) {
        auto p = velmora::test::make_plain_audio(dir, name, "flac");
        velmora::test::write_tags(p, TagStyle::Vorbis, tags);
        walked.register_walked_audio_file(p);
        files.push_back(cat.add_file(p));
    }
    // Albums of `tracks` numbered tracks by one band, each in a folder of its
    // own name.
    void add_band_albums(std::initializer_list<const char*> titles, int tracks) {
        // Files are added album by album with tracks counted from 1. For two titles of 3 tracks,
        // files[0] to files[2] are the first album and files[3] to files[5] the second.
        for (const auto* album : titles)
            for (int i = 1; i <= tracks; ++i)
                add(cat.music / album, fmt::format("{}{}", album, i),
                    {{"title", fmt::format("{} {}", album, i)},
                     {"artist", "Band"},
                     {"album", album},
                     {"track", std::to_string(i)}});
    }
    // Runs the read jobs directly, one after another, which leaves a staged row per file for the
    // materialiser. Calling it again reads the files as they are on disk now and stages them anew.
    // A failed read throws, so that a test does not go on with fewer staged rows than it counts
    // on.
    void read_all() {
        for (auto id : files)
            if (auto r = jobs.run_read_tags_job(id, std::nullopt); !r)
                throw std::runtime_error(r.error().text());
    }
    // One line per album as title|album artist|tracks|discs, by title. The COALESCE calls matter
    // because in SQL a NULL operand turns the whole concatenation into NULL: an album without an
    // artist shows "-", and one without a disc count shows 0.
    std::vector<std::string> albums() const {
        return cat.strings(
            "SELECT a.title || '|' || COALESCE(ar.name, '-') || '|' || COALESCE(a.track_count, 0) || '|' || "
            "COALESCE(a.disc_count, 0) FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id ORDER "
            "BY a.title");
    }
    // Row ids are part of the text, so a row deleted and inserted again under a new id counts as a
    // change even if its values are the same. Timestamps are left out. The link tables are sorted
    // by their text, so the order in which links were inserted does not matter here.
    std::string snapshot() const {
        return rows_text(
            cat, {"SELECT id || ':' || title || ':' || sort_title || ':' || album_artist_id || ':' || "
                  "COALESCE(identity_key, '') FROM albums ORDER BY id",
                  "SELECT id || ':' || file_id || ':' || title || ':' || album_id || ':' || "
                  "COALESCE(track_number, 0) || ':' || COALESCE(disc_number, 0) FROM tracks ORDER BY id",
                  "SELECT id || ':' || name || ':' || sort_name FROM artists ORDER BY id",
                  "SELECT track_id || ':' || artist_id || ':' || role FROM track_artists ORDER BY 1",
                  "SELECT album_id || ':' || artist_id FROM album_artists ORDER BY 1",
                  "SELECT track_id || ':' || genre_id FROM track_genres ORDER BY 1"});
    }
};

// Sixteen files in five folders, each folder a different way to arrive at an album artist: 3 for
// Normal, 3 for Hits, 4 for Double, 3 for Mix and 3 for Mostly.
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
    // No album artist is tagged here; the compilation flag together with three performers has to
    // lead to Various Artists.
    const char* comp[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i)
        lib.add(m / "Hits", std::string("h") + comp[i],
                {{"title", std::string("H") + comp[i]},
                 {"artist", comp[i]},
                 {"album", "Hits"},
                 {"compilation", "1"}});
    // Track numbers repeat on the two discs, so the disc number is what tells D1T1 from D2T1. The
    // "/2" in the disc tag is where the album's disc count of 2 comes from.
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 2; ++t)
            lib.add(m / "Duo" / "Double", fmt::format("d{}t{}", d, t),
                    {{"title", fmt::format("D{}T{}", d, t)},
                     {"artist", "Duo"},
                     {"album", "Double"},
                     {"album_artist", "Duo"},
                     {"disc", fmt::format("{}/2", d)},
                     {"track", std::to_string(t)}});
    // Neither a compilation flag nor an album artist: three different performers in one folder are
    // enough to make the album Various Artists.
    const char* mix[] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i)
        lib.add(m / "Mix", std::string("m") + mix[i],
                {{"title", mix[i]}, {"artist", mix[i]}, {"album", "Mix"}});
    // Two of the three files are by Y, so the folder's majority gives the album to Y, and X's
    // track joins it instead of starting an album of its own.
    const char* mostly[] = {"Y", "Y", "X"};
    for (int i = 0; i < 3; ++i)
        lib.add(m / "Mostly", "y" + std::to_string(i),
                {{"title", "T" + std::to_string(i)}, {"artist", mostly[i]}, {"album", "Mostly"}});
    // Reading fills only the staged rows and the shared state; albums and tracks appear with the
    // materialise call below.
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
    // The inner query sorts the names before group_concat joins them. The nine names are the
    // tagged performers and album artists plus the Various Artists row that the materialiser
    // needed for Hits and Mix.
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(name, ',') FROM (SELECT name FROM artists ORDER BY name)")[0],
        "A,B,Band,C,Duo,Various Artists,X,Y,Z");
    // One performer credit per file, because each file carries a single artist tag.
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM track_artists WHERE role = 'performer'"), 16);
    // Sort titles are natural sort keys: lower case, with the number padded to ten digits, so that
    // N2 sorts before N10 as plain text.
    EXPECT_EQ(lib.cat.strings("SELECT sort_title FROM tracks WHERE title = 'N2'")[0], "n0000000002");
    // Jobs are queued per album and not per track: sixteen tracks leave five extraction jobs and
    // five album enrichment jobs.
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'extract_artwork'"), 5);
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album'"), 5);
    // Album artists other than Various Artists: Band, Duo, Y.
    EXPECT_EQ(lib.cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_artist'"), 3);
    EXPECT_EQ(lib.cat.strings("SELECT year FROM albums WHERE title = 'Normal'")[0], "1999");

    // A second read and materialisation changes nothing, and writes no artist row.
    std::string before = lib.snapshot();
    // The trigger is created after the first pass, so it records the second one alone. It is
    // needed beside the snapshot because an UPDATE that writes the same values back leaves the
    // snapshot equal but still fires the trigger.
    ASSERT_TRUE(lib.cat.lib->write_conn()->execute_batch(
        "CREATE TABLE artist_writes (id INTEGER); CREATE TRIGGER count_artist_writes AFTER UPDATE ON artists "
        "BEGIN INSERT INTO artist_writes VALUES (new.id); END;"));
    lib.read_all();
    auto again = lib.mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(again) << again.error().text();
    // The count is of rows taken from staging, so it is 16 again although the catalog does not
    // change.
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
    // MATCH takes the name of the full-text table as its left operand, which is why the table name
    // appears twice in the query.
    auto matches = [&](const char* table, const char* word) {
        return lib.cat.count(fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH '{1}'", table, word));
    };
    EXPECT_EQ(matches("tracks_fts", "Alpha"), 1);
    EXPECT_EQ(matches("albums_fts", "Early"), 1);

    // The same path is rewritten, so the file keeps its catalog row and the next read changes the
    // title of an existing track rather than adding a second one.
    velmora::test::write_tags(lib.cat.music / "Band" / "a.flac", TagStyle::Vorbis,
                              {{"title", "Beta"}, {"artist", "Band"}, {"album", "Early"}});
    lib.read_all();
    ASSERT_TRUE(lib.mat.materialize_staged_folders(std::nullopt, "test"));
    // These updates go straight to the tables, past the materialiser, so the index has to be kept
    // right by the database itself. The first three leave titles and names alone and must not
    // disturb the entries; the last one changes a title and must move its entry.
    ASSERT_TRUE(lib.cat.lib->write_conn()->execute_batch(
        "UPDATE tracks SET duration_ms = 1234; UPDATE albums SET track_count = 7; "
        "UPDATE artists SET updated_at = 'later'; UPDATE albums SET title = 'Later' WHERE title = 'Early';"));
    // The old word has to be gone as well as the new one present: an index that only gained
    // entries would still find Alpha.
    EXPECT_EQ(matches("tracks_fts", "Alpha"), 0);
    EXPECT_EQ(matches("tracks_fts", "Beta"), 1);
    EXPECT_EQ(matches("albums_fts", "Early"), 0);
    EXPECT_EQ(matches("albums_fts", "Later"), 1);
    EXPECT_EQ(matches("artists_fts", "Band"), 1);
    // The integrity check is a command written as an insert into the table's own column; it makes
    // the statement fail when the index does not agree with itself, for instance after a wrong old
    // title was handed to a delete.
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
    // Album, album artist and date are the same for each track, so retagging one track's performer
    // and genre gives no reason to touch the album row or its artist link.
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
    // Gives a table as one line of rowid=columns entries. The rowid shows a link that was deleted
    // and inserted again with equal values, which the columns alone would hide.
    auto rows = [&](const char* table, const char* columns) {
        return lib.cat.strings(fmt::format(
            "SELECT group_concat(r, ' ') FROM (SELECT rowid || '=' || {} AS r FROM {} ORDER BY rowid)",
            columns, table))[0];
    };
    // The update time is included, so a rewrite of the album row that changes nothing else can
    // still show.
    const std::string album_row = lib.cat.strings(
        "SELECT sort_title || '|' || year || '|' || updated_at || '|' || track_count FROM albums")[0];
    const std::string album_links = rows("album_artists", "album_id || '/' || artist_id");
    // A log of writes, installed after the first pass so that it holds only what the second pass
    // does. Each entry names the kind of row and the track or album concerned, and the rowid of
    // the log keeps the order: replacing the credit of track 2 would leave "credit -2" and then
    // "credit +2".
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
    // All three files are read again although one changed, so three rows are staged and the
    // materialiser has to find out by itself that two of them bring nothing new.
    lib.read_all();
    auto again = lib.mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->staged_rows, 3u);
    // The retag kept the title N2, so it still identifies the track.
    const auto n2 = lib.cat.strings("SELECT id FROM tracks WHERE title = 'N2'")[0];
    // Exactly four writes, in this order: the old credit out and the new one in, then the same for
    // the genre. An entry for another track, for the album or for its link would make the text
    // differ.
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(what, ',') FROM (SELECT what FROM writes ORDER BY rowid)")[0],
        fmt::format("credit -{0},credit +{0},genre -{0},genre +{0}", n2));
    EXPECT_EQ(
        lib.cat.strings(
            "SELECT sort_title || '|' || year || '|' || updated_at || '|' || track_count FROM albums")[0],
        album_row);
    EXPECT_EQ(rows("album_artists", "album_id || '/' || artist_id"), album_links);
    // Band is no longer credited on this track but stays the album artist, since that link is kept
    // in album_artists.
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(a.name, ',') FROM track_artists ta JOIN artists a ON a.id = "
                        "ta.artist_id JOIN tracks t ON t.id = ta.track_id WHERE t.title = 'N2'")[0],
        "Guest");
    // Sorted by track, so the changed genre must appear in the middle and the neighbours must
    // still have theirs.
    EXPECT_EQ(
        lib.cat.strings("SELECT group_concat(n, ',') FROM (SELECT g.name AS n FROM track_genres tg JOIN "
                        "genres g ON g.id = tg.genre_id ORDER BY tg.track_id)")[0],
        "Rock,Jazz,Rock");
}

// Staged tags with performer and album artist both named, so rows with one album title meet in one
// album without a vote among the folder's files. Tests change single fields of the result where
// they need something else.
StagedTrackTags simple(const std::string& title, const std::string& album, std::int64_t track) {
    StagedTrackTags t;
    t.title = title;
    t.album = album;
    t.artists = {"Solo"};
    t.album_artist = "Solo";
    t.track_number = track;
    return t;
}

// Puts a row where the reader would have put it, without any audio file. The JSON is taken as
// text, so that a test can stage something that does not decode. A folder of 0 stands for the
// catalog's own folder. The write connection is given back on return, which a following batch
// needs in order to write.
void stage(test::Catalog& cat, std::int64_t file, const std::string& json, std::int64_t folder = 0) {
    auto w = cat.lib->write_conn();
    // OR REPLACE lets a file be staged a second time without a key conflict, as happens when it is
    // read again. The creation time is the present one; the limit on creation time is tested
    // against it.
    auto r = w->execute(
        "INSERT OR REPLACE INTO staged_tags (file_id, folder_id, tags_json, created_at) VALUES (?1, ?2, ?3, "
        "?4)",
        {file, folder ? folder : cat.folder_id, json, db::now_timestamp_text()});
    if (!r) throw std::runtime_error(r.error().text());
}

// The identifier table, which the catalog's own schema leaves to a later step.
void add_stable_ids_table(test::Catalog& cat) {
    // Called before the first batch by the tests that look at identifiers; the others materialise
    // without the table. The primary key means that one identifier can name one row at most.
    cat.exec(
        "CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, row_id INTEGER NOT "
        "NULL, fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL)");
}

TEST(IntegrationMaterialize, BatchesOf300AndTheCreatedBeforeLimit) {
    // Uses staged rows instead of audio files, since several hundred real files would make the
    // test slow without adding to what it checks.
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    // One row more than a batch takes by default, so that the first batch is full and exactly one
    // row is left for the second.
    for (int i = 0; i < 301; ++i) {
        auto id = cat.add_file(cat.music / "Big" / fmt::format("{:03}.flac", i));
        stage(cat, id, encode_staged_track_tags(simple(fmt::format("T{}", i), "Big", i + 1)));
    }
    auto first = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->materialized, 300u);
    EXPECT_TRUE(first->more);
    // This reads an id and not a count. Files are numbered from 1 in a fresh catalog, so 301 says
    // that the one row left is that of the last file: rows are taken in file order.
    EXPECT_EQ(cat.count("SELECT file_id FROM staged_tags"), 301);
    auto second = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    EXPECT_EQ(second->materialized, 1u);
    // The batch that takes the last row already says there is no more, so a caller that loops on
    // this flag does not need an empty batch to find the end.
    EXPECT_FALSE(second->more);
    auto empty = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    EXPECT_EQ(empty->materialized, 0u);
    EXPECT_FALSE(empty->more);
    // The album's count covers its tracks from both batches, 300 and 1, and not just those of the
    // batch written last.
    EXPECT_EQ(cat.strings("SELECT track_count FROM albums")[0], "301");

    auto late = cat.add_file(cat.music / "Big" / "late.flac");
    stage(cat, late, encode_staged_track_tags(simple("Late", "Big", 400)));
    // The row was staged just now, long after the limit in the year 2000, so the call succeeds
    // with nothing taken and the row stays staged. The call without a time limit below then picks
    // it up.
    auto none =
        mat.materialize_staged_for_context(cat.folder_id, "2000-01-01T00:00:00+00:00", "post-scan-stale");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->staged_rows, 0u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 1);
    auto bounded = mat.materialize_staged_folders_bounded({cat.folder_id}, 300);
    EXPECT_EQ(bounded, 1u);
}

// The next batch is read ahead while one is written. What is staged behind
// it meanwhile (a file read again, a batch that could not be written) is
// still materialised, with the tags staged last.
TEST(IntegrationMaterialize, RowsStagedBehindTheBatchReadAheadAreNotPassedOver) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    MaterializeTimings quick;
    // The writer thread below lets go only after the batch has returned, so the batch must give up
    // waiting on its own. A short wait keeps that quick.
    quick.write_wait = std::chrono::milliseconds(1);
    Materializer mat(*cat.lib, state, walked, quick);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(cat.add_file(cat.music / "Six" / fmt::format("{}.flac", i)));
        stage(cat, ids.back(), encode_staged_track_tags(simple(fmt::format("T{}", i), "Six", i + 1)));
    }
    auto first = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 2);  // files 0-1; 2-3 read ahead
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->materialized, 2u);
    // File 0 lies before the rows already read ahead, so a materialiser that only moved forward
    // through the file ids would never come back to it.
    stage(cat, ids[0], encode_staged_track_tags(simple("T0 again", "Six", 1)));  // read again
    {
        // A writer holds the lock past the batch's wait: the batch read
        // ahead (files 2-3) is not written and stays staged.
        std::promise<void> locked, release;
        // Both futures are taken before the thread starts: one tells the test that the lock is
        // held, the other moves into the thread and tells it when to let go. The connection is a
        // local of the thread's function, so the lock lasts until that function ends.
        auto is_locked = locked.get_future();
        std::thread holder([&, released = release.get_future()] {
            auto held = cat.lib->write_conn();
            locked.set_value();
            released.wait();
        });
        // Without this wait the batch could reach the writer before the thread does and write its
        // two rows, and the busy case would not be tested.
        is_locked.wait();
        auto busy = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 2);
        // The thread is released and joined before anything is asserted. A failing ASSERT returns
        // from the test, and destroying a thread that is still joinable ends the whole process.
        release.set_value();
        holder.join();
        ASSERT_TRUE(busy);
        // A busy writer is not an error: the batch reports nothing written and more to do, so the
        // caller simply tries again.
        EXPECT_EQ(busy->materialized, 0u);
        EXPECT_TRUE(busy->more);
    }
    std::uint32_t total = 0;
    // Five rows at two per batch need three rounds. The limit of ten leaves room for extra rounds
    // and still ends the test if a batch were to report more work for ever.
    for (int round = 0; round < 10; ++round) {
        auto b = mat.materialize_staged_batch(cat.folder_id, std::nullopt, 2);
        ASSERT_TRUE(b) << b.error().text();
        total += b->materialized;
        if (!b->more) break;
    }
    EXPECT_EQ(total, 5u);  // files 2-5 and file 0 again
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    // File 0 keeps its one track, now with the title staged last, and the other five are there
    // once each. The album count of 6 below confirms that the second write of file 0 was not
    // counted as a seventh track.
    EXPECT_EQ(cat.strings("SELECT title FROM tracks ORDER BY file_id"),
              (std::vector<std::string>{"T0 again", "T1", "T2", "T3", "T4", "T5"}));
    EXPECT_EQ(cat.strings("SELECT track_count FROM albums")[0], "6");
}

// Rows of several albums, artists and genres written in one transaction
// leave the catalog (rows, ids, links, queued jobs) that batches of two do.
TEST(IntegrationMaterialize, OneLargeBatchWritesWhatSmallBatchesWrite) {
    // Enough tracks after the albums' first ones for several rows per statement.
    constexpr int kFiles = 40;
    // Fills a catalog the same way each time, so that two of them give equal ids. Albums rotate by
    // three and performers and genres alternate by two, so neighbouring rows nearly always differ
    // in what they link to: file 0 is Duo and Jazz on Record 0, file 1 Solo and Rock on Record 1.
    auto fill = [](test::Catalog& cat) {
        add_stable_ids_table(cat);
        for (int i = 0; i < kFiles; ++i) {
            const std::string album = fmt::format("Record {}", i % 3);
            auto id = cat.add_file(cat.music / album / fmt::format("{:02}.flac", i));
            auto t = simple(fmt::format("T{}", i), album, i + 1);
            // Each track has two performers and a composer, so several credit rows per track go
            // through one statement and their order can go wrong.
            t.artists = {i % 2 ? "Solo" : "Duo", "Guest"};
            t.composers = {"Writer"};
            t.genres = {i % 2 ? "Rock" : "Jazz"};
            stage(cat, id, encode_staged_track_tags(t));
        }
    };
    // Ids are printed, and the link tables are sorted by rowid, so the order of insertion is
    // compared along with the contents. Times are left out because the two catalogs are written at
    // different moments. A job's path is printed only when it has no file id to identify it.
    auto dump = [](test::Catalog& cat) {
        return rows_text(
            cat,
            {"SELECT id || ':' || title || ':' || album_artist_id || ':' || track_count FROM albums ORDER "
             "BY id",
             "SELECT id || ':' || file_id || ':' || title || ':' || album_id FROM tracks ORDER BY id",
             "SELECT id || ':' || name || ':' || sort_name FROM artists ORDER BY id",
             "SELECT id || ':' || name FROM genres ORDER BY id",
             "SELECT track_id || ':' || artist_id || ':' || role FROM track_artists ORDER BY rowid",
             "SELECT track_id || ':' || genre_id FROM track_genres ORDER BY rowid",
             "SELECT album_id || ':' || artist_id FROM album_artists ORDER BY rowid",
             "SELECT id || ':' || job_type || ':' || status || ':' || COALESCE(file_id, 0) || ':' || "
             "CASE WHEN file_id IS NULL THEN file_path ELSE '' END FROM scan_jobs ORDER BY id",
             "SELECT stable_id || ':' || entity_type || ':' || row_id FROM stable_ids ORDER BY entity_type, "
             "row_id",
             "SELECT rowid || ':' || title FROM tracks_fts ORDER BY rowid"});
    };
    // Two separate catalogs with their own state, so nothing one materialiser remembers can help
    // the other.
    test::Catalog small_cat, large_cat;
    fill(small_cat);
    fill(large_cat);
    TagScanState small_state, large_state;
    scanner::ScanProgress small_walk, large_walk;
    Materializer small(*small_cat.lib, small_state, small_walk);
    Materializer large(*large_cat.lib, large_state, large_walk);
    // The last batch leaves the loop before its size is checked; each batch before it must have
    // been full.
    for (;;) {
        auto b = small.materialize_staged_batch(small_cat.folder_id, std::nullopt, 2);
        ASSERT_TRUE(b) << b.error().text();
        if (!b->more) break;
        EXPECT_EQ(b->materialized, 2u);
    }
    // Both limits are far above the 40 rows, so they all go into one transaction, which the batch
    // counter below confirms.
    auto one = large.materialize_staged_folders_bounded({large_cat.folder_id}, 1000, 1000);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(*one, std::uint32_t{kFiles});
    EXPECT_EQ(large_state.materialize_batch_counter.load(), 1u);
    // Forty rows in pairs are exactly 20 batches, so no empty batch is run at the end.
    EXPECT_EQ(small_state.materialize_batch_counter.load(), std::uint64_t{kFiles / 2});
    EXPECT_EQ(dump(large_cat), dump(small_cat));
    // Checked on its own because equal dumps would not notice a mistake made by both sides, such
    // as one job per track.
    EXPECT_EQ(large_cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album'"), 3);
}

// What one transaction learns as it goes (which titles several artists
// share, which album tags it applied, which identifiers it wrote) never
// outlives the write that changes it: each case's rows written in one batch
// leave what one-row batches leave, and the album artists shown. A blank
// album artist asks whether the title is shared.
// A file the artwork code knows without an embedded picture settles its
// album's extraction without a job, for the album's tracks in later batches
// too, until the sweep that ends the scan; an album without such a file
// still gets its one job.
TEST(IntegrationMaterialize, AFileKnownWithoutEmbeddedArtSettlesItsAlbumsExtraction) {
    // Stands in for the artwork code: it attaches nothing and reports success, and it knows
    // exactly the listed paths as files without an embedded picture.
    struct KnownWithout final : WalkArtworkApplier {
        std::set<std::string> files;
        db::SqlStatus apply_walk_file_artwork(db::Database&, std::int64_t, std::int64_t) override {
            return {};
        }
        // Compares path text, so the set has to hold paths spelled as the catalog stores them.
        bool known_without_embedded(const fs::path& f) const override { return files.contains(f.string()); }
    } art;
    Library lib;
    lib.add_band_albums({"Known", "Unknown"}, 3);
    lib.read_all();
    // The lowest file id is the first file added, which is track 1 of Known.
    const auto known = lib.cat.strings("SELECT absolute_path FROM files ORDER BY id LIMIT 1")[0];
    art.files.insert(known);
    // A second materialiser over the same catalog and state, because the one inside Library was
    // built without an artwork applier.
    Materializer mat(*lib.cat.lib, lib.state, lib.walked, {}, &art);
    // Lists the pending extraction jobs as album:track in the order they were queued, which shows
    // both how many an album has and which track asked for it.
    const char* jobs =
        "SELECT a.title || ':' || t.track_number FROM scan_jobs j JOIN tracks t ON t.file_id = j.file_id "
        "JOIN albums a ON a.id = t.album_id WHERE j.job_type = 'extract_artwork' AND j.status = 'pending' "
        "ORDER BY j.id";
    // One row per batch, so tracks 2 and 3 of Known are written in later batches than track 1. The
    // answer learnt from track 1 therefore has to be remembered from batch to batch.
    for (;;) {
        auto b = mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt, 1);
        ASSERT_TRUE(b) << b.error().text();
        if (!b->more) break;
    }
    // Known has no job at all. Unknown has the one its first track queued; its tracks 2 and 3
    // found that job pending and added none.
    EXPECT_EQ(lib.cat.strings(jobs), (std::vector<std::string>{"Unknown:1"}));

    // After the sweep a track read again is the scan's own: with no job
    // pending for its album, it gets one.
    ASSERT_TRUE(mat.materialize_staged_folders(std::nullopt, "test"));
    // Completing the jobs removes the other reason for not queuing one, so what follows depends
    // only on whether the sweep ended the remembered answer.
    lib.cat.exec("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'extract_artwork'");
    // files[1] is track 2 of Known, which is not in the set of known files. With the album no
    // longer settled it is treated like any other track and queues a job.
    ASSERT_TRUE(lib.jobs.run_read_tags_job(lib.files[1], std::nullopt));
    ASSERT_TRUE(mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt, 1));
    EXPECT_EQ(lib.cat.strings(jobs), (std::vector<std::string>{"Known:2"}));
}

// A track's walk-time artwork reaches its album for as long as the album has
// none, even behind an extraction job pending from an earlier batch; an
// album's extraction is queued once, and none once it has artwork.
TEST(IntegrationMaterialize, WalkArtworkReachesAnAlbumUntilItHasSome) {
    // Stands in for artwork found during the walk: for the listed files it stores an artwork row
    // and links it to the album, the rest it passes over.
    struct AttachFor final : WalkArtworkApplier {
        std::set<std::string> with_art;
        // Works on the connection it is handed instead of asking for one of its own, since the
        // batch that calls it is the writer at that moment.
        db::SqlStatus apply_walk_file_artwork(db::Database& conn, std::int64_t file_id,
                                              std::int64_t album_id) override {
            // Two levels of result: the outer one fails when the query does, the inner one is
            // empty when no row has this id. The first is passed on as an error, the second counts
            // as a file without artwork.
            auto path = conn.query_value("SELECT absolute_path FROM files WHERE id = ?1", {file_id});
            if (!path) return std::unexpected(path.error());
            if (!*path || !with_art.contains(std::get<std::string>(**path))) return {};
            // The hash carries the file id, so the final check can tell which track's artwork
            // reached the album.
            const std::string hash = fmt::format("hash-{}", file_id);
            if (auto r = conn.execute("INSERT INTO artwork (source, mime_type, file_path, hash) VALUES "
                                      "('embedded', 'image/png', ?1, ?1)",
                                      {hash});
                !r)
                return std::unexpected(r.error());
            // The condition on artwork_id makes the first artwork stay when a later track brings
            // another. The rowid argument is read before the UPDATE runs, so it is that of the
            // artwork row inserted just above.
            if (auto r =
                    conn.execute("UPDATE albums SET artwork_id = ?1 WHERE id = ?2 AND artwork_id IS NULL",
                                 {conn.last_insert_rowid(), album_id});
                !r)
                return std::unexpected(r.error());
            return {};
        }
    } art;
    Library lib;
    lib.add_band_albums({"Pending", "Covered"}, 4);
    lib.read_all();
    // Takes the position in the order of adding. With four tracks per album, 2 is the third track
    // of Pending and 6 the third track of Covered.
    const auto path_of = [&](std::size_t i) {
        return lib.cat.strings(fmt::format("SELECT absolute_path FROM files WHERE id = {}", lib.files[i]))[0];
    };
    // The third track of each album has walk artwork; the first track of
    // "Pending" is written alone first, so its extraction job is pending
    // when the album's next tracks come.
    art.with_art = {path_of(2), path_of(6)};
    Materializer mat(*lib.cat.lib, lib.state, lib.walked, {}, &art);
    // A batch of one row writes Pending's first track and queues its extraction job. When the
    // third track arrives later, the pending job must not keep its artwork from the album.
    auto first = mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt, 1);
    ASSERT_TRUE(first) << first.error().text();
    // The other seven rows fit in one default batch, so Covered goes from its first track to its
    // third within a single transaction.
    for (;;) {
        auto b = mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt);
        ASSERT_TRUE(b) << b.error().text();
        if (!b->more) break;
    }
    EXPECT_EQ(
        lib.cat.strings("SELECT a.title || ':' || COALESCE(w.hash, '-') FROM albums a LEFT JOIN artwork w "
                        "ON w.id = a.artwork_id ORDER BY a.title"),
        (std::vector<std::string>{fmt::format("Covered:hash-{}", lib.files[6]),
                                  fmt::format("Pending:hash-{}", lib.files[2])}));
    // Covered still has a job, for its first track, which came before the third track's artwork;
    // the fourth track adds none. The query does not filter on status, so a surplus job in any
    // state would show.
    EXPECT_EQ(lib.cat.strings("SELECT a.title || ':' || t.track_number FROM scan_jobs j JOIN tracks t ON "
                              "t.file_id = j.file_id JOIN albums a ON a.id = t.album_id WHERE j.job_type = "
                              "'extract_artwork' ORDER BY j.id"),
              (std::vector<std::string>{"Pending:1", "Covered:1"}));
}

// Within one batch, tracks of one title and album artist are one album only
// when their year and their release group agree too.
TEST(IntegrationMaterialize, OneBatchKeepsAlbumsApartByYearAndReleaseGroup) {
    // Seven tracks that share title, folder, performer and album artist, so year and release group
    // are all that can separate them.
    Library lib;
    const fs::path m = lib.cat.music / "Same";
    struct Row {
        const char* date;
        const char* group;
    };
    // The years alternate, so a track's album is not that of the row before it: song 3 has to find
    // the album of song 1 again after song 2 opened another. Songs 5 to 7 have the year of song 1
    // but name a release group, and rg-b and rg-c are kept apart too.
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
        // An empty group leaves the tag out altogether, so the first four files carry no release
        // group rather than a blank one.
        if (*row.group) tags.push_back({"musicbrainz_releasegroupid", row.group});
        lib.add(m, fmt::format("s{}", n), tags);
    }
    lib.read_all();
    auto b = lib.mat.materialize_staged_batch(lib.cat.folder_id, std::nullopt);
    ASSERT_TRUE(b) << b.error().text();
    // One line per album with its songs, in the order of each album's first track. The seven
    // tracks form four albums.
    EXPECT_EQ(lib.cat.strings("SELECT group_concat(t.title, ',') FROM tracks t GROUP BY t.album_id ORDER BY "
                              "MIN(t.id)"),
              (std::vector<std::string>{"Song 1,Song 3", "Song 2,Song 4", "Song 5,Song 6", "Song 7"}));
}

// Each case runs on two fresh catalogs, once with everything in one batch and once with one row
// per batch. The one-row run is the reference, because there each row sees the finished result of
// the row before it.
TEST(IntegrationMaterialize, OneBatchAnswersAsOneRowBatchesDo) {
    struct Row {
        std::string album;
        std::string album_artist;
        std::vector<std::string> artists;
        // In the last case the gains come as 1.5, none, -2.0 and 1.5. A batch that remembered
        // merely having applied 1.5 before would skip the last row and leave -2.0 in the album.
        std::optional<double> album_gain = std::nullopt;
    };
    // One file: its tags materialised first, then (or only then) its tags
    // in the batch under test; files are written in this order.
    struct File {
        // Either part may be empty. A file with only the first is background for the question, one
        // with only the second is new in the batch, and one with both is a file read again.
        std::optional<Row> before, batch;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::vector<std::string> albums;  // title|album artist, by id
    };
    // In the first case the blank album artist falls back to performer C while nobody else has the
    // title. After A's album of that name, two artists share it, so the third row becomes Various
    // Artists; "hits " counts as the same title despite its case and the space. In the fourth case
    // the re-read turns performers A, B and C into A and B, and the last row must already see two
    // instead of three, which keeps it in Band's album.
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
    // The title and number come from the file's position, so the earlier and the later tags of one
    // file describe the same track and differ only in what the case is about.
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
    // Returns the catalog through a pointer because it has to outlive the state and the
    // materialiser, which end with this call. One materialiser serves both passes, so anything it
    // carried over from the first would affect the second.
    auto run = [&](const Case& c, std::uint32_t batch_rows) {
        auto cat = std::make_unique<test::Catalog>();
        add_stable_ids_table(*cat);
        TagScanState state;
        scanner::ScanProgress walked;
        Materializer mat(*cat->lib, state, walked);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Each file gets a folder of its own, so no folder majority takes part and the answer
            // depends on the catalog alone.
            ids.push_back(cat->add_file(cat->music / fmt::format("f{:02}", i) / "t.flac"));
            if (c.files[i].before) stage(*cat, ids[i], tags(*c.files[i].before, i));
        }
        // This checks that the call succeeded, not how much it wrote: a case without earlier tags
        // stages nothing here and is fine. EXPECT is used because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(mat.materialize_staged_folders_bounded({cat->folder_id}, 1000, 1000));
        // Staged only after the first pass is written; done earlier, it would replace the earlier
        // tags of the same file before they had any effect.
        for (std::size_t i = 0; i < c.files.size(); ++i)
            if (c.files[i].batch) stage(*cat, ids[i], tags(*c.files[i].batch, i));
        for (;;) {
            auto b = mat.materialize_staged_batch(cat->folder_id, std::nullopt, batch_rows);
            EXPECT_TRUE(b) << b.error().text();
            // An error ends the loop as well; otherwise a batch that keeps failing would be
            // repeated without end.
            if (!b || !b->more) break;
        }
        return cat;
    };
    // Covers what a stale answer could change: the album chosen, the compilation flag, credits,
    // identifiers with their fingerprints, and file errors. Link rows are in insertion order, and
    // the count at the end shows whether rows were left staged.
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
        // No case has more than four files, so 1000 puts them in one batch.
        auto one = run(c, 1000);
        auto single = run(c, 1);
        EXPECT_EQ(dump(*one), dump(*single));
        // Every track is found by its title, whatever the batch, and the
        // album and track indexes hold exactly their tables' rows.
        for (const auto* cat : {one.get(), single.get()}) {
            // The titles are T0, T1 and so on, so the prefix t matches each of them, and the
            // number of matches must equal the number of tracks.
            EXPECT_EQ(cat->strings("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 't*'"),
                      cat->strings("SELECT COUNT(*) FROM tracks"));
            // The rank value of 1 asks the check to compare the index with the table it is built
            // over as well, and not just with itself.
            for (const char* fts : {"tracks_fts", "albums_fts"})
                cat->exec(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('integrity-check', 1)", fts));
        }
        // One catalog is enough here because the dumps were found equal. This pins the answer
        // itself, which two runs that were wrong in the same way would not reveal.
        EXPECT_EQ(one->strings("SELECT a.title || '|' || ar.name FROM albums a JOIN artists ar ON ar.id = "
                               "a.album_artist_id ORDER BY a.id"),
                  c.albums);
    }
    // The gains as applied in turn: kept when a row has none.
    EXPECT_EQ(run(cases.back(), 1000)->strings("SELECT replaygain_album_gain FROM albums"),
              std::vector<std::string>{"1.5"});
}

TEST(IntegrationMaterialize, UndecodableRowMarksTheFileAndRequeuesItOnce) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    auto good = cat.add_file(cat.music / "A" / "good.flac");
    auto bad = cat.add_file(cat.music / "A" / "bad.flac");
    stage(cat, good, encode_staged_track_tags(simple("Good", "A", 1)));
    // Well-formed JSON without the required fields, so it is the decoding into tags that fails and
    // not the parsing. The message below names the first field found absent, artists.
    stage(cat, bad, "{}");
    auto r = mat.materialize_staged_batch(cat.folder_id, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    // The broken row does not spoil its batch: the good one is written in the same call, and the
    // bad one does not count as work left over.
    EXPECT_EQ(r->materialized, 1u);
    EXPECT_FALSE(r->more);
    auto err =
        cat.strings("SELECT status || '|' || error_message FROM files WHERE id = " + std::to_string(bad))[0];
    EXPECT_EQ(
        err,
        fmt::format("error|invalid job type: staged tags decode file_id={}: missing field `artists`", bad));
    // Besides the error on the file, one new read job is queued, since reading the file again may
    // give tags that decode.
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending'"),
              1);
    // The re-read staged the same broken text again: marked, not re-queued.
    cat.exec("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'read_tags'");
    stage(cat, bad, "{}");
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 1);
    // The broken row is removed from staging even when nothing is queued for it; if it stayed,
    // each later batch would meet it again.
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM tracks"), 1);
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
    // The third entry has no title at all, which is different from an empty one, and has to take
    // its name from the file 2.flac.
    const std::vector<std::optional<std::string>> titles{
        "The  \xEF\xBC\xB3ong", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", std::nullopt};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // The title is set afterwards because it is optional and the helper accepts only a string.
        auto tags = simple("", "Album", static_cast<std::int64_t>(i + 1));
        tags.title = titles[i];
        stage(cat, cat.add_file(cat.music / "A" / fmt::format("{}.flac", i)), encode_staged_track_tags(tags));
    }
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    // The track fingerprint is built on that of the album, so the album artist and album title
    // must be the ones staged above for the expected identifiers to come out.
    const auto album_fp = db::album_fingerprint("Solo", "Album", std::nullopt);
    std::vector<std::string> expected;
    // Files are named after their index, so for the entry without a title the fallback
    // std::to_string(i) gives the same text as the file name without its extension.
    for (std::size_t i = 0; i < titles.size(); ++i)
        expected.push_back(db::format_stable_id(
            "track", db::track_fingerprint(album_fp, std::nullopt, static_cast<std::int64_t>(i + 1),
                                           titles[i].value_or(std::to_string(i)))));
    // Sorted by track number, which was given out in the order of the titles, so the lines match
    // the expected list one for one.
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
    // Both parts are pasted into the statement below as SQL text; that is why the error values
    // carry their own quotes and NULL has none.
    const std::vector<std::pair<const char*, const char*>> before = {
        {"present", "NULL"}, {"present", "'old error'"}, {"missing", "NULL"}, {"error", "'unreadable'"}};
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto id = cat.add_file(cat.music / "S" / fmt::format("{}.flac", i));
        // The old update time makes a skipped file visible: one that was already present and
        // without an error would otherwise look right without having been written.
        cat.exec(
            fmt::format("UPDATE files SET status = '{}', error_message = {}, updated_at = '2001-01-01' "
                        "WHERE id = {}",
                        before[i].first, before[i].second, id));
        stage(cat, id, encode_staged_track_tags(simple(fmt::format("T{}", i), "S", static_cast<int>(i) + 1)));
    }
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    // The last part is the result of a comparison, 1 when file and track carry the same update
    // time. The four different starting states must all end as the same line.
    EXPECT_EQ(cat.strings("SELECT f.status || ':' || COALESCE(f.error_message, '-') || ':' || "
                          "(f.updated_at = t.updated_at) FROM files f JOIN tracks t ON t.file_id = f.id "
                          "ORDER BY f.id"),
              std::vector<std::string>(before.size(), "present:-:1"));
}

// Goes through four stages on one catalog, each building on the rows of the one before: first
// write, corrected number, edited track, edited album.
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
    // Two tracks share one album and one artist, so the counts are 2, 1 and 1; the second track
    // must not write identifiers for the album and artist again.
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'track'"), 2);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album'"), 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'artist'"), 1);

    // A corrected track number replaces the stored one; a user-edited track
    // keeps its own.
    stage(cat, one, encode_staged_track_tags(simple("One", "The Wall", 7)));
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    EXPECT_EQ(cat.strings("SELECT track_number FROM tracks WHERE file_id = " + std::to_string(one))[0], "7");
    // The flag is set together with a new title, as an edit would leave it. The number is 7 at
    // this point, so the staged 9 and the old title must both be ignored below.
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
    // Only the link table changes; the album row still points to Solo. A batch that rebuilt the
    // link from the staged album artist would undo the edit.
    cat.exec("UPDATE album_artists SET artist_id = (SELECT id FROM artists WHERE name = 'Edited')");
    auto three = cat.add_file(cat.music / "W" / "3.flac");
    // The album artist stays Solo from the helper; performers and genre are the track's own and
    // must be written although the album itself is protected.
    auto t3 = simple("Three", "The  Wall", 3);
    t3.artists = {"Guest"};
    t3.genres = {"Prog"};
    stage(cat, three, encode_staged_track_tags(t3));
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    // A second album here would mean that the renamed one was not recognised.
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM albums"), 1);
    EXPECT_EQ(
        cat.strings("SELECT a.title FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.file_id = " +
                    std::to_string(three))[0],
        "the  wall");
    EXPECT_EQ(cat.strings("SELECT ar.name FROM album_artists aa JOIN artists ar ON ar.id = aa.artist_id")[0],
              "Edited");
    // The query lists all credits of the new track, and Guest as performer comes first.
    EXPECT_EQ(
        cat.strings(
            "SELECT ar.name || ':' || ta.role FROM track_artists ta JOIN artists ar ON ar.id = ta.artist_id "
            "JOIN tracks t ON t.id = ta.track_id WHERE t.file_id = " +
            std::to_string(three))[0],
        "Guest:performer");
    // Only the third file has a genre, so one link shows that the edited album did not keep it
    // from being written.
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM track_genres"), 1);
}

TEST(IntegrationMaterialize, SweepGateAndActiveScans) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    auto id = cat.add_file(cat.music / "G" / "1.flac");
    stage(cat, id, encode_staged_track_tags(simple("One", "G", 1)));
    // A tag read still pending in the folder holds the sweep back: it succeeds, takes nothing, and
    // the row stays staged for a later sweep.
    cat.exec(
        fmt::format("INSERT INTO scan_jobs (folder_id, file_id, job_type, status) VALUES ({}, {}, "
                    "'read_tags', 'pending')",
                    cat.folder_id, id));
    auto held = mat.materialize_staged_folders(std::nullopt, "test");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->staged_rows, 0u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 1);
    // An empty list means no folders, unlike nullopt, which leaves the choice of folders to the
    // sweep.
    auto empty_list = mat.materialize_staged_folders(std::vector<std::int64_t>{}, "test");
    EXPECT_EQ(empty_list->folders, 0u);

    // Lifts the first gate, so that from here on the running scan is the one thing that can hold
    // the sweep back.
    cat.exec("UPDATE scan_jobs SET status = 'complete'");
    // The active scans are set through a free function and belong to the process, not to this
    // catalog. They have to be cleared again further down, or later tests in the same process
    // would find the folder busy.
    db::set_active_scan_runs({{cat.folder_id, 77}});
    // Forgets earlier messages, so the counts below cover just the two calls that follow.
    test::Events::clear();
    // The ordinary sweep passes over the scanned folder without a message, while finalize_batch
    // reports the block once with the folder and the run that caused it.
    EXPECT_EQ(mat.materialize_staged_folders(std::nullopt, "test")->staged_rows, 0u);
    EXPECT_TRUE(test::Events::matching("sweep blocked").empty());
    EXPECT_EQ(mat.finalize_batch(cat.folder_id), 0u);
    EXPECT_EQ(
        test::Events::matching(
            fmt::format("[local-core] materialization sweep blocked folder_id={} scan_run=77", cat.folder_id))
            .size(),
        1u);
    db::clear_active_scan_runs();
    // With no scan active and no read pending, the start-up sweep picks up the row that was held
    // back each time before.
    auto done = mat.materialize_staged_on_startup();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->staged_rows, 1u);
    EXPECT_EQ(done->new_albums, 1u);
    // The flag must be down again after the sweep has ended, whichever calls were turned away
    // earlier.
    EXPECT_FALSE(state.finalize_in_progress.load());
}

TEST(RowHelpers, SortNamesYearsAndKeys) {
    // One leading article is dropped, and only when a name remains after it: "The" stays whole, "
    // the the " is trimmed and loses just the first one. Abba shows that the letter A alone is not
    // taken for an article.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"The Beatles", "Beatles"},
                                                                           {"A Tribe", "Tribe"},
                                                                           {"The", "The"},
                                                                           {"  the the ", "the"},
                                                                           {"An Pierlé", "Pierlé"},
                                                                           {"Abba", "Abba"}})
        EXPECT_EQ(artist_sort_name(in), out) << in;
    // Numbers are padded to ten digits so that plain text order is number order: 0000000002 comes
    // before 0000000010, while "2" would come after "10". A leading article is dropped first, and
    // a run of digits that is too long keeps its form.
    EXPECT_EQ(natural_sort_key("Track 10"), "track 0000000010");
    EXPECT_EQ(natural_sort_key("Disc 2 Track 3"), "disc 0000000002 track 0000000003");
    EXPECT_EQ(natural_sort_key("The 7 Seas"), "0000000007 seas");
    EXPECT_EQ(natural_sort_key("x 99999999999999999999999"), "x 99999999999999999999999");
    // The original date goes before the date, and the year is found inside free text, so "c. 1975"
    // gives 1975.
    StagedTrackTags t;
    t.original_date = "c. 1975";
    t.date = "1975-01-01";
    EXPECT_EQ(album_year(t), 1975);
    // The original date is used even when no year can be found in it: the result is empty although
    // the other date still says 1975. The release date text passes the same value on unchanged.
    t.original_date = "unknown";
    EXPECT_FALSE(album_year(t).has_value());
    EXPECT_EQ(release_date_text(t), std::optional<std::string>("unknown"));
}

}  // namespace
}  // namespace velmora::engine::tags

namespace velmora::engine::tags {
namespace {

TEST(IntegrationMaterialize, FolderViewDecidesTheAlbumArtist) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    Materializer mat(*cat.lib, state, walked);
    struct Case {
        std::string album;
        // One inner list per file; an empty list is a file that names no performer. The
        // compilation list runs parallel to it and must have the same length.
        std::vector<std::vector<std::string>> artists;  // per file
        std::vector<bool> compilation;
        std::string expected;  // album rows as "album artist:tracks", by album artist
    };
    // Votes has two files of Y against one of X, so Y gets all three tracks. Tie is one against
    // one: nobody wins and each performer has an album. Three different performers make Various
    // Artists. One flagged file turns both of Flagged into Various Artists, although A made both.
    // In Unknown the file without a performer casts no vote and joins Y.
    std::vector<Case> cases = {
        {"Votes", {{"Y"}, {"Y"}, {"X"}}, {false, false, false}, "Y:3"},
        {"Tie", {{"X"}, {"Y"}}, {false, false}, "X:1,Y:1"},
        {"Three", {{"A"}, {"B"}, {"C"}}, {false, false, false}, "Various Artists:3"},
        {"Flagged", {{"A"}, {"A"}}, {true, false}, "Various Artists:2"},
        {"Unknown", {{"Y"}, {"Y"}, {}}, {false, false, false}, "Y:3"},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.artists.size(); ++i) {
            // Each case has its own folder, named after its album, so its files vote among
            // themselves only.
            fs::path p = cat.music / c.album / fmt::format("{}.flac", i);
            walked.register_walked_audio_file(p);
            StagedTrackTags t;
            t.title = fmt::format("T{}", i);
            t.album = c.album;
            t.artists = c.artists[i];
            t.is_compilation = c.compilation[i];
            // The snapshot is recorded before the path fallbacks change the tags, so the folder
            // view holds what the file itself says and no names guessed from its path.
            state.record_folder_tag_snapshot(p.string(), t);
            apply_path_fallbacks(t, p);
            stage(cat, cat.add_file(p), encode_staged_track_tags(t));
        }
    }
    // All thirteen files go into one batch, so the views of five folders are decided side by side.
    ASSERT_TRUE(mat.materialize_staged_batch(cat.folder_id, std::nullopt));
    for (const auto& c : cases) {
        // Sorted by album artist, so the two albums of Tie come out in a fixed order, X before Y.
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

// While a folder's last tag reads are still running, a ready-only batch
// writes the folders already read and leaves the others staged at once,
// instead of waiting for their reads; once they are read, the folder view
// is whole and decides as a sweep would.
TEST(IntegrationMaterialize, AReadyOnlyBatchLeavesFoldersStillBeingReadStaged) {
    test::Catalog cat;
    TagScanState state;
    scanner::ScanProgress walked;
    MaterializeTimings patient;
    patient.snapshot_wait = std::chrono::hours(1);  // a batch that waited would never end
    Materializer mat(*cat.lib, state, walked, patient);
    // Leaves a file as the walk does: registered and in the catalog, but with neither a snapshot
    // nor a staged row. Its tags are handed back for the read that comes later.
    auto add = [&](const std::string& album, int i, const std::string& artist) {
        fs::path p = cat.music / album / fmt::format("{}.flac", i);
        walked.register_walked_audio_file(p);
        StagedTrackTags t;
        t.title = fmt::format("T{}", i);
        t.album = album;
        t.artists = {artist};
        return std::pair{cat.add_file(p), t};
    };
    // Does what a finished tag read leaves behind: the snapshot of the tags as read, then the
    // staged row with the path fallbacks applied.
    auto read = [&](const std::pair<std::int64_t, StagedTrackTags>& f) {
        const auto path = cat.strings(fmt::format("SELECT absolute_path FROM files WHERE id = {}", f.first));
        state.record_folder_tag_snapshot(path.at(0), f.second);
        StagedTrackTags t = f.second;
        apply_path_fallbacks(t, path.at(0));
        stage(cat, f.first, encode_staged_track_tags(t));
    };
    // The files of Open are added first and have the lower ids, so their staged rows come before
    // Done's. Their votes are arranged so that the two files read first are a tie, one Y and one
    // X.
    const std::vector<std::pair<std::int64_t, StagedTrackTags>> open = {
        add("Open", 0, "Y"), add("Open", 1, "X"), add("Open", 2, "X")};
    const auto done = add("Done", 0, "D");
    read(done);
    read(open[0]);
    read(open[1]);
    // The pending job is what tells the batch that the folder is still being read; the third file
    // has no staged row that could show it.
    cat.exec(fmt::format(
        "INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
        "SELECT folder_id, id, absolute_path, 'read_tags', 'pending', 'now', 'now' FROM files WHERE id = {}",
        open[2].first));

    // Batches of two: the rows left staged come first and must not hide the one after them.
    auto first = mat.materialize_staged_folders_bounded({cat.folder_id}, 300, 2, true);
    ASSERT_TRUE(first) << first.error().text();
    // Just the row of Done: the two rows of Open were passed over without waiting, and both are
    // still staged.
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(cat.strings("SELECT title FROM albums"), std::vector<std::string>{"Done"});
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 2);

    // The snapshot and the staged row are in place before the job is marked complete, so the
    // folder never looks finished while its last file is absent from the view.
    read(open[2]);
    cat.exec(fmt::format("UPDATE scan_jobs SET status = 'complete' WHERE file_id = {}", open[2].first));
    // The same call as before, with a larger batch, now takes the three rows of Open, the two left
    // behind and the one just read.
    auto second = mat.materialize_staged_folders_bounded({cat.folder_id}, 300, 300, true);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, 3u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM staged_tags"), 0);
    // The whole folder voted: two files of X against one of Y.
    EXPECT_EQ(cat.strings("SELECT ar.name || ':' || a.track_count FROM albums a JOIN artists ar ON ar.id = "
                          "a.album_artist_id WHERE a.title = 'Open'"),
              std::vector<std::string>{"X:3"});
}

}  // namespace
}  // namespace velmora::engine::tags
