#pragma once
// The desktop program's multicast DNS renderer browser and the network side
// of the folder picker: file-server discovery, the share lister and the
// picker rows built from both. A member of the application object; the
// browser starts when the setup step has made the registry, discovery
// phases when the page asks. stop() ends the browser, then the phases.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/network_share_rows.hpp"
#include "discovery/smb_discovery.hpp"
#include "platform/shares/smb_shares.hpp"

namespace velmora::core {
class Runtime;
}
namespace velmora::renderers {
class RendererState;
}

namespace velmora::app {

struct NetworkSharesSettings {
    discovery::AdapterSource adapters = platform::netif::list_adapters;
    // Empty: every interface. A confined program names its link.
    std::vector<std::string> mdns_allow_interfaces;
    bool mdns_browser = true;
};
// The defaults; a testing build with VELMORA_TEST_NO_DISCOVERY=1 searches
// nothing (program tests run on a real network they must not search).
NetworkSharesSettings network_shares_settings_from_env();

// refresh_windows_network_discovery: a forced discovery phase.
void bind_network_share_commands(commands::CommandBindings& bindings, discovery::SmbDiscovery& smb);

class DesktopNetworkShares {
  public:
    DesktopNetworkShares(core::Runtime& runtime, NetworkSharesSettings settings);
    ~DesktopNetworkShares();
    // Starts the renderer browser over `state` (once).
    void start_mdns_browser(std::shared_ptr<renderers::RendererState> state);
    void stop() noexcept;
    // The renderer browser's end alone (its own subsystem row).
    void stop_mdns_browser() noexcept;
    // refresh_windows_network_discovery.
    void bind_commands(commands::CommandBindings& bindings) { bind_network_share_commands(bindings, smb_); }

    discovery::SmbDiscovery& smb() noexcept { return smb_; }
    discovery::NetworkShareRows& rows() noexcept { return rows_; }

  private:
    core::Runtime& runtime_;
    NetworkSharesSettings settings_;
    discovery::SmbDiscovery smb_;
    platform::shares::SmbShareLister lister_;
    discovery::NetworkShareRows rows_{smb_, lister_};
    std::mutex mutex_;  // the browser's creation against stop
    bool stopped_ = false;
    std::shared_ptr<renderers::RendererState> state_;
    std::unique_ptr<discovery::MdnsBrowser> browser_;
};

}  // namespace velmora::app
