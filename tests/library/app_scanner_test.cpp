// The folder scanner over real audio files: events and counts of a first
// scan, a fully incremental second one, a changed file, cancel, and the
// per-file metadata record of tagged, untagged, unreadable and DSD files.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <mutex>

#include "commands/records_scan.hpp"
#include "library/covers/album_covers.hpp"
#include "library/scan/app_scanner.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::library {
namespace {

namespace fs = std::filesystem;

// Keeps what the page would receive: the scanner's events in their page form.
struct RecordingSink : core::EventSink, AppScanEvents {
    // Scanner calls go to page, which turns them into JSON and sends them back through emit on
    // this same object. The mutex and the event list are declared later and so built later; page
    // must not emit while it is being constructed.
    commands::PageScanEvents page{*this};
    void scan_progress(const AppScanProgress& p) override { page.scan_progress(p); }
    void scan_batch(const std::vector<TrackFileMetadata>& b) override { page.scan_batch(b); }
    std::mutex m;
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view e, const core::Json& p) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(e), p);
    }
    // The target is dropped, so events meant for one receiver are recorded like broadcasts.
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
    // Returns copies taken under the lock, in order of arrival, so a test can inspect them without
    // holding the mutex.
    std::vector<core::Json> named(const std::string& name) {
        std::lock_guard lk(m);
        std::vector<core::Json> out;
        for (auto& [e, p] : events)
            if (e == name) out.push_back(p);
        return out;
    }
    // Takes no lock itself, because named does; std::mutex is not recursive, and locking it here
    // as well would deadlock.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (auto& p : named("scan-progress")) out.push_back(p["phase"]);
        return out;
    }
};

// Keeps covers in memory, keyed by their size, so a test can see what was stored.
struct MemoryCovers : CoverCache {
    std::mutex m;
    std::vector<std::string> mimes;
    // The key depends on the size alone: 63 bytes give "cover-63", and two different images of
    // equal size share a key.
    std::optional<std::string> store_cover_bytes(std::span<const std::uint8_t> data,
                                                 const std::string& mime) override {
        std::lock_guard lk(m);
        mimes.push_back(mime);
        return "cover-" + std::to_string(data.size());
    }
    fs::path cover_cache_path(const std::string& h, const std::string& e) override { return h + "." + e; }
    std::optional<std::string> ensure_thumbnail(std::span<const std::uint8_t>) override {
        return std::nullopt;
    }
    core::Status remove_unreferenced_thumb(const std::string&) override { return {}; }
};

// Paths count as reachable unless a test puts the exact string into offline; the disk is not
// consulted.
struct Reachability : SourceAccessCheck {
    std::set<std::string> offline;
    bool scan_access_check(const std::string& path) override { return !offline.contains(path); }
};

// The two accounts differ in token and track count. With SignedIn the scanner uses its index; with
// SignedOut it reads each file again, as the first scan test shows.
struct SignedIn : ScanAccount {
    bool has_sign_in_token() override { return true; }
    std::optional<std::uint64_t> cloud_track_count(const std::string&) override { return 10; }
};
struct SignedOut : ScanAccount {
    bool has_sign_in_token() override { return false; }
    std::optional<std::uint64_t> cloud_track_count(const std::string&) override { return std::nullopt; }
};

// Gives one number per scan-batch event, so an empty batch would show as 0 and not vanish.
std::vector<std::size_t> batch_sizes(RecordingSink& sink) {
    std::vector<std::size_t> out;
    for (auto& b : sink.named("scan-batch")) out.push_back(b.size());
    return out;
}

class IntegrationAppScanner : public ::testing::Test {
  protected:
    // Must stay ahead of music and data, whose initialisers call env.root(); members are built in
    // order of declaration.
    test::TempEnv env;
    fs::path music = env.root() / "music";
    fs::path data = env.root() / "appdata";
    MemoryCovers covers;
    Reachability access;
    SignedIn account;

    // 1,234 tracks over 10 album folders, plus clutter the filters drop.
    void make_tree() {
        // The file is encoded once and then copied. All copies carry the same artist and album
        // tags, yet the test expects 10 albums, so the count has to tell the folders apart.
        const auto src = test::make_audio(env.root(), "seed",
                                          {.format = test::AudioFormat::Flac,
                                           .seconds = 0.2,
                                           .tags = {{"title", "Seed"}, {"artist", "A"}, {"album", "B"}}});
        for (int i = 0; i < 1234; ++i) {
            // The remainder spreads the tracks: folders 0 to 3 get 124 each and the other six 123,
            // together 1,234. Track 3 thus lies in "Album 3", which the rescan test relies on.
            const auto dir = music / ("Album " + std::to_string(i % 10));
            fs::create_directories(dir);
            fs::copy_file(src, dir / ("Track " + std::to_string(i) + ".flac"));
        }
        // None of these may raise the total above 1,234. The summary is expected to count one
        // excluded directory and one hidden file; the file with two extensions and the text file
        // are left out as well.
        fs::create_directories(music / "$RECYCLE.BIN");
        fs::copy_file(src, music / "$RECYCLE.BIN" / "deleted.flac");
        fs::copy_file(src, music / "Album 0" / "._Track.flac");
        fs::copy_file(src, music / "Album 0" / "Song.flac.mp3");
        std::ofstream(music / "Album 0" / "notes.txt") << "x";
    }
};

