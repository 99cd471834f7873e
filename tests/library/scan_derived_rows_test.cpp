// The rows the catalog derives from its tracks and albums (the track list's
// order, the album grid and their counted blocks) equal a recomputation from
// scratch after a scan, whose batches hold them back to their ends, and after
// the writes that keep them by trigger: an edit, a relink and a compilation
// merge.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/db/album_grid.hpp"
#include "engine/db/catalog_additions.hpp"
#include "engine/db/track_order.hpp"
#include "engine/identity/album_edits.hpp"
#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

struct Library {
    test::ArtworkWiring wiring;
    test::CoreRig rig{test::CoreRig::short_timings(), wiring.services(), &wiring.artwork};
    test::QuietScan scanning{rig.core, rig.events};
    fs::path music = fs::canonical(rig.env.root()) / "Music";

    void rescan() {
        auto r = scanning.run.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        if (!r) throw std::runtime_error("scan failed: " + r.error().message);
        scanning.run.join_background_passes();
    }
    const engine::db::LocalLibrary& lib() { return (*rig.core.ensure_local_core())->library(); }
    std::string text(const std::string& sql) {
        auto v = lib().write_conn()->query_value(sql);
        if (!v) throw std::runtime_error(v.error().message);
        return *v && std::holds_alternative<std::string>(**v) ? std::get<std::string>(**v) : "";
    }
    std::int64_t count(const std::string& sql) { return *lib().write_conn()->query_int(sql); }
    // The grid's and the order's rows, and whether each block's kept count
    // equals the rows it spans.
    std::string derived() {
        return text(
                   "SELECT COALESCE(group_concat(r, ' '), '') FROM (SELECT album_id || ':' || artist_sort || "
                   "':' "
                   "|| COALESCE(sort_title, '~') AS r FROM album_grid ORDER BY album_id)") +
               "\n" +
               text(
                   "SELECT COALESCE(group_concat(r, ' '), '') FROM (SELECT track_id || ':' || k1 || ':' || "
                   "k2 "
                   "|| ':' || k3 || ':' || k4 || ':' || k5 AS r FROM track_order ORDER BY track_id)") +
               "\n" +
               text(
                   "SELECT 'grid blocks ' || ((SELECT SUM(n) FROM album_grid_block) = (SELECT COUNT(*) FROM "
                   "album_grid)) || ' order blocks ' || ((SELECT SUM(n) FROM track_order_block) = (SELECT "
                   "COUNT(*) FROM track_order))");
    }
    void expect_derived_rows_recomputed(const std::string& step) {
        const std::string stored = derived();
        {
            auto w = lib().write_conn();
            ASSERT_TRUE(engine::db::rebuild_album_grid(*w)) << step;
            ASSERT_TRUE(engine::db::rebuild_track_order(*w)) << step;
        }
        EXPECT_EQ(stored, derived()) << step;
        EXPECT_NE(stored.find("grid blocks 1 order blocks 1"), std::string::npos) << step << "\n" << stored;
    }
};

void add_track(const fs::path& folder, int t, const std::string& album, const std::string& artist) {
    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    spec.tags = {{"title", fmt::format("{} {}", album, t)},
                 {"artist", artist},
                 {"album", album},
                 {"track", std::to_string(t)}};
    auto file = velmora::test::make_audio(folder, fmt::format("t{}", t), spec);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(IntegrationScanDerivedRows, RowsEqualARecomputationAfterAScanAnEditARelinkAndACompilationMerge) {
    Library s;
    // The program's catalog writes set the derived tables up before any scan.
    ASSERT_TRUE(engine::db::apply_catalog_schema_additions(*s.lib().write_conn()));
    test::make_settled_albums(s.music, 3, 3, [](int) { return velmora::test::AudioFormat::Flac; });
    test::add_two_disc_album(s.music / "Box");
    // One album folder, three performers and no album artist: merged into one compilation.
    for (int t = 1; t <= 3; ++t) add_track(s.music / "Mix", t, "Mix", fmt::format("Guest {}", t));
    s.rescan();
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM tracks"), 16);
    ASSERT_EQ(s.count("SELECT COUNT(DISTINCT album_id) FROM tracks WHERE album_id IN (SELECT id FROM albums "
                      "WHERE title = 'Mix')"),
              1);
    ASSERT_GT(s.count("SELECT COUNT(*) FROM album_grid"), 0);
    s.expect_derived_rows_recomputed("scan");

    {
        auto w = s.lib().write_conn();
        const std::int64_t album = *w->query_int("SELECT id FROM albums WHERE title = 'Record 1'");
        ASSERT_TRUE(engine::identity::write_album_edit(*w, album, {.title = "A Retitled Record"}, "T"));
    }
    s.expect_derived_rows_recomputed("edit");

    const std::string of_folder =
        "SELECT COALESCE(group_concat(t.id, ' '), '') FROM (SELECT t.id FROM tracks t JOIN files f ON f.id = "
        "t.file_id WHERE f.absolute_path LIKE '%/{}/%' ORDER BY t.id) t";
    const std::string before = s.text(fmt::format(fmt::runtime(of_folder), "Album0"));
    ASSERT_NE(before, "");
    fs::rename(s.music / "Album0", s.music / "Moved0");
    s.rescan();
    // The moved files keep their tracks.
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM tracks WHERE status = 'present'"), 16);
    ASSERT_EQ(s.text(fmt::format(fmt::runtime(of_folder), "Moved0")), before);
    s.expect_derived_rows_recomputed("relink");

    // A compilation met on a rescan: its albums are merged by the pass after the walk.
    for (int t = 1; t <= 3; ++t)
        add_track(s.music / "Later Mix", t, "Later Mix", fmt::format("Visitor {}", t));
    s.rescan();
    ASSERT_EQ(s.count("SELECT COUNT(DISTINCT album_id) FROM tracks WHERE album_id IN (SELECT id FROM albums "
                      "WHERE title = 'Later Mix')"),
              1);
    s.expect_derived_rows_recomputed("compilation merge");
}

}  // namespace
}  // namespace velmora::library
