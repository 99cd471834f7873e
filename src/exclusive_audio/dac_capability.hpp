#pragma once
// The built-in table of known USB DACs: maker, DoP support and its highest
// DSD rate, native DSD, and a PCM depth limit for some. Recognised by name
// patterns, case aside. Immutable; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json.hpp"

namespace velmora::exclusive_audio {

class VerifiedFormatStore;

struct DacCapability {
    std::string_view vendor;
    std::span<const std::string_view> name_patterns;
    std::uint8_t max_dsd_rate = 0;  // index: 0 DSD64 .. 3 DSD512
    std::optional<std::uint8_t> max_pcm_bit_depth;
    bool dop_support = false;
    bool native_usb_dsd = false;
};

// "DSD64" .. "DSD512" for index 0 .. 3.
std::string_view dsd_rate_label(std::size_t index) noexcept;

// The first row one of whose patterns the name contains; none otherwise.
const DacCapability* lookup_dac_capability(std::string_view device_name);

// DoP at the rate of `rate_index` is possible: the user verified it, or the
// table says the DAC takes DoP up to at least that rate.
bool dop_supported_for_device(VerifiedFormatStore& verified, std::string_view device_name,
                              std::size_t rate_index);

// The "Detected USB DAC" line, and its diagnostic event once per name.
void report_usb_dac_detection(std::string_view device_name);

// The page's answer of get_dac_capability (keys in ascending order).
core::Json dac_capability_json(std::string_view device_name);

}  // namespace velmora::exclusive_audio
