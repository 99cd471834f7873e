#include "app/service_app.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/desktop_relay.hpp"
#include "app/library_engine_services.hpp"
#include "app/library_maintenance.hpp"
#include "auth/access_token_file.hpp"
#include "auth/credentials.hpp"
#include "auth/fleet_token.hpp"
#include "auth/service_auth_reload.hpp"
#include "context/application_context.hpp"
#include "core/blocking_call.hpp"
#include "core/hash.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/version.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_source.hpp"
#include "engine/db/local_library.hpp"
#include "engine/db/lock_liveness.hpp"
#include "service/handoff_phase.hpp"
#include "service/ipc_protocol.hpp"

namespace velmora::app {

namespace asio = boost::asio;

namespace {
constexpr const char* kServiceTarget = "velmora_service";
constexpr const char* kShutdownTarget = "velmora_connector_core::service_shutdown";
constexpr const char* kPeersTarget = "velmora_connector_core::tunnel";

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::move(fallback);
}

// The desktop program's tunnel client settings, with a pid file of the
// service's own: each program's stale sweep ends only its own children. A
// client beside the programs is looked for where the staged copy came from
// too (the copy itself runs from the data folder).
remote::TunnelSettings service_tunnel_settings() {
    auto s = tunnel_settings_from_environment();
    s.pid_file = daemon::service_tunnel_pid_file();
    for (auto& dir : daemon::staged_from_folders(core::current_exe()))
        if (std::find(s.search.program_dirs.begin(), s.search.program_dirs.end(), dir) ==
            s.search.program_dirs.end())
            s.search.program_dirs.push_back(std::move(dir));
    return s;
}
}  // namespace

ServiceCloudSettings ServiceCloudSettings::from_environment() {
    ServiceCloudSettings s;
    s.api_base = env_or("VELMORA_CLOUD_API_BASE", context::configured_api_origin());
    while (s.api_base.ends_with('/')) s.api_base.pop_back();
    s.ca_file = env_or("VELMORA_CLOUD_CA_FILE", "");
    return s;
}

// The request socket's commands over this program's subsystems.
class ServiceApp::Requests final : public service::IpcRequests {
  public:
    explicit Requests(ServiceApp& app) : app_(app) {}

    asio::awaitable<core::Result<core::Json>> status() override {
        bool tunnel = false;
        if (auto g = app_.tunnel_->lock_or_error()) tunnel = (*g)->has_value();
        bool authenticated = false;
        {
            std::lock_guard lk(app_.access_slot_.mutex);
            authenticated = app_.access_slot_.slot.has_value();
        }
        co_return core::Json{{"authenticated", authenticated},
                             {"pid", static_cast<std::uint32_t>(::getpid())},
                             {"proxy_port", app_.server_.port()},
                             {"renderers", 0},
                             {"running", true},
                             {"tunnel_active", tunnel}};
    }
    core::Json version() override {
        return core::Json{{"git_sha", app_.commit_}, {"version", std::string(core::kVelmoraVersion)}};
    }
    core::Json instance() override {
        auto info = app_.peers_.instance_info();
        info["handoff"] = service::current_handoff_phase().has_value();
        return info;
    }
    // The service runs no discovery: its registry stays empty.
    core::Result<core::Json> renderers() override { return core::Json{{"renderers", core::Json::array()}}; }
    core::Result<core::Json> tunnel_url() override {
        core::Json url = nullptr;
        if (auto g = app_.tunnel_->lock_or_error(); g && (*g)->has_value()) url = **(*g);
        return core::Json{{"tunnel_url", url}};
    }
    asio::awaitable<core::Json> auth_reload() override {
        auto fp = co_await core::on_blocking_pool(app_.runtime_, [this] {
            app_.apply_service_auth_reload_from_disk();
            return auth::current_disk_refresh_fp();
        });
        co_return core::Json{{"ok", true},
                             {"refresh_fp", fp ? core::Json(*fp) : core::Json(nullptr)},
                             {"session_dead", app_.account_.session().session_expired()}};
    }
    asio::awaitable<core::Json> prepare_shutdown() override {
        VLOG_INFO(kShutdownTarget, "[ServiceShutdown] prepare reason={}", "ipc_prepare_shutdown");
        co_await core::on_blocking_pool(app_.runtime_, [this] {
            app_.drain_library();
            app_.catalog_.prepare_for_handoff();
            return 0;
        });
        app_.shutdown_.request_shutdown();
        co_return core::Json{{"draining", true}, {"ok", true}};
    }
    asio::awaitable<core::Json> clear_credentials() override {
        auto st = co_await core::on_blocking_pool(
            app_.runtime_, [this] { return app_.account_.writer().clear_credentials("daemon_ipc"); });
        if (!st) co_return core::Json{{"error", st.error().message}};
        co_return core::Json{{"ok", true}};
    }
    asio::awaitable<core::Json> ensure_fresh_token() override {
        auto tokens = co_await app_.account_.ladder().ensure_fresh_access_token(&app_.access_slot_);
        if (!tokens) co_return core::Json{{"error", tokens.error().message}};
        co_return core::Json{{"access_token", tokens->access_token},
                             {"refresh_token", tokens->refresh_token},
                             {"rotated", tokens->rotated}};
    }

