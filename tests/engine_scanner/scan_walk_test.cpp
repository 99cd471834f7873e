// Folder walks into a real catalog: first scan, unchanged rescan, changed
// subtree, renames, case twins, hung entries and write contention.
#include "engine/scanner/scan_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "engine/db/sqlite.hpp"
#include "engine/scanner/freshness.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/walk_batch.hpp"
#include "scanner_test_support.hpp"
#include "support/eventually.hpp"

namespace velmora::engine::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Catalog;
using test::Events;
using test::write_file;

ScannerTimings fast() {
    ScannerTimings t;
    t.walk_io = 2s;
    t.heartbeat = 1h;
    return t;
}

db::LibResult<WalkOutcome> walk(Catalog& cat, std::optional<std::vector<fs::path>> subtrees = std::nullopt,
                                const ScannerTimings& t = fast(), const WalkIo& io = {}) {
    return walk_and_apply(*cat.lib, cat.progress, cat.io,
                          WalkRequest{cat.folder_id, cat.begin_run(), cat.music, std::move(subtrees), 0}, t,
                          io);
}

struct ScanWalk : ::testing::Test {};

TEST_F(ScanWalk, FirstScanStoresEveryAudioFileOnceAndSkipsTheRest) {
    Catalog cat;
    write_file(cat.music / "A.flac");
    write_file(cat.music / "a.flac");  // differs only by case: another file
    write_file(cat.music / "Rock" / "Album" / "01 Song.mp3");
    write_file(cat.music / "Rock" / "Album" / "cover.jpg");
    write_file(cat.music / "Rock" / "Album" / "01 Song.flac.mp3");  // conversion artefact
    write_file(cat.music / "Rock" / "Album" / "Thumbs.db");
    write_file(cat.music / "Rock" / "disc.iso");
    write_file(cat.music / "Rock" / "empty.flac", "");
    write_file(cat.music / ".Trash" / "old.flac");
    fs::create_directory_symlink(cat.music, cat.music / "Rock" / "loop");

    auto r = walk(cat);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_found, 3);
    EXPECT_EQ(r->counts.files_added, 3);
    EXPECT_EQ(cat.strings("SELECT relative_path FROM files ORDER BY relative_path"),
              (std::vector<std::string>{"A.flac", "Rock/Album/01 Song.mp3", "a.flac"}));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending'"),
              3);
    EXPECT_EQ(r->seen_path_keys.size(), 3u);
    EXPECT_EQ(cat.progress.counters().iso_skipped.load(), 1u);
    EXPECT_EQ(cat.progress.phase(), "commit");
}

// New files go in together; one the catalog refuses fails alone, and every
// other is stored with its own tag-read job.
TEST_F(ScanWalk, AFileRefusedAmongNewFilesFailsAloneAndTheRestAreStored) {
    Catalog cat;
    std::vector<std::string> stored;
    for (int i = 0; i < 20; ++i) {
        const std::string name = fmt::format("{:02} track.flac", i);
        write_file(cat.music / name);
        if (i != 17) stored.push_back(name);
    }
    cat.exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON files WHEN NEW.file_name = '17 track.flac' BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
    auto r = walk(cat);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_added, 19);
    EXPECT_EQ(r->counts.files_failed, 1);
    EXPECT_EQ(cat.strings("SELECT relative_path FROM files ORDER BY relative_path"), stored);
    // Each job names its own file's row.
    EXPECT_EQ(
        cat.count("SELECT COUNT(*) FROM scan_jobs j JOIN files f ON f.id = j.file_id AND f.absolute_path "
                  "= j.file_path WHERE j.job_type = 'read_tags' AND j.status = 'pending'"),
        19);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs"), 19);
    EXPECT_EQ(cat.strings("SELECT reason_code FROM scan_skips WHERE file_path LIKE '%17 track.flac'"),
              std::vector<std::string>{"walk_apply"});
}

TEST_F(ScanWalk, UnchangedRescanSkipsAndAddedFileWalksOnlyItsSubtree) {
    Catalog cat;
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 3; ++f)
            write_file(cat.music / ("Album" + std::to_string(d)) / ("t" + std::to_string(f) + ".flac"));
    // Directory times well in the past, as a library looks after a while.
    for (int d = 0; d < 4; ++d) test::set_mtime(cat.music / ("Album" + std::to_string(d)), 1'700'000'000);
    test::set_mtime(cat.music, 1'700'000'000);
    ASSERT_TRUE(walk(cat));
    cat.simulate_drain();
    ASSERT_TRUE(commit_freshness_after_scan(*cat.lib, cat.io, cat.folder_id, cat.music));

    auto fresh = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->kind, FreshnessOutcome::Kind::Unchanged);

    write_file(cat.music / "Album2" / "t9.flac");
    fresh = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->kind, FreshnessOutcome::Kind::Incremental);
    EXPECT_EQ(fresh->changed_subtrees, (std::vector<fs::path>{cat.music / "Album2"}));

    auto r = walk(cat, fresh->changed_subtrees);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(cat.progress.counters().entries_seen.load(), 5u);  // Album2 and its four files
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(r->counts.files_found, 4);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 13);
}

