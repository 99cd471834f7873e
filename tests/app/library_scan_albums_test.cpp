// The page's scan where albums meet and where files change under the
// catalog: a second disc keeps its own artist and cover beside other
// artists' albums of its title, a retitled two-disc album keeps both tiles
// through rescans of its files, two editions of a compilation stay two
// albums, a compilation's re-read tracks stay in it beside another album
// of its key, and a file replaced in place answers its new length.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/library_rig.hpp"
#include "app/library_scan_fixture.hpp"
#include "core/hash.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::Files;
using velmora::test::AudioSpec;
using velmora::test::AudioTags;

void scan(test::DesktopLibraryRig& rig, const fs::path& root) {
    auto r = rig.call("local_library_scan_sources",
                      core::Json{{"sources", {{{"id", "s1"}, {"path", root.string()}}}}});
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_EQ(r.value["success"], true) << r.value.dump();
}

// A short FLAC file that carries a front cover of one colour, made in
// `pictures` (outside the music folder, where it would be a folder cover).
AudioSpec with_cover(const fs::path& pictures, const std::string& colour) {
    AudioSpec spec = test::short_flac();
    fs::create_directories(pictures);
    spec.picture = velmora::test::read_bytes(velmora::test::make_jpeg(pictures, colour, 32, 32, colour));
    return spec;
}

// A desktop library over its own support folder (booted by the test), the
// music folder it scans and the pictures its files carry.
struct Library {
    velmora::test::TempEnv env;
    test::DesktopLibraryRig rig{env};
    const Files music{fs::canonical(env.home()) / "Music"};
    AudioSpec cover(const std::string& colour) const { return with_cover(env.root() / "pictures", colour); }
};

std::string hash_of(const std::vector<std::uint8_t>& bytes) {
    return core::to_hex(core::sha256(bytes));
}

std::string cover_hash(const AudioSpec& spec) {
    return hash_of(*spec.picture);
}

// (title, album artist) of every tile -> the hash of its cover, from the
// files or set by the user.
using Covers = std::map<std::pair<std::string, std::string>, std::string>;

std::string tile_cover(const core::Json& tile) {
    std::string hash = "-";
    for (const char* kind : {"embedded_cover_hash", "folder_cover_hash", "external_cover_hash"})
        if (const auto h = tile.value(kind, core::Json()); h.is_string()) hash = h.get<std::string>();
    return hash;
}

core::Json grid_tiles(test::DesktopLibraryRig& rig) {
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
    EXPECT_TRUE(listed.ok) << listed.text();
    if (!listed.ok) return core::Json::array();
    return listed.value["albums"];
}

Covers grid_covers(test::DesktopLibraryRig& rig) {
    Covers out;
    for (const auto& tile : grid_tiles(rig))
        out[{tile["title"].get<std::string>(), tile["artist_name"].get<std::string>()}] = tile_cover(tile);
    return out;
}

// A tile as the page shows it: title, album artist, year (0 for none), the
// track count it lists, the tracks its album opens with, its cover's hash.
using Tile = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::size_t, std::string>;

// Tile id -> tile, each opened by its id.
std::map<std::string, Tile> tiles(test::DesktopLibraryRig& rig) {
    std::map<std::string, Tile> out;
    for (const auto& tile : grid_tiles(rig)) {
        auto detail = rig.call("local_library_get_album", core::Json{{"id", tile["id"]}});
        EXPECT_TRUE(detail.ok) << tile.dump() << " → " << detail.text();
        const auto year = tile.value("year", core::Json());
        out[tile["id"].get<std::string>()] = {tile["title"].get<std::string>(),
                                              tile["artist_name"].get<std::string>(),
                                              year.is_number() ? year.get<std::int64_t>() : 0,
                                              tile["track_count"].get<std::int64_t>(),
                                              detail.ok ? detail.value["tracks"].size() : 0u,
                                              tile_cover(tile)};
    }
    return out;
}

std::vector<Tile> without_ids(const std::map<std::string, Tile>& by_id) {
    std::vector<Tile> out;
    for (const auto& [id, tile] : by_id) out.push_back(tile);
    std::sort(out.begin(), out.end());
    return out;
}

