/*
 * Runs two endless coroutine loops that read a player's volume, compare it with the last value
 * sent and emit an event on a difference. Each loop first has to win its claim, so a second
 * monitor for the same renderer returns before it polls. The BluOS loop awaits its client directly
 * and waits the same time after success and failure. The RAAT loop moves a blocking read to the
 * pool, honours a shared pause before each read, and counts failures to choose its wait or to
 * stop.
 */
#include "devices/volume_monitors.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_call.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "devices/bluesound_client.hpp"
#include "devices/raat_client.hpp"

namespace velmora::devices {

namespace asio = boost::asio;

namespace {
constexpr const char* kBluosTarget = "velmora_connector_core::bluesound";
constexpr const char* kRaatTarget = "velmora_connector_core::raat";

// Neither monitor catches that exception, so a cancellation during a wait unwinds the loop and
// destroys the coroutine's claim with it.
asio::awaitable<void> sleep_for(core::Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);  // throws when the monitor is cancelled
}

void report(core::EventSink& page, const std::string& id, unsigned volume) {
    page.emit("volume-changed", core::Json{{"rendererId", id}, {"volume", volume}});
}

// A clock before the epoch gives 0; casting the negative value would give a huge number and end
// any pause at once.
std::uint64_t now_ms() {
    const auto ms = core::now_unix_millis();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
}  // namespace

// The exponent stops at 4 so that a long run of failures cannot shift the count out of range. With
// 5000 ms and a cap of 30000 ms, 3 failures give 5000 << 3 = 40000, cut to 30000.
core::Millis raat_poll_backoff(std::uint32_t failures, core::Millis interval, core::Millis cap) noexcept {
    const core::Millis grown{interval.count() << std::min<std::uint32_t>(failures, 4)};
    return std::min(grown, cap);
}

asio::awaitable<void> bluesound_poll_monitor(PollClaim claim, const BluesoundClient& client, std::string ip,
                                             core::EventSink& page, VolumePollTimings timings) {
    const auto& id = claim.id();
    if (!claim.try_claim()) {
        VLOG_DEBUG(kBluosTarget, "[Bluesound-poll] monitor already active for {}, skipping duplicate", id);
        co_return;
    }
    std::optional<std::uint8_t> last;
    for (;;) {
        auto v = co_await client.bluesound_get_volume(ip);
        if (!v) {
            // A failed read leaves `last` alone: 30, failure, 30 is reported once.
            VLOG_DEBUG(kBluosTarget, "[Bluesound-poll] get_volume failed for {}: {}", id, v.error().message);
        } else if (!last || *last != *v) {
            VLOG_DEBUG(kBluosTarget, "[Bluesound-poll] volume for {}: {}", id, *v);
            report(page, id, *v);
            last = *v;
        }
        co_await sleep_for(timings.bluos_period);
    }
}

asio::awaitable<void> raat_poll_monitor(PollClaim claim, core::Runtime& runtime, RaatClient& raat,
                                        std::string ip, std::uint16_t port, core::EventSink& page,
                                        RaatPollPause pause_until_ms, VolumePollTimings timings) {
    const auto& id = claim.id();
    if (!claim.try_claim()) {
        VLOG_DEBUG(kRaatTarget, "[RAAT-poll] monitor already active for {}, skipping duplicate", id);
        co_return;
    }
    VLOG_INFO(kRaatTarget, "[RAAT-poll] starting monitor for {} ({}:{})", id, ip, port);
    std::optional<std::uint8_t> last;
    std::uint32_t failures = 0;
    for (;;) {
        // A volume change anywhere holds every RAAT poll off for a moment.
        for (;;) {
            // An empty function means no pause. The deadline is fetched again after each step, so
            // one that moves later during the wait is honoured too; a read already under way is
            // not interrupted.
            const auto until = pause_until_ms ? pause_until_ms() : 0;
            if (until == 0 || now_ms() >= until) break;
            co_await sleep_for(timings.raat_pause_step);
        }
        auto v = co_await core::on_blocking_pool(runtime, [&] { return raat.raat_get_volume(ip, port); });
        if (v) {
            if (failures > 0)
                VLOG_INFO(kRaatTarget, "[RAAT-poll] {} recovered after {} failures", id, failures);
            failures = 0;
            if (!last || *last != *v) {
                VLOG_INFO(kRaatTarget, "[RAAT-poll] volume for {}: {}", id, *v);
                report(page, id, *v);
                last = *v;
            }
            co_await sleep_for(timings.raat_interval);
            continue;
        }
        ++failures;
        // With the default limit of 15, failures 1 to 14 wait 10 s, 20 s and then twelve times 30
        // s, 390 s in all besides the reads; the 15th ends the monitor without a wait.
        if (failures < timings.raat_max_failures) {
            const auto backoff = raat_poll_backoff(failures, timings.raat_interval, timings.raat_backoff_cap);
            VLOG_DEBUG(kRaatTarget, "[RAAT-poll] get_volume failed for {} (attempt {}/{}): {} — backoff {}s",
                       id, failures, timings.raat_max_failures, v.error().message, backoff.count() / 1000.0);
            co_await sleep_for(backoff);
            continue;
        }
        VLOG_WARN(kRaatTarget, "[RAAT-poll] {} failed {} times in a row — stopping monitor", id, failures);
        claim.release();
        VLOG_INFO(kRaatTarget, "[RAAT-poll] monitor stopped for {}", id);
        co_return;
    }
}

}  // namespace velmora::devices
