/*
 * Finds one listed output endpoint by name, opens it and asks it about a fixed grid of stereo PCM
 * rates and depths, then about the 24-bit carrier rates of DSD over PCM. Each answer is logged
 * before it is acted on, and accepted formats collect in one list, sorted after the device is
 * closed. An empty list is a success, not an error, and is also what a busy device yields.
 */
#include "exclusive_audio/hardware_formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/log.hpp"
#include "exclusive_audio/output_device.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::audio_devices::wasapi_probe";
constexpr std::uint32_t kPcmRates[] = {44100,  48000,  88200,  96000,  176400,
                                       192000, 352800, 384000, 705600, 768000};
constexpr std::uint32_t kPcmBits[] = {16, 24, 32};
struct DopCarrier {
    const char* label;
    std::uint32_t rate;
};
// In DSD over PCM a 24-bit sample carries 16 DSD bits under an 8-bit marker, so the carrier rate
// is the DSD rate divided by 16: 2822400 / 16 = 176400 for DSD64.
constexpr DopCarrier kDopCarriers[] = {
    {"DSD64", 176400}, {"DSD128", 352800}, {"DSD256", 705600}, {"DSD512", 1411200}};
constexpr std::uint32_t kStereoMask = 3;

// Depths other than 16 and 24 fall through to Int32, which suits the callers' set of 16, 24 and
// 32. A depth of 24 is asked as the packed layout, not as 24 bits in a 32-bit word.
OutputSampleKind container_of(std::uint32_t bits) noexcept {
    return bits == 16   ? OutputSampleKind::Int16
           : bits == 24 ? OutputSampleKind::Int24Packed
                        : OutputSampleKind::Int32;
}

// ALSA answers a hardware-parameter test with yes or no and offers no
// closest match: a candidate is taken as asked (status 0) or refused with the
// test's -EINVAL.
struct CandidateAnswer {
    bool accepted = false;
    std::int32_t status = -EINVAL;
};

CandidateAnswer ask(OutputDevice& device, std::uint32_t bits, std::uint32_t rate) {
    if (device.supports(container_of(bits), 2, rate)) return {true, 0};
    return {};
}

void log_candidate(std::string_view id, const std::string& candidate, std::uint32_t bits, std::uint32_t rate,
                   const CandidateAnswer& a) {
    VLOG_INFO(kTarget,
              "[WasapiProbe] isf_ladder device=\"{}\" context=hardware-probe candidate={} tag=EXTENSIBLE "
              "valid_bits={} container_bits={} rate={} channel_mask=0x{:08x} closest_mask=0x{:08x} "
              "isf_hr=0x{:08x} accepted={}",
              id, candidate, bits, bits, rate, kStereoMask, 0u, static_cast<std::uint32_t>(a.status),
              a.accepted);
}

int format_class(const AudioFormatSpec& f) noexcept {
    return f.format_type == "pcm" ? 0 : f.format_type == "dsd" ? 1 : 2;
}

}  // namespace

core::Result<std::vector<AudioFormatSpec>> probe_device_hardware_formats(OutputDevices& devices,
                                                                         std::string_view device_id) {
    const std::string wanted = unicode_lower(device_id);
    std::optional<OutputEndpoint> match;
    for (auto& e : devices.endpoints()) {
        // An empty name is contained in every id and would match at once, so such endpoints are
        // passed over.
        if (e.name.empty()) continue;
        const std::string name = unicode_lower(e.name);
        if (name.find(wanted) != std::string::npos || wanted.find(name) != std::string::npos) {
            // The listing is a temporary that ends with the loop, so the endpoint is moved out of
            // it.
            match = std::move(e);
            break;
        }
    }
    if (!match) return core::fail("Device not found: " + std::string(device_id));
    int error = 0;
    auto device = devices.open(match->id, error);
    std::vector<AudioFormatSpec> out;
    if (!device) {
        if (error != -EBUSY)
            return core::fail(
                fmt::format("Failed to open the output device {}: {}", match->id, std::strerror(-error)));
        VLOG_INFO(kTarget, "[WasapiProbe] device=\"{}\" is in use; its formats cannot be probed now",
                  device_id);
        return out;
    }
    double max_rate = 0;
    std::uint32_t max_bits = 0;
    for (std::uint32_t rate : kPcmRates)
        for (std::uint32_t bits : kPcmBits) {
            const auto a = ask(*device, bits, rate);
            log_candidate(device_id, fmt::format("extensible-pcm{}", bits), bits, rate, a);
            if (!a.accepted) continue;
            const bool listed = std::any_of(out.begin(), out.end(), [&](const AudioFormatSpec& f) {
                return f.bit_depth == bits && std::fabs(f.sample_rate - rate) < 1.0;
            });
            if (listed) continue;
            out.push_back({static_cast<double>(rate), bits, 2, "pcm", std::nullopt});
            // Rate and depth peak separately, for the summary log alone: accepting 192000/16 and
            // 96000/24 gives max=192000Hz/24bit. DSD carriers do not count.
            max_rate = std::max(max_rate, static_cast<double>(rate));
            max_bits = std::max(max_bits, bits);
        }
    for (const auto& carrier : kDopCarriers) {
        const auto a = ask(*device, 24, carrier.rate);
        log_candidate(device_id, fmt::format("dop-{}", carrier.label), 24, carrier.rate, a);
        // The listed rate is that of the PCM carrier, so DSD64 appears as 176400 with 24 bits and
        // the label tells it from plain PCM at that rate.
        if (a.accepted) out.push_back({static_cast<double>(carrier.rate), 24, 2, "dsd", carrier.label});
    }
    // Closing here gives up the device claim before either return below.
    device.reset();
    if (out.empty()) return out;
    // Example order: pcm 44100/16, pcm 44100/24, pcm 48000/16, then dsd 176400.
    std::stable_sort(out.begin(), out.end(), [](const AudioFormatSpec& a, const AudioFormatSpec& b) {
        if (format_class(a) != format_class(b)) return format_class(a) < format_class(b);
        if (a.sample_rate != b.sample_rate) return a.sample_rate < b.sample_rate;
        return a.bit_depth < b.bit_depth;
    });
    VLOG_INFO(kTarget, "[wasapi_probe] '{}' => {} PCM + {} DSD formats, max={}Hz/{}bit", device_id,
              count_pcm_formats(out), count_dsd_formats(out), static_cast<std::uint64_t>(max_rate), max_bits);
    return out;
}

}  // namespace velmora::exclusive_audio
