// The compilation pass and the repair of albums misfiled under Various
// Artists, on a real catalog.
#include <gtest/gtest.h>

#include "engine/identity/album_edits.hpp"
#include "engine/identity/album_rows.hpp"
#include "engine/identity/compilations.hpp"
#include "identity_test_support.hpp"

namespace velmora::engine::identity {
namespace {

using test::Rows;
using test::TrackSpec;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On an error the 999
// matches no expected count, so the caller's check fails as well.
std::uint32_t detect(const Rows& c) {
    auto w = c.lib->write_conn();
    auto r = detect_compilations(*w);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(999);
}

// No list means the whole catalog, while an empty list means no album at all; the two must not be
// confused.
std::uint32_t repair(const Rows& c, std::optional<std::vector<std::int64_t>> ids = std::nullopt) {
    auto w = c.lib->write_conn();
    auto r = repair_va_misfiled_albums(*w, ids);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(999);
}

// One string for all albums in id order, each as title/album artist/stored track count, such as
// "Hits/X/2, Hits/Y/1". A dash stands for an album without an album artist.
std::string albums(const Rows& c) {
    auto v = c.strings(
        "SELECT group_concat(x, ', ') FROM (SELECT a.title || '/' || COALESCE(ar.name, '-') || '/' || "
        "COALESCE(a.track_count, 0) AS x FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id "
        "ORDER BY a.id)");
    return v.empty() ? "" : v.front();
}

TEST(Compilations, NamesAndFolders) {
    // A disc folder needs a number. After "disc" or "disk" a separator has to come first, so
    // "Disc1" fails, while "CD2" passes without one.
    for (auto [name, disc] : std::vector<std::pair<std::string, bool>>{{"Disc 1", true},
                                                                       {"disk_02", true},
                                                                       {"CD2", true},
                                                                       {"cd - 3", true},
                                                                       {"Disc1", false},
                                                                       {"Discography", false},
                                                                       {"CD", false},
                                                                       {"", false}})
        EXPECT_EQ(is_disc_folder_name(name), disc) << name;
    // A disc folder gives way to its parent, so the discs of one set share a key; any other
    // subfolder is a key of its own.
    EXPECT_EQ(album_folder_key("/m/Comp/CD1/a.flac"), "/m/Comp");
    EXPECT_EQ(album_folder_key("/m/Comp/a.flac"), "/m/Comp");
    EXPECT_EQ(album_folder_key("/m/Comp/Extras/a.flac"), "/m/Comp/Extras");
    // An article is dropped only with a space after it, which spares "theatre". Just one space
    // goes with it, so "An  Horse" keeps its second one.
    for (auto [name, sort] : std::vector<std::pair<std::string, std::string>>{
             {"The Beatles", "Beatles"}, {"theatre", "theatre"}, {"An  Horse", " Horse"}, {"Band ", "Band"}})
        EXPECT_EQ(artist_sort_name(name), sort) << name;
}

TEST(Compilations, SplitCompilationBecomesOneVariousArtistsAlbum) {
    struct Case {
        const char* name;
        std::vector<std::string> performers_y;
        std::string dir_y;
        std::string y_artist;
        std::string expected;
        std::string dir_x2 = "Comp";
    };
    // Album x always brings the performers X and Y. A y performed by X leaves two names, one by Z
    // makes three, which is enough if both albums lie in one folder. In the last case two names
    // suffice because y is already credited to Various Artists.
    for (const Case& k : {
             Case{"two performers: not a compilation", {"X"}, "Comp", "Y", "Hits/X/2, Hits/Y/1"},
             Case{"a third performer", {"Z"}, "Comp", "Y", "Hits/Various Artists/3"},
             Case{"one folder over two disc folders", {"Z"}, "Comp/CD2", "Y", "Hits/Various Artists/3"},
             // Different artists' albums of one title in their own folders.
             Case{"separate folders", {"Z"}, "Elsewhere", "Y", "Hits/X/2, Hits/Y/1"},
             // An album over two folders belongs to neither.
             Case{"one album over two folders", {"Z"}, "Comp", "Y", "Hits/X/2, Hits/Y/1", "Other"},
             Case{"already credited to Various Artists",
                  {"X"},
                  "Comp",
                  "Various Artists",
                  "Hits/Various Artists/3"},
         }) {
        SCOPED_TRACE(k.name);
        Rows c;
        auto x = c.album("Hits", c.artist("X"));
        c.track(x, {.performers = {"X"}, .dir = "Comp"});
        c.track(x, {.performers = {"Y"}, .dir = k.dir_x2});
        auto y = c.album("Hits, Vol. 1", c.artist(k.y_artist));
        c.track(y, {.performers = k.performers_y, .dir = k.dir_y});
        // Only the title column changes here; from now on both rows are called Hits.
        c.exec("UPDATE albums SET title = 'Hits' WHERE id = " + std::to_string(y));
        // The expected count follows from the expected string: 1 when it names Various Artists,
        // otherwise 0. It counts compilations, not the tracks or rows moved.
        EXPECT_EQ(detect(c), k.expected.find("Various") != std::string::npos ? 1u : 0u);
        EXPECT_EQ(albums(c), k.expected);
        // A second pass must find nothing to do, whether the first one merged or declined, and
        // leave the catalog unchanged.
        std::string before = c.dump();
        EXPECT_EQ(detect(c), 0u);
        EXPECT_EQ(c.dump(), before);
    }
}

TEST(Compilations, UserEditsStayPut) {
    Rows c;
    auto va = c.artist("Various Artists");
    auto x = c.album("Mix", c.artist("X"), "user_edited", "1");
    for (auto p : {"A", "B"}) c.track(x, {.performers = {p}});
    auto y = c.album("Mix", c.artist("Y"));
    c.track(y, {.performers = {"C"}});
    // This track stays in its album because the user edited it. The album merge differs here: it
    // moves user-edited tracks too.
    c.track(y, {.user_edited = true, .performers = {"C"}});
    EXPECT_EQ(detect(c), 1u);
    // The edited keeper keeps its album artist but is linked to Various Artists.
    EXPECT_EQ(
        c.text("SELECT ar.name FROM albums a JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id = " +
               std::to_string(x)),
        "X");
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM album_artists WHERE album_id = " + std::to_string(x) +
                      " AND artist_id = " + std::to_string(va)),
              1);
    // The member keeps its user-edited track, so its row survives without links.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM tracks WHERE album_id = " + std::to_string(y)), 1);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM album_artists WHERE album_id = " + std::to_string(y)), 0);
    // The keeper's own 2 tracks plus the 1 that was free to move from the other album.
    EXPECT_EQ(c.value("SELECT track_count FROM albums WHERE id = " + std::to_string(x)), 3);
}

