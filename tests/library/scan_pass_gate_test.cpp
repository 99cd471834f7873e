// A rescan of an unchanged library: the whole-catalog passes after it are
// skipped over a catalog that no write changed since they last ran to their
// end, and run again after any write to what they read, whichever connection
// made it; the source's stored directory tree is kept, not captured again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/db/catalog_additions.hpp"
#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

// The orphan clean-up, the last pass, counted; it can be told to fail once.
class CountingCatalog : public test::IdlePostScanCatalog {
  public:
    enum class Fault { None, Throws, Fails };
    int cleanups = 0;
    Fault next = Fault::None;
    // Run once inside the next clean-up: a write made while the passes run.
    std::function<void()> during;

    core::Result<std::uint64_t> orphan_catalog_cleanup() override {
        ++cleanups;
        if (auto f = std::exchange(during, nullptr)) f();
        const Fault f = std::exchange(next, Fault::None);
        if (f == Fault::Throws) throw std::runtime_error("cut short");
        if (f == Fault::Fails) return core::fail("database is locked");
        return 0u;
    }
};

// The program's catalog passes, each call counted in `runs`.
engine::db::LibraryServices counted_passes(engine::db::LibraryServices s,
                                           std::shared_ptr<std::atomic<int>> runs) {
    auto count = [&](auto& pass) {
        pass = [inner = pass, runs](auto&&... args) {
            ++*runs;
            return inner(std::forward<decltype(args)>(args)...);
        };
    };
    auto& p = s.passes;
    count(p.dedupe_files_by_path_key);
    count(p.dedupe_albums_by_identity);
    count(p.repair_split_album_artwork);
    count(p.detect_compilations);
    count(p.split_albums_by_disc);
    count(p.normalize_aiff_extensions);
    count(p.clear_stale_cover_urls);
    count(p.post_path_repair_artwork_pass);
    count(p.repair_va_misfiled_albums);
    return s;
}

// Two scanned albums of two FLAC files each, and what `more` adds.
struct GatedLibrary {
    test::ArtworkWiring wiring;
    std::shared_ptr<std::atomic<int>> pass_runs = std::make_shared<std::atomic<int>>(0);
    test::CoreRig rig;
    test::NoConfiguredSources sources;
    test::RecordingProgress progress;
    CountingCatalog catalog;
    ScanRun scan;
    fs::path music;

    explicit GatedLibrary(const std::function<void(const fs::path&)>& more = {})
        : rig(test::CoreRig::short_timings(), counted_passes(wiring.services(), pass_runs), &wiring.artwork),
          scan({.core = rig.core,
                .sources = sources,
                .progress = progress,
                .catalog = &catalog,
                .events = &rig.events},
               test::quick_scan_timings()),
          music(fs::canonical(rig.env.root()) / "Music") {
        test::make_settled_albums(music, 2, 2, [](int) { return velmora::test::AudioFormat::Flac; });
        if (more) more(music);
        rescan();
    }
    std::optional<std::string> walk_outcome;
    void rescan() {
        auto r = scan.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        if (!r) throw std::runtime_error("scan failed: " + r.error().message);
        scan.join_background_passes();
        walk_outcome = (*r)["walk_outcome"].is_string()
                           ? std::optional<std::string>((*r)["walk_outcome"].get<std::string>())
                           : std::nullopt;
    }
    const engine::db::LocalLibrary& lib() { return (*rig.core.ensure_local_core())->library(); }
    // One rescan; the clean-up runs it took.
    int cleanups_of_rescan() {
        const int before = catalog.cleanups;
        rescan();
        return catalog.cleanups - before;
    }
    // One rescan; the passes it ran (the clean-up among them).
    int passes_of_rescan() {
        const int before = *pass_runs + catalog.cleanups;
        rescan();
        return *pass_runs + catalog.cleanups - before;
    }
};

// One statement that must change at least one row.
std::function<void(engine::db::Database&)> change(const char* sql) {
    return [sql](engine::db::Database& db) {
        auto n = db.execute(sql);
        ASSERT_TRUE(n) << sql << ": " << n.error().message;
        ASSERT_GE(*n, 1) << sql;
    };
}

