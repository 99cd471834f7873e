#pragma once
// The service's pid file "service.lock" in the support folder: written once
// the instance lock is held, removed at exit, and a stale one left by an
// earlier service cleaned at start. The desktop program reads it to find
// the running service.
//
// Main thread, before the task runtime; the stop's waits are timers of the
// caller's io_context.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora::daemon {
class ServiceWatch;
}

namespace velmora::service {

inline constexpr const char* kDaemonTarget = "velmora_connector_core::daemon";

struct StaleInstanceTimings {
    std::chrono::milliseconds graceful_poll{250};
    unsigned graceful_polls = 20;
    std::chrono::milliseconds forced_poll{100};
    std::chrono::milliseconds forced_wait{5000};
};

// Another live service named in service.lock is asked to stop (SIGTERM),
// then killed; a dead or foreign pid only loses the file.
boost::asio::awaitable<void> terminate_stale_service_instance(const daemon::ServiceWatch& watch,
                                                              StaleInstanceTimings t = {});
// Errors: the folder creation's text, "write lockfile: <e>".
core::Status write_service_lockfile();
void remove_service_lockfile();

}  // namespace velmora::service
