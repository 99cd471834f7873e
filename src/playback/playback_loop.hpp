#pragma once
// The playback engine's own thread ("playback"), where plays and their
// strategy attempts run as coroutines: a play waiting on its renderer
// (answers through the control's HTTP multi, pauses on timers) holds no
// thread, so every play in flight shares this one. The few steps that block
// (device clients, endpoint probes, the proxy's readiness wait) go to its
// call threads ("playback-call"), made as needed.
//
// Owned by the playback engine, built before and destroyed after everything
// that runs on it. The destructor lets the coroutines in flight end (their
// owners wait for them first), then joins both.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/elastic_pool.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace velmora::playback {

// Counts coroutines an owner started on the loop, so its destructor can
// wait for them to end before what they use goes. Any thread.
class InFlight {
  public:
    void enter();
    void leave();
    void wait_idle();

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

class PlaybackLoop {
  public:
    PlaybackLoop();
    ~PlaybackLoop();
    PlaybackLoop(const PlaybackLoop&) = delete;
    PlaybackLoop& operator=(const PlaybackLoop&) = delete;

    boost::asio::io_context& io() noexcept;
    core::ElasticPool& calls() noexcept { return calls_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    core::ElasticPool calls_{"playback-call", 0, 32};
};

}  // namespace velmora::playback
