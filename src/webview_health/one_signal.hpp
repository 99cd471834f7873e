#pragma once
// A one-slot answer from another thread (a step run on the UI thread),
// awaited with a time-out: the first send counts, later ones are dropped;
// a late answer after the wait is discarded. Shared by the sender and the
// waiter (hold it in a shared_ptr).
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/timings.hpp"

namespace velmora::webview_health {

class OneSignal {
  public:
    explicit OneSignal(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
    // Any thread.
    void send(bool value) noexcept { (void)channel_.try_send(boost::system::error_code{}, value); }
    // The answer, or nothing when none came within `budget`.
    boost::asio::awaitable<std::optional<bool>> wait_for(core::Millis budget);

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel_;
};

}  // namespace velmora::webview_health
