#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/discovery_impl.hpp"
#include "discovery/keepalive_probes.hpp"
#include "renderers/device_request.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

core::Status probe_location(const renderers::DeviceUrl& location, core::Millis timeout) {
    renderers::DeviceRequest req;
    req.timeout = timeout;
    auto r = renderers::device_request(location, req);
    if (!r) return core::fail(r.error().text());
    if ((r->status >= 200 && r->status < 300) || r->status == 401 || r->status == 403) return core::Status{};
    return core::fail(fmt::format("HTTP {}", r->status));
}

namespace {
asio::awaitable<core::Status> probe_location_on_pool(std::optional<renderers::DeviceUrl> location,
                                                     core::Millis timeout) {
    if (!location) co_return core::fail("empty location URL");
    co_return probe_location(*location, timeout);
}
}  // namespace

asio::awaitable<bool> Discovery::Impl::probe_location_url(
    const std::optional<renderers::DeviceUrl>& location) {
    auto op = asio::co_spawn(deps.runtime.blocking(),
                             probe_location_on_pool(location, timings.location_probe_timeout),
                             core::detached_from_caller_cancellation());
    core::Status st = co_await std::move(op);
    co_return st.has_value();
}

// The rescue of a UPnP renderer whose location stopped answering: a
// description can still be read at its address.
asio::awaitable<bool> Discovery::Impl::unicast_msearch_rediscovery(const std::string& ip) {
    auto op = manual.unicast_msearch_rediscovery(ip);
    const bool found = co_await std::move(op);
    co_return found;
}

asio::awaitable<void> Discovery::Impl::keepalive_recovery_round() {
    std::vector<Renderer> targets;
    if (auto g = deps.state.lock_or_skip())
        for (const auto& [id, r] : (*g)->renderers)
            if (r.transport_type == "upnp" || r.transport_type == "openhome") targets.push_back(r);
    const std::string error = "location probe and unicast rescue failed";
    const std::string kind = classify_keepalive_error(error);
    for (const auto& t : targets) {
        const std::string key = loss_key(t.ip, t.id);
        if (stability.in_backoff(t.id)) {
            VLOG_DEBUG(kLoopTarget, "[Keepalive/UPnP] {} @ {} — rediscovery backoff active", t.name, t.ip);
            continue;
        }
        bool alive = co_await probe_location_url(t.location);
        if (!alive) alive = co_await unicast_msearch_rediscovery(t.ip);
        if (alive) {
            failure_counts.erase(t.id);
            clear_unicast_rescue(t.id);
            stability.record_keepalive_success(t.id);
            stability.clear_loss_time(key);
            VLOG_DEBUG(kLoopTarget, "[Keepalive/UPnP] {} @ {} ✓", t.name, t.ip);
            continue;
        }
        if (renderers::is_orvanta_device(t.name, t.model, t.manufacturer) &&
            record_unicast_rescue(t.id, t.name, t.ip) == 1) {
            stability.note_loss_time(key);
            VLOG_WARN(kLoopTarget, "[Keepalive/UPnP] {} @ {} — unicast rescue pending (holding in zone)",
                      t.name, t.ip);
            continue;
        }
        stability.record_keepalive_failure(t.id, error);
        auto& c = failure_counts[t.id];
        if (c < 255) ++c;
        if (stability.is_unstable(t.id))
            stability.report_unstable_device(t.id, t.name, t.ip);
        else
            VLOG_WARN(kLoopTarget, "[Keepalive/UPnP] {} @ {} — probe failed ({}/{}): {} ({})", t.name, t.ip,
                      c, kKeepaliveFailureLimit, error, kind);
        if (c < kKeepaliveFailureLimit) continue;
        bool active = false;
        if (auto g = deps.state.lock_or_skip()) active = (*g)->active_renderer_id == t.id;
        if (active) {
            VLOG_WARN(kLoopTarget,
                      "[Keepalive/UPnP] {} @ {} — {} failed probes but skipping removal (active playback)",
                      t.name, t.ip, c);
            c = kKeepaliveFailureLimit - 1;
            continue;
        }
        if (stability.removal_grace_elapsed(key, t.name, t.model, t.manufacturer)) {
            VLOG_WARN(kLoopTarget, "[Keepalive/UPnP] {} @ {} — removing after {} failed probes ({})", t.name,
                      t.ip, c, kind);
            renderers::mark_renderer_lost(deps.state, t.id, "UPnP");
            if (auto g = deps.state.lock_or_skip())
                if (auto n = (*g)->renderers.extract(t.id)) removed_by_id[t.id] = std::move(n.mapped());
            failure_counts.erase(t.id);
            publisher.publish_renderers();
        } else {
            stability.note_loss_time(key);
            VLOG_WARN(
                kLoopTarget,
                "[Keepalive/UPnP] {} @ {} — {} failed probes; holding in zone (orvanta unseen grace {}s)",
                t.name, t.ip, c, 90);
            c = kKeepaliveFailureLimit - 1;
        }
    }
    std::vector<std::string> ids;
    for (const auto& [id, r] : removed_by_id) ids.push_back(id);
    for (const auto& id : ids) {
        if (stability.in_backoff(id)) continue;
        const Renderer r = removed_by_id.at(id);
        bool alive = co_await probe_location_url(r.location);
        if (!alive) alive = co_await unicast_msearch_rediscovery(r.ip);
        if (!alive) continue;
        VLOG_INFO(kLoopTarget, "[Keepalive/UPnP] {} @ {} back online — re-adding", r.name, r.ip);
        removed_by_id.erase(id);
        if (auto g = deps.state.lock_or_skip()) (*g)->renderers[id] = r;
        publisher.publish_renderers();
    }
}

asio::awaitable<bool> Discovery::Impl::round_done() {
    co_await keepalive_recovery_round();
    co_return true;
}

asio::awaitable<void> Discovery::Impl::run_keepalive_recovery() {
    for (;;) {
        co_await tasks.sleep(timings.keepalive_recovery_period);
        co_await keepalive_recovery_round();
    }
}

}  // namespace velmora::discovery
