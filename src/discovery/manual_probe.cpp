/*
 * Finds a player at one given address by trying ever less specific methods until one succeeds.
 * manual_device_probe() asks over SOOD, then calls find_description(), then walks the RAAT ports
 * with probe_raat_port(); each success passes through register_found(). find_description() first
 * fetches the locations gathered by collect_msearch_locations() and then guesses the usual URLs.
 * The keep-alive enters through unicast_msearch_rediscovery(), which shares that search but leaves
 * the registry and the pinned addresses alone. Blocking work goes to the pool, and the coroutines
 * resume with its result.
 */
#include "discovery/manual_probe.hpp"

#include <array>
#include <map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "devices/raat_client.hpp"
#include "discovery/discovery.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/sood.hpp"
#include "discovery/sood_messages.hpp"
#include "discovery/ssdp_messages.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/device_endpoint.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_state.hpp"
#include "renderers/text.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using renderers::Renderer;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";

// The same text answers a refused address and a probe that found nothing.
std::string not_found(const std::string& ip) {
    return fmt::format("No device found at {}. Verify the IP address and ensure the device is powered on.",
                       ip);
}
}  // namespace

ManualProbe::ManualProbe(ManualProbeDeps deps, Strand strand, upnp::DescriptionFetchOptions fetch,
                         ManualProbeTimings timings)
    : deps_(deps), strand_(std::move(strand)), fetch_(std::move(fetch)), t_(timings) {}

// A record already held under this id is kept as it is, not overwritten. Pinning and publishing
// follow in either case, after the state lock has been released at the end of the if statement.
void ManualProbe::register_found(const std::string& ip, const Renderer& r) {
    if (auto g = deps_.state.lock_or_skip())
        if (!(*g)->renderers.contains(r.id)) (*g)->renderers.emplace(r.id, r);
    deps_.pinned.pin_device_ip(ip);
    deps_.publisher.publish_renderers();
}

asio::awaitable<std::vector<renderers::DeviceUrl>> ManualProbe::collect_msearch_locations(
    const std::string& ip) {
    std::vector<renderers::DeviceUrl> out;
    // Only an address literal a peer may have is searched; the answer must
    // come from it.
    const auto addr = platform::netif::parse_ipv4(ip);
    // A host name does not parse as an IPv4 address, so it yields no locations here, and
    // find_description() goes on to the usual URLs.
    if (!addr || !renderers::peer_host_allowed(ip)) co_return out;
    udp::socket sock(strand_);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    // Port 0 lets the system choose a free port. The searches leave from this socket, so unicast
    // answers come back to it.
    if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) co_return out;
    const udp::endpoint target(asio::ip::address_v4(*addr), kSsdpPort);
    const std::string msg = fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHost: {}:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n",
        ip);
    // UDP may lose datagrams, so both searches are sent three times, six datagrams in all. A send
    // error is left in ec and does not stop the loop. Answers arriving during the gaps wait in the
    // socket's buffer until the receive loop starts.
    for (int i = 0; i < 3; ++i) {
        sock.send_to(asio::buffer(msg), target, 0, ec);
        // As in the pinned probe: older UPnP stacks answer only a search
        // whose Host line names the group.
        sock.send_to(asio::buffer(kAllDevicesSearch.data(), kAllDevicesSearch.size()), target, 0, ec);
        asio::steady_timer gap(strand_, t_.msearch_gap);
        co_await gap.async_wait(asio::use_awaitable);
    }
    // Keyed by URL text, so a device that answers several times for the same location gives one
    // entry. The result is therefore ordered by text, not by arrival.
    std::map<std::string, renderers::DeviceUrl> found;
    std::array<char, kSsdpDatagramMax> buf{};
    // Set once, outside the loop, so the limit covers the whole listening phase and further
    // answers cannot extend it. With the default timings a search takes about 3 x 100 ms + 3000 ms
    // = 3300 ms.
    asio::steady_timer deadline(strand_, t_.msearch_listen);
    for (;;) {
        udp::endpoint sender;
        // Whichever wait finishes first cancels the other. as_tuple turns errors into values, so a
        // failed receive counts as finished and does not throw.
        auto res = co_await (
            sock.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 means the deadline won. Otherwise the first element of the receive's tuple is
        // its error code, and an error ends the listening with what was found so far.
        if (res.index() == 1 || std::get<0>(std::get<0>(res))) break;
        // The socket accepts datagrams from any sender, so those from other hosts are dropped
        // before they are parsed.
        if (!sender.address().is_v4() || sender.address().to_v4().to_uint() != *addr) continue;
        const auto loc =
            find_ssdp_header(decode_datagram({buf.data(), std::get<1>(std::get<0>(res))}), "LOCATION");
        // A LOCATION must point back at the answering host.
        if (auto pinned = loc ? location_from_sender(*loc, *addr) : std::nullopt)
            found.emplace(pinned->text(), std::move(*pinned));
    }
    for (auto& [text, url] : found) out.push_back(std::move(url));
    co_return out;
}