TEST_F(IntegrationAppScanner, FirstScanBatchesAndCountsThenSecondRunIsIncremental) {
    make_tree();
    AppScanner scanner(covers, access, account, data);
    const std::vector<ScanSource> sources{{"src-1", music.string(), std::nullopt}};

    RecordingSink first;
    auto r1 = scanner.scan_library(sources, std::nullopt, first);
    // Batches are filled to 500 tracks and the rest follows in a shorter one: 500 + 500 + 234 =
    // 1,234.
    EXPECT_EQ(batch_sizes(first), (std::vector<std::size_t>{500, 500, 234}));
    const auto phases = first.phases();
    ASSERT_GE(phases.size(), 3u);
    EXPECT_EQ(phases.front(), "walking");
    EXPECT_EQ(phases.back(), "complete");
    // Reading reports in steps and not per file: 24 events for 1,234 files. A change of the step
    // size changes this number.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "reading_metadata"), 24);
    const auto progress = first.named("scan-progress");
    const auto walk =
        std::find_if(progress.begin(), progress.end(), [](auto& p) { return p["phase"] == "walk_complete"; });
    // Has to be an ASSERT, since the lines below dereference the iterator.
    ASSERT_NE(walk, progress.end());
    EXPECT_EQ((*walk)["files_found"], 1234);
    // The walk only lists files, so nothing has been processed when it ends.
    EXPECT_EQ((*walk)["files_processed"], 0);
    EXPECT_EQ(r1.summary.total_tracks, 1234u);
    EXPECT_EQ(r1.summary.total_albums, 10u);
    EXPECT_EQ(r1.summary.files_new_or_changed, 1234u);
    EXPECT_EQ(r1.summary.files_unchanged, 0u);
    EXPECT_EQ(r1.summary.excluded_hidden, 1u);
    EXPECT_EQ(r1.summary.excluded_dirs, 1u);
    EXPECT_EQ(r1.summary.metadata_failures, 0u);
    EXPECT_TRUE(r1.summary.incremental_enabled);
    EXPECT_EQ(r1.scanned_paths_by_source["src-1"].size(), 1234u);
    const auto rec = first.named("scan-batch")[0][0];
    EXPECT_EQ(rec["title"], "Seed");
    EXPECT_EQ(rec["format"], "FLAC");
    EXPECT_EQ(rec["source_root"], music.string());

    RecordingSink second;
    auto r2 = scanner.scan_library(sources, std::nullopt, second);
    EXPECT_TRUE(batch_sizes(second).empty());
    EXPECT_EQ(second.phases(), (std::vector<std::string>{"walking", "walk_complete", "complete"}));
    EXPECT_EQ(r2.summary.files_unchanged, 1234u);
    EXPECT_EQ(r2.summary.files_new_or_changed, 0u);
    // total_tracks counts what this run has read, hence 0. The path list below still names all
    // 1,234 files, so an unchanged file is not mistaken for a missing one.
    EXPECT_EQ(r2.summary.total_tracks, 0u);
    EXPECT_EQ(r2.scanned_paths_by_source["src-1"].size(), 1234u);

    // A file that grew by one byte is read again; the rest stay unchanged.
    std::ofstream(music / "Album 3" / "Track 3.flac", std::ios::app) << 'x';
    RecordingSink third;
    auto r3 = scanner.scan_library(sources, std::nullopt, third);
    // The counts still add up to the whole tree: 1 + 1,233 = 1,234.
    EXPECT_EQ(r3.summary.files_new_or_changed, 1u);
    EXPECT_EQ(r3.summary.files_unchanged, 1233u);
    EXPECT_EQ(batch_sizes(third), (std::vector<std::size_t>{1}));

    // Signed out, every source is read in full.
    SignedOut out;
    // Uses the same data folder, whose index by now knows all the files, so only the account can
    // cause the full read.
    AppScanner signed_out(covers, access, out, data);
    RecordingSink fourth;
    auto r4 = signed_out.scan_library(sources, std::nullopt, fourth);
    EXPECT_EQ(r4.summary.files_new_or_changed, 1234u);
}

