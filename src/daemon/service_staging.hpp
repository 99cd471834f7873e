#pragma once
// Keeps the installed service copy at this build's version: at each start
// of the desktop program the shipped executable (in the program's own
// folder, "binaries/velmora-service-*") replaces an installed copy that is
// missing, too small or of another version, under the instance hand-off
// record (drain, handoff, respawn) and a graceful stop of the old service;
// a current copy is only made sure to run. The shipped executable must lie
// inside the program's folder and answer this build's version to --version
// before anything is stopped or replaced.
//
// Also the start-up task of the service: staging, start, the outcome line,
// the repair notice and the post-stage probe.
//
// Coroutines: version probes and the copy run on the runtime's blocking
// pool. Owned by the application object.
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "daemon/daemon_probe.hpp"
#include "daemon/instance_liveness.hpp"

namespace velmora::core {
class EventSink;
class Runtime;
}  // namespace velmora::core

namespace velmora::daemon {

class ServiceControl;
class ServiceWatch;

struct StagingConfig {
    // The program's resource folder; empty: the running program's folder.
    std::filesystem::path resource_dir;
    // The version the service must answer; empty: this build's.
    std::string build_version;
    unsigned copy_attempts = 5;
    DaemonProbeTimings probe;
};

// What the start-up task found.
struct ServiceSetupResult {
    std::string outcome;  // ok, installed_not_running, disk_zero, failed, failed_disk_zero
    std::string disk_version;
    DaemonLiveness after_staging;
};

class ServiceStaging {
  public:
    ServiceStaging(core::Runtime& runtime, ServiceWatch& watch, ServiceControl& control,
                   InstanceLiveness& liveness, StagingConfig config = {});

    boost::asio::awaitable<core::Status> stage_service();
    boost::asio::awaitable<std::string> installed_service_version();
    static void record_service_staging_outcome(std::string_view disk_version, bool running,
                                               std::string_view outcome);
    // Steps of the start-up task up to the post-stage probe; `page` receives
    // the repair notice when the installed copy answers no version.
    boost::asio::awaitable<ServiceSetupResult> run_service_setup(core::EventSink* page);

    const std::string& build_version() const noexcept { return config_.build_version; }
    std::filesystem::path resource_dir() const;

  private:
    core::Runtime& runtime_;
    ServiceWatch& watch_;
    ServiceControl& control_;
    InstanceLiveness& liveness_;
    StagingConfig config_;
};

}  // namespace velmora::daemon
