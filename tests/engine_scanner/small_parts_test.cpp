// Tables of the small pure parts: pacing, progress state, path filters,
// preparation rules and audio header helpers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/db/connection.hpp"
#include "engine/scanner/audio_header.hpp"
#include "engine/scanner/network_path.hpp"
#include "engine/scanner/pacing.hpp"
#include "engine/scanner/progress.hpp"
#include "engine/scanner/stall_signals.hpp"
#include "engine/scanner/walk_prep.hpp"
#include "scanner_test_support.hpp"
#include "support/eventually.hpp"

namespace velmora::engine::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the variable for one scope; a null pointer means unset, which differs from an empty string.
struct EnvVar {
    explicit EnvVar(const char* v) {
        if (v)
            ::setenv("VELMORA_SCAN_PARALLEL", v, 1);
        else
            ::unsetenv("VELMORA_SCAN_PARALLEL");
    }
    ~EnvVar() { ::unsetenv("VELMORA_SCAN_PARALLEL"); }
};

TEST(ScanParallelism, EnvironmentThenNetworkThenDefault) {
    struct Case {
        const char* env;
        std::vector<std::string> roots;
        std::uint32_t expected;
    } cases[] = {
        {"8", {"//nas/music"}, 8},
        {" 8 ", {}, 8},
        {"+8", {}, 8},
        {"-1", {}, 4},
        {"eight", {}, 4},
        {"", {}, 4},
        {"0", {}, 1},
        {"64", {}, 16},
        // Not valid text: as if unset, so the network rule applies.
        {"8\xff", {"//nas/music"}, 16},
        {"8\xff", {"/music"}, 4},
        {nullptr, {"/music"}, 4},
        {nullptr, {"/music", "//nas/m"}, 16},
        {nullptr, {"smb://nas/music"}, 16},
        {nullptr, {"SMB://nas/music"}, 4},
        {nullptr, {}, 4},
    };
    for (const auto& c : cases) {
        EnvVar v(c.env);
        EXPECT_EQ(scan_parallelism(4, c.roots), c.expected) << (c.env ? c.env : "(unset)");
    }
    // A default of 0 is raised too, so a scan gets at least one worker.
    EnvVar none(nullptr);
    EXPECT_EQ(scan_parallelism(0, {}), 1u);
}

// The deepest mount point that contains the path decides, compared by whole path components.
TEST(NetworkPath, MountTypeFromMountinfo) {
    const char* info =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /mnt/nas rw - cifs //nas/music rw\n"
        "41 40 0:51 / /mnt/nas/local\\040disk rw - ext4 /dev/sdb1 rw\n"
        "42 22 0:52 / /home/u/remote rw - fuse.sshfs u@h: rw\n";
    EXPECT_EQ(mount_fs_type_for("/mnt/nas/Rock/a.flac", info), "cifs");
    // The table writes a space as \040, so the mount point must be decoded before it can match;
    // without that the answer would be the outer "cifs".
    EXPECT_EQ(mount_fs_type_for("/mnt/nas/local disk/a.flac", info), "ext4");
    // "/mnt/nasty" merely shares leading characters with "/mnt/nas", so the root mount answers.
    EXPECT_EQ(mount_fs_type_for("/mnt/nasty/a.flac", info), "ext4");
    EXPECT_TRUE(is_network_fs_type(mount_fs_type_for("/home/u/remote/x", info)));
    EXPECT_FALSE(is_network_fs_type("ext4"));
    // Leading blanks are skipped, but the scheme is matched with its case.
    EXPECT_TRUE(has_network_prefix("  //nas/x"));
    EXPECT_FALSE(has_network_prefix("AFP://nas/x"));
}

