#include "discovery/volume_monitor.hpp"

#include "core/log.hpp"
#include "renderers/renderer_capabilities.hpp"

namespace velmora::discovery {

void start_upnp_volume_poll(VolumeMonitors& monitors, VolumePollTarget t) {
    if (t.skip) return;
    if (renderers::is_lyngdorf_device(t.id, t.name, t.manufacturer)) {
        VLOG_DEBUG("velmora_connector_core::upnp", "[UPnP-poll] skipping GetVolume monitor for {}", t.id);
        return;
    }
    if (t.raat_port && *t.raat_port != 0) {
        monitors.start_raat_monitor(std::move(t.id), std::move(t.ip), *t.raat_port);
    } else if (t.volume_url) {
        monitors.start_getvolume_monitor(std::move(t.id), std::move(*t.volume_url));
    }
}

}  // namespace velmora::discovery
