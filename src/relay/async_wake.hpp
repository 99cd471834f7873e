#pragma once
// The relay bridge's subscription to the wake signal, awaitable from a
// coroutine. The signalling thread only posts a notice; the subscriber
// compares versions itself, so a notice that races a check is never lost
// and several signals read as one change. Used on one strand.
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/baton_bridge_wake.hpp"

namespace velmora::relay {

class AsyncWake {
  public:
    AsyncWake(WakeReceiver receiver, boost::asio::any_io_executor executor);
    ~AsyncWake();
    AsyncWake(const AsyncWake&) = delete;
    AsyncWake& operator=(const AsyncWake&) = delete;

    // The counter, marked seen.
    std::uint64_t borrow_and_update() { return receiver_.borrow_and_update(); }
    // The counter, not marked.
    std::uint64_t current() const { return receiver_.current(); }
    // Completes once a change not yet seen exists, and marks it seen.
    boost::asio::awaitable<void> changed();

  private:
    struct Notice;
    WakeReceiver receiver_;
    std::shared_ptr<Notice> notice_;
    std::uint64_t listener_ = 0;
};

}  // namespace velmora::relay