// The three durations are the window's length, the pause while reads are in flight, and the pause
// while just the window is open.
TEST(InteractivePacing, WindowCapsBatchesAndCloses) {
    // A window no busy machine outlasts while the caps are read.
    ScanPacing pacing({}, {10min, 400ms, 150ms});
    EXPECT_EQ(pacing.interactive_batch_cap(100), 100u);
    EXPECT_EQ(pacing.scan_backoff_interval(), 0ms);
    EXPECT_EQ(pacing.set_interactive_reads_active(true), 0u);
    EXPECT_TRUE(pacing.interactive_read_pending());
    // 100 drops to 25 while 10 stays 10, so a small batch is not cut to a quarter.
    EXPECT_EQ(pacing.interactive_batch_cap(100), 25u);
    EXPECT_EQ(pacing.interactive_batch_cap(10), 10u);
    EXPECT_EQ(pacing.scan_backoff_interval(), 150ms);

    // A short window closes by itself, and not before its time.
    ScanPacing brief({}, {200ms, 400ms, 150ms});
    // Taken before the window opens, so the measured span cannot come out shorter than the window
    // itself.
    const auto opened = std::chrono::steady_clock::now();
    brief.set_interactive_reads_active(true);
    velmora::test::eventually([&] { return !brief.interactive_read_pending(); });
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 200ms);
    EXPECT_EQ(brief.interactive_batch_cap(100), 100u);
    EXPECT_FALSE(brief.interactive_read_pending());
    brief.set_interactive_reads_active(true);
    // Closing an open window returns a non-zero value; closing again finds none open and returns
    // 0.
    EXPECT_NE(brief.set_interactive_reads_active(false), 0u);
    EXPECT_EQ(brief.set_interactive_reads_active(false), 0u);
}

// The probe (reads in flight in the library's reader pool) presses without
// a window, and its pause is the longer one; the window alone does not ask it.
TEST(InteractivePacing, ProbeAnswersForTheReaderPool) {
    std::atomic<int> reads{0};
    ScanPacing pacing([&] { return reads.load() > 0; }, {10min, 3ms, 1ms});
    struct Case {
        int reads;
        bool window;
        std::uint64_t cap;
        std::chrono::milliseconds pause;
        bool active;
    };
    // All rows share one pacing object, so each sets both inputs anew. With reads and window
    // together the pause is 3ms, the longer one, not the sum of 4ms.
    for (const Case& c : {Case{0, false, 100, 0ms, false}, Case{1, false, 25, 3ms, true},
                          Case{0, true, 25, 1ms, true}, Case{2, true, 25, 3ms, true}}) {
        reads = c.reads;
        pacing.set_interactive_reads_active(c.window);
        EXPECT_EQ(pacing.interactive_batch_cap(100), c.cap) << c.reads << c.window;
        EXPECT_EQ(pacing.scan_backoff_interval(), c.pause) << c.reads << c.window;
        EXPECT_EQ(pacing.interactive_read_active(), c.active) << c.reads << c.window;
        // Pending reflects the window alone, while active also counts the probe: row two is active
        // but not pending.
        EXPECT_EQ(pacing.interactive_read_pending(), c.window);
        // The counter runs on across rows, so the difference is what this one call added.
        const auto before = pacing.pauses_taken();
        pacing.scan_backoff_pause();
        EXPECT_EQ(pacing.pauses_taken() - before, c.pause > 0ms ? 1u : 0u);
    }
    EXPECT_EQ(unpaced().interactive_batch_cap(100), 100u);
}

// After a job: no pause while nobody reads; while reads are in flight the
// pause lasts until they end, capped by the probe pause.
TEST(InteractivePacing, AJobPausesOnlyWhileSomeoneReadsAndUntilTheReadsEnd) {
    std::atomic<int> reads{0};
    // Window and probe pause are both ten minutes, so neither can run out during the test and pass
    // for the reads ending.
    ScanPacing quiet([&] { return reads.load() > 0; }, {10min, 10min, 1ms});
    // With nobody reading, even a job that took an hour earns no pause.
    quiet.pause_after_job(1h);
    EXPECT_EQ(quiet.pauses_taken(), 0u);

    quiet.set_interactive_reads_active(true);
    // An open window without reads in flight gives the short 1ms pause, even after a job of no
    // length.
    quiet.pause_after_job(0ms);
    EXPECT_EQ(quiet.pauses_taken(), 1u);
    quiet.set_interactive_reads_active(false);

    reads = 1;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        quiet.pause_after_job(0ms);
        done = true;
    });
    // The count rises when the pause begins, not when it ends; that lets the test see the worker
    // inside its pause before checking that it is not done.
    ASSERT_TRUE(velmora::test::eventually([&] { return quiet.pauses_taken() == 2u; }));
    EXPECT_FALSE(done.load());
    // The worker must notice this by itself, long before the ten-minute cap; otherwise the wait
    // below fails.
    reads = 0;
    EXPECT_TRUE(velmora::test::eventually([&] { return done.load(); }));
    worker.join();

    // Reads that never end hold a job only the probe pause.
    ScanPacing busy([] { return true; }, {10min, 2ms, 1ms});
    // Returns although the probe keeps answering true, since the 2ms cap ends the wait.
    busy.pause_after_job(0ms);
    EXPECT_EQ(busy.pauses_taken(), 1u);
}

