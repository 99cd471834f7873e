#pragma once
// The cross-process refresh lock: an exclusive flock on
// "auth.refresh.lock" in the support folder, a file that is never deleted.
// Every token refresh and every locked write of auth.json, in either
// program, runs under it. The kernel releases the lock of a process that
// dies, so a stale holder needs no breaking: the stale check only reports.
//
// Acquisition is a coroutine: each attempt runs on the runtime's blocking
// pool, and waits between attempts are timers. A thread or task that holds
// the guard must not acquire again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::auth {

struct RefreshLockTimings {
    std::chrono::milliseconds deadline{120000};
    std::chrono::milliseconds retry{50};
    std::chrono::seconds stale_age{120};
};

// Holding it holds the lock; destroying it clears the holder id, closes the
// file and so releases.
class RefreshLockGuard {
  public:
    RefreshLockGuard() = default;
    explicit RefreshLockGuard(int fd) noexcept : fd_(fd) {}
    RefreshLockGuard(RefreshLockGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RefreshLockGuard& operator=(RefreshLockGuard&& o) noexcept;
    ~RefreshLockGuard() { release(); }
    void release() noexcept;
    bool held() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct AcquiredRefreshLock {
    RefreshLockGuard guard;
    std::uint64_t lock_wait_ms = 0;
};

std::filesystem::path refresh_lock_path();
// First line, trimmed, as a decimal id ('+' allowed); 0 or junk give none.
std::optional<std::uint32_t> read_lock_holder_pid(const std::filesystem::path& path);
// Whether /proc shows the process; when that cannot be told, it counts as alive.
bool lock_holder_alive(std::uint32_t pid);
// Reports a lock file naming a holder that died holding it (a release
// clears the id), or a lock held without an id for longer than the stale
// age; never deletes the file. True when it reported one.
bool break_stale_refresh_lock(const RefreshLockTimings& timings = {});

// Errors: "auth.refresh.lock: <e>" (after the deadline, the would-block text).
boost::asio::awaitable<core::Result<AcquiredRefreshLock>> acquire_refresh_lock(core::Runtime& runtime,
                                                                               RefreshLockTimings timings);

}  // namespace velmora::auth
