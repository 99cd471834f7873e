#include "service/service_lockfile.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "daemon/service_watch.hpp"

namespace velmora::service {

namespace asio = boost::asio;

void remove_service_lockfile() {
    std::error_code ec;
    if (std::filesystem::remove(core::support_dir() / "service.lock", ec))
        VLOG_INFO(kDaemonTarget, "[Daemon] lockfile removed");
}

core::Status write_service_lockfile() {
    const auto path = core::support_dir() / "service.lock";
    std::error_code ec;
    std::filesystem::create_directories(path.has_parent_path() ? path.parent_path() : ".", ec);
    if (ec) return core::fail(ec.message());
    const auto pid = ::getpid();
    if (auto st = core::write_file_atomic(path, std::to_string(pid)); !st)
        return core::fail("write lockfile: " + st.error().message);
    VLOG_INFO(kDaemonTarget, "[Daemon] lockfile written: pid={}", pid);
    return {};
}

asio::awaitable<void> terminate_stale_service_instance(const daemon::ServiceWatch& watch,
                                                       StaleInstanceTimings t) {
    const auto pid = watch.read_service_lock_pid();
    if (!pid || *pid == ::getpid()) co_return;
    if (!watch.is_pid_alive(*pid)) {
        VLOG_WARN(kDaemonTarget, "[Daemon] removing stale lockfile for dead pid={}", *pid);
        remove_service_lockfile();
        co_return;
    }
    // Only the installed copy is ours to end: another program may bear the name.
    if (!watch.is_installed_service_pid(*pid)) {
        VLOG_WARN(kDaemonTarget, "[Daemon] lockfile pid={} is not velmora-service — removing stale lockfile",
                  *pid);
        remove_service_lockfile();
        co_return;
    }
    VLOG_WARN(kDaemonTarget, "[Daemon] terminating stale velmora-service instance pid={}", *pid);
    watch.graceful_kill_pid(*pid);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (unsigned i = 0; i < t.graceful_polls && watch.is_pid_alive(*pid); ++i) {
        pause.expires_after(t.graceful_poll);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (watch.is_pid_alive(*pid)) {
        VLOG_WARN(kDaemonTarget, "[Daemon] force-killing stale velmora-service pid={}", *pid);
        watch.force_kill_pid(*pid);
    }
    const auto until = std::chrono::steady_clock::now() + t.forced_wait;
    while (watch.is_pid_alive(*pid) && std::chrono::steady_clock::now() < until) {
        pause.expires_after(t.forced_poll);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (watch.is_pid_alive(*pid)) {
        VLOG_WARN(kDaemonTarget, "[Daemon] stale pid={} still alive after force kill — lockfile retained",
                  *pid);
        co_return;
    }
    remove_service_lockfile();
}

}  // namespace velmora::service
