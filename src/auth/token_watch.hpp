#pragma once
// The latest access token the service's refresh loop published, for the
// tunnel heartbeat: a value and a change notice. Several changes before the
// reader looks count as one; the reader always takes the current value.
//
// send() from any coroutine or thread; one reader on the runtime.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmora::auth {

class TokenWatch {
  public:
    explicit TokenWatch(boost::asio::any_io_executor ex);
    ~TokenWatch();
    TokenWatch(const TokenWatch&) = delete;
    TokenWatch& operator=(const TokenWatch&) = delete;

    void send(std::optional<std::string> token);
    std::optional<std::string> current() const;
    enum class Wake { Changed, TimedOut, Closed };
    boost::asio::awaitable<Wake> wait_changed(std::chrono::milliseconds bound);
    // The sender is gone: the reader sees Closed.
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::auth