// request_cancel() answers whether a cancel was already requested, so the first call gives false
// and the second true.
TEST(ProgressState, IdleCancelAndReset) {
    ScanProgress progress;
    EXPECT_EQ(progress.snapshot(), (ScanProgressSnapshot{"", 0, 0, 0, "idle"}));
    EXPECT_EQ(progress.walk_elapsed_secs(), 0u);
    progress.set_phase("walk");
    progress.set_current_path("/m/A");
    progress.counters().entries_seen = 7;
    progress.counters().relink_hashed_files = 3;
    EXPECT_FALSE(progress.request_cancel());
    EXPECT_TRUE(progress.request_cancel());
    // Each owner's progress is its own: another scan owner sees none of it.
    ScanProgress other;
    EXPECT_FALSE(other.cancel_requested());
    EXPECT_EQ(other.snapshot(), (ScanProgressSnapshot{"", 0, 0, 0, "idle"}));
    progress.reset();
    // False again shows that reset() dropped the earlier request. This call sets a new one, yet
    // the snapshot below is still the idle one, as cancellation is not part of it.
    EXPECT_FALSE(progress.request_cancel());
    EXPECT_EQ(progress.snapshot(), (ScanProgressSnapshot{"", 0, 0, 0, "idle"}));
    EXPECT_EQ(progress.counters().relink_hashed_files.load(), 0u);
}

// A path registered twice is listed once, the extension matches in any case, and files without an
// audio extension are dropped.
TEST(ProgressState, WalkedAudioFilesRegistry) {
    ScanProgress progress;
    progress.register_walked_audio_file("/m/A/1.flac");
    progress.register_walked_audio_file("/m/A/1.flac");
    progress.register_walked_audio_file("/m/A/2.FLAC");
    progress.register_walked_audio_file("/m/A/cover.jpg");
    progress.register_walked_audio_file("/m/A/README");
    EXPECT_EQ(progress.walked_audio_files_in("/m/A"),
              (std::vector<std::string>{"/m/A/1.flac", "/m/A/2.FLAC"}));
    progress.clear_registries();
    EXPECT_TRUE(progress.walked_audio_files_in("/m/A").empty());
}

