#include "daemon/service_watch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/poll_pause.hpp"
#include "daemon/service_files.hpp"
#include "platform/process/proc.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kAuthTarget = "velmora_connector_core::auth";

// Open file descriptor closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<pid_t> read_fd_pid(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        // A failed seek is ignored: pread reads from offset 0 anyway.
    }
    std::string text;
    char buf[64];
    for (off_t off = 0; text.size() < 4096;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return parse_lock_pid(text);
}

int open_instance_lock() {
    std::error_code ec;
    fs::create_directories(service_instance_lock_path().parent_path(), ec);
    if (ec) return -1;
    return ::open(service_instance_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}
}  // namespace

bool AuthHandoffLatch::begin() noexcept {
    if (count_.load() != 0) return false;
    if (count_.fetch_add(1) == 0)
        VLOG_INFO(kAuthTarget, "[AuthHandoff] handoff started — refresh ownership latched to service");
    return true;
}

void AuthHandoffLatch::hold() noexcept {
    if (count_.fetch_add(1) == 0)
        VLOG_INFO(kAuthTarget, "[AuthHandoff] handoff started — refresh ownership latched to service");
}

void AuthHandoffLatch::end(bool latched) noexcept {
    if (!latched) return;
    auto cur = count_.load();
    while (cur != 0 && !count_.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur == 1) VLOG_INFO(kAuthTarget, "[AuthHandoff] handoff ended — refresh ownership normal");
}

ServiceWatch::ServiceWatch(std::string service_executable_name, std::string desktop_executable_name,
                           ServiceWatchTimings timings)
    : exe_name_(std::move(service_executable_name)),
      desktop_exe_name_(std::move(desktop_executable_name)),
      timings_(timings) {}

std::optional<pid_t> ServiceWatch::read_service_lock_pid() const {
    return read_lock_pid_file(service_lock_path());
}

bool ServiceWatch::is_pid_alive(pid_t pid) const {
    return pid > 0 && platform::is_pid_alive(pid);
}

bool ServiceWatch::runs_as_user(pid_t pid, std::string_view exe_name) const {
    if (pid <= 0 || !platform::is_pid_alive(pid)) return false;
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != ::getuid()) return false;
    auto exe = platform::process_exe(pid);
    return exe && exe->filename() == exe_name;
}

bool ServiceWatch::runs_as_this_user(pid_t pid) const {
    if (pid <= 0 || !platform::is_pid_alive(pid)) return false;
    auto uid = platform::process_uid(pid);
    return uid && *uid == ::getuid();
}

bool ServiceWatch::is_service_pid(pid_t pid) const {
    return runs_as_user(pid, exe_name_);
}

bool ServiceWatch::is_installed_service_pid(pid_t pid) const {
    if (!is_service_pid(pid)) return false;
    auto exe = platform::process_exe(pid);
    std::error_code ec, xec;
    const fs::path ours = fs::weakly_canonical(installed_service_binary_path(), ec);
    return exe && !ec && fs::weakly_canonical(*exe, xec) == ours;
}

std::vector<pid_t> ServiceWatch::list_service_pids(std::optional<pid_t> except) const {
    std::vector<pid_t> out;
    std::error_code ec;
    // A service running another support folder's copy is another installation
    // (it keeps its own instance lock): only this folder's copy counts.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = core::parse_int<pid_t>(it->path().filename().string());
        if (!pid || *pid <= 0 || (except && *pid == *except)) continue;
        if (is_installed_service_pid(*pid)) out.push_back(*pid);
    }
    return out;
}

std::optional<pid_t> ServiceWatch::instance_lock_names_live_service() const {
    Fd f{open_instance_lock()};
    if (f.fd < 0) return std::nullopt;
    auto pid = read_fd_pid(f.fd);
    if (!pid || *pid == ::getpid() || !is_pid_alive(*pid) || !is_service_pid(*pid)) return std::nullopt;
    return pid;
}

