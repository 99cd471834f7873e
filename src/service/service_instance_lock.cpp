#include "service/service_instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_exit.hpp"
#include "core/text.hpp"
#include "service/handoff_phase.hpp"

namespace velmora::service {

namespace asio = boost::asio;

namespace {

int open_lock_file(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool try_flock(int fd) {
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

core::Json pid_or_null(std::optional<std::uint32_t> pid) {
    return pid ? core::Json(*pid) : core::Json(nullptr);
}

std::string pid_or_unknown(std::optional<std::uint32_t> pid) {
    return pid ? std::to_string(*pid) : std::string("unknown");
}

}  // namespace

std::string service_instance_mutex_digest() {
    // Invalid bytes of the path are replaced the same way on every call.
    std::string text;
    const std::string raw = core::support_dir().string();
    for (std::size_t i = 0; i < raw.size();) {
        char32_t cp = 0;
        auto n = core::utf8_decode(raw, i, cp);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(raw, i, n);
            i += n;
        }
    }
    auto digest = core::sha256(core::as_bytes(text));
    return core::to_hex(std::span(digest).first(4));
}

ServiceInstanceLock::ServiceInstanceLock(ServiceInstanceLock&& o) noexcept
    : file_fd_(std::exchange(o.file_fd_, -1)), mutex_fd_(std::exchange(o.mutex_fd_, -1)), pid_(o.pid_) {}

ServiceInstanceLock::~ServiceInstanceLock() {
    if (file_fd_ >= 0) ::close(file_fd_);
    if (mutex_fd_ >= 0) ::close(mutex_fd_);
}

std::optional<std::uint32_t> read_service_instance_lock_holder(int fd) {
    std::string text(32, '\0');
    auto n = ::pread(fd, text.data(), text.size(), 0);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return core::parse_int_plus<std::uint32_t>(core::trim(text));
}

LockAttempt try_acquire_service_instance_lock() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto dir = core::support_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const int fd = open_lock_file(dir / "service.instance.lock");
    if (fd < 0) return core::Error{std::error_code(errno, std::system_category()).message()};
    auto runtime = core::runtime_dir();
    if (!runtime) {
        ::close(fd);
        return runtime.error();
    }
    const auto holder = read_service_instance_lock_holder(fd);
    const bool file_locked = try_flock(fd);
    int mutex_fd = -1;
    if (file_locked) {
        mutex_fd = open_lock_file(*runtime /
                                  ("VelmoraConnectorService-" + service_instance_mutex_digest() + ".lock"));
        if (mutex_fd >= 0 && !try_flock(mutex_fd)) {
            ::close(mutex_fd);
            mutex_fd = -1;
        }
    }
    if (!file_locked || mutex_fd < 0) {
        ::close(fd);  // also releases a file lock taken above
        return LockHeld{holder, pid};
    }
    // A failed write still leaves the lock held.
    const auto text = std::to_string(pid);
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
    return ServiceInstanceLock(fd, mutex_fd, pid);
}

void report_instance_lock_lost(std::optional<std::uint32_t> holder, std::uint32_t ours) {
    VLOG_WARN(kInstanceLockTarget, "[ServiceInstance] service_instance_lock_lost holder_pid={} our_pid={}",
              pid_or_unknown(holder), ours);
    core::write_diagnostic_event(
        "warn", "system", "service_instance_lock_lost",
        core::Json{
            {"event", "service_instance_lock_lost"}, {"holder_pid", pid_or_null(holder)}, {"our_pid", ours}});
}

void report_duplicate_instance_exit(std::optional<std::uint32_t> holder, std::uint32_t exiting) {
    VLOG_ERROR(kInstanceLockTarget,
               "[ServiceInstance] service_duplicate_instance_exit holder_pid={} exiting_pid={}",
               pid_or_unknown(holder), exiting);
    core::write_diagnostic_event("error", "system", "service_duplicate_instance_exit",
                                 core::Json{{"event", "service_duplicate_instance_exit"},
                                            {"holder_pid", pid_or_null(holder)},
                                            {"exiting_pid", exiting}});
}

asio::awaitable<std::variant<int, ServiceInstanceLock>> acquire_service_instance_lock(InstanceLockTimings t) {
    const auto deadline = std::chrono::steady_clock::now() +
                          (current_handoff_phase() ? t.handoff_wait : std::chrono::milliseconds::zero());
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto attempt = try_acquire_service_instance_lock();
        if (auto* err = std::get_if<core::Error>(&attempt)) {
            VLOG_ERROR(kInstanceLockTarget,
                       "[ServiceInstance] instance lock I/O failed: {} — refusing to start", err->message);
            co_return 1;
        }
        if (auto* lock = std::get_if<ServiceInstanceLock>(&attempt)) {
            const auto pid = lock->pid();
            VLOG_INFO(kInstanceLockTarget, "[ServiceInstance] service_instance_lock_acquired pid={} fp={}",
                      pid, service_instance_mutex_digest());
            core::write_diagnostic_event(
                "info", "system", "service_instance_lock_acquired",
                core::Json{{"event", "service_instance_lock_acquired"}, {"pid", pid}});
            co_return std::move(*lock);
        }
        const auto held = std::get<LockHeld>(attempt);
        if (std::chrono::steady_clock::now() >= deadline) {
            report_instance_lock_lost(held.holder, held.ours);
            report_duplicate_instance_exit(held.holder, held.ours);
            core::record_process_exit(
                core::ExitReason::ServiceDuplicateInstanceExit,
                fmt::format("holder_pid={} exiting_pid={}", held.holder.value_or(0), held.ours));
            co_return 0;
        }
        pause.expires_after(t.retry);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace velmora::service
