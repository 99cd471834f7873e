#pragma once
// Music folders the library tests make with real audio files, the catalog
// rows under a folder as a second connection reads them, and a booted
// library over a home of its own.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/library_rig.hpp"
#include "engine/db/sqlite.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::app::test {

namespace fs = std::filesystem;
using velmora::test::AudioTags;

// A FLAC file of a fifth of a second.
inline velmora::test::AudioSpec short_flac() {
    velmora::test::AudioSpec spec;
    spec.seconds = 0.2;
    return spec;
}

struct Files {
    fs::path root;
    // `spec` gives what the file is; its tags are replaced by `tags`.
    void flac(const fs::path& dir, const std::string& name, AudioTags tags,
              velmora::test::AudioSpec spec = short_flac()) const {
        spec.tags = std::move(tags);
        velmora::test::make_audio(root / dir, name, spec);
    }
    void dsf(const fs::path& dir, const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& frames) const {
        fs::create_directories(root / dir);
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
            AudioTags tags{{"title", fmt::format("{} {}", album, t)}, {"artist", "Band"}, {"album", album}};
            if (album_artist) tags.emplace_back("album_artist", "Band");
            tags.emplace_back("track", std::to_string(t));
            flac(album, fmt::format("t{}", t), std::move(tags));
        }
    }
    // The album `to`: band_album's files of `from` copied under the same
    // names and retagged in place, so each keeps its namesake's size.
    void namesake_album(const char* from, const char* to) const {
        fs::create_directories(root / to);
        for (int t = 1; t <= 2; ++t) {
            const auto name = fmt::format("t{}.flac", t);
            fs::copy_file(root / from / name, root / to / name);
            ASSERT_NO_FATAL_FAILURE(
                retag(fs::path(to) / name,
                      {"--remove-all-tags", fmt::format("--set-tag=TITLE={} {}", to, t),
                       "--set-tag=ARTIST=Band", fmt::format("--set-tag=ALBUM={}", to),
                       "--set-tag=ALBUMARTIST=Band", fmt::format("--set-tag=TRACKNUMBER={}", t)}));
        }
    }
    // A FLAC file's tags changed by metaflac's `edits`, its time kept (the
    // tag editor's "keep the file times" option).
    void retag(const fs::path& file, std::vector<std::string> edits) const {
        const auto time = fs::last_write_time(root / file);
        edits.insert(edits.begin(), "metaflac");
        edits.push_back((root / file).string());
        auto r = velmora::test::run_tool(edits);
        ASSERT_TRUE(r.ok()) << r.err;
        fs::last_write_time(root / file, time);
    }
    // The album `dir` of `n` copies of one file, t0 to t<n-1>, with `tags`.
    void copies(const std::string& dir, int n, AudioTags tags) const {
        flac(dir, "t0", std::move(tags));
        for (int t = 1; t < n; ++t)
            fs::copy_file(root / dir / "t0.flac", root / dir / fmt::format("t{}.flac", t));
    }
    // Settled: a file modified within the scan's own second counts as changed.
    void settle() const {
        const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) fs::last_write_time(e.path(), settled);
    }
};

// The catalog rows under a folder, as a second connection reads them:
// "files", "present files" or "tracks".
inline std::int64_t rows_under(test::DesktopLibraryRig& rig, const fs::path& root, const char* what) {
    const std::string under = root.string() + "/%";
    const std::string kind(what);
    const std::string sql =
        kind == "files" ? "SELECT COUNT(*) FROM files WHERE absolute_path LIKE ?1"
        : kind == "present files"
            ? "SELECT COUNT(*) FROM files WHERE absolute_path LIKE ?1 AND status = 'present'"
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

// A temporary home, the desktop library over it (booted) and the music
// folder in it. A test of several rounds starts each on a new one.
class LibraryInHome : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_over()); }
    void TearDown() override { close(); }
    void start_over() {
        close();
        env_.emplace();
        rig_.emplace(*env_);
        ASSERT_NO_FATAL_FAILURE(rig_->boot());
        home = fs::canonical(env_->home());
        music = Files{home / "Music"};
    }
    velmora::test::TempEnv& env() { return *env_; }
    DesktopLibraryRig& rig() { return *rig_; }

    // The scan command's sources: `root` as the one source s1.
    static core::Json sources_of(const fs::path& root) {
        return core::Json{{"sources", {{{"id", "s1"}, {"path", root.string()}}}}};
    }
    commands::Answer scan(const fs::path& root) {
        return rig().call("local_library_scan_sources", sources_of(root));
    }
    commands::Answer scan_music() { return scan(music.root); }
    void scan_music_ok() {
        auto r = scan_music();
        ASSERT_TRUE(r.ok) << r.text();
    }
    // The scan command of `sources` on a thread of its own.
    std::future<commands::Answer> scan_in_background(const core::Json& sources) {
        return std::async(std::launch::async,
                          [this, sources] { return rig().call("local_library_scan_sources", sources); });
    }
    auto catalog() {
        return engine::db::Database::open(rig().library.engine().catalog_db_path().string(),
                                          SQLITE_OPEN_READONLY);
    }

    fs::path home;
    Files music;

  private:
    // The library goes before the home it lives in.
    void close() {
        rig_.reset();
        env_.reset();
    }
    std::optional<velmora::test::TempEnv> env_;
    std::optional<DesktopLibraryRig> rig_;
};

}  // namespace velmora::app::test