std::optional<pid_t> ServiceWatch::service_instance_lock_held() const {
    if (auto pid = instance_lock_names_live_service()) return pid;
    Fd f{open_instance_lock()};
    if (f.fd < 0) return std::nullopt;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(f.fd, LOCK_UN);
        return std::nullopt;
    }
    if (errno != EWOULDBLOCK) return std::nullopt;
    auto pid = read_fd_pid(f.fd);
    if (!pid || *pid == ::getpid()) return std::nullopt;
    return pid;
}

bool ServiceWatch::is_service_alive() const {
    // A lock-file pid counts only while it is a service process: pids are reused.
    if (auto pid = read_service_lock_pid(); pid && is_service_pid(*pid)) return true;
    if (instance_lock_names_live_service()) return true;
    if (service_instance_lock_held()) return true;
    return !list_service_pids().empty();
}

core::Result<pid_t> ServiceWatch::verified_service_lock_pid() const {
    auto pid = read_service_lock_pid();
    if (!pid) return core::fail("no service lockfile pid");
    if (!is_installed_service_pid(*pid))
        return core::fail(fmt::format("lockfile pid={} is not velmora-service", *pid));
    return *pid;
}

void ServiceWatch::remove_service_lockfile() const {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(service_lock_path(), ec))) return;
    fs::remove(service_lock_path(), ec);
    VLOG_INFO(kDaemonTarget, "[Daemon] lockfile removed");
}

bool ServiceWatch::remove_lockfile_if_dead(pid_t pid) const {
    if (!is_pid_alive(pid)) {
        remove_service_lockfile();
        return true;
    }
    VLOG_WARN(kDaemonTarget, "[Daemon] pid={} still alive — refusing lockfile removal", pid);
    return false;
}

void ServiceWatch::clear_stale_service_lockfile() const {
    std::error_code ec;
    std::optional<std::int64_t> age;
    auto mtime = fs::last_write_time(service_lock_path(), ec);
    if (!ec) {
        auto now = fs::file_time_type::clock::now();
        if (mtime <= now) age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
    }
    auto pid = read_service_lock_pid();
    if (age && *age >= timings_.stale_lock_age.count()) {
        if (pid && is_pid_alive(*pid)) {
            VLOG_WARN(kDaemonTarget, "[Daemon] service.lock age {}s but pid={} still alive — retained", *age,
                      *pid);
            return;
        }
        VLOG_WARN(kDaemonTarget, "[Daemon] service.lock age {}s exceeded max — breaking stale lock", *age);
        remove_service_lockfile();
        return;
    }
    if (!pid) {
        remove_service_lockfile();
    } else if (is_pid_alive(*pid)) {
        VLOG_WARN(kDaemonTarget, "[Daemon] lockfile pid={} still alive — lockfile retained", *pid);
    } else {
        VLOG_INFO(kDaemonTarget, "[Daemon] removing lockfile for dead pid={}", *pid);
        remove_service_lockfile();
    }
}

bool ServiceWatch::signal_if_ours(pid_t pid, int sig, bool service) const {
    if (pid <= 0) return false;
    // The pidfd pins the process: if it has gone and the pid was reused
    // after the identity check, the signal fails instead of reaching it.
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (pidfd.fd < 0) return false;
    const std::string_view name = service ? exe_name_ : desktop_exe_name_;
    if (service ? !is_installed_service_pid(pid) : !runs_as_user(pid, desktop_exe_name_)) {
        VLOG_WARN(kDaemonTarget, "[Daemon] pid={} is not a {} process of this user — not signalled", pid,
                  name);
        return false;
    }
    return ::syscall(SYS_pidfd_send_signal, pidfd.fd, sig, nullptr, 0) == 0;
}

bool ServiceWatch::force_kill_pid(pid_t pid) const {
    return signal_if_ours(pid, SIGKILL, true);
}

bool ServiceWatch::graceful_kill_pid(pid_t pid) const {
    return signal_if_ours(pid, SIGTERM, true);
}

