#pragma once
// The background service's refresh signals: empty messages, at most 8
// queued, that ask its token refresh loop (their only receiver) to refresh
// now or to end a dead-session wait. The reload sends without waiting and
// drops a signal when full; the tunnel heartbeat waits for room.
//
// Senders on any thread or coroutine; the receiving waits on the runtime.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora::auth {

class RefreshSignals {
  public:
    explicit RefreshSignals(boost::asio::any_io_executor ex, std::size_t capacity = 8);
    ~RefreshSignals();
    RefreshSignals(const RefreshSignals&) = delete;
    RefreshSignals& operator=(const RefreshSignals&) = delete;

    // False when all places are taken (or after close()).
    bool try_signal();
    boost::asio::awaitable<void> signal();
    // Waits `d` or for one signal, whichever comes first: true for a signal.
    boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds d);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::auth
