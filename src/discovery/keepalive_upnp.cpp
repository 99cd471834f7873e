/*
 * Keeps UPnP and OpenHome renderers in the registry only as long as they answer. A round copies
 * the matching records out of the shared state, tests each one through answers(), and hands the
 * verdict to on_alive() or on_dead(), which keep the failure counts. A record taken out by
 * on_dead() moves into removed_by_id_, and bring_back_removed() tests those at the end of the same
 * round and of later ones. The stability tracker in ctx_ is consulted throughout, for backoff,
 * loss times and grace.
 */
#include "discovery/keepalive_upnp.hpp"

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/discovery_stability.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/keepalive_probes.hpp"
#include "discovery/keepalive_rescue.hpp"
#include "discovery/manual_probe.hpp"
#include "discovery/renderer_publisher.hpp"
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
    // A 401 or 403 counts as alive, since a device that refuses the request has still answered it.
    // A 404 or 500 fails with its "HTTP 404" or "HTTP 500" text.
    if ((r->status >= 200 && r->status < 300) || r->status == 401 || r->status == 403) return core::Status{};
    return core::fail(fmt::format("HTTP {}", r->status));
}

namespace {
asio::awaitable<core::Status> probe_location_on_pool(std::optional<renderers::DeviceUrl> location,
                                                     core::Millis timeout) {
    // A renderer without a location fails here with no request sent, so answers() goes straight to
    // the search by address.
    if (!location) co_return core::fail("empty location URL");
    co_return probe_location(*location, timeout);
}

constexpr std::string_view kUpnpProbeError = "location probe and unicast rescue failed";
}  // namespace

asio::awaitable<bool> UpnpKeepalive::probe_location_url(const std::optional<renderers::DeviceUrl>& location) {
    // device_request() blocks, so the probe is spawned on the blocking executor and the strand
    // stays free meanwhile. The coroutine takes the location by value and so does not depend on
    // the caller's reference.
    auto op = asio::co_spawn(ctx_.deps.runtime.blocking(),
                             probe_location_on_pool(location, ctx_.timings.location_probe_timeout),
                             core::detached_from_caller_cancellation());
    core::Status st = co_await std::move(op);
    co_return st.has_value();
}

// The rescue of a UPnP renderer whose location stopped answering: a
// description can still be read at its address.
asio::awaitable<bool> UpnpKeepalive::unicast_msearch_rediscovery(const std::string& ip) {
    auto op = manual_.unicast_msearch_rediscovery(ip);
    const bool found = co_await std::move(op);
    co_return found;
}

asio::awaitable<bool> UpnpKeepalive::answers(const std::optional<renderers::DeviceUrl>& location,
                                             const std::string& ip) {
    bool alive = co_await probe_location_url(location);
    // The slower search runs only after the direct probe has failed.
    if (!alive) alive = co_await unicast_msearch_rediscovery(ip);
    co_return alive;
}

asio::awaitable<void> UpnpKeepalive::round() {
    std::vector<Renderer> targets;
    // Records are copied so that the lock is released before the first await, and so that
    // on_dead() can take entries out of the map during the loop. If the lock is skipped, no
    // renderer is probed this round.
    if (auto g = ctx_.deps.state.lock_or_skip())
        for (const auto& [id, r] : (*g)->renderers)
            if (r.transport_type == renderers::Family::Upnp ||
                r.transport_type == renderers::Family::OpenHome)
                targets.push_back(r);
    const std::string kind = classify_keepalive_error(kUpnpProbeError);
    for (const auto& t : targets) {
        // A renderer in backoff is neither alive nor dead for this round: its failure count stays
        // as it was.
        if (ctx_.stability.in_backoff(t.id)) {
            VLOG_DEBUG(detail::kLoopTarget, "[Keepalive/UPnP] {} @ {} — rediscovery backoff active", t.name,
                       t.ip);
            continue;
        }
        const bool alive = co_await answers(t.location, t.ip);
        if (alive)
            on_alive(t);
        else
            on_dead(t, kind);
    }
    co_await bring_back_removed();
}

void UpnpKeepalive::on_alive(const Renderer& t) {
    // Dropping the count means that a single good answer makes the next failure start again from
    // one.
    failure_counts_.erase(t.id);
    rescue_.clear(t.id);
    ctx_.stability.record_keepalive_success(t.id);
    ctx_.stability.clear_loss_time(loss_key(t.ip, t.id));
    VLOG_DEBUG(detail::kLoopTarget, "[Keepalive/UPnP] {} @ {} ✓", t.name, t.ip);
}

