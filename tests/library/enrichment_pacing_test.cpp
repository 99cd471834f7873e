// The enrichment pacing gate and provider retry on a fake clock: sleeps are
// recorded and move the clock, so the spacing is exact and nothing waits.
#include "library/enrichment/enrichment_pacing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/http_server.hpp"

namespace velmora::library {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The pacer reads this clock and sleeps through it, so a recorded sleep also counts as elapsed
// time at the next gate. The returned function keeps a pointer to this object, which must outlive
// the pacer and stay in place.
struct FakeTime {
    core::SteadyTime now{std::chrono::hours(5)};
    std::vector<long> sleeps;  // ms, in order
    EnrichmentSleep sleep() {
        return [this](core::Millis d) -> asio::awaitable<void> {
            sleeps.push_back(d.count());
            now += d;
            co_return;
        };
    }
};

// Stands in for page activity. The signals read the atomics at call time, so a test can change
// them after the pacer is built.
struct Page {
    std::atomic<bool> pending{false};
    std::atomic<std::uint64_t> reads{0};
    EnrichmentPageSignals signals() {
        return {[this] { return pending.load(); }, [this] { return reads.load(); }};
    }
};

// Drives one coroutine to its end on a private io_context. io.run() returns when no work is left,
// so the future is ready by then, and get() rethrows an exception that left the coroutine.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}
// Chosen for awaitable<void>, since a plain function wins over an equally good template.
void run(asio::awaitable<void> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    f.get();
}

// The order of the members matters: pacer is initialised from page and time, so it comes last. Its
// clock function captures this, so a Fixture must not be copied or moved while in use.
struct Fixture {
    FakeTime time;
    Page page;
    EnrichmentPacer pacer{page.signals(), [this] { return time.now; }, time.sleep()};
    void streak(std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) pacer.note_mirror_failure("test");
    }
};

TEST(EnrichmentPacingTest, IntervalFollowsPageAndMirrorStreak) {
    struct Case {
        bool pending;
        std::uint64_t reads;
        std::uint32_t streak;
        long interval_ms;
    };
    // An idle page starts at 1000 ms and doubles per mirror failure: three give 8000, six 64000.
    // Seven would give 128000 and are capped at 120000. A pending page request or a nonzero read
    // count sets 2500 whatever the streak, even where the streak alone would ask for longer.
    const Case cases[] = {
        {false, 0, 0, 1000},   {false, 0, 1, 2000},    {false, 0, 3, 8000}, {false, 0, 6, 64000},
        {false, 0, 7, 120000}, {false, 0, 20, 120000}, {true, 0, 0, 2500},  {true, 0, 20, 2500},
        {false, 2, 3, 2500},   {false, 1, 0, 2500},
    };
    for (const auto& c : cases) {
        // A new fixture per case, as failures add up inside the pacer.
        Fixture f;
        f.page.pending = c.pending;
        f.page.reads = c.reads;
        f.streak(c.streak);
        EXPECT_EQ(f.pacer.interval().count(), c.interval_ms)
            << "pending=" << c.pending << " reads=" << c.reads << " streak=" << c.streak;
    }
    // One reset clears the whole streak, not just one step of it: four failures stand for 16000
    // ms, and the interval returns to 1000.
    Fixture f;
    f.streak(4);
    f.pacer.reset_mirror_failures();
    EXPECT_EQ(f.pacer.interval().count(), 1000);
}

// A new pacer behaves as if a request had gone out 1000 ms earlier. Idle needs 1000, so nothing is
// left to wait; a busy page needs 2500, which leaves 1500.
TEST(EnrichmentPacingTest, FirstRequestFindsOneSecondAgo) {
    Fixture idle;
    run(idle.pacer.pace());
    EXPECT_TRUE(idle.time.sleeps.empty());

    Fixture busy;
    busy.page.pending = true;
    run(busy.pacer.pace());
    EXPECT_EQ(busy.time.sleeps, std::vector<long>{1500});
}

