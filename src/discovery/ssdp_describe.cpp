/*
 * Turns SSDP locations into renderer records. The locations worth a fetch are filtered out first,
 * then a bounded pool of workers describes them, each fetch running on the runtime's blocking
 * executor while its worker waits. Outcomes are stored by index, so they line up with the
 * locations passed in. A failed fetch or a bonded satellite leaves its outcome without a renderer,
 * and an unexpected exception is kept there as text.
 */
#include "discovery/ssdp_pass.hpp"

#include <algorithm>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/renderer_publisher.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_state.hpp"
#include "renderers/text.hpp"

namespace velmora::discovery {

// The arguments are taken by value so that the coroutine owns them while it runs on the other
// executor. describe_device holds its thread until it returns, so this must not be started on the
// discovery strand.
asio::awaitable<core::Result<upnp::Description>> fetch_on_pool(renderers::DeviceUrl location,
                                                               std::shared_ptr<upnp::RejectionLog> rej,
                                                               upnp::DescriptionFetchOptions opt) {
    co_return upnp::describe_device(location, rej.get(), opt);
}

// Parameters by reference: always awaited at once by the caller. (GCC 12
// destroys by-value temporaries of a co_await operand twice.)
asio::awaitable<std::optional<Renderer>> SsdpPass::describe_ssdp_location(
    const renderers::DeviceUrl& location, const std::shared_ptr<upnp::RejectionLog>& rej) {
    auto op = asio::co_spawn(ctx_.deps.runtime.blocking(), fetch_on_pool(location, rej, ctx_.fetch),
                             core::detached_from_caller_cancellation());
    core::Result<upnp::Description> result = co_await std::move(op);
    if (!result) {
        ctx_.publisher.log_skipped_device(location.text(), result.error().text());
        co_return std::nullopt;
    }
    // Must be ruled out before the std::get below, which throws when the result holds a satellite.
    if (auto* sat = std::get_if<upnp::BondedSatellite>(&*result)) {
        VLOG_INFO(
            detail::kUpnpTarget,
            "[SSDP] Sonos bonded satellite (controlled via its room coordinator): {} — not independently "
            "targetable",
            sat->name);
        co_return std::nullopt;
    }
    co_return std::get<Renderer>(std::move(*result));
}

asio::awaitable<std::vector<SsdpPass::DescribeOutcome>> SsdpPass::describe_all(
    const std::vector<renderers::DeviceUrl>& locations, std::shared_ptr<upnp::RejectionLog> rej) {
    // Sized up front: each worker writes to its own slot, and nothing reallocates while others
    // hold an index.
    std::vector<DescribeOutcome> out(locations.size());
    if (locations.empty()) co_return out;
    std::size_t next = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        while (next < locations.size()) {
            // Test and increment have no suspension point between them, so workers that take turns
            // on one strand never get the same index. With workers in parallel, next would need
            // protection.
            const std::size_t i = next++;
            try {
                out[i].renderer = co_await describe_ssdp_location(locations[i], rej);
            } catch (const boost::system::system_error& e) {
                // Cancellation must leave the worker, or it would go on to the next location.
                // Other exceptions cost just this one location.
                if (e.code() == asio::error::operation_aborted) throw;
                out[i].panic = e.what();
            } catch (const std::exception& e) {
                out[i].panic = e.what();
            }
        }
    };
    co_await ctx_.tasks.run_pool(std::min(kMaxConcurrentDescriptions, locations.size()), worker);
    co_return out;
}

// The collected locations worth a description fetch: not a known
// renderer's, not a host in rediscovery back-off, not a host already
// resolved over UPnP and RAAT.
std::vector<renderers::DeviceUrl> SsdpPass::locations_to_describe(
    const std::vector<renderers::DeviceUrl>& locations) {
    std::vector<renderers::DeviceUrl> to_describe;
    for (const auto& loc : locations) {
        // Taken anew for each location and released at the end of the round. If the lock is not
        // obtained, the loop stops and the locations accepted so far are returned.
        auto g = ctx_.deps.state.lock_or_skip();
        if (!g) break;
        const auto& reg = (*g)->renderers;
        if (std::any_of(reg.begin(), reg.end(), [&](const auto& kv) { return kv.second.location == loc; }))
            continue;
        const std::string& host = loc.host();
        if (ctx_.stability.ip_in_backoff(host)) {
            VLOG_DEBUG(detail::kUpnpTarget, "SSDP: skipping {} — rediscovery backoff active for {}",
                       loc.text(), host);
            continue;
        }
        // A host with a control endpoint but neither a RAAT port nor a finished RAAT probe is not
        // resolved yet, so it is described again.
        const bool resolved = std::any_of(reg.begin(), reg.end(), [&](const auto& kv) {
            const Renderer& r = kv.second;
            return r.ip == host && has_control_endpoint(r) && (r.raat_port || r.raat_probed);
        });
        if (resolved) {
            VLOG_DEBUG(detail::kUpnpTarget, "SSDP: skipping {} — {} already UPnP+RAAT resolved", loc.text(),
                       host);
            continue;
        }
        to_describe.push_back(loc);
    }
    return to_describe;
}

}  // namespace velmora::discovery
