/*
 * Sweeps the local /24 by connecting to its hosts directly and registers the renderers whose
 * descriptions it manages to fetch. probe() builds an ordered job list, lets a pool of workers
 * pull from it through fetch_description_with_deadline(), and hands the results to
 * register_found(). The workers share the job index, the result slots and the set of absent hosts
 * in probe()'s frame without a lock, which relies on them running on one strand.
 */
#include "discovery/direct_probe.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/ssdp_messages.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/device_connect_await.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {
using namespace asio::experimental::awaitable_operators;

// Connects first, then fetches. Failures and non-renderers all come back as nullopt; `unreachable`
// is written only when the connect fails, so the caller must pass it in as false.
asio::awaitable<std::optional<Renderer>> DirectProbe::fetch_description_with_deadline(
    std::uint32_t host, std::uint16_t port, const std::string& path,
    const std::shared_ptr<upnp::RejectionLog>& rej, core::Millis connect_wait, bool& unreachable) {
    {
        // Most hosts of a /24 are absent: a bounded connect spares the
        // blocking pool a request that can only time out.
        const auto to = renderers::DeviceEndpoint::at(platform::netif::ipv4_to_string(host), port);
        if (!to) co_return std::nullopt;
        const auto connected = co_await renderers::device_connect(ctx_.tasks.strand(), *to, connect_wait);
        if (!connected) {
            unreachable = connected.error().code == renderers::kHostUnreachable;
            co_return std::nullopt;
        }
    }
    upnp::DescriptionFetchOptions opt = ctx_.fetch;
    // Set on a per-call copy, so the short deadline does not reach other users of the shared fetch
    // options.
    opt.timings.fetch = ctx_.timings.direct_probe_deadline;
    auto url = renderers::DeviceUrl::at(platform::netif::ipv4_to_string(host), port, path);
    if (!url) co_return std::nullopt;
    auto op =
        asio::co_spawn(ctx_.deps.runtime.blocking(), fetch_on_pool(std::move(*url), rej, std::move(opt)),
                       core::detached_from_caller_cancellation());
    core::Result<upnp::Description> r = co_await std::move(op);
    if (!r) co_return std::nullopt;
    // A bonded satellite is played through its coordinator: not a find.
    if (auto* found = std::get_if<Renderer>(&*r)) co_return std::move(*found);
    co_return std::nullopt;
}

asio::awaitable<std::size_t> DirectProbe::probe(const std::shared_ptr<upnp::RejectionLog>& rej) {
    co_await ctx_.tasks.sleep(ctx_.timings.direct_probe_delay);
    // Without a default route there is no /24 to derive, so the sweep ends with 0.
    const auto local = ctx_.deps.lan.local_ipv4_via_default_route();
    if (!local) {
        VLOG_INFO(detail::kUpnpTarget, "Direct probe: could not determine local IP — skipping");
        co_return 0;
    }
    const auto candidates = direct_probe_candidates();
    // Known addresses are read after the delay, so a renderer registered while this coroutine
    // slept is already left out.
    const auto jobs = direct_probe_jobs(*local, ctx_.registry.known_addresses(), candidates.size());
    // One slot per job, sized up front: the vector does not reallocate while workers are
    // suspended, and each worker writes only the slot of the job it took.
    std::vector<std::optional<Renderer>> found(jobs.size());
    // Every host is asked on its first candidate before any on the next, with
    // time for its address to resolve: a host whose address does not resolve
    // is absent, and its other ports are not asked.
    std::set<std::uint32_t> absent;
    std::size_t next = 0;
    // Captures by reference, which holds because probe() stays suspended, with its frame alive,
    // until run_pool() completes.
    auto worker = [&]() -> asio::awaitable<void> {
        while (next < jobs.size()) {
            // Taking the index and advancing it happen with no suspension between, so two workers
            // on the strand cannot get the same job.
            const std::size_t i = next++;
            if (absent.contains(jobs[i].host)) continue;
            const auto& c = candidates[jobs[i].candidate];
            // With the default timings the first candidate gets max(800, 4000) = 4000 ms to
            // connect and later ones 800 ms.
            const auto wait = jobs[i].candidate == 0 ? std::max(ctx_.timings.direct_probe_deadline,
                                                                ctx_.timings.direct_probe_host_wait)
                                                     : ctx_.timings.direct_probe_deadline;
            bool unreachable = false;
            try {
                found[i] = co_await fetch_description_with_deadline(jobs[i].host, c.first, c.second, rej,
                                                                    wait, unreachable);
                if (unreachable) absent.insert(jobs[i].host);
            } catch (const boost::system::system_error& e) {
                // Cancellation has to leave the worker, or it would carry on with the remaining
                // jobs during a stop. Other errors cost one job: its slot stays empty and the loop
                // continues.
                if (e.code() == asio::error::operation_aborted) throw;
                VLOG_DEBUG(detail::kUpnpTarget, "Direct probe task panicked: {}", e.what());
            } catch (const std::exception& e) {
                VLOG_DEBUG(detail::kUpnpTarget, "Direct probe task panicked: {}", e.what());
            }
        }
    };
    if (!jobs.empty())
        co_await ctx_.tasks.run_pool(std::min(kMaxConcurrentDirectProbes, jobs.size()), worker);
    const std::size_t added = register_found(found);
    if (added == 0)
        VLOG_INFO(detail::kUpnpTarget, "Direct probe complete: no new devices found");
    else
        VLOG_INFO(detail::kUpnpTarget, "Direct probe complete: {} new devices found", added);
    co_return added;
}

// Empties the slots as it goes. A device that answered on two ports appears twice with one id; the
// first is inserted, the second fails the contains() check, and `added` rises by 1.
std::size_t DirectProbe::register_found(std::vector<std::optional<Renderer>>& found) {
    std::size_t added = 0;
    for (auto& f : found) {
        if (!f) continue;
        Renderer r = std::move(*f);
        {
            // If the lock is not obtained, this find is dropped for the current probe and the loop
            // moves to the next.
            auto g = ctx_.deps.state.lock_or_skip();
            if (!g || (*g)->renderers.contains(r.id)) continue;
            if (auto n = (*g)->device_names.find(r.id); n != (*g)->device_names.end())
                r.custom_name = n->second;
            VLOG_INFO(detail::kUpnpTarget, "Direct probe found: {} at {} (UDN={}, mfr={})", r.name, r.ip,
                      r.id, r.manufacturer);
        }
        hardware_rebind(ctx_.deps.state, r);
        {
            auto g = ctx_.deps.state.lock_or_skip();
            // The lock was released around hardware_rebind(), so another task may have registered
            // the same id meanwhile; without this second check the find would be counted and
            // published again.
            if (!g || (*g)->renderers.contains(r.id)) continue;
            (*g)->renderers.emplace(r.id, r);
        }
        // These follow the insertion and run with the guard released, so the new entry is already
        // in the registry when it is published.
        renderers::durable_reregistration(ctx_.deps.state, r.id);
        ctx_.publisher.publish_renderers();
        ++added;
        if (!r.fixed_volume) ctx_.registry.start_volume_for(r.id);
    }
    return added;
}

// Holds the shared pointer by value in its own frame, because probe() takes it by reference and
// suspends.
asio::awaitable<void> DirectProbe::task(std::shared_ptr<upnp::RejectionLog> rej) {
    co_await probe(rej);
}

void DirectProbe::start(std::shared_ptr<upnp::RejectionLog> rej) {
    ctx_.tasks.spawn(task(std::move(rej)), "direct-probe");
}

}  // namespace velmora::discovery
