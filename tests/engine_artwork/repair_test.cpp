/*
 * Builds a catalog from short generated audio files and hand-written SQL rows, runs the artwork
 * repair on it and reads the outcome back with SQL. The repair has three steps: giving split disc
 * rows the cover of their parent album, clearing cover URLs that local art replaces, and an
 * extraction pass over albums still without artwork. The steps work on the same rows, so the order
 * of calls in a test decides which albums are left for the pass. The pass also records its outcome
 * in library_meta, and a later call skips when its candidates are unchanged.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "artwork_test_support.hpp"
#include "engine/artwork/artwork_services.hpp"
#include "engine/artwork/local_pass.hpp"
#include "engine/artwork/repair.hpp"
#include "engine/tags/warn_session.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::engine::artwork::test {
namespace {

namespace fs = std::filesystem;

struct RepairCatalog : Catalog {
    std::shared_ptr<tags::TagWarningSession> warnings = std::make_shared<tags::TagWarningSession>();
    // Members are initialised in declaration order: this one uses warnings, and repair takes this
    // one, so neither may move above what it needs. The base, which holds lib and io, is built
    // before them all.
    AlbumArtwork artwork{*lib, warnings, io, short_timings()};
    ArtworkRepair repair{artwork};

    static ArtworkTimings short_timings() {
        ArtworkTimings t;
        // A pause of zero length is still counted in the result, so tests can check pauses without
        // sleeping.
        t.repair_chunk_pause = std::chrono::milliseconds(0);
        return t;
    }
    // Writes a real file 01.flac under music/dir and returns the id of an album titled dir that
    // holds it. With nullopt the file carries no embedded picture, which makes an album without
    // local art.
    std::int64_t album_for(const std::string& dir, std::optional<std::vector<std::uint8_t>> picture) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.picture = std::move(picture);
        auto file = velmora::test::make_audio(music / dir, "01", spec);
        return add_album_with_track(*this, add_file(file), dir);
    }
    // One string per album, in id order so that two snapshots compare directly. COALESCE is needed
    // because a NULL joined with || would turn the whole string into NULL.
    std::vector<std::string> snapshot() const {
        return strings(
            "SELECT id || '|' || title || '|' || COALESCE(artwork_id, '-') || '|' || COALESCE(cover_art_url, "
            "'-') "
            "|| '|' || COALESCE(cover_art_thumb_hash, '-') || '|' || COALESCE(album_artist_id, '-') FROM "
            "albums "
            "ORDER BY id");
    }
};

// A scan's repair looks only at the albums of the folders it scanned.
TEST(IntegrationArtworkRepair, ScopedCoverUrlRepairLeavesAlbumsOutsideItsScope) {
    RepairCatalog c;
    c.exec(
        "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('folder', 'image/jpeg', '/x', '" +
        std::string(64, '2') + "')");
    std::vector<std::int64_t> albums;
    for (auto name : {"One", "Two", "Three"}) {
        albums.push_back(c.album_for(name, std::nullopt));
        c.exec(
            "UPDATE albums SET artwork_id = (SELECT id FROM artwork), cover_art_url = 'https://img.example/" +
            std::string(name) + ".jpg' WHERE id = " + std::to_string(albums.back()));
    }
    // Album Two is in the same state as the others and is left out of the list, so its surviving
    // URL shows that the scope was respected.
    auto u = c.repair.clear_stale_cover_urls(std::vector<std::int64_t>{albums[0], albums[2]});
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->repaired, 2u);
    EXPECT_EQ(c.strings("SELECT title FROM albums WHERE cover_art_url IS NOT NULL"),
              std::vector<std::string>{"Two"});
}

TEST(IntegrationArtworkRepair, SeededCatalogIsRepairedAndRepairsAreIdempotent) {
    RepairCatalog c;
    // Embedded art never extracted.
    auto missing = c.album_for("Missing", noise_jpeg(120, 120));
    // Local art plus a stale enrichment URL.
    auto stale = c.album_for("Stale", noise_jpeg(100, 100));
    // This is the only artwork row at this point, which lets the update below select its id
    // without a condition.
    c.exec(
        "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('embedded', 'image/jpeg', '/x', '" +
        std::string(64, '1') + "')");
    c.exec(
        "UPDATE albums SET artwork_id = (SELECT id FROM artwork), cover_art_thumb_hash = '1111111111111111', "
        "cover_art_url = 'https://img.example/stale.jpg' WHERE id = " +
        std::to_string(stale));
    // An enrichment URL and no artwork row, but a picture in the file.
    auto remote = c.album_for("Remote", noise_jpeg(90, 90));
    c.exec("UPDATE albums SET cover_art_url = 'https://img.example/r.jpg' WHERE id = " +
           std::to_string(remote));
    // No art anywhere: keeps its URL.
    auto bare = c.album_for("Bare", std::nullopt);
    c.exec("UPDATE albums SET cover_art_url = 'https://img.example/b.jpg' WHERE id = " +
           std::to_string(bare));
    // A disc row of the stale album without art, by the same album artist.
    c.exec(
        "INSERT INTO artists (name, sort_name) VALUES ('Band', 'band'); INSERT INTO albums (title, "
        "sort_title, "
        "album_artist_id, created_at, updated_at) VALUES ('Stale (Disc 2)', 'Stale (Disc 2)', (SELECT id "
        "FROM "
        "artists), '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'); UPDATE albums SET "
        "album_artist_id = (SELECT id FROM artists) WHERE id = " +
        std::to_string(stale));
    // count returns the integer the query yields, here an album id and not a number of rows.
    auto split = c.count("SELECT id FROM albums WHERE title = 'Stale (Disc 2)'");

    // The disc row has no tracks, so its cover can only come from its parent: \"Stale (Disc 2)\"
    // without its suffix is \"Stale\", by the same artist. Run first, this step also keeps the
    // disc row out of the candidates of the pass below.
    auto s = c.repair.repair_split_album_artwork();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->repaired, 1u);
    EXPECT_EQ(c.count("SELECT artwork_id FROM albums WHERE id = " + std::to_string(split)),
              c.count("SELECT artwork_id FROM albums WHERE id = " + std::to_string(stale)));

    auto u = c.repair.clear_stale_cover_urls(std::nullopt);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->repaired, 3u);
    EXPECT_EQ(u->enrichment_overwrites_reverted, 2u);
    // Stale already had an artwork row and Remote gains one from the picture in its file, so both
    // lose their URL. Bare has nothing local to show instead, and clearing its URL would leave it
    // without a cover.
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM albums WHERE cover_art_url IS NOT NULL"), 1);
    EXPECT_EQ(one(c, "SELECT w.source FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE a.id = " +
                         std::to_string(remote)),
              "embedded");

    auto p = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_FALSE(p->skipped);
    // The candidates are Missing and Bare, the two albums still without an artwork row. Missing
    // yields its embedded picture and Bare is counted as having no local art.
    EXPECT_EQ(p->candidates, 2u);
    EXPECT_EQ(p->extracted, 1u);
    EXPECT_EQ(p->skipped_no_local_art, 1u);
    EXPECT_EQ(one(c, "SELECT w.source FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE a.id = " +
                         std::to_string(missing)),
              "embedded");
    EXPECT_EQ(one(c, "SELECT value FROM library_meta WHERE key = 'artwork_post_path_repair_v1'"), "1");
    EXPECT_EQ(
        one(c, "SELECT value FROM library_meta WHERE key = 'artwork_post_path_repair_last_extracted_v1'"),
        "1");

    auto repaired = c.snapshot();
    // The row count catches a second run that inserts duplicate artwork, which a snapshot of the
    // albums alone would not show.
    auto artwork_rows = c.count("SELECT COUNT(*) FROM artwork");
    auto s2 = c.repair.repair_split_album_artwork();
    auto u2 = c.repair.clear_stale_cover_urls(std::nullopt);
    // Missing has its cover now, so Bare is the one candidate left. This call extracts nothing
    // from it, which is what lets the next call skip.
    auto p2 = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(s2 && u2 && p2);
    EXPECT_EQ(s2->repaired, 0u);
    EXPECT_EQ(u2->enrichment_overwrites_reverted, 0u);
    EXPECT_EQ(p2->extracted, 0u);
    EXPECT_EQ(c.snapshot(), repaired);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM artwork"), artwork_rows);
    // A pass that extracted nothing from the candidates left is skipped next
    // time, until the first track of a candidate changes.
    auto p3 = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(p3);
    EXPECT_TRUE(p3->skipped);
    auto bare_track = one(c,
                          "SELECT f.absolute_path FROM files f JOIN tracks t ON t.file_id = f.id "
                          "WHERE t.album_id = " +
                              std::to_string(bare) + " ORDER BY t.id LIMIT 1");
    // The time is moved relative to the file's own and by whole seconds, so the change shows even
    // where timestamps are coarse. The content stays the same, so the pass runs again and still
    // finds no art.
    fs::last_write_time(bare_track, fs::last_write_time(bare_track) + std::chrono::seconds(5));
    auto p4 = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(p4);
    EXPECT_FALSE(p4->skipped);
    EXPECT_EQ(p4->skipped_no_local_art, 1u);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM albums WHERE id = " + std::to_string(bare) +
                      " AND cover_art_url IS NOT NULL"),
              1);
}

// A disc row's parent is an album of its title once SQL's trim has taken
// the spaces off its ends, by the row's own album artist or with a track
// where the row's other discs sit (beside its folder, unless that is the
// source's root): never only another artist's album of the title, however
// many tracks it has. A row without a named artist takes its parent's; one
// the user edited is left as it is.
TEST(IntegrationArtworkRepair, ASplitRowTakesTheArtistOfItsOwnAlbumOfItsTitle) {
    RepairCatalog c;
    // Cover 'a' goes to albums by Named and cover 'b' to those by Fuller, so the hash read back at
    // the end tells which album was taken as parent.
    c.exec(
        "INSERT INTO artists (name, sort_name) VALUES ('Various Artists', 'various artists'), "
        "('Named', 'named'), ('Fuller', 'fuller'); INSERT INTO artwork (source, mime_type, file_path, hash) "
        "VALUES ('folder', 'image/jpeg', '/a', 'a'), ('folder', 'image/jpeg', '/b', 'b')");
    // An album of `tracks` present tracks in `dir` (under the source's root).
    auto album = [&](const std::string& title, const char* artist, int tracks, const std::string& dir,
                     const char* cover = nullptr, bool edited = false) {
        // Values are pasted into the SQL text, so a title or artist name given here must not
        // contain a single quote.
        c.exec(fmt::format(
            "INSERT INTO albums (title, sort_title, album_artist_id, track_count, artwork_id, user_edited, "
            "created_at, updated_at) VALUES ('{0}', '{0}', {1}, {2}, {3}, {4}, '2025-01-01T00:00:00Z', "
            "'2025-01-01T00:00:00Z')",
            title, artist ? fmt::format("(SELECT id FROM artists WHERE name = '{}')", artist) : "NULL",
            tracks, cover ? fmt::format("(SELECT id FROM artwork WHERE hash = '{}')", cover) : "NULL",
            edited ? 1 : 0));
        // The highest id is the album just inserted; the tracks below are attached to it.
        const auto id = c.count("SELECT MAX(id) FROM albums");
        for (int t = 0; t < tracks; ++t) {
            const auto file = c.add_file(c.music / dir / fmt::format("{}.flac", t));
            c.exec(fmt::format(
                "INSERT INTO tracks (file_id, album_id, title, sort_title, created_at, updated_at) VALUES "
                "({}, {}, 't', 't', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                file, id));
        }
    };
    // The folders have nothing in common here, so the match rests on the artist and on trimming
    // the spaces around \"Padded\".
    album("  Padded  ", "Named", 3, "Named/Padded", "a");
    album("Padded (Disc 2)", "Named", 3, "Elsewhere/Padded 2");
    // The disc row has a named artist who owns no \"Pick\", and its folder is beside neither
    // album. It keeps its artist and gets no cover, though two albums carry the title.
    album("Pick", "Named", 2, "Named/Pick", "a");
    album("Pick", "Fuller", 9, "Fuller/Pick", "b");
    album("Pick (Disc 2)", "Various Artists", 4, "Various/Pick 2");
    // The row has no artist, but CD2 sits beside CD1 of Named's album. That beats Fuller's album
    // with 9 tracks against 2, so the row becomes Named with cover 'a'.
    album("Live", "Fuller", 9, "Fuller/Live", "b");
    album("Live", "Named", 2, "Named/Live/CD1", "a");
    album("Live (Disc 2)", nullptr, 5, "Named/Live/CD2");
    // The folders are laid out as for \"Live\", so the user_edited flag is the one thing that
    // keeps this row from being changed.
    album("Kept", "Named", 2, "Named/Kept/CD1", "a");
    album("Kept (Disc 2)", nullptr, 2, "Named/Kept/CD2", nullptr, true);
    // Both folders lie directly under the source's root. Sharing the root says nothing about
    // belonging together, so no parent is found.
    album("Flat", "Named", 2, "Flat 1", "a");
    album("Flat (Disc 2)", nullptr, 2, "Flat 2");
    // The trim works on the ends only. The double space inside the first title stays, the titles
    // differ, and the neighbouring folders do not help.
    album("Inner  Gap", "Named", 5, "Named/Inner Gap");
    album("Inner Gap (Disc 2)", nullptr, 5, "Named/Inner Gap 2");
    // Two disc rows without a plain \"Only\" album: neither serves as the other's parent.
    album("Only (Disc 2)", nullptr, 1, "Only/2");
    album("Only (Disc 3)", nullptr, 1, "Only/3");

    auto s = c.repair.repair_split_album_artwork();
    ASSERT_TRUE(s) << s.error().text();
    // Only \"Live (Disc 2)\" changes its artist; \"Padded (Disc 2)\" was Named's from the start
    // and gains just the cover.
    EXPECT_EQ(s->va_relabeled, 1u);
    EXPECT_EQ(
        c.strings("SELECT a.title || '=' || COALESCE(ar.name, '-') || ' ' || COALESCE(w.hash, '-') FROM "
                  "albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id LEFT JOIN artwork w ON "
                  "w.id = a.artwork_id WHERE a.title LIKE '%(Disc %' ORDER BY a.id"),
        (std::vector<std::string>{"Padded (Disc 2)=Named a", "Pick (Disc 2)=Various Artists -",
                                  "Live (Disc 2)=Named a", "Kept (Disc 2)=- -", "Flat (Disc 2)=- -",
                                  "Inner Gap (Disc 2)=- -", "Only (Disc 2)=- -", "Only (Disc 3)=- -"}));
}

// The pause between chunks gives a page read the catalog: taken while one
// presses (or when nobody says), never while nobody reads.
TEST(IntegrationArtworkRepair, ThePassPausesBetweenChunksOnlyWhileAPageReadPresses) {
    struct Case {
        const char* name;
        // An empty function stands for a caller that does not say whether anyone reads; the pass
        // then pauses as if someone did.
        std::function<bool()> reads_press;
        std::uint32_t pauses;
    };
    for (const auto& k : {Case{"nobody reads", [] { return false; }, 0},
                          Case{"a page reads", [] { return true; }, 3}, Case{"not told", {}, 3}}) {
        SCOPED_TRACE(k.name);
        // Each case needs its own catalog: a pass that extracted nothing would make the next one
        // over the same albums skip.
        RepairCatalog c;
        for (const char* dir : {"A", "B", "C"}) c.album_for(dir, std::nullopt);
        auto t = RepairCatalog::short_timings();
        // With one album per chunk, three albums make three chunks. The expected 3 pauses mean one
        // for each chunk, not just for the two gaps between them.
        t.repair_chunk = 1;
        AlbumArtwork art{*c.lib, c.warnings, c.io, t};
        auto r = ArtworkRepair(art).post_path_repair_artwork_pass(k.reads_press);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->skipped_no_local_art, 3u);
        EXPECT_EQ(r->pauses, k.pauses);
    }
}

TEST(IntegrationArtworkRepair, UnchangedCandidateSetSkipsTheSecondPass) {
    RepairCatalog c;
    // Captured events are shared between tests, so they are cleared for the count of 1 below to
    // belong to this pass. The catalog has no albums, yet the first pass still runs to its end.
    velmora::test::Events::clear();
    auto first = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->skipped);
    EXPECT_EQ(velmora::test::Events::matching("post-path-repair extraction pass complete").size(), 1u);
    auto second = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->skipped);

    // An empty list is a scope without albums, unlike nullopt, which sets no scope. It must
    // succeed with zero counts.
    auto empty = c.repair.clear_stale_cover_urls(std::vector<std::int64_t>{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->repaired + empty->enrichment_overwrites_reverted, 0u);
}

// A file found without local art is not read again while it and its folder
// stay as they were; a cover put next to it, or a picture written into it,
// is found by the next probe.
TEST(IntegrationArtworkRepair, RememberedAbsenceNeverHidesNewArt) {
    RepairCatalog c;
    auto bare = c.album_for("Bare", std::nullopt);
    auto later = c.album_for("Later", std::nullopt);
    const auto bare_file = c.music / "Bare" / "01.flac";
    const auto later_file = c.music / "Later" / "01.flac";
    // Guards the hand-built path: with a wrong file name the probes below would find no art for
    // the wrong reason.
    ASSERT_TRUE(fs::exists(bare_file));
    // This probe does the looking and records the absence; the next line only asks for what was
    // recorded, so the order matters.
    EXPECT_FALSE(has_local_art_source(c.artwork, bare_file));
    EXPECT_TRUE(known_without_local_art(c.artwork, bare_file));
    EXPECT_FALSE(has_local_art_source(c.artwork, later_file));
    // An AlbumArtwork copy (as the extraction handler keeps) shares what was found.
    const AlbumArtwork copy = c.artwork;
    EXPECT_TRUE(known_without_local_art(copy, bare_file));

    // The audio file is untouched here. The new cover changes its folder, and that alone must make
    // the remembered absence invalid.
    write_bytes(c.music / "Bare" / "cover.jpg", noise_jpeg(40, 40));
    EXPECT_FALSE(known_without_local_art(c.artwork, bare_file));
    EXPECT_TRUE(has_local_art_source(c.artwork, bare_file));

    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    spec.picture = noise_jpeg(50, 50);
    // Writes over the same 01.flac, so this time the file itself changes under an absence already
    // recorded.
    velmora::test::make_audio(c.music / "Later", "01", spec);
    EXPECT_FALSE(known_without_local_art(c.artwork, later_file));
    // The extraction reads embedded pictures; the local-art pass stores a sidecar.
    auto r = c.repair.post_path_repair_artwork_pass();
    // Both albums lack artwork, but only Later has an embedded picture. Bare's cover.jpg is left
    // for the call below.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->extracted, 1u);
    EXPECT_EQ(
        c.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL AND id = " + std::to_string(later)),
        1);
    auto sidecar = apply_local_artwork_for_album(c.artwork, bare);
    ASSERT_TRUE(sidecar) << sidecar.error().text();
    EXPECT_TRUE(*sidecar);
}

TEST(IntegrationArtworkRepair, MissingFirstTrackFileCountsAsMissingPath) {
    RepairCatalog c;
    auto gone = c.album_for("Gone", std::nullopt);
    // Only the folder on disk goes; the album, track and file rows stay, so the album is still a
    // candidate whose path leads nowhere.
    fs::remove_all(c.music / "Gone");
    auto p = c.repair.post_path_repair_artwork_pass();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->skipped_missing_path, 1u);
    EXPECT_EQ(c.count("SELECT artwork_id IS NULL FROM albums WHERE id = " + std::to_string(gone)), 1);
}

}  // namespace
}  // namespace velmora::engine::artwork::test
