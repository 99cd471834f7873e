#pragma once
// Finds a RAAT device's control port again when the stored one stopped
// answering: two unicast SOOD queries at once (their answers carry the port
// in "tcp_port"), then, when both stay silent, a get_info validation of
// every well-known RAAT port at once, the first in table order that answers
// "Success" winning. A port is never taken on a TCP connect alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "core/timings.hpp"
#include "discovery/manual_probe.hpp"
#include "discovery/sood_messages.hpp"

namespace velmora::devices {
class RaatClient;
}

namespace velmora::discovery {

struct RaatRediscoverySettings {
    core::Millis sood_first{3000};
    core::Millis sood_second{5000};
    std::uint16_t sood_port = kSoodPort;  // the device's SOOD port
    std::vector<std::uint16_t> probe_ports{std::begin(kRaatProbePorts), std::end(kRaatProbePorts)};
};

// One SOOD query to ip:port from a fresh socket (bound to `source_port`,
// or a port the system picks); the first answer's tcp_port.
boost::asio::awaitable<std::optional<std::uint16_t>> query_sood_for_raat_port(
    std::vector<std::uint8_t> query, std::string ip, std::optional<std::uint16_t> source_port,
    core::Millis timeout, std::uint16_t sood_port);

// Validates every port at once on the runtime's blocking pool; the first in
// the order given that answers, whatever answered first.
boost::asio::awaitable<std::optional<std::uint16_t>> first_valid_raat_port(core::Runtime& runtime,
                                                                           devices::RaatClient& raat,
                                                                           std::string ip,
                                                                           std::vector<std::uint16_t> ports);

// The validations run on the runtime's blocking pool.
boost::asio::awaitable<std::optional<std::uint16_t>> rediscover_raat_port(
    core::Runtime& runtime, devices::RaatClient& raat, std::string ip, RaatRediscoverySettings settings = {});

}  // namespace velmora::discovery
