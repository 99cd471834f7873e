// The write connection's log checkpoints on a thread of their own: commits
// only wake it, and the catalog file gets the rows; a log past its limit is
// started again while readers come and go; a checkpointer that cannot open
// its connection leaves the commits to checkpoint inline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "db_test_support.hpp"
#include "engine/db/connection.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/wal_checkpointer.hpp"
#include "support/eventually.hpp"
#include "support/pinned_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::engine::db {
namespace {

namespace fs = std::filesystem;
using velmora::test::eventually;

// Every commit asks for a checkpoint: one that copies the whole log lets the
// next commit start the log again, below any larger threshold.
constexpr int kThresholdFrames = 1;
constexpr int kCommits = 30;

// Rows of t in the catalog file itself: the log is not read.
std::int64_t rows_in_catalog_file(const fs::path& db) {
    auto conn = Database::open("file:" + db.string() + "?immutable=1", Database::kReadOnly | Database::kUri);
    if (!conn) return -1;
    auto n = conn->query_int("SELECT COUNT(*) FROM t");
    return n ? *n : -1;
}

// One row, about a page in size, per commit.
void commit_rows(Database& writer, int from, int count) {
    for (int i = from; i < from + count; ++i)
        ASSERT_TRUE(writer.execute("INSERT INTO t(id, body) VALUES (?1, zeroblob(4000))", {std::int64_t{i}}));
}

Database writer_with_table(const fs::path& db) {
    auto writer = open_write_connection(db);
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().text());
    EXPECT_TRUE(writer->execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);"));
    return std::move(*writer);
}

TEST(WalCheckpointerTest, CommitsLeaveTheCheckpointToItsThread) {
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "catalog.sqlite";
    auto writer = writer_with_table(db);
    WalCheckpointer checkpointer(db, {}, kThresholdFrames);
    checkpointer.attach(writer);
    commit_rows(writer, 0, kCommits);
    // SQLite's own checkpoint would wait for 1000 frames: the rows reach the
    // catalog file only through the checkpointer's thread.
    EXPECT_TRUE(eventually([&] { return rows_in_catalog_file(db) == kCommits; }))
        << rows_in_catalog_file(db) << " rows in the catalog file";
    EXPECT_TRUE(eventually([&] { return checkpointer.checkpoints() >= 1; }));
    EXPECT_FALSE(checkpointer.inline_fallback());
    // With no reader in the log, every frame a commit wrote was copied once.
    std::uint64_t written = 0;
    for (const auto& w : checkpointer.commits_by_writer()) written += w.log_frames;
    EXPECT_TRUE(eventually([&] { return checkpointer.copied_frames() == written; }))
        << checkpointer.copied_frames() << " copied of " << written;
    EXPECT_GE(checkpointer.peak_log_frames(), 1);
    WalCheckpointer::detach(writer);
}

// A reader that holds its snapshot keeps the log from starting again, so it
// stays past the threshold: a checkpoint is asked for once per threshold's
// worth of new frames, not at every commit.
TEST(WalCheckpointerTest, APinnedLogIsCheckpointedOncePerThresholdOfNewFrames) {
    constexpr int kThreshold = 8;
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "catalog.sqlite";
    auto writer = writer_with_table(db);
    auto reader = open_write_connection(db);
    ASSERT_TRUE(reader) << reader.error().text();
    ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM t;"));
    const auto page = *writer.query_int("PRAGMA page_size");
    const fs::path wal = db.string() + "-wal";
    WalCheckpointer checkpointer(db, {}, kThreshold);
    checkpointer.attach(writer);
    std::uint64_t asked = 0;
    std::int64_t asked_at = 0;
    for (int i = 0; i < kCommits; ++i) {
        commit_rows(writer, i, 1);
        const auto frames = (static_cast<std::int64_t>(fs::file_size(wal)) - 32) / (page + 24);
        if (frames >= asked_at + kThreshold) {
            ++asked;
            asked_at = frames;
        }
        ASSERT_TRUE(eventually([&] { return checkpointer.checkpoints() == asked; }))
            << "commit " << i << ": " << checkpointer.checkpoints() << " checkpoints, " << asked
            << " asked for at " << frames << " frames";
    }
    EXPECT_GE(asked, 2u);
    EXPECT_LT(asked, static_cast<std::uint64_t>(kCommits) / 2);
    ASSERT_TRUE(reader->execute_batch("COMMIT;"));
    WalCheckpointer::detach(writer);
}

