#pragma once
// What the desktop program can tell about the background service, and the
// one way it ends a service process: the pid in "service.lock", the holder
// of "service.instance.lock", whether a process lives and runs the
// service's executable as this user, and signals that reach only such a
// process (a pid from a lock file may since have been reused).
//
// Re-reads the files and /proc on every call; any thread. The waits are
// coroutines polling on the awaiting coroutine's executor. Owned by the
// application object; tests name another executable.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::daemon {

inline constexpr const char* kDaemonTarget = "velmora_connector_core::daemon";

// Non-zero while token-refresh ownership is latched to the service (a stop,
// restart or replacement is under way). Only the caller that moved it from
// 0 releases it; it never goes below 0.
class AuthHandoffLatch {
  public:
    // True when this caller latched (the count was 0).
    bool begin() noexcept;
    // Latches whatever the count; release with end(true).
    void hold() noexcept;
    void end(bool latched) noexcept;
    bool active() const noexcept { return count_.load() != 0; }

  private:
    std::atomic<std::uint64_t> count_{0};
};

struct ServiceWatchTimings {
    std::chrono::milliseconds poll{100};
    // A lock file this old is stale unless its pid lives.
    std::chrono::seconds stale_lock_age{1800};
    // Ending a stale desktop program: polite polls, then a forced wait.
    std::chrono::milliseconds polite_poll{250};
    unsigned polite_polls = 20;
    std::chrono::milliseconds forced_wait{5000};
};

class ServiceWatch {
  public:
    explicit ServiceWatch(std::string service_executable_name = "velmora-service",
                          std::string desktop_executable_name = "velmora", ServiceWatchTimings timings = {});

    const ServiceWatchTimings& timings() const noexcept { return timings_; }

    std::optional<pid_t> read_service_lock_pid() const;
    // Alive and not a zombie.
    bool is_pid_alive(pid_t pid) const;
    // A live process of this user running the service's executable.
    bool is_service_pid(pid_t pid) const;
    // A live process of this user, whatever it runs.
    bool runs_as_this_user(pid_t pid) const;
    // A service process running this support folder's installed copy: the
    // only kind that is ever signalled (another program may be named so).
    bool is_installed_service_pid(pid_t pid) const;
    // Every such process running this support folder's installed copy, but
    // `except`, in /proc order.
    std::vector<pid_t> list_service_pids(std::optional<pid_t> except = std::nullopt) const;
    // Lock file pid alive, instance lock naming or held by a live service,
    // or any service process of this user.
    bool is_service_alive() const;
    // The instance lock's pid when it is not this process and is a live service.
    std::optional<pid_t> instance_lock_names_live_service() const;
    // The holder when another process holds the instance lock.
    std::optional<pid_t> service_instance_lock_held() const;
    // Errors: "no service lockfile pid", "lockfile pid=<n> is not velmora-service".
    core::Result<pid_t> verified_service_lock_pid() const;

    void remove_service_lockfile() const;
    // Removes the lock file only when the pid is gone; true when removed.
    bool remove_lockfile_if_dead(pid_t pid) const;
    void clear_stale_service_lockfile() const;

    // SIGKILL / SIGTERM, sent only when the pid runs this support folder's
    // installed copy as this user at the moment of sending (through a pidfd, so a pid that is reused
    // meanwhile is never reached). False when nothing was sent.
    bool force_kill_pid(pid_t pid) const;
    bool graceful_kill_pid(pid_t pid) const;
    // The verified lock-file pid, sent SIGTERM; does not wait.
    core::Result<pid_t> graceful_stop_verified_service() const;

    // Polls until the lock file names a live service process.
    boost::asio::awaitable<std::optional<pid_t>> wait_for_service_lockfile(
        std::chrono::milliseconds timeout) const;
    // True once the pid is gone.
    boost::asio::awaitable<bool> wait_for_pid_exit(pid_t pid, std::chrono::milliseconds timeout) const;
    // Ends a stale desktop program of this user (SIGTERM, then SIGKILL); true
    // when it is still alive. A process that is not ours is left alone.
    boost::asio::awaitable<bool> kill_stale_connector_pid(pid_t pid) const;
    // For uninstall: force-stops the lock file's service process.
    boost::asio::awaitable<void> teardown_escape_hatch() const;

    AuthHandoffLatch& handoff_latch() noexcept { return latch_; }
    const AuthHandoffLatch& handoff_latch() const noexcept { return latch_; }

  private:
    bool runs_as_user(pid_t pid, std::string_view exe_name) const;
    bool signal_if_ours(pid_t pid, int sig, bool service) const;

    std::string exe_name_;
    std::string desktop_exe_name_;
    ServiceWatchTimings timings_;
    AuthHandoffLatch latch_;
};

// Whether a support folder lies under a temporary root (system temp,
// $TMPDIR, $TEMP, $TMP, /tmp/, /var/folders/).
bool temp_dir_candidates(const std::filesystem::path& path);
// Refuses with "[test-isolation] <context>: refused support dir that is not
// under a temp root: <path>" when temp_dir_candidates is false.
core::Status support_dir_candidates(const std::filesystem::path& path, std::string_view context);

}  // namespace velmora::daemon
