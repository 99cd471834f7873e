#include "app/service_app.hpp"

#include <csignal>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/lock_liveness.hpp"
#include "shell/instance_guard.hpp"

namespace velmora::app {
namespace {
constexpr const char* kServiceTarget = "velmora_service";
}

ServiceApp::ServiceApp()
    : runtime_("velmora-rt", 4, 8),
      server_(runtime_, proxy::ProxyServerConfig{},
              proxy::LocalServerPeers{.port_guard = &peers_, .instance_info = &peers_}),
      sessions_(std::make_shared<proxy::ProxySessions>()) {
    using shell::Built;
    subsystems_.add({"catalog locks", Built::Yes, {}, [] {
                         engine::db::release_own_locks_on_shutdown(engine::db::local_core_db_path());
                     }});
    subsystems_.add({"task runtime", Built::Yes, {}, [this] { runtime_.stop(); }});
    subsystems_.add({"stream proxy", Built::Yes, {}, [this] { server_.stop(); }});
    subsystems_.add({"pipe server", Built::NotYet, {}, {}});
    subsystems_.add({"library", Built::NotYet, {}, {}});
    subsystems_.add({"relay", Built::NotYet, {}, {}});
    subsystems_.add({"remote access", Built::NotYet, {}, {}});
}

ServiceApp::~ServiceApp() {
    stop();
}

void ServiceApp::run() {
    subsystems_.log_not_built_once();
    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    if (unsigned port = server_.start(secret, sessions_, std::make_shared<proxy::TunnelUrlSlot>()); port != 0)
        VLOG_INFO(kServiceTarget, "[Service] local HTTP server listening port={}", port);
    else
        VLOG_WARN(kServiceTarget, "[Service] local HTTP server not started");

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    stop();
}

void ServiceApp::stop() {
    // Once: the server, then the runtime's threads, then the lock files.
    subsystems_.stop_all();
}

}  // namespace velmora::app