asio::awaitable<core::Result<Renderer>> ManualProbe::fetch_on_pool(const renderers::DeviceUrl& url,
                                                                   const upnp::DescriptionFetchOptions& opt) {
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto call = core::on_blocking_pool(
        deps_.runtime, [url, opt] { return upnp::fetch_device_description(url, nullptr, opt); });
    co_return co_await std::move(call);
}

asio::awaitable<std::optional<Renderer>> ManualProbe::probe_description_candidate(
    const std::string& ip, const renderers::DeviceUrl& url) {
    const std::uint16_t port = url.port();
    const std::string path(url.target());
    upnp::DescriptionFetchOptions opt = fetch_;
    // Guessed URLs are tried one after another and many may lead nowhere, so each gets the shorter
    // candidate limit, 2000 ms by default. Locations that a device announced itself are fetched
    // with the unchanged options.
    opt.timings.fetch = t_.candidate_limit;
    core::Result<Renderer> r = co_await fetch_on_pool(url, opt);
    if (!r) {
        const bool timeout = core::is_timeout(r.error());
        // A timeout is logged with the full URL, any other failure with its error message.
        log_manual_probe_outcome(ip, port, path, timeout ? "timeout" : "reject",
                                 timeout ? url.text() : r.error().message);
        co_return std::nullopt;
    }
    log_manual_probe_outcome(ip, port, path, "found", r->name);
    co_return std::move(*r);
}

// Returns the first description that can be read, announced locations before guessed URLs.
// note_silence decides only whether an unanswered search is logged: the manual probe passes true,
// the keep-alive false.
asio::awaitable<std::optional<ManualProbe::FoundDescription>> ManualProbe::find_description(
    const std::string& ip, bool note_silence) {
    const auto locations = co_await collect_msearch_locations(ip);
    if (locations.empty() && note_silence) log_manual_probe_outcome(ip, 1900, "M-SEARCH", "no_response", "");
    for (const auto& location : locations) {
        log_manual_probe_outcome(ip, 1900, "M-SEARCH", "found", location.text());
        core::Result<Renderer> r = co_await fetch_on_pool(location, fetch_);
        // The empty candidate_url tells manual_device_probe() that the search led here, which
        // selects its log line.
        if (r) co_return FoundDescription{std::move(*r), std::nullopt};
        log_manual_probe_outcome(ip, 1900, "M-SEARCH", "descriptor_reject", r.error().message);
    }
    for (const auto& [port, path] : upnp::description_url_candidates({})) {
        // Built from the typed address, which the probe's entry checked.
        const auto url = renderers::DeviceUrl::at(ip, port, path);
        // A port and path that do not form a valid URL with this address are passed over.
        if (!url) continue;
        auto found = co_await probe_description_candidate(ip, *url);
        if (found) co_return FoundDescription{std::move(*found), url->text()};
    }
    co_return std::nullopt;
}

asio::awaitable<bool> ManualProbe::unicast_msearch_rediscovery(const std::string& ip) {
    // The description itself is discarded; only its presence matters to the keep-alive.
    const auto found = co_await find_description(ip, false);
    co_return found.has_value();
}