core::Result<pid_t> ServiceWatch::graceful_stop_verified_service() const {
    auto pid = verified_service_lock_pid();
    if (!pid) return pid;
    graceful_kill_pid(*pid);
    return pid;
}

asio::awaitable<std::optional<pid_t>> ServiceWatch::wait_for_service_lockfile(
    std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (auto pid = read_service_lock_pid(); pid && is_pid_alive(*pid) && is_service_pid(*pid))
            co_return pid;
        co_await pause_for(timings_.poll);
    }
    auto pid = read_service_lock_pid();
    if (pid && is_pid_alive(*pid) && is_service_pid(*pid)) co_return pid;
    co_return std::nullopt;
}

asio::awaitable<bool> ServiceWatch::wait_for_pid_exit(pid_t pid, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!is_pid_alive(pid)) co_return true;
        co_await pause_for(timings_.poll);
    }
    co_return !is_pid_alive(pid);
}

asio::awaitable<bool> ServiceWatch::kill_stale_connector_pid(pid_t pid) const {
    if (!signal_if_ours(pid, SIGTERM, false)) co_return is_pid_alive(pid);
    if (!is_pid_alive(pid)) co_return false;
    for (unsigned i = 0; i < timings_.polite_polls; ++i) {
        co_await pause_for(timings_.polite_poll);
        if (!is_pid_alive(pid)) co_return false;
    }
    VLOG_WARN(kDaemonTarget, "[Daemon] force-killing connector pid={}", pid);
    signal_if_ours(pid, SIGKILL, false);
    co_return !co_await wait_for_pid_exit(pid, timings_.forced_wait);
}

asio::awaitable<void> ServiceWatch::teardown_escape_hatch() const {
    auto pid = read_service_lock_pid();
    if (!pid) {
        clear_stale_service_lockfile();
        co_return;
    }
    if (is_pid_alive(*pid) && is_service_pid(*pid)) {
        VLOG_INFO(kDaemonTarget, "[Daemon] teardown escape hatch: force-stopping velmora-service pid={}",
                  *pid);
        force_kill_pid(*pid);
        if (co_await wait_for_pid_exit(*pid, timings_.forced_wait))
            remove_service_lockfile();
        else
            VLOG_WARN(kDaemonTarget, "[Daemon] pid={} still alive — refusing lockfile removal", *pid);
        co_return;
    }
    if (is_pid_alive(*pid))
        VLOG_WARN(kDaemonTarget, "[Daemon] pid={} still alive — refusing lockfile removal", *pid);
    else
        remove_service_lockfile();
}

bool temp_dir_candidates(const fs::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    std::vector<fs::path> forms{path};
    if (auto c = fs::canonical(path, ec); !ec && c != path) forms.push_back(c);
    std::vector<fs::path> roots;
    auto add_root = [&](fs::path r) {
        r = r.lexically_normal();
        if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
        roots.push_back(r);
        std::error_code cec;
        if (auto c = fs::canonical(r, cec); !cec && c != r) roots.push_back(c);
    };
    if (auto t = fs::temp_directory_path(ec); !ec) add_root(t);
    for (const char* var : {"TMPDIR", "TEMP", "TMP"})
        if (const char* v = std::getenv(var); v && !core::trim(v).empty())
            add_root(fs::path(std::string(core::trim(v))));
    for (const auto& form : forms) {
        for (const auto& root : roots) {
            auto [r, f] = std::mismatch(root.begin(), root.end(), form.begin(), form.end());
            if (r == root.end() && !root.empty()) return true;
        }
        const std::string text = form.string();
        if (text.find("/var/folders/") != std::string::npos ||
            text.find("/private/var/folders/") != std::string::npos || text.starts_with("/tmp/") ||
            text.starts_with("/private/tmp/"))
            return true;
    }
    return false;
}

core::Status support_dir_candidates(const fs::path& path, std::string_view context) {
    if (temp_dir_candidates(path)) return {};
    return core::fail(
        fmt::format("[test-isolation] {}: refused support dir that is not under a temp root: {}", context,
                    path.string()));
}

}  // namespace velmora::daemon
