/*
 * Binds the page's sign-in commands to the account object and turns its results into replies and
 * page events. Seeding starts with a nonce from begin_auth_seed_nonce, which must come back with
 * the credentials; these are checked, written and then announced to the daemon. The direct write
 * path first asks whether refreshing belongs elsewhere, and if so hands the caller over to
 * seeding. Failures go back as command errors, and some that concern the session also raise an
 * event for the page.
 */
#include "app/auth_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/account.hpp"
#include "commands/bind_or_warn.hpp"
#include "commands/registry.hpp"
#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "daemon/pipe_client.hpp"
#include "relay/baton_bridge_wake.hpp"

namespace velmora::app {

namespace asio = boost::asio;
using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;
using commands::kCommandsTarget;

namespace {
// The page's credentials, refused before anything is written when the
// token cannot be a refresh token; `tag` names the command in the log.
core::Result<auth::AuthCredentials> checked_credentials(const CallArgs& a, std::string_view tag) {
    auth::AuthCredentials creds{a.get<std::string>("refreshToken"), a.get<std::string>("userId"),
                                a.get<std::string>("email")};
    const auto len = creds.refresh_token.size();
    // Only the token's length goes into the log and the error text, never the token itself.
    if (!auth::is_plausible_refresh_token(creds.refresh_token)) {
        VLOG_ERROR(kCommandsTarget, "[{}] REJECTED — invalid refresh token (len={})", tag, len);
        return core::fail(fmt::format("invalid refresh token (len={}), refusing to write", len));
    }
    VLOG_INFO(kCommandsTarget, "[{}] writing credentials (refresh_token_len={}, user_id={})", tag, len,
              creds.user_id);
    return creds;
}

asio::awaitable<CommandResult> ensure_fresh_token(auth::Account& account, CallContext& c) {
    auto fresh = co_await account.ladder().ensure_fresh_access_token();
    if (fresh) {
        // The wake signal is sent only once a usable token is in hand; a failed refresh signals
        // nothing.
        account.wake().signal_auth_lifecycle("ensure_fresh_token");
        core::OrderedJson out;
        out["access_token"] = fresh->access_token;
        out["refresh_token"] = fresh->refresh_token;
        out["rotated"] = fresh->rotated;
        co_return out;
    }
    // Two codes also raise an event, so the page can react to the state of the session apart from
    // this call. Every error, these two included, is still returned to the caller.
    const auto& code = fresh.error().code;
    if (code == "session_expired")
        c.app().emit("session_expired", auth::session_expired_payload("auth_family_revoked"));
    else if (code == "auth_reauth_required")
        c.app().emit("auth:health", auth::auth_health_json(account.health().current_auth_health()));
    co_return std::unexpected(fresh.error());
}

// The order matters: nonce check, credential check, write, daemon reload, nonce consumption. A bad
// nonce or token stops the command before anything is written. Once the write has succeeded, a
// daemon that does not accept still makes the command fail, but the written credentials are not
// rolled back and the nonce is not consumed here.
asio::awaitable<CommandResult> seed_credentials(auth::Account& account, const SeedCredentialsTimings& timings,
                                                const CallArgs& a) {
    const auto nonce = a.get<std::string>("nonce");
    if (auto st = account.nonces().check_auth_seed_nonce(nonce); !st) co_return std::unexpected(st.error());
    auto creds = checked_credentials(a, "seed_credentials");
    if (!creds) co_return std::unexpected(creds.error());
    if (auto st = co_await account.writer().write_auth_json(*creds, auth::WriteSource::SeedCredentials); !st)
        co_return std::unexpected(st.error());

    auto ex = co_await asio::this_coro::executor;
    std::string last = "daemon socket not ready";
    std::optional<core::Json> accepted;
    constexpr unsigned kAttempts = 8;
    // Transport failures and refusals are both retried, and `last` keeps the latest reason for the
    // final error.
    for (unsigned n = 1; n <= kAttempts && !accepted; ++n) {
        if (n > 1) {
            // The first attempt goes out at once. Attempt 2 waits reload_waits[0] and attempt 8
            // waits reload_waits[6], so the timings must hold at least seven entries; raising
            // kAttempts needs more of them.
            asio::steady_timer wait(ex, timings.reload_waits[n - 2]);
            co_await wait.async_wait(asio::use_awaitable);
        }
        auto reply = co_await account.daemon().send_daemon_request("auth_reload");
        if (!reply) {
            VLOG_WARN(auth::kAuthTarget, "[Auth:lifecycle] auth_reload IPC wait attempt={}: {}", n,
                      reply.error().text());
            last = reply.error().text();
            continue;
        }
        // Only an object whose "ok" is true counts as acceptance. A reply without "ok" is treated
        // as a refusal and tried again.
        if (auto ok = reply->find("ok"); reply->is_object() && ok != reply->end() && *ok == true) {
            VLOG_INFO(auth::kAuthTarget, "[Auth:lifecycle] auth_reload IPC accepted attempt={}", n);
            accepted = std::move(*reply);
            break;
        }
        // A reply that is no object, or has no "error", falls through to the end iterator, and the
        // whole reply is then quoted as the reason.
        auto err = reply->is_object() ? reply->find("error") : reply->end();
        last = err != reply->end() ? core::dump_compact(*err)
                                   : "auth_reload rejected: " + core::dump_compact(*reply);
        VLOG_WARN(auth::kAuthTarget, "[Auth:lifecycle] auth_reload not accepted attempt={}: {}", n, last);
    }
    if (!accepted)
        co_return core::fail(
            fmt::format("daemon auth_reload did not accept after {} attempts: {}", kAttempts, last));
    // The credentials are written and the daemon has accepted them by now, so failing to consume
    // the nonce is only logged and the command still succeeds.
    if (auto st = account.nonces().consume_auth_seed_nonce(nonce); !st)
        VLOG_WARN(kCommandsTarget,
                  "[seed_credentials] nonce consume after daemon ack failed: {} — credentials written",
                  st.error().text());
    core::OrderedJson out;
    out["ack"] = true;
    out["daemon"] = core::OrderedJson(*accepted);
    out["written"] = true;
    co_return out;
}

asio::awaitable<CommandResult> write_auth_json(auth::Account& account, const CallArgs& a, CallContext& c) {
    // The ownership check runs on the blocking pool so that it does not hold up the thread driving
    // this coroutine. Capturing the account by reference works because the coroutine waits here
    // for the answer.
    const bool service_owns = co_await core::on_blocking_pool(
        c.runtime(), [&account] { return account.ownership().refresh_belongs_elsewhere(); });
    if (service_owns) {
        VLOG_INFO(kCommandsTarget,
                  "[write_auth_json] source=handoff reason=daemon_owns_auth — use seed_credentials");
        // The handoff is a normal reply rather than an error: nothing has been written, and the
        // credentials in the arguments have not even been looked at.
        co_return core::OrderedJson(auth::write_auth_json_handoff_reply());
    }
    auto creds = checked_credentials(a, "write_auth_json");
    if (!creds) co_return std::unexpected(creds.error());
    auto st = co_await account.writer().write_auth_json(*creds, auth::WriteSource::DaemonRotation);
    if (!st) {
        // A refresh token the writer reports as dead also raises session_expired for the page;
        // other write failures only reach the caller.
        if (st.error().code == auth::kRefreshDeadCode)
            c.app().emit("session_expired", auth::session_expired_payload("auth_json_replay_blocked"));
        co_return std::unexpected(st.error());
    }
    core::OrderedJson out;
    out["ack"] = true;
    out["written"] = true;
    co_return out;
}

}  // namespace

// The handlers hold the account by reference, so it must outlive the bindings and any command
// still running.
void bind_auth_commands(commands::CommandBindings& bindings, auth::Account& account,
                        SeedCredentialsTimings timings) {
    bind_or_warn(bindings, "ensure_fresh_token",
                 commands::CoroutineBody(
                     [&account](const CallArgs&, CallContext& c) -> asio::awaitable<CommandResult> {
                         return ensure_fresh_token(account, c);
                     }));
    // The lambda owns a copy of the timings, but the coroutine takes them by reference and reads
    // them between its waits. The bound body must therefore stay alive until the command has
    // finished.
    bind_or_warn(bindings, "seed_credentials",
                 commands::CoroutineBody(
                     [&account, timings](const CallArgs& a, CallContext&) -> asio::awaitable<CommandResult> {
                         return seed_credentials(account, timings, a);
                     }));
    bind_or_warn(bindings, "write_auth_json",
                 commands::CoroutineBody(
                     [&account](const CallArgs& a, CallContext& c) -> asio::awaitable<CommandResult> {
                         return write_auth_json(account, a, c);
                     }));
    // Answers without suspending, so a plain body is enough; the same holds for get_auth_health
    // below.
    bind_or_warn(bindings, "begin_auth_seed_nonce",
                 commands::CommandBody([&account](const CallArgs&, CallContext&) -> CommandResult {
                     core::OrderedJson out;
                     out["nonce"] = account.nonces().issue_auth_seed_nonce();
                     return out;
                 }));
    bind_or_warn(bindings, "get_auth_health",
                 commands::CommandBody([&account](const CallArgs&, CallContext&) -> CommandResult {
                     return core::OrderedJson(auth::auth_health_json(account.health().current_auth_health()));
                 }));
}

}  // namespace velmora::app
