// The folder scanner's index database and its file-name filters.
#include <gtest/gtest.h>

#include <fstream>

#include "library/scan/library_index_db.hpp"
#include "library/scan/scan_filters.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::library {
namespace {

namespace fs = std::filesystem;

// Rows made here differ only in path, mtime and run id, so the whole-row comparison in the first
// test turns on those three.
FileIndexRow row(std::string path, std::int64_t mtime, std::string run = "r1") {
    return {std::move(path), "src", mtime, 10, 5, std::move(run)};
}

TEST(LibraryIndex, UpsertLookupAndMarkSeen) {
    test::TempEnv env;
    auto index = LibraryIndex::open(env.root() / "idx");
    ASSERT_TRUE(index) << index.error().message();
    auto& ix = **index;
    EXPECT_TRUE(ix.upsert_batch({}));
    EXPECT_TRUE(ix.mark_seen("r", {}));
    const std::vector<FileIndexRow> rows{row("/M/a.flac", 1), row("/M/b.flac", 2), row("/M/a.flac", 3, "r2")};
    ASSERT_TRUE(ix.upsert_batch(rows));
    auto a = ix.lookup("/M/a.flac");
    // Two checks in one: the outer value says the query worked, the inner one that a row was
    // found. A path without a row is a success holding nothing, as the next lookup shows.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, rows[2]) << "the later row of one batch wins";
    auto unknown = ix.lookup("/m/a.flac");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown) << "keys keep their letter case";
    // The second path has no row, and mark_seen must still succeed for the batch.
    const std::vector<std::string> seen{"/M/b.flac", "/M/none.flac"};
    ASSERT_TRUE(ix.mark_seen("run-9", seen));
    auto b = ix.lookup("/M/b.flac");
    EXPECT_EQ((*b)->scan_run_id, "run-9");
    // Far above any number row() puts in, so this time cannot be one the row brought along.
    EXPECT_GT((*b)->last_scanned_at, 1'000'000'000);
    EXPECT_EQ((*b)->mtime_ns, 2);
}

TEST(LibraryIndex, RecoveryOnlyReplacesADamagedFile) {
    test::TempEnv env;
    const auto dir = env.root() / "idx";
    {
        auto ix = LibraryIndex::open(dir);
        ASSERT_TRUE(ix);
        const std::vector<FileIndexRow> rows{row("/a", 1)};
        ASSERT_TRUE((*ix)->upsert_batch(rows));
    }
    auto reopened = LibraryIndex::open_or_recover(dir);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(*reopened->lookup("/a")) << "a healthy index keeps its rows";
    // The handle must be gone before its files are deleted and overwritten beneath it.
    reopened.reset();

    // A leftover SQLite write-ahead log could supply good pages over the overwritten file and hide
    // the damage.
    fs::remove(dir / "library_index.db-wal");
    fs::remove(dir / "library_index.db-shm");
    std::ofstream(dir / "library_index.db", std::ios::trunc) << std::string(2048, 'z');
    auto first = LibraryIndex::open(dir);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_corrupt()) << first.error().message();
    auto fresh = LibraryIndex::open_or_recover(dir);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(*fresh->lookup("/a"));

    // A folder that cannot be made is no database to throw away.
    std::ofstream(env.root() / "file") << "x";
    EXPECT_FALSE(LibraryIndex::open_or_recover(env.root() / "file" / "idx"));
}

TEST(ScanFilters, FileNamesAndFolders) {
    struct Case {
        const char* name;
        bool accepted;
    };
    // Letter case does not matter, but an audio format named earlier in the file name does:
    // Song.flac.mp3 is refused despite its valid ending. The ._ prefix passes here and is caught
    // by is_ignored_system_file instead.
    for (auto c : {Case{"Track.MP3", true}, Case{"track.mp3.part", false}, Case{"Song.flac.mp3", false},
                   Case{"01 Song.flac", true}, Case{"Artist_flac.flac", false}, Case{"._Song.flac", true},
                   Case{"a.opus", true}, Case{"a.alac", false}, Case{"noext", false}})
        EXPECT_EQ(scanner_accepts_extension(fs::path("/m") / c.name), c.accepted) << c.name;
    EXPECT_TRUE(is_ignored_system_file("/m/._Song.flac"));
    EXPECT_TRUE(is_ignored_system_file("/m/Thumbs.db"));
    EXPECT_FALSE(is_ignored_system_file("/m/thumbs.db"));
    EXPECT_TRUE(is_system_folder("/m/$RECYCLE.BIN", true, false));
    EXPECT_FALSE(is_system_folder("/m/$RECYCLE.BIN", false, false));
    EXPECT_FALSE(is_system_folder("/m/$RECYCLE.BIN", true, true));
    // The MIME lookup is independent of the scanner's filter: .opus is accepted for scanning yet
    // gets the generic type, while .alac is refused yet has an audio type.
    EXPECT_EQ(audio_mime_type_for_extension("/m/a.Opus"), "application/octet-stream");
    EXPECT_EQ(audio_mime_type_for_extension("/m/a.ALAC"), "audio/mp4");
    EXPECT_EQ(audio_mime_type_for_extension("/m/a.flac"), "audio/flac");
}

TEST(ScanFilters, FolderCoverSearchOrder) {
    test::TempEnv env;
    const auto dir = env.root() / "album";
    fs::create_directories(dir / "artwork");
    std::ofstream(dir / "artwork" / "small.jpg") << std::string(100, 'x');
    EXPECT_FALSE(find_folder_cover_image(dir)) << "images under 2048 bytes are not picked from a listing";
    std::ofstream(dir / "scan.png") << std::string(4000, 'x');
    EXPECT_EQ(find_folder_cover_image(dir), (dir / "scan.png").string());
    // One byte each, yet folder.png beats the 4000-byte scan.png: well-known names are tried
    // first, without the size minimum, and folder.png ranks ahead of cover.jpg.
    std::ofstream(dir / "cover.jpg") << "c";
    std::ofstream(dir / "folder.png") << "f";
    EXPECT_EQ(find_folder_cover_image(dir), (dir / "folder.png").string());
}

}  // namespace
}  // namespace velmora::library
