// Disc split, PCM/DSD split and key refresh, file dedupe and the AIFF
// spelling, on a real catalog.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/identity/dedupe.hpp"
#include "engine/identity/disc_splits.hpp"
#include "engine/identity/identity_key.hpp"
#include "identity_test_support.hpp"

namespace velmora::engine::identity {
namespace {

using test::Rows;
using test::TrackSpec;

// Null scope means the whole catalog, while an empty list means no album at all. A failed split is
// reported here and comes back as 999, a count no test expects, so the caller's own check fails
// too. The write connection is let go on return, before the next query or pass asks for it.
std::uint32_t split(const Rows& c, std::optional<std::vector<std::int64_t>> scope = std::nullopt) {
    auto w = c.lib->write_conn();
    auto r = split_albums_by_disc(*w, scope);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(999);
}

// One string per album, in id order, so a parent comes before the rows split from it. Each
// nullable column goes through COALESCE because joining a NULL with || would make the whole string
// NULL.
std::vector<std::string> album_rows(const Rows& c) {
    return c.strings(
        "SELECT a.title || '|' || COALESCE(a.album_artist_id, '-') || '|' || COALESCE(a.year, '-') || '|' || "
        "COALESCE(a.release_date, '-') || '|' || COALESCE(a.musicbrainz_release_group_id, '-') || '|' || "
        "COALESCE(a.track_count, 0) || '|' || COALESCE(a.disc_count, '-') FROM albums a ORDER BY a.id");
}

TEST(DiscSplit, LaterDiscsGetTheirOwnRowsWithTheParentsPressing) {
    Rows c;
    auto artist = c.artist("Band");
    auto parent = c.album("Set", artist, "year, release_date, musicbrainz_release_group_id",
                          "1999, '1999-05-01', 'rg'");
    for (int d = 1; d <= 3; ++d)
        for (int t = 1; t <= 10; ++t) c.track(parent, {.disc = d, .number = t});
    // Same disc and number as a track already added, but edited by the user, so the split may not
    // move it.
    c.track(parent, {.disc = 3, .number = 5, .user_edited = true});
    c.track(parent);  // no numbers: stays
    // These two calls come before the real split, while there is still something to move: an empty
    // scope, then one naming an id that is not the parent's. Zero therefore means the scope held
    // the split back.
    EXPECT_EQ(split(c, std::vector<std::int64_t>{}), 0u);
    EXPECT_EQ(split(c, std::vector<std::int64_t>{parent + 1}), 0u);
    // The result counts albums taken up for splitting, not rows created: one parent here, though
    // two new albums come out of it.
    EXPECT_EQ(split(c), 1u);
    const std::string a = std::to_string(artist);
    // The parent keeps 12 of its 32 tracks: ten of disc 1, the edited one and the one without
    // numbers. Its disc count stays 3 because the edited track still says disc 3. On a new row
    // that column holds the row's own disc number, 2 or 3.
    EXPECT_EQ(album_rows(c), (std::vector<std::string>{"Set|" + a + "|1999|1999-05-01|rg|12|3",
                                                       "Set (Disc 2)|" + a + "|1999|1999-05-01|rg|10|2",
                                                       "Set (Disc 3)|" + a + "|1999|1999-05-01|rg|10|3"}));
    // One primary link for each of the three albums: a split row needs its own, as the parent's
    // link does not cover it.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM album_artists WHERE role = 'primary'"), 3);
    // The album pass computes the key the split wrote, and a second split
    // finds nothing more to move.
    std::string keys =
        c.text("SELECT group_concat(identity_key, ';') FROM albums WHERE title LIKE '%(Disc%'");
    ASSERT_TRUE(dedupe_albums_by_identity(*c.lib));
    EXPECT_EQ(c.text("SELECT group_concat(identity_key, ';') FROM albums WHERE title LIKE '%(Disc%'"), keys);
    // The user-edited disc-3 track stays with the parent and keeps it a
    // candidate; nothing more moves and no row changes.
    std::string before = c.dump();
    EXPECT_EQ(split(c), 1u);
    EXPECT_EQ(c.dump(), before);
}

TEST(DiscSplit, AScopeOfManyAlbumsSplitsOnlyThoseInIt) {
    Rows c;
    auto parent = c.album("Set", c.artist("Band"));
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 3; ++t) c.track(parent, {.disc = d, .number = t});
    std::vector<std::int64_t> scope;
    // Ids above the parent's, none of which exists, make a scope far larger than the catalog.
    for (std::int64_t id = 1; id <= 5'000; ++id) scope.push_back(parent + id);
    EXPECT_EQ(split(c, scope), 0u);
    // The one real album goes in last, so a scope that was cut short or read only in part would
    // miss it and the next count would be 0.
    scope.push_back(parent);
    EXPECT_EQ(split(c, scope), 1u);
}

TEST(DiscSplit, WhatIsNeverSplit) {
    struct Case {
        const char* name;
        std::string artist;
        // Track number at which disc 2 starts; its three tracks count up from there.
        int disc2_first;
    };
    // Each case differs in one respect from a set that does split. In the first, disc 2 runs 11 to
    // 13 instead of starting again at 1, even though disc 1 ends at 3. In the second the numbers
    // do start again, but the artist is a various-artists spelling.
    for (const Case& k : {Case{"numbering continues", "Band", 11}, Case{"various artists", "V/A", 1}}) {
        SCOPED_TRACE(k.name);
        Rows c;
        auto parent = c.album("Set", c.artist(k.artist));
        for (int t = 1; t <= 3; ++t) c.track(parent, {.disc = 1, .number = t});
        for (int t = 0; t < 3; ++t) c.track(parent, {.disc = 2, .number = k.disc2_first + t});
        std::string before = c.dump();
        EXPECT_EQ(split(c), 0u);
        EXPECT_EQ(c.dump(), before);
    }
}

TEST(DiscSplit, TwoDiscsSplitOnceAndStaySplit) {
    Rows c;
    // No album artist: the split must carry the null over to the new row and create no artist link
    // for either album.
    auto parent = c.album("Pair", std::nullopt);
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 10; ++t) c.track(parent, {.disc = d, .number = t});
    EXPECT_EQ(split(c), 1u);
    EXPECT_EQ(album_rows(c), (std::vector<std::string>{"Pair|-|-|-|-|10|1", "Pair (Disc 2)|-|-|-|-|10|2"}));
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM album_artists"), 0);
    ASSERT_TRUE(dedupe_albums_by_identity(*c.lib));
    std::string before = c.dump();
    // Zero here, unlike the set with an edited track: no disc-2 track is left on the parent, so it
    // is no longer a candidate. The dedupe pass in between must not undo the split or join the two
    // rows again.
    EXPECT_EQ(split(c), 0u);
    EXPECT_EQ(c.dump(), before);
}

// SQLite calls this just before each commit. Returning 0 lets the commit go ahead; any other value
// would turn it into a rollback.
int count_commit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;
}

