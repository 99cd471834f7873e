#pragma once
// What the desktop program can tell about the background service without
// talking to it: the process id in "service.lock" of the support folder,
// whether that process lives and runs the service's executable, and the
// hand-off latch that the service stop and restart paths raise while token
// refresh belongs to the service.
//
// Re-reads the file and /proc on every call; any thread. Owned by the
// application object; tests name another executable.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::daemon {

// Non-zero while a service hand-off is in progress: refresh ownership then
// stays with the service. Raised and lowered in pairs; never below 0.
class AuthHandoffLatch {
  public:
    void raise() noexcept;
    void lower() noexcept;
    bool active() const noexcept { return count_.load() != 0; }

  private:
    std::atomic<std::uint32_t> count_{0};
};

class ServiceWatch {
  public:
    explicit ServiceWatch(std::string service_executable_name = "velmora-service");

    // The id in <support dir>/service.lock; none when missing or not a number.
    std::optional<pid_t> read_service_lock_pid() const;
    // Alive and not a zombie.
    bool is_pid_alive(pid_t pid) const;
    // A process of this user running the service's executable.
    bool is_service_pid(pid_t pid) const;
    AuthHandoffLatch& handoff_latch() noexcept { return latch_; }
    const AuthHandoffLatch& handoff_latch() const noexcept { return latch_; }

  private:
    std::string exe_name_;
    AuthHandoffLatch latch_;
};

}  // namespace velmora::daemon