TEST_F(ScanWalk, RenamedFileKeepsItsRowAndNewFilesAppear) {
    Catalog cat;
    write_file(cat.music / "Album" / "01.flac", "one");
    write_file(cat.music / "Album" / "02.flac", "two!");
    ASSERT_TRUE(walk(cat));
    auto id = cat.count("SELECT id FROM files WHERE file_name = '01.flac'");
    fs::rename(cat.music / "Album" / "01.flac", cat.music / "Album" / "01 Intro.flac");
    write_file(cat.music / "Album" / "03.flac", "three");
    auto r = walk(cat);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(cat.count("SELECT id FROM files WHERE file_name = '01 Intro.flac'"), id);
    EXPECT_EQ(cat.strings("SELECT file_name FROM files ORDER BY file_name"),
              (std::vector<std::string>{"01 Intro.flac", "02.flac", "03.flac"}));
    EXPECT_EQ(r->counts.files_added, 1);
}

// `files` new files in seven folders walked under `pacing`: the files each
// committed chunk applied, in order.
std::vector<std::string> walked_chunk_sizes(Catalog& cat, int files, const ScanPacing& pacing) {
    for (int i = 0; i < files; ++i)
        write_file(cat.music / ("d" + std::to_string(i % 7)) / (std::to_string(i) + ".mp3"));
    Events::clear();
    WalkRequest req{cat.folder_id, cat.begin_run(), cat.music, std::nullopt, 0};
    req.pacing = &pacing;
    auto r = walk_and_apply(*cat.lib, cat.progress, cat.io, req, fast());
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> applied;
    for (const auto& e : Events::matching("[scan] walk batch commit"))
        applied.push_back(e.fields.at("files_applied"));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), files);
    return applied;
}

// Without page reads the walk commits 100 files a batch; with reads in
// flight in the library's reader pool it commits 25 and pauses after each.
TEST_F(ScanWalk, ChunksFollowTheBatchLimitEachInItsOwnTransaction) {
    struct Case {
        bool reading;
        int files;
        std::vector<std::string> applied;
    };
    for (const auto& c : {Case{false, 250, {"100", "100", "50"}},
                          Case{true, 250, {"25", "25", "25", "25", "25", "25", "25", "25", "25", "25"}}}) {
        Catalog cat;
        const ScanPacing pacing([&] { return c.reading; }, {1h, 1ms, 1ms});
        EXPECT_EQ(walked_chunk_sizes(cat, c.files, pacing), c.applied);
        // 250 files end in a partial final batch at the full limit.
        if (!c.reading) {
            EXPECT_EQ(Events::matching("[scan] walk batch commit").back().fields.at("batch"),
                      "scan walk final batch");
        }
        EXPECT_EQ(pacing.pauses_taken(), c.reading ? c.applied.size() : 0u);
    }
}

// A page that starts reading during the walk (here: once two chunks are
// committed) caps the chunks from the next one on at 25, with a pause each.
TEST_F(ScanWalk, ReadsStartingMidWalkCapTheNextChunks) {
    Catalog cat;
    const ScanPacing pacing([] { return Events::matching("[scan] walk batch commit").size() >= 2; },
                            {1h, 1ms, 1ms});
    std::vector<std::string> expected{"100", "100"};
    expected.insert(expected.end(), 12, "25");
    EXPECT_EQ(walked_chunk_sizes(cat, 500, pacing), expected);
    // The second chunk's commit already meets the reads: its pause, then one after each capped chunk.
    EXPECT_EQ(pacing.pauses_taken(), 13u);
}

TEST_F(ScanWalk, EmptyFolderCommitsOneEmptyBatch) {
    Catalog cat;
    write_file(cat.music / "notes.txt");
    Events::clear();
    auto r = walk(cat);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->counts, ScanRunCounts{});
    EXPECT_EQ(Events::matching("walk: committing empty batch (no audio files or all skipped)").size(), 1u);
}

