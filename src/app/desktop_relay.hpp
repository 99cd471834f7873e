#pragma once
// The relay bridge as the desktop program runs it: the account's bridge
// token ladder and stored credentials, this instance's relay token, and the
// local transport handler (with its allowlist) of the current playback.
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "relay/relay_bridge.hpp"
#include "remote/tunnel_registration.hpp"
#include "remote/tunnel_supervisor.hpp"

namespace velmora::auth {
class Account;
}
namespace velmora::proxy {
class TransportBeacons;
}
namespace velmora::relay {
class RelayToken;
}
namespace velmora::library {
class LibrarySourcesStore;
}

namespace velmora::app {

class DesktopPlayback;

// VELMORA_RELAY_ENDPOINT over the default; in testing builds also
// VELMORA_RELAY_CA_FILE, an extra trust anchor for a test relay.
relay::RelaySettings relay_settings_from_environment();
// Ready when auth.json reads, names a user and holds a plausible refresh token.
core::Status relay_credentials_ready();

// Remote commands run through the current playback's local transport
// handler (and its allowlist), never the page's dispatcher.
relay::RelayDispatchPeers desktop_relay_transport(proxy::TransportBeacons& beacons,
                                                  std::function<std::shared_ptr<DesktopPlayback>()> playback);

relay::RelayBridgePeers desktop_relay_peers(auth::Account& account, const relay::RelayToken& relay_token,
                                            proxy::TransportBeacons& beacons,
                                            std::function<std::shared_ptr<DesktopPlayback>()> playback);

// The tunnel client program from VELMORA_TUNNEL_CLIENT, else searched for
// in the data folder, beside this program and on PATH; its children are
// recorded in the support folder.
remote::TunnelSettings tunnel_settings_from_environment();
// Announcements go to the deployment's API origin.
remote::RegistrationSettings tunnel_registration_settings();
remote::RegistrationPeers tunnel_registration_peers(library::LibrarySourcesStore& sources);

}  // namespace velmora::app
