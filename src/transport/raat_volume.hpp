#pragma once
// The volume commands' RAAT client over the devices' control client: reads
// and sets run on the calling (worker) thread; a port search runs its
// coroutine to the end there too, its validations on the runtime's
// blocking pool.
#include "core/runtime.hpp"
#include "discovery/raat_rediscovery.hpp"
#include "transport/volume_commands.hpp"

namespace velmora::devices {
class RaatClient;
}

namespace velmora::transport {

class DeviceRaatVolume final : public RaatVolumeClient {
  public:
    DeviceRaatVolume(core::Runtime& runtime, devices::RaatClient& raat,
                     discovery::RaatRediscoverySettings settings = {})
        : runtime_(runtime), raat_(raat), settings_(std::move(settings)) {}
    core::Result<std::uint32_t> get_volume(const std::string& ip, std::uint16_t port) override;
    core::Status set_volume(const std::string& ip, std::uint16_t port, std::uint32_t volume) override;
    std::optional<std::uint16_t> rediscover_port(const std::string& ip) override;

  private:
    core::Runtime& runtime_;
    devices::RaatClient& raat_;
    discovery::RaatRediscoverySettings settings_;
};

}  // namespace velmora::transport