void UpnpKeepalive::on_dead(const Renderer& t, std::string_view kind) {
    const std::string key = loss_key(t.ip, t.id);
    auto& stability = ctx_.stability;
    // record() runs only for devices that pass the first test. When it returns 1, the loss time is
    // noted and the failure is not counted, so such a device gets one round more than others.
    if (renderers::is_orvanta_device(t.name, t.model, t.manufacturer) &&
        rescue_.record(t.id, t.name, t.ip) == 1) {
        stability.note_loss_time(key);
        VLOG_WARN(detail::kLoopTarget, "[Keepalive/UPnP] {} @ {} — unicast rescue pending (holding in zone)",
                  t.name, t.ip);
        return;
    }
    stability.record_keepalive_failure(t.id, kUpnpProbeError);
    // A first failure creates the entry at zero. The reference points into the map, so the later
    // writes to c change the stored count.
    auto& c = failure_counts_[t.id];
    // The count is eight bits wide and stops at 255, because one more step would wrap it to 0 and
    // restart the count.
    if (c < 255) ++c;
    if (stability.is_unstable(t.id))
        stability.report_unstable_device(t.id, t.name, t.ip);
    else
        VLOG_WARN(detail::kLoopTarget, "[Keepalive/UPnP] {} @ {} — probe failed ({}/{}): {} ({})", t.name,
                  t.ip, c, kKeepaliveFailureLimit, kUpnpProbeError, kind);
    if (c < kKeepaliveFailureLimit) return;
    bool active = false;
    if (auto g = ctx_.deps.state.lock_or_skip()) active = (*g)->active_renderer_id == t.id;
    if (active) {
        VLOG_WARN(detail::kLoopTarget,
                  "[Keepalive/UPnP] {} @ {} — {} failed probes but skipping removal (active playback)",
                  t.name, t.ip, c);
        // Stepping back to one below the limit makes the next failed round repeat the playback and
        // grace checks. With a limit of 3, c returns to 2 and the next failure brings it to 3
        // again.
        c = kKeepaliveFailureLimit - 1;
        return;
    }
    if (stability.removal_grace_elapsed(key, t.name, t.model, t.manufacturer)) {
        VLOG_WARN(detail::kLoopTarget, "[Keepalive/UPnP] {} @ {} — removing after {} failed probes ({})",
                  t.name, t.ip, c, kind);
        renderers::mark_renderer_lost(ctx_.deps.state, t.id, "UPnP");
        // The record is moved out of the registry rather than discarded, because
        // bring_back_removed() needs its location and address to test it later.
        if (auto g = ctx_.deps.state.lock_or_skip())
            if (auto n = (*g)->renderers.extract(t.id)) removed_by_id_[t.id] = std::move(n.mapped());
        // This ends the life of c, which refers into the map, so it has to follow the last use of
        // c.
        failure_counts_.erase(t.id);
        ctx_.publisher.publish_renderers();
    } else {
        stability.note_loss_time(key);
        VLOG_WARN(detail::kLoopTarget,
                  "[Keepalive/UPnP] {} @ {} — {} failed probes; holding in zone (orvanta unseen grace {}s)",
                  t.name, t.ip, c, 90);
        c = kKeepaliveFailureLimit - 1;
    }
}

asio::awaitable<void> UpnpKeepalive::bring_back_removed() {
    // The ids are collected first because the loop erases from removed_by_id_ and suspends while
    // probing; iterating the map directly would leave an invalid iterator.
    std::vector<std::string> ids;
    for (const auto& [id, r] : removed_by_id_) ids.push_back(id);
    for (const auto& id : ids) {
        if (ctx_.stability.in_backoff(id)) continue;
        // A copy, since it is still needed after the map entry is erased below.
        const Renderer r = removed_by_id_.at(id);
        const bool alive = co_await answers(r.location, r.ip);
        if (!alive) continue;
        VLOG_INFO(detail::kLoopTarget, "[Keepalive/UPnP] {} @ {} back online — re-adding", r.name, r.ip);
        removed_by_id_.erase(id);
        if (auto g = ctx_.deps.state.lock_or_skip()) (*g)->renderers[id] = r;
        ctx_.publisher.publish_renderers();
    }
}

asio::awaitable<bool> UpnpKeepalive::round_done() {
    co_await round();
    co_return true;
}

asio::awaitable<void> UpnpKeepalive::run() {
    for (;;) {
        // The sleep comes first, so the first round starts one period after run() does, and the
        // period is counted from the end of the previous round.
        co_await ctx_.tasks.sleep(ctx_.timings.keepalive_recovery_period);
        co_await round();
    }
}

}  // namespace velmora::discovery
