// The post-path extraction after a scan reads no candidate while nothing
// that could give an album without local art a cover was written since it
// last found nothing to extract; any such write, or a file of such an album
// that changed, makes it read them again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

// The post-path pass's reports, the last one kept.
struct PassReports {
    int calls = 0;
    std::optional<engine::db::PostPathRepairReport> last;
};

engine::db::LibraryServices reporting(engine::db::LibraryServices s, std::shared_ptr<PassReports> seen) {
    s.passes.post_path_repair_artwork_pass = [inner = s.passes.post_path_repair_artwork_pass,
                                              seen](auto&&... args) {
        auto r = inner(std::forward<decltype(args)>(args)...);
        ++seen->calls;
        seen->last = r ? std::optional(*r) : std::nullopt;
        return r;
    };
    return s;
}

// Two scanned albums of two FLAC files without pictures, and one whose
// files hold a picture.
struct ArtLibrary {
    test::ArtworkWiring wiring;
    std::shared_ptr<PassReports> reports = std::make_shared<PassReports>();
    test::CoreRig rig{test::CoreRig::short_timings(), reporting(wiring.services(), reports), &wiring.artwork};
    test::QuietScan scanning{rig.core, rig.events};
    fs::path music = fs::canonical(rig.env.root()) / "Music";

    ArtLibrary() {
        test::make_settled_albums(music, 2, 2, [](int) { return velmora::test::AudioFormat::Flac; });
        for (int t = 1; t <= 2; ++t) write_track("Pictured", "Shown", "Band P", t, picture());
        rescan();
        // The first scan's pass extracts what the walk left; the next finds
        // nothing and settles.
        bump();
        rescan();
    }
    std::vector<std::uint8_t> picture(int side = 48) {
        return velmora::test::read_bytes(
            velmora::test::make_jpeg(rig.env.root(), "pic" + std::to_string(side), side, side));
    }
    fs::path write_track(const std::string& dir, const std::string& album, const std::string& artist,
                         int track, std::optional<std::vector<std::uint8_t>> pic) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.picture = std::move(pic);
        spec.tags = {{"title", "Song " + std::to_string(track)},
                     {"artist", artist},
                     {"album", album},
                     {"track", std::to_string(track)}};
        return velmora::test::make_audio(music / dir, "t" + std::to_string(track), spec);
    }
    void rescan() {
        const int before = reports->calls;
        auto r = scanning.run.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        if (!r) throw std::runtime_error("scan failed: " + r.error().message);
        scanning.run.join_background_passes();
        if (reports->calls != before + 1 || !reports->last)
            throw std::runtime_error("the post-path pass did not run once and end well");
    }
    const engine::db::LocalLibrary& lib() { return (*rig.core.ensure_local_core())->library(); }
    void exec(const std::string& sql) {
        auto n = lib().write_conn()->execute(sql);
        if (!n) throw std::runtime_error(sql + ": " + n.error().message);
        if (*n < 1) throw std::runtime_error(sql + ": no row changed");
    }
    // A write the catalog generation sees and the artwork generation does
    // not: the next scan runs its passes.
    void bump() {
        exec("UPDATE albums SET track_count = track_count + 1 WHERE id = (SELECT MAX(id) FROM albums)");
    }
    std::int64_t count(const std::string& sql) { return *lib().read_conn()->query_int(sql); }
    // The album of `title`'s track of `number` (its first track is 1).
    std::string track_of(const std::string& title, int number) {
        return fmt::format(
            "(SELECT t.id FROM tracks t JOIN albums a ON a.id = t.album_id WHERE a.title = '{}' AND "
            "t.track_number = {})",
            title, number);
    }
    std::int64_t embedded(const std::string& title) {
        return count(
            "SELECT COUNT(*) FROM albums a JOIN artwork w ON w.id = a.artwork_id WHERE w.source = 'embedded' "
            "AND a.title = '" +
            title + "'");
    }
};

