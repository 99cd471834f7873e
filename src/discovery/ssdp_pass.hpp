#pragma once
// Private to the discovery subsystem: the SSDP pass and the NOTIFY listener
// that feeds it. A pass sends the M-SEARCH (with a unicast sweep of the LAN
// when Aggressive), collects the answers' and the announcements' locations
// for a listen window, fetches and registers their descriptions, then
// spawns the probes and the SOOD scan.
//
// Runs on the discovery strand. `notified_` is behind its own lock (the
// listener fills it, a loop pass drains it); when each renderer was last
// searched for or described out of turn is the strand's; nothing else
// outlives a pass.
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "discovery/discovery_shared.hpp"

namespace velmora::discovery {

class DirectProbe;
class MulticastSockets;
class PinnedProbe;
class SoodDiscovery;

class SsdpPass {
  public:
    using LocationList = core::Guarded<std::vector<renderers::DeviceUrl>>;

    SsdpPass(const DiscoveryShared& ctx, DiscoveryHealth& health, MulticastSockets& sockets,
             DirectProbe& direct, PinnedProbe& pinned, SoodDiscovery& sood)
        : ctx_(ctx), health_(health), sockets_(sockets), direct_(direct), pinned_(pinned), sood_(sood) {}

    // `pending`: the NOTIFY locations this pass drains (null: none); `direct`:
    // an Aggressive pass runs the direct probe.
    asio::awaitable<core::Result<PassOutcome>> run(bool aggressive, LocationList* pending,
                                                   bool direct = true);
    // A pass that drains no announcements, its outcome into `p`.
    asio::awaitable<void> run_into(bool aggressive, std::promise<core::Result<PassOutcome>> p);
    // Hears announcements until cancelled: a byebye is handed to the
    // publisher, an alive's location queued for the next pass.
    asio::awaitable<void> notify_listener(std::shared_ptr<udp::socket> sock);
    LocationList& notified() noexcept { return notified_; }
    // A registered renderer its monitor lost (it may have moved: a new
    // lease, a new port), looked for at once: one search, and the
    // description of each new location it draws.
    asio::awaitable<void> search_again(std::string renderer_id);

  private:
    struct DescribeOutcome {
        std::optional<Renderer> renderer;
        std::optional<std::string> panic;
    };

    core::Result<std::shared_ptr<udp::socket>> open_search_socket();
    // The distinct locations the search draws within the listen window,
    // then those of `pending`, which is emptied.
    asio::awaitable<std::vector<renderers::DeviceUrl>> collect_locations(udp::socket& sock,
                                                                         LocationList* pending);
    asio::awaitable<void> unicast_msearch_sweep(std::shared_ptr<udp::socket> sock, std::string profile,
                                                bool aggressive);
    std::vector<renderers::DeviceUrl> locations_to_describe(
        const std::vector<renderers::DeviceUrl>& locations);
    asio::awaitable<std::optional<Renderer>> describe_ssdp_location(
        const renderers::DeviceUrl& location, const std::shared_ptr<upnp::RejectionLog>& rej);
    asio::awaitable<std::vector<DescribeOutcome>> describe_all(
        const std::vector<renderers::DeviceUrl>& locations, std::shared_ptr<upnp::RejectionLog> rej);
    // The new renderers among `described` registered; how many there were.
    std::uint32_t register_all(std::vector<DescribeOutcome>& described,
                               const std::vector<renderers::DeviceUrl>& locations);
    // The completion line and status; the registry's size.
    std::size_t report_complete(std::size_t n_locations, std::uint32_t new_count, core::SteadyTime start);
    asio::awaitable<void> sood_scan_task();
    // The new ones among `locations` described and registered, a renderer
    // met at a new location followed there; how many were new.
    asio::awaitable<std::uint32_t> describe_new(const std::vector<renderers::DeviceUrl>& locations,
                                                const std::shared_ptr<upnp::RejectionLog>& rej);
    // The registered renderer an alive announcement names (its USN) when the
    // announced location is not the one it is registered at.
    std::optional<std::string> moved_renderer(const std::string& text, const renderers::DeviceUrl& location);
    asio::awaitable<void> describe_moved(renderers::DeviceUrl location);
    using PromptTimes = std::unordered_map<std::string, core::SteadyTime>;
    // The renderer's one prompt search, or description, per gap: false
    // while its last one is more recent.
    bool claim_prompt(PromptTimes& times, const std::string& renderer_id);

    DiscoveryShared ctx_;
    DiscoveryHealth& health_;
    MulticastSockets& sockets_;
    DirectProbe& direct_;
    PinnedProbe& pinned_;
    SoodDiscovery& sood_;
    LocationList notified_;
    PromptTimes searched_, described_;  // strand only
};

}  // namespace velmora::discovery