// A library's worth of two-disc albums is split in a few bounded
// transactions, not one commit per statement.
TEST(DiscSplit, ManyAlbumsSplitInFewCommits) {
    Rows c;
    constexpr int kAlbums = 150;
    for (int a = 0; a < kAlbums; ++a) {
        auto parent = c.album(fmt::format("Set {}", a), c.artist(fmt::format("Band {}", a)));
        for (int d = 1; d <= 2; ++d)
            for (int t = 1; t <= 2; ++t) c.track(parent, {.disc = d, .number = t});
    }
    int commits = 0;
    {
        // Installed after the albums are inserted, so their commits are not counted. The hook
        // belongs to one SQLite connection, so the count relies on the split being handed this
        // same one. The inner block gives the connection back before the split asks for it.
        auto w = c.lib->write_conn();
        sqlite3_commit_hook(w->raw(), &count_commit, &commits);
    }
    EXPECT_EQ(split(c), static_cast<std::uint32_t>(kAlbums));
    {
        auto w = c.lib->write_conn();
        // The hook holds a pointer to a local that is destroyed before the catalog is, so it must
        // be removed while that local still exists.
        sqlite3_commit_hook(w->raw(), nullptr, nullptr);
    }
    // 150 albums make batches of 64, 64 and 22.
    EXPECT_EQ(commits, 3);  // 64 albums a transaction
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums WHERE title LIKE '% (Disc 2)' AND track_count = 2"),
              kAlbums);
}

