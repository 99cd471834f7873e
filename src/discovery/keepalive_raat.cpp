/*
 * Checks RAAT and Bluesound renderers round by round, takes dead ones out of the application state
 * and puts them back when they answer again. A round copies the targets, probes each over HTTP and
 * then SOOD, and either clears its failure records or passes it to on_dead, which holds or removes
 * it. Removed renderers are kept in removed_by_ip_, which bring_back_removed probes at the end of
 * the round. The blocking probes run on the blocking pool while the coroutine waits.
 */
#include "discovery/keepalive_raat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "discovery/discovery_stability.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/keepalive_probes.hpp"
#include "discovery/keepalive_rescue.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/sood_messages.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/device_request.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

bool http_port_alive(const std::string& ip, std::uint16_t port, core::Millis timeout) {
    const auto url = renderers::DeviceUrl::at(ip, port, "/");
    if (!url) return false;
    renderers::DeviceRequest req;
    req.timeout = timeout;
    // Any answer at all, whatever its status, is a living device.
    return renderers::device_request(*url, req).has_value();
}

namespace {
// Both probes block (HTTP client, a plain UDP socket): they run on the
// blocking pool, one at a time per round.
bool port80_alive(const std::string& ip, core::Millis timeout) {
    return http_port_alive(ip, 80, timeout);
}

bool sood_alive(const std::string& ip, core::Millis window) {
    const auto addr = platform::netif::parse_ipv4(ip);
    if (!addr) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in any{};
    // Port and address stay zero, so the bind takes any local interface and a port chosen by the
    // kernel, to which the reply comes back.
    any.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSoodPort);
    to.sin_addr.s_addr = htonl(*addr);
    const auto query = build_sood_query();
    bool alive = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
        pollfd p{fd, POLLIN, 0};
        std::array<std::uint8_t, kSoodDatagramMax> buf{};
        // poll gives 0 on timeout and -1 on error, and both leave alive false. The -1 of a failed
        // recv does not pass the size test, nor does a reply under 7 bytes.
        if (::poll(&p, 1, static_cast<int>(window.count())) == 1)
            alive = ::recv(fd, buf.data(), buf.size(), 0) >= 7;
    }
    ::close(fd);
    return alive;
}

// classify_keepalive_error sorts by this text, so rewording it can change the failure class shown
// in the logs.
constexpr std::string_view kRaatProbeError = "connection timeout or refused on :80";
}  // namespace

// The operands are named: GCC 12 destroys a co_await operand's by-value
// temporaries twice.
asio::awaitable<bool> RaatKeepalive::probe_port80(const std::string& ip) {
    auto op = asio::co_spawn(
        ctx_.deps.runtime.blocking(),
        [ip, t = ctx_.timings.port80_probe_timeout]() -> asio::awaitable<bool> {
            co_return port80_alive(ip, t);
        },
        core::detached_from_caller_cancellation());
    const bool alive = co_await std::move(op);
    co_return alive;
}

asio::awaitable<bool> RaatKeepalive::probe_sood_unicast(const std::string& ip) {
    auto op = asio::co_spawn(
        ctx_.deps.runtime.blocking(),
        [ip, t = ctx_.timings.sood_alive_window]() -> asio::awaitable<bool> { co_return sood_alive(ip, t); },
        core::detached_from_caller_cancellation());
    const bool alive = co_await std::move(op);
    co_return alive;
}

asio::awaitable<bool> RaatKeepalive::raat_alive(const std::string& ip) {
    const bool http = co_await probe_port80(ip);
    if (http) co_return true;
    const bool sood = co_await probe_sood_unicast(ip);
    co_return sood;
}

