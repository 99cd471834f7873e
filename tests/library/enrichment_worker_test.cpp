// The enrichment worker over a real catalog file: who owns it, how it stands
// back (scans, page reads, write pressure, claim failures on a fake clock)
// and a whole run against our own loopback services.
#include "library/enrichment/enrichment_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog_fixture.hpp"
#include "core/runtime.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"

namespace velmora::library::test {
namespace {

namespace asio = boost::asio;
using velmora::test::HttpServer;
using velmora::test::HttpServerRequest;
using velmora::test::HttpServerResponse;

// Runs the enrichment worker against hand-set answers for load and ownership, with a catalog that
// each test fills itself. A typical test sets signals and rows, builds the worker, starts it
// through the owner check, waits for a counter, row or log line, and stops it before the final
// checks. The signals are atomic because the worker may read them while the test changes them.
// Tests of exact waits replace clock and sleep: the sleep records what was asked for and advances
// the clock, so minutes of back-off take milliseconds. Tests of whole jobs point the endpoints at
// a local HTTP server.
struct Signals final : EnrichmentWorkerSignals {
    std::atomic<bool> reset{false}, scan{false}, interactive{false}, pending{false}, settled{true};
    std::atomic<std::uint64_t> running_reads{0}, queued_reads{0}, writer_depth{0}, reads_in_flight{0};
    // Negative means that no write lock is held; 0 would already report a lock, held for zero
    // milliseconds.
    std::atomic<long> held_ms{-1};
    bool catalog_reset_active() override { return reset; }
    // The same flag answers is_scan_lock_held, so a test cannot raise one without the other. The
    // scan phase stays "idle" either way.
    bool scan_blocks_interactive_reads() override { return scan; }
    std::pair<std::uint64_t, std::uint64_t> read_pool_counters() override {
        return {running_reads, queued_reads};
    }
    std::uint64_t writer_queue_depth() override { return writer_depth; }
    std::optional<std::chrono::milliseconds> write_lock_held_for() override {
        if (held_ms < 0) return std::nullopt;
        return std::chrono::milliseconds(held_ms.load());
    }
    bool interactive_read_active() override { return interactive; }
    bool interactive_read_pending() override { return pending; }
    std::uint64_t catalog_reads_in_flight() override { return reads_in_flight; }
    std::string current_scan_phase() override { return "idle"; }
    bool is_scan_lock_held() override { return scan; }
    bool quiet_open_settled() override { return settled; }
};

// The answers about a pid ignore which pid is asked about; alive and service apply to any. These
// two and lock_pid are plain fields, so set them before the owner check can start the worker.
struct Owner final : EnrichmentOwnerProbe {
    std::atomic<bool> latch{false}, expired{false};
    std::optional<pid_t> lock_pid;
    bool alive = false, service = false;
    bool handoff_latch_raised() override { return latch; }
    std::optional<pid_t> read_service_lock_pid() override { return lock_pid; }
    bool is_pid_alive(pid_t) override { return alive; }
    bool is_service_pid(pid_t) override { return service; }
    bool session_expired() override { return expired; }
};

// Cuts the waits to between 1 and 5 ms so that tests on the real clock get through many cycles
// quickly. Timings not set here keep their defaults, which matters when a test relies on one of
// them.
EnrichmentWorkerTimings quick() {
    EnrichmentWorkerTimings t;
    t.cycle = core::Millis(5);
    t.yield_sleep = core::Millis(5);
    t.interactive_pause = core::Millis(5);
    t.reset_poll = core::Millis(2);
    t.after_job_reads = core::Millis(1);
    t.after_job_window = core::Millis(1);
    t.pacing.idle_interval = core::Millis(1);
    t.pacing.interactive_interval = core::Millis(1);
    t.pacing.retry_base = core::Millis(1);
    return t;
}

// The worker is declared last and therefore destroyed first, while the signals and the owner it
// refers to still exist. Keep that order when adding members. It is optional so that a test can
// set up the rig before the worker is constructed.
struct WorkerRig {
    TestCatalog cat;
    core::Runtime runtime{"enrich-rt", 1, 1};
    Signals signals;
    Owner owner;
    std::optional<EnrichmentWorker> worker;
    // Calling this again destroys the previous worker before the new one is constructed. Only the
    // tests that compare exact waits pass their own now and sleep, and they also pass
    // default-based timings instead of quick().
    void build(EnrichmentSettings settings = {}, EnrichmentWorkerTimings t = quick(),
               std::function<core::SteadyTime()> now = {}, EnrichmentSleep sleep = {}) {
        worker.emplace(
            EnrichmentWorker::Collaborators{runtime, cat.catalog->writer(), cat.catalog->write_path(),
                                            cat.catalog->covers(), signals, owner},
            std::move(settings), CoverFetchSettings{}, t, std::move(now), std::move(sleep));
    }
    // A missing row and a failed query both give "gone", so a poll for a certain status simply
    // keeps waiting in either case.
    std::string status(std::int64_t id) {
        auto db = cat.read();
        auto r = db.query_value("SELECT status FROM scan_jobs WHERE id = ?1", {id});
        if (!r || !*r) return "gone";
        return std::get<std::string>(**r);
    }
};

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(EnrichmentWorkerTest, OwnerCheckFollowsTheServiceLockAndTheSession) {
    struct Case {
        const char* name;
        bool settled, latch, expired;
        std::optional<pid_t> lock_pid;
        bool alive, service;
        bool starts;
        std::string log;  // expected line
    };
    const pid_t self = ::getpid();
    // Only has to differ from self, since the Owner fake answers the questions about it.
    const pid_t other = self + 100000;
    // The rows differ in who holds the lock. A live service pid blocks the start, a dead one does
    // not, and our own pid does not either, although it is alive and a service. Without a lock the
    // raised latch is enough to stand back. An unsettled open is reported with its own message,
    // and an expired session counts as owned by the gui process.
    const std::vector<Case> cases = {
        {"service alive", true, false, false, other, true, true, false,
         "worker skipped — owned by service process"},
        {"stale lock", true, false, false, other, false, false, true, "background worker started pid="},
        {"no lock, latch raised", true, true, false, std::nullopt, false, false, false,
         "worker skipped — owned by service process"},
        {"service names itself", true, false, false, self, true, true, true,
         "background worker started pid="},
        {"not settled", false, false, false, std::nullopt, false, false, false,
         "worker skipped — quiet-open contract (post-scan/refresh only)"},
        {"session expired", true, false, true, std::nullopt, false, false, false,
         "worker skipped — owned by gui process"},
    };
    for (const auto& c : cases) {
        WorkerRig rig;
        rig.signals.settled = c.settled;
        rig.owner.latch = c.latch;
        rig.owner.expired = c.expired;
        rig.owner.lock_pid = c.lock_pid;
        rig.owner.alive = c.alive;
        rig.owner.service = c.service;
        rig.build();
        // Both lengths are taken after the build and right before the check, so a line left by the
        // previous case cannot satisfy this one.
        const auto log_from = velmora::test::captured_text_log().size();
        const auto diag_from = velmora::test::captured_diagnostic_log().size();
        rig.worker->enrichment_worker_owner_check();
        // The running state has to be right as soon as the check returns, while the log line below
        // is given time to arrive.
        EXPECT_EQ(rig.worker->running(), c.starts) << c.name;
        ASSERT_TRUE(eventually([&] {
            return velmora::test::captured_text_log().substr(log_from).find(c.log) != std::string::npos;
        })) << c.name;
        const auto diag = velmora::test::captured_diagnostic_log().substr(diag_from);
        // The diagnostic belongs to ownership skips only. "service alive", "latch raised" and
        // "session expired" must write it; "not settled" skips as well but must not.
        const bool skipped_by_owner = !c.starts && c.settled;
        EXPECT_EQ(diag.find("enrichment_worker_skipped") != std::string::npos, skipped_by_owner) << c.name;
        if (c.log.find("service process") != std::string::npos) {
            EXPECT_NE(diag.find(R"("owner":"service")"), std::string::npos) << c.name;
        }
        // Also reached by cases whose worker never started, so stop has to accept that state.
        rig.worker->stop();
    }
}

// Three checks after three scans start one worker; each job runs once.
TEST(EnrichmentWorkerTest, RepeatedOwnerChecksStartOneWorker) {
    WorkerRig rig;
    HttpServer mirror;
    // Atomic because the server's handler counts while the test runs on its own thread.
    std::atomic<int> searches{0};
    mirror.route_prefix("GET", "/m/", [&](const HttpServerRequest&) {
        // An empty result still lets the job end as complete. With one search and one job run
        // expected below, it also shows that no follow-up job is executed for an album the mirror
        // does not know.
        ++searches;
        return HttpServerResponse::json(200, R"({"releases":[]})");
    });
    EnrichmentSettings s;
    s.mirror_endpoint = mirror.url("/m");
    rig.build(s);
    rig.cat.exec(
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'T', 'T');"
        "INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (1, 'enrich:album:1', 'enrich_album', "
        "'pending')");
    const auto log_from = velmora::test::captured_text_log().size();
    for (int i = 0; i < 3; ++i) rig.worker->enrichment_worker_owner_check();
    ASSERT_TRUE(eventually([&] { return rig.status(1) == "complete"; }));
    // Letting the worker go past five cycles gives a second worker or a repeated claim the chance
    // to show up in the counts below.
    ASSERT_TRUE(eventually([&] { return rig.worker->cycles() > 5; }));
    rig.worker->stop();
    EXPECT_FALSE(rig.worker->running());
    // Counted from log_from because other tests in the same process write the same line.
    EXPECT_EQ(occurrences(velmora::test::captured_text_log().substr(log_from), "background worker started"),
              1u);
    EXPECT_EQ(searches.load(), 1);
    EXPECT_EQ(rig.worker->jobs_run(), 1u);
}

// The worker is built but never started, so the streak moves only through the calls made here and
// its exact values can be checked.
TEST(EnrichmentWorkerTest, YieldTestStandsBackForResetsScansReadsAndBoundedWritePressure) {
    WorkerRig rig;
    rig.build();
    auto& w = *rig.worker;
    auto& s = rig.signals;
    EXPECT_FALSE(w.enrichment_should_yield());

    s.held_ms = 2000;  // held exactly 2 s is not pressure
    EXPECT_FALSE(w.write_pressure());
    s.held_ms = 2001;
    EXPECT_TRUE(w.write_pressure());
    // Takes the lock away again, so the pressure in the next step comes from the writer queue
    // alone.
    s.held_ms = -1;

    s.writer_depth = 1;
    // One queued write is enough for pressure. Each call adds one to the streak: calls 1 to 40
    // yield, while calls 41 and 42 let work through although the pressure lasts. The streak keeps
    // counting meanwhile, which gives the 42 below.
    for (int i = 1; i <= 40; ++i) EXPECT_TRUE(w.enrichment_should_yield()) << i;
    EXPECT_FALSE(w.enrichment_should_yield());  // the 41st: bounded resume
    EXPECT_FALSE(w.enrichment_should_yield());
    EXPECT_EQ(w.write_yield_streak(), 42u);
    s.queued_reads = 1;  // a queued page read yields, streak untouched
    EXPECT_TRUE(w.enrichment_should_yield());
    // The writer queue still holds one entry, so 42 instead of 43 shows that the read check
    // returns before write pressure is counted.
    EXPECT_EQ(w.write_yield_streak(), 42u);
    s.queued_reads = 0;
    // Four running reads are enough to yield on their own. Three are not: the value stays at 3
    // until the calm check further down, which does not yield.
    s.running_reads = 4;
    EXPECT_TRUE(w.enrichment_should_yield());
    s.running_reads = 3;
    s.scan = true;  // a scan yields and clears the streak
    EXPECT_TRUE(w.enrichment_should_yield());
    // A write is still queued here, so 0 also shows that the scan is looked at before write
    // pressure.
    EXPECT_EQ(w.write_yield_streak(), 0u);
    s.scan = false;
    // With the streak back at 0 a queued write would yield again, so the queue has to be emptied
    // for the calm check.
    s.writer_depth = 0;
    EXPECT_FALSE(w.enrichment_should_yield());
    s.reset = true;
    EXPECT_TRUE(w.enrichment_should_yield());
}

// Claim failures wait 4, 8, 16, 32, 64, 120, 120 s; the fake clock moves
// with every wait.
TEST(EnrichmentWorkerTest, ClaimFailuresBackOffExponentiallyUpTo120Seconds) {
    WorkerRig rig;
    // Guards sleeps and now, which the worker's coroutine and the test thread both use.
    std::mutex m;
    std::vector<long> sleeps;
    core::SteadyTime now{std::chrono::hours(1)};
    auto clock = [&] {
        std::lock_guard lk(m);
        return now;
    };
    EnrichmentSleep sleep = [&](core::Millis d) -> asio::awaitable<void> {
        {
            // The lock ends with this block, before the co_await. Held across the suspension it
            // would block the clock and the waiting test, and the coroutine might resume on a
            // thread that does not own it.
            std::lock_guard lk(m);
            sleeps.push_back(d.count());
            now += d;
        }
        // A real beat, so a stop can come in between.
        asio::steady_timer beat(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await beat.async_wait(asio::use_awaitable);
    };
    EnrichmentWorkerTimings t;  // the real intervals, on the fake clock
    rig.build({}, t, clock, sleep);
    rig.cat.gate.rebuild = true;  // every claim's connection is refused
    rig.worker->enrichment_worker_owner_check();
    // Seven waits are needed to see the cap reached and then repeated.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return sleeps.size() >= 7;
    }));
    rig.worker->stop();
    std::lock_guard lk(m);
    // The wait starts at 4 s and doubles; the sixth would be 128 s and is cut to 120, and the
    // seventh stays there. Only the first seven are compared because the worker may sleep again
    // before stop takes effect.
    EXPECT_EQ(std::vector<long>(sleeps.begin(), sleeps.begin() + 7),
              (std::vector<long>{4000, 8000, 16000, 32000, 64000, 120000, 120000}));
    // A lower bound for the same reason: further claims may have failed before the stop.
    EXPECT_GE(rig.worker->claim_failure_streak(), 7u);
}