TEST_F(IntegrationAppScanner, OfflineSourceIsSkippedAndEmptyScanCompletes) {
    fs::create_directories(music);
    test::make_audio(music, "one", {.format = test::AudioFormat::Flac, .seconds = 0.2});
    access.offline.insert((env.root() / "nas").string());
    AppScanner scanner(covers, access, account, data);
    RecordingSink sink;
    // The offline source comes first to show that the scan carries on to the next one. Passing no
    // index turns incremental mode off even though the account is signed in.
    auto r = scanner.run_library_scanner({{"offline-source-id", (env.root() / "nas").string(), std::nullopt},
                                          {"s2", music.string(), std::nullopt}},
                                         nullptr, {}, sink);
    EXPECT_EQ(r.summary.skipped_sources, (std::vector<std::string>{"offline-source-id"}));
    EXPECT_EQ(r.summary.total_tracks, 1u);
    EXPECT_FALSE(r.summary.incremental_enabled);
    // The skipped source has no entry at all, which keeps it distinct from a source that was
    // scanned and found empty.
    EXPECT_FALSE(r.scanned_paths_by_source.contains("offline-source-id"));
    const auto progress = sink.named("scan-progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[1]["phase"], "skipped");
    EXPECT_EQ(progress[1]["current_file"], "Skipped: '" + (env.root() / "nas").string() + "' offline");

    RecordingSink empty;
    auto e = scanner.run_library_scanner({}, nullptr, {}, empty);
    EXPECT_EQ(empty.phases(), (std::vector<std::string>{"walking", "walk_complete", "complete"}));
    // With no files there is nothing to divide by: the percentage stays 0 after the walk and jumps
    // to 100 at the end.
    EXPECT_EQ(empty.named("scan-progress")[1]["percent"], 0);
    EXPECT_EQ(empty.named("scan-progress")[2]["percent"], 100);
    EXPECT_EQ(e.summary.total_tracks, 0u);
}

TEST_F(IntegrationAppScanner, CorruptIndexIsRebuiltAndLockedIndexIsLeftAlone) {
    fs::create_directories(music);
    test::make_audio(music, "one", {.format = test::AudioFormat::Flac, .seconds = 0.2});
    const std::vector<ScanSource> sources{{"s", music.string(), std::nullopt}};
    AppScannerTimings t;
    // Shortens the wait for a locked database, so the locked scan below gives up quickly.
    t.index.busy_timeout = std::chrono::milliseconds(200);
    AppScanner scanner(covers, access, account, data, t);
    RecordingSink s1;
    // Creates the index and its one row; the later check for an unchanged file depends on this row
    // surviving.
    scanner.scan_library(sources, std::nullopt, s1);

    // A locked index: the scan goes on without it and the file is kept.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((data / "library_index.db").c_str(), &holder), SQLITE_OK);
    // Leaving WAL mode matters, because under WAL other connections can still read during a write
    // transaction. With a rollback journal the exclusive transaction shuts out readers too.
    ASSERT_EQ(
        sqlite3_exec(holder, "PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    RecordingSink locked;
    auto rl = scanner.scan_library(sources, std::nullopt, locked);
    EXPECT_FALSE(rl.summary.incremental_enabled);
    // Without the index the scanner cannot know the file, so it is read again and counted as new.
    EXPECT_EQ(rl.summary.files_new_or_changed, 1u);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    // COMMIT alone is not enough: in exclusive locking mode SQLite keeps the file lock until the
    // connection closes.
    sqlite3_close(holder);
    RecordingSink after_lock;
    auto ra = scanner.scan_library(sources, std::nullopt, after_lock);
    EXPECT_TRUE(ra.summary.incremental_enabled);
    EXPECT_EQ(ra.summary.files_unchanged, 1u) << "the locked index must not have been recreated";

    // A damaged file is replaced by a fresh index: everything reads as new.
    for (const char* n : {"library_index.db-wal", "library_index.db-shm"}) fs::remove(data / n);
    // The file must hold something other than a database header; SQLite would open an empty file
    // as a new database and no damage would be noticed.
    std::ofstream(data / "library_index.db", std::ios::trunc) << std::string(4096, 'g');
    RecordingSink corrupt;
    auto rc = scanner.scan_library(sources, std::nullopt, corrupt);
    // This separates damage from a lock: here the index is in use again within the same scan,
    // while the locked scan ran without one.
    EXPECT_TRUE(rc.summary.incremental_enabled);
    EXPECT_EQ(rc.summary.files_new_or_changed, 1u);
    RecordingSink again;
    auto rg = scanner.scan_library(sources, std::nullopt, again);
    // Finding the file unchanged proves that the rebuilt index was also saved.
    EXPECT_EQ(rg.summary.files_unchanged, 1u);
}

TEST_F(IntegrationAppScanner, MetadataOfTaggedUntaggedUnreadableAndDsdFiles) {
    fs::create_directories(music);
    const auto tagged = test::make_audio(
        music, "tagged",
        {.format = test::AudioFormat::Flac, .seconds = 1.5, .tags = {{"artist", "Only Artist"}}});
    const auto plain = test::make_audio(music, "plain", {.format = test::AudioFormat::Wav, .seconds = 1.0});
    const auto broken = music / "broken.flac";
    // 100 equal bytes carry no FLAC marker, so the file exists and has a size but cannot be
    // parsed.
    test::write_bytes(broken, std::vector<std::uint8_t>(100, 0x11));
    const auto dsf = test::make_dsf(music / "ok.dsf", {});
    const auto bad_dsf = music / "bad.dsf";
    test::write_bytes(bad_dsf, {'D', 'S', 'D', ' ', 0, 0});
    // One counter runs through all the reads below, so each expected value includes the failures
    // before it: 0, 1, 2 and again 2.
    std::atomic<std::uint32_t> failures{0};

    auto t = read_track_metadata(tagged, std::nullopt, failures, covers);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->title) << "a tag without a title gives no title";
    EXPECT_EQ(t->artist, "Only Artist");
    // 1.5 seconds become 1: durations are cut to whole seconds, where rounding would give 2.
    EXPECT_EQ(t->duration, 1u);
    EXPECT_EQ(t->sample_rate, 44100u);
    EXPECT_EQ(t->bit_depth, 16u);

    auto p = read_track_metadata(plain, FolderCoverFile{"/c/cover.jpg", "h"}, failures, covers);
    ASSERT_TRUE(p);
    // The file name serves as title only where there are no tags at all; the tagged file above,
    // which has just an artist, keeps an empty title.
    EXPECT_EQ(p->title, "plain");
    EXPECT_EQ(p->folder_cover_hash, "h");
    EXPECT_EQ(failures.load(), 0u);

    // An unreadable FLAC still yields a record built from its name, extension and size, and it
    // counts as a failure.
    auto b = read_track_metadata(broken, std::nullopt, failures, covers);
    ASSERT_TRUE(b) << "a rejected file keeps a skeleton record";
    EXPECT_EQ(b->title, "broken");
    EXPECT_EQ(b->format, "FLAC");
    EXPECT_EQ(b->file_size, 100u);
    EXPECT_FALSE(b->artist);
    EXPECT_EQ(failures.load(), 1u);

    auto d = read_track_metadata(dsf, std::nullopt, failures, covers);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bit_depth, 1u);
    EXPECT_EQ(d->title, "ok");
    EXPECT_EQ(d->duration, 1u);
    // A damaged DSF file differs from a damaged FLAC: it is counted too, but gives no record.
    EXPECT_FALSE(read_track_metadata(bad_dsf, std::nullopt, failures, covers));
    EXPECT_EQ(failures.load(), 2u);
    // A file that is gone gives no record and is not counted as a metadata failure.
    EXPECT_FALSE(read_track_metadata(music / "gone.flac", std::nullopt, failures, covers));
    EXPECT_EQ(failures.load(), 2u);
}

TEST_F(IntegrationAppScanner, EmbeddedAndFolderCoversReachTheCoverCache) {
    fs::create_directories(music);
    const auto jpeg = test::make_jpeg(env.root(), "pic", 64, 64);
    const auto track = test::make_audio(music, "t",
                                        {.format = test::AudioFormat::Flac,
                                         .seconds = 0.2,
                                         .tags = {{"title", "T"}},
                                         .picture = test::read_bytes(jpeg)});
    fs::copy_file(jpeg, music / "cover.jpg");
    std::atomic<std::uint32_t> failures{0};
    // No folder cover is passed in, so the hash expected below can come only from the picture
    // inside the track.
    auto r = read_track_metadata(track, std::nullopt, failures, covers);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_cover_art);
    // MemoryCovers names covers by size, so this shows that the embedded picture reached the cache
    // at its full length.
    EXPECT_EQ(r->embedded_cover_hash, "cover-" + std::to_string(fs::file_size(jpeg)));
    EXPECT_EQ(cache_cover_image_file(music / "cover.jpg", covers),
              "cover-" + std::to_string(fs::file_size(jpeg)));
    test::write_bytes(music / "tiny.png", std::vector<std::uint8_t>(63, 1));
    // A file with an image extension but no image content gives no key.
    EXPECT_FALSE(cache_cover_image_file(music / "tiny.png", covers));
}

