/*
 * Sets up what the scanner tests start from: catalog rows, files with chosen content and times,
 * and FIFOs that block a reader. A run opened by begin_run() stays 'running' until
 * simulate_drain() completes it, and readers of a make_fifo() path wait until release_fifo() finds
 * them. rerun_as_nobody() starts the test binary again for a single test and judges the child by
 * its printed output.
 */
#include "scanner_test_support.hpp"

#include "support/foreign_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace velmora::engine::scanner::test {

std::int64_t Catalog::begin_run() const {
    auto w = lib->write_conn();
    (void)w->execute("INSERT INTO scan_runs (folder_id, started_at, status) VALUES (?1, ?2, 'running')",
                     {folder_id, db::now_timestamp_text()});
    return w->last_insert_rowid();
}

// Files that already have a staged row keep it, because the insert ignores conflicts; runs that
// are not 'running' stay untouched.
void Catalog::simulate_drain() const {
    auto w = lib->write_conn();
    (void)w->execute_batch(
        "UPDATE scan_jobs SET status = 'complete';"
        "INSERT OR IGNORE INTO staged_tags (file_id, folder_id, tags_json) "
        "SELECT id, folder_id, '{}' FROM files WHERE status = 'present';"
        "UPDATE scan_runs SET status = 'complete', finished_at = started_at WHERE status = 'running';");
}

void write_file(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec) {
    struct timespec ts[2];
    ts[0].tv_sec = sec;
    ts[0].tv_nsec = nsec;
    // Access time gets the same value, and a symlink is stamped itself rather than its target.
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

std::filesystem::path make_fifo(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    ::mkfifo(p.c_str(), 0600);
    return p;
}

void release_fifo(const std::filesystem::path& p) {
    // A non-blocking write open fails while no reader has the FIFO open, so this retries for about
    // 100 ms (50 times 2 ms) and then gives up silently.
    for (int i = 0; i < 50; ++i) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        usleep(2000);
    }
}

}  // namespace velmora::engine::scanner::test

namespace velmora::engine::scanner::test {

bool rerun_as_nobody() {
    if (::geteuid() != 0) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    // nobody cannot enter a build folder in a private clone: it runs a copy.
    auto self = velmora::test::ForeignRunnableCopy::make(std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(self) << self.error();
    // Still true, so the caller does not run the body as root; the failure is already recorded.
    if (!self) return true;
    std::string out =
        run_command("TMPDIR=/tmp setpriv --reuid=nobody --regid=nogroup --clear-groups '" +
                    self->program().string() + "' --gtest_filter='" + filter + "' 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    // A skipped test also exits with 0, so the exit code alone would not show that the body ran.
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    return true;
}

}  // namespace velmora::engine::scanner::test
