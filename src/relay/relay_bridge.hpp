#pragma once
// The relay bridge: remote transport commands from the cloud relay reach
// the local transport handler through it. run() is the body of the bridge
// thread: on the bridge's own runtime it starts the dispatch and blocks on
// the connect supervisor until stop(). Local playback does not depend on it.
//
// Owned by the application object; stop() may come from any thread, before,
// during or after run().
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "relay/baton_bridge_wake.hpp"
#include "relay/relay_dispatch.hpp"
#include "relay/relay_session.hpp"
#include "relay/relay_supervisor.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::relay {

struct RelayBridgeTimings {
    RelaySessionTimings session;
    RelaySupervisorTimings supervisor;
    RelayDispatchTimings dispatch;
    std::chrono::milliseconds stop_wait{5000};
};

struct RelayBridgePeers {
    RelayDispatchPeers transport;  // the local transport handler's run, the beacon
    std::function<boost::asio::awaitable<core::Result<std::string>>()> resolve_access_token;
    std::function<std::string()> user_id;
    std::function<std::string()> machine_id;
    std::function<std::optional<std::string>()> relay_token;
    std::function<core::Status()> credentials_ready;
    std::function<void()> remove_auth_token;
};

class RelayBridge {
  public:
    RelayBridge(RelaySettings settings, RelayBridgePeers peers, RelayBridgeTimings timings = {})
        : settings_(std::move(settings)), peers_(std::move(peers)), timings_(timings) {}
    ~RelayBridge() { stop(); }
    RelayBridge(const RelayBridge&) = delete;
    RelayBridge& operator=(const RelayBridge&) = delete;

    // Blocks the calling thread until stop(); at most one run at a time.
    void run(WakeReceiver receiver, core::Runtime& runtime);
    void stop();

  private:
    RelaySettings settings_;
    RelayBridgePeers peers_;
    RelayBridgeTimings timings_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool running_ = false;
    std::function<void()> cancel_;  // set while run() runs
};

}  // namespace velmora::relay
