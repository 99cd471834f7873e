#pragma once
// The multicast DNS renderer browser: browses AirPlay audio announcements
// and adds every address they carry to the registry's cross-subnet
// addresses (`mdns_discovered_ips`), which the SOOD scan probes by unicast.
// It registers no renderer itself.
//
// Owned by the application object. Its one task runs on a strand of the
// runtime; the stack's events reach it through a channel. stop() (also the
// destructor) cancels the task, waits for it and drops the stack.
#include <memory>
#include <string>
#include <vector>

#include "core/timings.hpp"
#include "discovery/network_interfaces.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::renderers {
class RendererState;
}

namespace velmora::discovery {

inline constexpr const char* kRaopServiceType = "_raop._tcp.local.";

struct MdnsBrowserTimings {
    core::Millis receive_retry{10000};
};

struct MdnsBrowserDeps {
    renderers::RendererState& state;
    core::Runtime& runtime;
    AdapterSource adapters = platform::netif::list_adapters;
    // Empty: every interface the tunnel suppression leaves. Tests name
    // their namespace's link.
    std::vector<std::string> allow_interfaces;
};

class MdnsBrowser {
  public:
    explicit MdnsBrowser(MdnsBrowserDeps deps, MdnsBrowserTimings timings = {});
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Spawns run_mdns_browser once; later calls do nothing.
    void start();
    // Any thread but a runtime worker; idempotent.
    void stop() noexcept;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::discovery
