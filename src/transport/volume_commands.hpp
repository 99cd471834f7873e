#pragma once
// Volume of one renderer: reads answer at once; changes are debounced (a
// slider's burst becomes one command with the last value) and applied by a
// worker thread per renderer (started at its first change, joined at
// destruction), so applications for a renderer never overlap, the last value
// requested is the last one applied, and renderers do not wait on each other.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/timings.hpp"
#include "renderers/renderer_state.hpp"
#include "upnp/rendering_control.hpp"
#include "upnp/soap.hpp"

namespace velmora::transport {

struct VolumeTimings {
    core::Millis debounce{150};
    core::Millis grace{3000};        // RAAT volume polls hold off this long after a change
    core::Seconds breaker_open{30};  // a dead RAAT volume path is skipped this long
    core::Seconds reprobe_cooldown{30};
    std::uint16_t bluesound_port = 11000;
    upnp::SoapTimings soap;
};

// The RAAT volume client of Roon Ready devices.
class RaatVolumeClient {
  public:
    virtual ~RaatVolumeClient() = default;
    virtual core::Result<std::uint32_t> get_volume(const std::string& ip, std::uint16_t port) = 0;
    virtual core::Status set_volume(const std::string& ip, std::uint16_t port, std::uint32_t volume) = 0;
    virtual std::optional<std::uint16_t> rediscover_port(const std::string& ip) = 0;
};

// Per-renderer dead marks of a RAAT volume path and the re-probe cooldown.
// The volume commands and the volume executor each keep one.
class RaatVolumeBreaker {
  public:
    explicit RaatVolumeBreaker(core::Seconds open_for = core::Seconds{30},
                               core::Seconds cooldown = core::Seconds{30})
        : open_for_(open_for), cooldown_(cooldown) {}
    bool is_open(const std::string& id, core::SteadyTime now);
    void mark_dead(const std::string& id, core::SteadyTime now);
    void clear(const std::string& id);
    // True (and stamped) when a re-probe is allowed now.
    bool take_reprobe(const std::string& id, core::SteadyTime now);

  private:
    core::Seconds open_for_, cooldown_;
    core::Guarded<std::map<std::string, core::SteadyTime>> dead_;
    core::Guarded<std::map<std::string, core::SteadyTime>> probed_;
};

// "GroupRenderingControl" replaced by "RenderingControl" throughout.
std::string rewrite_group_rendering_control(std::string_view url);
// A record's volume URL with a group RenderingControl path rewritten to the
// member's own, checked again on the same host.
std::optional<renderers::DeviceUrl> member_volume_url(const std::optional<renderers::DeviceUrl>& url);
// A RAAT error worth re-discovering the port for, by its code: the connect
// timed out, was refused or reset by the player's side, found its address
// unreachable or was refused by the peer rules; a read timed out, the player
// reset the connection, or its script refused the volume form.
bool is_connect_failure(const core::Error& error);

class VolumeCommands {
  public:
    // `raat` may be null: no RAAT client, RAAT ports are not used.
    // `get_volume` is the program's record of hosts without GetVolume.
    VolumeCommands(renderers::RendererState& registry, upnp::GetVolumeSupport& get_volume,
                   RaatVolumeClient* raat, VolumeTimings timings = {});
    ~VolumeCommands();

    core::Result<std::uint32_t> get_volume(const std::string& renderer_id);
    // Never fails; the change is applied after the debounce.
    void schedule_volume_change(const std::string& renderer_id, std::uint32_t volume);
    core::Status apply_volume(const std::string& renderer_id, std::uint32_t volume);
    // The multizone group's volume kick: the same paths, at once, with a
    // RAAT breaker and re-probe cooldown of its own; holds volume polls off
    // like every volume change.
    core::Status execute_volume(const std::string& renderer_id, std::uint32_t volume);
    // Milliseconds since the Unix epoch until which volume polls hold off.
    std::uint64_t grace_until_ms() const noexcept { return grace_until_ms_.load(); }
    // Blocks until no change is pending or being applied (tests, shutdown).
    void wait_idle();

  private:
    void run(std::stop_token st, const std::string& renderer_id);
    core::Result<std::uint32_t> bluesound_volume(const std::string& ip);
    void store_raat_port(const std::string& id, std::optional<std::uint16_t> port, bool probed);
    void hold_polls_off();
    core::Status apply_with(RaatVolumeBreaker& breaker, const std::string& renderer_id, std::uint32_t volume);

    renderers::RendererState& registry_;
    upnp::GetVolumeSupport& get_volume_;
    RaatVolumeClient* raat_;
    VolumeTimings t_;
    RaatVolumeBreaker breaker_;           // get_volume and set_volume
    RaatVolumeBreaker executor_breaker_;  // execute_volume
    std::atomic<std::uint64_t> grace_until_ms_{0};
    std::mutex mutex_;
    std::condition_variable_any cv_;
    struct Pending {
        std::uint32_t volume;
        core::SteadyTime due;
    };
    std::map<std::string, Pending> pending_;
    std::set<std::string> applying_;
    std::map<std::string, std::jthread> workers_;
};

}  // namespace velmora::transport
