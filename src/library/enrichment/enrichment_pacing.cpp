/*
 * Spaces out requests to outside services and repeats those that fail in a way that may pass.
 * pace() takes the spacing from the page's activity and the mirror's failure streak, sleeps for
 * what is left of it and records the time; provider_request_retry goes through it before each
 * send. The streak is raised by note_mirror_failure and slows every request through the gate, not
 * just the mirror's. Concurrent jobs share this state through an atomic and two mutexes, neither
 * of which is held across a wait.
 */
#include "library/enrichment/enrichment_pacing.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_client.hpp"
#include "core/log.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::local_library::enrichment";
constexpr int kMaxRetries = 2;
constexpr std::uint32_t kMaxDoublings = 8;

bool retried_transport_failure(const core::Error& e) {
    return core::is_timeout(e) || e.code == "connect";
}
}  // namespace

EnrichmentSleep timer_sleep() {
    return [](core::Millis d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

core::Millis mirror_backoff(std::uint32_t streak, const EnrichmentPacingTimings& t) {
    // The limit also keeps the shift in range during a long outage. With the default timings a
    // streak of 3 gives 8 s, and 7 gives 128 s, cut to 120 s.
    const auto doublings = std::min(streak, kMaxDoublings);
    return std::min(core::Millis(t.idle_interval.count() << doublings), t.backoff_cap);
}

EnrichmentPacer::EnrichmentPacer(EnrichmentPageSignals page, std::function<core::SteadyTime()> now,
                                 EnrichmentSleep sleep, EnrichmentPacingTimings t)
    : page_(std::move(page)), now_(std::move(now)), sleep_(std::move(sleep)), t_(t) {}

// Each signal is tested before its call because calling an empty std::function throws.
bool EnrichmentPacer::page_interactive() const {
    if (page_.interactive_read_pending && page_.interactive_read_pending()) return true;
    return page_.catalog_reads_in_flight && page_.catalog_reads_in_flight() > 0;
}

core::Millis EnrichmentPacer::interval() const {
    // The page's interval wins over the mirror back-off, whatever the streak.
    if (page_interactive()) return t_.interactive_interval;
    // Loaded once, so a reset by another job cannot fall between the test and the back-off.
    const auto s = streak_.load();
    return s == 0 ? t_.idle_interval : mirror_backoff(s, t_);
}

asio::awaitable<void> EnrichmentPacer::pace() {
    const auto spacing = interval();
    core::Millis wait{0};
    {
        std::lock_guard lk(m_);
        const auto now = now_();
        // The first request after start finds a request one second ago.
        if (!last_request_) last_request_ = now - std::chrono::seconds(1);
        // With the default timings the first request therefore leaves at once when idle, and waits
        // 1500 ms while the page is active.
        const auto since = std::chrono::duration_cast<core::Millis>(now - *last_request_);
        wait = std::max(spacing - since, core::Millis{0});
    }
    if (wait > core::Millis{0}) co_await sleep_(wait);
    std::lock_guard lk(m_);
    // The clock is read again after the sleep, so the next spacing counts from the departure and
    // not from the arrival.
    last_request_ = now_();
}

void EnrichmentPacer::note_mirror_failure(std::string_view detail) {
    // The streak rises even when the warning below is held back.
    const auto n = streak_.fetch_add(1) + 1;
    {
        std::lock_guard lk(log_m_);
        const auto now = now_();
        if (last_failure_log_ && now - *last_failure_log_ < t_.failure_log_every) return;
        last_failure_log_ = now;
    }
    VLOG_WARN(kTarget, "[enrichment] mirror failure streak={} backoff_ms={} detail={}", n,
              mirror_backoff(streak_.load(), t_).count(), detail);
}

// `send` is held by reference and must live until the coroutine ends. It is called anew for each
// attempt, so it must be able to produce the request repeatedly.
asio::awaitable<core::Result<core::HttpResponse>> EnrichmentPacer::provider_request_retry(const Send& send) {
    for (int attempts = 0;; ++attempts) {
        co_await pace();
        auto answer = co_await send();
        const bool retry = answer ? answer->status >= 500 && answer->status <= 599
                                  : retried_transport_failure(answer.error());
        if (!retry || attempts >= kMaxRetries) {
            // Only the message gains the prefix; the code is kept, so callers can still tell
            // failures apart by it.
            if (!answer) co_return core::fail("request: " + answer.error().message, answer.error().code);
            co_return answer;
        }
        // The gate counts this pause as time passed: after 2 s an idle spacing of 1 s is already
        // used up, while the interactive 2.5 s can add up to 500 ms.
        co_await sleep_(core::Millis(t_.retry_base.count() << attempts));
    }
}

// Headers build up from kind to kind and each early return ends the set, so a newly added kind
// would get the JSON Accept header by default.
core::HttpRequest enrichment_request(EnrichmentRequestKind kind, std::string url,
                                     std::string_view site_host) {
    core::HttpRequest req;
    req.url = std::move(url);
    req.timeout = core::Millis(12000);
    req.max_redirects = 5;
    if (kind == EnrichmentRequestKind::MirrorSearch) {
        req.headers.emplace_back("User-Agent", std::string(kMirrorUserAgent));
        return req;
    }
    req.headers.emplace_back("User-Agent", "Velmora/1.0 (" + std::string(site_host) + ")");
    if (kind == EnrichmentRequestKind::CoverArchive) return req;
    req.headers.emplace_back("Accept", "application/json");
    if (kind == EnrichmentRequestKind::WikipediaSummary) req.headers.emplace_back("Accept-Language", "en");
    return req;
}

}  // namespace velmora::library
