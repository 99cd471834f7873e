#pragma once
// The page's network settings commands: where the stream proxy listens
// (get_proxy_port, get_proxy_info). Blocking; any thread.
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::proxy {
class ProxyAppState;
}

namespace velmora::transport {

// The stream proxy's listener as these commands see it.
class ProxyListener {
  public:
    virtual ~ProxyListener() = default;
    // 0 while the listener is not bound.
    virtual std::uint16_t live_bound_port() = 0;
    // The LAN address stream URLs carry, with no target renderer.
    virtual core::Result<std::string> choose_stream_host_ip() = 0;
};

class ProxyInfoCommands {
  public:
    ProxyInfoCommands(proxy::ProxyAppState& state, ProxyListener& listener)
        : state_(state), listener_(listener) {}

    // The live port (the state takes it over), else the state's; 0 when neither.
    core::Result<std::uint16_t> get_proxy_port();
    // {"host_ip","port"}; "Proxy not started" while no port is known.
    core::Result<core::OrderedJson> get_proxy_info();

  private:
    core::Result<std::uint16_t> port_without_sync();

    proxy::ProxyAppState& state_;
    ProxyListener& listener_;
};

}  // namespace velmora::transport