// With the mirror failing (streak 3) each cycle first waits 8 s; the claim
// failures that follow add their own back-off.
TEST(EnrichmentWorkerTest, AFailingMirrorSlowsEveryCycleBeforeItsClaim) {
    WorkerRig rig;
    std::mutex m;
    std::vector<long> sleeps;
    core::SteadyTime now{std::chrono::hours(1)};
    EnrichmentSleep sleep = [&](core::Millis d) -> asio::awaitable<void> {
        {
            std::lock_guard lk(m);
            sleeps.push_back(d.count());
            now += d;
        }
        asio::steady_timer beat(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await beat.async_wait(asio::use_awaitable);
    };
    EnrichmentWorkerTimings t;
    // Interruptible waits are recorded step by step, so with a step of 8000 the whole 8 s mirror
    // wait appears as a single entry.
    t.reset_poll = core::Millis(8000);  // one step per interruptible wait
    rig.build(
        {}, t,
        [&] {
            std::lock_guard lk(m);
            return now;
        },
        sleep);
    // Noted before the worker starts, so its first cycle already sees a streak of 3.
    for (int i = 0; i < 3; ++i) rig.worker->pacer().note_mirror_failure("test");
    rig.cat.gate.rebuild = true;
    rig.worker->enrichment_worker_owner_check();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return sleeps.size() >= 4;
    }));
    rig.worker->stop();
    std::lock_guard lk(m);
    // The entries alternate between two causes: 8000 for the mirror, 4000 for the first failed
    // claim, 8000 for the mirror again, and 8000 for the second failed claim, whose back-off has
    // doubled. The last two are equal by coincidence.
    EXPECT_EQ(std::vector<long>(sleeps.begin(), sleeps.begin() + 4),
              (std::vector<long>{8000, 4000, 8000, 8000}));
}