// Cancels the scan the first time a cover is stored, i.e. mid-extraction.
struct CancellingCovers : MemoryCovers {
    // A pointer set later, because the scanner needs the cover cache at construction and so cannot
    // exist before it. It has to be set before the scan, as the first stored cover dereferences
    // it.
    AppScanner* scanner = nullptr;
    std::optional<std::string> store_cover_bytes(std::span<const std::uint8_t> data,
                                                 const std::string& mime) override {
        scanner->cancel();
        // The cover is still stored after the cancel, so the file being read finishes normally and
        // the scanner must notice the request by itself.
        return MemoryCovers::store_cover_bytes(data, mime);
    }
};

TEST_F(IntegrationAppScanner, CancelDuringExtractionEndsCancelledAndLeavesTheIndexUnwritten) {
    const auto jpeg = test::make_jpeg(env.root(), "pic", 32, 32);
    // The seed carries a picture so that reading any copy reaches store_cover_bytes and triggers
    // the cancel.
    const auto seed = test::make_audio(
        env.root(), "seed",
        {.format = test::AudioFormat::Flac, .seconds = 0.2, .picture = test::read_bytes(jpeg)});
    fs::create_directories(music);
    for (int i = 0; i < 200; ++i) fs::copy_file(seed, music / ("t" + std::to_string(i) + ".flac"));
    const std::vector<ScanSource> sources{{"s", music.string(), std::nullopt}};
    CancellingCovers cancelling;
    AppScanner scanner(cancelling, access, account, data);
    cancelling.scanner = &scanner;
    RecordingSink sink;
    auto r = scanner.scan_library(sources, std::nullopt, sink);
    EXPECT_EQ(sink.phases().back(), "cancelled");
    // Only an upper bound is checked, because how many tracks are done when the cancel takes
    // effect is not fixed.
    EXPECT_LT(r.summary.total_tracks, 200u);

    // A new scanner carries over no cancel request, but it shares the data folder and would see
    // index rows left by the cancelled run.
    AppScanner again(covers, access, account, data);
    RecordingSink sink2;
    auto r2 = again.scan_library(sources, std::nullopt, sink2);
    EXPECT_EQ(r2.summary.files_new_or_changed, 200u) << "a cancelled run writes no index rows";
    EXPECT_EQ(r2.summary.total_tracks, 200u);
    EXPECT_EQ(sink2.phases().back(), "complete");
}

