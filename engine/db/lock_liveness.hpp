#pragma once
// Liveness of lock holders and the stale-lock rule shared by the migration
// lock and the scan lock. A lock file holds its holder's pid; the OS lock
// (flock) on the open file decides ownership. Any thread may call these; they
// take no lock of their own except the rate limiter of the failure report.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora::engine::db {

struct LockTimings {
    std::chrono::seconds stale_age{1800};  // no readable holder and this old: stale
    std::chrono::seconds break_failed_report_interval{60};
    std::chrono::milliseconds wait{120'000};  // acquire / wait-released deadline
    std::chrono::milliseconds poll{50};
    // Told before each poll while another holder keeps the lock: lets a test
    // release the lock only once a waiter is waiting for it.
    std::function<void()> on_busy_wait;
    std::chrono::seconds wedged_heartbeat_age{600};  // migration lock only
};

struct StaleBreakOutcome {
    enum Kind { NotBroken, Broken, BreakFailed } kind = NotBroken;
    std::optional<std::uint32_t> holder_pid;
    std::optional<std::uint64_t> age_secs;
    std::string os_error;
};

bool process_is_alive(std::uint32_t pid);
std::optional<std::uint32_t> read_lock_holder_pid(const std::filesystem::path& path);
std::optional<std::uint32_t> parse_lock_holder_pid(std::string_view content);
std::error_code write_lock_holder_pid(int fd);
std::optional<std::uint64_t> lock_file_age_secs(const std::filesystem::path& path);
bool lock_is_stale(const std::filesystem::path& path, const LockTimings& t = {});
std::error_code remove_lock_file(const std::filesystem::path& path);

StaleBreakOutcome try_break_stale_lock(const std::filesystem::path& path, std::string_view lock,
                                       std::string_view reason, const LockTimings& t = {});
StaleBreakOutcome break_lock_file(const std::filesystem::path& path, std::string_view lock,
                                  std::string_view reason, std::optional<std::uint32_t> holder_pid);
bool remove_lock_with_beacon(const std::filesystem::path& path, std::string_view lock,
                             std::string_view action, std::string_view reason,
                             std::optional<std::uint32_t> holder_pid);
// A dead holder's lock file, removed only while nobody holds its OS lock
// (the file is locked by us while it is unlinked); beacon as "stale_break".
bool remove_stale_lock_with_beacon(const std::filesystem::path& path, std::string_view lock,
                                   std::string_view reason, std::optional<std::uint32_t> holder_pid);
// True when another open file description holds the file's OS lock (a
// missing or unopenable file is not locked).
bool lock_file_is_locked(const std::filesystem::path& path);
// Removes this process's own migration and scan lock files beside the catalog.
void release_own_locks_on_shutdown(const std::filesystem::path& db_path);

void log_lock_beacon(std::string_view lock, std::string_view action, std::optional<std::uint64_t> age_secs,
                     std::optional<std::uint32_t> holder_pid, std::string_view reason,
                     const std::filesystem::path& path);
void log_stale_lock_broken(std::string_view lock, std::optional<std::uint32_t> holder_pid,
                           std::optional<std::uint64_t> age_secs, const std::filesystem::path& path,
                           std::string_view reason);
// Lets a report through when none was let through yet or at least the
// interval has passed since the last one that was.
class ReportGate {
  public:
    explicit ReportGate(std::chrono::seconds interval) : interval_(interval) {}
    bool admit(std::chrono::steady_clock::time_point now);

  private:
    std::mutex m_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::chrono::seconds interval_;
};
// Logs through the process's gate (one report a minute per process).
void log_lock_break_failed(std::string_view lock, std::optional<std::uint32_t> holder_pid,
                           std::optional<std::uint64_t> age_secs, const std::filesystem::path& path,
                           std::string_view os_error);
void log_lock_break_failed(std::string_view lock, std::optional<std::uint32_t> holder_pid,
                           std::optional<std::uint64_t> age_secs, const std::filesystem::path& path,
                           std::string_view os_error, ReportGate& gate,
                           std::chrono::steady_clock::time_point now);

std::uint32_t current_pid() noexcept;

// "<dir>/<catalog file name><suffix>": the folder of the catalog ("." when it
// has none) and its file name ("velmora-local.sqlite" when it has none or it
// is not UTF-8).
std::filesystem::path lock_sibling_path(const std::filesystem::path& db_path, std::string_view suffix);

// An open lock file (O_RDWR|O_CREAT, never truncated on open). Owns the fd.
class LockFileHandle {
  public:
    LockFileHandle() = default;
    explicit LockFileHandle(int fd) : fd_(fd) {}
    LockFileHandle(LockFileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    LockFileHandle& operator=(LockFileHandle&& o) noexcept;
    ~LockFileHandle() { close(); }
    int fd() const noexcept { return fd_; }
    void close() noexcept;
    // Creates the folder, then opens the file.
    static std::error_code open(const std::filesystem::path& path, LockFileHandle& out);
    // Exclusive non-blocking flock; errc::resource_unavailable_try_again when held elsewhere.
    std::error_code try_lock_exclusive() noexcept;
    std::error_code unlock() noexcept;
    // True when the open file is still the one the path names (same device
    // and inode); a lock taken on a file that was meanwhile removed or
    // replaced protects nothing.
    bool still_at(const std::filesystem::path& path) const noexcept;
    // Whether another open file description holds the OS lock: the lock is
    // taken and at once released when it is free.
    std::expected<bool, std::error_code> held_elsewhere() noexcept;

  private:
    int fd_ = -1;
};

// "Some(n)" / "None".
std::string opt_text(std::optional<std::uint64_t> v);

}  // namespace velmora::engine::db