// A path is ignored for a housekeeping name in any case, a leading dot, an .AppleDouble folder
// above it, a double extension, or an extension that is not audio. The last two rows differ
// because the folder rule still works beside bytes that are not text, while the double extension
// rule does not.
TEST(HousekeepingPath, Table) {
    struct Case {
        const char* path;
        bool ignored;
    } cases[] = {
        {"/m/Thumbs.db", true},
        {"/m/THUMBS.DB", true},
        {"/m/desktop.ini", true},
        {"/m/._song.flac", true},
        {"/m/.hidden.mp3", true},
        {"/m/Music.localized", true},
        {"/m/song.flac", false},
        {"/m/SONG.MP3", false},
        {"/m/notes.txt", true},
        {"/m/README", true},
        {"/m/.AppleDouble/x.flac", true},
        {"/m/01 Song.flac.mp3", true},
        // Name and extension as the path grammar gives them; bytes that are
        // not text keep only the name rules from applying.
        {"song.flac", false},
        {"/m/..", true},
        {"/m/a/", true},
        {"/m/.flac", true},
        {"/m/\xff.flac", false},
        {"/m/\xff/.AppleDouble/x.flac", true},
        {"/m/\xff.FLAC.mp3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ignored_housekeeping_path(c.path), c.ignored) << c.path;
}

// The outer extension must be audio, and the stem must hold another audio extension after a dot or
// underscore: "song_wav.flac" matches, "my_song.flac" does not. Case and a blank after the inner
// extension do not matter. In "song.flac mp3" the whole "flac mp3" is the extension, so nothing
// matches.
TEST(DoubleExtension, Table) {
    struct Case {
        const char* name;
        bool artefact;
    } cases[] = {
        {"song.flac.mp3", true},        {"song_wav.flac", true},  {"01 Song_flac.mp3", true},
        {"song.flac", false},           {"track.mp3.txt", false}, {"my_song.flac", false},
        {"01 Song.mp3", false},         {"Song.FLAC .mp3", true}, {"song.flac mp3", false},
        {"song.mp3 (live).flac", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_double_extension_artifact(fs::path("/m") / c.name), c.artefact) << c.name;
    // Both AIFF variants map to one spelling; other extensions are just lowered, and empty stays
    // empty.
    EXPECT_EQ(canonical_audio_extension("AIF"), "aiff");
    EXPECT_EQ(canonical_audio_extension("aifc"), "aiff");
    EXPECT_EQ(canonical_audio_extension("FLAC"), "flac");
    EXPECT_EQ(canonical_audio_extension(""), "");
}

// The bytes are a big-endian 80-bit float: sign and 15-bit exponent (bias 16383), then a 64-bit
// mantissa with its integer bit written out. 0x400E gives exponent 15, so the top mantissa bytes
// 0xAC44 read directly as 44100; 0x4011 gives 18, so 0xBB80 (48000) is multiplied by 8. The fourth
// row is 0.75 and rounds to 1. Negative, zero and infinite values give no rate.
TEST(AudioHeader, ExtendedSampleRate) {
    using B = std::array<std::uint8_t, 10>;
    struct Case {
        B bytes;
        std::optional<std::uint64_t> rate;
    } cases[] = {
        {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100},
        {{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 48000},
        {{0x40, 0x11, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 384000},
        {{0x3F, 0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {{0xBF, 0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0x40, 0x0E, 0x2C, 0x44, 0, 0, 0, 0, 0, 0}, 44100},  // integer bit clear, read as set
    };
    for (const auto& c : cases) EXPECT_EQ(parse_extended_sample_rate(c.bytes), c.rate);
}

// Collects the first four digits wherever they stand, skipping what lies between them, so "1 9 9
// 9" is 1999 and "12345" stops at 1234. Fewer digits are taken as they are, without guessing a
// century; no digit gives no year.
TEST(AudioHeader, YearDigits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> year;
    } cases[] = {{"1999-05-01", 1999}, {"c. 1985", 1985}, {"'85", 85},        {"20th century", 20},
                 {"12345", 1234},      {"1 9 9 9", 1999}, {"", std::nullopt}, {"none", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_year_digits(c.text), c.year) << c.text;
}

}  // namespace
}  // namespace velmora::engine::scanner

namespace velmora::engine::scanner {
namespace {

// The supervisor's question about a write-lock holder: a scan stage whose
// chunks keep committing is within budget; a stale heartbeat is reported.
TEST(StallSignals, WriteHolderBudgetAndDiagnosis) {
    FinalizeHeartbeat heartbeat;
    EXPECT_FALSE(diagnose_stuck_write_holder(heartbeat, false));  // nobody holds the lock
    db::set_write_lock_holder("engine/scanner/walk_batch.cpp:100");
    EXPECT_FALSE(write_holder_within_budget(heartbeat, std::chrono::seconds(30)));  // no beat yet
    // One fresh beat is enough to turn the answer for the same holder from false to true.
    heartbeat.record(10, 5);
    ASSERT_TRUE(heartbeat.last());
    EXPECT_TRUE(write_holder_within_budget(heartbeat, std::chrono::seconds(30)));
    db::clear_write_lock_holder();
    // The heartbeat is still fresh here, so the holder's source path alone makes the answer false:
    // scan beats do not excuse a lock held by other code.
    db::set_write_lock_holder("src/commands/edit.cpp:7");
    EXPECT_FALSE(write_holder_within_budget(heartbeat, std::chrono::seconds(30)));
    // The holder is kept outside the heartbeat object, so it would otherwise outlive this test.
    db::clear_write_lock_holder();
}

}  // namespace
}  // namespace velmora::engine::scanner
