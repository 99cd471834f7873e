#pragma once
// The cells one exclusive playback session shares between its producer task,
// its render thread and the control commands: atomics read and written as
// single values, and the user-facing error text behind its own mutex. Held by
// reference counting; the ring and cells live until the last holder lets go.
// The producer publishes the ring's write count before it sets
// producer_done, so the render thread never takes done-and-empty for the
// end while samples are still on their way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "exclusive_audio/sample_ring.hpp"

namespace velmora::exclusive_audio {

struct EngineCells {
    SampleRing ring;
    std::atomic<bool> device_released{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> paused{false};
    std::atomic<std::uint64_t> samples_played{0};
    std::atomic<std::uint64_t> total_samples{0};
    std::atomic<std::uint32_t> sample_rate{0};
    std::atomic<std::uint32_t> channels{2};
    std::atomic<std::uint32_t> bit_depth{0};
    std::atomic<bool> producer_stop{false};
    std::atomic<bool> render_stop{false};
    std::atomic<bool> buffering{true};
    std::atomic<bool> producer_done{false};
    // Our addition: the producer gave up (fetch, decode or format refused),
    // so the start need not wait out its whole confirmation window.
    std::atomic<bool> producer_failed{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> playback_started{false};
    std::atomic<bool> start_failed{false};
    std::atomic<bool> start_reached{false};
    std::atomic<bool> render_finished{false};

    explicit EngineCells(std::uint64_t ring_capacity = kRingCapacitySamples) : ring(ring_capacity) {}

    std::optional<std::string> error() const {
        std::lock_guard g(error_mutex_);
        return stream_error_;
    }
    void set_error(std::string text) {
        std::lock_guard g(error_mutex_);
        stream_error_ = std::move(text);
    }

  private:
    mutable std::mutex error_mutex_;
    std::optional<std::string> stream_error_;
};

// The clock the render path measures its windows and summaries by.
class EngineClock {
  public:
    virtual ~EngineClock() = default;
    virtual core::SteadyTime now() = 0;
};

class RealEngineClock final : public EngineClock {
  public:
    core::SteadyTime now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace velmora::exclusive_audio
