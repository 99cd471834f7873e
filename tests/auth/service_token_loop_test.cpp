// The background service's token refresh loop against an HTTPS stub of the
// hosted auth service: it refreshes a token without a readable expiry and
// publishes it; after three permanent refusals it waits for a signal (or a
// new token) instead of asking again at once; while the session is dead it
// asks nothing until a reload heals it.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/refresh_signals.hpp"
#include "auth/service_auth_reload.hpp"
#include "auth/service_token_loop.hpp"
#include "auth/token_watch.hpp"
#include "auth_rig.hpp"
#include "core/hash.hpp"
#include "rotating_auth.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shrinks the waits to milliseconds so that several passes fit into one test. dead_wait stays at
// an hour, so a test that gets past it shows that a signal arrived and not that the time ran out.
ServiceTokenLoopTimings quick() {
    ServiceTokenLoopTimings t;
    t.holdoff = 0ms;
    t.load_retry = 20ms;
    t.not_owner_retry = 20ms;
    t.dead_wait = std::chrono::hours(1);  // only a signal ends it in these tests
    t.interval_cap = 100ms;
    t.retry_step = 10ms;
    t.permanent_pause = 5ms;
    return t;
}

// Wires the loop to a private folder, a stub and a runtime. Member order matters: the stub exists
// before the rig that takes its address, and slot, watch and signals exist before the loop that
// uses them. A test sets answer and seeds the credentials before start, because the first pass may
// send a request at once.
struct LoopRig {
    velmora::test::TempEnv env;
    std::function<velmora::test::HttpsStub::Response(const velmora::test::HttpsStub::Request&)> answer;
    velmora::test::HttpsStub stub{[this](const auto& r) { return answer(r); }};
    // Each pass of the loop makes its own request (no shared recent outcome).
    test::Rig rig{test::stub_settings(stub.base_url(), stub.ca_file()), core::default_clock(),
                  AccountTimings{.refresh = {.coalesce_window = 1ms}}};
    AccessTokenCache slot{core::default_clock()};
    TokenWatch watch{rig.runtime.io().get_executor()};
    RefreshSignals signals{rig.runtime.io().get_executor()};
    ServiceTokenLoop loop{rig.account, slot, &watch, &signals, quick()};

    void seed(const std::string& token) {
        ASSERT_TRUE(rig.account.writer().guarded_write_auth_json({token, "user-1", "a@b"},
                                                                 WriteSource::SeedCredentials));
    }
    void start() { asio::co_spawn(rig.runtime.io(), loop.run(), asio::detached); }
    // Stops the runtime before any member is destroyed, since the detached loop still uses them.
    ~LoopRig() { rig.runtime.stop(); }
};

bool logged(const std::string& text) {
    return velmora::test::captured_text_log().find(text) != std::string::npos;
}

TEST(IntegrationServiceTokenLoop, RefreshesATokenWithoutExpiryAndPublishesEachNewOne) {
    // Declared before the rig so that it outlives the stub, which calls it through the captured
    // reference.
    test::RotatingAuth auth;
    LoopRig r;
    r.answer = [&](const auto& req) { return auth.handle(req); };
    r.seed(test::refresh_token(0));
    r.start();
    // "access-N" has no expiry claim: each pass after the wait refreshes again.
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return r.watch.current() == std::optional<std::string>("access-2"); }));
    // No rejection means that each pass sent the newest refresh token and never one already used.
    EXPECT_EQ(auth.rejected(), 0);
    // The loop keeps running, so the stored token may already be past generation 2. The
    // zero-padded number makes string order follow numeric order: 0002 sorts before 0010.
    EXPECT_GE(load_auth_credentials()->refresh_token, test::refresh_token(2));
    std::lock_guard lk(r.slot.mutex);
    ASSERT_TRUE(r.slot.slot.has_value());
}

