// A scan killed with SIGKILL in the middle of its tag reads, then run again
// in a fresh process, ends with the catalog an uninterrupted scan makes of
// the same files: every file read, none lost to a claim of the dead process.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library/scan/scan_run.hpp"
#include "library_fixtures.hpp"
#include "scan_fixtures.hpp"
#include "source_fixtures.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

constexpr const char* kSupportVar = "VELMORA_SCAN_CHILD_SUPPORT";
constexpr const char* kMusicVar = "VELMORA_SCAN_CHILD_MUSIC";

// One whole scan of `music` with the engine in `support`, as the program
// runs it.
core::Result<core::Json> scan_once(const fs::path& support, const fs::path& music) {
    fs::create_directories(support);
    test::CoreRig rig(support);
    test::MemorySourcesStore sources;
    sources.list = {test::source("src-1", music.string())};
    SourceWalkState walk_state{sources};
    test::RecordingCompletion completion;
    test::RecordingProgress progress;
    ScanRun scan({.core = rig.core,
                  .sources = sources,
                  .progress = progress,
                  .walk_state = &walk_state,
                  .completion = &completion},
                 test::quick_scan_timings());
    auto r = scan.scan_sources({{"src-1", music.string(), std::nullopt}}, false);
    scan.stop();
    return r;
}

// The body of the child process: a scan that the parent kills.
TEST(ScanRecoveryChild, ScanTheFolder) {
    const char* support = std::getenv(kSupportVar);
    const char* music = std::getenv(kMusicVar);
    if (!support || !music) GTEST_SKIP() << "started only by the recovery test";
    auto r = scan_once(fs::path(support), music);
    // Seen in the parent's output when the child ends before it is killed.
    std::fprintf(stderr, "child scan: %s\n", r ? r->dump().c_str() : r.error().message.c_str());
}

// A raw SQLite connection of the test's own, outside the engine's locks.
struct RawDb {
    sqlite3* db = nullptr;
    explicit RawDb(const fs::path& p) {
        sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 10'000);
    }
    ~RawDb() { sqlite3_close(db); }
    std::int64_t count(const char* sql) const {
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    bool exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

// What a user sees of the catalog, without row ids: one line per track.
std::vector<std::string> catalog_view(const fs::path& db_path) {
    RawDb raw(db_path);
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        raw.db,
        "SELECT f.absolute_path || '|' || t.title || '|' || a.title || '|' || "
        "COALESCE(ar.name, '') || '|' || COALESCE(t.track_number, '') || '|' || COALESCE(t.duration_ms, '') "
        "FROM tracks t JOIN files f "
        "ON f.id = t.file_id JOIN albums a ON a.id = t.album_id LEFT JOIN artists ar ON ar.id = "
        "a.album_artist_id ORDER BY f.absolute_path",
        -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return rows;
}

pid_t spawn_scan_child(const fs::path& support, const fs::path& music) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kSupportVar) + "=" + support.string());
    env_text.push_back(std::string(kMusicVar) + "=" + music.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ScanRecoveryChild.ScanTheFolder";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// Eight albums of six short tagged FLAC files, settled an hour ago.
int make_library(const fs::path& music) {
    int n = 0;
    for (int a = 0; a < 8; ++a)
        for (int t = 1; t <= 6; ++t) {
            velmora::test::AudioSpec spec;
            spec.seconds = 0.1;
            spec.tags = {{"title", "Song " + std::to_string(t)},
                         {"artist", "Band " + std::to_string(a % 3)},
                         {"album", "Record " + std::to_string(a)},
                         {"track", std::to_string(t)}};
            auto file = velmora::test::make_audio(music / ("Album" + std::to_string(a)),
                                                  "t" + std::to_string(t), spec);
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
            ++n;
        }
    return n;
}

// The generated library and what an uninterrupted scan makes of it.
struct IntegrationScanRecovery : ::testing::Test {
    velmora::test::TempEnv files;
    fs::path music = fs::canonical(files.root()) / "Music";
    std::vector<std::string> reference;
    void SetUp() override {
        const int n = make_library(music);
        const fs::path reference_support = files.root() / "reference";
        ASSERT_TRUE(scan_once(reference_support, music));
        reference = catalog_view(reference_support / "local-core" / "velmora-local.sqlite");
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(n));
    }
};

TEST_F(IntegrationScanRecovery, AScanKilledMidDrainIsCompletedByTheNextScan) {
    // Each attempt kills a scanning child the moment one of its tag reads is
    // seen claimed, then scans again; a child that ends first proves nothing
    // and the attempt is only checked for the catalog.
    int kills_with_claims = 0;
    for (int attempt = 0; attempt < 8 && kills_with_claims < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const fs::path support = files.root() / ("killed-" + std::to_string(attempt));
        const fs::path db = support / "local-core" / "velmora-local.sqlite";
        const pid_t child = spawn_scan_child(support, music);
        ASSERT_GT(child, 0);
        const char* running =
            "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'running'";
        int status = 0;
        bool ended = false;
        (void)velmora::test::eventually([&] {
            if (::waitpid(child, &status, WNOHANG) == child) return ended = true;
            return fs::exists(db) && RawDb(db).count(running) > 0;
        });
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        if (fs::exists(db) && RawDb(db).count(running) > 0) ++kills_with_claims;
        auto again = scan_once(support, music);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(catalog_view(db), reference);
    }
    if (kills_with_claims == 0) GTEST_SKIP() << "no kill landed while a tag read was claimed";
}

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// The catalog's disk fills in the middle of a scan; once space is freed the
// next scan ends with every track, as an uninterrupted scan does.
TEST_F(IntegrationScanRecovery, AScanOnAFullDiskIsCompletedOnceSpaceIsFreed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";

    const fs::path disk = files.root() / "disk";
    fs::create_directories(disk);
    const auto half_kb = std::max<std::uintmax_t>(folder_bytes(files.root() / "reference") / 2048, 64);
    const std::string small = "size=" + std::to_string(half_kb) + "k";
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, small.c_str()), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const fs::path support = disk / "support";
    auto on_full_disk = scan_once(support, music);
    const fs::path db = support / "local-core" / "velmora-local.sqlite";
    ASSERT_LT(catalog_view(db).size(), reference.size()) << "the disk never filled";
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0) << std::strerror(errno);
    auto again = scan_once(support, music);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(catalog_view(db), reference);
}

}  // namespace
}  // namespace velmora::library
