/*
 * Runs the renderer browser and the SMB discovery from one set of settings, so both search the
 * same adapters and interfaces. A mutex orders the browser's start against its stop, and a stop is
 * final.
 */
#include "app/network_shares.hpp"

#include <cstdlib>
#include <string_view>

#include "commands/bind_or_warn.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::app {

NetworkSharesSettings network_shares_settings_from_env() {
    NetworkSharesSettings s;
#ifdef VELMORA_TESTING_BUILD
    // Only the exact value "1" switches discovery off; "true" or "01" leaves the defaults.
    if (const char* off = std::getenv("VELMORA_TEST_NO_DISCOVERY"); off && std::string_view(off) == "1") {
        // This is a successful result holding an empty list, so discovery sees no adapters rather
        // than a failed listing.
        s.adapters = [] { return core::Result<std::vector<platform::netif::Adapter>>{}; };
        s.mdns_allow_interfaces = {"lo"};  // the stack never uses loopback: no interface at all
        s.mdns_browser = false;
    }
#endif
    return s;
}

DesktopNetworkShares::DesktopNetworkShares(core::Runtime& runtime, NetworkSharesSettings settings)
    : runtime_(runtime),
      settings_(std::move(settings)),
      smb_(discovery::SmbDiscoveryDeps{.adapters = settings_.adapters,
                                       .mdns_allow_interfaces = settings_.mdns_allow_interfaces}) {}

DesktopNetworkShares::~DesktopNetworkShares() {
    stop();
}

void DesktopNetworkShares::start_mdns_browser(std::shared_ptr<renderers::RendererState> state) {
    std::lock_guard lk(mutex_);
    // A null registry leaves browser_ empty, so a later call with a real one can still start it.
    if (!settings_.mdns_browser || !state || browser_ || stopped_) return;
    // The browser gets a plain reference to the registry; state_ keeps that alive, and being
    // declared before browser_ it is destroyed after it.
    state_ = std::move(state);
    browser_ = std::make_unique<discovery::MdnsBrowser>(
        discovery::MdnsBrowserDeps{*state_, runtime_, settings_.adapters, settings_.mdns_allow_interfaces});
    browser_->start();
}

void DesktopNetworkShares::stop_mdns_browser() noexcept {
    std::lock_guard lk(mutex_);
    stopped_ = true;
    if (browser_) browser_->stop();
}

void DesktopNetworkShares::stop() noexcept {
    stop_mdns_browser();
    smb_.stop();
}

void bind_network_share_commands(commands::CommandBindings& bindings, discovery::SmbDiscovery& smb) {
    bind_or_warn(bindings, "refresh_windows_network_discovery",
                 [&smb](const commands::CallArgs&, commands::CallContext&) -> commands::CommandResult {
                     smb.force_refresh_network_discovery();
                     return nullptr;
                 });
}

}  // namespace velmora::app
