// The scoped post-scan repairs look at the albums written since they last
// ended well (and the albums whose repair weighs those), not at every album
// of the scanned folders, and still mend what they must.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "support/audio_fixtures.hpp"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

// The albums each scoped pass was last handed (none: it was not called).
struct SeenScopes {
    std::optional<std::vector<std::int64_t>> va, split, covers;
    // The disc split fails this many more times.
    int split_failures = 0;
};

engine::db::LibraryServices recording_passes(engine::db::LibraryServices s,
                                             std::shared_ptr<SeenScopes> seen) {
    auto& p = s.passes;
    auto record = [&](auto& pass, std::optional<std::vector<std::int64_t>> SeenScopes::*slot) {
        pass = [inner = pass, seen, slot](auto& target, const engine::db::AlbumScope& scope) {
            (*seen).*slot = scope;
            return inner(target, scope);
        };
    };
    record(p.repair_va_misfiled_albums, &SeenScopes::va);
    record(p.clear_stale_cover_urls, &SeenScopes::covers);
    p.split_albums_by_disc =
        [inner = p.split_albums_by_disc, seen](
            engine::db::Database& conn,
            const engine::db::AlbumScope& scope) -> engine::db::LibResult<std::uint32_t> {
        seen->split = scope;
        if (seen->split_failures > 0) {
            --seen->split_failures;
            return engine::db::sql_fail(engine::db::SqliteError{10, "disk I/O error"});
        }
        return inner(conn, scope);
    };
    return s;
}

struct ScopedLibrary {
    test::ArtworkWiring wiring;
    std::shared_ptr<SeenScopes> seen = std::make_shared<SeenScopes>();
    test::CoreRig rig;
    test::NoConfiguredSources sources;
    test::RecordingProgress progress;
    test::IdlePostScanCatalog catalog;
    ScanRun scan{collaborators(), test::quick_scan_timings()};
    fs::path music = fs::canonical(rig.env.root()) / "Music";

    ScopedLibrary()
        : rig(test::CoreRig::short_timings(), recording_passes(wiring.services(), seen), &wiring.artwork) {}
    ScanRun::Collaborators collaborators() {
        return {.core = rig.core,
                .sources = sources,
                .progress = progress,
                .catalog = &catalog,
                .events = &rig.events};
    }

    void rescan() {
        *seen = SeenScopes{.split_failures = seen->split_failures};
        auto r = scan.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
        if (!r) throw std::runtime_error("scan failed: " + r.error().message);
        scan.join_background_passes();
    }
    const engine::db::LocalLibrary& lib() { return (*rig.core.ensure_local_core())->library(); }
    std::int64_t count(const std::string& sql) { return *lib().read_conn()->query_int(sql); }
    std::vector<std::int64_t> ids(const std::string& sql) {
        return *engine::db::query_int_column(*lib().read_conn(), sql);
    }
};

// Two files of `album` by `artist` credited to `album_artist`, in `folder`.
void add_album(const fs::path& folder, const std::string& album, const std::string& artist,
               const std::string& album_artist) {
    for (int t = 1; t <= 2; ++t) {
        velmora::test::AudioSpec spec;
        spec.seconds = 0.2;
        spec.tags = {{"title", fmt::format("{} {}", album, t)},
                     {"artist", artist},
                     {"album_artist", album_artist},
                     {"album", album},
                     {"track", std::to_string(t)}};
        auto file = velmora::test::make_audio(folder, fmt::format("t{}", t), spec);
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
}

const char* kBoxSetAlbums = "SELECT id FROM albums WHERE title LIKE 'Box Set%' ORDER BY id";

TEST(IntegrationScanRepairScope, ARescanAfterOneNewAlbumRepairsThatAlbumAloneAndStillSplitsIt) {
    ScopedLibrary s;
    test::make_settled_albums(s.music, 3, 2, [](int) { return velmora::test::AudioFormat::Flac; });
    s.rescan();
    // A new catalog's first scan repairs every album.
    ASSERT_TRUE(s.seen->split);
    EXPECT_EQ(s.seen->split->size(), 3u);

    test::add_two_disc_album(s.music / "Box");
    s.rescan();
    // The scan wrote one album: that one is repaired, split into its discs.
    const auto box = s.ids(kBoxSetAlbums);
    ASSERT_TRUE(s.seen->split);
    ASSERT_EQ(s.seen->split->size(), 1u);
    EXPECT_EQ(s.seen->split->front(), box.front());
    EXPECT_EQ(s.seen->va, s.seen->split);
    EXPECT_EQ(s.seen->covers, s.seen->split);
    EXPECT_EQ(box.size(), 2u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM albums"), 5);
}

TEST(IntegrationScanRepairScope, AnAlbumWhoseRepairFailedIsRepairedByTheNextScanThoughItWritesNothing) {
    ScopedLibrary s;
    test::make_settled_albums(s.music, 2, 2, [](int) { return velmora::test::AudioFormat::Flac; });
    s.rescan();
    add_album(s.music / "Fresh", "Fresh", "New Band", "New Band");
    s.seen->split_failures = 1;
    s.rescan();
    const auto fresh = s.ids("SELECT id FROM albums WHERE title = 'Fresh'");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(s.seen->split, fresh);
    // Nothing changed on disk; the album the failed pass left is handed to it again.
    s.rescan();
    EXPECT_EQ(s.seen->split, fresh);
    // That run ended well: the next one has nothing left to repair.
    s.rescan();
    EXPECT_FALSE(s.seen->split);
}

// Two albums of one title: one filed under Various Artists though a single
// artist performs it, the other by another artist, which keeps the first
// where it is. Once the other is retitled, the first must be repaired though
// nothing of it was written.
TEST(IntegrationScanRepairScope, ARetitledAlbumBringsTheOtherAlbumsOfItsOldTitleIntoTheRepairs) {
    ScopedLibrary s;
    test::make_settled_albums(s.music, 2, 2, [](int) { return velmora::test::AudioFormat::Flac; });
    add_album(s.music / "Hits VA", "Hits", "Solo", "Various Artists");
    add_album(s.music / "Hits Other", "Hits", "Other", "Other");
    s.rescan();
    const auto filed_under = [&](const std::string& folder) {
        auto v = s.lib().read_conn()->query_value(
            "SELECT ar.name FROM albums a JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id = (SELECT "
            "t.album_id FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path LIKE ?1 LIMIT "
            "1)",
            {"%/" + folder + "/%"});
        return v && *v ? std::get<std::string>(**v) : std::string("(none)");
    };
    ASSERT_EQ(filed_under("Hits VA"), "Various Artists");
    ASSERT_EQ(filed_under("Hits Other"), "Other");
    const auto va_album = s.ids(
        "SELECT DISTINCT t.album_id FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path "
        "LIKE '%/Hits VA/%'");
    const auto other_album = s.ids(
        "SELECT DISTINCT t.album_id FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path "
        "LIKE '%/Hits Other/%'");
    ASSERT_EQ(va_album.size(), 1u);
    ASSERT_EQ(other_album.size(), 1u);
    {
        auto w = s.lib().write_conn();
        ASSERT_TRUE(w->execute("UPDATE albums SET title = 'Other Hits' WHERE id = ?1", {other_album[0]}));
    }
    s.rescan();
    ASSERT_TRUE(s.seen->va);
    auto expected = std::vector<std::int64_t>{va_album[0], other_album[0]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*s.seen->va, expected);
    EXPECT_EQ(filed_under("Hits VA"), "Solo");
}

}  // namespace
}  // namespace velmora::library
