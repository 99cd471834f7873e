#pragma once
// What the library scan tests share: a music folder of real audio files
// (short FLAC and DSF files with the tags a test gives, made settled, older
// than any scan, once written), the scan command tests' home and library,
// the catalog rows under a folder and the grid as the page opens it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/library_rig.hpp"
#include "engine/db/sqlite.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::app::test {

// A FLAC file of a fifth of a second.
inline velmora::test::AudioSpec short_flac() {
    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    return spec;
}

struct Files {
    std::filesystem::path root;
    // `spec` gives what the file is; its tags are replaced by `tags`.
    void flac(const std::filesystem::path& dir, const std::string& name, velmora::test::AudioTags tags,
              velmora::test::AudioSpec spec = short_flac()) const {
        spec.tags = std::move(tags);
        velmora::test::make_audio(root / dir, name, spec);
    }
    void dsf(const std::filesystem::path& dir, const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& frames) const {
        std::filesystem::create_directories(root / dir);
        std::vector<velmora::test::Id3Frame> f;
        for (const auto& [id, text] : frames) f.push_back({id, velmora::test::id3_text(text)});
        velmora::test::DsfSpec spec;
        spec.samples = 282240;
        spec.id3 = velmora::test::id3v2_tag(4, f);
        velmora::test::make_dsf(root / dir / (name + ".dsf"), spec);
    }
    // Two tracks of `album` by Band in the album's own folder, t1 and t2.
    void band_album(const char* album, bool album_artist) const {
        for (int t = 1; t <= 2; ++t) {
            velmora::test::AudioTags tags{
                {"title", fmt::format("{} {}", album, t)}, {"artist", "Band"}, {"album", album}};
            if (album_artist) tags.emplace_back("album_artist", "Band");
            tags.emplace_back("track", std::to_string(t));
            flac(album, fmt::format("t{}", t), std::move(tags));
        }
    }
    // Settled: a file modified within the scan's own second counts as changed.
    void settle() const {
        const auto settled = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), settled);
    }
};

// The scan command tests' own temporary home, the desktop library over it
// (booted by the test) and the music folder it scans. A test of several
// rounds makes a home and library of its own for each round.
class IntegrationLibraryScanCommand : public ::testing::Test {
  protected:
    velmora::test::TempEnv env;
    DesktopLibraryRig rig{env};
    const Files music{std::filesystem::canonical(env.home()) / "Music"};
};

// The catalog rows under a folder, as a second connection reads them.
inline std::int64_t rows_under(DesktopLibraryRig& rig, const std::filesystem::path& root, const char* what) {
    const std::string under = root.string() + "/%";
    const std::string sql =
        std::string(what) == "files"
            ? "SELECT COUNT(*) FROM files WHERE absolute_path LIKE ?1"
            : "SELECT COUNT(*) FROM tracks t JOIN files f ON f.id = t.file_id WHERE f.absolute_path LIKE ?1";
    // The scan's writer may hold the catalog for a moment (a checkpoint
    // after its end): a read that could not be made is asked again.
    std::int64_t count = -1;
    velmora::test::eventually([&] {
        auto db =
            engine::db::Database::open(rig.library.engine().catalog_db_path().string(), SQLITE_OPEN_READONLY);
        if (!db || !db->set_busy_timeout(1'000)) return false;
        auto n = db->query_int(sql, {under});
        if (n) count = *n;
        return n.has_value();
    });
    return count;
}

// Tile id -> title and track count of every tile, each opened by its id
// (a tile that does not open fails the test).
inline std::map<std::string, std::pair<std::string, std::size_t>> opened_grid(DesktopLibraryRig& rig) {
    std::map<std::string, std::pair<std::string, std::size_t>> out;
    auto listed = rig.call("local_library_get_albums", core::Json{{"params", {{"limit", 100}}}});
    EXPECT_TRUE(listed.ok) << listed.text();
    for (const auto& tile : listed.value["albums"]) {
        auto detail = rig.call("local_library_get_album", core::Json{{"id", tile["id"]}});
        EXPECT_TRUE(detail.ok) << tile.dump() << " → " << detail.text();
        out[tile["id"].get<std::string>()] = {tile["title"].get<std::string>(),
                                              detail.ok ? detail.value["tracks"].size() : 0u};
    }
    return out;
}

}  // namespace velmora::app::test
