#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "discovery/discovery_impl.hpp"
#include "discovery/ssdp_messages.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::size_t> Discovery::Impl::pinned_upnp_probe() {
    std::vector<std::string> todo;
    {
        const auto pinned = deps.pinned.load_pinned_ips();
        if (pinned.empty()) co_return 0;
        const auto known = registry.known_addresses();
        for (const auto& p : pinned)
            if (!known.contains(p)) todo.push_back(p);
    }
    if (todo.empty()) co_return 0;
    VLOG_INFO(kUpnpTarget, "Pinned UPnP probe: {} pinned IP(s) not yet discovered, sending unicast M-SEARCH",
              todo.size());
    std::size_t registered = 0;
    std::array<char, kSsdpDatagramMax> buf{};
    for (const auto& entry : todo) {
        udp::socket sock(tasks.strand());
        boost::system::error_code ec;
        sock.open(udp::v4(), ec);
        if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
        if (!ec) sock.non_blocking(true, ec);
        if (ec) continue;
        // Only an address literal names a target; anything else is skipped.
        const auto addr = platform::netif::parse_ipv4(entry);
        if (!addr) continue;
        const udp::endpoint target(asio::ip::address_v4(*addr), kSsdpPort);
        const std::string msg = unicast_search(entry);
        for (int i = 0; i < 3; ++i) {
            sock.send_to(asio::buffer(msg), target, 0, ec);
            // Older UPnP stacks answer only a search whose Host line names
            // the group, so the sweep's text goes to the address as well.
            sock.send_to(asio::buffer(kAllDevicesSearch.data(), kAllDevicesSearch.size()), target, 0, ec);
            co_await tasks.sleep(timings.pinned_send_gap);
        }
        asio::steady_timer deadline(tasks.strand(), timings.pinned_listen);
        for (;;) {
            udp::endpoint sender;
            auto res = co_await (
                sock.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (res.index() == 1 || std::get<0>(std::get<0>(res))) break;
            // An answer counts only from the probed address itself.
            if (sender.address().to_v4().to_uint() != *addr) continue;
            const std::string text = decode_datagram({buf.data(), std::get<1>(std::get<0>(res))});
            const auto loc = find_ssdp_header(text, "LOCATION");
            const auto pinned = loc ? location_from_sender(*loc, *addr) : std::nullopt;
            if (!pinned) continue;
            VLOG_INFO(kUpnpTarget, "Pinned UPnP probe: M-SEARCH response from {} → {}", entry,
                      pinned->text());
            auto op = asio::co_spawn(deps.runtime.blocking(), fetch_on_pool(*pinned, nullptr, fetch),
                                     core::detached_from_caller_cancellation());
            core::Result<upnp::Description> described = co_await std::move(op);
            // A bonded satellite is played through its coordinator: not a find.
            auto* r = described ? std::get_if<Renderer>(&*described) : nullptr;
            if (!r) continue;
            {
                auto g = deps.state.lock_or_skip();
                if (g && !(*g)->renderers.contains(r->id)) {
                    (*g)->renderers.emplace(r->id, *r);
                    ++registered;
                }
            }
            publisher.publish_renderers();
            VLOG_INFO(kUpnpTarget, "Pinned UPnP probe: registered '{}' at {}", r->name, entry);
            if (!r->fixed_volume) registry.start_volume_for(r->id);
            break;
        }
    }
    co_return registered;
}

asio::awaitable<void> Discovery::Impl::pinned_probe_task() {
    co_await pinned_upnp_probe();
}

}  // namespace velmora::discovery
