// One folder scan end to end on real files: the folder check, vanished files
// after a complete walk, the mass-removal guard, an incomplete walk that marks
// nothing, a drain killed mid-way whose rescan finishes the rest, and the
// heap a walk gives back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "core/heap.hpp"
#include "engine/jobs/folder_scan.hpp"
#include "engine/jobs/job_outcome.hpp"
#include "engine/jobs/parallel_drain.hpp"
#include "engine/scanner/content_hash.hpp"
#include "engine/scanner/freshness.hpp"
#include "engine/scanner/progress.hpp"
#include "jobs_test_support.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace velmora::engine::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Catalog;
using test::SizeHandler;

FolderScanOptions quick() {
    FolderScanOptions o;
    o.scanner.walk_io = 300ms;
    o.scanner.heartbeat = 1h;
    return o;
}

TEST(IntegrationFolderScan, UnknownFolderFailsBeforeAnyRunIsWritten) {
    Catalog c;
    auto r = start_scan(*c.lib, c.progress, c.io, c.folder_id + 100, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "folder not found: " + std::to_string(c.folder_id + 100));
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_runs"), 0);
}

// After a complete walk a file that is gone is missing, with its track.
TEST(IntegrationFolderScan, CompleteWalkMarksVanishedFilesMissing) {
    Catalog c;
    for (int i = 0; i < 3; ++i) std::ofstream(c.music / ("t" + std::to_string(i) + ".flac")) << "abc" << i;
    auto first = start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->status, "complete");
    EXPECT_EQ(first->files_added, 3);
    c.exec(
        "INSERT INTO tracks (file_id, title, sort_title, status) SELECT id, 'x', 'x', 'present' FROM files");
    fs::remove(c.music / "t1.flac");
    auto second = start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->status, "complete");
    EXPECT_EQ(second->files_removed, 1);
    EXPECT_EQ(
        c.strings("SELECT f.file_name || '|' || f.status || '|' || t.status FROM files f JOIN tracks t ON "
                  "t.file_id "
                  "= f.id ORDER BY f.file_name"),
        (std::vector<std::string>{"t0.flac|present|present", "t1.flac|missing|missing",
                                  "t2.flac|present|present"}));
}

// A walk that could not read a folder marks nothing missing, not even files
// that are really gone; its run is incomplete.
TEST(IntegrationFolderScan, IncompleteWalkMarksNothing) {
    Catalog c;
    std::ofstream(c.music / "a.flac") << "a";
    fs::create_directories(c.music / "Dead");
    std::ofstream(c.music / "Dead" / "b.flac") << "b";
    ASSERT_TRUE(start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick()));
    fs::remove(c.music / "a.flac");
    std::ofstream(c.music / "c.flac") << "c";
    auto o = quick();
    o.io.read_dir = [](const fs::path& dir,
                       const std::string& label) -> scanner::CodedIoResult<std::vector<std::string>> {
        if (dir.filename() == "Dead")
            return std::unexpected(core::Error("read_dir failed for " + label + ": Input/output error",
                                               scanner::kIoUnreadableCode));
        return scanner::read_dir_body(dir, label);
    };
    auto r = start_scan(*c.lib, c.progress, c.io, c.folder_id, true, o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "incomplete");
    EXPECT_EQ(r->files_removed, 0);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM files WHERE status = 'present'"), 3);
}

TEST(IntegrationFolderScan, EmptyWalkOfAPopulatedFolderIsCancelledAndRemovesNothing) {
    Catalog c;
    std::ofstream(c.music / "a.flac") << "a";
    ASSERT_TRUE(start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick()));
    fs::remove(c.music / "a.flac");
    auto r = start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "cancelled");
    EXPECT_EQ(r->files_removed, 0);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM files WHERE status = 'present'"), 1);
}

