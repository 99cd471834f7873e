#pragma once
// The one exclusive playback of the program: a slot holding the running
// session (its cells, render thread and device), the start that builds one,
// stop, pause and resume, the snapshot the page reads, and the memories of
// each device's last format and of the last start's format transition.
//
// Owned by the desktop program's playback subsystem; every operation may come
// from any thread. Starts are coroutines on the runtime and run one at a time
// (a start first stops the running session); the slot lock is held only for
// short sections, except that stop joins the render thread under it (the
// render thread never takes it).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "exclusive_audio/pcm_producer.hpp"
#include "exclusive_audio/render_thread.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::exclusive_audio {

// What the device tables know (the DAC table, the formats the user verified).
class DeviceKnowledge {
  public:
    virtual ~DeviceKnowledge() = default;
    virtual LadderHints ladder_hints(const std::string& device) = 0;
    virtual std::optional<VerifiedRung> verified_format(const std::string& device) = 0;
    // DoP at the DSD rate of index 0 (DSD64) to 3 (DSD512).
    virtual bool dop_supported(const std::string& device, std::size_t rate_index) = 0;
};

struct ExclusiveSnapshot {
    bool is_playing = false;
    double position_secs = 0;
    double duration_secs = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    std::uint32_t channels = 0;
    bool is_buffering = false;
    std::string dsd_output_mode = "none";
    std::uint32_t source_dsd_rate_hz = 0;
    bool ended = false;
    std::optional<std::string> stream_error;
    bool playback_started = false;
};

struct ExclusiveFormat {
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    bool operator==(const ExclusiveFormat&) const = default;
};

struct FormatTransition {
    std::chrono::milliseconds settle{150};
    std::optional<ExclusiveFormat> previous;
    bool changed = false;
};

struct TransitionRecord {
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    bool changed = false;
};

struct ExclusiveStartRequest {
    std::string url;
    std::string device;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    bool dsd = false;
    std::chrono::milliseconds resync{0};
    // DSD goes to the DAC as DoP (a DSD source only): 24-bit words at a
    // sixteenth of the DSD rate instead of decimated PCM.
    bool dop = false;
};

struct EngineTimings {
    RenderTimings render;
    DeviceOpenTimings open;
    ProducerLimits producer;
    std::chrono::milliseconds settle{150};
    std::chrono::milliseconds settle_changed{400};
    std::uint64_t ring_capacity = kRingCapacitySamples;
};

class ExclusiveEngine {
  public:
    // `incident` asks for an incident upload when the output cannot be
    // initialised or stops rendering (called from the render path's threads).
    ExclusiveEngine(core::Runtime& runtime, OutputDevices& devices, DeviceKnowledge& knowledge,
                    EngineClock& clock, EngineTimings timings = {}, IncidentTrigger incident = {});
    ~ExclusiveEngine();  // stops the session
    ExclusiveEngine(const ExclusiveEngine&) = delete;
    ExclusiveEngine& operator=(const ExclusiveEngine&) = delete;

    boost::asio::awaitable<core::Status> start(ExclusiveStartRequest request);
    // Blocks until the render thread ended and the device is released.
    void stop();
    core::Status pause() { return set_paused(true); }
    core::Status resume() { return set_paused(false); }
    ExclusiveSnapshot snapshot();

    FormatTransition format_transition(const std::string& device, std::uint32_t rate, std::uint32_t bits);
    std::optional<ExclusiveFormat> device_last_format(const std::string& device);
    std::optional<TransitionRecord> last_transition();
    void record_transition(TransitionRecord record);
    DeviceKnowledge& knowledge() noexcept { return knowledge_; }

  private:
    struct Session;
    core::Status set_paused(bool paused);
    boost::asio::awaitable<core::Status> start_serialised(ExclusiveStartRequest request);
    static void tear_down(Session& s);

    core::Runtime& runtime_;
    OutputDevices& devices_;
    DeviceKnowledge& knowledge_;
    EngineClock& clock_;
    EngineTimings timings_;
    IncidentTrigger incident_;
    std::mutex slot_mutex_;
    std::unique_ptr<Session> slot_;
    std::mutex memory_mutex_;
    std::map<std::string, ExclusiveFormat> last_formats_;
    std::optional<TransitionRecord> transition_;
    struct StartGate;
    std::unique_ptr<StartGate> gate_;
};

}  // namespace velmora::exclusive_audio
