#pragma once
// Starting the volume monitor of a newly registered renderer. The monitors
// themselves belong to the transport side, which implements `VolumeMonitors`;
// starting one for an id replaces the one running for it.
#include <cstdint>
#include <optional>
#include <string>

#include "renderers/device_url.hpp"

namespace velmora::discovery {

class VolumeMonitors {
  public:
    virtual ~VolumeMonitors() = default;
    virtual void start_raat_monitor(std::string id, std::string ip, std::uint16_t raat_port) = 0;
    virtual void start_getvolume_monitor(std::string id, renderers::DeviceUrl volume_url) = 0;
};

struct VolumePollTarget {
    std::string id;
    std::string ip;
    std::optional<std::uint16_t> raat_port;
    std::optional<renderers::DeviceUrl> volume_url;
    bool skip = false;
    std::string name;
    std::string manufacturer;
    std::string model;
};

// RAAT monitor when a non-zero RAAT port is known, else the GetVolume monitor
// when there is a volume URL, else none; never for a skipped or Lyngdorf device.
void start_upnp_volume_poll(VolumeMonitors& monitors, VolumePollTarget target);

}  // namespace velmora::discovery
