/*
 * Runs one thread that drives the io_context until the destructor drops the work guard, and counts
 * started coroutines so that an owner can wait for zero.
 */
#include "playback/playback_loop.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"

namespace velmora::playback {

struct PlaybackLoop::Impl {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::jthread thread;
};

PlaybackLoop::PlaybackLoop() : impl_(std::make_unique<Impl>()) {
    impl_->thread = core::spawn_named_thread("playback", [impl = impl_.get()](std::stop_token) {
        // A play's body reports its own failures; one escaping here is a
        // panic that must not end the loop for the others.
        for (;;) {
            try {
                impl->io.run();
                // A normal return means the guard is gone and no work is left; after an exception
                // run() is simply entered again.
                return;
            } catch (const std::exception& e) {
                core::report_panic("playback loop", e.what());
            }
        }
    });
}

PlaybackLoop::~PlaybackLoop() {
    // Without this reset run() would never return and the join would hang. The call threads stop
    // last, because coroutines still finishing may need them.
    impl_->work.reset();
    if (impl_->thread.joinable()) impl_->thread.join();
    calls_.stop();
}

void InFlight::enter() {
    std::lock_guard lk(mutex_);
    ++count_;
}

void InFlight::leave() {
    std::lock_guard lk(mutex_);
    // Notified under the mutex, so a waiter that destroys this object on waking cannot do so
    // before the call is done.
    if (--count_ == 0) idle_.notify_all();
}

void InFlight::wait_idle() {
    std::unique_lock lk(mutex_);
    idle_.wait(lk, [&] { return count_ == 0; });
}

boost::asio::io_context& PlaybackLoop::io() noexcept {
    return impl_->io;
}

}  // namespace velmora::playback
