// Single-flight refresh against an HTTPS stub of the hosted auth service,
// within one process and between two.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/access_token_file.hpp"
#include "auth/refresh_lock.hpp"
#include "auth_rig.hpp"
#include "child_process.hpp"
#include "rotating_auth.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

void seed(test::Rig& rig, const std::string& token) {
    ASSERT_TRUE(
        rig.account.writer().guarded_write_auth_json({token, "user-1", "a@b"}, WriteSource::SeedCredentials));
}

// Starts `n` ladders at once and collects their results.
std::vector<core::Result<FreshTokens>> burst(test::Rig& rig, int n) {
    std::vector<std::future<core::Result<FreshTokens>>> futures;
    for (int i = 0; i < n; ++i)
        futures.push_back(asio::co_spawn(rig.runtime.io(), rig.account.ladder().ensure_fresh_access_token(),
                                         asio::use_future));
    std::vector<core::Result<FreshTokens>> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
}

TEST(IntegrationTokenRefresh, ConcurrentCallersShareOneRequest) {
    velmora::test::TempEnv env;
    test::RotatingAuth auth;
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
    seed(rig, test::refresh_token(0));

    for (const auto& r : burst(rig, 8)) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->access_token, "access-1");
        EXPECT_EQ(r->refresh_token, test::refresh_token(1));
        EXPECT_TRUE(r->rotated);
    }
    EXPECT_EQ(stub.request_count(), 1u);
    EXPECT_EQ(load_auth_credentials()->refresh_token, test::refresh_token(1));
    EXPECT_EQ(load_auth_token(), "access-1");
}

// One program's burst of callers; the parent checks the outcome.
TEST(TokenRefreshChild, Burst) {
    if (!test::in_auth_child()) GTEST_SKIP();
    test::Rig rig(
        test::stub_settings(std::getenv("VELMORA_TEST_STUB_URL"), std::getenv("VELMORA_TEST_STUB_CA")));
    for (const auto& r : burst(rig, 4)) ASSERT_TRUE(r) << r.error().text();
}

TEST(IntegrationTokenRefresh, TwoProgramsNeverReplayARotatedToken) {
    velmora::test::TempEnv env;
    test::RotatingAuth auth;
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    {
        test::Rig rig;
        seed(rig, test::refresh_token(0));
    }
    std::map<std::string, std::string> child_env{{"VELMORA_TEST_STUB_URL", stub.base_url()},
                                                 {"VELMORA_TEST_STUB_CA", stub.ca_file().string()}};
    pid_t a = test::spawn_auth_child("TokenRefreshChild.Burst", child_env);
    pid_t b = test::spawn_auth_child("TokenRefreshChild.Burst", child_env);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    for (pid_t p : {a, b}) {
        int status = test::wait_child(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Every request carries the token current at that moment: each rotation
    // is sent once, in order, and none is replayed. A caller of one program
    // that starts after the other program's rotation refreshes once more
    // (it cannot use a flight whose token is no longer on disk), so a loaded
    // machine may see a third request; never a repeated one.
    const auto sent = auth.sent();
    ASSERT_GE(sent.size(), 2u);
    ASSERT_LE(sent.size(), 8u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i], test::refresh_token(static_cast<int>(i)));
    EXPECT_EQ(auth.rejected(), 0);
    EXPECT_EQ(load_auth_credentials()->refresh_token, test::refresh_token(static_cast<int>(sent.size())));
}

TEST(IntegrationTokenRefresh, AdoptsARotationTheOtherProgramWrote) {
    velmora::test::TempEnv env;
    // token 0 was already spent by the other program, which is writing token 1.
    test::RotatingAuth auth(1);
    auth.before_answer = [&](const std::string& sent) {
        if (sent != test::refresh_token(0)) return;
        const fs::path tmp = env.support() / "other.tmp";
        std::ofstream(tmp) << serialize_credentials({test::refresh_token(1), "user-1", "a@b"});
        std::rename(tmp.c_str(), (env.support() / "auth.json").c_str());
    };
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
    seed(rig, test::refresh_token(0));

    auto r = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->access_token, "access-2");
    EXPECT_TRUE(r->rotated);
    EXPECT_EQ(auth.sent(), (std::vector<std::string>{test::refresh_token(0), test::refresh_token(1)}));
    EXPECT_EQ(load_auth_credentials()->refresh_token, test::refresh_token(2));
    EXPECT_EQ(rig.account.health().current_auth_health().status, AuthHealthStatus::Healthy);
}

TEST(IntegrationTokenRefresh, StalledServiceEndsAtTheTimeLimitAndFreesTheLock) {
    velmora::test::TempEnv env;
    test::RotatingAuth auth;
    auth.stall = true;
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    auto settings = test::stub_settings(stub.base_url(), stub.ca_file());
    settings.request_timeout = 300ms;
    test::Rig rig(settings);
    seed(rig, test::refresh_token(0));

    auto r = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("refresh request failed: ")) << r.error().text();
    auto lock = rig.run([&] { return acquire_refresh_lock(rig.runtime, {.deadline = 0ms, .retry = 1ms}); });
    EXPECT_TRUE(lock);
    stub.stop();
}

TEST(IntegrationTokenRefresh, HostedAnswersAreReadAsSpecified) {
    velmora::test::TempEnv env;
    struct Case {
        int status;
        std::string body;
        std::string expected;  // error text, or "ok:<access>:<refresh>"
        std::string code;      // the error's code
    };
    const Case cases[] = {
        {200, R"({"access_token":"a1"})", "ok:a1:" + test::refresh_token(0)},
        // A refusal's body gives the failure its code; an already used token (below) ends the session for a
        // new sign-in.
        {400, R"({"error":"invalid_grant"})", "refresh failed (400 Bad Request): ", "invalid_grant"},
        {200, R"({"access_token":7})", "no access_token in response"},
        {200, R"(["access_token"])", "no access_token in response"},
        {200, "not json", "parse refresh response: "},
        {500, "", "refresh failed (500 Internal Server Error): "},
        {599, "x", "refresh failed (599 <unknown status code>): x"},
        // Last: the dead token's markers stay in the support folder.
        {400, R"({"error_code":"refresh_token_already_used"})", "auth_reauth_required",
         "auth_reauth_required"},
    };
    for (const auto& c : cases) {
        velmora::test::HttpsStub stub([&](const auto&) {
            return velmora::test::HttpsStub::Response{c.status, c.body};
        });
        test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
        seed(rig, test::refresh_token(0));
        auto r = rig.run([&] { return rig.account.ladder().ensure_fresh_access_token(); });
        std::string got = r ? "ok:" + r->access_token + ":" + r->refresh_token : r.error().text();
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
        if (!r) {
            EXPECT_EQ(r.error().code, c.code) << got;
        }
        if (r) {
            EXPECT_FALSE(r->rotated);
        }
    }
}

}  // namespace
}  // namespace velmora::auth