TEST(AlbumDedupe, MixedPcmAndDsdAlbumIsSplitOnce) {
    Rows c;
    auto artist = c.artist("Band");
    auto album = c.album("Pure", artist, "year, date, musicbrainz_release_group_id", "2010, '2010', 'rg'");
    c.track(album, {.number = 1});
    c.track(album, {.number = 2});
    c.track(album, {.number = 1, .dsd = true});
    c.track(album, {.number = 2, .dsd = true});
    // A third DSD track whose file is missing: it is left out of the track count, so the DSD album
    // below shows 2, not 3.
    c.track(album, {.number = 3, .dsd = true, .status = "missing"});
    ASSERT_TRUE(dedupe_albums_by_identity(*c.lib));
    const std::string a = std::to_string(artist);
    EXPECT_EQ(album_rows(c),
              (std::vector<std::string>{"Pure|" + a + "|2010|-|rg|2|-", "Pure|" + a + "|2010|-|rg|2|-"}));
    // The key's fields are joined by character 31, shown here as a slash. The two keys differ only
    // in pcm against dsd, which is what lets albums of equal title, artist and year stand side by
    // side.
    EXPECT_EQ(c.strings("SELECT replace(identity_key, char(31), '/') FROM albums ORDER BY id"),
              (std::vector<std::string>{"pure/" + a + "/1/pcm/2010/rg", "pure/" + a + "/1/dsd/2010/rg"}));
    std::string before = c.dump();
    ASSERT_TRUE(dedupe_albums_by_identity(*c.lib));
    EXPECT_EQ(c.dump(), before);
}

TEST(AlbumDedupe, UserEditedDsdTrackStaysAndSiblingsAreKept) {
    Rows c;
    auto album = c.album("Mixed", std::nullopt);
    c.track(album, {.number = 1});
    c.track(album, {.number = 2, .dsd = true, .user_edited = true});
    auto twin_a = c.album("Twin", std::nullopt);
    auto twin_b = c.album("Twin", std::nullopt);
    c.track(twin_a);
    c.track(twin_b);
    ASSERT_TRUE(dedupe_albums_by_identity(*c.lib));
    // A second album row is made for the DSD side, but the edited track does not move to it: both
    // tracks are still on the first album.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums WHERE title = 'Mixed'"), 2);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM tracks WHERE album_id = " + std::to_string(album)), 2);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums WHERE title = 'Twin'"), 2);
}

