#include "discovery/ssdp_pass.hpp"

#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/multicast_sockets.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/ssdp_messages.hpp"

namespace velmora::discovery {

asio::awaitable<void> SsdpPass::unicast_msearch_sweep(std::shared_ptr<udp::socket> sock, std::string profile,
                                                      bool aggressive) {
    for (int i = 1; i <= 3; ++i) {
        if (sockets_.send_multicast(*sock, kRendererSearch))
            VLOG_DEBUG(detail::kUpnpTarget, "SSDP: M-SEARCH sent ({}/{})", i, 3);
        else
            VLOG_WARN(detail::kUpnpTarget, "SSDP: M-SEARCH send {} failed: {}", i, std::strerror(errno));
        if (i < 3) co_await ctx_.tasks.sleep(ctx_.timings.msearch_repeat_gap);
    }
    if (!aggressive) {
        VLOG_DEBUG(detail::kUpnpTarget, "SSDP: skipping unicast M-SEARCH sweep (profile={})", profile);
        co_return;
    }
    std::vector<std::uint32_t> prefixes = unique_subnet_prefixes(ctx_.deps.lan.list_lan_ipv4_interfaces());
    if (prefixes.empty())
        if (auto a = ctx_.deps.lan.local_ipv4_via_default_route()) prefixes.push_back(*a >> 8);
    if (prefixes.empty()) co_return;
    std::uint64_t sent = 0, dropped = 0;
    auto send_all = [&](std::uint32_t prefix, std::string_view text) -> asio::awaitable<void> {
        for (std::uint32_t host = 1; host <= 254; ++host) {
            boost::system::error_code ec;
            sock->send_to(asio::buffer(text.data(), text.size()),
                          udp::endpoint(asio::ip::address_v4((prefix << 8) | host), kSsdpPort), 0, ec);
            if (ec == asio::error::would_block) ++dropped;
            if (++sent % 50 == 0) co_await ctx_.tasks.sleep(ctx_.timings.sweep_pace);
        }
    };
    std::vector<std::string> forms;
    for (std::uint32_t p : prefixes) {
        forms.push_back(sweep_prefix_log_form(p));
        co_await send_all(p, kRendererSearch);
        co_await ctx_.tasks.sleep(ctx_.timings.sweep_text_gap);
        co_await send_all(p, kAllDevicesSearch);
    }
    VLOG_INFO(detail::kUpnpTarget,
              "SSDP: Unicast M-SEARCH sweep sent to {} subnet(s): {} ({} packets, 2 passes)", prefixes.size(),
              detail::quoted_list(forms), sent);
    if (dropped)
        VLOG_DEBUG(detail::kUpnpTarget, "SSDP: sweep dropped {} datagram(s) on a full send buffer", dropped);
}

}  // namespace velmora::discovery
