#pragma once
// Lists the output devices every few seconds and tells its sink when the set
// of device names changed (the first listing only sets the snapshot). A
// coroutine on the runtime's strand; the listing runs on the blocking pool.
// stop() (also the destructor) ends it and waits until it has.
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "exclusive_audio/audio_devices.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::exclusive_audio {

class DeviceChangeSink {
  public:
    virtual ~DeviceChangeSink() = default;
    virtual void devices_changed(const std::vector<AudioOutputDevice>& devices) = 0;
};

class AudioDevicePoll {
  public:
    AudioDevicePoll(core::Runtime& runtime, OutputDevices& devices, DeviceChangeSink& sink,
                    std::chrono::milliseconds period = std::chrono::seconds(3));
    ~AudioDevicePoll();
    void stop();
    // Listings taken so far (the first one is the snapshot).
    std::size_t listings() const noexcept;

    struct State;  // shared with the running loop

  private:
    std::shared_ptr<State> state_;
    std::future<void> done_;
};

}  // namespace velmora::exclusive_audio