TEST(EnrichmentPacingTest, GateSpacesConsecutiveRequests) {
    struct Case {
        bool pending;
        std::uint32_t streak;
        long gap_ms;  // time passing between the two requests
        long wait_ms;
    };
    // The wait is the interval less the time already passed: 1000 - 600 = 400. A gap of 1500
    // exceeds the interval and gives no wait.
    const Case cases[] = {
        {false, 0, 0, 1000}, {false, 0, 600, 400},   {false, 0, 1500, 0},
        {false, 3, 0, 8000}, {false, 20, 0, 120000}, {true, 20, 0, 2500},
    };
    for (const auto& c : cases) {
        Fixture f;
        run(f.pacer.pace());
        // Page state and streak change only after the first request, so the gate has to work out
        // the interval when the second one arrives.
        f.page.pending = c.pending;
        f.streak(c.streak);
        f.time.now += milliseconds(c.gap_ms);
        f.time.sleeps.clear();
        run(f.pacer.pace());
        // With nothing to wait for, the sleep function must not be called at all; a recorded sleep
        // of 0 would fail.
        const std::vector<long> want = c.wait_ms ? std::vector<long>{c.wait_ms} : std::vector<long>{};
        EXPECT_EQ(f.time.sleeps, want)
            << "pending=" << c.pending << " streak=" << c.streak << " gap=" << c.gap_ms;
    }
}

// Each send takes the next scripted outcome: a status, or a transport error code.
struct Script {
    // A non-empty error_code takes precedence and makes the send fail; otherwise status is the
    // answer.
    struct Step {
        int status = 0;
        std::string error_code;
    };
    std::deque<Step> steps;
    int sends = 0;
    EnrichmentPacer::Send send() {
        // Takes one step per send. The script needs a step for each expected send, because front()
        // on an empty deque is undefined.
        return [this]() -> asio::awaitable<core::Result<core::HttpResponse>> {
            ++sends;
            auto s = steps.front();
            steps.pop_front();
            if (!s.error_code.empty()) co_return core::fail("failed with " + s.error_code, s.error_code);
            core::HttpResponse r;
            r.status = s.status;
            co_return r;
        };
    }
};

TEST(EnrichmentPacingTest, ServerErrorsAreRetriedTwiceThroughTheGate) {
    Fixture f;
    f.page.pending = true;  // 2.5 s spacing, so the gate shows between the retries
    Script s{{{503, ""}, {503, ""}, {503, ""}}};
    // When the attempts run out, the last 503 comes back as an ordinary response and not as an
    // error. The retry sleeps count towards the 2.5 s spacing: after 2 s the gate adds only 0.5 s,
    // and after 4 s it adds nothing.
    auto answer = run(f.pacer.provider_request_retry(s.send()));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(s.sends, 3);
    // gate 1.5 s, retry 2 s, gate 0.5 s, retry 4 s, gate 0.
    EXPECT_EQ(f.time.sleeps, (std::vector<long>{1500, 2000, 500, 4000}));
}

TEST(EnrichmentPacingTest, RetryOnlyOnTimeoutConnectAndServerErrors) {
    struct Case {
        std::vector<Script::Step> steps;
        int sends;
        int status;              // 0: a transport failure
        std::string error_text;  // when status is 0
    };
    // Retried are "timeout", "connect" and the statuses 500 to 599; 499 and 600 mark the edges.
    // Other transport codes end after one send. Mixed failures share one budget of three sends,
    // and the error reported is that of the last attempt, with "request: " in front.
    const std::vector<Case> cases = {
        {{{0, "connect"}, {502, ""}, {0, "timeout"}}, 3, 0, "request: failed with timeout"},
        {{{0, "timeout"}, {500, ""}, {200, ""}}, 3, 200, ""},
        {{{599, ""}, {200, ""}}, 2, 200, ""},
        {{{404, ""}}, 1, 404, ""},
        {{{403, ""}}, 1, 403, ""},
        {{{499, ""}}, 1, 499, ""},
        {{{600, ""}}, 1, 600, ""},
        {{{0, "dns"}}, 1, 0, "request: failed with dns"},
        {{{0, "body_too_large"}}, 1, 0, "request: failed with body_too_large"},
        {{{0, "tls"}}, 1, 0, "request: failed with tls"},
    };
    for (const auto& c : cases) {
        Fixture f;
        Script s{{c.steps.begin(), c.steps.end()}};
        auto answer = run(f.pacer.provider_request_retry(s.send()));
        EXPECT_EQ(s.sends, c.sends) << c.steps.size();
        if (c.status) {
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(answer->status, c.status);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().message, c.error_text);
        }
        // Together with the count of sends this shows that no scripted outcome was left over.
        EXPECT_TRUE(s.steps.empty());
    }
}