// The identity keys that two or more albums with present tracks share (the
// grid lists one album of each).
std::vector<std::string> shared_keys(test::DesktopLibraryRig& rig) {
    std::vector<std::string> out;
    auto db =
        engine::db::Database::open(rig.library.engine().catalog_db_path().string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db && db->set_busy_timeout(5'000));
    if (!db) return {"catalog unreadable"};
    auto st = db->prepare(
        "SELECT a.identity_key FROM albums a WHERE a.identity_key IS NOT NULL AND EXISTS (SELECT 1 FROM "
        "tracks t WHERE t.album_id = a.id AND t.status = 'present') GROUP BY a.identity_key HAVING "
        "COUNT(*) > 1");
    EXPECT_TRUE(st.has_value());
    if (!st) return {"catalog unreadable"};
    EXPECT_TRUE(engine::db::for_each_row(*st, [&](auto& row) { out.push_back(row.text(0)); }).has_value());
    return out;
}

// The id of the one tile with this title.
std::string tile_id(test::DesktopLibraryRig& rig, const std::string& title) {
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
    EXPECT_TRUE(listed.ok) << listed.text();
    std::vector<std::string> ids;
    for (const auto& tile : listed.value["albums"])
        if (tile["title"] == title) ids.push_back(tile["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 1u) << title << " in " << listed.value.dump();
    return ids.empty() ? std::string() : ids.front();
}

// A tag editor's save: the file's tags and its time change (each round to
// a time of its own, none of them the settled one), with `edits` too.
void touch(const fs::path& file, int round, std::vector<std::string> edits = {}) {
    std::vector<std::string> args = {"metaflac", "--remove-tag=COMMENT",
                                     fmt::format("--set-tag=COMMENT=touched {}", round)};
    args.insert(args.end(), edits.begin(), edits.end());
    args.push_back(file.string());
    ASSERT_TRUE(velmora::test::run_tool(args).ok());
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(50 - round));
}

AudioTags track_tags(const std::string& album, const std::string& album_artist, const std::string& artist,
                     int track) {
    AudioTags tags{{"title", fmt::format("{} {}", album, track)}, {"artist", artist}, {"album", album}};
    if (!album_artist.empty()) tags.emplace_back("album_artist", album_artist);
    tags.emplace_back("track", std::to_string(track));
    return tags;
}

// A compilation's two disc folders beside another artist's album of the
// same title, in artist folders and flat in the source: each disc keeps the
// compilation's artist and its own cover, also at a scan after the user
// set that artist by hand.
TEST(IntegrationLibraryScanAlbums, ACompilationsDiscKeepsItsArtistAndCoverBesideAnotherArtistsAlbum) {
    struct Layout {
        const char* name;
        const char* disc1;
        const char* disc2;
        const char* solo;
    };
    for (const auto& k : {Layout{"artist folders", "VA/Hits 1", "VA/Hits 2", "Solo/Hits"},
                          Layout{"flat in the source", "Hits 1", "Hits 2", "Solo Hits"}}) {
        SCOPED_TRACE(k.name);
        Library lib;
        ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
        const auto red = lib.cover("red");
        const auto green = lib.cover("green");
        const auto blue = lib.cover("blue");
        const char* guests[] = {"Ann", "Bob", "Cem"};
        for (int t = 1; t <= 3; ++t) {
            for (const auto& [dir, album, spec] :
                 {std::tuple{k.disc1, "Hits (Disc 1)", &red}, std::tuple{k.disc2, "Hits (Disc 2)", &green}}) {
                auto tags = track_tags(album, "Various Artists", guests[t - 1], t);
                tags.emplace_back("compilation", "1");
                lib.music.flac(dir, fmt::format("t{}", t), std::move(tags), *spec);
            }
        }
        for (int t = 1; t <= 4; ++t)
            lib.music.flac(k.solo, fmt::format("t{}", t), track_tags("Hits", "Solo Artist", "Solo Artist", t),
                           blue);
        lib.music.settle();
        ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        const Covers expected = {{{"Hits (Disc 1)", "Various Artists"}, cover_hash(red)},
                                 {{"Hits (Disc 2)", "Various Artists"}, cover_hash(green)},
                                 {{"Hits", "Solo Artist"}, cover_hash(blue)}};
        EXPECT_EQ(grid_covers(lib.rig), expected);

        auto edited = lib.rig.call(
            "local_library_update_album",
            core::Json{{"id", tile_id(lib.rig, "Hits (Disc 2)")}, {"albumArtist", "Various Artists"}});
        ASSERT_TRUE(edited.ok) << edited.text();
        ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / k.disc2 / "t1.flac", 1));
        ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        EXPECT_EQ(grid_covers(lib.rig), expected);
    }
}

// Seven artists' albums of one title, one of them on two discs: its second
// disc keeps its artist's name and cover, whichever album of the title has
// the most tracks.
TEST(IntegrationLibraryScanAlbums, ASecondDiscTakesTheCoverOfItsOwnArtistsAlbumOfItsTitle) {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
    const char* colours[] = {"red", "green", "blue", "yellow", "cyan", "magenta", "white"};
    Covers expected;
    for (int a = 1; a <= 7; ++a) {
        const auto artist = fmt::format("Artist {}", a);
        const auto spec = lib.cover(colours[a - 1]);
        const fs::path dir = fs::path(artist) / "Greatest Hits";
        if (a == 4) {
            for (int d = 1; d <= 2; ++d)
                for (int t = 1; t <= 2; ++t) {
                    auto tags = track_tags("Greatest Hits", artist, artist, t);
                    tags.emplace_back("disc", fmt::format("{}/2", d));
                    lib.music.flac(dir, fmt::format("{}-{:02}", d, t), std::move(tags), spec);
                }
            expected[{"Greatest Hits (Disc 2)", artist}] = cover_hash(spec);
        } else {
            for (int t = 1; t <= (a == 1 ? 5 : 2); ++t)
                lib.music.flac(dir, fmt::format("{:02}", t), track_tags("Greatest Hits", artist, artist, t),
                               spec);
        }
        expected[{"Greatest Hits", artist}] = cover_hash(spec);
    }
    lib.music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(grid_covers(lib.rig), expected);
}

// A second disc in a folder of its own, by a guest and without a picture:
// it takes the cover of the first disc in the folder beside it, not that of
// another artist's fuller album of the title; once the user gave it a cover
// of its own, a scan leaves it as the user set it.
TEST(IntegrationLibraryScanAlbums, ASecondDiscFolderTakesItsFirstDiscsCoverUntilTheUserGivesItOne) {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
    const auto red = lib.cover("red");
    const auto blue = lib.cover("blue");
    for (int t = 1; t <= 3; ++t) {
        lib.music.flac("Band/Live/CD1", fmt::format("t{}", t), track_tags("Live", "Band", "Band", t), red);
        lib.music.flac("Band/Live/CD2", fmt::format("t{}", t),
                       track_tags("Live (Disc 2)", "Guest", "Guest", t));
    }
    for (int t = 1; t <= 5; ++t)
        lib.music.flac("Other/Live", fmt::format("t{}", t), track_tags("Live", "Other Band", "Other Band", t),
                       blue);
    lib.music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    Covers expected = {{{"Live", "Band"}, cover_hash(red)},
                       {{"Live (Disc 2)", "Guest"}, cover_hash(red)},
                       {{"Live", "Other Band"}, cover_hash(blue)}};
    EXPECT_EQ(grid_covers(lib.rig), expected);

    const auto green = lib.env.root() / "pictures" / "green.jpg";
    velmora::test::make_jpeg(green.parent_path(), "green", 32, 32, "green");
    auto edited =
        lib.rig.call("local_library_update_album", core::Json{{"id", tile_id(lib.rig, "Live (Disc 2)")},
                                                              {"albumArtist", "Guest"},
                                                              {"coverPath", green.string()}});
    ASSERT_TRUE(edited.ok) << edited.text();
    ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / "Band/Live/CD2/t1.flac", 1));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    expected[{"Live (Disc 2)", "Guest"}] = hash_of(velmora::test::read_bytes(green));
    EXPECT_EQ(grid_covers(lib.rig), expected);
}

