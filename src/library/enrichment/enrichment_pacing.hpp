#pragma once
// Request discipline of the enrichment jobs towards outside services: one
// pacing gate per process that every outside request passes before it is
// sent (slower while the page reads the catalog or the metadata mirror keeps
// failing), the bounded retry of requests to the public music services, and
// the request forms. Time and sleep are injected so tests drive them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/timings.hpp"

namespace velmora::library {

struct EnrichmentPacingTimings {
    core::Millis idle_interval{1000};
    core::Millis interactive_interval{2500};
    core::Millis backoff_cap{120000};
    core::Millis retry_base{2000};          // 2 s after the first failed send, 4 s after the second
    core::Millis failure_log_every{30000};  // the mirror failure warning at most this often
};

// What the gate reads of the page: the interactive read deadline and the
// number of catalog reads being served. Empty members read as idle.
struct EnrichmentPageSignals {
    std::function<bool()> interactive_read_pending;
    std::function<std::uint64_t()> catalog_reads_in_flight;
};

// An asynchronous wait (a timer in production).
using EnrichmentSleep = std::function<boost::asio::awaitable<void>(core::Millis)>;
// A steady timer on the awaiting coroutine's executor.
EnrichmentSleep timer_sleep();

// The mirror back-off of a failure streak: 1 s doubled per failure (at most
// 8 doublings), capped.
core::Millis mirror_backoff(std::uint32_t streak, const EnrichmentPacingTimings& t = {});

// One per process, shared by every enrichment worker of it.
class EnrichmentPacer {
  public:
    EnrichmentPacer(EnrichmentPageSignals page, std::function<core::SteadyTime()> now, EnrichmentSleep sleep,
                    EnrichmentPacingTimings t = {});
    EnrichmentPacer(const EnrichmentPacer&) = delete;
    EnrichmentPacer& operator=(const EnrichmentPacer&) = delete;

    // The spacing the gate keeps right now.
    core::Millis interval() const;
    // Returns when the next outside enrichment request may be sent. Two
    // callers arriving together may leave together: the gate spaces, it does
    // not queue.
    boost::asio::awaitable<void> pace();

    // A failed mirror search: raises the streak (and warns, throttled).
    void note_mirror_failure(std::string_view detail);
    // A successful mirror search.
    void reset_mirror_failures() noexcept { streak_.store(0); }
    std::uint32_t mirror_failure_streak() const noexcept { return streak_.load(); }

    // Sends through the gate; a time-out, a failed connect or a 5xx answer is
    // sent again after 2 s and then 4 s (three sends at most). A 5xx that
    // outlasts the retries is the answer; a transport failure becomes
    // "request: <error>". Never used for the mirror search.
    using Send = std::function<boost::asio::awaitable<core::Result<core::HttpResponse>>()>;
    boost::asio::awaitable<core::Result<core::HttpResponse>> provider_request_retry(const Send& send);

    const EnrichmentSleep& sleep() const noexcept { return sleep_; }

  private:
    bool page_interactive() const;

    EnrichmentPageSignals page_;
    std::function<core::SteadyTime()> now_;
    EnrichmentSleep sleep_;
    EnrichmentPacingTimings t_;
    std::atomic<std::uint32_t> streak_{0};
    mutable std::mutex m_;
    std::optional<core::SteadyTime> last_request_;
    std::mutex log_m_;
    std::optional<core::SteadyTime> last_failure_log_;
};

// The request kinds and their headers.
enum class EnrichmentRequestKind { MirrorSearch, StreamingSearch, WikipediaSummary, CoverArchive };
inline constexpr std::string_view kMirrorUserAgent = "Velmora-Connector/11.0";
// `site_host` goes in the parentheses of the public services' User-Agent.
core::HttpRequest enrichment_request(EnrichmentRequestKind kind, std::string url, std::string_view site_host);

}  // namespace velmora::library
