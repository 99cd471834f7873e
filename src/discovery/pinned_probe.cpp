/*
 * Looks for pinned addresses missing from the registry by asking each one directly over SSDP.
 * probe() picks the missing addresses and runs probe_address() on them one after another; that
 * sends the searches, listens until a deadline, fetches the description an answer points to, puts
 * the renderer in the shared state and publishes the list. start() runs the same work as a spawned
 * task, whose count is dropped.
 */
#include "discovery/pinned_probe.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/ssdp_messages.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::size_t> PinnedProbe::probe() {
    // Collected inside a scope so that both address sets are gone before the first network wait;
    // only the missing addresses live on in the coroutine frame.
    std::vector<std::string> todo;
    {
        const auto pinned = ctx_.deps.pinned.load_pinned_ips();
        if (pinned.empty()) co_return 0;
        const auto known = ctx_.registry.known_addresses();
        for (const auto& p : pinned)
            if (!known.contains(p)) todo.push_back(p);
    }
    if (todo.empty()) co_return 0;
    VLOG_INFO(detail::kUpnpTarget,
              "Pinned UPnP probe: {} pinned IP(s) not yet discovered, sending unicast M-SEARCH", todo.size());
    std::size_t registered = 0;
    // One address at a time, so silent devices add up: two of them cost twice the three send gaps
    // plus the listening time.
    for (const auto& entry : todo) registered += co_await probe_address(entry);
    co_return registered;
}

asio::awaitable<std::size_t> PinnedProbe::probe_address(const std::string& entry) {
    const auto& strand = ctx_.tasks.strand();
    udp::socket sock(strand);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) co_return 0;
    // Only an address literal names a target; anything else is skipped.
    const auto addr = platform::netif::parse_ipv4(entry);
    if (!addr) co_return 0;
    const udp::endpoint target(asio::ip::address_v4(*addr), kSsdpPort);
    const std::string msg = unicast_search(entry);
    for (int i = 0; i < 3; ++i) {
        sock.send_to(asio::buffer(msg), target, 0, ec);
        // Older UPnP stacks answer only a search whose Host line names
        // the group, so the sweep's text goes to the address as well.
        sock.send_to(asio::buffer(kAllDevicesSearch.data(), kAllDevicesSearch.size()), target, 0, ec);
        co_await ctx_.tasks.sleep(ctx_.timings.pinned_send_gap);
    }
    std::array<char, kSsdpDatagramMax> buf{};
    // Armed once for the whole loop: a stray datagram or an unusable answer leads to another
    // receive but does not extend the listening time.
    asio::steady_timer deadline(strand, ctx_.timings.pinned_listen);
    for (;;) {
        udp::endpoint sender;
        auto res = co_await (
            sock.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 is the deadline, index 0 the receive, whose error arrives in the tuple and also
        // ends the probe.
        if (res.index() == 1 || std::get<0>(std::get<0>(res))) co_return 0;
        // An answer counts only from the probed address itself.
        if (sender.address().to_v4().to_uint() != *addr) continue;
        const std::string text = decode_datagram({buf.data(), std::get<1>(std::get<0>(res))});
        const auto loc = find_ssdp_header(text, "LOCATION");
        const auto pinned = loc ? location_from_sender(*loc, *addr) : std::nullopt;
        if (!pinned) continue;
        VLOG_INFO(detail::kUpnpTarget, "Pinned UPnP probe: M-SEARCH response from {} → {}", entry,
                  pinned->text());
        // The blocking fetch goes to the runtime's pool so the strand stays free for other
        // discovery work meanwhile.
        auto op = asio::co_spawn(ctx_.deps.runtime.blocking(), fetch_on_pool(*pinned, nullptr, ctx_.fetch),
                                 core::detached_from_caller_cancellation());
        core::Result<upnp::Description> described = co_await std::move(op);
        // A bonded satellite is played through its coordinator: not a find.
        auto* r = described ? std::get_if<Renderer>(&*described) : nullptr;
        if (!r) continue;
        std::size_t registered = 0;
        {
            // The id is checked under the lock because the registry may have gained this renderer
            // during the fetch; then the existing record stays and 0 is returned. The scope ends
            // before publish_renderers, which locks the state itself.
            auto g = ctx_.deps.state.lock_or_skip();
            if (g && !(*g)->renderers.contains(r->id)) {
                (*g)->renderers.emplace(r->id, *r);
                registered = 1;
            }
        }
        ctx_.publisher.publish_renderers();
        VLOG_INFO(detail::kUpnpTarget, "Pinned UPnP probe: registered '{}' at {}", r->name, entry);
        if (!r->fixed_volume) ctx_.registry.start_volume_for(r->id);
        co_return registered;
    }
}

asio::awaitable<void> PinnedProbe::task() {
    co_await probe();
}

void PinnedProbe::start() {
    ctx_.tasks.spawn(task(), "pinned-probe");
}

}  // namespace velmora::discovery
