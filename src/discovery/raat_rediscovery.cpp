/*
 * Searches for the port on which a device answers RAAT. rediscover_raat_port() sends two SOOD
 * queries side by side through query_sood_for_raat_port() and prefers the first one's answer; if
 * neither yields a port, first_valid_raat_port() validates the list of known ports at once. Both
 * kinds of search report a miss as none, and socket errors are logged here rather than passed on.
 * The coroutines take text and lists by value, because a reference could dangle across a
 * suspension.
 */
#include "discovery/raat_rediscovery.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "devices/raat_client.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kTarget = "velmora_connector_core::raat";

std::string optional_port(std::optional<std::uint16_t> p) {
    return p ? fmt::format("Some({})", *p) : std::string("None");
}

// Runs on the caller's executor and sends only the validation to the pool,
// so the group's cancellation never crosses executors. Parameters by value:
// the frame owns them.
asio::awaitable<bool> validate_on_pool(core::Runtime& runtime, devices::RaatClient& raat, std::string ip,
                                       std::uint16_t port) {
    // The address and port are copied into the call, but the client is captured by reference and
    // has to outlive the validation.
    auto call =
        core::on_blocking_pool(runtime, [&raat, ip, port] { return raat.validate_raat_port(ip, port); });
    co_return co_await std::move(call);
}
}  // namespace

asio::awaitable<std::optional<std::uint16_t>> first_valid_raat_port(core::Runtime& runtime,
                                                                    devices::RaatClient& raat, std::string ip,
                                                                    std::vector<std::uint16_t> ports) {
    if (ports.empty()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<bool>>(), asio::deferred));
    std::vector<Op> ops;
    for (auto port : ports)
        ops.push_back(asio::co_spawn(ex, validate_on_pool(runtime, raat, ip, port), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // Waiting for all lets the list order decide. With ports 7001, 7002, 7003, if 7003 answers at
    // once and 7002 later, 7002 is returned; the price is that the slowest validation sets the
    // duration.
    auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, errors, validated] = co_await std::move(waited);
    // Results stand in list order, while the completion order is ignored. A validation that threw
    // leaves its exception in errors and counts as a miss.
    for (std::size_t i = 0; i < validated.size(); ++i)
        if (!errors[i] && validated[i]) {
            VLOG_DEBUG(kTarget, "RAAT: validated get_info on {}:{}", ip, ports[i]);
            co_return ports[i];
        }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::uint16_t>> query_sood_for_raat_port(
    std::vector<std::uint8_t> query, std::string ip, std::optional<std::uint16_t> source_port,
    core::Millis timeout, std::uint16_t sood_port) {
    auto ex = co_await asio::this_coro::executor;
    const auto src = optional_port(source_port);
    const auto bind_text = fmt::format("0.0.0.0:{}", source_port.value_or(0));
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(udp::v4(), source_port.value_or(0)), ec);
    if (ec) {
        VLOG_WARN(kTarget, "RAAT SOOD: bind to {} failed: {} (host={})", bind_text, ec.message(), ip);
        co_return std::nullopt;
    }
    const auto target = fmt::format("{}:{}", ip, sood_port);
    // Parses an IPv4 literal only; a host name is not resolved and ends the query here.
    const auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) {
        VLOG_WARN(kTarget, "RAAT SOOD: send_to {} failed: {} (src_port={})", target,
                  "no addresses to send data to", src);
        co_return std::nullopt;
    }
    sock.send_to(asio::buffer(query), udp::endpoint(addr, sood_port), 0, ec);
    if (ec) {
        VLOG_WARN(kTarget, "RAAT SOOD: send_to {} failed: {} (src_port={})", target, ec.message(), src);
        co_return std::nullopt;
    }
    std::array<std::uint8_t, kSoodDatagramMax> buf{};
    udp::endpoint sender;
    asio::steady_timer deadline(ex, timeout);
    // The operator waits for the first side that does not throw, then cancels the other. as_tuple
    // turns a receive error into a value, so it ends the wait at once instead of leaving the query
    // to run on to the deadline.
    auto res =
        co_await (sock.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (res.index() == 1) {
        VLOG_DEBUG(kTarget, "RAAT SOOD: timeout from {} (src_port={}, {}ms)", target, src, timeout.count());
        co_return std::nullopt;
    }
    const auto [rec, n] = std::get<0>(res);
    if (rec) {
        VLOG_WARN(kTarget, "RAAT SOOD: recv error from {} (src_port={}): {}", target, src, rec.message());
        co_return std::nullopt;
    }
    // One datagram decides: an answer without a tcp_port ends this query, even with time left.
    if (auto port = sood_tcp_port({buf.data(), n})) {
        VLOG_DEBUG(kTarget, "RAAT SOOD: got tcp_port={} from {} (src_port={})", *port, target, src);
        co_return port;
    }
    VLOG_DEBUG(kTarget, "RAAT SOOD: response received from {} but no tcp_port (src_port={}, {} bytes)",
               target, src, n);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::uint16_t>> rediscover_raat_port(core::Runtime& runtime,
                                                                   devices::RaatClient& raat, std::string ip,
                                                                   RaatRediscoverySettings s) {
    // The query is built once and copied into both attempts. If the first answers in 100 ms and
    // the second stays silent, the default settings still make the caller wait 5 s.
    const auto query = build_sood_query();
    // Both attempts run to their end, even when the first answers at once.
    auto [first, second] =
        co_await (query_sood_for_raat_port(query, ip, std::nullopt, s.sood_first, s.sood_port) &&
                  query_sood_for_raat_port(query, ip, std::nullopt, s.sood_second, s.sood_port));
    if (first) {
        VLOG_DEBUG(kTarget, "RAAT: SOOD discovered tcp_port={} on {} (attempt 1, {}s)", *first, ip,
                   s.sood_first.count() / 1000.0);
        co_return first;
    }
    // Reached when the first attempt gave nothing, for example when the device takes 4 s to
    // answer: past the first default limit of 3 s but within the second of 5 s.
    if (second) {
        VLOG_DEBUG(kTarget, "RAAT: SOOD discovered tcp_port={} on {} (attempt 2, {}s)", *second, ip,
                   s.sood_second.count() / 1000.0);
        co_return second;
    }
    VLOG_DEBUG(kTarget, "RAAT: SOOD failed for {}, trying TCP probe on known ports", ip);
    // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
    auto probe = first_valid_raat_port(runtime, raat, ip, s.probe_ports);
    auto port = co_await std::move(probe);
    if (port) co_return port;
    VLOG_WARN(kTarget, "RAAT: no RAAT port found on {} after SOOD + TCP probe", ip);
    co_return std::nullopt;
}

}  // namespace velmora::discovery
