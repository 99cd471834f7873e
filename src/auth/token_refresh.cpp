#include "auth/token_refresh.hpp"

#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth_session.hpp"
#include "auth/credentials_writer.hpp"
#include "auth/dead_markers.hpp"
#include "auth/hosted_refresh.hpp"
#include "auth/refresh_ownership.hpp"
#include "core/blocking_call.hpp"
#include "core/log.hpp"

namespace velmora::auth {
namespace asio = boost::asio;

// Wakes every registered waiter at the end of a flight. A registration made
// before the flight flag is tested is woken even when the flight ends
// before the waiter starts waiting (the channel keeps the one signal).
class TokenRefresh::Notifier {
  public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::shared_ptr<Channel> register_waiter(const asio::any_io_executor& ex) {
        auto ch = std::make_shared<Channel>(ex, 1);
        std::lock_guard lk(mutex_);
        waiters_.push_back(ch);
        return ch;
    }
    void unregister(const std::shared_ptr<Channel>& ch) {
        std::lock_guard lk(mutex_);
        std::erase(waiters_, ch);
    }
    void notify_all() {
        std::vector<std::shared_ptr<Channel>> woken;
        {
            std::lock_guard lk(mutex_);
            woken.swap(waiters_);
        }
        for (auto& ch : woken) ch->try_send(boost::system::error_code{});
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Channel>> waiters_;
};

std::string format_age(std::chrono::nanoseconds age) {
    auto render = [](double v, const char* unit) {
        std::string t = fmt::format("{:.9f}", v);
        while (t.ends_with('0')) t.pop_back();
        if (t.ends_with('.')) t.pop_back();
        return t + unit;
    };
    const auto ns = age.count();
    if (ns >= 1'000'000'000) return render(static_cast<double>(ns) / 1e9, "s");
    if (ns >= 1'000'000) return render(static_cast<double>(ns) / 1e6, "ms");
    if (ns >= 1'000) return render(static_cast<double>(ns) / 1e3, "µs");
    return fmt::format("{}ns", ns);
}

TokenRefresh::TokenRefresh(core::Runtime& runtime, AuthSession& session, DeadMarkers& markers,
                           const RefreshOwnership& ownership, HostedRefresh& hosted,
                           CredentialsWriter& writer, const core::Clock& clock, TokenRefreshTimings timings)
    : runtime_(runtime),
      session_(session),
      markers_(markers),
      ownership_(ownership),
      hosted_(hosted),
      writer_(writer),
      clock_(clock),
      timings_(timings),
      done_(std::make_unique<Notifier>()) {}

TokenRefresh::~TokenRefresh() = default;

void TokenRefresh::end_refresh_flight() {
    in_flight_.store(false);
    done_->notify_all();
}

std::string TokenRefresh::outcome_label(const core::Result<FreshTokens>& outcome) const {
    if (outcome) return "success";
    const auto& code = outcome.error().code;
    if (code == session_.session_dead_reason() || code == "session_expired") return "session_expired";
    return "error";
}

asio::awaitable<void> TokenRefresh::wait_for_idle() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto ch = done_->register_waiter(ex);
        if (!in_flight_.load()) {
            done_->unregister(ch);
            co_return;
        }
        co_await ch->async_receive(asio::use_awaitable);
    }
}

asio::awaitable<core::Result<FreshTokens>> TokenRefresh::refresh_rotate_and_persist(std::string caller,
                                                                                    AuthCredentials creds) {
    const bool elsewhere =
        co_await core::on_blocking_pool(runtime_, [this] { return ownership_.refresh_belongs_elsewhere(); });
    if (elsewhere) co_return core::fail("refresh owned by velmora-service — use ensure_fresh_token");
    const std::string fp = sha256_hex(creds.refresh_token);
    if (in_flight_.load())
        VLOG_INFO(kAuthTarget,
                  "[Auth:lifecycle] refresh already in flight fp={} caller={} — waiting for result", fp,
                  caller);

    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto ch = done_->register_waiter(ex);
        bool expected = false;
        if (in_flight_.compare_exchange_strong(expected, true)) {
            done_->unregister(ch);
            break;
        }
        waiter_count_.fetch_add(1);
        co_await ch->async_receive(asio::use_awaitable);
    }
    waiter_count_.store(0);

