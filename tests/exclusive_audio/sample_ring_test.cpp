// The sample ring between producer and render thread: what a device buffer
// receives for a given fill, wrap-around order, the prebuffer threshold and
// a producer stopped while it waits on a full ring.
#include "exclusive_audio/sample_ring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <numeric>
#include <thread>

#include "support/eventually.hpp"

namespace velmora::exclusive_audio {
namespace {

std::vector<float> ramp(std::size_t n, float from = 1) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    for (auto& x : v) x /= 32768.0f;
    return v;
}

TEST(SampleRing, DeviceBufferGetsQueuedSamplesThenSilence) {
    struct Case {
        OutputSampleKind format;
        std::size_t queued;
        std::size_t out_bytes;
        std::uint16_t block_align;
        std::uint64_t taken;
        std::uint64_t frames;
    };
    const std::vector<Case> cases = {
        {OutputSampleKind::Float32, 0, 32, 8, 0, 4},  // empty: all silence
        {OutputSampleKind::Int16, 0, 16, 4, 0, 4},
        {OutputSampleKind::Int16, 3, 16, 4, 3, 4},  // short: 3 samples then zeros
        {OutputSampleKind::Float32, 5, 32, 8, 5, 4},
        {OutputSampleKind::Int24Packed, 20, 24, 6, 8, 4},  // more queued than wanted
        {OutputSampleKind::Int16, 4, 16, 0, 0, 0},         // no frame size: nothing moves
    };
    for (const auto& c : cases) {
        SampleRing ring(64);
        const auto src = ramp(c.queued);
        ring.write_some(src);
        std::vector<std::uint8_t> out(c.out_bytes, 0xAA);
        std::vector<float> scratch(64);
        const auto [taken, frames] = fill_device_buffer(out, ring, c.format, scratch, c.block_align, 2);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(ring.fill(), c.queued - c.taken);
        if (c.block_align == 0) continue;
        std::vector<std::uint8_t> expect(c.out_bytes, 0);
        if (c.format == OutputSampleKind::Float32)
            std::memcpy(expect.data(), src.data(), c.taken * 4);
        else
            requantize_samples(expect, std::span<const float>(src).first(c.taken), c.format);
        EXPECT_EQ(out, expect) << "queued=" << c.queued;
    }
}

TEST(SampleRing, WrapsAroundInOrder) {
    SampleRing ring(10);
    std::vector<float> out(10);
    ring.write_some(ramp(7));
    EXPECT_EQ(ring.read_some(std::span<float>(out).first(6)), 6u);
    const auto second = ramp(9, 100);
    EXPECT_EQ(ring.write_some(second), 9u);  // 1 left + 9 new: full, straddling the end
    EXPECT_EQ(ring.write_some(ramp(1)), 0u);
    EXPECT_EQ(ring.read_some(out), 10u);
    EXPECT_EQ(out[0], 7 / 32768.0f);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 1));
}

TEST(SampleRing, PushEndsBufferingOnlyAboveTheThresholdAndStopsOnRequest) {
    boost::asio::io_context io;
    SampleRing ring(100);
    std::atomic<bool> stop{false}, buffering{true};
    std::atomic<std::uint32_t> threshold{10};
    bool prebuffering = true;
    auto push = [&](std::size_t n) {
        auto v = ramp(n);
        auto f = boost::asio::co_spawn(io, push_samples(ring, v, stop, buffering, threshold, prebuffering),
                                       boost::asio::use_future);
        io.restart();
        io.run();
        f.get();
    };
    push(10);  // exactly the threshold: still buffering
    EXPECT_TRUE(buffering.load());
    push(1);
    EXPECT_FALSE(buffering.load());
    EXPECT_FALSE(prebuffering);

    // A full ring keeps the producer waiting until stop is raised.
    auto big = ramp(200);
    auto f = boost::asio::co_spawn(
        io, push_samples(ring, big, stop, buffering, threshold, prebuffering, std::chrono::milliseconds(1)),
        boost::asio::use_future);
    io.restart();
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(velmora::test::eventually([&] { return ring.fill() == 100; }));
    stop.store(true);
    runner.join();
    f.get();
    EXPECT_EQ(ring.write_count(), 100u);
}

}  // namespace
}  // namespace velmora::exclusive_audio