// A directory whose listing hangs (blocked on a FIFO, as on a dead share)
// costs its time-out in the main pass and once more in the retry pass; the
// rest of the folder is stored and the skip is recorded.
TEST_F(ScanWalk, IntegrationHungDirectoryCostsItsTimeoutAndTheScanGoesOn) {
    Catalog cat;
    write_file(cat.music / "Dead" / "x.flac");
    write_file(cat.music / "Live" / "y.flac");
    auto fifo = test::make_fifo(cat.env.root() / "share.fifo");
    WalkIo io;
    io.read_dir = [fifo](const fs::path& dir,
                         const std::string& label) -> CodedIoResult<std::vector<std::string>> {
        if (dir.filename() == "Dead") {
            int fd = ::open(fifo.c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
            return std::unexpected(core::Error("released"));
        }
        return read_dir_body(dir, label);
    };
    auto t = fast();
    t.walk_io = 300ms;
    Events::clear();
    auto start = std::chrono::steady_clock::now();
    auto r = walk(cat, std::nullopt, t, io);
    auto took = std::chrono::steady_clock::now() - start;
    test::release_fifo(fifo);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_LT(took, 30s);  // bounded by the time-outs, not by the share
    EXPECT_EQ(r->counts.dirs_skipped, 1);
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(Events::matching("walk: dir retry still timed out").size(), 1u);
    EXPECT_EQ(
        cat.count(
            "SELECT COUNT(*) FROM scan_skips WHERE reason_code = 'dir_timeout' AND category = 'timeout' "
            "AND resolved_at IS NULL"),
        1);
}

TEST_F(ScanWalk, DirectoryThatAnswersInTheRetryPassIsResolved) {
    Catalog cat;
    write_file(cat.music / "Slow" / "x.flac");
    auto fifo = test::make_fifo(cat.env.root() / "share.fifo");
    std::atomic<int> calls{0};
    WalkIo io;
    io.read_dir = [fifo, &calls](const fs::path& dir,
                                 const std::string& label) -> CodedIoResult<std::vector<std::string>> {
        if (dir.filename() == "Slow" && calls++ == 0) {
            int fd = ::open(fifo.c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
        }
        return read_dir_body(dir, label);
    };
    auto t = fast();
    t.walk_io = 300ms;
    auto r = walk(cat, std::nullopt, t, io);
    test::release_fifo(fifo);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.dirs_skipped, 0);
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
}

// Another process holds the catalog's write lock while the walk writes its
// final batch: the chunk splits at its busy budget, and the remainder is
// written in full before the walk reports done.
TEST_F(ScanWalk, IntegrationFinalBatchSplitUnderContentionIsWrittenInFull) {
    Catalog cat(100ms);
    for (int i = 0; i < 30; ++i) write_file(cat.music / (std::to_string(i) + ".flac"));
    auto run_id = cat.begin_run();
    auto other = db::Database::open(cat.lib->config().db_path.string(), db::Database::kReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    ASSERT_TRUE(other->execute("INSERT INTO library_meta (key, value) VALUES ('other', 'writer')"));
    // The other writer commits (a real write) once the walk has split.
    std::thread release([&] {
        // Bounded: a walk that never splits still gets the lock back.
        velmora::test::eventually([] {
            return !Events::matching("[scan] walk batch split at busy budget — remainder requeued").empty();
        });
        (void)other->execute_batch("COMMIT");
    });
    auto t = fast();
    t.busy_budget = 250ms;
    t.busy_sleep_base = 20ms;
    Events::clear();
    auto r = walk_and_apply(*cat.lib, cat.progress, cat.io,
                            WalkRequest{cat.folder_id, run_id, cat.music, std::nullopt, 0}, t);
    release.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GE(Events::matching("[scan] walk batch split at busy budget — remainder requeued").size(), 1u);
    EXPECT_EQ(r->counts.files_added, 30);
    EXPECT_EQ(r->seen_path_keys.size(), 30u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 30);
}

// Another connection commits several times a second, each time holding the
// write lock for a while: every chunk takes the lock up front, so none reads
// a snapshot that a commit then makes stale, and none has to split.
TEST_F(ScanWalk, IntegrationChunksGoOnBesideAWriterThatCommits) {
    Catalog cat;
    for (int i = 0; i < 300; ++i)
        write_file(cat.music / ("d" + std::to_string(i % 10)) / (std::to_string(i) + ".flac"));
    auto other = db::Database::open(cat.lib->config().db_path.string(), db::Database::kReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->set_busy_timeout(15'000));
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        for (std::int64_t i = 0; !stop; ++i) {
            if (!other->execute_batch("BEGIN IMMEDIATE")) continue;
            (void)other->execute("INSERT OR REPLACE INTO library_meta (key, value) VALUES ('tick', ?1)", {i});
            std::this_thread::sleep_for(20ms);  // a program holding its write transaction
            if (other->execute_batch("COMMIT")) ++commits;
            std::this_thread::sleep_for(5ms);
        }
    });
    auto t = fast();
    t.busy_budget = 2s;
    t.busy_sleep_base = 10ms;
    Events::clear();
    auto r = walk(cat, std::nullopt, t);
    stop = true;
    writer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_GT(commits.load(), 0);
    EXPECT_TRUE(Events::matching("[scan] walk batch split at busy budget — remainder requeued").empty());
    EXPECT_EQ(r->counts.files_added, 300);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 300);
}

// The walk lists and prepares its next batches while one waits for the
// write lock: a writer holding the lock does not stop it at its first batch.
// Nothing is written meanwhile, and every file is once the lock is free.
TEST_F(ScanWalk, IntegrationTheWalkPreparesOnWhileABatchWaitsForTheWriteLock) {
    Catalog cat;
    for (int i = 0; i < 400; ++i)
        write_file(cat.music / ("d" + std::to_string(i % 4)) / (std::to_string(i) + ".flac"));
    const WalkRequest req{cat.folder_id, cat.begin_run(), cat.music, std::nullopt, 0};
    std::optional<decltype(cat.lib->write_conn())> held{cat.lib->write_conn()};
    std::optional<db::LibResult<WalkOutcome>> r;
    std::jthread walking([&] { r = walk_and_apply(*cat.lib, cat.progress, cat.io, req, fast()); });
    // One batch waits for the lock, one is queued behind it, a third is prepared.
    EXPECT_TRUE(velmora::test::eventually([&] { return cat.progress.counters().audio_files.load() >= 250; }));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 0);
    held.reset();
    walking.join();
    ASSERT_TRUE(r && *r) << (r ? r->error().text() : "no result");
    EXPECT_EQ((*r)->counts.files_found, 400);
    EXPECT_EQ((*r)->counts.files_added, 400);
    EXPECT_EQ((*r)->seen_path_keys.size(), 400u);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 400);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 400);
}

