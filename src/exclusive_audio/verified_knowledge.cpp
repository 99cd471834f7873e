/*
 * Answers questions about a device by its name alone, from the store of verified formats and the
 * table of known DACs. A device without a stored format gives no rung, and one without a table row
 * gives default hints.
 */
#include "exclusive_audio/verified_knowledge.hpp"

#include "exclusive_audio/dac_capability.hpp"

namespace velmora::exclusive_audio {

std::optional<VerifiedRung> VerifiedDeviceKnowledge::verified_format(const std::string& device) {
    auto f = store_.find("", device);
    if (!f) return std::nullopt;
    return VerifiedRung{f->layout.value_or(""), f->sample_rate, f->bit_depth};
}

bool VerifiedDeviceKnowledge::dop_supported(const std::string& device, std::size_t rate_index) {
    // The range check comes first, so an index of 4 or more never reaches the helper.
    return rate_index < 4 && dop_supported_for_device(store_, device, rate_index);
}

LadderHints VerifiedDeviceKnowledge::ladder_hints(const std::string& device) {
    LadderHints hints;
    if (const auto* row = lookup_dac_capability(device)) {
        hints.prefers_plain_32 = row->vendor == "Singxer";
        hints.max_pcm_bit_depth = row->max_pcm_bit_depth;
    }
    return hints;
}

}  // namespace velmora::exclusive_audio
