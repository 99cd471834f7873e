/*
 * Checks hashing a file by id or by path, the scan run record, and the lookups of a folder's path
 * and an album's local artwork. The serial hash job stores its result itself, while the parallel
 * one hands back the file id and hash for persist_content_hash to write on a connection the caller
 * holds. Each test builds its own catalog and compares the answers with the rows left in it.
 */
#include "engine/scanner/content_hash.hpp"

#include <gtest/gtest.h>

#include "scanner_test_support.hpp"
#include "support/text_files.hpp"

namespace velmora::engine::scanner {
namespace {

using namespace std::chrono_literals;
using test::Catalog;
using test::write_file;

// Without a key the path doubles as path_key. The size and time are fillers that need not match
// the file on disk, and content_hash is left out, so it starts as NULL.
std::int64_t add_file(const Catalog& cat, const std::string& path, const char* key = nullptr) {
    auto w = cat.lib->write_conn();
    (void)w->execute(
        "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
        "size_bytes, "
        "modified_at) VALUES (?1, ?2, ?3, 'r', 'n', 'flac', 1, 't')",
        {cat.folder_id, path, key ? db::SqlValue(std::string(key)) : db::SqlValue(path)});
    return w->last_insert_rowid();
}

TEST(HashFileJob, ByIdAndByPathWritesTheB3sumOfTheContent) {
    Catalog cat;
    auto a = cat.music / "a.flac";
    auto b = cat.music / "b.flac";
    // Both files hold the same bytes, so one expected sum, taken from the first, serves for both
    // jobs.
    write_file(a, "same bytes");
    write_file(b, "same bytes");
    auto ida = add_file(cat, a.string());
    auto idb = add_file(cat, b.string());
    ASSERT_TRUE(run_hash_file_job(*cat.lib, cat.io, ida, std::nullopt));
    auto r = run_hash_file_job_parallel(*cat.lib, cat.io, std::nullopt, b.string());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->file_id, idb);
    auto expected = velmora::test::b3sum(a);
    EXPECT_EQ(r->content_hash, expected);
    EXPECT_EQ(cat.strings("SELECT content_hash FROM files WHERE id = " + std::to_string(ida)),
              std::vector<std::string>{expected});
    // The parallel form writes nothing until the writer persists it.
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files WHERE content_hash IS NULL"), 1);
    {
        auto w = cat.lib->write_conn();
        ASSERT_TRUE(persist_content_hash(w.conn(), r->file_id, r->content_hash));
    }
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files WHERE content_hash IS NULL"), 0);
}

TEST(HashFileJob, FailuresWriteNothing) {
    Catalog cat;
    auto none = run_hash_file_job(*cat.lib, cat.io, std::nullopt, std::nullopt);
    EXPECT_EQ(none.error().text(), "invalid path: <missing hash job file>");
    // An id without a row is a database error with the code no_rows, unlike the call above, which
    // names no file and gets an invalid path.
    auto deleted = run_hash_file_job(*cat.lib, cat.io, 4242, std::nullopt);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().is<db::LibraryError::Sqlite>());

    // Opening a named pipe for reading blocks until a writer comes, which stands in for a read
    // that hangs.
    auto fifo = test::make_fifo(cat.music / "hung.flac");
    auto id = add_file(cat, fifo.string());
    ScannerTimings t;
    t.hash = 300ms;
    auto hung = run_hash_file_job(*cat.lib, cat.io, id, std::nullopt, t);
    // The pipe is released before the first ASSERT, which could leave the test early with the read
    // still blocked.
    test::release_fifo(fifo);
    ASSERT_FALSE(hung);
    EXPECT_TRUE(hung.error().is<db::LibraryError::Io>());
    // The 300 ms limit is shown in whole seconds, hence 0s.
    EXPECT_NE(hung.error().text().find("timed out after 0s"), std::string::npos);
    // The job's outcome is decided on the time-out's code.
    EXPECT_EQ(hung.error().code(), kIoTimedOutCode);
    EXPECT_EQ(deleted.error().code(), "no_rows");
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files WHERE content_hash IS NOT NULL"), 0);
}

TEST(ScanRunRecords, RecordFolderPathAndLocalArtwork) {
    Catalog cat;
    // A run recorded this way counts all 12 files as found and skipped, and every other counter
    // stays 0.
    auto run = record_scan_run(*cat.lib, cat.folder_id, 12);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->status, "complete");
    EXPECT_EQ(run->files_found, 12);
    EXPECT_EQ(run->files_skipped, 12);
    EXPECT_EQ(
        run->files_added + run->files_updated + run->files_failed + run->files_removed + run->dirs_skipped,
        0);
    EXPECT_EQ(run->finished_at, run->started_at);

    (void)cat.lib->write_conn()->execute("UPDATE folders SET enabled = 0");
    // A disabled folder still has its path. The outer dereference takes the result, the inner one
    // the optional, which is empty for an unknown id.
    EXPECT_EQ(**folder_path(*cat.lib, cat.folder_id), cat.music.string());
    EXPECT_FALSE(*folder_path(*cat.lib, 999));

    // Album 1 has external artwork, album 2 artwork from its folder, album 3 none, and album 4
    // does not exist. Only the second counts as local, and the unknown album answers false and not
    // an error.
    auto ins = cat.lib->write_conn()->execute_batch(
        "INSERT INTO artwork (id, source, mime_type, file_path, hash, created_at) VALUES "
        "(1, 'external', 'image/jpeg', 'p', 'h1', 't'),"
        " (2, 'folder', 'image/jpeg', 'p', 'h2', 't');"
        "INSERT INTO albums (id, title, sort_title, artwork_id, created_at, updated_at) VALUES (1, 'a', 'a', "
        "1, 't', 't'), "
        "(2, 'b', 'b', 2, 't', 't'), "
        "(3, 'c', 'c', NULL, 't', 't');");
    ASSERT_TRUE(ins) << ins.error().text();
    EXPECT_FALSE(*album_has_local_artwork(*cat.lib, 1));
    EXPECT_TRUE(*album_has_local_artwork(*cat.lib, 2));
    EXPECT_FALSE(*album_has_local_artwork(*cat.lib, 3));
    EXPECT_FALSE(*album_has_local_artwork(*cat.lib, 4));
}

}  // namespace
}  // namespace velmora::engine::scanner