// Rescans, or walks repeated after a crash before the drain ran, find each
// untagged file's tag read still queued (or held by a worker) and add none.
TEST_F(ScanWalk, RepeatedWalksQueueOneTagReadPerFile) {
    Catalog cat;
    for (int i = 0; i < 5; ++i) write_file(cat.music / (std::to_string(i) + ".flac"));
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(walk(cat));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 5);
    {
        auto w = cat.lib->write_conn();
        ASSERT_TRUE(
            w->execute("UPDATE scan_jobs SET status = 'running' WHERE id = (SELECT MIN(id) FROM scan_jobs)"));
    }
    ASSERT_TRUE(walk(cat));
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 5);
    EXPECT_EQ(cat.count("SELECT COUNT(DISTINCT file_id) FROM scan_jobs"), 5);
}

// Whether a moved file's old path is gone is asked before the chunk takes the
// write lock, on a helper thread with the walk's time-out: an answer that
// hangs (a dead share) costs its time-out, holds no lock and relinks nothing.
TEST_F(ScanWalk, MoveCheckRunsBeforeTheWriteLockUnderItsTimeout) {
    Catalog cat;
    write_file(cat.music / "Album" / "01.flac", "one");
    ASSERT_TRUE(walk(cat));
    auto old_id = cat.count("SELECT id FROM files");
    fs::rename(cat.music / "Album" / "01.flac", cat.music / "Album" / "01 Intro.flac");
    auto fifo = test::make_fifo(cat.env.root() / "share.fifo");
    auto checked = std::make_shared<std::atomic<int>>(0);
    auto under_lock = std::make_shared<std::atomic<bool>>(false);
    WalkIo io;
    io.entry_metadata = [fifo, checked, under_lock](
                            const fs::path& p, const std::string& label) -> CodedIoResult<EntryMetadata> {
        if (p.filename() == "01.flac") {
            checked->fetch_add(1);
            if (db::current_write_lock_holder()) *under_lock = true;
            int fd = ::open(fifo.c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
            return std::unexpected(core::Error("released"));
        }
        return entry_metadata_body(p, label);
    };
    auto t = fast();
    t.walk_io = 300ms;
    auto r = walk(cat, std::nullopt, t, io);
    test::release_fifo(fifo);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(checked->load(), 1);
    EXPECT_FALSE(under_lock->load());
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files WHERE file_name = '01.flac' AND id = " +
                        std::to_string(old_id)),
              1);
}

// A new file the size and time of a file the walk has already found there is
// no move of it: that file is not checked as gone, and both keep their rows.
TEST_F(ScanWalk, AFileAlreadyFoundIsNotTakenForTheSourceOfAMove) {
    Catalog cat;
    write_file(cat.music / "Album" / "01.flac", "same");
    ASSERT_TRUE(walk(cat));
    auto old_id = cat.count("SELECT id FROM files");
    write_file(cat.music / "Album" / "02.flac", "same");
    fs::last_write_time(cat.music / "Album" / "02.flac",
                        fs::last_write_time(cat.music / "Album" / "01.flac"));
    auto checked = std::make_shared<std::atomic<int>>(0);
    WalkIo io;
    io.entry_metadata = [checked](const fs::path& p, const std::string& label) {
        if (p.filename() == "01.flac") checked->fetch_add(1);
        return entry_metadata_body(p, label);
    };
    auto r = walk(cat, std::nullopt, fast(), io);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(checked->load(), 1);  // the listing's own look at it, no move check
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(cat.count("SELECT id FROM files WHERE file_name = '01.flac'"), old_id);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 2);
}

// A folder the scanning user cannot list is a recorded skip that leaves the
// run incomplete (so the next scan walks in full); once it can be listed, its
// files are indexed and the skip is resolved.
// A folder nested past the longest path the system takes cannot be read by
// its path: it is a recorded skip, not a silent gap in the library.
TEST_F(ScanWalk, AnEntryPastTheLongestPathIsARecordedSkip) {
    Catalog cat;
    write_file(cat.music / "short.flac");
    // Made one level at a time from open folders: no single path is too long to create.
    int fd = ::open(cat.music.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(250, 'd');
    for (int level = 0; level < 18; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "deep.flac", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "flac", 4), 4);
    ::close(file);

    auto r = walk(cat);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_skips WHERE reason_code = 'entry_unreadable' AND "
                        "category = 'unreadable' AND resolved_at IS NULL AND length(file_path) > 4096"),
              1);
}