// Siblings a catalog already holds under one key are counted, never merged;
// a keyless album never takes the key another listed album holds.
TEST(AlbumDedupe, SiblingsOfOneKeyAreCountedNeverMerged) {
    Rows c;
    // The key the pass works out for a title of these rows, stored already.
    auto stored = [](const char* title) {
        return fmt::format(
            "'{}'", compose_album_identity_key(title, std::nullopt, std::nullopt, false, "", std::nullopt));
    };
    for (int i = 0; i < 3; ++i) c.track(c.album("Three", std::nullopt, "identity_key", stored("Three")));
    for (int i = 0; i < 2; ++i) c.track(c.album("Two", std::nullopt, "identity_key", stored("Two")));
    auto multi = c.album("Multi", std::nullopt, "disc_count, identity_key", "2, " + stored("Multi"));
    c.track(multi);
    c.track(c.album("Multi", std::nullopt, "identity_key", stored("Multi")));
    c.track(c.album("Pair", std::nullopt, "identity_key", stored("Pair")));
    c.track(c.album("Pair", std::nullopt, "identity_key", stored("Pair")));
    // Neither row has a key yet and both work out to the same one. The lower id takes it and the
    // later row is left with NULL.
    const auto fresh = c.album("Fresh", std::nullopt), later = c.album("Fresh", std::nullopt);
    c.track(fresh);
    c.track(later);
    velmora::test::Events::clear();
    auto report = dedupe_albums_by_identity(*c.lib);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->albums_removed, 0u);
    EXPECT_TRUE(report->album_retirements.empty());
    // 3 + 2 + 2 + 2 + 2: every album inserted is still there.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums"), 11);
    // The substr takes off the quotes that the helper put around the key.
    EXPECT_EQ(c.text(fmt::format("SELECT identity_key FROM albums WHERE id = {}", fresh)),
              stored("Fresh").substr(1, stored("Fresh").size() - 2));
    EXPECT_EQ(c.value(fmt::format("SELECT identity_key IS NULL FROM albums WHERE id = {}", later)), 1);
    // Three, Two and Pair: siblings 2 + 1 + 1; Multi has an album of two discs.
    auto gated = velmora::test::Events::matching("pressing-merge gated");
    ASSERT_EQ(gated.size(), 1u);
    EXPECT_EQ(gated[0].message,
              "[dedupe] pressing-merge gated — preserved 4 sibling album rows across 3 identity_key groups "
              "(not deleted)");
}

TEST(FileDedupe, OneRowPerPathKeyAndCaseMatters) {
    Rows c;
    auto album = c.album("A", std::nullopt, "artwork_id", std::to_string(c.artwork("embedded")));
    auto other = c.album("B", std::nullopt);
    auto keeper_track = c.track(album, {.dir = "d"});
    auto keeper_file = c.value("SELECT file_id FROM tracks WHERE id = " + std::to_string(keeper_track));
    std::string path = c.text("SELECT absolute_path FROM files WHERE id = " + std::to_string(keeper_file));
    // The keeper loses its title and duration but gains a content hash. It still wins on score,
    // and the two gaps show whether the merge fills them from the duplicate.
    c.exec(
        fmt::format("UPDATE tracks SET title = 'Untitled', duration_ms = NULL WHERE id = {0}; "
                    "UPDATE files SET content_hash = 'h' WHERE id = {1}",
                    keeper_track, keeper_file));
    // Another spelling of the same path (a trailing separator) whose track
    // has a title and a duration, and a file that differs only in case.
    auto dup_track = c.track(other, {.dir = "d"});
    auto dup_file = c.value("SELECT file_id FROM tracks WHERE id = " + std::to_string(dup_track));
    // With the stored key cleared, the pass has to work it out from the path, and the trailing
    // slash must not make it a different key.
    c.exec(
        fmt::format("UPDATE files SET absolute_path = '{0}/', path_key = NULL WHERE id = {1}; "
                    "UPDATE tracks SET title = 'Real', duration_ms = 215000 WHERE id = {2}",
                    path, dup_file, dup_track));
    // Replaces the ninth character from the end with a capital F. This depends on the file names
    // the support code hands out: that character must be a lower-case f, or the paths would differ
    // in more than case.
    std::string upper = path.substr(0, path.size() - 9) + "F" + path.substr(path.size() - 8);
    auto case_track = c.track(album, {.dir = "d"});
    c.exec(
        fmt::format("UPDATE files SET absolute_path = '{0}', path_key = '{0}' WHERE id = "
                    "(SELECT file_id FROM tracks WHERE id = {1})",
                    upper, case_track));
    c.exec("INSERT INTO playlists (id, name, created_at, updated_at) VALUES (1, 'p', 't', 't')");
    // The playlist points at the track about to be removed, so the entry must be moved to the
    // keeper instead of vanishing with it.
    c.exec(fmt::format("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (1, {}, 5)",
                       dup_track));

    auto report = dedupe_files_by_path_key(*c.lib);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->files_removed, 1u);
    // Keeper 10 points (hash, album with artwork), duplicate 8.
    EXPECT_EQ(report->track_retirements,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{dup_track, keeper_track}}));
    EXPECT_EQ(
        c.text(fmt::format("SELECT title || '|' || duration_ms FROM tracks WHERE id = {}", keeper_track)),
        "Real|215000");
    EXPECT_EQ(c.text(fmt::format("SELECT absolute_path FROM files WHERE id = {}", keeper_file)), path);
    EXPECT_EQ(c.value("SELECT track_id FROM playlist_tracks WHERE position = 5"), keeper_track);
    // The keeper and the file that differs in case remain.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM files"), 2);
    // Only the duplicate's album is reported, going from 1 track to 0. The keeper's album has two
    // tracks before and after, so it is not listed.
    ASSERT_EQ(report->track_count_changes.size(), 1u);
    EXPECT_EQ(report->track_count_changes[0].album_id, other);
    EXPECT_EQ(report->track_count_changes[0].tracks_before, 1u);
    EXPECT_EQ(report->track_count_changes[0].tracks_after, 0u);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_path_key_unique'"), 1);

    std::string before = c.dump();
    auto again = dedupe_files_by_path_key(*c.lib);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files_removed, 0u);
    EXPECT_EQ(c.dump(), before);
}