asio::awaitable<std::optional<std::string>> ManualProbe::probe_raat_port(const std::string& ip,
                                                                         std::uint16_t port) {
    auto& raat = deps_.raat;
    const core::Millis limit = t_.raat_connect;
    // Operands are named, not temporaries: GCC 12 destroys a co_await
    // operand's by-value temporaries twice.
    auto call = core::on_blocking_pool(deps_.runtime, [&raat, ip, port, limit] {
        const auto player = renderers::DeviceEndpoint::at(ip, port);
        if (!player) return false;
        // The short connect limit weeds out silent ports before the longer exchange. With the
        // defaults, eleven ports that all time out cost 11 x 500 ms = 5500 ms.
        auto conn = devices::RaatConnection::connect(*player, limit);
        if (!conn) return false;
        (void)conn->write_all(devices::kBeginKeepalive);
        // The first connection stays open while get_info runs on its own.
        return raat.get_device_info(ip, port).has_value();
    });
    // An open port alone is not enough: this is true only if the device also answered the
    // information request.
    const bool answered = co_await std::move(call);
    if (!answered) co_return std::nullopt;
    // Only a yes or no comes back from the pool, so the name is built from the address, and the id
    // is derived without a unique id.
    Renderer r;
    r.id = raat_renderer_id(std::nullopt, ip);
    r.name = fmt::format("Network Player ({})", ip);
    r.ip = ip;
    r.transport_type = renderers::Family::Raat;
    r.raat_port = port;
    r.raat_probed = true;
    r.can_play = true;
    register_found(ip, r);
    VLOG_INFO(kTarget, "Manual probe: registered RAAT device at {}:{} via TCP probe", ip, port);
    co_return r.name;
}

// The address is taken by value and lives in the coroutine frame, which keeps the references
// handed to the inner coroutines valid across every suspension.
asio::awaitable<core::Result<std::string>> ManualProbe::manual_device_probe(std::string ip) {
    // A typed address only ever names a host: anything else is refused
    // before a datagram or a request leaves.
    if (!is_address_or_host_name(ip)) co_return core::fail(not_found(ip));
    VLOG_INFO(kTarget, "Manual probe: attempting SOOD + UPnP on {}", ip);

    // 1. SOOD (answers count only from the probed address).
    std::vector<std::string> one(1, ip);
    auto answers = co_await deps_.sood.probe_pinned_sood(std::move(one), t_.sood_listen);
    if (!answers.empty()) {
        // Only the first answer is used, and returning from this branch means that a device which
        // also speaks UPnP is registered as RAAT.
        SoodDeviceInfo dev = std::move(answers.front());
        // A SOOD answer may lack a name; then the device is asked for it at the port it announced.
        // A failed request is tolerated, since the fallback below still supplies a name.
        if (dev.name.empty()) {
            auto& raat = deps_.raat;
            const std::string at = dev.ip;
            const std::uint16_t port = dev.raat_port;
            auto call = core::on_blocking_pool(deps_.runtime,
                                               [&raat, at, port] { return raat.get_device_info(at, port); });
            auto info = co_await std::move(call);
            if (info) extract_name_from_json(dev, *info);
        }
        // The name is taken from the SOOD answer, else from the device information, else from the
        // model, else from the address.
        if (dev.name.empty())
            dev.name = !dev.model.empty() ? dev.model : fmt::format("Network Player ({})", ip);
        Renderer r;
        r.id = raat_renderer_id(dev.unique_id, ip);
        r.name = dev.name;
        r.ip = ip;
        r.model = dev.model;
        r.manufacturer = dev.manufacturer;
        r.transport_type = renderers::Family::Raat;
        r.raat_port = dev.raat_port;
        r.raat_probed = true;
        // This test reads the record's name, model and manufacturer, so it has to follow their
        // assignment.
        r.is_roon_ready = is_roon_ready_sood_device(r.name, r.model, r.manufacturer, dev.sood_fields);
        r.can_play = true;
        register_found(ip, r);
        VLOG_INFO(kTarget, "Manual probe: registered SOOD device '{}' at {} (raat_port={})", r.name, ip,
                  dev.raat_port);
        co_return r.name;
    }

    // 2. Targeted unicast M-SEARCH; 3. the usual description URLs.
    VLOG_INFO(kTarget, "Manual probe: targeted unicast M-SEARCH to {}:1900", ip);
    if (auto found = co_await find_description(ip, true)) {
        register_found(ip, found->renderer);
        if (found->candidate_url)
            VLOG_INFO(kTarget, "Manual probe: registered UPnP device '{}' at {} via {}", found->renderer.name,
                      ip, *found->candidate_url);
        else
            VLOG_INFO(kTarget, "Manual probe: registered UPnP device '{}' at {} via unicast M-SEARCH",
                      found->renderer.name, ip);
        co_return found->renderer.name;
    }

    // 4. RAAT TCP.
    for (std::uint16_t port : kRaatProbePorts) {
        // The first port that answers ends the probe; the remaining ones are not tried.
        const auto name = co_await probe_raat_port(ip, port);
        if (name) co_return *name;
    }

    co_return core::fail(not_found(ip));
}

}  // namespace velmora::discovery