// The body of the killed process: drains the catalog given in the
// environment with a handler whose reads take the given milliseconds and,
// after the given number of reads, never finish.
TEST(DrainCrashChild, Run) {
    const char* support = std::getenv("VELMORA_JOBS_TEST_SUPPORT");
    if (!support) GTEST_SKIP();
    auto lib = db::LocalLibrary::create(db::LibraryConfig::for_support_dir(support));
    ASSERT_TRUE(lib);
    auto folder = std::atoll(std::getenv("VELMORA_JOBS_TEST_FOLDER"));
    const int hang_after = std::atoi(std::getenv("VELMORA_JOBS_TEST_HANG_AFTER"));
    const auto read_time = std::chrono::milliseconds(std::atoi(std::getenv("VELMORA_JOBS_TEST_READ_MS")));
    scanner::HelperThreads io(scanner::kIoHelperThreadName, scanner::IoHelperTimings{}.stop_wait);
    auto handler = std::make_shared<SizeHandler>();
    std::atomic<int> started{0};
    handler->on_work = [&](const ScanJob&) {
        if (++started > hang_after)
            for (;;) std::this_thread::sleep_for(1s);
        std::this_thread::sleep_for(read_time);
    };
    auto folders = std::make_shared<FolderSet>();
    enroll_folder(*folders, folder);
    ParallelDrainConfig config;
    config.workers = 4;
    JobsTimings t;
    t.writer_flush = 10ms;
    auto drain = ParallelDrain::spawn(*lib, folders, config, JobHandlers{.io = io, .read_tags = handler}, t);
    for (;;) std::this_thread::sleep_for(1s);
}

struct KillPoint {
    const char* name;
    int files;
    // The child's reads: this long each, and none finishes after this many.
    int read_ms;
    int hang_after;
    // Killed once this many files are staged.
    int staged;
};

// Runs are claimed and committed many jobs at a time, and a worker reads its
// next run before it hears about the last: whenever the process dies, each
// file is done (its tags staged and its job complete, together) or still
// queued, and the next scan finishes exactly the rest.
TEST(IntegrationFolderScan, DrainKilledMidwayLeavesEachFileDoneOrQueuedAndTheRescanFinishesTheRest) {
    for (const auto& k : {KillPoint{"reads hang", 40, 0, 20, 20},
                          KillPoint{"runs streaming to the writer", 400, 2, 300, 100}}) {
        SCOPED_TRACE(k.name);
        Catalog c;
        for (int i = 0; i < k.files; ++i)
            std::ofstream(c.music / ("t" + std::to_string(i) + ".flac")) << std::string(i + 1, 'x');
        ASSERT_TRUE(start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick()));
        ASSERT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'"), k.files);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("VELMORA_JOBS_TEST_SUPPORT=" + c.env.support().string());
        env.push_back("VELMORA_JOBS_TEST_FOLDER=" + std::to_string(c.folder_id));
        env.push_back("VELMORA_JOBS_TEST_HANG_AFTER=" + std::to_string(k.hang_after));
        env.push_back("VELMORA_JOBS_TEST_READ_MS=" + std::to_string(k.read_ms));
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=DrainCrashChild.Run";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // Killed while some results are committed and some jobs are held by workers.
        bool exited = false;
        const bool reached = velmora::test::eventually_polled([&] {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return exited = true;
            return c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'") >= 4 &&
                   c.count("SELECT COUNT(*) FROM staged_tags") >= k.staged;
        });
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(reached && !exited)
            << (exited ? "the drain ended before its kill point" : "the drain never reached its kill point");

        // No job is complete without its file's tags, nor tags without the job complete.
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs j WHERE (j.status = 'complete') <> "
                          "EXISTS (SELECT 1 FROM staged_tags s WHERE s.file_id = j.file_id)"),
                  0);
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status NOT IN ('complete', 'pending', "
                          "'running')"),
                  0);
        // The next scan run: reclaim before its drain, then a rescan queues nothing twice.
        c.lib.reset();
        auto reopened = db::LocalLibrary::create(db::LibraryConfig::for_support_dir(c.env.support()));
        ASSERT_TRUE(reopened) << reopened.error().text();
        c.lib = std::make_unique<db::LocalLibrary>(std::move(*reopened));
        ASSERT_TRUE(reclaim_orphaned_running_jobs(*c.lib));
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'"), 0);
        ASSERT_TRUE(start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick()));
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status IN ('pending', 'running')"),
                  k.files - c.count("SELECT COUNT(*) FROM staged_tags"));

        auto handler = std::make_shared<SizeHandler>();
        auto folders = std::make_shared<FolderSet>();
        enroll_folder(*folders, c.folder_id);
        JobsTimings t;
        t.writer_flush = 10ms;
        auto totals = run_parallel_drain(*c.lib, folders, ParallelDrainConfig{},
                                         JobHandlers{.io = c.io, .read_tags = handler}, 60s, 10s, t);
        ASSERT_TRUE(totals) << totals.error().text();
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM staged_tags"), k.files);
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'"), 0);
        EXPECT_EQ(c.count("SELECT COUNT(*) FROM (SELECT file_id FROM scan_jobs GROUP BY file_id HAVING "
                          "COUNT(*) > 1)"),
                  0);
    }
}

}  // namespace
}  // namespace velmora::engine::jobs