// A log a reader kept from starting again grows past the limit; the commit
// that starts it again cuts the file back instead of keeping it at its
// largest.
TEST(WalCheckpointerTest, ALogThatGrewWhilePinnedIsCutBackWhenItStartsAgain) {
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "catalog.sqlite";
    auto writer = open_write_connection(db);
    auto reader = open_write_connection(db);
    ASSERT_TRUE(writer && reader);
    const auto size = velmora::test::log_size_after_restart(*writer, *reader, db, kWalSizeLimitBytes);
    EXPECT_GE(size, 0);
    EXPECT_LE(size, kWalSizeLimitBytes);
}

// A reader that comes and goes as a scan's do, in step with the writer: it
// is in the log with a fresh snapshot whenever a commit starts, so the log
// never starts again by itself and a passive checkpoint never catches up.
// While a commit waits for a restart it stays through the first `outwait`
// tries and leaves for the later ones, coming back once each was tried.
class LockstepReader {
  public:
    LockstepReader(std::function<void()> enter, std::function<void()> leave,
                   const WalCheckpointer& checkpointer, std::uint64_t outwait)
        : enter_(std::move(enter)),
          leave_(std::move(leave)),
          checkpointer_(checkpointer),
          outwait_(outwait),
          thread_([this] { run(); }) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return in_; });
    }
    ~LockstepReader() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // After a commit: back with a new snapshot before the next one starts.
    void committed() {
        std::unique_lock lk(m_);
        ++asked_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return done_ == asked_; });
    }

  private:
    void run() {
        enter_();
        std::unique_lock lk(m_);
        in_ = true;
        cv_.notify_all();
        while (!stop_) {
            // Asked for by the writer, or a restart waiting: the checkpointer
            // tells of that only when asked, so it is looked at every 1 ms.
            if (!cv_.wait_for(lk, std::chrono::milliseconds(1),
                              [&] { return stop_ || asked_ > done_ || checkpointer_.restart_waiting(); }))
                continue;
            if (stop_) break;
            // Tries first: the one waiting is a later one.
            const auto tries = checkpointer_.restart_tries();
            const bool restart = checkpointer_.restart_waiting();
            const bool cycle = !restart && asked_ > done_;
            lk.unlock();
            if (restart) {
                if (tries >= outwait_) leave_();
                EXPECT_TRUE(eventually([&] { return checkpointer_.restart_tries() > tries; }));
                if (tries >= outwait_) enter_();
            } else if (cycle) {
                leave_();
                enter_();
            }
            lk.lock();
            if (cycle) done_ = asked_;
            cv_.notify_all();
        }
        lk.unlock();
        leave_();
    }

    std::function<void()> enter_, leave_;
    const WalCheckpointer& checkpointer_;
    const std::uint64_t outwait_;
    std::mutex m_;
    std::condition_variable cv_;
    bool in_ = false;
    bool stop_ = false;
    std::uint64_t asked_ = 0, done_ = 0;
    std::thread thread_;
};

// A read transaction, with its snapshot taken.
constexpr const char* kEnter = "BEGIN; SELECT COUNT(*) FROM sqlite_master;";

std::int64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

// Such readers kept the log from ever starting again: it grew with every
// commit. Past its limit the log is copied whole and started again; a try
// that a reader outwaits is repeated once the log has grown by half again.
TEST(WalCheckpointerTest, ALogThatReadersKeepEnteringStartsAgainPastItsLimit) {
    constexpr int kThreshold = 100;
    constexpr int kRestartFrames = 400;
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "catalog.sqlite";
    const fs::path wal = db.string() + "-wal";
    auto writer = writer_with_table(db);
    const auto frame = *writer.query_int("PRAGMA page_size") + 24;
    auto reader = open_read_connection(db);
    ASSERT_TRUE(reader) << reader.error().text();
    WalCheckpointer checkpointer(db, {}, kThreshold, kRestartFrames);
    checkpointer.attach(writer);
    std::int64_t largest = 0;
    {
        // It outwaits the first try.
        LockstepReader reading([&] { ASSERT_TRUE(reader->execute_batch(kEnter)); },
                               [&] { ASSERT_TRUE(reader->execute_batch("COMMIT;")); }, checkpointer, 1);
        // Eight times the limit in all.
        for (int i = 0; i < 4 * kRestartFrames; ++i) {
            commit_rows(writer, i, 1);
            largest = std::max(largest, file_size_or_zero(wal));
            reading.committed();
        }
    }
    WalCheckpointer::detach(writer);
    EXPECT_GE(checkpointer.restarts(), 1u);
    EXPECT_LT(checkpointer.restarts(), checkpointer.restart_tries());
    EXPECT_LT(largest, 3 * kRestartFrames * frame) << "largest log " << largest << " bytes";
}

