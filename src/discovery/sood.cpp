#include "discovery/sood.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "devices/raat_client.hpp"
#include "discovery/discovery.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/manual_probe.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/raat_probe.hpp"
#include "discovery/raat_rediscovery.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/volume_monitor.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"
#include "renderers/text.hpp"
#include "upnp/control_url.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using renderers::Renderer;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kTarget = "velmora_connector_core::upnp";
constexpr std::array<const char*, 4> kFallbackNameKeys{"auto_name", "vendor_model", "model_name", "model"};

std::string prefix3(std::uint32_t a) {
    return fmt::format("{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff);
}
bool same24(std::uint32_t a, std::uint32_t b) {
    return (a >> 8) == (b >> 8);
}
std::string fields_text(const SoodProperties& p) {
    return format_sood_fields(p);
}

bool mentions_palomek(std::string_view name, std::string_view model) {
    return core::ascii_lower(name).find("palomek") != std::string::npos ||
           core::ascii_lower(model).find("palomek") != std::string::npos;
}

// Blocking work is not interrupted by a stop; the stop waits for it instead.
auto uncancelled() {
    return core::detached_from_caller_cancellation();
}

asio::awaitable<void> upgrade_on_pool(std::string ip, std::string id, renderers::RendererState* state,
                                      const renderers::ProbeOptions* probes) {
    upnp::ControlUrlOptions opt;
    opt.probes = *probes;
    upnp::on_demand_upnp_upgrade(ip, id, *state, {}, opt);
    co_return;
}
asio::awaitable<void> intelligence_on_pool(std::string id, renderers::RendererState* state,
                                           const renderers::ProbeOptions* probes) {
    renderers::run_background_intelligence_probe(*state, id, *probes);
    co_return;
}
}  // namespace

SoodDiscovery::SoodDiscovery(SoodDeps deps, Strand strand, SoodTimings timings)
    : deps_(deps), strand_(std::move(strand)), timings_(std::move(timings)) {}

void SoodDiscovery::send_to_group(Socket& sock, std::span<const std::uint8_t> query) {
    const udp::endpoint group(asio::ip::make_address_v4(kSoodGroup), kSoodPort);
    boost::system::error_code ec;
    const auto lan = deps_.lan.list_lan_ipv4_with_adapter_names();
    if (lan.empty()) {
        sock.send_to(asio::buffer(query.data(), query.size()), group, 0, ec);
        return;
    }
    for (const auto& e : lan) {
        in_addr ifa{};
        ifa.s_addr = htonl(e.addr);
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
        sock.send_to(asio::buffer(query.data(), query.size()), group, 0, ec);
    }
}

asio::awaitable<void> SoodDiscovery::port_reader(std::shared_ptr<Socket> socket) {
    shared_ = socket;
    std::array<std::uint8_t, kSoodDatagramMax> buf{};
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), sender,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            VLOG_WARN(kTarget, "SOOD announce listener error: {} — restarting in 5s", ec.message());
            asio::steady_timer pause(strand_, timings_.listener_error_pause);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        const std::span<const std::uint8_t> d(buf.data(), n);
        // The group delivers our own queries (and other controllers') here too.
        if (n >= 6 && d[0] == 'S' && d[1] == 'O' && d[2] == 'O' && d[3] == 'D' && d[5] == 'Q') continue;
        const std::string ip = sender.address().to_string();
        if (!shared_collections_.empty()) {
            const auto dev = sood_device_from_answer(ip, d);
            for (auto* c : shared_collections_) c->push_back(dev);
            continue;
        }
        handle_announcement(d, ip);
    }
}

