#pragma once
// Volume polls of renderers whose volume can change behind the page's back:
// one thread per renderer asks RenderingControl GetVolume every few seconds
// and reports a changed value. At most one poll per renderer id; starting one
// replaces the one running.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/event_sink.hpp"
#include "core/timings.hpp"
#include "discovery/volume_monitor.hpp"
#include "upnp/rendering_control.hpp"
#include "upnp/soap.hpp"

namespace velmora::transport {

struct VolumePollTimings {
    core::Millis period{5000};
    std::uint32_t max_failures = 15;
    upnp::SoapTimings soap;
};

class VolumePollMonitors final : public discovery::VolumeMonitors {
  public:
    // `page` receives "volume-changed" {rendererId, volume}.
    // `get_volume` is the program's record of hosts without GetVolume.
    VolumePollMonitors(core::EventSink& page, upnp::GetVolumeSupport& get_volume,
                       VolumePollTimings timings = {});
    ~VolumePollMonitors() override;

    void start_raat_monitor(std::string id, std::string ip, std::uint16_t raat_port) override;
    void start_getvolume_monitor(std::string id, std::string volume_url) override;
    bool is_polling(const std::string& id);

  private:
    bool try_claim(const std::string& id, std::uint64_t token);
    // Frees the slot only when `token` still holds it: a monitor that ended
    // late must not free the slot of the one that replaced it.
    void release(const std::string& id, std::uint64_t token);
    void poll(std::stop_token st, const std::string& id, const std::string& volume_url, std::uint64_t token);

    core::EventSink& page_;
    upnp::GetVolumeSupport& get_volume_;
    VolumePollTimings t_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::uint64_t next_token_ = 1;
    std::map<std::string, std::uint64_t> slots_;
    std::map<std::string, std::jthread> tasks_;
    std::vector<std::jthread> retired_;
};

}  // namespace velmora::transport
