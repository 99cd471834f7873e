#include "engine/scanner/walk_prep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "engine/scanner/progress.hpp"
#include "engine/scanner/scan_walk.hpp"
#include "scanner_test_support.hpp"

namespace velmora::engine::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Catalog;
using test::Events;
using test::write_file;

struct WalkPrep : ::testing::Test {
    HelperThreads io{kIoHelperThreadName, IoHelperTimings{}.stop_wait};
    static ScannerTimings timings() {
        ScannerTimings t;
        t.heartbeat = 1h;
        return t;
    }
    static db::LibResult<WalkOutcome> walk(Catalog& cat, ScanMode mode = 0,
                                           const ScannerTimings& t = timings(), const WalkIo& io = {},
                                           const WalkArtworkHooks* artwork = nullptr,
                                           std::shared_ptr<WalkArtProbeCache> cache = nullptr) {
        return walk_and_apply(
            *cat.lib, cat.progress, cat.io,
            WalkRequest{cat.folder_id, cat.begin_run(), cat.music, {}, mode, nullptr, artwork, cache}, t, io);
    }
};

// A folder removed after its listing: its files are gone, not unreadable.
TEST_F(WalkPrep, FilesVanishingAfterTheListingAreNotRecorded) {
    Catalog cat;
    write_file(cat.music / "Gone" / "a.flac");
    write_file(cat.music / "Gone" / "b.flac");
    write_file(cat.music / "kept.flac");
    WalkIo io;
    io.read_dir = [](const fs::path& dir, const std::string& label) {
        auto listing = read_dir_body(dir, label);
        if (dir.filename() == "Gone") fs::remove_all(dir);
        return listing;
    };
    auto r = walk(cat, 0, timings(), io);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_found, 1);
    EXPECT_EQ(r->counts.files_failed, 0);
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_skips"), 0);
}

// A content-hash walk prepares its files on helper threads: one whose
// preparation hangs (here in its artwork gate, as a read of a file on a dead
// share would) times out, is recorded as a timeout skip, and the walk goes on.
TEST_F(WalkPrep, PreparationTimeoutIsATimeoutSkip) {
    Catalog cat;
    write_file(cat.music / "stuck.flac");
    write_file(cat.music / "fine.flac");
    auto fifo = test::make_fifo(cat.env.root() / "dead.fifo");
    const WalkArtworkHooks hooks{
        .first_sidecar_candidate = [fifo](const fs::path& p) -> std::optional<std::string> {
            if (p.filename() == "stuck.flac") {
                int fd = ::open(fifo.c_str(), O_RDONLY);
                if (fd >= 0) ::close(fd);
            }
            return std::nullopt;
        }};
    auto t = timings();
    // Long enough for the file that answers (it is hashed) on a busy machine.
    t.prepare = 2s;
    auto r = walk(cat, 1, t, {}, &hooks, std::make_shared<WalkArtProbeCache>());
    test::release_fifo(fifo);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_failed, 1);
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_EQ(cat.strings("SELECT category || '|' || reason_detail FROM scan_skips"),
              std::vector<std::string>{"timeout|timed out after 2s"});
}