TEST(IntegrationServiceTokenLoop, ThreePermanentRefusalsWaitForASignalInsteadOfAskingAgain) {
    std::atomic<bool> signalled{false};
    std::atomic<int> early{0};
    std::atomic<int> requests{0};
    LoopRig r;
    r.answer = [&](const auto&) {
        // Counts a fourth or later request that arrives before the test has signalled.
        if (++requests > 3 && !signalled) ++early;
        return velmora::test::HttpsStub::Response{400, R"({"error":"invalid_grant"})"};
    };
    r.seed("v1.refused-token");
    r.start();
    const auto fp = sha256_hex("v1.refused-token");
    ASSERT_TRUE(velmora::test::eventually(
        [&] { return logged("[Auth:lifecycle] permanent auth failure after 3 attempts fp=" + fp); }));
    // Reads the count right after the log line; a later stray request would show up in early.
    EXPECT_EQ(requests.load(), 3);
    {
        // The braces free the slot's mutex before the loop is woken below.
        std::lock_guard lk(r.slot.mutex);
        EXPECT_FALSE(r.slot.slot.has_value());
    }
    // auth.json is kept.
    EXPECT_TRUE(load_auth_credentials());
    // The flag goes up before the signal; the other way round, the woken loop's request could be
    // counted as early.
    signalled = true;
    ASSERT_TRUE(r.signals.try_signal());
    ASSERT_TRUE(velmora::test::eventually([&] { return requests.load() >= 4; }));
    EXPECT_EQ(early.load(), 0);
}

TEST(IntegrationServiceTokenLoop, ADeadSessionAsksNothingUntilAReloadHealsIt) {
    test::RotatingAuth auth;
    LoopRig r;
    r.answer = [&](const auto& req) { return auth.handle(req); };
    r.seed(test::refresh_token(0));
    // Marked before start so that the very first pass already finds the session dead.
    r.rig.account.session().mark_session_expired("test");
    r.start();
    // The 3600s is quick()'s one-hour dead_wait. Waiting for this line makes sure the loop is in
    // its backoff before the reload sends the signal.
    ASSERT_TRUE(
        velmora::test::eventually([&] { return logged("session dead — refresh loop backing off 3600s"); }));
    EXPECT_EQ(r.stub.request_count(), 0u);
    // The reload clears the expired state and wakes the loop through the callback. Without that
    // signal no token would appear within the test's wait.
    apply_service_auth_reload_from_disk(r.rig.account.markers(), r.rig.account.session(),
                                        [&] { return r.signals.try_signal(); });
    EXPECT_FALSE(r.rig.account.session().session_expired());
    ASSERT_TRUE(velmora::test::eventually([&] { return r.watch.current().has_value(); }));
    EXPECT_TRUE(logged("[Auth:lifecycle] session dead backoff interrupted — auth heal signal"));
}

TEST(ServiceTokenLoop, RemainingSecondsComeFromTheTokensExpiryClaim) {
    core::Clock clock;
    // Now is fixed at second 1,000,000, so an exp of 1000901 leaves 901. An exp equal to now still
    // gives 0, and one second earlier gives no value instead of a negative one.
    clock.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000)); };
    // The claims are the middle part; "h" and "s" only fill the other two places.
    auto jwt = [](const std::string& claims) {
        return "h." + core::base64url_encode(core::as_bytes(claims)) + ".s";
    };
    struct Case {
        std::string token;
        std::optional<std::uint64_t> left;
    } cases[] = {
        {jwt(R"({"exp":1000901})"), 901},
        {jwt(R"({"exp":1000000})"), 0},
        {jwt(R"({"exp":999999})"), std::nullopt},
        {jwt(R"({"exp":"1000901"})"), std::nullopt},
        {jwt(R"({"sub":"x"})"), std::nullopt},
        {"not-a-jwt", std::nullopt},
        {"a.!!!.b", std::nullopt},
    };
    // An exp given as a string, a missing exp, a token without dots and a middle part that is not
    // base64url give no value, the same answer as an expired token.
    for (const auto& c : cases) EXPECT_EQ(access_token_remaining_secs(c.token, clock), c.left) << c.token;
}

}  // namespace
}  // namespace velmora::auth
