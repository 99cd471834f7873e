#pragma once
// The walk's full batches written on a thread of their own while the walk
// lists and prepares the next ones. Writing a chunk waits for the write lock
// that the tag-read drain shares; preparing waits on the file system. On one
// thread the two took turns, and the walk's thread sat idle for most of
// either wait.
//
// Batches are applied one after another in the order handed over, each
// exactly as the walk would apply it itself: a chunk split under write
// contention leaves its remainder to go first with the next batch. At most
// one batch waits while another is written, so a walk holds at most two
// batches beyond the one being prepared.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/scanner/walk_prep.hpp"

namespace velmora::engine::scanner {

class WalkApplier {
  public:
    // Takes the walk's settings; its counts and seen sets start empty and
    // join the walk's own at finish().
    explicit WalkApplier(const WalkContext& walk);
    ~WalkApplier();  // stops at the batch being written and joins
    WalkApplier(const WalkApplier&) = delete;
    WalkApplier& operator=(const WalkApplier&) = delete;

    // Hands over `walk.batch` (left empty), waiting while a batch is still
    // queued. Fails with the error of an earlier batch, which ends the walk.
    db::LibStatus submit(WalkContext& walk);
    // The batch limit the writes have adapted to (halved after splits).
    std::uint64_t limit() const noexcept { return limit_.load(); }
    // Writes what is queued, then hands back what the writes still hold (a
    // split's remainder) in front of `walk.batch`, the walk's final batch,
    // and adds the results to `walk`.
    db::LibStatus finish(WalkContext& walk);

  private:
    void run();
    void merge_into(WalkContext& walk);

    WalkContext ctx_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<PendingBatch> queue_;
    bool closing_ = false;
    bool busy_ = false;
    std::optional<db::LibraryError> error_;
    std::atomic<std::uint64_t> limit_;
    std::jthread thread_;
};

}  // namespace velmora::engine::scanner
