#pragma once
// The single-producer single-consumer ring of interleaved 32-bit float
// samples between a producer task and the render thread. One per playback
// session, shared by reference counting. The producer (one coroutine) alone
// stores write_count, the render thread alone stores read_count; each loads
// the other's counter with acquire before using the space or samples it
// describes. The producer suspends on a timer while the ring is full; the
// reader never waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exclusive_audio/bit_transparency.hpp"

namespace velmora::exclusive_audio {

inline constexpr std::uint64_t kRingCapacitySamples = 2'880'000;

class SampleRing {
  public:
    explicit SampleRing(std::uint64_t capacity = kRingCapacitySamples) : buffer_(capacity, 0.0f) {}

    std::uint64_t capacity() const noexcept { return buffer_.size(); }
    std::uint64_t fill() const noexcept {
        return write_count_.load(std::memory_order_acquire) - read_count_.load(std::memory_order_acquire);
    }
    std::uint64_t write_count() const noexcept { return write_count_.load(std::memory_order_acquire); }
    std::uint64_t read_count() const noexcept { return read_count_.load(std::memory_order_acquire); }

    // Producer side: copies what fits now; the number of samples taken.
    std::size_t write_some(std::span<const float> samples) noexcept;
    // Consumer side: copies up to out.size() samples; the number taken.
    std::size_t read_some(std::span<float> out) noexcept;

  private:
    std::vector<float> buffer_;
    std::atomic<std::uint64_t> write_count_{0};
    std::atomic<std::uint64_t> read_count_{0};
};

// Writes the whole chunk, suspending `full_wait` at a time while the ring is
// full; returns early (buffering untouched) once `producer_stop` is raised.
// After a complete chunk, a producer still `prebuffering` whose fill exceeds
// `threshold` clears it and `buffering`.
boost::asio::awaitable<void> push_samples(SampleRing& ring, std::span<const float> samples,
                                          const std::atomic<bool>& producer_stop,
                                          std::atomic<bool>& buffering,
                                          const std::atomic<std::uint32_t>& threshold, bool& prebuffering,
                                          std::chrono::milliseconds full_wait = std::chrono::milliseconds(5));

// Render-thread side: fills `out` (one device buffer) from the ring in the
// device layout, silence where the ring runs short. `scratch` holds the
// samples converted to integers. Returns (samples taken, frames covered).
std::pair<std::uint64_t, std::uint64_t> fill_device_buffer(std::span<std::uint8_t> out, SampleRing& ring,
                                                           OutputSampleKind format, std::span<float> scratch,
                                                           std::uint16_t block_align,
                                                           std::uint32_t channels) noexcept;

}  // namespace velmora::exclusive_audio
