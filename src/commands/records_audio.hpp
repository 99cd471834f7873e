#pragma once
// The page's view of the machine's own sound devices and the exclusive-mode
// player: device list, probed hardware formats and player state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmora::commands {

// Built as a value: members leave in ascending key order.
struct ExclusivePlaybackState {
    bool is_playing = false;
    double position_secs = 0;
    double duration_secs = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    std::uint32_t channels = 0;
    bool is_buffering = false;
    std::string dsd_output_mode = "none";  // "none", "dop" or "decimated_pcm"
    std::uint32_t source_dsd_rate_hz = 0;
    bool ended = false;
    std::optional<std::string> stream_error;  // null when none
    bool playback_started = false;

    core::Json to_value() const;
};

struct AudioOutputDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    std::string transport_type;  // "built_in", "bluetooth", "usb" or "unknown"
    std::string manufacturer;
    std::string uid;
    bool is_likely_dac = false;

    core::OrderedJson to_json() const;
};
core::OrderedJson audio_output_devices_json(const std::vector<AudioOutputDevice>& devices);

struct AudioFormatSpec {
    double sample_rate = 0;  // for DSD the carrier rate
    std::uint32_t bit_depth = 0;
    std::uint32_t channels = 0;
    std::string format_type;              // "pcm" or "dsd"
    std::optional<std::string> dsd_rate;  // "DSD64".."DSD512"; left out when absent

    core::OrderedJson to_json() const;
};

struct DeviceHardwareFormats {
    std::vector<AudioFormatSpec> formats;
    double max_sample_rate = 0;
    std::uint32_t max_bit_depth = 0;
    std::string source;

    core::OrderedJson to_json() const;

    // The record for one device from the two probes: the exclusive-mode
    // probe's formats when it found any, else the shared-mode enumeration's,
    // else one 48 kHz/16-bit stereo PCM entry. Maxima over the PCM entries.
    static DeviceHardwareFormats from_probes(std::vector<AudioFormatSpec> exclusive,
                                             std::vector<AudioFormatSpec> shared_mode);
};

// Names the shared-mode device enumeration in `source`.
inline constexpr const char* kSharedModeProbeLabel = "alsa";

// The output format asked of the exclusive device; text form only, for logs.
struct ExclusiveFormatSpec {
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;

    // "ExclusiveFormatSpec { sample_rate: 44100, bit_depth: 24 }"
    std::string to_string() const;
};
// "None", or "Some(ExclusiveFormatSpec { ... })".
std::string to_string(const std::optional<ExclusiveFormatSpec>& spec);

}  // namespace velmora::commands
