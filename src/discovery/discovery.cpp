#include "discovery/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/ascii.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/discovery_face.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/renderer_publisher.hpp"
#include "discovery/socket_priming.hpp"
#include "discovery/ssdp_messages.hpp"
#include "discovery/volume_monitor.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"
#include "renderers/text.hpp"
#include "upnp/description.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using renderers::Renderer;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kLoopTarget = "velmora_connector_core::discovery_logic";
constexpr const char* kUpnpTarget = "velmora_connector_core::upnp";
constexpr const char* kNetTarget = "velmora_connector_core::network_interfaces";
constexpr std::string_view kBondedPrefix = "sonos_bonded_satellite:";

using netif_addr = std::uint32_t;

std::int64_t ms_between(core::SteadyTime a, core::SteadyTime b) {
    return b <= a ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> q;
    for (const auto& i : items) q.push_back(fmt::format("\"{}\"", i));
    return fmt::format("[{}]", fmt::join(q, ", "));
}

bool join_group(int fd, netif_addr group, netif_addr iface) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(iface);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

netif_addr group_addr(std::string_view text) {
    return platform::netif::parse_ipv4(text).value_or(0);
}

struct DescribeOutcome {
    std::optional<Renderer> renderer;
    std::optional<std::string> panic;
};
}  // namespace

struct Discovery::Impl final : SoodTaskSpawner {
    Impl(DiscoveryDeps d, DiscoveryTimings t, upnp::DescriptionFetchOptions f)
        : deps(d),
          timings(std::move(t)),
          fetch(std::move(f)),
          stability(d.clock, timings.stability),
          health(d.sink),
          publisher(d.state, d.sink, stability, d.stores),
          strand(asio::make_strand(d.runtime.io())),
          raat(timings.raat),
          sood(SoodDeps{d.state, d.sink, publisher, d.lan, d.pinned, d.volumes, d.runtime, *this, raat,
                        d.raat_probe, d.probes},
               strand, timings.sood),
          manual(ManualProbeDeps{d.state, publisher, sood, d.pinned, raat, d.runtime}, strand, fetch,
                 timings.manual) {}

    DiscoveryDeps deps;
    DiscoveryTimings timings;
    upnp::DescriptionFetchOptions fetch;
    DiscoveryStability stability;
    DiscoveryHealth health;
    RendererPublisher publisher;
    asio::strand<asio::io_context::executor_type> strand;
    devices::RaatClient raat;
    SoodDiscovery sood;
    ManualProbe manual;
    core::Guarded<std::vector<std::string>> pending_notify;

    // Task bookkeeping: the signal lists and `*_stopping` flags on the strand;
    // the counts and the rest under `mutex`. The keep-alive loops are a group
    // of their own: they stop before the rest.
    std::list<asio::cancellation_signal> signals;
    std::list<asio::cancellation_signal> keepalive_signals;
    bool strand_stopping = false;
    bool keepalive_strand_stopping = false;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    int keepalive_running = 0;
    bool stopping = false;
    bool keepalive_stopping = false;
    bool started = false;
    bool keepalive_started = false;

    enum class Group : bool { Discovery, Keepalive };