TEST(IntegrationPostScanPassGate, EveryWriteToWhatThePassesReadMakesTheNextScanRunThem) {
    GatedLibrary s;
    // The first scan's passes ran and settled: an unchanged catalog skips them.
    EXPECT_GE(s.catalog.cleanups, 1);
    EXPECT_EQ(s.cleanups_of_rescan(), 0);

    const std::vector<std::pair<const char*, std::function<void(engine::db::Database&)>>> writes = {
        {"track title edited",
         change("UPDATE tracks SET title = 'Edited' WHERE id = (SELECT MIN(id) FROM tracks)")},
        {"track deleted", change("DELETE FROM tracks WHERE id = (SELECT MAX(id) FROM tracks)")},
        {"album retitled",
         change("UPDATE albums SET title = 'Renamed' WHERE id = (SELECT MIN(id) FROM albums)")},
        {"orphan artist added",
         change(
             "INSERT INTO artists (name, sort_name, created_at, updated_at) VALUES ('Nobody', 'nobody', 'x', "
             "'x')")},
        {"album artist link removed",
         change("DELETE FROM album_artists WHERE album_id = (SELECT MIN(album_id) FROM album_artists)")},
        {"performer credit removed",
         change("DELETE FROM track_artists WHERE track_id = (SELECT MIN(track_id) FROM track_artists)")},
        {"genre linked",
         [](engine::db::Database& db) {
             change("INSERT INTO genres (name) VALUES ('Jazz')")(db);
             change(
                 "INSERT INTO track_genres (track_id, genre_id) SELECT MIN(t.id), g.id FROM tracks t, genres "
                 "g "
                 "WHERE g.name = 'Jazz'")(db);
         }},
        {"file row changed",
         change("UPDATE files SET path_key = path_key || '-x' WHERE id = (SELECT MIN(id) FROM files)")},
        {"artwork row added",
         change("INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('folder', 'image/jpeg', "
                "'/nowhere/cover.jpg', 'feedface')")},
        {"album counts recomputed",
         change("UPDATE albums SET track_count = track_count + 1 WHERE id = (SELECT MAX(id) FROM albums)")},
        // A table rebuilt by an upgrade loses its triggers: writes go unseen
        // until they are made again, which counts as a change.
        {"trigger lost, then made again",
         [](engine::db::Database& db) {
             ASSERT_TRUE(db.execute_batch("DROP TRIGGER trg_catalog_generation_albums_update"));
             change("UPDATE albums SET year = 1999 WHERE id = (SELECT MIN(id) FROM albums)")(db);
             ASSERT_TRUE(engine::db::apply_catalog_schema_additions(db));
         }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        {
            auto conn = s.lib().write_conn();
            write(*conn);
        }
        EXPECT_EQ(s.cleanups_of_rescan(), 1);
        EXPECT_EQ(s.cleanups_of_rescan(), 0);
    }
}

// One folder holding both discs of an album: the split pass writes on the
// scan that lists it.
void add_two_disc_album(const fs::path& music) {
    test::add_two_disc_album(music / "Box");
}

TEST(IntegrationPostScanPassGate, ThePassesOwnWritesLeaveTheFirstUnchangedRescanNothingToRun) {
    GatedLibrary s(add_two_disc_album);
    auto albums = [&] { return *s.lib().read_conn()->query_int("SELECT COUNT(*) FROM albums"); };
    // The split pass wrote: each disc is an album of its own.
    ASSERT_EQ(albums(), 4);
    EXPECT_EQ(s.passes_of_rescan(), 0);
    EXPECT_EQ(albums(), 4);
}

TEST(IntegrationPostScanPassGate, AWriteByAnotherWriterWhileThePassesRunMakesTheNextScanRunThem) {
    const std::vector<std::pair<const char*, std::function<void(GatedLibrary&)>>> writers = {
        {"another thread on the library's writer",
         [](GatedLibrary& s) {
             std::thread([&] {
                 auto conn = s.lib().write_conn();
                 change("UPDATE tracks SET title = 'Meanwhile' WHERE id = (SELECT MIN(id) FROM tracks)")(
                     *conn);
             }).join();
         }},
        {"another connection",
         [](GatedLibrary& s) {
             auto db = engine::db::Database::open(s.lib().config().db_path.string(),
                                                  engine::db::Database::kReadWrite);
             ASSERT_TRUE(db);
             ASSERT_TRUE(db->set_busy_timeout(5000));
             change("UPDATE tracks SET title = 'Meanwhile' WHERE id = (SELECT MIN(id) FROM tracks)")(*db);
         }},
    };
    for (const auto& [who, write] : writers) {
        SCOPED_TRACE(who);
        GatedLibrary s(add_two_disc_album);
        {
            auto conn = s.lib().write_conn();
            change("UPDATE tracks SET title = 'Edited' WHERE id = (SELECT MAX(id) FROM tracks)")(*conn);
        }
        s.catalog.during = [&] { write(s); };
        EXPECT_EQ(s.cleanups_of_rescan(), 1);
        EXPECT_FALSE(s.catalog.during);
        // Every pass runs again, not the clean-up alone.
        EXPECT_EQ(s.passes_of_rescan(), 10);
        EXPECT_EQ(s.passes_of_rescan(), 0);
    }
}

// Each catalog counts its own writer's guards: a write to another catalog
// of the process while the passes run is no write to this one.
TEST(IntegrationPostScanPassGate, AWriteToAnotherCatalogLeavesThisOnesNextScanNothingToRun) {
    GatedLibrary s(add_two_disc_album);
    GatedLibrary other;
    {
        auto conn = s.lib().write_conn();
        change("UPDATE tracks SET title = 'Edited' WHERE id = (SELECT MAX(id) FROM tracks)")(*conn);
    }
    s.catalog.during = [&] {
        // The clean-up's own write, then the other catalog's writer on another thread.
        change("UPDATE tracks SET title = 'Cleaned' WHERE id = (SELECT MIN(id) FROM tracks)")(
            *s.lib().write_conn());
        std::thread([&] {
            change("UPDATE tracks SET title = 'Elsewhere' WHERE id = (SELECT MIN(id) FROM tracks)")(
                *other.lib().write_conn());
        }).join();
    };
    EXPECT_EQ(s.cleanups_of_rescan(), 1);
    EXPECT_FALSE(s.catalog.during);
    EXPECT_EQ(s.passes_of_rescan(), 0);
    // The other catalog was written: its own next scan runs its passes.
    EXPECT_EQ(other.passes_of_rescan(), 10);
    EXPECT_EQ(other.passes_of_rescan(), 0);
}

TEST(IntegrationPostScanPassGate, APassCutShortRunsAgainUntilItEndsWell) {
    for (auto fault : {CountingCatalog::Fault::Throws, CountingCatalog::Fault::Fails}) {
        SCOPED_TRACE(fault == CountingCatalog::Fault::Throws ? "throws" : "fails");
        GatedLibrary s;
        {
            auto conn = s.lib().write_conn();
            change("UPDATE tracks SET title = 'Edited' WHERE id = (SELECT MIN(id) FROM tracks)")(*conn);
        }
        s.catalog.next = fault;
        EXPECT_EQ(s.cleanups_of_rescan(), 1);
        // Nothing changed since, but the pass did not end: it runs once more.
        EXPECT_EQ(s.cleanups_of_rescan(), 1);
        EXPECT_EQ(s.cleanups_of_rescan(), 0);
    }
}

TEST(IntegrationUnchangedRescan, KeepsTheStoredDirectoryTreeAndCapturesAMissingOne) {
    GatedLibrary s;
    auto tree = [&]() -> std::optional<std::string> {
        auto v = s.lib().read_conn()->query_value(
            "SELECT value FROM library_meta WHERE key = 'scan_dir_tree:' || (SELECT MIN(id) FROM folders)");
        if (!v || !*v || !std::holds_alternative<std::string>(**v)) return std::nullopt;
        return std::get<std::string>(**v);
    };
    const auto first = tree();
    ASSERT_TRUE(first);

    // The check compared the folders with this tree and found them alike.
    s.rescan();
    ASSERT_EQ(s.walk_outcome, "freshness_unchanged");
    EXPECT_EQ(tree(), first);

    // Without a stored tree the check has nothing to compare with: the scan
    // captures one for the next.
    {
        auto conn = s.lib().write_conn();
        change("DELETE FROM library_meta WHERE key LIKE 'scan_dir_tree:%'")(*conn);
    }
    s.rescan();
    ASSERT_EQ(s.walk_outcome, "freshness_unchanged");
    EXPECT_TRUE(tree());
}

}  // namespace
}  // namespace velmora::library