// A catalog reset that starts during the 400 ms pause for the page's reads
// ends it at the next 100 ms step; nothing is claimed while the reset lasts.
TEST(EnrichmentWorkerTest, ACatalogResetEndsTheInteractivePauseAndHoldsTheClaims) {
    WorkerRig rig;
    std::mutex m;
    std::vector<long> sleeps;
    core::SteadyTime now{std::chrono::hours(1)};
    EnrichmentSleep sleep = [&](core::Millis d) -> asio::awaitable<void> {
        {
            std::lock_guard lk(m);
            sleeps.push_back(d.count());
            now += d;
            // Raised from within the second sleep, the reset always arrives when exactly 200 of
            // the 400 ms have passed, whatever the real thread timing.
            if (sleeps.size() == 2) rig.signals.reset = true;
        }
        asio::steady_timer beat(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await beat.async_wait(asio::use_awaitable);
    };
    // Uses the default timings rather than quick(), because the 400 ms pause and its 100 ms steps
    // are what is being measured.
    rig.build(
        {}, EnrichmentWorkerTimings{},
        [&] {
            std::lock_guard lk(m);
            return now;
        },
        sleep);
    rig.cat.exec(
        "INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (1, 'enrich:album:99', "
        "'enrich_album', "
        "'pending')");
    // Set before the start, so the first cycle already opens with the pause.
    rig.signals.interactive = true;
    rig.worker->enrichment_worker_owner_check();
    // Two waits more than are compared below give a wrong claim time to happen before the job's
    // status is read.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return sleeps.size() >= 6;
    }));
    rig.worker->stop();
    std::lock_guard lk(m);
    // An undisturbed pause would give four entries of 100. Two of them followed by longer waits
    // show that the reset ended it halfway.
    EXPECT_EQ(std::vector<long>(sleeps.begin(), sleeps.begin() + 4), (std::vector<long>{100, 100, 550, 750}));
    EXPECT_EQ(rig.status(1), "pending");
}

