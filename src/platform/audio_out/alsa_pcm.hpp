#pragma once
// One ALSA playback PCM opened directly for exclusive use: non-blocking open
// (a device held elsewhere answers EBUSY at once), hw-params tests for a
// layout, rate and channel count, a fixed configuration, and the calls of an
// event-driven render loop (poll on the PCM's descriptors, free space,
// interleaved writes). The owner drives it from one thread; interrupt() may be
// called from any thread to end a wait early. Errors are negative errno values.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velmora::platform {

// Sample layouts the exclusive path writes: 16-bit, packed 24-bit and 32-bit
// little-endian integers, and 32-bit float.
enum class PcmLayout : std::uint8_t { S16, S24Packed, S32, Float32 };

struct PcmConfig {
    PcmLayout layout = PcmLayout::S16;
    std::uint32_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint32_t period_us = 10000;  // wanted period; the device picks the nearest
    std::uint32_t periods = 4;        // buffer = periods × period
};

class AlsaPcm {
  public:
    ~AlsaPcm();
    AlsaPcm(const AlsaPcm&) = delete;
    AlsaPcm& operator=(const AlsaPcm&) = delete;

    // Opens `name` ("hw:1,0" or any PCM the ALSA configuration defines);
    // nullptr with `error` set (-EBUSY, -ENOENT, ...) when it cannot.
    static std::unique_ptr<AlsaPcm> open(const std::string& name, int& error);

    // Whether the device accepts the layout, channel count and exact rate.
    bool supports(PcmLayout layout, std::uint32_t channels, std::uint32_t rate);
    // Sets hardware and software parameters (start only by start()); 0 or -errno.
    int configure(const PcmConfig& config);
    std::uint32_t period_frames() const noexcept { return period_frames_; }
    std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }

    int start();
    // 1 when the device can take frames, 0 on timeout or interrupt, -errno on failure.
    int wait(int timeout_ms);
    void interrupt() noexcept;
    // Free frames, or -errno; an underrun is recovered first.
    long avail();
    // Writes whole frames; the count written or -errno (an underrun is
    // recovered and the stream restarted).
    long write(std::span<const std::uint8_t> bytes, std::uint32_t frames);
    // Drops pending frames and stops the stream.
    void stop() noexcept;

  private:
    struct Handle;
    explicit AlsaPcm(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> h_;
    std::uint32_t period_frames_ = 0;
    std::uint32_t buffer_frames_ = 0;
};

}  // namespace velmora::platform
