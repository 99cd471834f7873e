/*
 * Supplies real monotonic time and two kinds of waiting: a blocking sleep that a stop token can
 * cut short, and coroutine waits.
 */
#include "playback/collaborators.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::playback {

core::SteadyTime RealSteadyClock::now() {
    return std::chrono::steady_clock::now();
}

bool RealSteadyClock::sleep_until(core::SteadyTime t, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Nothing notifies cv and the predicate stays false, so only the deadline or a stop request
    // ends the wait.
    cv.wait_until(lk, stop, t, [] { return false; });
    return !stop.stop_requested();
}

// Blocks the awaiting thread; RealSteadyClock overrides this with a timer that suspends only the
// coroutine.
boost::asio::awaitable<void> SteadyClock::wait_until(core::SteadyTime t) {
    sleep_until(t);
    co_return;
}

boost::asio::awaitable<void> SteadyClock::wait_for(core::Millis d) {
    co_await wait_until(now() + d);
}

boost::asio::awaitable<void> RealSteadyClock::wait_until(core::SteadyTime t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace velmora::playback