// Calls the report directly without starting the worker, so no job is claimed and the counts stay
// fixed.
TEST(EnrichmentWorkerTest, ProgressReportCountsRetryableJobs) {
    WorkerRig rig;
    rig.build();
    rig.cat.exec(
        "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'T', 'T');");
    // One pending job of each of five types. Types with "artist" in their name point at artist 0,
    // the others at album 1, which makes 5 both the pending and the retryable count.
    for (const char* type :
         {"enrich_album", "enrich_album_qobuz", "enrich_album_art", "enrich_artist", "enrich_artist_wiki"})
        rig.cat.exec(
            std::string("INSERT INTO scan_jobs(file_path, job_type, status) VALUES ('") +
            (std::string(type).find("artist") != std::string::npos ? "enrich:artist:0" : "enrich:album:1") +
            "', '" + type + "', 'pending')");
    // The jobs refer to artist 0 only through the text in file_path, so this row may follow them;
    // it is in place before the report is made.
    rig.cat.exec(
        "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (0, 'X', 'x', 'T', 'T')");
    const auto diag_from = velmora::test::captured_diagnostic_log().size();
    rig.worker->enrichment_status("job_complete");
    const auto diag = velmora::test::captured_diagnostic_log().substr(diag_from);
    // Matches the data object as one piece of text, so key order counts as well as the values.
    // Adding or renaming a field in the report means changing this string.
    EXPECT_NE(diag.find(R"("data":{"banner_active":true,"hint":"job_complete","mirror_backoff_active":false,)"
                        R"("mirror_backoff_ms":0,"mirror_failure_streak":0,"pending_jobs":5,)"
                        R"("retryable_pending_jobs":5,"running_jobs":0,"scan_active":false,)"
                        R"("terminal_album_failures":0,"write_pressure":false},"level":"info",)"
                        R"("msg":"enrichment_progress")"),
              std::string::npos)
        << diag;
}

