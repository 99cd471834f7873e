#pragma once
// Bluesound discovery: sweeps a /24 for players answering BluOS /Status,
// registers each as a renderer of transport type "bluesound" (named from
// /SyncStatus), starts its volume poll monitor, and health-checks the known
// players, removing one after three failed checks in a row.
//
// One coroutine for the life of the desktop program; sweeps and health
// checks never overlap. While no player is registered, the sweeps after the
// start-up ones back off as the direct description probe does; a change of
// the machine's networks, reset_sweep_backoff() or a found player brings
// them back to every period. The registry lock is held only for short sections,
// never across a request, a wait or an event. The failure counts live in
// this object, keyed by renderer id, touched only by the loop.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/timings.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/poll_monitors.hpp"
#include "devices/volume_monitors.hpp"
#include "discovery/direct_probe_backoff.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

class DiscoveryEventSink;
class LanInterfaces;
class StartupPasses;

struct BluesoundDiscoveryTimings {
    std::vector<core::Millis> startup_delays{core::Millis{1000}, core::Millis{3000}, core::Millis{5000}};
    core::Millis period{30000};
    core::Millis backoff_cap{600000};     // longest wait between sweeps while no player answers
    std::uint32_t health_every = 5;       // health check on every fifth period
    std::uint32_t failure_threshold = 3;  // consecutive failed checks that remove a player
};

struct BluesoundDiscoverySettings {
    // The sweep of the /24 that finds players; the user may turn it off
    // (health checks of known players go on).
    bool sweep_enabled = true;
    // First three octets ("192.168.1"); none: the default route's /24.
    std::optional<std::string> prefix;
    // What a boot watchdog's relaunch need not sweep again. Optional.
    StartupPasses* startup_passes = nullptr;
};

// The settings from the environment: VELMORA_BLUOS_SWEEP ("0", "false",
// "off" or "no" turns the sweep off; "1", "true", "on" or "yes" keeps it
// on) and VELMORA_BLUOS_SUBNET (three octets, "192.168.1"; else the default
// route's). Values that do not parse keep the defaults.
BluesoundDiscoverySettings bluesound_sweep_from_env();

class BluesoundDiscovery {
  public:
    // `page` receives the poll monitors' "volume-changed".
    BluesoundDiscovery(renderers::RendererState& state, DiscoveryEventSink& sink, LanInterfaces& lan,
                       const devices::BluesoundClient& client, devices::PollMonitors& monitors,
                       core::EventSink& page, BluesoundDiscoverySettings settings = {},
                       BluesoundDiscoveryTimings timings = {}, devices::VolumePollTimings poll = {},
                       const core::Clock& clock = core::default_clock());

    // Three quick sweeps, then one every period (backed off while nothing
    // answers) with a health check on every fifth; never returns (cancel it
    // to end).
    boost::asio::awaitable<void> bluesound_discovery_loop();
    // A refresh of the renderer list: the next period sweeps. On the loop's
    // strand only.
    void reset_sweep_backoff() noexcept { backoff_.reset(); }
    boost::asio::awaitable<void> probe_bluesound_subnet();
    boost::asio::awaitable<std::optional<renderers::Renderer>> probe_bluesound_device(std::string ip) const;
    boost::asio::awaitable<void> health_check();

  private:
    void start_monitor(const std::string& id, const std::string& ip);
    bool has_player();

    renderers::RendererState& state_;
    DiscoveryEventSink& sink_;
    LanInterfaces& lan_;
    const devices::BluesoundClient& client_;
    devices::PollMonitors& monitors_;
    core::EventSink& page_;
    BluesoundDiscoverySettings settings_;
    BluesoundDiscoveryTimings t_;
    devices::VolumePollTimings poll_;
    std::map<std::string, std::uint32_t> failures_;  // consecutive failed checks by renderer id
    DirectProbeBackoff backoff_;
};

// "bluesound-" and the address with "." as "-".
std::string bluesound_renderer_id(std::string_view ip);
// The player's name, model and brand from a /SyncStatus body, with the
// fallbacks for what it lacks.
struct BluosIdentity {
    std::string name, model, brand;
};
BluosIdentity bluesound_identity(std::string_view ip, std::optional<std::string_view> sync_status);

}  // namespace velmora::discovery
