#pragma once
// The BluOS client as the play paths see it. The play paths still block
// (they run on the blocking pool), so each call runs the client's coroutine
// to its end on the calling thread.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/raat_client.hpp"
#include "discovery/bluesound_discovery.hpp"
#include "discovery/raat_probe.hpp"
#include "discovery/raat_rediscovery.hpp"
#include "playback/device_clients.hpp"
#include "renderers/intelligence.hpp"

namespace velmora::renderers {
class RendererState;
}
namespace velmora::discovery {
class DiscoveryEventSink;
class LanInterfaces;
}  // namespace velmora::discovery

namespace velmora::app {

// Where the program reaches Bluesound and RAAT players: the BluOS port and
// the waits of a play, the RAAT port search (tests point them at their own
// players), and the program's RAAT client (none: the playback's own).
struct DeviceSettings {
    std::uint16_t bluos_port = devices::kBluosPort;
    devices::BluesoundTimings bluos;
    discovery::RaatRediscoverySettings raat_search;
    devices::RaatClient* raat = nullptr;
};

class BluosPlayback final : public playback::BluesoundClient {
  public:
    explicit BluosPlayback(const devices::BluesoundClient& client) : client_(client) {}
    core::Status stop(const std::string& ip) override;
    core::Status clear_queue(const std::string& ip) override;
    core::Status play_url(const std::string& ip, const std::string& url, const std::string& title,
                          const std::string& artist, const std::string& album,
                          const std::optional<std::string>& image_url) override;
    core::Status seek(const std::string& ip, std::uint32_t seconds) override;

  private:
    const devices::BluesoundClient& client_;
};

// The settings from the environment: VELMORA_BLUOS_PORT (the players'
// port); a value that does not parse keeps the default. The sweep's own
// settings: discovery::bluesound_sweep_from_env.
DeviceSettings device_settings_from_env();
// Probe options whose Bluesound check is a /Status read by `client`, which
// outlives them.
renderers::ProbeOptions bluos_probe_options(const devices::BluesoundClient& client);

// The device side of the desktop program: its RAAT client (one request
// counter for the program), the registry of volume poll monitors, and the
// Bluesound discovery loop, a coroutine on the runtime started once by the
// setup step. stop() ends the loop, then every poll monitor; call it before
// the runtime stops.
class DesktopDevices {
  public:
    DesktopDevices(core::Runtime& runtime, DeviceSettings settings,
                   discovery::BluesoundDiscoverySettings sweep);
    ~DesktopDevices() { stop(); }

    // For the playback object: the same settings with the program's RAAT client.
    DeviceSettings playback_settings() {
        auto s = settings_;
        s.raat = &raat_;
        return s;
    }
    devices::PollMonitors& poll_monitors() noexcept { return monitors_; }
    devices::RaatClient& raat() noexcept { return raat_; }
    const devices::BluesoundClient& bluos() const noexcept { return bluos_; }
    // `state` and `lan` outlive this object; `page` receives the events.
    void start_bluesound_discovery(core::EventSink& page, std::shared_ptr<renderers::RendererState> state,
                                   discovery::LanInterfaces& lan,
                                   discovery::BluesoundDiscoveryTimings timings = {});
    // The RAAT capability probe over the program's back-off table, made on
    // first use; `state` outlives this object. The description fetch runs it
    // and the SOOD re-probe runs its volume probe.
    discovery::RaatCapabilityProbe& raat_capability_probe(renderers::RendererState& state);
    // A refresh of the renderer list: the sweep's back-off starts over (on
    // the loop's strand). Before the loop starts, nothing to do.
    void reset_bluesound_backoff();
    void stop();

  private:
    struct Loop;
    core::Runtime& runtime_;
    DeviceSettings settings_;
    discovery::BluesoundDiscoverySettings sweep_;
    devices::RaatClient raat_;
    devices::BluesoundClient bluos_;
    devices::PollMonitors monitors_{runtime_};
    discovery::RaatProbeBackoff raat_backoff_;
    std::unique_ptr<discovery::RaatCapabilityProbe> raat_probe_;
    std::shared_ptr<renderers::RendererState> state_;
    std::unique_ptr<discovery::DiscoveryEventSink> events_;
    std::unique_ptr<discovery::BluesoundDiscovery> discovery_;
    std::mutex loop_mutex_;  // loop_: set by the setup step, read by the refresh command, taken by stop()
    std::shared_ptr<Loop> loop_;
};

}  // namespace velmora::app