// The library's own writer, as the programs open it: a scan's worth of log
// stays at the size write connections cut it back to.
TEST(WalCheckpointerTest, TheLibraryWritersLogStaysNearItsLimitWhileReadersComeAndGo) {
    constexpr std::int64_t kMiB = 1 << 20;
    velmora::test::TempEnv env;
    auto lib = LocalLibrary::create(test::test_config(env.support()));
    ASSERT_TRUE(lib) << lib.error().text();
    const fs::path wal = lib->config().db_path.string() + "-wal";
    ASSERT_TRUE(lib->write_conn()->execute_batch("CREATE TABLE scratch(id INTEGER PRIMARY KEY, body BLOB);"));
    std::int64_t largest = 0;
    const WalCheckpointer* checkpointer = lib->log_checkpointer();
    ASSERT_NE(checkpointer, nullptr);
    {
        std::optional<ReadConnGuard> read;
        LockstepReader reading(
            [&] {
                read.emplace(lib->read_conn());
                ASSERT_TRUE((*read)->execute_batch(kEnter));
            },
            [&] {
                ASSERT_TRUE((*read)->execute_batch("COMMIT;"));
                read.reset();
            },
            *checkpointer, 0);
        for (std::int64_t i = 0; i * kMiB < 2 * kWalSizeLimitBytes; ++i) {
            ASSERT_TRUE(
                lib->write_conn()->execute("INSERT INTO scratch(body) VALUES (zeroblob(?1))", {kMiB}));
            largest = std::max(largest, file_size_or_zero(wal));
            reading.committed();
        }
    }
    EXPECT_GE(checkpointer->restarts(), 1u);
    EXPECT_LE(largest, kWalSizeLimitBytes + 2 * kMiB) << "largest log " << largest << " bytes";
}

TEST(WalCheckpointerTest, WithoutItsConnectionCommitsCheckpointInline) {
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "catalog.sqlite";
    auto writer = writer_with_table(db);
    // A regular file where the checkpointer's catalog folder should be.
    const fs::path blocker = env.root() / "not-a-folder";
    std::ofstream(blocker) << "x";
    WalCheckpointer checkpointer(blocker / "catalog.sqlite", {}, kThresholdFrames);
    checkpointer.attach(writer);
    commit_rows(writer, 0, 3);
    ASSERT_TRUE(eventually([&] { return checkpointer.inline_fallback(); }));
    // From now on the commit itself checkpoints: no waiting.
    commit_rows(writer, 3, 1);
    EXPECT_EQ(rows_in_catalog_file(db), 4);
    EXPECT_EQ(checkpointer.checkpoints(), 0u);
    WalCheckpointer::detach(writer);
}

// Each commit is counted for the thread that made it, with the log frames it
// wrote: together they are the log's length while nothing started it again.
TEST(WalCheckpointerTest, CommitsAreCountedByTheirWriterThread) {
    velmora::test::TempEnv env;
    const fs::path db = env.root() / "catalog.sqlite";
    auto writer = writer_with_table(db);
    WalCheckpointer checkpointer(db, {});
    checkpointer.attach(writer);
    auto commit_on = [&](const char* name, int from, int count) {
        std::thread([&] {
            core::set_thread_name(name);
            commit_rows(writer, from, count);
        }).join();
    };
    commit_on("writer-a", 0, 3);
    commit_on("writer-b", 3, 2);
    commit_on("writer-a", 5, 1);
    const auto commits = checkpointer.commits_by_writer();
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].writer, "writer-a");
    EXPECT_EQ(commits[0].commits, 4u);
    EXPECT_EQ(commits[1].writer, "writer-b");
    EXPECT_EQ(commits[1].commits, 2u);
    const auto log_frames = (fs::file_size(db.string() + "-wal") - 32) / (4096 + 24);
    EXPECT_EQ(commits[0].log_frames + commits[1].log_frames, log_frames);
    EXPECT_GE(commits[1].log_frames, 2u);
    WalCheckpointer::detach(writer);
}

}  // namespace
}  // namespace velmora::engine::db