// A two-disc album in one folder, its first disc retitled by the user: a
// scan after a tag editor saved a file of each disc, and one after it saved
// them all, leave both tiles with their ids, titles and tracks.
TEST(IntegrationLibraryScanAlbums, ARetitledTwoDiscAlbumKeepsBothTilesThroughRescansOfItsFiles) {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
    const fs::path dir = "Mixer/Mix Album 004";
    std::vector<fs::path> files;
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 6; ++t) {
            auto tags = track_tags("Mix Album 004", "Mixer", "Mixer", t);
            tags.emplace_back("disc", fmt::format("{}/2", d));
            tags.emplace_back("date", "2004");
            const auto name = fmt::format("{}-{:02} Track", d, t);
            lib.music.flac(dir, name, std::move(tags));
            files.push_back(lib.music.root / dir / (name + ".flac"));
        }
    lib.music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    const auto first = tile_id(lib.rig, "Mix Album 004"), second = tile_id(lib.rig, "Mix Album 004 (Disc 2)");
    auto edited =
        lib.rig.call("local_library_update_album", core::Json{{"id", first}, {"title", "Edited Four"}});
    ASSERT_TRUE(edited.ok) << edited.text();
    const std::map<std::string, std::pair<std::string, std::size_t>> expected = {
        {first, {"Edited Four", 6u}}, {second, {"Mix Album 004 (Disc 2)", 6u}}};
    ASSERT_EQ(test::opened_grid(lib.rig), expected);

    ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / dir / "1-03 Track.flac", 1));
    ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / dir / "2-03 Track.flac", 1));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(test::opened_grid(lib.rig), expected) << "after a file of each disc";
    for (const auto& file : files) ASSERT_NO_FATAL_FAILURE(touch(file, 2));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(test::opened_grid(lib.rig), expected) << "after every file";
}

