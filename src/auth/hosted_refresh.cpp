#include "auth/hosted_refresh.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "auth/auth_session.hpp"
#include "auth/credentials.hpp"
#include "auth/dead_markers.hpp"
#include "auth/refresh_ownership.hpp"
#include "core/blocking_call.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace velmora::auth {

namespace asio = boost::asio;

AuthSettings AuthSettings::from_environment() {
    AuthSettings s;
    if (const char* url = std::getenv("VELMORA_HOSTED_AUTH_BASE_URL"); url && *url)
        s.hosted_auth_base_url = url;
    while (s.hosted_auth_base_url.ends_with('/')) s.hosted_auth_base_url.pop_back();
    if (const char* key = std::getenv("VELMORA_HOSTED_AUTH_API_KEY"); key && *key)
        s.hosted_auth_api_key = key;
    if (const char* ca = std::getenv("VELMORA_HOSTED_AUTH_CA_FILE"); ca && *ca) s.ca_file = ca;
    return s;
}

namespace {
std::string status_text(int status) {
    auto phrase = core::http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}
}  // namespace

asio::awaitable<core::Result<RefreshedTokens>> HostedRefresh::call_refresh_endpoint(std::string token) {
    if (session_.session_expired()) co_return core::fail_code(session_.session_dead_reason());
    if (ownership_.service_owns_refresh() != ownership_.running_as_service() || session_.session_expired())
        co_return core::fail("refresh endpoint owned by another process — use ensure_fresh_token");
    const std::string old_fp = sha256_hex(token);
    if (markers_.is_refused_refresh_fp(old_fp))
        co_return core::fail(
            fmt::format("refresh fp={} is dead (refresh_token_already_used) — waiting for fresh auth.json",
                        old_fp),
            std::string(kRefreshTokenAlreadyUsed));
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] daemon refresh attempt old_fp={}", old_fp);

    core::HttpRequest req;
    req.method = "POST";
    req.url = settings_.hosted_auth_base_url + "/auth/v1/token?grant_type=refresh_token";
    req.headers = {{"apikey", settings_.hosted_auth_api_key}, {"Content-Type", "application/json"}};
    req.body = core::dump_compact(core::Json{{"refresh_token", token}});
    req.connect_timeout = settings_.connect_timeout;
    req.timeout = settings_.request_timeout;
    req.ca_file = settings_.ca_file;
    auto resp = co_await core::on_blocking_pool(runtime_, [&req] { return core::http_request(req); });
    if (!resp) co_return core::fail("refresh request failed: " + resp.error().text());

    if (resp->status >= 200 && resp->status <= 299) {
        auto json = core::parse_json(resp->body);
        if (!json) co_return core::fail("parse refresh response: " + json.error().text());
        if (!json->is_object()) co_return core::fail("no access_token in response");
        auto at = json->find("access_token");
        if (at == json->end() || !at->is_string()) co_return core::fail("no access_token in response");
        RefreshedTokens out{at->get<std::string>(), token};
        if (auto rt = json->find("refresh_token"); rt != json->end() && rt->is_string())
            out.refresh_token = rt->get<std::string>();
        VLOG_INFO(kAuthTarget, "[Auth:lifecycle] daemon refresh API ok old_fp={} new_fp={} token_changed={}",
                  old_fp, sha256_hex(out.refresh_token), out.refresh_token != token);
        co_return out;
    }
    const std::string status = status_text(resp->status);
    VLOG_WARN(kAuthTarget, "[Auth:lifecycle] daemon refresh failed old_fp={} status={} error={}", old_fp,
              status, resp->body);
    std::string code = refresh_failure_code(resp->body);
    if (code == kRefreshTokenAlreadyUsed) markers_.mark_refresh_fp_dead(old_fp);
    co_return core::fail(fmt::format("refresh failed ({}): {}", status, resp->body), std::move(code));
}

}  // namespace velmora::auth
