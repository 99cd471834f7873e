#include "relay/relay_dispatch.hpp"

#include <memory>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "relay/relay_protocol.hpp"

namespace velmora::relay {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kBridgeTarget = "velmora_connector_core::baton_bridge";

// The one-shot link between a job and its requester; thread-safe, and it
// keeps a reply that arrives after the requester stopped waiting.
using ReplyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, core::Result<core::Json>)>;
// Runs one command to its end and hands its outcome to whoever still waits.
asio::awaitable<void> run_command(
    std::shared_ptr<ReplyChannel> reply,
    std::function<asio::awaitable<core::Result<core::Json>>(std::string, core::Json)> run,
    std::string command, core::Json args) {
    VLOG_INFO(kBridgeTarget, "[BATON] relay dispatch executing command={}", command);
    core::Result<core::Json> outcome = core::fail("relay dispatch worker not initialized");
    if (run) {
        auto op = run(command == "resume" ? std::string("play") : command, std::move(args));
        outcome = co_await std::move(op);
    }
    if (outcome)
        VLOG_INFO(kBridgeTarget, "[BATON] relay dispatch completed command={} ok=true", command);
    else
        VLOG_WARN(kBridgeTarget, "[BATON] relay dispatch completed command={} ok=false error={}", command,
                  outcome.error().text());
    reply->try_send(boost::system::error_code{}, std::move(outcome));
}
}  // namespace

asio::awaitable<std::optional<core::Json>> RelayDispatch::handle_transport_command(std::string_view text) {
    auto message = core::parse_json(text);
    if (!message) co_return std::nullopt;
    auto cmd = parse_transport_command(*message);
    if (!cmd) co_return std::nullopt;
    VLOG_INFO(kBridgeTarget, "[BATON] transport command received command={}", cmd->command);
    if (peers_.record_relay_last_resort)
        peers_.record_relay_last_resort("baton_ws_transport_command", cmd->command);

    auto ex = co_await asio::this_coro::executor;
    auto reply = std::make_shared<ReplyChannel>(ex, 1);
    VLOG_INFO(kBridgeTarget, "[BATON] relay dispatch forwarded command={}", cmd->command);
    // An exception leaving the command reaches the runtime, which reports it as a panic.
    asio::co_spawn(runtime_.io(), run_command(reply, peers_.run_local_transport, cmd->command, cmd->args),
                   [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                   });
    asio::steady_timer deadline(ex, timings_.reply_wait);
    auto first =
        co_await (reply->async_receive(asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
    std::optional<core::Result<core::Json>> outcome;
    if (first.index() == 0) outcome = std::move(std::get<0>(first));
    if (!outcome)
        co_return transport_result_error(
            cmd->correlation_id,
            fmt::format("relay dispatch timed out after {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(timings_.reply_wait).count()));
    if (*outcome) co_return transport_result_ok(cmd->correlation_id, std::move(**outcome));
    co_return transport_result_error(cmd->correlation_id, outcome->error().text());
}

}  // namespace velmora::relay
