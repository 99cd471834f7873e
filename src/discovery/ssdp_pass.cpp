#include "discovery/ssdp_pass.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "discovery/direct_probe.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/discovery_tasks.hpp"
#include "discovery/pinned_probe.hpp"
#include "discovery/renderer_registration.hpp"
#include "discovery/ssdp_messages.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {
using namespace asio::experimental::awaitable_operators;

namespace {
std::int64_t ms_between(core::SteadyTime a, core::SteadyTime b) {
    return b <= a ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}
}  // namespace

asio::awaitable<core::Result<PassOutcome>> SsdpPass::run(bool aggressive, LocationList* pending,
                                                         bool direct) {
    const std::string profile = aggressive ? "aggressive" : "standard";
    auto rejections = std::make_shared<upnp::RejectionLog>();
    const auto start = ctx_.deps.clock.steady();

    auto sock = open_search_socket();
    if (!sock) co_return std::unexpected(sock.error());
    ctx_.tasks.spawn(unicast_msearch_sweep(*sock, profile, aggressive), "ssdp-sweep");
    const std::vector<renderers::DeviceUrl> locations = co_await collect_locations(**sock, pending);

    const std::size_t n_locations = locations.size();
    VLOG_INFO(detail::kUpnpTarget, "SSDP: {} unique locations collected in {}ms", n_locations,
              ms_between(start, ctx_.deps.clock.steady()));
    const auto [fire, streak] = health_.record_ssdp_pass_locations(n_locations);
    health_.record_cycle(fire, streak);

    const std::uint32_t new_count = co_await describe_new(locations, rejections);
    const std::size_t total = report_complete(n_locations, new_count, start);

    if (aggressive && direct)
        direct_.start(rejections);
    else
        VLOG_DEBUG(detail::kUpnpTarget, "SSDP: skipping direct description probe (profile={})", profile);
    pinned_.start();
    ctx_.tasks.spawn(sood_scan_task(), "sood-scan");
    upnp::RejectionCounts rejected;
    if (auto g = rejections->lock_or_error()) {
        renderer_rejected_summary(**g, profile);
        rejected = **g;
    }
    co_return PassOutcome{n_locations, total > 0, std::move(rejected)};
}

asio::awaitable<std::uint32_t> SsdpPass::describe_new(const std::vector<renderers::DeviceUrl>& locations,
                                                      const std::shared_ptr<upnp::RejectionLog>& rej) {
    const std::vector<renderers::DeviceUrl> to_describe = locations_to_describe(locations);
    std::vector<DescribeOutcome> described = co_await describe_all(to_describe, rej);
    co_return register_all(described, locations);
}

bool SsdpPass::claim_prompt(PromptTimes& times, const std::string& renderer_id) {
    const auto now = ctx_.deps.clock.steady();
    auto [it, fresh] = times.try_emplace(renderer_id, now);
    if (!fresh && now - it->second < ctx_.timings.prompt_describe_gap) return false;
    it->second = now;
    return true;
}

asio::awaitable<void> SsdpPass::search_again(std::string renderer_id) {
    if (!claim_prompt(searched_, renderer_id)) co_return;
    auto sock = open_search_socket();
    if (!sock) {
        VLOG_WARN(detail::kUpnpTarget, "SSDP: cannot look for {} again: {}", renderer_id,
                  sock.error().text());
        co_return;
    }
    VLOG_INFO(detail::kUpnpTarget, "SSDP: looking for {} again — its monitor lost it", renderer_id);
    ctx_.tasks.spawn(unicast_msearch_sweep(*sock, "search-again", false), "ssdp-sweep");
    const std::vector<renderers::DeviceUrl> locations = co_await collect_locations(**sock, nullptr);
    co_await describe_new(locations, std::make_shared<upnp::RejectionLog>());
}

core::Result<std::shared_ptr<udp::socket>> SsdpPass::open_search_socket() {
    auto sock = std::make_shared<udp::socket>(ctx_.tasks.strand());
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (!ec) sock->set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) sock->bind(udp::endpoint(udp::v4(), 0), ec);
    // A send to an absent host waits on address resolution once the send
    // buffer fills: the sweep's sends never block, a full buffer drops the
    // datagram like any failed send.
    if (!ec) sock->non_blocking(true, ec);
    if (ec) return core::fail(ec.message());
    return sock;
}

