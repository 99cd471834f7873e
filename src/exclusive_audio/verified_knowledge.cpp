#include "exclusive_audio/verified_knowledge.hpp"

namespace velmora::exclusive_audio {

std::optional<VerifiedRung> VerifiedDeviceKnowledge::verified_format(const std::string& device) {
    auto f = store_.find("", device);
    if (!f) return std::nullopt;
    return VerifiedRung{f->layout.value_or(""), f->sample_rate, f->bit_depth};
}

bool VerifiedDeviceKnowledge::dop_supported(const std::string& device, std::size_t rate_index) {
    constexpr const char* kLabels[] = {"DSD64", "DSD128", "DSD256", "DSD512"};
    return rate_index < 4 && store_.is_dop_verified("", device, kLabels[rate_index]);
}

}  // namespace velmora::exclusive_audio
