/*
 * Wires the discovery parts together, runs the loop that paces the search passes, and lets
 * ordinary threads call into coroutines. The loop goes through the start-up passes, then repeats
 * maintenance passes, asking the back-off before each and reporting to it afterwards. The blocking
 * entry points spawn their work as a task and wait on a future that the task fulfils; a stop
 * breaks the promise and so releases the waiting caller.
 */
#include "discovery/discovery.hpp"

#include <future>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "discovery/direct_probe_backoff.hpp"
#include "discovery/discovery_impl.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/socket_priming.hpp"
#include "discovery/ssdp_messages.hpp"
#include "discovery/startup_passes.hpp"

namespace velmora::discovery {

// `t` and `f` are moved from, so later initialisers read the members instead. Members initialise
// in the order Impl declares them, not the order written here: `timings` must be declared before
// `stability`, `raat`, `sood` and `manual`, and `tasks` before the parts that take its strand.
Discovery::Impl::Impl(DiscoveryDeps d, DiscoveryTimings t, upnp::DescriptionFetchOptions f)
    : deps(d),
      timings(std::move(t)),
      fetch(std::move(f)),
      stability(d.clock, timings.stability),
      health(d.sink),
      publisher(d.state, d.sink, stability, d.stores),
      tasks(d.runtime.io()),
      registry(d.state, d.volumes, publisher),
      raat(timings.raat),
      sood(SoodDeps{d.state, d.sink, publisher, d.lan, d.pinned, d.volumes, d.runtime, tasks, raat,
                    d.raat_probe, d.probes},
           tasks.strand(), timings.sood),
      manual(ManualProbeDeps{d.state, publisher, sood, d.pinned, raat, d.runtime}, tasks.strand(), fetch,
             timings.manual) {}

// Gives the re-probe a value to return, since run_blocking() needs a result to put in its promise.
asio::awaitable<bool> Discovery::Impl::reprobe_done() {
    co_await sood.reprobe_roon_ready_ports();
    co_return true;
}

// A port that cannot be opened is logged and not fatal; the loop still runs its passes without
// that listener.
void Discovery::Impl::start_listeners() {
    if (auto sock = sockets.open_listener_socket(kSsdpPort, kSsdpGroup, "SSDP")) {
        VLOG_INFO(detail::kUpnpTarget, "SSDP: NOTIFY listener started (permanent background task)");
        tasks.spawn(ssdp.notify_listener(*sock), "ssdp-notify");
    } else {
        VLOG_INFO(detail::kUpnpTarget,
                  "SSDP: NOTIFY listener unavailable — relying on M-SEARCH responses only");
    }
    // One socket on the SOOD port serves the announcements and the scans.
    if (auto sock = sockets.open_listener_socket(kSoodPort, kSoodGroup, "SOOD"))
        tasks.spawn(sood.port_reader(*sock), "sood-port");
    else
        VLOG_WARN(detail::kUpnpTarget, "SOOD: port {} unavailable ({}) — announcements not heard", kSoodPort,
                  sock.error().text());
}

asio::awaitable<void> Discovery::Impl::run_discovery_loop() {
    co_await prime_discovery_sockets(deps.lan);
    start_listeners();
    const std::size_t startup = timings.startup_delays.size();
    // SSDP searches in every start-up pass, but the direct probe runs in one
    // only: each run is a connect to every host of the /24 on every candidate
    // port, and the passes are seconds apart.
    // A watchdog relaunch takes the one of the process it replaces as its own.
    auto* passes = deps.startup_passes;
    // Without a startup_passes object this starts false, and the process runs its own probe.
    bool probed = passes && passes->ran_recently(StartupSearch::DirectProbe);
    for (std::size_t n = 1; n <= startup; ++n) {
        co_await tasks.sleep(timings.startup_delays[n - 1]);
        const bool aggressive = !registry.has_discovered_renderers();
        // Normally the first pass probes and the rest do not. If the registry holds a renderer at
        // pass 1 but is empty by pass 3, the probe runs in pass 3.
        const bool direct = aggressive && !probed;
        // Recorded before the pass runs, so a process relaunched in the middle of it still finds
        // the entry.
        if (direct && passes) passes->record(StartupSearch::DirectProbe);
        VLOG_INFO(detail::kLoopTarget, "SSDP: Aggressive scan {}/{} (profile={})", n, startup,
                  aggressive ? "Aggressive" : "Standard");
        auto r = co_await ssdp.run(aggressive, &ssdp.notified(), direct);
        if (!r)
            VLOG_WARN(detail::kLoopTarget, "SSDP discovery error (aggressive {}): {}", n, r.error().text());
        probed = probed || direct;
        // The start-up passes count as one for the back-off, whichever of them probed. With the
        // defaults an empty start-up sets a 60 s wait: the maintenance check after the first 30 s
        // sleep is normally refused, the one after the second is due.
        if (n == startup) {
            const bool found = registry.has_discovered_renderers();
            direct_probe.backoff().after_pass(found, probed);
            if (found && passes) passes->found(StartupSearch::DirectProbe);
        }
    }
    for (;;) {
        // The sleep comes after the previous pass has returned, so the real interval is the period
        // plus the time that pass took.
        co_await tasks.sleep(timings.maintenance_period);
        const bool aggressive = !registry.has_discovered_renderers();
        // The registry is read twice per cycle: here to choose the profile and the probe, and
        // again after the pass, so that a renderer found by the pass itself clears the back-off.
        const bool direct = direct_probe.backoff().probe_due(aggressive, probed_networks(deps.lan));
        VLOG_DEBUG(detail::kLoopTarget, "SSDP: Maintenance discovery cycle (profile={})",
                   aggressive ? "Aggressive" : "Standard");
        auto r = co_await ssdp.run(aggressive, &ssdp.notified(), direct);
        if (!r) VLOG_WARN(detail::kLoopTarget, "SSDP discovery error: {}", r.error().text());
        direct_probe.backoff().after_pass(registry.has_discovered_renderers(), direct);
    }
}

asio::awaitable<void> Discovery::Impl::run_keepalive() {
    VLOG_INFO(detail::kLoopTarget,
              "[Keepalive] Started — UPnP location probes every {}s ({} failures to remove); RAAT/BluOS "
              "HTTP every "
              "{}s; unicast rescue evict after {} dead probes",
              timings.keepalive_recovery_period.count() / 1000, kKeepaliveFailureLimit,
              timings.keepalive_period.count() / 1000, 2);
    // The UPnP loop gets its own task while the RAAT loop runs inside this one; both belong to the
    // Keepalive group, so they end together without touching the discovery loop.
    tasks.spawn(upnp_keepalive.run(), "keepalive-upnp", Group::Keepalive);
    co_await raat_keepalive.run();
}

Discovery::Discovery(DiscoveryDeps deps, DiscoveryTimings timings, upnp::DescriptionFetchOptions fetch)
    : impl_(std::make_unique<Impl>(deps, std::move(timings), std::move(fetch))) {}

// The tasks use Impl's members, so they must have ended before impl_ is destroyed.
Discovery::~Discovery() {
    stop();
}

void Discovery::start() {
    // Each group is claimed separately, so starting discovery does not use up the keep-alive's
    // single start, or the reverse.
    if (!impl_->tasks.claim_start(Impl::Group::Discovery)) return;
    impl_->tasks.spawn(impl_->run_discovery_loop(), "discovery");
}

void Discovery::start_keepalive() {
    if (!impl_->tasks.claim_start(Impl::Group::Keepalive)) return;
    impl_->tasks.spawn(impl_->run_keepalive(), "keepalive", Impl::Group::Keepalive);
}

void Discovery::stop_keepalive() noexcept {
    impl_->stop_keepalive();
}

void Discovery::stop() noexcept {
    impl_->stop();
}

void Discovery::search_again(const std::string& renderer_id) {
    impl_->tasks.spawn(impl_->ssdp.search_again(renderer_id), "ssdp-search-again");
}

// Blocks until the pass has fulfilled the promise. If the task is destroyed first, get() throws
// future_error for the broken promise, which becomes an ordinary error result here.
core::Result<PassOutcome> Discovery::run_pass(bool aggressive) {
    std::promise<core::Result<PassOutcome>> done;
    auto fut = done.get_future();
    impl_->tasks.spawn(impl_->ssdp.run_into(aggressive, std::move(done)), "ssdp-pass");
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return core::fail("discovery stopped");
    }
}