    // --- tasks -------------------------------------------------------------
    void spawn(asio::awaitable<void> task, std::string name, Group group = Group::Discovery) {
        const bool keepalive = group == Group::Keepalive;
        {
            std::lock_guard lk(mutex);
            if (stopping || (keepalive && keepalive_stopping)) return;
            ++running;
            if (keepalive) ++keepalive_running;
        }
        asio::dispatch(strand, [this, task = std::move(task), name = std::move(name), keepalive]() mutable {
            if (strand_stopping || (keepalive && keepalive_strand_stopping)) {
                finish(keepalive);
                return;
            }
            auto& list = keepalive ? keepalive_signals : signals;
            auto it = list.emplace(list.end());
            asio::co_spawn(strand, std::move(task),
                           asio::bind_cancellation_slot(
                               it->slot(), asio::bind_executor(strand, [this, &list, it, name,
                                                                        keepalive](std::exception_ptr e) {
                                   report(e, name);
                                   list.erase(it);
                                   finish(keepalive);
                               })));
        });
    }
    void spawn_task(asio::awaitable<void> task, std::string name) override {
        spawn(std::move(task), std::move(name));
    }
    asio::awaitable<void> sood_scan_task() { co_await sood.sood_scan(); }
    void finish(bool keepalive = false) {
        std::lock_guard lk(mutex);
        --running;
        if (keepalive) --keepalive_running;
        idle.notify_all();
    }
    static void report(std::exception_ptr e, std::string_view name) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& x) {
            if (x.code() != asio::error::operation_aborted) core::report_panic(name, x.what());
        } catch (const std::exception& x) {
            core::report_panic(name, x.what());
        } catch (...) {
            core::report_panic(name, "unknown exception");
        }
    }
    void stop() { end_tasks(Group::Discovery); }
    void stop_keepalive() { end_tasks(Group::Keepalive); }
    // Group::Discovery ends every task, the keep-alive loops included.
    void end_tasks(Group group) {
        const bool keepalive_only = group == Group::Keepalive;
        int& count = keepalive_only ? keepalive_running : running;
        {
            std::lock_guard lk(mutex);
            bool& flag = keepalive_only ? keepalive_stopping : stopping;
            if (flag && count == 0) return;
            flag = true;
        }
        asio::dispatch(strand, [this, keepalive_only] {
            (keepalive_only ? keepalive_strand_stopping : strand_stopping) = true;
            if (!keepalive_only)
                for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
            for (auto& s : keepalive_signals) s.emit(asio::cancellation_type::terminal);
        });
        std::unique_lock lk(mutex);
        idle.wait(lk, [&] { return count == 0; });
    }

    asio::awaitable<void> sleep(core::Millis d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer timer(strand, d);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // --- sockets -----------------------------------------------------------
    bool join_multicast_on_lan_interfaces(int fd, std::string_view group, std::string_view tag) {
        const netif_addr g = group_addr(group);
        const auto lan = deps.lan.list_lan_ipv4_with_adapter_names();
        if (lan.empty()) {
            VLOG_WARN(kLoopTarget,
                      "{}: no eligible LAN interfaces for multicast join — falling back to OS default", tag);
            return join_group(fd, g, 0);
        }
        int ok = 0;
        for (const auto& e : lan) {
            const std::string addr = platform::netif::ipv4_to_string(e.addr);
            if (join_group(fd, g, e.addr)) {
                VLOG_INFO(kLoopTarget, "{}: joined multicast {} on {} ({})", tag, group, addr, e.adapter);
                ++ok;
            } else {
                VLOG_WARN(kLoopTarget, "{}: multicast join on {} ({}) failed: {}", tag, addr, e.adapter,
                          std::strerror(errno));
            }
        }
        if (ok == 0) {
            VLOG_WARN(kLoopTarget, "{}: all per-interface multicast joins failed", tag);
            return false;
        }
        VLOG_INFO(kLoopTarget, "{}: multicast listening on {} LAN interface(s)", tag, ok);
        return true;
    }

    core::Result<std::shared_ptr<udp::socket>> open_listener_socket(std::uint16_t port,
                                                                    std::string_view group,
                                                                    std::string_view tag) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return core::fail(std::strerror(errno));
        auto fail_closed = [fd](std::string what) {
            const std::string text = fmt::format("{}: {}", what, std::strerror(errno));
            ::close(fd);
            return core::fail(text);
        };
        const int one = 1, zero = 0;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            return fail_closed("SO_REUSEADDR");
        // Only the groups this socket joined on its own interfaces, not every
        // group some other socket of the machine joined.
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail_closed("bind");
        if (!join_multicast_on_lan_interfaces(fd, group, tag)) {
            ::close(fd);
            return core::fail("multicast join failed");
        }
        auto sock = std::make_shared<udp::socket>(strand);
        boost::system::error_code ec;
        sock->assign(udp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return core::fail(ec.message());
        }
        return sock;
    }

    bool send_multicast(udp::socket& sock, std::string_view text) {
        return send_ssdp_multicast(sock.native_handle(), text, deps.lan);
    }

    asio::awaitable<void> prime_discovery_sockets() { return discovery::prime_discovery_sockets(deps.lan); }

    // --- NOTIFY listener -----------------------------------------------------
    asio::awaitable<void> ssdp_notify_listener(std::shared_ptr<udp::socket> sock) {
        std::array<char, kSsdpDatagramMax> buf{};
        for (;;) {
            udp::endpoint sender;
            auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), sender,
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                VLOG_DEBUG(kLoopTarget, "SSDP NOTIFY recv error: {}", ec.message());
                co_await sleep(timings.notify_error_pause);
                continue;
            }
            const std::string text = decode_datagram({buf.data(), n});
            if (text.find("MediaRenderer") == std::string::npos) continue;
            const std::string nts = core::ascii_lower(find_ssdp_header(text, "NTS").value_or(""));
            if (nts.find("byebye") != std::string::npos || text.find("ssdp:bye") != std::string::npos) {
                const auto usn = find_ssdp_header(text, "USN");
                const auto location = find_ssdp_header(text, "LOCATION");
                auto dbg = [](const std::optional<std::string>& v) {
                    return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
                };
                VLOG_INFO(kLoopTarget, "SSDP: NOTIFY byebye for MediaRenderer (USN={}, LOCATION={})",
                          dbg(usn), dbg(location));
                publisher.handle_ssdp_byebye(usn, location);
                continue;
            }
            if (text.find("ssdp:alive") == std::string::npos) continue;
            const auto header = find_ssdp_header(text, "LOCATION");
            if (!header) continue;
            auto location = location_from_sender(*header, sender.address().to_v4().to_uint());
            if (!location) continue;
            if (auto g = pending_notify.lock_or_error(); g && (*g)->size() < kMaxPendingNotify)
                (*g)->push_back(std::move(*location));
        }
    }

    // --- sweep ---------------------------------------------------------------
    asio::awaitable<void> unicast_msearch_sweep(std::shared_ptr<udp::socket> sock, std::string profile,
                                                bool aggressive) {
        for (int i = 1; i <= 3; ++i) {
            if (send_multicast(*sock, kRendererSearch))
                VLOG_DEBUG(kUpnpTarget, "SSDP: M-SEARCH sent ({}/{})", i, 3);
            else
                VLOG_WARN(kUpnpTarget, "SSDP: M-SEARCH send {} failed: {}", i, std::strerror(errno));
            if (i < 3) co_await sleep(timings.msearch_repeat_gap);
        }
        if (!aggressive) {
            VLOG_DEBUG(kUpnpTarget, "SSDP: skipping unicast M-SEARCH sweep (profile={})", profile);
            co_return;
        }
        std::vector<std::uint32_t> prefixes = unique_subnet_prefixes(deps.lan.list_lan_ipv4_interfaces());
        if (prefixes.empty())
            if (auto a = deps.lan.local_ipv4_via_default_route()) prefixes.push_back(*a >> 8);
        if (prefixes.empty()) co_return;
        std::uint64_t sent = 0, dropped = 0;
        auto send_all = [&](std::uint32_t prefix, std::string_view text) -> asio::awaitable<void> {
            for (std::uint32_t host = 1; host <= 254; ++host) {
                boost::system::error_code ec;
                sock->send_to(asio::buffer(text.data(), text.size()),
                              udp::endpoint(asio::ip::address_v4((prefix << 8) | host), kSsdpPort), 0, ec);
                if (ec == asio::error::would_block) ++dropped;
                if (++sent % 50 == 0) co_await sleep(timings.sweep_pace);
            }
        };
        std::vector<std::string> forms;
        for (std::uint32_t p : prefixes) {
            forms.push_back(sweep_prefix_log_form(p));
            co_await send_all(p, kRendererSearch);
            co_await sleep(timings.sweep_text_gap);
            co_await send_all(p, kAllDevicesSearch);
        }
        VLOG_INFO(kUpnpTarget, "SSDP: Unicast M-SEARCH sweep sent to {} subnet(s): {} ({} packets, 2 passes)",
                  prefixes.size(), quoted_list(forms), sent);
        if (dropped)
            VLOG_DEBUG(kUpnpTarget, "SSDP: sweep dropped {} datagram(s) on a full send buffer", dropped);
    }

    // Runs `width` copies of `worker` on the strand and waits for all of them;
    // the first failure is rethrown. `worker` is awaited at once by the caller.
    template <class Worker>
    asio::awaitable<void> run_pool(std::size_t width, Worker& worker) {
        using Op = decltype(asio::co_spawn(strand, worker(), asio::deferred));
        std::vector<Op> ops;
        for (std::size_t k = 0; k < width; ++k)
            ops.push_back(asio::co_spawn(strand, worker(), asio::deferred));
        auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }

    // --- description ---------------------------------------------------------
    static asio::awaitable<core::Result<Renderer>> fetch_on_pool(std::string location,
                                                                 std::shared_ptr<upnp::RejectionLog> rej,
                                                                 upnp::DescriptionFetchOptions opt) {
        co_return upnp::fetch_device_description(location, rej.get(), opt);
    }

    // Parameters by reference: always awaited at once by the caller. (GCC 12
    // destroys by-value temporaries of a co_await operand twice.)
    asio::awaitable<std::optional<Renderer>> describe_ssdp_location(
        const std::string& location, const std::shared_ptr<upnp::RejectionLog>& rej) {
        auto op = asio::co_spawn(deps.runtime.blocking(), fetch_on_pool(location, rej, fetch),
                                 core::detached_from_caller_cancellation());
        core::Result<Renderer> result = co_await std::move(op);
        if (result) co_return std::move(*result);
        const std::string& text = result.error().text();
        if (text.starts_with(kBondedPrefix)) {
            VLOG_INFO(
                kUpnpTarget,
                "[SSDP] Sonos bonded satellite (controlled via its room coordinator): {} — not independently "
                "targetable",
                text.substr(kBondedPrefix.size()));
        } else {
            publisher.log_skipped_device(location, text);
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::vector<DescribeOutcome>> describe_all(const std::vector<std::string>& locations,
                                                               std::shared_ptr<upnp::RejectionLog> rej) {
        std::vector<DescribeOutcome> out(locations.size());
        if (locations.empty()) co_return out;
        std::size_t next = 0;
        auto worker = [&]() -> asio::awaitable<void> {
            while (next < locations.size()) {
                const std::size_t i = next++;
                try {
                    out[i].renderer = co_await describe_ssdp_location(locations[i], rej);
                } catch (const boost::system::system_error& e) {
                    if (e.code() == asio::error::operation_aborted) throw;
                    out[i].panic = e.what();
                } catch (const std::exception& e) {
                    out[i].panic = e.what();
                }
            }
        };
        co_await run_pool(std::min(kMaxConcurrentDescriptions, locations.size()), worker);
        co_return out;
    }

    // --- pass ------------------------------------------------------------------
    using LocationList = core::Guarded<std::vector<std::string>>;

    // The collected locations worth a description fetch: not a known
    // renderer's, not a host in rediscovery back-off, not a host already
    // resolved over UPnP and RAAT.
    std::vector<std::string> locations_to_describe(const std::vector<std::string>& locations) {
        std::vector<std::string> to_describe;
        for (const auto& loc : locations) {
            auto g = deps.state.lock_or_skip();
            if (!g) break;
            const auto& reg = (*g)->renderers;
            if (std::any_of(reg.begin(), reg.end(),
                            [&](const auto& kv) { return kv.second.location == loc; }))
                continue;
            const std::string host = renderers::url_host(loc);
            if (!host.empty()) {
                if (stability.ip_in_backoff(host)) {
                    VLOG_DEBUG(kUpnpTarget, "SSDP: skipping {} — rediscovery backoff active for {}", loc,
                               host);
                    continue;
                }
                const bool resolved = std::any_of(reg.begin(), reg.end(), [&](const auto& kv) {
                    const Renderer& r = kv.second;
                    return r.ip == host && has_control_endpoint(r) && (r.raat_port || r.raat_probed);
                });
                if (resolved) {
                    VLOG_DEBUG(kUpnpTarget, "SSDP: skipping {} — {} already UPnP+RAAT resolved", loc, host);
                    continue;
                }
            }
            to_describe.push_back(loc);
        }
        return to_describe;
    }

    // One described renderer into the registry: a SOOD entry of the same
    // device upgraded in place, or a new entry published with its volume
    // poll. True when it counts as new.
    bool register_described(Renderer r, std::set<std::string>& known) {
        if (!known.insert(r.id).second) {
            VLOG_DEBUG(kUpnpTarget, "SSDP: duplicate UDN {} ({}) — skipped", r.id, r.name);
            return false;
        }
        bool upgraded = false, inserted = false;
        {
            auto g = deps.state.lock_or_skip();
            if (!g) return false;
            auto& reg = (*g)->renderers;
            if (auto twin = upnp::find_raat_twin_id(reg, r)) {
                VLOG_INFO(kUpnpTarget, "Upgrading SOOD entry {} in-place with SSDP data (UDN={})", *twin,
                          r.id);
                Renderer& e = reg.at(*twin);
                upnp::merge_described_renderer(e, r);
                upnp::log_openhome_detection(e);
                VLOG_INFO(kUpnpTarget, "SOOD entry {} upgraded: can_play={}, avt={}, openhome={}, name={}",
                          *twin, e.can_play, !e.control_url.empty(), !e.openhome_playlist_url.empty(),
                          e.name);
                upgraded = true;
            } else if (!reg.contains(r.id)) {
                if (auto n = (*g)->device_names.find(r.id); n != (*g)->device_names.end())
                    r.custom_name = n->second;
                VLOG_INFO(kUpnpTarget, "Discovered: {} at {} (UDN={})", r.name, r.ip, r.id);
                reg.emplace(r.id, r);
                inserted = true;
            }
        }
        if (upgraded) {
            publisher.publish_renderers();
            return true;
        }
        if (!inserted) return false;
        renderers::durable_reregistration(deps.state, r.id);
        publisher.publish_renderers();
        std::optional<Renderer> now;
        if (auto g = deps.state.lock_or_skip())
            if (auto it = (*g)->renderers.find(r.id); it != (*g)->renderers.end()) now = it->second;
        if (now && now->fixed_volume) {
            VLOG_INFO(kUpnpTarget, "Skipping volume monitor for {} (fixed volume)", r.id);
            return true;
        }
        if (!deps.volumes) return true;
        start_upnp_volume_poll(
            *deps.volumes,
            VolumePollTarget{r.id, r.ip, r.raat_port, now ? now->volume_url : std::string(), false,
                             now ? now->name : std::string(), now ? now->manufacturer : std::string(),
                             now ? now->model : std::string()});
        return true;
    }

    // `pending`: the NOTIFY locations this pass drains (null: none).
    asio::awaitable<core::Result<PassOutcome>> ssdp_discovery_pass(bool aggressive, LocationList* pending) {
        const std::string profile = aggressive ? "aggressive" : "standard";
        auto rejections = std::make_shared<upnp::RejectionLog>();
        const auto start = deps.clock.steady();

        auto sock = std::make_shared<udp::socket>(strand);
        boost::system::error_code ec;
        sock->open(udp::v4(), ec);
        if (!ec) sock->set_option(asio::socket_base::broadcast(true), ec);
        if (!ec) sock->bind(udp::endpoint(udp::v4(), 0), ec);
        // A send to an absent host waits on address resolution once the send
        // buffer fills: the sweep's sends never block, a full buffer drops the
        // datagram like any failed send.
        if (!ec) sock->non_blocking(true, ec);
        if (ec) co_return core::fail(ec.message());
        spawn(unicast_msearch_sweep(sock, profile, aggressive), "ssdp-sweep");

        std::set<std::string> seen;
        std::vector<std::string> locations;
        asio::steady_timer deadline(strand, timings.listen_window);
        std::array<char, kSsdpDatagramMax> buf{};
        for (;;) {
            udp::endpoint sender;
            auto res = co_await (
                sock->async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (res.index() == 1) break;
            auto [rec, n] = std::get<0>(res);
            if (rec) {
                VLOG_DEBUG(kUpnpTarget, "SSDP: recv error: {}", rec.message());
                break;
            }
            const std::string text = decode_datagram({buf.data(), n});
            auto loc = find_ssdp_header(text, "LOCATION");
            if (!loc) continue;
            auto pinned = location_from_sender(*loc, sender.address().to_v4().to_uint());
            if (!pinned) {
                VLOG_DEBUG(kUpnpTarget, "SSDP: ignoring answer from {} — LOCATION {} is not on its address",
                           sender.address().to_string(), core::log_field(core::trim(*loc)));
                continue;
            }
            std::string l = std::move(*pinned);
            if (seen.insert(l).second) {
                VLOG_DEBUG(kUpnpTarget, "SSDP: M-SEARCH response → {}", l);
                locations.push_back(std::move(l));
            }
        }
        sock->close(ec);
        if (auto g = pending ? pending->lock_or_error() : core::fail("no list")) {
            for (auto& l : **g) {
                std::string t(core::trim(l));
                if (seen.insert(t).second) {
                    VLOG_DEBUG(kUpnpTarget, "SSDP: NOTIFY → {}", t);
                    locations.push_back(std::move(t));
                }
            }
            (*g)->clear();
        }

        const std::size_t n_locations = locations.size();
        VLOG_INFO(kUpnpTarget, "SSDP: {} unique locations collected in {}ms", n_locations,
                  ms_between(start, deps.clock.steady()));
        const auto [fire, streak] = health.record_ssdp_pass_locations(n_locations);
        health.record_cycle(fire, streak);

        const std::vector<std::string> to_describe = locations_to_describe(locations);
        std::vector<DescribeOutcome> described = co_await describe_all(to_describe, rejections);

        std::set<std::string> known;
        if (auto g = deps.state.lock_or_skip())
            for (const auto& [id, r] : (*g)->renderers) known.insert(id);
        std::uint32_t new_count = 0;
        for (auto& d : described) {
            if (d.panic) {
                VLOG_WARN(kUpnpTarget, "Discovery task panicked: {}", *d.panic);
                continue;
            }
            if (!d.renderer) continue;
            if (register_described(std::move(*d.renderer), known)) ++new_count;
        }

        std::size_t total = 0;
        std::vector<std::string> summary;
        if (auto g = deps.state.lock_or_skip()) {
            total = (*g)->renderers.size();
            for (const auto& [id, r] : (*g)->renderers)
                summary.push_back(fmt::format("{} ({})", r.name, r.ip));
        }
        const auto elapsed = ms_between(start, deps.clock.steady());
        VLOG_INFO(kUpnpTarget, "SSDP complete: {} renderers ({} new) in {}ms: {}", total, new_count, elapsed,
                  quoted_list(summary));
        deps.sink.discovery_status(core::Json{{"phase", "ssdp_complete"},
                                              {"ssdp_locations", n_locations},
                                              {"ssdp_new", new_count},
                                              {"total_renderers", total},
                                              {"renderers", summary},
                                              {"elapsed_ms", elapsed}});
        if (aggressive)
            spawn(direct_probe_task(rejections), "direct-probe");
        else
            VLOG_DEBUG(kUpnpTarget, "SSDP: skipping direct description probe (profile={})", profile);
        spawn(pinned_probe_task(), "pinned-probe");
        spawn(sood_scan_task(), "sood-scan");
        upnp::RejectionCounts rejected;
        if (auto g = rejections->lock_or_error()) {
            renderer_rejected_summary(**g, profile);
            rejected = **g;
        }
        co_return PassOutcome{n_locations, total > 0, std::move(rejected)};
    }

    // --- probes ------------------------------------------------------------------
    void start_volume_for(const std::string& id) {
        std::optional<Renderer> now;
        if (auto g = deps.state.lock_or_skip())
            if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) now = it->second;
        if (!now || now->fixed_volume || !deps.volumes) return;
        start_upnp_volume_poll(*deps.volumes,
                               VolumePollTarget{now->id, now->ip, now->raat_port, now->volume_url, false,
                                                now->name, now->manufacturer, now->model});
    }

    std::set<std::string> known_addresses() {
        std::set<std::string> out;
        if (auto g = deps.state.lock_or_skip())
            for (const auto& [id, r] : (*g)->renderers) out.insert(r.ip);
        return out;
    }

    asio::awaitable<std::size_t> pinned_upnp_probe() {
        std::vector<std::string> todo;
        {
            const auto pinned = deps.pinned.load_pinned_ips();
            if (pinned.empty()) co_return 0;
            const auto known = known_addresses();
            for (const auto& p : pinned)
                if (!known.contains(p)) todo.push_back(p);
        }
        if (todo.empty()) co_return 0;
        VLOG_INFO(kUpnpTarget,
                  "Pinned UPnP probe: {} pinned IP(s) not yet discovered, sending unicast M-SEARCH",
                  todo.size());
        std::size_t registered = 0;
        std::array<char, kSsdpDatagramMax> buf{};
        for (const auto& entry : todo) {
            udp::socket sock(strand);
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
                co_await sleep(timings.pinned_send_gap);
            }
            asio::steady_timer deadline(strand, timings.pinned_listen);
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
                const std::string& location = *pinned;
                VLOG_INFO(kUpnpTarget, "Pinned UPnP probe: M-SEARCH response from {} → {}", entry, location);
                auto op = asio::co_spawn(deps.runtime.blocking(), fetch_on_pool(location, nullptr, fetch),
                                         core::detached_from_caller_cancellation());
                core::Result<Renderer> r = co_await std::move(op);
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
                if (!r->fixed_volume) start_volume_for(r->id);
                break;
            }
        }
        co_return registered;
    }

    asio::awaitable<std::optional<Renderer>> fetch_description_with_deadline(
        std::uint32_t host, std::uint16_t port, const std::string& path,
        const std::shared_ptr<upnp::RejectionLog>& rej) {
        {
            // Most hosts of a /24 are absent: a bounded connect spares the
            // blocking pool a request that can only time out.
            asio::ip::tcp::socket probe(strand);
            asio::steady_timer timer(strand, timings.direct_probe_deadline);
            auto res =
                co_await (probe.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4(host), port),
                                              asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (res.index() == 1 || std::get<0>(std::get<0>(res))) co_return std::nullopt;
        }
        upnp::DescriptionFetchOptions opt = fetch;
        opt.timings.fetch = timings.direct_probe_deadline;
        const std::string url =
            fmt::format("http://{}:{}{}", platform::netif::ipv4_to_string(host), port, path);
        auto op = asio::co_spawn(deps.runtime.blocking(), fetch_on_pool(url, rej, std::move(opt)),
                                 core::detached_from_caller_cancellation());
        core::Result<Renderer> r = co_await std::move(op);
        if (!r) co_return std::nullopt;
        co_return std::move(*r);
    }

    asio::awaitable<std::size_t> direct_description_probe(const std::shared_ptr<upnp::RejectionLog>& rej) {
        co_await sleep(timings.direct_probe_delay);
        const auto local = deps.lan.local_ipv4_via_default_route();
        if (!local) {
            VLOG_INFO(kUpnpTarget, "Direct probe: could not determine local IP — skipping");
            co_return 0;
        }
        std::vector<std::pair<std::uint16_t, std::string>> candidates;
        for (auto& c : upnp::description_url_candidates({}))
            if (c.second == "/description.xml" || c.second == "/xml/device_description.xml")
                candidates.push_back(std::move(c));
        const auto known = known_addresses();
        struct Job {
            std::uint32_t host;
            std::size_t candidate;
        };
        std::vector<Job> jobs;
        for (std::uint32_t h = 1; h <= 254; ++h) {
            const std::uint32_t addr = (*local & 0xFFFFFF00u) | h;
            if (addr == *local || known.contains(platform::netif::ipv4_to_string(addr))) continue;
            for (std::size_t c = 0; c < candidates.size(); ++c) jobs.push_back({addr, c});
        }
        std::vector<std::optional<Renderer>> found(jobs.size());
        std::size_t next = 0;
        auto worker = [&]() -> asio::awaitable<void> {
            while (next < jobs.size()) {
                const std::size_t i = next++;
                const auto& c = candidates[jobs[i].candidate];
                try {
                    found[i] = co_await fetch_description_with_deadline(jobs[i].host, c.first, c.second, rej);
                } catch (const boost::system::system_error& e) {
                    if (e.code() == asio::error::operation_aborted) throw;
                    VLOG_DEBUG(kUpnpTarget, "Direct probe task panicked: {}", e.what());
                } catch (const std::exception& e) {
                    VLOG_DEBUG(kUpnpTarget, "Direct probe task panicked: {}", e.what());
                }
            }
        };
        if (!jobs.empty()) co_await run_pool(std::min(kMaxConcurrentDirectProbes, jobs.size()), worker);
        std::size_t added = 0;
        for (auto& f : found) {
            if (!f) continue;
            Renderer r = std::move(*f);
            {
                auto g = deps.state.lock_or_skip();
                if (!g || (*g)->renderers.contains(r.id)) continue;
                if (auto n = (*g)->device_names.find(r.id); n != (*g)->device_names.end())
                    r.custom_name = n->second;
                VLOG_INFO(kUpnpTarget, "Direct probe found: {} at {} (UDN={}, mfr={})", r.name, r.ip, r.id,
                          r.manufacturer);
            }
            hardware_rebind(deps.state, r);
            {
                auto g = deps.state.lock_or_skip();
                if (!g || (*g)->renderers.contains(r.id)) continue;
                (*g)->renderers.emplace(r.id, r);
            }
            renderers::durable_reregistration(deps.state, r.id);
            publisher.publish_renderers();
            ++added;
            if (!r.fixed_volume) start_volume_for(r.id);
        }
        if (added == 0)
            VLOG_INFO(kUpnpTarget, "Direct probe complete: no new devices found");
        else
            VLOG_INFO(kUpnpTarget, "Direct probe complete: {} new devices found", added);
        co_return added;
    }

    asio::awaitable<void> direct_probe_task(std::shared_ptr<upnp::RejectionLog> rej) {
        co_await direct_description_probe(rej);
    }
    asio::awaitable<void> pinned_probe_task() { co_await pinned_upnp_probe(); }

    template <class T>
    asio::awaitable<void> into(asio::awaitable<T> work, std::promise<T> p) {
        try {
            p.set_value(co_await std::move(work));
        } catch (...) {
            p.set_exception(std::current_exception());
            throw;
        }
    }

    asio::awaitable<void> pass_into(bool aggressive, std::promise<core::Result<PassOutcome>> p) {
        try {
            p.set_value(co_await ssdp_discovery_pass(aggressive, nullptr));
        } catch (...) {
            p.set_value(core::fail("discovery pass cancelled"));
            throw;
        }
    }

    // --- recovery (strand only, except the deadline) ------------------------------
    bool recovery_in_flight = false;
    std::uint32_t recovery_level = 0;
    core::Guarded<std::optional<core::SteadyTime>> recovery_deadline;
    asio::steady_timer recovery_waiters{strand, asio::steady_timer::time_point::max()};

    std::optional<core::Millis> backoff_remaining(core::SteadyTime now) {
        auto g = recovery_deadline.lock_or_error();
        if (!g) return std::nullopt;
        const std::optional<core::SteadyTime>& deadline = **g;
        if (!deadline || *deadline <= now) return std::nullopt;
        return std::chrono::duration_cast<core::Millis>(*deadline - now);
    }

    void finish_recovery(bool resolved, core::SteadyTime now) {
        recovery_in_flight = false;
        if (resolved) {
            recovery_level = 0;
            if (auto g = recovery_deadline.lock_or_error()) (*g)->reset();
            VLOG_INFO(kLoopTarget, "[Discovery] recovery resolved — backoff cleared");
        } else {
            if (recovery_level < UINT32_MAX) ++recovery_level;
            const auto backoff =
                std::min<core::Seconds>(timings.recovery_backoff_base * (1u << std::min(recovery_level, 4u)),
                                        timings.recovery_backoff_cap);
            if (auto g = recovery_deadline.lock_or_error()) **g = now + backoff;
            VLOG_WARN(kLoopTarget, "[Discovery] recovery unresolved — backing off {}s (level={})",
                      backoff.count(), std::min(recovery_level, 6u));
        }
        recovery_waiters.cancel();
    }

    asio::awaitable<RecoveryOutcome> warm_local_network_access() {
        RecoveryOutcome outcome;
        if (auto left = backoff_remaining(deps.clock.steady())) {
            VLOG_DEBUG(kLoopTarget, "[Discovery] recovery request suppressed — backoff {}s remaining",
                       std::max<std::int64_t>(1, std::chrono::duration_cast<core::Seconds>(*left).count()));
            outcome = RecoveryOutcome::SkippedBackoff;
        } else if (recovery_in_flight) {
            VLOG_DEBUG(kLoopTarget, "[Discovery] recovery request coalesced — awaiting in-flight run");
            co_await recovery_waiters.async_wait(asio::as_tuple(asio::use_awaitable));
            outcome = RecoveryOutcome::Coalesced;
        } else {
            recovery_in_flight = true;
            VLOG_INFO(kLoopTarget, "[Discovery] recovery admitted — single-flight run starting");
            VLOG_INFO(kLoopTarget,
                      "[Discovery] recovery requested — reclaiming stale instance + rediscovery burst");
            health.reset_empty_pass_counter();
            deps.reclaim.reclaim_stale_instance();
            co_await prime_discovery_sockets();
            LocationList own;
            bool found = false;
            for (int n = 1; n <= 3; ++n) {
                VLOG_INFO(kLoopTarget, "[Discovery] recovery scan {}/3", n);
                auto r = co_await ssdp_discovery_pass(true, &own);
                if (!r)
                    VLOG_WARN(kLoopTarget, "[Discovery] recovery scan error: {}", r.error().text());
                else if (r->locations > 0 || r->has_renderers)
                    found = true;
                if (has_discovered_renderers()) found = true;
                if (n < 3) co_await sleep(timings.recovery_scan_gap);
            }
            VLOG_INFO(kLoopTarget, "[Discovery] recovery burst complete");
            finish_recovery(found, deps.clock.steady());
            outcome = found ? RecoveryOutcome::Resolved : RecoveryOutcome::CompletedUnresolved;
        }
        VLOG_DEBUG(kLoopTarget, "[Discovery] recovery admission outcome: {}", recovery_outcome_name(outcome));
        co_return outcome;
    }

    // --- keep-alive (UPnP and OpenHome) -------------------------------------------
    core::Guarded<std::unordered_map<std::string, std::uint8_t>> rescue_counts;
    std::unordered_map<std::string, std::uint8_t> failure_counts;  // strand only
    std::unordered_map<std::string, Renderer> removed_by_id;       // strand only

    static void keepalive_unicast_rescue(std::string_view name, std::string_view ip, bool dead) {
        const char* outcome = dead ? "dead" : "alive";
        VLOG_INFO(kLoopTarget, "[discovery] keepalive_unicast_rescue device=\"{}\" ip={} outcome={}", name,
                  ip, outcome);
        core::diag_info(
            "discovery", "keepalive_unicast_rescue",
            core::Json{{"device", std::string(name)}, {"ip", std::string(ip)}, {"outcome", outcome}});
    }
    int record_unicast_rescue(const std::string& id, std::string_view name, std::string_view ip) {
        std::uint8_t count = 1;
        if (auto g = rescue_counts.lock_or_error()) {
            auto& c = (**g)[id];
            if (c < 255) ++c;
            count = c;
        }
        keepalive_unicast_rescue(name, ip, true);
        return count == 1 ? 1 : 2;
    }
    void clear_unicast_rescue(const std::string& id) {
        if (auto g = rescue_counts.lock_or_error()) (*g)->erase(id);
    }

    static asio::awaitable<core::Status> probe_location_on_pool(std::string location, core::Millis timeout) {
        if (core::trim(location).empty()) co_return core::fail("empty location URL");
        core::HttpRequest req;
        req.url = location;
        req.timeout = timeout;
        req.connect_timeout = timeout;
        auto r = core::http_request(req);
        if (!r) co_return core::fail(r.error().text());
        if ((r->status >= 200 && r->status < 300) || r->status == 401 || r->status == 403)
            co_return core::Status{};
        co_return core::fail(fmt::format("HTTP {}", r->status));
    }

    asio::awaitable<bool> probe_location_url(const std::string& location) {
        auto op = asio::co_spawn(deps.runtime.blocking(),
                                 probe_location_on_pool(location, timings.location_probe_timeout),
                                 core::detached_from_caller_cancellation());
        core::Status st = co_await std::move(op);
        co_return st.has_value();
    }

    // The rescue of a UPnP renderer whose location stopped answering: a
    // description can still be read at its address.
    asio::awaitable<bool> unicast_msearch_rediscovery(const std::string& ip) {
        auto op = manual.unicast_msearch_rediscovery(ip);
        const bool found = co_await std::move(op);
        co_return found;
    }

    asio::awaitable<void> keepalive_recovery_round() {
        std::vector<Renderer> targets;
        if (auto g = deps.state.lock_or_skip())
            for (const auto& [id, r] : (*g)->renderers)
                if (r.transport_type == "upnp" || r.transport_type == "openhome") targets.push_back(r);
        const std::string error = "location probe and unicast rescue failed";
        const std::string kind = classify_keepalive_error(error);
        for (const auto& t : targets) {
            const std::string key = loss_key(t.ip, t.id);
            if (stability.in_backoff(t.id)) {
                VLOG_DEBUG(kLoopTarget, "[Keepalive/UPnP] {} @ {} — rediscovery backoff active", t.name,
                           t.ip);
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
                VLOG_WARN(kLoopTarget, "[Keepalive/UPnP] {} @ {} — probe failed ({}/{}): {} ({})", t.name,
                          t.ip, c, kKeepaliveFailureLimit, error, kind);
            if (c < kKeepaliveFailureLimit) continue;
            bool active = false;
            if (auto g = deps.state.lock_or_skip()) active = (*g)->active_renderer_id == t.id;
            if (active) {
                VLOG_WARN(
                    kLoopTarget,
                    "[Keepalive/UPnP] {} @ {} — {} failed probes but skipping removal (active playback)",
                    t.name, t.ip, c);
                c = kKeepaliveFailureLimit - 1;
                continue;
            }
            if (stability.removal_grace_elapsed(key, t.name, t.model, t.manufacturer)) {
                VLOG_WARN(kLoopTarget, "[Keepalive/UPnP] {} @ {} — removing after {} failed probes ({})",
                          t.name, t.ip, c, kind);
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

    // --- keep-alive (RAAT and Bluesound) -----------------------------------------
    std::unordered_map<std::string, Renderer> removed_by_ip;  // strand only

    // Both probes block (HTTP client, a plain UDP socket): they run on the
    // blocking pool, one at a time per round.
    static bool port80_alive(const std::string& ip, core::Millis timeout) {
        core::HttpRequest req;
        req.url = fmt::format("http://{}:80/", ip);
        req.timeout = timeout;
        req.connect_timeout = timeout;
        // Any answer at all, whatever its status, is a living device.
        return core::http_request(req).has_value();
    }

    static bool sood_alive(const std::string& ip, core::Millis window) {
        const auto addr = platform::netif::parse_ipv4(ip);
        if (!addr) return false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in any{};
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
            if (::poll(&p, 1, static_cast<int>(window.count())) == 1)
                alive = ::recv(fd, buf.data(), buf.size(), 0) >= 7;
        }
        ::close(fd);
        return alive;
    }

    // The operands are named: GCC 12 destroys a co_await operand's by-value
    // temporaries twice.
    asio::awaitable<bool> probe_port80(const std::string& ip) {
        auto op = asio::co_spawn(
            deps.runtime.blocking(),
            [ip, t = timings.port80_probe_timeout]() -> asio::awaitable<bool> {
                co_return port80_alive(ip, t);
            },
            core::detached_from_caller_cancellation());
        const bool alive = co_await std::move(op);
        co_return alive;
    }

    asio::awaitable<bool> probe_sood_unicast(const std::string& ip) {
        auto op = asio::co_spawn(
            deps.runtime.blocking(),
            [ip, t = timings.sood_alive_window]() -> asio::awaitable<bool> { co_return sood_alive(ip, t); },
            core::detached_from_caller_cancellation());
        const bool alive = co_await std::move(op);
        co_return alive;
    }

    asio::awaitable<bool> raat_alive(const std::string& ip) {
        const bool http = co_await probe_port80(ip);
        if (http) co_return true;
        const bool sood = co_await probe_sood_unicast(ip);
        co_return sood;
    }

    asio::awaitable<void> keepalive_round() {
        std::vector<Renderer> targets;
        if (auto g = deps.state.lock_or_skip())
            for (const auto& [id, r] : (*g)->renderers)
                if (r.transport_type == "raat" || r.transport_type == "bluesound") targets.push_back(r);
        const std::string error = "connection timeout or refused on :80";
        const std::string kind = classify_keepalive_error(error);
        for (const auto& t : targets) {
            if (stability.in_backoff(t.id)) continue;
            const std::string key = loss_key(t.ip, t.id);
            const bool http = co_await probe_port80(t.ip);
            if (http) {
                clear_unicast_rescue(t.id);
                stability.record_keepalive_success(t.id);
                stability.clear_loss_time(key);
                VLOG_DEBUG(kLoopTarget, "[Keepalive] {} @ {} ✓", t.name, t.ip);
                continue;
            }
            const bool sood = co_await probe_sood_unicast(t.ip);
            if (sood) {
                keepalive_unicast_rescue(t.name, t.ip, false);
                clear_unicast_rescue(t.id);
                VLOG_DEBUG(kLoopTarget,
                           "[Keepalive] {} @ {} — SOOD unicast rescue OK (HTTP unreachable but device alive)",
                           t.name, t.ip);
                stability.record_keepalive_success(t.id);
                stability.clear_loss_time(key);
                continue;
            }
            stability.record_keepalive_failure(t.id, error);
            if (record_unicast_rescue(t.id, t.name, t.ip) == 1) {
                stability.note_loss_time(key);
                std::uint8_t count = 1;
                if (auto g = rescue_counts.lock_or_error())
                    if (auto it = (*g)->find(t.id); it != (*g)->end()) count = it->second;
                VLOG_WARN(kLoopTarget,
                          "[Keepalive] {} @ {} — unicast SOOD rescue pending ({} consecutive dead, holding)",
                          t.name, t.ip, count);
                continue;
            }
            if (stability.removal_grace_elapsed(key, t.name, t.model, t.manufacturer)) {
                if (stability.is_unstable(t.id))
                    stability.report_unstable_device(t.id, t.name, t.ip);
                else
                    VLOG_WARN(kLoopTarget,
                              "[Keepalive] {} @ {} not responding — removing from renderer list ({})", t.name,
                              t.ip, kind);
                if (auto g = deps.state.lock_or_skip())
                    if (auto n = (*g)->renderers.extract(t.id)) removed_by_ip[t.ip] = std::move(n.mapped());
                publisher.publish_renderers();
            } else {
                stability.note_loss_time(key);
                if (stability.is_unstable(t.id))
                    stability.report_unstable_device(t.id, t.name, t.ip);
                else
                    VLOG_WARN(
                        kLoopTarget,
                        "[Keepalive] {} @ {} not responding — holding in zone (orvanta unseen grace {}s, {})",
                        t.name, t.ip, 90, kind);
            }
        }
        std::vector<std::string> ips;
        for (const auto& [ip, r] : removed_by_ip) ips.push_back(ip);
        for (const auto& ip : ips) {
            const bool alive = co_await raat_alive(ip);
            if (!alive) continue;
            Renderer r = std::move(removed_by_ip.at(ip));
            removed_by_ip.erase(ip);
            // Back while in back-off: forgotten here; discovery may find it again.
            if (stability.in_backoff(r.id)) continue;
            VLOG_INFO(kLoopTarget, "[Keepalive] {} @ {} back online — re-adding",
                      r.custom_name.value_or(r.name), ip);
            if (auto g = deps.state.lock_or_skip()) (*g)->renderers[r.id] = r;
            publisher.publish_renderers();
        }
    }

    asio::awaitable<void> run_keepalive() {
        VLOG_INFO(kLoopTarget,
                  "[Keepalive] Started — UPnP location probes every {}s ({} failures to remove); RAAT/BluOS "
                  "HTTP every "
                  "{}s; unicast rescue evict after {} dead probes",
                  timings.keepalive_recovery_period.count() / 1000, kKeepaliveFailureLimit,
                  timings.keepalive_period.count() / 1000, 2);
        spawn(run_keepalive_recovery(), "keepalive-upnp", Group::Keepalive);
        for (;;) {
            co_await sleep(timings.keepalive_period);
            co_await keepalive_round();
        }
    }

    asio::awaitable<bool> round_done() {
        co_await keepalive_recovery_round();
        co_return true;
    }

    asio::awaitable<bool> reprobe_done() {
        co_await sood.reprobe_roon_ready_ports();
        co_return true;
    }

    asio::awaitable<bool> raat_round_done() {
        co_await keepalive_round();
        co_return true;
    }

    asio::awaitable<void> run_keepalive_recovery() {
        for (;;) {
            co_await sleep(timings.keepalive_recovery_period);
            co_await keepalive_recovery_round();
        }
    }

    bool has_discovered_renderers() {
        auto g = deps.state.lock_or_skip();
        return g && !(*g)->renderers.empty();
    }

    // --- loop ------------------------------------------------------------------
    asio::awaitable<void> run_discovery_loop() {
        co_await prime_discovery_sockets();
        if (auto sock = open_listener_socket(kSsdpPort, kSsdpGroup, "SSDP")) {
            VLOG_INFO(kUpnpTarget, "SSDP: NOTIFY listener started (permanent background task)");
            spawn(ssdp_notify_listener(*sock), "ssdp-notify");
        } else {
            VLOG_INFO(kUpnpTarget, "SSDP: NOTIFY listener unavailable — relying on M-SEARCH responses only");
        }
        // One socket on the SOOD port serves the announcements and the scans.
        if (auto sock = open_listener_socket(kSoodPort, kSoodGroup, "SOOD"))
            spawn(sood.port_reader(*sock), "sood-port");
        else
            VLOG_WARN(kUpnpTarget, "SOOD: port {} unavailable ({}) — announcements not heard", kSoodPort,
                      sock.error().text());
        const std::size_t startup = timings.startup_delays.size();
        for (std::size_t n = 1; n <= startup; ++n) {
            co_await sleep(timings.startup_delays[n - 1]);
            const bool aggressive = !has_discovered_renderers();
            VLOG_INFO(kLoopTarget, "SSDP: Aggressive scan {}/{} (profile={})", n, startup,
                      aggressive ? "Aggressive" : "Standard");
            auto r = co_await ssdp_discovery_pass(aggressive, &pending_notify);
            if (!r) VLOG_WARN(kLoopTarget, "SSDP discovery error (aggressive {}): {}", n, r.error().text());
        }
        for (;;) {
            co_await sleep(timings.maintenance_period);
            const bool aggressive = !has_discovered_renderers();
            VLOG_DEBUG(kLoopTarget, "SSDP: Maintenance discovery cycle (profile={})",
                       aggressive ? "Aggressive" : "Standard");
            auto r = co_await ssdp_discovery_pass(aggressive, &pending_notify);
            if (!r) VLOG_WARN(kLoopTarget, "SSDP discovery error: {}", r.error().text());
        }
    }
};

Discovery::Discovery(DiscoveryDeps deps, DiscoveryTimings timings, upnp::DescriptionFetchOptions fetch)
    : impl_(std::make_unique<Impl>(deps, std::move(timings), std::move(fetch))) {}

Discovery::~Discovery() {
    stop();
}

void Discovery::start() {
    {
        std::lock_guard lk(impl_->mutex);
        if (impl_->started) return;
        impl_->started = true;
    }
    impl_->spawn(impl_->run_discovery_loop(), "discovery");
}

void Discovery::start_keepalive() {
    {
        std::lock_guard lk(impl_->mutex);
        if (impl_->keepalive_started) return;
        impl_->keepalive_started = true;
    }
    impl_->spawn(impl_->run_keepalive(), "keepalive", Impl::Group::Keepalive);
}

void Discovery::stop_keepalive() noexcept {
    impl_->stop_keepalive();
}

void Discovery::stop() noexcept {
    impl_->stop();
}

core::Result<PassOutcome> Discovery::run_pass(bool aggressive) {
    std::promise<core::Result<PassOutcome>> done;
    auto fut = done.get_future();
    impl_->spawn(impl_->pass_into(aggressive, std::move(done)), "ssdp-pass");
    try {
        return fut.get();
    } catch (const std::future_error&) {
        return core::fail("discovery stopped");
    }
}

namespace {
template <class T>
T run_blocking(Discovery::Impl& impl, asio::awaitable<T> work, std::string name, T fallback) {
    std::promise<T> done;
    auto fut = done.get_future();
    impl.spawn(impl.into(std::move(work), std::move(done)), std::move(name));
    try {
        return fut.get();
    } catch (...) {
        return fallback;
    }
}
}  // namespace

std::size_t Discovery::run_pinned_probe() {
    return run_blocking<std::size_t>(*impl_, impl_->pinned_upnp_probe(), "pinned-probe", 0);
}

std::size_t Discovery::run_direct_probe() {
    auto rej = std::make_shared<upnp::RejectionLog>();
    return run_blocking<std::size_t>(*impl_, impl_->direct_description_probe(rej), "direct-probe", 0);
}

std::uint32_t Discovery::run_sood_scan() {
    return run_blocking<std::uint32_t>(*impl_, impl_->sood.sood_scan(), "sood-scan", 0);
}

void Discovery::run_raat_reprobe() {
    run_blocking<bool>(*impl_, impl_->reprobe_done(), "raat-reprobe", false);
}

RecoveryOutcome Discovery::warm_local_network_access() {
    return run_blocking<RecoveryOutcome>(*impl_, impl_->warm_local_network_access(), "discovery-recovery",
                                         RecoveryOutcome::CompletedUnresolved);
}

core::Result<std::string> Discovery::manual_device_probe(const std::string& ip) {
    return run_blocking<core::Result<std::string>>(*impl_, impl_->manual.manual_device_probe(ip),
                                                   "manual-probe", core::fail("discovery stopped"));
}

void Discovery::run_keepalive_recovery_round() {
    run_blocking<bool>(*impl_, impl_->round_done(), "keepalive-upnp", false);
}

void Discovery::run_keepalive_round() {
    run_blocking<bool>(*impl_, impl_->raat_round_done(), "keepalive", false);
}

std::optional<core::Millis> Discovery::recovery_backoff_remaining() {
    return impl_->backoff_remaining(impl_->deps.clock.steady());
}

const char* recovery_outcome_name(RecoveryOutcome o) noexcept {
    switch (o) {
        case RecoveryOutcome::Resolved:
            return "Resolved";
        case RecoveryOutcome::CompletedUnresolved:
            return "CompletedUnresolved";
        case RecoveryOutcome::Coalesced:
            return "Coalesced";
        case RecoveryOutcome::SkippedBackoff:
            return "SkippedBackoff";
    }
    return "";
}

RendererPublisher& Discovery::publisher() noexcept {
    return impl_->publisher;
}
SoodDiscovery& Discovery::sood() noexcept {
    return impl_->sood;
}
DiscoveryHealth& Discovery::health() noexcept {
    return impl_->health;
}
DiscoveryStability& Discovery::stability() noexcept {
    return impl_->stability;
}

}  // namespace velmora::discovery
