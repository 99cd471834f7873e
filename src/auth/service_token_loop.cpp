#include "auth/service_token_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/account.hpp"
#include "auth/credentials.hpp"
#include "auth/dead_markers.hpp"
#include "auth/fleet_token.hpp"
#include "auth/refresh_signals.hpp"
#include "auth/token_watch.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"

namespace velmora::auth {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr const char* kT = kAuthLoopTarget;

std::optional<fs::file_time_type> auth_json_modified_time() {
    std::error_code ec;
    auto t = fs::last_write_time(support_file("auth.json"), ec);
    if (ec) return std::nullopt;
    return t;
}

bool auth_json_modified_since(std::optional<fs::file_time_type> since) {
    auto now = auth_json_modified_time();
    return now && (!since || *now > *since);
}

long long secs(milliseconds d) {
    return duration_cast<seconds>(d).count();
}

}  // namespace

std::optional<std::uint64_t> access_token_remaining_secs(const std::string& token, const core::Clock& clock) {
    const auto first = token.find('.');
    if (first == std::string::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    const auto part = std::string_view(token).substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    auto bytes = core::base64url_decode(part);
    if (!bytes) return std::nullopt;
    auto claims =
        core::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims || !claims->is_object()) return std::nullopt;
    auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_integer() || exp->get<std::int64_t>() < 0)
        return std::nullopt;
    const auto now = std::chrono::duration_cast<seconds>(clock.now().time_since_epoch()).count();
    const auto at = exp->get<std::int64_t>();
    if (at < now) return std::nullopt;
    return static_cast<std::uint64_t>(at - now);
}

bool ServiceTokenLoop::may_refresh_here() const {
    return auth::may_refresh_here(account_);
}

asio::awaitable<bool> ServiceTokenLoop::interruptible(milliseconds d) {
    if (signals_) co_return co_await signals_->wait_for(d);
    co_await plain(d);
    co_return false;
}