// Another artist's loose tracks of the title in the folder that holds a
// two-disc album's CD1 and CD2: once the user retitled the first disc, the
// second keeps its own artist's cover through rescans of a file of each
// disc and of every file, and does not take the loose tracks'.
TEST(IntegrationLibraryScanAlbums, ASecondDiscKeepsItsCoverWhenItsFirstDiscIsRetitledBesideLooseTracks) {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
    const auto yellow = lib.cover("yellow");
    const auto cyan = lib.cover("cyan");
    const fs::path dir = "Shared/Greatest Hits";
    std::vector<fs::path> boxed;
    for (int t = 1; t <= 4; ++t)
        lib.music.flac(dir, fmt::format("t{}", t),
                       track_tags("Greatest Hits", "Loose Artist", "Loose Artist", t), yellow);
    for (int d = 1; d <= 2; ++d)
        for (int t = 1; t <= 3; ++t) {
            auto tags = track_tags("Greatest Hits", "Boxed Artist", "Boxed Artist", t);
            tags.emplace_back("disc", fmt::format("{}/2", d));
            lib.music.flac(dir / fmt::format("CD{}", d), fmt::format("t{}", t), std::move(tags), cyan);
            boxed.push_back(lib.music.root / dir / fmt::format("CD{}", d) / fmt::format("t{}.flac", t));
        }
    lib.music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    Covers expected = {{{"Greatest Hits", "Loose Artist"}, cover_hash(yellow)},
                       {{"Greatest Hits", "Boxed Artist"}, cover_hash(cyan)},
                       {{"Greatest Hits (Disc 2)", "Boxed Artist"}, cover_hash(cyan)}};
    ASSERT_EQ(grid_covers(lib.rig), expected);

    const auto disc1 = grid_tiles(lib.rig);
    std::string id;
    for (const auto& tile : disc1)
        if (tile["title"] == "Greatest Hits" && tile["artist_name"] == "Boxed Artist")
            id = tile["id"].get<std::string>();
    auto edited = lib.rig.call("local_library_update_album", core::Json{{"id", id}, {"title", "Boxed Best"}});
    ASSERT_TRUE(edited.ok) << edited.text();
    expected.erase({"Greatest Hits", "Boxed Artist"});
    expected[{"Boxed Best", "Boxed Artist"}] = cover_hash(cyan);
    ASSERT_NO_FATAL_FAILURE(touch(boxed[0], 1));
    ASSERT_NO_FATAL_FAILURE(touch(boxed[3], 1));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(grid_covers(lib.rig), expected) << "after a file of each disc";
    for (const auto& file : boxed) ASSERT_NO_FATAL_FAILURE(touch(file, 2));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(grid_covers(lib.rig), expected) << "after every file";
}

