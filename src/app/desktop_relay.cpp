#include "app/desktop_relay.hpp"

#include <cstdlib>

#include "app/desktop_playback.hpp"
#include "auth/access_token_file.hpp"
#include "auth/account.hpp"
#include "auth/credentials.hpp"
#include "context/application_context.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "library/catalog/catalog_services.hpp"
#include "proxy/transport_beacons.hpp"
#include "relay/relay_token.hpp"

namespace velmora::app {

relay::RelaySettings relay_settings_from_environment() {
    relay::RelaySettings s;
    if (const char* url = std::getenv("VELMORA_RELAY_ENDPOINT"); url && *url) s.endpoint = url;
    while (s.endpoint.ends_with('/')) s.endpoint.pop_back();
#ifdef VELMORA_TESTING_BUILD
    if (const char* ca = std::getenv("VELMORA_RELAY_CA_FILE"); ca && *ca) s.ca_file = ca;
#endif
    return s;
}

core::Status relay_credentials_ready() {
    auto creds = auth::load_auth_credentials();
    if (!creds) return std::unexpected(creds.error());
    if (core::trim_unicode(creds->user_id).empty()) return core::fail("auth.json missing user_id");
    if (!auth::is_plausible_refresh_token(creds->refresh_token))
        return core::fail("auth.json has no valid refresh token");
    return {};
}

relay::RelayDispatchPeers desktop_relay_transport(
    proxy::TransportBeacons& beacons, std::function<std::shared_ptr<DesktopPlayback>()> playback) {
    relay::RelayDispatchPeers t;
    t.run_local_transport = [playback = std::move(playback)](
                                std::string command,
                                core::Json args) -> boost::asio::awaitable<core::Result<core::Json>> {
        auto current = playback();  // kept alive until the command ends
        if (!current) co_return core::fail("local transport not initialized");
        // Built before the await: g++ 12 destroys temporaries of a co_await operand twice.
        auto op = current->local_transport().awaited_run(std::move(command), std::move(args));
        co_return co_await std::move(op);
    };
    t.record_relay_last_resort = [&beacons](std::string_view reason, std::string_view command) {
        beacons.record_relay_last_resort(reason, command);
    };
    return t;
}

relay::RelayBridgePeers desktop_relay_peers(auth::Account& account, const relay::RelayToken& relay_token,
                                            proxy::TransportBeacons& beacons,
                                            std::function<std::shared_ptr<DesktopPlayback>()> playback) {
    relay::RelayBridgePeers p;
    p.transport = desktop_relay_transport(beacons, std::move(playback));
    p.resolve_access_token = [&account] { return account.bridge_ladder().resolve_bridge_access_token(); };
    p.user_id = [] {
        auto creds = auth::load_auth_credentials();
        return creds ? creds->user_id : std::string();
    };
    p.machine_id = [] { return core::get_or_create_machine_id(); };
    p.relay_token = [&relay_token] { return relay_token.current_relay_token(); };
    p.credentials_ready = relay_credentials_ready;
    p.remove_auth_token = auth::remove_auth_token;
    return p;
}

remote::TunnelSettings tunnel_settings_from_environment() {
    remote::TunnelSettings s;
    if (const char* path = std::getenv("VELMORA_TUNNEL_CLIENT"); path && *path) s.client_path = path;
    s.pid_file = core::support_dir() / "tunnel-client.pids";
    s.search.data_dir = core::roaming_data_dir();
    if (const auto exe = core::current_exe(); exe.is_absolute())
        s.search.program_dirs.push_back(exe.parent_path());
    // As the exec family looks a bare name up when PATH is unset.
    const char* path = std::getenv("PATH");
    s.search.search_path = path ? path : "/bin:/usr/bin";
    return s;
}

remote::RegistrationSettings tunnel_registration_settings() {
    remote::RegistrationSettings s;
    s.api_base_url = context::configured_api_origin();
    return s;
}

remote::RegistrationPeers tunnel_registration_peers(library::LibrarySourcesStore& sources) {
    remote::RegistrationPeers p;
    p.machine_id = [] { return core::get_or_create_machine_id(); };
    p.saved_access_token = [] { return auth::load_auth_token(); };
    p.has_local_library = [&sources] {
        auto list = sources.load_library_sources();
        return list && !list->empty();
    };
    p.machine_name = [] { return auth::get_machine_name(); };
    p.app_version = std::string(core::kVelmoraVersion);
    return p;
}

}  // namespace velmora::app