namespace velmora::engine::jobs {
namespace {

// A folder that could not be read leaves its run incomplete; the next
// ordinary scan walks in full and indexes it.
TEST(IntegrationFolderScan, UnreadableFolderIsIndexedByTheNextScan) {
    Catalog c;
    std::ofstream(c.music / "a.flac") << "a";
    fs::create_directories(c.music / "Dead");
    std::ofstream(c.music / "Dead" / "b.flac") << "b";
    auto o = quick();
    o.io.read_dir = [](const fs::path& dir,
                       const std::string& label) -> scanner::CodedIoResult<std::vector<std::string>> {
        if (dir.filename() == "Dead")
            return std::unexpected(core::Error("read_dir failed for " + label + ": Permission denied",
                                               scanner::kIoPermissionDeniedCode));
        return scanner::read_dir_body(dir, label);
    };
    auto first = start_scan(*c.lib, c.progress, c.io, c.folder_id, false, o);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->status, "incomplete");
    c.exec("UPDATE scan_jobs SET status = 'complete'");
    ASSERT_TRUE(scanner::commit_freshness_after_scan(*c.lib, c.io, c.folder_id, c.music));

    auto second = start_scan(*c.lib, c.progress, c.io, c.folder_id, false, quick());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->status, "complete");
    EXPECT_EQ(second->files_added, 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM files WHERE file_name = 'b.flac' AND status = 'present'"), 1);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
}

// A walk starts from the heap given back and gives its own back when done
// (its working set lies in its threads' arenas, which the drain and the
// passes after it may not reuse). A folder found unchanged is not walked and
// pays for no give-back.
TEST(IntegrationFolderScan, WalkGivesTheFreedHeapBackBeforeAndAfterIt) {
    Catalog c;
    for (int i = 0; i < 3; ++i) std::ofstream(c.music / ("t" + std::to_string(i) + ".flac")) << "abc" << i;
    const auto before_walk = core::heap_give_backs();
    auto walked = start_scan(*c.lib, c.progress, c.io, c.folder_id, false, quick());
    ASSERT_TRUE(walked) << walked.error().text();
    EXPECT_EQ(walked->files_added, 3);
    EXPECT_EQ(core::heap_give_backs() - before_walk, 2u);

    // Read and materialised, as the drain leaves them.
    c.exec("UPDATE scan_jobs SET status = 'complete'");
    c.exec(
        "INSERT INTO tracks (file_id, title, sort_title, status) SELECT id, 'x', 'x', 'present' FROM files");
    ASSERT_TRUE(scanner::commit_freshness_after_scan(*c.lib, c.io, c.folder_id, c.music));
    const auto before_check = core::heap_give_backs();
    auto unchanged = start_scan(*c.lib, c.progress, c.io, c.folder_id, false, quick());
    ASSERT_TRUE(unchanged) << unchanged.error().text();
    EXPECT_TRUE(scanner::is_unchanged_source_run(*unchanged));
    EXPECT_EQ(core::heap_give_backs(), before_check);
}

// A scan that ends with an error closes its run as failed.
TEST(IntegrationFolderScan, ScanEndingWithAnErrorClosesItsRunAsFailed) {
    Catalog c;
    std::ofstream(c.music / "a.flac") << "a";
    c.exec(
        "CREATE TRIGGER refuse_close BEFORE UPDATE OF status ON scan_runs WHEN NEW.status <> 'failed' "
        "BEGIN SELECT RAISE(ABORT, 'closing refused'); END;");
    auto r = start_scan(*c.lib, c.progress, c.io, c.folder_id, true, quick());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("closing refused"), std::string::npos);
    EXPECT_EQ(c.strings("SELECT status || '|' || (finished_at IS NOT NULL) FROM scan_runs"),
              std::vector<std::string>{"failed|1"});
}

}  // namespace
}  // namespace velmora::engine::jobs