TEST_F(IntegrationAppScanner, EnvironmentSwitchTurnsTheIndexOff) {
    auto index = LibraryIndex::open(data);
    ASSERT_TRUE(index);
    AppScanner scanner(covers, access, account, data);
    struct Case {
        const char* value;
        bool incremental;
    };
    // Only "0" and "false" in either case switch the index off; "00", "no" and the empty string
    // leave it on.
    for (auto c : {Case{"FALSE", false}, Case{"false", false}, Case{"0", false}, Case{"00", true},
                   Case{"no", true}, Case{"", true}}) {
        ::setenv("VELMORA_INCREMENTAL_SCAN", c.value, 1);
        RecordingSink sink;
        // The scanner was built before the variable changed, so the switch is read on each run. An
        // empty source list is enough, since only the flag in the summary matters.
        EXPECT_EQ(scanner.run_library_scanner({}, index->get(), {}, sink).summary.incremental_enabled,
                  c.incremental)
            << c.value;
    }
    ::unsetenv("VELMORA_INCREMENTAL_SCAN");
    RecordingSink sink;
    EXPECT_TRUE(scanner.run_library_scanner({}, index->get(), {}, sink).summary.incremental_enabled);
    // With the variable unset the index is on by default, but without an index to use the mode
    // stays off.
    EXPECT_FALSE(scanner.run_library_scanner({}, nullptr, {}, sink).summary.incremental_enabled);
}

// Case is kept because paths differing only in case can be different files on Linux. All trailing
// slashes go, while a backslash stays, being an ordinary character in a file name there.
TEST(AppScannerKeys, IndexKeysKeepCaseAndDropTrailingSlashes) {
    EXPECT_EQ(index_key_for("/Music/Jazz/Track.FLAC"), "/Music/Jazz/Track.FLAC");
    EXPECT_EQ(index_key_for("/Music/Jazz//"), "/Music/Jazz");
    EXPECT_EQ(index_key_for("/Music/a\\"), "/Music/a\\");
}

}  // namespace
}  // namespace velmora::library
