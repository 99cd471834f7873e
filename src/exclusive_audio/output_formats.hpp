#pragma once
// Output-device helpers of the local exclusive path: the fallback PCM format
// list from the device layer's configuration ranges, format counters, and the
// DSD source test.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_out/alsa_devices.hpp"

namespace velmora::exclusive_audio {

struct AudioFormatSpec {
    double sample_rate = 0;
    std::uint32_t bit_depth = 0;
    std::uint32_t channels = 0;
    std::string format_type;
    std::optional<std::string> dsd_rate;
    bool operator==(const AudioFormatSpec&) const = default;
};

// The list built from one device's ranges (candidate rates 44.1k..384k).
std::vector<AudioFormatSpec> formats_from_ranges(std::span<const platform::OutputConfigRange> ranges);
// First output device whose lower-cased name contains the requested name or
// is contained in it; its formats. Empty when none matches or it cannot be
// queried.
std::vector<AudioFormatSpec> list_fallback_pcm_formats(std::string_view device_name);
std::size_t count_pcm_formats(std::span<const AudioFormatSpec> formats);
std::size_t count_dsd_formats(std::span<const AudioFormatSpec> formats);
bool looks_like_dsd_url(std::string_view source);

// Full Unicode lower-casing (UTF-8 in and out).
std::string unicode_lower(std::string_view text);

}  // namespace velmora::exclusive_audio
