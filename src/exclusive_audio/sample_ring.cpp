/*
 * Moves float samples from one producer to one consumer without locks, through a circular buffer
 * indexed by two running totals. push_samples feeds write_some piece by piece, sleeping while the
 * ring is full, and fill_device_buffer drains it with read_some into device bytes. Each side
 * stores only its own total and publishes it after its copy is complete.
 */
#include "exclusive_audio/sample_ring.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::exclusive_audio {

std::size_t SampleRing::write_some(std::span<const float> samples) noexcept {
    const std::uint64_t w = write_count_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_count_.load(std::memory_order_acquire);
    const std::uint64_t cap = buffer_.size();
    // w - r is what the ring holds, and the rest is free. With cap 8, w 14 and r 10, four slots
    // are free: the copy starts at index 6, puts two samples there and wraps the other two to
    // index 0.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap - (w - r), samples.size()));
    // Also returns for a zero-size buffer, before the modulo below would divide by zero.
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(w % cap);
    const std::size_t first = std::min(n, static_cast<std::size_t>(cap) - at);
    std::memcpy(buffer_.data() + at, samples.data(), first * sizeof(float));
    if (n > first) std::memcpy(buffer_.data(), samples.data() + first, (n - first) * sizeof(float));
    write_count_.store(w + n, std::memory_order_release);
    return n;
}

std::size_t SampleRing::read_some(std::span<float> out) noexcept {
    const std::uint64_t r = read_count_.load(std::memory_order_relaxed);
    // Pairs with the release store in write_some, so samples counted here are fully copied before
    // they are read.
    const std::uint64_t w = write_count_.load(std::memory_order_acquire);
    const std::uint64_t cap = buffer_.size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - r, out.size()));
    if (n == 0) return 0;
    const std::size_t at = static_cast<std::size_t>(r % cap);
    const std::size_t first = std::min(n, static_cast<std::size_t>(cap) - at);
    std::memcpy(out.data(), buffer_.data() + at, first * sizeof(float));
    if (n > first) std::memcpy(out.data() + first, buffer_.data(), (n - first) * sizeof(float));
    read_count_.store(r + n, std::memory_order_release);
    return n;
}

boost::asio::awaitable<void> push_samples(SampleRing& ring, std::span<const float> samples,
                                          const std::atomic<bool>& producer_stop,
                                          std::atomic<bool>& buffering,
                                          const std::atomic<std::uint32_t>& threshold, bool& prebuffering,
                                          std::chrono::milliseconds full_wait) {
    std::size_t written = 0;
    std::optional<boost::asio::steady_timer> timer;
    while (written < samples.size()) {
        // A stop drops the unpushed remainder and leaves the buffering flag as it was.
        if (producer_stop.load()) co_return;
        const std::size_t n = ring.write_some(samples.subspan(written));
        if (n == 0) {
            if (!timer) timer.emplace(co_await boost::asio::this_coro::executor);
            timer->expires_after(full_wait);
            co_await timer->async_wait(boost::asio::use_awaitable);
            continue;
        }
        written += n;
    }
    // Checked only once the whole span is in. The fill must exceed the threshold, not just equal
    // it, and the caller's prebuffering flag keeps this from repeating.
    if (prebuffering && ring.fill() > static_cast<std::uint64_t>(threshold.load())) {
        prebuffering = false;
        buffering.store(false);
    }
}

std::pair<std::uint64_t, std::uint64_t> fill_device_buffer(std::span<std::uint8_t> out, SampleRing& ring,
                                                           OutputSampleKind format, std::span<float> scratch,
                                                           std::uint16_t block_align,
                                                           std::uint32_t channels) noexcept {
    const std::uint64_t frames = block_align == 0 ? 0 : out.size() / block_align;
    std::uint64_t want = static_cast<std::uint64_t>(channels) * frames;
    if (format == OutputSampleKind::Float32) {
        want = std::min<std::uint64_t>(want, out.size() / sizeof(float));
        std::span<float> as_float(reinterpret_cast<float*>(out.data()), static_cast<std::size_t>(want));
        const std::size_t n = ring.read_some(as_float);
        // Clears what a short read left: 480 stereo frames want 960 samples, so 900 taken leaves
        // 60 floats to zero.
        std::memset(out.data() + n * sizeof(float), 0, static_cast<std::size_t>(want - n) * sizeof(float));
        return {n, frames};
    }
    want = std::min<std::uint64_t>(scratch.size(), want);
    const std::size_t n = ring.read_some(scratch.first(static_cast<std::size_t>(want)));
    // No zeroing is done here, so the tail after a short read is left to requantize_samples, which
    // gets the whole of out.
    requantize_samples(out, scratch.first(n), format);
    return {n, frames};
}

}  // namespace velmora::exclusive_audio
