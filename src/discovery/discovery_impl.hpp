// Private to the discovery subsystem: the Impl of Discovery owns what its
// parts share (the collaborators, the timings, the strand with its task
// bookkeeping, the registry steps) and the parts themselves, each a class
// that owns its state: the SSDP pass with its NOTIFY listener, the direct
// and pinned probes, the two keep-alives and their unicast rescue, the
// recovery. It wires them together and runs the discovery loop and the
// keep-alive loops; every coroutine runs on the strand of `tasks`.
//
// The parts are declared after what they point to and so are destroyed
// first; Discovery ends every task before any of them goes.
#pragma once

#include "discovery/direct_probe.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/discovery_recovery.hpp"
#include "discovery/discovery_shared.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/keepalive_raat.hpp"
#include "discovery/keepalive_rescue.hpp"
#include "discovery/keepalive_upnp.hpp"
#include "discovery/multicast_sockets.hpp"
#include "discovery/pinned_probe.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/ssdp_pass.hpp"

namespace velmora::discovery {

struct Discovery::Impl final {
    Impl(DiscoveryDeps d, DiscoveryTimings t, upnp::DescriptionFetchOptions f);

    using Group = DiscoveryTasks::Group;

    void stop() { tasks.end_tasks(Group::Discovery); }
    void stop_keepalive() { tasks.end_tasks(Group::Keepalive); }

    asio::awaitable<void> run_discovery_loop();
    asio::awaitable<bool> reprobe_done();
    // Both keep-alive loops: the UPnP one as a task of its own.
    asio::awaitable<void> run_keepalive();

    // What the parts share.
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

    // The parts.
    UnicastRescue rescue;
    UpnpKeepalive upnp_keepalive{shared, manual, rescue};
    RaatKeepalive raat_keepalive{shared, rescue};
    DirectProbe direct_probe{shared};
    PinnedProbe pinned_probe{shared};
    MulticastSockets sockets{deps.lan, tasks.strand()};
    SsdpPass ssdp{shared, health, sockets, direct_probe, pinned_probe, sood};
    DiscoveryRecovery recovery{shared, health, ssdp, direct_probe};

  private:
    // The NOTIFY listener and the SOOD port reader, each as a task.
    void start_listeners();
};

}  // namespace velmora::discovery
