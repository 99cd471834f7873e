#pragma once
// device_connect awaited, for the probe sweeps that ask many hosts at once
// on one strand: whether a TCP connection to the endpoint completes within
// `limit`, under the same peer rules. The host must be an address literal
// (a sweep has no names to resolve); the socket is closed again at once.
// Include only from .cpp files (pulls in Asio).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "renderers/device_connect.hpp"
#include "renderers/peer_policy.hpp"

namespace velmora::renderers {

// Empty when it connected; the error codes are kConnectTimedOut,
// kHostUnreachable, kPeerRefused (the peer rules) or none (the system's text).
template <class Executor>
boost::asio::awaitable<core::Status> device_connect(Executor ex, const DeviceEndpoint& to,
                                                    std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(
        to.host().starts_with('[') ? to.host().substr(1, to.host().size() - 2) : to.host(), ec);
    if (ec) co_return core::fail("device_connect awaited takes an address literal: " + to.host());
    const asio::ip::tcp::endpoint target(address, to.port());
    if (!peer_host_allowed(to.host()) || !peer_address_allowed(*target.data()))
        co_return core::fail("connect refused: peer address not allowed (" + to.host() + ")", kPeerRefused);
    asio::ip::tcp::socket sock(ex);
    asio::steady_timer timer(ex, limit);
    auto res = co_await (sock.async_connect(target, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (res.index() == 1) co_return core::fail("connect timeout", kConnectTimedOut);
    if (const auto [err] = std::get<0>(res); err) {
        const bool unreachable =
            err == asio::error::host_unreachable || err == asio::error::network_unreachable;
        co_return core::fail(err.message(), unreachable ? kHostUnreachable : "");
    }
    co_return core::Status{};
}

}  // namespace velmora::renderers
