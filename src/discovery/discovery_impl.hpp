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
#include "discovery/multicast_sockets.hpp"
#include "discovery/pinned_probe.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/socket_priming.hpp"
#include "discovery/ssdp_pass.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::discovery {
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
    MulticastSockets sockets{deps.lan, tasks.strand()};
    SsdpPass ssdp{shared, health, sockets, direct_probe, pinned_probe, sood};

    // Recovery (strand only, except the deadline).
    bool recovery_in_flight = false;
    std::uint32_t recovery_level = 0;
    core::Guarded<std::optional<core::SteadyTime>> recovery_deadline;
    asio::steady_timer recovery_waiters{tasks.strand(), asio::steady_timer::time_point::max()};

    using Group = DiscoveryTasks::Group;

    void stop() { tasks.end_tasks(Group::Discovery); }
    void stop_keepalive() { tasks.end_tasks(Group::Keepalive); }

    asio::awaitable<void> prime_discovery_sockets() { return discovery::prime_discovery_sockets(deps.lan); }

    // --- recovery (discovery_recovery.cpp) -------------------------------------------
    std::optional<core::Millis> backoff_remaining(core::SteadyTime now);
    void finish_recovery(bool resolved, core::SteadyTime now);
    asio::awaitable<RecoveryOutcome> warm_local_network_access();

    // --- loop (discovery.cpp) -----------------------------------------------------------
    asio::awaitable<void> run_discovery_loop();
    asio::awaitable<bool> reprobe_done();
    // Both keep-alive loops: the UPnP one as a task of its own.
    asio::awaitable<void> run_keepalive();
};

}  // namespace velmora::discovery
