#pragma once
// The render side of one exclusive session. start_render_thread opens the
// device (after the settle delay), starts the thread "wasapi-render" that
// owns it, and answers only once audio is known to reach the device (or is
// known not to). The thread waits on the device's descriptors, moves samples
// from the ring into each free stretch of the device buffer (silence while
// paused or short), and stops on render_stop, at the end of the stream or
// when the device stops answering; it then releases the device.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "exclusive_audio/device_open.hpp"
#include "exclusive_audio/engine_cells.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::exclusive_audio {

struct RenderTimings {
    std::chrono::milliseconds poll{25};
    std::chrono::milliseconds confirm{8000};
    std::chrono::milliseconds confirm_changed{15000};
    std::chrono::milliseconds start_extra{30000};
    int wait_timeout_ms = 2000;
    std::uint32_t max_wait_timeouts = 3;
    std::uint32_t max_call_failures = 50;
    std::chrono::milliseconds glitch_log{30000};
};

struct RenderStart {
    DeviceOpenRequest open;
    bool format_changed = false;
    std::chrono::milliseconds quiesce_base{0};
    std::chrono::milliseconds resync{0};
};

// The running thread and the device it owns (kept for interrupt()).
struct RenderHandle {
    std::jthread thread;
    std::shared_ptr<OutputDevice> device;
};

// "24-bit int @96.000kHz"
std::string describe_render_format(OutputSampleKind format, std::uint32_t rate);

struct RenderEnvironment {
    core::Runtime& runtime;
    OutputDevices& devices;
    EngineClock& clock;
    RenderTimings timings;
    DeviceOpenTimings open_timings;
    // Called from the render thread when rendering fails, and when the
    // device cannot be initialised.
    IncidentTrigger incident;
};

boost::asio::awaitable<core::Result<RenderHandle>> start_render_thread(RenderEnvironment env,
                                                                       std::shared_ptr<EngineCells> cells,
                                                                       RenderStart start);

}  // namespace velmora::exclusive_audio
