// The relay bridge's token ladder: cached token, the service's socket with
// its failure counter and back-off, then a refresh here or what can be read.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/access_token_file.hpp"
#include "auth_rig.hpp"
#include "fake_clock.hpp"
#include "fake_service.hpp"
#include "rotating_auth.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::auth {
namespace {
using namespace std::chrono_literals;

// Folds token and error text into one string, so a test can compare either outcome with a single
// literal.
std::string text_of(const core::Result<std::string>& r) {
    return r ? *r : r.error().text();
}

TEST(BridgeTokenLadder, CachedTokenWinsWithoutAnyRequest) {
    velmora::test::TempEnv env;
    test::Rig rig;
    // Surrounding blanks and the newline are gone from the resolved token.
    save_auth_token(" cached \n");
    EXPECT_EQ(text_of(rig.run([&] { return rig.account.bridge_ladder().resolve_bridge_access_token(); })),
              "cached");
}

TEST(IntegrationBridgeTokenLadder, ServiceRungCountsChannelFailuresAndBacksOff) {
    velmora::test::TempEnv env;
    test::FakeClock fake;
    test::Rig rig({}, fake.clock);
    auto& ladder = rig.account.bridge_ladder();
    // Makes the service look alive even while its socket is missing; the log line below shows it
    // as owner_active=true. In that state the ladder ends in `not_ready` instead of refreshing in
    // this process.
    test::FakeServiceProcess service(env.root() / "bin");
    auto resolve = [&] { return text_of(rig.run([&] { return ladder.resolve_bridge_access_token(); })); };
    const std::string not_ready =
        "ensure_fresh_access_token: access token not ready — daemon IPC unresponsive and no cached token";

    {
        test::FakeServiceSocket socket(*daemon::ipc_socket_endpoint(), [](const std::string&) {
            return std::string(R"({"access_token":"t1"})");
        });
        EXPECT_EQ(resolve(), "t1");
        // A token obtained from the service is saved as the cached one. It has to be removed
        // again, or the first rung would answer all later calls and the socket would not be tried.
        EXPECT_EQ(load_auth_token(), "t1");
        remove_auth_token();
        EXPECT_EQ(ladder.ipc_consecutive_timeouts(), 0u);
    }
    // The socket is gone: counted, then held back for 2 s.
    EXPECT_EQ(resolve(), not_ready);
    EXPECT_EQ(ladder.ipc_consecutive_timeouts(), 1u);
    // This call falls inside the back-off: no connection is attempted, so the counter stays at 1
    // although the answer is the same.
    EXPECT_EQ(resolve(), not_ready);
    EXPECT_EQ(ladder.ipc_consecutive_timeouts(), 1u);
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "rung=2 outcome=skipped owner_active=true reason=rung_backoff"),
              std::string::npos);
    // Exactly 2000 ms is enough for the rung to be tried again; the second failure brings the
    // counter to 2.
    fake.advance(2000ms);
    EXPECT_EQ(resolve(), not_ready);
    EXPECT_EQ(ladder.ipc_consecutive_timeouts(), 2u);
    // Switched off for good, even once the socket is back.
    fake.advance(5000ms);
    test::FakeServiceSocket socket(*daemon::ipc_socket_endpoint(), [](const std::string&) {
        return std::string(R"({"access_token":"t2"})");
    });
    EXPECT_EQ(resolve(), not_ready);
    // The back-off has long passed and the socket would answer t2, yet no request arrives. So it
    // is the count of 2 that closes the rung, which the logged reason confirms.
    EXPECT_TRUE(socket.requests().empty());
    EXPECT_NE(velmora::test::captured_text_log().find("reason=consecutive_channel_failures"),
              std::string::npos);
}

TEST(IntegrationBridgeTokenLadder, ServiceErrorEndsTheLadder) {
    velmora::test::TempEnv env;
    test::Rig rig;
    test::FakeServiceProcess service(env.root() / "bin");
    // The service does answer here, but with an error. The channel worked, so the failure counter
    // stays at 0, and the service's error becomes the result with no further rung tried.
    test::FakeServiceSocket socket(*daemon::ipc_socket_endpoint(),
                                   [](const std::string&) { return std::string(R"({"error":"x"})"); });
    EXPECT_EQ(text_of(rig.run([&] { return rig.account.bridge_ladder().resolve_bridge_access_token(); })),
              "ensure_fresh_access_token: x");
    EXPECT_EQ(rig.account.bridge_ladder().ipc_consecutive_timeouts(), 0u);
}

TEST(IntegrationBridgeTokenLadder, WithoutAServiceThisProcessRefreshes) {
    velmora::test::TempEnv env;
    test::RotatingAuth auth;
    velmora::test::HttpsStub stub([&](const auto& r) { return auth.handle(r); });
    // Neither a service process nor a socket is set up, so the ladder goes on to refresh against
    // the stub.
    test::Rig rig(test::stub_settings(stub.base_url(), stub.ca_file()));
    ASSERT_TRUE(rig.account.writer().guarded_write_auth_json({test::refresh_token(0), "u", "e"},
                                                             WriteSource::SeedCredentials));
    auto& ladder = rig.account.bridge_ladder();
    // The stub starts at token 0, the one just stored, so the first refresh yields access-1, which
    // is then cached as well.
    EXPECT_EQ(text_of(rig.run([&] { return ladder.resolve_bridge_access_token(); })), "access-1");
    EXPECT_EQ(load_auth_token(), "access-1");

    // A dead session reads nothing and refreshes nothing.
    remove_auth_token();
    // The cached token was removed first, so the error below cannot be hidden by a cached answer.
    rig.account.session().mark_session_expired("test");
    EXPECT_EQ(text_of(rig.run([&] { return ladder.resolve_bridge_access_token(); })),
              "ensure_fresh_access_token: auth_reauth_required");
    // Still the one request from the earlier refresh; the dead session sent none.
    EXPECT_EQ(stub.request_count(), 1u);
}

}  // namespace
}  // namespace velmora::auth