  private:
    ServiceApp& app_;
};

ServiceApp::ServiceApp(std::string commit)
    : commit_(std::move(commit)),
      runtime_("velmora-rt", 4, 8),
      library_(runtime_, core::support_dir(), io_helpers_, library_engine_services(artwork_), artwork_,
               enrichment_owner_,
               DesktopLibraryTimings{.enrichment = enrichment_settings_from_environment()}),
      server_(runtime_, proxy::ProxyServerConfig{},
              proxy::LocalServerPeers{
                  .port_guard = &peers_, .instance_info = &peers_, .routes = routes_.routes()}),
      sessions_(std::make_shared<proxy::ProxySessions>()),
      tunnel_registrations_(
          remote::RegistrationSettings{.api_base_url = cloud_.api_base, .ca_file = cloud_.ca_file},
          tunnel_registration_peers(library_.sources())),
      tunnel_client_(runtime_, service_tunnel_settings(), &tunnel_registrations_),
      account_(runtime_, service_watch_, daemon_client_, baton_wake_, auth::AuthSettings::from_environment(),
               core::default_clock(), {},
               [this](std::string_view trigger) { fleet_.trigger_incident_upload(trigger); }),
      refresh_signals_(runtime_.io().get_executor()),
      token_watch_(runtime_.io().get_executor()),
      requests_(std::make_unique<Requests>(*this)),
      ipc_(std::make_unique<service::IpcServer>(runtime_, *requests_)),
      fleet_(runtime_, diagnostics::FleetSettings::from_environment(),
             diagnostics::FleetFacts{.host =
                                         [this] {
                                             return diagnostics::FleetHostInfo{
                                                 .arch = diagnostics::host_arch(),
                                                 .primary_lan_ip = server_.primary_lan().read(),
                                                 .machine_id = core::get_or_create_machine_id(),
                                                 .proxy_port = server_.port()};
                                         },
                                     .versions = diagnostics::service_fleet_version_state},
             [this] { return auth::acquire_fleet_token(runtime_, account_, &access_slot_); }) {
    heartbeat_ = std::make_unique<service::TunnelHeartbeat>(
        runtime_, account_, token_watch_, *tunnel_, refresh_signals_,
        [this] {
            auto sources = library_.sources().load_library_sources();
            return sources && !sources->empty();
        },
        service::HeartbeatSettings{.api_base = cloud_.api_base, .ca_file = cloud_.ca_file});
    list_subsystems();
}

void ServiceApp::list_subsystems() {
    using shell::Built;
    subsystems_.add({"catalog locks", Built::Yes, {}, [] {
                         engine::db::release_own_locks_on_shutdown(engine::db::local_core_db_path());
                     }});
    subsystems_.add({"io helpers", Built::Yes, {}, [this] { io_helpers_.stop(); }});
    subsystems_.add({"task runtime", Built::Yes, {}, [this] { runtime_.stop(); }});
    subsystems_.add({"stream proxy", Built::Yes, {}, [this] { server_.stop(); }});
    // A walk of the catalog thread is cancelled, then the thread joined.
    subsystems_.add({"library", Built::Yes, {}, [this] { drain_library(); }});
    // Started by the quiet-open walk while this service owns the catalog.
    subsystems_.add({"enrichment worker", Built::Yes, {}, [this] { library_.enrichment().stop(); }});
    subsystems_.add({"pipe server", Built::Yes, {}, [this] { ipc_->stop(); }});
    // The refresh loop and the heartbeat are coroutines of the runtime.
    subsystems_.add({"account tokens", Built::Yes, {}, {}});
    subsystems_.add({"fleet diagnostics", Built::Yes, {}, [this] { fleet_.stop(); }});
    // No relay here: the cloud relay that carries remote transport commands
    // runs in the desktop program only.
    subsystems_.add({"remote access", Built::Yes, {}, [this] { tunnel_client_.stop(); }});
}

ServiceApp::~ServiceApp() {
    stop();
}