// A compilation's track tags: a guest per track, Various Artists, the flag.
AudioTags compilation_tags(const std::string& album, int track, const std::string& year) {
    auto tags = track_tags(album, "Various Artists", fmt::format("Guest {}", track), track);
    tags.emplace_back("compilation", "1");
    tags.emplace_back("date", year);
    return tags;
}

// Two editions of one compilation, each in its own folder over CD1 and CD2
// titled "Hits (Disc 1)" and "Hits (Disc 2)", with their own years and
// covers: each edition's discs become one album, the editions stay two,
// also after a file of one was saved again.
TEST(IntegrationLibraryScanAlbums, TwoEditionsOfACompilationStayTwoAlbums) {
    Library lib;
    ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
    const auto red = lib.cover("red");
    const auto blue = lib.cover("blue");
    for (const auto& [year, spec] : {std::pair{"2019", &red}, std::pair{"2020", &blue}})
        for (int d = 1; d <= 2; ++d)
            for (int t = 1; t <= 4; ++t)
                lib.music.flac(fmt::format("Various Artists/Hits {}/CD{}", year, d), fmt::format("t{}", t),
                               compilation_tags(fmt::format("Hits (Disc {})", d), t, year), *spec);
    lib.music.settle();
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    const auto first = tiles(lib.rig);
    EXPECT_EQ(without_ids(first),
              (std::vector<Tile>{{"Hits (Disc 1)", "Various Artists", 2019, 8, 8, cover_hash(red)},
                                 {"Hits (Disc 1)", "Various Artists", 2020, 8, 8, cover_hash(blue)}}));

    ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / "Various Artists/Hits 2020/CD2/t1.flac", 1));
    ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
    EXPECT_EQ(tiles(lib.rig), first) << "after a file of the 2020 edition's second disc was saved";
}

// A two-disc Various Artists "Summer Hits" (2001) in one folder beside
// another album of the same key: a later bonus album of the same title,
// artist and year (a), or another artist's album the user moved under
// Various Artists, on one disc or two (b). Files of the compilation saved
// again, tags kept, stay in it; every tile lists what it opens, no two
// albums share a key, and a bonus track retagged into another album leaves
// its album's count.
TEST(IntegrationLibraryScanAlbums, ACompilationsReReadTracksStayInItBesideAnotherAlbumOfItsKey) {
    struct Case {
        const char* name;
        int discs;
        bool bonus;  // (a); else the user's edit (b)
    };
    for (const auto& k : {Case{"bonus album", 2, true}, Case{"edited album, two discs", 2, false},
                          Case{"edited album, one disc", 1, false}}) {
        SCOPED_TRACE(k.name);
        Library lib;
        ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
        const fs::path hits = "Various Artists/Summer Hits";
        std::vector<fs::path> own;
        for (int d = 1; d <= k.discs; ++d)
            for (int t = 1; t <= 6; ++t) {
                auto tags = compilation_tags("Summer Hits", t, "2001");
                if (k.discs > 1) tags.emplace_back("disc", fmt::format("{}/{}", d, k.discs));
                const auto name = fmt::format("{}-{:02}", d, t);
                lib.music.flac(hits, name, std::move(tags));
                own.push_back(lib.music.root / hits / (name + ".flac"));
            }
        const std::size_t size = own.size();
        if (!k.bonus)
            for (int t = 1; t <= 5; ++t) {
                auto tags = track_tags("Summer Hits", "Solo Singer", "Solo Singer", t);
                tags.emplace_back("date", "2001");
                lib.music.flac("Solo Singer/Summer Hits", fmt::format("t{}", t), std::move(tags));
            }
        lib.music.settle();
        ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        if (k.bonus) {
            for (int t = 1; t <= 3; ++t)
                lib.music.flac("Various Artists/Summer Hits Bonus", fmt::format("b{}", t),
                               compilation_tags("Summer Hits", t, "2001"));
            lib.music.settle();
            ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        }
        auto expected = tiles(lib.rig);
        ASSERT_EQ(expected.size(), 2u) << ::testing::PrintToString(expected);
        std::string compilation, other;
        for (const auto& [id, tile] : expected)
            (std::get<3>(tile) == static_cast<std::int64_t>(size) ? compilation : other) = id;
        ASSERT_FALSE(compilation.empty() || other.empty()) << ::testing::PrintToString(expected);
        if (!k.bonus) {
            auto edited = lib.rig.call("local_library_update_album",
                                       core::Json{{"id", other}, {"albumArtist", "Various Artists"}});
            ASSERT_TRUE(edited.ok) << edited.text();
            std::get<1>(expected[other]) = "Various Artists";
            EXPECT_EQ(tiles(lib.rig), expected) << "after the edit";
            EXPECT_EQ(shared_keys(lib.rig), std::vector<std::string>{}) << "after the edit";
        }
        EXPECT_EQ(expected.at(compilation),
                  (Tile{"Summer Hits", "Various Artists", 2001, static_cast<std::int64_t>(size), size, "-"}));

        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round == 1 ? "a file of each disc saved" : "every file saved");
            for (std::size_t i = 0; i < own.size(); ++i) {
                if (round == 1 && i % 6 != 0) continue;
                ASSERT_NO_FATAL_FAILURE(touch(own[i], round));
            }
            if (k.bonus && round == 2) {
                ASSERT_NO_FATAL_FAILURE(touch(lib.music.root / "Various Artists/Summer Hits Bonus/b3.flac",
                                              round, {"--remove-tag=ALBUM", "--set-tag=ALBUM=Winter Hits"}));
                std::get<3>(expected[other]) = 2;
                std::get<4>(expected[other]) = 2u;
            }
            ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
            auto now = tiles(lib.rig);
            if (k.bonus && round == 2) {
                const auto winter = std::ranges::find_if(
                    now, [](const auto& t) { return std::get<0>(t.second) == "Winter Hits"; });
                ASSERT_NE(winter, now.end()) << ::testing::PrintToString(now);
                EXPECT_EQ(winter->second, (Tile{"Winter Hits", "Various Artists", 2001, 1, 1u, "-"}));
                now.erase(winter);
            }
            EXPECT_EQ(now, expected);
            EXPECT_EQ(shared_keys(lib.rig), std::vector<std::string>{});
        }
    }
}

