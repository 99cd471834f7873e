#pragma once
// Device knowledge from the formats the user verified on this machine: the
// verified rung of a device and whether it was verified for DoP at a rate.
// Any thread (the store has its own lock).
#include "exclusive_audio/exclusive_engine.hpp"
#include "exclusive_audio/verified_device_formats.hpp"

namespace velmora::exclusive_audio {

class VerifiedDeviceKnowledge final : public DeviceKnowledge {
  public:
    explicit VerifiedDeviceKnowledge(VerifiedFormatStore& store) : store_(store) {}
    LadderHints ladder_hints(const std::string&) override { return {}; }
    std::optional<VerifiedRung> verified_format(const std::string& device) override;
    bool dop_supported(const std::string& device, std::size_t rate_index) override;

  private:
    VerifiedFormatStore& store_;
};

}  // namespace velmora::exclusive_audio