void ServiceApp::log_stored_credentials() {
    auto creds = auth::load_auth_credentials();
    if (!creds) {
        VLOG_WARN(kServiceTarget, "[Service] no valid auth.json: {} — will retry in background",
                  creds.error().message);
        return;
    }
    const auto fp = auth::sha256_hex(creds->refresh_token);
    VLOG_INFO(kServiceTarget, "[Service] loaded credentials for user_id={} fp={}", creds->user_id, fp);
    if (account_.markers().is_refused_refresh_fp(fp))
        VLOG_WARN(
            kServiceTarget,
            "[Auth:lifecycle] startup skip replay fp={} dead this boot — token_refresh_loop will wait for "
            "re-login",
            fp);
    else
        VLOG_INFO(kServiceTarget, "[Auth:lifecycle] startup refresh deferred {} — update-window race holdoff",
                  "45s");
}

void ServiceApp::run(const sigset_t& stop_signals) {
    subsystems_.log_not_built_once();
    log_stored_credentials();
    if (auto sources = library_.sources().load_library_sources(); sources)
        VLOG_INFO(kServiceTarget, "[Service] loaded {} library sources", sources->size());
    else
        VLOG_WARN(kServiceTarget,
                  "[Service] Local library not configured — open Velmora and add a library source to enable "
                  "remote playback");

    std::array<std::uint8_t, 32> secret{};
    core::random_bytes(secret);
    const auto port = server_.start(secret, sessions_, tunnel_);
    if (port != 0) {
        VLOG_INFO(kServiceTarget, "[Service] proxy ready on port {}", port);
#ifdef VELMORA_TESTING_BUILD
        // Test switch: the local API's session token for a test that calls it.
        if (const char* f = std::getenv("VELMORA_TEST_TOKEN_FILE"); f && *f)
            (void)core::write_file_atomic(
                f, server_.keys().transport_session_token(),
                core::StateFileOptions{.private_file = true, .validate_json = false});
#endif
    } else
        VLOG_ERROR(kServiceTarget, "[Service] proxy failed to start");
    VLOG_INFO(kServiceTarget,
              "[Service] UPnP/Bluesound discovery skipped in service mode (file serving only)");
    asio::co_spawn(runtime_.io(), token_loop_.run(), asio::detached);
    asio::co_spawn(runtime_.io(), heartbeat_->run(), asio::detached);
    ipc_->start();
    catalog_.start();
    // A source added while the desktop program is closed is walked here.
    library_.maintenance().start_sources_watcher();
    fleet_.start();
    // The client search may wait on a slow --version: off the start road,
    // once the socket and the catalog serve.
    if (port != 0)
        tunnel_client_.start_in_background(port, tunnel_, [](core::Status st) {
            if (!st) VLOG_INFO(kServiceTarget, "[Service] tunnel client not started: {}", st.error().text());
        });
    VLOG_INFO(kServiceTarget, "[Service] all services running — waiting for shutdown signal");

    const auto cause = shutdown_.wait(stop_signals);
    VLOG_INFO(kServiceTarget, "[Service] {} received", cause);
    VLOG_INFO(kServiceTarget, "[Service] shutting down...");
    unregister_peer();
    tunnel_client_.stop();
    std::error_code ec;
    std::filesystem::remove(core::support_dir() / "velmora.sock", ec);
    stop();
}

void ServiceApp::drain_library() {
    // A running walk is cancelled and the catalog thread joined, so that no
    // scan of this process still writes once its lock files are gone.
    library_.scan().stop();
    library_.enrichment().stop();
    library_.thumb_backfill().stop();
    catalog_.stop();
}

void ServiceApp::apply_service_auth_reload_from_disk() {
    auth::apply_service_auth_reload_from_disk(account_.markers(), account_.session(),
                                              [this] { return refresh_signals_.try_signal(); });
}

void ServiceApp::unregister_peer() {
    // The token is copied out: no lock is held across the request, which
    // has time limits of its own.
    std::optional<std::string> token;
    {
        std::lock_guard lk(access_slot_.mutex);
        if (access_slot_.slot) token = access_slot_.slot->first;
    }
    const auto machine_id = core::get_or_create_machine_id();
    core::HttpRequest req;
    req.method = "DELETE";
    req.url = cloud_.api_base + "/api/peers/unregister";
    req.body = core::dump_compact(core::Json{{"machine_id", machine_id}});
    req.headers.push_back({"Content-Type", "application/json"});
    if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
    req.connect_timeout = cloud_.connect_timeout;
    req.timeout = cloud_.request_timeout;
    req.ca_file = cloud_.ca_file;
    auto resp = core::http_request(req);
    if (!resp)
        VLOG_WARN(kPeersTarget, "[Peers] unregister failed: {}", resp.error().message);
    else if (resp->status >= 200 && resp->status < 300)
        VLOG_INFO(kPeersTarget, "[Peers] unregistered (machine_id={})", machine_id);
    else
        VLOG_WARN(kPeersTarget, "[Peers] unregister returned {}", resp->status);
}

void ServiceApp::stop() {
    // Once: the socket, the catalog thread, the server, then the runtime's
    // threads, then the lock files.
    subsystems_.stop_all();
}

}  // namespace velmora::app
