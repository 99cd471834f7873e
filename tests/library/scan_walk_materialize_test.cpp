// A folder whose tags are read becomes an album while the walk goes on
// through the rest of the library, once the walk has listed it in full: a
// folder the walk's batches cut in two waits for its last file, so that the
// album artist its files vote for is the one all of them give.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>

#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora::library {
namespace {

velmora::test::AudioSpec tagged(const std::string& album, const std::string& artist, int track) {
    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    spec.tags = {{"title", "Song " + std::to_string(track)},
                 {"artist", artist},
                 {"album", album},
                 {"track", std::to_string(track)}};
    return spec;
}

// `n` copies of one tagged file in `dir`, named `stem`000 on.
void copies(const fs::path& dir, const std::string& stem, int n, const velmora::test::AudioSpec& spec) {
    const auto first = velmora::test::make_audio(dir, stem + "000", spec);
    for (int i = 1; i < n; ++i)
        fs::copy_file(first, dir / fmt::format("{}{:03}{}", stem, i, first.extension().string()));
}

// A library scanned through a walk whose listing of `held` waits, before it
// reads the disk, until `until` holds for the catalog (or a bound only a
// hang reaches); `held_saw` tells whether it did.
struct HeldWalk {
    test::ArtworkWiring wiring;
    test::CoreRig rig;
    test::NoConfiguredSources sources;
    test::RecordingProgress progress;
    fs::path music;
    fs::path held;
    std::function<bool(engine::db::Database&)> until;
    std::shared_ptr<std::atomic<int>> held_saw = std::make_shared<std::atomic<int>>(-1);
    std::unique_ptr<ScanRun> scan;

    HeldWalk()
        : rig(test::CoreRig::short_timings(), wiring.services(), &wiring.artwork),
          music(fs::canonical(rig.env.root()) / "Music") {}

    const engine::db::LocalLibrary& lib() { return (*rig.core.ensure_local_core())->library(); }

    void run() {
        for (const auto& e : fs::recursive_directory_iterator(music))
            if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
        ScanRunTimings t = test::quick_scan_timings();
        const auto* library = &lib();
        t.walk_io.read_dir = [this, library](const fs::path& dir, const std::string& label) {
            if (dir == held)
                held_saw->store(test::eventually([&] { return until(*library->read_conn()); }, 60s) ? 1 : 0);
            return engine::scanner::read_dir_body(dir, label);
        };
        scan = std::make_unique<ScanRun>(
            ScanRun::Collaborators{
                .core = rig.core, .sources = sources, .progress = progress, .events = &rig.events},
            t);
        auto r = scan->scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        ASSERT_TRUE(r) << r.error().message;
        scan->join_background_passes();
    }
};

std::int64_t count(engine::db::Database& db, const std::string& sql) {
    auto n = db.query_int(sql);
    return n ? *n : -1;
}

TEST(IntegrationWalkMaterialize, AFolderListedInFullIsAnAlbumBeforeTheWalkEnds) {
    HeldWalk s;
    // A full walk batch in one folder, then a folder below it whose listing
    // waits for the first folder's album.
    copies(s.music / "Early", "a", 100, tagged("Early Album", "Early Band", 1));
    velmora::test::make_audio(s.music / "Early" / "Later", "z", tagged("Late Album", "Late Band", 1));
    s.held = s.music / "Early" / "Later";
    s.until = [](engine::db::Database& db) {
        return count(db, "SELECT COUNT(*) FROM albums WHERE title = 'Early Album'") == 1;
    };
    s.run();
    EXPECT_EQ(*s.held_saw, 1);
    auto db = s.lib().read_conn();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM albums WHERE title IN ('Early Album', 'Late Album')"), 2);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM files WHERE status = 'present'"), 101);
}

TEST(IntegrationWalkMaterialize, AFolderTheWalkBatchesCutInTwoWaitsForItsLastFile) {
    HeldWalk s;
    // 98 files, then a folder of five whose first two end the walk's first
    // batch: two by one artist, three by another, no album artist.
    copies(s.music, "f", 98, tagged("Filler", "Filler Band", 1));
    for (int t = 1; t <= 5; ++t)
        velmora::test::make_audio(s.music / "Split", "s" + std::to_string(t),
                                  tagged("Split", t <= 2 ? "Few" : "Most", t));
    velmora::test::make_audio(s.music / "Split" / "Deeper", "d", tagged("Deeper", "Other", 1));
    // The listing below waits while the first two are read and the batch
    // before them becomes an album; the last three are not committed yet.
    s.held = s.music / "Split" / "Deeper";
    s.until = [](engine::db::Database& db) {
        return count(db, "SELECT COUNT(*) FROM albums WHERE title = 'Filler'") == 1 &&
               count(db,
                     "SELECT COUNT(*) FROM scan_jobs j JOIN files f ON f.id = j.file_id WHERE j.job_type = "
                     "'read_tags' AND j.status IN ('pending', 'running') AND f.absolute_path LIKE "
                     "'%/Split/s%'") == 0;
    };
    s.run();
    EXPECT_EQ(*s.held_saw, 1);
    auto db = s.lib().read_conn();
    // One album of five, under the artist most of them name.
    EXPECT_EQ(
        count(*db,
              "SELECT COUNT(*) FROM tracks t JOIN albums a ON a.id = t.album_id JOIN artists ar ON ar.id = "
              "a.album_artist_id WHERE a.title = 'Split' AND ar.name = 'Most'"),
        5);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM albums WHERE title = 'Split'"), 1);
}

}  // namespace
}  // namespace velmora::library
