/*
 * Decides whether the holder of a lock file is gone and, if so, removes the file and logs the
 * removal. try_break_stale_lock judges by the pid in the file, or by the file's age when no pid
 * can be read, and hands over to break_lock_file, which asks the OS lock before anything is
 * touched. The removal itself runs in remove_lock_file_if_free, which holds that lock while it
 * unlinks. LockFileHandle owns the descriptor that carries the lock, so closing the handle ends a
 * lock taken through it. The state kept between calls is the gate that limits failure reports.
 */
#include "engine/db/lock_liveness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/db/migration_lock.hpp"
#include "engine/db/path_key.hpp"
#include "engine/db/scan_lock.hpp"

namespace velmora::engine::db {

namespace {
constexpr const char* kBeaconTarget = "velmora_local::lock_beacon";

std::string pid_text(std::optional<std::uint32_t> v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Call this directly after the failed system call, since a later call may overwrite errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code last_errno() {
    return std::error_code(errno, std::generic_category());
}
}  // namespace

std::string opt_text(std::optional<std::uint64_t> v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::uint32_t current_pid() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

// Signal 0 delivers nothing and only tests whether the pid exists. EPERM still means a live
// process, one that belongs to another user. Zero and values above INT32_MAX are refused first:
// kill takes 0 and negative numbers as process groups, and 4294967295 would become -1 in the cast.
bool process_is_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    if (pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has exited; it only waits to be reaped.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    // No stat entry counts as dead, which covers a process that ended after the kill test.
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain ')', so the last one is
    // sought. In "42 (a) b) S 1" the state letter S is two places after that last parenthesis.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
        char state = line[close + 2];
        if (state == 'Z' || state == 'X') return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_lock_holder_pid(std::string_view content) {
    auto nl = content.find('\n');
    // Without a newline nl is npos and the whole content is the line. "4242\r\n" is cut to "4242".
    std::string_view line = content.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return core::parse_int_plus<std::uint32_t>(core::trim(line));
}

std::optional<std::uint32_t> read_lock_holder_pid(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // Only a real read error stops here. An empty file sets the fail bit on ss, not on in, and
    // goes to the parser as an empty string.
    if (in.bad()) return std::nullopt;
    return parse_lock_holder_pid(ss.str());
}

std::error_code write_lock_holder_pid(int fd) {
    if (::ftruncate(fd, 0) != 0) return last_errno();
    // Truncating does not move the file offset. If an earlier write had left it at 5, the new pid
    // would land behind five zero bytes and could not be read back.
    if (::lseek(fd, 0, SEEK_SET) < 0) return last_errno();
    std::string text = fmt::format("{}\n", current_pid());
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take only part of the text or be interrupted by a signal, so the loop goes on from
    // the first unwritten byte. Until it ends, a reader can see an empty or partial pid.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_errno();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Age is counted from the last modification in whole seconds, rounded down. There is no value when
// the file cannot be examined or its time lies in the future, where the unsigned result would
// otherwise wrap to a huge age.
std::optional<std::uint64_t> lock_file_age_secs(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    auto now = std::chrono::system_clock::now();
    if (mtime > now) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

// The callers use this as their first test, so a missing file ends them early with nothing removed
// or logged.
static bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool lock_is_stale(const std::filesystem::path& path, const LockTimings& t) {
    if (!metadata_readable(path)) return false;
    // A readable pid settles the question alone: a dead holder's file is stale at once, and a live
    // holder's never becomes stale by age.
    if (auto pid = read_lock_holder_pid(path)) return !process_is_alive(*pid);
    auto age = lock_file_age_secs(path);
    return !age || *age >= static_cast<std::uint64_t>(t.stale_age.count());
}

// Frees the path without looking at the OS lock; callers that need that test use
// remove_lock_file_if_free. A file that is already gone, even one that vanished just before the
// unlink, counts as success.
std::error_code remove_lock_file(const std::filesystem::path& path) {
    if (!metadata_readable(path)) return {};
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    // Saved before the fallback, because the rename below may set errno again and the caller
    // should get the reason the unlink failed.
    std::error_code first = last_errno();
    std::string name = path.filename().native();
    if (name.empty() || lossy_utf8(name) != name) name = "scan.lock";
    // Renaming frees the lock's path even if the moved file then cannot be deleted, so the second
    // unlink is not checked. For process 4242, "scan.lock" becomes "scan.lock.stale-4242" in the
    // same folder, which keeps the rename within one directory.
    auto moved = path.parent_path() / fmt::format("{}.stale-{}", name, current_pid());
    if (::rename(path.c_str(), moved.c_str()) == 0) {
        ::unlink(moved.c_str());
        return {};
    }
    return first;
}

void log_lock_beacon(std::string_view lock, std::string_view action, std::optional<std::uint64_t> age_secs,
                     std::optional<std::uint32_t> holder_pid, std::string_view reason,
                     const std::filesystem::path& path) {
    std::string p = display_path(path);
    std::string msg =
        fmt::format("[lock-beacon] lock={} action={} age_secs={} holder_pid={} reason={} path={}", lock,
                    action, opt_text(age_secs), pid_text(holder_pid), reason, p);
    VEVENT_WARN(kBeaconTarget, msg,
                {{"lock", std::string(lock)},
                 {"action", std::string(action)},
                 {"age_secs", opt_text(age_secs)},
                 {"holder_pid", pid_text(holder_pid)},
                 {"reason", std::string(reason)},
                 {"path", p}});
}

void log_stale_lock_broken(std::string_view lock, std::optional<std::uint32_t> holder_pid,
                           std::optional<std::uint64_t> age_secs, const std::filesystem::path& path,
                           std::string_view reason) {
    std::string p = display_path(path);
    std::string msg =
        fmt::format("scan_lock_stale_broken lock={} holder_pid={} age_secs={} path={} reason={}", lock,
                    pid_text(holder_pid), opt_text(age_secs), p, reason);
    VEVENT_WARN(kBeaconTarget, msg,
                {{"lock", std::string(lock)},
                 {"holder_pid", pid_text(holder_pid)},
                 {"age_secs", opt_text(age_secs)},
                 {"path", p},
                 {"reason", std::string(reason)}});
}

bool ReportGate::admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(m_);
    // Refused reports leave last_ alone, so a steady stream of failures cannot push the next
    // report back. With a 60 s interval and a report at 0 s, one at 59 s is dropped and one at 60
    // s passes.
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
}

void log_lock_break_failed(std::string_view lock, std::optional<std::uint32_t> holder_pid,
                           std::optional<std::uint64_t> age_secs, const std::filesystem::path& path,
                           std::string_view os_error) {
    // The report's limit is per process, whichever catalog or lock failed.
    static ReportGate gate(LockTimings{}.break_failed_report_interval);
    log_lock_break_failed(lock, holder_pid, age_secs, path, os_error, gate, std::chrono::steady_clock::now());
}

void log_lock_break_failed(std::string_view lock, std::optional<std::uint32_t> holder_pid,
                           std::optional<std::uint64_t> age_secs, const std::filesystem::path& path,
                           std::string_view os_error, ReportGate& gate,
                           std::chrono::steady_clock::time_point now) {
    // Asked before any text is built; a refused report is dropped, not queued or counted.
    if (!gate.admit(now)) return;
    std::string p = display_path(path);
    std::string msg =
        fmt::format("scan_lock_break_failed lock={} holder_pid={} age_secs={} path={} os_error={}", lock,
                    pid_text(holder_pid), opt_text(age_secs), p, os_error);
    VEVENT_ERROR(kBeaconTarget, msg,
                 {{"lock", std::string(lock)},
                  {"holder_pid", pid_text(holder_pid)},
                  {"age_secs", opt_text(age_secs)},
                  {"path", p},
                  {"os_error", std::string(os_error)}});
}

// Callers must look at held as well as the error: a lock held elsewhere returns no error and sets
// held. The file is opened without O_CREAT, so a missing one is not created, and h closes the
// descriptor only after the unlink has run. If the path now names another file, that file is left
// alone.
std::error_code remove_lock_file_if_free(const std::filesystem::path& path, bool& held) {
    held = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::error_code{} : last_errno();
    LockFileHandle h(fd);
    if (auto ec = h.try_lock_exclusive()) {
        if (ec == std::errc::resource_unavailable_try_again) {
            held = true;
            return {};
        }
        return ec;
    }
    // Removed while we hold its lock, so a waiter that opened this file sees
    // it gone after taking the lock and starts over on a fresh one.
    if (!h.still_at(path)) return {};
    return remove_lock_file(path);
}

StaleBreakOutcome break_lock_file(const std::filesystem::path& path, std::string_view lock,
                                  std::string_view reason, std::optional<std::uint32_t> holder_pid) {
    if (!metadata_readable(path)) return {};
    // Read before the removal, since afterwards there is no file to take the age from.
    auto age = lock_file_age_secs(path);
    // A file whose OS lock is held has a live owner whatever its content says
    // (a new holder between lock and pid write, or a reused pid).
    if (lock_file_is_locked(path)) return {};
    log_lock_beacon(lock, "stale_break_attempt", age, holder_pid, reason, path);
    bool held = false;
    if (auto ec = remove_lock_file_if_free(path, held)) {
        log_lock_break_failed(lock, holder_pid, age, path, ec.message());
        return {StaleBreakOutcome::BreakFailed, holder_pid, age, ec.message()};
    }
    // Someone took the lock after the check above, so the attempt beacon stands without a
    // "stale_break" following it.
    if (held) return {};
    log_stale_lock_broken(lock, holder_pid, age, path, reason);
    log_lock_beacon(lock, "stale_break", age, holder_pid, fmt::format("{} — removed", reason), path);
    return {StaleBreakOutcome::Broken, holder_pid, age, {}};
}

StaleBreakOutcome try_break_stale_lock(const std::filesystem::path& path, std::string_view lock,
                                       std::string_view reason, const LockTimings& t) {
    if (!metadata_readable(path)) return {};
    if (auto pid = read_lock_holder_pid(path)) {
        if (process_is_alive(*pid)) return {};
        return break_lock_file(path, lock, fmt::format("{} — holder PID dead", reason), pid);
    }
    auto age = lock_file_age_secs(path);
    auto limit = static_cast<std::uint64_t>(t.stale_age.count());
    // With the default limit of 1800, a file aged 1799 s stays and one aged 1800 s is broken.
    if (!age || *age < limit) return {};
    return break_lock_file(path, lock, fmt::format("{} — lock age exceeded {}s", reason, limit),
                           std::nullopt);
}

// Opens its own descriptor, and flock belongs to the open file description, so a lock held by this
// same process through another handle is also reported.
bool lock_file_is_locked(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    LockFileHandle h(fd);
    auto held = h.held_elsewhere();
    return held && *held;
}

// The caller must already have judged the holder dead; holder_pid is only logged here. False
// covers a missing file, a held lock and a failed removal alike.
bool remove_stale_lock_with_beacon(const std::filesystem::path& path, std::string_view lock,
                                   std::string_view reason, std::optional<std::uint32_t> holder_pid) {
    if (!metadata_readable(path)) return false;
    auto age = lock_file_age_secs(path);
    bool held = false;
    if (auto ec = remove_lock_file_if_free(path, held)) {
        log_lock_break_failed(lock, holder_pid, age, path, ec.message());
        return false;
    }
    if (held) return false;
    log_lock_beacon(lock, "stale_break", age, holder_pid, reason, path);
    log_stale_lock_broken(lock, holder_pid, age, path, reason);
    return true;
}

// The OS lock is not tested, so this is for a caller entitled to the file. A process still holding
// the lock through another descriptor would find its own lock reported as held.
bool remove_lock_with_beacon(const std::filesystem::path& path, std::string_view lock,
                             std::string_view action, std::string_view reason,
                             std::optional<std::uint32_t> holder_pid) {
    if (!metadata_readable(path)) return false;
    auto age = lock_file_age_secs(path);
    if (auto ec = remove_lock_file(path)) {
        log_lock_break_failed(lock, holder_pid, age, path, ec.message());
        return false;
    }
    log_lock_beacon(lock, action, age, holder_pid, reason, path);
    if (action == "stale_break") log_stale_lock_broken(lock, holder_pid, age, path, reason);
    return true;
}

void release_own_locks_on_shutdown(const std::filesystem::path& db_path) {
    const std::pair<std::filesystem::path, const char*> locks[] = {
        {migrate_lock_path(db_path), "migrate-lock"},
        {scan_lock_path(db_path), "scan-lock"},
    };
    for (const auto& [path, name] : locks) {
        auto holder = read_lock_holder_pid(path);
        // Files naming another process, or with no readable pid, are left in place.
        if (holder && *holder == current_pid())
            remove_lock_with_beacon(path, name, "clean_exit", "process shutdown — holder lock removed",
                                    *holder);
    }
}

LockFileHandle& LockFileHandle::operator=(LockFileHandle&& o) noexcept {
    // On self-assignment, close would drop the descriptor and its lock before it could be taken
    // over.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void LockFileHandle::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::error_code LockFileHandle::open(const std::filesystem::path& path, LockFileHandle& out) {
    std::error_code ec;
    auto parent = path.parent_path();
    // A bare file name has an empty parent, and there is no folder to create.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
    // Close-on-exec keeps the descriptor out of programs started later; an inherited copy would
    // keep the flock alive after this handle closes.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return last_errno();
    out = LockFileHandle(fd);
    return {};
}

// Not for a handle that already holds the lock: locking again succeeds on the same description,
// and the unlock then gives the lock away.
std::expected<bool, std::error_code> LockFileHandle::held_elsewhere() noexcept {
    auto ec = try_lock_exclusive();
    if (ec == std::errc::resource_unavailable_try_again) return true;
    if (ec) return std::unexpected(ec);
    if (auto uec = unlock()) return std::unexpected(uec);
    return false;
}

std::error_code LockFileHandle::try_lock_exclusive() noexcept {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
    return last_errno();
}

std::error_code LockFileHandle::unlock() noexcept {
    if (::flock(fd_, LOCK_UN) == 0) return {};
    return last_errno();
}

bool LockFileHandle::still_at(const std::filesystem::path& path) const noexcept {
    struct stat a {
    }, b{};
    // A path that no longer exists also answers false. Inode numbers are unique only within one
    // device, so both are compared.
    if (::fstat(fd_, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace velmora::engine::db
