#include "daemon/service_control.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "daemon/poll_pause.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_source.hpp"
#include "daemon/service_watch.hpp"
#include "daemon/support_entries.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/process/spawn_actions.hpp"

extern char** environ;

namespace velmora::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kManagerTarget = "velmora_connector_core::daemon_manager";

void skipped_spawn_event(const char* site) {
    core::Json data = core::Json::object();
    data["event"] = "service_spawn_skipped_already_live";
    data["site"] = site;
    core::write_diagnostic_event("info", "system", "service_spawn_skipped_already_live", data);
}

// Releases the latch on every way out of a stop.
class LatchHold {
  public:
    explicit LatchHold(AuthHandoffLatch& l) : latch_(l), latched_(l.begin()) {}
    ~LatchHold() { latch_.end(latched_); }
    LatchHold(const LatchHold&) = delete;
    LatchHold& operator=(const LatchHold&) = delete;

  private:
    AuthHandoffLatch& latch_;
    bool latched_;
};

// A support folder full uninstall may empty: not the root, not the home
// folder or one above it, not a link, and one that holds the install marker
// (a folder merely named "Velmora" may be the user's own).
core::Status support_dir_deletable(const fs::path& dir, bool had_marker) {
    std::error_code ec;
    if (fs::is_symlink(dir, ec)) return core::fail("remove app data: refusing a linked support folder");
    fs::path real = fs::weakly_canonical(dir, ec);
    if (ec) real = dir;
    if (real == real.root_path() || real.empty())
        return core::fail("remove app data: refusing the root folder");
    if (const char* home = std::getenv("HOME"); home && *home) {
        fs::path h = fs::weakly_canonical(fs::path(home), ec);
        auto [r, hh] = std::mismatch(real.begin(), real.end(), h.begin(), h.end());
        if (r == real.end()) return core::fail("remove app data: refusing the home folder or one above it");
    }
    if (!had_marker)
        return core::fail("remove app data: " + dir.string() + " is not a Velmora support folder");
    return {};
}
}  // namespace

ServiceControl::ServiceControl(core::Runtime& runtime, ServiceWatch& watch, ServiceControlConfig config)
    : runtime_(runtime), watch_(watch), config_(std::move(config)) {}

core::Result<fs::path> ServiceControl::find_service_binary() const {
    fs::path exe = config_.program_exe.empty() ? core::current_exe() : config_.program_exe;
    if (exe.empty()) return core::fail("current exe unknown");
    fs::path dir = exe.parent_path();
    if (dir.empty()) return core::fail("no parent dir for current exe");
    for (const auto& c : shipped_service_folders(dir)) {
        std::error_code ec;
        if (!fs::is_directory(c, ec)) continue;
        for (fs::directory_iterator it(c, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() < 15 || !name.starts_with(kServiceExecutableName) || name.ends_with(".d") ||
                name.ends_with(".pdb"))
                continue;
            std::error_code sec;
            if (!fs::is_regular_file(fs::symlink_status(it->path(), sec)) ||
                !service_binary_usable(it->path()))
                continue;
            VLOG_INFO(kDaemonTarget, "[Daemon] using bundled binary {}", it->path().string());
            return it->path();
        }
    }
    if (service_binary_usable(installed_service_binary_path())) {
        VLOG_INFO(kDaemonTarget, "[Daemon] using installed binary {}",
                  installed_service_binary_path().string());
        return installed_service_binary_path();
    }
    return core::fail("velmora-service not found — rebuild Velmora with the background service bundled");
}

core::Status ServiceControl::spawn_detached(const fs::path& exe) {
    // Only 0-2: a listening socket of this program inherited by the service
    // would keep its port taken after this program exits.
    platform::SpawnActions fds;
    fds.null_input().null_output();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), fds.only_up_to(), &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return core::fail(std::string("spawn velmora-service: ") + std::strerror(rc));
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return {};
    // The service lives on by itself; only its exit status is collected.
    asio::co_spawn(
        runtime_.io(),
        [pid, pidfd]() -> asio::awaitable<void> {
            asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
            boost::system::error_code ec;
            co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) ::waitpid(pid, nullptr, WNOHANG);
        },
        asio::detached);
    return {};
}

asio::awaitable<core::Status> ServiceControl::spawn_daemon_direct() {
    const fs::path exe = installed_service_binary_path();
    if (!service_binary_usable(exe))
        co_return core::fail("service binary missing or too small for direct spawn");
    if (watch_.is_service_alive()) {
        VLOG_INFO(kDaemonTarget, "[Daemon] service_spawn_skipped_already_live — refusing direct spawn");
        skipped_spawn_event("spawn_daemon_direct");
        co_return core::Status{};
    }
    VLOG_WARN(kDaemonTarget, "[Daemon] attempting direct spawn of {}", exe.string());
    if (auto st = spawn_detached(exe); !st) co_return st;
    for (unsigned i = 0; i < config_.timings.spawn_polls; ++i) {
        co_await pause_for(config_.timings.spawn_poll);
        if (auto pid = watch_.read_service_lock_pid(); pid && watch_.is_service_pid(*pid)) {
            VLOG_INFO(kDaemonTarget, "[Daemon] direct spawn succeeded (pid in lockfile)");
            co_return core::Status{};
        }
    }
    co_return core::fail("velmora-service did not start — check " +
                         (core::logs_dir() / "connector.log").string());
}