TEST_F(ScanWalk, UnreadableFolderIsASkipUntilAScanCanListIt) {
    if (test::rerun_as_nobody()) return;
    Catalog cat;
    write_file(cat.music / "Locked" / "x.flac");
    write_file(cat.music / "Open" / "y.flac");
    fs::permissions(cat.music / "Locked", fs::perms::none);
    auto first = walk(cat);
    fs::permissions(cat.music / "Locked", fs::perms::owner_all);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->counts.dirs_skipped, 1);
    EXPECT_EQ(first->counts.files_added, 1);
    const std::string open_skip =
        "SELECT COUNT(*) FROM scan_skips WHERE reason_code = 'dir_unreadable' AND category = 'permission' "
        "AND resolved_at IS NULL";
    EXPECT_EQ(cat.count(open_skip), 1);

    auto second = walk(cat);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->counts.dirs_skipped, 0);
    EXPECT_EQ(second->counts.files_added, 1);
    EXPECT_EQ(cat.count(open_skip), 0);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files WHERE file_name = 'x.flac' AND status = 'present'"), 1);
}

// A failed call is recorded by its code, and by whether the walk stopped
// waiting for it, never by its text: a name or a detail that says "denied"
// or "timed out" changes nothing, and a reworded text with the same code is
// the same skip.
TEST_F(ScanWalk, AFailedCallIsRecordedByItsCodeNotByItsText) {
    if (test::rerun_as_nobody()) return;
    struct Case {
        const char* what;
        const char* dir;  // holds x.flac
        bool locked = false;
        bool hangs = false;  // its listing blocks like a dead share
        std::optional<core::Error> listing;
        std::optional<core::Error> entry;  // x.flac's metadata
        const char* want;                  // reason_code|category
    } cases[] = {
        {.what = "locked folder", .dir = "timed out", .locked = true, .want = "dir_unreadable|permission"},
        {.what = "hung listing", .dir = "Access denied", .hangs = true, .want = "dir_timeout|timeout"},
        {.what = "entry metadata fails",
         .dir = "denied",
         .entry = core::Error("metadata failed for denied/x.flac: Input/output error", kIoUnreadableCode),
         .want = "entry_unreadable|unreadable"},
        {.what = "reworded refusal",
         .dir = "Dir",
         .listing = core::Error("not for you", kIoPermissionDeniedCode),
         .want = "dir_unreadable|permission"},
        {.what = "detail says timed out",
         .dir = "Dir",
         .listing = core::Error("read_dir failed: Input/output error, timed out earlier", kIoUnreadableCode),
         .want = "dir_unreadable|unreadable"},
        {.what = "the system's own time-out answers",
         .dir = "Dir",
         .listing = core::Error("read_dir failed: Connection timed out", kIoTimedOutCode),
         .want = "dir_unreadable|timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Catalog cat;
        write_file(cat.music / c.dir / "x.flac");
        write_file(cat.music / "kept.flac");
        const auto fifo = test::make_fifo(cat.env.root() / "share.fifo");
        WalkIo io;
        // Copies: a helper left blocked may answer after this case is over.
        io.read_dir = [dir = std::string(c.dir), hangs = c.hangs, listing = c.listing, fifo](
                          const fs::path& p,
                          const std::string& label) -> CodedIoResult<std::vector<std::string>> {
            if (p.filename() == dir && hangs) {
                int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks: no writer
                if (fd >= 0) ::close(fd);
            }
            if (p.filename() == dir && listing) return std::unexpected(*listing);
            return read_dir_body(p, label);
        };
        io.entry_metadata = [dir = std::string(c.dir), entry = c.entry](
                                const fs::path& p, const std::string& label) -> CodedIoResult<EntryMetadata> {
            if (p.parent_path().filename() == dir && entry) return std::unexpected(*entry);
            return entry_metadata_body(p, label);
        };
        auto t = fast();
        t.walk_io = 300ms;
        if (c.locked) fs::permissions(cat.music / c.dir, fs::perms::none);
        auto r = walk(cat, std::nullopt, t, io);
        if (c.locked) fs::permissions(cat.music / c.dir, fs::perms::owner_all);
        test::release_fifo(fifo);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->counts.files_added, 1);
        EXPECT_EQ(cat.strings("SELECT reason_code || '|' || category FROM scan_skips"),
                  std::vector<std::string>{c.want});
        // The text itself is kept as the detail.
        if (const auto& shown = c.listing ? c.listing : c.entry) {
            EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_skips WHERE instr(reason_detail, '(" +
                                shown->message + ")') > 0"),
                      1);
        }
    }
}

