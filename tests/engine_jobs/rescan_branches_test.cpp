// What an ordinary rescan of a quiet folder finds when it lists only the
// directories that can hold a change: a tag rewritten in place (its folder's
// time unmoved), a new album, a new disc folder, a file or a folder deleted
// (also one whose folder's time was put back). Each case starts from a folder
// scanned, drained and fingerprinted, with every time an hour old.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "engine/jobs/folder_scan.hpp"
#include "engine/scanner/freshness.hpp"
#include "jobs_test_support.hpp"

namespace velmora::engine::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void age_tree(const fs::path& root, fs::file_time_type when) {
    for (const auto& e : fs::recursive_directory_iterator(root)) fs::last_write_time(e.path(), when);
    fs::last_write_time(root, when);
}

struct Case {
    const char* name;
    std::function<void(const fs::path& music, fs::file_time_type old)> change;
    // Audio files the rescan listed: those of the directories it walked.
    std::int64_t found, added, updated, removed;
    // file_name|status of the rows the change concerns.
    std::vector<std::string> rows;
};

TEST(IntegrationRescanBranches, RescanListsOnlyChangedDirectoriesAndFindsEveryChange) {
    const std::vector<Case> cases{
        {"tag rewritten in place",
         [](const fs::path& m, fs::file_time_type old) {
             write(m / "A" / "One" / "1.flac", "retagged, longer than before");
             fs::last_write_time(m / "A" / "One", old);
         },
         2,
         0,
         1,
         0,
         {"1.flac|present"}},
        {"new album at the root",
         [](const fs::path& m, fs::file_time_type) { write(m / "New" / "n.flac", "new"); },
         1,
         1,
         0,
         0,
         {"n.flac|present"}},
        {"new disc folder in an album",
         [](const fs::path& m, fs::file_time_type) { write(m / "A" / "One" / "CD2" / "d.flac", "disc"); },
         3,
         1,
         0,
         0,
         {"d.flac|present"}},
        {"file deleted",
         [](const fs::path& m, fs::file_time_type) { fs::remove(m / "B" / "Three" / "3.flac"); },
         0,
         0,
         0,
         1,
         {"3.flac|missing"}},
        {"file deleted, folder time put back",
         [](const fs::path& m, fs::file_time_type old) {
             fs::remove(m / "B" / "Three" / "3.flac");
             fs::last_write_time(m / "B" / "Three", old);
         },
         0,
         0,
         0,
         1,
         {"3.flac|missing"}},
        {"album folder deleted",
         [](const fs::path& m, fs::file_time_type) { fs::remove_all(m / "A" / "Two"); },
         0,
         0,
         0,
         1,
         {"2.flac|missing"}},
        {"tag rewritten in place beside a new album",
         [](const fs::path& m, fs::file_time_type old) {
             write(m / "A" / "One" / "1.flac", "retagged, longer than before");
             fs::last_write_time(m / "A" / "One", old);
             write(m / "New" / "n.flac", "new");
         },
         3,
         1,
         1,
         0,
         {"1.flac|present", "n.flac|present"}},
        // A move keeps its row: the row it left is among the walked folders.
        {"album folder moved to the root",
         [](const fs::path& m, fs::file_time_type) { fs::rename(m / "A" / "Two", m / "Two"); },
         1,
         0,
         1,
         0,
         {"2.flac|present"}},
        // A copy of a file of another album (same name, size and time) in a
        // new album is a file of its own: the original keeps its row.
        {"new album holding a copy of another album's file",
         [](const fs::path& m, fs::file_time_type old) {
             write(m / "New" / "3.flac", "three");
             fs::last_write_time(m / "New" / "3.flac", old);
         },
         1,
         1,
         0,
         0,
         {"3.flac|present", "3.flac|present"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Catalog cat;
        FolderScanOptions o;
        o.scanner.heartbeat = 1h;
        // The freshness sample (the first 32 rows) holds none of the files
        // the cases change: only the directory tree and the stat of every
        // file can show them.
        for (int i = 0; i < 32; ++i) write(cat.music / "Z" / "Fill" / fmt::format("f{:02}.flac", i), "fill");
        auto fill = start_scan(*cat.lib, cat.progress, cat.io, cat.folder_id, false, o);
        ASSERT_TRUE(fill) << fill.error().text();
        write(cat.music / "A" / "One" / "1.flac", "one");
        write(cat.music / "A" / "One" / "1b.flac", "one b");
        write(cat.music / "A" / "Two" / "2.flac", "two");
        write(cat.music / "B" / "Three" / "3.flac", "three");
        for (const char* d : {"C/Four", "C/Five", "D/Six", "D/Seven", "E/Eight"})
            write(cat.music / d / "x.flac", d);
        const auto old = fs::file_time_type::clock::now() - 1h;
        age_tree(cat.music, old);
        auto first = start_scan(*cat.lib, cat.progress, cat.io, cat.folder_id, false, o);
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_EQ(first->files_added, 9);
        // Drained: every file has its track and no tag read is open.
        cat.exec(
            "INSERT INTO tracks (file_id, title, sort_title, status) SELECT id, 'x', 'x', 'present' FROM "
            "files");
        cat.exec("UPDATE scan_jobs SET status = 'complete'");
        ASSERT_TRUE(scanner::commit_freshness_after_scan(*cat.lib, cat.io, cat.folder_id, cat.music));

        c.change(cat.music, old);
        auto fresh = scanner::check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
        ASSERT_TRUE(fresh) << fresh.error().text();
        EXPECT_EQ(fresh->kind, scanner::FreshnessOutcome::Kind::Incremental);
        EXPECT_TRUE(fresh->shallow);

        auto again = start_scan(*cat.lib, cat.progress, cat.io, cat.folder_id, false, o);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->status, "complete");
        EXPECT_EQ(again->files_found, c.found);
        EXPECT_EQ(again->files_added, c.added);
        EXPECT_EQ(again->files_updated, c.updated);
        EXPECT_EQ(again->files_removed, c.removed);
        std::string names;
        for (const auto& r : c.rows) names += (names.empty() ? "'" : ", '") + r.substr(0, r.find('|')) + "'";
        EXPECT_EQ(cat.strings("SELECT file_name || '|' || status FROM files WHERE file_name IN (" + names +
                              ") ORDER BY file_name"),
                  c.rows);
        // Nothing else moved: the other files stay present.
        EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files WHERE status = 'present'"), 41 + c.added - c.removed);
        // Each new or changed file waits for its tag read.
        EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs j JOIN files f ON f.id = j.file_id WHERE "
                            "j.status = 'pending' AND f.file_name IN (" +
                            names + ")"),
                  c.added + c.updated);
    }
}

}  // namespace
}  // namespace velmora::engine::jobs