asio::awaitable<core::Status> ServiceControl::start_daemon() {
    if (!service_binary_usable(installed_service_binary_path()))
        co_return core::fail(
            "Background service binary is missing or corrupt — toggle remote access off and on to reinstall");
    if (auto pid = watch_.read_service_lock_pid()) {
        const bool alive = watch_.is_pid_alive(*pid);
        const bool service = watch_.is_service_pid(*pid);
        if (!alive || !service) {
            VLOG_WARN(kDaemonTarget,
                      "[Daemon] clearing lockfile pid={} alive={} velmora_service={} — will spawn", *pid,
                      alive, service);
            watch_.remove_service_lockfile();
        }
    }
    if (watch_.is_service_alive()) {
        VLOG_INFO(kDaemonTarget, "[Daemon] start_daemon: already running — skip spawn");
        skipped_spawn_event("start_daemon");
        co_return core::Status{};
    }
    co_return co_await spawn_daemon_direct();
}

asio::awaitable<core::Status> ServiceControl::install_background_service() {
    platform::remove_autostart_entry(config_.autostart_name);
    auto source = find_service_binary();
    if (!source) co_return core::Status(std::unexpected(source.error()));
    const fs::path dest = installed_service_binary_path();
    if (!dest.has_parent_path()) co_return core::fail("no parent dir for service install path");
    if (*source != dest) {
        auto copied = co_await core::on_blocking_pool(runtime_, [&]() -> core::Status {
            std::error_code ec;
            fs::create_directories(dest.parent_path(), ec);
            if (ec) return core::fail("create app dir: " + ec.message());
            // A running service keeps its (now unlinked) image: copy beside, then rename.
            fs::path tmp = dest;
            tmp += ".updating";
            fs::copy_file(*source, tmp, fs::copy_options::overwrite_existing, ec);
            if (!ec) fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace, ec);
            if (!ec) fs::rename(tmp, dest, ec);
            if (ec) {
                std::error_code rec;
                fs::remove(tmp, rec);
                return core::fail("copy " + source->string() + " -> " + dest.string() + ": " + ec.message());
            }
            return {};
        });
        if (!copied) co_return copied;
        record_service_source(*source);
    }
    VLOG_INFO(kDaemonTarget, "[Daemon] service binary installed to {}", dest.string());
    if (auto st = platform::write_autostart_entry(config_.autostart_name, "Velmora background service", dest);
        st)
        VLOG_INFO(kDaemonTarget, "[Daemon] autostart entry written");
    else
        VLOG_WARN(kDaemonTarget, "[Daemon] autostart entry failed (degraded — autostart not configured): {}",
                  st.error().text());
    if (auto st = co_await spawn_daemon_direct(); !st)
        VLOG_WARN(kDaemonTarget, "[Daemon] install succeeded but spawn failed: {}", st.error().text());
    co_await pause_for(config_.timings.install_settle);
    {
        std::ofstream marker(daemon_installed_marker_path(), std::ios::binary | std::ios::trunc);
        marker << "installed";
    }
    if (auto pid = watch_.read_service_lock_pid(); pid && watch_.is_service_pid(*pid))
        VLOG_INFO(kDaemonTarget, "[Daemon] installed and verified running");
    else
        VLOG_WARN(kDaemonTarget, "[Daemon] installed but not yet confirmed running");
    co_return core::Status{};
}

asio::awaitable<core::Status> ServiceControl::force_stop_daemon() {
    auto pid = watch_.read_service_lock_pid();
    LatchHold hold(watch_.handoff_latch());
    if (!pid) co_return core::Status{};
    if (!watch_.is_installed_service_pid(*pid)) {
        // The pid is gone, reused or another program of the name: nothing of
        // ours to stop, and the file is stale.
        VLOG_WARN(kDaemonTarget, "[Daemon] lockfile pid={} is not velmora-service — not signalled", *pid);
        watch_.remove_service_lockfile();
        co_return core::Status{};
    }
    if (!watch_.force_kill_pid(*pid)) {
        if (!watch_.is_pid_alive(*pid)) {
            watch_.remove_lockfile_if_dead(*pid);
            co_return core::Status{};
        }
        co_return core::fail(fmt::format("kill pid {}: signal refused", *pid));
    }
    VLOG_INFO(kDaemonTarget, "[Daemon] stopped via SIGKILL");
    if (co_await watch_.wait_for_pid_exit(*pid, config_.timings.force_stop_wait)) {
        VLOG_INFO("velmora_connector_core::auth", "[AuthHandoff] phase=wait_old_pid_exit result=ok");
        watch_.remove_lockfile_if_dead(*pid);
    } else {
        VLOG_INFO("velmora_connector_core::auth", "[AuthHandoff] phase=wait_old_pid_exit result=timeout");
    }
    co_return core::Status{};
}

