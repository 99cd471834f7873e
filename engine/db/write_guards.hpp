#pragma once
// The tally of one write connection's guards, for telling whether another
// thread took that writer while one thread's work ran, and how long its
// guards held it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace velmora::engine::db {

// How often the connection's guards changed hands. Read twice by one thread,
// each time under a guard it took itself, equal readings mean no other
// thread took this writer in between: its guard would have changed hands
// twice.
struct WriteGuardsTaken {
    std::uint64_t handovers = 0;
    bool operator==(const WriteGuardsTaken&) const = default;
};

// Owned beside its write connection; counted by a guard's start and read
// through a guard, both under the connection's lock, so no atomics. The
// time held is read from any thread. Another catalog's writer has a tally of
// its own.
class WriteGuardTally {
  public:
    void count(std::thread::id taker) noexcept {
        if (taker != last_) ++handovers_;
        last_ = taker;
    }
    WriteGuardsTaken taken() const noexcept { return {handovers_}; }
    // Added by each guard as it lets go.
    void held_for(std::chrono::nanoseconds d) noexcept {
        held_ns_.fetch_add(d.count(), std::memory_order_relaxed);
        auto longest = longest_ns_.load(std::memory_order_relaxed);
        while (d.count() > longest && !longest_ns_.compare_exchange_weak(longest, d.count())) {
        }
    }
    // The longest single hold since the last restart (a scan restarts it
    // when it starts, so it reports its own writers', not an earlier scan's).
    std::chrono::nanoseconds longest_hold() const noexcept {
        return std::chrono::nanoseconds(longest_ns_.load(std::memory_order_relaxed));
    }
    void restart_longest_hold() noexcept { longest_ns_.store(0, std::memory_order_relaxed); }
    // Summed over the guards let go so far: every write of the catalog goes
    // through this connection, so no stretch of work can take less wall time
    // than its writers held it.
    std::chrono::nanoseconds held() const noexcept {
        return std::chrono::nanoseconds(held_ns_.load(std::memory_order_relaxed));
    }

  private:
    std::thread::id last_;
    std::uint64_t handovers_ = 0;
    std::atomic<std::int64_t> held_ns_{0};
    std::atomic<std::int64_t> longest_ns_{0};
};

}  // namespace velmora::engine::db
