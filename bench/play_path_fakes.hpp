/*
 * Gives the playback engine three fakes that hold no state, so a benchmark can drive the play path
 * without a window, a proxy or a catalog. Events and learned strategies are swallowed, scripts
 * count as accepted, and a request to register a stream fails.
 */
#pragma once
// What the play path needs besides the renderer, for benchmarks that measure
// it: no page, no stream proxy (a plain stream URL is played directly), no
// strategy store.
#include <optional>
#include <string>
#include <string_view>

#include "playback/playback_engine.hpp"
#include "playback/playback_resolve.hpp"

namespace velmora::bench {

class NoPage final : public playback::TransportEventPage {
  public:
    void emit_to_listeners(std::string_view, const core::Json&) override {}
    // Accepting without running anything keeps the play path from seeing a delivery failure.
    ScriptDelivery eval_in_main_window(const std::string&) override { return ScriptDelivery::Accepted; }
};
class NoProxy final : public playback::StreamRegistrar {
  public:
    core::Result<std::optional<std::string>> register_network_stream(
        std::string_view, std::string_view, std::uint16_t, const proxy::ProxiedStreamSpec&) override {
        return core::fail("no proxy in this benchmark");
    }
    // Starting the proxy reports success, yet the port never goes live: the wait answers false,
    // both ports are 0 and there is no session or tunnel to build a URL from.
    core::Status ensure_stream_proxy_running(core::Millis) override { return {}; }
    bool wait_for_live_proxy_port(core::Millis) override { return false; }
    std::uint16_t live_bound_port() override { return 0; }
    std::uint16_t app_state_proxy_port() override { return 0; }
    std::optional<proxy::ProxySession> session(std::string_view) override { return std::nullopt; }
    std::optional<std::string> tunnel_url() override { return std::nullopt; }
    core::Result<std::string> register_local_file_stream(std::string_view, std::string_view,
                                                         std::uint16_t) override {
        return core::fail("no proxy in this benchmark");
    }
};
class NoStore final : public playback::StrategyStore {
  public:
    core::Status record_last_successful_strategy(const std::string&, const std::string&) override {
        return {};
    }
};

}  // namespace velmora::bench