    auto lock = co_await acquire_refresh_lock(runtime_, timings_.lock);
    if (!lock) {
        end_refresh_flight();
        co_return std::unexpected(lock.error());
    }
    const auto lock_wait_ms = lock->lock_wait_ms;
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] refresh_rotate_and_persist caller={} lock_wait_ms={}", caller,
              lock_wait_ms);

    // Read under the lock: picks up a token the other program rotated while
    // this task waited, and tells whether a cached outcome still belongs to
    // the token on disk (a new sign-in since makes it stale).
    auto current = co_await core::on_blocking_pool(runtime_, [] { return load_auth_credentials(); });
    const std::string disk_fp = current ? sha256_hex(current->refresh_token) : fp;
    std::optional<core::Result<FreshTokens>> cached;
    std::chrono::nanoseconds age{};
    {
        std::lock_guard lk(cache_mutex_);
        if (cache_) {
            age = clock_.steady() - cache_->recorded_at;
            const bool same_token =
                disk_fp == cache_->for_fp ||
                (cache_->outcome && disk_fp == sha256_hex(cache_->outcome->refresh_token));
            if (age < timings_.coalesce_window && same_token) cached = cache_->outcome;
        }
    }
    if (cached) {
        const std::uint64_t count = std::max<std::uint64_t>(waiter_count_.load(), 1);
        VLOG_INFO(kAuthTarget,
                  "[Auth:lifecycle] refresh coalesced caller={} — returning cached outcome age={}", caller,
                  format_age(age));
        session_.record_refresh_beacon(
            caller, count, outcome_label(*cached), fp,
            *cached ? std::optional<std::string>(sha256_hex((*cached)->refresh_token)) : std::nullopt,
            *cached && (*cached)->rotated, lock_wait_ms);
        lock->guard.release();
        end_refresh_flight();
        co_return *cached;
    }

    AuthCredentials use = current ? *current : creds;
    const std::string old_fp = sha256_hex(use.refresh_token);
    auto outcome = co_await refresh_rotate_and_persist_inner(caller, use);
    session_.record_refresh_beacon(
        caller, waiter_count_.load(), outcome_label(outcome), old_fp,
        outcome ? std::optional<std::string>(sha256_hex(outcome->refresh_token)) : std::nullopt,
        outcome && outcome->rotated, lock_wait_ms);
    {
        std::lock_guard lk(cache_mutex_);
        cache_ = CachedOutcome{clock_.steady(), outcome, old_fp};
    }
    lock->guard.release();
    end_refresh_flight();
    co_return outcome;
}

asio::awaitable<core::Result<FreshTokens>> TokenRefresh::refresh_rotate_and_persist_inner(
    const std::string& caller, const AuthCredentials& creds) {
    const std::string fp = sha256_hex(creds.refresh_token);
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] refresh_rotate_and_persist_inner caller={} fp={}", caller, fp);
    auto persist = [this](const RefreshedTokens& t, const AuthCredentials& c) {
        return core::on_blocking_pool(runtime_, [this, &t, &c] {
            return writer_.persist_and_verify_rotation(t.access_token, t.refresh_token, c);
        });
    };
    auto refreshed = co_await hosted_.call_refresh_endpoint(creds.refresh_token);
    if (refreshed) co_return co_await persist(*refreshed, creds);
    if (!is_family_revoked(refreshed.error())) co_return std::unexpected(refreshed.error());

    VLOG_WARN(kAuthTarget, "[Auth:lifecycle] already_used on fp={} — re-reading auth.json before retry", fp);
    auto disk = co_await core::on_blocking_pool(runtime_, [] { return load_auth_credentials(); });
    if (!disk) {
        co_await core::on_blocking_pool(runtime_, [&] {
            markers_.refuse_repeat_fingerprint(fp);
            return true;
        });
        co_return core::fail("already_used and auth.json unreadable: " + disk.error().text());
    }
    const std::string fp2 = sha256_hex(disk->refresh_token);
    if (fp2 == fp) {
        co_await core::on_blocking_pool(runtime_, [&] {
            markers_.refuse_repeat_fingerprint(fp);
            return true;
        });
        co_return core::fail_code(session_.session_dead_reason());
    }
    VLOG_INFO(kAuthTarget, "[Auth:lifecycle] adopting external rotation old_fp={} new_fp={} — retry once", fp,
              fp2);
    auto retried = co_await hosted_.call_refresh_endpoint(disk->refresh_token);
    if (retried) co_return co_await persist(*retried, *disk);
    if (is_family_revoked(retried.error())) {
        co_await core::on_blocking_pool(runtime_, [&] {
            markers_.refuse_repeat_fingerprint(fp2);
            return true;
        });
        co_return core::fail_code(session_.session_dead_reason());
    }
    co_return std::unexpected(retried.error());
}

}  // namespace velmora::auth