// A 2.5 s FLAC replaced in place by a 0.75 s re-encode at another rate,
// tags kept: once scanned, or once its album is re-read, the album answers
// the new file's length with its rate.
TEST(IntegrationLibraryScanAlbums, AFileReplacedInPlaceAnswersItsNewLength) {
    for (const bool reread : {false, true}) {
        SCOPED_TRACE(reread ? "re-read album" : "scan");
        Library lib;
        ASSERT_NO_FATAL_FAILURE(lib.rig.boot());
        const auto tags = track_tags("Replaced", "Band", "Band", 1);
        auto spec = test::short_flac();
        spec.seconds = 2.5;
        spec.sample_rate = 88200;
        lib.music.flac("Replaced", "01", tags, spec);
        lib.music.settle();
        ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        const auto id = tile_id(lib.rig, "Replaced");
        // The album's length in milliseconds and its track's rate.
        auto length = [&]() -> std::pair<std::int64_t, std::int64_t> {
            auto detail = lib.rig.call("local_library_get_album", core::Json{{"id", id}});
            EXPECT_TRUE(detail.ok) << detail.text();
            if (!detail.ok || detail.value["tracks"].size() != 1u) {
                ADD_FAILURE() << "not one track: " << detail.value.dump();
                return {};
            }
            return {detail.value["album"]["total_duration"].get<std::int64_t>(),
                    detail.value["tracks"][0]["sample_rate"].get<std::int64_t>()};
        };
        ASSERT_EQ(length(), (std::pair<std::int64_t, std::int64_t>{2500, 88200}));

        spec.seconds = 0.75;
        spec.sample_rate = 96000;
        lib.music.flac("Replaced", "01", tags, spec);
        if (reread) {
            auto r = lib.rig.call("local_library_reread_album", core::Json{{"id", id}});
            ASSERT_TRUE(r.ok) << r.text();
        } else {
            ASSERT_NO_FATAL_FAILURE(scan(lib.rig, lib.music.root));
        }
        EXPECT_EQ(length(), (std::pair<std::int64_t, std::int64_t>{750, 96000}));
    }
}

}  // namespace
}  // namespace velmora::app