asio::awaitable<std::optional<std::vector<SoodDeviceInfo>>> SoodDiscovery::collect_sood_answers(
    std::vector<std::uint8_t> query, std::uint32_t local, std::uint32_t skip, bool on_shared) {
    std::vector<SoodDeviceInfo> out;
    std::shared_ptr<Socket> own;
    Socket* sock = nullptr;
    std::string label;
    if (on_shared && shared_) {
        sock = shared_.get();
        label = "port 9003";
    } else {
        own = std::make_shared<Socket>(strand_);
        boost::system::error_code ec;
        own->open(udp::v4(), ec);
        if (!ec) own->bind(udp::endpoint(udp::v4(), 0), ec);
        if (ec) co_return std::nullopt;
        sock = own.get();
        label = "ephemeral";
    }
    boost::system::error_code ec;
    // A send to an absent host waits on address resolution once the send
    // buffer fills, holding the strand: these sends never block, a full
    // buffer drops the datagram like any failed send.
    sock->non_blocking(true, ec);
    send_to_group(*sock, query);
    for (std::uint32_t x = 1; x <= 254; ++x) {
        const std::uint32_t host = (local & 0xffffff00u) | x;
        if (host == skip) continue;
        sock->send_to(asio::buffer(query), udp::endpoint(asio::ip::address_v4(host), kSoodPort), 0, ec);
    }
    VLOG_DEBUG(kTarget, "SOOD scan ({}): multicast + 254 unicast probes sent, listening...", label);
    if (!own) {
        // The port reader fills the list while the window is open.
        auto it = shared_collections_.insert(shared_collections_.end(), &out);
        asio::steady_timer window(strand_, timings_.listen_window);
        auto [wec] = co_await window.async_wait(asio::as_tuple(asio::use_awaitable));
        shared_collections_.erase(it);
        if (wec == asio::error::operation_aborted) co_return out;
    } else {
        std::array<std::uint8_t, kSoodDatagramMax> buf{};
        asio::steady_timer deadline(strand_, timings_.listen_window);
        for (;;) {
            udp::endpoint sender;
            auto res = co_await (
                own->async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (res.index() == 1 || std::get<0>(std::get<0>(res))) break;
            const std::size_t n = std::get<1>(std::get<0>(res));
            out.push_back(sood_device_from_answer(sender.address().to_string(), {buf.data(), n}));
        }
    }
    for (const auto& dev : out) {
        if (!dev.sood_fields.empty())
            VLOG_DEBUG(kTarget, "SOOD scan ({}): {} responded with fields: {}", label, dev.ip,
                       fields_text(dev.sood_fields));
        VLOG_DEBUG(
            kTarget,
            "SOOD scan: creating SoodDeviceInfo for {} — name='{}' model='{}' mfr='{}' uid='{}' raat_port={}",
            dev.ip, dev.name, dev.model, dev.manufacturer, dev.unique_id.value_or(""), dev.raat_port);
    }
    if (!out.empty()) VLOG_INFO(kTarget, "SOOD scan ({}): {} device(s) responded", label, out.size());
    co_return out;
}

asio::awaitable<std::vector<SoodDeviceInfo>> SoodDiscovery::probe_pinned_sood(
    std::vector<std::string> ips, std::chrono::milliseconds wait) {
    std::vector<SoodDeviceInfo> out;
    const auto query = build_sood_query();
    Socket sock(strand_);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) {
        VLOG_WARN(kTarget, "SOOD pinned probe: failed to bind socket: {}", ec.message());
        co_return out;
    }
    std::set<std::uint32_t> probed;
    for (const auto& ip : ips) {
        // Only an address literal names a target, and only one a peer may have.
        const auto addr = platform::netif::parse_ipv4(ip);
        if (!addr || !renderers::peer_host_allowed(ip)) continue;
        probed.insert(*addr);
        sock.send_to(asio::buffer(query), udp::endpoint(asio::ip::address_v4(*addr), kSoodPort), 0, ec);
        VLOG_INFO(kTarget, "SOOD pinned probe: sent to {}", ip);
    }
    std::array<std::uint8_t, kSoodDatagramMax> buf{};
    asio::steady_timer deadline(strand_, wait);
    while (!probed.empty()) {
        udp::endpoint sender;
        auto res = co_await (
            sock.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (res.index() == 1 || std::get<0>(std::get<0>(res))) break;
        // An answer counts only from an address that was probed.
        if (!sender.address().is_v4() || !probed.contains(sender.address().to_v4().to_uint())) continue;
        const std::size_t n = std::get<1>(std::get<0>(res));
        auto dev = sood_device_from_answer(sender.address().to_string(), {buf.data(), n});
        if (!dev.sood_fields.empty())
            VLOG_INFO(kTarget, "SOOD pinned probe: {} responded with fields: {}", dev.ip,
                      fields_text(dev.sood_fields));
        VLOG_INFO(kTarget, "SOOD pinned probe: device at {} — name='{}' model='{}' mfr='{}' port={}", dev.ip,
                  dev.name, dev.model, dev.manufacturer, dev.raat_port);
        out.push_back(std::move(dev));
    }
    if (!out.empty())
        VLOG_INFO(kTarget, "SOOD pinned probe: {} device(s) responded", out.size());
    else
        VLOG_INFO(kTarget, "SOOD pinned probe: no responses from pinned IPs");
    co_return out;
}

void SoodDiscovery::start_raat_volume(const std::string& id, const std::string& ip, std::uint16_t port,
                                      const std::string& name, const std::string& manufacturer,
                                      const std::string& model) {
    if (!deps_.volumes) return;
    start_upnp_volume_poll(*deps_.volumes,
                           VolumePollTarget{id, ip, port, std::nullopt, false, name, manufacturer, model});
}

asio::awaitable<void> SoodDiscovery::upgrade_task(std::string ip, std::string id) {
    auto snapshot = [&]() -> std::optional<Renderer> {
        auto g = deps_.state.lock_or_skip();
        if (!g) return std::nullopt;
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return std::nullopt;
        return it->second;
    };
    const auto before = snapshot();
    co_await asio::co_spawn(deps_.runtime.blocking(), upgrade_on_pool(ip, id, &deps_.state, &deps_.probes),
                            uncancelled());
    // A player that also serves a UPnP description now has its control and
    // volume endpoints: the page must see them, and its volume be watched.
    const auto after = snapshot();
    if (!after || !before) co_return;
    if (after->control_url == before->control_url && after->volume_url == before->volume_url &&
        after->openhome_playlist_url == before->openhome_playlist_url)
        co_return;
    deps_.publisher.publish_renderers();
    if (deps_.volumes && !after->fixed_volume)
        start_upnp_volume_poll(
            *deps_.volumes, VolumePollTarget{after->id, after->ip, after->raat_port, after->volume_url, false,
                                             after->name, after->manufacturer, after->model});
}

asio::awaitable<void> SoodDiscovery::intelligence_task(std::string id) {
    asio::steady_timer t(strand_, timings_.intelligence_delay);
    co_await t.async_wait(asio::use_awaitable);
    co_await asio::co_spawn(deps_.runtime.blocking(),
                            intelligence_on_pool(std::move(id), &deps_.state, &deps_.probes), uncancelled());
}

void SoodDiscovery::start_follow_ups(const std::string& id, const std::string& ip, bool intelligence_first) {
    if (intelligence_first) deps_.tasks.spawn_task(intelligence_task(id), "sood-intelligence");
    deps_.tasks.spawn_task(upgrade_task(ip, id), "sood-upnp-upgrade");
    if (!intelligence_first) deps_.tasks.spawn_task(intelligence_task(id), "sood-intelligence");
}

Renderer SoodDiscovery::raat_renderer(const SoodDeviceInfo& dev) {
    Renderer r;
    r.id = raat_renderer_id(dev.unique_id, dev.ip);
    if (auto g = deps_.state.lock_or_skip())
        if (auto it = (*g)->device_names.find(r.id); it != (*g)->device_names.end())
            r.custom_name = it->second;
    r.name = dev.name;
    r.ip = dev.ip;
    r.model = dev.model;
    r.manufacturer = dev.manufacturer;
    r.transport_type = renderers::Family::Raat;
    if (dev.raat_port != 0) r.raat_port = dev.raat_port;
    r.raat_probed = r.can_play = dev.raat_port != 0;
    r.is_roon_ready = is_roon_ready_sood_device(r.name, r.model, r.manufacturer, dev.sood_fields);
    r.fixed_volume = mentions_palomek(r.name, r.model);
    r.uses_stop_for_pause = false;
    r.sink_protocols.clear();
    return r;
}

AnnounceOutcome SoodDiscovery::handle_announcement(std::span<const std::uint8_t> d, const std::string& ip) {
    if (!is_sood_announcement(d)) return AnnounceOutcome::NotAnnouncement;
    const auto dev = sood_device_from_answer(ip, d);
    const std::uint16_t port = dev.raat_port;
    {
        auto g = deps_.state.lock_or_skip();
        if (!g) return AnnounceOutcome::Dropped;
        if (port != 0) {
            for (auto& [id, r] : (*g)->renderers) {
                if (r.ip != ip || r.raat_port) continue;
                VLOG_INFO(kTarget, "[SOOD-announce-backfill] merged raat_port for {} (ip={}): None → {}",
                          r.name, ip, port);
                r.raat_port = port;
                r.raat_probed = true;
                r.can_play = true;
                g.reset();
                deps_.publisher.publish_renderers();
                return AnnounceOutcome::Backfilled;
            }
        }
        for (const auto& [id, r] : (*g)->renderers)
            if (r.ip == ip) return AnnounceOutcome::Known;
    }
    VLOG_INFO(kTarget, "SOOD announce: new device at {} (raat_port={}) — fields: {}", ip, port,
              fields_text(dev.sood_fields));
    SoodDeviceInfo named = dev;
    if (named.name.empty()) named.name = fmt::format("Network Player ({})", ip);
    Renderer r = raat_renderer(named);
    {
        auto g = deps_.state.lock_or_skip();
        if (!g) return AnnounceOutcome::Dropped;
        for (auto& [id, b] : (*g)->renderers) {
            if (b.ip != ip || b.transport_type != renderers::Family::Bluesound) continue;
            if (port != 0 && !b.raat_port) {
                VLOG_INFO(kTarget, "SOOD announce: backfilling raat_port={} on Bluesound '{}' at {}", port,
                          b.name, ip);
                b.raat_port = port;
                b.raat_probed = true;
                if (r.is_roon_ready) b.is_roon_ready = true;
            }
            g.reset();
            deps_.publisher.publish_renderers();
            return AnnounceOutcome::Dropped;
        }
        if ((*g)->renderers.contains(r.id)) return AnnounceOutcome::Dropped;
    }
    hardware_rebind(deps_.state, r);
    {
        auto g = deps_.state.lock_or_skip();
        if (!g || (*g)->renderers.contains(r.id)) return AnnounceOutcome::Dropped;
        VLOG_INFO(kTarget, "SOOD announce: registered '{}' at {} (raat_port={})", r.name, ip, port);
        (*g)->renderers.emplace(r.id, r);
    }
    renderers::durable_reregistration(deps_.state, r.id);
    deps_.publisher.publish_renderers();
    if (port != 0) start_raat_volume(r.id, ip, port, r.name, "", "");
    start_follow_ups(r.id, ip, true);
    return AnnounceOutcome::Registered;
}

asio::awaitable<void> SoodDiscovery::register_sood_device(const std::string& ip, SoodDeviceInfo dev,
                                                          std::uint32_t& added) {
    dev.ip = ip;
    {
        auto g = deps_.state.lock_or_skip();
        if (!g) co_return;
        for (const auto& [id, r] : (*g)->renderers)
            if (r.ip == ip) {
                VLOG_DEBUG(kTarget, "SOOD scan: skipping {} — SSDP registered it during our scan", ip);
                co_return;
            }
    }
    const std::uint16_t port = dev.raat_port;
    VLOG_DEBUG(kTarget,
               "SOOD scan: processing {} — name='{}' model='{}' mfr='{}' raat_port={} unique_id='{}'", ip,
               dev.name, dev.model, dev.manufacturer, port, dev.unique_id.value_or(""));
    for (int attempt = 1; attempt <= 2 && dev.name.empty(); ++attempt) {
        if (attempt == 2) {
            asio::steady_timer gap(strand_, timings_.get_info_retry);
            co_await gap.async_wait(asio::use_awaitable);
        }
        auto& raat = deps_.raat;
        auto call = core::on_blocking_pool(deps_.runtime,
                                           [&raat, ip, port] { return raat.get_device_info(ip, port); });
        auto reply = co_await std::move(call);
        if (!reply) continue;
        VLOG_DEBUG(kTarget, "SOOD get_info attempt {} for {}: {}", attempt, ip, reply->dump());
        extract_name_from_json(dev, *reply);
    }
    if (dev.name.empty() && !dev.model.empty()) {
        dev.name = dev.model;
        VLOG_DEBUG(kTarget, "SOOD scan: fallback 1 — using model as name for {}: '{}'", ip, dev.name);
    }
    if (dev.name.empty()) {
        for (const char* k : kFallbackNameKeys) {
            auto it = dev.sood_fields.find(k);
            if (it != dev.sood_fields.end() && !it->second.empty()) {
                dev.name = it->second;
                VLOG_DEBUG(kTarget, "SOOD scan: fallback 2 — name from sood_fields['{}'] = '{}' for {}", k,
                           dev.name, ip);
                break;
            }
        }
    }
    if (dev.name.empty()) {
        dev.name = fmt::format("Network Player ({})", ip);
        VLOG_DEBUG(kTarget, "SOOD scan: fallback 4 — using IP-based name for {}: '{}'", ip, dev.name);
    }
    Renderer r = raat_renderer(dev);
    {
        auto g = deps_.state.lock_or_skip();
        if (!g) co_return;
        Renderer* other = nullptr;
        for (auto& [id, e] : (*g)->renderers)
            if (e.ip == ip && e.transport_type != renderers::Family::Raat) {
                other = &e;
                break;
            }
        if (other) {
            if (!other->raat_port && port != 0) {
                VLOG_INFO(kTarget,
                          "SOOD scan: IP {} already has {} renderer '{}' — backfilling raat_port={} only", ip,
                          other->transport_type.text(), other->name, port);
                other->raat_port = port;
                other->raat_probed = true;
                other->can_play = true;
                if (r.is_roon_ready) other->is_roon_ready = true;
            } else {
                VLOG_INFO(
                    kTarget,
                    "SOOD scan: IP {} already has {} renderer '{}' (raat_port={}) — skipping RAAT entry", ip,
                    other->transport_type.text(), other->name,
                    other->raat_port ? fmt::format("Some({})", *other->raat_port) : std::string("None"));
            }
            g.reset();
            deps_.publisher.publish_renderers();
            co_return;
        }
        if ((*g)->renderers.contains(r.id)) co_return;
        VLOG_INFO(kTarget, "Discovered (SOOD): {} at {} (port={}, uid={})", r.name, ip, port,
                  dev.unique_id.value_or(""));
        (*g)->renderers.emplace(r.id, r);
    }
    renderers::durable_reregistration(deps_.state, r.id);
    deps_.publisher.publish_renderers();
    ++added;
    if (port != 0) start_raat_volume(r.id, ip, port, r.name, r.manufacturer, r.model);
    start_follow_ups(r.id, ip, false);
}

asio::awaitable<std::optional<std::uint16_t>> SoodDiscovery::probe_raat_ports(const std::string& ip) {
    VLOG_DEBUG(kTarget, "RAAT: SOOD failed for {}, trying TCP probe on known ports", ip);
    std::vector<std::uint16_t> ports(std::begin(kRaatProbePorts), std::end(kRaatProbePorts));
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto probe = first_valid_raat_port(deps_.runtime, deps_.raat, ip, std::move(ports));
    auto found = co_await std::move(probe);
    if (found) co_return found;
    VLOG_WARN(kTarget, "RAAT: no RAAT port found on {} after SOOD + TCP probe", ip);
    co_return std::nullopt;
}

asio::awaitable<void> SoodDiscovery::reprobe_roon_ready_ports() {
    struct Target {
        std::string id, ip, name;
    };
    std::vector<Target> targets;
    {
        auto g = deps_.state.lock_or_skip();
        if (!g) co_return;
        for (const auto& [id, r] : (*g)->renderers)
            if (r.is_roon_ready && !r.raat_port && !(r.control_url.has_value() && r.raat_probed))
                targets.push_back({id, r.ip, r.name});
    }
    for (const auto& t : targets) {
        VLOG_INFO(kTarget, "RAAT re-probe: {} ({}) is roon_ready but has no raat_port — retrying", t.name,
                  t.ip);
        std::optional<std::uint16_t> port;
        const std::array<core::Millis, 2> waits{timings_.reprobe_first_wait, timings_.reprobe_second_wait};
        for (std::size_t i = 0; i < waits.size(); ++i) {
            const core::Millis wait = waits[i];
            std::vector<std::string> one(1, t.ip);
            auto answers = co_await probe_pinned_sood(std::move(one), wait);
            for (const auto& a : answers)
                if (a.raat_port != 0) {
                    port = a.raat_port;
                    break;
                }
            if (port) break;
        }
        if (!port) port = co_await probe_raat_ports(t.ip);
        if (!port) {
            VLOG_INFO(kTarget, "RAAT re-probe: still no RAAT port for {} ({}) — will retry next cycle",
                      t.name, t.ip);
            continue;
        }
        VLOG_INFO(kTarget, "RAAT re-probe: found port {} for {} ({}) — switching to RAAT-LL volume", *port,
                  t.name, t.ip);
        if (auto* probe = deps_.raat_probe)
            co_await core::on_blocking_pool(deps_.runtime, [&] { return probe->volume_probe(t.ip, *port); });
        bool present = false;
        {
            auto g = deps_.state.lock_or_skip();
            if (g)
                if (auto it = (*g)->renderers.find(t.id); it != (*g)->renderers.end()) {
                    it->second.raat_port = *port;
                    it->second.raat_probed = true;
                    present = true;
                }
        }
        // A renderer that went away meanwhile gets no monitor of its own.
        if (present) start_raat_volume(t.id, t.ip, *port, t.name, "", "");
        deps_.publisher.publish_renderers();
    }
}

asio::awaitable<std::uint32_t> SoodDiscovery::sood_scan() {
    const auto local = deps_.lan.local_ipv4_via_default_route();
    if (!local) {
        VLOG_INFO(kTarget, "SOOD scan: could not determine local IP — skipping");
        co_return 0;
    }
    std::vector<std::uint32_t> extra;
    for (const auto& a : deps_.lan.list_lan_ipv4_interfaces())
        if (!same24(a.addr, *local)) extra.push_back(a.addr);
    if (!extra.empty()) {
        std::vector<std::string> prefixes;
        for (auto a : extra) prefixes.push_back(prefix3(a) + ".x");
        VLOG_INFO(kTarget, "SOOD scan: found {} additional subnet(s) beyond primary: {}", extra.size(),
                  prefixes);
    }
    VLOG_INFO(kTarget, "SOOD scan: probing {}.1-254 for network players...", prefix3(*local));
    std::set<std::string> known;
    {
        auto g = deps_.state.lock_or_skip();
        if (g)
            for (const auto& [id, r] : (*g)->renderers) known.insert(r.ip);
    }
    const auto query = build_sood_query();
    auto both = co_await (collect_sood_answers(query, *local, *local, true) &&
                          collect_sood_answers(query, *local, *local, false));
    std::vector<std::vector<SoodDeviceInfo>> lists;
    lists.push_back(std::get<0>(both).value_or(std::vector<SoodDeviceInfo>{}));
    lists.push_back(std::get<1>(both).value_or(std::vector<SoodDeviceInfo>{}));
    for (auto addr : extra) {
        VLOG_INFO(kTarget, "SOOD scan: extra subnet {}.1-254", prefix3(addr));
        auto r = co_await collect_sood_answers(query, addr, (addr & 0xffffff00u) | 1u, false);
        lists.push_back(r.value_or(std::vector<SoodDeviceInfo>{}));
    }
    std::set<std::string> cross;
    std::vector<std::string> candidates = deps_.pinned.load_pinned_ips();
    if (auto g = deps_.state.lock_or_skip())
        candidates.insert(candidates.end(), (*g)->mdns_discovered_ips.begin(),
                          (*g)->mdns_discovered_ips.end());
    for (const auto& p : candidates)
        if (auto v = platform::netif::parse_ipv4(p); v && !same24(*v, *local))
            cross.insert(platform::netif::ipv4_to_string(*v));
    if (!cross.empty()) {
        VLOG_INFO(kTarget, "SOOD scan: probing {} cross-subnet IP(s) (pinned + mDNS): {}", cross.size(),
                  cross);
        std::vector<std::string> targets(cross.begin(), cross.end());
        lists.push_back(co_await probe_pinned_sood(std::move(targets), timings_.listen_window));
    }
    std::vector<SoodDeviceInfo> all;
    std::map<std::string, SoodDeviceInfo> unique;
    for (auto& l : lists)
        for (auto& dev : l) {
            VLOG_DEBUG(kTarget, "SOOD raw result: ip={} name='{}' model='{}' mfr='{}' raat_port={}", dev.ip,
                       dev.name, dev.model, dev.manufacturer, dev.raat_port);
            all.push_back(dev);
            if (known.contains(dev.ip)) {
                VLOG_DEBUG(kTarget, "SOOD scan: skipping {} — already known from UPnP/SSDP", dev.ip);
                continue;
            }
            unique.try_emplace(dev.ip, dev);
        }
    bool changed = false;
    std::vector<std::pair<std::string, std::string>> stale;
    {
        auto g = deps_.state.lock_or_skip();
        if (g) {
            for (const auto& dev : all) {
                if (dev.raat_port == 0) continue;
                for (auto& [id, r] : (*g)->renderers) {
                    if (r.ip != dev.ip || r.raat_port) continue;
                    VLOG_INFO(kTarget, "[SOOD-backfill] merged raat_port for {} (ip={}): None → {}", r.name,
                              r.ip, dev.raat_port);
                    r.raat_port = dev.raat_port;
                    r.raat_probed = true;
                    r.can_play = true;
                    changed = true;
                }
            }
        }
    }
    if (changed) deps_.publisher.publish_renderers();
    {
        auto g = deps_.state.lock_or_skip();
        if (g) stale = stale_raat_entries((*g)->renderers);
    }
    if (!stale.empty()) {
        VLOG_INFO(kTarget, "SOOD scan: {} stale RAAT entries with can_play=false — re-probing UPnP",
                  stale.size());
        for (const auto& [id, ip] : stale) deps_.tasks.spawn_task(upgrade_task(ip, id), "sood-upnp-upgrade");
    }
    if (unique.empty()) {
        VLOG_DEBUG(kTarget, "SOOD scan: no additional network players found on local subnet");
        co_return 0;
    }
    VLOG_DEBUG(kTarget, "SOOD scan: {} unique IPs to process after dedup", unique.size());
    std::uint32_t added = 0;
    for (auto& [ip, dev] : unique) co_await register_sood_device(ip, dev, added);
    co_await reprobe_roon_ready_ports();
    std::vector<std::string> summary;
    std::size_t total = 0;
    {
        auto g = deps_.state.lock_or_skip();
        if (g) {
            summary = sood_renderer_summary((*g)->renderers);
            total = (*g)->renderers.size();
        }
    }
    VLOG_INFO(kTarget, "SOOD scan complete: {} added, {} total", added, total);
    deps_.sink.discovery_status(core::Json{{"phase", "sood_complete"},
                                           {"sood_added", added},
                                           {"total_renderers", total},
                                           {"renderers", summary}});
    co_return added;
}

}  // namespace velmora::discovery
