#pragma once
// Private to the discovery subsystem: the listener sockets on the SSDP and
// SOOD ports, joined on each LAN interface, and the SSDP multicast send.
// Holds no state of its own; its sockets run on the discovery strand.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "discovery/discovery_shared.hpp"
#include "discovery/discovery_tasks.hpp"

namespace velmora::discovery {

class LanInterfaces;

class MulticastSockets {
  public:
    MulticastSockets(LanInterfaces& lan, const DiscoveryTasks::Strand& strand) : lan_(lan), strand_(strand) {}

    // A socket bound to `port` that hears `group` on the LAN interfaces;
    // `tag` names it in the log lines.
    core::Result<std::shared_ptr<udp::socket>> open_listener_socket(std::uint16_t port,
                                                                    std::string_view group,
                                                                    std::string_view tag);
    bool send_multicast(udp::socket& sock, std::string_view text);

  private:
    bool join_multicast_on_lan_interfaces(int fd, std::string_view group, std::string_view tag);

    LanInterfaces& lan_;
    DiscoveryTasks::Strand strand_;
};

}  // namespace velmora::discovery