asio::awaitable<void> ServiceTokenLoop::plain(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

void ServiceTokenLoop::give_up_until_relogin(const std::string& fp) {
    {
        std::lock_guard lk(slot_.mutex);
        slot_.slot.reset();
    }
    reset_counts();
    last_written_fp_.reset();
    force_pending_ = false;
    given_up_fp_ = fp;
    VLOG_INFO(kT, "[Auth:lifecycle] waiting for fresh auth.json or re-login (credentials preserved)...");
}

asio::awaitable<void> ServiceTokenLoop::run() {
    auto& markers = account_.markers();
    auto& refresh = account_.refresh();
    for (;;) {
        // A: a dead session makes no request until it is healed.
        if (account_.session().session_expired()) {
            VLOG_WARN(
                kT,
                "[Auth:lifecycle] session dead — refresh loop backing off {}s (interruptible on auth heal)",
                secs(t_.dead_wait));
            if (co_await interruptible(t_.dead_wait))
                VLOG_INFO(kT, "[Auth:lifecycle] session dead backoff interrupted — auth heal signal");
            continue;
        }
        // B
        auto creds = load_auth_credentials();
        if (!creds) {
            co_await plain(t_.load_retry);
            continue;
        }
        const auto loaded_at = auth_json_modified_time();
        const auto fp = sha256_hex(creds->refresh_token);
        // C: another process wrote auth.json.
        if (last_written_fp_ && *last_written_fp_ != fp) {
            VLOG_INFO(kT,
                      "[Auth:lifecycle] auth.json fp changed (daemon last wrote fp={}) — adopting disk fp={}",
                      *last_written_fp_, fp);
            last_written_fp_ = fp;
            force_pending_ = false;
            reset_counts();
        }
        if (given_up_fp_ && *given_up_fp_ != fp) given_up_fp_.reset();
        // D
        if (!may_refresh_here()) {
            co_await plain(t_.not_owner_retry);
            continue;
        }
        // E
        if (markers.is_refused_refresh_fp(fp)) {
            VLOG_INFO(
                kT,
                "[Auth:lifecycle] refresh fp={} is dead this boot — waiting for re-login (new fp on disk)",
                fp);
            force_pending_ = false;
            for (;;) {
                if (co_await interruptible(t_.dead_wait)) {
                    VLOG_INFO(kT, "[Auth:lifecycle] dead fp wait interrupted — auth heal signal");
                    break;
                }
                auto again = load_auth_credentials();
                if (!again) break;
                const auto new_fp = sha256_hex(again->refresh_token);
                if (new_fp != fp) {
                    VLOG_INFO(kT,
                              "[Auth:lifecycle] auth.json fp changed after dead token old_fp={} new_fp={}",
                              fp, new_fp);
                    last_written_fp_ = new_fp;
                    break;
                }
            }
            continue;
        }
        // Given up on this token: wait for a new one, a signal or the back-off
        // before asking the account service again.
        if (given_up_fp_) {
            (void)co_await interruptible(t_.dead_wait);
            given_up_fp_.reset();
            continue;
        }
        // F
        if (holdoff_pending_) {
            holdoff_pending_ = false;
            if (t_.holdoff.count() > 0) {
                VLOG_INFO(kT, "[Auth:lifecycle] startup holdoff {}s before first refresh (fp={})",
                          secs(t_.holdoff), fp);
                co_await plain(t_.holdoff);
            }
        }
        // G
        bool forced = false;
        if (force_pending_) {
            force_pending_ = false;
            if (refresh.refresh_in_flight()) {
                VLOG_INFO(kT, "[Auth:lifecycle] 401 force refresh pending but refresh in flight — waiting");
                co_await refresh.wait_for_idle();
                continue;
            }
            VLOG_WARN(kT, "[Auth:lifecycle] 401 signal — forcing refresh fp={}", fp);
            forced = true;
        }
        // H
        VLOG_INFO(kT, "[Auth:lifecycle] daemon refresh loop: using fp={} consecutive_permanent={}", fp,
                  consecutive_permanent_);
        // I
        if (!forced) {
            std::optional<std::string> held;
            {
                std::lock_guard lk(slot_.mutex);
                if (slot_.slot) held = slot_.slot->first;
            }
            const auto remaining = held ? access_token_remaining_secs(*held, clock_) : std::nullopt;
            if (remaining && *remaining > static_cast<std::uint64_t>(t_.margin.count())) {
                VLOG_INFO(kT, "[Auth:lifecycle] access token has {}s remaining — skipping rotation",
                          *remaining);
                const auto wait = std::min<milliseconds>(
                    seconds(*remaining - static_cast<std::uint64_t>(t_.margin.count())), t_.interval_cap);
                if (co_await interruptible(wait)) {
                    if (refresh.refresh_in_flight())
                        co_await refresh.wait_for_idle();
                    else
                        force_pending_ = true;
                }
                continue;
            }
        }
        // R
        auto out = co_await refresh.refresh_rotate_and_persist("token_refresh_loop", *creds);
        if (!out) {
            co_await on_failure(out.error(), fp, loaded_at);
            continue;
        }
        // S
        const auto new_fp = sha256_hex(out->refresh_token);
        if (out->rotated) last_written_fp_ = new_fp;
        VLOG_INFO(kT, "[Auth:lifecycle] loop refresh success old_fp={} new_fp={} rotated={} persisted={}", fp,
                  new_fp, out->rotated, out->rotated);
        reset_counts();
        {
            std::lock_guard lk(slot_.mutex);
            slot_.slot.emplace(out->access_token, clock_.steady() + t_.slot_lifetime);
        }
        if (watch_) watch_->send(out->access_token);
        if (co_await interruptible(t_.interval_cap)) {
            if (refresh.refresh_in_flight()) {
                VLOG_INFO(kT, "[Auth:lifecycle] 401 after success but refresh in flight — waiting");
                co_await refresh.wait_for_idle();
            } else {
                VLOG_WARN(kT, "[Auth:lifecycle] 401 signal — forcing refresh");
                force_pending_ = true;
            }
        }
    }
}

asio::awaitable<void> ServiceTokenLoop::on_failure(const core::Error& error, const std::string& fp,
                                                   std::optional<fs::file_time_type> loaded_at) {
    auto& markers = account_.markers();
    const std::string& err = error.message;
    if (error.code == "session_expired" || error.code == "auth_reauth_required") {
        force_pending_ = false;
        reset_counts();
        co_return;
    }
    if (is_family_revoked(error)) {
        markers.mark_refresh_fp_dead(fp);
        if (auth_json_modified_since(loaded_at)) {
            auto again = load_auth_credentials();
            if (again) {
                const auto new_fp = sha256_hex(again->refresh_token);
                if (new_fp != fp && !markers.is_refused_refresh_fp(new_fp)) {
                    VLOG_INFO(kT,
                              "[Auth:lifecycle] already_used but auth.json updated externally old_fp={} "
                              "new_fp={} — "
                              "retrying once with fresh token",
                              fp, new_fp);
                    last_written_fp_ = new_fp;
                    force_pending_ = false;
                    reset_counts();
                    co_return;
                }
            }
        }
        markers.refuse_repeat_fingerprint(fp);
        force_pending_ = false;
        reset_counts();
        co_return;
    }
    if (failure_count_ != UINT64_MAX) ++failure_count_;
    if (is_permanent_refresh_failure(error)) {
        co_await plain(t_.permanent_pause);
        if (auto again = load_auth_credentials(); again && sha256_hex(again->refresh_token) != fp) {
            const auto new_fp = sha256_hex(again->refresh_token);
            VLOG_INFO(
                kT,
                "[Auth:lifecycle] permanent error but auth.json has new token old_fp={} new_fp={} — adopting",
                fp, new_fp);
            last_written_fp_ = new_fp;
            force_pending_ = false;
            reset_counts();
            co_return;
        }
        if (consecutive_permanent_ != UINT64_MAX) ++consecutive_permanent_;
        VLOG_WARN(kT, "[Auth:lifecycle] permanent auth failure ({}/3) fp={} error={}", consecutive_permanent_,
                  fp, err);
        if (markers.is_refused_refresh_fp(fp)) {
            VLOG_INFO(kT, "[Auth:lifecycle] permanent failure on dead fp={} — waiting for re-login", fp);
            force_pending_ = false;
            reset_counts();
            co_return;
        }
        if (consecutive_permanent_ < 3) co_return;
        bool live = false;
        {
            std::lock_guard lk(slot_.mutex);
            live = slot_.slot && slot_.slot->second > clock_.steady();
        }
        if (live) {
            VLOG_WARN(
                kT,
                "[Auth:lifecycle] already_used after {} attempts but live access token still valid — keeping "
                "auth.json until expiry fp={}",
                consecutive_permanent_, fp);
            reset_counts();
            last_written_fp_.reset();
            force_pending_ = false;
            co_await plain(t_.interval_cap);
            co_return;
        }
        VLOG_ERROR(
            kT,
            "[Auth:lifecycle] permanent auth failure after {} attempts fp={} — preserving auth.json, waiting "
            "for re-login",
            consecutive_permanent_, fp);
        give_up_until_relogin(fp);
        co_return;
    }
    if (failure_count_ <= 2) {
        const auto wait = t_.retry_step * static_cast<long>(failure_count_);
        VLOG_WARN(kT, "[Auth:lifecycle] token refresh failed ({}/3) fp={} error={} — retrying in {}s",
                  failure_count_, fp, err, secs(wait));
        co_await plain(wait);
        co_return;
    }
    VLOG_ERROR(
        kT,
        "[Auth:lifecycle] token refresh failed {} times fp={} error={} — preserving auth.json, waiting for "
        "re-login",
        failure_count_, fp, err);
    give_up_until_relogin(fp);
}

}  // namespace velmora::auth
