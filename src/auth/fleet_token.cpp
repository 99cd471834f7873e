#include "auth/fleet_token.hpp"

#include "auth/access_token_file.hpp"
#include "auth/account.hpp"
#include "core/blocking_call.hpp"
#include "core/log.hpp"

namespace velmora::auth {

namespace {
constexpr const char* kFleetTarget = "velmora_connector_core::fleet_diagnostics";

boost::asio::awaitable<std::optional<std::string>> stored_token(core::Runtime& runtime) {
    auto token = co_await core::on_blocking_pool(runtime, [] { return load_auth_token(); });
    co_return token;
}
}  // namespace

bool may_refresh_here(Account& account) {
    if (account.session().session_expired()) return false;
    const auto& own = account.ownership();
    return !own.service_owns_refresh() || own.running_as_service();
}

boost::asio::awaitable<std::optional<std::string>> get_or_refresh_persisted(core::Runtime& runtime,
                                                                            Account& account,
                                                                            AccessTokenCache& slot) {
    if (auto cached = slot.read_cached_access_token()) co_return cached;
    if (!may_refresh_here(account)) {
        if (account.ownership().service_owns_refresh())
            VLOG_INFO(kAuthTarget,
                      "[Auth:lifecycle] get_or_refresh_persisted skipped — service owns refresh");
        co_return co_await stored_token(runtime);
    }
    if (account.session().session_expired()) {
        VLOG_INFO(kAuthTarget, "[Auth:lifecycle] get_or_refresh_persisted skipped — session dead");
        co_return std::nullopt;
    }
    auto creds = co_await core::on_blocking_pool(runtime, [] { return load_auth_credentials(); });
    if (!creds) co_return std::nullopt;
    const std::string fp = sha256_hex(creds->refresh_token);
    const bool refused =
        co_await core::on_blocking_pool(runtime, [&] { return account.markers().is_refused_refresh_fp(fp); });
    if (refused) {
        VLOG_INFO(kAuthTarget,
                  "[Auth:lifecycle] get_or_refresh_persisted skipped — fp={} is dead, waiting for re-login",
                  fp);
        co_return std::nullopt;
    }
    auto fresh = co_await account.refresh().refresh_rotate_and_persist("get_or_refresh_persisted", *creds);
    if (!fresh) {
        VLOG_WARN(kAuthTarget, "[Auth:lifecycle] get_or_refresh_persisted failed: {}", fresh.error().text());
        co_return std::nullopt;
    }
    slot.store(fresh->access_token);
    co_return fresh->access_token;
}

boost::asio::awaitable<std::optional<std::string>> acquire_fleet_token(core::Runtime& runtime,
                                                                       Account& account,
                                                                       AccessTokenCache* slot) {
    if (slot)
        if (auto token = co_await get_or_refresh_persisted(runtime, account, *slot)) co_return token;
    if (auto token = co_await stored_token(runtime)) co_return token;
    if (!may_refresh_here(account)) co_return std::nullopt;
    auto creds = co_await core::on_blocking_pool(runtime, [] { return load_auth_credentials(); });
    if (!creds) co_return std::nullopt;
    auto fresh = co_await account.refresh().refresh_rotate_and_persist("fleet_diagnostics", *creds);
    if (!fresh) {
        VLOG_WARN(kFleetTarget, "[FleetDiag] refresh_rotate_and_persist failed: {}", fresh.error().text());
        co_return std::nullopt;
    }
    co_return fresh->access_token;
}

}  // namespace velmora::auth
