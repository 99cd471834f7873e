#pragma once
// At most one background service per user and support folder. The lock is
// two exclusive flock locks taken without waiting: "service.instance.lock"
// in the support folder (which then holds the holder's pid) and the
// session-wide name "VelmoraConnectorService-<digest>.lock" in the user's
// private runtime folder, <digest> being the first four bytes of the
// SHA-256 of the support folder's path. Both must be won.
//
// Runs on the main thread before the task runtime exists; its retry waits
// are timers of the caller's io_context. The held lock is owned by main
// until the process ends.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::service {

inline constexpr const char* kInstanceLockTarget = "velmora_connector_core::service_instance_lock";

struct InstanceLockTimings {
    std::chrono::milliseconds retry{50};
    // How long a start waits for the old service while a hand-off runs.
    std::chrono::milliseconds handoff_wait{15000};
};

// Eight lower-case hex digits over the UTF-8 text of the support folder path.
std::string service_instance_mutex_digest();

// The held lock: both descriptors, closed (and so released) on destruction.
class ServiceInstanceLock {
  public:
    ServiceInstanceLock(int file_fd, int mutex_fd, std::uint32_t pid) noexcept
        : file_fd_(file_fd), mutex_fd_(mutex_fd), pid_(pid) {}
    ServiceInstanceLock(ServiceInstanceLock&& o) noexcept;
    ServiceInstanceLock& operator=(ServiceInstanceLock&&) = delete;
    ~ServiceInstanceLock();
    std::uint32_t pid() const noexcept { return pid_; }

  private:
    int file_fd_ = -1;
    int mutex_fd_ = -1;
    std::uint32_t pid_ = 0;
};

struct LockHeld {
    std::optional<std::uint32_t> holder;
    std::uint32_t ours = 0;
};
// Acquired, held by another instance, or the I/O error that kept the lock
// file from opening.
using LockAttempt = std::variant<ServiceInstanceLock, LockHeld, core::Error>;

LockAttempt try_acquire_service_instance_lock();

// The lock, or the exit status the process must end with: 0 for a
// duplicate (after both reports and the exit record), 1 for an I/O failure.
// One attempt, or attempts every `retry` for `handoff_wait` while a
// hand-off is in progress.
boost::asio::awaitable<std::variant<int, ServiceInstanceLock>> acquire_service_instance_lock(
    InstanceLockTimings t = {});

void report_instance_lock_lost(std::optional<std::uint32_t> holder, std::uint32_t ours);
void report_duplicate_instance_exit(std::optional<std::uint32_t> holder, std::uint32_t exiting);

// The pid written in service.instance.lock: trimmed, optional '+', u32.
std::optional<std::uint32_t> read_service_instance_lock_holder(int fd);

}  // namespace velmora::service