namespace {
// Runs `work` as a discovery task and blocks the calling thread for its value. Called from a
// runtime thread it could hold up the very thread that the work needs. Whatever exception the
// future delivers, the caller gets `fallback`, so a fallback that is also a valid result cannot be
// told apart from one.
template <class T>
T run_blocking(Discovery::Impl& impl, asio::awaitable<T> work, std::string name, T fallback) {
    std::promise<T> done;
    auto fut = done.get_future();
    impl.tasks.spawn(impl.tasks.into(std::move(work), std::move(done)), name);
    try {
        return fut.get();
    } catch (...) {
        // Stopped before it ran, cancelled, or failed: a failure is in the task's own report.
        VLOG_DEBUG(detail::kLoopTarget, "[Discovery] {} ended without a result — answering the fallback",
                   name);
        return fallback;
    }
}
}  // namespace

std::size_t Discovery::run_pinned_probe() {
    return run_blocking<std::size_t>(*impl_, impl_->pinned_probe.probe(), "pinned-probe", 0);
}

// Calls probe() directly and so neither asks nor updates the back-off: it runs even while the loop
// is waiting, and still includes the initial direct_probe_delay.
std::size_t Discovery::run_direct_probe() {
    auto rej = std::make_shared<upnp::RejectionLog>();
    return run_blocking<std::size_t>(*impl_, impl_->direct_probe.probe(rej), "direct-probe", 0);
}