// A committed write chunk beats the heartbeat its scan's owner lent the walk.
TEST_F(WalkPrep, CommittedChunkBeatsTheLentHeartbeat) {
    Catalog cat;
    write_file(cat.music / "a.flac");
    auto heartbeat = std::make_shared<FinalizeHeartbeat>();
    auto r = walk_and_apply(
        *cat.lib, cat.progress, cat.io,
        WalkRequest{cat.folder_id, cat.begin_run(), cat.music, {}, 0, nullptr, nullptr, nullptr, heartbeat},
        timings(), {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_added, 1);
    EXPECT_TRUE(heartbeat->last());
}

// The walk reads no picture: it picks the first file of an album folder and
// hands that file's probe to its tag read, once per scan.
TEST_F(WalkPrep, CoverBesideTracksIsProbedOncePerScan) {
    Catalog cat;
    for (int i = 1; i <= 3; ++i) write_file(cat.music / "Album" / ("0" + std::to_string(i) + ".flac"));
    write_file(cat.music / "Album" / "cover.jpg", "jpeg");
    std::atomic<int> reads{0};
    auto picture_read = [&reads](const fs::path&) -> db::LibResult<std::optional<Picture>> {
        ++reads;
        return std::optional<Picture>(Picture{"folder", "image/jpeg", {1, 2, 3}});
    };
    const WalkArtworkHooks hooks{
        .first_sidecar_candidate = [](const fs::path& f) -> std::optional<std::string> {
            return f.parent_path().string();
        },
        .read_embedded_artwork = picture_read,
        .harvest_sidecar_covers = picture_read,
    };
    auto handed = [&](const WalkArtProbeCache& scan) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(cat.music / "Album"))
            if (scan.handed_to_tag_read(e.path().string())) out.push_back(e.path().filename().string());
        return out;
    };
    auto scan = std::make_shared<WalkArtProbeCache>();
    ASSERT_TRUE(walk(cat, 0, timings(), {}, &hooks, scan));
    const auto first = handed(*scan);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM walk_file_artwork"), 0);
    // Another walk of the same scan shares its cache: a new track of the
    // folder is not handed.
    write_file(cat.music / "Album" / "00.flac");
    ASSERT_TRUE(walk(cat, 0, timings(), {}, &hooks, scan));
    EXPECT_EQ(handed(*scan), first);
    // A new scan brings a new cache and hands one track again.
    auto next = std::make_shared<WalkArtProbeCache>();
    ASSERT_TRUE(walk(cat, 0, timings(), {}, &hooks, next));
    EXPECT_EQ(handed(*next).size(), 1u);
    // A walk lent no hooks, or no cache, hands nothing.
    for (auto* lent : {static_cast<const WalkArtworkHooks*>(nullptr), &hooks}) {
        auto none = std::make_shared<WalkArtProbeCache>();
        ASSERT_TRUE(walk(cat, 0, timings(), {}, lent, lent ? nullptr : none));
        EXPECT_TRUE(handed(*none).empty());
    }
    EXPECT_EQ(reads.load(), 0);
}

TEST_F(WalkPrep, ForcedRereadLeavesExactlyOnePendingReadTagsJobPerFile) {
    Catalog cat;
    write_file(cat.music / "a.flac");
    write_file(cat.music / "b.mp3");
    ASSERT_TRUE(walk(cat));
    ASSERT_TRUE(walk(cat));  // no tracks yet: the skeleton rule queues a second job
    (void)cat.lib->write_conn()->execute(
        "UPDATE scan_jobs SET status = 'failed' WHERE id = (SELECT MIN(id) FROM scan_jobs)");
    auto r = walk(cat, 2);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->counts.files_updated, 2);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs"), 2);
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = 'read_tags'"),
              2);
}

TEST_F(WalkPrep, MissingOrErrorRowIsPresentAgainAndTimeWithinToleranceIsUnchanged) {
    Catalog cat;
    auto f = cat.music / "a.flac";
    write_file(f);
    ASSERT_TRUE(walk(cat));
    // A complete catalog entry: staged tags, nothing else to do.
    ASSERT_TRUE(cat.lib->write_conn()->execute_batch(
        "UPDATE scan_jobs SET status = 'complete';"
        "INSERT INTO staged_tags (file_id, folder_id, tags_json, created_at) SELECT id, folder_id, '{}', 't' "
        "FROM files;"
        "UPDATE files SET modified_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', modified_at, '-2 seconds');"));
    auto same = walk(cat);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->counts.files_skipped, 1);
    EXPECT_EQ(same->seen_path_keys.count(f.string()), 1u);
    (void)cat.lib->write_conn()->execute("UPDATE files SET status = 'error'");
    auto again = walk(cat);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->counts.files_updated, 1);
    EXPECT_EQ(cat.strings("SELECT status FROM files"), std::vector<std::string>{"present"});
    EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'"), 1);
}

