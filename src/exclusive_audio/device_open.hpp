#pragma once
// Opens one output device for exclusive playback at the content's rate: the
// device is found by name, claimed (a device in use is waited for a little),
// the format ladder is tried in order and the first layout the device takes
// is configured. Nothing resamples, so every rung is at the content rate.
// The user-facing failure texts begin with their class word
// ("exclusive_device_busy:", "exclusive_format_unsupported:", ...).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "exclusive_audio/output_device.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::exclusive_audio {

inline constexpr std::uint32_t kDeviceInUse = 0x8889000A;
inline constexpr std::uint32_t kExclusiveNotAllowed = 0x8889000E;
inline constexpr std::uint32_t kUnsupportedFormat = 0x88890008;
inline constexpr std::uint32_t kDeviceInvalidated = 0x88890004;

// The device-layer code of an errno (negative or not) as the texts show it.
std::uint32_t code_of_errno(int err) noexcept;

struct FormatRung {
    std::string name;
    OutputSampleKind format = OutputSampleKind::Int16;
    bool extensible = true;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 4;
    std::uint16_t container_bits = 16;
    std::uint16_t valid_bits = 16;
};

// What the DAC table knows of a device that changes the ladder.
struct LadderHints {
    bool prefers_plain_32 = false;  // the maker whose DACs want plain 32-bit first
    std::optional<std::uint32_t> max_pcm_bit_depth;
};

struct VerifiedRung {
    std::string layout;  // "pcm16", "pcm24plain", "pcm24packed", anything else: 24 in 32
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
};

// The rungs at `rate`, in the order they are tried.
std::vector<FormatRung> build_format_ladder(std::uint32_t content_bits, std::uint32_t rate,
                                            const LadderHints& hints,
                                            const std::optional<VerifiedRung>& verified);

struct OpenAttempt {
    std::string label;
    std::uint32_t code = 0;
    int err = 0;  // ALSA's negative errno result, shown as its text
};
// The text when no rung could be opened.
std::string ladder_exhausted_text(const std::string& device, std::uint32_t rate, std::uint32_t bits,
                                  const std::vector<OpenAttempt>& attempts);
// The text for a chosen rung whose configuration failed twice (the second
// time on a freshly opened device), from the two negative errno results
// (0: not tried); also writes its diagnostic event.
std::string classify_initialize_failure(const std::string& device, const std::string& stage,
                                        const FormatRung& rung, int first_err, int retry_err);

struct OpenedDevice {
    std::unique_ptr<OutputDevice> device;
    std::uint32_t buffer_frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    std::uint16_t block_align = 0;
    OutputSampleKind format = OutputSampleKind::Int16;
    std::string rung;
};

struct DeviceOpenTimings {
    std::array<std::chrono::milliseconds, 3> in_use_waits{
        std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
};

// Asks the fleet diagnostics for an incident upload ("exclusive_init_failed",
// "exclusive_render_failed"); empty: none is asked for.
using IncidentTrigger = std::function<void(std::string_view trigger)>;

struct DeviceOpenRequest {
    std::string device;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    LadderHints hints;
    std::optional<VerifiedRung> verified;
};

// Device calls run on the runtime's blocking pool; the in-use waits are timers.
boost::asio::awaitable<core::Result<OpenedDevice>> open_exclusive_device(core::Runtime& runtime,
                                                                         OutputDevices& devices,
                                                                         DeviceOpenRequest request,
                                                                         DeviceOpenTimings timings,
                                                                         IncidentTrigger incident = {});

}  // namespace velmora::exclusive_audio
