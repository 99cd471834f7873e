// Private to the discovery subsystem: the state of Discovery shared by its
// .cpp files, one file per step (tasks, listener sockets, the NOTIFY
// listener, the SSDP pass with its sweep and description fetches, the pinned
// and direct probes, recovery, the two keep-alive loops). Coroutines run on
// `strand`; members marked "strand only" are touched nowhere else.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/guarded.hpp"
#include "discovery/direct_probe.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/discovery_shared.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/keepalive_raat.hpp"
#include "discovery/keepalive_rescue.hpp"
#include "discovery/keepalive_upnp.hpp"
#include "discovery/pinned_probe.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/socket_priming.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::discovery {
namespace detail {

struct DescribeOutcome {
    std::optional<renderers::Renderer> renderer;
    std::optional<std::string> panic;
};

}  // namespace detail

struct Discovery::Impl final {
    Impl(DiscoveryDeps d, DiscoveryTimings t, upnp::DescriptionFetchOptions f);

    DiscoveryDeps deps;
    DiscoveryTimings timings;
    upnp::DescriptionFetchOptions fetch;
    DiscoveryStability stability;
    DiscoveryHealth health;
    RendererPublisher publisher;
    DiscoveryTasks tasks;
    RendererRegistration registry;
    devices::RaatClient raat;
    SoodDiscovery sood;
    ManualProbe manual;
    DiscoveryShared shared{deps, timings, fetch, tasks, registry, publisher, stability};
    UnicastRescue rescue;
    UpnpKeepalive upnp_keepalive{shared, manual, rescue};
    RaatKeepalive raat_keepalive{shared, rescue};
    DirectProbe direct_probe{shared};
    PinnedProbe pinned_probe{shared};
    core::Guarded<std::vector<renderers::DeviceUrl>> pending_notify;

    // Recovery (strand only, except the deadline).
    bool recovery_in_flight = false;
    std::uint32_t recovery_level = 0;
    core::Guarded<std::optional<core::SteadyTime>> recovery_deadline;
    asio::steady_timer recovery_waiters{tasks.strand(), asio::steady_timer::time_point::max()};

    using Group = DiscoveryTasks::Group;
    using LocationList = core::Guarded<std::vector<renderers::DeviceUrl>>;

    void stop() { tasks.end_tasks(Group::Discovery); }
    void stop_keepalive() { tasks.end_tasks(Group::Keepalive); }

    // --- listener sockets (multicast_sockets.cpp) ----------------------------------
    bool join_multicast_on_lan_interfaces(int fd, std::string_view group, std::string_view tag);
    core::Result<std::shared_ptr<udp::socket>> open_listener_socket(std::uint16_t port,
                                                                    std::string_view group,
                                                                    std::string_view tag);
    bool send_multicast(udp::socket& sock, std::string_view text);
    asio::awaitable<void> prime_discovery_sockets() { return discovery::prime_discovery_sockets(deps.lan); }

    // --- NOTIFY listener (ssdp_notify_listener.cpp) ----------------------------------
    asio::awaitable<void> ssdp_notify_listener(std::shared_ptr<udp::socket> sock);

    // --- SSDP pass (ssdp_pass.cpp, ssdp_sweep.cpp, ssdp_describe.cpp) --------------------
    // `pending`: the NOTIFY locations this pass drains (null: none); `direct`:
    // an Aggressive pass runs the direct probe.
    asio::awaitable<core::Result<PassOutcome>> ssdp_discovery_pass(bool aggressive, LocationList* pending,
                                                                   bool direct = true);
    asio::awaitable<void> pass_into(bool aggressive, std::promise<core::Result<PassOutcome>> p);
    asio::awaitable<void> unicast_msearch_sweep(std::shared_ptr<udp::socket> sock, std::string profile,
                                                bool aggressive);
    asio::awaitable<std::optional<Renderer>> describe_ssdp_location(
        const renderers::DeviceUrl& location, const std::shared_ptr<upnp::RejectionLog>& rej);
    asio::awaitable<std::vector<DescribeOutcome>> describe_all(
        const std::vector<renderers::DeviceUrl>& locations, std::shared_ptr<upnp::RejectionLog> rej);
    std::vector<renderers::DeviceUrl> locations_to_describe(
        const std::vector<renderers::DeviceUrl>& locations);

    // --- recovery (discovery_recovery.cpp) -------------------------------------------
    std::optional<core::Millis> backoff_remaining(core::SteadyTime now);
    void finish_recovery(bool resolved, core::SteadyTime now);
    asio::awaitable<RecoveryOutcome> warm_local_network_access();

    // --- loop (discovery.cpp) -----------------------------------------------------------
    asio::awaitable<void> run_discovery_loop();
    asio::awaitable<void> sood_scan_task();
    asio::awaitable<bool> reprobe_done();
    // Both keep-alive loops: the UPnP one as a task of its own.
    asio::awaitable<void> run_keepalive();
};

}  // namespace velmora::discovery
