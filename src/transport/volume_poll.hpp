#pragma once
// Volume polls of renderers whose volume can change behind the page's back:
// the UPnP RenderingControl GetVolume poll and the RAAT poll, started by
// discovery through the program's one poll monitor registry, which also
// runs the BluOS polls. At most one poll per renderer id; starting one
// replaces the one running.
#include <cstdint>
#include <string>

#include "core/event_sink.hpp"
#include "core/timings.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/volume_monitors.hpp"
#include "discovery/volume_monitor.hpp"
#include "upnp/rendering_control.hpp"
#include "upnp/soap.hpp"

namespace velmora::devices {
class RaatClient;
}

namespace velmora::transport {

struct VolumePollTimings {
    core::Millis period{5000};
    std::uint32_t max_failures = 15;
    upnp::SoapTimings soap;
    devices::VolumePollTimings raat;
};

class VolumePollMonitors final : public discovery::VolumeMonitors {
  public:
    // `page` receives "volume-changed" {rendererId, volume}.
    // `get_volume` is the program's record of hosts without GetVolume;
    // `registry` the program's poll monitors; `raat` its RAAT client, and
    // `raat_pause` the moment until which RAAT polls hold off.
    VolumePollMonitors(core::EventSink& page, upnp::GetVolumeSupport& get_volume,
                       devices::PollMonitors& registry, devices::RaatClient& raat,
                       devices::RaatPollPause raat_pause = {}, VolumePollTimings timings = {});

    void start_raat_monitor(std::string id, std::string ip, std::uint16_t raat_port) override;
    void start_getvolume_monitor(std::string id, renderers::DeviceUrl volume_url) override;
    bool is_polling(const std::string& id) const { return registry_.is_polling(id); }

  private:
    core::EventSink& page_;
    upnp::GetVolumeSupport& get_volume_;
    devices::PollMonitors& registry_;
    devices::RaatClient& raat_;
    devices::RaatPollPause raat_pause_;
    VolumePollTimings t_;
};

}  // namespace velmora::transport