// While a scan holds the catalog the job waits; once it ends the worker
// claims it. The yield report comes once per 15 s of yielding, not per cycle.
TEST(EnrichmentWorkerTest, WorkerYieldsToAScanAndReportsTheYieldOnce) {
    WorkerRig rig;
    rig.build();
    rig.cat.exec(
        "INSERT INTO scan_jobs(id, file_path, job_type, status) VALUES (1, 'enrich:album:99', "
        "'enrich_album', "
        "'pending')");
    // Raised before the start, so there is no cycle in which the job could be claimed early.
    rig.signals.scan = true;
    const auto diag_from = velmora::test::captured_diagnostic_log().size();
    rig.worker->enrichment_worker_owner_check();
    // With waits of about 5 ms, twenty cycles stay far below the 15 s between reports, so exactly
    // one is expected.
    ASSERT_TRUE(eventually([&] { return rig.worker->cycles() > 20; }));
    EXPECT_EQ(rig.status(1), "pending");
    EXPECT_EQ(occurrences(velmora::test::captured_diagnostic_log().substr(diag_from),
                          "enrichment yielding — scan or write pressure"),
              1u);
    rig.signals.scan = false;
    // Album 99 has no row and no endpoint is configured, yet the job still ends as complete. The
    // test therefore needs no server.
    ASSERT_TRUE(eventually([&] { return rig.status(1) == "complete"; }));
    rig.worker->stop();
}

