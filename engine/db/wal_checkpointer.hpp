#pragma once
// Checkpoints the catalog's write-ahead log on a thread and connection of its
// own. SQLite's automatic checkpoint runs inside the commit that crosses its
// threshold: the writer copies pages into the catalog file and syncs it while
// every other writer waits for the lock. Attached to the write connection,
// this set takes over that work; the commit only wakes it.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/db/connection.hpp"

namespace velmora::engine::db {

class WalCheckpointer {
  public:
    // SQLite's own automatic checkpoint threshold.
    static constexpr int kDefaultThresholdFrames = 1000;

    WalCheckpointer(std::filesystem::path db_path, ConnectionTimings timings,
                    int threshold_frames = kDefaultThresholdFrames);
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
    // Whether the thread's own connection failed to open: commits then
    // checkpoint inline, as without this set.
    bool inline_fallback() const;

  private:
    static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
    void run(std::stop_token stop);

    std::filesystem::path db_path_;
    ConnectionTimings timings_;
    int threshold_frames_;
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    bool due_ = false;
    // The log's length in frames at the commit that last asked.
    int asked_at_frames_ = 0;
    bool fallback_ = false;
    std::uint64_t checkpoints_ = 0;
    std::jthread thread_;
};

}  // namespace velmora::engine::db