// Tells when a connection of this process first sleeps in SQLite's own busy
// timeout, which waits through the default file system layer's sleep.
class BusyTimeoutSleeps {
  public:
    BusyTimeoutSleeps() : vfs_(sqlite3_vfs_find(nullptr)), sleep_(vfs_->xSleep) {
        self_ = this;
        vfs_->xSleep = &BusyTimeoutSleeps::sleep;
    }
    ~BusyTimeoutSleeps() {
        vfs_->xSleep = sleep_;
        self_ = nullptr;
    }
    bool slept() const { return slept_.load(); }

  private:
    static int sleep(sqlite3_vfs* vfs, int micros) {
        self_->slept_ = true;
        return self_->sleep_(vfs, micros);
    }
    static inline BusyTimeoutSleeps* self_ = nullptr;
    sqlite3_vfs* vfs_;
    int (*sleep_)(sqlite3_vfs*, int);
    std::atomic<bool> slept_{false};
};

TEST(WalkCommit, BusyScheduleIsRemovedAfterTheCommit) {
    Catalog cat;
    auto guard = cat.lib->write_conn();
    db::Database& conn = guard.conn();
    auto txn = db::Transaction::begin(conn);
    ASSERT_TRUE(txn);
    ScannerTimings t;
    t.commit_busy_base = 1ms;
    t.commit_busy_cap = 1ms;
    t.commit_busy_give_up_attempt = 1;
    ASSERT_TRUE(commit_walk_batch(*txn, "test", t, 3000ms));
    // Another writer holds the lock until the next statement has waited in
    // the ordinary busy timeout; the commit's schedule, still installed,
    // would give up after ~2 ms without that wait.
    auto other = db::Database::open(cat.lib->config().db_path.string(), db::Database::kReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    BusyTimeoutSleeps sleeps;
    std::thread release([&] {
        velmora::test::eventually([&] { return sleeps.slept(); });
        (void)other->execute_batch("COMMIT");
    });
    auto r = conn.execute("INSERT INTO library_meta (key, value) VALUES ('k', 'v')");
    release.join();
    EXPECT_TRUE(r) << r.error().text();
}

// The walk's checkpoints neither take the write lock nor keep the walk
// waiting: they run on their own thread and connection while a writer holds
// the lock, and the throttle still counts every batch.
TEST(WalkCommit, CheckpointsRunAsideWhileAWriterHoldsTheLock) {
    Catalog cat;
    ScannerTimings t;
    t.checkpoint_period = 1h;
    ScanProgress progress;
    const char* kCheckpoint = "[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)";
    auto held = cat.lib->write_conn();
    ASSERT_TRUE(held.conn().execute("INSERT INTO library_meta (key, value) VALUES ('k', 'v')"));
    Events::clear();
    WalkCheckpointer checkpointer(*cat.lib, progress, t);
    auto wait_for_runs = [&](std::uint64_t n) {
        velmora::test::eventually([&] { return checkpointer.runs() >= n; });
        return checkpointer.runs();
    };
    checkpointer.after_batch(1);  // the owner's first batch is due
    EXPECT_EQ(wait_for_runs(1), 1u);
    for (std::uint64_t b = 2; b <= 5; ++b) checkpointer.after_batch(b);
    checkpointer.after_batch(6);  // the fifth since the last one
    EXPECT_EQ(wait_for_runs(2), 2u);
    auto done = Events::matching(kCheckpoint);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(Events::matching("failed after walk batch").empty());
}

TEST(WalkCommit, CheckpointThrottleAndSlowGuard) {
    Catalog cat;
    ScannerTimings t;
    t.checkpoint_period = 1h;
    auto w = cat.lib->write_conn();
    WalkBatchState st;
    ScanProgress progress;
    const char* kCheckpoint = "[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)";
    // The owner's first batch checkpoints, then every fifth.
    Events::clear();
    checkpoint_after_walk_batch(progress, w.conn(), st, t);
    EXPECT_EQ(Events::matching(kCheckpoint).size(), 1u);
    Events::clear();
    for (int i = 0; i < 4; ++i) checkpoint_after_walk_batch(progress, w.conn(), st, t);
    EXPECT_TRUE(Events::matching("wal_checkpoint").empty());
    checkpoint_after_walk_batch(progress, w.conn(), st, t);
    EXPECT_EQ(Events::matching("wal_checkpoint").size(), 1u);
    // Another owner keeps a throttle of its own.
    Events::clear();
    ScanProgress other;
    checkpoint_after_walk_batch(other, w.conn(), st, t);
    EXPECT_EQ(Events::matching(kCheckpoint).size(), 1u);

    Events::clear();
    warn_slow_write_guard(progress, 59'999, "b", t);
    EXPECT_TRUE(Events::matching("write guard held longer").empty());
    warn_slow_write_guard(progress, 60'000, "b", t);
    warn_slow_write_guard(progress, 61'000, "b", t);
    auto e = Events::matching("[scan] write guard held longer than 60s — fleet gauge (event=");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].message, "[scan] write guard held longer than 60s — fleet gauge (event=1)");
    EXPECT_EQ(e[1].message, "[scan] write guard held longer than 60s — fleet gauge (event=2)");
    EXPECT_EQ(e[0].fields["event"], "scan_write_guard_slow");
    EXPECT_EQ(e[1].fields["ordinal"], "2");
}

}  // namespace
}  // namespace velmora::engine::scanner