// Albums and artists queued by the engine get everything the services know.
TEST(EnrichmentWorkerTest, WorkerEnrichesAlbumAndArtistThroughEveryJob) {
    constexpr const char* kRelease = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    constexpr const char* kMbid = "11111111-2222-3333-4444-555555555555";
    HttpServer services;
    // Supplies the release id and, through the date, the year. The id is needed again for the
    // cover request below.
    services.route("GET", "/mirror/releases", [&](const HttpServerRequest&) {
        return HttpServerResponse::json(
            200, core::Json{{"releases",
                             core::Json::array({core::Json{
                                 {"id", kRelease},
                                 {"title", "Abbey Road"},
                                 {"artist-credit", core::Json::array({core::Json{{"name", "The Beatles"}}})},
                                 {"date", "1969-09-26"}}})}}
                     .dump());
    });
    services.route("GET", "/mirror/artists", [&](const HttpServerRequest&) {
        return HttpServerResponse::json(
            200,
            core::Json{{"artists", core::Json::array({core::Json{{"mbid", kMbid}, {"name", "The Beatles"}}})}}
                .dump());
    });
    services.route("GET", "/streaming", [&](const HttpServerRequest&) {
        return HttpServerResponse::json(
            200, core::Json{{"albums",
                             core::Json::array({core::Json{{"title", "Abbey Road"},
                                                           {"artist", core::Json{{"name", "The Beatles"}}},
                                                           {"genre", core::Json{{"name", "Rock"}}}}})}}
                     .dump());
    });
    // The page is asked for under the artist's name with the space turned into an underscore.
    services.route("GET", "/wiki/The_Beatles", [&](const HttpServerRequest&) {
        return HttpServerResponse::json(
            200, R"({"type":"standard","description":"English rock band","extract":"Four lads."})");
    });
    // The path contains the release id from the mirror's answer, so the cover can only be asked
    // for after the release is known. The 404 becomes the terminal reason cover_not_found.
    services.route("HEAD", std::string("/caa/") + kRelease + "/front-250",
                   [&](const HttpServerRequest&) { return HttpServerResponse::text(404, ""); });
    EnrichmentSettings s;
    // One server plays all the services; the path prefix tells them apart.
    s.mirror_endpoint = services.url("/mirror");
    s.streaming_endpoint = services.url("/streaming");
    s.streaming_app_id = "123456789";
    s.wiki_endpoint = services.url("/wiki");
    s.cover_archive_endpoint = services.url("/caa");
    WorkerRig rig;
    rig.build(s);
    rig.cat.exec(
        "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (7, 'The Beatles', "
        "'beatles', "
        "'T', 'T');"
        "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES (1, "
        "'Abbey "
        "Road', 'abbey road', 7, 'T', 'T');"
        "INSERT INTO scan_jobs(file_path, job_type, status) VALUES ('enrich:album:1', 'enrich_album', "
        "'pending'), "
        "('enrich:artist:7', 'enrich_artist', 'pending')");
    rig.worker->enrichment_worker_owner_check();
    // Only two jobs are inserted, but five have to run: the worker queues the other three as it
    // goes.
    ASSERT_TRUE(eventually([&] { return rig.worker->jobs_run() >= 5; }));
    rig.worker->stop();
    auto db = rig.cat.read();
    // In SQL, joining with || gives NULL as soon as one part is NULL, so the assertion below fails
    // if even one of the four fields was not filled in.
    auto album = db.query_value(
        "SELECT musicbrainz_release_id || '|' || year || '|' || genre || '|' || enrichment_terminal_reason "
        "FROM "
        "albums WHERE id = 1");
    ASSERT_TRUE(album && *album);
    // 1969 is the year of the date 1969-09-26 and Rock is the genre from the streaming answer.
    EXPECT_EQ(std::get<std::string>(**album), std::string(kRelease) + "|1969|Rock|cover_not_found");
    auto artist = db.query_value("SELECT musicbrainz_id || '|' || biography FROM artists WHERE id = 7");
    ASSERT_TRUE(artist && *artist);
    // The biography is the page's extract, not its short description.
    EXPECT_EQ(std::get<std::string>(**artist), std::string(kMbid) + "|Four lads.");
    // A failed query becomes -1 and so cannot pass for zero. Follow-up jobs are counted too, so
    // none of them may be left pending or running.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM scan_jobs WHERE status <> 'complete'").value_or(-1), 0);
}

}  // namespace
}  // namespace velmora::library::test
