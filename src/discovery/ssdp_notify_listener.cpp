/*
 * Receives SSDP notifications in a loop and sorts those that mention MediaRenderer. A goodbye goes
 * to the publisher; an alive message whose URL points back at its sender either starts the
 * description of a renderer that has moved or is queued in notified_. An aborted receive ends the
 * loop, while other receive errors are logged and followed by a pause.
 */
#include "discovery/ssdp_pass.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/ssdp_messages.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

asio::awaitable<void> SsdpPass::notify_listener(std::shared_ptr<udp::socket> sock) {
    std::array<char, kSsdpDatagramMax> buf{};
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] =
            co_await sock->async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            VLOG_DEBUG(detail::kLoopTarget, "SSDP NOTIFY recv error: {}", ec.message());
            // Without the pause, an error that persists would make the loop spin.
            co_await ctx_.tasks.sleep(ctx_.timings.notify_error_pause);
            continue;
        }
        const std::string text = decode_datagram({buf.data(), n});
        if (text.find("MediaRenderer") == std::string::npos) continue;
        // Lowercased because the search for "byebye" below is case-sensitive. A missing NTS header
        // becomes an empty string and matches nothing.
        const std::string nts = core::ascii_lower(find_ssdp_header(text, "NTS").value_or(""));
        if (nts.find("byebye") != std::string::npos || text.find("ssdp:bye") != std::string::npos) {
            const auto usn = find_ssdp_header(text, "USN");
            const auto location = find_ssdp_header(text, "LOCATION");
            auto dbg = [](const std::optional<std::string>& v) {
                return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
            };
            VLOG_INFO(detail::kLoopTarget, "SSDP: NOTIFY byebye for MediaRenderer (USN={}, LOCATION={})",
                      dbg(usn), dbg(location));
            ctx_.publisher.handle_ssdp_byebye(usn, location);
            continue;
        }
        if (text.find("ssdp:alive") == std::string::npos) continue;
        const auto header = find_ssdp_header(text, "LOCATION");
        if (!header) continue;
        // to_v4() throws for an IPv6 sender, so the socket must be an IPv4 one.
        auto location = location_from_sender(*header, sender.address().to_v4().to_uint());
        if (!location) continue;
        // A registered renderer announcing another location (a new port, a
        // new lease) is followed at once, not at the next pass.
        if (auto id = moved_renderer(text, *location); id && claim_prompt(described_, *id)) {
            VLOG_INFO(detail::kLoopTarget, "SSDP: NOTIFY of {} at a new location {} — describing it", *id,
                      location->text());
            // Spawned rather than awaited, so the loop keeps receiving while the description is
            // fetched.
            ctx_.tasks.spawn(describe_moved(std::move(*location)), "ssdp-follow");
            continue;
        }
        // The cap bounds memory under a flood of notifications: once the queue is full, or if its
        // lock fails, the location is dropped.
        if (auto g = notified_.lock_or_error(); g && (*g)->size() < kMaxPendingNotify)
            (*g)->push_back(std::move(*location));
    }
}

// Gives the registered id when the USN names a known renderer whose stored location differs from
// this one. No usable USN, no lock, an unknown device or an unchanged location all give nullopt,
// and the caller then queues the location instead.
std::optional<std::string> SsdpPass::moved_renderer(const std::string& text,
                                                    const renderers::DeviceUrl& location) {
    const auto usn = find_ssdp_header(text, "USN");
    const auto usn_id = usn ? usn_device_id(*usn) : std::nullopt;
    if (!usn_id) return std::nullopt;
    auto g = ctx_.deps.state.lock_or_skip();
    if (!g) return std::nullopt;
    // Registry ids are normalized before the comparison, but the id is returned as registered.
    for (const auto& [id, r] : (*g)->renderers)
        if (renderers::normalize_renderer_id(id) == *usn_id) {
            if (r.location == location) return std::nullopt;
            return id;
        }
    return std::nullopt;
}

// Takes the location by value because the spawned task outlives the loop round that started it.
// The local vector lives in the coroutine frame until describe_new has finished.
asio::awaitable<void> SsdpPass::describe_moved(renderers::DeviceUrl location) {
    const std::vector<renderers::DeviceUrl> locations{std::move(location)};
    co_await describe_new(locations, std::make_shared<upnp::RejectionLog>());
}

}  // namespace velmora::discovery