namespace velmora::engine::scanner {
namespace {

// A walk context over the catalog's folder with a fresh scan run.
WalkContext folder_context(Catalog& cat) {
    return WalkContext{.lib = *cat.lib,
                       .progress = cat.progress,
                       .helpers = cat.io,
                       .root = cat.music,
                       .folder_id = cat.folder_id,
                       .scan_run_id = cat.begin_run()};
}

// Two consecutive chunks split at their busy budget halve the batch limit.
TEST(WalkApplyBusy, TwoConsecutiveSplitsHalveTheLimit) {
    Catalog cat(50ms);
    WalkContext ctx = folder_context(cat);
    ctx.batch_state = WalkBatchState(20);
    ctx.timings.busy_budget = 60ms;
    ctx.timings.busy_sleep_base = 10ms;
    for (int i = 0; i < 40; ++i) {
        auto p = cat.music / (std::to_string(i) + ".flac");
        write_file(p);
        auto f = prepare_scan_file(*cat.lib, cat.io, cat.music, p, std::nullopt, 0);
        ASSERT_TRUE(f) << f.error().text();
        ctx.batch.push_back(std::move(*f));
    }
    auto other = db::Database::open(cat.lib->config().db_path.string(), db::Database::kReadWrite);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    Events::clear();
    ASSERT_TRUE(walk_apply(ctx, "scan walk batch"));
    EXPECT_EQ(ctx.batch.size(), 40u);
    EXPECT_EQ(ctx.batch_state.limit, 20u);
    ASSERT_TRUE(walk_apply(ctx, "scan walk batch"));
    EXPECT_EQ(ctx.batch_state.limit, 10u);
    EXPECT_EQ(ctx.batch_state.consecutive_busy_splits, 0u);
    auto adapted = Events::matching("[scan] walk batch size adapted after WAL pressure");
    ASSERT_EQ(adapted.size(), 1u);
    EXPECT_EQ(adapted[0].fields["previous"], "20");
    EXPECT_EQ(adapted[0].fields["adapted"], "10");
    EXPECT_TRUE(ctx.seen_path_keys.empty());
    ASSERT_TRUE(other->execute_batch("COMMIT"));
    ASSERT_TRUE(walk_apply(ctx, "scan walk batch"));  // no contention: chunks of 10 until empty
    EXPECT_TRUE(ctx.batch.empty());
    EXPECT_EQ(ctx.counts.files_added, 40);
    EXPECT_EQ(Events::matching("[scan] walk batch commit").size(), 6u);
}

// Queueing a file's tag read again replaces every tag read of that file, done
// or not, and no other file's; the file's jobs are found by its id, not by a
// pass over every job of the catalog (a forced re-read of a folder made that
// one pass per file).
TEST(WalkStatements, RequeueReplacesOnlyThatFilesTagReads) {
    Catalog cat;
    write_file(cat.music / "a.flac");
    write_file(cat.music / "b.flac");
    ASSERT_TRUE(walk(cat));
    cat.simulate_drain();
    const auto a = cat.count("SELECT id FROM files WHERE file_name = 'a.flac'");
    {
        auto w = cat.lib->write_conn();
        ASSERT_TRUE(
            w->execute("INSERT INTO scan_jobs (folder_id, file_id, file_path, job_type, status, "
                       "created_at, updated_at) VALUES (?1, ?2, 'a', 'read_tags', 'failed', 't', 't')",
                       {cat.folder_id, a}));
        ASSERT_TRUE(requeue_read_tags_job(*w, cat.folder_id, a, (cat.music / "a.flac").string()));
        auto st = w->prepare(
            "EXPLAIN QUERY PLAN DELETE FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags'");
        ASSERT_TRUE(st);
        std::string plan;
        while (auto row = st->step()) {
            if (!*row) break;
            plan += st->text(3) + ";";
        }
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
    }
    EXPECT_EQ(cat.strings("SELECT f.file_name || ' ' || j.status FROM scan_jobs j JOIN files f ON f.id = "
                          "j.file_id WHERE j.job_type = 'read_tags' ORDER BY f.file_name, j.status"),
              (std::vector<std::string>{"a.flac pending", "b.flac complete"}));
}

// A chunk reads its files' rows before writing; a file whose path the chunk
// has already inserted must see that row, not the stale "no row" answer.
TEST(WalkApplyChunk, PathListedTwiceInOneChunkIsStoredOnce) {
    Catalog cat;
    WalkContext ctx = folder_context(cat);
    std::vector<PreparedScanFile> files;
    for (const char* name : {"1.flac", "2.flac", "3.flac"}) {
        write_file(cat.music / name);
        auto f = prepare_scan_file(*cat.lib, cat.io, cat.music, cat.music / name, std::nullopt, 0);
        ASSERT_TRUE(f) << f.error().text();
        files.push_back(std::move(*f));
    }
    for (int i : {0, 1, 0, 2}) ctx.batch.push_back(files[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(walk_apply(ctx, "scan walk batch"));
    EXPECT_TRUE(ctx.batch.empty());
    EXPECT_EQ(ctx.counts.files_added, 3);
    EXPECT_EQ(ctx.counts.files_skipped, 1);  // the same file again: its tag read is already queued
    EXPECT_EQ(ctx.counts.files_failed, 0);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), 3);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_skips"), 0);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending'"),
              3);
}

}  // namespace
}  // namespace velmora::engine::scanner