asio::awaitable<GracefulStopOutcome> ServiceControl::graceful_stop_daemon() {
    const auto start = Clock::now();
    LatchHold hold(watch_.handoff_latch());
    auto since = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    GracefulStopOutcome out;
    auto pid = watch_.read_service_lock_pid();
    if (!pid) co_return out;
    if (!watch_.is_pid_alive(*pid) || !watch_.is_installed_service_pid(*pid)) {
        // Dead, or a reused pid that is not ours: never signalled.
        if (watch_.is_pid_alive(*pid) && watch_.is_installed_service_pid(*pid))
            VLOG_WARN(kDaemonTarget, "[Daemon] pid={} still alive — refusing lockfile removal", *pid);
        else
            watch_.remove_service_lockfile();
        out.held_ms = since();
        co_return out;
    }
    watch_.graceful_kill_pid(*pid);
    VLOG_INFO(kDaemonTarget, "[Daemon] graceful stop via SIGTERM pid={}", *pid);
    bool gone = co_await watch_.wait_for_pid_exit(*pid, config_.timings.graceful_bound);
    out.held_ms = since();
    if (!gone) {
        VLOG_WARN(kManagerTarget, "[daemon_manager] graceful_stop bound_hit held_ms={} pid={} — force kill",
                  out.held_ms, *pid);
        watch_.force_kill_pid(*pid);
        out.forced = true;
        co_await watch_.wait_for_pid_exit(*pid, config_.timings.forced_wait);
    }
    out.exited = !watch_.is_pid_alive(*pid);
    if (out.exited) watch_.remove_lockfile_if_dead(*pid);
    VLOG_INFO(kManagerTarget, "[daemon_manager] graceful_stop held_ms={} exited={} forced={}", out.held_ms,
              out.exited, out.forced);
    co_return out;
}

asio::awaitable<core::Status> ServiceControl::force_kill_verified_service() {
    LatchHold hold(watch_.handoff_latch());
    auto pid = watch_.verified_service_lock_pid();
    if (!pid) co_return core::Status(std::unexpected(pid.error()));
    watch_.force_kill_pid(*pid);
    if (!co_await watch_.wait_for_pid_exit(*pid, config_.timings.kill_wait))
        co_return core::fail(fmt::format("pid {} survived force kill", *pid));
    if (!watch_.remove_lockfile_if_dead(*pid))
        co_return core::fail(fmt::format("pid {} still alive — refusing lockfile removal", *pid));
    co_return core::Status{};
}

asio::awaitable<core::Status> ServiceControl::uninstall_background_service() {
    platform::remove_autostart_entry(config_.autostart_name);
    co_await watch_.teardown_escape_hatch();
    std::error_code ec;
    fs::remove(installed_service_binary_path(), ec);
    fs::remove(daemon_installed_marker_path(), ec);
    watch_.remove_service_lockfile();
    VLOG_INFO(kDaemonTarget, "[Daemon] uninstalled");
    co_return core::Status{};
}

asio::awaitable<core::Status> ServiceControl::full_uninstall_background_service() {
    const fs::path dir = core::support_dir();
    std::error_code ec;
    const bool had_marker = fs::exists(daemon_installed_marker_path(), ec);
    co_await uninstall_background_service();
    if (!fs::exists(dir, ec)) co_return core::Status{};
    if (auto ok = support_dir_deletable(dir, had_marker); !ok) co_return ok;
    auto removed = co_await core::on_blocking_pool(runtime_, [&]() -> core::Status {
        // Only the programs' own entries, by name; whatever else is there stays.
        for (std::string_view name : support_folder_entries()) {
            std::error_code rec;
            fs::remove_all(dir / name, rec);
            if (rec) return core::fail("remove app data: " + rec.message());
        }
        std::error_code rec;
        if (!fs::remove(dir, rec) && rec)
            VLOG_INFO(kDaemonTarget, "[Daemon] full uninstall kept {}: it holds files of the user's own",
                      dir.string());
        return {};
    });
    if (!removed) co_return removed;
    VLOG_INFO(kDaemonTarget, "[Daemon] full uninstall complete — removed {}", dir.string());
    co_return core::Status{};
}

DaemonStatus ServiceControl::daemon_status() const {
    DaemonStatus s;
    std::error_code ec;
    s.installed = fs::exists(daemon_installed_marker_path(), ec) &&
                  service_binary_usable(installed_service_binary_path());
    // A reused pid is not the service.
    if (auto pid = watch_.read_service_lock_pid(); pid && watch_.is_service_pid(*pid)) {
        s.running = true;
        s.pid = static_cast<std::uint32_t>(*pid);
    }
    return s;
}

asio::awaitable<core::Status> start_or_install_background_service(ServiceControl& control) {
    if (control.daemon_status().installed) co_return co_await control.start_daemon();
    co_return co_await control.install_background_service();
}

}  // namespace velmora::daemon
