/*
 * Reopens a test catalog with the services the program itself supplies and checks that artwork
 * repair works when called through the library. The fixture takes over a catalog that is already
 * open, closes it and opens it again on the same config. The test then adds albums without artwork
 * ids and runs the repair passes one after the other. Their order matters, since the split-album
 * pass can only hand on artwork that the first pass has given the parent.
 */
#include <gtest/gtest.h>

#include "../engine_artwork/artwork_test_support.hpp"
#include "app/library_engine_services.hpp"
#include "engine/tags/warn_session.hpp"
#include "support/audio_fixtures.hpp"

namespace velmora::app {
namespace {

namespace art = engine::artwork;

// The catalog opened as the programs open it: through the program's
// library services, with the artwork subsystem's passes among them.
struct ProgramCatalog : art::test::Catalog {
    // Initialised before the constructor body runs, which passes it to the library services.
    art::ArtworkServices artwork{std::make_shared<engine::tags::TagWarningSession>(), io};

    ProgramCatalog() {
        // A copy, taken while the library is still there to be asked; the next line destroys it.
        auto config = lib->config();
        lib.reset();
        auto reopened = engine::db::LocalLibrary::create(config, library_engine_services(artwork));
        // ASSERT cannot be used in a constructor, so a failed open is thrown and fails the test
        // that way.
        if (!reopened) throw std::runtime_error(reopened.error().text());
        lib = std::make_unique<engine::db::LocalLibrary>(std::move(*reopened));
    }
    // The picture is embedded in the audio file only; the album row starts without artwork, which
    // the test confirms before any pass runs.
    std::int64_t album_for(const std::string& dir, std::vector<std::uint8_t> picture) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.picture = std::move(picture);
        auto file = velmora::test::make_audio(music / dir, "01", spec);
        return art::test::add_album_with_track(*this, add_file(file), dir);
    }
};

TEST(IntegrationLibraryEngineServices, ProgramCatalogRepairsMissingArtworkThroughItsPostScanPasses) {
    ProgramCatalog c;
    auto missing = c.album_for("Missing", art::test::noise_jpeg(120, 120));
    auto split_parent = c.album_for("Parent", art::test::noise_jpeg(100, 100));
    // Its second disc, by the same album artist.
    c.exec(
        "INSERT INTO artists (name, sort_name) VALUES ('Band', 'band'); INSERT INTO albums (title, "
        "sort_title, "
        "album_artist_id, created_at, updated_at) VALUES ('Parent (Disc 2)', 'Parent (Disc 2)', (SELECT id "
        "FROM artists), '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'); UPDATE albums SET "
        "album_artist_id = (SELECT id FROM artists) WHERE id = " +
        std::to_string(split_parent));
    // Without this starting point, the ids found later could not be credited to the passes.
    ASSERT_EQ(c.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NOT NULL"), 0);

    auto p = c.lib->run_post_path_repair_artwork_pass();
    ASSERT_TRUE(p) << p.error().text();
    // Only the two albums with a file have something to extract; the second disc has no track.
    EXPECT_EQ(p->extracted, 2u);
    EXPECT_EQ(art::test::one(
                  c, "SELECT w.source FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE a.id = " +
                         std::to_string(missing)),
              "embedded");

    auto s = c.lib->repair_split_album_artwork();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->repaired, 1u);
    // Here count serves to read one number, the artwork id, so equal values mean both discs share
    // one artwork row.
    EXPECT_EQ(c.count("SELECT artwork_id FROM albums WHERE title = 'Parent (Disc 2)'"),
              c.count("SELECT artwork_id FROM albums WHERE id = " + std::to_string(split_parent)));

    auto counts = c.lib->artwork_source_counts();
    ASSERT_TRUE(counts) << counts.error().text();
    // The two albums with tracks, both from their files' embedded pictures.
    EXPECT_EQ(counts->embedded, 2u);
    // The second disc has artwork by now but no tracks, and it appears in none of these counts.
    EXPECT_EQ(counts->folder + counts->url_only + counts->none, 0u);
    // The identity passes stay registered beside the artwork ones.
    EXPECT_TRUE(c.lib->dedupe_albums());
}

}  // namespace
}  // namespace velmora::app
