#pragma once
// The desktop program's application object. Built in main; owns, in
// construction order, the task runtime and the local HTTP server, and gives
// the shell's setup step the subsystems' entry points. run() hands over to
// the shell's window loop; when the loop ends it stops the subsystems in
// reverse order, joins every thread it started, records nothing itself (the
// close path records the exit) and ends the process.
#include <memory>
#include <mutex>
#include <thread>

#include "app/desktop_playback.hpp"
#include "app/instance_peers.hpp"
#include "core/runtime.hpp"
#include "proxy/local_server.hpp"

namespace velmora::shell {
struct SetupContext;
}

namespace velmora::app {

class DesktopApp {
  public:
    DesktopApp();
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    [[noreturn]] void run(int argc, char** argv);

  private:
    void start_server(const shell::SetupContext& ctx);
    void start_playback(const shell::SetupContext& ctx);
    void stop();

    core::Runtime& runtime_;
    InstancePeers peers_{"gui"};
    proxy::LocalServer server_;
    // The boot task that starts the server: the canonical-port hand-over
    // may wait for another process, so it runs off the main thread.
    std::jthread server_boot_;
    // Built once the setup step has made the application state; the page
    // load handler reads it from the UI thread.
    std::mutex playback_mutex_;
    std::unique_ptr<DesktopPlayback> playback_;
};

}  // namespace velmora::app