// What a rescan of unchanged files queues, by the catalog state of the
// files, for one file of a chunk and for every file of it (so that files
// after the chunk's first write read their own state too).
TEST_F(WalkPrep, UnchangedFileRulesDecideWhatARescanQueues) {
    struct Case {
        const char* name;
        // Expected pending read_tags jobs of a target .flac and .dsf file; whether
        // the target files' album gets an extract_artwork job (one per album).
        int flac_tags, dsf_tags, artwork;
    };
    const char* track =
        "INSERT INTO tracks (file_id, title, sort_title, album_id, duration_ms, track_number) ";
    const std::string with_album = std::string(track) +
                                   "SELECT id, 'T', 'T', (SELECT MAX(id) FROM albums), 1000, 1 FROM files "
                                   "WHERE id IN {files};";
    const std::string unstaged = "DELETE FROM staged_tags WHERE file_id IN {files};";
    const std::string unread = "DELETE FROM scan_jobs WHERE file_id IN {files};";
    const std::string art =
        "INSERT INTO artwork (source, mime_type, file_path, hash) VALUES ('folder', 'image/jpeg', 'c', 'h');";
    // Each case's state is SQL in which {files} stands for the ids of the files it applies to.
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"clean", 0, 0, 0}, ""},
        {{"open skip", 1, 1, 0},
         "INSERT INTO scan_skips (file_path, reason_code, category, first_seen_at, last_seen_at) "
         "SELECT absolute_path, 'tag_read', 'unreadable', 't', 't' FROM files WHERE id IN {files};"},
        {{"resolved skip", 0, 0, 0},
         "INSERT INTO scan_skips (file_path, reason_code, category, first_seen_at, last_seen_at, "
         "resolved_at) "
         "SELECT absolute_path, 'tag_read', 'unreadable', 't', 't', 't' FROM files WHERE id IN {files};"},
        {{"no staged tags, no track", 1, 1, 0}, unstaged},
        {{"track not present", 1, 1, 0},
         unstaged + "INSERT INTO tracks (file_id, title, sort_title, duration_ms, track_number, status) "
                    "SELECT id, 'T', 'T', 1000, 1, 'missing' FROM files WHERE id IN {files};"},
        {{"untitled track without a named artist", 1, 1, 0},
         unstaged + track + "SELECT id, '', '', NULL, 1000, 1 FROM files WHERE id IN {files};"},
        {{"album without artwork", 0, 0, 1},
         "INSERT INTO albums (title, sort_title, created_at, updated_at) VALUES ('A', 'A', 't', 't');" +
             with_album},
        // Incomplete tracks of files not read since they were last written
        // (their reads' jobs are gone), and of files read as they are.
        {{"no duration", 1, 0, 0},
         unread + track + "SELECT id, 'T', 'T', NULL, NULL, 1 FROM files WHERE id IN {files};"},
        {{"no track number", 0, 1, 0},
         unread + track + "SELECT id, 'T', 'T', NULL, 1000, NULL FROM files WHERE id IN {files};"},
        {{"no duration, read as it is", 0, 0, 0},
         std::string(track) + "SELECT id, 'T', 'T', NULL, NULL, 1 FROM files WHERE id IN {files};"},
        {{"no track number, read as it is", 0, 0, 0},
         std::string(track) + "SELECT id, 'T', 'T', NULL, 1000, NULL FROM files WHERE id IN {files};"},
        {{"tagged track without album", 1, 1, 0},
         unstaged + track + "SELECT id, 'T', 'T', NULL, 1000, 1 FROM files WHERE id IN {files};"},
        {{"album not present", 1, 1, 0},
         unstaged + art +
             "INSERT INTO albums (title, sort_title, artwork_id, status, created_at, updated_at) "
             "VALUES ('A', 'A', 1, 'missing', 't', 't');" +
             with_album},
        {{"complete", 0, 0, 0},
         unstaged + art +
             "INSERT INTO albums (title, sort_title, artwork_id, created_at, updated_at) VALUES ('A', 'A', "
             "1, 't', 't');" +
             with_album},
    };
    const std::vector<std::string> names = {"a.flac", "b.flac", "c.dsf", "d.flac"};
    for (const auto& [c, state] : cases) {
        for (const bool every_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (every_file ? ", every file" : ", one file"));
            Catalog cat;
            for (const auto& n : names) write_file(cat.music / n);
            ASSERT_TRUE(walk(cat));
            cat.simulate_drain();
            const std::string files =
                every_file ? "(SELECT id FROM files)" : "(SELECT id FROM files WHERE file_name = 'b.flac')";
            std::string sql = state;
            for (auto at = sql.find("{files}"); at != std::string::npos; at = sql.find("{files}"))
                sql.replace(at, 7, files);
            ASSERT_TRUE(cat.lib->write_conn()->execute_batch(sql));
            auto r = walk(cat);
            ASSERT_TRUE(r) << r.error().text();
            for (const auto& n : names) {
                const bool target = every_file || n == "b.flac";
                const int tags = target ? (n.ends_with(".dsf") ? c.dsf_tags : c.flac_tags) : 0;
                EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = "
                                    "'read_tags' AND file_id = (SELECT id FROM files WHERE file_name = '" +
                                    n + "')"),
                          tags)
                    << n;
            }
            EXPECT_EQ(cat.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND job_type = "
                                "'extract_artwork'"),
                      c.artwork);
            // Whatever they queue, files whose size and time are the same count as unchanged.
            EXPECT_EQ(r->counts.files_updated, 0);
            EXPECT_EQ(r->counts.files_skipped, static_cast<std::int64_t>(names.size()));
            EXPECT_EQ(r->seen_path_keys.size(), names.size());
        }
    }
}

