#pragma once
// What ends the service's wait: SIGTERM or SIGINT (blocked in every thread
// by main and taken here through a signalfd), or a prepare_shutdown request
// handled on the request socket. The first request is kept: a request made
// before the wait began ends the wait at once.
//
// request_shutdown() from any thread; wait() from the main thread only.
#include <csignal>
#include <string>

namespace velmora::service {

class ShutdownWatch {
  public:
    ShutdownWatch();
    ~ShutdownWatch();
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    void request_shutdown() noexcept;
    bool requested() const noexcept;
    // Blocks until a signal of `signals` arrives or a shutdown was requested:
    // "SIGTERM", "SIGINT" (the signal's name) or "prepare_shutdown".
    std::string wait(const sigset_t& signals);

  private:
    int event_fd_ = -1;
};

}  // namespace velmora::service