TEST(IntegrationPostPathArtworkGate, OnlyWritesThatCouldGiveAnAlbumWithoutArtACoverMakeItReadAgain) {
    ArtLibrary s;
    ASSERT_EQ(s.embedded("Shown"), 1);
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM albums WHERE artwork_id IS NULL"), 2);
    struct Case {
        const char* what;
        std::string sql;
        bool reads;
        std::uint32_t extracts = 0;
        // Dropped first: a table rebuilt by an upgrade loses its triggers.
        const char* lost_trigger = nullptr;
    };
    const std::vector<Case> cases = {
        {"album counts recomputed",
         "UPDATE albums SET track_count = track_count + 1 WHERE title = 'Record 0'", false},
        {"track retitled", "UPDATE tracks SET title = 'Edited' WHERE id = " + s.track_of("Record 0", 1),
         false},
        {"later track's file changed",
         "UPDATE files SET modified_at = 'x', size_bytes = size_bytes + 1 WHERE id = (SELECT file_id FROM "
         "tracks "
         "WHERE id = " +
             s.track_of("Record 0", 2) + ")",
         false},
        {"first track's file of an album with art changed",
         "UPDATE files SET modified_at = 'x' WHERE id = (SELECT file_id FROM tracks WHERE id = " +
             s.track_of("Shown", 1) + ")",
         false},
        {"first track's file changed",
         "UPDATE files SET modified_at = 'x' WHERE id = (SELECT file_id FROM tracks WHERE id = " +
             s.track_of("Record 0", 1) + ")",
         true},
        {"track renumbered", "UPDATE tracks SET track_number = 9 WHERE id = " + s.track_of("Record 1", 1),
         true},
        {"track gone", "UPDATE tracks SET status = 'missing' WHERE id = " + s.track_of("Record 1", 2), true},
        {"artwork row added",
         "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('external', 'image/jpeg', "
         "'/nowhere/cover.jpg', 'feedface')",
         true},
        {"album's artwork cleared", "UPDATE albums SET artwork_id = NULL WHERE title = 'Shown'", true, 1},
        {"album's artwork cleared while its trigger was lost",
         "UPDATE albums SET artwork_id = NULL WHERE title = 'Shown'", true, 1,
         "trg_artwork_generation_albums_artwork"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lost_trigger) {
            ASSERT_TRUE(s.lib().write_conn()->execute_batch(fmt::format("DROP TRIGGER {}", c.lost_trigger)));
        }
        s.exec(c.sql);
        s.rescan();
        EXPECT_EQ(s.reports->last->artwork_unchanged, !c.reads);
        EXPECT_EQ(s.reports->last->extracted, c.extracts);
        // A pass that extracted reads once more; one that found nothing
        // settles, and the next scan's pass reads nothing.
        if (c.extracts) {
            s.bump();
            s.rescan();
            EXPECT_FALSE(s.reports->last->artwork_unchanged);
            EXPECT_EQ(s.reports->last->extracted, 0u);
        }
        s.bump();
        s.rescan();
        EXPECT_TRUE(s.reports->last->artwork_unchanged);
    }
}

TEST(IntegrationPostPathArtworkGate, AnAlbumThatCanHaveACoverAgainGetsIt) {
    ArtLibrary s;
    ASSERT_TRUE(s.reports->last->artwork_unchanged);
    // Its first track's file gained a picture.
    s.write_track("Album0", "Record 0", "Band 0", 1, s.picture(40));
    s.rescan();
    EXPECT_FALSE(s.reports->last->artwork_unchanged);
    EXPECT_EQ(s.embedded("Record 0"), 1);

    // Its artwork row went: the picture in its file is taken again.
    s.bump();
    s.rescan();
    ASSERT_TRUE(s.reports->last->artwork_unchanged);
    s.exec("DELETE FROM artwork WHERE id = (SELECT artwork_id FROM albums WHERE title = 'Shown')");
    ASSERT_EQ(s.embedded("Shown"), 0);
    s.rescan();
    EXPECT_FALSE(s.reports->last->artwork_unchanged);
    EXPECT_EQ(s.reports->last->extracted, 1u);
    EXPECT_EQ(s.embedded("Shown"), 1);
}

}  // namespace
}  // namespace velmora::library