asio::awaitable<void> RaatKeepalive::round() {
    std::vector<Renderer> targets;
    // Copied out so that the state lock is not held across the probes' co_awaits. When the lock is
    // skipped the list stays empty and the round goes straight on to the removed renderers.
    if (auto g = ctx_.deps.state.lock_or_skip())
        for (const auto& [id, r] : (*g)->renderers)
            if (r.transport_type == renderers::Family::Raat ||
                r.transport_type == renderers::Family::Bluesound)
                targets.push_back(r);
    const std::string kind = classify_keepalive_error(kRaatProbeError);
    for (const auto& t : targets) {
        // A renderer in back-off is neither probed nor counted as dead, so its rescue count stands
        // still.
        if (ctx_.stability.in_backoff(t.id)) continue;
        const std::string key = loss_key(t.ip, t.id);
        const bool http = co_await probe_port80(t.ip);
        if (http) {
            // An answer resets the count, so the next dead round is a first one again and only
            // holds the renderer.
            rescue_.clear(t.id);
            ctx_.stability.record_keepalive_success(t.id);
            ctx_.stability.clear_loss_time(key);
            VLOG_DEBUG(detail::kLoopTarget, "[Keepalive] {} @ {} ✓", t.name, t.ip);
            continue;
        }
        const bool sood = co_await probe_sood_unicast(t.ip);
        if (sood) {
            UnicastRescue::keepalive_unicast_rescue(t.name, t.ip, false);
            rescue_.clear(t.id);
            VLOG_DEBUG(detail::kLoopTarget,
                       "[Keepalive] {} @ {} — SOOD unicast rescue OK (HTTP unreachable but device alive)",
                       t.name, t.ip);
            ctx_.stability.record_keepalive_success(t.id);
            ctx_.stability.clear_loss_time(key);
            continue;
        }
        on_dead(t, key, kind);
    }
    // Runs after the targets, so a renderer removed in this very round is probed once more and can
    // return at once.
    co_await bring_back_removed();
}

// Called once per dead round. Over three such rounds in a row record gives 1, 2, 2: the first only
// notes the loss time and holds, and from the second on removal_grace_elapsed decides between
// removal and further holding.
void RaatKeepalive::on_dead(const Renderer& t, const std::string& key, std::string_view kind) {
    auto& stability = ctx_.stability;
    stability.record_keepalive_failure(t.id, kRaatProbeError);
    if (rescue_.record(t.id, t.name, t.ip) == 1) {
        stability.note_loss_time(key);
        VLOG_WARN(detail::kLoopTarget,
                  "[Keepalive] {} @ {} — unicast SOOD rescue pending ({} consecutive dead, holding)", t.name,
                  t.ip, rescue_.count(t.id));
        return;
    }
    if (stability.removal_grace_elapsed(key, t.name, t.model, t.manufacturer)) {
        if (stability.is_unstable(t.id))
            stability.report_unstable_device(t.id, t.name, t.ip);
        else
            VLOG_WARN(detail::kLoopTarget,
                      "[Keepalive] {} @ {} not responding — removing from renderer list ({})", t.name, t.ip,
                      kind);
        // The entry may have left the state while the probes were awaited; extract then gives an
        // empty node and nothing is kept. Otherwise the current entry is kept, not the older copy
        // t.
        if (auto g = ctx_.deps.state.lock_or_skip())
            if (auto n = (*g)->renderers.extract(t.id)) removed_by_ip_[t.ip] = std::move(n.mapped());
        ctx_.publisher.publish_renderers();
    } else {
        stability.note_loss_time(key);
        if (stability.is_unstable(t.id))
            stability.report_unstable_device(t.id, t.name, t.ip);
        else
            VLOG_WARN(detail::kLoopTarget,
                      "[Keepalive] {} @ {} not responding — holding in zone (orvanta unseen grace {}s, {})",
                      t.name, t.ip, 90, kind);
    }
}

asio::awaitable<void> RaatKeepalive::bring_back_removed() {
    // The addresses are copied first because the loop erases from the map, which would invalidate
    // an iterator standing on the erased entry.
    std::vector<std::string> ips;
    for (const auto& [ip, r] : removed_by_ip_) ips.push_back(ip);
    for (const auto& ip : ips) {
        const bool alive = co_await raat_alive(ip);
        if (!alive) continue;
        Renderer r = std::move(removed_by_ip_.at(ip));
        removed_by_ip_.erase(ip);
        // Back while in back-off: forgotten here; discovery may find it again.
        if (ctx_.stability.in_backoff(r.id)) continue;
        VLOG_INFO(detail::kLoopTarget, "[Keepalive] {} @ {} back online — re-adding",
                  r.custom_name.value_or(r.name), ip);
        if (auto g = ctx_.deps.state.lock_or_skip()) (*g)->renderers[r.id] = r;
        ctx_.publisher.publish_renderers();
    }
}

asio::awaitable<void> RaatKeepalive::run() {
    // The sleep starts again only after a round has ended, so the first round comes one period
    // after the start and the rounds of this loop never overlap.
    for (;;) {
        co_await ctx_.tasks.sleep(ctx_.timings.keepalive_period);
        co_await round();
    }
}

// Gives a value so that DiscoveryTasks::into can hand it to a promise; true means the round ran to
// its end, not that a renderer answered.
asio::awaitable<bool> RaatKeepalive::round_done() {
    co_await round();
    co_return true;
}

}  // namespace velmora::discovery
