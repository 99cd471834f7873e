#pragma once
// SOOD discovery of RAAT network players: the scan that each SSDP pass
// starts (answer collections on the shared port-9003 socket and on an
// ephemeral one, extra subnets, pinned and cross-subnet addresses), the
// registration of what answers, and the announce handling of the port-9003
// socket.
//
// Port 9003 has one socket (Linux hands a unicast datagram to only one of
// several sockets sharing a port): its reader passes each datagram to the
// collections running on it, or, when none runs, to the announce handling.
// Everything runs on the discovery strand; network-bound follow-up work is
// started through the owner's task spawner.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "core/timings.hpp"
#include "discovery/sood_messages.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::devices {
class RaatClient;
}
namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

class DiscoveryEventSink;
class LanInterfaces;
class PinnedAddresses;
class RaatCapabilityProbe;
class RendererPublisher;
class VolumeMonitors;

struct SoodTimings {
    core::Millis listen_window{3000};
    core::Millis listener_error_pause{5000};
    core::Millis intelligence_delay{3000};
    core::Millis reprobe_first_wait{3000};
    core::Millis reprobe_second_wait{5000};
    core::Millis get_info_retry{500};  // between the two get_info tries of a nameless answer
};

// Starts a tracked background task (the owner joins them on stop).
class SoodTaskSpawner {
  public:
    virtual ~SoodTaskSpawner() = default;
    virtual void spawn_task(boost::asio::awaitable<void> task, std::string name) = 0;
};

struct SoodDeps {
    renderers::RendererState& state;
    DiscoveryEventSink& sink;
    RendererPublisher& publisher;
    LanInterfaces& lan;
    PinnedAddresses& pinned;
    VolumeMonitors* volumes;
    core::Runtime& runtime;
    SoodTaskSpawner& tasks;
    devices::RaatClient& raat;
    // The volume probe (and its back-off table) of a port found again; none: not probed.
    RaatCapabilityProbe* raat_probe = nullptr;
    renderers::ProbeOptions probes{};
};

enum class AnnounceOutcome { NotAnnouncement, Backfilled, Known, Registered, Dropped };

class SoodDiscovery {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using Socket = boost::asio::ip::udp::socket;

    SoodDiscovery(SoodDeps deps, Strand strand, SoodTimings timings = {});

    // Reads the shared port-9003 socket for ever; the socket stays lent to
    // the scans while this runs.
    boost::asio::awaitable<void> port_reader(std::shared_ptr<Socket> socket);

    // One scan; answers the number of renderers it added.
    boost::asio::awaitable<std::uint32_t> sood_scan();

    // The query to the group and to hosts 1..254 of `local`'s /24 except
    // `skip`, then the answers of one listen window; none when a fresh
    // socket cannot be bound.
    boost::asio::awaitable<std::optional<std::vector<SoodDeviceInfo>>> collect_sood_answers(
        std::vector<std::uint8_t> query, std::uint32_t local, std::uint32_t skip, bool on_shared);
    // The query by unicast to each address; only the probed addresses' answers count.
    boost::asio::awaitable<std::vector<SoodDeviceInfo>> probe_pinned_sood(std::vector<std::string> ips,
                                                                          std::chrono::milliseconds wait);

    // One datagram of the port-9003 socket outside a collection.
    AnnounceOutcome handle_announcement(std::span<const std::uint8_t> datagram, const std::string& sender_ip);

    boost::asio::awaitable<void> register_sood_device(const std::string& ip, SoodDeviceInfo dev,
                                                      std::uint32_t& added);
    boost::asio::awaitable<void> reprobe_roon_ready_ports();
    // The RAAT port whose get_info validates, tried on the usual ports.
    boost::asio::awaitable<std::optional<std::uint16_t>> probe_raat_ports(const std::string& ip);

  private:
    // The RAAT renderer for a named answer (custom name looked up under the lock).
    renderers::Renderer raat_renderer(const SoodDeviceInfo& dev);
    void send_to_group(Socket& sock, std::span<const std::uint8_t> query);
    boost::asio::awaitable<void> upgrade_task(std::string ip, std::string id);
    boost::asio::awaitable<void> intelligence_task(std::string id);
    void start_follow_ups(const std::string& id, const std::string& ip, bool intelligence_first);
    void start_raat_volume(const std::string& id, const std::string& ip, std::uint16_t port,
                           const std::string& name, const std::string& manufacturer,
                           const std::string& model);

    SoodDeps deps_;
    Strand strand_;
    SoodTimings timings_;
    std::shared_ptr<Socket> shared_;
    std::list<std::vector<SoodDeviceInfo>*> shared_collections_;
};

}  // namespace velmora::discovery