std::uint32_t Discovery::run_sood_scan() {
    return run_blocking<std::uint32_t>(*impl_, impl_->sood.sood_scan(), "sood-scan", 0);
}

void Discovery::run_raat_reprobe() {
    run_blocking<bool>(*impl_, impl_->reprobe_done(), "raat-reprobe", false);
}

// A recovery cut short by a stop reads as one that ran and resolved nothing, not as one skipped by
// the back-off.
RecoveryOutcome Discovery::warm_local_network_access() {
    return run_blocking<RecoveryOutcome>(*impl_, impl_->recovery.warm_local_network_access(),
                                         "discovery-recovery", RecoveryOutcome::CompletedUnresolved);
}

// T is itself a Result here: the probe's own failure text arrives through the promise, while
// "discovery stopped" stands for a run that delivered no result.
core::Result<std::string> Discovery::manual_device_probe(const std::string& ip) {
    return run_blocking<core::Result<std::string>>(*impl_, impl_->manual.manual_device_probe(ip),
                                                   "manual-probe", core::fail("discovery stopped"));
}

void Discovery::run_keepalive_recovery_round() {
    run_blocking<bool>(*impl_, impl_->upnp_keepalive.round_done(), "keepalive-upnp", false);
}

void Discovery::run_keepalive_round() {
    run_blocking<bool>(*impl_, impl_->raat_keepalive.round_done(), "keepalive", false);
}

std::optional<core::Millis> Discovery::recovery_backoff_remaining() {
    return impl_->recovery.backoff_remaining(impl_->deps.clock.steady());
}

// The switch has no default, so compilers can warn when an enumerator is added without a name; the
// final return covers values outside the enumeration.
const char* recovery_outcome_name(RecoveryOutcome o) noexcept {
    switch (o) {
        case RecoveryOutcome::Resolved:
            return "Resolved";
        case RecoveryOutcome::CompletedUnresolved:
            return "CompletedUnresolved";
        case RecoveryOutcome::Coalesced:
            return "Coalesced";
        case RecoveryOutcome::SkippedBackoff:
            return "SkippedBackoff";
    }
    return "";
}

// This and the accessors below return references into impl_, valid only as long as the Discovery
// object lives.
RendererPublisher& Discovery::publisher() noexcept {
    return impl_->publisher;
}
SoodDiscovery& Discovery::sood() noexcept {
    return impl_->sood;
}
DiscoveryHealth& Discovery::health() noexcept {
    return impl_->health;
}
DiscoveryStability& Discovery::stability() noexcept {
    return impl_->stability;
}

}  // namespace velmora::discovery