TEST(Compilations, FewerThanTwoAlbumsCreateNothing) {
    Rows c;
    c.track(c.album("Only", std::nullopt), {.performers = {"A"}});
    EXPECT_EQ(detect(c), 0u);
    // The Various Artists row must not be created before there is something to file under it.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM artists WHERE name = 'Various Artists'"), 0);
}

TEST(MisfiledRepair, DominantArtistGetsTheAlbumBack) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> credits;
        bool repaired;
    };
    // The leading name holds 5 of 8 credits (62.5%) in the first case and 5 of 12 (about 42%) in
    // the second. In the third no name leads, with one credit each.
    for (const Case& k : {Case{"5 of 8", {{"Main", 5}, {"Guest", 3}}, true},
                          Case{"5 and 4 of 12", {{"Main", 5}, {"Guest", 4}, {"Various", 3}}, false},
                          Case{"three names", {{"A", 1}, {"B", 1}, {"C", 1}}, false}}) {
        SCOPED_TRACE(k.name);
        Rows c;
        auto va = c.artist("Various Artists");
        auto album = c.album("Solo Work", va);
        for (const auto& [name, n] : k.credits)
            for (int i = 0; i < n; ++i) c.track(album, {.performers = {name}});
        EXPECT_EQ(repair(c), k.repaired ? 1u : 0u);
        EXPECT_EQ(c.text("SELECT ar.name FROM albums a JOIN artists ar ON ar.id = a.album_artist_id"),
                  k.repaired ? "Main" : "Various Artists");
        std::string before = c.dump();
        // Neither a repaired album nor a declined one may be picked up or rewritten by a second
        // run.
        EXPECT_EQ(repair(c), 0u);
        EXPECT_EQ(c.dump(), before);
    }
}

TEST(MisfiledRepair, MergesIntoTheArtistsOwnAlbum) {
    Rows c;
    auto va = c.artist("Various Artists");
    auto main = c.artist("Main");
    auto own = c.album("Work", main);
    c.track(own, {.performers = {"Main"}});
    {
        auto w = c.lib->write_conn();
        // Stores the key of the artist's own album, so that the repair can match the misfiled one
        // to it by identity. The inner scope gives up the write connection before repair() takes
        // its own.
        ASSERT_TRUE(refresh_album_identity_key(*w, own, "t1"));
    }
    // Full-width letters: the same identity, a title the shared-title test
    // (ASCII case folding only) does not see as the same.
    auto misfiled = c.album("\uFF37\uFF2F\uFF32\uFF2B", va);
    c.track(misfiled, {.performers = {"Main"}});
    c.exec("UPDATE artists SET musicbrainz_id = 'x' WHERE name = 'Various Artists'");
    // With an empty list even the Various Artists row is left alone: its MusicBrainz id survives
    // here and is cleared only by the run that repairs an album.
    EXPECT_EQ(repair(c, std::vector<std::int64_t>{}), 0u);
    EXPECT_EQ(c.text("SELECT musicbrainz_id FROM artists WHERE name = 'Various Artists'"), "x");
    EXPECT_EQ(repair(c, std::vector<std::int64_t>{misfiled}), 1u);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM albums"), 1);
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM tracks WHERE album_id = " + std::to_string(own)), 2);
    EXPECT_EQ(c.text("SELECT musicbrainz_id FROM artists WHERE name = 'Various Artists'"), "<null>");
    // The job is keyed by the surviving album, which has just gained a track, not by the misfiled
    // one, whose row is gone.
    EXPECT_EQ(c.value("SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:" +
                      std::to_string(own) + "'"),
              1);
}

}  // namespace
}  // namespace velmora::engine::identity
