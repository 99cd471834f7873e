#pragma once
// The one-shot renderer search that wakes the network's SSDP paths before
// discovery's first pass, and when remote access is switched on; and the
// multicast send both it and the discovery passes use.
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velmora::discovery {

class LanInterfaces;

// Sends one datagram on socket `fd` to the SSDP group out of every LAN
// interface (the routing table's choice when there is none); true when one
// went out.
bool send_ssdp_multicast(int fd, std::string_view text, LanInterfaces& lan);

// One MediaRenderer search from a fresh ephemeral socket to the SSDP group;
// failures are dropped. Runs on the awaiting coroutine's executor; `lan`
// outlives it.
boost::asio::awaitable<void> prime_discovery_sockets(LanInterfaces& lan);

}  // namespace velmora::discovery
