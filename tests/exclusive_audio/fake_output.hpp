#pragma once
// A sound device the test paces: each tick() frees one period of the device
// buffer and wakes the render thread's wait; scripted codes make the wait,
// the start or the writes fail. Every byte written is kept. A fake clock
// stands in for the render path's clock.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "exclusive_audio/engine_cells.hpp"
#include "exclusive_audio/output_device.hpp"

namespace velmora::exclusive_audio::test {

struct FakeDeviceScript {
    std::set<OutputSampleKind> formats{OutputSampleKind::Int16, OutputSampleKind::Int24In32,
                                       OutputSampleKind::Int24Packed, OutputSampleKind::Int32,
                                       OutputSampleKind::Float32};
    std::set<std::uint32_t> rates{44100, 48000, 88200, 96000, 176400, 192000};
    int configure_rc = 0;
    int start_rc = 0;
    int wait_rc = 1;   // what a ticked wait answers; 0 and < 0 answer at once
    int write_rc = 0;  // < 0: every write fails with it
    std::uint32_t buffer_frames = 480;
};

class FakeDevice final : public OutputDevice {
  public:
    explicit FakeDevice(FakeDeviceScript s) : s_(std::move(s)) {}
    bool supports(OutputSampleKind f, std::uint32_t ch, std::uint32_t rate) override {
        return ch == 2 && s_.formats.count(f) && s_.rates.count(rate);
    }
    int configure(OutputSampleKind f, std::uint32_t, std::uint32_t rate) override {
        format = f;
        configured_rate = rate;
        return s_.configure_rc;
    }
    std::uint32_t buffer_frames() override { return s_.buffer_frames; }
    int start() override {
        started = true;
        return s_.start_rc;
    }
    int wait(int) override {
        std::unique_lock g(m_);
        ++waits;
        if (s_.wait_rc != 1) return s_.wait_rc;
        cv_.wait(g, [&] { return ticks_ > 0 || interrupted_; });
        if (interrupted_) {
            interrupted_ = false;
            return 0;
        }
        --ticks_;
        return 1;
    }
    void interrupt() noexcept override {
        std::lock_guard g(m_);
        interrupted_ = true;
        cv_.notify_all();
    }
    long avail() override { return s_.buffer_frames / 2; }
    long write(std::span<const std::uint8_t> bytes, std::uint32_t frames) override {
        std::lock_guard g(m_);
        ++writes;
        if (s_.write_rc < 0) return s_.write_rc;
        written.insert(written.end(), bytes.begin(), bytes.end());
        return frames;
    }
    void stop() noexcept override { stopped = true; }

    void tick(int n = 1) {
        std::lock_guard g(m_);
        ticks_ += n;
        cv_.notify_all();
    }
    std::vector<std::uint8_t> bytes() {
        std::lock_guard g(m_);
        return written;
    }
    int write_count() {
        std::lock_guard g(m_);
        return writes;
    }

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> waits{0};
    OutputSampleKind format = OutputSampleKind::Int16;
    std::uint32_t configured_rate = 0;

  private:
    FakeDeviceScript s_;
    std::mutex m_;
    std::condition_variable cv_;
    int ticks_ = 0;
    bool interrupted_ = false;
    int writes = 0;
    std::vector<std::uint8_t> written;
};

// What the render path owns of a FakeDevice: the device itself stays with
// FakeDevices, so a test that still points at one the render path let go
// (the last session's, before the next open) touches live memory.
class FakeDeviceLease final : public OutputDevice {
  public:
    explicit FakeDeviceLease(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
    bool supports(OutputSampleKind f, std::uint32_t ch, std::uint32_t rate) override {
        return d_->supports(f, ch, rate);
    }
    int configure(OutputSampleKind f, std::uint32_t ch, std::uint32_t rate) override {
        return d_->configure(f, ch, rate);
    }
    std::uint32_t buffer_frames() override { return d_->buffer_frames(); }
    int start() override { return d_->start(); }
    int wait(int timeout_ms) override { return d_->wait(timeout_ms); }
    void interrupt() noexcept override { d_->interrupt(); }
    long avail() override { return d_->avail(); }
    long write(std::span<const std::uint8_t> bytes, std::uint32_t frames) override {
        return d_->write(bytes, frames);
    }
    void stop() noexcept override { d_->stop(); }

  private:
    std::shared_ptr<FakeDevice> d_;
};

// One device id; opens follow `open_errors` first (e.g. -EBUSY twice), then
// hand out a new FakeDevice made from the script.
class FakeDevices final : public OutputDevices {
  public:
    explicit FakeDevices(FakeDeviceScript s = {}) : script(std::move(s)) {}
    std::vector<OutputEndpoint> endpoints() override { return {{"fake:0", "Test DAC: USB Audio"}}; }
    std::unique_ptr<OutputDevice> open(const std::string& id, int& error) override {
        std::lock_guard g(m_);
        opened_ids.push_back(id);
        if (!open_errors.empty()) {
            error = open_errors.front();
            open_errors.pop_front();
            return nullptr;
        }
        if (id != "fake:0") {
            error = -ENOENT;
            return nullptr;
        }
        auto d = std::make_shared<FakeDevice>(script);
        made_.push_back(d);
        last = d.get();
        error = 0;
        return std::make_unique<FakeDeviceLease>(std::move(d));
    }
    FakeDevice* device() {
        std::lock_guard g(m_);
        return last;
    }

    FakeDeviceScript script;
    std::deque<int> open_errors;
    std::vector<std::string> opened_ids;

  private:
    std::mutex m_;
    FakeDevice* last = nullptr;
    std::vector<std::shared_ptr<FakeDevice>> made_;
};

class FakeClock final : public EngineClock {
  public:
    core::SteadyTime now() override { return core::SteadyTime{} + std::chrono::milliseconds(ms.load()); }
    void advance(std::chrono::milliseconds d) { ms += d.count(); }
    std::atomic<long long> ms{1'000'000};
};

}  // namespace velmora::exclusive_audio::test
