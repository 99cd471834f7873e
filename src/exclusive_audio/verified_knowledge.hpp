#pragma once
// Device knowledge from the built-in DAC table and the formats the user
// verified on this machine: the ladder limits of a known DAC, the verified
// rung of a device, and whether it takes DoP at a rate. Any thread (the
// store has its own lock).
#include "exclusive_audio/exclusive_engine.hpp"
#include "exclusive_audio/verified_device_formats.hpp"

namespace velmora::exclusive_audio {

class VerifiedDeviceKnowledge final : public DeviceKnowledge {
  public:
    explicit VerifiedDeviceKnowledge(VerifiedFormatStore& store) : store_(store) {}
    LadderHints ladder_hints(const std::string& device) override;
    std::optional<VerifiedRung> verified_format(const std::string& device) override;
    bool dop_supported(const std::string& device, std::size_t rate_index) override;

  private:
    VerifiedFormatStore& store_;
};

}  // namespace velmora::exclusive_audio