// The real HTTP client's failures are recognised: a refused connection and a
// stalled answer are retried, and the request forms reach the server.
TEST(EnrichmentPacingTest, RealClientFailuresAreRetried) {
    test::HttpServer srv;
    std::atomic<int> hits{0};
    // Two 503 answers and then a 200, so success arrives on the last attempt allowed.
    srv.route("GET", "/summary", [&](const test::HttpServerRequest&) {
        return ++hits < 3 ? test::HttpServerResponse::text(503, "busy")
                          : test::HttpServerResponse::json(200, R"({"extract":"x"})");
    });
    srv.route("GET", "/slow", [](const test::HttpServerRequest&) {
        auto r = test::HttpServerResponse::json(200, "{}");
        r.delay = std::chrono::minutes(1);  // cut short when the server stops
        return r;
    });
    // The request is held by value in the returned function, so a retry sends the same one again.
    // A coroutine lambda reads its captures from the lambda object, so that object must live until
    // the coroutine has finished.
    auto send_to = [](core::HttpRequest req) -> EnrichmentPacer::Send {
        return [req]() -> asio::awaitable<core::Result<core::HttpResponse>> {
            co_return core::http_request(req);
        };
    };

    Fixture f;
    auto req =
        enrichment_request(EnrichmentRequestKind::WikipediaSummary, srv.url("/summary"), "example.test");
    EXPECT_EQ(req.timeout, milliseconds(12000));
    EXPECT_EQ(req.max_redirects, 5);
    auto ok = run(f.pacer.provider_request_retry(send_to(req)));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    ASSERT_EQ(srv.requests().size(), 3u);
    const auto seen = srv.requests().back();
    EXPECT_EQ(seen.header("user-agent"), "Velmora/1.0 (example.test)");
    EXPECT_EQ(seen.header("accept"), "application/json");
    EXPECT_EQ(seen.header("accept-language"), "en");

    auto slow = enrichment_request(EnrichmentRequestKind::StreamingSearch, srv.url("/slow"), "example.test");
    // Far below the one-minute delay of the route, so the three attempts time out quickly.
    slow.timeout = milliseconds(200);
    auto timed_out = run(f.pacer.provider_request_retry(send_to(slow)));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().code, "timeout");
    EXPECT_TRUE(timed_out.error().message.starts_with("request: ")) << timed_out.error().message;
    // Three requests for the summary and three for the slow route: timeouts used the full budget
    // too.
    EXPECT_EQ(srv.requests().size(), 6u);

    // The URL is taken while the server still runs; after stop() nothing listens there and
    // connecting is refused. The server can no longer count requests, so the send function does.
    const auto closed_url = srv.url("/summary");
    srv.stop();
    std::atomic<int> refused_sends{0};
    auto refused = enrichment_request(EnrichmentRequestKind::CoverArchive, closed_url, "example.test");
    EnrichmentPacer::Send counting = [&]() -> asio::awaitable<core::Result<core::HttpResponse>> {
        ++refused_sends;
        co_return core::http_request(refused);
    };
    auto gone = run(f.pacer.provider_request_retry(counting));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, "connect");
    EXPECT_EQ(refused_sends.load(), 3);
}

// Only builds requests and sends none. The whole header list is compared, so an additional header,
// such as the Accept seen on the summary request, would fail the test.
TEST(EnrichmentPacingTest, MirrorRequestsCarryTheirOwnAgent) {
    auto req =
        enrichment_request(EnrichmentRequestKind::MirrorSearch, "http://127.0.0.1:1/ws", "example.test");
    EXPECT_EQ(req.headers, (core::HttpHeaders{{"User-Agent", "Velmora-Connector/11.0"}}));
    auto art =
        enrichment_request(EnrichmentRequestKind::CoverArchive, "http://127.0.0.1:1/a", "example.test");
    EXPECT_EQ(art.headers, (core::HttpHeaders{{"User-Agent", "Velmora/1.0 (example.test)"}}));
}

}  // namespace
}  // namespace velmora::library