TEST(FileDedupe, KeeperScore) {
    Rows c;
    auto album = c.album("A", std::nullopt, "artwork_id", std::to_string(c.artwork("folder")));
    auto good = c.track(album);
    c.exec(fmt::format("UPDATE tracks SET duration_ms = 1000, title = 'T' WHERE id = {}", good));
    auto bare = c.track(album);
    // A file with a content hash but no album and only a placeholder title, to set against one
    // with a title, a duration and an album with artwork.
    c.exec(
        fmt::format("UPDATE tracks SET album_id = NULL, title = 'Untitled' WHERE id = {0}; UPDATE files SET "
                    "content_hash = 'abc' WHERE id = (SELECT file_id FROM tracks WHERE id = {0})",
                    bare));
    auto w = c.lib->write_conn();
    auto file = [&](std::int64_t track) {
        return *w->query_int("SELECT file_id FROM tracks WHERE id = ?1", {track});
    };
    EXPECT_EQ(score_keeper_file(*w, file(good)).value(), 11);
    EXPECT_EQ(score_keeper_file(*w, file(bare)).value(), 6);
    // The lower score is listed first, so the choice cannot come from the order of the candidates:
    // 11 beats 6.
    EXPECT_EQ(choose_keeper_file(*w, {file(bare), file(good)}).value(), file(good));
}

TEST(AiffExtensions, OneSpelling) {
    Rows c;
    auto album = c.album("A", std::nullopt);
    auto t1 = c.track(album);
    auto t2 = c.track(album);
    // The first track needs all three columns changed, including spaces and capitals around the
    // extension. The second has the right extension and container and needs only its codec
    // changed.
    c.exec(fmt::format(
        "UPDATE files SET extension = ' AIF ' WHERE id = (SELECT file_id FROM tracks WHERE id = {0}); "
        "UPDATE tracks SET codec = 'AIFC', container = 'aif' WHERE id = {0}; "
        "UPDATE files SET extension = 'aiff' WHERE id = (SELECT file_id FROM tracks WHERE id = {1}); "
        "UPDATE tracks SET codec = 'aifc', container = 'aiff' WHERE id = {1}",
        t1, t2));
    auto w = c.lib->write_conn();
    // Returns 1 although both tracks are rewritten: the second track's codec change does not add
    // to the count, as its file already had the right extension.
    EXPECT_EQ(normalize_aiff_extensions(*w).value(), 1u);
    auto rows = w->query_int(
        "SELECT COUNT(*) FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.extension = 'aiff' "
        "AND t.codec = 'aiff' AND t.container = 'aiff'");
    EXPECT_EQ(*rows, 2);
    // A second run finds the one spelling everywhere and changes nothing.
    EXPECT_EQ(normalize_aiff_extensions(*w).value(), 0u);
}

}  // namespace
}  // namespace velmora::engine::identity
