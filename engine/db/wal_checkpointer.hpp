#pragma once
// Checkpoints the catalog's write-ahead log on a thread and connection of its
// own. SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold: the writer copies pages into the catalog file and syncs it while
// every other writer waits for the lock. Attached to the write connection,
// this set takes over that work; the commit only wakes it.
//
// A passive checkpoint never catches up with a busy writer, and some reader
// is nearly always in the log, so during a scan the log never started again:
// it grew to 1.5 GB beside a 168 MB catalog. Once the log passes its limit,
// the commit that crosses it waits while this set's thread copies the rest
// and lets the readers leave (a short, bounded wait), so that the next commit
// writes the log from its beginning again.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/db/connection.hpp"

namespace velmora::engine::db {

class WalCheckpointer {
  public:
    // SQLite's own automatic checkpoint threshold, given back on detach.
    static constexpr int kSqliteThresholdFrames = 1000;
    // Frames of new log between passive checkpoints. SQLite's 1,000 copied
    // nearly every frame a scan wrote (a hot page once per checkpoint it
    // lived through) and synced the catalog five times as often; past the
    // restart's length none ran before it and the restart copied the whole
    // log while a commit waited for it.
    static constexpr int kDefaultThresholdFrames = 4000;
    // The log's length at which it is started again: as many frames of the
    // catalog's 4096-byte pages (each with its 24-byte header, after the
    // log's 32-byte one) as fit the size write connections cut it back to.
    static constexpr int kDefaultRestartFrames = static_cast<int>((kWalSizeLimitBytes - 32) / (4096 + 24));
    // How long a restart waits for the lock and for readers to leave the log.
    static constexpr int kRestartWaitMs = 25;

    WalCheckpointer(std::filesystem::path db_path, ConnectionTimings timings,
                    int threshold_frames = kDefaultThresholdFrames,
                    int restart_frames = kDefaultRestartFrames);
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;
    // Stops the thread; detach every connection first.
    ~WalCheckpointer();

    // Routes the connection's automatic checkpoints here. Call while no
    // other thread uses the connection.
    void attach(Database& writer);
    // Gives the connection back its own automatic checkpoints.
    static void detach(Database& writer);

    // Passive checkpoints this set's thread completed.
    std::uint64_t checkpoints() const;
    // Checkpoints that let the log start again.
    std::uint64_t restarts() const;
    // Restarts tried, whether or not readers left the log in time.
    std::uint64_t restart_tries() const;
    // Whether a commit waits for a restart not yet tried.
    bool restart_waiting() const;
    // Whether the thread's own connection failed to open: commits then
    // checkpoint inline, as without this set.
    bool inline_fallback() const;

    // Commits of the attached writers so far, by the name of the committing
    // thread, with the log frames each wrote (a log started again counts
    // from its beginning): what a scan pays the log for its transactions.
    struct WriterCommits {
        std::string writer;
        std::uint64_t commits = 0;
        std::uint64_t log_frames = 0;
    };
    std::vector<WriterCommits> commits_by_writer() const;
    // The longest the log has been at a commit, in frames.
    int peak_log_frames() const;
    // Frames this set's checkpoints copied into the catalog file.
    std::uint64_t copied_frames() const;

  private:
    static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
    void count_commit(int frames);
    // On the committing thread: whether the log is due to start again; then
    // waits for the thread's attempt.
    bool restart_due(int frames);
    void await_restart(std::unique_lock<std::mutex>& lk, int frames);
    void run(std::stop_token stop);
    void restart(Database& conn);
    void count_copied(int log_frames, int backfilled);

    std::filesystem::path db_path_;
    ConnectionTimings timings_;
    int threshold_frames_;
    int restart_frames_;
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    std::condition_variable restarted_cv_;
    bool due_ = false;
    bool restart_due_ = false;
    bool running_ = true;
    // A log that readers would not leave is tried again only once it has
    // grown by half again, so a reader that stays costs few waits.
    int next_restart_at_ = 0;
    int restart_asked_at_frames_ = 0;
    std::uint64_t restarts_asked_ = 0;
    std::uint64_t restarts_tried_ = 0;
    std::uint64_t restarts_ = 0;
    // The log's length in frames at the commit that last asked.
    int asked_at_frames_ = 0;
    bool fallback_ = false;
    std::uint64_t checkpoints_ = 0;
    std::vector<WriterCommits> commits_;
    int last_commit_frames_ = 0;
    int peak_log_frames_ = 0;
    std::uint64_t copied_frames_ = 0;
    int backfilled_ = 0;      // of the log as the last checkpoint found it
    int backfilled_log_ = 0;  // that log's length
    std::jthread thread_;
};

}  // namespace velmora::engine::db