namespace velmora::engine::scanner {
namespace {

// Tens of thousands of small files in nested folders, a symlink loop and
// case twins: every audio file stored once; the quiet rescan walks nothing;
// one changed folder is the only subtree walked.
TEST(IntegrationLargeTree, FirstScanQuietRescanAndOneChangedFolder) {
    Catalog cat;
    int audio = 0;
    for (int a = 0; a < 60; ++a)
        for (int b = 0; b < 20; ++b) {
            auto dir = cat.music / ("Artist" + std::to_string(a)) / ("Album" + std::to_string(b));
            for (int t = 0; t < 10; ++t, ++audio)
                write_file(dir / ("Track" + std::to_string(t) + ".flac"), "x");
            write_file(dir / "track0.flac", "y");  // case twin of Track0.flac
            ++audio;
            write_file(dir / "cover.jpg", "j");
        }
    fs::create_directory_symlink(cat.music, cat.music / "Artist0" / "loop");
    std::vector<fs::path> dirs;
    for (auto& e : fs::recursive_directory_iterator(cat.music))
        if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path());
    for (auto& d : dirs) test::set_mtime(d, 1'700'000'000);
    test::set_mtime(cat.music, 1'700'000'000);

    auto first = walk(cat);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->counts.files_added, audio);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), audio);
    EXPECT_EQ(cat.count("SELECT COUNT(DISTINCT path_key) FROM files"), audio);

    cat.simulate_drain();
    ASSERT_TRUE(commit_freshness_after_scan(*cat.lib, cat.io, cat.folder_id, cat.music));
    auto quiet = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->kind, FreshnessOutcome::Kind::Unchanged);

    write_file(cat.music / "Artist7" / "Album3" / "Bonus.flac");
    auto changed = check_source_freshness(*cat.lib, cat.io, cat.folder_id, cat.music);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->kind, FreshnessOutcome::Kind::Incremental);
    EXPECT_EQ(changed->changed_subtrees, (std::vector<fs::path>{cat.music / "Artist7" / "Album3"}));
    auto again = walk(cat, changed->changed_subtrees);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->counts.files_added, 1);
    EXPECT_EQ(again->counts.files_found, 12);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM files"), audio + 1);
}

// The rows directly in a directory, past its subtrees by seeks: names that
// sort around a subdirectory's ("sub 2", "sub.flac", "sub0", "subz") are
// its own, those under "sub/" and "sub0/" are not; any folder, any status.
TEST(WalkStatements, RowsDirectlyInADirectory) {
    Catalog cat;
    const std::string m = "/lib";
    for (const char* rel : {"a.flac", "sub/x.flac", "sub/deep/y.flac", "sub 2.flac", "sub.flac", "sub0",
                            "sub0/z.flac", "subz.flac", "z/w.flac"}) {
        auto w = cat.lib->write_conn();
        auto r = w->execute(
            "INSERT INTO files (folder_id, absolute_path, path_key, relative_path, file_name, extension, "
            "size_bytes, modified_at, status) VALUES (?1, ?2, ?2, ?3, 'n', 'flac', 1, 't', ?4)",
            {cat.folder_id, m + "/" + rel, std::string(rel),
             std::string(rel) == "sub.flac" ? "missing" : "present"});
        ASSERT_TRUE(r) << r.error().text();
    }
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{m}, {"/lib/a.flac", "/lib/sub 2.flac", "/lib/sub.flac", "/lib/sub0", "/lib/subz.flac"}},
        {{m + "/sub"}, {"/lib/sub/x.flac"}},
        {{m + "/sub/deep", m + "/z"}, {"/lib/sub/deep/y.flac", "/lib/z/w.flac"}},
        {{m + "/none"}, {}},
    };
    for (const auto& [dirs, expected] : cases) {
        SCOPED_TRACE(dirs.front());
        std::vector<std::string> keys;
        auto conn = cat.lib->read_conn();
        auto st = each_row_directly_in(*conn, dirs, [&](const DirectoryRow& row) {
            EXPECT_EQ(row.folder_id, cat.folder_id);
            keys.emplace_back(row.path_key);
        });
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(keys, expected);
    }
}

}  // namespace
}  // namespace velmora::engine::scanner
