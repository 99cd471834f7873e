#pragma once
// A one-value reply from a UI-thread step to a coroutine that waits for it
// with a bound: the step sends from any thread; the wait ends at the value
// or at the bound, after which a late value is dropped. The timer lives on
// a strand of its own, so a send from another thread never races the wait.
// Include only from .cpp files (pulls in Asio).
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/timings.hpp"

namespace velmora::webview_health {

template <class T>
class UiReply : public std::enable_shared_from_this<UiReply<T>> {
  public:
    static std::shared_ptr<UiReply> make(boost::asio::any_io_executor ex) {
        return std::shared_ptr<UiReply>(new UiReply(std::move(ex)));
    }
    // Any thread; the first value counts, a value after the wait is dropped.
    void send(T value) {
        {
            std::lock_guard lk(m_);
            if (closed_ || value_) return;
            value_ = std::move(value);
        }
        boost::asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
    }
    // Waits at most `bound`; the value, or nullopt. Once.
    boost::asio::awaitable<std::optional<T>> wait(core::Millis bound) {
        // Held here until the strand's wait has ended. The strand's
        // coroutine takes a plain pointer: g++ 12 releases a shared_ptr
        // captured by a coroutine lambda handed to co_spawn one time too
        // many, which freed a reply its UI step still held.
        auto self = this->shared_from_this();
        auto on_strand =
            boost::asio::co_spawn(strand_, wait_on_strand(self.get(), bound),
                                  // The wait is bounded and ends on its own; a caller's cancellation
                                  // carried onto the strand could outlive the wait's slot.
                                  boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                      boost::asio::use_awaitable));
        co_return co_await std::move(on_strand);
    }

  private:
    static boost::asio::awaitable<std::optional<T>> wait_on_strand(UiReply* self, core::Millis bound) {
        self->timer_.expires_after(bound);
        {
            std::lock_guard lk(self->m_);
            if (self->value_) {
                self->closed_ = true;
                co_return std::move(self->value_);
            }
        }
        boost::system::error_code ec;
        co_await self->timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        std::lock_guard lk(self->m_);
        self->closed_ = true;
        co_return std::move(self->value_);
    }

    explicit UiReply(boost::asio::any_io_executor ex)
        : strand_(boost::asio::make_strand(ex)), timer_(strand_) {}
    std::mutex m_;
    std::optional<T> value_;
    bool closed_ = false;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer timer_;
};

}  // namespace velmora::webview_health
