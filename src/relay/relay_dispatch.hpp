#pragma once
// Remote transport commands from the relay: a `transport_command` frame is
// run through the local transport handler (and its allowlist) as a
// coroutine of its own on the bridge runtime, and answered with a
// `transport_result` within 12 s. A command that outlives the wait keeps
// running; its late result is dropped. The runtime and the runner outlive
// this object.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::relay {

struct RelayDispatchTimings {
    std::chrono::milliseconds reply_wait{12000};
};

// The local transport handler's run (awaited: a command waiting on a
// renderer holds no thread), and the transport beacon for a command that
// came over the relay.
struct RelayDispatchPeers {
    std::function<boost::asio::awaitable<core::Result<core::Json>>(std::string command, core::Json args)>
        run_local_transport;
    std::function<void(std::string_view reason, std::string_view command)> record_relay_last_resort;
};

class RelayDispatch {
  public:
    RelayDispatch(core::Runtime& runtime, RelayDispatchPeers peers, RelayDispatchTimings timings = {})
        : runtime_(runtime), peers_(std::move(peers)), timings_(timings) {}

    // The reply for a transport command frame; none for any other frame.
    boost::asio::awaitable<std::optional<core::Json>> handle_transport_command(std::string_view text);

  private:
    core::Runtime& runtime_;
    RelayDispatchPeers peers_;
    RelayDispatchTimings timings_;
};

}  // namespace velmora::relay
