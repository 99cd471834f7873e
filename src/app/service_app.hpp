#pragma once
// The background service program's application object. Built in main after
// the text log and the panic hook; owns, in construction order, the task
// runtime and the local HTTP server with its own per-process signing
// secret. run() starts them, waits for SIGTERM or SIGINT (blocked by main
// before any thread exists), stops them in reverse order and joins every
// thread it started.
#include <memory>

#include "app/instance_peers.hpp"
#include "core/runtime.hpp"
#include "proxy/local_server.hpp"
#include "shell/subsystems.hpp"

namespace velmora::app {

class ServiceApp {
  public:
    ServiceApp();
    ~ServiceApp();
    ServiceApp(const ServiceApp&) = delete;
    ServiceApp& operator=(const ServiceApp&) = delete;

    // Returns once stopped; the caller records the exit.
    void run();

  private:
    void stop();

    core::Runtime runtime_;
    InstancePeers peers_{"service"};
    proxy::LocalServer server_;
    std::shared_ptr<proxy::ProxySessions> sessions_;
    // Start order, built or not yet; stop() runs the stop steps in reverse.
    shell::SubsystemTable subsystems_;
};

}  // namespace velmora::app
