#include "auth/refresh_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/credentials.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::auth {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
constexpr const char* kLockTarget = "velmora_connector_core::auth";

struct WouldBlock {
    std::string text;
};
using Attempt = std::variant<int, WouldBlock, core::Error>;

Attempt try_lock_once(const RefreshLockTimings& timings) {
    break_stale_refresh_lock(timings);
    const fs::path path = refresh_lock_path();
    if (auto st = ensure_private_dir(path.parent_path()); !st)
        return core::Error("auth.refresh.lock: " + st.error().text());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return core::Error("auth.refresh.lock: " + os_error_text(errno));
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return WouldBlock{os_error_text(err)};
        return core::Error("auth.refresh.lock: " + os_error_text(err));
    }
    const std::string id = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
        int err = errno;
        ::close(fd);
        return core::Error("auth.refresh.lock: " + os_error_text(err));
    }
    return fd;
}

}  // namespace

RefreshLockGuard& RefreshLockGuard::operator=(RefreshLockGuard&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void RefreshLockGuard::release() noexcept {
    if (fd_ < 0) return;
    // An id left in the file then names a holder that died holding the lock,
    // which is worth reporting; a normal release is not.
    (void)!::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
}

fs::path refresh_lock_path() {
    return support_file("auth.refresh.lock");
}

std::optional<std::uint32_t> read_lock_holder_pid(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (line.ends_with('\r')) line.pop_back();
    auto pid = core::parse_int_plus<std::uint32_t>(core::trim(line));
    if (!pid || *pid == 0) return std::nullopt;
    return pid;
}

bool lock_holder_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    if (!stat) {
        struct stat st {};
        // Only a process that is known to be gone counts as dead.
        return !(::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 && errno == ENOENT);
    }
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    return text[close + 2] != 'Z';
}

bool break_stale_refresh_lock(const RefreshLockTimings& timings) {
    const fs::path path = refresh_lock_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (auto pid = read_lock_holder_pid(path)) {
        if (lock_holder_alive(*pid)) return false;
        VLOG_ERROR(
            kLockTarget,
            "[auth.refresh.lock] STALE holder PID dead pid={} — forcible break (Vospel / write_auth_json 10s "
            "class)",
            *pid);
        core::diag_warn("auth", "auth_refresh_lock_stale_broken",
                        core::Json{{"pid", *pid}, {"reason", "holder_pid_dead"}});
        return true;
    }
    // Without an id only a lock that is held right now can be stuck: an
    // unlocked file is simply the lock at rest.
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return false;
    }
    const auto now = std::chrono::system_clock::now();
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now < mtime) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime);
    if (age < timings.stale_age) return false;
    VLOG_ERROR(
        kLockTarget,
        "[auth.refresh.lock] STALE lock age {}s exceeded max — forcible break (Vospel / write_auth_json 10s "
        "class)",
        age.count());
    core::diag_warn("auth", "auth_refresh_lock_stale_broken",
                    core::Json{{"age_secs", age.count()}, {"reason", "max_age"}});
    return true;
}

asio::awaitable<core::Result<AcquiredRefreshLock>> acquire_refresh_lock(core::Runtime& runtime,
                                                                        RefreshLockTimings timings) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timings.deadline;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Attempt attempt =
            co_await core::on_blocking_pool(runtime, [&timings] { return try_lock_once(timings); });
        if (auto* fd = std::get_if<int>(&attempt)) {
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            co_return AcquiredRefreshLock{RefreshLockGuard(*fd), static_cast<std::uint64_t>(waited.count())};
        }
        if (auto* err = std::get_if<core::Error>(&attempt)) co_return std::unexpected(std::move(*err));
        const auto& busy = std::get<WouldBlock>(attempt);
        if (std::chrono::steady_clock::now() >= deadline)
            co_return core::fail("auth.refresh.lock: " + busy.text);
        if (auto holder = read_lock_holder_pid(refresh_lock_path()); holder && !lock_holder_alive(*holder))
            VLOG_WARN(kLockTarget, "[auth.refresh.lock] lock wait — holder dead pid={}, breaking stale lock",
                      *holder);
        asio::steady_timer pause(ex, timings.retry);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace velmora::auth
