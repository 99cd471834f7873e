/*
 * Checks the catalog's read queries, its kept statistics, genre edits and the editing of the
 * source list against real SQLite catalogs and temporary folders. The fixture tests start from the
 * same seeded rows, add their own through `c.exec` and compare the answers with exact totals, so a
 * change to the seed moves many expected numbers. Reads use a connection from `c.read()`, on which
 * SQLite's trace and authorizer hooks count statements or make a chosen table unreadable. The last
 * test needs no catalog: it edits a plain list of sources whose folders exist on disk.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "library/maintenance/genre_edit.hpp"
#include "library/sources/source_entry.hpp"

namespace velmora::library::test {
namespace {

// Called by SQLite for each traced statement; `ctx` is the counter given at registration, which
// must live until the trace is removed.
int count_statement(unsigned, void* ctx, void*, void*) {
    ++*static_cast<int*>(ctx);
    return 0;
}

// Refuses every statement that reads the table named by `ctx`.
int deny_table(void* ctx, int action, const char* table, const char*, const char*, const char*) {
    const char* denied = static_cast<const char*>(ctx);
    // SQLite asks this while it prepares a statement, once for each column reference, so a denied
    // table makes the prepare fail with an error naming table and column. The null check comes
    // first because a `string_view` cannot be built from null.
    return action == SQLITE_READ && table && std::string_view(table) == denied ? SQLITE_DENY : SQLITE_OK;
}

// GoogleTest builds a new fixture object for each test, so rows, kept answers and the machine-id
// counter do not carry over from one test to the next.
class CatalogQueriesTest : public ::testing::Test {
  protected:
    void SetUp() override { c.exec(kGoldenCatalogSql); }
    TestCatalog c;
    CatalogQueries& q() { return c.catalog->queries(); }
};

// The counter is cumulative: 1, 2, 3 means one lookup for each answer, however many rows the
// answer holds.
TEST_F(CatalogQueriesTest, MachineIdIsAskedOncePerAnswer) {
    auto db = c.read();
    ASSERT_TRUE(q().get_albums(db, std::nullopt));
    EXPECT_EQ(c.machine.calls.load(), 1);
    ASSERT_TRUE(q().list_catalog_tracks(db, std::nullopt));
    EXPECT_EQ(c.machine.calls.load(), 2);
    ASSERT_TRUE(q().load_album_detail(db, "local:album:00000000000000a1"));
    EXPECT_EQ(c.machine.calls.load(), 3);
}

TEST_F(CatalogQueriesTest, TrackPageResolvesIdentifiersInBatches) {
    // The recursion yields 100 to 400, both included, so 301 tracks join the 4 seeded ones for a
    // total of 305. `1 + id % 3` spreads them over albums 1 to 3.
    c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
        " INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at)"
        " SELECT i, 1, '/music/A/many/' || i, i, i, 'flac', 1, 'T' FROM n;"
        "INSERT INTO tracks(file_id, title, sort_title, album_id) SELECT id, 't' || id, 't', 1 + id % 3 FROM "
        "files "
        "WHERE id >= 100;");
    auto db = c.read();
    int statements = 0;
    // Installed after the connection is open, so that its setup statements are not counted, and
    // removed right after the query, while `statements` is still in scope.
    sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, count_statement, &statements);
    auto page = q().list_catalog_tracks(db, ListParams{.limit = 300});
    sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(page) << page.error().message;
    // With 300 rows on the page, a lookup for each row would take the statement count into the
    // hundreds; the small bound below holds only if identifiers are fetched in batches.
    EXPECT_EQ((*page)["tracks"].size(), 300u);
    EXPECT_EQ((*page)["total"], 305);
    // Page, album fingerprints, stored identifiers, count, version.
    EXPECT_LE(statements, 6);
}

TEST_F(CatalogQueriesTest, PagingTable) {
    auto db = c.read();
    struct Case {
        // A limit of 0 still gives one row, an offset past the end gives an empty page, and
        // `filter`, `sort` and `source_id` do not narrow the result. The totals stay 2 and 4
        // throughout, as they describe the catalog and not the page.
        std::optional<ListParams> params;
        std::size_t albums, tracks;
    } cases[] = {{std::nullopt, 2, 4},
                 {ListParams{.limit = 0}, 1, 1},
                 {ListParams{.offset = 10}, 0, 0},
                 {ListParams{.filter = "zzz", .sort = "title", .source_id = "x"}, 2, 4}};
    for (const auto& k : cases) {
        auto a = q().get_albums(db, k.params);
        auto t = q().list_catalog_tracks(db, k.params);
        ASSERT_TRUE(a && t);
        EXPECT_EQ((*a)["albums"].size(), k.albums);
        EXPECT_EQ((*a)["total"], 2);
        EXPECT_EQ((*t)["tracks"].size(), k.tracks);
        EXPECT_EQ((*t)["total"], 4);
    }
    EXPECT_EQ(*count_canonical_albums(db),
              2);  // the track-less album of the same key is neither listed nor counted
}

TEST_F(CatalogQueriesTest, DetailsResolveAliasesAndLegacyIdsButNeverRowNumbers) {
    c.exec(
        "INSERT INTO stable_id_aliases VALUES ('alias-of-a1', 'local:album:00000000000000a1', 0);"
        "INSERT INTO legacy_id_map VALUES ('old-t1', 'local:track:00000000000000t1', 'track', 0);");
    auto db = c.read();
    EXPECT_EQ((*q().load_album_detail(db, "alias-of-a1"))["album"]["id"], "local:album:00000000000000a1");
    EXPECT_EQ((*q().load_track_detail(db, "old-t1"))["track"]["id"], "local:track:00000000000000t1");
    // Album row 1 exists, but its row number is not a public identifier, so it is reported as not
    // found just like an unknown name.
    EXPECT_EQ(q().load_album_detail(db, "1").error().message, "album not found for id '1'");
    EXPECT_EQ(q().load_track_detail(db, "1").error().message, "track not found for id '1'");
    EXPECT_EQ(q().load_artist_detail(db, "nobody").error().message, "artist not found for id 'nobody'");
}

TEST_F(CatalogQueriesTest, FormatsAreCountedOncePerReportedLabel) {
    // One file has the extension `unknown` and two have none. All three are reported as `UNKNOWN`,
    // so they must be added up after labelling; grouping by the raw extension would give two
    // entries, of 1 and 2.
    c.exec(
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at)"
        " VALUES (50, 1, '/music/A/x.unknown', 'x', 'x', 'unknown', 1, 'T'), (51, 1, '/music/A/y', 'y', 'y', "
        "'', 1, 'T'),"
        " (52, 1, '/music/A/z', 'z', 'z', '', 1, 'T');"
        "INSERT INTO tracks(file_id, title, sort_title) VALUES (50, 'x', 'x'), (51, 'y', 'y'), (52, 'z', "
        "'z');");
    auto db = c.read();
    auto stats = q().compute_library_stats(db);
    ASSERT_TRUE(stats);
    // Counting the entries catches a label listed twice, which the keyed `formats` object could
    // not show.
    int unknown_rows = 0;
    for (const auto& e : (*stats)["by_format"])
        if (e["format"] == "UNKNOWN") {
            ++unknown_rows;
            EXPECT_EQ(e["count"], 3);
        }
    EXPECT_EQ(unknown_rows, 1);
    EXPECT_EQ((*stats)["formats"]["UNKNOWN"], 3);
}

// The statistics' catalog part is kept in the catalog under its generation:
// answered from there (a forged kept value shows it) until a write to what
// it counts, by any connection, raises the generation.
TEST_F(CatalogQueriesTest, StatisticsAreKeptUntilAWriteToWhatTheyCount) {
    auto db = c.read();
    // This first call also stores the kept row that the forging UPDATE below needs; without it
    // there would be nothing to change.
    const auto truth = q().compute_library_stats(db);
    ASSERT_TRUE(truth) << truth.error().message;
    // The values 999 and 7 cannot come from the seeded rows, so seeing them means the kept answer
    // was used, and not seeing them means the tables were read again.
    const char* forge =
        "UPDATE catalog_kept_reads SET body = json_set(body, '$.tracks', 999, '$.total_size_bytes', 7) "
        "WHERE name = 'library_stats'";
    c.exec(forge);
    // Another program on the same catalog, or this one after a start.
    CatalogQueries started(c.machine, c.observer, c.sources);
    auto kept = started.compute_library_stats(db);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["tracks"], 999);
    // Only `$.tracks` was forged, so `total_tracks` is filled from the same kept number.
    EXPECT_EQ((*kept)["total_tracks"], 999);
    EXPECT_EQ((*kept)["total_size_bytes"], 7);
    EXPECT_EQ((*kept)["files_need_attention"], (*truth)["files_need_attention"]);

    // The writes build on one another: `tracks` falls from 4 to 3 when one goes missing and
    // returns to 4 with the added one. In the first case 10001 is the new 1001 plus 9000 for the
    // other files.
    struct Case {
        const char* what;
        const char* sql;
        const char* field;
        std::int64_t expected;
    } writes[] = {
        {"a file's size", "UPDATE files SET size_bytes = 1001 WHERE id = 1", "total_size_bytes", 10001},
        {"a track gone missing", "UPDATE tracks SET status = 'missing' WHERE id = 3", "tracks", 3},
        {"a track added",
         "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
         "modified_at) VALUES (9, 1, '/music/A/x.flac', 'x', 'x', 'flac', 5, 'T');"
         "INSERT INTO tracks(file_id, title, sort_title, album_id) VALUES (9, 'x', 'x', 1)",
         "tracks", 4},
        {"an artwork's source", "UPDATE artwork SET source = 'folder' WHERE id = 1", "tracks", 4},
        {"a performer link", "DELETE FROM track_artists WHERE track_id = 4", "tracks", 4},
        {"an album's enrichment", "UPDATE albums SET enrichment_terminal_reason = 'gone' WHERE id = 1",
         "enrichment_terminal_failures", 1},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(q().compute_library_stats(db));  // read afresh, kept
        // Forged again in every round, because the round before replaced the kept answer. This
        // write does not itself raise the generation; the statement that follows must do so.
        c.exec(forge);
        c.exec(w.sql);
        auto fresh = q().compute_library_stats(db);
        ASSERT_TRUE(fresh) << fresh.error().message;
        EXPECT_EQ((*fresh)[w.field], w.expected);
        // Some writes leave the checked field at its old value, such as `tracks` after the artwork
        // change. These two checks then prove that the answer was counted afresh.
        EXPECT_NE((*fresh)["tracks"], 999);
        EXPECT_NE((*fresh)["total_size_bytes"], 7);
    }
    // The artwork and link writes reach the answer's art counts and artists.
    auto last = q().compute_library_stats(db);
    ASSERT_TRUE(last);
    // The seeded catalog has embedded art; artwork row 1 no longer counts as embedded once its
    // source is `folder`.
    EXPECT_EQ((*last)["art_source"]["embedded"], 0);
    EXPECT_EQ((*last)["art_source"]["sidecar"], 2);
    EXPECT_EQ((*last)["artists"], 2);
}

// A count that cannot be read fails the statistics instead of answering 0,
// and nothing is kept of it: the next good read gives the right counts.
TEST_F(CatalogQueriesTest, AFailedCountFailsTheStatisticsAndIsNotKept) {
    auto db = c.read();
    const auto truth = q().compute_library_stats(db);
    ASSERT_TRUE(truth) << truth.error().message;
    // The true count must be above zero, or a failed count answered as 0 would look right.
    ASSERT_GT((*truth)["art_source"]["embedded"], 0);
    // With a kept answer present the statistics would not read the denied table, and the failure
    // under test would not happen.
    c.exec("DELETE FROM catalog_kept_reads");
    const struct {
        const char* table;
        const char* error;
    } cases[] = {
        {"artwork", "count embedded art failed: access to artwork.source is prohibited"},
        {"scan_skips", "count unresolved skips failed: access to scan_skips.resolved_at is prohibited"},
        {"scan_jobs", "count retryable enrichment failed: access to scan_jobs.status is prohibited"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.table);
        // The hook applies to this connection alone. The cast is needed because SQLite takes a
        // plain `void*`; the callback only reads the name.
        sqlite3_set_authorizer(db.raw(), deny_table, const_cast<char*>(k.table));
        auto failed = q().compute_library_stats(db);
        ASSERT_FALSE(failed) << failed->dump();
        EXPECT_EQ(failed.error().message, k.error);
        // Lifted before the next call, so that the same connection can show that the failure left
        // no wrong numbers behind.
        sqlite3_set_authorizer(db.raw(), nullptr, nullptr);
        auto good = q().compute_library_stats(db);
        ASSERT_TRUE(good) << good.error().message;
        EXPECT_EQ((*good)["art_source"], (*truth)["art_source"]);
        EXPECT_EQ((*good)["files_need_attention"], (*truth)["files_need_attention"]);
        // The good read has just stored its answer; it must go, or the next table in the list
        // would not be read.
        c.exec("DELETE FROM catalog_kept_reads");
    }
}

TEST_F(CatalogQueriesTest, AlbumGridSummarisesEachAlbumsTracks) {
    // Albums 20.. with the extensions, durations, bit depths and paths of their tracks.
    struct Case {
        std::vector<const char*> extensions;
        const char* format;  // nullptr: null
    };
    // Extensions are trimmed, their case is ignored and the AIFF spellings are merged: three AIFF
    // files beat two FLAC, though `flac` is the most frequent raw text. Blank extensions do not
    // vote, so one MP3 wins over two blanks, and blanks alone give null.
    const std::vector<Case> cases = {
        {{"aif", "AIFC", " Aiff ", "flac", "flac"}, "AIFF"},
        {{" mp3 ", "", "  "}, "MP3"},
        {{"", "  "}, nullptr},
        // Equally frequent: the greatest name, as the grid has always answered.
        {{"flac", "mp3", "dsf", "mp3", "flac"}, "MP3"},
    };
    // File ids from 100 and album ids from 20 stay clear of the seeded rows; the file id runs on
    // across albums because it is the primary key.
    int file = 100;
    for (std::size_t a = 0; a < cases.size(); ++a) {
        const int album = 20 + static_cast<int>(a);
        c.exec(fmt::format(
            "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, "
            "updated_at) VALUES ({0}, 'Fmt {0}', 'fmt {0}', 3, 'fmt|{0}', 'T', 'T')",
            album));
        for (std::size_t t = 0; t < cases[a].extensions.size(); ++t, ++file) {
            // File names count down from 9, so the last track has the smallest path: five tracks
            // end at 5, which is 10 - 5. More than ten tracks would make `9 - t` wrap. The first
            // track has no duration, and only the second has a bit depth.
            c.exec(fmt::format(
                "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, "
                "size_bytes, "
                "modified_at) VALUES ({0}, 1, '/music/A/{1}/{2}', 'r', 'f', '{3}', 1, 'T');"
                "INSERT INTO tracks(file_id, title, sort_title, album_id, duration_ms, bit_depth) "
                "VALUES ({0}, 't', 't', {1}, {4}, {5})",
                file, album, 9 - t, cases[a].extensions[t], t == 0 ? "NULL" : "1000",
                t == 1 ? "24" : "NULL"));
        }
    }
    auto db = c.read();
    // The limit is well above the number of albums, so that all the added ones land on one page.
    auto page = q().get_albums(db, ListParams{.limit = 500});
    ASSERT_TRUE(page) << page.error().message;
    std::size_t seen = 0;
    for (const auto& album : (*page)["albums"]) {
        const std::string title = album["title"];
        if (!title.starts_with("Fmt ")) continue;
        // The title leads back to its case: `Fmt 21` gives 21, and 21 - 20 is index 1.
        const auto& k = cases[static_cast<std::size_t>(std::stoi(title.substr(4)) - 20)];
        SCOPED_TRACE(title);
        ++seen;
        const core::Json format = k.format ? core::Json(k.format) : core::Json(nullptr);
        EXPECT_EQ(album["format"], format);
        EXPECT_EQ(album["versions"][0]["format"], format);
        // A missing duration adds nothing instead of making the sum null: five tracks give 4000,
        // three give 2000.
        EXPECT_EQ(album["total_duration"], 1000 * static_cast<std::int64_t>(k.extensions.size() - 1));
        EXPECT_EQ(album["bit_depth"], 24);
        // The smallest path: the last track's file.
        EXPECT_EQ(album["sample_file_path"],
                  fmt::format("/music/A/{}/{}", title.substr(4), 10 - k.extensions.size()));
    }
    // Without this check, albums missing from the page would skip their comparisons and the test
    // would still pass.
    EXPECT_EQ(seen, cases.size());
}

TEST_F(CatalogQueriesTest, FolderCountsUseTheExactSubtree) {
    // Each new folder is a near miss: `B2` extends the name `B`, `b` differs in case, and
    // `50ab_off` would match `50%_off` if its `%` and `_` were taken as LIKE wildcards.
    c.exec(
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at)"
        " VALUES (60, 1, '/music/B2/x.flac', 'x', 'x', 'flac', 1, 'T'), (61, 1, '/music/b/y.flac', 'y', 'y', "
        "'flac', 1, 'T'),"
        " (62, 1, '/music/50%_off/z.flac', 'z', 'z', 'flac', 1, 'T'), (63, 1, '/music/50ab_off/w.flac', 'w', "
        "'w', 'flac', 1, 'T');"
        "INSERT INTO tracks(file_id, title, sort_title, album_id) VALUES (60, 'x', 'x', 3), (61, 'y', 'y', "
        "3),"
        " (62, 'z', 'z', 3), (63, 'w', 'w', 3);");
    auto db = c.read();
    using P = std::pair<std::uint64_t, std::uint64_t>;
    // The pair is albums, then tracks. The files in `B2` and `b` are left out; the next line shows
    // that trailing slashes make no difference.
    EXPECT_EQ(*count_catalog_under_path(db, "/music/B"), (P{2, 2}));
    EXPECT_EQ(*count_catalog_under_path(db, "/music/B///"), (P{2, 2}));
    EXPECT_EQ(*count_catalog_under_path(db, "/music/50%_off"), (P{1, 1}));
    // The whole tree holds the 4 seeded tracks and the 4 added here.
    EXPECT_EQ(*count_catalog_under_path(db, "/music"), (P{3, 8}));
    c.sources.list = {{"s", "/music/A", "A"}};
    EXPECT_EQ(q().summarize_source_catalog(db, "s")->dump(),
              R"({"albumCount":1,"coverArtUrl":null,"success":true,"trackCount":2})");
    EXPECT_EQ(q().summarize_source_catalog(db, "nope").error().message, "source not found: nope");
}

TEST_F(CatalogQueriesTest, GenreEditRelinksEveryTrackOrNone) {
    auto w = c.write();
    // Semicolon, slash and comma all separate names, spaces are trimmed, and the second `Rock` is
    // dropped: three genres on two tracks make 6 links.
    ASSERT_TRUE(set_album_track_genres(w, 1, " Rock; Jazz /Blues, Rock,"));
    EXPECT_EQ(
        c.count(
            "SELECT COUNT(*) FROM track_genres tg JOIN tracks t ON t.id = tg.track_id WHERE t.album_id = 1"),
        6);
    // Text with no name in it succeeds but changes nothing; the 6 links stay instead of being
    // cleared.
    ASSERT_TRUE(set_album_track_genres(w, 1, " ;/, "));
    EXPECT_EQ(
        c.count(
            "SELECT COUNT(*) FROM track_genres tg JOIN tracks t ON t.id = tg.track_id WHERE t.album_id = 1"),
        6);
    ASSERT_TRUE(set_album_track_genres(w, 1, "rock"));
    EXPECT_EQ(
        c.count("SELECT COUNT(DISTINCT genre_id) FROM track_genres tg JOIN tracks t ON t.id = tg.track_id "
                "WHERE t.album_id = 1"),
        1);
    // Genre names differ by case, so `rock` gets a row of its own, and `Rock` keeps its row
    // although the album no longer links to it.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM genres WHERE name IN ('Rock', 'rock')"), 2);
    // A failure on the second track leaves the first one's links as they were.
    ASSERT_TRUE(
        w.execute_batch("CREATE TRIGGER refuse_second BEFORE INSERT ON track_genres WHEN NEW.track_id = 2 "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    auto st = set_album_track_genres(w, 1, "Soul");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "link track genre: refused");
    // Both tracks still link to `rock`, so the links already replaced on the first track were
    // rolled back.
    EXPECT_EQ(
        c.count(
            "SELECT COUNT(*) FROM track_genres tg JOIN genres g ON g.id = tg.genre_id WHERE g.name = 'rock'"),
        2);
    // The new genre row belongs to the same unit of work and disappears with the failed links.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM genres WHERE name = 'Soul'"), 0);
}

TEST(LibrarySourceEntryTest, Table) {
    velmora::test::TempEnv env;
    auto root = env.root();
    for (const char* d : {"Music/Jazz", "Music/Rock", "Music2", "Other"})
        std::filesystem::create_directories(root / d);
    std::vector<LibrarySourceEntry> list = {{"jazz", (root / "Music/Jazz").string(), "Jazz"},
                                            {"rock", (root / "Music/Rock").string(), "Rock"}};
    // The trailing slash does not make a different folder: the existing source is returned, and
    // there is no extra path to scan.
    auto same = add_library_source_entry(list, {(root / "Music/Jazz/").string()});
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->reused);
    EXPECT_EQ(same->source.id, "jazz");
    EXPECT_FALSE(same->scan_path);
    std::filesystem::create_directories(root / "Music/Jazz/Live");
    // A folder inside a source adds no source either, but it is handed back as `scan_path`, so
    // that just this part needs scanning.
    auto inside = add_library_source_entry(list, {(root / "Music/Jazz/Live").string()});
    EXPECT_TRUE(inside->reused);
    EXPECT_EQ(inside->scan_path, (root / "Music/Jazz/Live").string());
    // Adding the parent replaces both sources below it with one new entry, labelled with the
    // folder's own name since no label was given.
    auto parent = add_library_source_entry(list, {(root / "Music").string(), std::nullopt, std::nullopt});
    EXPECT_FALSE(parent->reused);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "Music");
    EXPECT_TRUE(list[0].id.starts_with("src-"));
    // The prefix `src-` takes 4 characters and the generated part 36.
    EXPECT_EQ(list[0].id.size(), 40u);
    // `Music2` starts with the text `Music` but is a sibling folder, so it becomes a second source
    // with the id and label given.
    auto beside =
        add_library_source_entry(list, {(root / "Music2").string(), std::string("m2"), std::string("Two")});
    EXPECT_FALSE(beside->reused);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(add_library_source_entry(list, {"  "}).error().message, "empty library path");
    // The root has no last path component to take a label from, so the fixed word `Source` is
    // used.
    auto rooted = add_library_source_entry(list, {"/"});
    EXPECT_EQ(rooted->source.label, "Source");
}

}  // namespace
}  // namespace velmora::library::test
