#pragma once
// The life of the background service as the desktop program runs it:
// install (copy beside the support folder, autostart entry, start, marker),
// start, direct spawn, force stop, graceful stop with a bound, force kill of
// a verified service, uninstall, full uninstall and status. Every signal
// goes through ServiceWatch, which reaches only a service process of this
// user. Every stop and restart holds the auth hand-off latch.
//
// Operations are coroutines: their waits are timers on the awaiting
// coroutine's executor; file copies and deletions run on the runtime's
// blocking pool. Owned by the application object, built after the runtime
// and the watch it is given.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "daemon/service_files.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::daemon {

class ServiceWatch;

struct ServiceControlTimings {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds install_settle{2000};
    std::chrono::milliseconds spawn_poll{250};
    unsigned spawn_polls = 24;
    std::chrono::milliseconds force_stop_wait{5000};
    std::chrono::milliseconds graceful_bound{10000};
    std::chrono::milliseconds forced_wait{2000};
    std::chrono::milliseconds kill_wait{5000};
};

struct ServiceControlConfig {
    // The desktop program's executable; the shipped service is looked for
    // beside it. Empty: this process's executable.
    std::filesystem::path program_exe;
    // The autostart entry's name.
    std::string autostart_name = kServiceAutostartName;
    ServiceControlTimings timings;
};

struct GracefulStopOutcome {
    std::uint64_t held_ms = 0;
    bool exited = true;
    bool forced = false;
};

struct DaemonStatus {
    bool installed = false;
    bool running = false;
    std::optional<std::uint32_t> pid;
};

class ServiceControl {
  public:
    ServiceControl(core::Runtime& runtime, ServiceWatch& watch, ServiceControlConfig config = {});

    boost::asio::awaitable<core::Status> install_background_service();
    boost::asio::awaitable<core::Status> start_daemon();
    boost::asio::awaitable<core::Status> spawn_daemon_direct();
    boost::asio::awaitable<core::Status> force_stop_daemon();
    boost::asio::awaitable<GracefulStopOutcome> graceful_stop_daemon();
    boost::asio::awaitable<core::Status> force_kill_verified_service();
    boost::asio::awaitable<core::Status> uninstall_background_service();
    boost::asio::awaitable<core::Status> full_uninstall_background_service();
    // Installed when the marker and a usable installed executable exist;
    // running when the lock file's pid lives.
    DaemonStatus daemon_status() const;
    // The shipped service beside the program, else the installed copy.
    core::Result<std::filesystem::path> find_service_binary() const;

    ServiceWatch& watch() noexcept { return watch_; }
    const ServiceControlConfig& config() const noexcept { return config_; }

  private:
    // Starts the installed executable in a session of its own; the exit is
    // reaped on the runtime so no zombie stays behind.
    core::Status spawn_detached(const std::filesystem::path& exe);

    core::Runtime& runtime_;
    ServiceWatch& watch_;
    ServiceControlConfig config_;
};

// The repair step: start when installed, else install, decided from the
// status at the call; the result of the one that ran.
boost::asio::awaitable<core::Status> start_or_install_background_service(ServiceControl& control);

}  // namespace velmora::daemon