TEST_F(WalkPrep, ArtworkReadPrefersEmbeddedThenSidecar) {
    EXPECT_FALSE(*artwork_io_read(io, {}, "/m/a.flac", 5s));  // no readers
    const WalkArtworkHooks hooks{
        .read_embedded_artwork = [](const fs::path& p) -> db::LibResult<std::optional<Picture>> {
            if (p.filename() == "bad.flac")
                return db::lib_fail(db::LibraryError::io(p, "Input/output error"));
            if (p.filename() == "tagged.flac")
                return std::optional<Picture>(Picture{"embedded", "image/png", {1}});
            return std::nullopt;
        },
        .harvest_sidecar_covers = [](const fs::path&) -> db::LibResult<std::optional<Picture>> {
            return std::optional<Picture>(Picture{"folder", "image/jpeg", {2}});
        },
    };
    EXPECT_EQ((*artwork_io_read(io, hooks, "/m/tagged.flac", 5s))->source, "embedded");
    EXPECT_EQ((*artwork_io_read(io, hooks, "/m/plain.flac", 5s))->source, "folder");
    EXPECT_EQ(artwork_io_read(io, hooks, "/m/bad.flac", 5s).error(),
              "I/O error at /m/bad.flac: Input/output error");
}

TEST_F(WalkPrep, DiscImagesAreSkippedAndLoggedOnce) {
    Catalog cat;
    for (auto n : {"Album.iso", "Album.img", "Album.bin"}) write_file(cat.music / n);
    Events::clear();
    auto r = walk(cat);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->counts.files_found, 0);
    EXPECT_EQ(cat.progress.counters().iso_skipped.load(), 3u);
    EXPECT_EQ(Events::matching("DSD ISO not yet supported").size(), 1u);
}

}  // namespace
}  // namespace velmora::engine::scanner