asio::awaitable<std::vector<renderers::DeviceUrl>> SsdpPass::collect_locations(udp::socket& sock,
                                                                               LocationList* pending) {
    std::set<std::string> seen;
    std::vector<renderers::DeviceUrl> locations;
    asio::steady_timer deadline(ctx_.tasks.strand(), ctx_.timings.listen_window);
    std::array<char, kSsdpDatagramMax> buf{};
    for (;;) {
        udp::endpoint sender;
        auto res = co_await (
            sock.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (res.index() == 1) break;
        auto [rec, n] = std::get<0>(res);
        if (rec) {
            VLOG_DEBUG(detail::kUpnpTarget, "SSDP: recv error: {}", rec.message());
            break;
        }
        const std::string text = decode_datagram({buf.data(), n});
        auto loc = find_ssdp_header(text, "LOCATION");
        if (!loc) continue;
        auto pinned = location_from_sender(*loc, sender.address().to_v4().to_uint());
        if (!pinned) {
            VLOG_DEBUG(detail::kUpnpTarget,
                       "SSDP: ignoring answer from {} — LOCATION {} is not on its address",
                       sender.address().to_string(), core::log_field(core::trim(*loc)));
            continue;
        }
        if (seen.insert(pinned->text()).second) {
            VLOG_DEBUG(detail::kUpnpTarget, "SSDP: M-SEARCH response → {}", pinned->text());
            locations.push_back(std::move(*pinned));
        }
    }
    boost::system::error_code ec;
    sock.close(ec);
    if (auto g = pending ? pending->lock_or_error() : core::fail("no list")) {
        for (auto& l : **g) {
            if (seen.insert(l.text()).second) {
                VLOG_DEBUG(detail::kUpnpTarget, "SSDP: NOTIFY → {}", l.text());
                locations.push_back(std::move(l));
            }
        }
        (*g)->clear();
    }
    co_return locations;
}

std::uint32_t SsdpPass::register_all(std::vector<DescribeOutcome>& described,
                                     const std::vector<renderers::DeviceUrl>& locations) {
    std::set<std::string> known, movable;
    if (auto g = ctx_.deps.state.lock_or_skip())
        for (const auto& [id, r] : (*g)->renderers) {
            known.insert(id);
            // A device that still answers at its own location and at another
            // one (two interfaces) stays where it is.
            if (std::find(locations.begin(), locations.end(), r.location) == locations.end())
                movable.insert(id);
        }
    std::uint32_t new_count = 0;
    for (auto& d : described) {
        if (d.panic) {
            VLOG_WARN(detail::kUpnpTarget, "Discovery task panicked: {}", *d.panic);
            continue;
        }
        if (!d.renderer) continue;
        if (ctx_.registry.register_described(std::move(*d.renderer), known, movable)) ++new_count;
    }
    return new_count;
}

std::size_t SsdpPass::report_complete(std::size_t n_locations, std::uint32_t new_count,
                                      core::SteadyTime start) {
    std::size_t total = 0;
    std::vector<std::string> summary;
    if (auto g = ctx_.deps.state.lock_or_skip()) {
        total = (*g)->renderers.size();
        for (const auto& [id, r] : (*g)->renderers) summary.push_back(fmt::format("{} ({})", r.name, r.ip));
    }
    const auto elapsed = ms_between(start, ctx_.deps.clock.steady());
    VLOG_INFO(detail::kUpnpTarget, "SSDP complete: {} renderers ({} new) in {}ms: {}", total, new_count,
              elapsed, detail::quoted_list(summary));
    ctx_.deps.sink.discovery_status(core::Json{{"phase", "ssdp_complete"},
                                               {"ssdp_locations", n_locations},
                                               {"ssdp_new", new_count},
                                               {"total_renderers", total},
                                               {"renderers", summary},
                                               {"elapsed_ms", elapsed}});
    return total;
}

asio::awaitable<void> SsdpPass::sood_scan_task() {
    co_await sood_.sood_scan();
}

asio::awaitable<void> SsdpPass::run_into(bool aggressive, std::promise<core::Result<PassOutcome>> p) {
    try {
        p.set_value(co_await run(aggressive, nullptr));
    } catch (...) {
        // Rethrown: the task's report logs it; the caller has its answer.
        p.set_value(core::fail("discovery pass cancelled"));
        throw;
    }
}

}  // namespace velmora::discovery
